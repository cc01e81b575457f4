/*
 * Keeps a registry-style store on disk: each key is a folder below a root, and each value is a
 * file in that folder. Handles are RegKey objects made on the heap, except the two static hives.
 * Names are ASCII-lowered and split on backslashes into checked path components. A value is
 * written whole by atomic replacement, as a decimal type line followed by NUL-separated UTF-8
 * strings, and is read back by splitting the same way. The root is chosen once from an environment
 * variable and can be replaced later under a mutex.
 */
#include "platform/files/RegistryStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/files/Folders.h"
#include "platform/files/ReplaceFile.h"
#include "platform/text/TerminalText.h"
#include "platform/text/Utf8.h"

namespace platform {

// A key handle: a hive is found by its fixed folder name, and any other key by the path below the
// root that it was opened with.
struct RegKey {
    std::string relative;        // below the root; lower-case
    bool predefined;             // a hive: never freed
    const char* hive = nullptr;  // a hive's folder (constant, so usable during static start-up)
};

namespace {

RegKey gLocalMachine{std::string(), true, "hkey_local_machine"};
RegKey gCurrentUser{std::string(), true, "hkey_current_user"};

std::string Relative(const RegKey* key) { return key->hive ? std::string(key->hive) : key->relative; }

std::mutex& RootMutex() {
    static std::mutex m;
    return m;
}

std::string& Root() {
    // Chosen on first use. The variable is taken only when it is absolute and MakeRootsOwnPath
    // accepts it; otherwise a line on stderr says why, and the fixed default is used.
    static std::string root = [] {
        const char* env = getenv("LARKMOOR_REGISTRY_ROOT");
        bool usable = env && env[0] == '/' && MakeRootsOwnPath(env);
        if (env && !usable)
            PrintTerminalLine(stderr, "LARKMOOR_REGISTRY_ROOT %s ignored: %s", env,
                              env[0] == '/' ? "its folders are not root's own" : "not an absolute path");
        return std::string(usable ? env : "/var/lib/larkmoor/registry");
    }();
    return root;
}

// UTF-8 of a wide text (the platform layer sits below the text helpers);
// `lower` folds ASCII letters so that names compare ignoring case.
std::string ToUtf8(const std::wstring& w, bool lower) {
    std::string out;
    for (wchar_t c : w) {
        uint32_t cp = uint32_t(c);
        // Only ASCII A to Z fold, by adding 32: 'K' (75) becomes 'k' (107); every other code point
        // passes unchanged.
        AppendUtf8(out, lower && cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    }
    return out;
}

std::string Lower(const std::wstring& w) { return ToUtf8(w, true); }

// The lead byte's high bits give the count of continuation bytes, and each continuation byte adds
// its low six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 = 0xE9. A sequence cut short by the
// string's end keeps what it has.
std::wstring Widen(const std::string& s) {
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        uint32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0F;
            extra = 2;
        } else {
            cp = c & 0x07;
            extra = 3;
        }
        ++i;
        for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (uint32_t(s[i]) & 0x3F);
        out += wchar_t(cp);
    }
    return out;
}

bool ValidComponent(const std::string& c) {
    // Refuses empty, ".", "..", or any '/' or NUL, so each name stays a single entry inside its
    // key folder.
    return !c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos &&
           c.find('\0') == std::string::npos;
}

// "A\B\C" -> "a/b/c"; false for a refused name. Empty components (double or
// trailing backslashes) are skipped as the registry does.
bool SubKeyPath(const std::wstring& subKey, std::string* out) {
    out->clear();
    std::string all = Lower(subKey);
    size_t pos = 0;
    // The <= lets the last component, after the final backslash or with none at all, be taken.
    // Soft, two backslashes, Foo, a trailing backslash gives "soft/foo", and an empty subKey gives
    // an empty path naming the parent itself.
    while (pos <= all.size()) {
        size_t bs = all.find('\\', pos);
        if (bs == std::string::npos) bs = all.size();
        std::string part = all.substr(pos, bs - pos);
        pos = bs + 1;
        if (part.empty()) continue;
        if (!ValidComponent(part)) return false;
        if (!out->empty()) *out += '/';
        *out += part;
    }
    return true;
}

// Reads the root under its mutex on each call, so a SetRegistryRoot applies to every later path.
std::string KeyFolder(const RegKey* key) { return GetRegistryRoot() + "/" + Relative(key); }

long OpenOrCreate(HKEY parent, const std::wstring& subKey, HKEY* result, bool create) {
    if (parent == nullptr || result == nullptr) return ERROR_INVALID_PARAMETER;
    std::string sub;
    if (!SubKeyPath(subKey, &sub)) return ERROR_INVALID_PARAMETER;
    std::string relative = sub.empty() ? Relative(parent) : Relative(parent) + "/" + sub;
    std::string folder = GetRegistryRoot() + "/" + relative;
    struct stat st;
    // Creating makes any missing folders and returns MakeFolders' errno as the result; opening
    // only needs an existing directory.
    if (create) {
        if (!MakeFolders(folder)) return long(errno);
    } else if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ERROR_FILE_NOT_FOUND;
    }
    *result = new RegKey{relative, false};
    return ERROR_SUCCESS;
}

