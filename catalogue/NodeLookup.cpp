/*
 * Fills in a node's missing latency, address and country in three steps, each skipped when its
 * value is already known. The echo runs first because the address it reached spares the host-name
 * look-up. The country comes last because it needs an address.
 */
#include "catalogue/NodeLookup.h"

#include <arpa/inet.h>

#include <string>

#include "catalogue/CountryTable.h"
#include "catalogue/Geolocation.h"
#include "foundation/SharedHelpers.h"
#include "foundation/SystemHelpers.h"
#include "node/NodeInfo.h"

void ResolveNodeInfo(CNodeInfo* node) {
    if (node == nullptr) return;
    if (node->latencyMs.load() == 0) {
        IcmpPingReply reply;
        if (IcmpPing(node->GetConnectAddress().c_str(), &reply, 64, 5000, 32)) {
            // A zero round trip is stored as 1, because latency 0 means "not measured" and would
            // send another echo on the next call.
            node->latencyMs.store(reply.roundTripTime != 0 ? reply.roundTripTime : 1);
            if (reply.address != 0 && node->GetResolvedAddress().empty()) {
                char text[INET_ADDRSTRLEN] = {};
                in_addr a{};
                a.s_addr = reply.address;
                inet_ntop(AF_INET, &a, text, sizeof text);
                node->SetResolvedAddress(text);
            }
        }
    }
    if (node->GetResolvedAddress().empty())
        node->SetResolvedAddress(ResolveHostToIPv4(node->GetSettings().host));
    std::string address = node->GetResolvedAddress();
    if (node->countryIndex.load() != -1 || address.empty()) return;
    std::string code, name, region;
    // Each later source is asked only when the one before it failed or returned an empty code.
    if (!QueryIpLocationService1(address, code, name, region) || code.empty())
        if (!QueryIpLocationService2(address, code, name, region) || code.empty())
            if (!QueryIpCountryText(address, code) || code.empty())
                QueryIpLocationService3(address, code, name, region);
    if (code.empty()) return;
    int index = GetCountryIndexByCode(code.c_str());
    if (index != -1) node->countryIndex.store(index);
}
