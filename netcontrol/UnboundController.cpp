#include "netcontrol/UnboundController.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/files/Folders.h"
#include "platform/files/ReadToEnd.h"
#include "platform/files/ReplaceFile.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/ProcessHandle.h"
#include "platform/text/TerminalText.h"

namespace {

constexpr int kStopGraceMs = 2000;
constexpr size_t kMaxTemplateBytes = 1 << 20;
// Names in the configuration folder; the resolver is started in that
// folder and given them relative to it, so that the folder judged is the
// one it reads, whatever its path names by then.
constexpr char kServiceConf[] = "service.conf";
constexpr char kZoneFolder[] = "forward-zone";
constexpr char kZoneConf[] = "forward-zone.conf";
constexpr char kRunRecord[] = "unbound.run";
constexpr int kStartSettleMs = 500;
constexpr int kStartListenMs = 10000;

bool IsDottedIPv4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Why the rule refused `what` at `path`, for Failure().
std::string Refused(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + OwnEntryRefusal(error);
}

// Closes a descriptor when it goes.
struct Held {
    int fd = -1;
    Held() = default;
    explicit Held(int f) : fd(f) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (fd >= 0) close(fd);
    }
};

// The template `name` of the open template folder `folder` (`path` its
// name for the reason), held to the rule with the program owner's
// exception, up to its first NUL byte; false with *why set for a refused,
// unreadable or empty template.
bool ReadTemplate(int folder, const std::string& path, const std::string& name, std::string* text,
                  std::string* why) {
    const std::string what = "the template " + path + "/" + name;
    Held fd(OpenOwnFileAt(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, kProgramOwnerToo));
    if (fd.fd < 0) {
        *why = what + ": " + OwnEntryRefusal(errno);
        return false;
    }
    if (!ReadToEnd(fd.fd, kMaxTemplateBytes, text)) {
        *why = what + ": " + std::strerror(errno);
        return false;
    }
    size_t nul = text->find('\0');
    if (nul != std::string::npos) text->resize(nul);
    if (text->empty()) *why = what + " is empty";
    return !text->empty();
}

