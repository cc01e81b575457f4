#include "platform/desktop/RootEnvironment.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/DesktopUser.h"
#include "platform/files/Folders.h"
#include "platform/text/TerminalText.h"

extern char** environ;

namespace platform {
namespace {

// sudo's secure path on Debian: root's own programs, never a user's.
constexpr const char* kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Names root takes from whoever started it: the display it draws on and
// who that was. The program's own variables follow the start (below).
bool IsKeptAsGiven(std::string_view name) {
    return name == "DISPLAY" || name == "PKEXEC_UID" || StartsWith(name, "SUDO_");
}

// The language and terminal: names, never paths. gettext takes a LANGUAGE
// item with "../" as a folder beneath the catalogues (for any process that
// is not setuid), and the catalogue it finds gives root its formats; a
// locale or terminal name with '/' is a file as well. The rule is sudo's
// and pkexec's: no '/', no '%', no "..". For LANGUAGE's ':' list the
// whole value is judged: no item can hold what the whole does not, and one
// bad item drops the list.
bool IsLanguageVariable(std::string_view name) {
    return name == "LANG" || name == "LANGUAGE" || name == "TERM" || StartsWith(name, "LC_");
}

bool IsPlainName(const std::string& value) {
    return value.find_first_of("/%") == std::string::npos && value.find("..") == std::string::npos;
}

// Folders root's libraries write to; kept for root's own start only, and
// only when they already are root's, as the tests give every run of the
// program.
bool IsFolderVariable(const std::string& name) {
    for (const char* folder :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        if (name == folder) return true;
    return false;
}

bool IsRootsOwnFolder(const std::string& value) {
    return !value.empty() && value[0] == '/' && IsRootsOwnPath(value);
}

// sudo and pkexec say which user started the program; anything else that
// hands over an environment (su without `-`, su -m, doas with keepenv) is
// root's own start. Their word counts only as far as the kernel confirms
// it: in such an environment SUDO_UID and PKEXEC_UID are the user's to
// write, and a claim not confirmed makes the start root's own. Empty
// *unconfirmed when nothing is claimed or the claim stands.
bool StartedByAnotherUser(std::string* unconfirmed) {
    const Starter claim = StarterIn(environ);
    if (!claim.byAnotherUser) return false;
    if (!claim.userKnown) {
        *unconfirmed = "names no user";
        return false;
    }
    return KernelConfirmsStarter(claim.user, unconfirmed);
}

bool IsStartersName(std::string_view name) { return name == "PKEXEC_UID" || StartsWith(name, "SUDO_"); }

// Root's own values for what the libraries beneath the window would
// otherwise take from the desktop's display, whoever started the program.
// - The session bus. With no address libdbus "autolaunches": it runs
//   dbus-launch, which takes the address the owner of a selection on the
//   display names (libdbus runs the program of a `unixexec:` one, as root),
//   or, with no owner, starts a bus daemon of root's that outlives us. Qt
//   asks for that bus as the first window gets its title (accessibility)
//   and for the tray (with no StatusNotifier host there it docks the XEmbed
//   way, which needs no bus).
// - The accessibility bus: given one, Qt never reads the address the
//   display's root window offers (AT_SPI_BUS).
//   Both buses are /dev/null: never served, and nobody can put a socket in
//   its place.
// - Cursors. libXcursor joins a theme's name to each folder of its search
//   path as it is, and Qt hands it the display's XSETTINGS cursor theme
//   over any theme of ours, at each change and whenever a shape is missing:
//   "../" in the name then reaches any file, a FIFO included. A search
//   path that is no folder finds no theme whatever the name; the cursors of
//   the X server's cursor font stand in. The other values keep libXcursor
//   from asking the display's X resources, whose first look-up has libX11
//   also read every file their "#include" lines name.
// - Qt's own platform theme and its compose input method: no theme plug-in
//   chosen by the desktop's name, no GTK, no input-method plug-in steered
//   by the session.
// - The display's DPI. Qt scales every window and font by the display's
//   Xft/DPI (XSETTINGS) or Xft.dpi (X resources), unbounded: 0x7fffffff made
//   each window 32767 x 32767, gigabytes painted on the UI thread. Qt has no
//   hook to bound what it reads there, so the DPI is fixed at 96 here; the
//   window's program then sets the display's own Xft.dpi within [48, 480]
//   (ui/platform/DisplayDpi.h). XSETTINGS' Xft/DPI is never read.
constexpr std::pair<const char*, const char*> kRootsOwnDesktop[] = {
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null"},
    {"AT_SPI_BUS_ADDRESS", "unix:path=/dev/null"},
    {"XCURSOR_PATH", "/dev/null"},
    {"XCURSOR_THEME", "default"},
    {"XCURSOR_SIZE", "24"},
    {"XCURSOR_CORE", "0"},
    {"XCURSOR_THEME_CORE", "0"},
    {"XCURSOR_ANIM", "1"},
    {"XCURSOR_DITHER", "threshold"},
    {"QT_QPA_PLATFORMTHEME", "generic"},
    {"QT_IM_MODULE", "compose"},
    {"QT_FONT_DPI", "96"},
};

// The names UseRootsOwnEnvironment or KeepDesktopSession look at when
// another user started the program; their values are judged there.
bool IsLookedAtForAnotherUser(std::string_view name) {
    return IsKeptAsGiven(name) || name == "XAUTHORITY" || StartsWith(name, "LARKMOOR_") ||
           IsLanguageVariable(name) || IsSessionVariable(name);
}

}  // namespace

// Runs before libstdc++ and every other library have started: string views
// over the array itself, nothing allocated. The array is the one environ
// points at, so it is shortened in place.
void DropUnlookedNamesFirst(int, char**, char** envp) {
    if (geteuid() != 0 || envp == nullptr || !StarterIn(envp).byAnotherUser) return;
    char** kept = envp;
    for (char** e = envp; *e; ++e) {
        std::string_view entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string_view::npos && IsLookedAtForAnotherUser(entry.substr(0, eq))) *kept++ = *e;
    }
    *kept = nullptr;
}

void UseRootsOwnEnvironment(DisplayUse display) {
    if (geteuid() != 0) return;
    KeepDesktopSession();
    std::string unconfirmed;
    const bool byAnother = StartedByAnotherUser(&unconfirmed);
    const char* given = getenv("HOME");
    std::string home = !byAnother && given && IsRootsOwnFolder(given) ? given : "";
    std::vector<std::pair<std::string, std::string>> kept;
    // A name given twice is judged by its first value, the one getenv saw:
    // a later value of it is never looked at, whatever its class.
    std::set<std::string> seen;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
        if (!seen.insert(name).second) continue;
        if (display == DisplayUse::kNone && (name == "DISPLAY" || name == "XAUTHORITY")) continue;
        if (!unconfirmed.empty() && IsStartersName(name)) {
            if (name == "SUDO_UID" || name == "PKEXEC_UID")
                PrintTerminalLine(stderr, "%s %s ignored: %s; the start counts as root's own", name.c_str(),
                                  value.c_str(), unconfirmed.c_str());
            continue;
        }
        if (byAnother && StartsWith(name, "LARKMOOR_")) {
            PrintTerminalLine(stderr,
                              "%s %s ignored: another user started the program (through sudo or pkexec)",
                              name.c_str(), value.c_str());
            continue;
        }
        // XAUTHORITY for the start's own step, which reads the file.
        bool keep = IsKeptAsGiven(name) || name == "XAUTHORITY" || StartsWith(name, "LARKMOOR_") ||
                    (!byAnother && IsFolderVariable(name) && IsRootsOwnFolder(value)) ||
                    (IsLanguageVariable(name) && IsPlainName(value));
        if (keep) kept.emplace_back(std::move(name), std::move(value));
    }
    DesktopAccount root;
    bool known = LookupAccount(geteuid(), &root);
    if (home.empty() && known) home = root.home;
    clearenv();
    for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 1);
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
    if (known) {
        setenv("USER", root.name.c_str(), 1);
        setenv("LOGNAME", root.name.c_str(), 1);
        setenv("SHELL", root.shell.empty() ? "/bin/sh" : root.shell.c_str(), 1);
    }
    setenv("PATH", kRootPath, 1);
    for (const auto& [name, value] : kRootsOwnDesktop) setenv(name, value, 1);
}

}  // namespace platform
