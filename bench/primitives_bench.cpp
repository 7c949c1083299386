// The platform primitives the driver calls on every frame, each pair as the
// driver uses it: a kernel and an NDIS spin lock acquired and released, an
// interlocked S-list push and pop, a lookaside block allocated and freed.
// In the release build they should cost a handful of instructions, as a
// kernel's do (the verifier's books are the debug builds').
#include <benchmark/benchmark.h>

#include "baseline.h"
#include "sim/sim.h"
#include "wvx/kernel.h"
#include "wvx/ndis.h"

namespace {

void BM_KeSpinLockPair(benchmark::State& state) {
    sim::reset();
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        benchmark::ClobberMemory();
        KeReleaseSpinLock(&lock, old);
    }
}
BENCHMARK(BM_KeSpinLockPair)->Apply(baseline::profiled);

void BM_NdisSpinLockPair(benchmark::State& state) {
    sim::reset();
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    for (auto _ : state) {
        NdisAcquireSpinLock(&lock);
        benchmark::ClobberMemory();
        NdisReleaseSpinLock(&lock);
    }
    NdisFreeSpinLock(&lock);
}
BENCHMARK(BM_NdisSpinLockPair)->Apply(baseline::profiled);

void BM_SListPushPop(benchmark::State& state) {
    sim::reset();
    alignas(16) SLIST_HEADER head;
    InitializeSListHead(&head);
    SLIST_ENTRY entry{};
    for (auto _ : state) {
        InterlockedPushEntrySList(&head, &entry);
        benchmark::DoNotOptimize(InterlockedPopEntrySList(&head));
    }
}
BENCHMARK(BM_SListPushPop)->Apply(baseline::profiled);

void BM_LookasideAllocFree(benchmark::State& state) {
    sim::reset();
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 256, PoolTag("BnLk"), LOOKASIDE_DEFAULT_DEPTH);
    ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));  // warm: one block kept
    for (auto _ : state) {
        PVOID p = ExAllocateFromNPagedLookasideList(&list);
        benchmark::DoNotOptimize(p);
        ExFreeToNPagedLookasideList(&list, p);
    }
    ExDeleteNPagedLookasideList(&list);
}
BENCHMARK(BM_LookasideAllocFree)->Apply(baseline::profiled);

}  // namespace

BENCHMARK_MAIN();
