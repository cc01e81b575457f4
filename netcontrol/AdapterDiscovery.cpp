/*
 * Lists the links and IPv4 addresses of the current network namespace over netlink and turns each
 * describable link into an AdapterRecord. From these records it picks one TAP adapter and one
 * local adapter by scoring, and may rename the chosen TAP connection. It stores the results, the
 * best default route and the local adapter's address, mask and gateway in the settings object,
 * then saves. Each public call lists the adapters again and keeps no cache, so a rename or address
 * change shows up on the next call.
 */
#include "netcontrol/AdapterDiscovery.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>

#include <cerrno>
#include <cwctype>

#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/SystemCommands.h"
#include "netcontrol/TunDriver.h"
#include "netcontrol/TunnelAddresses.h"
#include "platform/netlink/Netlink.h"
#include "platform/winapi/IpHelper.h"

namespace {

// This word is matched case-insensitively in connection names and descriptions. A TAP adapter
// whose name starts with it wins outright, and NextTapConnectionName builds new names from it plus
// a space and a number.
const wchar_t kProductWord[] = L"ORVEX";

// Lowercases each wide character on its own with towlower, under the current C locale; all the
// NoCase comparisons go through it.
std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = (wchar_t)std::towlower((wint_t)c);
    return s;
}

// Only the first prefix.size() characters are compared, so "tap-windows adapter v9 #2" starts with
// "TAP-Windows Adapter V9"; a text shorter than the prefix fails before any lowering.
bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == Lower(prefix);
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && Lower(a) == Lower(b);
}

std::wstring Wide(const std::string& s) { return AnsiToWideStatic(s.c_str()); }

std::wstring DottedText(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    in_addr a{networkOrder};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return Wide(text);
}

bool UsableAddress(const std::wstring& address) {
    in_addr_t a = inet_addr(WideToAnsiString(address).c_str());
    return a != INADDR_NONE && a != 0;
}

// Picks the description and, through *type, the adapter type. A TUN number of 1 gives the plain
// TAP name and 3 gives the "#3" suffix. Bus-backed links read as physical, other Ethernet links as
// virtual, and an empty result makes FillRecord skip the link.
std::wstring DescribeLink(const platform::LinkInfo& link, uint32_t* type) {
    *type = 6;
    int n = IsOurTun(link) ? OurTunNumber(link.name) : 0;
    if (n == 1) return L"TAP-Windows Adapter V9";
    if (n > 1) return L"TAP-Windows Adapter V9 #" + std::to_wstring(n);
    if (link.hasBusDevice) {
        if (link.wireless) {
            *type = 71;
            return L"Wireless adapter " + Wide(link.name);
        }
        return L"Ethernet adapter " + Wide(link.name);
    }
    if (link.type == ARPHRD_ETHER) return L"Virtual Ethernet adapter " + Wide(link.name);
    return {};
}

bool FillRecord(const platform::LinkInfo& link, const std::vector<platform::AddressInfo>& addresses,
                AdapterRecord* r) {
    uint32_t type;
    std::wstring description = DescribeLink(link, &type);
    if (description.empty()) return false;
    *r = AdapterRecord{};
    r->name = Wide(link.alias.empty() ? link.name : link.alias);
    r->description = description;
    r->guid = Wide(link.name);
    r->index = (uint32_t)link.index;
    r->type = type;
    // An address counts only while the link carries traffic: the connect
    // sequence waits for it to appear.
    r->address = L"0.0.0.0";
    r->mask = L"0.0.0.0";
    // On a carrying link only the first matching address, with its prefix turned into a mask, is
    // reported.
    bool carrying = !platform::IsLinkDown(link.flags);
    for (const auto& a : addresses) {
        if (a.index != link.index) continue;
        if (carrying && r->address == L"0.0.0.0") {
            r->address = DottedText(a.address);
            r->mask = DottedText(platform::PrefixToMask(a.prefix));
        }
        // registryAddress takes the first permanent address even on a down link, so
        // DetectAdaptersFrom can still spot our tunnel address before the link carries traffic.
        if (a.permanent && r->registryAddress.empty()) r->registryAddress = DottedText(a.address);
    }
    return true;
}

}  // namespace

