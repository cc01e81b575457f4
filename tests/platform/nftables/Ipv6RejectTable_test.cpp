// Our IPv6 table in the kernel's packet filter, in namespaces of the test's
// own: the networks it lets through, the packets it rejects (a TCP reset at
// once, nothing else leaving), the same content as nft lays from the text
// it stands for, its whole replacement and its removal beside another
// program's table, which stays as it was; the owner flag, which refuses
// every other program's change and takes the table with our socket (a kill
// too); a kernel that refuses the flag, a kernel's refusal and nf_tables'
// netlink refused (told, never the end of our process); and the watch,
// which lays a table without the flag again when another program takes it
// away: one change or a burst of them, a change landing between its lay and
// its look, lost announcements, a lay refused until its cause is gone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/if_packet.h>
#include <linux/netfilter/nf_tables.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/nftables/Ipv6RejectTable.h"
#include "platform/nftables/Ipv6RejectTableWatch.h"
#include "tests/foundation/OwnNetNamespace.h"
#include "tests/support/IpTool.h"
#include "tests/support/NetfilterRefusal.h"
#include "tests/support/NftTool.h"

namespace {

const std::string kOurs = std::string("ip6 ") + platform::kOurIpv6TableName;

// A table flag the kernel does not know: it refuses it as a kernel before
// 5.12 refuses the owner flag, and our table is laid without.
platform::Ipv6RejectTable::Options OwnerRefused() {
    platform::Ipv6RejectTable::Options options;
    options.ownerFlag = 0x40000000;
    return options;
}

// Our table laid in the test's namespace, with an own prefix on loopback
// for it to let through.
bool LaidBesideOwnPrefix(platform::Ipv6RejectTable* table) {
    return Ip("addr add fd00:77::2/64 dev lo nodad") && table->Lay(nullptr);
}

// The text nft laid for these networks, before the table had a socket of
// its own: what ours must equal, rule for rule.
std::string NftText(const std::vector<platform::Ipv6Net>& reached) {
    std::string text = "table " + kOurs + " {\n";
    for (const char* hook : {"output", "forward"}) {
        text += std::string("    chain ") + hook + " {\n        type filter hook " + hook +
                " priority filter; policy accept;\n";
        for (const platform::Ipv6Net& n : reached) {
            char address[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, n.address.data(), address, sizeof address);
            text +=
                std::string("        ip6 daddr ") + address + "/" + std::to_string(n.prefix) + " accept\n";
        }
        text +=
            "        meta l4proto tcp reject with tcp reset\n"
            "        reject with icmpv6 type no-route\n"
            "    }\n";
    }
    return text + "}\n";
}

platform::Address6Info Address(const char* text, int prefix) {
    platform::Address6Info a;
    inet_pton(AF_INET6, text, a.address.data());
    a.prefix = prefix;
    return a;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs nft on this text as one transaction.
bool NftTransaction(const std::string& text) {
    char path[] = "/tmp/lk-nft.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    bool ran = written && Nft(std::string("-f ") + path);
    unlink(path);
    return ran;
}

sockaddr_in6 To(const char* address, int port) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, address, &to.sin6_addr);
    return to;
}

// A TCP connect's outcome: 0 connected, else the errno (ETIMEDOUT when
// nothing answered within the wait).
int TcpConnect(const char* address, int port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in6 to = To(address, port);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
    if (rc == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = poll(&p, 1, 5000) == 1 ? 0 : ETIMEDOUT;
        socklen_t len = sizeof rc;
        if (rc == 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &rc, &len);
    }
    close(fd);
    return rc;
}

// A UDP datagram's send: 0 sent, else the errno.
int UdpSend(const char* address) {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to = To(address, 53);
    int rc = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1 ? 0 : errno;
    close(fd);
    return rc;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
bool Starts(const std::string& line, const std::string& lead) { return line.rfind(lead, 0) == 0; }

// Packets that leave on a link, seen from its far end.
struct Capture {
    explicit Capture(const char* link) {
        fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IPV6));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IPV6);
        at.sll_ifindex = int(if_nametoindex(link));
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Capture() {
        if (fd >= 0) close(fd);
    }
    // Whether a UDP datagram to this address arrives (the bound only keeps
    // a packet that never comes from hanging the test).
    bool SeesUdpTo(const char* address) {
        in6_addr want;
        inet_pton(AF_INET6, address, &want);
        uint8_t packet[2048];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return false;
            ssize_t n = recv(fd, packet, sizeof packet, 0);
            if (n >= 40 && packet[6] == IPPROTO_UDP && memcmp(packet + 24, &want, 16) == 0) return true;
        }
    }
    int fd = -1;
};

// Each own address is let through as its network: host bits cleared,
// repeats and networks inside loopback, link-local and multicast once. A
// network wider than a link holds (shorter than /48) is not let through:
// it is left refused, named once.
TEST(Ipv6RejectTable, LetsThroughTheOwnNetworksOnce) {
    const platform::Ipv6RejectLay lay = platform::Ipv6RejectLayFor({
        Address("fd94:1::2", 64),
        Address("fd94:1::3", 64),
        Address("2001:db8:9:1:2::5", 56),
        Address("2001:db8:5::7", 128),
        Address("fe80::1", 64),
        Address("::1", 128),
        Address("ff02::1:ff00:2", 104),
        Address("2001:db8:a:b::1", 61),
        Address("2001:db8:1::1", 0),
        Address("2001:db8:2::1", 3),
        Address("2001:db8:3::1", 3),
        Address("2001:db8:4::1", 16),
        Address("2001:db8:7::1", 47),
        Address("2001:db8:8::1", 48),
        Address("fe80::1", 16),
    });
    std::vector<std::string> reached, leftRefused;
    for (const platform::Ipv6Net& n : lay.reached) reached.push_back(platform::Ipv6NetText(n));
    for (const platform::Ipv6Net& n : lay.leftRefused) leftRefused.push_back(platform::Ipv6NetText(n));
    const std::vector<std::string> want = {"::1/128",           "fe80::/10",       "ff00::/8",
                                           "fd94:1::/64",       "2001:db8:9::/56", "2001:db8:5::7/128",
                                           "2001:db8:a:8::/61", "2001:db8:8::/48"};
    EXPECT_EQ(reached, want);
    EXPECT_EQ(leftRefused, (std::vector<std::string>{"::/0", "2000::/3", "2001::/16", "2001:db8:6::/47"}));
    EXPECT_EQ(lay.rulesPerChain, want.size() + 2);
}

