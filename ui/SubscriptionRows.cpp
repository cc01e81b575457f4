/*
 * Turns an SSR subscription into the six column texts of the subscription list and follows what
 * its edit dialog changes. SubscriptionEditState records each edit and raises its changed flag.
 * ApplySubscriptionEdit passes the result to UpdateSSRSubscription with one of three proxy nodes:
 * the newly chosen one, one rebuilt from the subscription's stored template, or none.
 */
#include "ui/SubscriptionRows.h"

#include <cwctype>

#include "catalogue/SSRSubscriptions.h"
#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"
#include "ui/Language.h"

namespace {
// Trims whitespace (per iswspace) from both ends; text made only of whitespace becomes empty.
std::wstring TrimW(const std::wstring& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::iswspace(text[b])) ++b;
    while (e > b && std::iswspace(text[e - 1])) --e;
    return text.substr(b, e - b);
}
}  // namespace

std::wstring FrequencyText(int code) {
    static const char* const kTexts[] = {"Every time", "1 day", "2 days", "3 days"};
    // Codes outside 0..3, such as -1 or 7, show the same text as code 1.
    return Utf8ToWideString(Translate(code >= 0 && code <= 3 ? kTexts[code] : kTexts[1]));
}

std::wstring ProxyText(const std::string& host, int port) {
    return Utf8ToWideString(std::string_view(host)) + L":" + std::to_wstring(port);
}

std::vector<std::wstring> SubscriptionRowTexts(const CSSRSubscription& s) {
    std::wstring updated = L"-";
    // A timestamp of 0 or below means the subscription was never updated and shows "-".
    if (s.recentlyUpdated > 0) {
        wchar_t buffer[64];
        updated = FormatTime(L"%Y-%m-%d %H:%M:%S", s.recentlyUpdated, buffer, 64);
    }
    return {s.groupName,
            s.url,
            FrequencyText(s.frequency),
            updated,
            s.defaultParamsOfObfs,
            s.HasTemplate() ? ProxyText(s.templateServer, s.templatePort) : std::wstring()};
}

void SubscriptionEditState::OnParamsEdited(const std::wstring& text) {
    // Only leading or trailing spaces do not count as a change. The flag is never lowered here, so
    // typing back the stored text keeps it raised.
    if (TrimW(text) != params) changed = true;
}

void SubscriptionEditState::OnProxyChosen(CNodeInfo* node) {
    // A null choice leaves the current proxy and the flag untouched.
    if (!node) return;
    chosen = node;
    CNodeDescription d = node->GetSettings();
    proxyHost = d.host;
    proxyPort = d.port;
    changed = true;
}

void SubscriptionEditState::OnProxyRemoved() {
    chosen = nullptr;
    proxyHost.clear();
    proxyPort = 0;
    changed = true;
}

void ApplySubscriptionEdit(const CSSRSubscription& before, const SubscriptionEditState& edit) {
    // A node chosen during the edit takes precedence over any stored template.
    if (edit.chosen) {
        UpdateSSRSubscription(before.url, edit.frequency, edit.params, edit.chosen);
    } else if (edit.HasProxy()) {
        CNodeDescription d;
        d.type = before.templateType;
        d.host = before.templateServer;
        d.port = before.templatePort;
        d.user = before.templateUser;
        d.password = before.templatePassword;
        d.method = before.templateMethod;
        d.protocol = before.templateProtocol;
        d.obfs = before.templateObfs;
        d.obfsParam = before.templateObfsParam;
        d.protocolParam = before.templateProtocolParam;
        // The rebuilt node is local and exists only for the duration of the call it is passed to.
        CNodeInfo kept(d);
        UpdateSSRSubscription(before.url, edit.frequency, edit.params, &kept);
    } else {
        // Without a chosen node or a host and port, the subscription is updated with no proxy.
        UpdateSSRSubscription(before.url, edit.frequency, edit.params, nullptr);
    }
}
