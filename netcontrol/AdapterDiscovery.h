// Adapter discovery: the local connection (the link that carries the
// default route) and our TUN adapter, found among the links of the calling
// thread's network namespace and written to the settings object.
//
// A link reads as an adapter record: name = its alias (else the interface
// name), guid = the interface name, index = the interface index. Our TUN
// devices (orvexN) describe themselves as the TAP driver's adapters; links
// with a bus device as physical Ethernet or wireless adapters; other
// Ethernet links as virtual ones; every other link is not listed. Calls
// keep no state; the settings object is written without a lock (discovery
// runs on one thread at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/winapi/IpHelper.h"

struct AdapterRecord {
    std::wstring name;
    std::wstring description;
    std::wstring guid;
    uint32_t index = 0;
    uint32_t type = 6;  // 6 Ethernet, 71 IEEE 802.11
    std::wstring address;
    std::wstring registryAddress;
    std::wstring mask;
    std::wstring spareText;
    uint32_t spareWord = 0;
    std::wstring primaryDns;
    std::wstring secondDns;
    std::wstring dhcpDns;
};

int ListNetworkAdapters(std::vector<AdapterRecord>* list);
bool FindAdapterAddresses(const std::wstring& guid, std::wstring* address, std::wstring* mask,
                          std::wstring* gateway);

struct DetectedAdapters {
    std::wstring localName, localGuid;
    uint32_t localIndex = 0;
    std::wstring tapAddress, tapGateway;
    std::wstring tapName, tapGuid;
    uint32_t tapIndex = 0;
    std::wstring localPrimaryDns, localSecondDns, localDhcpDns;
};

bool DetectAdapters(std::wstring* localName, std::wstring* localGuid, uint32_t* localIndex,
                    std::wstring* tapAddress, std::wstring* tapGateway, std::wstring* tapName,
                    std::wstring* tapGuid, uint32_t* tapIndex, int* tapCount, std::wstring* localPrimaryDns,
                    std::wstring* localSecondDns, std::wstring* localDhcpDns);
// The same choice over given records (tests inject records here).
bool DetectAdaptersFrom(const std::vector<AdapterRecord>& records, DetectedAdapters* out, int* tapCount);

std::wstring NextTapConnectionName();
bool RenameTapConnection(const std::wstring& guid, const std::wstring& oldName, const std::wstring& newName);
bool IsConnectionNamed(const std::wstring& guid, const std::wstring& name);
// Of the default routes (prefix 0 only, never through our own TUN
// devices) the one with the lowest metric, the first of equals; null when
// none. `destination` must be 0 (only the default route is ever asked for).
std::unique_ptr<MIB_IPFORWARDROW> GetBestDefaultRoute(uint32_t destination);
void UpdateDefaultRouteInfo();
int DetectNetworkConfiguration();
