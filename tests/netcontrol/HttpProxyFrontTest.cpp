// The HTTP proxy front against a scripted SOCKS5 server standing in for the
// relay: what a request turns into on the SOCKS side, what the origin server
// receives, and each of the front's own answers.
#include <gtest/gtest.h>

#include <dirent.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netcontrol/HttpProxyFront.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ScopedAppFolder.h"

namespace {

using namespace std::chrono_literals;

// Reads until the peer closes, the time-out passes or `until` is seen.
std::string ReadSome(int fd, int timeoutMs, const std::string& until = "") {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        if (!until.empty() && out.find(until) != std::string::npos) return out;
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return out;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, size_t(n));
    }
}

bool ReadExact(int fd, void* data, size_t n) {
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// One connection at a time: SOCKS5 greeting and request (recorded), a
// scripted reply code, then the origin server's part: what the front sends
// until it half-closes or a head is complete (recorded), then `response`.
class ScriptedSocks5 {
public:
    explicit ScriptedSocks5(uint8_t replyCode = 0,
                            std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        : replyCode_(replyCode), response_(std::move(response)) {
        fd_ = loopback::Listen(port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedSocks5() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    uint16_t Port() const { return port_; }
    // The SOCKS request (after the greeting) and the bytes the origin got,
    // complete once the connection has been served.
    std::vector<uint8_t> Request() {
        WaitServed();
        return request_;
    }
    std::string Received() {
        WaitServed();
        return received_;
    }
    std::vector<uint8_t> Greeting() {
        WaitServed();
        return greeting_;
    }

private:
    void WaitServed() {
        for (int i = 0; i < 500 && !served_; ++i) std::this_thread::sleep_for(10ms);
    }
    void Run() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        uint8_t g[3];
        if (ReadExact(c, g, 3)) {
            greeting_.assign(g, g + 3);
            uint8_t ok[2] = {5, 0};
            send(c, ok, 2, MSG_NOSIGNAL);
            uint8_t h[4];
            if (ReadExact(c, h, 4)) {
                request_.assign(h, h + 4);
                size_t rest = h[3] == 1 ? 6 : h[3] == 4 ? 18 : 0;
                if (h[3] == 3) {
                    uint8_t len;
                    ReadExact(c, &len, 1);
                    request_.push_back(len);
                    rest = size_t(len) + 2;
                }
                std::vector<uint8_t> tail(rest);
                ReadExact(c, tail.data(), rest);
                request_.insert(request_.end(), tail.begin(), tail.end());
                uint8_t reply[10] = {5, replyCode_, 0, 1, 0, 0, 0, 0, 0, 0};
                send(c, reply, sizeof reply, MSG_NOSIGNAL);
                if (replyCode_ == 0) {
                    received_ = ReadSome(c, 10000, "\r\n\r\n");
                    // A body announced by the head is read as well.
                    size_t cl = received_.find("Content-Length: ");
                    size_t end = received_.find("\r\n\r\n");
                    if (cl != std::string::npos && end != std::string::npos) {
                        size_t want = end + 4 + std::stoul(received_.substr(cl + 16));
                        while (received_.size() < want) {
                            std::string more = ReadSome(c, 3000);
                            if (more.empty()) break;
                            received_ += more;
                        }
                    }
                    send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
                }
            }
        }
        close(c);
        served_ = true;
    }

    uint8_t replyCode_;
    std::string response_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> served_{false};
    std::vector<uint8_t> greeting_, request_;
    std::string received_;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> prefix, const std::string& text = "",
                           std::initializer_list<int> suffix = {}) {
    std::vector<uint8_t> v;
    for (int b : prefix) v.push_back(uint8_t(b));
    v.insert(v.end(), text.begin(), text.end());
    for (int b : suffix) v.push_back(uint8_t(b));
    return v;
}

// Sends `request` to the front and reads its answer.
std::string Exchange(uint16_t front, const std::string& request, int timeoutMs = 3000,
                     const std::string& until = "") {
    int c = loopback::Connect(front);
    EXPECT_GE(c, 0);
    send(c, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = ReadSome(c, timeoutMs, until);
    close(c);
    return answer;
}

class HttpProxyFrontTest : public ::testing::Test {
protected:
    uint16_t StartFront(uint16_t relayPort, CHttpProxyFront::Limits limits = {}) {
        EXPECT_EQ(front_.Start("127.0.0.1", relayPort, "127.0.0.1", loopback::FreePort(SOCK_STREAM), limits),
                  0);
        return front_.Port();
    }
    CHttpProxyFront front_;
};

struct ForwardCase {
    const char* request;
    std::vector<uint8_t> socks;  // the CONNECT request the relay sees
    std::string forwarded;       // what the origin server receives
    std::string answerStart;     // what the client's answer starts with
};

TEST_F(HttpProxyFrontTest, RequestsBecomeSocksConnectsAndForwardedHeads) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    const ForwardCase cases[] = {
        {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         Bytes({5, 1, 0, 3, 11}, "example.com", {1, 187}), "GET / HTTP/1.1\r\n\r\n", established + ok},
        {"CONNECT 10.1.2.3:8443 HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x20, 0xFB}), "GET / HTTP/1.1\r\n\r\n", established + ok},
        {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}),
         "GET / HTTP/1.1\r\n\r\n", established + ok},
        // Hop-by-hop headers, those that Connection names and the client's
        // Host go; the request's authority becomes Host.
        {"GET http://example.com/a/b?c=1#frag HTTP/1.1\r\nHost: other\r\nUser-Agent: t\r\nProxy-Connection: "
         "keep-alive\r\n"
         "Connection: keep-alive, X-Private\r\nX-Private: 1\r\nProxy-Authorization: Basic eA==\r\nTE: "
         "trailers\r\n"
         "Keep-Alive: 300\r\nUpgrade: h2c\r\nAccept: */*\r\n\r\n",
         Bytes({5, 1, 0, 3, 11}, "example.com", {0, 80}),
         "GET /a/b?c=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: t\r\nAccept: */*\r\nConnection: "
         "close\r\n\r\n",
         ok},
        {"HEAD HTTP://Example.COM:8080?q HTTP/1.0\n\n", Bytes({5, 1, 0, 3, 11}, "Example.COM", {0x1F, 0x90}),
         "HEAD /?q HTTP/1.0\r\nHost: Example.COM:8080\r\nConnection: close\r\n\r\n", ok},
        // The body follows the head unchanged, with the headers that frame it.
        {"POST http://127.0.0.1:81/up HTTP/1.1\r\nContent-Length: 5\r\nConnection: "
         "Content-Length\r\n\r\nhello",
         Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 81}),
         "POST /up HTTP/1.1\r\nHost: 127.0.0.1:81\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
         ok},
    };
    for (const ForwardCase& c : cases) {
        SCOPED_TRACE(c.request);
        ScriptedSocks5 relay;
        front_.Stop();
        uint16_t front = StartFront(relay.Port());
        EXPECT_EQ(Exchange(front, c.request, 3000, c.answerStart), c.answerStart);
        EXPECT_EQ(relay.Greeting(), Bytes({5, 1, 0}));
        EXPECT_EQ(relay.Request(), c.socks);
        EXPECT_EQ(relay.Received(), c.forwarded);
    }
}

