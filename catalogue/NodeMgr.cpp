/*
 * Keeps the live nodes in a vector behind one re-entrant named lock, and keeps removed nodes in a
 * second vector until the destructor frees both. Ids come from a counter that only grows, so an id
 * is never given twice. The add paths refuse a Shadowsocks node whose method is no cipher name,
 * then take an id and normalise the cipher, obfs and protocol names. Removal only moves a pointer
 * between the vectors. The current id is an atomic that the lookups match against live nodes only.
 */
#include "catalogue/NodeMgr.h"

#include <strings.h>

#include "catalogue/CipherRefusal.h"
#include "catalogue/ProxyLinks.h"
#include "foundation/TextHelpers.h"
#include "relay/ciphers/NameTables.h"

CNodeMgr::CNodeMgr() = default;

CNodeMgr::~CNodeMgr() {
    // Removal only moved these nodes, so this is where pointers held by other code stop being
    // valid.
    for (CNodeInfo* node : m_removedNodes) delete node;
    for (CNodeInfo* node : m_nodes) delete node;
}

// Linear search over live nodes only; the caller must hold m_lock. A removed node's id is not
// found here, so it can never become current again.
CNodeInfo* CNodeMgr::FindNodeLocked(int32_t id) const {
    for (CNodeInfo* node : m_nodes)
        if (node && node->id == id) return node;
    return nullptr;
}

CNodeInfo* CNodeMgr::GetCurrentNode() {
    CNamedLockGuard guard(m_lock);
    // Null when the current id is -1 or names a node that has since been removed.
    return FindNodeLocked(m_currentId.load());
}

void CNodeMgr::SetCurrentNode(CNodeInfo* node) {
    if (node) SetCurrentNodeId(node->id);
}

void CNodeMgr::SetCurrentNodeId(int32_t id) {
    CNamedLockGuard guard(m_lock);
    // Example: with live ids 0 and 2, a request for 1 or -1 leaves the current id as it was.
    if (!m_nodes.empty() && id != -1 && FindNodeLocked(id)) m_currentId.store(id);
}

int CNodeMgr::SelectFirstNode() {
    CNamedLockGuard guard(m_lock);
    if (m_nodes.empty()) return 0;
    m_currentId.store(m_nodes.front()->id);
    return 1;
}

bool CNodeMgr::NodeExists(int32_t id) {
    CNamedLockGuard guard(m_lock);
    return FindNodeLocked(id) != nullptr;
}

CNodeInfo* CNodeMgr::FindNode(int32_t id) {
    CNamedLockGuard guard(m_lock);
    return FindNodeLocked(id);
}

std::vector<CNodeInfo*> CNodeMgr::GetNodeList() {
    CNamedLockGuard guard(m_lock);
    return m_nodes;
}

size_t CNodeMgr::GetNodeCount() {
    CNamedLockGuard guard(m_lock);
    return m_nodes.size();
}

// takeId 0 peeks at the next id: two NextId(0) calls return the same id, and NextId(1) returns it
// and advances the counter.
int32_t CNodeMgr::NextId(int takeId) {
    CNamedLockGuard guard(m_lock);
    int32_t id = m_nextId;
    if (takeId) ++m_nextId;
    return id;
}

namespace {

// Every setting but the host, which the callers trim and compare first.
void CopyDescription(CNodeInfo* node, const CNodeDescription& d) {
    node->type = d.type;
    node->port = d.port;
    node->user = d.user;
    node->password = d.password;
    node->method = d.method;
    node->remarks = d.remarks;
    node->activeFlag = d.activeFlag;
    node->countryIndex = d.countryIndex;
    node->routeAddress = d.routeAddress;
    node->status = d.status;
    node->protocol = d.protocol;
    node->obfs = d.obfs;
    node->obfsParam = d.obfsParam;
    node->protocolParam = d.protocolParam;
    node->group = d.group;
    node->udpPort = d.udpPort;
    node->udpOverTcp = d.udpOverTcp;
}

}  // namespace

void CNodeMgr::NormaliseNames(CNodeInfo* node) {
    if (!IsCipherName(node->method)) node->method = "none";
    if (!IsObfsName(node->obfs)) node->obfs = "plain";
    if (!IsProtocolName(node->protocol)) node->protocol = "origin";
}

CNodeInfo* CNodeMgr::AddNode(int32_t source, const CNodeDescription& d) {
    CNamedLockGuard guard(m_lock);
    // Refused before NextId runs, so a refused description consumes no id.
    if (d.host.empty() || d.port == 0 || !CipherRefusal(d.type, d.method).empty()) return nullptr;
    auto* node = new CNodeInfo(NextId(1));
    std::string host = d.host;
    TrimString(host, " ");
    node->host = host;
    CopyDescription(node, d);
    node->source = source;
    NormaliseNames(node);
    m_nodes.push_back(node);
    return node;
}

