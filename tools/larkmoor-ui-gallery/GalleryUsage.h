// The usage of larkmoor-ui-gallery.
#pragma once

#include <string>

// Both strings go to PrintHelp when AsksForHelp matches the arguments, and main returns what
// PrintHelp returns.
inline const std::string kGallerySynopsis =
    "usage: larkmoor-ui-gallery\n"
    "   or: larkmoor-ui-gallery --help\n";

inline const std::string kGalleryDetails =
    "Shows every control in the default skin in one window on the X display, prints\n"
    "\"ready\" once it is up and ends on SIGTERM or when the window is closed.\n";
