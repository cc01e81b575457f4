/*
 * Turns the DNS manager's preset table and the settings singleton into what the settings dialog
 * shows, and writes the dialog's values back on Save. SettingsPresetRows builds the list and
 * SettingsCurrentPresetRow finds its selection. ViewForPreset picks the live controls from a
 * preset's id. ParseIpFieldText and Dotted convert between text and four bytes. SaveSettingsForm
 * checks the delay and the primary address before it writes anything, then sets every value and
 * saves both files.
 */
#include "ui/SettingsForm.h"

#include <cstdio>

#include "foundation/InstallProfile.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/DNSManager.h"
#include "ui/Language.h"

std::vector<const DnsPresetRecord*> SettingsPresetRows() {
    std::vector<const DnsPresetRecord*> rows;
    const DnsPresetRecord* table = CDNSManager::GetPresetTable();
    if (!table || !CDNSManager::GetInstance()->GetCurrentDNS()) return rows;
    // The list ends at the preset count or at the first record with an empty English name,
    // whichever comes first.
    for (int i = 0; i < CDNSManager::GetPresetCount() && !table[i].englishName.empty(); ++i)
        rows.push_back(&table[i]);
    return rows;
}

int SettingsCurrentPresetRow(const std::vector<const DnsPresetRecord*>& rows) {
    const DnsPresetRecord* current = CDNSManager::GetInstance()->GetCurrentDNS();
    // Matched by id; a null current preset gives -1.
    for (size_t i = 0; current && i < rows.size(); ++i)
        if (rows[i]->id == current->id) return int(i);
    return -1;
}

std::wstring SettingsPresetText(const DnsPresetRecord& record) {
    return IsChineseLocale() ? record.chineseName : record.englishName;
}

PresetView ViewForPreset(const DnsPresetRecord& record) {
    PresetView v;
    // Id 0 alone shows the smart-DNS button and disables proxying DNS. Id 1 alone enables the
    // address fields and never gets advice. Recommendation values other than 1 and 2 leave the
    // advice empty.
    v.smartDnsButtonVisible = record.id == 0;
    v.proxyDnsEnabled = record.id != 0;
    v.ipFieldsEnabled = record.id == 1;
    if (record.id != 1) {
        if (record.recommendation == 1)
            v.recommendation = Translate("Recommend to proxify DNS");
        else if (record.recommendation == 2)
            v.recommendation = Translate("Don't Recommend to proxify DNS");
    }
    v.primary = record.primary;
    v.secondary = record.secondary;
    return v;
}

void ParseIpFieldText(const std::wstring& text, uint8_t out[4]) {
    unsigned a[4] = {0, 0, 0, 0};
    char tail = 0;
    std::string t = WideToUtf8String(std::wstring_view(text));
    bool good = std::sscanf(t.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) == 4;
    for (int i = 0; i < 4; ++i) {
        good = good && a[i] <= 255;
    }
    // On any failure all four bytes are zero, never part of an address.
    for (int i = 0; i < 4; ++i) out[i] = good ? uint8_t(a[i]) : 0;
}

namespace {
std::wstring Dotted(const uint8_t b[4]) {
    wchar_t buf[32];
    std::swprintf(buf, 32, L"%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buf;
}
}  // namespace

SettingsSaveResult SaveSettingsForm(const SettingsFormInput& in,
                                    const std::function<void()>& deleteServiceConf) {
    SettingsSaveResult r;
    // A missing record or table stops Save without a message: the result is neither saved nor
    // explained.
    if (!in.record || !CDNSManager::GetPresetTable()) return r;
    if (in.delay < 1 || in.delay > 300) {
        r.message = Translate("The delayed connect time can only be 1-300 seconds");
        return r;
    }
    // All zeros is what ParseIpFieldText gives for empty or bad text, so such a primary is refused
    // here.
    if (!in.preferred[0] && !in.preferred[1] && !in.preferred[2] && !in.preferred[3]) {
        r.message = Translate("Primary DNS must be specific!");
        return r;
    }
    std::wstring preferred = Dotted(in.preferred);
    // An alternate whose first byte is zero is stored as empty, whatever its other bytes.
    std::wstring alternate = in.alternate[0] ? Dotted(in.alternate) : std::wstring();

    CSettings& settings = CSettings::GetInstance();
    CDNSManager& dns = *CDNSManager::GetInstance();
    settings.network.bDontProxyUDP = in.dontProxyUdp;
    dns.SetProxifyCurrentDNS(in.proxyDns);
    settings.autologin = in.autologin;
    settings.startup = in.startup;
    settings.AutomaticallyEstablishConnection = in.autoConnect;
    settings.DelayedConnect = in.delay;
    settings.AutomaticHideWindow = in.autoHide;
    SetAutoStart(L"Larkmoor", settings.startup, GetAppPath().c_str());
    dns.SetCurrentDNS(in.record->id, preferred, alternate);
    // Runs after the new DNS choice is set and before either file is saved.
    if (deleteServiceConf) deleteServiceConf();
    dns.Save();
    settings.Save();
    r.saved = true;
    return r;
}

std::string SettingsCancelMessage() {
    const NetworkSettings& n = CSettings::GetInstance().network;
    if (n.local_connection_name.empty() && n.local_connection_guid.empty() && n.tap_connection_name.empty() &&
        n.tap_connection_guid.empty())
        return Translate("You must lelect a local connection and a TUN/TAP adapter.");
    return {};
}
