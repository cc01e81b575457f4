#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "foundation/OpenUrl.h"
#include "foundation/TextHelpers.h"
#include "platform/process/ChildProcess.h"
#include "updater/Casswin.h"
#include "updater/IsNewerVersion.h"
#include "updater/TrustedFolder.h"
#include "updater/UpdateRecord.h"
#include "updater/UpdaterState.h"

namespace casswin {
namespace {

// Children we started (installers, the page launcher). No thread waits for
// them, since the library may be unloaded while they still run; each start
// reaps those that have ended.
std::mutex g_childMutex;
std::vector<pid_t> g_children;  // guarded by g_childMutex

void KeepChild(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_childMutex);
    std::erase_if(g_children, [](pid_t child) { return platform::WaitProcess(child, 0); });
    g_children.push_back(pid);
}

// The installer, opened once through the trusted update folder and never
// through a link; what is checked and started is what this descriptor
// holds, whatever happens to the name meanwhile.
enum class Setup { kOpened, kMissing, kRefused };

Setup OpenSetup(int folder, const std::string& name, int* fd) {
    *fd = OpenTrustedFile(folder, name);
    if (*fd < 0) return errno == ENOENT ? Setup::kMissing : Setup::kRefused;
    return Setup::kOpened;
}

bool StartInstaller(const std::string& path, int fd) {
    if (fchmod(fd, 0700) != 0) return false;
    platform::SpawnOptions options;
    options.inheritEnvironment = true;
    options.execFd = fd;
    // An installer replaces the program and so outlives it.
    options.lifetime = platform::ChildLifetime::kBeyondProgram;
    pid_t pid = platform::SpawnProcess(path, {path}, options);
    if (pid < 0) return false;
    KeepChild(pid);
    return true;
}

int Ask(const CasswinHost* owner, const std::wstring& text, unsigned int type) {
    CasswinHost host = owner ? *owner : GetHost();
    if (host.ask == nullptr) return CASSWIN_IDNO;
    return host.ask(host.ctx, text.c_str(), L"Casswin", type);
}

void CopyWide(wchar_t* buffer, int size, const std::wstring& text) {
    if (buffer == nullptr || size < 1) return;
    size_t n = std::min(text.size(), size_t(size - 1));
    text.copy(buffer, n);
    buffer[n] = L'\0';
}

// InstallUpdation in the open update folder `folder`.
int Install(int folder, const CasswinHost* owner, const char* currentVersion) {
    // Only a record of ours is shown to the user: a link or another user's
    // file in its place counts as no record at all.
    UpdateRecord record;
    if (!LoadUpdateRecord(folder, record, true)) {
        SetStatus(L"[InstallUpdation] Config file not exists");
        return 0;
    }
    SetUpdateRecord(record);
    if (!IsNewerVersion(currentVersion, WideToUtf8String(record.version).c_str())) {
        SetStatus(L"[InstallUpdation] Need not update");
        return 0;
    }
    std::wstring question = FormatWString(
        L"New Version: %ls\r\nPublish Date: %ls\r\nVersion Description:\r\n%ls\r\n\r\nUpdate to new version "
        L"now?",
        record.version.c_str(), record.releaseTime.c_str(), record.description.c_str());
    unsigned int type = record.forceUpdate ? CASSWIN_MB_OK : CASSWIN_MB_YESNO;

    int answer;
    if (record.autoDownload == 0) {
        answer = Ask(owner, question, type);
        if (answer == CASSWIN_IDYES || answer == CASSWIN_IDOK) {
            pid_t launcher = OpenUrlChild(WideToUtf8String(record.download));
            if (launcher > 0) KeepChild(launcher);
            SetStatus(L"[InstallUpdation] Download url opened");
            return 1;
        }
    } else {
        if (!IsPlainFileName(record.fileName)) {
            SetStatus(L"[InstallUpdation] check setup file failed");
            return 0;
        }
        std::string setup = UpdateFilePath(record.fileName);
        int fd = -1;
        Setup opened = OpenSetup(folder, WideToUtf8String(record.fileName), &fd);
        if (opened == Setup::kMissing) {
            SetStatus(L"[InstallUpdation] setup file not exists");
            return 0;
        }
        if (opened != Setup::kOpened || !CheckDescriptorMd5(fd, record.md5, record.sha1)) {
            if (fd >= 0) close(fd);
            SetStatus(L"[InstallUpdation] check setup file failed");
            return 0;
        }
        answer = Ask(owner, question, type);
        bool started = false;
        if (answer == CASSWIN_IDYES || answer == CASSWIN_IDOK) started = StartInstaller(setup, fd);
        close(fd);
        if (answer == CASSWIN_IDYES || answer == CASSWIN_IDOK) {
            if (!started) {
                SetStatus(L"[InstallUpdation] check setup file failed");
                return 0;
            }
            SetStatus(L"[InstallUpdation] Setup executed");
            return 1;
        }
    }
    if (record.forceUpdate) {
        SetStatus(L"[InstallUpdation] User reject to update");
        return 1;
    }
    SetStatus(L"[InstallUpdation] User reject to update or need not do updation");
    return 0;
}

}  // namespace
}  // namespace casswin

using namespace casswin;

extern "C" int InstallUpdation(const CasswinHost* owner, const char* currentVersion) {
    if (currentVersion == nullptr) {
        SetStatus(L"[InstallUpdation] Current version empty");
        return 0;
    }
    // Whoever could change the folder could have written the question and
    // the address the desktop user's browser would open.
    int folder = OpenTrustedFolder(UpdateFolder());
    if (folder < 0) {
        SetStatus(L"[InstallUpdation] Update folder can not be trusted");
        return 0;
    }
    int result = Install(folder, owner, currentVersion);
    close(folder);
    return result;
}

extern "C" void GetNewVersionInfo(wchar_t* version, int versionSize, wchar_t* download, int downloadSize,
                                  wchar_t* md5, int md5Size, wchar_t* description, int descriptionSize,
                                  wchar_t* sha1, int sha1Size, wchar_t* releaseTime, int releaseTimeSize,
                                  int* forceOut, int* autoOut) {
    UpdateRecord record = GetUpdateRecord();
    CopyWide(version, versionSize, record.version);
    CopyWide(download, downloadSize, record.download);
    CopyWide(md5, md5Size, record.md5);
    CopyWide(description, descriptionSize, record.description);
    CopyWide(sha1, sha1Size, record.sha1);
    CopyWide(releaseTime, releaseTimeSize, record.releaseTime);
    if (forceOut) *forceOut = record.forceUpdate;
    if (autoOut) *autoOut = record.autoDownload;
}
