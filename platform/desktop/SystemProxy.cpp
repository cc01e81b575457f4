#include "platform/desktop/SystemProxy.h"
#include "platform/text/TerminalText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/files/ReplaceFile.h"
#include "platform/process/ChildProcess.h"

namespace platform {
namespace {

constexpr int kGsettingsTimeoutMs = 10000;
constexpr const char kProxy[] = "org.gnome.system.proxy";
constexpr const char kHttp[] = "org.gnome.system.proxy.http";
constexpr const char kHttps[] = "org.gnome.system.proxy.https";

// The value of NAME in an environment list; empty when it is not set.
std::string Variable(const std::vector<std::string>& env, const std::string& name) {
    for (const std::string& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return std::string();
}

// A GVariant string literal.
std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The ignore list with the patterns appended (those already in it are not
// repeated); the list unchanged when its text is not a plain string array.
std::string WithIgnoreHosts(const std::string& list, const std::vector<std::string>& patterns) {
    std::string text = list;
    if (text.compare(0, 4, "@as ") == 0) text.erase(0, 4);
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return list;
    std::string inner = text.substr(1, text.size() - 2);
    bool empty = inner.find_first_not_of(' ') == std::string::npos;
    std::string added;
    for (const std::string& p : patterns) {
        std::string q = Quote(p);
        if (p.empty() || inner.find(q) != std::string::npos || added.find(q) != std::string::npos) continue;
        added += (empty && added.empty() ? "" : ", ") + q;
    }
    if (added.empty()) return list;
    return "[" + (empty ? std::string() : inner) + added + "]";
}

void LogNoop(const char* what) {
    platform::PrintTerminalLine(stderr, "system proxy: %s left unchanged (no desktop session settings)",
                                what);
}

}  // namespace

GnomeSystemProxy::GnomeSystemProxy(Options options) : options_(std::move(options)) {}

GnomeSystemProxy::Options GnomeSystemProxy::DesktopOptions(const std::string& recordPath) {
    Options o;
    o.recordPath = recordPath;
    if (LookupAccount(DesktopUser(), &o.account)) o.environment = DesktopSessionEnvironment(o.account);
    return o;
}

bool GnomeSystemProxy::Get(const std::string& schema, const std::string& key, std::string* value) {
    SpawnOptions so = SpawnAsAccount(options_.account, options_.environment);
    std::string out;
    if (RunProcess(options_.gsettingsPath, {options_.gsettingsPath, "get", schema, key}, so, &out,
                   kGsettingsTimeoutMs, 64 * 1024) != 0)
        return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // The record keeps one value per line and field per tab; gsettings
    // prints both escaped, so a raw one means the output is not a value.
    if (out.empty() || out.find_first_of("\t\n") != std::string::npos) return false;
    *value = out;
    return true;
}

bool GnomeSystemProxy::Set(const std::string& schema, const std::string& key, const std::string& value) {
    SpawnOptions so = SpawnAsAccount(options_.account, options_.environment);
    return RunProcess(options_.gsettingsPath, {options_.gsettingsPath, "set", schema, key, value}, so,
                      nullptr, kGsettingsTimeoutMs) == 0;
}

bool GnomeSystemProxy::Available() {
    if (options_.account.name.empty()) return false;
    // Without a session bus gsettings falls back to a memory backend and
    // a change would vanish silently; GLib's keyfile backend needs no bus.
    if (Variable(options_.environment, "DBUS_SESSION_BUS_ADDRESS").empty() &&
        Variable(options_.environment, "GSETTINGS_BACKEND") != "keyfile")
        return false;
    std::string out;
    SpawnOptions so = SpawnAsAccount(options_.account, options_.environment);
    return RunProcess(options_.gsettingsPath, {options_.gsettingsPath, "writable", kProxy, "mode"}, so, &out,
                      kGsettingsTimeoutMs) == 0 &&
           out.compare(0, 4, "true") == 0;
}

bool GnomeSystemProxy::HasRecord() const {
    struct stat st {};
    return lstat(options_.recordPath.c_str(), &st) == 0;
}

bool GnomeSystemProxy::LoadRecord(std::vector<Entry>* entries) const {
    int fd = open(options_.recordPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20))
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    entries->clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        Entry e;
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos || t3 == std::string::npos) continue;
        e.schema = line.substr(0, t1);
        e.key = line.substr(t1 + 1, t2 - t1 - 1);
        e.saved = line.substr(t2 + 1, t3 - t2 - 1);
        e.ours = line.substr(t3 + 1);
        entries->push_back(e);
    }
    return !entries->empty();
}

bool GnomeSystemProxy::SaveRecord(const std::vector<Entry>& entries) const {
    std::string text;
    for (const Entry& e : entries) text += e.schema + "\t" + e.key + "\t" + e.saved + "\t" + e.ours + "\n";
    // What puts the desktop's proxy back after a crash: whole, and there
    // for good once saved.
    return ReplaceFileAtomically(options_.recordPath, text, 0600);
}

bool GnomeSystemProxy::Apply(const std::string& host, int port,
                             const std::vector<std::string>& extraIgnoreHosts) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Available()) {
        LogNoop("proxy setting");
        return false;
    }
    // An earlier change not yet restored keeps its saved values: they are
    // the user's, what the setting holds now is ours.
    std::vector<Entry> entries;
    if (!LoadRecord(&entries)) {
        entries = {{kProxy, "mode", "", ""}, {kProxy, "ignore-hosts", "", ""}, {kHttp, "host", "", ""},
                   {kHttp, "port", "", ""},  {kHttps, "host", "", ""},         {kHttps, "port", "", ""}};
        for (Entry& e : entries)
            if (!Get(e.schema, e.key, &e.saved)) return false;
    }
    for (Entry& e : entries) {
        if (e.key == "mode")
            e.ours = Quote("manual");
        else if (e.key == "ignore-hosts")
            e.ours = WithIgnoreHosts(e.saved, extraIgnoreHosts);
        else if (e.key == "host")
            e.ours = Quote(host);
        else if (e.key == "port")
            e.ours = std::to_string(port);
    }
    if (!SaveRecord(entries)) return false;
    // Mode last: the proxy is switched on only once host and port are set.
    bool ok = true;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        ok = Set(it->schema, it->key, it->ours) && ok;
    // Keep what gsettings reports back, so that Restore compares like with like.
    for (Entry& e : entries) {
        std::string now;
        if (Get(e.schema, e.key, &now)) e.ours = now;
    }
    SaveRecord(entries);
    return ok;
}

bool GnomeSystemProxy::Restore() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> entries;
    if (!LoadRecord(&entries)) {
        unlink(options_.recordPath.c_str());
        return true;
    }
    if (!Available()) {
        LogNoop("saved proxy setting");
        return false;
    }
    bool ok = true;
    for (const Entry& e : entries) {
        std::string now;
        if (!Get(e.schema, e.key, &now)) {
            ok = false;
            continue;
        }
        if (now == e.ours && now != e.saved) ok = Set(e.schema, e.key, e.saved) && ok;
    }
    if (ok) unlink(options_.recordPath.c_str());
    return ok;
}

}  // namespace platform
