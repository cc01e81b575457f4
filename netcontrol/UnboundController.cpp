#include "netcontrol/UnboundController.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "foundation/Deployment.h"
#include "foundation/SocketTable.h"
#include "foundation/TextHelpers.h"
#include "platform/ChildProcess.h"
#include "platform/ReplaceFile.h"

namespace {

constexpr int kStopGraceMs = 2000;
constexpr int kStartSettleMs = 500;
constexpr int kStartListenMs = 10000;

bool IsDottedIPv4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// A value placed inside a quoted configuration string.
bool IsSafeConfigPath(const std::string& path) {
    if (path.empty()) return false;
    for (unsigned char c : path)
        if (c == '"' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// The owner of the program running now. A user who owns it already chose
// what root runs (their own build, started through sudo): the templates
// beside it, theirs too, give them nothing more.
uid_t ProgramOwner() {
    struct stat st {};
    return stat("/proc/self/exe", &st) == 0 ? st.st_uid : 0;
}

// Why a file or folder may not feed a root process, the empty text when it
// may: it must not be a symlink, must be owned by root, by us or by the
// program's owner, and writable by no one else.
std::string Untrusted(const struct stat& st, bool folder) {
    if (S_ISLNK(st.st_mode)) return "is a link";
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return folder ? "is not a folder" : "is not a regular file";
    if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != ProgramOwner())
        return "belongs to another user";
    if (st.st_mode & S_IWOTH) return "may be written by others";
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != getegid())
        return "may be written by its group";
    return std::string();
}

// The same for a path, the reason led by `what` and the path.
std::string UntrustedPath(const std::string& what, const std::string& path, bool folder) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return what + " " + path + ": " + std::strerror(errno);
    std::string why = Untrusted(st, folder);
    return why.empty() ? why : what + " " + path + " " + why;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The template's text up to its first NUL byte; the empty text, with *why
// set, for an untrusted, unreadable or empty template.
bool ReadTemplate(const std::string& path, std::string* text, std::string* why) {
    const std::string what = "the template " + path;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = what + (errno == ELOOP ? " is a link" : std::string(": ") + std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *why = what + ": " + std::strerror(errno);
    } else if (std::string untrusted = Untrusted(st, false); !untrusted.empty()) {
        *why = what + " " + untrusted;
    }
    text->clear();
    char buf[8192];
    ssize_t n;
    while (why->empty() && (n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            *why = what + ": " + std::strerror(errno);
            break;
        }
        text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!why->empty()) return false;
    size_t nul = text->find('\0');
    if (nul != std::string::npos) text->resize(nul);
    if (text->empty()) *why = what + " is empty";
    return !text->empty();
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

// A folder for generated files: created when missing, else it must be one
// we trust. The empty text when it may be used, else why not.
std::string EnsureFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return "the configuration folder " + path + ": " + std::strerror(errno);
    return UntrustedPath("the configuration folder", path, true);
}

// State (field 3) and start time (field 22, clock ticks since boot) of
// /proc/<pid>/stat; pid and start time together name one process for good.
bool ProcessState(pid_t pid, char* state, unsigned long long* start) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    if (!(rest >> field) || field.size() != 1) return false;
    *state = field[0];
    for (int i = 4; i < 22; ++i)
        if (!(rest >> field)) return false;
    return static_cast<bool>(rest >> *start);
}

bool ProcessStartTime(pid_t pid, unsigned long long* start) {
    char state;
    return ProcessState(pid, &state, start);
}

std::string ProcessExecutable(pid_t pid) {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether the process has a listening TCP socket: its descriptors' socket
// inodes looked up in its network namespace's tables.
bool HoldsListeningSocket(pid_t pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::set<unsigned long> inodes;
    if (DIR* fds = opendir((proc + "/fd").c_str())) {
        while (dirent* e = readdir(fds)) {
            char target[64];
            ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 9 && std::string_view(target, 8) == "socket:[") {
                target[n] = '\0';
                inodes.insert(std::strtoul(target + 8, nullptr, 10));
            }
        }
        closedir(fds);
    }
    bool held = false;
    for (const char* table : {"tcp", "tcp6"}) {
        ForEachSocketTableRow(proc + "/net/" + table, [&](const SocketTableRow& row) {
            held = held || (row.state == 0x0A && row.localPort != 0 && inodes.count(row.inode));
        });
    }
    return held;
}

}  // namespace

