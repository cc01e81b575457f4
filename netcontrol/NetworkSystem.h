// INetworkSystem: the one way network control changes the machine's network
// (addresses, routes, DNS, link state of our TUN), in typed values. The
// connect and disconnect sequences, the route manager, adapter discovery
// and start-up all come through here; command lines exist only as the
// rendering of what was asked (SystemCommands.h), never as its carrier.
//
// TUN operations take an OurTun that a look-up found: they act on our own
// TUN devices only. Every route added carries our route protocol and
// every delete names it, so a route of another program is never touched.
// One object is not thread-safe; its owner serialises calls (the route
// manager under its lock, each system command on its own object).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netcontrol/DnsConfig.h"
#include "netcontrol/GiveBackAnswer.h"
#include "netcontrol/Ipv4Address.h"
#include "platform/network/Ipv6RouteProbe.h"
#include "platform/network/Ipv6RoutedOut.h"
#include "platform/nftables/Ipv6RejectTable.h"

// A kernel route: destination/prefix, through a gateway (none: on the link
// itself) out of an interface (0: any, on a delete), at a metric.
struct RouteValue {
    Ipv4Address destination;
    int prefix = 32;
    Ipv4Address gateway;
    uint32_t ifIndex = 0;
    uint32_t metric = 0;
};

// An IPv6 address: its bytes in network order.
using Ipv6Address = std::array<uint8_t, 16>;

// An IPv6 network: its address and prefix length.
struct Ipv6Network {
    Ipv6Address address{};
    int prefix = 0;
};

// How our IPv6 table holds once laid, and what a lay found.
struct Ipv6TableLaid {
    bool owned = false;        // nf_tables' owner flag: no other program can change it
    std::string ownerRefused;  // without it: why the kernel refused the flag
    // Own networks wider than a link holds, which the table leaves refused
    // ("2000::/3"), whether or not it was laid.
    std::vector<std::string> leftRefused;
    // Not laid: a table of our name that another program's socket owns
    // holds the name; ours can be laid once that socket closes.
    bool anothers = false;
};

// One of our TUN devices: its interface index and name. Together they are
// the link a connect laid on: another link of the same name (another
// program's, made after ours went) has another index, and one that took
// the index has another name.
struct OurTun {
    int index = 0;
    std::string name;
    friend bool operator==(const OurTun&, const OurTun&) = default;
};

// A look-up of our TUN. kNone only when the kernel answered and none of
// ours is there (for a connection name: none has it, or the name is empty;
// for a laid link: it is gone, or the link there now is not it); a look-up
// that failed is kNotAnswered: the TUN may be there.
struct TunLookup {
    enum Outcome { kFound, kNone, kNotAnswered };
    Outcome outcome = kNotAnswered;
    OurTun tun;         // when kFound
    bool down = false;  // when kFound: not up, or without its lower layer (platform::IsLinkDown)
};

class INetworkSystem {
public:
    virtual ~INetworkSystem() = default;

    // Our TUN whose connection name (alias, else interface name) this is:
    // what a connect lays on.
    virtual TunLookup LookUpOurTun(const std::string& connection) = 0;
    // The same for a step that lays: nothing unless found.
    std::optional<OurTun> FindOurTun(const std::string& connection) {
        TunLookup lookup = LookUpOurTun(connection);
        if (lookup.outcome != TunLookup::kFound) return std::nullopt;
        return lookup.tun;
    }
    // The link a connect laid on, by its index and name together, as the
    // give-back and the link check find it: kFound only while the link of
    // that index has that name and is a TUN of ours.
    virtual TunLookup LookUpLaidTun(const OurTun& laid) = 0;

    // Makes this the TUN's only IPv4 address.
    virtual bool SetTunAddress(const OurTun& tun, Ipv4Address address, Ipv4Address mask) = 0;
    virtual void ClearTunAddresses(const OurTun& tun) = 0;
    // The TUN's default route through its gateway at this metric, in place
    // of any earlier one of ours; brings the link up first (the kernel
    // refuses a route through a link that is down).
    virtual bool SetTunGateway(const OurTun& tun, Ipv4Address gateway, uint32_t metric) = 0;
    // Deletes our default routes through the TUN: gone once the kernel says
    // no route of ours is left. Ours by our route protocol, so this touches
    // no other program's route whatever link has the index by now.
    virtual GiveBackAnswer RemoveTunGateway(const OurTun& tun) = 0;
    // Whether a default route of ours through the TUN is left, as the
    // kernel lists its routes: kGone none, kStays one, kNotAnswered when
    // they could not be listed.
    virtual GiveBackAnswer TunGatewayLeft(const OurTun& tun) = 0;
    // The interface metric that routes through the interface add to theirs.
    virtual bool SetInterfaceMetric(int ifIndex, uint32_t metric) = 0;
    virtual bool SetLinkUp(int ifIndex, bool up) = 0;
    virtual bool RenameTun(const OurTun& tun, const std::string& connection) = 0;

