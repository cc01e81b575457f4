// INetworkSystem on Linux: rtnetlink for links, addresses and routes, the
// interface-metric table of the platform layer, and the resolver code for
// DNS, a datagram socket to ask how IPv6 traffic is routed, and nf_tables'
// netlink for our IPv6 table (its own socket, held from the lay to the
// removal) and its watch. Its rtnetlink socket is opened on first use and
// kept for the object's life; the IPv6 table's watch reads through one of
// its own, on its own thread, and the watch over IPv6 routes holds two of
// its own while it runs (its thread's look, the kernel's announcements).
#include <cerrno>
#include <memory>

#include "netcontrol/DnsConfig.h"
#include "netcontrol/NetworkSystem.h"
#include "netcontrol/TunDriver.h"
#include "platform/netlink/Netlink.h"
#include "platform/network/Ipv6RouteProbe.h"
#include "platform/network/Ipv6RoutedOut.h"
#include "platform/network/Ipv6RoutedOutWatch.h"
#include "platform/nftables/Ipv6RejectTable.h"
#include "platform/nftables/Ipv6RejectTableWatch.h"
#include "platform/winapi/IpHelper.h"

namespace {

platform::Route6Info ToKernel(const Ipv6Network& n) {
    platform::Route6Info k;
    k.destination = n.address;
    k.prefix = n.prefix;
    return k;
}

platform::RouteInfo ToKernel(const RouteValue& r) {
    platform::RouteInfo k;
    k.destination = r.destination.NetworkOrder();
    k.prefix = r.prefix;
    k.gateway = r.gateway.NetworkOrder();
    k.oif = int(r.ifIndex);
    k.metric = r.metric;
    k.protocol = platform::kOurRouteProtocol;
    return k;
}

class LinuxNetworkSystem : public INetworkSystem {
public:
    LinuxNetworkSystem() = default;
    explicit LinuxNetworkSystem(std::unique_ptr<platform::Netlink> rtnetlink)
        : m_netlink(std::move(rtnetlink)) {}

    TunLookup LookUpOurTun(const std::string& connection) override {
        TunLookup lookup;
        if (connection.empty()) {
            lookup.outcome = TunLookup::kNone;
            return lookup;
        }
        std::vector<platform::LinkInfo> links;
        // A listing that failed tells nothing: ours may be there.
        if (Nl().DumpLinks(&links) != 0) return lookup;
        lookup.outcome = TunLookup::kNone;
        for (const auto& l : links) {
            if (!IsOurTun(l) || (l.alias.empty() ? l.name : l.alias) != connection) continue;
            lookup.outcome = TunLookup::kFound;
            lookup.tun = OurTun{l.index, l.name};
            break;
        }
        return lookup;
    }

    TunLookup LookUpLaidTun(const OurTun& laid) override {
        TunLookup lookup;
        platform::LinkInfo link;
        const int rc = laid.index > 0 ? Nl().GetLink(laid.index, &link) : -ENODEV;
        // No link of that index: ours went with whatever the kernel had.
        if (rc == -ENODEV) lookup.outcome = TunLookup::kNone;
        if (rc != 0) return lookup;
        // Another link under our index, or ours renamed since: not the one
        // laid, and so nothing of ours.
        lookup.outcome = TunLookup::kNone;
        if (!IsOurTun(link) || link.name != laid.name) return lookup;
        lookup.outcome = TunLookup::kFound;
        lookup.tun = laid;
        lookup.down = platform::IsLinkDown(link.flags);
        return lookup;
    }

    bool SetTunAddress(const OurTun& tun, Ipv4Address address, Ipv4Address mask) override {
        int prefix = mask.MaskPrefix();
        if (prefix < 0) return false;
        std::vector<platform::AddressInfo> addresses;
        if (Nl().DumpAddresses(&addresses) != 0) return false;
        for (const auto& a : addresses) {
            if (a.index == tun.index && !(a.address == address.NetworkOrder() && a.prefix == prefix))
                Nl().DeleteAddress(tun.index, a.address, a.prefix);
        }
        return Nl().AddAddress(tun.index, address.NetworkOrder(), prefix) == 0;
    }

