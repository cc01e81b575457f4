// Netlink: the kernel's links, IPv4 addresses and main-table IPv4 routes of
// the calling thread's network namespace, over one rtnetlink socket
// (platform/netlink/NetlinkSocket.h) that the object opens when it is made
// and keeps for its life, and the unreachable IPv6 routes with which IPv6 is
// refused while connected (with the IPv6 addresses whose networks stay
// reachable then, and the IPv6 routes and rules that may lead past them).
// Each object's requests and parse stand in a file of their own:
// NetlinkLinks.cpp, NetlinkAddresses.cpp, NetlinkRoutes.cpp, NetlinkRules.cpp.
//
// Whoever needs rtnetlink holds such an object: the network system one for
// its life (its owner serialises its calls), each watch one for its thread,
// and a caller that asks once (a look-up at a device's open, a start-up
// repair) one for that call; a socket costs a descriptor and a bind, and
// none is shared between threads or namespaces. Its receive room is the
// system's until it sends a batch of many requests, whose answers all queue
// at once: then it is made large enough for them.
//
// Every route this layer adds carries kOurRouteProtocol and every delete
// names it, so a route of another program (same destination, gateway and
// metric included) is never matched. Route creates omit the exclusive flag:
// an identical route of ours already present reads as success. Every reply
// is parsed within its own length; a malformed one fails the call
// (-EBADMSG), as does a dump the kernel ended with an error: a failed dump
// is never a short list.
//
// Calls return 0 or a negative errno. One object is not thread-safe: its
// owner serialises calls (the route manager holds its lock around them).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/netlink/NetlinkMessage.h"
#include "platform/netlink/NetlinkSocket.h"

namespace platform {

constexpr uint8_t kOurRouteProtocol = 157;

// The metric of our IPv6 refusal: the lowest the kernel keeps (it turns 0
// into 1024), so the refusal comes before another program's route to the
// same network at a higher metric (a second VPN lays its halves at 1024).
// One laid earlier at this same metric stays first (Ipv6RouteProbe.h tells
// it).
constexpr uint32_t kOurRefusalMetric6 = 1;

struct LinkInfo {
    int index = 0;
    std::string name;
    std::string alias;   // IFLA_IFALIAS; empty when unset
    std::string kind;    // IFLA_INFO_KIND ("tun", "veth", ...); empty for none
    unsigned flags = 0;  // IFF_*
    unsigned mtu = 0;
    unsigned type = 0;          // ARPHRD_*
    bool hasBusDevice = false;  // backed by a bus device (PCI, USB, ...)
    bool wireless = false;
};

// Down: not (IFF_UP and IFF_LOWER_UP).
inline bool IsLinkDown(unsigned flags) {
    constexpr unsigned kUp = 0x1, kLowerUp = 0x10000;
    return (flags & (kUp | kLowerUp)) != (kUp | kLowerUp);
}

struct AddressInfo {
    int index = 0;
    uint32_t address = 0;  // network order
    int prefix = 0;
    bool permanent = false;
};

// An IPv6 address of a link: its bytes (network order) and the prefix
// length of its on-link network.
struct Address6Info {
    int index = 0;
    std::array<uint8_t, 16> address{};
    int prefix = 0;
};

struct RouteInfo {
    uint32_t destination = 0;  // network order
    int prefix = 0;
    uint32_t gateway = 0;  // network order; 0 none
    int oif = 0;
    uint32_t metric = 0;
    uint8_t protocol = 0;
    uint8_t type = 1;  // RTN_UNICAST
    uint8_t scope = 0;
};

// An IPv6 route: destination/prefix (network order), metric and kind, the
// table it is in, the interface it leaves by (0: none named, as a route
// over several next hops has), and the source network it is for (prefix
// 0: any source), which puts it in a subtree of its destination's that
// traffic from other sources passes by.
struct Route6Info {
    std::array<uint8_t, 16> destination{};
    int prefix = 0;
    uint32_t metric = 0;
    uint8_t protocol = 0;
    uint8_t type = 1;      // RTN_UNICAST
    uint32_t table = 254;  // RT_TABLE_MAIN
    int oif = 0;
    std::array<uint8_t, 16> source{};
    int sourcePrefix = 0;
};

// An IPv6 rule of the routing policy: its place in the order (lowest
// first), what it does (FR_ACT_*: a table's look-up, a jump, a refusal,
// nothing) and which traffic it takes.
struct Rule6Info {
    uint32_t priority = 0;
    uint8_t action = 0;
    uint32_t table = 0;  // the look-up's table; 0 for none (the main table, or a VRF's for l3mdev)
    // It takes only traffic of some source, interface, mark, user, class,
    // protocol or port (or of a VRF: l3mdev), whatever its destination.
    bool selective = false;
    // It takes only traffic to this network (prefix 0: to any).
    std::array<uint8_t, 16> destination{};
    int destinationPrefix = 0;
    bool inverted = false;  // it takes the traffic its selectors do not
    // Routes of the table with this prefix length or a shorter one are
    // passed by (-1: none).
    int suppressPrefix = -1;
    bool suppressGroup = false;  // routes out of interfaces of a group are passed by
    uint32_t target = 0;         // a jump's: the preference the look-up goes on at
    bool unresolved = false;     // a jump no rule is at the target of: it does nothing
    bool l3mdev = false;         // looks up the table of the VRF a socket is bound to
    // It holds an attribute this parser does not know: what it selects by
    // or does is not known here.
    bool unknown = false;
};

// One route to add or delete with RouteBatch. Deletes match our protocol,
// destination/prefix, and the gateway, interface and metric when non-zero
// (hasMetric for metric 0 itself).
struct RouteRequest {
    RouteInfo route;
    bool hasMetric = true;
};

class Netlink {
public:
    Netlink();
    // Over a stand-in for the kernel (a test's).
    explicit Netlink(NetlinkSocket::StandIn kernel);
    ~Netlink();
    Netlink(const Netlink&) = delete;
    Netlink& operator=(const Netlink&) = delete;

