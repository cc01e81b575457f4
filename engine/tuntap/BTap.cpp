/*
 * Opens the TUN (or TAP) device named by the spec, checks the TUN address against its network,
 * reads the device's MTU and brings it up, then binds the descriptor to the reactor's completion
 * port. Reading is driven by the receiver, and each request for a packet is served in one of three
 * ways. Without offloads the read goes straight into the receiver's buffer. With offloads but
 * without segmentation, the header and the packet are read side by side. With segmentation, a
 * whole frame is read into read_frame, and TunSplit hands it out one segment per request. With
 * offloads, sending goes through TunGather, whose runs reach the device through the writer thread,
 * the engine thread, or a synchronous write_frame.
 */
#include "engine/tuntap/BTap.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "engine/base/BLog.h"
#include "engine/base/EngineCounts.h"
#include "engine/tuntap/LoneFlow.h"
#include "engine/tuntap/TunSegments.h"
#include "engine/tuntap/TunWriter.h"
#include "engine/tuntap/tapwin32_funcs.h"
#include "platform/network/TunDevice.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_BTap

#define ETHERNET_HEADER_LEN 14
// A virtio header and the largest IP packet.
#define OFFLOAD_FRAME_LEN TunWriter::kSlotSize
// Frames the engine may hand the device writer ahead of it (each up to
// OFFLOAD_FRAME_LEN bytes).
#define DEVICE_WRITER_SLOTS 16

// The driver's CONFIG_TUN accepts an address only inside its network; the
// addresses themselves are set by network control.
static int config_tun(const uint32_t addrs[3])
{
    uint32_t addr = ntohl(addrs[0]), net = ntohl(addrs[1]), mask = ntohl(addrs[2]);
    return (net & ~mask) == 0 && (addr & mask) == net;
}

static void start_read(BTap *o, uint8_t *buf, size_t len)
{
    // Starts one read of up to len bytes, whose completion arrives in recv_olap_handler. If the
    // read cannot start, handler_error is called and no read stays pending.
    if (!CompletionHandle_StartRead(&o->handle, &o->recv_olap.olap, buf, len)) {
        BLog(BLOG_ERROR, "ReadFile failed (%u)", (unsigned)errno);
        o->handler_error(o->user);
    }
}

// Hands the next segment of the packet read into the receiver's buffer, or
// reads the next packet when none is left.
static void deliver_segment(BTap *o)
{
    for (;;) {
        // Next copies the next segment into the receiver's buffer and returns its length. It
        // returns 0 once the frame is used up, or a negative value for a segment longer than
        // frame_mtu; that segment is dropped here and the loop moves on to the next one.
        int n = o->split->Next(o->output_packet, o->frame_mtu);
        if (n > 0) {
            // The buffer now belongs to the receiver again, and clearing it marks that no read is
            // in progress.
            o->output_packet = nullptr;
            PacketRecvInterface_Done(&o->output, n);
            return;
        }
        if (n == 0) {
            // The next read fills read_frame. The receiver's buffer stays in output_packet until a
            // segment is copied into it.
            start_read(o, o->read_frame, OFFLOAD_FRAME_LEN);
            return;
        }
        BLog(BLOG_WARNING, "segment larger than the device MTU dropped");
        engine_count(g_engine_counts.device_dropped);
    }
}

// Without segmentation each read is one packet: it goes straight into the
// receiver's buffer and its header beside it.
static void start_scattered_read(BTap *o)
{
    // The 10-byte virtio header lands in read_vnet and up to frame_mtu bytes of packet land in the
    // receiver's buffer, so nothing has to be copied afterwards.
    o->read_iov[0] = {o->read_vnet, sizeof o->read_vnet};
    o->read_iov[1] = {o->output_packet, (size_t)o->frame_mtu};
    if (!CompletionHandle_StartReadv(&o->handle, &o->recv_olap.olap, o->read_iov, 2)) {
        BLog(BLOG_ERROR, "ReadFile failed (%u)", (unsigned)errno);
        o->handler_error(o->user);
    }
}

