#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/HTTPClient.h"
#include "foundation/TextHelpers.h"
#include "updater/Casswin.h"
#include "updater/TrustedFolder.h"
#include "updater/UpdateRecord.h"
#include "updater/UpdaterState.h"
#include "updater/VersionReply.h"

namespace casswin {
namespace {

constexpr long kDownloadTimeoutSeconds = 120;

// A folder of our own (0700, a fresh name) inside the update folder, where
// the installer is written and checked before it takes its name there.
// Removing it removes whatever it still holds. Owns the descriptor of the
// update folder it is given.
class DownloadFolder {
public:
    explicit DownloadFolder(int updateFolder) : updateFolder_(updateFolder) {
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            unsigned char random[8];
            if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return;
            name_ = kDownloadPrefix;
            for (unsigned char c : random) name_ += "0123456789abcdef"[c & 15];
            if (mkdirat(updateFolder_, name_.c_str(), 0700) != 0) {
                if (errno == EEXIST) continue;
                return;
            }
            fd_ = openat(updateFolder_, name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd_ < 0) unlinkat(updateFolder_, name_.c_str(), AT_REMOVEDIR);
        }
    }
    ~DownloadFolder() {
        if (fd_ >= 0) {
            if (!file_.empty()) unlinkat(fd_, file_.c_str(), 0);
            close(fd_);
            unlinkat(updateFolder_, name_.c_str(), AT_REMOVEDIR);
        }
        close(updateFolder_);
    }
    DownloadFolder(const DownloadFolder&) = delete;
    DownloadFolder& operator=(const DownloadFolder&) = delete;

    // A new file of that name, for reading and writing; -1 on failure.
    int Create(const std::string& file) {
        if (fd_ < 0) return -1;
        int fd = openat(fd_, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) file_ = file;
        return fd;
    }
    // Moves the file into the update folder, over whatever had its name.
    bool Publish() {
        if (fd_ < 0 || file_.empty() || renameat(fd_, file_.c_str(), updateFolder_, file_.c_str()) != 0)
            return false;
        file_.clear();
        return true;
    }

private:
    int updateFolder_;
    int fd_ = -1;       // the folder itself
    std::string name_;  // its name in the update folder
    std::string file_;  // the file in it, until published
};

// The download thread. Whatever ends it early leaves no installer behind:
// a failed, cut-short or aborted transfer and a digest mismatch all delete
// the file. Nothing is written through a path: the update folder is opened
// once (only root may change it), the installer is created new in a folder
// of our own, checked through its descriptor and only then named.
void CasswinFunction(UpdateRecord record) {
    if (record.download.empty()) {
        SetStatus(L"[CasswinFunction] Download source empty");
        return;
    }
    std::string name = WideToUtf8String(record.fileName);
    int folder = IsPlainFileName(record.fileName) ? OpenTrustedFolder(UpdateFolder()) : -1;
    if (folder < 0) {
        SetStatus(L"[CasswinFunction] Download file error");
        return;
    }
    bool ok;
    long code;
    int file;
    {
        DownloadFolder download(folder);
        file = download.Create(name);
        if (file < 0) {
            SetStatus(L"[CasswinFunction] Download file error");
            return;
        }
        {
            CHTTPClient client;
            LimitToHttp(client);
            client.SetDownloadDescriptor(file);
            client.SetOption(CURLOPT_TIMEOUT, kDownloadTimeoutSeconds);
            RegisterTransfer(&client);
            ok = client.Get(WideToUtf8String(record.download));
            UnregisterTransfer();
            code = client.GetResponseCode();
        }
        bool verified = ok && code == 200 && CheckDescriptorMd5(file, record.md5, record.sha1);
        if (verified) {
            fchmod(file, 0700);
            verified = download.Publish();
        }
        close(file);
        if (!ok) {
            SetStatus(L"[CasswinFunction] Download updation filed");
            return;
        }
        if (code != 200) {
            SetStatus(FormatWString(L"[CheckVersion] Download updation error: %d", int(code)));
            return;
        }
        if (!verified) {
            SetStatus(L"[CasswinFunction] Setup file md5 check failed");
            return;
        }
    }
    NotifyHost();
    SetStatus(L"[CasswinFunction] Download updation successful");
}

}  // namespace
}  // namespace casswin

using namespace casswin;

extern "C" int DoUpdate(const char* url, const char* currentVersion, const CasswinHost* notifyWindow,
                        unsigned int notifyMessage) {
    // A second call while the installer downloads would rewrite the record
    // and the file under the running thread.
    if (IsDownloadRunning()) {
        SetStatus(L"[DoUpdate] Casswin thread is running");
        return 1;
    }
    SetHost(notifyWindow, notifyMessage);
    CleanUpdation(currentVersion);
    if (url == nullptr || currentVersion == nullptr) {
        SetStatus(L"[CheckVersion] Version url or current version is empty.");
        return 0;
    }
    std::string query =
        std::string(url) + (strchr(url, '?') ? "&curversion=" : "?curversion=") + currentVersion;

    char version[50], source[2048], md5[100], description[4096], sha1[100], releaseTime[100];
    int force = 0, autoDownload = 0;
    if (!CheckVersion(query.c_str(), currentVersion, version, sizeof version, source, sizeof source, md5,
                      sizeof md5, description, sizeof description, sha1, sizeof sha1, releaseTime,
                      sizeof releaseTime, &force, &autoDownload))
        return 0;

    UpdateRecord fresh;
    fresh.version = Utf8ToWideString(version);
    fresh.download = Utf8ToWideString(source);
    fresh.md5 = Utf8ToWideString(md5);
    std::string desc = description;
    fresh.description = Utf8ToWideString(ReplaceAll(desc, "\n", "\r\n"));
    fresh.sha1 = Utf8ToWideString(sha1);
    fresh.releaseTime = Utf8ToWideString(releaseTime);
    fresh.forceUpdate = force;
    fresh.autoDownload = autoDownload;

    // The record is written only into a folder nobody else can change.
    int folder = OpenTrustedFolder(UpdateFolder());
    if (folder < 0) {
        SetStatus(L"[DoUpdate] Update folder can not be trusted");
        return 0;
    }
    UpdateRecord stored;
    if (LoadUpdateRecord(folder, stored, false) &&
        strcasecmp(WideToUtf8String(stored.version).c_str(), version) == 0 &&
        IsPlainFileName(stored.fileName) && CheckFileMd5(folder, stored.fileName, stored.md5, stored.sha1)) {
        close(folder);
        SetStatus(L"[DoUpdate] New version already downloaded");
        return 1;
    }
    unlinkat(folder, kConfigName, 0);
    fresh.fileName = FormatWString(L"Casswin-%ls.exe", fresh.version.c_str());
    WriteUpdateRecord(folder, fresh);
    close(folder);
    SetUpdateRecord(fresh);

    if (fresh.autoDownload == 1) {
        // Set first: the thread's own status must not be overwritten.
        SetStatus(L"[DoUpdate] Casswin thread started");
        bool running = false;
        if (!StartDownload([fresh] { CasswinFunction(fresh); }, &running)) {
            SetStatus(running ? L"[DoUpdate] Casswin thread is running"
                              : L"[DoUpdate] Create Casswin thread failed");
            return running ? 1 : 0;
        }
        return 1;
    }
    SetStatus(L"[DoUpdate] Need not casswin, open download url only");
    NotifyHost();
    return 1;
}
