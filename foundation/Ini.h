#pragma once
// CIni: typed access to one ini file through the private-profile engine
// (platform/files/PrivateProfile.h: case-insensitive sections and keys, trimmed
// and unquoted values, atomic rewrite). CIniVeskLab: the same, bound to
// <folder>/config/<file name>.
//
// Every operation that takes a section and a key returns 0, or the default,
// when either is null; no failure is reported otherwise and nothing throws.
// Argument orders follow the long-standing interface: note that WriteString,
// GetStringInto and GetWString take the text or default FIRST and the
// section LAST. Writes refuse CR/LF in values and CR/LF/'='/']' in names
// (they return 0). Objects are not shared between threads; the file may be.

#include <cstdint>
#include <string>

class CIni {
public:
    CIni() = default;
    explicit CIni(const wchar_t* path);
    virtual ~CIni();

    void SetPathName(const wchar_t* path);  // null empties the path
    std::wstring GetPathName() const { return path_; }

    // A new[] wide buffer (caller delete[]s it) holding the value, or a copy
    // of the default (empty for a null default) when the key is absent.
    wchar_t* GetString(const wchar_t* section, const wchar_t* key, const wchar_t* defaultText) const;
    // Copies the value (or default) cut to length - 1 characters into the
    // buffer; returns the value's length capped at `length`.
    int GetStringInto(const wchar_t* defaultText, const wchar_t* key, const wchar_t* section, wchar_t* buffer,
                      int length) const;
    std::wstring GetWString(const wchar_t* defaultText, const wchar_t* key, const wchar_t* section) const;
    // strtoul of at most the first 63 characters, radix 2, 8, 16 or else 10;
    // -1 gives 4294967295; an empty or missing value gives the default.
    uint32_t GetUInt(const wchar_t* section, const wchar_t* key, uint32_t defaultValue, int radix = 10) const;
    // "true"/"yes" (any case) or a non-zero decimal: 1; other text: 0;
    // empty or missing: the default.
    int GetBool(const wchar_t* section, const wchar_t* key, int defaultValue) const;

    int WriteString(const wchar_t* text, const wchar_t* key, const wchar_t* section) const;
    // Radix 2, 8, 16: unsigned in that radix ("%X" upper-case for 16);
    // otherwise "%d" (WriteInt) or "%u" (WriteUInt).
    int WriteInt(const wchar_t* section, const wchar_t* key, int value, int radix = 10) const;
    int WriteUInt(const wchar_t* section, const wchar_t* key, uint32_t value, int radix = 10) const;
    int WriteBool(const wchar_t* section, const wchar_t* key, int flag) const;

    int IsSectionExist(const wchar_t* section) const;
    // Present also with an empty value (a value equal to the probe text
    // "{63788286-AE30-4D6B-95DF-3B451C1C79F9}" counts as absent).
    int IsKeyExist(const wchar_t* section, const wchar_t* key) const;

    // The conversions of GetUInt and GetBool, for a value read some other
    // way (the ini text of an open descriptor).
    static uint32_t UIntOfValue(const std::wstring& value, uint32_t defaultValue, int radix = 10);
    static int BoolOfValue(const std::wstring& value, int defaultValue);

    // Unsigned value in radix 2, 8 or 16 as text; other radixes give "%u".
    static std::wstring FormatUnsigned(uint32_t value, int radix);

    // For a file that holds a password, token or key: takes away any access
    // of group and others (a hand-written file is often 0644) and logs it.
    // A symlink in the file's place is left alone (a save replaces it).
    void NarrowToOwner() const;

private:
    bool Read(const wchar_t* section, const wchar_t* key, std::wstring* value) const;
    std::wstring path_;
};

// Groups the writes made through any CIni to one file: they change the kept
// copy, and the file is rewritten and synced once, when the last batch of
// the file ends (or at Commit, which tells whether that worked).
class CIniBatch {
public:
    explicit CIniBatch(const CIni& ini);
    ~CIniBatch();
    CIniBatch(const CIniBatch&) = delete;
    CIniBatch& operator=(const CIniBatch&) = delete;
    bool Commit();

private:
    struct Impl;
    Impl* impl_;
};

class CIniVeskLab : public CIni {
public:
    // Path <folder>/config/<fileName> when both are given, else none.
    CIniVeskLab(const wchar_t* folder, const wchar_t* fileName);
};
