// Internet checksum throughput over flat buffers and pbuf chains.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/tcpip/inet_chksum.h"
#include "engine/tcpip/pbuf.h"

static void BM_ChecksumFlat(benchmark::State& state) {
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)) + 1, 0x5a);
    for (auto _ : state) {
        benchmark::DoNotOptimize(inet_chksum_sum(buf.data() + 1, static_cast<size_t>(state.range(0))));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChecksumFlat)->Arg(40)->Arg(1500)->Arg(65535);

// A device packet of 3000 bytes arrives as a pool chain of two pieces.
static void BM_ChecksumChain(benchmark::State& state) {
    uint16_t len = static_cast<uint16_t>(state.range(0));
    pbuf* p = pbuf_alloc(PBUF_LAYER_RAW, len, PBUF_POOL);
    std::vector<uint8_t> data(len, 0xa5);
    pbuf_take(p, data.data(), len);
    for (auto _ : state) benchmark::DoNotOptimize(inet_chksum_pbuf(p));
    pbuf_free(p);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChecksumChain)->Arg(1500)->Arg(3000);
