#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/HTTPClient.h"
#include "foundation/TextHelpers.h"
#include "updater/Casswin.h"
#include "updater/UpdateRecord.h"
#include "updater/UpdaterState.h"
#include "updater/VersionReply.h"

namespace casswin {
namespace {

constexpr long kDownloadTimeoutSeconds = 120;

// The download thread. Whatever ends it early leaves no installer behind:
// a failed, cut-short or aborted transfer and a digest mismatch all delete
// the file.
void CasswinFunction(UpdateRecord record) {
    if (record.download.empty()) {
        SetStatus(L"[CasswinFunction] Download source empty");
        return;
    }
    std::string target = UpdateFilePath(record.fileName);
    bool ok;
    long code;
    {
        CHTTPClient client;
        LimitToHttp(client);
        client.SetDownloadPath(target);
        client.SetOption(CURLOPT_TIMEOUT, kDownloadTimeoutSeconds);
        RegisterTransfer(&client);
        ok = client.Get(WideToUtf8String(record.download));
        UnregisterTransfer();
        code = client.GetResponseCode();
    }
    if (!ok) {
        unlink(target.c_str());
        SetStatus(L"[CasswinFunction] Download updation filed");
        return;
    }
    if (code != 200) {
        unlink(target.c_str());
        SetStatus(FormatWString(L"[CheckVersion] Download updation error: %d", int(code)));
        return;
    }
    if (access(target.c_str(), F_OK) != 0) {
        SetStatus(L"[CasswinFunction] Download file error");
        return;
    }
    if (!CheckFileMd5(target, record.md5, record.sha1)) {
        unlink(target.c_str());
        SetStatus(L"[CasswinFunction] Setup file md5 check failed");
        return;
    }
    chmod(target.c_str(), 0700);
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
    std::string query = std::string(url) + (strchr(url, '?') ? "&curversion=" : "?curversion=") + currentVersion;

    char version[50], source[2048], md5[100], description[4096], sha1[100], releaseTime[100];
    int force = 0, autoDownload = 0;
    if (!CheckVersion(query.c_str(), currentVersion, version, sizeof version, source, sizeof source, md5, sizeof md5,
                      description, sizeof description, sha1, sizeof sha1, releaseTime, sizeof releaseTime, &force,
                      &autoDownload))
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

    std::string config = ConfigPath();
    if (access(config.c_str(), F_OK) == 0) {
        UpdateRecord stored;
        LoadUpdateRecord(config, stored, false);
        if (strcasecmp(WideToUtf8String(stored.version).c_str(), version) == 0 && IsPlainFileName(stored.fileName) &&
            CheckFileMd5(UpdateFilePath(stored.fileName), stored.md5, stored.sha1)) {
            SetStatus(L"[DoUpdate] New version already downloaded");
            return 1;
        }
    }
    unlink(config.c_str());
    fresh.fileName = FormatWString(L"Casswin-%ls.exe", fresh.version.c_str());
    WriteUpdateRecord(config, fresh);
    SetUpdateRecord(fresh);

    if (fresh.autoDownload == 1) {
        // Set first: the thread's own status must not be overwritten.
        SetStatus(L"[DoUpdate] Casswin thread started");
        bool running = false;
        if (!StartDownload([fresh] { CasswinFunction(fresh); }, &running)) {
            SetStatus(running ? L"[DoUpdate] Casswin thread is running" : L"[DoUpdate] Create Casswin thread failed");
            return running ? 1 : 0;
        }
        return 1;
    }
    SetStatus(L"[DoUpdate] Need not casswin, open download url only");
    NotifyHost();
    return 1;
}
