/*
 * Reads a /proc/net socket table line by line, skipping the header, and parses each row's local
 * port and state as hex and its inode as decimal, calling the callback once per row whose port
 * reads.
 */
#include "foundation/SocketTable.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

bool ForEachSocketTableRow(const std::string& path, const std::function<void(const SocketTableRow&)>& fn) {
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
        // The port must begin right after the colon, so strtoul cannot skip spaces or take a sign;
        // in the example, 411A reads as 16666.
        if (!colon || !std::isxdigit(static_cast<unsigned char>(colon[1]))) continue;
        char* end = nullptr;
        unsigned long port = std::strtoul(colon + 1, &end, 16);
        if (end == colon + 1 || port > 0xFFFF) continue;
        SocketTableRow row;
        row.localPort = static_cast<uint16_t>(port);
        // Then: remote, state, queues, timer, retransmits, uid, timeout, inode.
        std::istringstream rest(end);
        std::string remote, state, queues, timer, retransmits, uid, timeout;
        // In the example, state 0A reads as 10; a row cut short keeps state -1 and inode 0.
        if (rest >> remote >> state) row.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
        // The queues pair and the timer field are each read as a single token.
        if (rest >> queues >> timer >> retransmits >> uid >> timeout) rest >> row.inode;
        fn(row);
    }
    std::fclose(file);
    return true;
}
