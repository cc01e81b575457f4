/*
 * Implements the growable byte buffer and the DNS name reader. Appends grow the array in
 * step-sized blocks, and reads check bounds against the length. Names are read label by label,
 * following compression pointers under backward-only and depth limits. The label bytes are then
 * turned into dotted wide text.
 */
#include "relay/dns/DnsBuffer.h"

#include <cstdlib>
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "foundation/TextHelpers.h"

CNeuroBuffer::~CNeuroBuffer() { Clear(); }

void CNeuroBuffer::Clear()
{
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    step_ = 64;
    pos_ = 0;
}

bool CNeuroBuffer::Reserve(size_t needed)
{
    // For example, with step 64, a need of 100 gives 128 bytes and a need of 128 gives 192. The
    // array is always replaced, even when the current capacity is already enough.
    size_t cap = step_ * (needed / step_ + 1);
    auto* p = static_cast<uint8_t*>(std::calloc(cap, 1));
    if (!p) return false;
    if (data_ && length_) std::memcpy(p, data_, length_);
    std::free(data_);
    data_ = p;
    capacity_ = cap;
    return true;
}

bool CNeuroBuffer::Append(const void* bytes, size_t count)
{
    if (count == 0) return true;
    if (capacity_ < length_ + count && !Reserve(length_ + count)) return false;
    std::memcpy(data_ + length_, bytes, count);
    length_ += count;
    return true;
}

uint8_t* CNeuroBuffer::ResizeForReceive(size_t size)
{
    // On failure the old array and length stay as they were. The read position is clamped because
    // a smaller size can cut below it.
    if (!Reserve(size)) return nullptr;
    length_ = size;
    if (pos_ > length_) pos_ = length_;
    return data_;
}

bool CNeuroBuffer::ReadBytes(void* out, size_t n)
{
    if (Remaining() < n) return false;
    // An empty record hands over no array at all (nor may this buffer have
    // one), and memcpy must never see a null pointer.
    if (n != 0) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
}

bool CNeuroBuffer::ReadU8(uint8_t& v) { return ReadBytes(&v, 1); }

bool CNeuroBuffer::ReadU16(uint16_t& v)
{
    uint8_t b[2];
    if (!ReadBytes(b, 2)) return false;
    v = bo_read_be16(b);
    return true;
}

bool CNeuroBuffer::ReadU32(uint32_t& v)
{
    uint8_t b[4];
    if (!ReadBytes(b, 4)) return false;
    v = bo_read_be32(b);
    return true;
}

bool CDnsBuffer::ReadLabels(size_t& p, std::string& out, bool pointers, int depth)
{
    for (;;) {
        if (p >= length_) return true;  // a length byte past the end is not read
        size_t at = p;
        uint8_t c = data_[p++];
        if (c == 0) return true;
        // Two pointer bytes C0 0C give target 12. The recursion reads through its own copy q, so p
        // ends just after the two pointer bytes, where the name's bytes end.
        if (pointers && c >= 0x40) {
            if (p >= length_) return true;
            size_t target = size_t(c & 0x3F) << 8 | data_[p++];
            // Only backwards, and only so deep: a forged reply must not make
            // the reader loop or recurse without end.
            if (target >= at || depth >= kMaxPointerDepth) return false;
            size_t q = target;
            return ReadLabels(q, out, pointers, depth + 1);
        }
        // A label that runs past the length fails the whole name and does not yield a shortened
        // one.
        if (length_ - p < c) return false;
        out.append(reinterpret_cast<const char*>(data_ + p), c);
        out.push_back('.');
        p += c;
    }
}

static std::wstring FinishName(bool ok, std::string& bytes)
{
    if (!ok) return std::wstring();
    if (!bytes.empty() && bytes.back() == '.') bytes.pop_back();
    return Utf8ToWideString(std::string_view(bytes));
}

std::wstring CDnsBuffer::ReadName(size_t start)
{
    std::string bytes;
    // An explicit start of 0 is taken as the read position, so offset 0 can only be read through
    // pos_.
    size_t p = start ? start : pos_;
    bool ok = ReadLabels(p, bytes, true, 0);
    if (!start) pos_ = p > length_ ? length_ : p;
    return FinishName(ok, bytes);
}

std::wstring CDnsBuffer::ReadNamePlain(size_t start)
{
    std::string bytes;
    size_t p = start ? start : pos_;
    bool ok = ReadLabels(p, bytes, false, 0);
    if (!start) pos_ = p > length_ ? length_ : p;
    return FinishName(ok, bytes);
}
