// A temporary program folder (with "config" and "rules") for the network
// control tests, and small file helpers.
#pragma once

#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/TextHelpers.h"
#include "tests/support/TempFolder.h"

// Each instance is a fresh TempFolder under the name "netcontrol" holding empty config and rules
// folders; Config and Rules only join a name onto those paths, so the file need not exist.
class TempProgramFolder : public TempFolder {
public:
    TempProgramFolder() : TempFolder("netcontrol") {
        Folder("config");
        Folder("rules");
    }

    std::string Config(const std::string& name) const { return path() + "/config/" + name; }
    std::string Rules(const std::string& name) const { return path() + "/rules/" + name; }
};

inline void WriteFile(const std::string& path, const std::string& text) {
    // Binary mode keeps CR LF and every other byte exactly as given, and trunc replaces any
    // earlier contents.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }
