/*
 * Records this host's name and the IPv4 addresses of its up, non-loopback interfaces, writes them
 * to localhost.ini, and answers whether a host string names this machine. WriteLocalHostIni fills
 * the shared LocalFacts under its mutex, and IsLocalHost and IsLocalHostW read them, so name and
 * address matches only work after a WriteLocalHostIni has run.
 */
#include "node/LocalHosts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "foundation/Ini.h"
#include "foundation/TextHelpers.h"

namespace {

struct LocalFacts {
    std::mutex lock;
    std::string hostName;
    std::vector<uint32_t> addresses;  // network byte order
};

LocalFacts& Facts() {
    static LocalFacts* facts = new LocalFacts;  // read by threads that may outlive exit-time destructors
    return *facts;
}

// On Linux the host name resolves to a 127.0.x.1 alias, so the addresses
// come from the interfaces themselves.
bool InterfaceAddresses(std::vector<uint32_t>& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        // Interfaces that are down, and loopback ones, are skipped; IsLocalHost matches 127/8 on
        // its own.
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        bool seen = false;
        // Appends to out and keeps each address once, even when several interfaces carry it.
        for (uint32_t b : out) seen = seen || b == a;
        if (!seen) out.push_back(a);
    }
    freeifaddrs(list);
    return true;
}

}  // namespace

int WriteLocalHostIni(const std::wstring& applicationFolder) {
    CIniVeskLab ini(applicationFolder.c_str(), L"localhost.ini");
    CIniBatch batch(ini);
    bool written = ini.WriteString(L"10", L"dummyip", L"basic") != 0;
    char name[256] = {0};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when
    // truncated; on failure 0 is returned before Commit.
    if (gethostname(name, sizeof name - 1) != 0) return 0;
    LocalFacts& facts = Facts();
    {
        std::lock_guard<std::mutex> hold(facts.lock);
        facts.hostName = name;
    }
    written = ini.WriteString(AnsiToWideStatic(name), L"hostname", L"basic") != 0 && written;
    std::vector<uint32_t> addresses;
    if (!InterfaceAddresses(addresses)) return 0;
    bool tenNet = false;
    std::string list;
    for (uint32_t a : addresses) {
        tenNet = tenNet || (ntohl(a) >> 24) == 10;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &a, text, sizeof text);
        if (!list.empty()) list += ",";
        list += text;
    }
    {
        std::lock_guard<std::mutex> hold(facts.lock);
        facts.addresses = addresses;
    }
    if (tenNet) written = ini.WriteString(L"240", L"dummyip", L"basic") != 0 && written;
    written = ini.WriteString(Utf8ToWideString(list).c_str(), L"iplist", L"basic") != 0 && written;
    // The result is 1 only when every write and the commit succeeded.
    written = batch.Commit() && written;
    return written ? 1 : 0;
}

bool IsLocalHost(const char* host) {
    if (!host) return true;
    if (strcasecmp(host, "localhost") == 0) return true;
    LocalFacts& facts = Facts();
    {
        std::lock_guard<std::mutex> hold(facts.lock);
        if (strcasecmp(host, facts.hostName.c_str()) == 0) return true;
    }
    // inet_addr's failure value doubles as 255.255.255.255, which so is
    // never local.
    in_addr_t a = inet_addr(host);
    if (a == INADDR_NONE) return false;
    uint32_t h = ntohl(a);
    if ((h >> 24) == 127) return true;
    std::lock_guard<std::mutex> hold(facts.lock);
    for (uint32_t local : facts.addresses)
        if ((ntohl(local) >> 8) == (h >> 8)) return true;
    return false;
}

bool IsLocalHostW(const wchar_t* host) {
    if (!host) return true;
    char* narrow = WideToAnsiAlloc(host);
    // A name that cannot be narrowed counts as not local, unlike a null one.
    if (!narrow) return false;
    bool local = IsLocalHost(narrow);
    delete[] narrow;
    return local;
}
