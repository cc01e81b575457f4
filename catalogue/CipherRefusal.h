#pragma once
// A Shadowsocks or ShadowsocksR node is taken only with a method of the
// cipher table ("none", plain text, is one of its names and stays a choice
// made on purpose). An unknown name, from the service or from a pasted
// link, used to become "none" and so carried the traffic without any
// encryption; such a node is refused. Nodes of other types carry no cipher.
#include <cstdint>
#include <string>

// The message that refuses the node, or empty when it may be added.
std::string CipherRefusal(int32_t type, const std::string& method);