static void recv_olap_handler(void *user, int event, size_t bytes)
{
    BTap *o = (BTap *)user;
    // On reactor shutdown only the overlapped state is released, and no packet is delivered.
    if (event == BREACTOR_IOCP_EVENT_EXITING) {
        BReactorIOCPOverlapped_Free(&o->recv_olap);
        return;
    }
    if (event == BREACTOR_IOCP_EVENT_FAILED) {
        o->output_packet = nullptr;
        BLog(BLOG_ERROR, "read operation failed");
        o->handler_error(o->user);
        return;
    }
    if (o->split && !o->read_frame) {
        // bytes also counts the virtio header, so a 1510-byte completion is a 1500-byte packet. A
        // completion holding only the header gives n of 0 and is dropped.
        int n = (int)bytes - (int)sizeof o->read_vnet;
        // TakeInPlace also finishes a checksum the kernel left to the reader. A refused packet is
        // dropped, and the same buffer, still held in output_packet, is read into again.
        if (n <= 0 || !o->split->TakeInPlace(o->read_vnet, o->output_packet, n)) {
            BLog(BLOG_WARNING, "unusable packet from the device dropped");
            engine_count(g_engine_counts.device_dropped);
            start_scattered_read(o);
            return;
        }
        o->output_packet = nullptr;
        PacketRecvInterface_Done(&o->output, n);
        return;
    }
    if (o->split) {
        // A refused frame leaves TunSplit with no segments, so deliver_segment goes straight on to
        // the next read.
        if (!o->split->Start(o->read_frame, (int)bytes)) {
            BLog(BLOG_WARNING, "unusable packet from the device dropped");
            engine_count(g_engine_counts.device_dropped);
        }
        deliver_segment(o);
        return;
    }
    // Without offloads the read went straight into the receiver's buffer, so the byte count is the
    // packet's length.
    o->output_packet = nullptr;
    PacketRecvInterface_Done(&o->output, (int)bytes);
}

static void send_olap_handler(void *user, int event, size_t)
{
    BTap *o = (BTap *)user;
    if (event == BREACTOR_IOCP_EVENT_EXITING) {
        BReactorIOCPOverlapped_Free(&o->send_olap);
    }
}

static void output_handler_recv(void *user, uint8_t *data)
{
    BTap *o = (BTap *)user;
    // The receiver hands over a buffer of frame_mtu bytes. Which read mode fills it depends on
    // split and read_frame, both fixed in BTap_Init.
    o->output_packet = data;
    if (o->split && !o->read_frame) {
        start_scattered_read(o);
        return;
    }
    if (o->split) {
        // The frame already read may still have segments left, so a new read starts only once
        // deliver_segment finds it used up.
        deliver_segment(o);
        return;
    }
    start_read(o, data, (size_t)o->frame_mtu);
}

static void write_frame(void *user, const uint8_t *data, int data_len)
{
    BTap *o = (BTap *)user;
    // The write is synchronous: it is started, then its completion is awaited, so the caller may
    // reuse data as soon as this returns.
    if (!CompletionHandle_StartWrite(&o->handle, &o->send_olap.olap, data, (size_t)data_len)) {
        BLog(BLOG_ERROR, "WriteFile failed (%u)", (unsigned)errno);
        engine_count(g_engine_counts.device_write_failed);
        return;
    }
    int succeeded = 0;
    size_t bytes = 0;
    BReactorIOCPOverlapped_Wait(&o->send_olap, &succeeded, &bytes);
    // A short write is counted as a failure too, and either way the frame is lost.
    if (!succeeded || bytes != (size_t)data_len) {
        engine_count(g_engine_counts.device_write_failed);
    }
    if (!succeeded) {
        BLog(BLOG_ERROR, "write operation failed");
    } else if (bytes != (size_t)data_len) {
        BLog(BLOG_ERROR, "write operation didn't write everything");
    }
}

// Called on the thread that made the write (the writer or the engine).
static void report_failed_write(void *, int, long wrote, int)
{
    // wrote is negative when the write failed outright; otherwise it is the number of bytes that
    // did go out.
    engine_count(g_engine_counts.device_write_failed);
    if (wrote < 0) {
        BLog(BLOG_ERROR, "write operation failed");
    } else {
        BLog(BLOG_ERROR, "write operation didn't write everything");
    }
}

// Gives TunGather a writer slot to build its next run in. The run is later handed back to the
// writer by length alone.
static uint8_t *acquire_slot(void *user) { return ((BTap *)user)->writer->Acquire(); }

