/*
 * Implements --login. It reads one line of password from standard input and hands the email and
 * password to the service agent singleton. When the node list is fetched, it returns the first
 * node that the node manager then holds. Each failure prints one line to stderr and yields null.
 */
#include "ServiceLogin.h"

#include <cstdio>
#include <iostream>
#include <vector>

#include "catalogue/AgentQelAPI.h"
#include "catalogue/NodeMgr.h"
#include "foundation/TextHelpers.h"
#include "platform/text/TerminalText.h"

CNodeInfo* LoginAndTakeFirstNode(const std::string& email) {
    std::string password;
    std::getline(std::cin, password);
    // A trailing carriage return from a CRLF line is dropped so that it does not become part of
    // the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    CAgentQelAPI* agent = CAgentQelAPI::GetInstance();
    agent->SetAccount(Utf8ToWideString(email), Utf8ToWideString(password));
    if (!agent->GetProxyList()) {
        // The service's own words: shown, never acted on by the terminal.
        platform::WriteTerminalLine(stderr, "larkmoor-relay: Login failed: " + agent->GetLastErrorText());
        return nullptr;
    }
    std::vector<CNodeInfo*> nodes = CNodeMgr::GetInstance()->GetNodeList();
    if (nodes.empty()) {
        platform::PrintTerminalLine(stderr, "larkmoor-relay: You have not purchased any packages yet.");
        return nullptr;
    }
    return nodes.front();
}
