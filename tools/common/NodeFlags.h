// The node flags that the tools share (--type, --host, --port, --user,
// --password, --method, --protocol, --protocol-param, --obfs, --obfs-param),
// the number parser they use and the node they describe.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "catalogue/CipherRefusal.h"
#include "catalogue/NodeMgr.h"
#include "node/NodeDescription.h"

inline constexpr const char* kNodeFlags[] = {"--type",     "--host",      "--port",     "--user",
                                             "--password", "--method",    "--protocol", "--protocol-param",
                                             "--obfs",     "--obfs-param"};

inline bool IsNodeFlag(std::string_view name) {
    for (const char* flag : kNodeFlags)
        if (name == flag) return true;
    return false;
}

inline bool ParseNumber(const std::string& text, long low, long high, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) return false;
    out = v;
    return true;
}

// Fills the description from the flags; false with *why set when one is wrong.
inline bool NodeDescriptionFromFlags(std::map<std::string, std::string>& flags, CNodeDescription* d,
                                     const char** why) {
    long type = 0, port = 0;
    if (!ParseNumber(flags["--type"], 3, 6, type)) {
        *why = "--type must be 3 to 6";
        return false;
    }
    if (!ParseNumber(flags["--port"], 1, 65535, port)) {
        *why = "--port must be 1 to 65535";
        return false;
    }
    d->type = int32_t(type);
    d->host = flags["--host"];
    d->port = uint16_t(port);
    d->user = flags["--user"];
    d->password = flags["--password"];
    d->method = flags["--method"];
    d->protocol = flags["--protocol"];
    d->protocolParam = flags["--protocol-param"];
    d->obfs = flags["--obfs"];
    d->obfsParam = flags["--obfs-param"];
    return true;
}

// The node the flags describe, added to the node manager like every other
// node, whose names then hold for the relay: a protocol or obfuscation left
// out is "origin" or "plain". Null, with why set, when a flag is wrong or
// the node is refused.
inline CNodeInfo* AddNodeFromFlags(std::map<std::string, std::string>& flags, std::string& why) {
    CNodeDescription d;
    const char* wrong = nullptr;
    if (!NodeDescriptionFromFlags(flags, &d, &wrong)) {
        why = wrong;
        return nullptr;
    }
    why = CipherRefusal(d.type, d.method);
    if (!why.empty()) return nullptr;
    CNodeInfo* node = CNodeMgr::GetInstance()->AddNode(0, d);
    if (!node) why = "the node needs a host and a port";
    return node;
}
