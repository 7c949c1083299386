// The yardstick the driver's benchmarks are read against, registered in each
// benchmark program so that it is measured in the same run: a 1500-byte copy
// (one frame) and three indirect calls (the handlers of one event).
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>

namespace baseline {

inline void BM_Memcpy1500(benchmark::State& state) {
    alignas(64) static unsigned char src[1500], dst[1500];
    for (auto _ : state) {
        benchmark::DoNotOptimize(src);
        std::memcpy(dst, src, sizeof dst);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy1500);

using Handler = int (*)(int);
inline __attribute__((noinline)) int one(int x) { return x + 1; }
inline __attribute__((noinline)) int two(int x) { return x ^ 2; }
inline __attribute__((noinline)) int three(int x) { return x - 3; }

inline void BM_ThreeIndirectCalls(benchmark::State& state) {
    Handler handlers[3] = {one, two, three};
    int x = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(handlers);
        for (Handler h : handlers) x = h(x);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_ThreeIndirectCalls);

}  // namespace baseline
