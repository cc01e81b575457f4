/*
 * Sends one ICMP echo request and waits for its matching reply. It tries an ICMP datagram socket
 * first and falls back to a raw socket when that cannot be made. Each request takes a fresh
 * sequence number from a counter shared by all calls. The socket is polled until the deadline,
 * skipping anything that is not a matching echo reply.
 */
#include "platform/network/IcmpEcho.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {

namespace {

// Internet checksum: adds big-endian 16-bit words, pads an odd last byte as a high byte, then
// folds the carries back in. For example, 0x1FFFE folds to 0xFFFF, whose complement is 0.
uint16_t Checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (size & 1) sum += uint32_t(data[size - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Returned in network order, so the memcpy into the header needs no swap.
    return htons(uint16_t(~sum));
}

std::atomic<uint16_t> gSequence{1};

}  // namespace

bool SendIcmpEcho(uint32_t destination, int ttl, int timeoutMs, const uint8_t* payload, size_t size,
                  IcmpEchoReply* reply) {
    bool raw = false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        raw = true;
    }
    if (fd < 0) return false;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);

    // Datagram sockets get their identifier from the kernel (the local
    // port); a raw socket uses one of ours.
    uint16_t id = uint16_t(getpid() ^ (uintptr_t(reply) >> 4));
    // Shared by all threads, so concurrent calls send different sequence numbers.
    uint16_t seq = gSequence.fetch_add(1);
    std::vector<uint8_t> packet(8 + size);
    packet[0] = ICMP_ECHO;
    packet[1] = 0;
    memcpy(&packet[4], &id, 2);
    uint16_t seqN = htons(seq);
    memcpy(&packet[6], &seqN, 2);
    if (size) memcpy(&packet[8], payload, size);
    uint16_t sum = Checksum(packet.data(), packet.size());
    memcpy(&packet[2], &sum, 2);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    if (!raw) {
        // Learn the kernel's identifier so the reply can be matched.
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
        socklen_t len = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        // With a datagram ICMP socket the identifier is the bound local port, so the kernel-chosen
        // port after binding port 0 is what replies carry.
        id = bound.sin_port;
    }

    *reply = IcmpEchoReply();
    auto start = std::chrono::steady_clock::now();
    if (sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) <
        0) {
        reply->status = IP_GENERAL_FAILURE;
        close(fd);
        return true;
    }
    // A negative timeout becomes 0, so the loop ends at once and the status stays
    // IP_REQ_TIMED_OUT.
    auto deadline = start + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        pollfd p{fd, POLLIN, 0};
        // The +1 makes up for truncation to whole milliseconds: 0.4 ms left would otherwise poll
        // for 0.
        int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        int rc = poll(&p, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) continue;
        const uint8_t* icmp = buf.data();
        size_t icmpLen = size_t(n);
        if (raw) {
            // Raw sockets deliver the IP header first; its length field counts 32-bit words, so 5
            // means 20 bytes.
            size_t ihl = size_t(buf[0] & 0x0F) * 4;
            if (icmpLen < ihl + 8) continue;
            icmp += ihl;
            icmpLen -= ihl;
        }
        if (icmpLen < 8 || icmp[0] != ICMP_ECHOREPLY) continue;
        uint16_t rid, rseq;
        memcpy(&rid, icmp + 4, 2);
        memcpy(&rseq, icmp + 6, 2);
        // Only raw sockets check the identifier; for datagram sockets the sequence alone is
        // compared.
        if ((raw && rid != id) || ntohs(rseq) != seq) continue;
        auto elapsed = std::chrono::steady_clock::now() - start;
        reply->address = from.sin_addr.s_addr;
        reply->status = IP_SUCCESS;
        reply->roundTripTime =
            uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        reply->data.assign(icmp + 8, icmp + icmpLen);
        break;
    }
    close(fd);
    return true;
}

}  // namespace platform
