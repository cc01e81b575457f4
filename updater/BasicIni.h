#pragma once
// CBasicIni: the update library's view of an ini file, the section "Basic"
// only, over its text as read through the update folder's descriptor (the
// record is never looked up by path). Keys compare with case folded byte
// by byte as the C library folds it in the process's locale (the ASCII
// letters alone in the C and UTF-8 locales), as the section name and every
// ini file of ours compare, and the first of a name counts. GetString gives
// empty text for a missing key; GetBool is true for an empty or missing
// value, "true" or "yes" (any case) or a non-zero number; GetUInt gives 0
// for an empty or missing value. Values are read through their first 63
// characters where a number is meant. The record is written whole through
// its folder (WriteUpdateRecord), never key by key through a path.

#include <cstdint>
#include <map>
#include <string>

namespace casswin {

class CBasicIni {
public:
    explicit CBasicIni(const std::string& text);

    std::wstring GetString(const wchar_t* key) const;
    bool GetBool(const wchar_t* key) const;
    uint32_t GetUInt(const wchar_t* key) const;
    bool IsKeyExist(const wchar_t* key) const;

private:
    bool Find(const wchar_t* key, std::wstring* value) const;
    std::map<std::string, std::wstring> values_;  // by lower-case key
};

}  // namespace casswin
