#pragma once
// The relay's control interface: a local SOCKS4/5 server on 127.0.0.1 with
// one accept thread and one thread per connection (at most 501).
//
// Process-wide state; all functions may be called from any thread. The
// current node and the route manager are borrowed and must outlive the
// relay's use of them (nodes are never freed while the node manager lives).
#include <cstdint>
#include <string>

class CNodeInfo;
class IRouterMgr;
class IRelayCatalogue;

// The folder (cut to 999 characters) goes to the registered catalogue,
// which writes localhost.ini and reads the SSR subscription list there.
void RelayInit(const std::wstring& applicationFolder);
// Lifts the soft open-file limit to the hard one, as RelayInit does first:
// each connection and udpgw flow holds descriptors, and hundreds of them
// pass the usual soft limit of 1024.
void RaiseOpenFileLimit();
// user/password: null keeps the previous value. port 0 searches from 16666.
// Returns 1 listening, 0 failed.
int RelayStart(const char* user, const char* password, uint16_t port);
// Stops listening and wakes the accept thread at once; waits for it to end.
// Running connections are not waited for.
void RelayStop();
uint16_t RelayGetLocalPort();
bool RelayIsListening();
int RelaySetCurrentNode(CNodeInfo* node);
void RelayEnable();
// Drops the run flag and waits until every connection being served has
// ended (its loop saw the flag), at most 500 ms.
void RelayDisable();
// Waits up to ms for the run flag to drop (RelayDisable, RelayStop); true
// once it has. For a loop that would otherwise sleep between its looks.
bool RelayWaitForStop(int ms);
void RelaySetRouteManager(IRouterMgr* routeManager);
void RelayClearBypassRoutes();
void RelayAddBypassRoute(const std::string& address, bool isDns);
int RelayHasBypassRoute(const std::string& address);
uint32_t RelayGetConnectionCount();
void RelaySetUdpgwPort(uint16_t port);
// The largest udpgw packet the engine reads (its device MTU sets it): the
// udpgw loops drop a reply that would need a longer one, which the engine
// would take for a broken server. Whoever starts the engine passes its
// limit on before UDP is routed into the tunnel; below 1, or never set,
// the limit of a device with the kernel's default MTU.
void RelaySetUdpgwMaxPacket(int maxPacket);
int RelayListen();

// Catalogue services that RelayInit and RelayStop call; null = none.
void RelaySetCatalogue(IRelayCatalogue* catalogue);
// The registered catalogue's answer; without one, the local-host rules
// that need no recorded addresses (null, "localhost", 127.x.x.x).
bool RelayIsLocalHost(const char* host);

// Relay state read by the connection threads and the udpgw loops.
bool RelayIsRunning();
CNodeInfo* RelayGetCurrentNode();
uint16_t RelayGetUdpgwPort();
int RelayGetUdpgwMaxPacket();
int32_t RelayGetConnectRetries();
bool RelaySodiumFailed();
// Live-connection counter, shared with the udpgw flow sockets.
void RelayConnectionOpened();
void RelayConnectionClosed();
// Number of registered connection threads.
size_t RelayGetThreadCount();
