// CCommandServerCatalogue: the command server's view of the real node
// catalogue (CNodeMgr) and the SSR subscription list.
//
// It holds no state of its own; both stores keep their own locks, so any
// thread may call it. Whoever sets up the command server owns one and hands
// it to CNSTAP::SetCatalogue for as long as commands may run.
#pragma once

#include "netcontrol/CommandServerHost.h"

class CCommandServerCatalogue : public ICommandServerCatalogue {
public:
    int AddNode(const CNodeDescription& description) override;
    std::vector<NodeEntry> GetNodes() const override;
    void AddSSRSubscription(const std::wstring& url, int frequency, const std::wstring& obfsParam) override;
};
