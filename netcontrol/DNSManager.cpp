/*
 * Holds the table of DNS presets and the user's DNS choice, and reads and writes that choice in an
 * ini file under the data folder. Every lookup walks the table until it reaches the record whose
 * English name is empty, so the order of the table and its end record decide which ids exist.
 * Preset 1's servers are the only entries that change while the program runs; they are set through
 * SetOwnDNSServers from Load or SetCurrentDNS, and Save writes them back. SetDataPath must come
 * before Load or Save, since without a folder both do nothing.
 */
#include "netcontrol/DNSManager.h"

#include <arpa/inet.h>

#include "foundation/Ini.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TextHelpers.h"

namespace {

// Every key that is read or written here lives in this one section.
const wchar_t kSection[] = L"basic";

// The size 39 is 38 presets plus the end record, whose empty English name stops every walk below,
// so a new preset needs a larger size and the end record kept last. The table is not const because
// preset 1's servers are rewritten.
DnsPresetRecord gPresets[39] = {
    {0, L"Smart DNS", L"智能分流DNS", L"127.0.0.1", L"", 1, 2},
    {1, L"Use your own DNS", L"手动指定DNS", L"", L"", 0, 0},
    {2, L"Open DNS", L"Open DNS", L"208.67.222.222", L"208.67.220.220", 1, 1},
    {3, L"Google DNS", L"谷歌 DNS", L"8.8.8.8", L"8.8.4.4", 1, 1},
    {4, L"Sprint DNS", L"Sprint DNS", L"204.97.212.10", L"204.117.214.10", 1, 1},
    {5, L"DNS Advantage", L"DNS Advantage", L"156.154.70.1", L"156.154.71.1", 1, 1},
    {6, L"Comodo Secure DNS", L"Comodo安全DNS", L"8.26.56.26", L"8.20.247.20", 1, 1},
    {7, L"Norton ConnectSafe", L"诺顿安全连接DNS", L"199.85.126.10", L"199.85.127.10", 1, 1},
    {8, L"Public DNS", L"Public DNS", L"82.200.69.80", L"84.200.70.40", 1, 1},
    {9, L"Level3 DNS", L"Level3 DNS", L"209.244.0.3", L"209.244.0.4", 1, 1},
    {10, L"OpenNIC", L"OpenNIC", L"46.151.208.154", L"128.199.248.105", 1, 1},
    {11, L"Dyn", L"Dyn", L"216.146.35.35", L"216.146.36.36", 1, 1},
    {12, L"SafeDNS", L"SafeDNS", L"195.46.39.39", L"195.46.39.40", 1, 1},
    {13, L"114 DNS(China)", L"114 DNS(中国)", L"114.114.114.114", L"114.114.115.115", 1, 2},
    {14, L"AliDNS(China)", L"阿里巴巴DNS(中国)", L"223.5.5.5", L"223.6.6.6", 1, 2},
    {15, L"Baidu DNS(China)", L"百度DNS(中国)", L"180.76.76.76", L"", 1, 2},
    {16, L"OneDNS(China Southern)", L"OneDNS(中国北方专用)", L"112.124.47.27", L"42.236.82.22", 1, 2},
    {17, L"OneDNS(China Northern)", L"OneDNS(中国南方专用)", L"114.215.126.16", L"", 1, 2},
    {18, L"DNS Pai(China Telecom)", L"DNS派(中国电信)", L"101.226.4.6", L"218.30.118.6", 1, 2},
    {19, L"DNS Pai(China Unicom)", L"DNS派(中国联通)", L"123.125.81.6", L"140.207.198.6", 1, 2},
    {20, L"DNS Pai(China Mobile)", L"DNS派(中国移动)", L"101.226.4.6", L"218.30.118.6", 1, 2},
    {21, L"DNS Pai(China Railway Com.)", L"DNS派(中国铁通)", L"101.226.4.6", L"218.30.118.6", 1, 2},
    {22, L"CNNIC SDNS(China)", L"CNNIC SDNS(中国)", L"1.2.4.8", L"210.2.4.8", 1, 2},
    {23, L"BeiJing Telecom(China)", L"北京电信(中国)", L"219.141.136.10", L"219.141.140.10", 1, 2},
    {24, L"BeiJing Unicom(China)", L"北京联通(中国)", L"202.106.196.115", L"202.106.46.151", 1, 2},
    {25, L"ChongQing Telecom(China)", L"重庆电信(中国)", L"61.128.192.68", L"61.128.128.68", 1, 2},
    {26, L"ChongQing Unicom(China)", L"重庆联通(中国)", L"221.5.203.98", L"221.7.92.98", 1, 2},
    {27, L"FuJian Telecom(China)", L"福建电信(中国)", L"218.85.152.99", L"218.85.157.99", 1, 2},
    {28, L"GuangDong Telecom(China)", L"广东电信(中国)", L"202.96.128.86", L"202.96.128.166", 1, 2},
    {29, L"GuangDong Unicom(China)", L"广东联通(中国)", L"210.21.196.6", L"221.5.88.88", 1, 2},
    {30, L"HuNang Telecom(China)", L"湖南电信(中国)", L"222.246.129.80", L"59.51.78.211", 1, 2},
    {31, L"JiangSu Telecom(China)", L"江苏电信(中国)", L"218.2.2.2", L"218.4.4.4", 1, 2},
    {32, L"JiangSu Unicom(China)", L"江苏联通(中国)", L"221.6.4.66", L"221.6.4.67", 1, 2},
    {33, L"ShangHai Telecom(China)", L"上海电信(中国)", L"202.96.209.133", L"116.228.111.118", 1, 2},
    {34, L"ShangHai Unicom(China)", L"上海联通(中国)", L"210.22.70.3", L"210.22.84.3", 1, 2},
    {35, L"TianJin Telecom(China)", L"天津电信(中国)", L"219.150.32.132", L"219.146.0.132", 1, 2},
    {36, L"ZheJiang Telecom(China)", L"浙江电信(中国)", L"202.101.172.35", L"61.153.177.196", 1, 2},
    {37, L"ZheJiang Unicom(China)", L"浙江联通(中国)", L"221.12.1.227", L"221.12.33.227", 1, 2},
    {38, L"", L"", L"", L"", 0, 0},
};

std::wstring DottedOrEmpty(const std::wstring& text) {
    in_addr address;
    std::string narrow = WideToUtf8String(text);
    return inet_pton(AF_INET, narrow.c_str(), &address) == 1 ? text : std::wstring();
}

}  // namespace

