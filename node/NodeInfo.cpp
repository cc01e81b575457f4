/*
 * Builds a node from plain settings and gives them back out as one consistent copy. GetSettings
 * and the address accessors all hold the node's settings lock, so a reader never sees a host, port
 * or resolved address from two different edits. The type label reads only the atomic type and
 * needs no lock.
 */
#include "node/NodeInfo.h"

CNodeInfo::CNodeInfo(const CNodeDescription& d)
    : type(d.type),
      host(d.host),
      port(d.port),
      user(d.user),
      password(d.password),
      method(d.method),
      remarks(d.remarks),
      activeFlag(d.activeFlag),
      status(d.status),
      routeAddress(d.routeAddress),
      protocol(d.protocol),
      obfs(d.obfs),
      obfsParam(d.obfsParam),
      protocolParam(d.protocolParam),
      group(d.group),
      udpPort(d.udpPort),
      udpOverTcp(d.udpOverTcp) {
    // countryIndex is an atomic, so it is stored in the body. lastTestResult starts at 0 here,
    // while the other constructors leave it at the field's -1.
    countryIndex.store(d.countryIndex);
    lastTestResult.store(0);
    source = 0;
}

CNodeDescription CNodeInfo::GetSettings(std::string* connectAddress) const {
    std::lock_guard<std::mutex> hold(m_settingsLock);
    if (connectAddress) *connectAddress = resolvedAddress.empty() ? host : resolvedAddress;
    CNodeDescription d;
    // The atomics are loaded inside the lock as well, since writers change them while holding
    // LockSettings.
    d.type = type.load();
    d.host = host;
    d.port = port.load();
    d.user = user;
    d.password = password;
    d.method = method;
    d.remarks = remarks;
    d.status = status.load();
    d.countryIndex = countryIndex.load();
    d.routeAddress = routeAddress;
    d.activeFlag = activeFlag;
    d.protocol = protocol;
    d.obfs = obfs;
    d.obfsParam = obfsParam;
    d.protocolParam = protocolParam;
    d.group = group;
    d.udpPort = udpPort;
    d.udpOverTcp = udpOverTcp;
    return d;
}

std::string CNodeInfo::GetResolvedAddress() const {
    std::lock_guard<std::mutex> hold(m_settingsLock);
    return resolvedAddress;
}

void CNodeInfo::SetResolvedAddress(const std::string& address) {
    std::lock_guard<std::mutex> hold(m_settingsLock);
    resolvedAddress = address;
}

std::string CNodeInfo::GetConnectAddress() const {
    std::lock_guard<std::mutex> hold(m_settingsLock);
    return resolvedAddress.empty() ? host : resolvedAddress;
}

void CNodeInfo::GetTypeLabel(std::string& out) const {
    // The type is loaded once. A code the switch does not name, such as 7, gives "N/A".
    switch (type.load()) {
        case kNodeShadowsocks:
            out = "SR";
            break;
        case kNodeHttp:
            out = "HTTP";
            break;
        case kNodeSocks4:
            out = "S4";
            break;
        case kNodeSocks5:
            out = "S5";
            break;
        default:
            out = "N/A";
            break;
    }
}
