// udpgw client against a fixture server written from the frame format: the
// fixture answers the SOCKS5 CONNECT (no authentication) and then records
// every udpgw frame with the engine time it arrived. An injected clock runs
// engine time 25x faster than real time so that the 10 s keep-alive and
// the 5 s reconnection are seen in a fraction of a second.
#include <gtest/gtest.h>

#include <poll.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "SocketTestSupport.h"
#include "engine/udpgw/SocksUdpGwClient.h"
#include "foundation/Clock.h"

using namespace enginetest;

namespace {

// Engine time as the fixture thread reads it; SetNow keeps it equal to the injected clock, so the
// fixture's frame and accept times are on the same scale as the client's timers.
std::atomic<btime_t> g_now{0};
// Set only between SetUp and TearDown; SetNow dereferences it, so SetNow may only run while a test
// is set up.
ScopedClockForTesting* g_clock = nullptr;

void SetNow(btime_t now) {
    g_now = now;
    g_clock->SetMonotonicMs(now);
}

// One whole udpgw frame as the fixture cut it from the stream, stamped with the engine time at
// which it was parsed.
struct Frame {
    std::string bytes;  // length prefix included
    btime_t at;
};

// Serves one loopback connection at a time on its own thread; each accessor returns a copy taken
// under mu_, so the test thread gets a consistent snapshot while Serve keeps appending.
class UdpGwFixtureServer {
public:
    UdpGwFixtureServer() {
        fd_ = listen_loopback(&port_);
        thread_ = std::thread([this] { Serve(); });
    }
    // stop_ is set first so that both the accept loop and Converse, which wait only milliseconds
    // at a time, see it and return before the join.
    ~UdpGwFixtureServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

    std::vector<Frame> Frames() {
        std::lock_guard<std::mutex> g(mu_);
        return frames_;
    }
    std::vector<btime_t> Accepts() {
        std::lock_guard<std::mutex> g(mu_);
        return accepts_;
    }
    std::string Request() {
        std::lock_guard<std::mutex> g(mu_);
        return request_;
    }
    // Queues bytes for the current connection; Converse writes the queue out in order at the top
    // of its next pass, so several Sends reach the client in the order they were made.
    void Send(const std::string& bytes) {
        std::lock_guard<std::mutex> g(mu_);
        outbox_.push_back(bytes);
    }
    // Closes the current connection; returns the engine time it happened.
    void CloseConnection() { close_requested_ = true; }
    // Engine time at which Converse acted on the close request; the reconnection test measures the
    // next accept from it.
    btime_t closed_at() const { return closed_at_; }

private:
    // Polls the listener with a 5 ms timeout instead of blocking in accept, so stop_ is rechecked
    // every few milliseconds.
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            {
                std::lock_guard<std::mutex> g(mu_);
                // The time is taken before the handshake, so a connection that then fails the
                // handshake still counts as an accept.
                accepts_.push_back(g_now.load());
            }
            char greet[3], req[10];
            // Expects a three-byte greeting, so exactly one offered method, and answers with no
            // authentication; any short read or write drops this connection and goes back to
            // accepting.
            if (!read_exact(c, greet, 3) || !write_all(c, "\x05\x00", 2) || !read_exact(c, req, 10)) {
                close(c);
                continue;
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                request_.assign(req, 10);
            }
            write_all(c, "\x05\x00\x00\x01\x7f\x00\x00\x01\x1c\x84", 10);
            Converse(c);
            close(c);
        }
    }
    // Repeats three steps on one thread: act on a close request, flush the outbox, then wait up to
    // 2 ms for input, so queued Sends go out within a few milliseconds even while the client is
    // silent.
    void Converse(int c) {
        std::string in;
        while (!stop_) {
            // exchange clears the request, so one call closes only one connection; returning lets
            // Serve close the socket and accept the client's reconnection.
            if (close_requested_.exchange(false)) {
                closed_at_ = g_now.load();
                return;
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                while (!outbox_.empty()) {
                    write_all(c, outbox_.front().data(), outbox_.front().size());
                    outbox_.pop_front();
                }
            }
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 2) <= 0) continue;
            char buf[65536];
            ssize_t n = read(c, buf, sizeof(buf));
            // Zero or an error means the client closed or broke the stream; Serve then closes its
            // end and accepts again.
            if (n <= 0) return;
            in.append(buf, (size_t)n);
            // Frames are cut by their little-endian length prefix and a partial one stays in `in`
            // until the rest arrives; for example 03 00 01 00 00 gives len 3, needs 5 bytes and
            // forms one frame.
            while (in.size() >= 2) {
                size_t len = (uint8_t)in[0] | ((size_t)(uint8_t)in[1] << 8);
                if (in.size() < 2 + len) break;
                std::lock_guard<std::mutex> g(mu_);
                frames_.push_back({in.substr(0, 2 + len), g_now.load()});
                in.erase(0, 2 + len);
            }
        }
    }

    int fd_;
    uint16_t port_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> close_requested_{false};
    std::atomic<btime_t> closed_at_{0};
    std::mutex mu_;
    std::vector<Frame> frames_;
    std::vector<btime_t> accepts_;
    std::deque<std::string> outbox_;
    std::string request_;
};

