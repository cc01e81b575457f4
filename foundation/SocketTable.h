// Rows of the kernel's socket tables (/proc/net/tcp, tcp6, udp, udp6 of the
// reading process's network namespace, or a file in their format).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct SocketTableRow {
    uint16_t localPort = 0;
    int state = -1;           // 0x0A a listening TCP socket, 0x07 an unconnected UDP one
    unsigned long inode = 0;  // 0 when the row does not name one
};

// Calls fn for every row whose local port reads; the fields after it that a
// row lacks keep their defaults, and malformed lines are skipped. False when
// the file cannot be opened.
bool ForEachSocketTableRow(const std::string& path, const std::function<void(const SocketTableRow&)>& fn);
