/*
 * Turns a one-line proxy link into a new, unregistered node. ParseProxyLink splits off the scheme
 * at "//", hands the body to the ss, ssr or vrel parser, and then applies the cipher refusal that
 * all three schemes share. Each body parser decodes base64 only when the body lacks its plain-text
 * marker character. It then splits the text into fields and checks their count and the non-empty
 * host and port before it builds the node. The SSR query getters read optional key=value pairs
 * from the text after "/?".
 */
#include "catalogue/ProxyLinks.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "catalogue/CipherRefusal.h"
#include "foundation/Base64.h"

namespace {

// atoi's reading of a port; a value that does not fit 16 bits counts as 0
// rather than wrapping into some other port.
uint16_t PortFromText(const std::string& text) {
    // errno is reset so that an errno left over from earlier is not read as an overflow. Examples:
    // "70000" and "-1" give 0, and "8388x" gives 8388.
    errno = 0;
    long value = strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || value < 0 || value > 65535) return 0;
    return static_cast<uint16_t>(value);
}

// Sets status 1 and active flag 1, and country -1 (unknown), which ResolveNodeInfo later fills in.
CNodeInfo* BuildNode(int32_t type, std::string host, uint16_t port) {
    CNodeDescription d;
    d.type = type;
    TrimString(host, " ");
    d.host = std::move(host);
    d.port = port;
    d.status = 1;
    d.activeFlag = 1;
    d.countryIndex = -1;
    return new CNodeInfo(d);
}

std::vector<std::string> SplitKeepEmpty(const std::string& text, const char* delimiter) {
    std::vector<std::string> pieces;
    // Empty text yields one empty piece rather than none, so it counts as a single field in the
    // size checks.
    if (text.empty())
        pieces.emplace_back();
    else
        SplitString(text, delimiter, pieces, true);
    return pieces;
}

const CKeyValuesA* FindPair(const std::vector<CKeyValuesA>& pairs, const char* key, bool skipEmpty) {
    for (const CKeyValuesA& pair : pairs) {
        if (strcasecmp(pair.key.c_str(), key) != 0) continue;
        // With skipEmpty, a matching key with an empty value is passed over. In
        // "remarks=&remarks=QQ", the second pair is the one found.
        if (skipEmpty && pair.value.empty()) continue;
        return &pair;
    }
    return nullptr;
}

bool GetBase64Text(const std::vector<CKeyValuesA>& pairs, const char* key, std::string& out) {
    const CKeyValuesA* pair = FindPair(pairs, key, true);
    if (!pair) return false;
    // Only reached on a match; without one, out keeps whatever the caller put in it.
    out = Base64UrlDecode(pair->value);
    return true;
}

