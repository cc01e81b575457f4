#include "netcontrol/ResolverFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/Deployment.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "platform/files/Folders.h"
#include "platform/files/ReadToEnd.h"
#include "platform/files/ReplaceFile.h"
#include "platform/files/WriteAll.h"
#include "platform/text/TerminalText.h"

namespace resolverfile {

namespace {

// More is no resolver file.
constexpr size_t kMaxFileBytes = 1u << 20;

std::mutex g_lock;
std::function<void()> g_beforeWrite;
std::string g_savedPathOverride;

std::string SavedPath() {
    if (!g_savedPathOverride.empty()) return g_savedPathOverride;
    return WideToAnsiString(GetAppFolder()) + "/config/resolv.conf.saved";
}

// A record beside the saved copy: its path with ".saved" swapped for the
// record's own ending.
std::string BesideSaved(const char* ending) {
    std::string saved = SavedPath();
    const std::string suffix = ".saved";
    if (saved.size() > suffix.size() &&
        saved.compare(saved.size() - suffix.size(), suffix.size(), suffix) == 0)
        saved.resize(saved.size() - suffix.size());
    return saved + ending;
}

// The file's bytes after our last write, kept beside the saved copy so
// that a later process (after a crash) still knows which lines are ours.
std::string WrittenPath() { return BesideSaved(".ours"); }

// Where the path linked to when the original was saved; no such file when
// it was no link. A link is followed only while it is that same link: one
// put in the file's place later belongs to the program that put it there.
std::string LinkRecordPath() { return BesideSaved(".link"); }

std::string ResolverPath() { return CDeployment::GetInstance().Get(deployment::kResolvConf); }

void DropSavedCopy() {
    unlink(SavedPath().c_str());
    unlink(WrittenPath().c_str());
    unlink(LinkRecordPath().c_str());
}

using Hops = std::vector<std::string>;

void LogLeftAlone(const std::string& path, const std::string& why) {
    platform::PrintTerminalLine(stderr, "%s: %s: left as it is", path.c_str(), why.c_str());
}

// The saved copy and its records, read: never through a link, and only a
// regular file, opened without waiting (a FIFO must not hold us). False
// with errno (ENOENT: none there).
bool ReadFile(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadToEnd(fd, kMaxFileBytes, out);
    int error = ok ? 0 : S_ISREG(st.st_mode) ? errno : EINVAL;
    close(fd);
    errno = error;
    return ok;
}

// The saved copy and its records, written as the program writes its other
// files: a new file (mode 0600) synced and renamed over whatever stands at
// the path, never through a link. A crash leaves the earlier file or none,
// never part of one that a restore would write back.
bool WriteNew(const std::string& path, const std::string& data) {
    return platform::ReplaceFileAtomically(path, data, 0600);
}

enum class Copy { Absent, Present, Unreadable };

// The one answer, for the save and the restore alike, whether a saved copy
// is there: a copy the restore cannot read (a folder or a FIFO in its
// place) is never taken as saved by the connect.
Copy ReadSavedCopy(std::string* bytes) {
    if (ReadFile(SavedPath(), bytes)) return Copy::Present;
    return errno == ENOENT ? Copy::Absent : Copy::Unreadable;
}

// The resolver file opened for `flags` as OpenOwnEntry allows, whether or
// not the path is a link: its folder, and each link's, root's own and
// written by nobody else (whoever may write such a folder could point the
// file at any file of root's). Opened without waiting and only a regular
// file: a FIFO put in its place must not hold us, as root, for good. The
// link texts met go to `hops`, the file's identity to `st`. -1 with errno
// and `why` otherwise.
int OpenResolver(const std::string& path, int flags, Hops* hops, struct stat* st, std::string* why) {
    int fd = OpenOwnEntry(path, flags | O_NONBLOCK | O_NOCTTY, 0, hops);
    if (fd < 0) {
        int error = errno;
        // Reading, EPERM is the folder rule's; a write may meet a file
        // that is not to be changed.
        *why = error == EPERM && (flags & O_ACCMODE) != O_RDONLY ? strerror(error) : OwnEntryRefusal(error);
        errno = error;
        return -1;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        *why = "not a regular file";
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The resolver file's bytes, read as OpenResolver opens it. 0, or the
// errno of the failure (ENOENT: no file there) with `why`.
int ReadResolver(const std::string& path, std::string* out, Hops* hops, struct stat* st, std::string* why) {
    int fd = OpenResolver(path, O_RDONLY, hops, st, why);
    if (fd < 0) return errno;
    bool ok = ReadToEnd(fd, kMaxFileBytes, out);
    int error = errno;
    close(fd);
    if (ok) return 0;
    *why = error == EFBIG ? "larger than a resolver file" : strerror(error);
    return error;
}

// The hops recorded at the save; none when the path was no link.
Hops RecordedHops() {
    std::string record;
    Hops hops;
    if (!ReadFile(LinkRecordPath(), &record) || record.empty()) return hops;
    for (size_t at = 0;;) {
        size_t end = record.find('\0', at);
        hops.push_back(record.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return hops;
        at = end + 1;
    }
}

std::string JoinHops(const Hops& hops) {
    std::string record;
    for (const auto& hop : hops) {
        if (!record.empty()) record += '\0';
        record += hop;
    }
    return record;
}

// The first place where the hops met part from the recorded ones, or
// npos. `whole` when the hops met are all the path has (the file was
// reached); otherwise only a hop met can differ.
size_t DifferingHop(const Hops& met, const Hops& recorded, bool whole) {
    for (size_t at = 0; at < met.size(); ++at)
        if (at >= recorded.size() || met[at] != recorded[at]) return at;
    return whole && met.size() < recorded.size() ? met.size() : std::string::npos;
}

// The hop that differs, in words.
std::string HopChange(const Hops& met, const Hops& recorded, size_t at) {
    auto link = [&](const Hops& hops) {
        if (at < hops.size()) return "links to " + hops[at];
        return std::string(at == 0 ? "was no link" : "was the file");
    };
    std::string now = at < met.size() ? "links to " + met[at] : "is the file";
    return "hop " + std::to_string(at + 1) + " " + now + ", at the save it " + link(recorded);
}

enum class Written { Done, Refused, Failed };

// In place: the same inode, so a bind mount or a recorded link's target
// stays. Only the file that was read (`reached`) is truncated, and only
// once it is known to be that file. A file that was not there (`reached`
// null) is made afresh, never through a link.
Written WriteInPlace(const std::string& path, const std::string& data, const struct stat* reached) {
    std::string why;
    int fd;
    if (reached) {
        if (g_beforeWrite) g_beforeWrite();
        Hops hops;
        struct stat st {};
        fd = OpenResolver(path, O_WRONLY, &hops, &st, &why);
        if (fd >= 0 && (st.st_dev != reached->st_dev || st.st_ino != reached->st_ino)) {
            close(fd);
            fd = -1;
            why = "another file took its place while we wrote";
        }
    } else {
        fd = OpenOwnEntry(path, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY, 0644);
        if (fd < 0) why = strerror(errno);
    }
    if (fd < 0) {
        LogLeftAlone(path, why);
        return Written::Refused;
    }
    bool ok = ftruncate(fd, 0) == 0 && WriteAll(fd, data);
    return close(fd) == 0 && ok ? Written::Done : Written::Failed;
}

bool IsNameserverLine(const std::string& line) {
    size_t i = line.find_first_not_of(" \t");
    return i != std::string::npos && line.compare(i, 10, "nameserver") == 0 &&
           (line.size() == i + 10 || line[i + 10] == ' ' || line[i + 10] == '\t');
}

// The text with its nameserver lines replaced by ours (at the first one's
// place, else at the end); every other byte is kept.
std::string ReplaceNameservers(const std::string& text, const std::vector<std::string>& servers) {
    std::string ours;
    for (const auto& s : servers) ours += "nameserver " + s + "\n";
    std::string out;
    bool placed = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, (end == std::string::npos ? text.size() : end) - at);
        if (IsNameserverLine(line)) {
            if (!placed) out += ours;
            placed = true;
        } else {
            out.append(text, at, next - at);
            if (end == std::string::npos) out += '\n';
        }
        at = next;
    }
    if (!placed) out += ours;
    return out;
}

// The file's lines, each with its line feed (the last may have none).
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, next - at));
        at = next;
    }
    return lines;
}

