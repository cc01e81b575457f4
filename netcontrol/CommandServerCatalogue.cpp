/*
 * Forwards the command server's catalogue calls to CNodeMgr and the free AddSSRSubscription
 * function, turning each node into a NodeEntry.
 */
#include "netcontrol/CommandServerCatalogue.h"

#include "catalogue/NodeMgr.h"
#include "catalogue/SSRSubscriptions.h"

int CCommandServerCatalogue::AddNode(const CNodeDescription& description) {
    // Source 0 marks the node as locally made; a null result from CNodeMgr becomes -1.
    CNodeInfo* node = CNodeMgr::GetInstance()->AddNode(0, description);
    return node ? node->id : -1;
}

std::vector<ICommandServerCatalogue::NodeEntry> CCommandServerCatalogue::GetNodes() const {
    std::vector<NodeEntry> entries;
    // The latency is loaded once per node.
    for (const CNodeInfo* node : CNodeMgr::GetInstance()->GetNodeList())
        entries.push_back({node->id, node->host, int(node->latencyMs.load()), node->remarks});
    return entries;
}

void CCommandServerCatalogue::AddSSRSubscription(const std::wstring& url, int frequency,
                                                 const std::wstring& obfsParam) {
    ::AddSSRSubscription(url, frequency, obfsParam, nullptr);
}
