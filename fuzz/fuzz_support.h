// What every fuzz target shares: one simulated machine with the driver's
// memory and log up, and a check after each input that nothing it allocated
// was left behind.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "sim/sim.h"

namespace fuzz {

inline size_t outstanding() { return sim::outstanding_allocations().size(); }

inline void machine() {
    static const bool up = [] {
        sim::reset();
        DbgFlags = DBG_FLAGS_DEFAULT;
        OsMemInitialize();
        logAlloc();
        return true;
    }();
    (void)up;
}

// Every block the input allocated is freed again.
class LeakCheck {
public:
    LeakCheck() : before_(outstanding()) {}
    ~LeakCheck() {
        if (outstanding() != before_) {
            std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", before_, outstanding());
            std::abort();
        }
    }

private:
    size_t before_;
};

}  // namespace fuzz
