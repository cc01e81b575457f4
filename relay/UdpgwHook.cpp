#include "relay/UdpgwHook.h"

// Until the udpgw loops exist a udpgw connection ends after its reply.
int RunSocksUdpgwMainLoop(CS45CLient&) { return 0; }
