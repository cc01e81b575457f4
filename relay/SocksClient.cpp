/*
 * Serves the local side of a relay client. Run reads the first byte from the local socket and
 * chooses SOCKS5 (greeting, optional username/password check, then the request), SOCKS4/4a, or the
 * other-protocol hook, and then hands control to the subclass's Relay. The request parsers store
 * the command, the address type, the destination host as text and the port in host order in member
 * fields, then call HandleConnect, the BIND handlers or HandleUdpAssociate. ConnectServer opens
 * the upstream socket to the node taken by SetNode and updates that node's attempt, failure and
 * latency counters.
 */
#include "relay/SocksClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/Socks5Codec.h"
#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"
#include "platform/network/RecvExact.h"
#include "relay/HostCache.h"
#include "relay/RelayControl.h"

namespace {

// Seconds allowed for local handshake reads and for every exact-read and send helper below,
// including RecvServer and SendServer on the upstream socket.
constexpr int kLocalTimeout = 5;
// Per-byte limit of ReadServerByte on the upstream socket.
constexpr int kServerByteTimeout = 10;
// Bound on each connect attempt in ConnectServer when nonBlocking is set.
constexpr int kConnectTimeout = 10;
// How long a BIND listener waits for the named host to connect back.
constexpr int kBindWaitSeconds = 120;
// Cap for copied credentials and for zero-terminated SOCKS4 fields.
constexpr size_t kMaxField = 255;

// A null text gives an empty string. strnlen stops at 255 bytes, so longer or unterminated input
// is cut: a 300-byte user keeps only its first 255 bytes.
std::string CopyField(const char* text) {
    if (!text) return std::string();
    return std::string(text, strnlen(text, kMaxField));
}

}  // namespace

CSocksClient::CSocksClient(int localSocket, const char* user, const char* password)
    : m_localSocket(localSocket), m_localUser(CopyField(user)), m_localPassword(CopyField(password)) {}

// CloseSocket skips -1, so sockets that were never opened are left alone.
CSocksClient::~CSocksClient() {
    CloseSocket(m_localSocket);
    CloseSocket(m_upstreamSocket);
    CloseSocket(m_udpSocket);
}

void CSocksClient::SetTestTargets(const std::wstring& testHost, const std::wstring& testDnsServer) {
    m_testHost = testHost;
    m_testDnsServer = testDnsServer;
}

// ReadByte returns 1 when a byte arrived, so callers treat the result as a boolean.
int CSocksClient::ReadLocalByte(int& value) { return ReadByte(m_localSocket, value, kLocalTimeout); }
int CSocksClient::ReadServerByte(int& value) { return ReadByte(m_upstreamSocket, value, kServerByteTimeout); }
// The count read or -1; callers compare it with length, so a short read counts as a failure too.
int CSocksClient::RecvLocal(void* buffer, int length) {
    return RecvExactWithTimeout(m_localSocket, buffer, length, kLocalTimeout);
}
int CSocksClient::RecvServer(void* buffer, int length) {
    return RecvExactWithTimeout(m_upstreamSocket, buffer, length, kLocalTimeout);
}
int CSocksClient::SendLocal(const void* data, int length) {
    return SendWithTimeout(m_localSocket, data, length, kLocalTimeout);
}
int CSocksClient::SendServer(const void* data, int length) {
    return SendWithTimeout(m_upstreamSocket, data, length, kLocalTimeout);
}

// Returns 1 only when all n bytes went out and 0 otherwise, so the result can stand directly as a
// handshake step's result.
int CSocksClient::SendSocks5Reply(uint8_t code, uint32_t addr, uint16_t port) {
    uint8_t reply[socks5::kMinMessage];
    size_t n = socks5::PutHead(reply, code);
    n += socks5::PutIPv4(reply + n, &addr, &port);
    return SendLocal(reply, int(n)) == int(n);
}

