#pragma once
// CAgentQelAPI: the service agent of the login window. GetProxyList posts
// the account's e-mail address and password ("email", "passwd"), checks
// the reply's envelope and adds every listed server of the account to the
// node manager as a Shadowsocks node with the envelope's account-wide port
// and password. The command-form requests of CHTTPSkelder are carried too.
//
// A process-wide singleton that is never deleted; it keeps its account,
// lastError and productInfo across logins (productInfo of an earlier
// account is dropped when SetAccount names another user).
#include <list>
#include <string>

#include "catalogue/HTTPSkelder.h"
#include "catalogue/ProxyListEntry.h"
#include "foundation/Singleton.h"

class CAgentQelAPI : public CHTTPSkelder, public CSingleton<CAgentQelAPI> {
public:
    static constexpr int kProductInfoCount = 41;
    static constexpr int kSsPassword = 17;  // "sspass" of the latest envelope
    static constexpr int kServerPort = 22;  // "port" of the latest envelope

    ~CAgentQelAPI() override = default;

    bool Login() override { return CommandLogin(); }
    bool GetClientInfo() override { return CommandGetClientInfo(); }
    bool GetProduct() override { return CommandGetProduct(); }
    // The login: true when a 200 reply passed ParseProxyList.
    bool GetProxyList() override;
    bool ParseToken(const std::string& reply) override { return ParseTokenReply(reply); }
    bool ParseProxyList(const std::string& reply) override;
    // Drops the reply's first three bytes (the service sends a byte-order
    // mark), parses the rest and needs "ret" exactly "ok".
    bool ParseResponse(const std::string& reply, Json::Value& root) override;
    bool ParseProduct(const std::string& reply) override { return ParseProductReply(reply, products); }

    std::string productInfo[kProductInfoCount];
    std::list<CProxyListEntry> entries;
    std::list<CProductInfo> products;

protected:
    void OnAccountChanged() override;

private:
    friend class CSingleton<CAgentQelAPI>;
    CAgentQelAPI() = default;
};
