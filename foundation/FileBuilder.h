#pragma once
// CFileBuilder: reader and writer of the encrypted file container
// ("MC##" record: version, tag, MD5 of the plaintext, length, AES-128-CFB
// payload, "#MC\0" trailer). CFileBuilderCompress is the same class under
// the name its callers use; CFileBuilderCompressBase64 (own header) packs
// the payload with gzip and writes the record as base64 text.
//
// One builder is bound to one path. Open() chooses reading or writing; Read
// returns the unpacked plaintext followed by a zero byte (owned by the
// builder, valid until the next Read or destruction) or null, and sets the
// status code (kStatus... below). Nothing throws; input from the file is
// bounds-checked, so a short or lying file gives a status, never a read past
// its end. Key material comes from CDeployment. Not thread-safe.

#include <cstdint>
#include <cstdio>
#include <string>

class CFileBuilder {
public:
    enum Status {
        kStatusOk = 0,
        kStatusBadMagic = 1,
        kStatusBadVersion = 2,
        kStatusBadTag = 3,
        kStatusBadTrailer = 4,
        kStatusNoFile = 5,  // no open file, or an empty one
        kStatusBadDigest = 6,
        kStatusNoMemory = 7,   // writing: also no data or no open file
        kStatusBadLength = 8,  // stored length <= 0 or past the end of the file
        kStatusBadCompression = 9,
        kStatusBadBase64 = 10,
    };
    static constexpr int kHeaderSize = 43;  // magic, version, tag, MD5, length
    static constexpr int kTrailerSize = 4;
    static constexpr size_t kMaxPathChars = 1023;

    explicit CFileBuilder(const wchar_t* path);
    CFileBuilder(const CFileBuilder&) = delete;
    CFileBuilder& operator=(const CFileBuilder&) = delete;
    virtual ~CFileBuilder();

    // Raw mode: Read and Write pass the file's bytes through unchanged.
    CFileBuilder& SetRaw(int raw);
    // Closes an open file and opens the path ("rb" or "wb"). On failure the
    // status is 5 and, when showError is non-zero, a message box tells why.
    bool Open(bool forReading, int showError = 0);
    // Closes an open file and reads from the open descriptor `fd` instead,
    // which the builder takes over: for a caller that opened the file
    // itself, under a rule a path alone cannot keep. False (status 5, `fd`
    // closed) when it cannot be taken.
    bool OpenReadingFrom(int fd);

    virtual char* Read();
    // Returns 0, or 7 for no data / no open file; see the status for the rest.
    virtual int Write(const void* data, int length);

    int GetStatus() const { return status_; }
    int GetFileLength() const { return fileLength_; }
    int GetDataLength() const { return dataLength_; }
    const char* GetData() const { return data_; }
    const uint8_t* GetVersion() const { return version_; }
    const std::wstring& GetPath() const { return path_; }

protected:
    // Reads the whole open file into data_ (plus a zero byte). False sets the
    // status (5: no file or empty, 7: no memory).
    bool ReadWholeFileIntoData();
    void ReplaceData(char* data, int length);
    // Checks the record in `record` (size bytes) and decrypts its payload into
    // a fresh n+1 byte buffer. requireKnownMajor: the first version byte must
    // be 01 or 02 (the base64 reader's rule). Returns the payload or null
    // with the status set; *storedMd5 points into `record`.
    char* UnpackRecord(const uint8_t* record, size_t size, bool requireKnownMajor, int* payloadLength,
                       const uint8_t** storedMd5);
    // The whole record for `payload` (already encrypted) and plaintext MD5.
    std::string BuildRecord(const uint8_t md5[16], const std::string& encryptedPayload) const;
    // AES-128-CFB with the key and IV chosen by the version bytes.
    static void Crypt(const uint8_t version[4], bool encrypt, const uint8_t* in, uint8_t* out, size_t length);
    static void Md5(const void* data, size_t length, uint8_t out[16]);

    char* data_ = nullptr;  // owned, malloc'd, zero-terminated
    int status_ = 0;
    int fileLength_ = 0;
    int dataLength_ = 0;
    int raw_ = 0;
    FILE* file_ = nullptr;
    uint8_t version_[4];
    std::wstring path_;
};

// The compressed container class of the callers; the plain behaviour.
class CFileBuilderCompress : public CFileBuilder {
public:
    using CFileBuilder::CFileBuilder;
};
