/*
 * Runs a loopback HTTP proxy that carries each client's request to a relay as a SOCKS5 CONNECT and
 * then copies bytes both ways. Start binds the listening socket and creates a stop eventfd.
 * AcceptLoop waits on both, and hands each accepted socket through ServeClient to a parked thread.
 * That thread runs Serve in order: it reads the head, parses it, talks to the relay, sends the
 * first bytes and pumps through two Flow objects. Every blocking wait also polls the stop eventfd,
 * so one write to it in Stop ends the accept loop and every client. The free functions at the end
 * drive one process-wide front and switch the desktop proxy setting, with g_switchMutex allowing
 * one switch at a time.
 */
#include "netcontrol/HttpProxyFront.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "foundation/Deployment.h"
#include "foundation/Settings.h"
#include "foundation/Socks5Codec.h"
#include "foundation/TextHelpers.h"
#include "foundation/ThreadGuard.h"
#include "netcontrol/HttpProxyRequest.h"
#include "platform/network/RecvExact.h"
#include "platform/process/CrashSignals.h"

namespace {

using Clock = std::chrono::steady_clock;

// Capacity of one direction: the size of the copy-mode buffer, and the most one splice moves into
// a pipe.
constexpr size_t kPumpBuffer = 64 * 1024;
constexpr int kAnswerTimeoutMs = 5000;  // our own short answers
// Together with kDrainBytes this bounds the drain after an error answer to 1 s or 256 KiB,
// whichever ends first.
constexpr int kDrainTimeoutMs = 1000;   // unread request bytes after an error answer
constexpr size_t kDrainBytes = 256 * 1024;

// Rounds up, so a deadline 0.3 ms away gives 1 ms rather than 0, which would make poll return at
// once and spin. A past deadline gives 0, and huge spans are clamped to 2^30 so they fit poll's
// int timeout.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

enum class Wait { kReady, kTimedOut, kStopped };

// Waits for `events` on fd until the deadline (a poll failure counts as Stop).
Wait WaitFor(int fd, short events, int stopFd, Clock::time_point deadline) {
    // The stop descriptor is polled alongside fd, so any wait ends as soon as Stop writes to it.
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        int r = poll(p, 2, MsLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        // Stop is checked before readiness, so traffic on fd never hides a stop that arrived in
        // the same poll.
        if (r < 0 || p[1].revents) return Wait::kStopped;
        // A zero result before the deadline (clock granularity) loops to poll the remainder
        // instead of reporting a timeout early.
        if (r == 0 && Clock::now() >= deadline) return Wait::kTimedOut;
        if (r > 0) return Wait::kReady;
    }
}

// Writes all of data on a non-blocking socket, waiting for POLLOUT whenever the kernel buffer is
// full. It returns false on timeout, stop, or any other send error. An empty send returns true at
// once. MSG_NOSIGNAL makes a vanished peer an EPIPE error rather than a SIGPIPE.
bool SendAll(int fd, const char* data, size_t size, int stopFd, Clock::time_point deadline) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitFor(fd, POLLOUT, stopFd, deadline) != Wait::kReady) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Adapts the argument order for platform::RecvExact; true only when every one of the size bytes
// arrived before the deadline or stop.
bool RecvExact(int fd, uint8_t* data, size_t size, int stopFd, Clock::time_point deadline) {
    return platform::RecvExact(fd, data, size, deadline, stopFd) == platform::RecvEnd::kDone;
}

// Our own answer, then the rest of the request read and dropped for a
// moment, so that closing with unread bytes does not reset the connection
// before the client has read the answer.
void Answer(int fd, int status, int stopFd) {
    // If the answer itself cannot be sent, there is nothing to protect, so no drain follows.
    std::string text = BuildStatusResponse(status);
    if (!SendAll(fd, text.data(), text.size(), stopFd,
                 Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs)))
        return;
    // Half-closing sends the end of the answer while the socket can still read what the client
    // keeps sending.
    shutdown(fd, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
    char buf[16384];
    size_t drained = 0;
    // Draining ends after 256 KiB, 1 s, a stop, the client's EOF or a hard error; EINTR and EAGAIN
    // just wait again.
    while (drained < kDrainBytes && WaitFor(fd, POLLIN, stopFd, deadline) == Wait::kReady) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
        if (n > 0) drained += static_cast<size_t>(n);
    }
}

