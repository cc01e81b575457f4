// Routes: their dumps and parse (IPv4 of the main table, IPv6 of the main
// table or of every table), our IPv4 routes added and deleted in batches,
// and our IPv6 refusal's routes.
#include <errno.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/netlink/Netlink.h"

namespace platform {

namespace {

// A route's header when it is of this family: what every route holds set in
// *out, the table it is in in *table.
template <typename Info>
const rtmsg* RouteHeader(const nlmsghdr* h, int family, Info* out, uint32_t* table) {
    // Returns nullptr, leaving out untouched, for a short message or another family. *out is reset
    // before *table is written, so a table pointer that points into out survives the reset.
    const auto* rtm = FamilyHeader<rtmsg>(h);
    if (rtm == nullptr || rtm->rtm_family != family) return nullptr;
    *out = Info{};
    out->prefix = rtm->rtm_dst_len;
    out->protocol = rtm->rtm_protocol;
    out->type = rtm->rtm_type;
    *table = rtm->rtm_table;
    return rtm;
}

Parsed ParseRoute(const nlmsghdr* h, RouteInfo* out) {
    uint32_t table = 0;
    // A message too short for a route header is malformed, while a well-sized route of another
    // family is only passed; RouteHeader alone would return nullptr for both.
    if (FamilyHeader<rtmsg>(h) == nullptr) return Parsed::kMalformed;
    const rtmsg* rtm = RouteHeader(h, AF_INET, out, &table);
    if (rtm == nullptr) return Parsed::kPassed;
    out->scope = rtm->rtm_scope;
    const bool whole = ForEachAttribute<rtmsg>(h, [&](uint16_t type, const char* data, size_t length) {
        // Every attribute is read as 32 bits, and one shorter than that reads as 0, so a cut-short
        // RTA_GATEWAY reads as no gateway.
        const uint32_t value = AttributeU32(data, length);
        if (type == RTA_DST) out->destination = value;
        if (type == RTA_GATEWAY) out->gateway = value;
        if (type == RTA_OIF) out->oif = int(value);
        if (type == RTA_PRIORITY) out->metric = value;
        // RTA_TABLE overrides the 8-bit rtm_table, which cannot hold table numbers above 255.
        if (type == RTA_TABLE) table = value;
    });
    if (!whole) return Parsed::kMalformed;
    // Only main-table routes with a prefix of 32 or less are kept.
    return table == RT_TABLE_MAIN && out->prefix <= 32 ? Parsed::kKept : Parsed::kPassed;
}

Parsed ParseRoute6OfAnyTable(const nlmsghdr* h, Route6Info* out) {
    if (FamilyHeader<rtmsg>(h) == nullptr) return Parsed::kMalformed;
    // The table goes straight into out->table; this works only because RouteHeader resets *out
    // before writing *table.
    const rtmsg* rtm = RouteHeader(h, AF_INET6, out, &out->table);
    if (rtm == nullptr) return Parsed::kPassed;
    out->sourcePrefix = rtm->rtm_src_len;
    const bool whole = ForEachAttribute<rtmsg>(h, [&](uint16_t type, const char* data, size_t length) {
        // A destination or source attribute too short for the array is ignored, leaving zeros from
        // the reset.
        if (type == RTA_DST && length >= out->destination.size())
            memcpy(out->destination.data(), data, out->destination.size());
        if (type == RTA_SRC && length >= out->source.size())
            memcpy(out->source.data(), data, out->source.size());
        if (type == RTA_PRIORITY) out->metric = AttributeU32(data, length);
        if (type == RTA_TABLE) out->table = AttributeU32(data, length);
        if (type == RTA_OIF) out->oif = int(AttributeU32(data, length));
    });
    if (!whole) return Parsed::kMalformed;
    // rtm_dst_len and rtm_src_len are 8 bits and can exceed 128, and such a route is passed.
    return out->prefix <= 128 && out->sourcePrefix <= 128 ? Parsed::kKept : Parsed::kPassed;
}

Parsed ParseRoute6(const nlmsghdr* h, Route6Info* out) {
    const Parsed parsed = ParseRoute6OfAnyTable(h, out);
    // Narrows a kept route to the main table. Passed and malformed results are returned unchanged.
    return parsed == Parsed::kKept && out->table != RT_TABLE_MAIN ? Parsed::kPassed : parsed;
}

// A route of ours in the main table: a create or a delete of this family.
NetlinkMessage OurRoute(uint16_t type, unsigned char family, int prefix) {
    // Only an add carries NLM_F_CREATE. Every route is marked with kOurRouteProtocol in the main
    // table.
    NetlinkMessage m(type, uint16_t(NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWROUTE ? NLM_F_CREATE : 0)),
                     sizeof(rtmsg));
    auto* rtm = m.Header<rtmsg>();
    rtm->rtm_family = family;
    rtm->rtm_dst_len = (unsigned char)prefix;
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = kOurRouteProtocol;
    // RT_SCOPE_NOWHERE and RTN_UNSPEC match any scope and kind on delete.
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
    rtm->rtm_type = RTN_UNSPEC;
    return m;
}

NetlinkMessage RouteMessage(uint16_t type, const RouteRequest& q) {
    const RouteInfo& r = q.route;
    NetlinkMessage m = OurRoute(type, AF_INET, r.prefix);
    if (type == RTM_NEWROUTE) {
        // A route with a gateway gets universe scope. One without a gateway gets link scope, which
        // means reached directly on its interface.
        m.Header<rtmsg>()->rtm_scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        m.Header<rtmsg>()->rtm_type = RTN_UNICAST;
    }
    NetlinkAttributes a = m.Attributes();
    // The destination is always sent, even 0 for a default route with prefix 0.
    a.Put(RTA_DST, &r.destination, 4);
    if (r.gateway) a.Put(RTA_GATEWAY, &r.gateway, 4);
    if (r.oif) a.PutU32(RTA_OIF, (uint32_t)r.oif);
    // An add always carries the metric, including 0. A delete carries it only when the request
    // says it has one.
    if (type == RTM_NEWROUTE || q.hasMetric) a.PutU32(RTA_PRIORITY, r.metric);
    return m;
}

}  // namespace

