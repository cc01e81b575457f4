/*
 * Keeps the "Basic" section of an ini text as a map from lower-cased UTF-8 key to wide value.
 * Every getter goes through Find, which folds the requested key the same way and turns a missing
 * key into empty text before any conversion.
 */
#include "updater/BasicIni.h"

#include "foundation/Ini.h"
#include "foundation/TextHelpers.h"
#include "platform/files/PrivateProfile.h"

namespace casswin {

CBasicIni::CBasicIni(const std::string& text) {
    // A hand-edited file may name a key twice: the first one counts.
    for (const auto& [key, value] : platform::ParseProfileSection(text, "Basic"))
        values_.emplace(ToLowerString(key), Utf8ToWideString(value));
}

bool CBasicIni::Find(const wchar_t* key, std::wstring* value) const {
    auto it = values_.find(ToLowerString(WideToUtf8String(key)));
    if (it == values_.end()) return false;
    *value = it->second;
    return true;
}

std::wstring CBasicIni::GetString(const wchar_t* key) const {
    std::wstring value;
    Find(key, &value);
    return value;
}

// A missing key reaches BoolOfValue as empty text with default 1, so it reads as true.
bool CBasicIni::GetBool(const wchar_t* key) const {
    std::wstring value;
    Find(key, &value);
    return CIni::BoolOfValue(value, 1) != 0;
}

uint32_t CBasicIni::GetUInt(const wchar_t* key) const {
    std::wstring value;
    Find(key, &value);
    return CIni::UIntOfValue(value, 0, 10);
}

bool CBasicIni::IsKeyExist(const wchar_t* key) const {
    return values_.count(ToLowerString(WideToUtf8String(key))) != 0;
}

}  // namespace casswin
