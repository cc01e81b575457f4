#include "foundation/OpenUrl.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/desktop/DesktopUser.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/CrashSignals.h"

namespace {

std::mutex g_launcherMutex;
std::string g_launcher = "/usr/bin/xdg-open";  // guarded by g_launcherMutex

}  // namespace

bool IsOpenableUrl(const std::string& url) {
    if (url.empty()) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    CURLU* h = curl_url();
    if (!h) return false;
    bool ok = false;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        ok = (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0) && *host;
        // The parser adds a scheme to a bare "host/path"; only an address that
        // names its scheme itself is taken.
        ok = ok && strncasecmp(url.c_str(), scheme, strlen(scheme)) == 0;
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(h);
    return ok;
}

pid_t OpenUrlChild(const std::string& url) {
    if (!IsOpenableUrl(url)) return -1;
    uid_t uid = platform::DesktopUser();
    platform::DesktopAccount account;
    if (uid == 0 || !platform::LookupAccount(uid, &account)) return -1;
    std::string launcher;
    {
        std::lock_guard<std::mutex> lock(g_launcherMutex);
        launcher = g_launcher;
    }
    platform::SpawnOptions o =
        platform::SpawnAsAccount(account, platform::DesktopSessionEnvironment(account));
    // The launcher must not start in a folder only root may enter.
    o.workingDirectory = access(account.home.c_str(), X_OK) == 0 ? account.home : std::string(1, '/');
    // The launcher may become the user's browser, which is theirs to close,
    // not ours to end with the program.
    o.lifetime = platform::ChildLifetime::kBeyondProgram;
    return platform::SpawnProcess(launcher, {launcher, url}, o);
}

bool OpenUrl(const std::string& url) {
    pid_t pid = OpenUrlChild(url);
    if (pid < 0) return false;
    std::thread([pid] {
        platform::ScopedAltSignalStack altStack;
        platform::WaitProcess(pid, -1);
    }).detach();
    return true;
}

void SetUrlLauncher(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_launcherMutex);
    g_launcher = path;
}
