#include "foundation/PrivateHeap.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_created{false};

// The header keeps the requested size, which a grown block needs to know
// where its new part starts; 16 bytes keep the payload max-aligned.
struct alignas(16) Header {
  size_t size;
};
static_assert(sizeof(Header) == 16);

Header* HeaderOf(const void* block) {
  return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(block)) -
                                   sizeof(Header));
}

}  // namespace

bool PrivateHeapCreate(size_t) {
  g_created.store(true);
  return true;
}

bool PrivateHeapExists() { return g_created.load(); }

void* PrivateHeapAlloc(size_t bytes) {
  if (bytes > SIZE_MAX - sizeof(Header)) return nullptr;
  void* raw = std::calloc(1, sizeof(Header) + bytes);
  if (!raw) return nullptr;
  Header* header = static_cast<Header*>(raw);
  header->size = bytes;
  return header + 1;
}

void* PrivateHeapReAlloc(size_t bytes, void* block) {
  if (!block) return PrivateHeapAlloc(bytes);
  if (bytes > SIZE_MAX - sizeof(Header)) return nullptr;
  Header* header = HeaderOf(block);
  size_t old = header->size;
  void* raw = std::realloc(header, sizeof(Header) + bytes);
  if (!raw) return nullptr;
  header = static_cast<Header*>(raw);
  header->size = bytes;
  if (bytes > old) std::memset(reinterpret_cast<char*>(header + 1) + old, 0, bytes - old);
  return header + 1;
}

int PrivateHeapFree(void* block) {
  if (block) std::free(HeaderOf(block));
  return 0;
}

size_t PrivateHeapSize(const void* block) { return block ? HeaderOf(block)->size : 0; }
