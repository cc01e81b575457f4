#pragma once
// CNodeInfo: the in-memory record of one proxy node.
//
// Created with new and owned by the node manager, which never frees a node
// while it lives, so raw pointers held by the relay stay valid. The relay's
// threads add to the traffic totals, the counters and the speed meter while
// the interface thread reads them; those fields are atomics (the two double
// totals are added by an atomic read-modify-write), so no count is lost and
// no value tears.
//
// The settings (the fields that CNodeDescription carries, plus
// resolvedAddress, hostInfo1 and hostInfo2) are edited by the interface
// while connections and testers read them, so one lock per node guards them.
// Code that may run beside an edit takes its own copy with GetSettings() and
// reads only that; writers hold LockSettings(). type, port and status are
// atomics as well so that a cheap single check (IsShadowsocks, ...) needs no
// lock. Code that owns a node no other thread can see yet (a parser, a test)
// may touch the fields directly.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "node/NodeDescription.h"
#include "node/ProxyTypes.h"
#include "node/SpeedAnalytics.h"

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

    // A consistent copy of the settings, taken under the settings lock;
    // connectAddress (may be null) receives GetConnectAddress() of the same
    // moment.
    CNodeDescription GetSettings(std::string* connectAddress = nullptr) const;
    // Held by every writer of a settings field once other threads can see
    // the node.
    std::unique_lock<std::mutex> LockSettings() const { return std::unique_lock<std::mutex>(m_settingsLock); }

    // resolvedAddress when it is set, else host.
    std::string GetConnectAddress() const;
    std::string GetResolvedAddress() const;
    void SetResolvedAddress(const std::string& address);

    bool IsShadowsocks() const { return type == kNodeShadowsocks; }
    bool IsHttp() const { return type == kNodeHttp; }
    bool IsSocks4() const { return type == kNodeSocks4; }
    bool IsSocks5() const { return type == kNodeSocks5; }
    bool IsUnderMaintenance() const { return status == 0; }
    bool IsFromService() const { return source >= 1 && source <= 3; }
    // "SR", "HTTP", "S4", "S5" or "N/A".
    void GetTypeLabel(std::string& out) const;
    // Whether a look-up of the node's latency and country is under way.
    enum LookupState : int32_t { kLookupIdle = 0, kLookupRunning = 1 };
    void SetLookupState(LookupState value) { lookupState.store(value); }
    LookupState GetLookupState() const { return lookupState.load(); }

    std::atomic<LookupState> lookupState{kLookupIdle};
    int32_t id = 0;
    std::atomic<int32_t> type{kNodeSocks5};
    std::string host;
    std::atomic<uint16_t> port{0};
    std::string user;
    std::string password;
    std::string method;
    std::string remarks;
    std::string spareText;
    uint8_t activeFlag = 1;
    std::atomic<uint32_t> latencyMs{0};  // ICMP or connect time; 0 = not measured
    std::atomic<uint32_t> latencyExtra{0};
    std::atomic<double> sentBytes{0.0};
    std::atomic<double> receivedBytes{0.0};
    std::atomic<uint32_t> trafficSpare[3] = {0, 0, 0};
    std::atomic<int32_t> status{-1};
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

private:
    friend class CNodeMgr;              // UpdateNode clears the address inside its locked edit
    std::string resolvedAddress;        // guarded by m_settingsLock
    mutable std::mutex m_settingsLock;  // guards every settings field
};