    void ClearTunAddresses(const OurTun& tun) override {
        std::vector<platform::AddressInfo> addresses;
        if (Nl().DumpAddresses(&addresses) != 0) return;
        for (const auto& a : addresses)
            if (a.index == tun.index) Nl().DeleteAddress(tun.index, a.address, a.prefix);
    }

    bool SetTunGateway(const OurTun& tun, Ipv4Address gateway, uint32_t metric) override {
        Nl().SetLinkUp(tun.index, true);
        RemoveTunGateway(tun);
        RouteValue r;
        r.prefix = 0;
        r.gateway = gateway;
        r.ifIndex = uint32_t(tun.index);
        r.metric = metric;
        return AddRoute(r) == 0;
    }

    GiveBackAnswer RemoveTunGateway(const OurTun& tun) override {
        RouteValue r;
        r.prefix = 0;
        r.ifIndex = uint32_t(tun.index);
        return DeleteRouteAtEveryMetric(r);
    }

    GiveBackAnswer TunGatewayLeft(const OurTun& tun) override {
        std::vector<platform::RouteInfo> routes;
        if (Nl().DumpRoutes(&routes) != 0) return GiveBackAnswer::kNotAnswered;
        for (const platform::RouteInfo& r : routes)
            if (r.prefix == 0 && r.oif == tun.index && r.protocol == platform::kOurRouteProtocol)
                return GiveBackAnswer::kStays;
        return GiveBackAnswer::kGone;
    }

    bool SetInterfaceMetric(int ifIndex, uint32_t metric) override {
        platform::SetInterfaceMetric(uint32_t(ifIndex), metric);
        return true;
    }

    bool SetLinkUp(int ifIndex, bool up) override { return Nl().SetLinkUp(ifIndex, up) == 0; }

    bool RenameTun(const OurTun& tun, const std::string& connection) override {
        return !connection.empty() && Nl().SetAlias(tun.index, connection) == 0;
    }

    dnsconfig::Way TunDnsWay(const OurTun& tun) override { return dnsconfig::ChooseWay(tun.name); }

    bool SetTunDns(const dnsconfig::Way& way, const std::vector<Ipv4Address>& servers) override {
        std::vector<std::string> texts;
        for (Ipv4Address s : servers) texts.push_back(s.Text());
        return dnsconfig::SetServers(way, texts);
    }

    bool AddTunDns(const dnsconfig::Way& way, Ipv4Address server) override {
        return dnsconfig::AddServer(way, server.Text());
    }

    GiveBackAnswer TakeBackTunDns(const dnsconfig::Way& way, const TunLookup& tun) override {
        switch (tun.outcome) {
            case TunLookup::kFound:
                return dnsconfig::Withdraw(way, dnsconfig::Link::kOurs);
            case TunLookup::kNone:
                return dnsconfig::Withdraw(way, dnsconfig::Link::kGone);
            case TunLookup::kNotAnswered:
                break;
        }
        return dnsconfig::Withdraw(way, dnsconfig::Link::kUnknown);
    }

    void FlushDnsCache() override { dnsconfig::FlushCaches(); }

    int AddRoute(const RouteValue& route) override {
        if (route.prefix < 0 || route.prefix > 32) return -EINVAL;
        return Nl().AddRoute(ToKernel(route));
    }

    int AddRoutes(const std::vector<RouteValue>& routes, std::vector<int>* results) override {
        std::vector<platform::RouteInfo> kernel;
        kernel.reserve(routes.size());
        for (const auto& r : routes) kernel.push_back(ToKernel(r));
        return Nl().AddRoutes(kernel, results);
    }

    int DeleteRoute(const RouteValue& route, bool anyMetric) override {
        if (route.prefix < 0 || route.prefix > 32) return -EINVAL;
        return Nl().DeleteRoute(platform::RouteRequest{ToKernel(route), !anyMetric});
    }

