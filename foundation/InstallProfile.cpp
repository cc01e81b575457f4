/*
 * Records install and work folders and toggles the autostart entry. The first two functions read
 * the stored value and write only when it differs, ignoring case. Failures are not reported.
 */
#include "foundation/InstallProfile.h"

#include <sys/stat.h>
#include <cwchar>

#include "foundation/Ini.h"
#include "foundation/Registry.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TextHelpers.h"
#include "platform/files/XdgAutostart.h"

void SaveInstallDir(const wchar_t* product, const wchar_t* folder) {
    if (product == nullptr || folder == nullptr) return;
    CRegistry reg(platform::HKEY_LOCAL_MACHINE);
    if (!reg.CreateKey((std::wstring(L"SOFTWARE\\") + product).c_str())) return;
    const wchar_t* stored = nullptr;
    uint32_t size = 0;
    // When the stored folder matches, the function returns without rewriting the registry value.
    if (reg.QueryValue(L"Install_dir", &stored, &size) && stored && wcscasecmp(stored, folder) == 0) return;
    reg.SetString(L"Install_dir", folder);
}

void WriteWorkDirectoryProfile(const wchar_t* product, const wchar_t* folder) {
    if (product == nullptr || folder == nullptr) return;
    std::wstring appData;
    if (!GetAppDataFolder(appData)) return;
    std::wstring dir = appData + L"/" + product;
    // The mkdir result is ignored: a folder that already exists is acceptable. A new folder is
    // readable only by its owner.
    mkdir(WideToUtf8String(std::wstring_view(dir)).c_str(), 0700);
    CIni ini((dir + L"/profile.ini").c_str());
    std::wstring stored;
    // Checking the section and key first leaves stored empty when they are absent; an empty folder
    // then matches, and nothing is written.
    if (ini.IsSectionExist(L"basic") && ini.IsKeyExist(L"basic", L"work_directory"))
        stored = ini.GetWString(L"", L"work_directory", L"basic");
    if (wcscasecmp(stored.c_str(), folder) != 0) ini.WriteString(folder, L"work_directory", L"basic");
}

int SetAutoStart(const wchar_t* valueName, int enable, const wchar_t* command) {
    if (valueName == nullptr) return 0;
    std::string name = WideToUtf8String(std::wstring_view(valueName));
    if (!enable) {
        if (!platform::OpenAutostartFolder()) return 0;
        // The delete's result is not checked, so the function returns 1 once the folder opened.
        platform::DeleteAutostartEntry(name);
        return 1;
    }
    if (command == nullptr || !platform::OpenAutostartFolder()) return 0;
    platform::WriteAutostartEntry(name, WideToUtf8String(std::wstring_view(command)));
    return 1;
}
