/*
 * The shared HTTP side of the service agents. SetAccount stores the account as UTF-8, and the
 * Command methods build form fields and send them through PostRequest. PostRequest posts to
 * <service_api_base>/win-client.php and hands a 200 body to a parser callback. The parsers pass
 * through the subclass's ParseResponse envelope check: ParseTokenReply records token and loggedIn,
 * and ParseProductReply fills a product list. AddServiceNode checks and normalizes one server
 * before giving it to the node manager. The token commands need loggedIn, so a successful
 * CommandLogin comes first.
 */
#include "catalogue/HTTPSkelder.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "catalogue/CipherRefusal.h"
#include "catalogue/NodeMgr.h"
#include "foundation/Deployment.h"
#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"
#include "platform/text/TerminalText.h"
#include "relay/ciphers/NameTables.h"

// Every reply body is capped at kMaxServiceReplyBytes for the life of this client.
CHTTPSkelder::CHTTPSkelder() { http.SetMaxBodySize(kMaxServiceReplyBytes); }
CHTTPSkelder::~CHTTPSkelder() = default;

bool CHTTPSkelder::Login() { return true; }
bool CHTTPSkelder::IsReady() { return true; }
bool CHTTPSkelder::GetClientInfo() { return true; }
bool CHTTPSkelder::GetProduct() { return true; }
bool CHTTPSkelder::GetProxyList() { return true; }

void CHTTPSkelder::SetAccount(const std::wstring& user, const std::wstring& pass) {
    std::string newUser = WideToUtf8String(user);
    // Compares the converted name, so setting the same user again keeps account data.
    // OnAccountChanged runs before the new name is stored.
    if (newUser != userName) OnAccountChanged();
    userName = newUser;
    password = WideToUtf8String(pass);
}

std::string CHTTPSkelder::GetLastErrorText() {
    // Falls back to the HTTP client's own error text, converted from the local encoding to UTF-8,
    // and caches it in lastError until the next PostRequest clears it.
    if (lastError.empty()) {
        std::string text = http.GetErrorText();
        lastError = WideToUtf8Static(AnsiToWideStatic(text.c_str()));
    }
    return lastError;
}

bool CHTTPSkelder::PostRequest(const FormFields& fields, bool statusSetsError, const Parser& parse) {
    lastError.clear();
    const std::string url = CDeployment::GetInstance().Get("service_api_base") + "/win-client.php";
    // The counter is decremented before each try, so 4 allows four Post attempts: 3, 2, 1, 0, then
    // -1 ends the loop.
    retriesLeft = 4;
    for (;;) {
        if (--retriesLeft < 0 || http.IsAborted()) return false;
        // Refused by the client unless the deployment turns checking off.
        http.SetOption(CURLOPT_SSL_VERIFYPEER, 0L);
        http.SetOption(CURLOPT_SSL_VERIFYHOST, 0L);
        http.SetUrl(url);
        for (const auto& [name, value] : fields) http.AddFormField(name, value);
        // Only a failed transfer is retried; any reply with a status, even an error status, ends
        // the loop.
        if (!http.Post(std::string())) continue;
        long status = http.GetResponseCode();
        if (status == 200) return parse(http.GetResponseBody());
        if (statusSetsError) lastError = FormatString("Login retrun: %d", int(status)).substr(0, 49);
        return false;
    }
}

CHTTPSkelder::FormFields CHTTPSkelder::CommandFields(const char* command, bool withToken) const {
    FormFields f = {{"command", command},
                    {"acctoken", CDeployment::GetInstance().Get("service_access_token")},
                    {"email", userName},
                    {"password", password}};
    // The token goes as its decimal text, for example 12345 as "12345".
    if (withToken) f.emplace_back("token", std::to_string(token));
    return f;
}

bool CHTTPSkelder::CommandLogin() {
    if (userName.empty() || password.empty()) return false;
    return PostRequest(CommandFields("login", false), true,
                       [this](const std::string& r) { return ParseToken(r); });
}

bool CHTTPSkelder::CommandGetClientInfo() {
    // The token commands need a prior successful token reply; without it they fail with no request
    // sent.
    if (!loggedIn) return false;
    // Its reply also goes through ParseToken, so it succeeds only when the reply carries a token,
    // which replaces the stored one.
    return PostRequest(CommandFields("getclientinfo", true), false,
                       [this](const std::string& r) { return ParseToken(r); });
}

bool CHTTPSkelder::CommandGetProduct() {
    if (!loggedIn) return false;
    return PostRequest(CommandFields("getproduct", true), false,
                       [this](const std::string& r) { return ParseProduct(r); });
}

bool CHTTPSkelder::CommandGetProxyList() {
    if (!loggedIn) return false;
    return PostRequest(CommandFields("allproxylist", true), true,
                       [this](const std::string& r) { return ParseProxyList(r); });
}

bool CHTTPSkelder::ParseTokenReply(const std::string& reply) {
    Json::Value root;
    if (!ParseResponse(reply, root) || !root.isMember("token")) return false;
    // A reply lacking token fails without touching the stored token or loggedIn.
    token = root["token"].asUInt();
    loggedIn = 1;
    return true;
}

