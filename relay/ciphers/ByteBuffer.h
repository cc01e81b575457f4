#pragma once
// ByteBuffer: a growable byte array whose new bytes are left uninitialised.
//
// The relay's cipher and plug-in stages hand data along in ByteBuffers that
// each connection keeps for its whole life, so that the per-chunk path
// allocates nothing once the buffers have reached their working size.
// size() is the count of valid bytes; capacity only grows (except by swap).
// Storage comes from the private heap; running out of memory throws
// std::bad_alloc, which the connection thread's guard turns into the end of
// that one connection. Not thread-safe; not copyable (move or swap instead).
//
// The bytes may start a little way into the storage: PlaceAligned puts them
// so that a chosen byte lands on a 16-byte boundary, which block-cipher
// modes need to run their fast paths.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "foundation/PrivateHeap.h"

class ByteBuffer {
 public:
  static constexpr size_t kAlign = 16;

  ByteBuffer() = default;
  explicit ByteBuffer(size_t n) { resize(n); }
  ByteBuffer(const uint8_t* p, size_t n) { assign(p, n); }
  ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    ByteBuffer(std::move(other)).swap(*this);
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  uint8_t* data() { return base_ + offset_; }
  const uint8_t* data() const { return base_ + offset_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_ - offset_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data()[i]; }
  const uint8_t& operator[](size_t i) const { return data()[i]; }

  void clear() { size_ = 0; }

  // Keeps the first min(size, n) bytes; bytes beyond the old size are undefined.
  void resize(size_t n) {
    reserve(n);
    size_ = n;
  }

  void reserve(size_t n) {
    if (offset_ + n <= capacity_) return;
    size_t cap = capacity_ ? capacity_ : 64;
    while (cap < n + kAlign) cap *= 2;
    std::unique_ptr<uint8_t, HeapFree> fresh(static_cast<uint8_t*>(PrivateHeapAlloc(cap + kAlign)));
    if (!fresh) throw std::bad_alloc();
    uint8_t* base = AlignUp(fresh.get());
    if (size_) std::memcpy(base, data(), size_);
    storage_ = std::move(fresh);
    base_ = base;
    offset_ = 0;
    capacity_ = cap;
  }

  // Discards the contents and makes room for n bytes placed so that
  // data() + aligned_index is 16-byte aligned; returns data().
  uint8_t* PlaceAligned(size_t n, size_t aligned_index) {
    size_ = 0;
    offset_ = 0;
    const size_t want = (kAlign - aligned_index % kAlign) % kAlign;
    reserve(want + n);
    offset_ = want;
    size_ = n;
    return data();
  }

  void assign(const uint8_t* p, size_t n) {
    if (n && base_ && p >= base_ && p < base_ + capacity_) {
      // Source inside this buffer's own storage: move it to the front.
      offset_ = 0;
      std::memmove(base_, p, n);
      size_ = n;
      return;
    }
    resize(n);
    if (n) std::memmove(data(), p, n);
  }

  void append(const uint8_t* p, size_t n) {
    if (!n) return;
    std::memcpy(grow(n), p, n);
  }

  // Extends the buffer by n bytes and returns where they start.
  uint8_t* grow(size_t n) {
    size_t old = size_;
    resize(old + n);
    return data() + old;
  }

  // Drops the first n bytes.
  void erase_front(size_t n) {
    if (n >= size_) {
      size_ = 0;
      return;
    }
    std::memmove(data(), data() + n, size_ - n);
    size_ -= n;
  }

  void swap(ByteBuffer& other) noexcept {
    storage_.swap(other.storage_);
    std::swap(base_, other.base_);
    std::swap(offset_, other.offset_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  struct HeapFree {
    void operator()(uint8_t* p) const { PrivateHeapFree(p); }
  };
  static uint8_t* AlignUp(uint8_t* p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<uint8_t*>((v + kAlign - 1) & ~uintptr_t(kAlign - 1));
  }

  std::unique_ptr<uint8_t, HeapFree> storage_;  // the heap block
  uint8_t* base_ = nullptr;                     // storage_ rounded up to kAlign
  size_t offset_ = 0;                           // where the bytes start after base_
  size_t size_ = 0;
  size_t capacity_ = 0;  // usable bytes from base_
};
