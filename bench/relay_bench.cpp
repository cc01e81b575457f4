// Connections per second and MB/s through the relay and a SOCKS5 node
// (microsocks, run as a black box), beside the same work done by talking to
// the node directly. The last benchmark prints relay/direct ratios.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "node/NodeInfo.h"
#include "relay/RelayControl.h"
#include "tests/support/LoopbackSockets.h"

// Passed to posix_spawn so the node inherits this process's environment.
extern char** environ;

namespace {

// 16 MiB per transfer connection. Each Transfer iteration must receive exactly this many bytes or
// the run is skipped.
constexpr size_t kTransferBytes = 16 << 20;

// Loops over recv until n bytes arrived. An end of stream or an error before that returns false,
// with the bytes read so far left in buf.
bool ReadExact(int s, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n) {
        ssize_t r = recv(s, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Reads until the peer closes or an error occurs, returning the byte count. The buffer is static
// and thread_local, so calls do not reallocate and threads do not share it.
size_t Drain(int s) {
    static thread_local char buf[65536];
    size_t total = 0;
    for (;;) {
        ssize_t r = recv(s, buf, sizeof buf, 0);
        if (r <= 0) return total;
        total += size_t(r);
    }
}

// SOCKS5 CONNECT (no authentication) through the proxy on proxyPort.
int Socks5Connect(uint16_t proxyPort, uint16_t targetPort) {
    int s = loopback::Connect(proxyPort);
    if (s < 0) return -1;
    // Greeting and request go separately: some nodes drop bytes that
    // arrive ahead of their answer.
    static const uint8_t greeting[3] = {5, 1, 0};
    uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(targetPort >> 8), uint8_t(targetPort)};
    uint8_t method[2], reply[10];
    // The method answer's second byte must be 0 (no authentication chosen) and the reply's second
    // byte 0 (success). The reply is read as a fixed 10 bytes. Any failure closes the socket and
    // returns -1.
    if (send(s, greeting, sizeof greeting, MSG_NOSIGNAL) != sizeof greeting ||
        !ReadExact(s, method, sizeof method) || method[1] != 0 ||
        send(s, req, sizeof req, MSG_NOSIGNAL) != sizeof req || !ReadExact(s, reply, sizeof reply) ||
        reply[1] != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A target that, per connection, sends `bytes` bytes (0: none) and closes.
class Target {
public:
    // The accept loop starts in the constructor, so the target is serving as soon as it exists.
    explicit Target(size_t bytes) : m_bytes(bytes) {
        m_listener = loopback::Listen(m_port, 1024);
        m_thread = std::thread([this] { Serve(); });
    }
    // shutdown wakes the blocked accept so Serve returns and the join can finish. The listener is
    // closed only after the join.
    ~Target() {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    uint16_t Port() const { return m_port; }

private:
    void Serve() {
        for (;;) {
            int c = accept(m_listener, nullptr, nullptr);
            if (c < 0) return;
            // Each accepted connection gets a detached thread that writes m_bytes from one shared
            // 64 KiB block, then closes. With 0 bytes it closes at once, and a failed send stops
            // it early.
            std::thread([c, n = m_bytes] {
                static const std::vector<char> chunk(65536, 'b');
                size_t left = n;
                while (left) {
                    ssize_t w = send(c, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
                    if (w <= 0) break;
                    left -= size_t(w);
                }
                close(c);
            }).detach();
        }
    }
    size_t m_bytes;
    int m_listener;
    uint16_t m_port;
    std::thread m_thread;
};

// The node and the relay, started once for the whole program.
struct Setup {
    pid_t nodePid = -1;
    uint16_t nodePort = 0;
    uint16_t relayPort = 0;
    bool ok = false;

    // Spawns the node with stdout and stderr sent to /dev/null. It waits up to 100 tries of 20 ms
    // (2 seconds) for the node to accept. It then starts the relay and points it at the node.
    // After the last try the wait simply falls through.
    Setup() {
        nodePort = loopback::FreePort(SOCK_STREAM);
        std::string port = std::to_string(nodePort);
        const char* argv[] = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", port.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;  // the node logs every connection
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&nodePid, argv[0], &quiet, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (rc != 0) {
            nodePid = -1;
            return;
        }
        for (int i = 0; i < 100; ++i) {
            int s = loopback::Connect(nodePort);
            if (s >= 0) {
                close(s);
                break;
            }
            usleep(20 * 1000);
        }
        RelayInit(L".");
        if (!RelayStart(nullptr, nullptr, 0)) return;
        auto* node = new CNodeInfo;  // lives as long as the relay
        node->type = 5;
        node->host = "127.0.0.1";
        node->port = nodePort;
        // ok becomes true only here, when RelaySetCurrentNode returns 1. A failed spawn or
        // RelayStart leaves it false, and every benchmark skips.
        ok = RelaySetCurrentNode(node) == 1;
        relayPort = RelayGetLocalPort();
    }
    // Runs at program exit, since Setup is a function-local static. The relay stops first, then
    // the node is terminated and reaped.
    ~Setup() {
        RelayStop();
        if (nodePid > 0) {
            kill(nodePid, SIGTERM);
            waitpid(nodePid, nullptr, 0);
        }
    }
};

// Built on first call, so the node and relay start only when a benchmark first asks for them.
Setup& Env() {
    static Setup setup;
    return setup;
}

// Written by the four benchmarks below and read by BM_RelayToDirectRatio, which is registered last
// so it runs after them.
double g_rate[4];  // connect direct, connect relay, transfer direct, transfer relay

// Each iteration is one SOCKS5 connect to a target that closes at once, read to its end. The
// library may call this several times with growing iteration counts, and each call overwrites its
// g_rate slot with iterations over wall seconds.
void Connections(benchmark::State& state, bool viaRelay) {
    if (!Env().ok) return state.SkipWithError("node or relay did not start");
    // One static target serves both the direct and relay runs.
    static Target closer(0);
    uint16_t proxy = viaRelay ? Env().relayPort : Env().nodePort;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int s = Socks5Connect(proxy, closer.Port());
        if (s < 0) return state.SkipWithError("connect failed");
        Drain(s);
        close(s);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    g_rate[viaRelay ? 1 : 0] = double(state.iterations()) / secs;
}

// Rate is total bytes over seconds over 1e6. For example, one 16 MiB transfer (16777216 bytes) in
// 0.1 s gives about 167.8 MB/s. A short transfer skips the run.
void Transfer(benchmark::State& state, bool viaRelay) {
    if (!Env().ok) return state.SkipWithError("node or relay did not start");
    static Target source(kTransferBytes);
    uint16_t proxy = viaRelay ? Env().relayPort : Env().nodePort;
    size_t total = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int s = Socks5Connect(proxy, source.Port());
        if (s < 0) return state.SkipWithError("connect failed");
        size_t got = Drain(s);
        close(s);
        if (got != kTransferBytes) return state.SkipWithError("short transfer");
        total += got;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(int64_t(total));
    g_rate[viaRelay ? 3 : 2] = double(total) / secs / 1e6;
}

void BM_ConnectDirect(benchmark::State& s) { Connections(s, false); }
void BM_ConnectViaRelay(benchmark::State& s) { Connections(s, true); }
void BM_TransferDirect(benchmark::State& s) { Transfer(s, false); }
void BM_TransferViaRelay(benchmark::State& s) { Transfer(s, true); }

// Runs once. A ratio is 0 when its direct rate is 0, as when the direct benchmark was skipped or
// not run.
void BM_RelayToDirectRatio(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(g_rate);
    double connectRatio = g_rate[0] > 0 ? g_rate[1] / g_rate[0] : 0;
    double transferRatio = g_rate[2] > 0 ? g_rate[3] / g_rate[2] : 0;
    state.counters["connect_ratio"] = connectRatio;
    state.counters["transfer_ratio"] = transferRatio;
    std::printf("relay/direct: %.0f vs %.0f connections/s (ratio %.2f), %.1f vs %.1f MB/s (ratio %.2f)\n",
                g_rate[1], g_rate[0], connectRatio, g_rate[3], g_rate[2], transferRatio);
}

// Real time is measured because the work happens in other threads and processes; each runs at
// least one second.
BENCHMARK(BM_ConnectDirect)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ConnectViaRelay)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TransferDirect)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TransferViaRelay)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RelayToDirectRatio)->Iterations(1);

}  // namespace
