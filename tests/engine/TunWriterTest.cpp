// The device writer thread: frames reach the descriptor whole and in the
// order given (handed over or written at once), a full ring holds the
// engine back instead of losing frames, a failed write loses only its own
// frame, and stopping writes what was queued. A datagram socket pair stands
// in for the device: like a TUN, it takes one packet per write.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/tuntap/LoneFlow.h"
#include "engine/tuntap/TunWriter.h"

namespace {

struct Failures {
    std::vector<int> errors;
    static void report(void* u, int err, long, int) { ((Failures*)u)->errors.push_back(err); }
};

// The writer's end is fds[0], with the send buffer given: a small one makes
// the writer block on a reader that lags, or refuse a frame larger than it.
struct Pair {
    int fds[2];
    explicit Pair(int send_buffer) {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds));
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    ~Pair() {
        close(fds[0]);
        close(fds[1]);
    }
    // The next datagram, or "" when none comes within a second.
    std::string Read() const {
        timeval tv{1, 0};
        setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<char> buf(TunWriter::kSlotSize);
        ssize_t n = recv(fds[1], buf.data(), buf.size(), 0);
        return n > 0 ? std::string(buf.data(), (size_t)n) : std::string();
    }
};

void put(TunWriter& w, const std::string& frame, bool now) {
    uint8_t* slot = w.Acquire();
    memcpy(slot, frame.data(), frame.size());
    if (now) {
        w.WriteNow((int)frame.size());
    } else {
        w.Submit((int)frame.size());
    }
}

TEST(TunWriterTest, FramesArriveWholeAndInOrderThroughAFullRing) {
    // The writer blocks on the slow reader, so the ring fills up and
    // Acquire has to wait for it.
    Pair pair(4096);
    Failures failures;
    TunWriter w(pair.fds[0], 4, Failures::report, &failures);
    ASSERT_TRUE(w.Start());
    const int kFrames = 400;
    std::vector<std::string> got;
    std::thread reader([&] {
        for (int i = 0; i < kFrames; i++) {
            got.push_back(pair.Read());
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (int i = 0; i < kFrames; i++) {
        // Every seventh frame is written by the caller itself, after those
        // handed over before it.
        put(w, "frame " + std::to_string(i) + std::string((size_t)(i % 1500), 'x'), i % 7 == 0);
    }
    reader.join();
    w.Stop();
    ASSERT_EQ((size_t)kFrames, got.size());
    for (int i = 0; i < kFrames; i++) {
        EXPECT_EQ("frame " + std::to_string(i) + std::string((size_t)(i % 1500), 'x'), got[(size_t)i]);
    }
    EXPECT_TRUE(failures.errors.empty());
}

TEST(TunWriterTest, FailedWriteLosesOnlyItsFrameAndStopWritesWhatIsQueued) {
    Pair pair(8192);
    Failures failures;
    {
        TunWriter w(pair.fds[0], 8, Failures::report, &failures);
        ASSERT_TRUE(w.Start());
        put(w, "first", false);
        put(w, std::string(60000, 'y'), false);  // larger than the socket takes: EMSGSIZE
        put(w, "third", false);
        put(w, "fourth", false);
        // Destroying the writer stops it; everything queued is written first.
    }
    EXPECT_EQ("first", pair.Read());
    EXPECT_EQ("third", pair.Read());
    EXPECT_EQ("fourth", pair.Read());
    ASSERT_EQ(1u, failures.errors.size());
    EXPECT_EQ(EMSGSIZE, failures.errors[0]);
}

std::vector<uint8_t> packet(int version, uint8_t proto, uint8_t host, uint16_t sport) {
    std::vector<uint8_t> p(version == 4 ? 40 : 60, 0);
    size_t l4 = version == 4 ? 20 : 40;
    p[0] = version == 4 ? 0x45 : 0x60;
    if (version == 4) {
        p[9] = proto;
        p[15] = 1;     // source 0.0.0.1
        p[19] = host;  // destination 0.0.0.host
    } else {
        p[6] = proto;
        p[23] = 1;
        p[39] = host;
    }
    p[l4] = (uint8_t)(sport >> 8);
    p[l4 + 1] = (uint8_t)sport;
    return p;
}

TEST(LoneFlowTest, OneFlowCountsAsAloneOnlyAfterItsRunOfPackets) {
    struct Case {
        const char* name;
        std::vector<uint8_t> other;  // what interrupts a flow of IPv4 TCP port 1000 to host 2
        bool differs;
    } cases[] = {
        {"another port", packet(4, 6, 2, 1001), true},      {"another host", packet(4, 6, 3, 1000), true},
        {"another protocol", packet(4, 17, 2, 1000), true}, {"IPv6", packet(6, 6, 2, 1000), true},
        {"the same flow", packet(4, 6, 2, 1000), false},
    };
    std::vector<uint8_t> flow = packet(4, 6, 2, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoneFlow lone;
        for (int i = 0; i < LoneFlow::kAloneAfter; i++) {
            EXPECT_FALSE(lone.Note(flow.data(), (int)flow.size()));
        }
        EXPECT_TRUE(lone.Note(flow.data(), (int)flow.size()));
        EXPECT_EQ(!c.differs, lone.Note(c.other.data(), (int)c.other.size()));
        EXPECT_EQ(!c.differs, lone.Note(flow.data(), (int)flow.size()));
    }
    // Something that is no IP packet is a flow of its own, never a crash.
    LoneFlow lone;
    uint8_t junk[3] = {0xff, 0, 0};
    EXPECT_FALSE(lone.Note(junk, 3));
    EXPECT_FALSE(lone.Note(junk, 0));
}

}  // namespace
