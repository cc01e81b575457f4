// The size a window takes from its X display, bounded by the screen.
//
// Any client of the display can send a window a ConfigureNotify: a
// synthetic one carries any size (65535 x 65535), a real one whatever size a
// client configured the window to. Qt takes it as the window's size and
// paints a backing store of that many pixels (16 GiB for 65535 x 65535),
// on the UI thread. The filter, installed once on the application object,
// rewrites each ConfigureNotify before Qt reads it:
// - a synthetic one gets the size Qt already has for the window: such an
//   event tells a window where a window manager put it, with its size
//   unchanged (ICCCM 4.1.5), so only its position counts;
// - a real one, and a synthetic one for a window Qt does not know, has its
//   width and height cut to the X screen's (the screens' virtual desktop in
//   device pixels).
// Without an X display it does nothing.
#pragma once

namespace uilayer {

// After the application object exists; UI thread. Later calls do nothing.
void InstallDisplaySizeFilter();

}  // namespace uilayer
