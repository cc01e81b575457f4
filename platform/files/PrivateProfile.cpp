#include "platform/files/PrivateProfile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "platform/files/Folders.h"
#include "platform/files/ReadToEnd.h"
#include "platform/files/ReplaceFile.h"
#include "platform/text/TerminalText.h"

namespace platform {

namespace {

std::mutex& CacheMutex() {
    static std::mutex m;
    return m;
}

std::atomic<unsigned long long> gReads{0};
std::atomic<unsigned long long> gReplaces{0};

// What tells one version of a file from another without reading it.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};

    static Identity Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
    bool operator==(const Identity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

void SkipByteOrderMark(std::string* data) {
    if (data->compare(0, 3, "\xEF\xBB\xBF") == 0) data->erase(0, 3);
}

// Root reads a profile only where the trust rule takes it, the program
// owner's exception beside the program (config.ini and dns.ini decide
// where traffic goes and which resolver answers). A file the rule refuses
// is said once per path and counts as missing: its content is nobody's we
// take, so a write replaces it. kFailed: there, taken, and not readable.
enum class ReadResult { kRead, kRefused, kFailed };
ReadResult ReadFile(const std::string& path, std::string* out, Identity* identity) {
    int fd = OpenOwnReadable(path, WalkForProgramFile(path));
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return ReadResult::kFailed;                 // gone since its stat
        static std::set<std::string>* said = new std::set<std::string>;  // guarded by CacheMutex
        if (said->insert(path).second)
            PrintTerminalLine(stderr, "%s ignored: %s", path.c_str(), OwnEntryRefusal(error));
        const bool refused = error == EPERM || error == EACCES || error == ENXIO || error == EXDEV ||
                             error == ELOOP || error == EINVAL;
        return refused ? ReadResult::kRefused : ReadResult::kFailed;
    }
    ++gReads;
    struct stat st;
    if (fstat(fd, &st) == 0) *identity = Identity::Of(st);
    ReadToEnd(fd, std::string::npos, out);
    close(fd);
    SkipByteOrderMark(out);
    return ReadResult::kRead;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// One line of the file, classified once.
struct Line {
    std::string text;  // as in the file, without the line end
    enum { kOther, kSection, kKey } kind = kOther;
    std::string name;   // section or key name, trimmed
    std::string value;  // key value, trimmed and unquoted
};

std::vector<Line> Parse(const std::string& data) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) nl = data.size();
        Line line;
        line.text = data.substr(pos, nl - pos);
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        pos = nl + 1;

        std::string t = Trim(line.text);
        if (t.empty() || t[0] == ';' || t[0] == '#') {
        } else if (t[0] == '[') {
            size_t close = t.find(']');
            if (close != std::string::npos) {
                line.kind = Line::kSection;
                line.name = Trim(t.substr(1, close - 1));
            }
        } else {
            size_t eq = t.find('=');
            if (eq != std::string::npos) {
                line.kind = Line::kKey;
                line.name = Trim(t.substr(0, eq));
                std::string v = Trim(t.substr(eq + 1));
                if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
                    v = v.substr(1, v.size() - 2);
                line.value = v;
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string Join(const std::vector<Line>& lines) {
    std::string out;
    for (const Line& l : lines) {
        out += l.text;
        out += '\n';
    }
    return out;
}

// Index range [begin, end) of the lines inside the first matching section
// (after its header); begin == npos when the section is missing.
void FindSection(const std::vector<Line>& lines, const std::string& section, size_t* begin, size_t* end) {
    *begin = std::string::npos;
    *end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != Line::kSection) continue;
        if (*begin != std::string::npos) {
            *end = i;
            return;
        }
        if (EqualsNoCase(lines[i].name, section)) *begin = i + 1;
    }
}

// One file as last read or written by us; `lines` is what the file holds
// (or will hold when `dirty`, inside a batch).
struct CachedFile {
    bool exists = false;
    Identity identity;
    std::vector<Line> lines;
    int batches = 0;
    bool dirty = false;
};

std::map<std::string, CachedFile>& Cache() {
    static std::map<std::string, CachedFile> files;
    return files;
}

// The kept copy of `path`, brought up to date with the file unless it holds
// writes not yet saved. False when the file is there but cannot be read (a
// write then would lose its content). Called with CacheMutex held.
bool Load(const std::string& path, CachedFile** entry) {
    CachedFile& f = Cache()[path];
    *entry = &f;
    if (f.dirty) return true;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        f.exists = false;
        f.identity = Identity();
        f.lines.clear();
        return true;
    }
    if (f.exists && f.identity == Identity::Of(st)) return true;
    std::string data;
    Identity read;
    f.exists = false;
    f.identity = Identity();
    f.lines.clear();
    ReadResult result = ReadFile(path, &data, &read);
    if (result != ReadResult::kRead) return result == ReadResult::kRefused;
    f.exists = true;
    f.identity = read;
    f.lines = Parse(data);
    return true;
}

// Drops the entry of a missing file nobody batches, so the cache does not
// keep every temporary name it ever saw.
void Forget(const std::string& path, const CachedFile& f) {
    if (!f.exists && f.batches == 0 && !f.dirty) Cache().erase(path);
}

// Writes the kept copy out. Called with CacheMutex held.
bool Flush(const std::string& path, CachedFile& f) {
    struct stat written;
    std::string data = Join(f.lines);
    ++gReplaces;
    bool ok = ReplaceFileAtomically(path, data, 0600, &written);
    f.dirty = false;
    if (ok) {
        f.exists = true;
        f.identity = Identity::Of(written);
        // A line that kept a CR of its own ("\r\r\n") reads back without it.
        if (data.find('\r') != std::string::npos) f.lines = Parse(data);
    } else {
        // Re-read next time: the file did not take the change.
        f.exists = false;
        f.identity = Identity();
        f.lines.clear();
    }
    return ok;
}

// A write: straight to the file, or to the kept copy inside a batch.
bool Store(const std::string& path, CachedFile& f) {
    if (f.batches > 0) {
        f.dirty = true;
        return true;
    }
    return Flush(path, f);
}

}  // namespace

