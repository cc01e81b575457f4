// Cost of one draw from RandomInt, on one thread and on several at once
// (each thread has its own engine, so threads should not slow each other).
#include <benchmark/benchmark.h>

#include "foundation/RandomInteger.h"

static void BM_RandomInt(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(RandomInt(n));
}
BENCHMARK(BM_RandomInt)->Arg(12)->Arg(1023)->Arg(0x7FFFFFFF)->ThreadRange(1, 4);

BENCHMARK_MAIN();
