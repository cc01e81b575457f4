/*
 * Turns what the SOCKS and SS/SSR dialogs read into a checked node description and commits it.
 * CheckNodeForm runs the port parse and the type, server, port, password and route checks, in that
 * order, and stops at the first failure with a translated message. Only when every check passes
 * does it fill the description, which CommitNodeForm then hands to the node manager, registering
 * the route address. The other helpers feed the dialogs around this: the SOCKS row mapping, the
 * group names, the gates for the country lookup, the lookup itself and the splitting of pasted
 * links.
 */
#include "ui/NodeForm.h"

#include <algorithm>
#include <cwctype>
#include <set>

#include "catalogue/CountryTable.h"
#include "catalogue/Geolocation.h"
#include "catalogue/NodeMgr.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "node/LocalHosts.h"
#include "relay/HostCache.h"
#include "relay/ciphers/NameTables.h"
#include "ui/Language.h"

namespace {

// Whitespace as judged by iswspace is cut from both ends; an all-blank text gives an empty string
// because b reaches e.
std::wstring TrimW(const std::wstring& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::iswspace(text[b])) ++b;
    while (e > b && std::iswspace(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string Utf8(const std::wstring& text) { return WideToUtf8String(std::wstring_view(text)); }

// Takes the text by value so that calls can nest, as the range message does for %1 and %2.
std::string ReplaceArg(std::string text, const char* arg, const std::string& value) {
    ReplaceAll(text, arg, value);
    return text;
}

}  // namespace

// Row 0 is type 3 and row 1 is type 4; every other row, including -1 for no selection, gives type
// 5.
int SocksTypeForRow(int row) {
    if (row == 0) return 3;
    if (row == 1) return 4;
    return 5;
}

// Only types 3 and 4 map back to their own rows; every other type, 6 included, lands on row 2.
int SocksRowForType(int type) {
    if (type == 3) return 0;
    if (type == 4) return 1;
    return 2;
}

// Accepts one optional sign followed by at least one digit and nothing else, so "", "+" and "12a"
// all get the integer prompt. " -0 " trims to "-0" and passes as 0, while "70000" passes the digit
// test but fails the range test.
bool ParsePortText(const std::wstring& text, int& port, std::string& message) {
    std::wstring t = TrimW(text);
    size_t i = (!t.empty() && (t[0] == L'-' || t[0] == L'+')) ? 1 : 0;
    bool digits = i < t.size();
    for (size_t k = i; k < t.size(); ++k) digits = digits && std::iswdigit(t[k]);
    if (!digits) {
        message = Translate("Enter an integer.");
        return false;
    }
    // Long texts are out of range, not an overflow.
    long long value = t.size() - i > 12 ? 99999999999LL : std::stoll(t.substr(i));
    // t has at least one character here because the digit test needs one, so t[0] exists; with a
    // minus sign, any non-zero value fails the range check.
    if (t[0] == L'-') value = -value;
    if (value < 0 || value > 65535) {
        message = ReplaceArg(ReplaceArg(Translate("Enter an integer between %1 and %2."), "%1", "0"), "%2",
                             "65535");
        return false;
    }
    port = int(value);
    return true;
}

// An empty string is the only failure signal; CheckNodeForm turns it into the unresolved-route
// message.
std::string ResolveRouteAddress(const std::string& text) {
    if (IsIpAddressA(text.c_str())) return text;
    std::string address;
    if (ResolveHostCached(text, address)) return address;
    return {};
}

// On a failed check only message is set and the description is left default; the caller decides by
// whether message is empty.
NodeFormCheck CheckNodeForm(const NodeFormInput& in) {
    NodeFormCheck out;
    int port = 0;
    if (!ParsePortText(in.portText, port, out.message)) return out;
    if (in.type < 0) {
        out.message = Translate("Select a proxy type please.");
        return out;
    }
    // Type 3 is the HTTP row of the SOCKS combo, and it is refused here.
    if (in.type == 3) {
        out.message = Translate("HTTP protocol is not supported yet.");
        return out;
    }
    std::wstring server = TrimW(in.server);
    if (server.empty()) {
        out.message = Translate("Input server IP please.");
        return out;
    }
    // ParsePortText accepts 0, so a zero port reaches this check and gets its own message.
    if (port == 0) {
        out.message = Translate("Port must be in 0-65535.");
        return out;
    }
    if (in.type == 6 && in.password.empty()) {
        out.message = Translate("Input SS server password please.");
        return out;
    }
    std::string route = Utf8(TrimW(in.route));
    std::wstring group = TrimW(in.group);
    // The empty group is stored as the untranslated text; only the display helpers translate it.
    if (group.empty()) group = L"Default Group";
    if (!route.empty()) {
        // An IP literal that is not IPv4 is refused. IPv4 literals and host names go on to
        // ResolveRouteAddress, which may block on the resolver.
        if (IsIpAddressA(route.c_str()) && !IsIPv4AddressA(route.c_str())) {
            out.message = Translate("An invalid IP was entered in the additional route form");
            return out;
        }
        route = ResolveRouteAddress(route);
        if (route.empty()) {
            out.message = Translate("Unable to resolve the additional route domain name you entered");
            return out;
        }
    }
    CNodeDescription& d = out.description;
    d.type = in.type;
    d.host = Utf8(server);
    d.port = uint16_t(port);
    // Type 6 drops the user and keeps the method and the protocol and obfs fields; every other
    // type keeps the user and leaves those empty.
    d.user = in.type == 6 ? std::string() : Utf8(in.user);
    d.password = Utf8(in.password);
    d.method = in.type == 6 ? Utf8(in.method) : std::string();
    d.remarks = Utf8(in.remarks);
    d.status = 1;
    d.countryIndex = in.countryIndex;
    d.routeAddress = route;
    d.activeFlag = 1;
    if (in.type == 6) {
        d.protocol = Utf8(in.protocol);
        d.obfs = Utf8(in.obfs);
        d.obfsParam = Utf8(in.obfsParam);
        d.protocolParam = Utf8(in.protocolParam);
    }
    d.group = Utf8(group);
    d.udpPort = 0;
    d.udpOverTcp = 0;
    return out;
}

// An update keeps editNodeId only when UpdateNode reports success, and an add returns the new
// node's id. The route step runs even when the manager refused the node, and it adds and saves
// only a route not already listed.
int CommitNodeForm(const CNodeDescription& d, int editNodeId) {
    int result = -1;
    CNodeMgr& mgr = *CNodeMgr::GetInstance();
    if (editNodeId >= 0) {
        if (mgr.UpdateNode(editNodeId, d)) result = editNodeId;
    } else if (CNodeInfo* node = mgr.AddNode(0, d)) {
        result = node->id;
    }
    if (!d.routeAddress.empty()) {
        CAdditionalRouteMgr& routes = *CAdditionalRouteMgr::GetInstance();
        std::wstring address = Utf8ToWideString(std::string_view(d.routeAddress));
        if (!routes.Exists(address)) {
            routes.Add(address, CAdditionalRouteMgr::kDirect);
            routes.Save();
        }
    }
    return result;
}

std::wstring GroupDisplayName(const std::string& group) {
    if (group.empty()) return Utf8ToWideString(Translate("Default Group"));
    return Utf8ToWideString(std::string_view(group));
}

// The std::set removes duplicates and orders the names by their UTF-8 bytes before they are
// converted to wide; null entries in the node list are skipped.
std::vector<std::wstring> CollectGroupNames() {
    std::set<std::string> names;
    for (CNodeInfo* node : CNodeMgr::GetInstance()->GetNodeList()) {
        if (!node) continue;
        std::string group = node->GetSettings().group;
        names.insert(group.empty() ? std::string(Translate("Default Group")) : group);
    }
    std::vector<std::wstring> out;
    for (const std::string& n : names) out.push_back(Utf8ToWideString(std::string_view(n)));
    return out;
}

// The text is upper-cased before IsLocalHostW tests it.
bool ShouldLookUpOnLeave(const std::wstring& serverText) {
    std::wstring t = ToUpperWString(TrimW(serverText));
    return !t.empty() && !IsLocalHostW(t.c_str());
}

bool CanStartLookup(const std::wstring& serverText) {
    std::wstring t = TrimW(serverText);
    if (t.empty()) return false;
    return !(IsIpAddressW(t) && !IsIPv4Address(t.c_str()));
}

// kFound requires both an answer and a code that maps to a country index. On kNoAnswer,
// countryIndex may already have been overwritten with a negative index.
CountryLookupOutcome LookupCountry(const std::string& server, int& countryIndex) {
    std::string address;
    if (!ResolveHostCached(server, address)) return CountryLookupOutcome::kUnresolved;
    std::string code, name, region;
    if (!QueryIpLocationService3(address, code, name, region)) return CountryLookupOutcome::kNoAnswer;
    countryIndex = GetCountryIndexByCode(code.c_str());
    return countryIndex < 0 ? CountryLookupOutcome::kNoAnswer : CountryLookupOutcome::kFound;
}

// Spaces and commas become newlines first, so that one SplitString on "\n" handles all three
// separators; a lone CR is left in place.
std::vector<std::string> SplitBatchLinks(const std::wstring& text) {
    std::string t = Utf8(TrimW(text));
    ReplaceAll(t, "\r\n", "\n");
    ReplaceAll(t, " ", "\n");
    ReplaceAll(t, ",", "\n");
    std::vector<std::string> out;
    SplitString(t, "\n", out, false);
    return out;
}

std::string PrepareSingleLink(const std::wstring& text) {
    std::string t = Utf8(TrimW(text));
    ReplaceAll(t, "\r\n", "\n");
    return t;
}
