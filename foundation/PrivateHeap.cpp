#include "foundation/PrivateHeap.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block's payload is poisoned, so a use after free still shows in
// the address sanitizer build although the memory never went back to the C
// allocator. The link to the next kept block stays in the header, outside
// the poison, where the leak checker still follows it.
#define HEAP_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define HEAP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define HEAP_POISON(p, n) ((void)(p), (void)(n))
#define HEAP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

std::atomic<bool> g_created{false};

// The header keeps the requested size, which a grown block needs to know
// where its new part starts, and the block's size class; 16 bytes keep the
// payload max-aligned.
struct alignas(16) Header {
    size_t size;
    uint32_t cls;
};
static_assert(sizeof(Header) == 16);

constexpr uint32_t kNoClass = UINT32_MAX;  // larger than every class: straight to the C allocator

// Classes of whole blocks (header included): 64 bytes, then four steps per
// power of two (a block wastes at most a fifth) up to the largest class.
constexpr size_t kSmallest = 64;
constexpr int kSmallestShift = 6;
constexpr int kLargestShift = 18;  // 256 KiB: a udpgw job buffer fits
constexpr uint32_t kClasses = (kLargestShift - kSmallestShift) * 4 + 1;

size_t ClassBytes(uint32_t cls) {
    if (cls == 0) return kSmallest;
    uint32_t shift = kSmallestShift + (cls - 1) / 4;
    uint32_t step = (cls - 1) % 4 + 1;  // 1..4 quarters above 2^shift
    return (size_t(1) << shift) + step * (size_t(1) << (shift - 2));
}

uint32_t ClassOf(size_t total) {
    if (total <= kSmallest) return 0;
    int shift = 63 - __builtin_clzll(uint64_t(total - 1));  // 2^shift < total <= 2^(shift+1)
    if (shift >= kLargestShift) return kNoClass;
    size_t quarter = size_t(1) << (shift - 2);
    uint32_t step = uint32_t((total - (size_t(1) << shift) + quarter - 1) / quarter);  // 1..4
    return uint32_t(shift - kSmallestShift) * 4 + step;
}

// Freed blocks of one class, linked through their payload.
struct alignas(64) FreeList {
    std::mutex lock;
    void* head = nullptr;
};

struct Store {
    FreeList lists[kClasses];
    std::atomic<size_t> retained{0};
};

// Blocks may be freed by threads that outlive exit-time destructors: the
// store is never destroyed.
Store& TheStore() {
    static Store* store = new Store;
    return *store;
}

std::atomic<size_t> g_retainLimit{kPrivateHeapDefaultRetained};

Header* HeaderOf(const void* block) {
    return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(block)) - sizeof(Header));
}

// A zero-filled block of `bytes` payload bytes.
void* Take(size_t bytes) {
    if (bytes > SIZE_MAX - sizeof(Header)) return nullptr;
    uint32_t cls = ClassOf(sizeof(Header) + bytes);
    Header* header = nullptr;
    if (cls != kNoClass) {
        Store& store = TheStore();
        FreeList& list = store.lists[cls];
        {
            std::lock_guard<std::mutex> guard(list.lock);
            if (list.head) {
                header = static_cast<Header*>(list.head);
                HEAP_UNPOISON(header + 1, ClassBytes(cls) - sizeof(Header));
                list.head = *reinterpret_cast<void**>(header);
            }
        }
        if (header) {
            store.retained.fetch_sub(ClassBytes(cls), std::memory_order_relaxed);
            std::memset(header + 1, 0, bytes);
        } else {
            header = static_cast<Header*>(std::calloc(1, ClassBytes(cls)));
        }
    } else {
        header = static_cast<Header*>(std::calloc(1, sizeof(Header) + bytes));
    }
    if (!header) return nullptr;
    header->size = bytes;
    header->cls = cls;
    return header + 1;
}

void Give(Header* header) {
    uint32_t cls = header->cls;
    if (cls != kNoClass) {
        Store& store = TheStore();
        size_t bytes = ClassBytes(cls);
        // Kept only up to the bound; past it the block goes back to the C
        // allocator, so a burst of connections cannot pin its peak for good.
        if (store.retained.fetch_add(bytes, std::memory_order_relaxed) + bytes <=
            g_retainLimit.load(std::memory_order_relaxed)) {
            FreeList& list = store.lists[cls];
            std::lock_guard<std::mutex> guard(list.lock);
            *reinterpret_cast<void**>(header) = list.head;
            list.head = header;
            HEAP_POISON(header + 1, bytes - sizeof(Header));
            return;
        }
        store.retained.fetch_sub(bytes, std::memory_order_relaxed);
    }
    std::free(header);
}

}  // namespace

bool PrivateHeapCreate(size_t) {
    g_created.store(true);
    return true;
}

bool PrivateHeapExists() { return g_created.load(); }

void* PrivateHeapAlloc(size_t bytes) { return Take(bytes); }

void* PrivateHeapReAlloc(size_t bytes, void* block) {
    if (!block) return PrivateHeapAlloc(bytes);
    if (bytes > SIZE_MAX - sizeof(Header)) return nullptr;
    Header* header = HeaderOf(block);
    size_t old = header->size;
    // In place while the block's class (or, for a large block, its own
    // allocation when shrinking) still holds the new size.
    size_t room = header->cls != kNoClass ? ClassBytes(header->cls) - sizeof(Header) : old;
    if (bytes <= room) {
        if (bytes > old) std::memset(static_cast<char*>(block) + old, 0, bytes - old);
        header->size = bytes;
        return block;
    }
    void* grown = Take(bytes);
    if (!grown) return nullptr;
    std::memcpy(grown, block, old);
    Give(header);
    return grown;
}

int PrivateHeapFree(void* block) {
    if (block) Give(HeaderOf(block));
    return 0;
}

size_t PrivateHeapSize(const void* block) { return block ? HeaderOf(block)->size : 0; }

void PrivateHeapSetRetainLimit(size_t bytes) { g_retainLimit.store(bytes); }

size_t PrivateHeapRetained() { return TheStore().retained.load(); }

size_t PrivateHeapClassBytes(size_t bytes) {
    if (bytes > SIZE_MAX - sizeof(Header)) return 0;
    uint32_t cls = ClassOf(sizeof(Header) + bytes);
    return cls == kNoClass ? 0 : ClassBytes(cls);
}
