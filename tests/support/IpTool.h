// Sets up links and routes for namespace tests with the system's ip tool
// (fixed path, argument vector, no shell). Call only inside a network
// namespace the test created.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"

// Runs "/bin/ip <words...>" (words split at blanks); true on exit code 0.
inline bool Ip(const std::string& words, std::string* output = nullptr) {
    std::vector<std::string> argv{"ip"};
    std::istringstream in(words);
    for (std::string w; in >> w;) argv.push_back(w);
    std::string out;
    int rc = platform::RunProcess("/bin/ip", argv, platform::SpawnOptions{}, &out, 10000);
    if (output) *output = out;
    return rc == 0;
}

// "ip -4 route show <words>" as text.
inline std::string IpRoutes(const std::string& words = "") {
    std::string out;
    Ip("-4 route show " + words, &out);
    return out;
}

// In a namespace check: fail with the line number.
#define NS_CHECK(cond)                \
    do {                              \
        if (!(cond)) return __LINE__; \
    } while (0)
