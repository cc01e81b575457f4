// The service's replies as a hostile service could send them: the first
// byte picks the parser (the login form's node list, or the command form's
// token, product and node-list replies), the rest is the reply body. Nodes
// the login adds go to a node manager that is emptied after every input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogue/AgentDownloadProxy.h"
#include "catalogue/AgentQelAPI.h"
#include "catalogue/NodeMgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            CAgentQelAPI::GetInstance()->ParseProxyList(reply);
            break;
        case 1:
            CAgentQelAPI::GetInstance()->ParseToken(reply);
            break;
        case 2:
            CAgentQelAPI::GetInstance()->ParseProduct(reply);
            break;
        case 3:
            CAgentDownloadProxy::GetInstance()->ParseProxyList(reply);
            break;
        case 4:
            CAgentDownloadProxy::GetInstance()->ParseToken(reply);
            break;
        default:
            CAgentDownloadProxy::GetInstance()->ParseProduct(reply);
            break;
    }
    // The agents' lists only grow: start every input from nothing.
    CAgentQelAPI::DestroyInstance();
    CAgentDownloadProxy::DestroyInstance();
    CNodeMgr::DestroyInstance();
    return 0;
}
