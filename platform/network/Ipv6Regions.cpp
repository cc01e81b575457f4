#include "platform/network/Ipv6Regions.h"

#include <algorithm>

namespace platform {

namespace {

using Number = unsigned __int128;

Number ToNumber(const std::array<uint8_t, 16>& address) {
    Number n = 0;
    for (uint8_t b : address) n = n << 8 | b;
    return n;
}

// The addresses outside a /prefix's host part.
Number MaskOf(int prefix) {
    return prefix <= 0 ? 0 : prefix >= 128 ? ~Number(0) : ~((Number(1) << (128 - prefix)) - 1);
}

Number LastOf(const Ipv6Net& n) { return ToNumber(n.address) | ~MaskOf(n.prefix); }

bool Before(const Ipv6Net& a, const Ipv6Net& b) {
    return a.address != b.address ? a.address < b.address : a.prefix < b.prefix;
}

}  // namespace

Ipv6Net Ipv6Masked(const Ipv6Net& network) {
    Ipv6Net masked{{}, std::clamp(network.prefix, 0, 128)};
    for (int i = 0; i < 16; ++i) {
        const int bits = std::clamp(masked.prefix - i * 8, 0, 8);
        masked.address[i] = uint8_t(network.address[i] & uint8_t(0xff00 >> bits));
    }
    return masked;
}

Ipv6Regions::Ipv6Regions(std::vector<Ipv6Net> networks) {
    for (Ipv6Net& n : networks) n = Ipv6Masked(n);
    networks.push_back(Ipv6Net{});
    // In address order a network comes after every network that holds it.
    std::sort(networks.begin(), networks.end(), Before);
    networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
    m_networks = std::move(networks);
    m_parents.assign(m_networks.size(), kNone);
    m_empty.assign(m_networks.size(), false);
    // The networks one level inside a network never overlap, and come in
    // address order: the network keeps a region unless they follow each
    // other without a gap from its first address to its last.
    std::vector<Number> next(m_networks.size());  // its first address no network inside has covered
    std::vector<bool> gap(m_networks.size(), false);
    std::vector<size_t> open;  // the networks around the one at hand, the narrowest last
    for (size_t i = 0; i < m_networks.size(); ++i) {
        const Number first = ToNumber(m_networks[i].address), last = LastOf(m_networks[i]);
        next[i] = first;
        while (!open.empty() && !Ipv6NetInside(m_networks[i], m_networks[open.back()])) open.pop_back();
        if (!open.empty()) {
            const size_t parent = open.back();
            m_parents[i] = parent;
            if (!gap[parent] && !m_empty[parent]) {
                if (next[parent] != first)
                    gap[parent] = true;
                else if (last == LastOf(m_networks[parent]))
                    m_empty[parent] = true;
                else
                    next[parent] = last + 1;
            }
        }
        open.push_back(i);
    }
}

size_t Ipv6Regions::Find(const Ipv6Net& network) const {
    const Ipv6Net masked = Ipv6Masked(network);
    auto at = std::lower_bound(m_networks.begin(), m_networks.end(), masked, Before);
    return at != m_networks.end() && *at == masked ? size_t(at - m_networks.begin()) : kNone;
}

}  // namespace platform