int CSocksClient::SendSocks4Reply(uint8_t code, uint32_t addr, uint16_t port) {
    // Port and address are copied byte for byte, so callers must already pass them in network
    // order.
    uint8_t reply[8] = {0, code};
    std::memcpy(reply + 2, &port, 2);
    std::memcpy(reply + 4, &addr, 4);
    return SendLocal(reply, sizeof reply) == int(sizeof reply);
}

int CSocksClient::Run() {
    SetNoDelay(m_localSocket);
    int version = 0;
    // With no byte within 5 s, gotByte is false, and only the hook or Relay can follow; the hook
    // is then given 0.
    bool gotByte = ReadLocalByte(version) != 0;
    if (gotByte && version == socks5::kVersion) {
        m_version = socks5::kVersion;
        // Each step reads the next bytes of the stream, so they must run in this order; any step
        // returning 0 ends the connection before Relay.
        if (!Socks5Greeting() || !Socks5Auth() || !Socks5Request()) return 0;
        return Relay();
    }
    if (gotByte && version == 4) {
        m_version = 4;
        if (!Socks4Request()) return 0;
        return Relay();
    }
    // A hook result of 0 or 1 is final. Any other result falls through to Relay, as does every
    // client whose hook flag is 0.
    if (m_otherProtocolHook) {
        int r = OnOtherProtocol(gotByte ? version : 0);
        if (r == 0) return 0;
        if (r == 1) return 1;
    }
    return Relay();
}

int CSocksClient::Socks5Greeting() {
    // Only SOCKS5 clients have a greeting; for others this step passes.
    if (m_version != socks5::kVersion) return 1;
    static const uint8_t kNoMethod[2] = {socks5::kVersion, socks5::kMethodRefused};
    int count = 0;
    if (!ReadLocalByte(count)) return 0;
    // An empty method list cannot match, so the refusal is sent and the connection ends.
    if (count == 0) {
        SendLocal(kNoMethod, 2);
        return 0;
    }
    bool offeredNone = false, offeredUserPass = false;
    // Every offered method is read, even after a match, so that the next read starts at the
    // request.
    for (int i = 0; i < count; ++i) {
        int method = 0;
        if (!ReadLocalByte(method)) return 0;
        if (method == socks5::kMethodNone) offeredNone = true;
        if (method == socks5::kMethodUserPassword) offeredUserPass = true;
    }
    uint8_t chosen;
    // With local credentials set, only username/password is accepted, even if the client also
    // offers no authentication. Without them, only the no-authentication method is accepted.
    if (HasLocalCredentials()) {
        if (!offeredUserPass) {
            SendLocal(kNoMethod, 2);
            return 0;
        }
        chosen = socks5::kMethodUserPassword;
    } else {
        if (!offeredNone) {
            SendLocal(kNoMethod, 2);
            return 0;
        }
        chosen = socks5::kMethodNone;
    }
    uint8_t reply[2] = {socks5::kVersion, chosen};
    return SendLocal(reply, 2) == 2;
}

int CSocksClient::Socks5Auth() {
    // Passes with 1 unless the greeting chose username/password.
    if (!HasLocalCredentials()) return 1;
    int ver = 0, ulen = 0, plen = 0;
    if (!ReadLocalByte(ver) || ver != socks5::kAuthVersion) return 0;
    // A zero-length user or password ends the connection without a reply.
    if (!ReadLocalByte(ulen) || ulen == 0) return 0;
    char user[socks5::kMaxAuthField], password[socks5::kMaxAuthField];
    if (RecvLocal(user, ulen) != ulen) return 0;
    if (!ReadLocalByte(plen) || plen == 0) return 0;
    if (RecvLocal(password, plen) != plen) return 0;
    int ok = CheckCredentials(std::string(user, ulen), std::string(password, plen));
    uint8_t reply[socks5::kAuthReplyLength] = {socks5::kAuthVersion,
                                               ok ? socks5::kAuthSucceeded : socks5::kAuthFailed};
    // The client is told the result either way; a failed check returns 0 after that reply.
    return SendLocal(reply, 2) == 2 ? ok : 0;
}

