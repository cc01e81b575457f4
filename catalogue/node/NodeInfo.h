#pragma once
// CNodeInfo: the in-memory record of one proxy node.
//
// Created with new and owned by the node manager, which never frees a node
// while it lives, so raw pointers held by the relay stay valid. The relay's
// threads add to the traffic totals, the counters and the speed meter while
// the interface thread reads them; those fields are atomics (the two double
// totals are added by an atomic read-modify-write), so no count is lost and
// no value tears. The record takes no lock of its own except around
// resolvedAddress, which a resolver thread rewrites while connection threads
// read it. Settings strings (host, user, ...) are written only by the node
// manager while no connection uses the node.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "catalogue/node/NodeDescription.h"
#include "catalogue/node/SpeedAnalytics.h"

class CNodeInfo : public CSpeedAnalytics {
public:
    CNodeInfo() = default;
    explicit CNodeInfo(int32_t nodeId) : id(nodeId) {}
    explicit CNodeInfo(const CNodeDescription& d);
    ~CNodeInfo() override = default;

    void AddSentBytes(uint32_t count) {
        if (count) sentBytes.fetch_add(static_cast<double>(count), std::memory_order_relaxed);
    }
    void AddReceivedBytes(uint32_t count) {
        if (count) receivedBytes.fetch_add(static_cast<double>(count), std::memory_order_relaxed);
    }

    // resolvedAddress when it is set, else host.
    std::string GetConnectAddress() const;
    std::string GetResolvedAddress() const;
    void SetResolvedAddress(const std::string& address);

    bool IsShadowsocks() const { return type == 6; }
    bool IsHttp() const { return type == 3; }
    bool IsSocks4() const { return type == 4; }
    bool IsSocks5() const { return type == 5; }
    bool IsUnderMaintenance() const { return status == 0; }
    bool IsFromService() const { return source >= 1 && source <= 3; }
    // "SR", "HTTP", "S4", "S5" or "N/A".
    void GetTypeLabel(std::string& out) const;
    void SetLookupState(int32_t value) { lookupState.store(value); }
    int32_t GetLookupState() const { return lookupState.load(); }

    std::atomic<int32_t> lookupState{0};
    int32_t id = 0;
    int32_t type = 5;
    std::string host;
private:
    std::string resolvedAddress;        // guarded by m_addressLock
    mutable std::mutex m_addressLock;
public:
    uint16_t port = 0;
    std::string user;
    std::string password;
    std::string method;
    std::string remarks;
    std::string spareText;
    uint8_t activeFlag = 1;
    std::atomic<uint32_t> latencyMs{0};  // ICMP or connect time; 0 = not measured
    uint32_t latencyExtra = 0;
    std::atomic<double> sentBytes{0.0};
    std::atomic<double> receivedBytes{0.0};
    uint32_t trafficSpare[3] = {0, 0, 0};
    int32_t status = -1;
    uint32_t spareWords[2] = {0, 0};
    std::string hostInfo1;
    std::string hostInfo2;
    int32_t source = 0;
    std::atomic<int32_t> testsRunning{0};
    std::atomic<int32_t> lastTestResult{-1};
    std::atomic<int32_t> countryIndex{-1};
    std::string routeAddress;
    int64_t trafficRemaining = 0;
    std::string protocol;
    std::string obfs;
    std::string obfsParam;
    std::string protocolParam;
    std::string group;
    uint16_t udpPort = 0;
    uint8_t udpOverTcp = 0;

    // Upstream connect bookkeeping of the relay, updated from many threads.
    std::atomic<int32_t> connectAttempts{0};
    std::atomic<int32_t> connectFailures{0};
};
