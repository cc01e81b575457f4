// Allocation through the private heap (zero-filled, with a size header)
// beside plain malloc/free, at the buffer sizes the relay uses; and growth by
// re-allocation as the cipher pending buffers do.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "foundation/PrivateHeap.h"

static void BM_PrivateHeapAllocFree(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = PrivateHeapAlloc(size);
        benchmark::DoNotOptimize(p);
        PrivateHeapFree(p);
    }
}
BENCHMARK(BM_PrivateHeapAllocFree)->Arg(64)->Arg(2048)->Arg(16384)->Arg(65536)->ThreadRange(1, 4);

static void BM_MallocFreeBaseline(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_MallocFreeBaseline)->Arg(64)->Arg(2048)->Arg(16384)->Arg(65536);

static void BM_PrivateHeapGrow(benchmark::State& state) {
    for (auto _ : state) {
        void* p = nullptr;
        for (size_t size = 512; size <= 32768; size += 512) p = PrivateHeapReAlloc(size, p);
        benchmark::DoNotOptimize(p);
        PrivateHeapFree(p);
    }
}
BENCHMARK(BM_PrivateHeapGrow);

BENCHMARK_MAIN();
