/*
 * Builds, parses, prints and orders the address records declared in BAddr.h. Each initializer
 * zeroes the whole record before filling one variant, so unused union bytes stay zero. Parsing
 * splits the text into host and port, checks the port by hand and hands the host to resolve_host,
 * which asks the system resolver for a single family. Printing goes through print_ip, whose
 * returned length lets BAddr_Print append the port in the same buffer.
 */
#include "engine/system/BAddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

void BAddr_InitNone(BAddr *addr)
{
    // Zeroing first keeps the union's unused bytes zero, as the header requires for byte-wise
    // comparison.
    memset(addr, 0, sizeof(*addr));
    addr->type = BADDR_TYPE_NONE;
}

void BAddr_InitIPv4(BAddr *addr, uint32_t ip, uint16_t port)
{
    memset(addr, 0, sizeof(*addr));
    addr->type = BADDR_TYPE_IPV4;
    addr->ipv4.ip = ip;
    addr->ipv4.port = port;
}

void BAddr_InitIPv6(BAddr *addr, const uint8_t ip[16], uint16_t port)
{
    memset(addr, 0, sizeof(*addr));
    addr->type = BADDR_TYPE_IPV6;
    memcpy(addr->ipv6.ip, ip, 16);
    addr->ipv6.port = port;
}

uint16_t BAddr_GetPort(const BAddr *addr)
{
    switch (addr->type) {
        case BADDR_TYPE_IPV4:
            return addr->ipv4.port;
        case BADDR_TYPE_IPV6:
            return addr->ipv6.port;
        default:
            return 0;
    }
}

// Resolves a host restricted to one family; numeric texts need no query.
static int resolve_host(const char *host, int family, uint8_t *out)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Fixing the socket type keeps getaddrinfo from returning one entry per socket type; only the
    // first entry is read below.
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        return 0;
    }
    int ok = 0;
    // An answer in a family other than the one asked for counts as a failure.
    if (family == AF_INET && res->ai_family == AF_INET) {
        memcpy(out, &((struct sockaddr_in *)res->ai_addr)->sin_addr, 4);
        ok = 1;
    } else if (family == AF_INET6 && res->ai_family == AF_INET6) {
        memcpy(out, &((struct sockaddr_in6 *)res->ai_addr)->sin6_addr, 16);
        ok = 1;
    }
    freeaddrinfo(res);
    return ok;
}

int BAddr_Parse2(const char *text, BAddr *out)
{
    // strnlen stops at 1001, so an over-long text is rejected without scanning all of it; valid
    // lengths are 1 to 1000.
    size_t len = strnlen(text, 1001);
    if (len < 1 || len > 1000) {
        return 0;
    }
    char host[128];
    const char *port_text;
    int family;
    size_t host_len;
    if (text[0] == '[') {
        const char *close = strchr(text + 1, ']');
        // The port must follow the bracket directly: "[::1]:443" gives host "::1" and port text
        // "443", while "[::1] :443" fails.
        if (!close || close[1] != ':') {
            return 0;
        }
        host_len = (size_t)(close - (text + 1));
        if (host_len >= sizeof(host)) {
            return 0;
        }
        memcpy(host, text + 1, host_len);
        port_text = close + 2;
        family = AF_INET6;
    } else {
        const char *colon = strchr(text, ':');
        if (!colon) {
            return 0;
        }
        host_len = (size_t)(colon - text);
        if (host_len >= sizeof(host)) {
            return 0;
        }
        memcpy(host, text, host_len);
        port_text = colon + 1;
        family = AF_INET;
    }
    host[host_len] = '\0';

    size_t port_len = strlen(port_text);
    // One to five digits; leading zeros pass, so "00080" parses as 80, and five-digit values above
    // 65535 are caught by the range check below.
    if (port_len < 1 || port_len > 5) {
        return 0;
    }
    unsigned long port = 0;
    for (size_t i = 0; i < port_len; i++) {
        if (port_text[i] < '0' || port_text[i] > '9') {
            return 0;
        }
        port = port * 10 + (unsigned long)(port_text[i] - '0');
    }
    if (port > 65535) {
        return 0;
    }

    uint8_t ip[16];
    if (!resolve_host(host, family, ip)) {
        return 0;
    }
    if (family == AF_INET) {
        uint32_t ip4;
        memcpy(&ip4, ip, 4);
        // The resolver already gave the address in network order; only the port is converted here.
        BAddr_InitIPv4(out, ip4, htons((uint16_t)port));
    } else {
        BAddr_InitIPv6(out, ip, htons((uint16_t)port));
    }
    return 1;
}

