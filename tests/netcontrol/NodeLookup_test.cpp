// A node's latency, address and country: an echo peer on an address of
// the test's own namespace, and a geolocation service answering on
// loopback; a host that does not resolve leaves the node as it was.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/CountryTable.h"
#include "foundation/Deployment.h"
#include "netcontrol/NodeLookup.h"
#include "node/NodeInfo.h"
#include "tests/netcontrol/ConnectionControllerFixture.h"
#include "tests/support/HttpResponder.h"

namespace {

using namespace connection_controller_fixture;

TEST(NodeLookup, ResolveNodeInfoFromAnEchoPeerAndAGeolocationService) {
    EXPECT_EQ(0, RunInOwnNetNamespace([]() -> int {
                  g_failures = 0;
                  // The /32 on lo makes the node's host an address of this namespace, so the echo
                  // peer answers it without any outside network.
                  NS_CHECK(Ip("addr add 198.51.100.7/32 dev lo"));
                  HttpResponder geo(
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                      "{\"country_code\":\"JP\",\"country_name\":\"Japan\",\"region_name\":\"x\"}");
                  std::string base = "http://127.0.0.1:" + std::to_string(geo.port);
                  // All three geolocation bases and the text base point at the one local
                  // responder, so whichever one the lookup uses gets the JP answer.
                  for (const char* key :
                       {"geo_service_1_base", "geo_service_2_base", "geo_service_3_base", "geo_text_base"})
                      CDeployment::GetInstance().Set(key, base);

                  CNodeInfo node;
                  node.host = "198.51.100.7";
                  ResolveNodeInfo(&node);
                  Expect(node.latencyMs.load() >= 1, "latency measured");
                  Expect(node.GetResolvedAddress() == "198.51.100.7", "address from the echo reply");
                  // Checking first that JP is in the table keeps a -1 == -1 match from passing
                  // when the code is unknown.
                  Expect(GetCountryIndexByCode("JP") != -1 &&
                             node.countryIndex.load() == GetCountryIndexByCode("JP"),
                         "country");

                  CNodeInfo nowhere;
                  // The .invalid domain never resolves, so this node must keep an empty address
                  // and country index -1.
                  nowhere.host = "no-such-host.invalid";
                  ResolveNodeInfo(&nowhere);
                  Expect(nowhere.GetResolvedAddress().empty() && nowhere.countryIndex.load() == -1,
                         "unresolved stays empty");
                  // A null node must return without effect; the failure count then leaves the
                  // namespace as its result.
                  ResolveNodeInfo(nullptr);
                  return g_failures;
              }));
}

}  // namespace
