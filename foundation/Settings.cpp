/*
 * Holds the program's settings in one process-wide CSettings object and moves them to and from a
 * single INI section under the program folder's config directory. The program folder is derived
 * from the executable path once, on first use, and SetAppFolder may overwrite it; GetFilePath
 * rebuilds the file path from it on each call. Load reads each key with its own fallback and
 * decodes the base64 account fields. Save writes all fields in one batched rewrite, and
 * CreateDataFolders makes the folders the program writes into.
 */
#include "foundation/Settings.h"

#include <sys/stat.h>
#include <cerrno>

#include "foundation/Base64.h"
#include "foundation/Deployment.h"
#include "foundation/Ini.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TextHelpers.h"
#include "platform/files/ProcessPaths.h"

namespace {

const wchar_t kSection[] = L"basic";

struct Paths {
    std::wstring folder;
    std::wstring path;
};

// Function-local, so that static constructors of other files may ask for
// the folders before this file's globals exist.
Paths& AppPaths() {
    // A static local is initialised once, even when the first calls come from several files or
    // threads.
    static Paths paths = [] {
        Paths p;
        // A program folder whose name is no UTF-8 is none: both stay empty.
        if (!PathToWide(platform::GetExecutablePath(), "program", &p.path)) return p;
        size_t slash = p.path.rfind(L'/');
        // The folder is everything before the last slash, so "/opt/app/prog" gives "/opt/app"; a
        // path with no slash gives ".".
        p.folder = slash == std::wstring::npos ? L"." : p.path.substr(0, slash);
        return p;
    }();
    return paths;
}

// Account fields are stored as base64 of their ANSI bytes, widened again so the INI writer can
// take them; TextOfBase64 undoes both steps.
std::wstring Base64OfText(const std::wstring& text) {
    std::string bytes = WideToAnsiString(std::wstring_view(text));
    return Utf8ToWideString(std::string_view(Base64Encode(bytes.data(), bytes.size())));
}

std::wstring TextOfBase64(const std::wstring& stored) {
    std::string bytes = Base64Decode(WideToAnsiString(std::wstring_view(stored)));
    wchar_t* wide = AnsiToWideAlloc(bytes.c_str());
    // A null conversion result reads as empty text; the buffer from AnsiToWideAlloc is released
    // with delete[].
    std::wstring out = wide ? wide : L"";
    delete[] wide;
    return out;
}

}  // namespace

CSettings& CSettings::GetInstance() {
    static CSettings instance;
    return instance;
}

// Defaults apply from construction, so every field SetDefaults covers has a value before any Load.
CSettings::CSettings() { SetDefaults(); }

// Returns 0 when the executable path could not be turned into a wide path, since the folder then
// stays empty.
int CSettings::InitPaths() { return AppPaths().folder.empty() ? 0 : 1; }

const std::wstring& GetAppFolder() { return AppPaths().folder; }

const std::wstring& GetAppPath() { return AppPaths().path; }

// Overwrites the cached folder, so every later GetFilePath, Load and CreateDataFolders uses the
// new one. GetAppPath keeps the executable's path.
void SetAppFolder(const std::wstring& folder) { AppPaths().folder = folder; }

// The default test URL is the deployment's setting, read on each call and converted from UTF-8.
std::wstring CSettings::DefaultTestUrl() {
    return Utf8ToWideString(std::string_view(CDeployment::GetInstance().Get(deployment::kSettingsTestUrl)));
}

// Rebuilt on each call from the current program folder, so a folder set later by SetAppFolder is
// picked up.
std::wstring CSettings::GetFilePath() const { return GetAppFolder() + L"/config/" + kSettingsName + L".ini"; }

// Resets most flags and indices and the test URL. Text fields such as the account, the PAC URL and
// the adapter names, and the tap_adapter_configed flag, keep what they hold.
void CSettings::SetDefaults() {
    startup = 0;
    AutomaticallyEstablishConnection = 0;
    AutomaticHideWindow = 1;
    dns_type = 2;
    liststyle = 0;
    proxyengine = 0;
    bEnableSysWideProxy = 0;
    bGlobalMode = 0;
    bUseOnlinePac = 0;
    rememberuser = 0;
    autologin = 0;
    appenabled = 1;
    defaultportindex = -1;
    testurl = DefaultTestUrl();
    last_proxymode_index = 0;
    bRegenerateIVForSSUDP = 0;
    bIsFirstRunApp = 1;
    DelayedConnect = 10;
    LastUsedNodeId = 0;
    network.local_connection_shortest_r_directhop = 0;
    network.local_connection_shortest_r_ifindex = -1;
    network.local_connection_index = 0;
    network.tap_connection_index = 0;
    network.bDontProxyUDP = 0;
}