int CSocksClient::CheckCredentials(const std::string& user, const std::string& password) {
    // With no local credentials, any pair passes. Otherwise both stored fields must be non-empty
    // and equal to the given ones, so a relay with only a user set accepts no login.
    if (!HasLocalCredentials()) return 1;
    return !m_localUser.empty() && m_localUser == user && !m_localPassword.empty() &&
           m_localPassword == password;
}

int CSocksClient::Socks5Request() {
    int ver = 0, cmd = 0, rsv = 0, atyp = 0;
    if (!ReadLocalByte(ver)) return 0;
    // Version 4 is accepted here too and is recorded in m_version.
    if (ver != socks5::kVersion && ver != 4) return 0;
    m_version = uint8_t(ver);
    // Command, reserved byte and address type in one read; which of them
    // is missing still chooses the reply.
    uint8_t head[3];
    size_t got = 0;
    // got reports the bytes read even when the read stops early. For example, if only the command
    // and reserved bytes arrive, got is 2 and the reply is address type not supported.
    platform::RecvExact(m_localSocket, head, sizeof head,
                        platform::RecvClock::now() + std::chrono::seconds(kLocalTimeout), -1, &got);
    if (got < 1) return SendSocks5Reply(socks5::kReplyCommandNotSupported, 0, 0), 0;
    if (got < 2) return SendSocks5Reply(socks5::kReplyGeneralFailure, 0, 0), 0;
    if (got < 3) return SendSocks5Reply(socks5::kReplyAddressTypeNotSupported, 0, 0), 0;
    cmd = head[0];
    rsv = head[1];
    atyp = head[2];
    // An unknown command ends the connection without a reply.
    if (cmd != socks5::kCmdConnect && cmd != socks5::kCmdBind && cmd != socks5::kCmdUdpAssociate) return 0;

    std::string host;
    uint8_t portBytes[2];
    if (atyp == socks5::kAtypIPv4) {
        uint8_t buf[6];
        // The 4 address bytes and the 2 port bytes are read together.
        if (RecvLocal(buf, 6) != 6) return 0;
        uint32_t addr;
        std::memcpy(&addr, buf, 4);
        std::memcpy(portBytes, buf + 4, 2);
        // For CONNECT, an all-zero address or a zero port is rejected; BIND and UDP ASSOCIATE may
        // carry them.
        if (cmd == socks5::kCmdConnect && (addr == 0 || (portBytes[0] == 0 && portBytes[1] == 0))) return 0;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr, text, sizeof text);
        host = text;
    } else if (atyp == socks5::kAtypDomain) {
        int len = 0;
        // A length byte of 1..255 fits name[256]; the name is followed by the 2-byte port.
        if (!ReadLocalByte(len) || len == 0) return 0;
        char name[256];
        if (RecvLocal(name, len) != len) return 0;
        if (RecvLocal(portBytes, 2) != 2) return 0;
        host.assign(name, len);
    } else {
        SendSocks5Reply(socks5::kReplyAddressTypeNotSupported, 0, 0);
        return 0;
    }
    m_command = uint8_t(cmd);
    m_reserved = uint8_t(rsv);
    m_addressType = uint8_t(atyp);
    // For UDP ASSOCIATE, the address just read is not stored, so the destination fields keep their
    // earlier values.
    if (cmd != socks5::kCmdUdpAssociate) {
        // Big-endian: the bytes 0x1F 0x90 give 8080.
        m_destPort = uint16_t(portBytes[0] << 8 | portBytes[1]);
        m_destHost = host;
    }
    if (cmd == socks5::kCmdConnect) return HandleConnect();
    if (cmd == socks5::kCmdBind) return HandleBind();
    return HandleUdpAssociate();
}

