#pragma once
// Entry point of the SOCKS5 udpgw main loop for the SOCKS client's udpgw
// step: builds the loop for the connection, takes the client's node and runs
// until the local connection ends or the relay is disabled. 0 when the
// client has no node (the loop is not run), else the loop's result. (The
// ShadowsocksR client builds its CSSRTCPUDPMainLoop itself.)
class CS45CLient;

int RunS45UdpgwMainLoop(CS45CLient& client);
