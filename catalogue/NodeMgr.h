#pragma once
// CNodeMgr: the process-wide catalogue of nodes and the id of the current one.
//
// The manager owns every node it ever held. A removed node moves to a second
// list and is freed only with the manager, so raw node pointers handed to the
// relay, the testers and the dialogs stay valid until then. One re-entrant
// lock guards both lists and the id counter; currentId is atomic. Every
// operation may be called from any thread. GetNodeList returns a copy taken
// under the lock, never the live vector.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/NamedLock.h"
#include "foundation/Singleton.h"
#include "node/NodeDescription.h"
#include "node/NodeInfo.h"

class CNodeMgr : public CSingleton<CNodeMgr> {
public:
    CNodeMgr();
    ~CNodeMgr() override;

    int32_t GetCurrentNodeId() const { return m_currentId.load(); }
    CNodeInfo* GetCurrentNode();
    void SetCurrentNode(CNodeInfo* node);
    // Only the id of a live node is taken; anything else changes nothing.
    void SetCurrentNodeId(int32_t id);
    void ClearCurrentNode() { m_currentId.store(-1); }
    // 0 when there is no node, else the first node becomes current.
    int SelectFirstNode();
    bool NodeExists(int32_t id);
    CNodeInfo* FindNode(int32_t id);
    std::vector<CNodeInfo*> GetNodeList();
    size_t GetNodeCount();
    // The next id; takeId non-zero consumes it.
    int32_t NextId(int takeId);

    // Builds and appends a node; null for an empty host or port 0, or a
    // Shadowsocks node whose method is no cipher name (CipherRefusal.h); no
    // id is taken then.
    CNodeInfo* AddNode(int32_t source, const CNodeDescription& description);
    // Takes over a built node: gives it the next id, normalises its names.
    // A Shadowsocks node whose method is no cipher name is deleted; null.
    CNodeInfo* AddNodeInfo(CNodeInfo* node);
    // Parses an ss, ssr or vrel link and adds its node; null when refused
    // (`refusal` as ParseProxyLink gives it).
    CNodeInfo* AddNodeFromLink(const std::string& link, std::string* refusal = nullptr);
    // Overwrites a live node's settings and clears its traffic; the names
    // are stored as given. Null when no live node has the id.
    CNodeInfo* UpdateNode(int32_t id, const CNodeDescription& description);
    // Moves the node to the removed list; currentId is left as it is.
    bool RemoveNode(int32_t id);
    // serviceOnly: only nodes of the service's list go.
    void RemoveNodes(int serviceOnly);
    void ValidateCurrentNode();
    static CNodeInfo* ResetNodeTraffic(CNodeInfo* node);
    void ResetAllTraffic();
    int64_t GetTotalTraffic();
    // One and a half times the counted total, as a byte-size text.
    void ShowTotalTraffic(std::wstring& out);

private:
    static void NormaliseNames(CNodeInfo* node);
    CNodeInfo* FindNodeLocked(int32_t id) const;

    mutable CNamedLock m_lock{L"Unspecific"};
    std::vector<CNodeInfo*> m_nodes;         // live nodes in the order added
    std::vector<CNodeInfo*> m_removedNodes;  // kept until the manager goes
    int32_t m_nextId = 0;
    std::atomic<int32_t> m_currentId{-1};
};
