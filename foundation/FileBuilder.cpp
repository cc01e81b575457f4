/*
 * Reads and writes one container file, either raw or as an encrypted record: magic, four version
 * bytes, a 15-byte tag, the MD5 of the plaintext, a little-endian payload length, the AES-CFB
 * payload and a trailer. Read loads the whole file into data_, lets UnpackRecord check each header
 * field in order and decrypt, then checks the digest before data_ is replaced by the plaintext.
 * Write hashes and encrypts the caller's bytes and has BuildRecord lay out the same fields. Key
 * and IV come from deployment values chosen by version_, which is the default version until a read
 * stores the file's version.
 */
#include "foundation/FileBuilder.h"

#include <strings.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>

#include "foundation/Deployment.h"
#include "foundation/TextHelpers.h"
#include "platform/desktop/MessageBoxSink.h"

namespace {

const char kMagic[4] = {'M', 'C', '#', '#'};
const char kTag[15] = {'q', 'u', 'a', 'r', 'r', 'y', 's', 't', 'e', 'p', 'f', 'i', 'l', 'e', '#'};
const char kTrailer[4] = {'#', 'M', 'C', '\0'};
const uint8_t kDefaultVersion[4] = {2, 1, 1, 1};

// The first 16 characters of a text as key bytes (zero-filled when shorter).
void First16(const std::string& text, uint8_t out[16]) {
    memset(out, 0, 16);
    memcpy(out, text.data(), text.size() < 16 ? text.size() : 16);
}

// Packs the four version bytes big-endian, so {2, 1, 1, 1} gives 0x02010101 and takes the key and
// IV from the first 16 characters of the Md5Hex text of the two GUID phrases.
void KeyMaterial(const uint8_t version[4], uint8_t key[16], uint8_t iv[16]) {
    const CDeployment& d = CDeployment::GetInstance();
    uint32_t v =
        uint32_t(version[0]) << 24 | uint32_t(version[1]) << 16 | uint32_t(version[2]) << 8 | version[3];
    if (v == 0x01010101) {
        First16(d.Get(deployment::kContainerKeyPhrase), key);
        First16(d.Get(deployment::kContainerDigitConstant), iv);
    } else if (v == 0x02010101) {
        std::string g1 = d.Get(deployment::kContainerGuidPhrase1);
        std::string g2 = d.Get(deployment::kContainerGuidPhrase2);
        First16(Md5Hex(g1.data(), g1.size()), key);
        First16(Md5Hex(g2.data(), g2.size()), iv);
    } else {
        // 02 01 01 02 would need key bytes nobody has; like every other
        // version it gets the zero key (no reader accepts it anyway).
        memset(key, 0, 16);
        memset(iv, 0, 16);
    }
}

int32_t ReadLe32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

}  // namespace

// The path is cut to kMaxPathChars wide characters; a null path leaves it empty.
CFileBuilder::CFileBuilder(const wchar_t* path) {
    memcpy(version_, kDefaultVersion, 4);
    if (path) {
        path_ = path;
        if (path_.size() > kMaxPathChars) path_.resize(kMaxPathChars);
    }
}

CFileBuilder::~CFileBuilder() {
    free(data_);
    if (file_) fclose(file_);
}

CFileBuilder& CFileBuilder::SetRaw(int raw) {
    raw_ = raw;
    return *this;
}

bool CFileBuilder::Open(bool forReading, int showError) {
    if (file_) {
        fclose(file_);
        file_ = nullptr;
    }
    std::string path = WideToUtf8String(std::wstring_view(path_));
    // The "e" flag opens the stream close-on-exec.
    file_ = fopen(path.c_str(), forReading ? "rbe" : "wbe");
    if (file_) {
        status_ = kStatusOk;
        return true;
    }
    int err = errno;
    status_ = kStatusNoFile;
    if (showError) {
        std::wstring text = L"Open file " + path_ + L" error, error msg: " + Utf8ToWideString(strerror(err));
        platform::ShowPlatformMessageBox(text, L"Open file in CFileBuilder::Open", platform::MB_OK);
    }
    return false;
}

