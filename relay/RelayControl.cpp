#include "relay/RelayControl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <map>
#include <set>

#include "catalogue/node/NodeInfo.h"
#include "foundation/FreePortSearch.h"
#include "foundation/NamedLock.h"
#include "foundation/PrivateHeap.h"
#include "relay/IRelayCatalogue.h"
#include "relay/IRouterMgr.h"
#include "relay/RelayClientFactory.h"
#include "relay/SSManager.h"
#include "relay/SocksClient.h"
#include "relay/plugins/AuthData.h"

namespace {

constexpr size_t kConnectionStack = 307200;
constexpr size_t kMaxRegisteredThreads = 500;   // more registered: refuse
constexpr size_t kMaxFolder = 999;
constexpr size_t kPrivateHeapInitial = 134217728;

std::atomic<uint16_t> g_localPort{16666};
std::atomic<uint16_t> g_udpgwPort{7300};
// State that detached connection threads touch lives until the process is
// gone: an exit-time destructor must not pull it from under a thread that is
// still finishing.
template <class T>
T& Immortal() {
    static T* object = new T;
    return *object;
}
struct Credentials {
    CNamedLock lock;
    std::string user;
    std::string password;
};
struct ThreadRegistry {
    CNamedLock lock;
    std::map<uint32_t, pthread_t> threads;
};
struct BypassSet {
    CNamedLock lock;
    std::set<std::string> addresses;
};
std::atomic<int32_t> g_connectRetries{3};
std::wstring g_applicationFolder;
std::atomic<int32_t> g_runFlag{0};
std::atomic<CNodeInfo*> g_currentNode{nullptr};
std::atomic<int32_t> g_liveConnections{0};
std::atomic<IRouterMgr*> g_routeManager{nullptr};
std::atomic<IRelayCatalogue*> g_catalogue{nullptr};
CSSManager g_listener;
std::atomic<uint8_t> g_sodiumFailed{0};

std::atomic<uint32_t> g_nextThreadId{1};
pthread_t g_acceptThread;
std::atomic<bool> g_acceptThreadStarted{false};

struct RelayConnContext {
    CSSManager* listener;
    int socket;
    uint32_t threadId;
};

void RelayRegisterThread(uint32_t id, pthread_t handle) {
    ThreadRegistry& r = Immortal<ThreadRegistry>();
    CNamedLockGuard guard(&r.lock);
    r.threads.emplace(id, handle);
}

void RelayUnregisterThread(uint32_t id) {
    ThreadRegistry& r = Immortal<ThreadRegistry>();
    CNamedLockGuard guard(&r.lock);
    r.threads.erase(id);
}

void* Thread_RelayConnection(void* arg) {
    auto* context = static_cast<RelayConnContext*>(arg);
    if (!context) return nullptr;
    int sock = context->socket;
    uint32_t id = context->threadId;
    CNodeInfo* node = g_currentNode.load();
    PrivateHeapFree(context);
    if (!node) {
        close(sock);
        RelayUnregisterThread(id);
        return nullptr;
    }
    g_liveConnections.fetch_add(1);
    std::string user, password;
    {
        Credentials& c = Immortal<Credentials>();
        CNamedLockGuard guard(&c.lock);
        user = c.user;
        password = c.password;
    }
    CSocksClient* client = CreateRelayClient(node->type, sock, user.c_str(), password.c_str());
    if (!client) {
        close(sock);
    } else {
        client->Run();
        delete client;
    }
    g_liveConnections.fetch_sub(1);
    RelayUnregisterThread(id);
    return nullptr;
}

// Starts one connection thread for an accepted socket; closes the socket
// when that is not possible.
void StartConnection(CSSManager* listener, int sock) {
    size_t registered = RelayGetThreadCount();
    if (registered > kMaxRegisteredThreads) {
        close(sock);
        return;
    }
    auto* context = static_cast<RelayConnContext*>(PrivateHeapAlloc(sizeof(RelayConnContext)));
    if (!context) {
        close(sock);
        return;
    }
    context->listener = listener;
    context->socket = sock;
    context->threadId = g_nextThreadId.fetch_add(1);
    uint32_t id = context->threadId;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConnectionStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Registering under the lock that the thread's own unregistering needs
    // stands in for "created suspended": the entry is there before the
    // thread can remove it.
    CNamedLockGuard guard(&Immortal<ThreadRegistry>().lock);
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, Thread_RelayConnection, context);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        close(sock);
        PrivateHeapFree(context);
        return;
    }
    RelayRegisterThread(id, handle);
}

void* Thread_RelayAccept(void* arg) {
    auto* listener = static_cast<CSSManager*>(arg);
    if (!listener) return nullptr;
    int fd = listener->m_socket.load();
    while (listener->m_socket.load() != -1) {
        int s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            if (listener->m_socket.load() == -1) break;
            // Running out of descriptors or memory passes; only a stop
            // ends the listener. Back off so a persistent error does not spin.
            if (errno != EINTR && errno != ECONNABORTED) usleep(100 * 1000);
            continue;
        }
        StartConnection(listener, s);
    }
    // The stopping thread only shuts the socket down (which wakes accept);
    // closing happens here so the descriptor number cannot be reused under
    // a running accept.
    close(fd);
    return nullptr;
}

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

