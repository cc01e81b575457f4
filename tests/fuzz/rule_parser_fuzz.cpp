// Feeds arbitrary bytes to the rule-file parser as a whole file text: the
// header, then every rule line, checking what each kept rule must hold.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/TextHelpers.h"
#include "netcontrol/ProxyModeMgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CProxyModeItem item;
    if (ParseRuleFileHeader(text, &item)) {
        if (item.type != 1 && item.type != 2) abort();
        if (item.dnsRouteKind < 0 || item.dnsRouteKind > 2) abort();
    }
    CProxyModeRuleMap rules;
    ParseRuleLines(text, rules, "fuzz", false);
    for (const auto& [address, rule] : rules) {
        if (rule->prefixLength < 0 || rule->prefixLength > 32 || rule->addressText.size() > 99) abort();
        if (address == 0xFFFFFFFFu || address != ntohl(inet_addr(rule->addressText.c_str()))) abort();
        if (rule->mask != PrefixToNetmask(rule->prefixLength)) abort();
    }
    return 0;
}
