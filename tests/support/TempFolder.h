// A fresh folder /tmp/lk-<tag>-XXXXXX for one test, removed with all it
// holds when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "foundation/TextHelpers.h"

class TempFolder {
public:
    explicit TempFolder(const std::string& tag = "test") {
        std::string pattern = "/tmp/lk-" + tag + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }
    std::wstring wpath() const { return Utf8ToWideString(path_); }
    // The path of a name inside, after creating the folders it names.
    std::string Folder(const std::string& name) const {
        std::string p = path_ + "/" + name;
        std::filesystem::create_directories(p);
        return p;
    }

private:
    std::string path_;
};