// Accepts only numeric literals, so no name lookup happens. It tries IPv4 first, then IPv6 ("::1"
// fails the first and passes the second). Zeroing *out first leaves flow info and scope id at 0.
// The port is stored in network order.
bool ParseNumericAddress(const std::string& text, uint16_t port, sockaddr_storage* out, socklen_t* length) {
    *out = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *length = sizeof *v6;
        return true;
    }
    return false;
}

bool IsLoopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
    return a.ss_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

// The address is taken by value so its port can be overwritten for each candidate. The socket is
// non-blocking so accept4 after poll cannot block. SO_REUSEADDR lets a restart bind while old
// connections linger. On failure the socket is closed and -1 returned, so Start can try the next
// port.
int ListenOn(sockaddr_storage addr, socklen_t length, uint16_t port) {
    if (addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(addr).sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(port);
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One direction of a connection: bytes read from `from` wait until `to`
// takes them, in a pipe (splice: the bytes never enter user space) or, when
// no pipe could be had, in a buffer.
struct Flow {
    // Neither descriptor is owned; a Flow closes only its own pipe.
    int from, to;
    std::unique_ptr<char[]> buf;  // copy mode only
    int pipe[2] = {-1, -1};       // splice mode: read end, write end
    // Copy mode holds pending bytes in buf[off, len). Splice mode counts the bytes sitting in the
    // pipe in len and leaves off at 0.
    size_t len = 0, off = 0;      // bytes held (splice mode: len only)
    bool eof = false;             // `from` has ended its sending
    bool shut = false;            // and `to` has been told so, every byte delivered
    bool failed = false;

    Flow(int f, int t) : from(f), to(t) {
        // If no pipe can be created, this direction falls back to the heap copy buffer; the other
        // Flow decides for itself.
        if (pipe2(pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            pipe[0] = pipe[1] = -1;
            buf.reset(new char[kPumpBuffer]);
        }
    }
    ~Flow() {
        if (pipe[0] >= 0) {
            close(pipe[0]);
            close(pipe[1]);
        }
    }
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

    ssize_t In() {
        // Reads at most the free room, kPumpBuffer - len; in splice mode len is 0 whenever a read
        // is wanted, so the full 64 KiB.
        if (pipe[0] < 0) return recv(from, buf.get() + len, kPumpBuffer - len, 0);
        return splice(from, nullptr, pipe[1], nullptr, kPumpBuffer - len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    }
    ssize_t Out() {
        // Copy mode sends buf[off, len); splice mode drains up to len bytes from the pipe's read
        // end into `to`.
        if (pipe[0] < 0) return send(to, buf.get() + off, len - off, MSG_NOSIGNAL);
        return splice(pipe[0], nullptr, to, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    }

    // Reads and writes until neither can go on; true when bytes moved.
    bool Move() {
        // Each pass reads, then writes what it holds, so bytes read are forwarded in the same
        // pass. The loop ends on a pass that moves nothing, and a hard error sets failed at once.
        bool moved = false;
        for (;;) {
            bool step = false;
            if (WantsRead()) {
                ssize_t n = In();
                if (n > 0) {
                    len += static_cast<size_t>(n);
                    step = true;
                } else if (n == 0) {
                    // EOF stops further reads through WantsRead; the shutdown waits below until
                    // every held byte is out.
                    eof = true;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    failed = true;
                    return moved;
                }
            }
            // In splice mode off stays 0, so this is true exactly when the pipe holds bytes.
            if (off < len) {
                ssize_t n = Out();
                if (n > 0) {
                    if (pipe[0] < 0)
                        off += static_cast<size_t>(n);
                    else
                        len -= static_cast<size_t>(n);
                    step = true;
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    failed = true;
                    return moved;
                }
            }
            // Once all is written, both indices return to 0 so the copy buffer refills from its
            // start. For example, len 65536 and off 65536 become 0 and 0, and WantsRead is true
            // again.
            if (off == len) off = len = 0;
            // The half-close is passed on only after the last held byte is delivered, and only
            // once.
            if (eof && len == 0 && !shut) {
                shutdown(to, SHUT_WR);
                shut = true;
            }
            if (!step) return moved;
            moved = true;
        }
    }
    // A pipe holding bytes may be full although it holds less than its
    // size (partly filled pages): it is refilled only once empty, so that
    // a read that cannot go on is never polled for.
    bool WantsRead() const { return !eof && (pipe[0] < 0 ? len < kPumpBuffer : len == 0); }
    bool WantsWrite() const { return off < len; }
};

// Owned copy set by SetSystemProxyOptions; null means the desktop defaults below are used.
platform::GnomeSystemProxy::Options* g_proxyOptions = nullptr;  // guarded by g_proxyMutex
std::mutex g_proxyMutex;
std::mutex g_switchMutex;  // one change or restore of the setting at a time

// Builds a fresh object on every call from the current options, copied under g_proxyMutex, so a
// later SetSystemProxyOptions takes effect at the next switch.
platform::GnomeSystemProxy SystemProxy() {
    std::lock_guard<std::mutex> lock(g_proxyMutex);
    if (g_proxyOptions) return platform::GnomeSystemProxy(*g_proxyOptions);
    // The program folder's: the one larkmoor-connect --folder names, not
    // always the one beside the program.
    return platform::GnomeSystemProxy(platform::GnomeSystemProxy::DesktopOptions(
        WideToUtf8String(std::wstring_view(GetAppFolder())) + "/config/system-proxy.saved"));
}

}  // namespace

// Stops and joins every thread so none touches a destroyed front.
CHttpProxyFront::~CHttpProxyFront() { Stop(); }

int CHttpProxyFront::Start(const std::string& relayAddress, uint16_t relayPort,
                           const std::string& listenAddress, uint16_t listenPort, const Limits& limits) {
    // Holding mutex_ makes Start and Stop exclusive; a second Start while running returns 0 and
    // keeps the first settings.
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return 0;
    sockaddr_storage listenAddr{};
    socklen_t listenLength = 0;
    // Rejects a relay port of 0, non-numeric addresses, a listen address off loopback, fewer than
    // 1 client, and a head limit under 64 bytes.
    if (relayPort == 0 || !ParseNumericAddress(relayAddress, relayPort, &relay_, &relayLength_) ||
        !ParseNumericAddress(listenAddress, 0, &listenAddr, &listenLength) || !IsLoopback(listenAddr) ||
        limits.maxClients < 1 || limits.maxHeadBytes < 64)
        return kBadArgument;
    int fd = -1;
    if (listenPort != 0) {
        fd = ListenOn(listenAddr, listenLength, listenPort);
    } else {
        // Port 0 tries 18666, 18667 and so on, up to 100 ports, and keeps the first that binds.
        for (int i = 0; i < kPortCandidates && fd < 0; ++i)
            fd = ListenOn(listenAddr, listenLength, static_cast<uint16_t>(kFirstPort + i));
    }
    if (fd < 0) return kCannotListen;
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // Reads the bound port back from the socket, and Port() reports it.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                             : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    // Created after listening; if it fails, the listen socket is closed so a failed Start leaves
    // nothing open.
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        close(fd);
        return kCannotListen;
    }
    // Fields are set before the threads start, so AcceptLoop and the client threads see them.
    limits_ = limits;
    listenFd_ = fd;
    running_ = true;
    clientThreads_.Start();
    acceptThread_ = std::thread(&CHttpProxyFront::AcceptLoop, this);
    return 0;
}

void CHttpProxyFront::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    // The eventfd is never read, so after this write it stays readable and every present and
    // future poll on it sees the stop.
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    // The accept thread is joined first so no new client is handed over while the client threads
    // are stopped.
    acceptThread_.join();
    // Every client sees the stop and ends; the parked threads end with them.
    clientThreads_.Stop(true);
    // The descriptors are closed only after every thread that polls them has ended.
    close(listenFd_);
    close(stopFd_);
    listenFd_ = stopFd_ = -1;
    port_ = 0;
    running_ = false;
}

namespace {

// Carries the front and socket through the void* that the parked threads pass. ServeClient deletes
// it, or AcceptLoop does if the handoff fails.
struct ClientStart {
    CHttpProxyFront* front;
    int fd;
};

}  // namespace

// Frees the handoff before serving, runs Serve under RunGuarded and closes the client socket.
// clients_ is decremented last, so the slot frees only after the socket is closed.
void CHttpProxyFront::ServeClient(void* start) {
    auto* c = static_cast<ClientStart*>(start);
    CHttpProxyFront* front = c->front;
    int fd = c->fd;
    delete c;
    RunGuarded("proxy front connection", [&] { front->Serve(fd); });
    close(fd);
    --front->clients_;
}

void CHttpProxyFront::AcceptLoop() {
    platform::ScopedAltSignalStack altStack;
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // Waits with no timeout; only a connection or the stop eventfd wakes it.
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents) return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: give running clients a moment to end
            // instead of spinning on the pending connection.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                poll(&p[1], 1, 100);
            continue;
        }
        // Over the limit, the client gets one non-blocking 503 attempt and is closed at once. Only
        // this thread increments clients_, so the count cannot overshoot.
        if (clients_.load() >= limits_.maxClients) {
            std::string text = BuildStatusResponse(503);
            (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        // Counted before the handoff so the decrement in ServeClient or below balances it.
        ++clients_;
        auto* start = new ClientStart{this, fd};
        if (!clientThreads_.Run(&CHttpProxyFront::ServeClient, start)) {
            delete start;
            --clients_;
            close(fd);
        }
    }
}

void CHttpProxyFront::Serve(int fd) {
    // The head, with whatever the client sent after it.
    std::string in;
    in.reserve(4096);
    // scanned is where FindHeadEnd resumes, 3 bytes back from the end, so a terminator split
    // across reads is still found. For example, a read ending "\r\n\r" followed by one starting
    // "\n" is caught.
    size_t headEnd = 0, scanned = 0;
    auto headDeadline = Clock::now() + std::chrono::milliseconds(limits_.headTimeoutMs);
    char chunk[16384];
    while (headEnd == 0) {
        // Reads are capped at maxHeadBytes - in.size(), so in never grows past the limit; once
        // full without a head end, the answer is 431.
        if (in.size() >= limits_.maxHeadBytes) return Answer(fd, 431, stopFd_);
        ssize_t n = recv(fd, chunk, std::min(sizeof chunk, limits_.maxHeadBytes - in.size()), 0);
        if (n > 0) {
            in.append(chunk, static_cast<size_t>(n));
            headEnd = FindHeadEnd(in.data(), in.size(), scanned);
            scanned = in.size() > 3 ? in.size() - 3 : 0;
        } else if (n == 0) {
            // The client closed before finishing its head, so nothing is answered.
            return;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Wait w = WaitFor(fd, POLLIN, stopFd_, headDeadline);
            if (w == Wait::kTimedOut) return Answer(fd, 408, stopFd_);
            if (w == Wait::kStopped) return;
        } else if (errno != EINTR) {
            return;
        }
    }
    if (headEnd > limits_.maxHeadBytes) return Answer(fd, 431, stopFd_);

    HttpRequestHead head;
    ProxyTarget target;
    if (!ParseRequestHead(std::string_view(in.data(), headEnd), &head)) return Answer(fd, 400, stopFd_);
    if (int status = ResolveProxyTarget(head, &target)) return Answer(fd, status, stopFd_);
    // BuildSocks5Connect returns an empty vector when the host cannot be encoded, and that becomes
    // a 400 below.
    std::vector<uint8_t> socks = BuildSocks5Connect(target.host, target.port);
    if (socks.empty()) return Answer(fd, 400, stopFd_);

    // The relay: SOCKS greeting and CONNECT in one write (it reads them in
    // order), then its two answers.
    auto deadline = Clock::now() + std::chrono::milliseconds(limits_.idleTimeoutMs);
    // The idle timeout also bounds the whole relay setup: connect, greeting and CONNECT reply.
    int relay = socket(relay_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (relay < 0) return Answer(fd, 502, stopFd_);
    // Closes the relay socket on every return from here on.
    struct RelayCloser {
        int fd;
        ~RelayCloser() { close(fd); }
    } closer{relay};
    // A non-blocking connect reports EINPROGRESS; writability and then SO_ERROR give its real
    // outcome.
    if (connect(relay, reinterpret_cast<const sockaddr*>(&relay_), relayLength_) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (errno != EINPROGRESS || WaitFor(relay, POLLOUT, stopFd_, deadline) != Wait::kReady ||
            getsockopt(relay, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return Answer(fd, 502, stopFd_);
    }
    // The reply is read in steps so each length is known before it is read. First comes the 2-byte
    // method answer, which must be "no auth". Next is the 4-byte reply head, which must be success
    // with a known address type. Then one more byte, then the rest as MessageLength gives it. Per
    // SOCKS5 an IPv4 reply is 10 bytes, so the last read takes 5.
    uint8_t reply[socks5::kMaxMessage];
    if (!SendAll(relay, reinterpret_cast<const char*>(socks.data()), socks.size(), stopFd_, deadline) ||
        !RecvExact(relay, reply, 2, stopFd_, deadline) || reply[0] != socks5::kVersion ||
        reply[1] != socks5::kMethodNone || !RecvExact(relay, reply, 4, stopFd_, deadline) ||
        reply[0] != socks5::kVersion || reply[1] != socks5::kReplySucceeded ||
        socks5::AddressLength(reply[3], 0) == 0 || !RecvExact(relay, reply + 4, 1, stopFd_, deadline) ||
        !RecvExact(relay, reply + 5, socks5::MessageLength(reply) - 5, stopFd_, deadline))
        return Answer(fd, 502, stopFd_);

    std::string first;
    // A tunnel answers the client itself and forwards only the bytes the client sent after its
    // head. A plain request forwards the rewritten head followed by any body bytes already read.
    if (target.tunnel) {
        static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (!SendAll(fd, kEstablished, sizeof kEstablished - 1, stopFd_, deadline)) return;
    } else {
        first = BuildOriginHead(head, target);
    }
    first.append(in, headEnd, std::string::npos);
    // Swapping with an empty string frees the head buffer before the long-lived pump starts.
    std::string().swap(in);
    if (!SendAll(relay, first.data(), first.size(), stopFd_, deadline)) return;
    std::string().swap(first);

    // up carries client to relay, down carries relay to client; each has its own buffer or pipe.
    Flow up(fd, relay);
    Flow down(relay, fd);
    auto idle = std::chrono::milliseconds(limits_.idleTimeoutMs);
    deadline = Clock::now() + idle;
    for (;;) {
        bool moved = up.Move();
        // down.Move() is written first so it always runs; `moved || down.Move()` would skip it
        // whenever up moved.
        moved = down.Move() || moved;
        if (up.failed || down.failed) return;
        // A forwarded http request is done once the server's answer is
        // delivered; a tunnel once both sides have finished.
        if (down.shut && (up.shut || !target.tunnel)) return;
        if (moved) deadline = Clock::now() + idle;
        // A socket with nothing wanted gets events 0, but poll still reports its errors and
        // hang-ups, which the check below handles.
        pollfd p[3] = {
            {fd, static_cast<short>((up.WantsRead() ? POLLIN : 0) | (down.WantsWrite() ? POLLOUT : 0)), 0},
            {relay, static_cast<short>((down.WantsRead() ? POLLIN : 0) | (up.WantsWrite() ? POLLOUT : 0)), 0},
            {stopFd_, POLLIN, 0}};
        int r = poll(p, 3, MsLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        // A zero result means the idle deadline passed without a byte moving.
        if (r <= 0 || p[2].revents) return;
        // An error, or a hang-up on a socket we wait nothing from, ends it;
        // otherwise poll would report it again at once.
        for (int i = 0; i < 2; ++i)
            if ((p[i].revents & POLLERR) || ((p[i].revents & POLLHUP) && p[i].events == 0)) return;
    }
}

CHttpProxyFront& GetHttpProxyFront() {
    // Never destroyed, so Stop is not run during static teardown at exit.
    static CHttpProxyFront* front = new CHttpProxyFront;  // lives as long as the process
    return *front;
}

int start_privoxy(int socksVersion, const char* relayAddress, int relayPort, int, int,
                  const char* listenAddress, int listenPort, const char*) {
    // Ranges are checked on the int arguments before narrowing to uint16_t, so 70000 is refused
    // rather than wrapped.
    if (socksVersion != 5 || !relayAddress || !listenAddress || relayPort < 1 || relayPort > 65535 ||
        listenPort < 0 || listenPort > 65535)
        return CHttpProxyFront::kBadArgument;
    CHttpProxyFront& front = GetHttpProxyFront();
    // When the front already runs, this returns 0 without the restore check below.
    if (front.IsRunning()) return 0;
    int result = front.Start(relayAddress, static_cast<uint16_t>(relayPort), listenAddress,
                             static_cast<uint16_t>(listenPort));
    // A run that ended with the proxy switched on left its record behind.
    std::lock_guard<std::mutex> lock(g_switchMutex);
    platform::GnomeSystemProxy proxy = SystemProxy();
    if (proxy.HasRecord()) proxy.Restore();
    return result;
}

int is_privoxy_started() { return GetHttpProxyFront().IsRunning() ? 1 : 0; }

int ChangeSystemProxy(int skipDomestic) {
    CHttpProxyFront& front = GetHttpProxyFront();
    if (!front.IsRunning()) return 0;
    std::vector<std::string> direct;
    // Splits the deployment's comma list, trims spaces and drops empty items. For example, " a.cn,
    // ,b.cn," yields {"a.cn", "b.cn"}.
    if (skipDomestic == 1) {
        std::string patterns = CDeployment::GetInstance().Get(deployment::kDirectSitePatterns);
        size_t pos = 0;
        // `<=` lets a trailing comma produce one last empty item, which is dropped before the
        // break.
        while (pos <= patterns.size()) {
            size_t comma = patterns.find(',', pos);
            std::string p =
                patterns.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            p.erase(0, p.find_first_not_of(' '));
            // For an all-space item the first erase already emptied it; npos + 1 wraps to 0, so
            // this erase is harmless.
            p.erase(p.find_last_not_of(' ') + 1);
            if (!p.empty()) direct.push_back(p);
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    std::lock_guard<std::mutex> lock(g_switchMutex);
    // The switch is made under g_switchMutex, so it cannot interleave with a restore.
    return SystemProxy().Apply("127.0.0.1", front.Port(), direct) ? 1 : 0;
}

int RemoveSystemProxy() {
    std::lock_guard<std::mutex> lock(g_switchMutex);
    return SystemProxy().Restore() ? 1 : 0;
}

void SetSystemProxyOptions(const platform::GnomeSystemProxy::Options& options) {
    // Replaces the owned copy; SystemProxy copies it again under the same mutex for each use.
    std::lock_guard<std::mutex> lock(g_proxyMutex);
    delete g_proxyOptions;
    g_proxyOptions = new platform::GnomeSystemProxy::Options(options);
}
