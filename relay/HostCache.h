#pragma once
// Process-wide host-name cache: host name -> dotted IPv4 text, served for
// two days after it was stored. All operations are thread-safe; the system
// resolver runs outside the cache lock.
#include <netinet/in.h>
#include <cstdint>
#include <ctime>
#include <string>

bool HostCacheContains(const std::string& host);
// Copies the address out only for an entry younger than 172800 s.
bool HostCacheGet(const std::string& host, std::string& address);
// Stores a new entry or replaces an existing one, stamped now.
void HostCachePut(const std::string& host, const std::string& address);
// Fresh entry, else the system resolver (the answer is then cached).
bool ResolveHostCached(const std::string& host, std::string& address);
// Fills an IPv4 socket address for host:port. A dotted host never touches
// the cache; a name comes from a fresh entry or the system resolver.
bool ResolveSockAddr(sockaddr_in& out, const std::string& host, uint16_t port);
void HostCacheFree();

// Seam for tests; null restores the system resolver. Entries are stamped
// with foundation's WallSeconds.
using HostCacheResolver = bool (*)(const char* host, in_addr* out);
void HostCacheSetResolver(HostCacheResolver resolver);
