/*
 * Gathers the local ports of every row in the IPv4 and IPv6 TCP tables into one set. Returns the
 * first candidate from kFreePortFirst that is absent from it, or 0; a table that cannot be read
 * adds nothing.
 */
#include "foundation/FreePortSearch.h"

#include "foundation/SocketTable.h"

bool ReadTcpTableLocalPorts(const std::string& path, std::set<uint16_t>& ports) {
    return ForEachSocketTableRow(path, [&](const SocketTableRow& row) { ports.insert(row.localPort); });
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
