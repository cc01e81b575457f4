// The logic behind the settings dialog: the preset list's rows, what the
// controls show for a chosen preset, the checks and effects of Save and the
// adapter check of Cancel. Writes the settings object, the DNS manager, the
// autostart entry and their files; UI thread only (the settings object has
// no lock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct DnsPresetRecord;

// The preset list in table order, or empty when the DNS manager's current id
// names no preset (then the list stays empty and Save cannot pass).
std::vector<const DnsPresetRecord*> SettingsPresetRows();
// The row of the current preset in rows; -1 when absent.
int SettingsCurrentPresetRow(const std::vector<const DnsPresetRecord*>& rows);
// Chinese name on a zh-CN thread locale, else the English one.
std::wstring SettingsPresetText(const DnsPresetRecord& record);

struct PresetView {
    bool smartDnsButtonVisible = false;
    bool proxyDnsEnabled = true;
    bool ipFieldsEnabled = false;
    std::string recommendation;  // translated, empty for no advice
    std::wstring primary, secondary;
};
PresetView ViewForPreset(const DnsPresetRecord& record);

// The four bytes of an IP address field from a text (empty or bad: zeros).
void ParseIpFieldText(const std::wstring& text, uint8_t out[4]);

struct SettingsFormInput {
    const DnsPresetRecord* record = nullptr;  // selected row; null when none
    uint8_t preferred[4] = {0, 0, 0, 0};
    uint8_t alternate[4] = {0, 0, 0, 0};
    int delay = 10;
    int dontProxyUdp = 0;
    int proxyDns = 0;
    int startup = 0;
    int autoConnect = 0;
    int autoHide = 0;
    int autologin = 0;
};

struct SettingsSaveResult {
    bool saved = false;
    std::string message;  // translated; empty when stopped silently or saved
};

// The checks and effects of Save in order. deleteServiceConf makes the
// smart-DNS resolver write its configuration afresh at the next connect.
SettingsSaveResult SaveSettingsForm(const SettingsFormInput& input,
                                    const std::function<void()>& deleteServiceConf);

// The message Cancel shows when no adapter is known at all (four empty
// names and GUIDs); empty otherwise. Cancel then closes either way.
std::string SettingsCancelMessage();
