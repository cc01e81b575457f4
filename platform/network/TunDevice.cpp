/*
 * Attach alone opens /dev/net/tun: it checks that the name is an existing tun link, then binds the
 * descriptor with TUNSETIFF. Open and OpenWithOffloads only choose its flags; the latter then sets
 * the vnet header size and offloads, and falls back to a plain Open when they are refused. The MTU
 * and up calls use a throwaway datagram socket addressed by the stored name, so they fail with
 * -EBADF until an open succeeds. CreatePersistentTun uses its own descriptor, closed after the
 * device is made persistent.
 */
#include "platform/network/TunDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/netlink/Netlink.h"

namespace platform {

namespace {

bool FillName(struct ifreq* ifr, const std::string& ifname) {
    // Names of IFNAMSIZ bytes or more are refused, so the name in ifr_name always ends in a zero
    // byte left by the memset.
    if (ifname.empty() || ifname.size() >= IFNAMSIZ) return false;
    memset(ifr, 0, sizeof *ifr);
    memcpy(ifr->ifr_name, ifname.data(), ifname.size());
    return true;
}

// A fresh socket for each call, closed before returning; the result is 0 or the ioctl's -errno.
int InterfaceIoctl(unsigned long request, struct ifreq* ifr) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -errno;
    int rc = ioctl(s, request, ifr) == 0 ? 0 : -errno;
    close(s);
    return rc;
}

}  // namespace

int TunDevice::Open(const std::string& ifname, bool tap) {
    return Attach(ifname, (short)((tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI));
}

int TunDevice::OpenWithOffloads(const std::string& ifname) {
    TunOffloads choice = TunOffloadChoice();
    if (choice == TunOffloads::None) return Open(ifname);
    int rc = Attach(ifname, (short)(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR));
    // An attach refused with -EINVAL is retried as a plain Open; any other error is returned as
    // is.
    if (rc) return rc == -EINVAL ? Open(ifname) : rc;
    int hdr = VnetHeaderSize();
    unsigned long flags = TUN_F_CSUM;
    if (choice == TunOffloads::Segmentation) flags |= TUN_F_TSO4 | TUN_F_TSO6;
    // If either ioctl fails, m_offloads stays false and Open reattaches; Attach closes this
    // descriptor first.
    if (ioctl(m_fd, TUNSETVNETHDRSZ, &hdr) == 0 && ioctl(m_fd, TUNSETOFFLOAD, flags) == 0) {
        m_offloads = true;
        m_segments = choice == TunOffloads::Segmentation;
        return 0;
    }
    // Refused: the header alone would only cost, so attach as before.
    return Open(ifname);
}

int TunDevice::Attach(const std::string& ifname, short flags) {
    Close();
    struct ifreq ifr;
    if (!FillName(&ifr, ifname)) return -EINVAL;
    {
        // In a block of its own, so the link look-up is finished before the tun descriptor is
        // opened.
        Netlink nl;
        LinkInfo link;
        int rc = nl.FindLinkByName(ifname, &link);
        if (rc) return rc;
        // A link that exists but is not a tun gives -ENODEV, the same answer as no link at all.
        if (link.kind != "tun") return -ENODEV;
    }
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    ifr.ifr_flags = flags;
    // A device attached elsewhere refuses a second attach (EBUSY).
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int rc = -errno;
        close(fd);
        return rc;
    }
    m_fd = fd;
    m_name = ifname;
    return 0;
}

void TunDevice::Close() {
    if (m_fd >= 0) {
        if (m_offloads) ioctl(m_fd, TUNSETOFFLOAD, 0UL);
        close(m_fd);
    }
    // Reset even when nothing was open, so Close can be called any number of times.
    m_fd = -1;
    m_offloads = false;
    m_segments = false;
    m_name.clear();
}

int TunDevice::GetMtu(int* mtu) const {
    struct ifreq ifr;
    if (!FillName(&ifr, m_name)) return -EBADF;
    int rc = InterfaceIoctl(SIOCGIFMTU, &ifr);
    if (rc == 0) *mtu = ifr.ifr_mtu;
    return rc;
}

int TunDevice::SetMtu(int mtu) const {
    struct ifreq ifr;
    if (!FillName(&ifr, m_name)) return -EBADF;
    ifr.ifr_mtu = mtu;
    return InterfaceIoctl(SIOCSIFMTU, &ifr);
}

int TunDevice::SetUp() const {
    struct ifreq ifr;
    if (!FillName(&ifr, m_name)) return -EBADF;
    if (int rc = InterfaceIoctl(SIOCGIFFLAGS, &ifr)) return rc;
    if (ifr.ifr_flags & IFF_UP) return 0;
    ifr.ifr_flags |= IFF_UP;
    return InterfaceIoctl(SIOCSIFFLAGS, &ifr);
}

TunOffloads TunOffloadChoice() {
    // Only the exact strings count: "TSO" or "1" gives Checksum.
    const char* v = getenv("LARKMOOR_TUN_OFFLOADS");
    if (v && strcmp(v, "0") == 0) return TunOffloads::None;
    if (v && strcmp(v, "tso") == 0) return TunOffloads::Segmentation;
    return TunOffloads::Checksum;
}

int CreatePersistentTun(const std::string& ifname) {
    struct ifreq ifr;
    if (!FillName(&ifr, ifname)) return -EINVAL;
    {
        Netlink nl;
        LinkInfo link;
        int rc = nl.FindLinkByName(ifname, &link);
        // 0 means a link of that name exists; only -ENODEV goes on to create one, and any other
        // error is returned.
        if (rc == 0) return -EEXIST;
        if (rc != -ENODEV) return rc;
    }
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    int rc = 0;
    // rc takes errno from whichever ioctl failed; the descriptor is closed either way, and a
    // device made persistent stays after the close.
    if (ioctl(fd, TUNSETIFF, &ifr) != 0 || ioctl(fd, TUNSETPERSIST, 1) != 0) rc = -errno;
    close(fd);
    return rc;
}

}  // namespace platform
