// The TUN device, each case inside a network namespace of the test's own
// (a forked child that unshares its network namespace): a persistent TUN
// "orvex0" with the alias "ORVEX 1" is found by that alias and carries
// packets both ways, with offloads and with them refused; the offloads are
// gone from the device once it is closed; a second attach is refused; a
// name that matches no alias (also one differing only in letter case) is
// found nowhere and no device is created.
#include <gtest/gtest.h>

#include <cstdio>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/tuntap/BTap.h"
#include "engine/tuntap/tapwin32_funcs.h"

using namespace enginetest;

namespace {

const char* kSpec = "tap0901:ORVEX 1:10.198.75.60:10.198.75.0:255.255.255.0";

bool make_persistent_tun(const char* name, const char* alias) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ioctl(fd, TUNSETIFF, &ifr) == 0 && ioctl(fd, TUNSETPERSIST, 1) == 0;
    close(fd);
    return ok && run_ip({"link", "set", "dev", name, "alias", alias});
}

// Interfaces of the calling process's namespace.
int count_links() {
    FILE* f = fopen("/proc/self/net/dev", "r");
    if (!f) return -1;
    int n = 0;
    char line[512];
    while (fgets(line, sizeof(line), f)) n++;
    fclose(f);
    return n - 2;  // two header lines
}

uint16_t ip_checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += (uint32_t)(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

// IPv4/UDP packet (UDP checksum 0: none) from src to dst.
std::vector<uint8_t> udp_packet(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                                const std::string& data) {
    std::vector<uint8_t> p(28 + data.size());
    p[0] = 0x45;
    uint16_t total = (uint16_t)p.size();
    p[2] = (uint8_t)(total >> 8);
    p[3] = (uint8_t)total;
    p[8] = 64;
    p[9] = 17;
    memcpy(&p[12], &src, 4);
    memcpy(&p[16], &dst, 4);
    uint16_t c = ip_checksum(p.data(), 20);
    p[10] = (uint8_t)(c >> 8);
    p[11] = (uint8_t)c;
    p[20] = (uint8_t)(sport >> 8);
    p[21] = (uint8_t)sport;
    p[22] = (uint8_t)(dport >> 8);
    p[23] = (uint8_t)dport;
    uint16_t ulen = (uint16_t)(8 + data.size());
    p[24] = (uint8_t)(ulen >> 8);
    p[25] = (uint8_t)ulen;
    memcpy(&p[28], data.data(), data.size());
    return p;
}

// Whether the kernel may hand the device segmentation work (ETHTOOL_GTSO)
// or checksums (ETHTOOL_GTXCSUM), as TUNSETOFFLOAD grants them; -1 when it
// cannot be asked.
int device_offload(const char* name, uint32_t cmd) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ethtool_value v{};
    v.cmd = cmd;
    ifreq ifr{};
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_data = (char*)&v;
    int rc = ioctl(s, SIOCETHTOOL, &ifr);
    close(s);
    return rc == 0 ? (int)v.data : -1;
}

// The LARKMOOR_TUN_OFFLOADS value of the case (null: unset), and what the
// device should then have.
struct OffloadCase {
    const char* env;
    bool header, checksum, segmentation;
} g_case;

#define CHECK(cond)                                          \
    do {                                                     \
        if (!(cond)) return std::string("failed: ") + #cond; \
    } while (0)

