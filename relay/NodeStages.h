#pragma once
// BuildNodeStages: the cipher and the protocol and obfuscation plug-ins of a
// Shadowsocks node, built from its method, password and plug-in names and
// wired together the way the node expects (the plug-ins learn the cipher's
// key and IV, the protocol learns the obfuscation's overhead).
//
// The outputs are replaced; a plug-in whose name is unknown comes back null
// and the rest is still wired, so a caller that needs both plug-ins checks
// them itself. The plug-ins keep pointers into the cipher's key and IV: the
// cipher must outlive them.
#include <memory>

#include "catalogue/node/NodeDescription.h"

class CCryptor;
class CObfs;

// node: the caller's copy of the node's settings. False, with the plug-ins
// untouched, when the method is unknown.
bool BuildNodeStages(const CNodeDescription& node, std::unique_ptr<CCryptor>& cipher,
                     std::unique_ptr<CObfs>& protocol, std::unique_ptr<CObfs>& obfs);