bool IsAcceptedProfileSection(const std::string& section) {
    return section.find_first_of("\r\n]") == std::string::npos;
}

bool IsAcceptedProfileKey(const std::string& key) {
    return !Trim(key).empty() && key.find_first_of("\r\n=") == std::string::npos;
}

bool IsAcceptedProfileValue(const std::string& value) {
    return value.find_first_of("\r\n") == std::string::npos;
}

bool ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                       std::string* value) {
    std::lock_guard<std::mutex> lock(CacheMutex());
    CachedFile* entry;
    Load(path, &entry);
    CachedFile& f = *entry;
    const std::vector<Line>& lines = f.lines;
    size_t b, e;
    FindSection(lines, section, &b, &e);
    bool found = false;
    if (b != std::string::npos) {
        std::string wanted = Trim(key);
        for (size_t i = b; i < e && !found; ++i) {
            if (lines[i].kind == Line::kKey && EqualsNoCase(lines[i].name, wanted)) {
                *value = lines[i].value;
                found = true;
            }
        }
    }
    Forget(path, f);
    return found;
}

std::vector<std::string> ReadProfileSectionNames(const std::string& path) {
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(CacheMutex());
    CachedFile* entry;
    Load(path, &entry);
    CachedFile& f = *entry;
    for (const Line& l : f.lines)
        if (l.kind == Line::kSection) names.push_back(l.name);
    Forget(path, f);
    return names;
}

std::vector<std::pair<std::string, std::string>> ParseProfileSection(std::string data,
                                                                     const std::string& section) {
    SkipByteOrderMark(&data);
    std::vector<Line> lines = Parse(data);
    size_t b, e;
    FindSection(lines, section, &b, &e);
    std::vector<std::pair<std::string, std::string>> keys;
    for (size_t i = b; b != std::string::npos && i < e; ++i)
        if (lines[i].kind == Line::kKey) keys.emplace_back(lines[i].name, lines[i].value);
    return keys;
}

bool NarrowFileMode(const std::string& path, unsigned allowed, unsigned* oldMode) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777 & ~allowed) == 0)
        return false;  // the usual case: nothing to open
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool narrowed = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~allowed) != 0) {
        unsigned mode = st.st_mode & 07777 & allowed;
        if (st.st_nlink > 1) {
            // Another name shares the file: a chmod would change that
            // name's mode as well. This name gets a file of its own.
            std::string data;
            std::lock_guard<std::mutex> lock(CacheMutex());
            ++gReplaces;
            narrowed = ReadToEnd(fd, std::string::npos, &data) && ReplaceFileAtomically(path, data, mode);
        } else {
            narrowed = fchmod(fd, mode) == 0;
        }
        if (narrowed && oldMode) *oldMode = st.st_mode & 07777;
    }
    close(fd);
    return narrowed;
}

bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value) {
    if (!IsAcceptedProfileSection(section) || !IsAcceptedProfileKey(key) || !IsAcceptedProfileValue(value)) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard<std::mutex> lock(CacheMutex());
    CachedFile* entry;
    if (!Load(path, &entry)) return false;
    CachedFile& f = *entry;
    std::vector<Line>& lines = f.lines;
    std::string k = Trim(key);
    // Classified as a later read of the file will see it.
    Line newLine = Parse(k + "=" + value).front();

    size_t b, e;
    FindSection(lines, section, &b, &e);
    if (b == std::string::npos) {
        lines.push_back(Parse("[" + section + "]").front());
        lines.push_back(newLine);
    } else {
        size_t insertAt = b;  // after the last key of the section, before trailing blanks
        bool replaced = false;
        for (size_t i = b; i < e; ++i) {
            if (lines[i].kind == Line::kKey) {
                if (EqualsNoCase(lines[i].name, k)) {
                    lines[i] = newLine;
                    replaced = true;
                    break;
                }
                insertAt = i + 1;
            }
        }
        if (!replaced) lines.insert(lines.begin() + long(insertAt), newLine);
    }
    return Store(path, f);
}

bool DeleteProfileKey(const std::string& path, const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> lock(CacheMutex());
    CachedFile* entry;
    if (!Load(path, &entry)) return false;
    CachedFile& f = *entry;
    if (!f.exists && !f.dirty) {
        Forget(path, f);
        return true;
    }
    size_t b, e;
    FindSection(f.lines, section, &b, &e);
    if (b == std::string::npos) return true;
    for (size_t i = b; i < e; ++i) {
        if (f.lines[i].kind == Line::kKey && EqualsNoCase(f.lines[i].name, Trim(key))) {
            f.lines.erase(f.lines.begin() + long(i));
            return Store(path, f);
        }
    }
    return true;
}

ProfileBatch::ProfileBatch(std::string path) : path_(std::move(path)) {
    std::lock_guard<std::mutex> lock(CacheMutex());
    ++Cache()[path_].batches;
}

ProfileBatch::~ProfileBatch() { Commit(); }

bool ProfileBatch::Commit() {
    if (!open_) return true;
    open_ = false;
    std::lock_guard<std::mutex> lock(CacheMutex());
    CachedFile& f = Cache()[path_];
    bool ok = true;
    if (--f.batches == 0 && f.dirty) ok = Flush(path_, f);
    Forget(path_, f);
    return ok;
}

ProfileIoCounts GetProfileIoCounts() { return {gReads.load(), gReplaces.load()}; }

}  // namespace platform
