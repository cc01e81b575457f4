// Sets up links and routes for namespace tests with the system's ip tool
// (fixed path, argument vector, no shell). Call only inside a network
// namespace the test created.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/process/ChildProcess.h"

// Runs "<path> <words...>" (words split at blanks); true on exit code 0.
inline bool RunTool(const std::string& path, const std::string& words, std::string* output = nullptr) {
    std::vector<std::string> argv{path.substr(path.rfind('/') + 1)};
    std::istringstream in(words);
    for (std::string w; in >> w;) argv.push_back(w);
    std::string out;
    // A bound only against a tool that hangs: a transaction of thousands of
    // rules takes seconds on a loaded machine.
    int rc = platform::RunProcess(path, argv, platform::SpawnOptions{}, &out, 60000);
    if (output) *output = out;
    return rc == 0;
}

// Runs "/bin/ip <words...>"; true on exit code 0.
inline bool Ip(const std::string& words, std::string* output = nullptr) {
    return RunTool("/bin/ip", words, output);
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
