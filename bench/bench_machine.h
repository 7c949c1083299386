// The simulated machine a benchmark runs the driver on: reset, a verifier
// report fatal, the driver's allocator and log up; an adapter of a family on
// its PCI bus; the clock of manual timing; and the guard that aborts on a
// system-pool allocation in the measured work once warm.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "device/adapter.h"
#include "hmac/hmacal/hmacal.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/sim.h"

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
struct NoPoolAllocation {
    const char* what;
    uint64_t before = sim::pool_allocations();
    explicit NoPoolAllocation(const char* path) : what(path) {}
    ~NoPoolAllocation() {
        if (sim::pool_allocations() != before) {
            std::fprintf(stderr, "pool allocations on the %s: %llu\n", what,
                         static_cast<unsigned long long>(sim::pool_allocations() - before));
            std::abort();
        }
    }
};

}  // namespace benchmachine
