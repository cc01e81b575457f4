/*
 * Parses replies of the command-form API. ParseResponse checks the errcode envelope and sets
 * lastError on each failure. ParseProxyList turns each node object of the nested proxylist arrays
 * into a service node and a kept entry.
 */
#include "catalogue/AgentDownloadProxy.h"

#include <cmath>
#include <cstdint>

#include "catalogue/NodeMgr.h"
#include "foundation/TextHelpers.h"
#include "foundation/json/Reader.h"

bool CAgentDownloadProxy::ParseResponse(const std::string& reply, Json::Value& root) {
    if (reply.empty()) {
        lastError = "Empty resp.";
        return false;
    }
    Json::Reader reader;
    if (!reader.parse(reply, root, true)) {
        lastError = "Can not parse resp: " + reply;
        return false;
    }
    if (!root.isObject() || !root.isMember("errcode")) {
        lastError = "Resp data error.";
        return false;
    }
    int code = root["errcode"].asInt();
    if (code != 0) {
        lastError = root["errmsg"].asString();
        // An error with no errmsg text, say errcode 5, reads "Error Code: 5".
        if (lastError.empty()) lastError = FormatString("Error Code: %d", code);
        return false;
    }
    return true;
}

namespace {

// A count that may exceed 64 bits (the JSON library keeps such numbers as
// reals) saturates instead of wrapping.
int64_t ClampTo64(double value) {
    if (std::isnan(value)) return 0;
    // The constant rounds to 2^63 as a double, so every value from there up saturates instead of
    // overflowing the conversion; 1e20 gives INT64_MAX.
    if (value >= 9223372036854775807.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(value);
}

}  // namespace

bool CAgentDownloadProxy::ParseProxyList(const std::string& reply) {
    Json::Value root;
    if (!ParseResponse(reply, root)) return false;
    const Json::Value& list = root["proxylist"];
    if (!list.isArray()) return false;
    for (const auto& [i, group] : *list.members()) {
        if (!group.isArray()) continue;
        for (const auto& [j, n] : *group.members()) {
            if (!n.isObject()) continue;
            ServerFields f;
            f.type = n.isMember("type") ? n["type"].asInt() : 6;
            f.port = ClampTo64(n["port"].asDouble());  // a wide number must not wrap into range
            f.remarks = n["name"].asString();
            f.host = n["hostname"].asString();
            f.password = n["password"].asString();
            f.method = n["method"].asString();
            f.protocol = n["protocol"].asString();
            f.protocolParam = n["protocolparam"].asString();
            f.obfs = n["obfs"].asString();
            f.obfsParam = n["obfsparam"].asString();
            f.trafficRemaining = ClampTo64(n["traffic_remaining"].asDouble());
            f.group = n["product_name"].asString();
            // product_name wins; group_name is used only when product_name is empty or absent.
            if (f.group.empty()) f.group = n["group_name"].asString();
            AddServiceNode(std::move(f));
            // The entry is kept even when AddServiceNode refused the node, since its result is not
            // checked.
            entries.push_back({n});
        }
    }
    // Runs once after the whole list is added; the reply counts as a success even when no node was
    // accepted.
    CNodeMgr::GetInstance()->ValidateCurrentNode();
    return true;
}
