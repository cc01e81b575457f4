/*
 * Recognizes and manages persistent TUN links named "orvex" followed by a number, through netlink.
 * OurTunNumber parses such a name, and IsOurTun adds the check that the link's kind is "tun".
 * InstallOurTun dumps every link, collects their names and aliases, and creates the lowest number
 * whose name and alias are both free. RemoveOurTuns deletes only links IsOurTun accepts.
 */
#include "netcontrol/TunDriver.h"

#include <set>
#include <vector>

#include "platform/network/TunDevice.h"

namespace {
const char kPrefix[] = "orvex";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
}  // namespace

// The name takes at most six digits, so the number always fits an int; e.g. "orvex12" gives 12,
// while "orvex012", "orvex" and "orvex1a" give 0.
int OurTunNumber(const std::string& ifname) {
    if (ifname.size() <= kPrefixLength || ifname.compare(0, kPrefixLength, kPrefix) != 0 ||
        ifname.size() > kPrefixLength + 6 || ifname[kPrefixLength] == '0')
        return 0;
    int n = 0;
    for (size_t i = kPrefixLength; i < ifname.size(); ++i) {
        if (ifname[i] < '0' || ifname[i] > '9') return 0;
        n = n * 10 + (ifname[i] - '0');
    }
    return n;
}

bool IsOurTunName(const std::string& ifname) { return OurTunNumber(ifname) > 0; }

bool IsOurTun(const platform::LinkInfo& link) { return link.kind == "tun" && IsOurTunName(link.name); }

// A dump failure, a failed create, or a failed look-up or alias all return empty; numbers run from
// 1 to 999, and each candidate name or alias is checked against every link's name and alias alike.
std::string InstallOurTun() {
    platform::Netlink nl;
    std::vector<platform::LinkInfo> links;
    if (nl.DumpLinks(&links) != 0) return {};
    std::set<std::string> taken;
    for (const auto& l : links) {
        taken.insert(l.name);
        taken.insert(l.alias);
    }
    for (int n = 1; n < 1000; ++n) {
        std::string name = kPrefix + std::to_string(n);
        std::string alias = "ORVEX " + std::to_string(n);
        if (taken.count(name) || taken.count(alias)) continue;
        if (platform::CreatePersistentTun(name) != 0) return {};
        platform::LinkInfo link;
        if (nl.FindLinkByName(name, &link) != 0 || nl.SetAlias(link.index, alias) != 0) return {};
        return name;
    }
    return {};
}

// Only successful deletes are counted; a failed dump returns 0.
int RemoveOurTuns() {
    platform::Netlink nl;
    std::vector<platform::LinkInfo> links;
    if (nl.DumpLinks(&links) != 0) return 0;
    int removed = 0;
    for (const auto& l : links) {
        if (IsOurTun(l) && nl.DeleteLink(l.index) == 0) ++removed;
    }
    return removed;
}