CNodeInfo* CNodeMgr::AddNodeInfo(CNodeInfo* node) {
    if (!node) return nullptr;
    // Ownership passes in with the call, so a refused node is deleted here, and a null return
    // leaves the caller's pointer dangling.
    if (!CipherRefusal(node->type, node->method).empty()) {
        delete node;
        return nullptr;
    }
    CNamedLockGuard guard(m_lock);
    node->id = NextId(1);
    NormaliseNames(node);
    m_nodes.push_back(node);
    return node;
}

CNodeInfo* CNodeMgr::AddNodeFromLink(const std::string& link, std::string* refusal) {
    CNamedLockGuard guard(m_lock);
    // The lock is re-entrant, so AddNodeInfo taking it again inside this guard nests rather than
    // blocking.
    return AddNodeInfo(ParseProxyLink(link, refusal));
}

CNodeInfo* CNodeMgr::UpdateNode(int32_t id, const CNodeDescription& d) {
    CNamedLockGuard guard(m_lock);
    CNodeInfo* node = FindNodeLocked(id);
    if (!node) return nullptr;
    std::string host = d.host;
    TrimString(host, " ");
    {
        // The settings are rewritten while the value returned by LockSettings is held; the inner
        // block ends that hold.
        auto settings = node->LockSettings();
        if (!host.empty()) {
            // Hosts are compared ignoring case. Only a really different host clears the cached
            // host data and the resolved address, so ResolveNodeInfo resolves the new host.
            if (strcasecmp(host.c_str(), node->host.c_str()) != 0) {
                node->hostInfo1.clear();
                node->hostInfo2.clear();
                node->resolvedAddress.clear();
            }
            node->host = host;
        }
        CopyDescription(node, d);
        // Zeroing the latency also makes ResolveNodeInfo ping the changed node again.
        ResetNodeTraffic(node);
    }
    return node;
}

bool CNodeMgr::RemoveNode(int32_t id) {
    CNamedLockGuard guard(m_lock);
    for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it) {
        if (*it && (*it)->id == id) {
            // The current id may now name a node that is no longer live; ValidateCurrentNode or
            // GetCurrentNode (which returns null) reflect that.
            m_removedNodes.push_back(*it);
            m_nodes.erase(it);
            return true;
        }
    }
    return false;
}

void CNodeMgr::RemoveNodes(int serviceOnly) {
    CNamedLockGuard guard(m_lock);
    for (auto it = m_nodes.begin(); it != m_nodes.end();) {
        CNodeInfo* node = *it;
        // Null entries always stay; with serviceOnly, so do the nodes that are not from the
        // service.
        if (!node || (serviceOnly && !node->IsFromService())) {
            ++it;
            continue;
        }
        m_removedNodes.push_back(node);
        it = m_nodes.erase(it);
    }
    // The current id is cleared only when no node is left. Under serviceOnly a removed current
    // node keeps its id until ValidateCurrentNode runs.
    if (m_nodes.empty()) m_currentId.store(-1);
}

void CNodeMgr::ValidateCurrentNode() {
    CNamedLockGuard guard(m_lock);
    if (!FindNodeLocked(m_currentId.load())) m_currentId.store(-1);
}

CNodeInfo* CNodeMgr::ResetNodeTraffic(CNodeInfo* node) {
    node->sentBytes.store(0.0);
    node->receivedBytes.store(0.0);
    for (auto& word : node->trafficSpare) word.store(0);
    node->latencyMs.store(0);
    node->latencyExtra.store(0);
    return node;
}

void CNodeMgr::ResetAllTraffic() {
    CNamedLockGuard guard(m_lock);
    for (CNodeInfo* node : m_nodes)
        if (node) ResetNodeTraffic(node);
}

int64_t CNodeMgr::GetTotalTraffic() {
    CNamedLockGuard guard(m_lock);
    int64_t total = 0;
    for (CNodeInfo* node : m_nodes) {
        if (!node) continue;
        // The counters are doubles, and each sum is truncated back to an integer. Example: a total
        // of 10 plus 2.7 sent bytes gives 12.
        total = static_cast<int64_t>(static_cast<double>(total) + node->sentBytes.load());
        total = static_cast<int64_t>(static_cast<double>(total) + node->receivedBytes.load());
    }
    return total;
}

void CNodeMgr::ShowTotalTraffic(std::wstring& out) {
    int64_t total = GetTotalTraffic();
    // A negative sum is shown as zero.
    if (total < 0) total = 0;
    // The displayed figure is one and a half times what was counted.
    auto shown = static_cast<int64_t>(static_cast<double>(total) * 1.5);
    wchar_t buffer[100];
    FormatByteSize(shown, buffer, 100);
    out = buffer;
}