int Netlink::DumpRoutes(std::vector<RouteInfo>* routes) {
    return DumpParsed(RTM_GETROUTE, AF_INET, RTM_NEWROUTE, ParseRoute, routes);
}

int Netlink::AddRoute(const RouteInfo& route) {
    std::vector<int> results;
    // A single add. On success the result is its one acknowledgement code.
    if (int rc = RouteBatch(RTM_NEWROUTE, {RouteRequest{route, true}}, &results)) return rc;
    return results[0];
}

int Netlink::DeleteRoute(const RouteRequest& request) {
    std::vector<int> results;
    if (int rc = RouteBatch(RTM_DELROUTE, {request}, &results)) return rc;
    return results[0];
}

int Netlink::AddRoutes(const std::vector<RouteInfo>& routes, std::vector<int>* results) {
    std::vector<RouteRequest> requests;
    requests.reserve(routes.size());
    for (const auto& r : routes) requests.push_back(RouteRequest{r, true});
    return RouteBatch(RTM_NEWROUTE, requests, results);
}

int Netlink::DeleteRoutes(const std::vector<RouteRequest>& requests, std::vector<int>* results) {
    return RouteBatch(RTM_DELROUTE, requests, results);
}

int Netlink::RouteBatch(uint16_t type, const std::vector<RouteRequest>& requests, std::vector<int>* results) {
    std::vector<NetlinkMessage> messages;
    messages.reserve(requests.size());
    for (const RouteRequest& q : requests) {
        // One out-of-range prefix fails the whole batch before anything is sent: each result
        // becomes -EIO and the call returns -EINVAL.
        if (q.route.prefix < 0 || q.route.prefix > 32) {
            results->assign(requests.size(), -EIO);
            return -EINVAL;
        }
        messages.push_back(RouteMessage(type, q));
    }
    // A failure of the batch itself is returned as it stands, with results as Batch left them.
    if (int rc = Batch(messages, results)) return rc;
    // An identical route of ours is already there: accepted.
    if (type == RTM_NEWROUTE)
        for (int& rc : *results)
            if (rc == -EEXIST) rc = 0;
    // Returns 0 even when single routes failed, so callers must read results entry by entry.
    return 0;
}

// Main-table IPv6 routes, any protocol and kind.
int Netlink::DumpRoutes6(std::vector<Route6Info>* routes) {
    return DumpParsed(RTM_GETROUTE, AF_INET6, RTM_NEWROUTE, ParseRoute6, routes);
}

int Netlink::DumpRoutes6OfEveryTable(std::vector<Route6Info>* routes) {
    // No table filter: routes of every table are kept if their prefixes fit.
    return DumpParsed(RTM_GETROUTE, AF_INET6, RTM_NEWROUTE, ParseRoute6OfAnyTable, routes);
}

int Netlink::AddUnreachableRoute6(const Route6Info& route) {
    // The route's own metric is ignored in favour of kOurRefusalMetric6, so adds and deletes of
    // these routes name the same route.
    int rc = Route6Request(RTM_NEWROUTE, route, kOurRefusalMetric6);
    return rc == -EEXIST ? 0 : rc;
}

int Netlink::DeleteUnreachableRoute6(const Route6Info& route) {
    return Route6Request(RTM_DELROUTE, route, kOurRefusalMetric6);
}

int Netlink::DeleteRoute6(const Route6Info& route) {
    // The route's own metric is used here, and a metric of 0 sends no RTA_PRIORITY.
    return Route6Request(RTM_DELROUTE, route, route.metric);
}

int Netlink::Route6Request(uint16_t type, const Route6Info& route, uint32_t metric) {
    if (route.prefix < 0 || route.prefix > 128) return -EINVAL;
    NetlinkMessage m = OurRoute(type, AF_INET6, route.prefix);
    if (type == RTM_NEWROUTE) {
        m.Header<rtmsg>()->rtm_scope = RT_SCOPE_UNIVERSE;
        // An unreachable route with universe scope makes look-ups for its destination fail.
        m.Header<rtmsg>()->rtm_type = RTN_UNREACHABLE;
    }
    NetlinkAttributes a = m.Attributes();
    // The destination is sent as its whole byte array, whatever the prefix.
    a.Put(RTA_DST, route.destination.data(), route.destination.size());
    if (metric) a.PutU32(RTA_PRIORITY, metric);
    return m_socket.Ask(m);
}

}  // namespace platform
