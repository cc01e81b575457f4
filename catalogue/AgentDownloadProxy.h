#pragma once
// CAgentDownloadProxy: the agent of the API's command form ("login",
// "getclientinfo", "getproduct", "allproxylist"), each request carrying the
// deployment's access token, the account and, after a login, its token.
// Replies use an "errcode" envelope. Nothing in the program calls it yet;
// the main window creates it through GetInstance and deletes it with
// DestroyInstance. products and entries only grow.
#include <list>
#include <string>

#include "catalogue/HTTPSkelder.h"
#include "catalogue/ProxyListEntry.h"
#include "foundation/Singleton.h"

class CAgentDownloadProxy : public CHTTPSkelder, public CSingleton<CAgentDownloadProxy> {
public:
    static constexpr int kProductInfoCount = 39;

    ~CAgentDownloadProxy() override = default;

    bool Login() override { return CommandLogin(); }
    bool GetClientInfo() override { return CommandGetClientInfo(); }
    bool GetProduct() override { return CommandGetProduct(); }
    bool GetProxyList() override { return CommandGetProxyList(); }
    bool ParseToken(const std::string& reply) override { return ParseTokenReply(reply); }
    // "proxylist": an array of arrays of node objects.
    bool ParseProxyList(const std::string& reply) override;
    // The whole reply is JSON; "errcode" 0 is success.
    bool ParseResponse(const std::string& reply, Json::Value& root) override;
    bool ParseProduct(const std::string& reply) override { return ParseProductReply(reply, products); }

    std::string productInfo[kProductInfoCount];
    std::list<CProxyListEntry> entries;
    std::list<CProductInfo> products;

private:
    friend class CSingleton<CAgentDownloadProxy>;
    CAgentDownloadProxy() = default;
};
