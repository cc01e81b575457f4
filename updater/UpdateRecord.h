#pragma once
// The update record and the files of the folder "update" beside the
// library: config.ini (section "Basic"), the installer "Casswin-<version>.exe"
// and whatever other .exe files earlier runs left there.
//
// Everything here works through the descriptor of the trusted update folder
// (TrustedFolder.h), never through a path: LoadUpdateRecord and
// WriteUpdateRecord touch only config.ini; the digest checks only read;
// CleanUpdation deletes. Nothing here creates the folder.
// The process-wide record itself lives in UpdaterState.h under its lock.

#include <cstddef>
#include <string>

namespace casswin {

struct UpdateRecord {
    std::wstring releaseTime;
    std::wstring fileName;     // installer name in update/, "Casswin-%s.exe"
    std::wstring description;  // lines joined with "\r\n"
    std::wstring version;
    std::wstring download;  // URL of the chosen source
    std::wstring md5;
    std::wstring sha1;
    int forceUpdate = 0;
    int autoDownload = 0;
};

// The record's name in the update folder, and the name start of the
// download's own folders there (DoUpdate.cpp).
inline constexpr char kConfigName[] = "config.ini";
inline constexpr char kDownloadPrefix[] = ".download-";
// More than any record DoUpdate writes can hold; a larger file is no record.
inline constexpr size_t kMaxRecordBytes = 65536;

// Reads config.ini of the open update folder `folder` into `record`.
// Missing keys read as empty text, and "FU" and "LU" as set. The
// description is read only when asked for: "DescCount" lines, each
// followed by "\r\n", up to the first missing one. False, and `record`
// untouched, when the folder holds no record of ours: config.ini missing,
// a link or anything but a file OpenTrustedFile accepts, larger than
// kMaxRecordBytes, or unreadable. Another user's text never gets through.
bool LoadUpdateRecord(int folder, UpdateRecord& record, bool withDescription);

// Writes a fresh config.ini into the open update folder `folder` (keys in
// their fixed order; description lines without their line ends), as a new
// file renamed into place. False, and nothing written, when a value cannot
// be written (CR or LF) or the file cannot be.
bool WriteUpdateRecord(int folder, const UpdateRecord& record);

// The installer check: true when the entry `name` of the open update
// folder `folder` is a file OpenTrustedFile accepts, can be read and its
// MD5 digest in hexadecimal equals `md5`, case ignored; when `sha1` is 40
// hexadecimal digits, its SHA-1 digest must match as well.
bool CheckFileMd5(int folder, const std::wstring& name, const std::wstring& md5, const std::wstring& sha1);
// The same check of what an open descriptor holds, from its start: the file
// that is started or kept is the one that was checked.
bool CheckDescriptorMd5(int fd, const std::wstring& md5, const std::wstring& sha1);

// A name that stays inside the update folder: not empty, not "." or "..",
// no "/" and no control character.
bool IsPlainFileName(const std::wstring& name);

// The record describes a version newer than `currentVersion` whose
// installer lies verified in the open update folder `folder`.
bool IsValidDownload(int folder, const UpdateRecord& record, const char* currentVersion);

}  // namespace casswin