void FillIn(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

// Whether the output `name` of the open folder `folder` is there and the
// rule takes it (0), is missing (ENOENT), or is refused (its errno): an
// output root's resolver would read is judged as a template is, also one
// that stands there already.
int JudgeOutput(int folder, const std::string& name) {
    int fd = OpenOwnFileAt(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    close(fd);
    return 0;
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

// Whether the process runs the file the record names: the same file, not the
// same text. /proc/<pid>/exe reads as the path seen from the reader's place
// in the mounts, which a reader in another mount namespace under a changed
// root spells otherwise for the same file. The recorded path is taken as
// any path root takes, through the trust rule: a link someone else made
// cannot make another process's program ours.
bool RunsExecutable(pid_t pid, const std::string& exe) {
    if (ProcessExecutable(pid) == exe) return true;
    if (exe.empty() || exe[0] != '/') return false;
    struct stat running, recorded;
    if (stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) != 0) return false;
    Held file(OpenOwnEntry(exe, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    return file.fd >= 0 && fstat(file.fd, &recorded) == 0 && running.st_dev == recorded.st_dev &&
           running.st_ino == recorded.st_ino;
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
    RemoveLeftBehind();
    DeleteServiceConf();
}

void CUnboundController::RemoveLeftBehind() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A resolver of this run's own is no leftover.
    if (child_ > 0) return;
    Held conf(OpenConfigFolder(false));
    if (conf.fd < 0) return;
    Held in(OpenOwnFileAt(conf.fd, kRunRecord, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    std::string text;
    if (in.fd < 0 || !ReadToEnd(in.fd, 4096, &text)) return;
    // A resolver that did not end keeps its record for the next try.
    if (!IsGone(EndRecordedResolver(conf.fd))) return;
    // The record's second line: what that start wrote.
    std::istringstream record(text.substr(std::min(text.size(), text.find('\n') + 1)));
    std::string word;
    bool service = false, zone = false, folder = false;
    while (record >> word) {
        service = service || word == "service";
        zone = zone || word == "zone";
        folder = folder || word == "folder";
    }
    if (service) unlinkat(conf.fd, kServiceConf, 0);
    Held zoneFolder(zone ? OpenOwnFolderAt(conf.fd, kZoneFolder) : -1);
    if (zoneFolder.fd >= 0) unlinkat(zoneFolder.fd, kZoneConf, 0);
    // Only when empty: anything else in it is someone's.
    if (folder) unlinkat(conf.fd, kZoneFolder, AT_REMOVEDIR);
    unlinkat(conf.fd, kRunRecord, 0);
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
    return configFolder_ + "/" + kServiceConf;
}

std::string CUnboundController::ForwardZoneConfPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configFolder_ + "/" + kZoneFolder + "/" + kZoneConf;
}

std::string CUnboundController::RunRecordPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configFolder_ + "/" + kRunRecord;
}

int CUnboundController::OpenConfigFolder(bool create) {
    return OpenOwnFolder(configFolder_, kFollowOwnLinks | (create ? kCreateMissing : 0u), 0755);
}

void CUnboundController::DeleteServiceConf() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only in a folder the rule takes: elsewhere the name could lead
    // anywhere by now.
    Held conf(OpenConfigFolder(false));
    if (conf.fd >= 0) unlinkat(conf.fd, kServiceConf, 0);
}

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
    return std::string();
}

bool CUnboundController::Fail(std::string why) {
    failure_ = std::move(why);
    return false;
}

bool CUnboundController::WriteForwardZoneConf() {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_.clear();
    Held conf;
    return WriteForwardZoneAt(&conf.fd);
}

bool CUnboundController::WriteServiceConf() {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_.clear();
    Held conf;
    return WriteServiceAt(&conf.fd);
}

bool CUnboundController::WriteConfigs() {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_.clear();
    Held conf;
    return WriteForwardZoneAt(&conf.fd) && WriteServiceAt(&conf.fd);
}

// Opens the template folder under the rule with the program owner's
// exception (the templates are the program's).
int CUnboundController::OpenTemplateFolder() {
    if (folder_.empty()) {
        Fail("no program folder is set for the templates");
        return -1;
    }
    int fd = OpenOwnFolder(folder_, kFollowOwnLinks | kProgramOwnerToo);
    if (fd < 0) Fail(Refused("the template folder", folder_, errno));
    return fd;
}

// Opens the configuration folder into *conf unless it is open already:
// made when missing, under checked parents, and root's own all the way
// (no exception: root writes there and its resolver reads it).
bool CUnboundController::HoldConfigFolder(int* conf) {
    if (*conf >= 0) return true;
    *conf = OpenConfigFolder(true);
    return *conf >= 0 || Fail(Refused("the configuration folder", configFolder_, errno));
}

// Whether the output `name` in the folder `sub` ("." for itself) of the
// configuration folder stands there and the rule takes it (0), is missing
// (ENOENT: so is a configuration folder not made yet), or is refused (its
// errno, also for a configuration folder the rule refuses). Opens the
// configuration folder into *conf when it is there.
int CUnboundController::ExistingOutput(int* conf, const char* sub, const char* name) {
    if (*conf < 0) *conf = OpenConfigFolder(false);
    if (*conf < 0) return errno;
    Held folder(std::string(sub) == "." ? dup(*conf) : OpenOwnFolderAt(*conf, sub));
    return folder.fd < 0 ? errno : JudgeOutput(folder.fd, name);
}

bool CUnboundController::WriteForwardZoneAt(int* conf) {
    if (zoneForwarder1_.empty())
        return Fail(std::string("the deployment value ") + deployment::kSmartDnsZoneForwarder1 + " is empty");
    if (std::string why = InvalidValue(); !why.empty()) return Fail(why);
    Held templates(OpenTemplateFolder());
    if (templates.fd < 0) return false;
    const std::string templatePath = folder_ + "/" + kZoneFolder;
    Held zoneTemplates(OpenOwnFolderAt(templates.fd, kZoneFolder, kProgramOwnerToo));
    if (zoneTemplates.fd < 0) return Fail(Refused("the template folder", templatePath, errno));
    const std::string outFolder = configFolder_ + "/" + kZoneFolder;
    // An existing zone is kept as it is (it may have been edited), but
    // only one the rule takes.
    if (int existing = ExistingOutput(conf, kZoneFolder, kZoneConf); existing != ENOENT)
        return existing == 0 || Fail(Refused("the output", outFolder + "/" + kZoneConf, existing));
    std::string text, why;
    if (!ReadTemplate(zoneTemplates.fd, templatePath, forwardZoneTemplateName_, &text, &why))
        return Fail(why);
    if (!HoldConfigFolder(conf)) return false;
    struct stat st {};
    bool folderThere = fstatat(*conf, kZoneFolder, &st, AT_SYMLINK_NOFOLLOW) == 0;
    Held out(OpenOwnFolderAt(*conf, kZoneFolder, kCreateMissing, 0755));
    if (out.fd < 0) return Fail(Refused("the configuration folder", outFolder, errno));
    madeZoneFolder_ = madeZoneFolder_ || !folderThere;
    FillIn(text, "<@-forward-addr1-@>", zoneForwarder1_);
    FillIn(text, "<@-forward-addr2-@>", zoneForwarder2_.empty() ? zoneForwarder1_ : zoneForwarder2_);
    // Counted as ours from the try on: a write that failed halfway may have
    // left its temporary file renamed in.
    wroteZone_ = true;
    return platform::ReplaceFileAt(out.fd, kZoneConf, text, 0644) ||
           Fail(outFolder + "/" + kZoneConf + " could not be written");
}

bool CUnboundController::WriteServiceAt(int* conf) {
    if (mainForwarder1_.empty())
        return Fail(std::string("the deployment value ") + deployment::kSmartDnsForwarder1 + " is empty");
    if (std::string why = InvalidValue(); !why.empty()) return Fail(why);
    Held templates(OpenTemplateFolder());
    if (templates.fd < 0) return false;
    if (int existing = ExistingOutput(conf, ".", kServiceConf); existing != ENOENT)
        return existing == 0 || Fail(Refused("the output", configFolder_ + "/" + kServiceConf, existing));
    std::string text, why;
    if (!ReadTemplate(templates.fd, folder_, "template-service.conf", &text, &why)) return Fail(why);
    if (!HoldConfigFolder(conf)) return false;
    // The resolver works in the configuration folder (see Start): the
    // folder's path never enters its configuration.
    FillIn(text, "<@-directory-@>", ".");
    FillIn(text, "<@-forward-addr1-@>", mainForwarder1_);
    FillIn(text, "<@-forward-addr2-@>", mainForwarder2_.empty() ? mainForwarder1_ : mainForwarder2_);
    FillIn(text, "<@-forward-zone-file-@>", std::string(kZoneFolder) + "/" + kZoneConf);
    wroteService_ = true;
    return platform::ReplaceFileAt(*conf, kServiceConf, text, 0644) ||
           Fail(configFolder_ + "/" + kServiceConf + " could not be written");
}

bool CUnboundController::CheckFiles() {
    std::lock_guard<std::mutex> lock(mutex_);
    Held conf(OpenConfigFolder(false));
    if (conf.fd < 0 && errno == ENOENT) return Fail(configFolder_ + "/" + kServiceConf + " is missing");
    if (conf.fd < 0) return Fail(Refused("the configuration folder", configFolder_, errno));
    return CheckFilesAt(conf.fd);
}

bool CUnboundController::CheckFilesAt(int conf) {
    const std::pair<const char*, const char*> files[] = {{".", kServiceConf}, {kZoneFolder, kZoneConf}};
    for (const auto& [folder, name] : files) {
        std::string path = configFolder_ + (folder[0] == '.' ? "" : std::string("/") + folder) + "/" + name;
        int error = ExistingOutput(&conf, folder, name);
        if (error == ENOENT) return Fail(path + " is missing");
        if (error != 0) return Fail(Refused("the output", path, error));
    }
    if (access(resolverPath_.c_str(), X_OK) != 0)
        return Fail("the resolver " + resolverPath_ + ": " + std::strerror(errno));
    failure_.clear();
    return true;
}

std::string CUnboundController::Failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

GiveBackAnswer CUnboundController::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return StopLocked();
}

