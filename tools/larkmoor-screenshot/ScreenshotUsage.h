// The usage of larkmoor-screenshot.
#pragma once

#include <string>

// Printed by --help and after the argument-count error, which needs exactly one FILE.
inline const std::string kScreenshotSynopsis =
    "usage: larkmoor-screenshot FILE\n"
    "   or: larkmoor-screenshot --help\n";

inline const std::string kScreenshotDetails =
    "Saves the whole X screen (DISPLAY) as a PNG file; status 1 when no screen can be\n"
    "grabbed or saved.\n";
