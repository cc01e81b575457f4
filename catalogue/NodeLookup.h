// A node's latency, address and country, for the node list; it needs
// nothing of a connection. An ICMP echo gives the latency and the address it
// reached, the host-name look-up the address where the echo got none, and
// the geolocation services, one after another until one answers, the
// country.
#pragma once

class CNodeInfo;

// Fills in what the node does not know yet: latency 0, no address, country
// -1 (null: nothing). Blocking, for as long as the echo and the services
// take; any thread.
void ResolveNodeInfo(CNodeInfo* node);
