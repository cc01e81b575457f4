/*
 * Drives the relay's socket helpers (byte, timed and exact reads, timed and stop-aware sends,
 * connect waits) against local socket pairs and loopback listeners. The tests set up a peer that
 * is silent, closed, refusing, unanswering or not reading, then check the count or -1 a helper
 * returns, the errno it leaves and that the socket's blocking mode is unchanged afterwards.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <future>

#include "relay/SocketBase.h"
#include "tests/relay/RelayTestSupport.h"

using namespace relaytest;

namespace {

// A connected AF_UNIX stream pair. A test that closes an end itself sets it to -1, so the
// destructor skips that descriptor.
struct Pair {
    int a, b;
    Pair() {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        a = sv[0];
        b = sv[1];
    }
    ~Pair() {
        if (a != -1) close(a);
        if (b != -1) close(b);
    }
};

// ReadByte hands the byte back unsigned: 0xC8 comes out as 200, not -56. A silent peer makes
// RecvWithTimeout return 0 and a closed peer -1, so callers can tell the two apart.
TEST(SocketLayer, ReceiveResults) {
    Pair p;
    CSocketBase base;
    WriteAll(p.b, B({0xC8}));
    int value = -1;
    EXPECT_EQ(base.ReadByte(p.a, value, 1), 1);
    EXPECT_EQ(value, 200);
    char buf[4];
    EXPECT_EQ(RecvWithTimeout(p.a, buf, sizeof buf, 1), 0);  // silent peer: time-out
    close(p.b);
    p.b = -1;
    EXPECT_EQ(RecvWithTimeout(p.a, buf, sizeof buf, 1), -1);  // closed peer
    EXPECT_EQ(SendWithTimeout(p.a, buf, 0, 1), 0);
}

TEST(SocketLayer, ExactReadJoinsSplitPieces) {
    Pair p;
    std::thread writer([&] {
        WriteAll(p.b, B({1, 2}));
        usleep(100 * 1000);
        WriteAll(p.b, B({3, 4, 5}));
    });
    uint8_t buf[5] = {};
    // The 100 ms gap makes the first recv see only 2 bytes, so RecvExactWithTimeout has to keep
    // reading until all 5 are in.
    EXPECT_EQ(RecvExactWithTimeout(p.a, buf, 5, 5), 5);
    writer.join();
    EXPECT_EQ(Bytes(buf, buf + 5), B({1, 2, 3, 4, 5}));
    WriteAll(p.b, B({9}));
    close(p.b);
    p.b = -1;
    // One byte arrives and then the peer closes, so a request for 2 returns -1, not a partial
    // count.
    EXPECT_EQ(RecvExactWithTimeout(p.a, buf, 2, 5), -1);  // closed before n
}

TEST(SocketLayer, SendOnFullBlockingSocketHonoursTimeout) {
    Pair p;
    int small = 4096;
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<char> big(4 << 20, 'x');
    // With a 4096-byte send buffer and nobody reading, 4 MiB cannot fit. After the 1-second
    // time-out the call returns what went out, which is more than 0 and less than the whole.
    int sent = SendWithTimeout(p.a, big.data(), int(big.size()), 1);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, int(big.size()));
    EXPECT_EQ(fcntl(p.a, F_GETFL) & O_NONBLOCK, 0);  // still blocking
}

// This is the stop switch for the "relay stops" case. It is global because KeepSending is a plain
// function pointer with no captures.
std::atomic<bool> g_keepSending{true};
bool KeepSending() { return g_keepSending; }

TEST(SocketLayer, SendAllWhileWaitsForTheReaderUntilStopOrClose) {
    // The reader does nothing for longer than any send time-out the relay
    // ever had, then one of these; the send must neither give up on its own
    // nor outlive a stop or the reader's close. Only the stop case is asked
    // to stop, so the cases run side by side.
    struct Case {
        const char* name;
        bool (*keepGoing)();
        std::function<void(Pair&)> then;
        bool delivered;
    } cases[] = {
        {"reads everything", nullptr, [](Pair&) {}, true},
        {"relay stops", KeepSending, [](Pair&) { g_keepSending = false; }, false},
        {"reader closes", nullptr,
         [](Pair& p) {
             close(p.b);
             p.b = -1;
         },
         false},
    };
    // Byte i is (i*13 + i/4096) mod 256, so byte 0 is 0 and byte 4096 is 1. A dropped or repeated
    // 4096-byte block then fails the comparison.
    std::vector<uint8_t> big(8 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13 + i / 4096);
    g_keepSending = true;
    std::vector<std::thread> runs;
    for (auto& c : cases) {
        runs.emplace_back([&] {
            SCOPED_TRACE(c.name);
            Pair p;
            int small = 4096;
            setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            auto sending = std::async(std::launch::async, [&] {
                return SendAllWhile(p.a, big.data(), int(big.size()), c.keepGoing);
            });
            // After 12 seconds the send must still be waiting on the full buffer. It must not have
            // given up on a time-out of its own.
            EXPECT_EQ(sending.wait_for(std::chrono::seconds(12)), std::future_status::timeout);
            c.then(p);
            Bytes got;
            // Draining all 8 MiB here is what lets SendAllWhile finish in the delivered case.
            if (c.delivered) got = ReadN(p.b, big.size());
            ASSERT_EQ(sending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            // The whole length means everything was delivered. A stop or the reader's close must
            // give -1.
            EXPECT_EQ(sending.get(), c.delivered ? int(big.size()) : -1);
            EXPECT_TRUE(!c.delivered || got == big);
        });
    }
    for (auto& r : runs) r.join();
}

TEST(SocketLayer, RefusedNonBlockingConnectFailsWait) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(SetNonBlocking(s, true));
    sockaddr_in a = loopback::Address(ClosedPort());
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    errno = 0;
    // A refusal seen through WaitSocket sets EHOSTDOWN, not ECONNREFUSED.
    EXPECT_EQ(WaitSocket(s, 5), -1);
    EXPECT_EQ(errno, EHOSTDOWN);
    close(s);

    uint16_t port;
    int l = ListenLoopback(port);
    s = socket(AF_INET, SOCK_STREAM, 0);
    SetNonBlocking(s, true);
    a.sin_port = htons(port);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The kernel completes the handshake into the listener's queue without an accept, so
    // WaitSocket already sees success.
    EXPECT_EQ(WaitSocket(s, 5), 0);
    close(s);
    close(l);
}

}  // namespace

namespace {

TEST(SocketLayer, ConnectWithTimeout) {
    uint16_t open;
    int l = ListenLoopback(open);
    // A listener whose queue is full drops further handshakes unanswered:
    // the one peer here that never says yes or no.
    uint16_t fullPort;
    int full = ListenLoopback(fullPort);
    // The backlog is set to 0 so that one completed handshake fills the queue. The later connects
    // then get no answer at all.
    ASSERT_EQ(listen(full, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        int q = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback::Address(fullPort);
        SetNonBlocking(q, true);
        connect(q, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(q);
    }
    // The queue is full once the first handshake has completed.
    std::vector<pollfd> waits;
    for (int q : queued) waits.push_back({q, POLLOUT, 0});
    ASSERT_GT(poll(waits.data(), waits.size(), 10000), 0);

    struct Case {
        const char* name;
        uint16_t port;
        int timeout;
        bool nonBlockingBefore;
        int result;
        int error;
    } cases[] = {
        {"open, blocking socket", open, 5, false, 0, 0},
        {"open, non-blocking socket", open, 5, true, 0, 0},
        {"open, plain connect", open, 0, false, 0, 0},
        {"refused", ClosedPort(), 5, false, -1, EHOSTDOWN},
        {"refused, plain connect", ClosedPort(), 0, false, -1, ECONNREFUSED},
        {"unanswered", fullPort, 1, false, -1, ETIMEDOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        SetNonBlocking(s, c.nonBlockingBefore);
        errno = 0;
        // The same refusal shows as EHOSTDOWN through a timed wait but as ECONNREFUSED through a
        // plain connect (time-out 0). The full listener yields ETIMEDOUT after 1 second.
        EXPECT_EQ(ConnectWithTimeout(s, loopback::Address(c.port), c.timeout), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ((fcntl(s, F_GETFL) & O_NONBLOCK) != 0, c.nonBlockingBefore);  // mode restored
        close(s);
    }
    for (int q : queued) close(q);
    close(full);
    close(l);
}

}  // namespace
