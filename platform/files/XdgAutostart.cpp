/*
 * Keeps XDG autostart entries: GetAutostartFolder picks the folder, AutostartEntryPath maps a name
 * to a lower-cased .desktop path there, and WriteAutostartEntry fills the entry through
 * QuoteDesktopExec and replaces the file whole. Only the SetAutostartFolder override is read under
 * gMutex.
 */
#include "platform/files/XdgAutostart.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/files/Folders.h"
#include "platform/files/ProcessPaths.h"
#include "platform/files/ReplaceFile.h"

namespace platform {

namespace {

std::mutex gMutex;
std::string gFolder;  // guarded by gMutex; empty: the default

}  // namespace

void SetAutostartFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(gMutex);
    gFolder = folder;
}

std::string GetAutostartFolder() {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!gFolder.empty()) return gFolder;
    }
    const char* config = getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only as an absolute path that MakeRootsOwnPath accepts; otherwise the
    // home is found from the data folder, then from HOME.
    if (config && config[0] == '/' && MakeRootsOwnPath(config)) return std::string(config) + "/autostart";
    // The data folder is <home>/.local/share; its home is ours too.
    std::string data = GetAppDataFolder();
    const std::string suffix = "/.local/share";
    // Only a data folder ending in /.local/share, with something before it, is trimmed:
    // /home/u/.local/share gives /home/u/.config/autostart.
    if (data.size() > suffix.size() && data.compare(data.size() - suffix.size(), suffix.size(), suffix) == 0)
        return data.substr(0, data.size() - suffix.size()) + "/.config/autostart";
    const char* home = getenv("HOME");
    return home && home[0] == '/' && IsRootsOwnPath(home) ? std::string(home) + "/.config/autostart"
                                                          : std::string();
}

bool OpenAutostartFolder() {
    std::string folder = GetAutostartFolder();
    return !folder.empty() && MakeFolders(folder);
}

std::string AutostartEntryPath(const std::string& name) {
    // A name holding '/', CR or LF, or starting with '.', yields an empty path; only ASCII A-Z is
    // lower-cased.
    if (name.empty() || name[0] == '.' || name.find_first_of("/\r\n") != std::string::npos) return "";
    std::string lower;
    for (char c : name) lower += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    return GetAutostartFolder() + "/" + lower + ".desktop";
}

std::string QuoteDesktopExec(const std::string& command) {
    // Inside double quotes, '"', '`', '$' and '\' take a backslash and '%'
    // (a field code) is doubled; the key-file layer then doubles every
    // backslash once more.
    std::string quoted = "\"";
    for (char c : command) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        else if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Second pass doubles every backslash: for the command a"b the first pass gives "a\"b" and
    // this one "a\\"b".
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

bool WriteAutostartEntry(const std::string& name, const std::string& command) {
    std::string path = AutostartEntryPath(name);
    // A command holding CR or LF is refused, since it would end the Exec line early.
    if (path.empty() || command.find_first_of("\r\n") != std::string::npos || !OpenAutostartFolder())
        return false;
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + name +
                        "\nExec=" + QuoteDesktopExec(command) + "\nX-GNOME-Autostart-enabled=true\n";
    return ReplaceFileAtomically(path, entry, 0644);
}

bool DeleteAutostartEntry(const std::string& name) {
    std::string path = AutostartEntryPath(name);
    if (path.empty()) return false;
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace platform