// Builds a frame the way the fixture cuts them: little-endian payload length, then flags,
// little-endian conid, address and data; frame(0x01, 0, "", "") gives 03 00 01 00 00, the
// keep-alive bytes checked below.
std::string frame(uint8_t flags, uint16_t conid, const std::string& addr, const std::string& data) {
    std::string p;
    p.push_back((char)flags);
    p.push_back((char)(conid & 0xff));
    p.push_back((char)(conid >> 8));
    p += addr + data;
    std::string f;
    f.push_back((char)(p.size() & 0xff));
    f.push_back((char)(p.size() >> 8));
    return f + p;
}

// The four address bytes, then the port high byte first, so port 9999 becomes 0x27 0x0F.
std::string v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return std::string{(char)a, (char)b, (char)c, (char)d, (char)(port >> 8), (char)(port & 0xff)};
}

// The bytes are copied into the integer in memory order, so it holds network byte order on any
// host, matching the htons port.
BAddr addr4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    BAddr r;
    uint8_t ip[4] = {a, b, c, d};
    uint32_t n;
    memcpy(&n, ip, 4);
    BAddr_InitIPv4(&r, n, htons(port));
    return r;
}

struct Received {
    BAddr local, remote;
    std::string data;
};

// Each test gets a new fixture server, reactor and client; SetUp points the client at the
// fixture's port, and the test thread then drives the reactor only through RunUntil.
class UdpGwClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_unique<ScopedClockForTesting>();
        g_clock = clock_.get();
        // Engine time is set before Init and recorded in init_at, which the keep-alive test uses
        // as the start of the first idle interval.
        SetNow(1000000);
        ASSERT_TRUE(BReactor_Init(&reactor));
        auth = BSocksClient_auth_none();
        init_at = g_now.load();
        ASSERT_TRUE(SocksUdpGwClient_Init(&client, 1472, 8, loopback(server.port()), &auth, 1,
                                          addr4(127, 0, 0, 1, 7300), &reactor, this, on_received));
    }
    void TearDown() override {
        SocksUdpGwClient_Free(&client);
        BReactor_Free(&reactor);
        g_clock = nullptr;
        clock_.reset();
    }
    std::unique_ptr<ScopedClockForTesting> clock_;

    // user is the fixture passed to Init; each delivered packet is appended in arrival order.
    static void on_received(void* user, BAddr local, BAddr remote, const uint8_t* data, int len) {
        ((UdpGwClientTest*)user)
            ->received.push_back({local, remote, std::string((const char*)data, (size_t)len)});
    }

    // Runs the loop until pred holds (checked every engine millisecond) or
    // 5 s of real time pass. With `ticking`, engine time moves 25 ms per
    // real millisecond.
    bool RunUntil(const std::function<bool()>& pred, bool ticking = false) {
        // Lives on this stack frame; the timer callback reaches pred, the reactor and the result
        // through it.
        struct Ctx {
            BReactor* r;
            const std::function<bool()>* pred;
            BTimer poll;
            bool met = false;
        } ctx{&reactor, &pred, {}, false};
        // The 1 ms timer re-arms itself while pred is false, so pred is tested about once per
        // engine millisecond on the reactor thread, where client fields can be read without racing
        // the loop.
        BTimer_Init(
            &ctx.poll, 1,
            [](void* u) {
                Ctx* c = (Ctx*)u;
                if ((*c->pred)()) {
                    c->met = true;
                    BReactor_Quit(c->r, 0);
                    return;
                }
                BReactor_SetTimer(c->r, &c->poll);
            },
            &ctx);
        BReactor_SetTimer(&reactor, &ctx.poll);
        std::atomic<bool> stop{false};
        // Each real millisecond it advances engine time and wakes the reactor so expired timers
        // fire; after 5000 ticks, about 5 s of real time, it quits with -1, so a test whose pred
        // never holds fails instead of hanging.
        std::thread ticker([&] {
            for (int i = 0; i < 5000 && !stop; i++) {
                usleep(1000);
                SetNow(g_now + (ticking ? 25 : 1));
                CompletionPort_Wake(BReactor_GetIOCP(&reactor));
            }
            // This Quit also runs after a successful run, once stop is seen, so every run leaves
            // an exit request behind.
            BReactor_Quit(&reactor, -1);
        });
        // Clears the exit request left by the previous run's ticker; without this Exec would
        // return at once.
        reactor.exiting.store(0);
        BReactor_Exec(&reactor);
        stop = true;
        ticker.join();
        // The timer stays armed when the run timed out, so it is removed before Ctx goes out of
        // scope.
        BReactor_RemoveTimer(&reactor, &ctx.poll);
        return ctx.met;
    }
    bool WaitUp() {
        return RunUntil([&] { return client.socks_up == 1; });
    }
    void Submit(BAddr local, BAddr remote, int dns, const std::string& data) {
        SocksUdpGwClient_SubmitPacket(&client, local, remote, dns, (const uint8_t*)data.data(),
                                      (int)data.size());
        // The first packet of a pair leaves from a pending job; let it run
        // while the data is still alive.
        BPendingGroup* pg = BReactor_PendingGroup(&reactor);
        while (BPendingGroup_HasJobs(pg)) BPendingGroup_ExecuteJob(pg);
    }
    std::vector<std::string> FrameBytes() {
        std::vector<std::string> out;
        for (auto& f : server.Frames()) out.push_back(f.bytes);
        return out;
    }

    LogCapture log;
    btime_t init_at = 0;
    // As a member it is already listening, with a known port, when SetUp passes server.port() to
    // Init.
    UdpGwFixtureServer server;
    BReactor reactor;
    BSocksClient_auth_info auth;
    SocksUdpGwClient client;
    std::vector<Received> received;
};

