// The thin wrappers of the IP Helper calls that the route manager and
// adapter discovery share. Texts are dotted IPv4.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/IpHelper.h"

bool GetIpForwardTableAlloc(std::vector<MIB_IPFORWARDROW>* table);
// The interface that owns this address; false for an invalid text or none.
bool GetInterfaceIndexByAddress(const char* address, uint32_t* index);
bool GetInterfaceMetric(uint32_t ifIndex, uint32_t* metric);
// Deletes our route with these four values (an empty next hop: a route
// without gateway), any metric; true unless a text is missing.
bool DeleteForwardEntry(const char* destination, const char* mask, const char* nextHop,
                        uint32_t ifIndex);
// Of the default routes (prefix 0 only, never through our own TUN
// devices) the one with the lowest metric, the first of equals; null when
// none. `destination` must be 0 (only the default route is ever asked for).
std::unique_ptr<MIB_IPFORWARDROW> GetBestDefaultRoute(uint32_t destination);
// Strict dotted IPv4 (inet_pton); false for anything else.
bool ParseDottedIPv4(const char* text, uint32_t* networkOrder);
