// CGiveBackRecord: what one connection has laid on the machine and not
// given back yet, by kind, and what the end of the process reads of every
// connection's record.
//
// A connect marks a kind laid before the step that lays it, so what a step
// left when it failed half-way is taken back too. A give-back step marks
// given back only what its answer says went (GiveBackAnswer.h): "given
// back" comes from the record, never from the step having run. What stays
// is named after the give-back's last line ("Not given back: ..."), by
// LeftAtEnd for the end, and the next start's repair gives it back.
//
// One record a controller, touched only under that controller's disconnect
// lock. The counts across every record and the step running now are
// atomics of the process, read without any lock: the end reads them while
// a give-back may hold every lock. A record that goes while a kind is still
// laid leaves it counted, as it stays on the machine.
#pragma once

#include <mutex>
#include <string>

#include "netcontrol/DnsConfig.h"
#include "netcontrol/GiveBackAnswer.h"
#include "netcontrol/NetworkSystem.h"

class CGiveBackRecord {
public:
    // What a connect lays on the machine; bits of one mask.
    enum Laid : unsigned {
        kLaidAddress = 1u << 0,     // the TUN's address, gateway route and metric
        kLaidResolver = 1u << 1,    // the TUN's DNS servers in the resolver file
        kLaidResolvectl = 1u << 2,  // the TUN's DNS servers on its link, through resolvectl
        kLaidRoutes = 1u << 3,
        kLaidIpv6 = 1u << 4,  // the refusal's routes and packet-filter table
        kLaidProxy = 1u << 5,
        kLaidSmartDns = 1u << 6,  // our resolver and what it wrote, until connected
    };

    CGiveBackRecord() = default;
    CGiveBackRecord(const CGiveBackRecord&) = delete;
    CGiveBackRecord& operator=(const CGiveBackRecord&) = delete;

    void MarkLaid(unsigned kinds);
    void MarkGivenBack(unsigned kinds);
    // The kinds given back when the answer says they went; else they stay.
    void MarkByAnswer(unsigned kinds, GiveBackAnswer answer);
    // Whether any of the kinds is marked laid.
    bool AnyLaid(unsigned kinds) const { return (m_laid & kinds) != 0; }
    // What stays, named for a line ("routes, the resolver file"); empty
    // when nothing.
    std::string Stays() const;

    // The TUN the connect laid on (its index and name; index 0: none), which
    // the give-back goes by, and the way it laid the TUN's DNS servers,
    // which the give-back takes whatever answers by then. Set by the
    // connect's steps; LaidTun is for any thread and never waits for the
    // disconnect lock (the link check asks it while a step runs).
    void SetLaidTun(const OurTun& tun);
    OurTun LaidTun() const;
    void SetDnsWay(const dnsconfig::Way& way);
    const dnsconfig::Way& DnsWay() const { return m_dnsWay; }

    // Names a machine step for the end's line while it runs (UnfinishedAtEnd);
    // `what` lives as long as the program (the names below).
    class Step {
    public:
        explicit Step(const char* what);
        ~Step();
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;
    };

    // What the connections of this process laid and have not given back
    // yet, named for a line ("routes, the resolver file"); empty when
    // nothing. Never waits: for the end that cannot wait for the give-back.
    static std::string LeftAtEnd();
    // The machine step running now under a disconnect lock, with the
    // helper programs that run for it ("the TUN's address and the resolver
    // file (resolvectl revert)"); empty when none. Never waits.
    static std::string UnfinishedAtEnd();

private:
    unsigned m_laid = 0;  // Laid bits
    dnsconfig::Way m_dnsWay;
    mutable std::mutex m_tunLock;
    OurTun m_laidTun;  // with m_tunLock
};

// The machine steps' names, for the end's line.
namespace machine_step {

inline constexpr char kRelay[] = "the relay";
inline constexpr char kSmartDns[] = "smart DNS";
inline constexpr char kAddress[] = "the TUN's address and DNS";
inline constexpr char kResolverFile[] = "the resolver file";
inline constexpr char kEngine[] = "the engine";
inline constexpr char kMetrics[] = "the TUN's metrics";
inline constexpr char kRoutesAndIpv6[] = "routes and the IPv6 refusal";
inline constexpr char kRoutes[] = "routes";
inline constexpr char kIpv6[] = "the IPv6 refusal";
inline constexpr char kProxy[] = "the system proxy";
inline constexpr char kDnsCache[] = "the DNS cache";

}  // namespace machine_step
