// The one netlink channel: how its exchanges end, and what its receive loop
// makes of answers that are not what they should be. Real sockets in a
// namespace of the test's own where the kernel can be made to show the
// fault (a read too small for a datagram, a queue that overflows, a
// datagram another socket sends to our port); a datagram pair standing for
// the kernel where it never sends such a thing, or not on demand (a DONE
// carrying an error, an overrun, an answer naming another port, a late
// answer, a message cut short, no answer at all). Each is a value, never a
// wait without end, and a caller is handed data messages and answers only.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/netlink/NetlinkMessage.h"
#include "platform/netlink/NetlinkSocket.h"
#include "tests/platform/netlink/KernelStandIn.h"
#include "tests/support/IpTool.h"
#include "tests/support/OwnNetNamespace.h"

namespace {

using namespace kernel_stand_in;
using Ending = platform::NetlinkSocket::Ending;

// A request for loopback's link, answered by the link and an ack.
platform::NetlinkMessage LoopbackRequest() {
    platform::NetlinkMessage m(RTM_GETLINK, NLM_F_REQUEST, sizeof(ifinfomsg));
    m.Header<ifinfomsg>()->ifi_index = int(if_nametoindex("lo"));
    return m;
}

// What an exchange handed its caller, in order: "data" for a data message,
// "<sequence>:<code>" for an answer.
struct Handed {
    explicit Handed(bool malformedData) : malformedData(malformedData) {}
    std::vector<std::string> seen;
    const bool malformedData;  // each data message is said to be malformed
    platform::NetlinkSocket::TakeData Data() {
        return [this](const nlmsghdr*) {
            seen.push_back("data");
            return !malformedData;
        };
    }
    platform::NetlinkSocket::TakeAnswer Answer() {
        return [this](uint32_t sequence, int code) {
            seen.push_back(std::to_string(sequence) + ":" + std::to_string(code));
        };
    }
};

// Our socket over a stand-in that has written these datagrams already.
struct Answered {
    explicit Answered(const std::vector<std::string>& datagrams) : socket(pair.Ours()) {
        for (const std::string& datagram : datagrams) written = pair.Answer(datagram) && written;
    }
    Pair pair;
    platform::NetlinkSocket socket;
    bool written = true;
};

TEST(NetlinkSocket, AnAnswerOfTheKernelIsReadWhole) {
    EXPECT_EQ(0, RunInOwnNetNamespace([]() -> int {
                  platform::NetlinkSocket s(NETLINK_ROUTE);
                  NS_CHECK(s.IsOpen() && s.Port() != 0);
                  int links = 0;
                  NS_CHECK(s.Ask(LoopbackRequest(), [&](const nlmsghdr*) { return ++links > 0; }) == 0);
                  NS_CHECK(links == 1);
                  // Loopback's link does not fit a read of 256 bytes.
                  platform::NetlinkSocket small(NETLINK_ROUTE, 256);
                  NS_CHECK(small.Ask(LoopbackRequest()) == -EMSGSIZE);
                  return 0;
              }));
}

// Another socket's datagram to our port, shaped as the kernel's answer to
// our request, is no answer: the kernel's own is.
TEST(NetlinkSocket, AnAnswerFromAnotherSocketIsLeftAside) {
    EXPECT_EQ(0, RunInOwnNetNamespace([]() -> int {
                  platform::NetlinkSocket ours(NETLINK_ROUTE), other(NETLINK_ROUTE);
                  NS_CHECK(ours.IsOpen() && other.IsOpen());
                  // Ours numbers its first request 1.
                  const std::string forged = Error(1, -EPERM, ours.Port());
                  sockaddr_nl to{};
                  to.nl_family = AF_NETLINK;
                  to.nl_pid = ours.Port();
                  NS_CHECK(sendto(other.Fd(), forged.data(), forged.size(), 0,
                                  reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(forged.size()));
                  NS_CHECK(ours.Ask(LoopbackRequest()) == 0);
                  return 0;
              }));
}

// Answers the kernel dropped because our queue was full: said, not waited
// for.
TEST(NetlinkSocket, AnOverflowedQueueIsAValue) {
    EXPECT_EQ(0, RunInOwnNetNamespace([]() -> int {
                  platform::NetlinkSocket s(NETLINK_ROUTE);
                  s.SetRoom(4096, 0);
                  const uint32_t first = s.Sequence(64);
                  std::string requests;
                  for (uint32_t i = 0; i < 64; ++i)
                      LoopbackRequest().AppendTo(&requests, first + i, NLM_F_ACK);
                  NS_CHECK(s.Send(requests) == 0);
                  NS_CHECK(s.Exchange(Ending::kAnswers, first, first + 63, {}) == -ENOBUFS);
                  return 0;
              }));
}

// Each way an exchange of requests 2..4 (a dump: request 2) can end, from
// datagrams the stand-in wrote before it began: the exchange's value and
// what its caller was handed.
TEST(NetlinkSocket, AnExchangeEndsInOnePlace) {
    struct Row {
        const char* name;
        Ending ending;
        std::vector<std::string> datagrams;
        int value;
        std::vector<std::string> handed;
        bool malformedData = false;
    };
    const std::vector<std::string> none;
    const Row rows[] = {
        {"a dump, then its DONE",
         Ending::kDump,
         {Data(2) + Data(2), Data(2) + Done(2)},
         0,
         {"data", "data", "data"}},
        {"a dump whose DONE carries an error", Ending::kDump, {Data(2), Done(2, -ENOMEM)}, -ENOMEM, {"data"}},
        {"a dump refused", Ending::kDump, {Error(2, -EOPNOTSUPP)}, -EOPNOTSUPP, none},
        {"a dump ended by an acknowledgement", Ending::kDump, {Data(2) + Error(2, 0)}, -EPROTO, {"data"}},
        {"a dump interrupted, read to its end",
         Ending::kDump,
         {Data(2, NLM_F_DUMP_INTR), Data(2) + Done(2)},
         -EAGAIN,
         {"data", "data"}},
        {"an overrun", Ending::kDump, {Data(2), Message(NLMSG_OVERRUN, 0, 2, "")}, -ENOBUFS, {"data"}},
        {"a NOOP passed by", Ending::kDump, {Message(NLMSG_NOOP, 0, 2, "") + Data(2) + Done(2)}, 0, {"data"}},
        {"a malformed data message",
         Ending::kDump,
         {Data(2) + Data(2) + Done(2)},
         -EBADMSG,
         {"data", "data"},
         true},
        {"an answer with another port in its header",
         Ending::kDump,
         {Done(2, -EPERM, kOtherPort) + Data(2, 0) + Done(2)},
         0,
         {"data"}},
        {"a late answer to an earlier request",
         Ending::kDump,
         {Data(1) + Done(1, -EPERM), Error(1, -EPERM), Data(2) + Done(2)},
         0,
         {"data"}},
        {"every request answered, in order",
         Ending::kAnswers,
         {Error(2, 0) + Error(3, -EEXIST), Data(4) + Error(4, 0)},
         0,
         {"2:0", "3:-17", "data", "4:0"}},
        {"answers with another port, and late ones",
         Ending::kAnswers,
         {Error(2, -EPERM, kOtherPort) + Error(1, -EPERM), Error(2, 0) + Error(3, 0) + Error(4, 0)},
         0,
         {"2:0", "3:0", "4:0"}},
        {"a DONE among answers", Ending::kAnswers, {Error(2, 0) + Done(3)}, -EPROTO, {"2:0"}},
        {"an overrun among answers",
         Ending::kAnswers,
         {Error(2, 0), Message(NLMSG_OVERRUN, 0, 3, "")},
         -ENOBUFS,
         {"2:0"}},
        {"a transaction refused whole", Ending::kTransaction, {Error(2, -EPERM)}, 0, {"2:-1"}},
        {"a transaction's refused change, then its last",
         Ending::kTransaction,
         {Error(3, -ENOENT) + Error(4, 0)},
         0,
         {"3:-2", "4:0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Answered kernel(row.datagrams);
        ASSERT_TRUE(kernel.written);
        Handed handed(row.malformedData);
        const uint32_t last = row.ending == Ending::kDump ? 2 : 4;
        EXPECT_EQ(row.value, kernel.socket.Exchange(row.ending, 2, last, handed.Data(), handed.Answer()));
        EXPECT_EQ(row.handed, handed.seen);
    }
}

// A kernel that never answers: -ETIMEDOUT once the wait for an answer has
// passed, also while late answers to earlier requests keep coming, which
// are none of this exchange's.
TEST(NetlinkSocket, AKernelThatNeverAnswersIsAValueAfterTheWait) {
    using Clock = std::chrono::steady_clock;
    const auto wait = std::chrono::milliseconds(platform::NetlinkSocket::kAnswerWaitMs);
    for (bool lateAnswers : {false, true}) {
        SCOPED_TRACE(lateAnswers ? "late answers keep coming" : "silence");
        Pair pair;
        platform::NetlinkSocket s(pair.Ours());
        std::atomic<bool> done{false};
        // For three waits at most, so a channel that lets them extend its
        // wait still ends.
        std::thread late([&, until = Clock::now() + 3 * wait] {
            while (lateAnswers && !done && Clock::now() < until) {
                pair.Answer(Error(1, 0));
                std::this_thread::sleep_for(wait / 10);
            }
        });
        const auto began = Clock::now();
        const int value = s.Exchange(Ending::kAnswers, 2, 2, {});
        const auto took = Clock::now() - began;
        done = true;
        late.join();
        EXPECT_EQ(-ETIMEDOUT, value);
        EXPECT_GE(took, wait);
        // Twice the wait: the late answers would have kept it waiting on.
        EXPECT_LT(took, 2 * wait);
    }
}

// A thread that must be done by a deadline bounds its own waits: under an
// AnswerWaitBound an exchange that gets no answer ends after the bound,
// not after the socket's wait; another thread's exchange is not bound by it.
TEST(NetlinkSocket, ABoundedThreadWaitsNoLongerThanItsBound) {
    using Clock = std::chrono::steady_clock;
    const auto bound = std::chrono::milliseconds(200);
    Pair pair;
    platform::NetlinkSocket s(pair.Ours());
    platform::AnswerWaitBound scope(int(bound.count()));
    const auto began = Clock::now();
    EXPECT_EQ(-ETIMEDOUT, s.Exchange(Ending::kAnswers, 2, 2, {}));
    const auto took = Clock::now() - began;
    EXPECT_GE(took, bound);
    EXPECT_LT(took, std::chrono::milliseconds(platform::NetlinkSocket::kAnswerWaitMs) / 2);
    // The bound is the thread's: another waits its socket's own time (here
    // one of a stand-in's, the bound's length and a half).
    Pair other;
    platform::NetlinkSocket o(platform::NetlinkSocket::StandIn{other.Ours().fd, kOurPort, 300});
    std::thread([&] {
        const auto start = Clock::now();
        EXPECT_EQ(-ETIMEDOUT, o.Exchange(Ending::kAnswers, 2, 2, {}));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    }).join();
}

// What the kernel never sends, from the stand-in: a message cut short, and
// an error too short for its code.
TEST(NetlinkSocket, AMessageCutShortIsAValue) {
    struct Row {
        const char* name;
        std::string datagram;
    };
    const std::string ack = Error(1, 0);
    nlmsghdr bare{};
    bare.nlmsg_len = sizeof bare;
    bare.nlmsg_type = NLMSG_ERROR;
    bare.nlmsg_seq = 1;
    bare.nlmsg_pid = kOurPort;
    const Row rows[] = {
        {"a message longer than the datagram", ack.substr(0, ack.size() - 4)},
        {"a tail that is no message", Error(2, 0) + "tail"},
        {"an error without its code", Bytes(bare)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Answered kernel({row.datagram});
        ASSERT_TRUE(kernel.written);
        EXPECT_EQ(-EBADMSG, kernel.socket.Exchange(Ending::kAnswers, 1, 1, {}));
    }
    // The same bytes whole are the answer.
    Answered kernel({ack});
    ASSERT_TRUE(kernel.written);
    EXPECT_EQ(0, kernel.socket.Exchange(Ending::kAnswers, 1, 1, {}));
}

// A dump hands its messages only once it is done and whole: one that was
// interrupted is asked again and only the whole one is handed; one that
// kept being interrupted, or ended with an error, hands nothing; one with a
// malformed message fails. A single request's answer is its code.
TEST(NetlinkSocket, ADumpHandsOnlyAWholeAnswer) {
    const platform::NetlinkMessage request(RTM_GETLINK, NLM_F_REQUEST, sizeof(ifinfomsg));
    struct Row {
        const char* name;
        std::vector<std::string> datagrams;  // a dump's requests are numbered from 1
        int value;
        size_t handed;
        bool malformedData = false;
    };
    std::vector<std::string> alwaysInterrupted;
    for (uint32_t sequence = 1; sequence <= platform::NetlinkSocket::kDumpTries; ++sequence)
        alwaysInterrupted.push_back(Data(sequence, NLM_F_DUMP_INTR) + Done(sequence));
    const Row rows[] = {
        {"interrupted once", {Data(1) + Data(1, NLM_F_DUMP_INTR) + Done(1), Data(2) + Done(2)}, 0, 1},
        {"interrupted on every try", alwaysInterrupted, -EAGAIN, 0},
        {"ended with an error", {Data(1) + Data(1) + Done(1, -ENOMEM)}, -ENOMEM, 0},
        {"malformed", {Data(1) + Done(1)}, -EBADMSG, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Answered kernel(row.datagrams);
        ASSERT_TRUE(kernel.written);
        Handed handed(row.malformedData);
        EXPECT_EQ(row.value, kernel.socket.Dump(request, handed.Data()));
        EXPECT_EQ(row.handed, handed.seen.size());
    }
    struct Asked {
        const char* name;
        std::string datagram;
        int value;
    };
    const Asked asked[] = {
        {"acknowledged", Data(1) + Error(1, 0), 0},
        {"refused", Error(1, -EEXIST), -EEXIST},
    };
    for (const Asked& row : asked) {
        SCOPED_TRACE(row.name);
        Answered kernel({row.datagram});
        ASSERT_TRUE(kernel.written);
        EXPECT_EQ(row.value, kernel.socket.Ask(request));
    }
}

}  // namespace