void RelayInit(const std::wstring& applicationFolder) {
    g_applicationFolder = applicationFolder.substr(0, kMaxFolder);
    // Each connection holds two or three descriptors; 501 of them do not fit
    // the usual soft limit of 1024.
    RaiseOpenFileLimit();
    if (sodium_init() == -1) g_sodiumFailed.store(1);
    if (IRelayCatalogue* catalogue = g_catalogue.load()) {
        catalogue->WriteLocalHostIni(g_applicationFolder);
        catalogue->LoadSSRSubscriptions();
    }
    CAuthData::GetInstance();
}

int RelayStart(const char* user, const char* password, uint16_t port) {
    if (port == 0) {
        port = FindFreeTcpPort();
        if (port == 0) return 0;
    }
    g_localPort.store(port);
    {
        Credentials& c = Immortal<Credentials>();
        CNamedLockGuard guard(&c.lock);
        if (user) c.user = user;
        if (password) c.password = password;
    }
    PrivateHeapCreate(kPrivateHeapInitial);
    int r = RelayListen();
    if (r) g_runFlag.store(1);
    return r;
}

int RelayListen() {
    if (g_acceptThreadStarted.load()) return 0;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    uint16_t port = g_localPort.load();
    int tries = g_listener.m_bindTries;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        addr.sin_port = htons(port);
        if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        if (!g_listener.m_portSearch || --tries <= 0 || port == 65535) {
            close(s);
            return 0;
        }
        ++port;
    }
    if (listen(s, SOMAXCONN) != 0) {
        close(s);
        return 0;
    }
    g_listener.m_socket.store(s);
    if (pthread_create(&g_acceptThread, nullptr, Thread_RelayAccept, &g_listener) != 0) {
        g_listener.m_socket.store(-1);
        close(s);
        return 0;
    }
    g_acceptThreadStarted.store(true);
    g_localPort.store(port);
    return 1;
}

void RelayStop() {
    g_runFlag.store(0);
    int s = g_listener.m_socket.exchange(-1);
    if (s != -1) shutdown(s, SHUT_RDWR);
    // Joining replaces a fixed sleep: when this returns the accept thread is
    // gone and the port is closed.
    if (g_acceptThreadStarted.exchange(false)) pthread_join(g_acceptThread, nullptr);
    if (IRelayCatalogue* catalogue = g_catalogue.load()) catalogue->SaveSSRSubscriptions();
}

uint16_t RelayGetLocalPort() { return g_localPort.load(); }
bool RelayIsListening() { return g_listener.m_socket.load() != -1; }

int RelaySetCurrentNode(CNodeInfo* node) {
    if (!node) return 0;
    bool ok = false;
    if (node->type == 6)
        ok = !node->host.empty() && !node->password.empty() && !node->method.empty() &&
             node->port != 0;
    else if (node->type >= 3 && node->type <= 5)
        ok = !node->host.empty() && node->port != 0;
    if (!ok) return 0;
    g_currentNode.store(node);
    return 1;
}

void RelayEnable() { g_runFlag.store(1); }

void RelayDisable() {
    g_runFlag.store(0);
    usleep(500 * 1000);
}

void RelaySetRouteManager(IRouterMgr* routeManager) { g_routeManager.store(routeManager); }
void RelaySetCatalogue(IRelayCatalogue* catalogue) { g_catalogue.store(catalogue); }

void RelayClearBypassRoutes() {
    BypassSet& b = Immortal<BypassSet>();
    CNamedLockGuard guard(&b.lock);
    b.addresses.clear();
}

int RelayHasBypassRoute(const std::string& address) {
    if (!g_routeManager.load()) return 1;
    BypassSet& b = Immortal<BypassSet>();
    CNamedLockGuard guard(&b.lock);
    return b.addresses.count(address) ? 1 : 0;
}

void RelayAddBypassRoute(const std::string& address, bool isDns) {
    IRouterMgr* manager = g_routeManager.load();
    if (!manager || RelayHasBypassRoute(address)) return;
    static const char kHostMask[] = "255.255.255.255";
    // The route manager takes its own lock: never call it with ours held.
    if (!(isDns && manager->HasRouteA(address.c_str(), kHostMask))) {
        if (!manager->AddRouteA(address.c_str(), kHostMask, 1)) return;
    }
    BypassSet& b = Immortal<BypassSet>();
    CNamedLockGuard guard(&b.lock);
    b.addresses.insert(address);
}

uint32_t RelayGetConnectionCount() { return uint32_t(g_liveConnections.load()); }
void RelaySetUdpgwPort(uint16_t port) { g_udpgwPort.store(port); }

bool RelayIsRunning() { return g_runFlag.load(std::memory_order_relaxed) != 0; }
CNodeInfo* RelayGetCurrentNode() { return g_currentNode.load(); }
uint16_t RelayGetUdpgwPort() { return g_udpgwPort.load(); }
int32_t RelayGetConnectRetries() { return g_connectRetries.load(); }
bool RelaySodiumFailed() { return g_sodiumFailed.load() != 0; }
const std::wstring& RelayGetApplicationFolder() { return g_applicationFolder; }
void RelayConnectionOpened() { g_liveConnections.fetch_add(1); }
void RelayConnectionClosed() { g_liveConnections.fetch_sub(1); }

size_t RelayGetThreadCount() {
    ThreadRegistry& r = Immortal<ThreadRegistry>();
    CNamedLockGuard guard(&r.lock);
    return r.threads.size();
}