TEST_F(UdpGwClientTest, FramesCarryExactFlagsIdsAndAddressesAndRepliesAreChecked) {
    ASSERT_TRUE(WaitUp());
    EXPECT_EQ(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x1c\x84", 10), server.Request());

    BAddr local = addr4(10, 0, 0, 2, 5000);
    BAddr local2 = addr4(10, 0, 0, 2, 5001);
    BAddr dns_local = addr4(10, 0, 0, 2, 5002);
    BAddr remote = addr4(1, 2, 3, 4, 9999);
    BAddr dns = addr4(8, 8, 4, 4, 53);
    uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8};
    ip6[15] = 1;
    BAddr remote6;
    BAddr_InitIPv6(&remote6, ip6, htons(443));

    // Each new (local, remote) pair takes the next id from 0 in submission order and its first
    // frame carries 0x02, later frames 0x00: "first" and "second" share id 0, "other pair" gets id
    // 1.
    Submit(local, remote, 0, "first");
    Submit(local, remote, 0, "second");
    Submit(local2, remote, 0, "other pair");
    // The dns argument adds 0x04, so this new pair's first frame carries 0x06 with id 2.
    Submit(dns_local, dns, 1, "query");
    // The same local with an IPv6 remote is another pair, id 3; 0x08 with 0x02 gives 0x0a, and the
    // address is 16 bytes plus port 443 as 0x01 0xbb.
    Submit(local, remote6, 0, "six");
    ASSERT_TRUE(RunUntil([&] { return server.Frames().size() >= 5; }));

    std::string a6((const char*)ip6, 16);
    a6 += std::string("\x01\xbb", 2);
    std::vector<std::string> expected = {
        frame(0x02, 0, v4(1, 2, 3, 4, 9999), "first"),
        frame(0x00, 0, v4(1, 2, 3, 4, 9999), "second"),
        frame(0x02, 1, v4(1, 2, 3, 4, 9999), "other pair"),
        frame(0x06, 2, v4(8, 8, 4, 4, 53), "query"),
        frame(0x0a, 3, a6, "six"),
    };
    std::vector<std::string> got = FrameBytes();
    std::sort(got.begin(), got.end());  // flows interleave; compare as a set
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, got);

    // Replies: good, unknown id, wrong source address, cut-off address.
    server.Send(frame(0x00, 0, v4(1, 2, 3, 4, 9999), "reply"));
    // Id 77 was never handed out; the client logs "unknown conid" and delivers nothing.
    server.Send(frame(0x00, 77, v4(1, 2, 3, 4, 9999), "nobody"));
    server.Send(frame(0x00, 0, v4(6, 6, 6, 6, 9999), "spoofed"));
    // Two address bytes are too few for an IPv4 address, so this frame fails to parse.
    server.Send(frame(0x00, 0, std::string("\x01\x02", 2), ""));
    server.Send(frame(0x00, 1, v4(1, 2, 3, 4, 9999), "last"));
    // All five frames travel in order on one stream, so once "last" arrives the three bad frames
    // have been handled, and the size check proves none was delivered.
    ASSERT_TRUE(RunUntil([&] { return received.size() >= 2; }));
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ("reply", received[0].data);
    EXPECT_TRUE(BAddr_Equal(&local, &received[0].local));
    EXPECT_TRUE(BAddr_Equal(&remote, &received[0].remote));
    EXPECT_EQ("last", received[1].data);
    EXPECT_TRUE(BAddr_Equal(&local2, &received[1].local));
    EXPECT_TRUE(log.Has("unknown conid"));
    EXPECT_TRUE(log.Has("missing ipv4 address"));
}

