#pragma once
// CFileBuilderCompressBase64: the packed container form used for rule files.
// The plaintext is gzip-compressed before encryption, and the whole record
// is stored as one unbroken base64 text. Same contract as CFileBuilder;
// Write always returns 0 and reports through the status.

#include "foundation/FileBuilder.h"

class CFileBuilderCompressBase64 : public CFileBuilderCompress {
public:
    using CFileBuilderCompress::CFileBuilderCompress;

    char* Read() override;
    int Write(const void* data, int length) override;

    // Upper bound of an inflated payload: the data length is a 32-bit int.
    static constexpr size_t kMaxInflated = size_t(1) << 30;
};
