// IConnectionSystem: every outside effect of the connection controller that
// is neither a route nor a catalogue record: the packet engine, the relay's
// switches, the node testers, the system commands, adapter discovery, smart
// DNS, the HTTP front, events and the clock. CConnectionSystem does the
// real thing; tests replace single operations by deriving from it.
//
// Calls come from the controller's worker thread (and, for Pause's wake-up,
// from the thread that cancels).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "netcontrol/GiveBackAnswer.h"
#include "netcontrol/Ipv4Address.h"
#include "netcontrol/SystemCommands.h"

class CNodeInfo;

// A node test through the node: the TCP test (udp 0), the UDP relay test
// (udp 1) and a fetch of a URL's body. Owned by one connect attempt.
class INodeTester {
public:
    virtual ~INodeTester() = default;
    virtual int Test(CNodeInfo* node, int udp) = 0;
    virtual int TestUrl(CNodeInfo* node, const std::wstring& url, std::string& text) = 0;
};

// A stop request that a waiting worker sees at once.
class CCancelFlag {
public:
    void Set();
    void Reset();
    bool IsSet() const { return m_set.load(); }
    // Waits up to ms; true when the flag is set.
    bool WaitFor(uint32_t ms);

private:
    std::atomic<bool> m_set{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

class IConnectionSystem {
public:
    virtual ~IConnectionSystem() = default;

    // Packet engine. udpgwPort 0: no udpgw server; else the relay is given
    // the engine's udpgw packet limit once it runs.
    virtual int StartEngine(const std::wstring& tapName, int socksPort, int udpgwPort) = 0;
    virtual void StopEngine() = 0;

    // Relay.
    virtual void RelayEnable() = 0;
    virtual void RelayDisable() = 0;
    virtual void RelaySetCurrentNode(CNodeInfo* node) = 0;
    virtual void RelayClearBypassRoutes() = 0;
    // A fresh shared SSR client id for the next connection.
    virtual void RenewAuthData() = 0;

    // The tester for the node's type; null for a type without one (HTTP).
    virtual std::unique_ptr<INodeTester> CreateTester(CNodeInfo* node) = 0;

    // System commands and discovery (results as their own declarations say
    // in SystemCommands.h): the TUN laid on, the way DNS is laid on it, and
    // what a give-back gave back of them (parts not gone stay).
    virtual std::optional<OurTun> SetTapAddress(const std::wstring& name, int gatewayMetric,
                                                Ipv4Address address, Ipv4Address mask,
                                                Ipv4Address gateway) = 0;
    virtual dnsconfig::Way ChooseDnsWay(const OurTun& tun) = 0;
    virtual void SetDnsServers(const dnsconfig::Way& way, const std::wstring& primary,
                               const std::wstring& secondary) = 0;
    virtual GiveBackAnswer GiveBackResolverFile() = 0;
    virtual TapAddressReset ResetTapAddress(const OurTun& laid, const dnsconfig::Way& way) = 0;
    virtual void SetInterfaceMetrics(const std::wstring& name, int metric) = 0;
    virtual void FlushDnsCache() = 0;
    virtual void InstallTapDriver(const std::wstring& programFolder) = 0;
    virtual void RemoveTapDriver(const std::wstring& programFolder) = 0;
    // Discovery into the settings; the number of TAP adapters found.
    virtual int DetectNetworkConfiguration() = 0;
    // The adapter's first address; empty when it is not found.
    virtual std::wstring FindAdapterAddress(const std::wstring& guid) = 0;

    // False with *why saying what is at fault (a missing template, ...).
    virtual bool StartSmartDns(std::string* why) = 0;
    // Ends the resolver and removes what its start wrote; kStays when a
    // resolver of ours still runs.
    virtual GiveBackAnswer StopSmartDns() = 0;
    virtual int IsHttpFrontStarted() = 0;
    virtual void ChangeSystemProxy(int skipDomestic) = 0;
    // kStays when the desktop's proxy settings could not all be put back.
    virtual GiveBackAnswer RemoveSystemProxy() = 0;
    virtual void FireEvent(int eventType) = 0;

    // Milliseconds of a monotonic clock, and a pause that a set flag ends
    // early (true then).
    virtual uint32_t TickCount() = 0;
    virtual bool Pause(uint32_t ms, CCancelFlag& cancel) = 0;
};

class CConnectionSystem : public IConnectionSystem {
public:
    int StartEngine(const std::wstring& tapName, int socksPort, int udpgwPort) override;
    void StopEngine() override;
    void RelayEnable() override;
    void RelayDisable() override;
    void RelaySetCurrentNode(CNodeInfo* node) override;
    void RelayClearBypassRoutes() override;
    void RenewAuthData() override;
    std::unique_ptr<INodeTester> CreateTester(CNodeInfo* node) override;
    std::optional<OurTun> SetTapAddress(const std::wstring& name, int gatewayMetric, Ipv4Address address,
                                        Ipv4Address mask, Ipv4Address gateway) override;
    dnsconfig::Way ChooseDnsWay(const OurTun& tun) override;
    void SetDnsServers(const dnsconfig::Way& way, const std::wstring& primary,
                       const std::wstring& secondary) override;
    GiveBackAnswer GiveBackResolverFile() override;
    TapAddressReset ResetTapAddress(const OurTun& laid, const dnsconfig::Way& way) override;
    void SetInterfaceMetrics(const std::wstring& name, int metric) override;
    void FlushDnsCache() override;
    void InstallTapDriver(const std::wstring& programFolder) override;
    void RemoveTapDriver(const std::wstring& programFolder) override;
    int DetectNetworkConfiguration() override;
    std::wstring FindAdapterAddress(const std::wstring& guid) override;
    bool StartSmartDns(std::string* why) override;
    GiveBackAnswer StopSmartDns() override;
    int IsHttpFrontStarted() override;
    void ChangeSystemProxy(int skipDomestic) override;
    GiveBackAnswer RemoveSystemProxy() override;
    void FireEvent(int eventType) override;
    uint32_t TickCount() override;
    bool Pause(uint32_t ms, CCancelFlag& cancel) override;
};