TEST_F(UdpGwClientTest, PastAThousandPairsTheLeastRecentlyUsedIdIsReusedWithRebind) {
    ASSERT_TRUE(WaitUp());
    BAddr local = addr4(10, 0, 0, 2, 4000);
    for (int i = 0; i < 1000; i++) {
        Submit(local, addr4(1, 1, (uint8_t)(i >> 8), (uint8_t)i, 53), 0, "x");
    }
    // Pair 0 is the least recently used once pair 1 is touched again.
    Submit(local, addr4(1, 1, 0, 1, 53), 0, "y");
    // 1000 first frames plus the "y" frame for pair 1.
    ASSERT_TRUE(RunUntil([&] { return server.Frames().size() >= 1001; }));

    BAddr fresh = addr4(9, 9, 9, 9, 53);
    // The new pair takes id 0, the least recently used, and its frame carries 0x02 again.
    Submit(local, fresh, 0, "new pair");
    ASSERT_TRUE(RunUntil([&] { return server.Frames().size() >= 1002; }));
    EXPECT_EQ(frame(0x02, 0, v4(9, 9, 9, 9, 53), "new pair"), server.Frames().back().bytes);

    // Id 0 now answers for the new pair only.
    server.Send(frame(0x00, 0, v4(1, 1, 0, 0, 53), "old remote"));
    server.Send(frame(0x00, 0, v4(9, 9, 9, 9, 53), "new remote"));
    // Both replies travel in order, so when one has been delivered the old remote's reply has
    // already been dropped.
    ASSERT_TRUE(RunUntil([&] { return !received.empty(); }));
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ("new remote", received[0].data);
    EXPECT_TRUE(BAddr_Equal(&fresh, &received[0].remote));
}

