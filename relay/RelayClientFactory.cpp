/*
 * SOCKS4 and SOCKS5 node types share one client class, and Shadowsocks nodes get another; the
 * switch has no other case, so every other type yields null.
 */
#include "relay/RelayClientFactory.h"

#include "node/ProxyTypes.h"
#include "relay/S45CLient.h"
#include "relay/SSRCLient.h"

CSocksClient* CreateRelayClient(int nodeType, int localSocket, const char* user, const char* password) {
    switch (nodeType) {
        case kNodeSocks4:
        case kNodeSocks5:
            return new CS45CLient(localSocket, user, password);
        case kNodeShadowsocks:
            return new CSSRCLient(localSocket, user, password);
        default:
            return nullptr;
    }
}
