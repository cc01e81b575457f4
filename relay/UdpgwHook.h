#pragma once
// The udpgw main loop of a connection to the udpgw pseudo-destination
// through a SOCKS node. Runs on the connection's thread until the stream
// ends or the relay is disabled; returns what the loop returns.
class CS45CLient;
int RunSocksUdpgwMainLoop(CS45CLient& client);
