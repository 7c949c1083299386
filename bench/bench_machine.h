// The simulated machine a benchmark runs the driver on: reset, a verifier
// report fatal, the driver's allocator and log up; and an adapter of a family
// on its PCI bus.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "device/adapter.h"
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

}  // namespace benchmachine
