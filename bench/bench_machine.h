// The simulated machine a benchmark runs the driver on: reset, a verifier
// report fatal, the driver's allocator and log up; an adapter of a family on
// its PCI bus; the clock of manual timing; and the guard that aborts on a
// system-pool allocation in the measured work once warm and counts the heap's.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "device/adapter.h"
#include "hmac/hmacal/hmacal.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/sim.h"
#include "heap_count.h"

namespace benchmachine {

inline void start() {
    sim::reset();
    sim::set_verifier_handler([](const sim::Report& r) {
        std::fprintf(stderr, "verifier: %s: %s\n", r.check.c_str(), r.message.c_str());
        std::abort();
    });
    DbgFlags = DBG_FLAGS_DEFAULT;
    OsMemInitialize();
    logAlloc();
}

inline std::unique_ptr<dev::Adapter> plug(dev::Family family) {
    dev::Config c;
    c.family = family;
    auto adapter = std::make_unique<dev::Adapter>(c);
    adapter->plug(sim::test_adapter_handle());
    return adapter;
}

// The upper MAC alone on the test adapter: the adapter's configuration, the
// adaptation layer and the upper MAC initialised on them.
inline void upper_mac(ADAPTER_CONTEXT& adapter) {
    adapter.adapterHandle = sim::test_adapter_handle();
    KeInitializeSpinLock(&adapter.adapterLock);
    NDIS_CONFIGURATION_OBJECT o{};
    o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
    o.NdisHandle = adapter.adapterHandle;
    NdisOpenConfigurationEx(&o, &adapter.configurationHandle);
    adlInit(&adapter);
    hmacAlMpInitialize(adapter.adapterHandle, &adapter, adapter.configurationHandle);
}

// Manual time: only the driver's own work is measured, never the model's or
// the host's around it.
using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A system-pool allocation from construction to destruction aborts: once
// warm, the data path takes its memory from the lookaside lists.
// The abort names the tags allocated (a tag's count before the span is
// taken when an allocation of it is first asked for). Given the benchmark's
// state, it also counts the heap allocations of the program (driver, platform,
// model and host together) per iteration: "heap_allocs".
struct NoPoolAllocation {
    const char* what;
    benchmark::State* state = nullptr;
    uint64_t before = sim::pool_allocations();
    std::shared_ptr<std::map<ULONG, uint64_t>> seen = std::make_shared<std::map<ULONG, uint64_t>>();
    uint64_t heapBefore = heapcount::allocations();
    NoPoolAllocation(const char* path, benchmark::State& s) : NoPoolAllocation(path) { state = &s; }
    explicit NoPoolAllocation(const char* path) : what(path) {
        sim::fail_pool_allocations_where([seen = seen](ULONG tag, size_t) {
            seen->try_emplace(tag, sim::pool_stats(tag).allocations);
            return false;
        });
    }
    ~NoPoolAllocation() {
        sim::fail_pool_allocations_where({});
        if (state != nullptr && state->iterations() != 0)
            state->counters["heap_allocs"] =
                static_cast<double>(heapcount::allocations() - heapBefore) / static_cast<double>(state->iterations());
        if (sim::pool_allocations() == before) return;
        std::string tags;
        for (const auto& [tag, count] : *seen)
            if (sim::pool_stats(tag).allocations != count)
                tags += " \"" + sim::tag_text(tag) + "\" " + std::to_string(sim::pool_stats(tag).allocations - count);
        std::fprintf(stderr, "pool allocations on the %s: %llu;%s\n", what,
                     static_cast<unsigned long long>(sim::pool_allocations() - before), tags.c_str());
        std::abort();
    }
};

}  // namespace benchmachine
