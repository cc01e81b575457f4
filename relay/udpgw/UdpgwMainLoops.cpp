/*
 * Builds the SOCKS5 udpgw loop for the client and runs it only when the client has a node.
 */
#include "relay/udpgw/UdpgwMainLoops.h"

#include "relay/S45CLient.h"
#include "relay/udpgw/S45TCPUDPMainLoop.h"

int RunS45UdpgwMainLoop(CS45CLient& client)
{
    CS45TCPUDPMainLoop loop(&client);
    loop.node = client.Node();
    return loop.node ? loop.Run() : 0;
}
