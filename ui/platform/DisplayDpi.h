// The display's DPI for root's window, bounded.
//
// Qt scales every window and font by the DPI the display publishes, as the
// X resource Xft.dpi or the XSETTINGS value Xft/DPI, unbounded: any client
// of the display can set 0x7fffffff and have each window painted at
// 32767 x 32767. Qt reads both inside the application object's constructor
// with no hook in between, but puts QT_FONT_DPI before both. Root's
// environment fixes that at 96; this takes the display's Xft.dpi instead,
// bounded, so a HiDPI desktop keeps its text size. XSETTINGS' Xft/DPI is
// not read, and with QT_FONT_DPI set Qt reads neither: a desktop that
// publishes its DPI only there gets 96.
#pragma once

#include <optional>
#include <string_view>

namespace uilayer {

constexpr int kLeastDpi = 48;
constexpr int kMostDpi = 480;

// The DPI the last `Xft.dpi:` line of an X resource list (the root
// window's RESOURCE_MANAGER) gives, rounded and brought within
// [kLeastDpi, kMostDpi]; none when no line names it or its value is no
// decimal number. The text is parsed here, never through Xrm, which would
// read the files its "#include" lines name.
std::optional<int> DpiFromResources(std::string_view resources);

// The Xft.dpi of the display DISPLAY and XAUTHORITY name, read in a forked
// child: connecting alone waits for as long as another client grabs the
// server. None when the child has not answered within timeoutMs (it is
// then killed) or the display gives none. The child starts with an empty
// signal mask and the default dispositions, and the kernel kills it when
// the thread that forked it ends (platform/process/ChildSignals.h): call it from
// the thread that runs the start (main()'s), which lasts as long as the
// process, so that any end of ours, the signal reader's end at once
// included, ends a probe in flight. Other threads may run meanwhile (the
// signal reader, the line writer); the child takes no lock of theirs.
std::optional<int> ReadDisplayDpi(int timeoutMs = 1000);

// With an X display set, QT_FONT_DPI becomes its bounded Xft.dpi; without
// one, or when it gives none, QT_FONT_DPI stays as it is. Before the
// application object exists, on the start's thread (it sets the
// environment, which no other thread reads by then).
void UseDisplayDpi();

// Whether ReadDisplayDpi found the display refusing the connection or not
// there at all: the start then says so instead of making the application
// object. A display that did not answer in time (another client grabs the
// server) is not known to work: Qt's own connection then waits it out, and
// a display that fails it after all ends the start through the message
// handler of ui/platform/WinApp, with the same line.
bool DisplayRefusedTheProbe();

}  // namespace uilayer
