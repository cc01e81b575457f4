/*
 * Wraps one open key of the platform registry store. Each call passes the held key, reads a null
 * name or text as an empty string, records a failing status in lastError_, and returns 1 or 0.
 * Creating or opening a sub key replaces the held key, and QueryValue keeps its result in a
 * calloc'd buffer owned by the object.
 */
#include "foundation/Registry.h"

#include <cstdlib>
#include <cwchar>

CRegistry::CRegistry(platform::HKEY root) : key_(root) {}

CRegistry::~CRegistry() {
    free(value_);
    if (key_) platform::RegCloseKey(key_);
}

int CRegistry::CreateKey(const wchar_t* subKey) {
    lastError_ = 0;
    platform::HKEY result = nullptr;
    long rc = platform::RegCreateKey(key_, subKey ? subKey : L"", &result);
    if (rc != platform::ERROR_SUCCESS) {
        lastError_ = rc;
        return 0;
    }
    // The old key is closed only after the new one opened, here and in Open, so a failed call
    // leaves the held key unchanged.
    platform::RegCloseKey(key_);
    key_ = result;
    return 1;
}

int CRegistry::Open(uint32_t access, const wchar_t* subKey) {
    lastError_ = 0;
    platform::HKEY result = nullptr;
    long rc = platform::RegOpenKey(key_, subKey ? subKey : L"", access, &result);
    if (rc != platform::ERROR_SUCCESS) {
        lastError_ = rc;
        return 0;
    }
    platform::RegCloseKey(key_);
    key_ = result;
    return 1;
}

int CRegistry::SetString(const wchar_t* valueName, const wchar_t* text) {
    lastError_ = 0;
    long rc = platform::RegSetString(key_, valueName ? valueName : L"", text ? text : L"");
    if (rc != platform::ERROR_SUCCESS) {
        lastError_ = rc;
        return 0;
    }
    return 1;
}

int CRegistry::QueryValue(const wchar_t* valueName, const wchar_t** value, uint32_t* size) {
    lastError_ = 0;
    // The previous buffer is freed first, so a pointer from an earlier query is invalid even when
    // this query fails.
    free(value_);
    value_ = nullptr;
    uint32_t type = 0;
    std::vector<std::wstring> values;
    long rc = platform::RegQueryValue(key_, valueName ? valueName : L"", &type, &values);
    if (rc != platform::ERROR_SUCCESS) {
        lastError_ = rc;
        return 0;
    }
    // Only the first string of the value is returned.
    std::wstring text = values.empty() ? std::wstring() : values[0];
    // calloc zero-fills, so the terminator is already in place after wmemcpy copies just the
    // characters.
    value_ = static_cast<wchar_t*>(calloc(text.size() + 1, sizeof(wchar_t)));
    if (value_ == nullptr) {
        lastError_ = 8;  // not enough memory
        return 0;
    }
    wmemcpy(value_, text.data(), text.size());
    if (value) *value = value_;
    // For "ab" the size is 3 * sizeof(wchar_t); an empty value reports 0, not the terminator's
    // size.
    if (size) *size = text.empty() ? 0 : uint32_t((text.size() + 1) * sizeof(wchar_t));
    return 1;
}

int CRegistry::QueryMultiString(const wchar_t* valueName, std::vector<std::wstring>& list) {
    lastError_ = 0;
    uint32_t type = 0;
    std::vector<std::wstring> values;
    long rc = platform::RegQueryValue(key_, valueName ? valueName : L"", &type, &values);
    if (rc != platform::ERROR_SUCCESS) {
        lastError_ = rc;
        return 0;
    }
    if (type != platform::REG_MULTI_SZ) return 0;
    // Empty strings are skipped, and the caller's list is appended to, not cleared.
    for (const std::wstring& v : values)
        if (!v.empty()) list.push_back(v);
    return 1;
}

int CRegistry::DeleteValue(const wchar_t* valueName) {
    lastError_ = 0;
    long rc = platform::RegDeleteValue(key_, valueName ? valueName : L"");
    if (rc != platform::ERROR_SUCCESS) {
        lastError_ = rc;
        return 0;
    }
    return 1;
}