bool CSocksClient::ReadZeroTerminated(std::string& out) {
    out.clear();
    for (size_t i = 0; i < kMaxField; ++i) {
        int c = 0;
        if (!ReadLocalByte(c)) return false;
        if (c == 0) return true;
        out.push_back(char(c));
    }
    // The terminator must be among the 255 bytes read, so only fields of at most 254 bytes pass.
    return false;
}

int CSocksClient::Socks4Request() {
    int cd = 0;
    // The version byte was already taken by Run. A command of 1 leads to connect and 2 to bind;
    // any other command ends the connection without a reply.
    if (!ReadLocalByte(cd)) return SendSocks4Reply(0x5B, 0, 0), 0;
    if (cd != 1 && cd != 2) return 0;
    m_command = uint8_t(cd);
    m_addressType = socks5::kAtypIPv4;
    uint8_t buf[6];
    // Two big-endian port bytes come first, then the 4 address bytes.
    if (RecvLocal(buf, 6) != 6) return 0;
    // SOCKS4a: 0.0.0.x names the host after the user id.
    if (buf[2] == 0 && buf[3] == 0 && buf[4] == 0 && buf[5] != 0) m_addressType = socks5::kAtypDomain;
    uint32_t addr;
    std::memcpy(&addr, buf + 2, 4);
    uint16_t port = uint16_t(buf[0] << 8 | buf[1]);
    if (addr == 0 || port == 0) return 0;
    std::string userId, name;
    // The user id is read only to reach the next field; it is not checked.
    if (!ReadZeroTerminated(userId)) return SendSocks4Reply(0x5B, 0, 0), 0;
    if (m_addressType == socks5::kAtypDomain && !ReadZeroTerminated(name))
        return SendSocks4Reply(0x5B, 0, 0), 0;
    // SOCKS4 carries no password: with local credentials set it would be a
    // way around them.
    if (HasLocalCredentials()) return SendSocks4Reply(0x5B, 0, 0), 0;
    m_destPort = port;
    if (m_addressType == socks5::kAtypDomain) {
        m_destHost = name;
    } else {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr, text, sizeof text);
        m_destHost = text;
    }
    return cd == 1 ? HandleConnect() : HandleBind4();
}

int CSocksClient::HandleConnect() {
    in_addr dest{};
    if (inet_pton(AF_INET, m_destHost.c_str(), &dest) == 1 && dest.s_addr == htonl(INADDR_LOOPBACK) &&
        m_destPort == RelayGetUdpgwPort()) {
        // Set before AnswerUdpgw, so IsUdpgw already reports it during that call.
        m_udpgw = 1;
        return AnswerUdpgw();
    }
    return ConnectAndAnswer();
}

int CSocksClient::HandleBind() { return HandleBindCommon(false); }
int CSocksClient::HandleBind4() { return HandleBindCommon(true); }

