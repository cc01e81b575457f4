/*
 * Converts a command line to ANSI text, tries ten fixed regex shapes in order and runs the handler
 * of the first shape that matches the whole line, in-process, through netlink, DNS and TUN
 * helpers. The address, metric, DNS and rename handlers first look up our TUN by connection name
 * and do nothing when it is absent. A matched line yields true whatever its handler managed. An
 * unmatched line is logged to stderr and yields false.
 */
#include "netcontrol/CommandTranslator.h"

#include <cstdio>
#include <regex>
#include <vector>

#include "foundation/TextHelpers.h"
#include "netcontrol/DnsConfig.h"
#include "netcontrol/IpHelperWrappers.h"
#include "netcontrol/TunDriver.h"
#include "platform/IpHelper.h"
#include "platform/Netlink.h"

namespace {

// Names: anything but a double quote. Addresses are checked with
// inet_pton after the match; numbers are plain decimals.
const char kName[] = "\"([^\"]*)\"";
// A word stops at the first space or quote, so each one fills exactly one slot of a shape.
const char kWord[] = "([^ \"]+)";
// Nine digits at most keep std::stoul's result below 2^32 for the uint32_t casts.
const char kNumber[] = "([0-9]{1,9})";

// The vector is built on the first call only; which must be 0 to 9, as operator[] checks nothing.
const std::regex& Shape(int which) {
    static const std::vector<std::regex> shapes = [] {
        std::string n = kName, w = kWord, d = kNumber;
        return std::vector<std::regex>{
            // 0: static address, with or without gateway (gateway may be "none")
            std::regex("netsh interface ip set address name=" + n + " source=static addr=" + w +
                       " mask=" + w + "(?: gateway=" + w + ")? gwmetric=" + d),
            // 1: dhcp
            std::regex("netsh interface ip set address name=" + n + " source=dhcp gateway=none gwmetric=1"),
            // 2: interface metric
            std::regex("netsh interface (ipv4|ipv6) set interface " + n + " metric=" + d),
            // 3: primary DNS
            std::regex("netsh interface ip set (dns|dnsserver|dnsservers) name=" + n + " static " + w +
                       " primary (no|)"),
            // 4: secondary DNS
            std::regex("netsh interface ip add (dns|dnsserver|dnsservers) name=" + n + " " + w +
                       " index=2 (no|)"),
            // 5: rename
            std::regex("netsh interface set interface Name=" + n + " newname=" + n),
            // 6: flush
            std::regex("ipconfig /flushdns"),
            // 7: route delete
            std::regex("route delete " + w + " mask " + w + " " + w + " metric 1"),
            // 8: driver install
            std::regex("\"[^\"]*\\\\tap-driver\\\\(x64|x86)\\\\tapinstall\\.exe\" install \"[^\"]*\" tap0901"),
            // 9: driver remove
            std::regex("\"[^\"]*\\\\tap-driver\\\\(x64|x86)\\\\tapinstall\\.exe\" (remove|forceremove) tap0901"),
        };
    }();
    return shapes[(size_t)which];
}

// Our TUN whose connection name (alias, else interface name) is `name`.
bool FindOurTun(platform::Netlink& nl, const std::string& name, platform::LinkInfo* out) {
    // An empty name never matches, even a link whose alias is empty.
    if (name.empty()) return false;
    std::vector<platform::LinkInfo> links;
    if (nl.DumpLinks(&links) != 0) return false;
    for (auto& l : links) {
        // The connection name is the alias when set, else the link name: alias "" and name
        // "orvex0" compare as "orvex0".
        if (l.kind != "tun" || !IsOurTunName(l.name)) continue;
        const std::string& connection = l.alias.empty() ? l.name : l.alias;
        if (connection == name) {
            *out = std::move(l);
            return true;
        }
    }
    return false;
}

bool Dotted(const std::string& text, uint32_t* value) {
    return ParseDottedIPv4(text.c_str(), value);
}

void DeleteOurRoutes(platform::Netlink& nl, uint32_t destination, int prefix, uint32_t gateway,
                     int oif) {
    // Fields left unset keep RouteInfo's defaults; destination 0 with prefix 0 is the default
    // route.
    platform::RouteInfo r;
    r.destination = destination;
    r.prefix = prefix;
    r.gateway = gateway;
    r.oif = oif;
    // One delete removes one route; repeat for the same route at other metrics.
    for (int i = 0; i < 64 && nl.DeleteRoute(platform::RouteRequest{r, false}) == 0; ++i) {
    }
}

// Default route, DNS and link state go together: the kernel drops the
// routes through a link that is down.
void TakeDown(platform::Netlink& nl, const platform::LinkInfo& tun) {
    DeleteOurRoutes(nl, 0, 0, 0, tun.index);
    dnsconfig::Withdraw(tun.name);
    nl.SetLinkUp(tun.index, false);
}

// Every other address on the link is removed and an exact match is kept, leaving the link with
// only this address. The result is whether the final add returned 0.
bool SetOnlyAddress(platform::Netlink& nl, int index, uint32_t address, int prefix) {
    std::vector<platform::AddressInfo> addresses;
    if (nl.DumpAddresses(&addresses) != 0) return false;
    for (const auto& a : addresses) {
        if (a.index == index && !(a.address == address && a.prefix == prefix))
            nl.DeleteAddress(index, a.address, a.prefix);
    }
    return nl.AddAddress(index, address, prefix) == 0;
}

void StaticAddress(const std::smatch& m) {
    platform::Netlink nl;
    platform::LinkInfo tun;
    uint32_t address, mask;
    if (!FindOurTun(nl, m[1], &tun) || !Dotted(m[2], &address) || !Dotted(m[3], &mask)) return;
    int prefix = platform::MaskToPrefix(mask);
    // A negative prefix means MaskToPrefix refused the mask, and nothing is changed.
    if (prefix < 0) return;
    SetOnlyAddress(nl, tun.index, address, prefix);
    if (!m[4].matched) return;
    if (m[4] == "none") {
        TakeDown(nl, tun);
        return;
    }
    uint32_t gateway;
    if (!Dotted(m[4], &gateway)) return;
    nl.SetLinkUp(tun.index, true);
    // Clearing first leaves exactly one default route through the TUN.
    DeleteOurRoutes(nl, 0, 0, 0, tun.index);
    platform::RouteInfo r;
    r.gateway = gateway;
    r.oif = tun.index;
    r.metric = (uint32_t)std::stoul(m[5]);
    nl.AddRoute(r);
}

// No DHCP client runs: the TUN is taken down and left without any address.
void Dhcp(const std::smatch& m) {
    platform::Netlink nl;
    platform::LinkInfo tun;
    if (!FindOurTun(nl, m[1], &tun)) return;
    TakeDown(nl, tun);
    std::vector<platform::AddressInfo> addresses;
    if (nl.DumpAddresses(&addresses) != 0) return;
    for (const auto& a : addresses)
        if (a.index == tun.index) nl.DeleteAddress(tun.index, a.address, a.prefix);
}

void Metric(const std::smatch& m) {
    platform::Netlink nl;
    platform::LinkInfo tun;
    // Only IPv4 routes are ours to weigh; the IPv6 line runs without effect.
    if (m[1] != "ipv4" || !FindOurTun(nl, m[2], &tun)) return;
    // Group 3 is the metric; group 2 is the connection name.
    platform::SetInterfaceMetricValue((uint32_t)tun.index, (uint32_t)std::stoul(m[3]));
}

void Dns(const std::smatch& m, bool primary) {
    platform::Netlink nl;
    platform::LinkInfo tun;
    uint32_t server;
    // Group 1 is the verb and group 3 the server. It must parse as dotted IPv4, but its text is
    // what gets passed on.
    if (!FindOurTun(nl, m[2], &tun) || !Dotted(m[3], &server)) return;
    // The primary line replaces the server list; the index=2 line appends to it.
    if (primary)
        dnsconfig::SetServers(tun.name, {m[3]});
    else
        dnsconfig::AddServer(tun.name, m[3]);
}

void Rename(const std::smatch& m) {
    platform::Netlink nl;
    platform::LinkInfo tun;
    // Only the alias changes, so FindOurTun finds the link by the new name afterwards.
    if (m[2].length() == 0 || !FindOurTun(nl, m[1], &tun)) return;
    nl.SetAlias(tun.index, m[2]);
}

void RouteDelete(const std::smatch& m) {
    uint32_t d, mask, gateway;
    if (!Dotted(m[1], &d) || !Dotted(m[2], &mask) || !Dotted(m[3], &gateway)) return;
    int prefix = platform::MaskToPrefix(mask);
    if (prefix < 0) return;
    platform::Netlink nl;
    DeleteOurRoutes(nl, d, prefix, gateway, 0);
}

}  // namespace

bool TranslateCommandLine(const std::wstring& commandLine) {
    std::string line = WideToAnsiString(commandLine);
    std::smatch m;
    // Each shape is anchored to the whole line, so a line with extra text matches none.
    for (int which = 0; which < 10; ++which) {
        if (!std::regex_match(line, m, Shape(which))) continue;
        switch (which) {
        case 0: StaticAddress(m); break;
        case 1: Dhcp(m); break;
        case 2: Metric(m); break;
        case 3: Dns(m, true); break;
        case 4: Dns(m, false); break;
        case 5: Rename(m); break;
        case 6: dnsconfig::FlushCaches(); break;
        case 7: RouteDelete(m); break;
        case 8: InstallOurTun(); break;
        case 9: RemoveOurTuns(); break;
        }
        return true;
    }
    // The message is worded as for a child process that failed to start.
    fprintf(stderr, "RunCommandHidden: could not start \"%s\"\n", line.c_str());
    return false;
}
