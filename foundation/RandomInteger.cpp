#include "foundation/RandomInteger.h"

#include <sys/random.h>

#include <chrono>
#include <random>
#include <thread>

namespace {

std::mt19937& ThreadEngine() {
    thread_local std::mt19937 engine = [] {
        uint32_t seed[8];
        size_t got = 0;
        while (got < sizeof seed) {
            ssize_t n = getrandom(reinterpret_cast<char*>(seed) + got, sizeof seed - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < sizeof seed) {
            // getrandom only fails on kernels without it; fall back to what
            // differs between threads and runs rather than a fixed seed.
            std::random_device rd;
            for (auto& s : seed) s = rd();
            seed[0] ^= static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            seed[1] ^= static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
        }
        std::seed_seq seq(std::begin(seed), std::end(seed));
        return std::mt19937(seq);
    }();
    return engine;
}

}  // namespace

int RandomInt(int n) {
    if (n <= 0) return 0;
    std::uniform_int_distribution<int> dist(0, n);
    return dist(ThreadEngine());
}
