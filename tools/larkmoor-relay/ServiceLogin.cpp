#include "ServiceLogin.h"

#include <cstdio>
#include <iostream>
#include <vector>

#include "catalogue/AgentQelAPI.h"
#include "catalogue/NodeMgr.h"
#include "foundation/TextHelpers.h"

CNodeInfo* LoginAndTakeFirstNode(const std::string& email) {
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    CAgentQelAPI* agent = CAgentQelAPI::GetInstance();
    agent->SetAccount(Utf8ToWideString(email), Utf8ToWideString(password));
    if (!agent->GetProxyList()) {
        std::fprintf(stderr, "larkmoor-relay: Login failed: %s\n", agent->GetLastErrorText().c_str());
        return nullptr;
    }
    std::vector<CNodeInfo*> nodes = CNodeMgr::GetInstance()->GetNodeList();
    if (nodes.empty()) {
        std::fprintf(stderr, "larkmoor-relay: You have not purchased any packages yet.\n");
        return nullptr;
    }
    return nodes.front();
}
