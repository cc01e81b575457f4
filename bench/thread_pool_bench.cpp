// Submit-to-start latency of CThreadPool: the time from Submit until the job
// begins on a worker, with idle workers waiting (the udpgw per-flow case).
// Measured per job with manual timing; also the throughput of short jobs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "foundation/ThreadPool.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Probe {
    std::atomic<int64_t> startedAt{0};
};

void MarkStart(void* arg) {
    static_cast<Probe*>(arg)->startedAt.store(Clock::now().time_since_epoch().count(),
                                              std::memory_order_release);
}

void BM_ThreadPoolSubmitToStart(benchmark::State& state) {
    CThreadPool pool(static_cast<uint32_t>(state.range(0)), true);
    Probe probe;
    for (auto _ : state) {
        probe.startedAt.store(0, std::memory_order_relaxed);
        auto submitted = Clock::now();
        pool.Submit(MarkStart, &probe, 1);
        int64_t started;
        while ((started = probe.startedAt.load(std::memory_order_acquire)) == 0) {
        }
        auto elapsed = Clock::duration(started) - submitted.time_since_epoch();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    pool.Stop(true);
}
BENCHMARK(BM_ThreadPoolSubmitToStart)->Arg(1)->Arg(2)->Arg(100)->UseManualTime();

void Count(void* arg) { static_cast<std::atomic<int64_t>*>(arg)->fetch_add(1); }

void BM_ThreadPoolThroughput(benchmark::State& state) {
    CThreadPool pool(static_cast<uint32_t>(state.range(0)), true);
    std::atomic<int64_t> done{0};
    int64_t submitted = 0;
    for (auto _ : state) {
        pool.Submit(Count, &done, 1);
        ++submitted;
    }
    while (done.load() < submitted) {
    }
    state.SetItemsProcessed(submitted);
    pool.Stop(true);
}
BENCHMARK(BM_ThreadPoolThroughput)->Arg(2)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
