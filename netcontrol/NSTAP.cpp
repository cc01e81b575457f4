/*
 * Dispatches the command server's requests to their actions. ParseRecvCommand keeps the code's low
 * byte and drops any code outside 1..19 without a reply. For a command that takes parameters, it
 * splits the text at CR LF and checks the piece count, then switches to an inline action or a Do
 * handler. Handlers reach the main window through host_ and nodes through catalogue_; either may
 * be null, and each case then either skips the window call or answers with an error. Every handled
 * case ends in Reply, which sends one packet and turns result 0 into return value 1. List replies
 * are "|"-terminated entries built by AppendListEntry.
 */
#include "netcontrol/NSTAP.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "foundation/Base64.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/AdapterDiscovery.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "netcontrol/ProxyModeMgr.h"
#include "netcontrol/SystemCommands.h"

CNSTAP gCommandServer;

namespace {

const char kWrongPacket[] = "received wrong packet.";
const char kParametersError[] = "Parameters error.";
const char kInternalError[] = "Internal error.";

// An entry plus its "|" takes at most this many bytes.
constexpr size_t kMaxListEntry = 1023;

// Pieces each command with parameters needs.
int ParameterCount(int code) {
    // A code not listed takes no parameters, and any text sent with it is ignored. Code 10 needs
    // ten pieces, for example.
    switch (code) {
        case 2:
        case 4:
        case 9:
        case 16:
            return 1;
        case 7:
        case 8:
            return 3;
        case 10:
            return 10;
        default:
            return 0;
    }
}

// Folds only A to Z; any other character, non-ASCII included, is left as it is.
std::wstring LowerAscii(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
    return text;
}

}  // namespace

// Empty pieces are kept: "a\r\n\r\nb" gives "a", "", "b"; an empty text gives one empty piece; a
// trailing CR LF adds an empty last piece.
std::vector<std::string> CNSTAP::SplitParameters(std::string_view text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find("\r\n", start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 2;
    }
}

void CNSTAP::AppendListEntry(std::string& list, const std::string& entry) {
    // A 1022-byte entry fits exactly (1022 + 1 = 1023). A 1500-byte entry is cut to 1022 bytes, or
    // fewer when byte 1022 continues a UTF-8 character.
    if (entry.size() + 1 <= kMaxListEntry) {
        list += entry;
    } else {
        size_t n = kMaxListEntry - 1;
        // entry[n] is the first byte dropped; a continuation byte there means
        // the character it belongs to started earlier and goes as a whole.
        while (n > 0 && (static_cast<unsigned char>(entry[n]) & 0xC0) == 0x80) --n;
        list.append(entry, 0, n);
    }
    list += '|';
}

// The send's outcome is ignored; the return value reflects only the result code.
int CNSTAP::Reply(int socket, int code, int result, const char* text) {
    SendPacket(socket, code, result, text);
    return result == 0 ? 1 : 0;
}

int CNSTAP::WrongPacket(int socket, int code) { return Reply(socket, code, 1, kWrongPacket); }

