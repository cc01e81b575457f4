// CProxyModeRule: one network of a proxy mode's rule file, as the route
// manager turns it into a kernel route. A plain record; the proxy-mode item
// that read the rule file owns its rules through the map below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct CProxyModeRule {
    uint32_t address = 0;     // host byte order, from addressText
    std::string addressText;  // as written in the file, before any slash
    uint32_t mask = 0;        // network byte order
    int32_t prefixLength = 0;
    std::string maskText;  // dotted quad of mask
};

// A mode's rules, ascending by address (host byte order).
using CProxyModeRuleMap = std::map<uint32_t, std::unique_ptr<CProxyModeRule>>;
