#include "netcontrol/DnsConfig.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "foundation/Deployment.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "platform/ChildProcess.h"
#include "platform/Folders.h"

namespace dnsconfig {

namespace {

const char kResolvectl[] = "/usr/bin/resolvectl";
// The kernel's own bound on links in one look-up.
constexpr int kMaxLinks = 40;

std::mutex g_lock;
Backend g_backend = Backend::Auto;
std::function<int(const std::vector<std::string>&)> g_runner;
std::string g_savedPathOverride;
std::string g_runFolder = "/run";
std::map<std::string, std::vector<std::string>> g_servers;  // per link, resolvectl only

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

bool ReadAll(int fd, std::string* out) {
    out->clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buffer, (size_t)n);
        if (out->size() > (1u << 20)) return false;  // not a resolver file
    }
}

bool ReadFile(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ReadAll(fd, out);
    close(fd);
    return ok;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The absolute path with "." and ".." taken out by their names alone.
std::string Lexical(const std::string& path) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// An open folder's path as the kernel names it: no link, "." or "..".
std::string FolderPath(int fd) {
    char buffer[PATH_MAX];
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(self.c_str(), buffer, sizeof buffer);
    return n > 0 && (size_t)n < sizeof buffer ? std::string(buffer, (size_t)n) : std::string();
}

// The file that the path's links end in, opened with `flags` from a
// descriptor of its folder and never through a further link. Each link on
// the way and the file itself must lie in a folder of root's own that
// nobody else may write (OpenOwnFolder): whoever may write such a folder
// could point a link of it at any file of root's. -1 with `why` otherwise.
int OpenThroughLinks(const std::string& path, int flags, std::string* why) {
    std::string at = path;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        std::string folder = FolderOf(at), name = NameOf(at);
        int dir = OpenOwnFolder(folder, kFollowOwnLinks);
        if (dir < 0) {
            *why = "the link leads through " + folder + ", a folder not root's own or writable by others";
            return -1;
        }
        struct stat st {};
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            int fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) *why = at + ": " + strerror(errno);
            close(dir);
            // Hops resolved by their names alone may part from the kernel's
            // way (a link followed by ".." in one hop): only the file that
            // the path itself reaches is ours to use.
            struct stat reached {};
            struct stat opened {};
            if (fd >= 0 && (stat(path.c_str(), &reached) != 0 || fstat(fd, &opened) != 0 ||
                            reached.st_dev != opened.st_dev || reached.st_ino != opened.st_ino)) {
                close(fd);
                *why = "its links do not lead to " + at;
                return -1;
            }
            return fd;
        }
        char buffer[PATH_MAX];
        ssize_t n = readlinkat(dir, name.c_str(), buffer, sizeof buffer);
        std::string base = FolderPath(dir);
        close(dir);
        if (n <= 0 || (size_t)n >= sizeof buffer || base.empty()) {
            *why = "the link " + at + " cannot be read";
            return -1;
        }
        std::string text(buffer, (size_t)n);
        at = Lexical(text[0] == '/' ? text : base + "/" + text);
    }
    *why = "too many links";
    return -1;
}

void LogLeftAlone(const std::string& path, const std::string& why) {
    fprintf(stderr, "%s: %s: left as it is\n", path.c_str(), why.c_str());
}

// The resolver file's bytes; through its links only as OpenThroughLinks
// allows (why it refused in `why`).
bool ReadResolver(const std::string& path, bool throughLinks, std::string* out, std::string* why) {
    int fd = throughLinks ? OpenThroughLinks(path, O_RDONLY, why) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ReadAll(fd, out);
    close(fd);
    return ok;
}