// Takes ownership of `fd`: it is closed here when fdopen fails, otherwise by fclose later.
bool CFileBuilder::OpenReadingFrom(int fd) {
    if (file_) {
        fclose(file_);
        file_ = nullptr;
    }
    file_ = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (file_ == nullptr && fd >= 0) close(fd);
    status_ = file_ ? kStatusOk : kStatusNoFile;
    return file_ != nullptr;
}

// The builder owns data_: the previous buffer is freed before the new one is kept.
void CFileBuilder::ReplaceData(char* data, int length) {
    free(data_);
    data_ = data;
    dataLength_ = length;
}

bool CFileBuilder::ReadWholeFileIntoData() {
    if (file_ == nullptr) {
        status_ = kStatusNoFile;
        return false;
    }
    ReplaceData(nullptr, 0);
    struct stat st;
    // An empty file, or one whose size cannot be read, counts as no file.
    if (fstat(fileno(file_), &st) != 0 || st.st_size <= 0) {
        status_ = kStatusNoFile;
        return false;
    }
    // The lengths are 32-bit ints.
    if (st.st_size > INT32_MAX - 1) {
        status_ = kStatusNoMemory;
        return false;
    }
    size_t size = size_t(st.st_size);
    char* buffer = static_cast<char*>(malloc(size + 1));
    if (buffer == nullptr) {
        status_ = kStatusNoMemory;
        return false;
    }
    rewind(file_);
    size_t got = fread(buffer, 1, size, file_);
    // A short read is kept at its actual length; only zero bytes read fails.
    if (got == 0) {
        free(buffer);
        status_ = kStatusNoFile;
        return false;
    }
    buffer[got] = 0;
    ReplaceData(buffer, int(got));
    fileLength_ = int(got);
    return true;
}

void CFileBuilder::Md5(const void* data, size_t length, uint8_t out[16]) {
    CryptoPP::Weak::MD5 md5;
    md5.CalculateDigest(out, static_cast<const CryptoPP::byte*>(data), length);
}

void CFileBuilder::Crypt(const uint8_t version[4], bool encrypt, const uint8_t* in, uint8_t* out,
                         size_t length) {
    uint8_t key[16], iv[16];
    KeyMaterial(version, key, iv);
    // The key material is derived even when there is nothing to process.
    if (length == 0) return;
    // Full 16-byte feedback segments: the default of Crypto++'s CFB mode.
    if (encrypt) {
        CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption c(key, 16, iv);
        c.ProcessData(out, in, length);
    } else {
        CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption c(key, 16, iv);
        c.ProcessData(out, in, length);
    }
}

// Layout checked in order: magic at 0, version at 4, tag at 8 to 23 (compared without regard to
// case), stored MD5 at 23, length at 39, payload from kHeaderSize. Each check fails with its own
// status, and on failure nothing is allocated.
char* CFileBuilder::UnpackRecord(const uint8_t* record, size_t size, bool requireKnownMajor,
                                 int* payloadLength, const uint8_t** storedMd5) {
    if (size < 4 || memcmp(record, kMagic, 4) != 0) {
        status_ = kStatusBadMagic;
        return nullptr;
    }
    if (size < 8) {
        status_ = kStatusBadVersion;
        return nullptr;
    }
    // The file's version is stored before it is checked, so a later Write reuses it; Read passes
    // false here, letting any major version through to KeyMaterial.
    memcpy(version_, record + 4, 4);
    if (version_[1] != 1 || version_[2] != 1 || version_[3] != 1 ||
        (requireKnownMajor && version_[0] != 1 && version_[0] != 2)) {
        status_ = kStatusBadVersion;
        return nullptr;
    }
    if (size < 23 || strncasecmp(reinterpret_cast<const char*>(record + 8), kTag, 15) != 0) {
        status_ = kStatusBadTag;
        return nullptr;
    }
    if (size < size_t(kHeaderSize)) {
        status_ = kStatusBadLength;
        return nullptr;
    }
    int32_t n = ReadLe32(record + 39);
    // A length that runs past the end of the file is refused like a
    // non-positive one, before any payload byte is touched.
    if (n <= 0 || size_t(n) > size - kHeaderSize || size - kHeaderSize - size_t(n) < size_t(kTrailerSize)) {
        status_ = kStatusBadLength;
        return nullptr;
    }
    if (memcmp(record + size - kTrailerSize, kTrailer, kTrailerSize) != 0) {
        status_ = kStatusBadTrailer;
        return nullptr;
    }
    // One extra zeroed byte keeps the plaintext zero-terminated.
    char* plain = static_cast<char*>(calloc(size_t(n) + 1, 1));
    if (plain == nullptr) {
        status_ = kStatusNoMemory;
        return nullptr;
    }
    Crypt(version_, false, record + kHeaderSize, reinterpret_cast<uint8_t*>(plain), size_t(n));
    *payloadLength = n;
    *storedMd5 = record + 23;
    return plain;
}

