// Our IPv6 table in the kernel's packet filter, in namespaces of the test's
// own: the networks it lets through, the packets it rejects (a TCP reset at
// once, nothing else leaving), its whole replacement and its removal beside
// another program's table, which stays as it was, and a kernel's refusal.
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

#include <cerrno>
#include <string>
#include <vector>

#include "platform/Ipv6RejectTable.h"
#include "tests/foundation/OwnNetNamespace.h"
#include "tests/support/IpTool.h"
#include "tests/support/NftTool.h"

namespace {

const std::string kOurs = std::string("ip6 ") + platform::kOurIpv6TableName;

platform::Address6Info Address(const char* text, int prefix) {
    platform::Address6Info a;
    inet_pton(AF_INET6, text, a.address.data());
    a.prefix = prefix;
    return a;
}

// The networks a chain of the text lets through, in order.
std::vector<std::string> Reached(const std::string& text, const std::string& chain) {
    std::vector<std::string> out;
    size_t at = text.find("chain " + chain + " {");
    size_t end = text.find('}', at);
    const std::string lead = "ip6 daddr ";
    for (size_t p = text.find(lead, at); p < end; p = text.find(lead, p + 1)) {
        size_t from = p + lead.size();
        out.push_back(text.substr(from, text.find(' ', from) - from));
    }
    return out;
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

// Each own address is let through as its network: host bits cleared,
// repeats and networks inside loopback, link-local and multicast once.
TEST(Ipv6RejectTable, TextLetsThroughTheOwnNetworksOnce) {
    const std::string text = platform::Ipv6RejectTableText({
        Address("fd94:1::2", 64),
        Address("fd94:1::3", 64),
        Address("2001:db8:9:1:2::5", 56),
        Address("2001:db8:5::7", 128),
        Address("fe80::1", 64),
        Address("::1", 128),
        Address("ff02::1:ff00:2", 104),
    });
    const std::vector<std::string> want = {"::1/128",     "fe80::/10",       "ff00::/8",
                                           "fd94:1::/64", "2001:db8:9::/56", "2001:db8:5::7/128"};
    EXPECT_EQ(Reached(text, "output"), want);
    EXPECT_EQ(Reached(text, "forward"), want);
    // Replaced whole: created if missing, deleted, created anew, in one text.
    EXPECT_EQ(text.rfind("add table " + kOurs + "\ndelete table " + kOurs + "\ntable " + kOurs + " {\n", 0),
              0u)
        << text;
}

TEST(Ipv6RejectTable, RejectsBesideOwnNetworksAndIsReplacedAndRemovedWhole) {
    int rc = RunInOwnNetNamespace([]() -> int {
        // A gateway that never answers: a packet let through would wait for
        // its neighbour, not be refused.
        NS_CHECK(Ip("link add lkv0 type veth peer name lkv1") && Ip("link set lkv1 up") &&
                 Ip("link set lkv0 up") && Ip("addr add fd00:77::2/64 dev lkv0 nodad") &&
                 Ip("-6 route add default via fd00:77::1"));
        NS_CHECK(Nft("add table inet theirs") &&
                 Nft("add chain inet theirs out { type filter hook output priority 0 ; policy accept ; }") &&
                 Nft("add rule inet theirs out meta l4proto udp counter accept"));
        NS_CHECK(UdpSend("2001:db8:5::1") == 0);
        std::string theirs;
        NS_CHECK(Nft("-s list table inet theirs", &theirs) && Has(theirs, "udp counter accept"));

        std::string failure;
        NS_CHECK(platform::LayIpv6RejectTable(&failure) && failure.empty());
        std::string ours = NftTable(kOurs);
        NS_CHECK(Has(ours, "chain output") && Has(ours, "chain forward") && Has(ours, "fd00:77::/64 accept"));
        NS_CHECK(TcpConnect("2001:db8:5::1", 443) == ECONNREFUSED);  // a reset, at once
        NS_CHECK(UdpSend("2001:db8:5::1") == EPERM);
        NS_CHECK(UdpSend("fd00:77::9") == 0 && UdpSend("::1") == 0);

        // A new network of the machine's own: the next lay replaces the
        // table whole.
        NS_CHECK(Ip("addr add fd00:88::2/64 dev lkv0 nodad"));
        NS_CHECK(platform::LayIpv6RejectTable(&failure));
        ours = NftTable(kOurs);
        NS_CHECK(Has(ours, "fd00:88::/64 accept") && ours.find("chain output") == ours.rfind("chain output"));
        NS_CHECK(UdpSend("fd00:88::9") == 0 && UdpSend("2001:db8:5::1") == EPERM);
        std::string list;
        NS_CHECK(Nft("list tables", &list) &&
                 list.find(platform::kOurIpv6TableName) == list.rfind(platform::kOurIpv6TableName));

        NS_CHECK(platform::RemoveIpv6RejectTable() && NftTable(kOurs).empty());
        NS_CHECK(platform::RemoveIpv6RejectTable());  // none there: nothing to do
        NS_CHECK(TcpConnect("2001:db8:5::1", 443) != ECONNREFUSED);
        std::string now;
        NS_CHECK(Nft("-s list table inet theirs", &now) && now == theirs);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Takes CAP_NET_ADMIN out of the calling thread's effective set (the
// thread that then asks libnftables).
bool DropNetAdmin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// A kernel that refuses the table (here: to a thread without the network
// administrator's capability) leaves none of ours, and says why.
TEST(Ipv6RejectTable, RefusalIsToldAndLeavesNoTable) {
    int rc = RunInOwnNetNamespace([]() -> int {
        NS_CHECK(Ip("addr add fd00:77::2/64 dev lo nodad"));
        pid_t pid = fork();
        if (pid == 0) {
            if (!DropNetAdmin()) _exit(2);
            std::string failure;
            bool laid = platform::LayIpv6RejectTable(&failure);
            // libnftables' own words, without its "Error:" lead.
            bool told = failure.find("Operation not permitted") != std::string::npos &&
                        failure.find("Error") == std::string::npos;
            _exit(!laid && told ? 0 : 1);
        }
        int status = -1;
        NS_CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        NS_CHECK(NftTable(kOurs).empty());
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
