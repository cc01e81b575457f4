/*
 * Forwards each send to the output. The timer is removed while a send is outstanding and armed
 * again from the moment the send completes. On expiry the timer is re-armed before the handler is
 * called, so the handler repeats once per interval for as long as no traffic passes.
 */
#include "engine/flow/PacketPassInactivityMonitor.h"

static void input_handler_send(void *user, uint8_t *data, int data_len)
{
    PacketPassInactivityMonitor *o = (PacketPassInactivityMonitor *)user;
    // Stops the countdown for as long as this send is at the output.
    BReactor_RemoveTimer(o->reactor, &o->timer);
    PacketPassInterface_Sender_Send(o->output, data, data_len);
}

static void input_handler_requestcancel(void *user)
{
    PacketPassInactivityMonitor *o = (PacketPassInactivityMonitor *)user;
    PacketPassInterface_Sender_RequestCancel(o->output);
}

static void output_handler_done(void *user)
{
    PacketPassInactivityMonitor *o = (PacketPassInactivityMonitor *)user;
    // The interval is measured from the completion, so a long send never counts as inactivity.
    BReactor_SetTimer(o->reactor, &o->timer);
    PacketPassInterface_Done(&o->input);
}

static void timer_handler(void *user)
{
    PacketPassInactivityMonitor *o = (PacketPassInactivityMonitor *)user;
    // Armed again first, so the handler keeps firing once per interval and may free or re-arm
    // things itself.
    BReactor_SetTimer(o->reactor, &o->timer);
    o->handler(o->user);
}

void PacketPassInactivityMonitor_Init(PacketPassInactivityMonitor *o, PacketPassInterface *output, BReactor *reactor,
                                      btime_t interval, PacketPassInactivityMonitor_handler handler, void *user)
{
    o->output = output;
    o->reactor = reactor;
    o->handler = handler;
    o->user = user;
    PacketPassInterface_Init(&o->input, PacketPassInterface_GetMTU(output), input_handler_send, o,
                             BReactor_PendingGroup(reactor));
    // Cancel is offered on the input only when the output supports it, and requests are passed
    // straight through.
    if (PacketPassInterface_HasCancel(output)) {
        PacketPassInterface_EnableCancel(&o->input, input_handler_requestcancel);
    }
    PacketPassInterface_Sender_Init(output, output_handler_done, o);
    BTimer_Init(&o->timer, interval, timer_handler, o);
    BReactor_SetTimer(reactor, &o->timer);
}

void PacketPassInactivityMonitor_Free(PacketPassInactivityMonitor *o)
{
    BReactor_RemoveTimer(o->reactor, &o->timer);
    PacketPassInterface_Free(&o->input);
}

PacketPassInterface *PacketPassInactivityMonitor_GetInput(PacketPassInactivityMonitor *o) { return &o->input; }