void CSettings::Load() {
    // The user PAC path is always derived from the program folder and is never read from the file.
    strUserExtendPacFile = GetAppFolder() + L"/config/userpac.txt";
    CIni ini(GetFilePath().c_str());
    ini.NarrowToOwner();
    // Without the section, the defaults apply, and fields SetDefaults does not cover keep their
    // current values.
    if (!ini.IsSectionExist(kSection)) {
        SetDefaults();
        return;
    }
    auto b = [&](const wchar_t* key, int fallback) { return ini.GetBool(kSection, key, fallback); };
    auto i = [&](const wchar_t* key, int fallback) {
        return int(ini.GetUInt(kSection, key, uint32_t(fallback)));
    };
    auto s = [&](const wchar_t* key, const wchar_t* fallback) {
        wchar_t buffer[1024];  // values are cut to 1023 characters, as always
        ini.GetStringInto(fallback, key, kSection, buffer, 1024);
        return std::wstring(buffer);
    };
    startup = b(L"startup", 0);
    AutomaticallyEstablishConnection = b(L"AutomaticallyEstablishConnection", 0);
    AutomaticHideWindow = b(L"AutomaticHideWindow", 1);
    dns_type = i(L"dns_type", 2);
    liststyle = i(L"liststyle", 0);
    autologin = b(L"autologin", 0);
    proxyengine = i(L"proxyengine", 0);
    bEnableSysWideProxy = b(L"bEnableSysWideProxy", 0);
    bUseOnlinePac = b(L"bUseOnlinePac", 0);
    bGlobalMode = b(L"bGlobalMode", 1);
    strOnlinePacUrl = s(L"strOnlinePacUrl", L"");
    std::wstring stored = s(L"username", L"");
    // An absent or empty stored name or password leaves the value in memory untouched.
    if (!stored.empty()) username = TextOfBase64(stored);
    stored = s(L"password", L"");
    if (!stored.empty()) password = TextOfBase64(stored);
    rememberuser = b(L"rememberuser", 0);
    appenabled = b(L"appenabled", 1);
    defaultportindex = i(L"defaultportindex", 0);
    std::wstring defaultUrl = DefaultTestUrl();
    testurl = s(L"testurl", defaultUrl.c_str());
    // A key that is present but empty also falls back to the deployment's URL.
    if (testurl.empty()) testurl = defaultUrl;
    NetworkSettings& n = network;
    n.local_connection_name = s(L"local_connection_name", L"");
    n.local_connection_guid = s(L"local_connection_guid", L"");
    n.local_connection_ip = s(L"local_connection_ip", L"");
    n.local_connection_mask = s(L"local_connection_mask", L"");
    n.local_connection_gateway = s(L"local_connection_gateway", L"");
    n.tap_connection_name = s(L"tap_connection_name", L"");
    n.tap_connection_guid = s(L"tap_connection_guid", L"");
    n.tap_connection_index = i(L"tap_connection_index", 0);
    n.local_connection_index = i(L"local_connection_index", 0);
    n.tap_adapter_configed = b(L"tap_adapter_configed", 0);
    n.bDontProxyUDP = b(L"bDontProxyUDP", 0);
    n.local_connection_shortest_r_nexthop = s(L"local_connection_shortest_r_nexthop", L"");
    n.local_connection_shortest_r_directhop = b(L"local_connection_shortest_r_directhop", 0);
    n.local_connection_shortest_r_ifindex = i(L"local_connection_shortest_r_ifindex", 0);
    bRegenerateIVForSSUDP = b(L"bRegenerateIVForSSUDP", 0);
    last_proxymode_index = i(L"last_proxymode_index", 0);
    bIsFirstRunApp = b(L"bIsFirstRunApp", 1);
    DelayedConnect = i(L"DelayedConnect", 10);
    LastUsedNodeId = i(L"LastUsedNodeId", 0);
}

