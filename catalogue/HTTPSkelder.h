#pragma once
// CHTTPSkelder: the common base of the two agents of the service's web API
// (CAgentQelAPI, the login form; CAgentDownloadProxy, the command form).
//
// Every request is an HTTP POST of a URL-encoded form to
// <service_api_base>/win-client.php, tried up to four times while no HTTP
// reply comes back; an HTTP status is never retried. Each request clears
// lastError first, so the text always belongs to the latest request.
//
// One request at a time, on one thread. Abort() is the exception: any
// thread may call it; it ends the request under way and every later one
// (between attempts too) with false until ResetAbort(). The account's
// password is never logged.
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/ProductInfo.h"
#include "foundation/HTTPClient.h"
#include "foundation/json/Value.h"

class CNodeInfo;

class CHTTPSkelder {
public:
    CHTTPSkelder();
    CHTTPSkelder(const CHTTPSkelder&) = delete;
    CHTTPSkelder& operator=(const CHTTPSkelder&) = delete;
    virtual ~CHTTPSkelder();

    // The base's requests do nothing and succeed; the agents override them.
    virtual bool Login();
    virtual bool IsReady();
    virtual bool GetClientInfo();
    virtual bool GetProduct();
    virtual bool GetProxyList();
    virtual bool ParseToken(const std::string& reply) = 0;
    virtual bool ParseProxyList(const std::string& reply) = 0;
    // The envelope check of the agent: true hands back the parsed object.
    virtual bool ParseResponse(const std::string& reply, Json::Value& root) = 0;
    virtual bool ParseProduct(const std::string& reply) = 0;

    // Stores the account as UTF-8. Another user name than before drops
    // what the agent kept of the earlier account.
    void SetAccount(const std::wstring& user, const std::wstring& pass);
    // lastError, or (when that is empty) the HTTP client's error text, which
    // is then kept as lastError.
    std::string GetLastErrorText();

    void Abort() { http.Abort(); }
    void ResetAbort() { http.ResetAbort(); }

    int32_t loggedIn = 0;
    int32_t retriesLeft = 4;
    std::string userName;
    std::string password;
    std::string lastError;
    uint32_t token = 0;
    CHTTPClient http;  // one per agent, reused for every request

protected:
    using Parser = std::function<bool(const std::string& reply)>;
    using FormFields = std::vector<std::pair<std::string, std::string>>;

    // Hook of SetAccount for a changed user name.
    virtual void OnAccountChanged() {}

    // The request loop: posts the fields, returns `parse` of a 200 reply;
    // another status sets "Login retrun: %d" when statusSetsError.
    bool PostRequest(const FormFields& fields, bool statusSetsError, const Parser& parse);

    // The command form, shared by both agents.
    bool CommandLogin();
    bool CommandGetClientInfo();
    bool CommandGetProduct();
    bool CommandGetProxyList();
    bool ParseTokenReply(const std::string& reply);
    bool ParseProductReply(const std::string& reply, std::list<CProductInfo>& products);

    // One server of a node list as read from the reply.
    struct ServerFields {
        int32_t type = 6;
        std::string host;
        int64_t port = 0;
        std::string password;
        std::string method;
        std::string remarks;
        std::string protocol;
        std::string obfs;
        std::string protocolParam;
        std::string obfsParam;
        int64_t trafficRemaining = 0;
        std::string group;
    };
    // Keeps a server with a host, a port of 1..65535, a password and a
    // method: cleans its names and hands a new node to the node manager.
    // A Shadowsocks server whose method is no cipher name is skipped with a
    // log line (CipherRefusal.h).
    static CNodeInfo* AddServiceNode(ServerFields server);

private:
    FormFields CommandFields(const char* command, bool withToken) const;
};

// The reply limit of the service API: a bigger reply fails as a transfer.
inline constexpr size_t kMaxServiceReplyBytes = 1024 * 1024;