TEST_F(HttpProxyFrontTest, EachErrorStatus) {
    struct Case {
        const char* request;
        int status;
    };
    const Case cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n", 400},
        {"GET * HTTP/1.1\r\n\r\n", 400},
        {"garbage\r\n\r\n", 400},
        {"GET http://example.com/ HTTP/2.0\r\n\r\n", 400},
        {"GET http://example.com/ HTTP/1.1\r\n folded: header\r\n\r\n", 400},
        {"GET http://example.com/ HTTP/1.1\r\nno colon\r\n\r\n", 400},
        {"GET http://user@example.com/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://exa mple.com/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://example.com:0/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://example.com:65536/ HTTP/1.1\r\n\r\n", 400},
        {"CONNECT example.com HTTP/1.1\r\n\r\n", 400},
        {"CONNECT [::1 HTTP/1.1\r\n\r\n", 400},
        {"GET ftp://example.com/file HTTP/1.1\r\n\r\n", 501},
        {"GET https://example.com/ HTTP/1.1\r\n\r\n", 501},
    };
    ScriptedSocks5 relay;
    uint16_t front = StartFront(relay.Port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string answer = Exchange(front, c.request);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    }

    // 431: a head past 64 KiB.
    std::string big =
        "GET http://example.com/ HTTP/1.1\r\nX-Big: " + std::string(65 * 1024, 'a') + "\r\n\r\n";
    EXPECT_EQ(Exchange(front, big).substr(0, 12), "HTTP/1.1 431");

    // 502: the relay refuses, or does not listen at all.
    ScriptedSocks5 refusing(5);
    front_.Stop();
    front = StartFront(refusing.Port());
    EXPECT_EQ(Exchange(front, "CONNECT example.com:443 HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 502");
    front_.Stop();
    front = StartFront(loopback::FreePort(SOCK_STREAM));
    EXPECT_EQ(Exchange(front, "GET http://example.com/ HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 502");
}

TEST_F(HttpProxyFrontTest, SlowHeadTimesOutWith408AndIdleTunnelEnds) {
    ScriptedSocks5 relay(0, "");
    CHttpProxyFront::Limits limits;
    limits.headTimeoutMs = 200;
    limits.idleTimeoutMs = 300;
    uint16_t front = StartFront(relay.Port(), limits);
    EXPECT_EQ(Exchange(front, "GET http://example.com/ HTTP/1.1\r\nHost: a\r\n", 3000).substr(0, 12),
              "HTTP/1.1 408");

    // A tunnel with nothing moving is closed after the idle time.
    int c = loopback::Connect(front);
    std::string req = "CONNECT example.com:443 HTTP/1.1\r\n\r\n";
    send(c, req.data(), req.size(), MSG_NOSIGNAL);
    auto start = std::chrono::steady_clock::now();
    std::string answer = ReadSome(c, 5000);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // closed by the front, not by the relay (10 s)
    close(c);
}

TEST_F(HttpProxyFrontTest, ClientsBeyondTheLimitGet503) {
    ScriptedSocks5 relay;
    CHttpProxyFront::Limits limits;
    limits.maxClients = 1;
    uint16_t front = StartFront(relay.Port(), limits);
    int first = loopback::Connect(front);
    send(first, "GET", 3, MSG_NOSIGNAL);
    for (int i = 0; i < 500 && front_.ClientCount() < 1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(front_.ClientCount(), 1);
    EXPECT_EQ(Exchange(front, "").substr(0, 12), "HTTP/1.1 503");
    // The first is still served.
    std::string rest = " http://example.com/ HTTP/1.1\r\n\r\n";
    send(first, rest.data(), rest.size(), MSG_NOSIGNAL);
    EXPECT_EQ(ReadSome(first, 3000).substr(0, 15), "HTTP/1.1 200 OK");
    close(first);
}

std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

// One client after the other: the thread that served a client waits parked
// and serves the next; none is started for them.
TEST_F(HttpProxyFrontTest, AParkedClientThreadServesTheNextClient) {
    uint16_t front = StartFront(loopback::FreePort(SOCK_STREAM));
    auto settle = [&] {
        for (int i = 0; i < 500 && front_.ClientCount() != 0; ++i) std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(20ms);
    };
    const std::set<std::string> started = ThreadIds();
    // Answered by the front itself: no relay thread takes part.
    const std::string bad = "GET /index.html HTTP/1.1\r\n\r\n";
    EXPECT_EQ(Exchange(front, bad).substr(0, 12), "HTTP/1.1 400");
    settle();
    const std::set<std::string> after_first = ThreadIds();
    EXPECT_EQ(after_first.size(), started.size() + 1) << "the client's thread waits parked";
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Exchange(front, bad).substr(0, 12), "HTTP/1.1 400");
        settle();
    }
    EXPECT_EQ(ThreadIds(), after_first);
    front_.Stop();
    EXPECT_LT(ThreadIds().size(), after_first.size()) << "the stop ended the parked thread";
}

