#include "updater/UpdaterState.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "foundation/Deployment.h"
#include "foundation/HTTPClient.h"
#include "foundation/TextHelpers.h"
#include "foundation/ThreadGuard.h"
#include "platform/process/CrashSignals.h"

namespace casswin {
namespace {

// The download thread's stack; the transfer and TLS need far less.
constexpr size_t kDownloadStack = 512000;

// Built on first use and never destroyed: the load and unload hooks of the
// shared library run outside the order of static constructors and
// destructors.
struct State {
    std::mutex pathMutex;
    std::string moduleFolder;  // guarded by pathMutex

    std::mutex statusMutex;
    std::wstring status;  // guarded by statusMutex

    std::mutex recordMutex;
    UpdateRecord record;  // guarded by recordMutex

    std::mutex hostMutex;
    CasswinHost host{};            // guarded by hostMutex
    unsigned int hostMessage = 0;  // guarded by hostMutex

    std::atomic<bool> stopping{false};
    std::mutex transferMutex;
    CHTTPClient* transfer = nullptr;  // guarded by transferMutex

    std::mutex threadMutex;
    pthread_t thread;        // guarded by threadMutex
    bool hasThread = false;  // guarded by threadMutex; false once joined
    std::atomic<bool> running{false};
};

State& S() {
    static State* state = new State;
    return *state;
}

void* ThreadMain(void* arg) {
    platform::ScopedAltSignalStack altStack;
    auto* job = static_cast<std::function<void()>*>(arg);
    RunGuarded("update download", [job] { (*job)(); });
    delete job;
    S().running = false;
    return nullptr;
}

void JoinThreadLocked() {
    if (S().hasThread) {
        pthread_join(S().thread, nullptr);
        S().hasThread = false;
    }
}

}  // namespace

void AttachModule(const std::string& modulePath, bool changeDirectory) {
    size_t slash = modulePath.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : modulePath.substr(0, slash);
    {
        std::lock_guard<std::mutex> lock(S().pathMutex);
        S().moduleFolder = folder;
    }
    if (changeDirectory && !folder.empty() && chdir(folder.c_str()) != 0) {
        // Hosts that rely on it find out themselves; the library builds
        // every path of its own from the folder.
    }
    CDeployment::GetInstance().LoadEnvironmentFileOr(folder + "/config/deployment.ini");
    S().stopping = false;
}

void DetachModule() {
    S().stopping = true;
    {
        std::lock_guard<std::mutex> lock(S().transferMutex);
        if (S().transfer) S().transfer->Abort();
    }
    std::lock_guard<std::mutex> lock(S().threadMutex);
    JoinThreadLocked();
}

std::string ModuleFolder() {
    std::lock_guard<std::mutex> lock(S().pathMutex);
    return S().moduleFolder;
}

std::string UpdateFolder() { return ModuleFolder() + "/update"; }

std::string UpdateFilePath(const std::wstring& name) { return UpdateFolder() + "/" + WideToUtf8String(name); }

void SetStatus(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(S().statusMutex);
    S().status = text;
}

std::wstring GetLastStatus() {
    std::lock_guard<std::mutex> lock(S().statusMutex);
    return S().status;
}

UpdateRecord GetUpdateRecord() {
    std::lock_guard<std::mutex> lock(S().recordMutex);
    return S().record;
}

void SetUpdateRecord(const UpdateRecord& record) {
    std::lock_guard<std::mutex> lock(S().recordMutex);
    S().record = record;
}

void SetHost(const CasswinHost* host, unsigned int message) {
    std::lock_guard<std::mutex> lock(S().hostMutex);
    S().host = host ? *host : CasswinHost{};
    S().hostMessage = message;
}

CasswinHost GetHost() {
    std::lock_guard<std::mutex> lock(S().hostMutex);
    return S().host;
}

void NotifyHost() {
    CasswinHost host;
    unsigned int message;
    {
        std::lock_guard<std::mutex> lock(S().hostMutex);
        host = S().host;
        message = S().hostMessage;
    }
    if (host.send && message != 0 && !S().stopping) host.send(host.ctx, message);
}

bool IsStopping() { return S().stopping; }

void RegisterTransfer(CHTTPClient* client) {
    std::lock_guard<std::mutex> lock(S().transferMutex);
    S().transfer = client;
    // The stop flag may have been set before the client existed; the abort
    // sticks until the transfer would start.
    if (S().stopping) client->Abort();
}

void UnregisterTransfer() {
    std::lock_guard<std::mutex> lock(S().transferMutex);
    S().transfer = nullptr;
}

bool StartDownload(std::function<void()> job, bool* running) {
    std::lock_guard<std::mutex> lock(S().threadMutex);
    *running = S().running;
    if (*running || S().stopping) return false;
    JoinThreadLocked();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kDownloadStack);
    auto* heapJob = new std::function<void()>(std::move(job));
    S().running = true;
    int rc = pthread_create(&S().thread, &attr, &ThreadMain, heapJob);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        S().running = false;
        delete heapJob;
        return false;
    }
    S().hasThread = true;
    return true;
}

bool IsDownloadRunning() { return S().running; }

}  // namespace casswin
