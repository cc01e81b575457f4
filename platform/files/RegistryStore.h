// File-backed registry store: the Linux stand-in for the few registry keys
// the program keeps (install folder, version values).
//
// A key is a folder below the store root (<root>/<hive>/<sub>/<key>, names
// lower-cased so that look-ups ignore case as the registry does); a value is
// a file in it named after the lower-cased value name, holding a type line
// and the UTF-8 data. Names holding '/', NUL or a component "." / ".." are
// refused (ERROR_INVALID_PARAMETER), so no name can leave the root.
//
// The root is $LARKMOOR_REGISTRY_ROOT (an absolute path that, running as
// root, no other user could change), else /var/lib/larkmoor/registry, and
// may be replaced with SetRegistryRoot (tests). New folders are mode 0700,
// value files 0600. Handles are heap objects freed by RegCloseKey; the two
// predefined hive handles are never freed. Calls are thread-safe; functions
// return 0 or a Windows-shaped error code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct RegKey;
using HKEY = RegKey*;

extern HKEY const HKEY_LOCAL_MACHINE;
extern HKEY const HKEY_CURRENT_USER;

constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_MULTI_SZ = 7;

constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;
constexpr long ERROR_INVALID_PARAMETER = 87;

constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

void SetRegistryRoot(const std::string& root);
std::string GetRegistryRoot();

// Creates (with parents) or opens `subKey` below `parent`.
long RegCreateKey(HKEY parent, const std::wstring& subKey, HKEY* result);
// Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist.
long RegOpenKey(HKEY parent, const std::wstring& subKey, uint32_t access, HKEY* result);
long RegCloseKey(HKEY key);

long RegSetString(HKEY key, const std::wstring& name, const std::wstring& value);
long RegSetMultiString(HKEY key, const std::wstring& name, const std::vector<std::wstring>& values);
// The value's type and its strings (one for REG_SZ).
long RegQueryValue(HKEY key, const std::wstring& name, uint32_t* type, std::vector<std::wstring>* values);
long RegDeleteValue(HKEY key, const std::wstring& name);

}  // namespace platform
