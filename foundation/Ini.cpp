/*
 * Wraps the private-profile engine for wide-string callers: each path, section, key and value is
 * turned into UTF-8 before it goes to the platform, and read text is turned back into wide text.
 * Every getter goes through Read, which fails on an empty path, and falls back to the caller's
 * default on any failure. Numeric and boolean parsing cuts the text to 63 characters. Every write
 * goes through WriteString. CIniBatch keeps a platform batch for the path it was built with.
 */
#include "foundation/Ini.h"

#include <strings.h>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "foundation/NumberText.h"
#include "foundation/TextHelpers.h"
#include "platform/files/PrivateProfile.h"
#include "platform/text/TerminalText.h"

namespace {

const wchar_t kKeyProbe[] = L"{63788286-AE30-4D6B-95DF-3B451C1C79F9}";

std::string U8(const wchar_t* text) { return WideToUtf8String(std::wstring_view(text)); }

// Copies size() + 1 characters so the terminator comes along; the caller owns the new[] buffer.
wchar_t* NewCopy(const std::wstring& s) {
    wchar_t* out = new wchar_t[s.size() + 1];
    wmemcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// The first 63 characters of a value, as the fixed read buffer kept them.
std::string Short(const std::wstring& value) { return U8(value.substr(0, 63).c_str()); }

}  // namespace

CIni::CIni(const wchar_t* path) { SetPathName(path); }

CIni::~CIni() = default;

void CIni::SetPathName(const wchar_t* path) { path_ = path ? path : L""; }

// An empty path fails here before the platform is called, so an unset CIni always yields defaults.
bool CIni::Read(const wchar_t* section, const wchar_t* key, std::wstring* value) const {
    std::string v;
    if (path_.empty() || !platform::ReadProfileString(U8(path_.c_str()), U8(section), U8(key), &v))
        return false;
    *value = Utf8ToWideString(std::string_view(v));
    return true;
}

wchar_t* CIni::GetString(const wchar_t* section, const wchar_t* key, const wchar_t* defaultText) const {
    std::wstring value;
    if (section == nullptr || key == nullptr || !Read(section, key, &value))
        value = defaultText ? defaultText : L"";
    return NewCopy(value);
}

// Example with length 5: for "abcdefg", n = min(7, 4) = 4, so the buffer gets "abcd" and the call
// returns 5. For "ab", it returns 2. A value of exactly 4 characters returns 4, and one of 5
// returns 5, so a return equal to length means the text was cut.
int CIni::GetStringInto(const wchar_t* defaultText, const wchar_t* key, const wchar_t* section,
                        wchar_t* buffer, int length) const {
    if (buffer == nullptr || length <= 0) return 0;
    buffer[0] = 0;
    std::wstring value = GetWString(defaultText, key, section);
    // length 1 gives a limit of 0: only the terminator is written.
    size_t n = value.size() < size_t(length - 1) ? value.size() : size_t(length - 1);
    wmemcpy(buffer, value.data(), n);
    buffer[n] = 0;
    return value.size() < size_t(length) ? int(value.size()) : length;
}

std::wstring CIni::GetWString(const wchar_t* defaultText, const wchar_t* key, const wchar_t* section) const {
    std::wstring value;
    if (section == nullptr || key == nullptr || !Read(section, key, &value))
        value = defaultText ? defaultText : L"";
    return value;
}

uint32_t CIni::GetUInt(const wchar_t* section, const wchar_t* key, uint32_t defaultValue, int radix) const {
    std::wstring value;
    if (section == nullptr || key == nullptr || !Read(section, key, &value)) return defaultValue;
    return UIntOfValue(value, defaultValue, radix);
}

// Any radix other than 2, 8 or 16 becomes 10; for example, radix 3 parses decimal.
uint32_t CIni::UIntOfValue(const std::wstring& value, uint32_t defaultValue, int radix) {
    if (value.empty()) return defaultValue;
    if (radix != 2 && radix != 8 && radix != 16) radix = 10;
    return NumberText::Strtoul32(Short(value).c_str(), radix);
}

int CIni::GetBool(const wchar_t* section, const wchar_t* key, int defaultValue) const {
    std::wstring value;
    if (section == nullptr || key == nullptr || !Read(section, key, &value)) return defaultValue;
    return BoolOfValue(value, defaultValue);
}

int CIni::BoolOfValue(const std::wstring& value, int defaultValue) {
    if (value.empty()) return defaultValue;
    std::string text = Short(value);
    // Before the numeric test, "TRUE" or "Yes" gives 1. Any other text is decided by Atol32: a
    // non-zero result gives 1, for example "2".
    if (strcasecmp(text.c_str(), "true") == 0 || strcasecmp(text.c_str(), "yes") == 0) return 1;
    return NumberText::Atol32(text.c_str()) != 0 ? 1 : 0;
}

int CIni::WriteString(const wchar_t* text, const wchar_t* key, const wchar_t* section) const {
    if (section == nullptr || key == nullptr || path_.empty()) return 0;
    // A null text is written as an empty value, not as a deletion.
    return platform::WriteProfileString(U8(path_.c_str()), U8(section), U8(key), text ? U8(text) : "") ? 1
                                                                                                       : 0;
}

std::wstring CIni::FormatUnsigned(uint32_t value, int radix) {
    // Forty characters hold any 32-bit value in hex, octal or decimal; octal needs at most 11
    // digits.
    wchar_t buf[40];
    if (radix == 16) {
        swprintf(buf, 40, L"%X", value);
    } else if (radix == 8) {
        swprintf(buf, 40, L"%o", value);
    } else if (radix == 2) {
        // printf has no binary conversion, so digits are prepended lowest bit first; for example,
        // 5 builds "1", "01", then "101". The do-while makes 0 give "0".
        std::wstring digits;
        do {
            digits.insert(digits.begin(), (value & 1) ? L'1' : L'0');
            value >>= 1;
        } while (value != 0);
        return digits;
    } else {
        swprintf(buf, 40, L"%u", value);
    }
    return buf;
}

int CIni::WriteInt(const wchar_t* section, const wchar_t* key, int value, int radix) const {
    // The cast keeps the bit pattern, so -1 in radix 16 is written as "FFFFFFFF".
    if (radix == 2 || radix == 8 || radix == 16)
        return WriteString(FormatUnsigned(uint32_t(value), radix).c_str(), key, section);
    return WriteString(std::to_wstring(value).c_str(), key, section);
}

int CIni::WriteUInt(const wchar_t* section, const wchar_t* key, uint32_t value, int radix) const {
    return WriteString(FormatUnsigned(value, radix).c_str(), key, section);
}

int CIni::WriteBool(const wchar_t* section, const wchar_t* key, int flag) const {
    return WriteString(flag ? L"1" : L"0", key, section);
}

int CIni::IsSectionExist(const wchar_t* section) const {
    if (section == nullptr || path_.empty()) return 0;
    std::string wanted = U8(section);
    // Names are compared with strcasecmp on their UTF-8 text.
    for (const std::string& name : platform::ReadProfileSectionNames(U8(path_.c_str())))
        if (strcasecmp(name.c_str(), wanted.c_str()) == 0) return 1;
    return 0;
}

int CIni::IsKeyExist(const wchar_t* section, const wchar_t* key) const {
    if (section == nullptr || key == nullptr) return 0;
    // Any stored value, including an empty one, differs from the probe default, so presence is
    // detected through the normal read path.
    return GetWString(kKeyProbe, key, section) != kKeyProbe ? 1 : 0;
}

void CIni::NarrowToOwner() const {
    if (path_.empty()) return;
    std::string path = U8(path_.c_str());
    unsigned oldMode = 0;
    // The message is printed only when NarrowFileMode reports true; for example, 0644 is logged as
    // narrowed to 0600.
    if (platform::NarrowFileMode(path, 0600, &oldMode))
        platform::PrintTerminalLine(stderr, "%s: mode %04o narrowed to %04o: it holds credentials",
                                    path.c_str(), oldMode, oldMode & 0600);
}

struct CIniBatch::Impl {
    explicit Impl(const std::string& path) : batch(path) {}
    platform::ProfileBatch batch;
};

// The path is taken at construction, so a later SetPathName on the CIni does not move the batch.
CIniBatch::CIniBatch(const CIni& ini) : impl_(new Impl(U8(ini.GetPathName().c_str()))) {}

// Deleting the Impl ends its ProfileBatch; the header says the file is rewritten when a file's
// last batch ends.
CIniBatch::~CIniBatch() { delete impl_; }

bool CIniBatch::Commit() { return impl_->batch.Commit(); }

CIniVeskLab::CIniVeskLab(const wchar_t* folder, const wchar_t* fileName) {
    // If either argument is null, the path stays empty, so reads give defaults and writes return
    // 0.
    if (folder && fileName) SetPathName((std::wstring(folder) + L"/config/" + fileName).c_str());
}
