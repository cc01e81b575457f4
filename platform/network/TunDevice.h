// TunDevice: an existing TUN (or TAP) interface opened for packets, and the
// creation and removal of persistent TUN devices.
//
// Open only attaches to an interface that already exists as a tun link:
// TUNSETIFF on an unknown name would silently create a new device, so the
// name is looked up first. The object owns its descriptor; Close (or the
// destructor) releases it and leaves the interface in place.
//
// Offloads: a TUN may be opened with a virtio-net header in front of every
// packet (IFF_VNET_HDR), through which the engine may write multi-segment
// TCP packets, and with the kernel allowed to hand over partial checksums
// and, optionally, its own multi-segment TCP packets (TUNSETOFFLOAD). When
// the kernel or the environment refuses them the device is opened exactly
// as without them. The offloads outlive the descriptor on a persistent
// device, so Close clears them before letting go: whoever attaches next
// without a header must never be given a multi-segment packet.
#pragma once

#include <string>

namespace platform {

class TunDevice {
public:
    TunDevice() = default;
    ~TunDevice() { Close(); }
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    // tap: an Ethernet-framed device instead. Returns 0 or -errno
    // (-ENODEV: no tun link of that name).
    int Open(const std::string& ifname, bool tap = false);
    // A TUN with the offloads of TunOffloadChoice() where the kernel grants
    // them (see HasOffloads).
    int OpenWithOffloads(const std::string& ifname);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const std::string& Name() const { return m_name; }
    // Every read and write then carries a virtio-net header of
    // VnetHeaderSize() bytes in front of the IP packet.
    bool HasOffloads() const { return m_offloads; }
    // Whether reads may carry multi-segment packets (TunOffloads::Segmentation).
    bool ReceivesSegments() const { return m_segments; }
    static constexpr int VnetHeaderSize() { return 10; }

    int GetMtu(int* mtu) const;
    int SetMtu(int mtu) const;
    // Sets IFF_UP (a no-op when it is already up).
    int SetUp() const;

private:
    int Attach(const std::string& ifname, short flags);

    int m_fd = -1;
    bool m_offloads = false;
    bool m_segments = false;
    std::string m_name;
};

// Creates a persistent TUN device named ifname (owner root); -EEXIST when
// a link of that name exists.
int CreatePersistentTun(const std::string& ifname);

enum class TunOffloads {
    None,          // no header: one plain packet per read and write
    Checksum,      // header; partial checksums from the kernel
    Segmentation,  // as Checksum, and multi-segment TCP packets from the kernel
};
// LARKMOOR_TUN_OFFLOADS: "0" refuses the offloads (tests and benchmarks of
// the plain path), "tso" asks for segmentation too; anything else, or
// nothing, gives Checksum. Receiving the kernel's multi-segment packets is
// not the default: splitting them costs the single-threaded engine more
// than the reads it saves, so uploads came out slower.
TunOffloads TunOffloadChoice();

}  // namespace platform
