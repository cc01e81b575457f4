// Reads and lays packet-filter state for namespace tests with the system's
// nft tool (fixed path, argument vector, no shell): another program's
// tables beside ours, and what ours holds. Call only inside a network
// namespace the test created.
#pragma once

#include <string>

#include "tests/support/IpTool.h"

// Runs "/usr/sbin/nft <words...>" (nft joins the words again); true on exit
// code 0.
inline bool Nft(const std::string& words, std::string* output = nullptr) {
    return RunTool("/usr/sbin/nft", words, output);
}

// "nft list table FAMILY NAME" as text; empty when there is none.
inline std::string NftTable(const std::string& familyAndName) {
    std::string out;
    return Nft("list table " + familyAndName, &out) ? out : std::string();
}