// The server of a nameserver line; empty for any other line.
std::string LineServer(const std::string& line) {
    if (!IsNameserverLine(line)) return {};
    size_t i = line.find("nameserver") + 10;
    size_t b = line.find_first_not_of(" \t", i);
    if (b == std::string::npos) return {};
    return line.substr(b, line.find_first_of(" \t\r\n", b) - b);
}

std::vector<std::string> FileServers(const std::string& text) {
    std::vector<std::string> servers;
    for (const auto& line : Lines(text)) {
        std::string server = LineServer(line);
        if (!server.empty()) servers.push_back(server);
    }
    return servers;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    for (const auto& x : list)
        if (x == item) return true;
    return false;
}

// What another program wrote while we were connected, without our
// nameserver lines and with the original's servers back where ours stood.
// When none of ours stands the other writer replaced the whole file (a
// lease renewed, another network): its servers are the current ones and
// the file stays as it wrote it.
std::string MergeBack(const std::string& current, const std::string& ours, const std::string& original) {
    std::vector<std::string> ourServers = FileServers(ours);
    std::vector<std::string> out, kept;
    int dropAt = -1;
    for (const auto& line : Lines(current)) {
        std::string server = LineServer(line);
        if (!server.empty() && Contains(ourServers, server)) {
            if (dropAt < 0) dropAt = (int)out.size();
            continue;
        }
        if (!server.empty()) kept.push_back(server);
        out.push_back(line);
    }
    if (dropAt < 0) return current;
    std::vector<std::string> back;
    for (const auto& line : Lines(original)) {
        std::string server = LineServer(line);
        if (server.empty() || Contains(kept, server)) continue;
        kept.push_back(server);
        back.push_back(line.back() == '\n' ? line : line + "\n");
    }
    out.insert(out.begin() + dropAt, back.begin(), back.end());
    std::string text;
    for (const auto& line : out) text += line;
    return text;
}

