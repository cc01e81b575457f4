#pragma once
// Start-up records of where the program lives, and its autostart entry:
// the install folder in the registry store, the work folder in a per-user
// profile.ini, and the desktop autostart entry (platform/files/XdgAutostart.h)
// that stands for the machine's Run key. None of them reports failures
// beyond its result.

// Records the folder as "Install_dir" of HKEY_LOCAL_MACHINE "SOFTWARE\<product>"
// unless it is already stored (compared ignoring case). Nothing for null
// arguments.
void SaveInstallDir(const wchar_t* product, const wchar_t* folder);
inline void WriteInstallDirValue(const wchar_t* product, const wchar_t* folder) {
    SaveInstallDir(product, folder);
}

// Records the folder as "work_directory" in section "basic" of
// <app data>/<product>/profile.ini unless already stored (ignoring case).
void WriteWorkDirectoryProfile(const wchar_t* product, const wchar_t* folder);

// Enable: writes the autostart entry named valueName starting `command`;
// 1 when the autostart folder could be opened (whatever the write gave), 0
// for a null name or command. Disable: removes the entry (a missing one is
// no failure); 1 when the folder could be opened.
int SetAutoStart(const wchar_t* valueName, int enable, const wchar_t* command);
