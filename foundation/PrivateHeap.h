// The process-wide private heap from which the relay, the ciphers and the
// plug-ins take their buffers.
//
// One allocator throughout: every block, before and after PrivateHeapCreate,
// comes from the same store with a small size header, so a block may be
// freed or resized at any time whichever state the heap was in when it was
// taken. Blocks are always zero-filled: a new block entirely, a grown block
// in its new part. Only blocks from PrivateHeapAlloc/ReAlloc may be passed
// back. All functions are thread-safe.
//
// A freed block is kept for the next request of its size class (a lock per
// class) instead of going back to the C allocator: a connection's buffers
// are then the previous connection's, with no trip to the system for memory
// that is about to be asked for again. What is kept is bounded (see
// PrivateHeapSetRetainLimit); past the bound, and for blocks larger than the
// largest class, blocks go back to the C allocator at once.
#pragma once

#include <cstddef>

// Marks the heap as created (the relay's first start calls it; the initial
// size is a hint only). Idempotent; returns true.
bool PrivateHeapCreate(size_t initialSize = 134217728);
bool PrivateHeapExists();

// A zero-filled block of `bytes` (a block of 0 bytes is valid and unique);
// null when memory runs out.
void* PrivateHeapAlloc(size_t bytes);
// Resizes `block` (null: a fresh zero-filled block); the part beyond the old
// size is zero-filled. On failure returns null and the old block stays valid.
void* PrivateHeapReAlloc(size_t bytes, void* block);
// Returns the block; nothing for null. Always 0.
int PrivateHeapFree(void* block);
// The size the block was allocated or last resized with.
size_t PrivateHeapSize(const void* block);

// Bytes of freed blocks kept for reuse, at most the retain limit.
constexpr size_t kPrivateHeapDefaultRetained = 64u << 20;
size_t PrivateHeapRetained();
void PrivateHeapSetRetainLimit(size_t bytes);
// Bytes a block of `bytes` occupies in its class (header included); 0 when
// it is larger than the largest class and never kept.
size_t PrivateHeapClassBytes(size_t bytes);
