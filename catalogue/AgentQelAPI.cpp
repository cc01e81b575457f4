#include "catalogue/AgentQelAPI.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "catalogue/NodeMgr.h"
#include "foundation/json/Reader.h"

void CAgentQelAPI::OnAccountChanged() {
    productInfo[kSsPassword].clear();
    productInfo[kServerPort].clear();
}

bool CAgentQelAPI::GetProxyList() {
    return PostRequest({{"email", userName}, {"passwd", password}}, true,
                       [this](const std::string& r) { return ParseProxyList(r); });
}

bool CAgentQelAPI::ParseResponse(const std::string& reply, Json::Value& root) {
    if (reply.empty()) {
        lastError = "Empty resp.";
        return false;
    }
    const std::string text = reply.size() > 3 ? reply.substr(3) : std::string();
    Json::Reader reader;
    if (!reader.parse(text, root, true)) {
        lastError = "Can not parse resp: " + text;
        return false;
    }
    if (!root.isObject() || !root.isMember("ret")) {
        lastError = "Resp data error.";
        return false;
    }
    std::string ret = root["ret"].asString();
    if (ret != "ok") {
        lastError = ret;
        return false;
    }
    if (root.isMember("port")) productInfo[kServerPort] = root["port"].asString();
    if (root.isMember("sspass")) productInfo[kSsPassword] = root["sspass"].asString();
    return true;
}

namespace {

// The decimal value of a member name written exactly as "%d" would write a
// positive number; 0 for anything else ("01", "+1", "1a", "").
long CanonicalIndex(const char* name) {
    if (name == nullptr || name[0] < '1' || name[0] > '9') return 0;
    long value = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9' || value > 100000000) return 0;
        value = value * 10 + (*p - '0');
    }
    return value;
}

}  // namespace

bool CAgentQelAPI::ParseProxyList(const std::string& reply) {
    Json::Value root;
    if (!ParseResponse(reply, root)) return false;
    if (!root.isMember("node_number")) return false;
    const long count = root["node_number"].asInt();
    if (!root.isMember("node")) return false;
    const Json::Value& nodes = root["node"];
    // A new login's list replaces the previous login's nodes (Logout, then
    // another account): the user's own nodes stay.
    CNodeMgr::GetInstance()->RemoveNodes(1);
    if (!nodes.isObject()) return true;

    // Members "1" to N in numeric order, taken from the members present, so
    // that a huge "node_number" costs nothing.
    std::vector<std::pair<long, const Json::Value*>> servers;
    for (const auto& [key, value] : *nodes.members()) {
        long index = CanonicalIndex(key.c_str());
        if (index >= 1 && index <= count) servers.emplace_back(index, &value);
    }
    std::sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    for (const auto& [index, server] : servers) {
        if (!server->isObject()) continue;
        const Json::Value& s = *server;
        ServerFields f;
        f.remarks = s["node_name"].asString();
        f.host = s["node_server"].asString();
        f.method = s["node_method"].asString();
        f.protocol = s["protocol"].asString();
        f.obfs = s["obfs"].asString();
        f.obfsParam = s["obfsparam"].asString();
        f.protocolParam = s["protoparam"].asString();
        if (f.protocol.empty()) f.protocol = "origin";
        if (f.obfs.empty()) f.obfs = "plain";
        // Saturating, so that an overlong number cannot wrap into a valid port.
        f.port = strtoll(productInfo[kServerPort].c_str(), nullptr, 10);
        f.password = productInfo[kSsPassword];
        AddServiceNode(std::move(f));
        entries.push_back({s});
    }
    CNodeMgr::GetInstance()->ValidateCurrentNode();
    return true;
}
