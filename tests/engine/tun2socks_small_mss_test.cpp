// A TCP client on the adapter that announces a tiny MSS still gets a long
// reply whole: the engine queues what the stack's segment queue holds and
// sends the rest as acknowledgements free it. Runs the whole engine on a
// TUN device in a network namespace of the test's own, against a SOCKS5
// server in the test that answers every CONNECT with a fixed 1 MiB.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "SocketTestSupport.h"
#include "engine/tun2socks/tun2socks.h"

using enginetest::in_namespace;
using enginetest::listen_loopback;
using enginetest::read_exact;
using enginetest::run_ip;
using enginetest::write_all;

namespace {

constexpr size_t kReplySize = 1 << 20;

#define CHECK(cond)                                          \
    do {                                                     \
        if (!(cond)) return std::string("failed: ") + #cond; \
    } while (0)

uint8_t PatternAt(size_t i) { return uint8_t(i * 7 + i / 251); }

// Answers one SOCKS5 CONNECT (no authentication) and sends the reply.
void ServeOneConnect(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    int s = accept(listener, nullptr, nullptr);
    if (s < 0) return;
    uint8_t head[2], methods[255], request[10];
    bool ok = read_exact(s, head, 2) && read_exact(s, methods, head[1]) && write_all(s, "\x05\x00", 2) &&
              read_exact(s, request, 10) && request[3] == 1 &&
              write_all(s, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    if (ok) {
        std::vector<uint8_t> reply(kReplySize);
        for (size_t i = 0; i < reply.size(); ++i) reply[i] = PatternAt(i);
        write_all(s, reply.data(), reply.size());
    }
    close(s);
}

std::string tiny_mss_client() {
    CHECK(run_ip({"link", "set", "lo", "up"}));
    CHECK(run_ip({"tuntap", "add", "dev", "orvex2", "mode", "tun"}));
    CHECK(run_ip({"link", "set", "dev", "orvex2", "alias", "ORVEX 2"}));
    CHECK(run_ip({"addr", "add", "10.198.77.60/24", "dev", "orvex2"}));
    CHECK(run_ip({"link", "set", "dev", "orvex2", "up"}));

    uint16_t port = 0;
    int listener = listen_loopback(&port);
    CHECK(listener >= 0);
    std::thread server(ServeOneConnect, listener);
    int started = StartTun2Socks(L"", L"ORVEX 2", 0, L"127.0.0.1", port, 0, L"10.198.77.60", L"10.198.77.61",
                                 L"10.198.77.0", L"255.255.255.0", L"127.0.0.1", 7300);

    std::vector<uint8_t> got;
    if (started == 1) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        // Announced in the SYN; 88 is the smallest Linux allows.
        int mss = 100;
        setsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        inet_pton(AF_INET, "10.198.77.99", &to.sin_addr);
        if (connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            uint8_t buf[65536];
            for (;;) {
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, 20000) <= 0) break;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.insert(got.end(), buf, buf + n);
            }
        }
        close(c);
    }
    server.join();
    close(listener);
    StopTun2Socks();
    CHECK(started == 1);
    if (got.size() != kReplySize)
        return "received " + std::to_string(got.size()) + " of " + std::to_string(kReplySize);
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != PatternAt(i)) return "byte " + std::to_string(i) + " differs";
    return "";
}

TEST(Tun2SocksTcp, TinyMssClientReceivesALongReplyWhole) { EXPECT_EQ("", in_namespace(tiny_mss_client)); }

}  // namespace
