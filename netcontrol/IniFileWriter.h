// CIniFileWriter: rewrites an ini file of network control as a whole. The
// keys go into "<file>.new" and Commit renames that over the file, so a
// crash or a failed write in the middle leaves the old list intact instead
// of half a list. Not shared between threads; the owner serialises saves.
#pragma once

#include <memory>
#include <string>

#include "foundation/Ini.h"

class CIniFileWriter {
public:
    explicit CIniFileWriter(const std::wstring& path);
    ~CIniFileWriter();  // removes an uncommitted temporary file
    CIniFileWriter(const CIniFileWriter&) = delete;
    CIniFileWriter& operator=(const CIniFileWriter&) = delete;

    void WriteString(const wchar_t* section, const wchar_t* key, const std::wstring& value);
    void WriteInt(const wchar_t* section, const wchar_t* key, int value);
    // Renames the new file over the target; false (the target unchanged)
    // when a write or the rename failed.
    bool Commit();
    // Removes the target file (an empty list has no file).
    void DeleteTarget();

private:
    std::string target_;
    std::string temp_;
    CIni ini_;
    std::unique_ptr<CIniBatch> batch_;  // the new file is written once, at Commit
    bool failed_ = false;
    bool committed_ = false;
};