    int DeleteRoutes(const std::vector<RouteValue>& routes, bool anyMetric,
                     std::vector<int>* results) override {
        std::vector<platform::RouteRequest> requests;
        requests.reserve(routes.size());
        for (const auto& r : routes) requests.push_back(platform::RouteRequest{ToKernel(r), !anyMetric});
        return Nl().DeleteRoutes(requests, results);
    }

    GiveBackAnswer DeleteRouteAtEveryMetric(const RouteValue& route) override {
        // One delete removes one route; the bound keeps a kernel that keeps
        // answering yes from holding us here (and tells that some may stay).
        for (int i = 0; i < 64; ++i)
            if (int rc = DeleteRoute(route, true)) return DeleteAnswer(rc, ESRCH);
        return GiveBackAnswer::kStays;
    }

    int AddUnreachableRoute6(const Ipv6Network& network) override {
        return Nl().AddUnreachableRoute6(ToKernel(network));
    }

    int DeleteUnreachableRoute6(const Ipv6Network& network) override {
        return Nl().DeleteUnreachableRoute6(ToKernel(network));
    }

    int ProbeIpv6Route(const Ipv6Address& destination) override {
        return platform::ProbeIpv6Route(destination);
    }

    bool LayIpv6RejectTable(std::string* failure, Ipv6TableLaid* laid) override {
        platform::Ipv6RejectLay lay;
        if (!platform::Ipv6RejectLayNow(Nl(), &lay, failure)) return false;
        for (const platform::Ipv6Net& n : lay.leftRefused)
            laid->leftRefused.push_back(platform::Ipv6NetText(n));
        if (!m_table.Lay(lay, failure)) {
            laid->anothers = m_table.MetAnothers();
            return false;
        }
        laid->owned = m_table.Owned();
        laid->ownerRefused = m_table.OwnerRefused();
        return true;
    }
    platform::Ipv6TableRemoval RemoveIpv6RejectTable(std::string* said) override {
        // Nothing lays it again behind the removal.
        StopIpv6RejectTableWatch();
        return m_table.Remove(said);
    }
    bool WatchIpv6RejectTable(std::function<void(const std::string&)> tell, std::string* failure) override {
        return m_watch.Start(&m_table, std::move(tell), failure);
    }
    void StopIpv6RejectTableWatch() override {
        m_routedOutWatch.Stop();
        m_watch.Stop();
    }

    int LookAtIpv6RoutedOut(uint32_t tunIndex, platform::Ipv6WaysOut* found) override {
        m_routedOutTun = int(tunIndex);
        m_routedOut = {};
        if (int rc = platform::LookAtIpv6RoutedOut(Nl(), m_routedOutTun, &m_routedOut)) return rc;
        *found = m_routedOut;
        return 0;
    }
    bool WatchIpv6RoutedOut(platform::Ipv6HalvesAnswer probed, std::function<void(const std::string&)> tell,
                            std::string* failure) override {
        // Once our table holds, routes decide nothing: the watch goes quiet.
        auto told = [this, tell = std::move(tell)](const std::string& line) {
            if (!m_table.Held()) tell(line);
        };
        return m_routedOutWatch.Start(m_routedOutTun, probed, m_routedOut, std::move(told), failure);
    }

private:
    platform::Netlink& Nl() {
        if (!m_netlink) m_netlink = std::make_unique<platform::Netlink>();
        return *m_netlink;
    }

    std::unique_ptr<platform::Netlink> m_netlink;
    // The table's socket outlives the watches that lay through it or ask
    // whether it holds.
    platform::Ipv6RejectTable m_table;
    platform::Ipv6RejectTableWatch m_watch;
    // What the last look at the routes found, which its watch starts from.
    int m_routedOutTun = 0;
    platform::Ipv6WaysOut m_routedOut;
    platform::Ipv6RoutedOutWatch m_routedOutWatch;
};

}  // namespace

std::unique_ptr<INetworkSystem> CreateNetworkSystem() { return std::make_unique<LinuxNetworkSystem>(); }

std::unique_ptr<INetworkSystem> CreateNetworkSystem(std::unique_ptr<platform::Netlink> rtnetlink) {
    return std::make_unique<LinuxNetworkSystem>(std::move(rtnetlink));
}
