// BTap: the engine's virtual network device, a Linux TUN interface
// (IFF_TUN | IFF_NO_PI) found by its connection name, which is the
// interface's alias. Packets read from the device come out of the output
// interface (one read outstanding whenever the receiver has asked);
// BTap_Send writes one packet and returns when the write is done.
// Engine thread only. The reactor must outlive the device.
//
// Where the kernel grants TUN offloads (TunDevice::OpenWithOffloads), a
// multi-segment packet read is handed out as its segments one by one (a TCP
// checksum the kernel left partial stays so, see BTap_ChecksumVouched), and
// BTap_Send gathers consecutive segments of one TCP flow into one write that
// the reactor's idle handler flushes at the end of a pass (before the loop
// waits, or after the completions already queued, see
// BReactor_SetIdleHandler): a pass's writes reach the kernel then, in their
// order. A failed write of a gathered run loses all of its segments. The
// writes themselves go to a thread of the device's own (TunWriter), which
// takes them in order while the engine goes on, except while one flow has
// the device to itself (LoneFlow): then the engine writes each frame itself,
// after those still queued.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include "engine/flow/PacketRecvInterface.h"
#include "engine/system/BReactor.h"
#include "platform/network/CompletionPort.h"

namespace platform {
class TunDevice;
}
class LoneFlow;
class TunGather;
class TunWriter;
class TunSplit;

typedef void (*BTap_handler_error)(void *user);

struct BTap {
    BReactor *reactor;
    BTap_handler_error handler_error;
    void *user;
    int frame_mtu;
    PacketRecvInterface output;
    uint8_t *output_packet;    // buffer of the read in progress; null when none
    platform::TunDevice *tun;  // owned; null when not open
    int device;                // tun's descriptor, -1 when none
    CompletionHandle handle;
    BReactorIOCPOverlapped send_olap;
    BReactorIOCPOverlapped recv_olap;
    char ifname[16];
    TunGather *gather;      // with offloads only: the run being gathered
    TunWriter *writer;      // with offloads only: the thread that writes to the device
    LoneFlow *lone_flow;    // with the writer: whether one flow has the device to itself
    TunSplit *split;        // with offloads only: the packet being handed out
    uint8_t *read_frame;    // with segmentation only: virtio header + packet
    uint8_t read_vnet[10];  // without segmentation: the header read beside the packet
    struct iovec read_iov[2];
};

// devspec (TUN mode): "component:name:address:network:mask"; TAP mode:
// "component:name". Returns 1 opened, 0 failed (reason logged).
int BTap_Init(BTap *o, BReactor *reactor, const char *devspec, BTap_handler_error handler_error, void *user, int tun);
void BTap_Free(BTap *o);
int BTap_GetMTU(BTap *o);
// Whether the device runs with offloads (for logs and tests).
int BTap_HasOffloads(BTap *o);
// Whether the kernel vouched for the TCP checksum of the packet last handed
// out (see TunSplit::Vouched); valid until the receiver asks for the next.
int BTap_ChecksumVouched(BTap *o);
// Packets shorter than 14 bytes are not written. Failures lose the packet.
void BTap_Send(BTap *o, uint8_t *data, int data_len);
PacketRecvInterface *BTap_GetOutput(BTap *o);
