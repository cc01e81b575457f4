#include "netcontrol/DnsConfig.h"

#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "netcontrol/ResolvectlRecord.h"
#include "netcontrol/ResolverFile.h"
#include "platform/process/ChildProcess.h"
#include "platform/text/TerminalText.h"

namespace dnsconfig {

namespace {

const char kResolvectl[] = "/usr/bin/resolvectl";

std::mutex g_lock;
Backend g_backend = Backend::Auto;
std::function<int(const std::vector<std::string>&)> g_runner;
std::string g_runFolder = "/run";
std::map<std::string, std::vector<std::string>> g_servers;  // per link, resolvectl only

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

// Recorded before anything is set on the link: a run killed after the set
// leaves the record, which the next start reverts (ResolvectlRecord.h). A
// link that cannot be recorded gets nothing set, as the resolver file
// stays unchanged when its original cannot be saved.
bool RecordResolvectlLink(const std::string& ifname) {
    std::string why;
    if (RecordLink(ifname, &why)) return true;
    platform::PrintTerminalLine(stderr,
                                "resolvectl: %s left as it is: the record of the link cannot be kept (%s)",
                                ifname.c_str(), why.c_str());
    return false;
}

// What a killed run set through resolvectl, named by the record: reverted
// and forgotten, or said and kept for the next start. A link that is gone
// took its settings with it.
void RevertRecordedLinks() {
    std::string why;
    std::vector<std::string> links = RecordedLinks(&why);
    if (!why.empty())
        platform::PrintTerminalLine(
            stderr, "resolvectl: the record of the links an earlier run set cannot be read: %s", why.c_str());
    if (links.empty()) return;
    if (!UseResolvectl()) {
        std::string names;
        for (const std::string& link : links) names += (names.empty() ? "" : ", ") + link;
        platform::PrintTerminalLine(
            stderr,
            "resolvectl: the DNS settings an earlier run set on %s cannot be reverted: "
            "systemd-resolved does not answer here; the next start tries again",
            names.c_str());
        return;
    }
    for (const std::string& link : links) {
        if (RunResolvectl({"revert", link}) || if_nametoindex(link.c_str()) == 0)
            ForgetLink(link);
        else
            platform::PrintTerminalLine(
                stderr,
                "resolvectl revert %s failed: the link keeps the DNS servers an earlier "
                "run set; the next start tries again",
                link.c_str());
    }
}

}  // namespace

bool SetServers(const std::string& ifname, const std::vector<std::string>& servers) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) {
        if (!RecordResolvectlLink(ifname)) return false;
        g_servers[ifname] = servers;
        return ResolvectlApply(ifname);
    }
    return resolverfile::SetServers(servers);
}

bool AddServer(const std::string& ifname, const std::string& server) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) {
        if (!RecordResolvectlLink(ifname)) return false;
        g_servers[ifname].push_back(server);
        return ResolvectlApply(ifname);
    }
    return resolverfile::AddServer(server);
}

namespace {

// With g_lock held.
bool RevertLink(const std::string& ifname) {
    if (!g_servers.count(ifname)) return true;
    if (!RunResolvectl({"revert", ifname})) {
        // Kept: a later give-back tries the revert again.
        platform::PrintTerminalLine(stderr, "resolvectl revert %s failed: the link keeps our DNS servers",
                                    ifname.c_str());
        return false;
    }
    g_servers.erase(ifname);
    ForgetLink(ifname);
    return true;
}

}  // namespace

bool Withdraw(const std::string& ifname) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) return RevertLink(ifname);
    return resolverfile::GiveBack();
}

bool WithdrawWithoutLink(Link link) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!UseResolvectl()) return resolverfile::GiveBack();
    // Only our TUN's link is ever set, so every link named here is its.
    if (link == Link::kGone) {
        for (const auto& [ifname, servers] : g_servers) ForgetLink(ifname);
        g_servers.clear();
        return true;
    }
    std::vector<std::string> links;
    for (const auto& [ifname, servers] : g_servers) links.push_back(ifname);
    bool reverted = true;
    for (const std::string& ifname : links) reverted = RevertLink(ifname) && reverted;
    return reverted;
}

void FlushCaches() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) RunResolvectl({"flush-caches"});
}

void ResetAtStartup() {
    std::lock_guard<std::mutex> hold(g_lock);
    resolverfile::GiveBack();
    RevertRecordedLinks();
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

}  // namespace dnsconfig
