// A node's latency, address and country: an echo peer on an address of
// the test's own namespace, and a geolocation service answering on
// loopback; a host that does not resolve leaves the node as it was.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/CountryTable.h"
#include "catalogue/NodeLookup.h"
#include "foundation/Deployment.h"
#include "node/NodeInfo.h"
#include "tests/support/HttpResponder.h"
#include "tests/support/IpTool.h"
#include "tests/support/OwnNetNamespace.h"

namespace {

TEST(NodeLookup, ResolveNodeInfoFromAnEchoPeerAndAGeolocationService) {
    EXPECT_EQ(0, RunInOwnNetNamespace([]() -> int {
                  NS_CHECK(Ip("addr add 198.51.100.7/32 dev lo"));
                  HttpResponder geo(
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                      "{\"country_code\":\"JP\",\"country_name\":\"Japan\",\"region_name\":\"x\"}");
                  std::string base = "http://127.0.0.1:" + std::to_string(geo.port);
                  for (const char* key :
                       {"geo_service_1_base", "geo_service_2_base", "geo_service_3_base", "geo_text_base"})
                      CDeployment::GetInstance().Set(key, base);

                  CNodeInfo node;
                  node.host = "198.51.100.7";
                  ResolveNodeInfo(&node);
                  NS_CHECK(node.latencyMs.load() >= 1);
                  NS_CHECK(node.GetResolvedAddress() == "198.51.100.7");
                  NS_CHECK(GetCountryIndexByCode("JP") != -1 &&
                           node.countryIndex.load() == GetCountryIndexByCode("JP"));

                  CNodeInfo nowhere;
                  nowhere.host = "no-such-host.invalid";
                  ResolveNodeInfo(&nowhere);
                  NS_CHECK(nowhere.GetResolvedAddress().empty() && nowhere.countryIndex.load() == -1);
                  ResolveNodeInfo(nullptr);
                  return 0;
              }));
}

}  // namespace