// Both slots are replaced together, and a text that is not valid clears its slot instead of
// keeping the old server.
void SetOwnDNSServers(const std::wstring& primary, const std::wstring& secondary) {
    gPresets[1].primary = DottedOrEmpty(primary);
    gPresets[1].secondary = DottedOrEmpty(secondary);
}

const DnsPresetRecord* CDNSManager::GetPresetTable() { return gPresets; }

// Counts the records before the end record, which is 38 with this table.
int CDNSManager::GetPresetCount() {
    int n = 0;
    while (!gPresets[n].englishName.empty()) ++n;
    return n;
}

// A linear walk that returns null for an id missing from the table. The end record is never
// matched, because the walk stops on it.
const DnsPresetRecord* CDNSManager::FindPreset(int id) {
    for (const DnsPresetRecord* r = gPresets; !r->englishName.empty(); ++r)
        if (r->id == id) return r;
    return nullptr;
}

bool CDNSManager::IsValidPresetId(int id) { return FindPreset(id) != nullptr; }

// Returns the first record in table order whose id is larger than the one given. With ascending
// ids, GetPresetAfter(0) gives preset 1, and any id of 37 or more gives null.
const DnsPresetRecord* CDNSManager::GetPresetAfter(int id) {
    for (const DnsPresetRecord* r = gPresets; !r->englishName.empty(); ++r)
        if (r->id > id) return r;
    return nullptr;
}

const DnsPresetRecord* CDNSManager::GetOwnDNSPreset() { return FindPreset(1); }

// A null folder keeps the folder that was set before.
void CDNSManager::SetDataPath(const wchar_t* folder) {
    if (folder != nullptr) dataFolder = folder;
}

std::wstring CDNSManager::FilePath() const { return dataFolder + L"/config/dns.ini"; }

