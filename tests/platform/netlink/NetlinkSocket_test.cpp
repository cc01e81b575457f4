// The one netlink channel: what its receive loop makes of answers that are
// not what they should be. Real sockets in a namespace of the test's own
// where the kernel can be made to show the fault (a read too small for a
// datagram, a queue that overflows, a datagram another socket sends to our
// port); a socketpair standing for the kernel where it never sends such a
// thing (a message cut short). Each is a value, never a wait without end.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/netlink/NetlinkMessage.h"
#include "platform/netlink/NetlinkSocket.h"
#include "tests/foundation/OwnNetNamespace.h"
#include "tests/support/IpTool.h"

namespace {

// A request for loopback's link, answered by the link and an ack.
std::string LoopbackRequest(uint32_t sequence) {
    platform::NetlinkMessage m(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, sizeof(ifinfomsg));
    m.Header<ifinfomsg>()->ifi_index = int(if_nametoindex("lo"));
    std::string bytes;
    m.AppendTo(&bytes, sequence);
    return bytes;
}

// Until the ack of the exchange's request.
int UntilAck(const nlmsghdr* h) {
    return h->nlmsg_type == NLMSG_ERROR ? platform::NetlinkErrorCode(h) : platform::NetlinkSocket::kMore;
}

int Exchange(platform::NetlinkSocket& s, uint32_t sequence) {
    return s.Exchange(sequence, sequence, UntilAck);
}

// An error message answering this port and sequence with this code.
std::string ErrorAnswer(uint32_t port, uint32_t sequence, int code) {
    platform::NetlinkMessage m(NLMSG_ERROR, 0, sizeof(nlmsgerr));
    m.Header<nlmsgerr>()->error = code;
    std::string bytes;
    m.AppendTo(&bytes, sequence);
    nlmsghdr h;
    memcpy(&h, bytes.data(), sizeof h);
    h.nlmsg_pid = port;
    memcpy(&bytes[0], &h, sizeof h);
    return bytes;
}

TEST(NetlinkSocket, AnAnswerOfTheKernelIsReadWhole) {
    EXPECT_EQ(
        0, RunInOwnNetNamespace([]() -> int {
            platform::NetlinkSocket s(NETLINK_ROUTE);
            NS_CHECK(s.IsOpen() && s.Port() != 0);
            uint32_t sequence = s.Sequence();
            NS_CHECK(s.Send(LoopbackRequest(sequence)) == 0 && Exchange(s, sequence) == 0);
            // Loopback's link does not fit a read of 256 bytes.
            platform::NetlinkSocket small(NETLINK_ROUTE, 256);
            sequence = small.Sequence();
            NS_CHECK(small.Send(LoopbackRequest(sequence)) == 0 && Exchange(small, sequence) == -EMSGSIZE);
            return 0;
        }));
}

// Another socket's datagram to our port, shaped as the kernel's answer to
// our request, is no answer: the kernel's own is.
TEST(NetlinkSocket, AnAnswerFromAnotherPortIsLeftAside) {
    EXPECT_EQ(0, RunInOwnNetNamespace([]() -> int {
                  platform::NetlinkSocket ours(NETLINK_ROUTE), other(NETLINK_ROUTE);
                  NS_CHECK(ours.IsOpen() && other.IsOpen());
                  const uint32_t sequence = ours.Sequence();
                  const std::string forged = ErrorAnswer(ours.Port(), sequence, -EPERM);
                  sockaddr_nl to{};
                  to.nl_family = AF_NETLINK;
                  to.nl_pid = ours.Port();
                  NS_CHECK(sendto(other.Fd(), forged.data(), forged.size(), 0,
                                  reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(forged.size()));
                  NS_CHECK(ours.Send(LoopbackRequest(sequence)) == 0 && Exchange(ours, sequence) == 0);
                  return 0;
              }));
}

// Answers the kernel dropped because our queue was full: said, not waited
// for.
TEST(NetlinkSocket, AnOverrunIsAValue) {
    EXPECT_EQ(0, RunInOwnNetNamespace([]() -> int {
                  platform::NetlinkSocket s(NETLINK_ROUTE);
                  s.SetRoom(4096, 0);
                  const uint32_t first = s.Sequence(64);
                  std::string requests;
                  for (uint32_t i = 0; i < 64; ++i) requests += LoopbackRequest(first + i);
                  NS_CHECK(s.Send(requests) == 0);
                  NS_CHECK(s.Exchange(first, first + 63, [](const nlmsghdr*) {
                      return platform::NetlinkSocket::kMore;
                  }) == -ENOBUFS);
                  return 0;
              }));
}

// What the kernel never sends, from a socketpair standing for it: a
// message cut short, and an error too short for its code.
TEST(NetlinkSocket, AMessageCutShortIsAValue) {
    struct Row {
        const char* name;
        std::string datagram;
    };
    const std::string ack = ErrorAnswer(7, 1, 0);
    nlmsghdr bare{};
    bare.nlmsg_len = sizeof bare;
    bare.nlmsg_type = NLMSG_ERROR;
    bare.nlmsg_seq = 1;
    bare.nlmsg_pid = 7;
    const Row rows[] = {
        {"a message longer than the datagram", ack.substr(0, ack.size() - 4)},
        {"a tail that is no message", ErrorAnswer(7, 2, 0) + "tail"},
        {"an error without its code", std::string(reinterpret_cast<const char*>(&bare), sizeof bare)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair));
        platform::NetlinkSocket s(pair[0], 7, platform::NetlinkSocket::kReadSize);
        ASSERT_EQ(ssize_t(row.datagram.size()), write(pair[1], row.datagram.data(), row.datagram.size()));
        EXPECT_EQ(-EBADMSG, Exchange(s, 1));
        close(pair[1]);
    }
    // The same bytes whole are the answer.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair));
    platform::NetlinkSocket s(pair[0], 7, platform::NetlinkSocket::kReadSize);
    ASSERT_EQ(ssize_t(ack.size()), write(pair[1], ack.data(), ack.size()));
    EXPECT_EQ(0, Exchange(s, 1));
    close(pair[1]);
}

}  // namespace
