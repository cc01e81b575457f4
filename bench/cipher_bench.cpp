// Per-method cipher throughput: TCP-mode encryption and decryption of a
// stream cut into chunks, with the buffers reused as the relay reuses them.
// The argument is the chunk size: 16384, and 16381 for the odd sizes that
// socket reads give (a stream position off the block boundary).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "relay/ciphers/CreateCryptor.h"
#include "relay/ciphers/NameTables.h"

namespace {

void BM_Encrypt(benchmark::State& state, std::string method) {
    const int kChunk = int(state.range(0));
    auto cipher = CreateCryptor(method, "bench-password");
    if (!cipher) {
        state.SkipWithError("method not available");
        return;
    }
    std::vector<uint8_t> plain(kChunk, 0x5A);
    ByteBuffer out;
    for (auto _ : state) {
        if (!cipher->Encrypt(plain.data(), kChunk, out, false)) state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

void BM_Decrypt(benchmark::State& state, std::string method) {
    const int kChunk = int(state.range(0));
    auto sender = CreateCryptor(method, "bench-password");
    auto receiver = CreateCryptor(method, "bench-password");
    if (!sender || !receiver) {
        state.SkipWithError("method not available");
        return;
    }
    // A long stream prepared up front, decrypted chunk by chunk; the stream
    // is rebuilt (outside the timing) when it runs out.
    constexpr int kChunksPerStream = 256;
    std::vector<uint8_t> plain(kChunk, 0x5A);
    std::vector<ByteBuffer> wire(kChunksPerStream);
    ByteBuffer out;
    int next = kChunksPerStream;
    int need_more = 0;
    for (auto _ : state) {
        if (next == kChunksPerStream) {
            state.PauseTiming();
            sender = CreateCryptor(method, "bench-password");
            receiver = CreateCryptor(method, "bench-password");
            for (auto& w : wire) sender->Encrypt(plain.data(), kChunk, w, false);
            next = 0;
            state.ResumeTiming();
        }
        const ByteBuffer& w = wire[next++];
        if (!receiver->Decrypt(w.data(), int(w.size()), out, need_more, false))
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

int RegisterAll() {
    for (int i = 0; CipherNameTable[i][0] != '\0'; ++i) {
        const std::string m = CipherNameTable[i];
        benchmark::RegisterBenchmark(("Encrypt/" + m).c_str(), BM_Encrypt, m)->Arg(16384)->Arg(16381);
        benchmark::RegisterBenchmark(("Decrypt/" + m).c_str(), BM_Decrypt, m)->Arg(16384)->Arg(16381);
    }
    return 0;
}

const int kRegistered = RegisterAll();

}  // namespace