static void hand_over(void *user, const uint8_t *frame, int len)
{
    BTap *o = (BTap *)user;
    // Skips the 10-byte virtio header so that LoneFlow sees the IP packet. Once one flow has had
    // the device to itself, the engine writes the frame itself; otherwise the writer thread queues
    // it and the engine goes on.
    if (o->lone_flow->Note(frame + 10, len - 10)) {
        o->writer->WriteNow(len);
    } else {
        o->writer->Submit(len);
    }
}

static int flush_gathered(void *user)
{
    BTap *o = (BTap *)user;
    // Runs as the reactor's idle handler: it writes the run being gathered and returns 1 when
    // there was one.
    return o->gather->Flush() ? 1 : 0;
}

int BTap_Init(BTap *o, BReactor *reactor, const char *devspec, BTap_handler_error handler_error, void *user, int tun)
{
    // Every owned pointer is nulled before anything can fail, so the failure path and BTap_Free
    // see a consistent object.
    o->reactor = reactor;
    o->handler_error = handler_error;
    o->user = user;
    o->device = -1;
    o->tun = nullptr;
    o->gather = nullptr;
    o->writer = nullptr;
    o->lone_flow = nullptr;
    o->split = nullptr;
    o->read_frame = nullptr;

    if (!devspec) {
        BLog(BLOG_ERROR, "no device specification provided");
        return 0;
    }
    char *device_component_id = nullptr;
    char *device_name = nullptr;
    uint32_t tun_addrs[3];
    if (tun) {
        // Besides the names, the TUN spec yields the address, network and mask that config_tun
        // checks once the device is open.
        if (!tapwin32_parse_tun_spec(devspec, &device_component_id, &device_name, tun_addrs)) {
            BLog(BLOG_ERROR, "failed to parse TUN device specification");
            return 0;
        }
    } else {
        char *parts[2];
        if (!split_spec(2, devspec, parts)) {
            BLog(BLOG_ERROR, "failed to parse TAP device specification");
            return 0;
        }
        device_component_id = parts[0];
        device_name = parts[1];
    }

    BLog(BLOG_INFO, "Looking for TAP-Win32 with component ID %s, name %s", device_component_id, device_name);
    char device_path[TAPWIN32_MAX_REG_SIZE];
    int mtu = 0;
    if (!tapwin32_find_device(device_component_id, device_name, &device_path)) {
        BLog(BLOG_ERROR, "Could not find device");
        goto fail1;
    }
    // ifname holds 16 bytes, so only names of at most 15 characters are taken; a longer one fails
    // as not found.
    if (strlen(device_path) >= sizeof(o->ifname)) {
        BLog(BLOG_ERROR, "Could not find device");
        goto fail1;
    }
    strcpy(o->ifname, device_path);

    BLog(BLOG_INFO, "Opening device %s", device_path);
    o->tun = new platform::TunDevice();
    // The device was found first, so attaching never creates one. A device
    // attached elsewhere refuses a second attach (EBUSY).
    if ((tun ? o->tun->OpenWithOffloads(o->ifname) : o->tun->Open(o->ifname, true)) != 0) {
        BLog(BLOG_ERROR, "CreateFile failed");
        goto fail2;
    }
    o->device = o->tun->Fd();
    // Only the addresses are checked here; nothing is sent to the device.
    if (tun && !config_tun(tun_addrs)) {
        BLog(BLOG_ERROR, "DeviceIoControl(TAP_IOCTL_CONFIG_TUN) failed");
        goto fail2;
    }
    if (o->tun->GetMtu(&mtu) != 0) {
        BLog(BLOG_ERROR, "DeviceIoControl(TAP_IOCTL_GET_MTU) failed");
        goto fail2;
    }
    // A TAP frame carries a 14-byte Ethernet header on top of the MTU, so an MTU of 1500 becomes
    // 1514 for TAP and stays 1500 for TUN.
    o->frame_mtu = tun ? mtu : mtu + ETHERNET_HEADER_LEN;
    if (o->tun->SetUp() != 0) {
        BLog(BLOG_ERROR, "DeviceIoControl(TAP_IOCTL_SET_MEDIA_STATUS) failed");
        goto fail2;
    }
    BLog(BLOG_INFO, "Device opened");

    if (!CompletionHandle_Init(&o->handle, BReactor_GetIOCP(reactor), o->device, 0)) {
        BLog(BLOG_ERROR, "CreateIoCompletionPort failed");
        goto fail2;
    }
    BReactorIOCPOverlapped_Init(&o->send_olap, reactor, o, send_olap_handler);
    BReactorIOCPOverlapped_Init(&o->recv_olap, reactor, o, recv_olap_handler);
    // With offloads every packet read or written carries a virtio header, so the split and gather
    // layers are built only here.
    if (o->tun->HasOffloads()) {
        o->writer = new TunWriter(o->device, DEVICE_WRITER_SLOTS, report_failed_write, o);
        // If the writer thread cannot start, runs are written by the engine thread through
        // write_frame. TunGather is then given no acquire function, so it keeps a buffer of its
        // own.
        if (o->writer->Start()) {
            o->lone_flow = new LoneFlow();
            o->gather = new TunGather(hand_over, o, acquire_slot);
        } else {
            BLog(BLOG_WARNING, "no device writer thread: the engine writes itself");
            delete o->writer;
            o->writer = nullptr;
            o->gather = new TunGather(write_frame, o);
        }
        o->split = new TunSplit();
        if (o->tun->ReceivesSegments()) {
            // Only a device that hands over multi-segment packets needs a frame buffer of its own.
            // Otherwise reads are scattered into the receiver's buffer.
            o->read_frame = (uint8_t *)malloc(OFFLOAD_FRAME_LEN);
        }
        // Runs are gathered across a reactor pass and written when the pass ends.
        BReactor_SetIdleHandler(reactor, flush_gathered, o);
        BLog(BLOG_INFO, "Device offloads on");
    }
    // device_name and device_component_id are freed on both the success and failure paths.
    free(device_name);
    free(device_component_id);
    PacketRecvInterface_Init(&o->output, o->frame_mtu, output_handler_recv, o, BReactor_PendingGroup(reactor));
    o->output_packet = nullptr;
    return 1;

fail2:
    delete o->tun;
    o->tun = nullptr;
    o->device = -1;
fail1:
    free(device_name);
    free(device_component_id);
    return 0;
}