// What our socket lays is what nft lays from the text the table stands for
// (whole-byte prefixes, others, a host, the TCP reset and the reject, in
// both chains): nf_tables holds the same chains and rules, byte for byte,
// and nft lists the same text, but for the owner flag.
TEST(Ipv6RejectTable, LaysWhatNftLaysFromItsText) {
    int rc = RunInOwnNetNamespace([]() -> int {
        const platform::Ipv6RejectLay lay = platform::Ipv6RejectLayFor(
            {Address("fd94:1::2", 64), Address("2001:db8:9:1:2::5", 56), Address("2001:db8:5::7", 128),
             Address("2001:db8:a:b::1", 61), Address("2001:db8:c::1", 49)});
        NS_CHECK(NftTransaction(NftText(lay.reached)));
        platform::NftablesLook look;
        platform::NftTableContent byNft, ours;
        NS_CHECK(look.Ipv6Table(platform::kOurIpv6TableName, &byNft, nullptr) ==
                 platform::TablePresence::kPresent);
        const std::string nftListing = NftTable(kOurs);
        NS_CHECK(Nft("delete table " + kOurs));
        platform::Ipv6RejectTable table;
        std::string failure;
        NS_CHECK(table.Lay(lay, &failure) && table.Owned());
        NS_CHECK(look.Ipv6Table(platform::kOurIpv6TableName, &ours, nullptr) ==
                 platform::TablePresence::kPresent);
        NS_CHECK(ours.chains == byNft.chains && ours.chains.size() == 2 &&
                 ours.chains[0].rules.size() == lay.rulesPerChain);
        NS_CHECK(byNft.flags == 0 && ours.flags == NFT_TABLE_F_OWNER && ours.owner == table.Port());
        NS_CHECK(platform::CouldBeLayOf(ours, lay, table.Port()) && platform::CouldBeLayOf(byNft, lay, 0));
        // nft's own listing, once its owner lines are left out.
        std::string listed = NftTable(kOurs);
        const std::string progname = listed.substr(listed.find(" #"), listed.find('\n') - listed.find(" #"));
        listed = Replaced(Replaced(listed, progname, ""), "\tflags owner\n\n", "");
        if (listed != nftListing)
            std::fprintf(stderr, "ours:\n%s\nnft's:\n%s\n", listed.c_str(), nftListing.c_str());
        NS_CHECK(listed == nftListing);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// However many own networks there are, a lay the kernel committed is told
// as laid: whole, owned by our socket, with every network's accept.
TEST(Ipv6RejectTable, ManyOwnNetworksAreLaidAndToldSo) {
    int rc = RunInOwnNetNamespace([]() -> int {
        for (int count : {2000, 10000}) {
            SCOPED_TRACE(count);
            std::vector<platform::Address6Info> own;
            for (int i = 0; i < count; ++i) {
                platform::Address6Info a = Address("fd97::1", 64);
                a.address[2] = uint8_t(i >> 8);
                a.address[3] = uint8_t(i);
                own.push_back(a);
            }
            const platform::Ipv6RejectLay lay = platform::Ipv6RejectLayFor(own);
            NS_CHECK(lay.rulesPerChain == size_t(count) + 5);
            platform::Ipv6RejectTable table;
            std::string failure;
            const bool laid = table.Lay(lay, &failure);
            if (!laid) std::fprintf(stderr, "%s\n", failure.c_str());
            NS_CHECK(laid && table.Owned());
            platform::NftablesLook look;
            platform::NftTableContent seen;
            NS_CHECK(look.Ipv6Table(platform::kOurIpv6TableName, &seen, nullptr) ==
                     platform::TablePresence::kPresent);
            NS_CHECK(seen.flags == NFT_TABLE_F_OWNER && platform::CouldBeLayOf(seen, lay, table.Port()));
            NS_CHECK(table.Remove(nullptr) == platform::Ipv6TableRemoval::kGone);
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Ipv6RejectTable, RejectsBesideOwnNetworksAndIsReplacedAndRemovedWhole) {
    int rc = RunInOwnNetNamespace([]() -> int {
        // A gateway that takes every packet and never answers (its
        // neighbour entry is fixed, lkv1 forwards nothing): a packet let
        // through is seen on lkv1, never refused.
        NS_CHECK(Ip("link add lkv0 type veth peer name lkv1") &&
                 Ip("link set lkv1 address 02:00:00:00:77:01") && Ip("link set lkv1 up") &&
                 Ip("link set lkv0 up") && Ip("addr add fd00:77::2/64 dev lkv0 nodad") &&
                 Ip("-6 neigh add fd00:77::1 lladdr 02:00:00:00:77:01 dev lkv0 nud permanent") &&
                 Ip("-6 route add default via fd00:77::1"));
        NS_CHECK(Nft("add table inet theirs") &&
                 Nft("add chain inet theirs out { type filter hook output priority 0 ; policy accept ; }") &&
                 Nft("add rule inet theirs out meta l4proto udp counter accept"));
        NS_CHECK(UdpSend("2001:db8:5::1") == 0);
        std::string theirs;
        NS_CHECK(Nft("-s list table inet theirs", &theirs) && Has(theirs, "udp counter accept"));

        std::string failure;
        platform::Ipv6RejectTable table;
        NS_CHECK(table.Lay(&failure) && failure.empty() && table.Owned());
        std::string ours = NftTable(kOurs);
        NS_CHECK(Has(ours, "chain output") && Has(ours, "chain forward") && Has(ours, "fd00:77::/64 accept"));
        NS_CHECK(TcpConnect("2001:db8:5::1", 443) == ECONNREFUSED);  // a reset, at once
        NS_CHECK(UdpSend("2001:db8:5::1") == EPERM);
        NS_CHECK(UdpSend("fd00:77::9") == 0 && UdpSend("::1") == 0);

        // A new network of the machine's own: the next lay replaces the
        // table whole.
        NS_CHECK(Ip("addr add fd00:88::2/64 dev lkv0 nodad"));
        NS_CHECK(table.Lay(&failure));
        ours = NftTable(kOurs);
        NS_CHECK(Has(ours, "fd00:88::/64 accept") && ours.find("chain output") == ours.rfind("chain output"));
        NS_CHECK(UdpSend("fd00:88::9") == 0 && UdpSend("2001:db8:5::1") == EPERM);
        std::string list;
        NS_CHECK(Nft("list tables", &list) &&
                 list.find(platform::kOurIpv6TableName) == list.rfind(platform::kOurIpv6TableName));

        std::string said;
        NS_CHECK(table.Remove(&said) == platform::Ipv6TableRemoval::kGone && said.empty() &&
                 NftTable(kOurs).empty());
        // None there: nothing to do.
        NS_CHECK(platform::RemoveLeftIpv6RejectTable(&said) == platform::Ipv6TableRemoval::kGone);
        // Let through again: the datagram leaves on the link.
        Capture lkv1("lkv1");
        NS_CHECK(lkv1.fd >= 0);
        NS_CHECK(UdpSend("2001:db8:5::1") == 0 && lkv1.SeesUdpTo("2001:db8:5::1"));
        std::string now;
        NS_CHECK(Nft("-s list table inet theirs", &now) && now == theirs);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// nft -i on a pipe: one session, one netlink socket, for the lines written
// to it. Its end closes that socket.
struct NftSession {
    NftSession() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl("/usr/sbin/nft", "nft", "-i", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        in = fds[1];
    }
    bool Say(const std::string& lines) const {
        return in >= 0 && write(in, lines.data(), lines.size()) == ssize_t(lines.size());
    }
    bool End() {
        if (in >= 0) close(in);
        in = -1;
        int status = -1;
        return pid > 0 && waitpid(pid, &status, 0) == pid;
    }
    ~NftSession() {
        if (pid > 0 && in >= 0) {
            kill(pid, SIGKILL);
            End();
        }
    }
    pid_t pid = -1;
    int in = -1;
};

// Waits, up to 5 s, until `check` holds.
bool Within5s(const std::function<bool()>& check) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!check()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// With nf_tables' owner flag no other program can change our table: each
// change by another nft is refused (a `flush ruleset` passes it by), and
// after each the table is whole and IPv6 refused. Our socket closed, by
// our end or by a kill, the table is gone with it.
TEST(Ipv6RejectTable, AnOwnedTableRefusesEveryOtherProgramsChangeAndGoesWithItsSocket) {
    int rc = RunInOwnNetNamespace([]() -> int {
        NS_CHECK(Ip("link add lkv0 type veth peer name lkv1") && Ip("link set lkv1 up") &&
                 Ip("link set lkv0 up") && Ip("addr add fd00:77::2/64 dev lkv0 nodad") &&
                 Ip("-6 neigh add fd00:77::1 lladdr 02:00:00:00:77:01 dev lkv0 nud permanent") &&
                 Ip("-6 route add default via fd00:77::1"));
        auto table = std::make_unique<platform::Ipv6RejectTable>();
        std::string failure;
        NS_CHECK(table->Lay(&failure) && table->Owned() && table->OwnerRefused().empty());
        const std::string laid = NftTable(kOurs);
        NS_CHECK(Has(laid, "flags owner") && Has(laid, "fd00:77::/64 accept"));
        struct Row {
            const char* name;
            std::string words;
            bool refused;  // nft fails; else it passes our table by
        };
        const std::string t = kOurs;
        const Row rows[] = {
            {"flush ruleset", "flush ruleset", false},
            {"delete table", "delete table " + t, true},
            {"flush table", "flush table " + t, true},
            {"delete chain", "delete chain " + t + " output", true},
            {"an accept first", "insert rule " + t + " output accept", true},
            {"dormant", "add table " + t + " { flags dormant ; }", true},
            {"add table", "add table " + t, true},
            {"delete and add", "delete table " + t + " ; add table " + t, true},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            NS_CHECK(Nft(row.words) != row.refused);
            NS_CHECK(NftTable(kOurs) == laid);
            NS_CHECK(UdpSend("2001:db8:5::1") == EPERM && TcpConnect("2001:db8:5::1", 443) == ECONNREFUSED);
        }
        // Our end closes the socket: nothing of ours stays.
        table.reset();
        NS_CHECK(NftTable(kOurs).empty() && UdpSend("2001:db8:5::1") == 0);

        // A process killed while it holds the table.
        int ready[2];
        NS_CHECK(pipe(ready) == 0);
        pid_t holder = fork();
        if (holder == 0) {
            platform::Ipv6RejectTable own;
            char laidByChild = own.Lay(nullptr) && own.Owned() ? 'y' : 'n';
            (void)!write(ready[1], &laidByChild, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char answer = 0;
        NS_CHECK(holder > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y');
        close(ready[0]);
        NS_CHECK(Has(NftTable(kOurs), "flags owner") && UdpSend("2001:db8:5::1") == EPERM);
        kill(holder, SIGKILL);
        int status = 0;
        NS_CHECK(waitpid(holder, &status, 0) == holder && WIFSIGNALED(status));
        NS_CHECK(NftTable(kOurs).empty() && UdpSend("2001:db8:5::1") == 0);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A kernel that refuses the owner flag (emulated by a flag it does not
// know, refused as before 5.12) gets our table without it, said with why;
// another program can then delete it, and our removal, or the start's of a
// table an earlier run left so, removes it. A table of our name that
// another program's socket owns is named as its: our lay fails with that,
// and neither our removal nor the start's touches it.
TEST(Ipv6RejectTable, WithoutTheOwnerFlagOrBesideAnotherProgramsOwnedTable) {
    int rc = RunInOwnNetNamespace([]() -> int {
        NS_CHECK(Ip("addr add fd00:77::2/64 dev lo nodad"));
        platform::Ipv6RejectTable table(OwnerRefused());
        std::string failure, said;
        NS_CHECK(table.Lay(&failure) && !table.Owned() && table.OwnerRefused() == "Operation not supported");
        NS_CHECK(Has(NftTable(kOurs), "chain output") && !Has(NftTable(kOurs), "flags owner"));
        // A second lay does not ask for the flag again.
        NS_CHECK(table.Lay(&failure) && table.OwnerRefused() == "Operation not supported");
        NS_CHECK(Nft("delete table " + kOurs) && table.Lay(&failure));
        NS_CHECK(table.Remove(&said) == platform::Ipv6TableRemoval::kGone && NftTable(kOurs).empty());
        // One an earlier run left without the flag.
        NS_CHECK(table.Lay(&failure));
        platform::Ipv6RejectTable next;
        NS_CHECK(platform::RemoveLeftIpv6RejectTable(&said) == platform::Ipv6TableRemoval::kGone &&
                 NftTable(kOurs).empty());

        NftSession theirs;
        NS_CHECK(theirs.Say("add table " + kOurs + " { flags owner ; }\n"));
        NS_CHECK(Within5s([] { return Has(NftTable(kOurs), "flags owner"); }));
        const std::string held = NftTable(kOurs);
        const std::string named = "a table of our name (" + kOurs +
                                  ") is another program's: it was laid with nf_tables' owner flag by "
                                  "netlink port ";
        NS_CHECK(!next.Lay(&failure) && Starts(failure, named));
        NS_CHECK(next.Remove(&said) == platform::Ipv6TableRemoval::kAnothers && Starts(said, named));
        NS_CHECK(platform::RemoveLeftIpv6RejectTable(&said) == platform::Ipv6TableRemoval::kAnothers &&
                 Starts(said, named) &&
                 said.find(", and only that program can change or remove it") != std::string::npos);
        NS_CHECK(NftTable(kOurs) == held);
        NS_CHECK(theirs.End() && Within5s([] { return NftTable(kOurs).empty(); }));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Takes CAP_NET_ADMIN out of the process.
bool DropNetAdmin() {
    if (prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    data[CAP_NET_ADMIN / 32].permitted &= ~(1u << (CAP_NET_ADMIN % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// A kernel that refuses the table (here: to a process without the network
// administrator's capability) leaves none of ours, and says why; where
// nf_tables' netlink socket cannot even be opened (a seccomp profile, where
// nft's library would end the process), laying says why as well, and our
// process goes on either way.
TEST(Ipv6RejectTable, RefusalIsToldAndLeavesNoTable) {
    struct Row {
        const char* name;
        bool (*refuse)();
        const char* said;
    };
    const Row rows[] = {
        {"no CAP_NET_ADMIN", DropNetAdmin, "nf_tables did not take our table: Operation not permitted"},
        {"netlink refused", [] { return RefuseNetfilterNetlink(); },
         "nf_tables could not be reached: Operation not permitted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int rc = RunInOwnNetNamespace([&]() -> int {
            NS_CHECK(Ip("addr add fd00:77::2/64 dev lo nodad"));
            pid_t pid = fork();
            if (pid == 0) {
                if (!row.refuse()) _exit(2);
                std::string failure;
                platform::Ipv6RejectTable table;
                bool laid = table.Lay(&failure);
                bool told = failure == row.said;
                if (laid || !told) {
                    std::fprintf(stderr, "laid %d, told \"%s\"\n", laid, failure.c_str());
                    _exit(1);
                }
                _exit(0);
            }
            int status = -1;
            NS_CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0);
            NS_CHECK(NftTable(kOurs).empty());
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

// Leaves the process no descriptor to open: the limit at the lowest free one.
bool NoDescriptorFree() {
    int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) return false;
    close(lowest);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = rlim_t(lowest);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool KernelWithoutNfnetlink() { return RefuseNetfilterNetlink(EPROTONOSUPPORT); }
bool NetlinkRefused() { return RefuseNetfilterNetlink(EPERM); }

// A removal that cannot ask nf_tables whether our table is there says so
// with its reason and leaves the table, which may be there; a kernel
// without nf_tables' netlink can hold no table of ours, so the removal
// succeeds there without a word.
TEST(Ipv6RejectTable, RemovalThatCannotLookSaysWhy) {
    struct Row {
        const char* name;
        bool (*limit)();
        const char* said;  // null: removed, nothing said
    };
    const Row rows[] = {
        {"no descriptor free", NoDescriptorFree,
         "nf_tables could not be asked whether it is there: Too many open files"},
        {"netlink refused", NetlinkRefused,
         "nf_tables could not be asked whether it is there: Operation not permitted"},
        {"kernel without nf_tables' netlink", KernelWithoutNfnetlink, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int rc = RunInOwnNetNamespace([&]() -> int {
            platform::Ipv6RejectTable table(OwnerRefused());
            NS_CHECK(LaidBesideOwnPrefix(&table));
            pid_t pid = fork();
            if (pid == 0) {
                if (!row.limit()) _exit(2);
                std::string failure;
                const platform::TablePresence seen = platform::Ipv6TablePresence(platform::kOurIpv6TableName);
                const platform::Ipv6TableRemoval left = platform::RemoveLeftIpv6RejectTable(&failure);
                bool removed = left == platform::Ipv6TableRemoval::kGone;
                bool right = row.said == nullptr
                                 ? removed && failure.empty() && seen == platform::TablePresence::kAbsent
                                 : left == platform::Ipv6TableRemoval::kStays && failure == row.said &&
                                       seen == platform::TablePresence::kCouldNotLook;
                if (!right) std::fprintf(stderr, "removed %d, told \"%s\"\n", removed, failure.c_str());
                _exit(right ? 0 : 1);
            }
            int status = -1;
            NS_CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0);
            NS_CHECK(Has(NftTable(kOurs), "chain output"));
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

// Lines the watch told, waited for as they come.
class Told {
public:
    platform::Ipv6RejectTableWatch::Tell Teller() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> hold(m_lock);
            m_lines.push_back(line);
            m_changed.notify_all();
        };
    }
    // The n-th line (from 0), once told; empty when none came within the
    // bound that only keeps a broken watch from hanging the test.
    std::string Line(size_t n) {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait_for(hold, std::chrono::seconds(10), [&] { return m_lines.size() > n; });
        return m_lines.size() > n ? m_lines[n] : std::string();
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_lines.size();
    }
    std::vector<std::string> All() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// One transaction adding this many rules to another program's table: its
// announcements overflow the watch's socket.
std::string ManyRules(int count) {
    std::string text = "add table ip6 theirs\nadd chain ip6 theirs c\n";
    char rule[80];
    for (int i = 0; i < count; ++i) {
        std::snprintf(rule, sizeof rule, "add rule ip6 theirs c ip6 daddr 2001:db8::%x accept\n",
                      unsigned(i));
        text += rule;
    }
    return text;
}

// Waits, up to `bound`, until the table is listed as `laid`.
bool WholeWithin(const std::string& laid, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (NftTable(kOurs) == laid) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Whatever another program does to our table (takes it away, empties it,
// deletes or adds a chain or rule, makes it dormant, replaces it by an
// empty one in one transaction) is undone by laying it again whole, said
// once with who did it. The watch's own replacement (each row's next line
// is the next row's), and a flood of announcements that does not touch our
// table, say nothing; stopped, the watch lays nothing more.
TEST(Ipv6RejectTable, WatchLaysTheTableAgainWholeAfterAnyChangeByAnotherProgram) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        std::string failure;
        const std::string laid = NftTable(kOurs);
        Told told;
        platform::Ipv6RejectTableWatch watch;
        NS_CHECK(watch.Start(&table, told.Teller(), &failure) && watch.IsRunning());

        struct Row {
            const char* name;
            std::string transaction;
            std::string said;  // after "IPv6 refusal laid again: "; empty: nothing
        };
        const std::string t = kOurs;
        const Row rows[] = {
            {"flush ruleset", "flush ruleset\n", "our table was removed by nft (pid "},
            {"delete table", "delete table " + t + "\n", "our table was removed by nft (pid "},
            {"flush table", "flush table " + t + "\n", "rules of our table were removed by nft (pid "},
            {"delete chain", "delete chain " + t + " output\n",
             "a chain of our table was removed by nft (pid "},
            {"delete and add", "delete table " + t + "\nadd table " + t + "\n",
             "our table was removed and added anew by nft (pid "},
            {"dormant", "add table " + t + " { flags dormant ; }\n",
             "our table was made dormant by nft (pid "},
            // An add of the table that is there changes nothing, and says
            // nothing.
            {"add", "add table " + t + "\n", ""},
            {"accept first", "insert rule " + t + " output accept\n",
             "rules were added to our table by nft (pid "},
            // Its chains as ours in all but the priority: after another
            // program's chains of priority filter, which may accept first.
            {"a chain of another priority",
             "delete table " + t + "\n" + Replaced(laid, "priority filter;", "priority 10;"),
             "our table was removed and added anew by nft (pid "},
            {"a flood beside", ManyRules(30000), ""},
            {"a flood with a flush",
             "delete table ip6 theirs\n" + ManyRules(30000) + "flush table " + t + "\n",
             "rules of our table were removed by nft (pid "},
        };
        size_t n = 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            NS_CHECK(NftTransaction(row.transaction));
            if (row.said.empty()) continue;
            // A flood may drop the very announcements that name our table:
            // then the loss, or the look on the timer, finds it.
            const std::string line = told.Line(n++);
            const bool flood = row.transaction.size() > 100000;
            if (line.rfind("IPv6 refusal laid again: " + row.said, 0) != 0)
                std::fprintf(stderr, "%s: said %s\n", row.name, line.c_str());
            NS_CHECK(line.rfind("IPv6 refusal laid again: " + row.said, 0) == 0 ||
                     (flood && line.rfind("IPv6 refusal laid again: our table is not as laid", 0) == 0));
            NS_CHECK(line.find(", then") == std::string::npos);
            // The line may come while a look on the timer, which saw the
            // change first, still lays.
            NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)));
        }

        watch.Stop();
        NS_CHECK(!watch.IsRunning() && told.Count() == n);
        NS_CHECK(Nft("delete table " + kOurs));
        NS_CHECK(NftTable(kOurs).empty() && told.Count() == n);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A watch started with the table missing, or other than a lay of ours would
// make it, lays it once and is quiet after: its own lay, and the looks on
// its timer that follow, find the table as it laid it.
TEST(Ipv6RejectTable, WatchKeepsWhatItLaidItself) {
    struct Row {
        const char* name;
        bool missing;      // no table at all
        const char* from;  // else our lay with this text
        const char* to;    // replaced by this
    };
    const Row rows[] = {
        {"missing", true, "", ""},
        {"an accept first", false, "output priority filter; policy accept;\n",
         "output priority filter; policy accept;\n accept\n"},
        {"a chain of another priority", false, "priority filter;", "priority 5;"},
        // Our shape in all but the number of rules: only the count tells.
        {"an accept first in both chains", false, "policy accept;\n", "policy accept;\n accept\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int rc = RunInOwnNetNamespace([&]() -> int {
            platform::Ipv6RejectTable table(OwnerRefused());
            NS_CHECK(LaidBesideOwnPrefix(&table));
            const std::string laid = NftTable(kOurs);
            NS_CHECK(row.missing
                         ? Nft("delete table " + kOurs)
                         : NftTransaction("delete table " + kOurs + "\n" + Replaced(laid, row.from, row.to)));
            NS_CHECK(row.missing || (NftTable(kOurs) != laid && !NftTable(kOurs).empty()));
            Told told;
            platform::Ipv6RejectTableWatch::Options options;
            options.lookEveryMs = 100;
            platform::Ipv6RejectTableWatch watch(options);
            NS_CHECK(watch.Start(&table, told.Teller()));
            NS_CHECK(told.Line(0) == "IPv6 refusal laid again: our table is not as laid");
            NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)));
            // Some ten looks on the timer, each finding what it laid.
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            NS_CHECK(told.Count() == 1 && NftTable(kOurs) == laid);
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

// A look that fails lays nothing blind: the table stays as another program
// left it, said once, until a look works again.
TEST(Ipv6RejectTable, WatchLaysNothingBlindWhenItsLookFails) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        std::atomic<bool> failing{false};
        platform::NftablesLook look;
        platform::Ipv6RejectTableWatch::Options options;
        options.look = [&](platform::NftTableContent* content, std::string* why) {
            if (failing) {
                *why = "no answer";
                return platform::TablePresence::kCouldNotLook;
            }
            return look.Ipv6Table(platform::kOurIpv6TableName, content, why);
        };
        // The announcement, not the timer, is what this row follows: a
        // look on the timer that came first would name no culprit.
        options.lookEveryMs = 3600 * 1000;
        Told told;
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        failing = true;
        NS_CHECK(Nft("flush table " + kOurs));
        const std::string line = told.Line(0);
        NS_CHECK(
            Starts(line, "IPv6 refusal could not be checked (rules of our table were removed by nft (pid ") &&
            line.find("): no answer") != std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        NS_CHECK(told.Count() == 1);
        NS_CHECK(NftTable(kOurs).find("reject") == std::string::npos);
        failing = false;
        NS_CHECK(
            Starts(told.Line(1), "IPv6 refusal laid again: rules of our table were removed by nft (pid "));
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Announcements lost to an overflow of a small receive buffer bring a
// whole look at once: the watch is held in a look on its timer while
// another program's transaction floods the buffer with changes beside our
// table and then flushes ours, whose announcements are the ones lost. Said
// with the loss, before the next look on the timer.
TEST(Ipv6RejectTable, WatchLooksWholeAfterLostAnnouncements) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        std::atomic<int> looks{0};
        platform::NftablesLook look;
        platform::Ipv6RejectTableWatch::Options options;
        options.lookEveryMs = 1000;
        options.announcementBuffer = 1;  // the least the kernel takes
        options.look = [&](platform::NftTableContent* content, std::string* why) {
            platform::TablePresence seen = look.Ipv6Table(platform::kOurIpv6TableName, content, why);
            // The first look on the timer: whole, and the change lands
            // before the watch reads again.
            if (looks++ == 1) NftTransaction(ManyRules(30000) + "flush table " + kOurs + "\n");
            return seen;
        };
        Told told;
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        const std::string line = told.Line(0);
        if (line != "IPv6 refusal laid again: our table is not as laid (nf_tables' announcements were lost)")
            std::fprintf(stderr, "said: %s\n", line.c_str());
        NS_CHECK(line ==
                 "IPv6 refusal laid again: our table is not as laid (nf_tables' announcements were lost)");
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A change that comes with no announcement is found by the look on the
// timer: here a look that finds no table (as after another socket's owned
// table of our name went with its socket), once; the table is laid again
// within a look's period, said as not as laid.
TEST(Ipv6RejectTable, WatchLooksOnItsTimer) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        std::atomic<bool> gone{false};
        platform::NftablesLook look;
        platform::Ipv6RejectTableWatch::Options options;
        options.lookEveryMs = 200;
        options.look = [&](platform::NftTableContent* content, std::string* why) {
            if (gone.exchange(false)) return platform::TablePresence::kAbsent;
            return look.Ipv6Table(platform::kOurIpv6TableName, content, why);
        };
        Told told;
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        NS_CHECK(told.Count() == 0);
        gone = true;
        const auto began = std::chrono::steady_clock::now();
        NS_CHECK(told.Line(0) == "IPv6 refusal laid again: our table is not as laid");
        NS_CHECK(std::chrono::steady_clock::now() - began < std::chrono::seconds(2));
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)) && told.Count() == 1);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// 300 flushes of our table by as many nft runs, with no pause: within 2 s
// of the last the table is whole, the lines stayed few (three a second,
// the rest counted), and a single flush after it is answered with its line.
// Then 300 in one nft session, faster than the lays' gap: the lays stay
// 50 ms apart.
TEST(Ipv6RejectTable, WatchOutlastsABurstOfFlushes) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        Told told;
        std::atomic<int> lays{0};
        platform::Ipv6RejectTableWatch::Options options;
        options.afterLay = [&] { ++lays; };
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; ++i) NS_CHECK(Nft("flush table " + kOurs));
        const auto took = std::chrono::steady_clock::now() - began;
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(2)));
        // Any count still to come is said once its second ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::vector<std::string> lines = told.All();
        // Three a second and one count, for each second the lays spanned.
        const size_t seconds = size_t(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + 2;
        if (lines.size() > 4 * seconds) std::fprintf(stderr, "%zu lines in %zu s\n", lines.size(), seconds);
        NS_CHECK(!lines.empty() && lines.size() <= 4 * seconds);
        for (const std::string& line : lines)
            NS_CHECK(Starts(line, "IPv6 refusal laid again: ") || Starts(line, "IPv6 refusal laid again "));
        NS_CHECK(Nft("flush table " + kOurs));
        // Its own line, or a count of one where a slow machine's burst
        // still fills the second it lands in.
        const std::string after = told.Line(lines.size());
        if (after.find("rules of our table were removed by nft (pid ") == std::string::npos)
            std::fprintf(stderr, "after the burst: said %s\n", after.c_str());
        NS_CHECK(Starts(after, "IPv6 refusal laid again") &&
                 after.find("rules of our table were removed by nft (pid ") != std::string::npos);
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(2)));

        // 300 flushes in one nft session, as fast as it sends them: the
        // lays stay 50 ms apart, however many flushes come between.
        std::string flushes;
        for (int i = 0; i < 300; ++i) flushes += "flush table " + kOurs + "\n";
        const int laysBefore = lays;
        const auto fastBegan = std::chrono::steady_clock::now();
        NftSession fast;
        NS_CHECK(fast.Say(flushes) && fast.End());
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(2)));
        const int fastLays = lays - laysBefore;
        const int fastMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - fastBegan)
                                   .count());
        if (fastLays > fastMs / 50 + 2) std::fprintf(stderr, "%d lays in %d ms\n", fastLays, fastMs);
        NS_CHECK(fastLays >= 1 && fastLays <= fastMs / 50 + 2);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// check, as the first process of a pid namespace of its own with its own
// /proc, as in a container: the kernel names a transaction's process by its
// pid in the first pid namespace, which is not the one our fork gave.
int InOwnPidNamespace(const std::function<int()>& check) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 201;
    pid_t pid = fork();
    if (pid == 0) {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            _exit(202);
        _exit(check());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 203;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 204;
}

// Another program's flush that lands between the watch's lay and its look
// brings a new look and lay: what the watch keeps is what it laid, never
// what the look found after it, and its own lay is not named among what
// happened, in a pid namespace of its own too. The same for a watch that
// has kept nothing yet (it started with no table) and whose first lay meets
// a change that leaves our shape (an accept first in both chains), which
// only the number of rules tells from ours.
TEST(Ipv6RejectTable, WatchKeepsNothingButItsLayWhenItsFirstLayMeetsAChange) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        NS_CHECK(Nft("delete table " + kOurs));
        std::atomic<int> lays{0};
        platform::Ipv6RejectTableWatch::Options options;
        options.lookEveryMs = 3600 * 1000;
        options.afterLay = [&] {
            if (lays++ == 0) NftTransaction(Replaced(laid, "policy accept;\n", "policy accept;\n accept\n"));
        };
        Told told;
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        NS_CHECK(told.Line(0) == "IPv6 refusal laid again: our table is not as laid");
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)) && lays == 2);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Another program's flush that lands between the watch's lay and its look
// brings a new look and lay: what the watch keeps is what it laid, never
// what the look found after it, and its own lay is not named among what
// happened, in a pid namespace of its own too.
TEST(Ipv6RejectTable, WatchLooksAgainAfterAChangeDuringItsLay) {
    const auto check = []() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        std::atomic<int> lays{0};
        platform::Ipv6RejectTableWatch::Options options;
        options.lookEveryMs = 3600 * 1000;
        options.afterLay = [&] {
            if (lays++ == 0) Nft("flush table " + kOurs);
        };
        Told told;
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        NS_CHECK(Nft("delete table " + kOurs));
        NS_CHECK(Starts(told.Line(0), "IPv6 refusal laid again: our table was removed by nft (pid "));
        const std::string second = told.Line(1);
        if (!Starts(second, "IPv6 refusal laid again: rules of our table were removed by nft (pid "))
            std::fprintf(stderr, "after the change during the lay: said %s\n", second.c_str());
        NS_CHECK(Starts(second, "IPv6 refusal laid again: rules of our table were removed by nft (pid "));
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)) && lays == 2);
        // And the next flush of the table is answered as well.
        NS_CHECK(Nft("flush table " + kOurs));
        NS_CHECK(
            Starts(told.Line(2), "IPv6 refusal laid again: rules of our table were removed by nft (pid "));
        NS_CHECK(WholeWithin(laid, std::chrono::seconds(5)));
        return 0;
    };
    for (bool ownPids : {false, true}) {
        SCOPED_TRACE(ownPids ? "in a pid namespace of its own" : "in the test's pid namespace");
        int rc = RunInOwnNetNamespace([&] { return ownPids ? InOwnPidNamespace(check) : check(); });
        EXPECT_EQ(rc, 0);
    }
}

// A first lay that meets a table of our name that another program's socket
// owns (a connect's, which the connect said) is tried on the same back-off
// until that socket closes, quietly; then ours is laid, with the owner
// flag, said once.
TEST(Ipv6RejectTable, WatchLaysAFirstLayOnceTheNameIsFree) {
    int rc = RunInOwnNetNamespace([&]() -> int {
        NS_CHECK(Ip("link add lkv0 type veth peer name lkv1") && Ip("link set lkv1 up") &&
                 Ip("link set lkv0 up") && Ip("addr add fd00:77::2/64 dev lkv0 nodad") &&
                 Ip("-6 neigh add fd00:77::1 lladdr 02:00:00:00:77:01 dev lkv0 nud permanent") &&
                 Ip("-6 route add default via fd00:77::1"));
        NftSession theirs;
        NS_CHECK(theirs.Say("add table " + kOurs + " { flags owner ; }\n"));
        NS_CHECK(Within5s([] { return Has(NftTable(kOurs), "flags owner"); }));
        platform::Ipv6RejectTable table;
        std::string failure;
        NS_CHECK(!table.Lay(&failure) && table.MetAnothers() && !table.Held());
        Told told;
        platform::Ipv6RejectTableWatch watch;
        NS_CHECK(watch.Start(&table, told.Teller(), &failure));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        NS_CHECK(told.Count() == 0 && !Has(NftTable(kOurs), "chain output"));
        const auto released = std::chrono::steady_clock::now();
        NS_CHECK(theirs.End());
        NS_CHECK(
            told.Line(0) ==
            "IPv6 refusal laid now that its name is free: our packet-filter table holds nf_tables' owner "
            "flag: no other program can change or remove it while connected");
        NS_CHECK(std::chrono::steady_clock::now() - released < std::chrono::milliseconds(1500));
        NS_CHECK(table.Held() && table.Owned() && Has(NftTable(kOurs), "chain output") &&
                 UdpSend("2001:db8:5::1") == EPERM);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A lay that fails is tried again until its cause is gone, said once when
// the refusal is not in force and once when it is again: here a table of
// our name that another netlink socket laid with nf_tables' owner flag,
// held for 4 s (the kernel removes it, unannounced, when that socket
// closes). With no look on the timer, only the tries lay it again; they
// come a few times a second at first and then once a second (the looks
// before each are counted), and the table is laid again within the second
// after the other's is gone.
TEST(Ipv6RejectTable, WatchTriesAFailedLayAgainUntilItsCauseIsGone) {
    int rc = RunInOwnNetNamespace([&]() -> int {
        platform::Ipv6RejectTable table(OwnerRefused());
        NS_CHECK(LaidBesideOwnPrefix(&table));
        const std::string laid = NftTable(kOurs);
        std::atomic<int> looks{0};
        platform::NftablesLook look;
        platform::Ipv6RejectTableWatch::Options options;
        options.lookEveryMs = 3600 * 1000;
        options.look = [&](platform::NftTableContent* content, std::string* why) {
            ++looks;
            return look.Ipv6Table(platform::kOurIpv6TableName, content, why);
        };
        Told told;
        platform::Ipv6RejectTableWatch watch(options);
        NS_CHECK(watch.Start(&table, told.Teller()));
        // In one transaction, so our lay never comes between.
        NftSession session;
        NS_CHECK(session.Say("delete table " + kOurs + "; add table " + kOurs + " { flags owner ; }\n"));
        const std::string failed = told.Line(0);
        const int looksAtFailure = looks;
        if (failed.find("is another program's: it was laid with nf_tables' owner flag by netlink port ") ==
            std::string::npos)
            std::fprintf(stderr, "said: %s\n", failed.c_str());
        NS_CHECK(Starts(failed, "IPv6 is not refused: our table was removed and added anew by nft (pid ") &&
                 failed.find("; laying our table again failed: a table of our name (" + kOurs +
                             ") is another program's: it was laid with nf_tables' owner flag by netlink "
                             "port ") != std::string::npos);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        // Tries at 0.25, 0.75, 1.75, 2.75 and 3.75 s: one a second at most
        // once the waits have grown.
        const int tries = looks - looksAtFailure;
        if (tries < 4 || tries > 6) std::fprintf(stderr, "%d tries in 4 s\n", tries);
        NS_CHECK(tries >= 4 && tries <= 6);
        NS_CHECK(told.Count() == 1);
        const auto released = std::chrono::steady_clock::now();
        NS_CHECK(session.End());
        NS_CHECK(told.Line(1) == "IPv6 is refused again: our table is laid again");
        const auto took = std::chrono::steady_clock::now() - released;
        if (took >= std::chrono::milliseconds(1500))
            std::fprintf(stderr, "laid again %lld ms after the other's table went\n",
                         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        NS_CHECK(took < std::chrono::milliseconds(1500));
        NS_CHECK(NftTable(kOurs) == laid && told.Count() == 2);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
