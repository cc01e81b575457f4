// TunDevice: an existing TUN (or TAP) interface opened for packets, and the
// creation and removal of persistent TUN devices.
//
// Open only attaches to an interface that already exists as a tun link:
// TUNSETIFF on an unknown name would silently create a new device, so the
// name is looked up first. The object owns its descriptor; Close (or the
// destructor) releases it and leaves the interface in place.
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
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const std::string& Name() const { return m_name; }

    int GetMtu(int* mtu) const;
    int SetMtu(int mtu) const;
    // Sets IFF_UP (a no-op when it is already up).
    int SetUp() const;

private:
    int m_fd = -1;
    std::string m_name;
};

// Creates a persistent TUN device named ifname (owner root); -EEXIST when
// a link of that name exists.
int CreatePersistentTun(const std::string& ifname);

}  // namespace platform