void CUnboundController::RemoveWrittenConfigs() {
    std::lock_guard<std::mutex> lock(mutex_);
    Held conf(OpenConfigFolder(false));
    if (conf.fd >= 0) {
        if (wroteService_) unlinkat(conf.fd, kServiceConf, 0);
        Held zone(wroteZone_ ? OpenOwnFolderAt(conf.fd, kZoneFolder) : -1);
        if (zone.fd >= 0) unlinkat(zone.fd, kZoneConf, 0);
        // Only when empty: anything else in it is someone's.
        if (madeZoneFolder_) unlinkat(conf.fd, kZoneFolder, AT_REMOVEDIR);
    }
    wroteService_ = wroteZone_ = madeZoneFolder_ = false;
}

GiveBackAnswer CUnboundController::StopLocked() {
    // StopChild returns once our child has ended and been reaped.
    if (child_ > 0) {
        platform::StopChild(child_, kStopGraceMs);
        child_ = -1;
    }
    // The record is only ever read from, and removed in, a folder of
    // root's own: in one that someone else may write, it names nothing.
    Held conf(OpenConfigFolder(false));
    if (conf.fd < 0) return GiveBackAnswer::kGone;
    GiveBackAnswer recorded = EndRecordedResolver(conf.fd);
    // A resolver that still runs keeps its record: the next stop, or the
    // next start of the program, ends it then.
    if (IsGone(recorded)) unlinkat(conf.fd, kRunRecord, 0);
    return recorded;
}

