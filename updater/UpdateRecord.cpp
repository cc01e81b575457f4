#include "updater/UpdateRecord.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/sha.h>
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "foundation/TextHelpers.h"
#include "updater/BasicIni.h"
#include "updater/IsNewerVersion.h"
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

void LoadUpdateRecord(const std::string& configPath, UpdateRecord& record, bool withDescription) {
    CBasicIni ini(configPath);
    record.releaseTime = ini.GetString(L"ReleaseTime");
    record.download = ini.GetString(L"Download");
    record.fileName = ini.GetString(L"Filename");
    record.md5 = ini.GetString(L"md5");
    record.sha1 = ini.GetString(L"sha1");
    record.version = ini.GetString(L"Version");
    record.forceUpdate = ini.GetBool(L"FU") ? 1 : 0;
    record.autoDownload = ini.GetBool(L"LU") ? 1 : 0;
    if (!withDescription) return;
    record.description.clear();
    uint32_t count = ini.GetUInt(L"DescCount");
    for (uint32_t i = 0; i < count; ++i) {
        std::wstring key = L"Desc" + std::to_wstring(i);
        // A hand-edited count may promise any number of lines.
        if (!ini.IsKeyExist(key.c_str())) break;
        record.description += ini.GetString(key.c_str()) + L"\r\n";
    }
}

bool WriteUpdateRecord(const std::string& configPath, const UpdateRecord& record) {
    CBasicIni ini(configPath);
    bool ok = ini.WriteString(L"Version", record.version) &&
              ini.WriteString(L"ReleaseTime", record.releaseTime) &&
              ini.WriteString(L"Filename", record.fileName) && ini.WriteString(L"md5", record.md5) &&
              ini.WriteString(L"sha1", record.sha1) && ini.WriteString(L"Download", record.download) &&
              ini.WriteInt(L"FU", record.forceUpdate) && ini.WriteInt(L"LU", record.autoDownload);
    // One line per "\n"; the ini file cannot hold a CR, so lines lose theirs
    // and reading adds "\r\n" back.
    std::vector<std::wstring> lines;
    if (!record.description.empty()) {
        size_t start = 0;
        for (;;) {
            size_t nl = record.description.find(L'\n', start);
            std::wstring line = record.description.substr(start, nl == std::wstring::npos ? nl : nl - start);
            std::erase(line, L'\r');
            lines.push_back(line);
            if (nl == std::wstring::npos) break;
            start = nl + 1;
        }
    }
    ok = ok && ini.WriteInt(L"DescCount", int(lines.size()));
    for (size_t i = 0; ok && i < lines.size(); ++i)
        ok = ini.WriteString((L"Desc" + std::to_wstring(i)).c_str(), lines[i]);
    return ok;
}

bool CheckDescriptorMd5(int fd, const std::wstring& md5, const std::wstring& sha1) {
    std::string m, s;
    if (!DigestDescriptor(fd, &m, &s) || ToLowerWString(md5) != Utf8ToWideString(m)) return false;
    return !IsHexDigits(sha1, 40) || ToLowerWString(sha1) == Utf8ToWideString(s);
}

bool CheckFileMd5(const std::string& path, const std::wstring& md5, const std::wstring& sha1) {
    // A link in the update folder is never an installer of ours.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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

bool IsValidDownload(const UpdateRecord& record, const char* currentVersion) {
    return IsNewerVersion(currentVersion, WideToUtf8String(record.version).c_str()) &&
           IsPlainFileName(record.fileName) &&
           CheckFileMd5(UpdateFilePath(record.fileName), record.md5, record.sha1);
}

}  // namespace casswin

using namespace casswin;

extern "C" int CleanUpdation(const char* currentVersion) {
    if (currentVersion == nullptr) return 0;
    std::string config = ConfigPath();
    bool valid = false;
    UpdateRecord record;
    if (access(config.c_str(), F_OK) == 0) {
        LoadUpdateRecord(config, record, true);
        SetUpdateRecord(record);
        valid = IsValidDownload(record, currentVersion);
    }
    std::string folder = UpdateFolder();
    std::string keep = valid ? WideToUtf8String(record.fileName) : std::string();
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, ".exe") != 0) continue;
            std::string path = folder + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            std::vector<std::string> pieces;
            SplitString(name, ".", pieces, false);
            if (pieces.size() < 2) continue;
            if (valid && strcasecmp(name.c_str(), keep.c_str()) == 0) continue;
            unlink(path.c_str());
        }
        closedir(dir);
    }
    if (!valid) unlink(config.c_str());
    return 1;
}

extern "C" int HasNewVersionReady(const char* currentVersion) {
    std::string config = ConfigPath();
    if (currentVersion == nullptr || access(config.c_str(), F_OK) != 0) return 0;
    UpdateRecord record;
    LoadUpdateRecord(config, record, false);
    if (!IsValidDownload(record, currentVersion)) return 0;
    SetStatus(L"[DoUpdate] New version already downloaded");
    return 1;
}
