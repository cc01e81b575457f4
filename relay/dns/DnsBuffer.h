// CNeuroBuffer / CDnsBuffer: the growable byte buffer that DNS messages are
// built in and parsed from.
//
// The buffer owns its array. Reads go from a read position and never past
// `length`: a fixed-size field that does not fit is not read and the position
// stays where it was, so a truncated reply leaves fields at their old values.
// Not thread-safe; each DNS client owns its own buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CNeuroBuffer {
public:
    CNeuroBuffer() = default;
    virtual ~CNeuroBuffer();
    CNeuroBuffer(const CNeuroBuffer&) = delete;
    CNeuroBuffer& operator=(const CNeuroBuffer&) = delete;

    // Grows the array to step * (needed / step + 1) bytes, keeping contents.
    bool Reserve(size_t needed);
    // Appends count bytes; false (nothing appended) when growing fails.
    bool Append(const void* bytes, size_t count);
    // Makes room for size bytes, sets the length to size and returns the array
    // to receive into; null when the room could not be made (the length is
    // then left alone, so a caller never receives past the allocation).
    uint8_t* ResizeForReceive(size_t size);
    // Shrinks the length after a receive filled fewer bytes than offered.
    void SetLength(size_t n)
    {
        if (n <= capacity_) length_ = n;
    }
    // Back to the empty state (no data, capacity 0, length 0, step 64, pos 0).
    void Clear();

    const uint8_t* Data() const { return data_; }
    uint8_t* Data() { return data_; }
    size_t Length() const { return length_; }
    size_t Capacity() const { return capacity_; }
    size_t ReadPos() const { return pos_; }
    void SetReadPos(size_t p) { pos_ = p > length_ ? length_ : p; }
    size_t Remaining() const { return length_ - pos_; }

    // Bounds-checked big-endian reads at the read position.
    bool ReadU8(uint8_t& v);
    bool ReadU16(uint16_t& v);
    bool ReadU32(uint32_t& v);
    bool ReadBytes(void* out, size_t n);

protected:
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
    size_t step_ = 64;
    size_t pos_ = 0;
};

class CDnsBuffer : public CNeuroBuffer {
public:
    // Reads a (possibly compressed) name starting at `start`, or at the read
    // position when start is 0; the read position moves only in the latter
    // case. Compression pointers must point before the label that holds them
    // and nest at most kMaxPointerDepth deep; a name that breaks either rule,
    // or whose label runs past the end, reads as the empty text.
    virtual std::wstring ReadName(size_t start = 0);
    // The same with every non-zero byte taken as a label length.
    virtual std::wstring ReadNamePlain(size_t start = 0);

    static constexpr int kMaxPointerDepth = 16;

private:
    // Reads labels from `p` into `out` (with trailing dots); returns false on
    // a malformed name. `p` ends after the name's last byte.
    bool ReadLabels(size_t& p, std::string& out, bool pointers, int depth);
};
