/*
 * Writes all keys into a temporary file beside the target through one CIni batch. Commit flushes
 * the batch and renames the temporary file over the target. A write or flush that fails marks the
 * writer failed, so Commit skips the rename. The destructor removes a temporary file that was
 * never committed.
 */
#include "netcontrol/IniFileWriter.h"

#include <unistd.h>
#include <cstdio>

#include "foundation/TextHelpers.h"

CIniFileWriter::CIniFileWriter(const std::wstring& path)
    : target_(WideToUtf8String(path)), temp_(target_ + ".new") {
    // Any stale temporary file is removed first, so keys from an earlier attempt cannot end up in
    // the new file.
    unlink(temp_.c_str());
    ini_.SetPathName(Utf8ToWideString(temp_).c_str());
    batch_ = std::make_unique<CIniBatch>(ini_);
}

CIniFileWriter::~CIniFileWriter() {
    batch_.reset();
    if (!committed_) unlink(temp_.c_str());
}

void CIniFileWriter::WriteString(const wchar_t* section, const wchar_t* key, const std::wstring& value) {
    if (!ini_.WriteString(value.c_str(), key, section)) failed_ = true;
}

void CIniFileWriter::WriteInt(const wchar_t* section, const wchar_t* key, int value) {
    if (!ini_.WriteInt(section, key, value)) failed_ = true;
}

bool CIniFileWriter::Commit() {
    if (!batch_->Commit()) failed_ = true;
    // On any failure the rename is skipped, so the target file keeps its old contents.
    if (failed_ || rename(temp_.c_str(), target_.c_str()) != 0) return false;
    committed_ = true;
    return true;
}

void CIniFileWriter::DeleteTarget() { unlink(target_.c_str()); }