// A resolver that an earlier run of ours started and never stopped (it
// crashed or was killed) is no child of ours any more. It is ended only when
// the record is root's own file in root's own folder (OpenOwnFileAt) and
// pid, start time and executable all match it, checked after a pidfd holds
// the process: the signal goes through that pidfd, so a pid reused between
// the check and the signal is never hit.
GiveBackAnswer CUnboundController::EndRecordedResolver(int conf) {
    Held in(OpenOwnFileAt(conf, kRunRecord, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    std::string text;
    if (in.fd < 0 || !ReadToEnd(in.fd, 4096, &text)) return GiveBackAnswer::kGone;
    std::istringstream record(text);
    long long pid = 0;
    unsigned long long recordedStart = 0, start = 0;
    std::string exe;
    if (!(record >> pid >> recordedStart) || !std::getline(record >> std::ws, exe) || pid <= 1 ||
        pid == getpid())
        return GiveBackAnswer::kGone;
    Held process(platform::OpenProcessHandle(static_cast<pid_t>(pid)));
    if (process.fd < 0) return GiveBackAnswer::kGone;
    if (!ProcessStartTime(static_cast<pid_t>(pid), &start) || start != recordedStart ||
        !RunsExecutable(static_cast<pid_t>(pid), exe))
        return GiveBackAnswer::kGone;
    // Gone once it has ended (the pidfd reads then; a zombie holds no
    // descriptor any more), so that its port is free for the resolver that
    // replaces it. A signal the kernel refused is waited for no longer.
    for (int sig : {SIGTERM, SIGKILL}) {
        const bool sent = platform::SignalProcessHandle(process.fd, sig);
        if (platform::ProcessHandleEndsWithin(process.fd, sent ? kStopGraceMs : 0))
            return GiveBackAnswer::kGone;
    }
    platform::PrintTerminalLine(
        stderr,
        "smart DNS: our resolver (pid %lld) did not end; its record is kept for the next stop or start", pid);
    return GiveBackAnswer::kStays;
}

bool CUnboundController::IsRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return child_ > 0 && platform::IsChildRunning(child_);
}

bool CUnboundController::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_.clear();
    // A resolver of ours that did not end holds our port, and a new record
    // would drop the one that names it.
    if (!IsGone(StopLocked()))
        return Fail("an earlier resolver of ours, which " + configFolder_ + "/" + kRunRecord +
                    " names, did not end");
    // One descriptor of the configuration folder from its check to the
    // resolver's start: written through it, and the resolver works in it.
    Held conf;
    if (!WriteForwardZoneAt(&conf.fd) || !WriteServiceAt(&conf.fd) || !CheckFilesAt(conf.fd)) return false;
    platform::SpawnOptions options;
    options.workingDirectoryFd = conf.fd;
    // It serves on after the connect's worker thread that starts it has
    // ended, but not after the program: Stop ends it, the end guard's hard
    // deadline kills it, and the next start of the program ends one a kill
    // left, with what it wrote (RemoveLeftBehind).
    options.lifetime = platform::ChildLifetime::kProgram;
    // -d keeps the resolver in the foreground, in the pid we hold. Its
    // configuration by a name relative to the folder it works in: a rename
    // of the folder after its check changes nothing it reads.
    pid_t pid = platform::SpawnProcess(resolverPath_, {resolverPath_, "-d", "-c", kServiceConf}, options);
    if (pid < 0) return Fail("the resolver " + resolverPath_ + " could not be started");
    child_ = pid;
    unsigned long long start = 0;
    if (ProcessStartTime(pid, &start)) {
        // Its process, then what this start wrote, for the next start of the
        // program when we are killed or ended at the end's deadline.
        std::string record = std::to_string(pid) + " " + std::to_string(start) + " " +
                             ProcessExecutable(pid) + "\nwrote" + (wroteService_ ? " service" : "") +
                             (wroteZone_ ? " zone" : "") + (madeZoneFolder_ ? " folder" : "") + "\n";
        platform::ReplaceFileAt(conf.fd, kRunRecord, record, 0600);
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
        unlinkat(conf.fd, kRunRecord, 0);
        return Fail("the resolver " + resolverPath_ + " ended at its start (its own lines say why)");
    }
    return true;
}