int BIPAddr_Resolve(const char *text, BIPAddr *out)
{
    size_t len = strnlen(text, 1001);
    char host[129];
    int family = AF_INET;
    const char *start = text;
    // Only text wrapped in brackets is treated as IPv6: "[::1]" gives len 3 and host "::1".
    // Anything else is resolved as IPv4, so an unbracketed IPv6 literal fails.
    if (len >= 2 && text[0] == '[' && text[len - 1] == ']') {
        family = AF_INET6;
        start = text + 1;
        len -= 2;
    }
    // The check runs after the brackets are stripped, so the host may be 128 characters, which
    // host[129] holds with its terminator.
    if (len > 128) {
        return 0;
    }
    memcpy(host, start, len);
    host[len] = '\0';

    uint8_t ip[16];
    if (!resolve_host(host, family, ip)) {
        return 0;
    }
    memset(out, 0, sizeof(*out));
    if (family == AF_INET) {
        out->type = BADDR_TYPE_IPV4;
        memcpy(&out->ipv4, ip, 4);
    } else {
        out->type = BADDR_TYPE_IPV6;
        memcpy(out->ipv6, ip, 16);
    }
    return 1;
}

static int print_ip(int type, const uint8_t *ip, char *out)
{
    if (type == BADDR_TYPE_IPV4) {
        return snprintf(out, BADDR_MAX_PRINT_LEN, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    }
    if (type == BADDR_TYPE_IPV6) {
        // Each group joins two bytes big-endian and prints without leading zeros or zero-run
        // compression: ::1 prints as 0:0:0:0:0:0:0:1.
        unsigned g[8];
        for (int i = 0; i < 8; i++) {
            g[i] = ((unsigned)ip[2 * i] << 8) | ip[2 * i + 1];
        }
        return snprintf(out, BADDR_MAX_PRINT_LEN, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6],
                        g[7]);
    }
    return snprintf(out, BADDR_MAX_PRINT_LEN, "(none)");
}

void BAddr_Print(const BAddr *addr, char *out)
{
    if (addr->type == BADDR_TYPE_IPV4) {
        // The longest text is 39 characters of groups plus ":65535", 45 in all, so n stays below
        // BADDR_MAX_PRINT_LEN and the remaining size is positive.
        int n = print_ip(addr->type, (const uint8_t *)&addr->ipv4.ip, out);
        snprintf(out + n, (size_t)(BADDR_MAX_PRINT_LEN - n), ":%u", ntohs(addr->ipv4.port));
    } else if (addr->type == BADDR_TYPE_IPV6) {
        int n = print_ip(addr->type, addr->ipv6.ip, out);
        snprintf(out + n, (size_t)(BADDR_MAX_PRINT_LEN - n), ":%u", ntohs(addr->ipv6.port));
    } else {
        print_ip(BADDR_TYPE_NONE, nullptr, out);
    }
}

void BIPAddr_Print(const BIPAddr *addr, char *out)
{
    print_ip(addr->type, addr->type == BADDR_TYPE_IPV4 ? (const uint8_t *)&addr->ipv4 : addr->ipv6, out);
}

static int cmp3(int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

int BAddr_CompareOrder(const BAddr *a, const BAddr *b)
{
    if (a->type != b->type) {
        return a->type < b->type ? -1 : 1;
    }
    switch (a->type) {
        case BADDR_TYPE_IPV4: {
            uint32_t x = ntohl(a->ipv4.ip), y = ntohl(b->ipv4.ip);
            if (x != y)
                return x < y ? -1 : 1;
            uint16_t p = ntohs(a->ipv4.port), q = ntohs(b->ipv4.port);
            return p == q ? 0 : (p < q ? -1 : 1);
        }
        case BADDR_TYPE_IPV6: {
            int r = memcmp(a->ipv6.ip, b->ipv6.ip, 16);
            // memcmp on big-endian bytes gives numeric order; cmp3 narrows its result to -1 or 1.
            if (r != 0)
                return cmp3(r);
            uint16_t p = ntohs(a->ipv6.port), q = ntohs(b->ipv6.port);
            return p == q ? 0 : (p < q ? -1 : 1);
        }
        default:
            return 0;
    }
}

int BAddr_Equal(const BAddr *a, const BAddr *b) { return BAddr_CompareOrder(a, b) == 0; }
