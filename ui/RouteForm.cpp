/*
 * Validates, resolves and stores one additional route in three stages. CheckRouteInput trims the
 * typed text into pending and runs its checks in a fixed order. ResolveRouteEntry turns pending
 * into a dotted IPv4 address. CommitRouteEntry then adds that address through the route manager
 * singleton and saves it. Loopback is refused both for a typed literal and for a resolved name.
 */
#include "ui/RouteForm.h"

#include <arpa/inet.h>

#include <cwctype>

#include "foundation/TextHelpers.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "relay/HostCache.h"
#include "relay/ciphers/NameTables.h"
#include "ui/Language.h"

namespace {
// True only when the text parses as dotted IPv4 and that address is loopback; any other text, an
// IPv6 literal included, gives false.
bool IsLoopbackText(const std::string& address) {
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && IsLoopbackInAddr(a.s_addr);
}
}  // namespace

std::wstring RouteActionText(int action) {
    const char* id = action == 0 ? "Direct" : action == 1 ? "Proxify" : "N/A";
    return Utf8ToWideString(Translate(id));
}

std::string CheckRouteInput(const std::wstring& text, int actionRow, std::string& pending) {
    size_t b = 0, e = text.size();
    while (b < e && std::iswspace(text[b])) ++b;
    while (e > b && std::iswspace(text[e - 1])) --e;
    pending = WideToUtf8String(std::wstring_view(text).substr(b, e - b));
    if (pending.empty()) return Translate("IP Address can not be empty");
    // Only IP literals are checked here; a name passes on to the action and duplicate checks and
    // is resolved later.
    if (IsIpAddressA(pending.c_str())) {
        if (!IsIPv4AddressA(pending.c_str())) return Translate("Invalid IP address");
        if (IsLoopbackText(pending)) return Translate("You can not add a loopback IP address.");
    }
    if (actionRow < 0) return Translate("Please select action");
    // Compares the typed text, so a name is matched as typed and not by its address.
    if (CAdditionalRouteMgr::GetInstance()->Exists(Utf8ToWideString(std::string_view(pending))))
        return Translate("This route already exists");
    return {};
}

RouteResolution ResolveRouteEntry(const std::string& pending) {
    RouteResolution r;
    if (IsIpAddressA(pending.c_str())) {
        r.address = pending;
        return r;
    }
    if (!ResolveHostCached(pending, r.address)) {
        r.address.clear();
        r.message = Translate("Can not resolve your domain name.");
    } else if (IsLoopbackText(r.address)) {
        // The route manager would drop it without a word.
        r.address.clear();
        r.message = Translate("You can not add a loopback IP address.");
    }
    return r;
}

std::string CommitRouteEntry(const std::string& address, int action) {
    CAdditionalRouteMgr& routes = *CAdditionalRouteMgr::GetInstance();
    std::wstring w = Utf8ToWideString(std::string_view(address));
    // Checked again because CheckRouteInput compared only the typed text, never the address a name
    // resolved to.
    if (routes.Exists(w)) return Translate("This route already exists");
    routes.Add(w, action);
    routes.Save();
    return {};
}