// Every link text met from the path to the file, a NUL byte between two;
// nothing when the path is no link (or absent). The record holds the same:
// a link is followed only while every hop is the one recorded.
std::optional<std::string> LinkChain(const std::string& path) {
    std::string chain, at = path;
    int hops = 0;
    for (;; ++hops) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        if (hops > 0) chain += '\0';
        char buffer[4096];
        ssize_t n = readlink(at.c_str(), buffer, sizeof buffer);
        // A target we cannot read matches no record: the link is left alone.
        if (hops == kMaxLinks || n <= 0 || (size_t)n >= sizeof buffer) return chain + "\n";
        std::string text(buffer, (size_t)n);
        chain += text;
        at = text[0] == '/' ? text : FolderOf(at) + "/" + text;
    }
    if (hops == 0) return std::nullopt;
    return chain;
}

std::optional<std::string> RecordedLink() {
    std::string target;
    if (!ReadFile(LinkRecordPath(), &target)) return std::nullopt;
    return target;
}

// In place: the same inode, so a bind mount or a recorded link's target
// stays. A link is followed only as OpenThroughLinks allows. A file that
// another program removed is created afresh, never through a dangling link.
bool WriteInPlace(const std::string& path, const std::string& data, bool throughLink) {
    int fd;
    if (throughLink) {
        std::string why;
        fd = OpenThroughLinks(path, O_WRONLY | O_TRUNC, &why);
        if (fd < 0) LogLeftAlone(path, why);
    } else {
        fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += (size_t)n;
    }
    return close(fd) == 0;
}

bool WriteNew(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    fchmod(fd, 0600);
    bool ok = write(fd, data.data(), data.size()) == (ssize_t)data.size();
    return close(fd) == 0 && ok;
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

// systemd-resolved is known by its own endpoint: its socket under the run
// folder, answered by a process in our network namespace (a resolver of
// another namespace cannot see our link).
bool ResolvedRunsHere() {
    std::string path = g_runFolder + "/systemd/resolve/io.systemd.Resolve";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool answered = connect(fd, (sockaddr*)&address, sizeof address) == 0;
    ucred peer{};
    socklen_t length = sizeof peer;
    bool known = answered && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0;
    close(fd);
    if (!answered) return false;
    if (!known) return true;  // a peer outside our process namespace: cannot tell
    char self[64] = {0}, theirs[64] = {0};
    std::string link = "/proc/" + std::to_string(peer.pid) + "/ns/net";
    if (readlink("/proc/self/ns/net", self, sizeof self - 1) <= 0 ||
        readlink(link.c_str(), theirs, sizeof theirs - 1) <= 0)
        return true;
    return strcmp(self, theirs) == 0;
}

bool UseResolvectl() {
    if (g_backend != Backend::Auto) return g_backend == Backend::Resolvectl;
    return (g_runner || access(kResolvectl, X_OK) == 0) && ResolvedRunsHere();
}

bool RunResolvectl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"resolvectl"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (g_runner) return g_runner(argv) == 0;
    platform::SpawnOptions options;
    std::string output;
    return platform::RunProcess(kResolvectl, argv, options, &output, 10000) == 0;
}

// The link's servers, and every name routed to them: the catch-all routing
// domain and the default route keep queries off the physical link. Revert
// takes all three back.
bool ResolvectlApply(const std::string& ifname) {
    const std::vector<std::string>& servers = g_servers[ifname];
    std::vector<std::string> args{"dns", ifname};
    args.insert(args.end(), servers.begin(), servers.end());
    bool ok = RunResolvectl(args);
    ok = RunResolvectl({"domain", ifname, "~."}) && ok;
    return RunResolvectl({"default-route", ifname, "yes"}) && ok;
}

bool FileSet(const std::vector<std::string>& servers) {
    std::string path = ResolverPath();
    std::string saved = SavedPath();
    std::optional<std::string> link = LinkChain(path);
    bool first = access(saved.c_str(), F_OK) != 0;
    // A link put in the file's place since we saved it, or a hop of it, is
    // another program's: nothing of ours goes through it.
    if (!first && link && link != RecordedLink()) {
        LogLeftAlone(path, "a link put there since we saved the original");
        return false;
    }
    std::string current, why;
    if (!ReadResolver(path, link.has_value(), &current, &why)) {
        if (!why.empty()) LogLeftAlone(path, why);
        return false;
    }
    if (first) {
        // The link record goes first: a crash before the copy leaves a
        // record that the next restore drops with the missing copy.
        std::string record = LinkRecordPath();
        if (link ? !WriteNew(record, *link) : unlink(record.c_str()) != 0 && errno != ENOENT) return false;
        if (!WriteNew(saved, current)) return false;
    }
    std::string next = ReplaceNameservers(current, servers);
    // Recorded before the file changes: a crash in between leaves a record
    // that names at most lines the file does not hold.
    if (!WriteNew(WrittenPath(), next)) return false;
    return WriteInPlace(path, next, link.has_value());
}