TEST_F(HttpProxyFrontTest, StartChecksItsArguments) {
    // The start takes back a record of the desktop's proxy setting that a
    // run left in the program folder (here one with nothing to restore,
    // which goes): the test's own folder, never the one beside the test
    // program, where `make run` keeps the user's.
    ScopedAppFolder folder("front");
    const std::string left = folder.path() + "/config/system-proxy.saved";
    std::ofstream(left) << "nothing to restore\n";
    EXPECT_EQ(front_.Start("127.0.0.1", 1080, "0.0.0.0", 0), CHttpProxyFront::kBadArgument);
    EXPECT_EQ(front_.Start("127.0.0.1", 1080, "192.0.2.1", 0), CHttpProxyFront::kBadArgument);
    EXPECT_EQ(front_.Start("localhost", 1080, "127.0.0.1", 0), CHttpProxyFront::kBadArgument);
    EXPECT_EQ(front_.Start("127.0.0.1", 0, "127.0.0.1", 0), CHttpProxyFront::kBadArgument);
    EXPECT_FALSE(front_.IsRunning());

    EXPECT_NE(start_privoxy(4, "127.0.0.1", 1080, 0, 0, "127.0.0.1", 0, "unset"), 0);
    EXPECT_EQ(is_privoxy_started(), 0);
    // Port 0 takes the first free port from 18666; a second start is a no-op.
    ASSERT_EQ(start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", 0, "unset"), 0);
    EXPECT_NE(is_privoxy_started(), 0);
    EXPECT_FALSE(std::filesystem::exists(left)) << "the program folder's record was not looked at";
    uint16_t port = GetHttpProxyFront().Port();
    EXPECT_GE(port, CHttpProxyFront::kFirstPort);
    EXPECT_LT(port, CHttpProxyFront::kFirstPort + CHttpProxyFront::kPortCandidates);
    EXPECT_EQ(start_privoxy(5, "127.0.0.1", 1081, 0, 0, "127.0.0.1", 0, "unset"), 0);
    EXPECT_EQ(GetHttpProxyFront().Port(), port);
    GetHttpProxyFront().Stop();
    EXPECT_EQ(is_privoxy_started(), 0);
}

}  // namespace