CUnboundController::CUnboundController() {
    CDeployment& d = CDeployment::GetInstance();
    mainForwarder1_ = d.Get(deployment::kSmartDnsForwarder1);
    mainForwarder2_ = d.Get(deployment::kSmartDnsForwarder2);
    zoneForwarder1_ = d.Get(deployment::kSmartDnsZoneForwarder1);
    zoneForwarder2_ = d.Get(deployment::kSmartDnsZoneForwarder2);
}

void CUnboundController::SetDirectory(const std::wstring& folder) {
    if (folder.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        folder_ = WideToUtf8String(std::wstring_view(folder)) + "/unbound";
    }
    DeleteServiceConf();
}

void CUnboundController::SetConfigDirectory(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    configFolder_ = folder;
}

void CUnboundController::SetResolverPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    resolverPath_ = path;
}

std::string CUnboundController::TemplateFolder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return folder_;
}

std::string CUnboundController::ServiceConfPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configFolder_ + "/service.conf";
}

std::string CUnboundController::ForwardZoneConfPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configFolder_ + "/forward-zone/forward-zone.conf";
}

std::string CUnboundController::RunRecordPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configFolder_ + "/unbound.run";
}

void CUnboundController::DeleteServiceConf() { unlink(ServiceConfPath().c_str()); }

// Every value that goes into either file is checked before either is
// written, so that a bad one leaves nothing behind. The empty text when all
// are good, else the first that is not.
std::string CUnboundController::InvalidValue() const {
    const std::pair<const char*, const std::string*> forwarders[] = {
        {deployment::kSmartDnsForwarder1, &mainForwarder1_},
        {deployment::kSmartDnsForwarder2, &mainForwarder2_},
        {deployment::kSmartDnsZoneForwarder1, &zoneForwarder1_},
        {deployment::kSmartDnsZoneForwarder2, &zoneForwarder2_}};
    for (const auto& [name, value] : forwarders)
        if (!value->empty() && !IsDottedIPv4(*value))
            return std::string("the deployment value ") + name + " is no dotted IPv4 address";
    if (!IsSafeConfigPath(configFolder_))
        return "the configuration folder's name cannot stand in the configuration: " + configFolder_;
    return std::string();
}

bool CUnboundController::Fail(std::string why) {
    failure_ = std::move(why);
    return false;
}

bool CUnboundController::WriteForwardZoneConf() {
    std::unique_lock<std::mutex> lock(mutex_);
    failure_.clear();
    if (folder_.empty()) return Fail("no program folder is set for the templates");
    if (zoneForwarder1_.empty())
        return Fail(std::string("the deployment value ") + deployment::kSmartDnsZoneForwarder1 + " is empty");
    if (std::string why = InvalidValue(); !why.empty()) return Fail(why);
    std::string templateFolder = folder_ + "/forward-zone";
    std::string outFolder = configFolder_ + "/forward-zone";
    std::string out = outFolder + "/forward-zone.conf";
    for (const std::string* folder : {&folder_, &templateFolder})
        if (std::string why = UntrustedPath("the template folder", *folder, true); !why.empty())
            return Fail(why);
    if (Exists(out)) return true;
    std::string text, why;
    if (!ReadTemplate(templateFolder + "/" + forwardZoneTemplateName_, &text, &why)) return Fail(why);
    for (const std::string* folder : {&configFolder_, &outFolder})
        if (std::string why = EnsureFolder(*folder); !why.empty()) return Fail(why);
    ReplaceAll(text, "<@-forward-addr1-@>", zoneForwarder1_);
    ReplaceAll(text, "<@-forward-addr2-@>", zoneForwarder2_.empty() ? zoneForwarder1_ : zoneForwarder2_);
    return platform::ReplaceFileAtomically(out, text, 0644) || Fail(out + " could not be written");
}

bool CUnboundController::WriteServiceConf() {
    std::unique_lock<std::mutex> lock(mutex_);
    failure_.clear();
    if (folder_.empty()) return Fail("no program folder is set for the templates");
    if (mainForwarder1_.empty())
        return Fail(std::string("the deployment value ") + deployment::kSmartDnsForwarder1 + " is empty");
    if (std::string why = InvalidValue(); !why.empty()) return Fail(why);
    std::string zoneFile = configFolder_ + "/forward-zone/forward-zone.conf";
    std::string out = configFolder_ + "/service.conf";
    if (std::string why = UntrustedPath("the template folder", folder_, true); !why.empty()) return Fail(why);
    if (Exists(out)) return true;
    std::string text, why;
    if (!ReadTemplate(folder_ + "/template-service.conf", &text, &why)) return Fail(why);
    if (std::string why = EnsureFolder(configFolder_); !why.empty()) return Fail(why);
    ReplaceAll(text, "<@-directory-@>", configFolder_);
    ReplaceAll(text, "<@-forward-addr1-@>", mainForwarder1_);
    ReplaceAll(text, "<@-forward-addr2-@>", mainForwarder2_.empty() ? mainForwarder1_ : mainForwarder2_);
    ReplaceAll(text, "<@-forward-zone-file-@>", zoneFile);
    return platform::ReplaceFileAtomically(out, text, 0644) || Fail(out + " could not be written");
}