// The list is cleared first, so a failed dump returns 0 with an empty list. DescribeLink only ever
// sets type 6 or 71, so every counted record is kept.
int ListNetworkAdapters(std::vector<AdapterRecord>* list) {
    list->clear();
    platform::Netlink nl;
    std::vector<platform::LinkInfo> links;
    std::vector<platform::AddressInfo> addresses;
    if (nl.DumpLinks(&links) != 0 || nl.DumpAddresses(&addresses) != 0) return 0;
    int count = 0;
    for (const auto& link : links) {
        AdapterRecord r;
        if (!FillRecord(link, addresses, &r)) continue;
        ++count;
        if (r.type == 6 || r.type == 71) list->push_back(std::move(r));
    }
    return count;
}

// Adapters are listed again and the guid must match exactly, case included. The gateway is the
// nonzero next hop of the first default route on that interface, else 0.0.0.0. When no adapter
// matches, it returns false and the outputs are left untouched.
bool FindAdapterAddresses(const std::wstring& guid, std::wstring* address, std::wstring* mask,
                          std::wstring* gateway) {
    std::vector<AdapterRecord> list;
    ListNetworkAdapters(&list);
    for (const auto& r : list) {
        if (r.guid != guid) continue;
        std::wstring gw = L"0.0.0.0";
        std::vector<MIB_IPFORWARDROW> rows;
        if (platform::GetIpForwardTable(&rows)) {
            for (const auto& row : rows) {
                if (row.dwForwardDest == 0 && row.dwForwardMask == 0 && row.dwForwardIfIndex == r.index &&
                    row.dwForwardNextHop != 0) {
                    gw = DottedText(row.dwForwardNextHop);
                    break;
                }
            }
        }
        *address = r.address;
        *mask = r.mask;
        *gateway = gw;
        return true;
    }
    return false;
}