std::string found_by_alias_and_carries_packets() {
    LogCapture log;
    if (g_case.env) {
        setenv("LARKMOOR_TUN_OFFLOADS", g_case.env, 1);
    } else {
        unsetenv("LARKMOOR_TUN_OFFLOADS");
    }
    CHECK(make_persistent_tun("orvex0", "ORVEX 1"));
    // Without IPv6 on the device the kernel sends nothing of its own (router
    // solicitations, listener reports) that could come out before the
    // datagram the reader waits for.
    {
        std::FILE* f = std::fopen("/proc/sys/net/ipv6/conf/orvex0/disable_ipv6", "w");
        if (f) {
            std::fputs("1", f);
            std::fclose(f);
        }
    }
    CHECK(run_ip({"link", "set", "dev", "lo", "up"}));
    CHECK(run_ip({"addr", "add", "10.198.75.1/24", "dev", "orvex0"}));

    BReactor reactor;
    CHECK(BReactor_Init(&reactor));
    BTap tap;
    CHECK(BTap_Init(
        &tap, &reactor, kSpec, [](void*) {}, nullptr, 1));
    CHECK(BTap_GetMTU(&tap) == 1500);
    CHECK(log.Has("Device opened"));
    CHECK(BTap_HasOffloads(&tap) == (int)g_case.header);
    CHECK(device_offload("orvex0", ETHTOOL_GTXCSUM) == (int)g_case.checksum);
    CHECK(device_offload("orvex0", ETHTOOL_GTSO) == (int)g_case.segmentation);

    // Second attach of the same device is refused.
    BTap second;
    CHECK(!BTap_Init(
        &second, &reactor, kSpec, [](void*) {}, nullptr, 1));

    // Kernel -> device: a datagram routed into the TUN comes out of the
    // output interface.
    struct Reader {
        BReactor* r;
        std::vector<uint8_t> buf;
        int len = -1;
    } reader{&reactor, std::vector<uint8_t>(1500), -1};
    PacketRecvInterface* out = BTap_GetOutput(&tap);
    PacketRecvInterface_Receiver_Init(
        out,
        [](void* u, int len) {
            Reader* rd = (Reader*)u;
            rd->len = len;
            BReactor_Quit(rd->r, 0);
        },
        &reader);
    PacketRecvInterface_Receiver_Recv(out, reader.buf.data());

    int us = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    inet_pton(AF_INET, "10.198.75.60", &peer.sin_addr);
    CHECK(sendto(us, "to-device", 9, 0, (sockaddr*)&peer, sizeof(peer)) == 9);
    BTimer guard;
    BTimer_Init(
        &guard, 3000, [](void* r) { BReactor_Quit((BReactor*)r, 1); }, &reactor);
    BReactor_SetTimer(&reactor, &guard);
    CHECK(BReactor_Exec(&reactor) == 0);
    BReactor_RemoveTimer(&reactor, &guard);
    CHECK(reader.len == 28 + 9);
    CHECK(reader.buf[0] == 0x45 && memcmp(&reader.buf[28], "to-device", 9) == 0);
    // The kernel may leave the UDP checksum to an offloading reader: it
    // comes out complete either way.
    {
        std::vector<uint8_t> pseudo(12 + 17, 0);
        memcpy(&pseudo[0], &reader.buf[12], 8);
        pseudo[9] = 17;
        pseudo[11] = 17;
        memcpy(&pseudo[12], &reader.buf[20], 17);
        CHECK(ip_checksum(pseudo.data(), pseudo.size()) == 0);
    }

    // Device -> kernel: a written packet reaches a socket of the namespace.
    int rs = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(7777);
    inet_pton(AF_INET, "10.198.75.1", &local.sin_addr);
    CHECK(bind(rs, (sockaddr*)&local, sizeof(local)) == 0);
    std::vector<uint8_t> pkt =
        udp_packet(peer.sin_addr.s_addr, local.sin_addr.s_addr, 5353, 7777, "from-device");
    BTap_Send(&tap, pkt.data(), (int)pkt.size());
    uint8_t tiny[10] = {0x45};
    BTap_Send(&tap, tiny, 10);  // shorter than 14 bytes: not written
    char got[64];
    timeval tv{2, 0};
    setsockopt(rs, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ssize_t n = recv(rs, got, sizeof(got), 0);
    CHECK(n == 11 && memcmp(got, "from-device", 11) == 0);
    CHECK(!log.Has("write operation failed"));

    close(us);
    close(rs);
    BTap_Free(&tap);
    // A persistent device keeps what was granted unless it is taken back.
    CHECK(device_offload("orvex0", ETHTOOL_GTXCSUM) == 0);
    CHECK(device_offload("orvex0", ETHTOOL_GTSO) == 0);
    BReactor_Free(&reactor);
    return "";
}

std::string unknown_names_are_found_nowhere() {
    LogCapture log;
    CHECK(make_persistent_tun("orvex0", "ORVEX 1"));
    CHECK(run_ip({"tuntap", "add", "dev", "lkbare0", "mode", "tun"}));  // no alias
    int links_before = count_links();
    BReactor reactor;
    CHECK(BReactor_Init(&reactor));
    const char* devspecs[] = {
        "tap0901:ORVEX 9:10.198.75.60:10.198.75.0:255.255.255.0",
        "tap0901:orvex 1:10.198.75.60:10.198.75.0:255.255.255.0",  // case differs
        "tap0901:orvex0:10.198.75.60:10.198.75.0:255.255.255.0",  // interface name is not the connection name
        "tap0901::10.198.75.60:10.198.75.0:255.255.255.0",        // an empty name is no TUN's
    };
    for (const char* devspec : devspecs) {
        BTap tap;
        CHECK(!BTap_Init(
            &tap, &reactor, devspec, [](void*) {}, nullptr, 1));
    }
    CHECK(log.Has("Could not find device"));
    CHECK(count_links() == links_before);
    BReactor_Free(&reactor);
    return "";
}

TEST(BTapTest, FoundByAliasCarriesPacketsAndRefusesASecondAttach) {
    const OffloadCase cases[] = {
        {nullptr, true, true, false},
        {"tso", true, true, true},
        {"0", false, false, false},
    };
    for (const OffloadCase& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        g_case = c;
        EXPECT_EQ("", in_namespace(found_by_alias_and_carries_packets));
    }
}

TEST(BTapTest, UnknownNameIsFoundNowhereAndCreatesNoDevice) {
    EXPECT_EQ("", in_namespace(unknown_names_are_found_nowhere));
}

TEST(BTapDeviceStringTest, DeviceStringsParseIntoNameAndAddresses) {
    struct Case {
        const char* devspec;
        bool ok;
    } cases[] = {
        {"tap0901:LAN 2:10.198.75.60:10.198.75.0:255.255.255.0", true},
        {"tap0901:LAN 2:10.198.75.60:10.198.75.0", false},  // four parts
        {"tap0901:LAN 2:10.198.75.256:10.198.75.0:255.255.255.0", false},
        {"tap0901:LAN 2:1.2.3:10.198.75.0:255.255.255.0", false},
        {"tap0901:LAN 2:1.2.3.4.5:10.198.75.0:255.255.255.0", false},
        {"tap0901:LAN 2:001.2.3.4:10.198.75.0:255.255.255.0", true},
    };
    for (const Case& c : cases) {
        char *component = nullptr, *name = nullptr;
        uint32_t addrs[3];
        int r = tapwin32_parse_tun_spec(c.devspec, &component, &name, addrs);
        EXPECT_EQ(c.ok, r == 1) << c.devspec;
        if (r) {
            EXPECT_STREQ("tap0901", component);
            EXPECT_STREQ("LAN 2", name);
            free(component);
            free(name);
        }
    }
    char* parts[2];
    ASSERT_TRUE(split_spec(2, "a:b:c", parts));
    EXPECT_STREQ("b:c", parts[1]);  // the last part is the whole rest
    free(parts[0]);
    free(parts[1]);

    testing::internal::CaptureStderr();
    char* c5[5];
    EXPECT_FALSE(split_spec(5, "a:b:c:d", c5));
    EXPECT_EQ("split_spec: missing separator number 4\n", testing::internal::GetCapturedStderr());
}

}  // namespace
