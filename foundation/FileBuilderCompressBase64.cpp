/*
 * Reads and writes the base64 form of the container. Read loads the whole file and decodes the
 * base64 text into a binary record, which UnpackRecord checks and decrypts. It then gunzips the
 * payload and compares the payload's MD5 with the digest stored in the record before handing out
 * the plaintext. Write runs the same path backwards: MD5 of the plaintext, gzip, Crypt under
 * version_, BuildRecord, base64, then one fwrite. Raw mode skips all of it in both directions;
 * every outcome, including a caught std::bad_alloc, is reported through status_.
 */
#include "foundation/FileBuilderCompressBase64.h"

#include <zlib.h>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/Base64.h"

namespace {

// gzip stream, deflate level 6, 32 KB window.
bool Gzip(const void* data, size_t length, std::string* out) {
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    // Window bits 15 + 16 make zlib wrap the stream in a gzip header and trailer instead of the
    // zlib wrapper.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound is the worst-case output for one Z_FINISH call, so the single deflate below can
    // always finish; the 32 bytes are extra slack.
    out->resize(deflateBound(&zs, uLong(length)) + 32);
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zs.avail_in = uInt(length);
    zs.next_out = reinterpret_cast<Bytef*>(out->data());
    zs.avail_out = uInt(out->size());
    int rc = deflate(&zs, Z_FINISH);
    // Shrinks the buffer to the bytes actually produced.
    out->resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END;
}

// Inflates one gzip stream (CRC and length checked by zlib). False for a
// bad stream or one that inflates beyond `limit`.
bool Gunzip(const uint8_t* data, size_t length, size_t limit, std::string* out) {
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    // 15 + 16 accepts only a gzip-wrapped stream, matching what Gzip writes.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = uInt(length);
    out->clear();
    char chunk[16384];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out->append(chunk, sizeof chunk - zs.avail_out);
        // The limit is checked after each 16 KB chunk, so the output may pass it by less than one
        // chunk before the function returns false.
        if (out->size() > limit) {
            rc = Z_MEM_ERROR;
            break;
        }
        // No progress with input left means a truncated stream.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            rc = Z_DATA_ERROR;
            break;
        }
    } while (rc != Z_STREAM_END);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

}  // namespace

char* CFileBuilderCompressBase64::Read() {
    if (!ReadWholeFileIntoData()) return nullptr;
    if (raw_) {
        status_ = kStatusOk;
        return data_;
    }
    // The text ends at its first zero byte.
    std::string record = Base64Decode(std::string_view(data_, strlen(data_)));
    // The decoded record is a separate copy, so the file text is dropped now; every failure below
    // leaves no data.
    ReplaceData(nullptr, 0);
    if (record.empty()) {
        status_ = kStatusBadBase64;
        return nullptr;
    }
    int n = 0;
    const uint8_t* storedMd5 = nullptr;
    // true: the first version byte must be 01 or 02. storedMd5 points into record, which lives
    // until the digest comparison.
    char* packed =
        UnpackRecord(reinterpret_cast<const uint8_t*>(record.data()), record.size(), true, &n, &storedMd5);
    if (packed == nullptr) return nullptr;
    std::string plain;
    bool inflated = false;
    try {
        inflated = Gunzip(reinterpret_cast<const uint8_t*>(packed), size_t(n), kMaxInflated, &plain);
    } catch (const std::bad_alloc&) {
        free(packed);
        status_ = kStatusNoMemory;
        return nullptr;
    }
    free(packed);
    // An empty inflated payload also counts as bad compression.
    if (!inflated || plain.empty()) {
        status_ = kStatusBadCompression;
        return nullptr;
    }
    uint8_t md5[16];
    // The digest covers the inflated plaintext, as Write hashes before gzip.
    Md5(plain.data(), plain.size(), md5);
    if (memcmp(md5, storedMd5, 16) != 0) {
        status_ = kStatusBadDigest;
        return nullptr;
    }
    // One extra byte for the zero terminator that Read's contract promises.
    char* out = static_cast<char*>(malloc(plain.size() + 1));
    if (out == nullptr) {
        status_ = kStatusNoMemory;
        return nullptr;
    }
    memcpy(out, plain.data(), plain.size());
    out[plain.size()] = 0;
    ReplaceData(out, int(plain.size()));
    status_ = kStatusOk;
    return data_;
}

int CFileBuilderCompressBase64::Write(const void* data, int length) {
    if (data == nullptr || file_ == nullptr || length < 0) {
        status_ = kStatusNoMemory;
        return 0;
    }
    if (raw_) {
        fwrite(data, 1, size_t(length), file_);
        fflush(file_);
        fileLength_ = dataLength_ = length;
        status_ = kStatusOk;
        return 0;
    }
    try {
        uint8_t md5[16];
        Md5(data, size_t(length), md5);
        std::string packed;
        if (!Gzip(data, size_t(length), &packed) || packed.empty()) {
            status_ = kStatusBadCompression;
            return 0;
        }
        // CFB keeps the length, so the encrypted payload has exactly the packed size.
        std::string payload(packed.size(), '\0');
        Crypt(version_, true, reinterpret_cast<const uint8_t*>(packed.data()),
              reinterpret_cast<uint8_t*>(payload.data()), packed.size());
        std::string record = BuildRecord(md5, payload);
        std::string text = Base64Encode(record.data(), record.size());
        if (text.empty()) {
            status_ = kStatusBadBase64;
            return 0;
        }
        fwrite(text.data(), 1, text.size(), file_);
        fflush(file_);
        // fileLength_ is the size of the binary record, not of the base64 text written.
        fileLength_ = int(record.size());
        dataLength_ = length;
        status_ = kStatusOk;
    } catch (const std::bad_alloc&) {
        status_ = kStatusNoMemory;
    }
    return 0;
}
