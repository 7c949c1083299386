// The yardstick the driver's benchmarks are read against, registered in each
// benchmark program so that it is measured in the same run: a 1500-byte copy
// (one frame) and three indirect calls (the handlers of one event).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace baseline {

// The iteration count a profiler fixes for every benchmark it runs
// (WVX_BENCH_ITERATIONS; scripts/profile.sh differences two run lengths), or
// `fallback` when it is not set.
inline benchmark::IterationCount runs(benchmark::IterationCount fallback) {
    const char* fixed = std::getenv("WVX_BENCH_ITERATIONS");
    const long long n = fixed != nullptr ? std::atoll(fixed) : 0;
    return n > 0 ? n : fallback;
}
// For a benchmark whose run length the library chooses: fixed only when the
// profiler sets it (->Apply(baseline::profiled)).
inline void profiled(benchmark::internal::Benchmark* b) {
    if (const benchmark::IterationCount n = runs(0); n > 0) b->Iterations(n);
}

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