bool Set(const std::vector<std::string>& servers) {
    std::string path = ResolverPath();
    std::string saved = SavedPath(), copy;
    Copy state = ReadSavedCopy(&copy);
    // A copy there that cannot be read could never be given back, so the
    // file is not changed.
    if (state == Copy::Unreadable) {
        std::string error = strerror(errno);
        LogLeftAlone(path, "the saved copy " + saved + " cannot be read (" + error + ")");
        return false;
    }
    bool first = state == Copy::Absent;
    std::string current, why;
    Hops hops;
    struct stat reached {};
    int failed = ReadResolver(path, &current, &hops, &reached, &why);
    // A link put in the file's place since we saved it, or a hop of it, is
    // another program's: nothing of ours goes through it.
    if (!first && !hops.empty()) {
        Hops recorded = RecordedHops();
        size_t at = DifferingHop(hops, recorded, failed == 0);
        if (at != std::string::npos) {
            LogLeftAlone(
                path, "a link put there since we saved the original (" + HopChange(hops, recorded, at) + ")");
            return false;
        }
    }
    // Refused before anything is saved: nothing is left for a restore.
    if (failed) {
        LogLeftAlone(path, why);
        return false;
    }
    if (first) {
        // The link record goes first: a crash before the copy leaves a
        // record that the next restore drops with the missing copy.
        std::string record = LinkRecordPath();
        if (hops.empty() ? unlink(record.c_str()) != 0 && errno != ENOENT : !WriteNew(record, JoinHops(hops)))
            return false;
        if (!WriteNew(saved, current)) return false;
    }
    std::string next = ReplaceNameservers(current, servers);
    // Recorded before the file changes: a crash in between leaves a record
    // that names at most lines the file does not hold.
    if (!WriteNew(WrittenPath(), next)) return false;
    Written written = WriteInPlace(path, next, &reached);
    // The file is as it was: a copy of ours would only be given back again
    // and again.
    if (written == Written::Refused && first) DropSavedCopy();
    return written == Written::Done;
}

