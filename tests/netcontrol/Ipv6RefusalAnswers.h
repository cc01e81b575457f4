// The kernel's own network system, but for the IPv6 refusal. Its
// packet-filter table is refused with tableFailure (empty: the kernel's own
// table is laid). Its halves, unless the kernel's own too, all answer with
// one errno: a kernel without IPv6 (-EAFNOSUPPORT, -EOPNOTSUPP; a namespace
// with IPv6 disabled still takes the routes), one that refuses (-ENOBUFS)
// or one that takes them (0, though nothing is laid); and the check that
// follows gives every address the one answer of a connect to it (0:
// routed; else a negative errno). The look at the routes that lead past the
// halves is the kernel's, or fails with lookFailure. Deletes go to the
// kernel. Use only inside a namespace the test created.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netcontrol/NetworkSystem.h"

class Ipv6RefusalAnswers : public INetworkSystem {
public:
    // No answer (std::nullopt): the kernel's own halves and check.
    explicit Ipv6RefusalAnswers(std::optional<int> answer, int probe = -EHOSTUNREACH)
        : m_answer(answer), m_probe(probe) {}
    // The kernel's own halves and check; only the table is refused.
    static std::unique_ptr<Ipv6RefusalAnswers> WithoutTable() {
        return std::make_unique<Ipv6RefusalAnswers>(std::nullopt);
    }

    TunLookup LookUpOurTun(const std::string& c) override { return m_real->LookUpOurTun(c); }
    TunLookup LookUpLaidTun(const OurTun& t) override { return m_real->LookUpLaidTun(t); }
    bool SetTunAddress(const OurTun& t, Ipv4Address a, Ipv4Address m) override {
        return m_real->SetTunAddress(t, a, m);
    }
    void ClearTunAddresses(const OurTun& t) override { m_real->ClearTunAddresses(t); }
    bool SetTunGateway(const OurTun& t, Ipv4Address g, uint32_t m) override {
        return m_real->SetTunGateway(t, g, m);
    }
    GiveBackAnswer RemoveTunGateway(const OurTun& t) override { return m_real->RemoveTunGateway(t); }
    GiveBackAnswer TunGatewayLeft(const OurTun& t) override { return m_real->TunGatewayLeft(t); }
    bool SetInterfaceMetric(int i, uint32_t m) override { return m_real->SetInterfaceMetric(i, m); }
    bool SetLinkUp(int i, bool up) override { return m_real->SetLinkUp(i, up); }
    bool RenameTun(const OurTun& t, const std::string& c) override { return m_real->RenameTun(t, c); }
    dnsconfig::Way TunDnsWay(const OurTun& t) override { return m_real->TunDnsWay(t); }
    bool SetTunDns(const dnsconfig::Way& w, const std::vector<Ipv4Address>& s) override {
        return m_real->SetTunDns(w, s);
    }
    bool AddTunDns(const dnsconfig::Way& w, Ipv4Address s) override { return m_real->AddTunDns(w, s); }
    GiveBackAnswer TakeBackTunDns(const dnsconfig::Way& w, const TunLookup& t) override {
        return m_real->TakeBackTunDns(w, t);
    }
    void FlushDnsCache() override { m_real->FlushDnsCache(); }
    int AddRoute(const RouteValue& r) override { return m_real->AddRoute(r); }
    int AddRoutes(const std::vector<RouteValue>& r, std::vector<int>* out) override {
        return m_real->AddRoutes(r, out);
    }
    int DeleteRoute(const RouteValue& r, bool any) override { return m_real->DeleteRoute(r, any); }
    int DeleteRoutes(const std::vector<RouteValue>& r, bool any, std::vector<int>* out) override {
        return m_real->DeleteRoutes(r, any, out);
    }
    GiveBackAnswer DeleteRouteAtEveryMetric(const RouteValue& r) override {
        return m_real->DeleteRouteAtEveryMetric(r);
    }
    int AddUnreachableRoute6(const Ipv6Network& n) override {
        ++adds;
        return m_answer ? *m_answer : m_real->AddUnreachableRoute6(n);
    }
    int DeleteUnreachableRoute6(const Ipv6Network& n) override { return m_real->DeleteUnreachableRoute6(n); }
    int ProbeIpv6Route(const Ipv6Address& a) override {
        ++checks;
        return m_answer ? m_probe : m_real->ProbeIpv6Route(a);
    }
    bool LayIpv6RejectTable(std::string* failure, Ipv6TableLaid* laid) override {
        ++tables;
        if (tableFailure.empty()) return m_real->LayIpv6RejectTable(failure, laid);
        *failure = tableFailure;
        return false;
    }
    platform::Ipv6TableRemoval RemoveIpv6RejectTable(std::string* said) override {
        return m_real->RemoveIpv6RejectTable(said);
    }
    bool WatchIpv6RejectTable(std::function<void(const std::string&)> tell, std::string* failure) override {
        return m_real->WatchIpv6RejectTable(std::move(tell), failure);
    }
    void StopIpv6RejectTableWatch() override { m_real->StopIpv6RejectTableWatch(); }
    int LookAtIpv6RoutedOut(uint32_t tun, platform::Ipv6WaysOut* found) override {
        ++looks;
        return lookFailure != 0 ? lookFailure : m_real->LookAtIpv6RoutedOut(tun, found);
    }
    bool WatchIpv6RoutedOut(platform::Ipv6HalvesAnswer probed, std::function<void(const std::string&)> tell,
                            std::string* failure) override {
        return m_real->WatchIpv6RoutedOut(probed, std::move(tell), failure);
    }

    int adds = 0;         // how many IPv6 refusal adds were asked for
    int checks = 0;       // how many addresses were asked about afterwards
    int tables = 0;       // how many tables were asked for
    int looks = 0;        // how many looks at the routes that lead past the halves were asked for
    int lookFailure = 0;  // set: what such a look answers in place of the kernel's routes
    std::string tableFailure = "Could not process rule: Operation not supported";

private:
    std::optional<int> m_answer;
    int m_probe;
    std::unique_ptr<INetworkSystem> m_real = CreateNetworkSystem();
};
