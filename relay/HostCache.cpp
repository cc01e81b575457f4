/*
 * Maps host names to dotted IPv4 text in one heap map behind one named lock; an entry is served
 * only while younger than kFreshSeconds. ResolveHostCached and ResolveSockAddr try the cache
 * first, then call the swappable resolver with the lock released, then store through
 * StoreUnlessFresh, so an answer another thread stored in the meantime is kept. HostCachePut, by
 * contrast, always overwrites.
 */
#include "relay/HostCache.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <map>

#include "foundation/Clock.h"
#include "foundation/NamedLock.h"
#include "platform/network/ResolveIPv4.h"

namespace {

// Two days: 2 × 24 × 3600. Freshness tests use "<", so an entry exactly this old is already stale.
constexpr double kFreshSeconds = 172800.0;

struct Entry {
    std::string address;
    time_t stored;
};

// Never destroyed: resolver calls may still run on detached threads while
// the process exits.
struct Cache {
    CNamedLock lock;
    std::map<std::string, Entry> entries;
};
Cache& TheCache() {
    static Cache* cache = new Cache;
    return *cache;
}

std::atomic<HostCacheResolver> g_resolver{&platform::ResolveIPv4};

// Caches the answer unless a fresh entry already exists; a stale entry is
// replaced so that a host that moved is not re-resolved on every call.
void StoreUnlessFresh(const std::string& host, const std::string& address) {
    time_t now = time_t(WallSeconds());
    Cache& c = TheCache();
    CNamedLockGuard guard(&c.lock);
    auto it = c.entries.find(host);
    if (it == c.entries.end())
        c.entries.emplace(host, Entry{address, now});
    else if (!(difftime(now, it->second.stored) < kFreshSeconds))
        it->second = Entry{address, now};
}

std::string DottedText(in_addr a) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

// Ignores age: a stale entry still counts as present.
bool HostCacheContains(const std::string& host) {
    Cache& c = TheCache();
    CNamedLockGuard guard(&c.lock);
    return c.entries.count(host) != 0;
}

bool HostCacheGet(const std::string& host, std::string& address) {
    time_t now = time_t(WallSeconds());
    Cache& c = TheCache();
    CNamedLockGuard guard(&c.lock);
    auto it = c.entries.find(host);
    // A stale entry reads as missing but stays in the map until it is replaced or the cache is
    // freed.
    if (it == c.entries.end() || !(difftime(now, it->second.stored) < kFreshSeconds)) return false;
    address = it->second.address;
    return true;
}

void HostCachePut(const std::string& host, const std::string& address) {
    time_t now = time_t(WallSeconds());
    Cache& c = TheCache();
    CNamedLockGuard guard(&c.lock);
    c.entries[host] = Entry{address, now};
}

bool ResolveHostCached(const std::string& host, std::string& address) {
    if (HostCacheGet(host, address)) return true;
    in_addr a{};
    // The resolver pointer is loaded once per call, and the lookup runs outside the cache lock so
    // a slow answer never holds up other cache users.
    if (!g_resolver.load()(host.c_str(), &a)) return false;
    address = DottedText(a);
    StoreUnlessFresh(host, address);
    return true;
}

bool ResolveSockAddr(sockaddr_in& out, const std::string& host, uint16_t port) {
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
    std::string cached;
    // Cached text that does not parse falls through to the resolver instead of failing.
    if (HostCacheGet(host, cached) && inet_pton(AF_INET, cached.c_str(), &out.sin_addr) == 1) return true;
    in_addr a{};
    // An empty name is refused before the resolver is called, whereas ResolveHostCached passes it
    // on.
    if (host.empty() || !g_resolver.load()(host.c_str(), &a)) return false;
    out.sin_addr = a;
    StoreUnlessFresh(host, DottedText(a));
    return true;
}

void HostCacheFree() {
    Cache& c = TheCache();
    CNamedLockGuard guard(&c.lock);
    c.entries.clear();
}

void HostCacheSetResolver(HostCacheResolver resolver) {
    g_resolver.store(resolver ? resolver : &platform::ResolveIPv4);
}