char* CFileBuilder::Read() {
    if (!ReadWholeFileIntoData()) return nullptr;
    // Raw mode returns the file bytes unchanged, zero-terminated.
    if (raw_) {
        status_ = kStatusOk;
        return data_;
    }
    // data_ holds the file; unpack it, then replace it with the plaintext.
    char* file = data_;
    size_t size = size_t(dataLength_);
    data_ = nullptr;
    dataLength_ = 0;
    int n = 0;
    const uint8_t* storedMd5 = nullptr;
    char* plain = UnpackRecord(reinterpret_cast<const uint8_t*>(file), size, false, &n, &storedMd5);
    if (plain == nullptr) {
        free(file);
        return nullptr;
    }
    uint8_t md5[16];
    Md5(plain, size_t(n), md5);
    bool match = memcmp(md5, storedMd5, 16) == 0;
    // The file buffer can go only after the digest compare, since storedMd5 points into it.
    free(file);
    if (!match) {
        free(plain);
        status_ = kStatusBadDigest;
        return nullptr;
    }
    // The returned pointer stays owned by the builder until the next read or destruction.
    ReplaceData(plain, n);
    status_ = kStatusOk;
    return data_;
}

std::string CFileBuilder::BuildRecord(const uint8_t md5[16], const std::string& payload) const {
    std::string record;
    record.reserve(payload.size() + kHeaderSize + kTrailerSize);
    record.append(kMagic, 4);
    record.append(reinterpret_cast<const char*>(version_), 4);
    record.append(kTag, 15);
    record.append(reinterpret_cast<const char*>(md5), 16);
    uint32_t n = uint32_t(payload.size());
    // The payload length is written little-endian, matching ReadLe32 on reading.
    const char len[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    record.append(len, 4);
    record.append(payload);
    record.append(kTrailer, 4);
    return record;
}

int CFileBuilder::Write(const void* data, int length) {
    // A missing stream, null data or negative length reports kStatusNoMemory without writing.
    if (data == nullptr || file_ == nullptr || length < 0) return kStatusNoMemory;
    if (raw_) {
        fwrite(data, 1, size_t(length), file_);
        fflush(file_);
        fileLength_ = dataLength_ = length;
        return 0;
    }
    uint8_t md5[16];
    Md5(data, size_t(length), md5);
    std::string payload(size_t(length), '\0');
    Crypt(version_, true, static_cast<const uint8_t*>(data), reinterpret_cast<uint8_t*>(payload.data()),
          size_t(length));
    std::string record = BuildRecord(md5, payload);
    fwrite(record.data(), 1, record.size(), file_);
    fflush(file_);
    // fileLength_ counts the whole record and dataLength_ only the plaintext.
    fileLength_ = int(record.size());
    dataLength_ = length;
    return 0;
}
