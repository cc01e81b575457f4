// The search for the first free local TCP port from 16666, which gives the
// relay its listening port.
//
// A port counts as taken when any row of the kernel's TCP tables
// (/proc/net/tcp and /proc/net/tcp6 of the calling process's network
// namespace) has it as local port, in any state and on any local address.
// Thread-safe; reads the tables on each call.
#pragma once

#include <cstdint>
#include <set>
#include <string>

constexpr uint16_t kFreePortFirst = 16666;
constexpr int kFreePortCandidates = 100;

// The first of 16666..16765 that no TCP row uses; 0 when all are taken. When
// neither table can be read or both are empty, 16666 is returned.
uint16_t FindFreeTcpPort();

// The local ports of the rows of one table in the /proc/net/tcp format;
// malformed lines are skipped. False when the file cannot be opened.
bool ReadTcpTableLocalPorts(const std::string& path, std::set<uint16_t>& ports);
