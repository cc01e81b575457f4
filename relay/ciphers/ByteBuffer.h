#pragma once
// ByteBuffer: a growable byte array whose new bytes are left uninitialised.
//
// The relay's cipher and plug-in stages hand data along in ByteBuffers that
// each connection keeps for its whole life, so that the per-chunk path
// allocates nothing once the buffers have reached their working size.
// size() is the count of valid bytes; capacity only grows (except by swap).
// Storage comes from the private heap; running out of memory throws
// std::bad_alloc. Not thread-safe; not copyable (move or swap instead).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "foundation/PrivateHeap.h"

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(size_t n) { resize(n); }
  ByteBuffer(const uint8_t* p, size_t n) { assign(p, n); }
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_.get()[i]; }
  const uint8_t& operator[](size_t i) const { return data_.get()[i]; }

  void clear() { size_ = 0; }

  // Keeps the first min(size, n) bytes; bytes beyond the old size are undefined.
  void resize(size_t n) {
    reserve(n);
    size_ = n;
  }

  void reserve(size_t n) {
    if (n <= capacity_) return;
    size_t cap = capacity_ ? capacity_ : 64;
    while (cap < n) cap *= 2;
    std::unique_ptr<uint8_t, HeapFree> fresh(static_cast<uint8_t*>(PrivateHeapAlloc(cap)));
    if (!fresh) throw std::bad_alloc();
    if (size_) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    capacity_ = cap;
  }

  void assign(const uint8_t* p, size_t n) {
    resize(n);
    if (n) std::memmove(data_.get(), p, n);
  }

  void append(const uint8_t* p, size_t n) {
    if (!n) return;
    std::memcpy(grow(n), p, n);
  }

  // Extends the buffer by n bytes and returns where they start.
  uint8_t* grow(size_t n) {
    size_t old = size_;
    resize(old + n);
    return data_.get() + old;
  }

  // Drops the first n bytes (n <= size).
  void erase_front(size_t n) {
    if (n >= size_) {
      size_ = 0;
      return;
    }
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }

  void swap(ByteBuffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  struct HeapFree {
    void operator()(uint8_t* p) const { PrivateHeapFree(p); }
  };
  std::unique_ptr<uint8_t, HeapFree> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