void BTap_Free(BTap *o)
{
    // The pending run is written while the writer still exists. The idle handler is removed before
    // the gather it points to is deleted.
    if (o->gather) {
        o->gather->Flush();
        BReactor_SetIdleHandler(o->reactor, nullptr, nullptr);
    }
    // Everything handed over reaches the device before it closes.
    delete o->writer;
    o->writer = nullptr;
    delete o->lone_flow;
    o->lone_flow = nullptr;
    PacketRecvInterface_Free(&o->output);
    // Cancelling takes effect at once and a cancelled read never completes,
    // so there is no read to wait for.
    if (o->output_packet) {
        BLog(BLOG_DEBUG, "waiting for receiving to finish");
        o->output_packet = nullptr;
    }
    CompletionHandle_Free(&o->handle);
    BReactorIOCPOverlapped_Free(&o->recv_olap);
    BReactorIOCPOverlapped_Free(&o->send_olap);
    delete o->tun;
    o->tun = nullptr;
    o->device = -1;
    delete o->gather;
    delete o->split;
    free(o->read_frame);
    o->gather = nullptr;
    o->split = nullptr;
    o->read_frame = nullptr;
}

int BTap_GetMTU(BTap *o) { return o->frame_mtu; }

int BTap_HasOffloads(BTap *o) { return o->gather != nullptr; }

int BTap_ChecksumVouched(BTap *o) { return o->split && o->split->Vouched(); }

void BTap_Send(BTap *o, uint8_t *data, int data_len)
{
    if (data_len < ETHERNET_HEADER_LEN) {
        return;
    }
    // With offloads the packet is only buffered: it may join the current run. It reaches the
    // device when the run is flushed, either by a packet that does not join or by the idle
    // handler.
    if (o->gather) {
        o->gather->Add(data, data_len);
        return;
    }
    // Without offloads each packet is written at once, and the call blocks until the write
    // completes.
    write_frame(o, data, data_len);
}

PacketRecvInterface *BTap_GetOutput(BTap *o) { return &o->output; }
