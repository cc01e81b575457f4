#include "relay/UdpgwHook.h"

#include "relay/udpgw/UdpgwMainLoops.h"

// Hands a SOCKS-node client to the shared udpgw main loop and returns its result.
int RunSocksUdpgwMainLoop(CS45CLient& client) { return RunS45UdpgwMainLoop(client); }