// Makes one pass that keeps the best TAP candidate and the best local candidate by score.
// Comparisons are strict, so an equal later score does not replace an earlier pick.
bool DetectAdaptersFrom(const std::vector<AdapterRecord>& records, DetectedAdapters* out, int* tapCount) {
    const AdapterRecord* tap = nullptr;
    int tapScore = 0;
    const AdapterRecord* local = nullptr;
    int localScore = 0;
    static const std::wstring kWin32 = L"TAP-Win32 Adapter V9", kWindows = L"TAP-Windows Adapter V9";
    for (const AdapterRecord& rec : records) {
        if (rec.type != 6 && rec.type != 71) continue;
        // A description that mentions openvpn is not a TAP candidate and falls through to the
        // local scoring below.
        bool isTap =
            (StartsWithNoCase(rec.description, kWin32) || StartsWithNoCase(rec.description, kWindows)) &&
            !ContainsNoCase(L"openvpn", rec.description);
        if (isTap) {
            // *tapCount is only ever incremented, so the caller must set it to zero first.
            ++*tapCount;
            bool numbered = StartsWithNoCase(rec.description, kWin32 + L" #") ||
                            StartsWithNoCase(rec.description, kWindows + L" #");
            bool plain = EqualsNoCase(rec.description, kWin32) || EqualsNoCase(rec.description, kWindows);
            const std::wstring ours = tunnel::kAddress.WideText();
            bool ourAddress = rec.address == ours || rec.registryAddress == ours;
            // Only descriptions that extend the driver name with text other than " #" reach this
            // branch; the adapter is still chosen below with score 1000.
            if (ourAddress && !plain && !numbered) {
                // Another driver's adapter holding our address: give it back.
                AdapterRecord copy = rec;
                copy.address = copy.registryAddress = L"0.0.0.0";
                SetAddressDhcp(copy.name);
            }
            // Score 1000 is assigned unconditionally, so the last such adapter wins, and no
            // numbered score can displace it.
            if (ourAddress || StartsWithNoCase(rec.name, kProductWord)) {
                tap = &rec;
                tapScore = 1000;
            } else if (numbered) {
                size_t hash = rec.description.find(L'#');
                // Only the single character after '#' is read: "#3" scores 3, "#12" scores 1, and
                // a non-digit scores 0, which never beats the starting 0.
                wchar_t c = hash + 1 < rec.description.size() ? rec.description[hash + 1] : L'\0';
                int n = (c >= L'0' && c <= L'9') ? c - L'0' : 0;
                if (n > tapScore) {
                    tap = &rec;
                    tapScore = n;
                }
            } else if (plain) {
                if (tapScore < 1) {
                    tap = &rec;
                    tapScore = 1;
                }
            } else if (tapScore == 0 && !tap) {
                tap = &rec;
            }
            continue;
        }
        // An adapter is physical when its description holds a hardware word and none of the
        // virtual words; because "Virtual" alone excludes, "Virtual Ethernet adapter eth1" is not
        // physical.
        bool physical = false;
        for (const wchar_t* word : {L"PCIe", L"PCI E", L"Wireless", L"PCI-E", L"Ethernet", L"b/g/n"})
            physical = physical || ContainsNoCase(word, rec.description);
        for (const wchar_t* word : {L"VMware Virtual", L"Virtual Ethernet", L"Virtual"})
            physical = physical && !ContainsNoCase(word, rec.description);
        bool usable = UsableAddress(rec.address);
        int score = physical ? (usable ? 10 : 2) : (usable ? 3 : 1);
        if (score > localScore) {
            local = &rec;
            localScore = score;
        }
    }
    // With no local candidate, the local fields of *out keep their defaults.
    if (local) {
        out->localName = local->name;
        out->localGuid = local->guid;
        out->localIndex = local->index;
        out->localPrimaryDns = local->primaryDns;
        out->localSecondDns = local->secondDns;
        out->localDhcpDns = local->dhcpDns;
    }
    out->tapAddress = tunnel::kAddress.WideText();
    out->tapGateway = tunnel::kGateway.WideText();
    std::wstring tapName = tap ? tap->name : L"";
    std::wstring tapGuid = tap ? tap->guid : L"";
    // A TAP connection not already named with the product word is renamed to the next product
    // name, and the new name is kept only if a fresh listing confirms it.
    if (!ContainsNoCase(kProductWord, tapName)) {
        std::wstring next = NextTapConnectionName();
        if (RenameTapConnection(tapGuid, tapName, next)) tapName = next;
    }
    out->tapName = tapName;
    out->tapGuid = tapGuid;
    out->tapIndex = tap ? tap->index : 0;
    return true;
}

// Lists the live adapters, runs the choice and copies each field out; it always returns true.
bool DetectAdapters(std::wstring* localName, std::wstring* localGuid, uint32_t* localIndex,
                    std::wstring* tapAddress, std::wstring* tapGateway, std::wstring* tapName,
                    std::wstring* tapGuid, uint32_t* tapIndex, int* tapCount, std::wstring* localPrimaryDns,
                    std::wstring* localSecondDns, std::wstring* localDhcpDns) {
    std::vector<AdapterRecord> list;
    ListNetworkAdapters(&list);
    DetectedAdapters d;
    DetectAdaptersFrom(list, &d, tapCount);
    *localName = d.localName;
    *localGuid = d.localGuid;
    *localIndex = d.localIndex;
    *tapAddress = d.tapAddress;
    *tapGateway = d.tapGateway;
    *tapName = d.tapName;
    *tapGuid = d.tapGuid;
    *tapIndex = d.tapIndex;
    *localPrimaryDns = d.localPrimaryDns;
    *localSecondDns = d.localSecondDns;
    *localDhcpDns = d.localDhcpDns;
    return true;
}

// Takes the largest number among Ethernet adapters whose description holds the product word and
// whose name has exactly one space. Names ending " 2" and " 5" give the word plus " 5". With none,
// or only non-numeric suffixes (wcstol gives 0), the result ends in " 1".
std::wstring NextTapConnectionName() {
    int m = 1;
    std::vector<AdapterRecord> list;
    ListNetworkAdapters(&list);
    for (const auto& r : list) {
        if (r.type != 6 || !ContainsNoCase(kProductWord, r.description)) continue;
        size_t space = r.name.find(L' ');
        if (space == std::wstring::npos || r.name.find(L' ', space + 1) != std::wstring::npos) continue;
        m = std::max(m, (int)wcstol(r.name.c_str() + space + 1, nullptr, 10));
    }
    wchar_t text[64];
    swprintf(text, 64, L"%ls %d", kProductWord, m);
    return text;
}