int CNSTAP::ParseRecvCommand(int socket, int code, const char* text, int length) {
    // Only the low byte counts, so 257 is handled as code 1.
    code &= 0xFF;
    // An unknown code returns 0 and sends nothing.
    if (!IsValidCommand(code)) return 0;
    std::vector<std::string> p;
    if (int count = ParameterCount(code)) {
        if (text == nullptr || length <= 0) return WrongPacket(socket, code);
        // The text ends at its NUL or at its length, whichever comes first.
        p = SplitParameters(std::string_view(text, strnlen(text, size_t(length))));
        // A stray trailing CR LF adds a piece, so "5\r\n" for code 2 gives two pieces and is a
        // wrong packet.
        if (int(p.size()) != count) return WrongPacket(socket, code);
    }
    switch (code) {
        case 1:
            if (!host_) return Reply(socket, code, 1, kInternalError);
            host_->PostExit();
            return Reply(socket, code, 0);
        case 2:
            if (!host_) return Reply(socket, code, 1, kInternalError);
            // atoi gives 0 for non-numeric text.
            host_->SelectNodeById(atoi(p[0].c_str()));
            return Reply(socket, code, 0);
        case 3:
            return DoListModes(socket, code);
        case 4:
            if (!host_) return Reply(socket, code, 1, kInternalError);
            host_->SelectModeByIndex(atoi(p[0].c_str()));
            return Reply(socket, code, 0);
        case 5:
        // Codes 5 and 6 both toggle the connection; neither checks the current state.
        case 6:
            if (!host_) return Reply(socket, code, 1, kInternalError);
            host_->ToggleConnect();
            return Reply(socket, code, 0);
        case 7:
            return DoAddSSRSubscription(socket, code, p);
        case 8:
            return DoAddAdditionalRoute(socket, code, p);
        case 9:
            return DoShowHideWindow(socket, code, p[0]);
        case 10:
            return DoAddNode(socket, code, p);
        case 11: {
            // Without a host, the state reads as disconnected.
            auto state = host_ ? host_->GetConnectionState() : CConnectionController::kDisconnected;
            return Reply(socket, code, 0,
                         state == CConnectionController::kConnected    ? "connected"
                         : state == CConnectionController::kConnecting ? "connecting"
                                                                       : "disconnected");
        }
        case 12:
            // Without a host, codes 12 and 14 still answer success.
            if (host_) host_->ClearNodes();
            return Reply(socket, code, 0);
        case 13:
            return Reply(socket, code, 0);
        case 14:
            if (host_) host_->ReloadData(0);
            return Reply(socket, code, 0);
        case 15:
            return DoListNodes(socket, code);
        case 16:
            return DoLoadProxyMode(socket, code, p[0]);
        case 17:
            return DoInstallDriver(socket, code);
        case 18:
            // The removal's outcome is not checked; the reply is always success.
            RemoveTapDriver(GetAppFolder(), true);
            return Reply(socket, code, 0);
        case 19: {
            const NetworkSettings& network = CSettings::GetInstance().network;
            // The reply text is "address,gateway" in UTF-8.
            std::string text = WideToUtf8String(network.tap_connection_ip) + "," +
                               WideToUtf8String(network.tap_connection_gateway);
            return Reply(socket, code, 0, text.c_str());
        }
    }
    return 0;
}

int CNSTAP::DoListModes(int socket, int code) {
    std::string list;
    const auto& modes = CProxyModeMgr::GetInstance()->GetModeList();
    // Each entry is "index,name", the index being the mode's position in the manager's list.
    for (size_t i = 0; i < modes.size(); ++i)
        AppendListEntry(list, std::to_string(i) + "," + WideToUtf8String(modes[i]->localizedName));
    return Reply(socket, code, 0, list.c_str());
}

int CNSTAP::DoListNodes(int socket, int code) {
    if (!catalogue_) return Reply(socket, code, 1, kInternalError);
    std::string list;
    for (const auto& node : catalogue_->GetNodes())
        AppendListEntry(list, std::to_string(node.id) + "," + node.host + "," +
                                  std::to_string(node.latencyMs) + "," + Base64Encode(node.remarks));
    return Reply(socket, code, 0, list.c_str());
}

int CNSTAP::DoAddSSRSubscription(int socket, int code, const std::vector<std::string>& p) {
    // The frequency and URL must be non-empty; the obfs parameter may be empty.
    if (p[0].empty() || p[1].empty()) return Reply(socket, code, 1, kParametersError);
    if (!catalogue_) return Reply(socket, code, 1, kInternalError);
    std::wstring frequency = Utf8ToWideString(p[0]);
    std::wstring url = Utf8ToWideString(p[1]);
    std::wstring obfsParam = Utf8ToWideString(p[2]);
    // Any other frequency text, such as "4 days", maps to 0.
    int frequencyCode = frequency == L"1 day"    ? 1
                        : frequency == L"2 days" ? 2
                        : frequency == L"3 days" ? 3
                                                 : 0;
    catalogue_->AddSSRSubscription(url, frequencyCode, obfsParam);
    return Reply(socket, code, 0);
}

