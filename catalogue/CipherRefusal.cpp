/*
 * Empty for non-Shadowsocks types or a tabled cipher; otherwise a refusal naming the method.
 */
#include "catalogue/CipherRefusal.h"

#include "node/NodeInfo.h"
#include "relay/ciphers/NameTables.h"

std::string CipherRefusal(int32_t type, const std::string& method) {
    if (type != kNodeShadowsocks || IsCipherName(method)) return std::string();
    return "Unknown encryption method \"" + method + "\": the node is refused.";
}
