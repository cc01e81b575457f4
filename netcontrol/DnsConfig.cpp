#include "netcontrol/DnsConfig.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "foundation/Deployment.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "platform/ChildProcess.h"

namespace dnsconfig {

namespace {

const char kResolvectl[] = "/usr/bin/resolvectl";

std::mutex g_lock;
Backend g_backend = Backend::Auto;
std::function<int(const std::vector<std::string>&)> g_runner;
std::string g_savedPathOverride;
std::string g_lastWritten;  // the file's bytes after our last write
bool g_haveWritten = false;
std::map<std::string, std::vector<std::string>> g_servers;  // per link, resolvectl only

std::string SavedPath() {
    if (!g_savedPathOverride.empty()) return g_savedPathOverride;
    return WideToAnsiString(GetAppFolder()) + "/config/resolv.conf.saved";
}

std::string ResolverPath() {
    return CDeployment::GetInstance().Get(deployment::kResolvConf);
}

bool ReadFile(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buffer, (size_t)n);
        if (out->size() > (1u << 20)) {  // not a resolver file
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

// In place: the same inode, so a bind mount or a symlink target stays.
bool WriteInPlace(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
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

std::vector<std::string> FileServers(const std::string& text) {
    std::vector<std::string> servers;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (IsNameserverLine(line)) {
            size_t i = line.find("nameserver") + 10;
            size_t b = line.find_first_not_of(" \t", i);
            if (b != std::string::npos)
                servers.push_back(line.substr(b, line.find_first_of(" \t\r", b) - b));
        }
        at = end + 1;
    }
    return servers;
}

bool ResolvedRunsHere() {
    char self[64] = {0};
    if (readlink("/proc/self/ns/net", self, sizeof self - 1) <= 0) return false;
    DIR* d = opendir("/proc");
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::string comm;
        if (!ReadFile(base + "/comm", &comm) || comm != "systemd-resolve\n") continue;
        char ns[64] = {0};
        if (readlink((base + "/ns/net").c_str(), ns, sizeof ns - 1) > 0 && std::string(ns) == self) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

bool UseResolvectl() {
    if (g_backend != Backend::Auto) return g_backend == Backend::Resolvectl;
    return access(kResolvectl, X_OK) == 0 && ResolvedRunsHere();
}

bool RunResolvectl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"resolvectl"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (g_runner) return g_runner(argv) == 0;
    platform::SpawnOptions options;
    std::string output;
    return platform::RunProcess(kResolvectl, argv, options, &output, 10000) == 0;
}

bool FileSet(const std::vector<std::string>& servers) {
    std::string path = ResolverPath();
    std::string current;
    if (!ReadFile(path, &current)) return false;
    std::string saved = SavedPath();
    if (access(saved.c_str(), F_OK) != 0 && !WriteNew(saved, current)) return false;
    std::string next = ReplaceNameservers(current, servers);
    if (!WriteInPlace(path, next)) return false;
    g_lastWritten = next;
    g_haveWritten = true;
    return true;
}

void FileRestore(bool unconditional) {
    std::string saved = SavedPath();
    std::string original;
    if (!ReadFile(saved, &original)) return;
    std::string path = ResolverPath();
    std::string current;
    bool ours = ReadFile(path, &current) && g_haveWritten && current == g_lastWritten;
    // Another program's newer file wins over our saved copy.
    if (unconditional || ours) WriteInPlace(path, original);
    unlink(saved.c_str());
    g_haveWritten = false;
    g_lastWritten.clear();
}

}  // namespace

bool SetServers(const std::string& ifname, const std::vector<std::string>& servers) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) {
        g_servers[ifname] = servers;
        std::vector<std::string> args{"dns", ifname};
        args.insert(args.end(), servers.begin(), servers.end());
        return RunResolvectl(args);
    }
    return FileSet(servers);
}

bool AddServer(const std::string& ifname, const std::string& server) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) {
        auto& list = g_servers[ifname];
        list.push_back(server);
        std::vector<std::string> args{"dns", ifname};
        args.insert(args.end(), list.begin(), list.end());
        return RunResolvectl(args);
    }
    std::string current;
    std::vector<std::string> servers;
    if (ReadFile(ResolverPath(), &current)) servers = FileServers(current);
    servers.push_back(server);
    return FileSet(servers);
}

void Withdraw(const std::string& ifname) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) {
        if (g_servers.erase(ifname)) RunResolvectl({"revert", ifname});
        return;
    }
    FileRestore(false);
}

void FlushCaches() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) RunResolvectl({"flush-caches"});
}

void ResetAtStartup() {
    std::lock_guard<std::mutex> hold(g_lock);
    FileRestore(true);
}

void SetBackendForTest(Backend backend) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_backend = backend;
}

void SetResolvectlRunnerForTest(std::function<int(const std::vector<std::string>&)> runner) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_runner = std::move(runner);
}

void SetSavedPathForTest(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_savedPathOverride = path;
}

}  // namespace dnsconfig
