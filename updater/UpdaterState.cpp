#include "updater/UpdaterState.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "foundation/Deployment.h"
#include "foundation/HTTPClient.h"
#include "foundation/TextHelpers.h"

namespace casswin {
namespace {

// The download thread's stack; the transfer and TLS need far less.
constexpr size_t kDownloadStack = 512000;

std::mutex g_pathMutex;
std::string g_moduleFolder;  // guarded by g_pathMutex

std::mutex g_statusMutex;
std::wstring g_status;  // guarded by g_statusMutex

std::mutex g_recordMutex;
UpdateRecord g_record;  // guarded by g_recordMutex

std::mutex g_hostMutex;
CasswinHost g_host{};           // guarded by g_hostMutex
unsigned int g_hostMessage = 0;  // guarded by g_hostMutex

std::atomic<bool> g_stopping{false};
std::mutex g_transferMutex;
CHTTPClient* g_transfer = nullptr;  // guarded by g_transferMutex

std::mutex g_threadMutex;
pthread_t g_thread;             // guarded by g_threadMutex
bool g_hasThread = false;       // guarded by g_threadMutex; joined when false
std::atomic<bool> g_running{false};

void* ThreadMain(void* arg) {
    auto* job = static_cast<std::function<void()>*>(arg);
    (*job)();
    delete job;
    g_running = false;
    return nullptr;
}

void JoinThreadLocked() {
    if (g_hasThread) {
        pthread_join(g_thread, nullptr);
        g_hasThread = false;
    }
}

}  // namespace

void AttachModule(const std::string& modulePath, bool changeDirectory) {
    size_t slash = modulePath.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : modulePath.substr(0, slash);
    {
        std::lock_guard<std::mutex> lock(g_pathMutex);
        g_moduleFolder = folder;
    }
    if (changeDirectory && !folder.empty() && chdir(folder.c_str()) != 0) {
        // Hosts that rely on it find out themselves; the library builds
        // every path of its own from the folder.
    }
    const char* env = getenv("LARKMOOR_DEPLOYMENT_FILE");
    if (!(env && *env))
        CDeployment::GetInstance().LoadFile(folder + "/config/deployment.ini");
    g_stopping = false;
}

void DetachModule() {
    g_stopping = true;
    {
        std::lock_guard<std::mutex> lock(g_transferMutex);
        if (g_transfer)
            g_transfer->Abort();
    }
    std::lock_guard<std::mutex> lock(g_threadMutex);
    JoinThreadLocked();
}

std::string ModuleFolder() {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    return g_moduleFolder;
}

std::string UpdateFolder() {
    return ModuleFolder() + "/update";
}

std::string UpdateFilePath(const std::wstring& name) {
    return UpdateFolder() + "/" + WideToUtf8String(name);
}

std::string ConfigPath() {
    return UpdateFolder() + "/config.ini";
}

void SetStatus(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_status = text;
}

std::wstring GetLastStatus() {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    return g_status;
}

UpdateRecord GetUpdateRecord() {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    return g_record;
}

void SetUpdateRecord(const UpdateRecord& record) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    g_record = record;
}

void SetHost(const CasswinHost* host, unsigned int message) {
    std::lock_guard<std::mutex> lock(g_hostMutex);
    g_host = host ? *host : CasswinHost{};
    g_hostMessage = message;
}

CasswinHost GetHost() {
    std::lock_guard<std::mutex> lock(g_hostMutex);
    return g_host;
}

void NotifyHost() {
    CasswinHost host;
    unsigned int message;
    {
        std::lock_guard<std::mutex> lock(g_hostMutex);
        host = g_host;
        message = g_hostMessage;
    }
    if (host.send && message != 0 && !g_stopping)
        host.send(host.ctx, message);
}

bool IsStopping() {
    return g_stopping;
}

void RegisterTransfer(CHTTPClient* client) {
    std::lock_guard<std::mutex> lock(g_transferMutex);
    g_transfer = client;
    // The stop flag may have been set before the client existed; the abort
    // sticks until the transfer would start.
    if (g_stopping)
        client->Abort();
}

void UnregisterTransfer() {
    std::lock_guard<std::mutex> lock(g_transferMutex);
    g_transfer = nullptr;
}

bool StartDownload(std::function<void()> job, bool* running) {
    std::lock_guard<std::mutex> lock(g_threadMutex);
    *running = g_running;
    if (*running || g_stopping)
        return false;
    JoinThreadLocked();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kDownloadStack);
    auto* heapJob = new std::function<void()>(std::move(job));
    g_running = true;
    int rc = pthread_create(&g_thread, &attr, &ThreadMain, heapJob);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        g_running = false;
        delete heapJob;
        return false;
    }
    g_hasThread = true;
    return true;
}

bool IsDownloadRunning() {
    return g_running;
}

}  // namespace casswin