void CSettings::Save() {
    CIni ini(GetFilePath().c_str());
    CIniBatch batch(ini);  // one rewrite of the file for all the fields
    auto b = [&](const wchar_t* key, int v) { ini.WriteBool(kSection, key, v); };
    auto i = [&](const wchar_t* key, int v) { ini.WriteInt(kSection, key, v, 10); };
    // Writes the int converted to uint32_t, so a negative index such as -1 would be written as
    // 4294967295.
    auto u = [&](const wchar_t* key, int v) { ini.WriteUInt(kSection, key, uint32_t(v), 10); };
    auto s = [&](const wchar_t* key, const std::wstring& v) { ini.WriteString(v.c_str(), key, kSection); };
    const NetworkSettings& n = network;
    b(L"startup", startup);
    b(L"AutomaticallyEstablishConnection", AutomaticallyEstablishConnection);
    b(L"AutomaticHideWindow", AutomaticHideWindow);
    i(L"dns_type", dns_type);
    i(L"liststyle", liststyle);
    i(L"proxyengine", proxyengine);
    b(L"bEnableSysWideProxy", bEnableSysWideProxy);
    b(L"bUseOnlinePac", bUseOnlinePac);
    b(L"bGlobalMode", bGlobalMode);
    s(L"strOnlinePacUrl", strOnlinePacUrl);
    s(L"strUserExtendPacFile", strUserExtendPacFile);
    // An empty name or password is not written: the file keeps the old one.
    if (!username.empty()) s(L"username", Base64OfText(username));
    // The password stays in the file only while the user asks to be
    // remembered; without that it is blanked, not left from an earlier run.
    if (!rememberuser)
        s(L"password", L"");
    else if (!password.empty())
        s(L"password", Base64OfText(password));
    b(L"rememberuser", rememberuser);
    b(L"autologin", autologin);
    b(L"appenabled", appenabled);
    i(L"defaultportindex", defaultportindex);
    s(L"testurl", testurl);
    s(L"local_connection_name", n.local_connection_name);
    s(L"local_connection_guid", n.local_connection_guid);
    s(L"local_connection_ip", n.local_connection_ip);
    s(L"local_connection_mask", n.local_connection_mask);
    s(L"local_connection_gateway", n.local_connection_gateway);
    s(L"local_connection_primary_dns", n.local_connection_primary_dns);
    s(L"local_connection_second_dns", n.local_connection_second_dns);
    s(L"local_connection_DhcpNameServer", n.local_connection_DhcpNameServer);
    s(L"tap_connection_name", n.tap_connection_name);
    s(L"tap_connection_guid", n.tap_connection_guid);
    u(L"tap_connection_index", n.tap_connection_index);
    u(L"local_connection_index", n.local_connection_index);
    b(L"tap_adapter_configed", n.tap_adapter_configed);
    b(L"bDontProxyUDP", n.bDontProxyUDP);
    s(L"local_connection_shortest_r_nexthop", n.local_connection_shortest_r_nexthop);
    b(L"local_connection_shortest_r_directhop", n.local_connection_shortest_r_directhop);
    i(L"local_connection_shortest_r_ifindex", n.local_connection_shortest_r_ifindex);
    b(L"bRegenerateIVForSSUDP", bRegenerateIVForSSUDP);
    i(L"last_proxymode_index", last_proxymode_index);
    b(L"bIsFirstRunApp", bIsFirstRunApp);
    i(L"DelayedConnect", DelayedConnect);
    i(L"LastUsedNodeId", LastUsedNodeId);
}

// Changes only the in-memory fields; nothing reaches the file until Save. A null user or pass
// becomes empty, which Save then leaves unwritten, except that a remember of 0 still blanks the
// stored password.
void CSettings::SetAccount(int remember, const wchar_t* user, const wchar_t* pass) {
    rememberuser = remember;
    username = user ? user : L"";
    password = pass ? pass : L"";
}

// Save writes every field, so any unsaved change to other settings goes to the file along with the
// flag.
void CSettings::SetFirstRun(int flag) {
    bIsFirstRunApp = flag;
    Save();
}

void CreateDataFolders() {
    // Below the program folder, not the current folder: start-up may run
    // from anywhere.
    std::string base = WideToUtf8String(std::wstring_view(GetAppFolder()));
    // With no program folder, nothing is made, rather than creating folders at the file-system
    // root.
    if (!base.empty()) {
        // mkdir results are not checked, so an existing folder, or one that could not be made, is
        // passed over silently. The log folder is owner-only (0700) and the others are 0755.
        mkdir((base + "/log").c_str(), 0700);
        for (const char* name : {"/config", "/temp", "/update"}) mkdir((base + name).c_str(), 0755);
    }
    std::wstring appData;
    // The per-user data folder and its log folder are made only when GetAppDataFolder reports a
    // folder, and both are owner-only.
    if (GetAppDataFolder(appData)) {
        std::string data = WideToUtf8String(std::wstring_view(appData)) + "/MirelockData";
        mkdir(data.c_str(), 0700);
        mkdir((data + "/log").c_str(), 0700);
    }
}