bool CUnboundController::WriteConfigs() { return WriteForwardZoneConf() && WriteServiceConf(); }

bool CUnboundController::CheckFiles() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& path :
         {configFolder_ + "/service.conf", configFolder_ + "/forward-zone/forward-zone.conf"})
        if (!Exists(path)) return Fail(path + " is missing");
    if (access(resolverPath_.c_str(), X_OK) != 0)
        return Fail("the resolver " + resolverPath_ + ": " + std::strerror(errno));
    failure_.clear();
    return true;
}

std::string CUnboundController::Failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

bool CUnboundController::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return StopLocked();
}

bool CUnboundController::StopLocked() {
    if (child_ > 0) {
        platform::StopChild(child_, kStopGraceMs);
        child_ = -1;
    }
    EndRecordedResolver();
    unlink((configFolder_ + "/unbound.run").c_str());
    return true;
}

// A resolver that an earlier run of ours started and never stopped (it
// crashed or was killed) is no child of ours any more. It is ended only when
// pid, start time and executable all match what that run recorded, so that a
// reused pid or someone else's resolver is left alone.
void CUnboundController::EndRecordedResolver() {
    std::ifstream in(configFolder_ + "/unbound.run");
    long long pid = 0;
    unsigned long long recordedStart = 0, start = 0;
    std::string exe;
    if (!(in >> pid >> recordedStart) || !std::getline(in >> std::ws, exe) || pid <= 1 || pid == getpid())
        return;
    if (!ProcessStartTime(static_cast<pid_t>(pid), &start) || start != recordedStart ||
        ProcessExecutable(static_cast<pid_t>(pid)) != exe)
        return;
    // Gone once its descriptors are closed (a zombie holds none any more),
    // so that its port is free for the resolver that replaces it.
    auto alive = [&] {
        char state = 0;
        return ProcessState(static_cast<pid_t>(pid), &state, &start) && start == recordedStart &&
               state != 'Z' && state != 'X';
    };
    kill(static_cast<pid_t>(pid), SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    bool killed = false;
    while (alive()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (killed) return;
            kill(static_cast<pid_t>(pid), SIGKILL);
            killed = true;
            deadline += std::chrono::milliseconds(kStopGraceMs);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool CUnboundController::IsRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return child_ > 0 && platform::IsChildRunning(child_);
}

bool CUnboundController::Start() {
    Stop();
    if (!WriteConfigs() || !CheckFiles()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string service = configFolder_ + "/service.conf";
    platform::SpawnOptions options;
    options.workingDirectory = configFolder_;
    // -d keeps the resolver in the foreground, in the pid we hold.
    pid_t pid = platform::SpawnProcess(resolverPath_, {resolverPath_, "-d", "-c", service}, options);
    if (pid < 0) return Fail("the resolver " + resolverPath_ + " could not be started");
    child_ = pid;
    unsigned long long start = 0;
    if (ProcessStartTime(pid, &start)) {
        std::string record =
            std::to_string(pid) + " " + std::to_string(start) + " " + ProcessExecutable(pid) + "\n";
        platform::ReplaceFileAtomically(configFolder_ + "/unbound.run", record, 0600);
    }
    // Started once it has bound all its ports and still runs the settle
    // time later; one that cannot take them ends instead, however long that
    // takes on a loaded machine. The resolver takes its UDP port first (one
    // it shares with another resolver binds) and its TCP listener last,
    // failing there on a port another holds: only the listener tells, as a
    // wait from the first port for the failure to follow did not on a busy
    // machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartListenMs);
    bool ended = false;
    while (!ended && !HoldsListeningSocket(pid) && std::chrono::steady_clock::now() < deadline)
        ended = platform::WaitProcess(pid, 20);
    if (!ended) ended = platform::WaitProcess(pid, kStartSettleMs);
    if (ended) {
        child_ = -1;
        unlink((configFolder_ + "/unbound.run").c_str());
        return Fail("the resolver " + resolverPath_ + " ended at its start (its own lines say why)");
    }
    return true;
}
