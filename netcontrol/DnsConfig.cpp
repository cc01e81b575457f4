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
    // Without waiting: a listener whose queue is full answers nobody now
    // (EAGAIN), and no give-back may hang on it.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
// took its settings with it. What names no link of ours is said and
// dropped, never reverted.
void RevertRecordedLinks() {
    std::string why;
    std::vector<std::string> dropped;
    std::vector<std::string> links = RecordedLinks(&why, &dropped);
    if (!why.empty())
        platform::PrintTerminalLine(
            stderr, "resolvectl: the record of the links an earlier run set cannot be read: %s", why.c_str());
    for (const std::string& name : dropped)
        platform::PrintTerminalLine(stderr,
                                    "resolvectl: the record of the links an earlier run set names \"%s\", "
                                    "which is no link of ours: dropped, not reverted",
                                    name.c_str());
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

Way ChooseWay(const std::string& ifname) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (UseResolvectl()) return Way{Way::kResolvectl, ifname};
    return Way{Way::kResolverFile, ""};
}

namespace {

// With g_lock held: the servers laid the way given, in place of ours there,
// or (add) after them.
bool LayServers(const Way& way, const std::vector<std::string>& servers, bool add) {
    switch (way.kind) {
        case Way::kResolvectl: {
            if (!RecordResolvectlLink(way.link)) return false;
            std::vector<std::string>& set = g_servers[way.link];
            if (!add) set.clear();
            set.insert(set.end(), servers.begin(), servers.end());
            return ResolvectlApply(way.link);
        }
        case Way::kResolverFile:
            return add ? resolverfile::AddServer(servers.front()) : resolverfile::SetServers(servers);
        case Way::kNone:
            break;
    }
    return false;
}

}  // namespace

bool SetServers(const Way& way, const std::vector<std::string>& servers) {
    std::lock_guard<std::mutex> hold(g_lock);
    return LayServers(way, servers, false);
}

bool AddServer(const Way& way, const std::string& server) {
    std::lock_guard<std::mutex> hold(g_lock);
    return LayServers(way, {server}, true);
}

namespace {

// With g_lock held. The settings were set through resolvectl on `ifname`
// (or nothing was, when its record could not be kept): reverted, or
// forgotten with a link that is gone; what stays keeps its record.
GiveBackAnswer RevertLink(const std::string& ifname, Link link) {
    if (!g_servers.count(ifname)) return GiveBackAnswer::kGone;
    if (link != Link::kGone) {
        // The way it was laid, and no other: where systemd-resolved does not
        // answer now, the settings wait for it (it keeps them on the link).
        if (!UseResolvectl()) {
            platform::PrintTerminalLine(stderr,
                                        "resolvectl: the DNS settings on %s cannot be reverted: "
                                        "systemd-resolved does not answer here; the next start tries again",
                                        ifname.c_str());
            return GiveBackAnswer::kNotAnswered;
        }
        if (!RunResolvectl({"revert", ifname})) {
            // Kept: a later give-back tries the revert again.
            platform::PrintTerminalLine(stderr, "resolvectl revert %s failed: the link keeps our DNS servers",
                                        ifname.c_str());
            return GiveBackAnswer::kStays;
        }
    }
    g_servers.erase(ifname);
    ForgetLink(ifname);
    return GiveBackAnswer::kGone;
}

}  // namespace

GiveBackAnswer Withdraw(const Way& way, Link link) {
    std::lock_guard<std::mutex> hold(g_lock);
    switch (way.kind) {
        case Way::kResolvectl:
            return RevertLink(way.link, link);
        case Way::kResolverFile:
            return resolverfile::GiveBack() ? GiveBackAnswer::kGone : GiveBackAnswer::kStays;
        case Way::kNone:
            break;
    }
    return GiveBackAnswer::kGone;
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
