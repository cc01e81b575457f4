#include "foundation/FreePortSearch.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool ReadTcpTableLocalPorts(const std::string& path, std::set<uint16_t>& ports) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return false;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, file)) {
        if (header) {  // "  sl  local_address rem_address ..."
            header = false;
            continue;
        }
        // "   0: 0100007F:411A 00000000:0000 0A ..." - the port follows the
        // first colon after the local address.
        char* p = std::strchr(line, ':');
        if (!p) continue;
        ++p;
        while (*p == ' ') ++p;
        char* colon = std::strchr(p, ':');
        if (!colon || !std::isxdigit(static_cast<unsigned char>(colon[1]))) continue;
        char* end = nullptr;
        unsigned long port = std::strtoul(colon + 1, &end, 16);
        if (end == colon + 1 || port > 0xFFFF) continue;
        ports.insert(static_cast<uint16_t>(port));
    }
    std::fclose(file);
    return true;
}

uint16_t FindFreeTcpPort() {
    std::set<uint16_t> used;
    ReadTcpTableLocalPorts("/proc/net/tcp", used);
    ReadTcpTableLocalPorts("/proc/net/tcp6", used);
    for (int i = 0; i < kFreePortCandidates; ++i) {
        uint16_t candidate = static_cast<uint16_t>(kFreePortFirst + i);
        if (used.count(candidate) == 0) return candidate;
    }
    return 0;
}