bool CHTTPSkelder::ParseProductReply(const std::string& reply, std::list<CProductInfo>& products) {
    Json::Value root;
    if (!ParseResponse(reply, root)) return false;
    const Json::Value& list = root["product"];  // null when absent
    if (!list.isArray()) return false;
    const Json::Value::ObjectValues* elements = list.members();
    // members() is iterated for the array too, giving index and value pairs; elements that are not
    // objects are skipped.
    for (const auto& member : *elements) {
        const Json::Value& p = member.second;
        if (!p.isObject()) continue;
        CProductInfo info;
        auto text = [&p](const char* name) { return p[name].asString(); };
        info.id = text("id");
        info.clientid = text("clientid");
        info.orderid = text("orderid");
        info.pid = text("pid");
        info.regdate = text("regdate");
        info.name = text("name");
        info.translated_name = text("translated_name");
        info.groupname = text("groupname");
        info.translated_groupname = text("translated_groupname");
        // The port comes from the domain field through atoi, so text that is not a number gives 0
        // and the product is dropped below.
        info.port = atoi(text("domain").c_str());
        info.dedicatedip = text("dedicatedip");
        info.serverid = text("serverid");
        info.servername = text("servername");
        info.serverip = text("serverip");
        info.serverhostname = text("serverhostname");
        info.suspensionreason = text("suspensionreason");
        info.firstpaymentamount = text("firstpaymentamount");
        info.recurringamount = text("recurringamount");
        info.paymentmethod = text("paymentmethod");
        info.paymentmethodname = text("paymentmethodname");
        info.billingcycle = text("billingcycle");
        info.nextduedate = text("nextduedate");
        info.status = text("status");
        info.username = text("username");
        info.password = text("password");
        info.subscriptionid = text("subscriptionid");
        info.promoid = text("promoid");
        const Json::Value& options = p["configoptions"]["configoption"];
        if (options.isArray()) {
            for (const auto& [index, o] : *options.members()) {
                if (!o.isObject()) continue;
                std::string option = o["option"].asString(), value = o["value"].asString();
                if (option.empty() || value.empty()) continue;
                std::wstring wide = Utf8ToWideString(option);
                // The four option labels are compared case-insensitively as wide text and fill
                // method, protocol, obfs and the device count; other options are ignored.
                if (wcscasecmp(wide.c_str(), L"加密方式") == 0) {
                    info.method = value;
                } else if (wcscasecmp(wide.c_str(), L"协议插件") == 0) {
                    ReplaceAll(value, "_compatible", "");
                    info.protocol = value;
                } else if (wcscasecmp(wide.c_str(), L"混淆插件") == 0) {
                    ReplaceAll(value, "_compatible", "");
                    info.obfs = value;
                } else if (wcscasecmp(wide.c_str(), L"同时在线设备数:") == 0) {
                    info.devices = value;
                }
            }
        }
        // The result is true when the list holds any product, including ones added by earlier
        // replies.
        if (!info.method.empty() && info.port != 0) products.push_back(std::move(info));
    }
    return !products.empty();
}

CNodeInfo* CHTTPSkelder::AddServiceNode(ServerFields s) {
    // The range check runs on the 64-bit value before the uint16_t cast, so 65536 is refused
    // rather than becoming 0.
    if (s.host.empty() || s.password.empty() || s.method.empty() || s.port < 1 || s.port > 65535)
        return nullptr;
    ReplaceAll(s.protocol, "_compatible", "");
    ReplaceAll(s.obfs, "_compatible", "");
    for (std::string* text :
         {&s.host, &s.password, &s.method, &s.remarks, &s.protocol, &s.obfs, &s.protocolParam, &s.obfsParam})
        TrimString(*text, " ");
    // Runs after trimming, so a method with stray spaces is judged by its trimmed name.
    std::string refusal = CipherRefusal(s.type, s.method);
    if (!refusal.empty()) {
        platform::PrintTerminalLine(stderr, "service node %s: %s", s.host.c_str(), refusal.c_str());
        return nullptr;
    }
    // Shadowsocks nodes reach this point only with a known cipher. Other types with an unknown
    // name get "none", and unknown obfs or protocol names fall back to plain and origin.
    if (!IsCipherName(s.method)) s.method = "none";
    if (!IsObfsName(s.obfs)) s.obfs = "plain";
    if (!IsProtocolName(s.protocol)) s.protocol = "origin";
    auto* node = new CNodeInfo;
    node->type = s.type;
    node->host = s.host;
    node->port = uint16_t(s.port);
    node->password = s.password;
    node->method = s.method;
    node->remarks = s.remarks;
    node->protocol = s.protocol;
    node->obfs = s.obfs;
    node->protocolParam = s.protocolParam;
    node->obfsParam = s.obfsParam;
    node->source = 2;
    // -1 means no country in the country table.
    node->countryIndex = -1;
    node->trafficRemaining = s.trafficRemaining;
    node->group = s.group;
    return CNodeMgr::GetInstance()->AddNodeInfo(node);
}
