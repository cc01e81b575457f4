#pragma once
// CRegistry: one key of the file-backed registry store
// (platform/files/RegistryStore.h). Every operation first sets the last error to 0
// and stores the store's error code there when it fails; each returns 1 on
// success, 0 on failure. Not thread-safe; the store itself is.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/RegistryStore.h"

class CRegistry {
public:
    explicit CRegistry(platform::HKEY root = platform::HKEY_LOCAL_MACHINE);
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;
    virtual ~CRegistry();

    // Creates or opens the sub key of the held key and holds it instead.
    int CreateKey(const wchar_t* subKey);
    // Opens an existing sub key and holds it instead.
    int Open(uint32_t access, const wchar_t* subKey);
    int SetString(const wchar_t* valueName, const wchar_t* text);
    // *value: a zero-terminated buffer owned by the object (valid until the
    // next query or destruction); *size: its length in bytes including the
    // terminator, 0 for an empty value.
    int QueryValue(const wchar_t* valueName, const wchar_t** value, uint32_t* size);
    // Appends each string of a REG_MULTI_SZ value; another type fails with
    // last error 0.
    int QueryMultiString(const wchar_t* valueName, std::vector<std::wstring>& list);
    int DeleteValue(const wchar_t* valueName);

    long GetLastError() const { return lastError_; }

private:
    platform::HKEY key_;  // held key; predefined hives are never closed
    long lastError_ = 0;
    wchar_t* value_ = nullptr;  // owned (malloc), last queried value
};
