/*
 * Builds a node from a description and guards the resolved address with m_addressLock, so resolver
 * and connection threads always see it whole.
 */
#include "catalogue/node/NodeInfo.h"

CNodeInfo::CNodeInfo(const CNodeDescription& d)
    : type(d.type), host(d.host), port(d.port), user(d.user), password(d.password),
      method(d.method), remarks(d.remarks), activeFlag(d.activeFlag), status(d.status),
      routeAddress(d.routeAddress), protocol(d.protocol), obfs(d.obfs),
      obfsParam(d.obfsParam), protocolParam(d.protocolParam), group(d.group),
      udpPort(d.udpPort), udpOverTcp(d.udpOverTcp) {
    // Fields outside the description start fixed here: lastTestResult is 0 rather than the member
    // default of -1, and source is 0.
    countryIndex.store(d.countryIndex);
    lastTestResult.store(0);
    source = 0;
}

std::string CNodeInfo::GetResolvedAddress() const {
    std::lock_guard<std::mutex> hold(m_addressLock);
    return resolvedAddress;
}

void CNodeInfo::SetResolvedAddress(const std::string& address) {
    std::lock_guard<std::mutex> hold(m_addressLock);
    resolvedAddress = address;
}

// The read and the choice happen under one hold of the lock, so the result is either the full
// resolved address or the host, never a mix.
std::string CNodeInfo::GetConnectAddress() const {
    std::lock_guard<std::mutex> hold(m_addressLock);
    return resolvedAddress.empty() ? host : resolvedAddress;
}

// Uses the same type codes as IsShadowsocks, IsHttp, IsSocks4 and IsSocks5.
void CNodeInfo::GetTypeLabel(std::string& out) const {
    switch (type) {
    case 6: out = "SR"; break;
    case 3: out = "HTTP"; break;
    case 4: out = "S4"; break;
    case 5: out = "S5"; break;
    default: out = "N/A"; break;
    }
}