// Gives the saved original back and only then drops the saved copy. When
// another program rewrote the file since our last write, its lines stay and
// only our nameserver lines give way to the original's servers. Without a
// record of our last write (a copy left by an older run) the original is
// written back as it was. A link that is not the one recorded at the save
// is another program's file: it is left alone and our copy dropped. A copy
// with no record at all (left by a run from before the link record) cannot
// tell: the link there is taken for the machine's own, as at a save. A
// file refused otherwise is left alone and the copy kept for a later try.
bool Restore() {
    std::string original;
    Copy state = ReadSavedCopy(&original);
    if (state != Copy::Present) {
        unlink(WrittenPath().c_str());
        unlink(LinkRecordPath().c_str());
        return state == Copy::Absent;
    }
    std::string path = ResolverPath();
    bool recorded = access(WrittenPath().c_str(), F_OK) == 0 || access(LinkRecordPath().c_str(), F_OK) == 0;
    std::string current, why;
    Hops hops;
    struct stat reached {};
    int failed = ReadResolver(path, &current, &hops, &reached, &why);
    if (recorded && !hops.empty()) {
        Hops recordedHops = RecordedHops();
        size_t at = DifferingHop(hops, recordedHops, failed == 0);
        if (at != std::string::npos) {
            platform::PrintTerminalLine(
                stderr,
                "%s: %s: another program's file since we connected: left as it is, the "
                "saved original dropped",
                path.c_str(), HopChange(hops, recordedHops, at).c_str());
            DropSavedCopy();
            return true;
        }
    }
    // Gone (not through a link): written afresh below.
    bool missing = failed == ENOENT && hops.empty();
    if (failed && !missing) {
        LogLeftAlone(path, why);
        return false;
    }
    std::string ours;
    bool haveOurs = ReadFile(WrittenPath(), &ours);
    std::string next = original;
    if (!missing && haveOurs && current != ours) next = MergeBack(current, ours, original);
    if (!(!missing && next == current)) {
        Written written = WriteInPlace(path, next, missing ? nullptr : &reached);
        // A refusal said why already. A write that failed may have left part
        // of the file: without the record of our last write, the next try
        // takes none of it for another program's and writes the original
        // back whole.
        if (written == Written::Failed) {
            unlink(WrittenPath().c_str());
            platform::PrintTerminalLine(stderr, "%s: could not be written whole; the saved original is kept",
                                        path.c_str());
        }
        if (written != Written::Done) return false;
    }
    DropSavedCopy();
    return true;
}

}  // namespace

bool SetServers(const std::vector<std::string>& servers) {
    std::lock_guard<std::mutex> hold(g_lock);
    return Set(servers);
}

bool AddServer(const std::string& server) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::string current, why;
    Hops hops;
    struct stat reached {};
    std::vector<std::string> servers;
    if (ReadResolver(ResolverPath(), &current, &hops, &reached, &why) == 0) servers = FileServers(current);
    servers.push_back(server);
    return Set(servers);
}

bool GiveBack() {
    std::lock_guard<std::mutex> hold(g_lock);
    return Restore();
}

void SetBeforeWriteForTest(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_beforeWrite = std::move(hook);
}

void SetSavedPathForTest(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_savedPathOverride = path;
}

}  // namespace resolverfile
