#include "updater/UpdateRecord.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/sha.h>
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "foundation/TextHelpers.h"
#include "platform/files/Folders.h"
#include "platform/files/PrivateProfile.h"
#include "platform/files/ReadToEnd.h"
#include "platform/files/ReplaceFile.h"
#include "updater/BasicIni.h"
#include "updater/IsNewerVersion.h"
#include "updater/TrustedFolder.h"
#include "updater/UpdaterState.h"

namespace casswin {
namespace {

bool IsHexDigits(const std::wstring& text, size_t length) {
    if (text.size() != length) return false;
    for (wchar_t c : text)
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'))) return false;
    return true;
}

std::string HexOf(const unsigned char* digest, size_t length) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Both digests of what the descriptor holds, read from its start in one
// pass; false when it cannot be read.
bool DigestDescriptor(int fd, std::string* md5, std::string* sha1) {
    CryptoPP::Weak::MD5 m;
    CryptoPP::SHA1 s;
    unsigned char buffer[65536];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, offset)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        m.Update(buffer, size_t(n));
        s.Update(buffer, size_t(n));
        offset += n;
    }
    unsigned char dm[CryptoPP::Weak::MD5::DIGESTSIZE], ds[CryptoPP::SHA1::DIGESTSIZE];
    m.Final(dm);
    s.Final(ds);
    *md5 = HexOf(dm, sizeof dm);
    *sha1 = HexOf(ds, sizeof ds);
    return true;
}

}  // namespace

bool LoadUpdateRecord(int folder, UpdateRecord& record, bool withDescription) {
    int fd = OpenTrustedFile(folder, kConfigName);
    if (fd < 0) return false;
    std::string text;
    bool read = ReadToEnd(fd, kMaxRecordBytes, &text);
    close(fd);
    if (!read) return false;
    CBasicIni ini(text);
    record.releaseTime = ini.GetString(L"ReleaseTime");
    record.download = ini.GetString(L"Download");
    record.fileName = ini.GetString(L"Filename");
    record.md5 = ini.GetString(L"md5");
    record.sha1 = ini.GetString(L"sha1");
    record.version = ini.GetString(L"Version");
    record.forceUpdate = ini.GetBool(L"FU") ? 1 : 0;
    record.autoDownload = ini.GetBool(L"LU") ? 1 : 0;
    if (!withDescription) return true;
    record.description.clear();
    uint32_t count = ini.GetUInt(L"DescCount");
    for (uint32_t i = 0; i < count; ++i) {
        std::wstring key = L"Desc" + std::to_wstring(i);
        // A hand-edited count may promise any number of lines.
        if (!ini.IsKeyExist(key.c_str())) break;
        record.description += ini.GetString(key.c_str()) + L"\r\n";
    }
    return true;
}

bool WriteUpdateRecord(int folder, const UpdateRecord& record) {
    std::vector<std::pair<std::string, std::string>> keys = {
        {"Version", WideToUtf8String(record.version)},
        {"ReleaseTime", WideToUtf8String(record.releaseTime)},
        {"Filename", WideToUtf8String(record.fileName)},
        {"md5", WideToUtf8String(record.md5)},
        {"sha1", WideToUtf8String(record.sha1)},
        {"Download", WideToUtf8String(record.download)},
        {"FU", std::to_string(record.forceUpdate)},
        {"LU", std::to_string(record.autoDownload)},
    };
    // One line per "\n"; the ini file cannot hold a CR, so lines lose theirs
    // and reading adds "\r\n" back.
    std::vector<std::string> lines;
    if (!record.description.empty()) {
        std::string description = WideToUtf8String(record.description);
        size_t start = 0;
        for (;;) {
            size_t nl = description.find('\n', start);
            std::string line = description.substr(start, nl == std::string::npos ? nl : nl - start);
            std::erase(line, '\r');
            lines.push_back(line);
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    keys.emplace_back("DescCount", std::to_string(lines.size()));
    for (size_t i = 0; i < lines.size(); ++i) keys.emplace_back("Desc" + std::to_string(i), lines[i]);
    // The whole file at once, as a new file of the folder that was checked:
    // no path is looked up again on the way.
    std::string text = "[Basic]\n";
    for (const auto& [key, value] : keys) {
        if (!platform::IsAcceptedProfileValue(value)) return false;
        text += key + "=" + value + "\n";
    }
    return platform::ReplaceFileAt(folder, kConfigName, text, 0600);
}

bool CheckDescriptorMd5(int fd, const std::wstring& md5, const std::wstring& sha1) {
    std::string m, s;
    if (!DigestDescriptor(fd, &m, &s) || ToLowerWString(md5) != Utf8ToWideString(m)) return false;
    return !IsHexDigits(sha1, 40) || ToLowerWString(sha1) == Utf8ToWideString(s);
}

bool CheckFileMd5(int folder, const std::wstring& name, const std::wstring& md5, const std::wstring& sha1) {
    // Only what InstallUpdation would start counts: a link, a FIFO (whose
    // open would wait for a writer for good) or a file others may write is
    // never an installer of ours.
    int fd = OpenTrustedFile(folder, WideToUtf8String(name));
    if (fd < 0) return false;
    bool ok = CheckDescriptorMd5(fd, md5, sha1);
    close(fd);
    return ok;
}

bool IsPlainFileName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    for (wchar_t c : name)
        if (c == L'/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

bool IsValidDownload(int folder, const UpdateRecord& record, const char* currentVersion) {
    return IsNewerVersion(currentVersion, WideToUtf8String(record.version).c_str()) &&
           IsPlainFileName(record.fileName) && CheckFileMd5(folder, record.fileName, record.md5, record.sha1);
}

}  // namespace casswin

using namespace casswin;

extern "C" int CleanUpdation(const char* currentVersion) {
    if (currentVersion == nullptr) return 0;
    // Root deletes only where nobody else can have put or renamed anything;
    // another folder's files are not ours to judge.
    int folder = OpenTrustedFolder(UpdateFolder());
    if (folder < 0) return 1;
    bool valid = false;
    UpdateRecord record;
    if (LoadUpdateRecord(folder, record, true)) {
        SetUpdateRecord(record);
        valid = IsValidDownload(folder, record, currentVersion);
    }
    struct stat st;
    std::string keep = valid ? WideToUtf8String(record.fileName) : std::string();
    std::vector<std::string> names;
    ReadFolderNames(folder, &names);
    for (const std::string& name : names) {
        // A crash leaves a download's own folder behind; a running
        // download still needs its folder.
        if (name.rfind(kDownloadPrefix, 0) == 0) {
            if (!IsDownloadRunning()) RemoveTreeAt(folder, name);
            continue;
        }
        if (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, ".exe") != 0) continue;
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        std::vector<std::string> pieces;
        SplitString(name, ".", pieces, false);
        if (pieces.size() < 2) continue;
        if (valid && strcasecmp(name.c_str(), keep.c_str()) == 0) continue;
        unlinkat(folder, name.c_str(), 0);
    }
    if (!valid) unlinkat(folder, kConfigName, 0);
    close(folder);
    return 1;
}

extern "C" int HasNewVersionReady(const char* currentVersion) {
    if (currentVersion == nullptr) return 0;
    // A folder that others could change holds nothing ready for us.
    int folder = OpenTrustedFolder(UpdateFolder());
    if (folder < 0) return 0;
    UpdateRecord record;
    bool ready = LoadUpdateRecord(folder, record, false) && IsValidDownload(folder, record, currentVersion);
    close(folder);
    if (!ready) return 0;
    SetStatus(L"[DoUpdate] New version already downloaded");
    return 1;
}