bool ValueFile(HKEY key, const std::wstring& name, std::string* path) {
    // Each value is one file in its key's folder, named by the lower-cased value name.
    std::string n = Lower(name);
    if (n.empty()) n = "@default";  // the unnamed value
    if (!ValidComponent(n)) return false;
    *path = KeyFolder(key) + "/" + n;
    return true;
}

long Store(HKEY key, const std::wstring& name, uint32_t type, const std::vector<std::wstring>& values) {
    std::string path;
    if (key == nullptr || !ValueFile(key, name, &path)) return ERROR_INVALID_PARAMETER;
    // Opening never creates hive folders, so storing directly under a hive makes them here first.
    if (key->predefined) MakeFolders(KeyFolder(key));
    // Layout: the type in decimal, a newline, then each string in UTF-8, separated by NUL; strings
    // a and b give the type line, a, NUL, b.
    std::string data = std::to_string(type) + "\n";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) data += '\0';
        data += ToUtf8(values[i], false);
    }
    // An errno of zero still yields an error code, never ERROR_SUCCESS.
    if (!ReplaceFileAtomically(path, data, 0600)) return long(errno ? errno : ERROR_INVALID_PARAMETER);
    return ERROR_SUCCESS;
}

}  // namespace

HKEY const HKEY_LOCAL_MACHINE = &gLocalMachine;
HKEY const HKEY_CURRENT_USER = &gCurrentUser;

void SetRegistryRoot(const std::string& root) {
    // Open handles hold only their relative path, so they also follow the new root.
    std::lock_guard<std::mutex> lock(RootMutex());
    Root() = root;
}

std::string GetRegistryRoot() {
    std::lock_guard<std::mutex> lock(RootMutex());
    return Root();
}

long RegCreateKey(HKEY parent, const std::wstring& subKey, HKEY* result) {
    return OpenOrCreate(parent, subKey, result, true);
}

long RegOpenKey(HKEY parent, const std::wstring& subKey, uint32_t /*access*/, HKEY* result) {
    // Access rights are not checked; the key only has to exist as a directory.
    return OpenOrCreate(parent, subKey, result, false);
}

long RegCloseKey(HKEY key) {
    // Hives are static and survive a close; a null key is accepted.
    if (key && !key->predefined) delete key;
    return ERROR_SUCCESS;
}

long RegSetString(HKEY key, const std::wstring& name, const std::wstring& value) {
    return Store(key, name, REG_SZ, {value});
}

long RegSetMultiString(HKEY key, const std::wstring& name, const std::vector<std::wstring>& values) {
    return Store(key, name, REG_MULTI_SZ, values);
}

long RegQueryValue(HKEY key, const std::wstring& name, uint32_t* type, std::vector<std::wstring>* values) {
    std::string path;
    if (key == nullptr || !ValueFile(key, name, &path)) return ERROR_INVALID_PARAMETER;
    std::ifstream in(path, std::ios::binary);
    if (!in) return ERROR_FILE_NOT_FOUND;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    size_t nl = data.find('\n');
    // A file without its type line counts as no value.
    if (nl == std::string::npos) return ERROR_FILE_NOT_FOUND;
    uint32_t t = uint32_t(strtoul(data.substr(0, nl).c_str(), nullptr, 10));
    if (type) *type = t;
    if (values) {
        values->clear();
        std::string body = data.substr(nl + 1);
        size_t pos = 0;
        // Splits on NUL: an empty body still yields one empty string, and a trailing NUL yields an
        // empty last string.
        for (;;) {
            size_t z = body.find('\0', pos);
            values->push_back(Widen(body.substr(pos, z == std::string::npos ? std::string::npos : z - pos)));
            if (z == std::string::npos) break;
            pos = z + 1;
        }
    }
    return ERROR_SUCCESS;
}

long RegDeleteValue(HKEY key, const std::wstring& name) {
    std::string path;
    if (key == nullptr || !ValueFile(key, name, &path)) return ERROR_INVALID_PARAMETER;
    // Only a missing file maps to ERROR_FILE_NOT_FOUND; any other failure returns errno itself.
    if (unlink(path.c_str()) != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : long(errno);
    return ERROR_SUCCESS;
}

}  // namespace platform
