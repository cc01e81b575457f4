// The thin wrappers of the IP Helper calls that the route manager and
// adapter discovery share: reads of the kernel's tables. Changes go through
// the network system (NetworkSystem.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "netcontrol/Ipv4Address.h"
#include "platform/winapi/IpHelper.h"

bool GetIpForwardTableAlloc(std::vector<MIB_IPFORWARDROW>* table);
// The interface that owns this address; false when none does.
bool GetInterfaceIndexByAddress(Ipv4Address address, uint32_t* index);
bool GetInterfaceMetric(uint32_t ifIndex, uint32_t* metric);
// Of the default routes (prefix 0 only, never through our own TUN
// devices) the one with the lowest metric, the first of equals; null when
// none. `destination` must be 0 (only the default route is ever asked for).
std::unique_ptr<MIB_IPFORWARDROW> GetBestDefaultRoute(uint32_t destination);
