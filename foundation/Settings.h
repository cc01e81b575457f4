#pragma once
// CSettings: the program's one settings object (preferences, the remembered
// account, the main window's last choices and what network detection
// learned), stored in <program folder>/config/config.ini, section "basic",
// one key per field (the field's name). The user name and password are
// stored as base64 of their text; the file is written mode 0600, and Load
// narrows a wider mode of a hand-written file (with a log line).
//
// Also the program's folder functions: InitPaths records the executable's
// path and folder; GetAppFolder/GetAppPath return them; CreateDataFolders
// makes the working folders below the program folder.
//
// The object has no lock: it is loaded on the UI thread at start-up and its
// fields are then read and written directly; callers Save after a change
// they want kept. Exit does not save by itself.

#include <string>

struct NetworkSettings {
    std::wstring local_connection_name;
    std::wstring local_connection_guid;
    std::wstring local_connection_ip;
    std::wstring local_connection_mask;
    std::wstring local_connection_gateway;
    std::wstring local_connection_primary_dns;     // written, never read
    std::wstring local_connection_second_dns;      // written, never read
    std::wstring local_connection_DhcpNameServer;  // written, never read
    int local_connection_shortest_r_directhop = 0;
    std::wstring local_connection_shortest_r_nexthop;
    int local_connection_shortest_r_ifindex = -1;
    int local_connection_index = 0;       // stored as unsigned decimal
    std::wstring tap_connection_ip;       // not stored; network detection sets it
    std::wstring tap_connection_gateway;  // not stored
    std::wstring tap_connection_name;
    std::wstring tap_connection_guid;
    int tap_connection_index = 0;  // stored as unsigned decimal
    int tap_adapter_configed = 0;
    int bDontProxyUDP = 0;
};

class CSettings {
public:
    static CSettings& GetInstance();

    CSettings();
    CSettings(const CSettings&) = delete;
    CSettings& operator=(const CSettings&) = delete;

    void Load();
    void Save();
    void SetDefaults();
    void SetAccount(int remember, const wchar_t* user, const wchar_t* password);
    int IsFirstRun() const { return bIsFirstRunApp; }
    // Adapter discovery found no default route.
    bool IsDefaultRouteMissing() const {
        return network.local_connection_shortest_r_ifindex == -1 ||
               network.local_connection_shortest_r_nexthop.empty();
    }
    void SetFirstRun(int flag);

    // <program folder>/config/<settings name>.ini
    std::wstring GetFilePath() const;
    // The default test target (a deployment value).
    static std::wstring DefaultTestUrl();

    static int InitPaths();

    // Fields: booleans and integers are 32-bit ints, texts wide strings.
    int startup = 0;
    int AutomaticallyEstablishConnection = 0;
    int AutomaticHideWindow = 1;
    int dns_type = 2;
    int liststyle = 0;
    int proxyengine = 0;
    int bEnableSysWideProxy = 0;
    int bGlobalMode = 0;
    int bUseOnlinePac = 0;
    std::wstring strOnlinePacUrl;
    std::wstring strUserExtendPacFile;
    std::wstring username;
    std::wstring password;
    int rememberuser = 0;
    int autologin = 0;
    int appenabled = 1;
    int defaultportindex = -1;
    std::wstring testurl;
    int last_proxymode_index = 0;
    int bRegenerateIVForSSUDP = 0;
    int bIsFirstRunApp = 1;
    int DelayedConnect = 10;
    int LastUsedNodeId = 0;
    NetworkSettings network;
};

// The settings name: the stem of the settings file.
inline constexpr wchar_t kSettingsName[] = L"config";

// Folder of the executable (no trailing separator) and its full path, as
// recorded by CSettings::InitPaths (called on first use if start-up has not;
// it returns 0, and both are empty, when their name is not UTF-8).
const std::wstring& GetAppFolder();
const std::wstring& GetAppPath();
// Replaces the recorded program folder (tools and tests that keep their
// files elsewhere). Call before other threads read it.
void SetAppFolder(const std::wstring& folder);

// Creates "log" (0700), "config", "temp" and "update" below the program
// folder (none without one), then <app data>/MirelockData and its "log";
// failures are ignored.
void CreateDataFolders();