int CNSTAP::DoAddAdditionalRoute(int socket, int code, const std::vector<std::string>& p) {
    // An empty piece gets the wrong-packet reply rather than a parameters error.
    if (p[0].empty() || p[1].empty() || p[2].empty()) return WrongPacket(socket, code);
    std::wstring address = Utf8ToWideString(p[0]);
    std::wstring action = LowerAscii(Utf8ToWideString(p[2]));
    // The match ignores ASCII case; any action other than "proxify" becomes direct.
    int value = action == L"proxify" ? CAdditionalRouteMgr::kProxify : CAdditionalRouteMgr::kDirect;
    CAdditionalRouteMgr* routes = CAdditionalRouteMgr::GetInstance();
    // An address already present keeps its earlier action, and the reply is still success.
    if (!routes->Exists(address)) {
        routes->Add(address, value);
        routes->Save();
    }
    return Reply(socket, code, 0);
}

int CNSTAP::DoShowHideWindow(int socket, int code, const std::string& p) {
    std::wstring word = LowerAscii(Utf8ToWideString(p));
    // "on" and "off" ignore ASCII case; without a host the word is accepted and nothing happens.
    if (word == L"on") {
        if (host_) host_->ShowMainWindow();
    } else if (word == L"off") {
        if (host_) host_->HideMainWindow();
    } else {
        return WrongPacket(socket, code);
    }
    return Reply(socket, code, 0);
}

int CNSTAP::DoAddNode(int socket, int code, const std::vector<std::string>& p) {
    // host, port, user, password, type, method, protocol, protocol param, obfs, obfs param
    int type = atoi(p[4].c_str()) & 0xFF;
    long port = strtol(p[1].c_str(), nullptr, 10);
    // Type 6 also needs a password (p[3]) and a method (p[5]).
    if (type == 6 && (p[0].empty() || port == 0 || p[3].empty() || p[5].empty()))
        return Reply(socket, code, 1, kParametersError);
    // A port outside 1..65535 would otherwise wrap into another port.
    if (p[0].empty() || port < 1 || port > 65535) return Reply(socket, code, 1, kParametersError);
    if (!catalogue_) return Reply(socket, code, 1, kInternalError);
    CNodeDescription d;
    d.type = type;
    d.host = p[0];
    d.port = uint16_t(port);
    d.user = p[2];
    d.password = p[3];
    d.method = p[5];
    d.status = 1;
    d.countryIndex = -1;
    d.activeFlag = 1;
    d.protocol = p[6];
    d.protocolParam = p[7];
    d.obfs = p[8];
    d.obfsParam = p[9];
    d.udpPort = 0;
    d.udpOverTcp = 0;
    // A negative id means the catalogue refused the node.
    int id = catalogue_->AddNode(d);
    if (id < 0) return Reply(socket, code, 1, "add proxy failed.");
    if (host_) host_->RefreshNodeList(-1);
    // On success the reply text is the new node's id.
    return Reply(socket, code, 0, std::to_string(id).c_str());
}

int CNSTAP::DoLoadProxyMode(int socket, int code, const std::string& path) {
    std::wstring widePath = Utf8ToWideString(path);
    // The 1 asks the manager to parse the file's rules at once.
    if (widePath.empty() || !CProxyModeMgr::GetInstance()->LoadRuleFilePath(widePath.c_str(), 1))
        return Reply(socket, code, 1, "can not load proxy mode file");
    if (host_) host_->FillModeCombo();
    return Reply(socket, code, 0);
}

int CNSTAP::DoInstallDriver(int socket, int code) {
    // The driver counts as present when discovery reports a TAP name and GUID and at least one TAP
    // adapter.
    auto detect = []() {
        std::wstring localName, localGuid, tapAddress, tapGateway, tapName, tapGuid, dns1, dns2, dhcpDns;
        uint32_t localIndex = 0, tapIndex = 0;
        int tapCount = 0;
        DetectAdapters(&localName, &localGuid, &localIndex, &tapAddress, &tapGateway, &tapName, &tapGuid,
                       &tapIndex, &tapCount, &dns1, &dns2, &dhcpDns);
        return !tapName.empty() && !tapGuid.empty() && tapCount >= 1;
    };
    // When the driver is already present, it answers success without installing.
    if (detect()) return Reply(socket, code, 0);
    InstallTapDriver(GetAppFolder());
    // The second detection decides; the installer's own outcome is not used.
    if (!detect()) return Reply(socket, code, 1, "install driver failed.");
    return Reply(socket, code, 0);
}
