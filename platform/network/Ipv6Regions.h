// The IPv6 address space cut by a set of networks into regions: each
// network's region is the network less the networks of the set inside it,
// so every address lies in the region of the narrowest network of the set
// that holds it, and every network of the set holds a region whole or not
// at all. Whatever a longest-prefix look-up over these networks answers is
// then one answer for a whole region (platform/network/Ipv6RoutedOut.h).
#pragma once

#include <cstddef>
#include <vector>

#include "platform/nftables/Ipv6RejectTable.h"

namespace platform {

class Ipv6Regions {
public:
    static constexpr size_t kNone = size_t(-1);

    // The networks, their addresses masked to their prefix; ::/0 is always
    // one of them.
    explicit Ipv6Regions(std::vector<Ipv6Net> networks);

    size_t Count() const { return m_networks.size(); }
    const Ipv6Net& Network(size_t i) const { return m_networks[i]; }
    // The narrowest network of the set around network i (kNone for ::/0):
    // a region's networks are i, its parent, the parent's parent...
    size_t Parent(size_t i) const { return m_parents[i]; }
    // Whether the networks inside network i leave nothing of it.
    bool Empty(size_t i) const { return m_empty[i]; }
    // The index of this network of the set (masked first); kNone when it
    // is not one.
    size_t Find(const Ipv6Net& network) const;

private:
    std::vector<Ipv6Net> m_networks;  // in address order, the wider first
    std::vector<size_t> m_parents;
    std::vector<bool> m_empty;
};

// The network with the address masked to its prefix.
Ipv6Net Ipv6Masked(const Ipv6Net& network);

}  // namespace platform
