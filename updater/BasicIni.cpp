#include "updater/BasicIni.h"

#include "foundation/TextHelpers.h"

namespace casswin {
namespace {
constexpr wchar_t kSection[] = L"Basic";
}

CBasicIni::CBasicIni(const std::string& utf8Path) : ini_(Utf8ToWideString(utf8Path).c_str()) {}

std::wstring CBasicIni::GetString(const wchar_t* key) const { return ini_.GetWString(L"", key, kSection); }

bool CBasicIni::GetBool(const wchar_t* key) const { return ini_.GetBool(kSection, key, 1) != 0; }

uint32_t CBasicIni::GetUInt(const wchar_t* key) const { return ini_.GetUInt(kSection, key, 0, 10); }

bool CBasicIni::IsKeyExist(const wchar_t* key) const { return ini_.IsKeyExist(kSection, key) != 0; }

}  // namespace casswin