// Opens a listener on a system-chosen port and tells the client that address in the first reply.
// It then waits for the named host and sends a second reply with the peer's address, and the
// accepted socket becomes the upstream socket.
int CSocksClient::HandleBindCommon(bool socks4) {
    auto fail = [&](int sock) {
        if (sock != -1) close(sock);
        if (socks4)
            SendSocks4Reply(0x5B, 0, 0);
        else
            SendSocks5Reply(socks5::kReplyGeneralFailure, 0, 0);
        return 0;
    };
    auto answer = [&](const sockaddr_in& a) {
        return socks4 ? SendSocks4Reply(0x5A, a.sin_addr.s_addr, a.sin_port)
                      : SendSocks5Reply(socks5::kReplySucceeded, a.sin_addr.s_addr, a.sin_port);
    };
    // Only the host the client named may connect back; anyone else who
    // finds the port is turned away.
    sockaddr_in expected{};
    // The destination is resolved before anything is opened; failing to resolve it sends the
    // failure reply.
    if (!ResolveSockAddr(expected, m_destHost, m_destPort)) return fail(-1);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail(-1);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port 0 lets the system pick the port; the backlog is 1.
    if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(listener, 1) != 0)
        return fail(listener);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    // If the first reply cannot be sent, the listener is dropped and no second reply follows.
    if (!answer(bound)) {
        close(listener);
        return 0;
    }
    // A monotonic deadline makes the remaining wait shrink across wake-ups: a rejected peer after
    // 30 s leaves 90 s.
    int64_t deadline = MonotonicMs() + int64_t(kBindWaitSeconds) * 1000;
    for (;;) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0) break;
        // The client is watched too: a client that leaves ends the wait at
        // once instead of holding a connection thread for the whole wait.
        // Only its hang-up counts; bytes it sends early stay unread.
        pollfd p[2] = {{listener, POLLIN, 0}, {m_localSocket, POLLRDHUP, 0}};
        int r = poll(p, 2, int(left));
        // A signal restarts the wait, and the remaining time is computed again.
        if (r < 0 && errno == EINTR) continue;
        // A time-out or a poll error ends the wait without a second reply.
        if (r <= 0) break;
        if (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) break;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        int s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (s < 0) break;
        // Only the address is compared, not the port.
        if (peer.sin_addr.s_addr != expected.sin_addr.s_addr) {
            close(s);
            continue;
        }
        // Any earlier upstream socket is closed and replaced by the accepted one.
        close(listener);
        CloseSocket(m_upstreamSocket);
        m_upstreamSocket = s;
        return answer(peer);
    }
    close(listener);
    return 0;
}

void CSocksClient::SetNode(CNodeInfo* node) {
    m_node = node;
    // A null node clears m_node but keeps the old settings and address; ConnectServer then returns
    // 0.
    if (node) m_settings = node->GetSettings(&m_connectAddress);
}

void CSocksClient::TrimOwnHost() {
    TrimString(m_settings.host, " ");
    TrimString(m_connectAddress, " ");
}

int CSocksClient::ConnectServer(bool udp, bool nonBlocking, sockaddr_in* out) {
    CNodeInfo* node = m_node;
    if (!node) return 0;
    // The loop stops after a failed attempt once attempt exceeds the retry count, so 2 retries
    // give 3 attempts.
    for (int attempt = 1;; ++attempt) {
        int s = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        if (s < 0) return 0;
        // A TCP socket bound to port 0 needs a port no other socket holds
        // (established or in TIME_WAIT), chosen before the peer is known.
        // Left unbound, connect picks one for the peer and may share a port
        // that connections to other peers hold.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (udp && bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            close(s);
            return 0;
        }
        // Every attempt is counted, even one whose address does not resolve.
        node->connectAttempts.fetch_add(1);
        sockaddr_in addr{};
        bool connected = false;
        // The address is resolved again on every attempt.
        if (ResolveSockAddr(addr, m_connectAddress, m_settings.port)) {
            if (out) *out = addr;
            int64_t start = MonotonicMs();
            // With nonBlocking false, the time-out passed is 0, so the connect is a plain one with
            // no limit set here.
            connected = ConnectWithTimeout(s, addr, nonBlocking ? kConnectTimeout : 0) == 0;
            if (connected) {
                int64_t ms = MonotonicMs() - start;
                // Connects faster than 1 ms are stored as 1.
                node->latencyMs.store(ms < 1 ? 1u : uint32_t(ms));
                if (!udp) SetNoDelay(s);
                CloseSocket(m_upstreamSocket);
                m_upstreamSocket = s;
                return 1;
            }
        }
        close(s);
        node->connectFailures.fetch_add(1);
        // A failed attempt closes its socket before the retry, so no socket is left open when the
        // loop returns 0.
        if (attempt > RelayGetConnectRetries()) return 0;
    }
}