void RemoveAll(std::string& text, const std::string& what) {
    for (size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

}  // namespace

bool GetSSRObfsParam(const std::vector<CKeyValuesA>& pairs, std::string& out) {
    return GetBase64Text(pairs, "obfsparam", out);
}
bool GetSSRProtoParam(const std::vector<CKeyValuesA>& pairs, std::string& out) {
    return GetBase64Text(pairs, "protoparam", out);
}
bool GetSSRRemarks(const std::vector<CKeyValuesA>& pairs, std::string& out) {
    return GetBase64Text(pairs, "remarks", out);
}
bool GetSSRGroup(const std::vector<CKeyValuesA>& pairs, std::string& out) {
    return GetBase64Text(pairs, "group", out);
}

bool GetSSRUdpPort(const std::vector<CKeyValuesA>& pairs, uint16_t& out) {
    const CKeyValuesA* pair = FindPair(pairs, "udpport", false);
    // A udpport key whose value is out of range gives 0 but still returns true.
    out = pair ? PortFromText(pair->value) : 0;
    return pair != nullptr;
}

bool GetSSRUot(const std::vector<CKeyValuesA>& pairs, uint8_t& out) {
    const CKeyValuesA* pair = FindPair(pairs, "uot", false);
    // atoi's result is narrowed to 8 bits, and a non-numeric value gives 0.
    out = pair ? static_cast<uint8_t>(atoi(pair->value.c_str())) : 0;
    return pair != nullptr;
}

namespace {

CNodeInfo* ParseAnyLink(const std::string& link) {
    if (link.empty()) return nullptr;
    std::vector<std::string> pieces = SplitKeepEmpty(link, "//");
    if (pieces.size() != 2) return nullptr;
    const std::string& scheme = pieces[0];
    if (strcasecmp(scheme.c_str(), "ss:") == 0) return ParseSSLink(pieces[1]);
    if (strcasecmp(scheme.c_str(), "ssr:") == 0) return ParseSSRLink(pieces[1]);
    // vrel is matched case-sensitively, unlike ss and ssr.
    if (scheme == "vrel:") return ParseVrelLink(pieces[1]);
    return nullptr;
}

}  // namespace

CNodeInfo* ParseProxyLink(const std::string& link, std::string* refusal) {
    if (refusal) refusal->clear();
    CNodeInfo* node = ParseAnyLink(link);
    if (!node) return nullptr;
    std::string why = CipherRefusal(node->type, node->method);
    if (why.empty()) return node;
    delete node;
    if (refusal) *refusal = why;
    return nullptr;
}

CNodeInfo* ParseSSLink(const std::string& body) {
    if (body.empty()) return nullptr;
    std::string remarks, main;
    size_t hash = body.find('#');
    // Without '@', the whole body is base64 of method:password@host:port. With '@', only the
    // remarks after '#' are cut off, and the user part may still be base64.
    if (body.find('@') == std::string::npos) {
        if (hash != std::string::npos) remarks = UrlDecode(body.substr(hash + 1));
        main = Base64Decode(body);  // stops at the "#"
    } else if (hash != std::string::npos) {
        remarks = UrlDecode(body.substr(hash + 1));
        main = body.substr(0, hash);
    } else {
        main = body;
    }
    if (main.empty()) return nullptr;
    // rfind is used so that an '@' inside the password stays in the user part.
    size_t at = main.rfind('@');
    if (at == std::string::npos) return nullptr;
    std::string userPart = main.substr(0, at);
    std::string hostPart = main.substr(at + 1);
    if (userPart.find(':') == std::string::npos) userPart = Base64Decode(userPart);
    std::vector<std::string> u = SplitKeepEmpty(userPart, ":");
    std::vector<std::string> h = SplitKeepEmpty(hostPart, ":");
    // Two user fields are method:password, and four are obfs:protocol:method:password. With any
    // other count of at least two, only the last two are used, as method and password.
    if (u.size() < 2 || h.size() != 2) return nullptr;
    size_t n = u.size();
    if (h[0].empty() || h[1].empty()) return nullptr;
    CNodeInfo* node = BuildNode(kNodeShadowsocks, h[0], PortFromText(h[1]));
    node->method = u[n - 2];
    node->password = u[n - 1];
    node->remarks = remarks;
    node->protocol = "origin";
    node->obfs = "plain";
    if (n == 4) {
        node->obfs = u[0];
        node->protocol = u[1];
    }
    return node;
}

bool ParseSSRBody(const std::string& text, std::string& host, uint16_t& port, std::string& protocol,
                  std::string& method, std::string& obfs, std::string& password, std::string& obfsParam,
                  std::string& protocolParam, std::string& remarks, std::string& group, uint16_t& udpPort,
                  uint8_t& udpOverTcp) {
    if (text.empty()) return false;
    std::vector<std::string> parts = SplitKeepEmpty(text, "/?");
    // Fields are host:port:protocol:method:obfs:password. A host that contains ':' splits into
    // more than six fields and is refused.
    std::vector<std::string> fields = SplitKeepEmpty(parts[0], ":");
    if (fields.size() != 6) return false;
    std::string h = fields[0];
    uint16_t p = PortFromText(fields[1]);
    if (h.empty() || p == 0) return false;
    TrimString(h, " ");
    host = h;
    port = p;
    protocol = fields[2];
    method = fields[3];
    obfs = fields[4];
    // The password travels as base64url, while the other five fields are plain text.
    password = Base64UrlDecode(fields[5]);
    if (parts.size() == 2) {
        std::vector<CKeyValuesA> pairs;
        ParseKeyValues(parts[1], "&", "=", pairs);
        if (!pairs.empty()) {
            // Absent keys leave the text outputs untouched, so they keep the empty strings
            // ParseSSRLink declared, while udpPort and udpOverTcp are set to 0.
            GetSSRObfsParam(pairs, obfsParam);
            GetSSRProtoParam(pairs, protocolParam);
            GetSSRRemarks(pairs, remarks);
            GetSSRGroup(pairs, group);
            GetSSRUdpPort(pairs, udpPort);
            GetSSRUot(pairs, udpOverTcp);
        }
    }
    return true;
}

CNodeInfo* ParseSSRLink(const std::string& body) {
    if (body.empty()) return nullptr;
    // A body containing ':' is taken as already plain; otherwise the whole body is decoded as
    // base64url first.
    std::string text = body.find(':') != std::string::npos ? body : Base64UrlDecode(body);
    if (text.empty()) return nullptr;
    std::string host, protocol, method, obfs, password, obfsParam, protocolParam, remarks, group;
    uint16_t port = 0, udpPort = 0;
    uint8_t udpOverTcp = 0;
    if (!ParseSSRBody(text, host, port, protocol, method, obfs, password, obfsParam, protocolParam, remarks,
                      group, udpPort, udpOverTcp))
        return nullptr;
    // Example: "auth_sha1_v4_compatible" becomes "auth_sha1_v4".
    RemoveAll(protocol, "_compatible");
    RemoveAll(obfs, "_compatible");
    CNodeInfo* node = BuildNode(kNodeShadowsocks, host, port);
    node->protocol = protocol;
    node->method = method;
    node->obfs = obfs;
    node->password = password;
    node->obfsParam = obfsParam;
    node->protocolParam = protocolParam;
    node->remarks = remarks;
    node->group = group;
    node->udpPort = udpPort;
    node->udpOverTcp = udpOverTcp;
    return node;
}

CNodeInfo* ParseVrelLink(const std::string& body) {
    if (body.empty()) return nullptr;
    // The text is user:method:password@type:host:port, decoded from base64 when it holds no '@'.
    std::string text = body.find('@') != std::string::npos ? body : Base64Decode(body);
    if (text.empty()) return nullptr;
    size_t at = text.rfind('@');
    if (at == std::string::npos) return nullptr;
    std::vector<std::string> a = SplitKeepEmpty(text.substr(0, at), ":");
    std::vector<std::string> b = SplitKeepEmpty(text.substr(at + 1), ":");
    if (a.size() != 3 || b.size() != 3) return nullptr;
    int type = atoi(b[0].c_str());
    // Only numeric types from kNodeHttp through kNodeShadowsocks are accepted, and a non-numeric
    // type reads as 0.
    if (type < kNodeHttp || type > kNodeShadowsocks) return nullptr;
    if (b[1].empty() || b[2].empty()) return nullptr;
    CNodeInfo* node = BuildNode(type, b[1], PortFromText(b[2]));
    node->user = a[0];
    node->method = a[1];
    node->password = a[2];
    return node;
}
