/*
 * Looks up the country of an IPv4 address at one of four configured services. Each public function
 * checks the address, fetches from the deployment base URL with a fresh client, and copies the
 * fields it needs from the body or the JSON object into its outputs. Fetch and FetchObject share
 * the time-out, size limit and status rules.
 */
#include "catalogue/Geolocation.h"

#include <arpa/inet.h>

#include "foundation/Deployment.h"
#include "foundation/HTTPClient.h"
#include "foundation/TextHelpers.h"
#include "foundation/json/Reader.h"
#include "foundation/json/Value.h"

namespace {

constexpr size_t kMaxReplyBytes = 64 * 1024;

// The address goes into a URL path or query: only a strict dotted quad may.
bool IsDottedIPv4(const std::string& ip) {
    // inet_pton with AF_INET accepts only four decimal parts, so "1.2.3", host names or text with
    // a slash or query are refused before a URL is built.
    in_addr addr;
    return inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

// One GET; false for a failed transfer, a status other than 200 or an
// empty body.
bool Fetch(const std::string& url, std::string& body) {
    CHTTPClient http;
    http.SetOption(CURLOPT_SSL_VERIFYPEER, 0L);  // ignored unless the deployment allows it
    http.SetOption(CURLOPT_SSL_VERIFYHOST, 0L);
    http.SetOption(CURLOPT_TIMEOUT, 10L);
    http.SetMaxBodySize(kMaxReplyBytes);
    // Any status but 200, even a redirect or 204, counts as failure.
    if (!http.Get(url) || http.GetResponseCode() != 200) return false;
    body = http.GetResponseBody();
    return !body.empty();
}

bool FetchObject(const std::string& url, Json::Value& root) {
    std::string body;
    if (!Fetch(url, body)) return false;
    Json::Reader reader;
    // A reply that parses to an array or a number fails too, since every caller reads members.
    return reader.parse(body, root) && root.isObject();
}

// Read at each lookup rather than cached.
std::string Base(const char* key) { return CDeployment::GetInstance().Get(key); }

}  // namespace

int QueryIpCountryText(std::string ip, std::string& code) {
    if (!IsDottedIPv4(ip)) return 0;
    std::string body;
    if (!Fetch(Base("geo_text_base") + FormatString("/%s/country", ip.c_str()), body)) return 0;
    // The body is taken as it is, with no trimming or length check.
    code = body;
    return 1;
}

int QueryIpLocationService1(std::string ip, std::string& code, std::string& name, std::string& region) {
    Json::Value root;
    if (!IsDottedIPv4(ip) ||
        !FetchObject(Base("geo_service_1_base") + FormatString("/json/%s", ip.c_str()), root))
        return 0;
    if (!root.isMember("country_code")) return 0;
    code = root["country_code"].asString();
    if (root.isMember("country_name")) name = root["country_name"].asString();
    if (root.isMember("region_name")) region = root["region_name"].asString();
    return 1;
}

int QueryIpLocationService2(std::string ip, std::string& code, std::string& name, std::string& region) {
    Json::Value root;
    if (!IsDottedIPv4(ip) ||
        !FetchObject(Base("geo_service_2_base") + FormatString("/json/%s", ip.c_str()), root))
        return 0;
    // Both members must exist before status is compared, so a reply without countryCode fails even
    // when status is success.
    if (!root.isMember("status") || !root.isMember("countryCode") || root["status"].asString() != "success")
        return 0;
    code = root["countryCode"].asString();
    if (root.isMember("country")) name = root["country"].asString();
    if (root.isMember("regionName")) region = root["regionName"].asString();
    return 1;
}

int QueryIpLocationService3(std::string ip, std::string& code, std::string& name, std::string& region) {
    Json::Value root;
    if (!IsDottedIPv4(ip) ||
        !FetchObject(Base("geo_service_3_base") + FormatString("/service/getIpInfo.php?ip=%s", ip.c_str()),
                     root))
        return 0;
    if (!root.isMember("code") || !root.isMember("data") || root["code"].asInt() != 0) return 0;
    const Json::Value& data = root["data"];
    if (!data.isObject() || !data.isMember("country_id")) return 0;
    code = data["country_id"].asString();
    if (data.isMember("country")) name = data["country"].asString();
    if (data.isMember("region")) region = data["region"].asString();
    return 1;
}
