#include "relay/RelayClientFactory.h"

#include "relay/S45CLient.h"
#include "relay/SSRCLient.h"

CSocksClient* CreateRelayClient(int nodeType, int localSocket, const char* user,
                                const char* password) {
    switch (nodeType) {
    case 4:
    case 5:
        return new CS45CLient(localSocket, user, password);
    case 6:
        return new CSSRCLient(localSocket, user, password);
    default:
        return nullptr;
    }
}
