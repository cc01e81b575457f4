#include "relay/RelayControl.h"

#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "engine/udpgw/udpgw_proto.h"
#include "foundation/FreePortSearch.h"
#include "foundation/NamedLock.h"
#include "foundation/PrivateHeap.h"
#include "foundation/ThreadGuard.h"
#include "node/LocalHosts.h"
#include "node/NodeInfo.h"
#include "relay/IRelayCatalogue.h"
#include "relay/IRouterMgr.h"
#include "relay/Listener.h"
#include "relay/RelayClientFactory.h"
#include "relay/SocksClient.h"
#include "relay/plugins/AuthData.h"

namespace {

constexpr size_t kMaxFolder = 999;
constexpr int kDisableWaitMs = 500;
constexpr size_t kPrivateHeapInitial = 134217728;

std::atomic<uint16_t> g_localPort{16666};
std::atomic<uint16_t> g_udpgwPort{7300};
// Set before any code runs: a limit handed over by another file's start-up
// code is never overwritten by this file's. The fallback for a limit that
// is no limit must itself be one.
constexpr int kDefaultUdpgwMaxPacket = udpgw_engine_max_packet(UDPGW_DEFAULT_DEVICE_MTU);
static_assert(kDefaultUdpgwMaxPacket > 0);
constinit std::atomic<int> g_udpgwMaxPacket{kDefaultUdpgwMaxPacket};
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
struct BypassSet {
    CNamedLock lock;
    std::set<std::string> addresses;
};
std::atomic<int32_t> g_connectRetries{3};
std::atomic<int32_t> g_runFlag{0};
std::atomic<CNodeInfo*> g_currentNode{nullptr};
std::atomic<int32_t> g_liveConnections{0};
std::atomic<IRouterMgr*> g_routeManager{nullptr};
std::atomic<IRelayCatalogue*> g_catalogue{nullptr};
CListener g_listener;
std::atomic<uint8_t> g_sodiumFailed{0};

// How many connections are being served, so that a disable waits for their
// loops to end rather than for a time; the same wake-up tells the loops that
// wait on the run flag that it dropped.
struct Serving {
    std::mutex lock;
    std::condition_variable changed;
    int connections = 0;  // with lock
};

void DropRunFlag() {
    Serving& s = Immortal<Serving>();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        g_runFlag.store(0);
    }
    s.changed.notify_all();
}

class ServedConnection {
public:
    ServedConnection() {
        Serving& s = Immortal<Serving>();
        std::lock_guard<std::mutex> hold(s.lock);
        ++s.connections;
    }
    ~ServedConnection() {
        Serving& s = Immortal<Serving>();
        {
            std::lock_guard<std::mutex> hold(s.lock);
            --s.connections;
        }
        s.changed.notify_all();
    }
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;
};

void RelayConnection(int sock) {
    ServedConnection served;
    CNodeInfo* node = g_currentNode.load();
    if (!node) {
        close(sock);
        return;
    }
    g_liveConnections.fetch_add(1);
    std::string user, password;
    {
        Credentials& c = Immortal<Credentials>();
        CNamedLockGuard guard(&c.lock);
        user = c.user;
        password = c.password;
    }
    std::unique_ptr<CSocksClient> client;
    // Out of memory while a buffer grows, or any other exception, ends this
    // connection only: the client's destructor closes its sockets.
    RunGuarded("relay connection", [&] {
        client.reset(CreateRelayClient(node->type, sock, user.c_str(), password.c_str()));
        if (client) client->Run();
    });
    if (!client) close(sock);
    client.reset();
    g_liveConnections.fetch_sub(1);
}

}  // namespace

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void RelayInit(const std::wstring& applicationFolder) {
    const std::wstring folder = applicationFolder.substr(0, kMaxFolder);
    // Each connection holds two or three descriptors; 501 of them do not fit
    // the usual soft limit of 1024.
    RaiseOpenFileLimit();
    if (sodium_init() == -1) g_sodiumFailed.store(1);
    if (IRelayCatalogue* catalogue = g_catalogue.load()) {
        catalogue->WriteLocalHostIni(folder);
        catalogue->LoadSSRSubscriptions(folder);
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
    uint16_t port = g_listener.Listen(g_localPort.load());
    if (port == 0 || !g_listener.Start(RelayConnection)) return 0;
    g_localPort.store(port);
    return 1;
}

void RelayStop() {
    DropRunFlag();
    g_listener.Stop();
    if (IRelayCatalogue* catalogue = g_catalogue.load()) catalogue->SaveSSRSubscriptions();
}

uint16_t RelayGetLocalPort() { return g_localPort.load(); }
bool RelayIsListening() { return g_listener.IsListening(); }

int RelaySetCurrentNode(CNodeInfo* node) {
    if (!node) return 0;
    CNodeDescription s = node->GetSettings();
    bool ok = false;
    if (s.type == kNodeShadowsocks)
        ok = !s.host.empty() && !s.password.empty() && !s.method.empty() && s.port != 0;
    else if (s.type >= kNodeHttp && s.type <= kNodeSocks5)
        ok = !s.host.empty() && s.port != 0;
    if (!ok) return 0;
    g_currentNode.store(node);
    return 1;
}

void RelayEnable() { g_runFlag.store(1); }

void RelayDisable() {
    DropRunFlag();
    // A loop notices the flag within its poll; a connection still in its
    // handshake may not look at it at all, hence the bound.
    Serving& s = Immortal<Serving>();
    std::unique_lock<std::mutex> hold(s.lock);
    s.changed.wait_for(hold, std::chrono::milliseconds(kDisableWaitMs), [&] { return s.connections == 0; });
}

bool RelayWaitForStop(int ms) {
    Serving& s = Immortal<Serving>();
    std::unique_lock<std::mutex> hold(s.lock);
    return s.changed.wait_for(hold, std::chrono::milliseconds(ms), [] { return g_runFlag.load() == 0; });
}

void RelaySetRouteManager(IRouterMgr* routeManager) { g_routeManager.store(routeManager); }
void RelaySetCatalogue(IRelayCatalogue* catalogue) { g_catalogue.store(catalogue); }

bool RelayIsLocalHost(const char* host) {
    if (IRelayCatalogue* catalogue = g_catalogue.load()) return catalogue->IsLocalHost(host);
    return IsLocalHost(host);
}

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
void RelaySetUdpgwMaxPacket(int maxPacket) {
    g_udpgwMaxPacket.store(maxPacket > 0 ? maxPacket : kDefaultUdpgwMaxPacket);
}

bool RelayIsRunning() { return g_runFlag.load(std::memory_order_relaxed) != 0; }
CNodeInfo* RelayGetCurrentNode() { return g_currentNode.load(); }
uint16_t RelayGetUdpgwPort() { return g_udpgwPort.load(); }
int RelayGetUdpgwMaxPacket() { return g_udpgwMaxPacket.load(std::memory_order_relaxed); }
int32_t RelayGetConnectRetries() { return g_connectRetries.load(); }
bool RelaySodiumFailed() { return g_sodiumFailed.load() != 0; }
void RelayConnectionOpened() { g_liveConnections.fetch_add(1); }
void RelayConnectionClosed() { g_liveConnections.fetch_sub(1); }

size_t RelayGetThreadCount() { return CListener::ThreadCount(); }