TEST_F(UdpGwClientTest, IdleStreamCarriesAKeepAliveEveryTenSeconds) {
    ASSERT_TRUE(WaitUp());
    // With ticking, engine time runs 25 ms per real millisecond, so the 20 s for two keep-alives
    // fit well inside the 5 s real-time budget.
    ASSERT_TRUE(RunUntil([&] { return server.Frames().size() >= 2; }, true));
    auto frames = server.Frames();
    // Equals frame(0x01, 0, "", ""): length 3, flags 0x01, conid 0, no address and no data.
    const std::string keepalive("\x03\x00\x01\x00\x00", 5);
    ASSERT_EQ(2u, frames.size());
    for (auto& f : frames) EXPECT_EQ(keepalive, f.bytes);
    // The idle interval runs from the client's start (nothing was sent
    // since). Never early; late only by the test clock's coarse ticks.
    EXPECT_GE(frames[0].at - init_at, 10000);
    EXPECT_LT(frames[0].at - init_at, 12000);
    EXPECT_GE(frames[1].at - frames[0].at, 9000);
    EXPECT_LT(frames[1].at - frames[0].at, 12000);
}

TEST_F(UdpGwClientTest, ClosedStreamReconnectsAfterFiveSecondsAndDeliversWhatWaited) {
    ASSERT_TRUE(WaitUp());
    server.CloseConnection();
    // Runs without ticking, so engine time barely moves while the client notices the closed
    // stream.
    ASSERT_TRUE(RunUntil([&] { return client.have_socks == 0; }));
    // Submitted while no stream is up; it must wait and be the first frame on the new stream, with
    // id 0 and 0x02.
    Submit(addr4(10, 0, 0, 2, 6000), addr4(5, 5, 5, 5, 123), 0, "waited");
    ASSERT_TRUE(RunUntil([&] { return client.socks_up == 1 && !server.Frames().empty(); }, true));
    auto accepts = server.Accepts();
    ASSERT_EQ(2u, accepts.size());
    // Accept and close times both come from g_now, so this is engine milliseconds; the upper bound
    // leaves room for the coarse ticks and the handshake.
    EXPECT_GE(accepts[1] - server.closed_at(), 5000);
    EXPECT_LT(accepts[1] - server.closed_at(), 7000);
    EXPECT_EQ(frame(0x02, 0, v4(5, 5, 5, 5, 123), "waited"), server.Frames()[0].bytes);
    EXPECT_TRUE(log.Has("SOCKS error"));
}

TEST_F(UdpGwClientTest, OversizeFrameFromTheServerEndsTheStreamAndReconnects) {
    ASSERT_TRUE(WaitUp());
    btime_t sent_at = g_now.load();
    // 1493 is 1472, the size given to Init, plus the 21-byte head udpgw_write_packet_head writes
    // for an IPv6 address.
    server.Send(std::string("\xd6\x05", 2) + std::string(100, 'z'));  // announces 1494 > 1493
    // Succeeds only after the client has dropped the stream, waited and completed a second
    // handshake.
    ASSERT_TRUE(RunUntil([&] { return server.Accepts().size() >= 2 && client.socks_up == 1; }, true));
    EXPECT_TRUE(log.Has("error: packet too large"));
    EXPECT_TRUE(log.Has("decoder error"));
    EXPECT_TRUE(log.Has("client reports server error"));
    EXPECT_GE(server.Accepts()[1] - sent_at, 5000);
}

}  // namespace
