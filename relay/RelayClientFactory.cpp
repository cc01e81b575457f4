#include "relay/RelayClientFactory.h"

#include "relay/S45CLient.h"

CSocksClient* CreateRelayClient(int nodeType, int localSocket, const char* user,
                                const char* password) {
    switch (nodeType) {
    case 4:
    case 5:
        return new CS45CLient(localSocket, user, password);
    default:
        return nullptr;
    }
}