void DropSavedCopy() {
    unlink(SavedPath().c_str());
    unlink(WrittenPath().c_str());
    unlink(LinkRecordPath().c_str());
}

// Gives the saved original back and only then drops the saved copy. When
// another program rewrote the file since our last write, its lines stay and
// only our nameserver lines give way to the original's servers. Without a
// record of our last write (a copy left by an older run) the original is
// written back as it was. A link that is not the one recorded at the save
// is another program's file: it is left alone and our copy dropped. A copy
// with no record at all (left by a run from before the link record) cannot
// tell: the link there is taken for the machine's own, as at a save.
bool FileRestore() {
    std::string saved = SavedPath();
    std::string original;
    if (!ReadFile(saved, &original)) {
        unlink(WrittenPath().c_str());
        unlink(LinkRecordPath().c_str());
        return access(saved.c_str(), F_OK) != 0;
    }
    std::string path = ResolverPath();
    std::optional<std::string> link = LinkChain(path);
    bool recorded = access(WrittenPath().c_str(), F_OK) == 0 || access(LinkRecordPath().c_str(), F_OK) == 0;
    if (recorded && link && link != RecordedLink()) {
        fprintf(stderr,
                "%s links to %s, another program's file since we connected: left as it is, the saved "
                "original dropped\n",
                path.c_str(), link->c_str());
        DropSavedCopy();
        return true;
    }
    std::string current, ours, why;
    bool haveCurrent = ReadResolver(path, link.has_value(), &current, &why);
    // Kept for a later try, as when the file cannot be written.
    if (link && !haveCurrent) {
        if (!why.empty()) LogLeftAlone(path, why);
        return false;
    }
    bool haveOurs = ReadFile(WrittenPath(), &ours);
    std::string next = original;
    if (haveCurrent && haveOurs && current != ours) next = MergeBack(current, ours, original);
    if (!(haveCurrent && next == current) && !WriteInPlace(path, next, link.has_value())) return false;
    DropSavedCopy();
    return true;
}

}  // namespace

bool SetServers(const std::string& ifname, const std::vector<std::string>& servers) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) {
        g_servers[ifname] = servers;
        return ResolvectlApply(ifname);
    }
    return FileSet(servers);
}

bool AddServer(const std::string& ifname, const std::string& server) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) {
        g_servers[ifname].push_back(server);
        return ResolvectlApply(ifname);
    }
    std::string path = ResolverPath(), current, why;
    std::vector<std::string> servers;
    if (ReadResolver(path, LinkChain(path).has_value(), &current, &why)) servers = FileServers(current);
    servers.push_back(server);
    return FileSet(servers);
}

void Withdraw(const std::string& ifname) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) {
        if (g_servers.erase(ifname)) RunResolvectl({"revert", ifname});
        return;
    }
    FileRestore();
}

void FlushCaches() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) RunResolvectl({"flush-caches"});
}

void ResetAtStartup() {
    std::lock_guard<std::mutex> hold(g_lock);
    FileRestore();
}

void SetBackendForTest(Backend backend) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_backend = backend;
}

void SetResolvectlRunnerForTest(std::function<int(const std::vector<std::string>&)> runner) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_runner = std::move(runner);
}

void SetRunFolderForTest(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_runFolder = path.empty() ? "/run" : path;
}

void SetSavedPathForTest(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_savedPathOverride = path;
}

}  // namespace dnsconfig