    bool IsOpen() const { return m_socket.IsOpen(); }

    int DumpLinks(std::vector<LinkInfo>* links);
    int GetLink(int index, LinkInfo* link);
    // Exact, case-sensitive matches; -ENODEV when none.
    int FindLinkByName(const std::string& name, LinkInfo* link);
    int FindLinkByAlias(const std::string& alias, LinkInfo* link);
    int SetLinkUp(int index, bool up);
    int SetMtu(int index, unsigned mtu);
    int SetAlias(int index, const std::string& alias);
    int DeleteLink(int index);

    int DumpAddresses(std::vector<AddressInfo>* addresses);
    int AddAddress(int index, uint32_t address, int prefix);
    int DeleteAddress(int index, uint32_t address, int prefix);
    int DumpAddresses6(std::vector<Address6Info>* addresses);

    // Main-table IPv4 unicast routes, any protocol.
    int DumpRoutes(std::vector<RouteInfo>* routes);
    // route.protocol is ignored: ours is always used.
    int AddRoute(const RouteInfo& route);
    int DeleteRoute(const RouteRequest& request);
    // Sends many requests before reading their answers (the kernel answers
    // each in order); results[i] is 0 or -errno for requests[i]. Returns 0
    // unless the socket itself failed.
    int AddRoutes(const std::vector<RouteInfo>& routes, std::vector<int>* results);
    int DeleteRoutes(const std::vector<RouteRequest>& requests, std::vector<int>* results);

    // Main-table IPv6 routes, any protocol and kind.
    int DumpRoutes6(std::vector<Route6Info>* routes);
    // IPv6 routes of every table, any protocol and kind.
    int DumpRoutes6OfEveryTable(std::vector<Route6Info>* routes);
    // The IPv6 rules of the routing policy, in the kernel's order.
    int DumpRules6(std::vector<Rule6Info>* rules);
    // What the network holds is refused at once (EHOSTUNREACH), so a program
    // falls back to IPv4 without waiting. This layer owns the refusal's
    // metric: both calls use kOurRefusalMetric6 and ignore route.metric,
    // route.protocol and route.type. An identical route of ours reads as
    // added; the delete matches our refusal only.
    int AddUnreachableRoute6(const Route6Info& route);
    int DeleteUnreachableRoute6(const Route6Info& route);
    // Our IPv6 route to destination/prefix, whatever its kind, at
    // route.metric (0: at any metric): the start-up repair deletes what a
    // dump found, at the metric it was found at.
    int DeleteRoute6(const Route6Info& route);

private:
    // A dump of this type and family, each message of it handed to take.
    int Dump(uint16_t type, unsigned char family, const NetlinkSocket::TakeData& take);
    // The same, each message of newType that parse keeps put into *out
    // (left as it was when the dump fails).
    template <typename Info, typename Parse>
    int DumpParsed(uint16_t type, unsigned char family, uint16_t newType, Parse parse,
                   std::vector<Info>* out) {
        std::vector<Info> seen;
        int rc = Dump(type, family, [&](const nlmsghdr* h) {
            if (h->nlmsg_type != newType) return true;
            Info info;
            const Parsed parsed = parse(h, &info);
            if (parsed == Parsed::kKept) seen.push_back(std::move(info));
            return parsed != Parsed::kMalformed;
        });
        if (rc == 0) *out = std::move(seen);
        return rc;
    }
    // Sends many requests before reading their answers (the kernel answers
    // each in order), in parts whose answers fit the receive queue.
    int Batch(const std::vector<NetlinkMessage>& requests, std::vector<int>* results);
    int RouteBatch(uint16_t type, const std::vector<RouteRequest>& requests, std::vector<int>* results);
    int Route6Request(uint16_t type, const Route6Info& route, uint32_t metric);

    NetlinkSocket m_socket;
    bool m_roomForBatches = false;  // the receive room made large for a batch's answers
};

// Prefix length of a contiguous network-order mask; -1 when not contiguous.
int MaskToPrefix(uint32_t mask);
uint32_t PrefixToMask(int prefix);  // network order

}  // namespace platform
