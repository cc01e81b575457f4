// Our IPv6 table in the kernel's packet filter, in namespaces of the test's
// own: the networks it lets through, the packets it rejects (a TCP reset at
// once, nothing else leaving), the same content as nft lays from the text
// it stands for, its whole replacement and its removal beside another
// program's table, which stays as it was; the owner flag, which refuses
// every other program's change and takes the table with our socket (a kill
// too); a kernel that refuses the flag, a kernel's refusal and nf_tables'
// netlink refused (told, never the end of our process).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/if_packet.h>
#include <linux/netfilter/nf_tables.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/nftables/Ipv6RejectTable.h"
#include "tests/platform/netlink/KernelStandIn.h"
#include "tests/platform/nftables/Ipv6RejectTableSupport.h"
#include "tests/support/IpTool.h"
#include "tests/support/NetfilterRefusal.h"
#include "tests/support/NftTool.h"
#include "tests/support/OwnNetNamespace.h"

namespace {

using namespace ipv6_reject_table_test;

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

// That text as one line for an nft session (it reads a line at a time),
// with `first` as the table's first statement.
std::string OneLine(const std::string& text, const std::string& first) {
    std::string line;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string part = text.substr(at, end - at);
        part.erase(0, part.find_first_not_of(' '));
        while (!part.empty() && part.back() == ';') part.pop_back();
        if (part.empty()) continue;
        line += part + (part.back() == '{' ? " " : "; ");
        if (line.size() == part.size() + 1) line += first + "; ";
    }
    return line + "\n";
}

platform::Address6Info Address(const char* text, int prefix) {
    platform::Address6Info a;
    inet_pton(AF_INET6, text, a.address.data());
    a.prefix = prefix;
    return a;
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

// A lay the kernel carried out, or refused, whose answer came only after
// our wait for it had ended: the kernel's answers to our table's socket
// are held back by a stand-in that carries its requests to nf_tables on a
// socket of its own (whose port ours takes). A table there as the lay made
// it, owned by our socket (or by none where the kernel refused the owner
// flag), is laid; another program's owned table of our name is named as
// its, also when it holds just what ours would. Not what the lay made
// either, where its request is lost with its answer: an unowned table of
// our shape when the lay carried the flag (another program's), and a table
// of our name without our shape (ours of before, flushed by another
// program). The late answers, let go then, are passed by: the next lay
// (once the other's table is gone) and the removal read their own.
TEST(Ipv6RejectTable, ALayWhoseAnswerIsLateIsLookedAt) {
    struct Row {
        const char* name;
        bool ownerRefused;  // the kernel refuses the owner flag
        bool anothers;      // another program's owned table holds our name
        bool laid;
        bool theirsOurShape = false;   // and holds our table's very chains and rules
        bool flushedThenLost = false;  // ours flushed by another program, then the lay lost
        bool theirsUnowned = false;    // another program's table holds no owner flag
    };
    const Row rows[] = {
        {"owned", false, false, true},
        {"without the owner flag", true, false, true},
        {"refused for another program's table", false, true, false},
        {"refused for another program's table of our shape", false, true, false, true},
        {"ours flushed, the lay lost", true, false, false, false, true},
        {"refused for another program's unowned table of our shape", false, true, false, true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int rc = RunInOwnNetNamespace([&]() -> int {
            NS_CHECK(Ip("addr add fd00:77::2/64 dev lo nodad"));
            NftSession theirs;
            if (row.anothers) {
                platform::Ipv6RejectLay lay;
                NS_CHECK(platform::Ipv6RejectLayNow(&lay, nullptr));
                const std::string flags = row.theirsUnowned ? "comment \"theirs\"" : "flags owner";
                NS_CHECK(theirs.Say(row.theirsOurShape ? OneLine(NftText(lay.reached), flags)
                                                       : "add table " + kOurs + " { flags owner ; }\n"));
                NS_CHECK(Within5s(
                    [&] { return Has(NftTable(kOurs), row.theirsUnowned ? "theirs" : "flags owner"); }));
                if (row.theirsOurShape) NS_CHECK(Has(NftTable(kOurs), "reject with icmpv6 no-route"));
            }
            kernel_stand_in::HeldAnswers kernel(NETLINK_NETFILTER);
            NS_CHECK(kernel.IsRunning());
            platform::Ipv6RejectTable::Options options =
                row.ownerRefused ? OwnerRefused() : platform::Ipv6RejectTable::Options{};
            // Long enough for the stand-in's answers on a loaded machine.
            options.socket = [&] { return kernel.Ours(1000); };
            platform::Ipv6RejectTable table(options);
            std::string failure, said;
            // That the flag is refused is learnt from a lay answered in time.
            if (row.ownerRefused) NS_CHECK(table.Lay(&failure) && !table.Owned());
            const bool lost = row.flushedThenLost || row.theirsUnowned;
            if (lost) {
                NS_CHECK(!row.flushedThenLost || Nft("flush table " + kOurs));
                kernel.SetJudge([](const nlmsghdr*) {
                    return kernel_stand_in::Verdict{kernel_stand_in::Verdict::kLose};
                });
            } else {
                kernel.Hold();
            }
            const bool laid = table.Lay(&failure);
            if (laid != row.laid) std::fprintf(stderr, "laid %d: %s\n", laid, failure.c_str());
            NS_CHECK((lost || kernel.HeldCount() > 0) && laid == row.laid);
            kernel.SetJudge({});
            const std::string listed = NftTable(kOurs);
            if (row.laid) {
                NS_CHECK(table.Held() && table.Owned() != row.ownerRefused);
                NS_CHECK(Has(listed, "chain output") && Has(listed, "flags owner") == table.Owned());
            } else if (lost) {
                NS_CHECK(!table.MetAnothers() && Starts(failure, "nf_tables did not take our table: "));
            } else {
                NS_CHECK(!table.Held() && table.MetAnothers() &&
                         Starts(failure, "a table of our name (" + kOurs + ") is another program's"));
            }
            kernel.Release();
            if (row.anothers) {
                // An unowned table outlives the socket that laid it.
                NS_CHECK(!row.theirsUnowned || Nft("delete table " + kOurs));
                NS_CHECK(theirs.End() && Within5s([] { return NftTable(kOurs).empty(); }));
                // The late refusals are passed by: this lay reads its own
                // answer.
                NS_CHECK(table.Lay(&failure) && table.Held());
            }
            NS_CHECK(table.Remove(&said) == platform::Ipv6TableRemoval::kGone && NftTable(kOurs).empty());
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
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

}  // namespace
