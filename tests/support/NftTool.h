// Reads and lays packet-filter state for namespace tests with the system's
// nft tool (fixed path, argument vector, no shell): another program's
// tables beside ours, and what ours holds. Call only inside a network
// namespace the test created.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"

// Runs "/usr/sbin/nft <words...>" (words split at blanks; nft joins them
// again); true on exit code 0.
inline bool Nft(const std::string& words, std::string* output = nullptr) {
    std::vector<std::string> argv{"nft"};
    std::istringstream in(words);
    for (std::string w; in >> w;) argv.push_back(w);
    std::string out;
    int rc = platform::RunProcess("/usr/sbin/nft", argv, platform::SpawnOptions{}, &out, 10000);
    if (output) *output = out;
    return rc == 0;
}

// "nft list table FAMILY NAME" as text; empty when there is none.
inline std::string NftTable(const std::string& familyAndName) {
    std::string out;
    return Nft("list table " + familyAndName, &out) ? out : std::string();
}
