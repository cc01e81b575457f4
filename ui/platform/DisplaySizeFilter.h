// The size a window takes from its X display, bounded by the screen.
//
// Any client of the display can send a window a ConfigureNotify: a
// synthetic one carries any size (65535 x 65535), a real one whatever size a
// client configured the window to. Qt takes it as the window's size and
// paints a backing store of that many pixels (16 GiB for 65535 x 65535),
// on the UI thread. The filter, installed once on the application object,
// cuts the width and height of every ConfigureNotify to the X screen's (the
// screens' virtual desktop in device pixels) before Qt reads the event; the
// position is left as it came. Without an X display it does nothing.
#pragma once

namespace uilayer {

// After the application object exists; UI thread. Later calls do nothing.
void InstallDisplaySizeFilter();

}  // namespace uilayer