// A key missing from the file leaves its member at its current value. The three proxify flags are
// the exception: they are always read, with 1 passed as the fallback. The stored ids are not
// checked here; EnsureValidCurrentDNS and the smart-DNS getters repair them when they are used.
bool CDNSManager::Load() {
    if (dataFolder.empty()) return false;
    std::wstring path = FilePath();
    if (!PathExists(path.c_str())) return false;
    CIni ini(path.c_str());
    auto has = [&](const wchar_t* key) { return ini.IsKeyExist(kSection, key) != 0; };
    if (has(L"CurrentDNS")) CurrentDNS = int32_t(ini.GetUInt(kSection, L"CurrentDNS", 0));
    ProxifyCurrentDNS = ini.GetBool(kSection, L"ProxifyCurrentDNS", 1);
    if (has(L"DNSName")) DNSName = ini.GetWString(L"", L"DNSName", kSection);
    std::wstring ownPrimary, ownSecondary;
    if (has(L"OwnPrimary")) ownPrimary = ini.GetWString(L"", L"OwnPrimary", kSection);
    if (has(L"OwnSecondary")) ownSecondary = ini.GetWString(L"", L"OwnSecondary", kSection);
    // This runs even when both keys are absent, which empties preset 1's servers instead of
    // keeping the servers set earlier.
    SetOwnDNSServers(ownPrimary, ownSecondary);
    if (has(L"DefaultDNSForSmart"))
        DefaultDNSForSmart = int32_t(ini.GetUInt(kSection, L"DefaultDNSForSmart", 0));
    if (has(L"DefaultDNSNameForSmart"))
        DefaultDNSNameForSmart = ini.GetWString(L"", L"DefaultDNSNameForSmart", kSection);
    ProxifyDefaultSmartDNS = ini.GetBool(kSection, L"ProxifyDefaultSmartDNS", 1);
    if (has(L"NativeDNSForSmart"))
        NativeDNSForSmart = int32_t(ini.GetUInt(kSection, L"NativeDNSForSmart", 0));
    if (has(L"NativeDNSNameForSmart"))
        NativeDNSNameForSmart = ini.GetWString(L"", L"NativeDNSNameForSmart", kSection);
    ProxifyNativeSmartDNS = ini.GetBool(kSection, L"ProxifyNativeSmartDNS", 1);
    if (has(L"CurrentForwardZoneTemplateFile"))
        CurrentForwardZoneTemplateFile = ini.GetWString(L"", L"CurrentForwardZoneTemplateFile", kSection);
    return true;
}

// Writes every field on each call. The batch object lives until the function returns, so it covers
// all the writes below.
void CDNSManager::Save() {
    if (dataFolder.empty()) return;
    CIni ini(FilePath().c_str());
    CIniBatch batch(ini);
    ini.WriteInt(kSection, L"CurrentDNS", CurrentDNS);
    ini.WriteBool(kSection, L"ProxifyCurrentDNS", ProxifyCurrentDNS);
    ini.WriteString(DNSName.c_str(), L"DNSName", kSection);
    // This table always has preset 1, but the lookup is still guarded.
    if (const DnsPresetRecord* own = GetOwnDNSPreset()) {
        ini.WriteString(own->primary.c_str(), L"OwnPrimary", kSection);
        ini.WriteString(own->secondary.c_str(), L"OwnSecondary", kSection);
    }
    ini.WriteInt(kSection, L"DefaultDNSForSmart", DefaultDNSForSmart);
    ini.WriteString(DefaultDNSNameForSmart.c_str(), L"DefaultDNSNameForSmart", kSection);
    ini.WriteBool(kSection, L"ProxifyDefaultSmartDNS", ProxifyDefaultSmartDNS);
    ini.WriteInt(kSection, L"NativeDNSForSmart", NativeDNSForSmart);
    ini.WriteString(NativeDNSNameForSmart.c_str(), L"NativeDNSNameForSmart", kSection);
    ini.WriteBool(kSection, L"ProxifyNativeSmartDNS", ProxifyNativeSmartDNS);
    ini.WriteString(CurrentForwardZoneTemplateFile.c_str(), L"CurrentForwardZoneTemplateFile", kSection);
}

// For any id other than 1, the servers passed in are ignored.
void CDNSManager::SetCurrentDNS(int id, const std::wstring& primary, const std::wstring& secondary) {
    if (!IsValidPresetId(id)) return;
    CurrentDNS = id;
    if (id == 1) SetOwnDNSServers(primary, secondary);
}

const DnsPresetRecord* CDNSManager::GetCurrentDNS() const { return FindPreset(CurrentDNS); }

// The fallback is the first preset after id 0, which is preset 1 in this table and not smart DNS.
// For example, a CurrentDNS of 50 loaded from the file becomes 1.
void CDNSManager::EnsureValidCurrentDNS() {
    if (!IsValidPresetId(CurrentDNS)) {
        const DnsPresetRecord* next = GetPresetAfter(0);
        if (next != nullptr) CurrentDNS = next->id;
    }
}

// Only preset 0 counts as smart, and a current id with no preset gives false.
bool CDNSManager::IsSmartDNS() const {
    const DnsPresetRecord* current = GetCurrentDNS();
    return current != nullptr && current->IsSmartDns();
}

// An id that is not valid is replaced in place with 3, so with this table the result is never
// null.
const DnsPresetRecord* CDNSManager::GetDefaultSmartDNS() {
    if (!IsValidPresetId(DefaultDNSForSmart)) DefaultDNSForSmart = 3;
    return FindPreset(DefaultDNSForSmart);
}

// The same repair as above, here with 13 as the fallback id.
const DnsPresetRecord* CDNSManager::GetNativeSmartDNS() {
    if (!IsValidPresetId(NativeDNSForSmart)) NativeDNSForSmart = 13;
    return FindPreset(NativeDNSForSmart);
}