// The rename's own outcome is not checked; success is judged by listing again and finding the guid
// under the new name.
bool RenameTapConnection(const std::wstring& guid, const std::wstring& oldName, const std::wstring& newName) {
    RenameConnection(oldName, newName);
    return IsConnectionNamed(guid, newName);
}

// Guid and name both compare case-insensitively, and only type 6 records count, so a wireless (71)
// connection never matches.
bool IsConnectionNamed(const std::wstring& guid, const std::wstring& name) {
    std::vector<AdapterRecord> list;
    ListNetworkAdapters(&list);
    for (const auto& r : list)
        if (r.type == 6 && EqualsNoCase(r.guid, guid) && EqualsNoCase(r.name, name)) return true;
    return false;
}

std::unique_ptr<MIB_IPFORWARDROW> GetBestDefaultRoute(uint32_t destination) {
    std::vector<MIB_IPFORWARDROW> rows;
    if (destination != 0 || !platform::GetIpForwardTable(&rows)) return nullptr;
    std::vector<platform::LinkInfo> links;
    platform::Netlink nl;
    if (nl.DumpLinks(&links) != 0) return nullptr;
    // The link dump lets routes through our TUN devices be skipped by interface index; an index
    // with no matching link counts as not ours.
    auto isOurTun = [&](uint32_t index) {
        for (const auto& l : links)
            if ((uint32_t)l.index == index) return IsOurTun(l);
        return false;
    };
    const MIB_IPFORWARDROW* best = nullptr;
    for (const auto& r : rows) {
        if (r.dwForwardDest != 0 || r.dwForwardMask != 0 || isOurTun(r.dwForwardIfIndex)) continue;
        if (!best || r.dwForwardMetric1 < best->dwForwardMetric1) best = &r;
    }
    // A copy is returned because best points into the local rows vector.
    return best ? std::make_unique<MIB_IPFORWARDROW>(*best) : nullptr;
}

void UpdateDefaultRouteInfo() {
    NetworkSettings& s = CSettings::GetInstance().network;
    auto r = GetBestDefaultRoute(0);
    if (r) {
        s.local_connection_shortest_r_directhop = r->dwForwardType == 3 ? 1 : 0;
        s.local_connection_shortest_r_ifindex = (int)r->dwForwardIfIndex;
        s.local_connection_shortest_r_nexthop = DottedText(r->dwForwardNextHop);
    } else {
        s.local_connection_shortest_r_directhop = 0;
        // With no default route, index -1 and an empty next hop record its absence.
        s.local_connection_shortest_r_ifindex = -1;
        s.local_connection_shortest_r_nexthop.clear();
    }
    CSettings::GetInstance().Save();
}

// DetectAdapters fills the local guid that FindAdapterAddresses then looks up, so the address,
// mask and gateway come from a second listing. Settings are saved inside UpdateDefaultRouteInfo
// and again at the end. The result is the number of TAP candidates seen.
int DetectNetworkConfiguration() {
    NetworkSettings& s = CSettings::GetInstance().network;
    // count starts at 0 because DetectAdaptersFrom only adds to it.
    int count = 0;
    uint32_t localIndex = 0, tapIndex = 0;
    DetectAdapters(&s.local_connection_name, &s.local_connection_guid, &localIndex, &s.tap_connection_ip,
                   &s.tap_connection_gateway, &s.tap_connection_name, &s.tap_connection_guid, &tapIndex,
                   &count, &s.local_connection_primary_dns, &s.local_connection_second_dns,
                   &s.local_connection_DhcpNameServer);
    s.local_connection_index = (int)localIndex;
    s.tap_connection_index = (int)tapIndex;
    UpdateDefaultRouteInfo();
    FindAdapterAddresses(s.local_connection_guid, &s.local_connection_ip, &s.local_connection_mask,
                         &s.local_connection_gateway);
    CSettings::GetInstance().Save();
    return count;
}
