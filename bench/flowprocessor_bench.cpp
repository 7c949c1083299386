// The flow processor's hot paths: starting a flow, posting events within it,
// and posting and cancelling a timed event.
#include <benchmark/benchmark.h>

#include "baseline.h"

#include "common/fp/flowprocessor.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "sim/sim.h"

namespace {

// Three services from one constructor all take EV_ONE, while the one at index 1 alone takes EV_FAN
// and the EV_LEAF events it posts. Each benchmark builds its own World, which sets up simulator,
// memory and log before the flow processor, then times flows or timed events on it.
constexpr ULONG kEvents = 64, EV_ONE = 10, EV_FAN = 11, EV_LEAF = 12, EV_TIMED = 13;
NDIS_HANDLE g_adapter[2];

struct Svc {
    SERVICE_HEADER header;
};

NTSTATUS nop(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }
NTSTATUS fan(SERVICE_HEADER*, CURRENT_FLOW* f, FP_EVENT*) {
    for (int i = 0; i < 100; ++i) cfCreateAndPostEvent(f, EV_LEAF, 0, nullptr, 0);
    return STATUS_SUCCESS;
}
// The header is the first member of Svc, so this pointer is also the start of the block construct
// allocated, and the size matches.
void destroy(SERVICE_HEADER* s) { OS_MEM_FREE(s, sizeof(Svc), 0); }
NTSTATUS construct(FLOW_PROCESSOR* fp, ULONG index, SERVICE_HEADER** out) {
    Svc* s = nullptr;
    OS_MEM_ALLOC(&s, sizeof(Svc), 0, PoolTag("_Bsv"));
    // Must come before the destructor is set, or it would wipe it.
    NdisZeroMemory(s, sizeof *s);
    s->header.destructor = destroy;
    fpRegisterEvent(fp, EV_ONE, index, nop);
    // With a single service registered, a fan flow makes 1 + 100 = 101 handler calls; three would
    // multiply the leaves.
    if (index == 1) {
        fpRegisterEvent(fp, EV_FAN, index, fan);
        fpRegisterEvent(fp, EV_LEAF, index, nop);
    }
    *out = &s->header;
    return STATUS_SUCCESS;
}
NTSTATUS builder(FP_SERVICE_CONSTRUCTOR** out, FLOW_PROCESSOR*, ULONG* n) {
    OS_MEM_ALLOC(out, 3 * sizeof(FP_SERVICE_CONSTRUCTOR), 0, PoolTag("_Bar"));
    for (int i = 0; i < 3; ++i) (*out)[i] = construct;
    *n = 3;
    return STATUS_SUCCESS;
}

struct World {
    FLOW_PROCESSOR* fp;
    World() {
        sim::reset();
        DbgFlags = DBG_FLAGS_DEFAULT;
        OsMemInitialize();
        logAlloc();
        g_adapter[0] = sim::test_adapter_handle();
        fp = fpConstruct("benchFP");
        FP_INIT_PARAMS p{};
        p.numEvents = kEvents;
        p.buildServiceArray = builder;
        p.adapterContext = g_adapter;
        fpInitialize(fp, &p);
        fpInitializeTimerForEvent(fp, EV_TIMED);
        fpStartFlowWithEvent(fp, EV_FAN, 0, nullptr, 0);  // warm the lookaside lists
    }
    // Undoes the constructor in reverse: the services are freed through OS_MEM_FREE, so the memory
    // layer goes last.
    ~World() {
        fpDestruct(fp);
        logFree();
        OsMemRelease();
    }
};

void BM_FlowOneEventThreeHandlers(benchmark::State& state) {
    World w;
    // Read after World is built, so its setup and warm-up flow stay out of the count.
    const uint64_t before = sim::pool_allocations();
    for (auto _ : state) benchmark::DoNotOptimize(fpStartFlowWithEvent(w.fp, EV_ONE, 0, nullptr, 0));
    state.counters["pool_allocs_per_flow"] =
        static_cast<double>(sim::pool_allocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FlowOneEventThreeHandlers)->Apply(baseline::profiled);

void BM_FlowPosting100Events(benchmark::State& state) {
    World w;
    for (auto _ : state) benchmark::DoNotOptimize(fpStartFlowWithEvent(w.fp, EV_FAN, 0, nullptr, 0));
    // 1000 iterations count as 100000 items, so the rate is per leaf event, with the flow's start
    // spread over them.
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_FlowPosting100Events)->Apply(baseline::profiled);

void BM_PostAndCancelTimedEvent(benchmark::State& state) {
    World w;
    ULONG payload = 7;
    for (auto _ : state) {
        fpPostDelayedEventEx(w.fp, EV_TIMED, 0, &payload, sizeof payload, 100, 0);
        // Cancelling within the iteration keeps timed events from piling up across the loop.
        fpCancelDelayedEvent(w.fp, EV_TIMED);
    }
}
BENCHMARK(BM_PostAndCancelTimedEvent)->Apply(baseline::profiled);

}  // namespace

BENCHMARK_MAIN();
