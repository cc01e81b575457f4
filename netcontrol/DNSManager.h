// DNS presets and the user's DNS choice.
//
// The preset table is one static table of 38 presets (ids 0 to 37, id =
// position) and an end record with an empty English name. Only preset 1
// ("Use your own DNS") changes: its two servers are the user's own, and
// they are kept only as dotted IPv4 text or empty, since they end up in
// adapter commands. CDNSManager holds the current choice and the two
// smart-DNS upstream presets with their proxify flags and keeps them in
// <data folder>/config/dns.ini. It takes no lock: the settings dialog and
// a connect never run at the same time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Singleton.h"

struct DnsPresetRecord {
    int32_t id;
    std::wstring englishName;
    std::wstring chineseName;
    std::wstring primary;
    std::wstring secondary;
    int32_t flag;            // consulted by nothing
    int32_t recommendation;  // 1 recommend to proxify, 2 don't, 0 none

    bool IsSmartDns() const { return id == 0; }
};

class CDNSManager : public CSingleton<CDNSManager> {
public:
    void SetDataPath(const wchar_t* folder);
    // False when no folder is set or there is no file.
    bool Load();
    void Save();

    static const DnsPresetRecord* GetPresetTable();
    static int GetPresetCount();
    static bool IsValidPresetId(int id);
    static const DnsPresetRecord* FindPreset(int id);
    static const DnsPresetRecord* GetPresetAfter(int id);
    static const DnsPresetRecord* GetOwnDNSPreset();

    // An invalid id changes nothing; id 1 also takes the two servers (a text
    // that is not a dotted IPv4 address is stored as empty).
    void SetCurrentDNS(int id, const std::wstring& primary, const std::wstring& secondary);
    const DnsPresetRecord* GetCurrentDNS() const;
    void EnsureValidCurrentDNS();
    bool IsSmartDNS() const;
    const DnsPresetRecord* GetDefaultSmartDNS();
    const DnsPresetRecord* GetNativeSmartDNS();

    int GetProxifyCurrentDNS() const { return ProxifyCurrentDNS; }
    void SetProxifyCurrentDNS(int value) { ProxifyCurrentDNS = value; }
    int GetProxifyDefaultSmartDNS() const { return ProxifyDefaultSmartDNS; }
    int GetProxifyNativeSmartDNS() const { return ProxifyNativeSmartDNS; }

    // <data folder>/config/dns.ini
    std::wstring FilePath() const;

    std::wstring dataFolder;
    int32_t CurrentDNS = 0;
    std::wstring DNSName = L"Smart DNS";
    int32_t ProxifyCurrentDNS = 1;
    int32_t DefaultDNSForSmart = 3;
    std::wstring DefaultDNSNameForSmart = L"Google DNS";
    int32_t ProxifyDefaultSmartDNS = 1;
    int32_t NativeDNSForSmart = 13;
    std::wstring NativeDNSNameForSmart = L"114 DNS(China)";
    int32_t ProxifyNativeSmartDNS = 0;
    std::wstring CurrentForwardZoneTemplateFile = L"template.china-list.conf";

private:
    friend class CSingleton<CDNSManager>;
    CDNSManager() = default;
};

// Preset 1 takes these servers (each kept only when it is dotted IPv4).
void SetOwnDNSServers(const std::wstring& primary, const std::wstring& secondary);