    // The TUN's DNS servers, laid the way chosen for its link now
    // (TunDnsWay: resolvectl on it, or the resolver file), which the connect
    // records. TakeBackTunDns gives back what that way laid whatever answers
    // by then, by what the laid link's look-up found (the resolver file
    // needs no link; settings on a link that is gone went with it): kStays
    // or kNotAnswered when something of ours stays, said on standard error.
    virtual dnsconfig::Way TunDnsWay(const OurTun& tun) = 0;
    virtual bool SetTunDns(const dnsconfig::Way& way, const std::vector<Ipv4Address>& servers) = 0;
    virtual bool AddTunDns(const dnsconfig::Way& way, Ipv4Address server) = 0;
    virtual GiveBackAnswer TakeBackTunDns(const dnsconfig::Way& way, const TunLookup& tun) = 0;
    virtual void FlushDnsCache() = 0;

    // 0 or a negative errno. An identical route of ours reads as added.
    virtual int AddRoute(const RouteValue& route) = 0;
    // Many routes with one request each, sent before any answer is read;
    // (*results)[i] is 0 or -errno for routes[i]. Returns 0 unless the
    // channel to the kernel itself failed.
    virtual int AddRoutes(const std::vector<RouteValue>& routes, std::vector<int>* results) = 0;
    // One delete; anyMetric matches our route whatever its metric.
    virtual int DeleteRoute(const RouteValue& route, bool anyMetric) = 0;
    virtual int DeleteRoutes(const std::vector<RouteValue>& routes, bool anyMetric,
                             std::vector<int>* results) = 0;
    // Deletes our routes like this one at every metric: gone once the
    // kernel answers that none is left.
    virtual GiveBackAnswer DeleteRouteAtEveryMetric(const RouteValue& route) = 0;

    // IPv6 destinations in the network are refused at once (our
    // unreachable route, ahead of another program's route to the same
    // network at a higher metric); 0 or a negative errno, an identical one
    // of ours reads as added. The delete matches that route of ours only.
    // The platform layer owns the metric of both.
    virtual int AddUnreachableRoute6(const Ipv6Network& network) = 0;
    virtual int DeleteUnreachableRoute6(const Ipv6Network& network) = 0;
    // How the kernel answers traffic from this host to this address, source
    // selection and policy rules included (platform/network/Ipv6RouteProbe.h): 0
    // when it would send it, else the negative errno of its refusal.
    virtual int ProbeIpv6Route(const Ipv6Address& destination) = 0;
    // Every IPv6 packet beside the tunnel refused in the kernel's packet
    // filter, whatever route, rule, user, mark or bound device chose its
    // way (platform/nftables/Ipv6RejectTable.h), on a netlink socket this object
    // holds until the removal; false with why when our table is not in
    // force. *laid says how it holds: with nf_tables' owner flag (no other
    // program can change it), or why the kernel refused that flag; which
    // own networks it leaves refused; whether another program's table held
    // our name.
    virtual bool LayIpv6RejectTable(std::string* failure, Ipv6TableLaid* laid) = 0;
    // Removes our table, whether or not a lay said it held: what the
    // kernel shows decides. Through this object's socket first, which
    // closes; a table of our name that another program owns is left and
    // said. *said gets the line for what stays.
    virtual platform::Ipv6TableRemoval RemoveIpv6RejectTable(std::string* said) = 0;
    // While our table is laid: lays it again whenever another program takes
    // it away (only where the kernel refused the owner flag can one), and
    // looks at its content on a timer, saying each time what happened
    // through `tell` (from a thread of the watch's own); false with why
    // when nf_tables cannot be watched. The stop returns once nothing more
    // can be laid.
    virtual bool WatchIpv6RejectTable(std::function<void(const std::string&)> tell, std::string* failure) = 0;
    // Stops the IPv6 refusal's watches: the table's, and the routes' below.
    virtual void StopIpv6RejectTableWatch() = 0;

    // Where the unreachable routes are all that refuses IPv6: the networks
    // that another program's routes and rules carry IPv6 to past them,
    // outside the tunnel (our TUN, tunIndex), the machine's own networks
    // left out, and the rules past which that is not known
    // (platform/network/Ipv6RoutedOut.h); 0 or a negative errno.
    virtual int LookAtIpv6RoutedOut(uint32_t tunIndex, platform::Ipv6WaysOut* found) = 0;
    // From what that look and the connect's probe of the halves (probed)
    // found: says through `tell` (from a thread of the watch's own) what
    // changes as IPv6 routes, rules and addresses change, seen by the same
    // look and probe, until our table holds; false with why when they
    // cannot be watched. The stop of the table's watch stops it.
    virtual bool WatchIpv6RoutedOut(platform::Ipv6HalvesAnswer probed,
                                    std::function<void(const std::string&)> tell, std::string* failure) = 0;
};

// The Linux implementation (rtnetlink, the TUN driver, the resolver code).
std::unique_ptr<INetworkSystem> CreateNetworkSystem();
// The same over this rtnetlink channel (a test's, which stands between it
// and the kernel).
std::unique_ptr<INetworkSystem> CreateNetworkSystem(std::unique_ptr<platform::Netlink> rtnetlink);
