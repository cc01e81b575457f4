// A fresh program folder (/tmp/lk-<tag>-XXXXXX with config/) made the
// program's folder for one test; the folder named before comes back and the
// temporary one is removed when the object goes.
#pragma once

#include <string>

#include "foundation/Settings.h"
#include "tests/support/TempFolder.h"

class ScopedAppFolder {
public:
    explicit ScopedAppFolder(const std::string& tag) : temp_(tag), saved_(GetAppFolder()) {
        temp_.Folder("config");
        SetAppFolder(temp_.wpath());
    }
    ~ScopedAppFolder() { SetAppFolder(saved_); }
    ScopedAppFolder(const ScopedAppFolder&) = delete;
    ScopedAppFolder& operator=(const ScopedAppFolder&) = delete;

    const std::string& path() const { return temp_.path(); }
    // config/config.ini inside it.
    std::string ConfigIni() const { return temp_.path() + "/config/config.ini"; }

private:
    TempFolder temp_;
    std::wstring saved_;
};
