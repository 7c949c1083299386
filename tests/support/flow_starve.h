// Flow memory made to fail at a chosen step: a handler spends what is left of
// the flow's pool, so the flow's next allocation needs a new pool, and the
// platform's failure injection refuses that one (or the next few).
#pragma once

#include "common/fp/flowmemoryallocator.h"
#include "common/fp/flowprocessor.h"
#include "common/utilities/osmem.h"
#include "sim/sim.h"

namespace flowstarve {

// Leaves the flow's current pool without room for any block. A new pool is as
// large as the last one: a first block beyond the lookaside size makes it one
// from the pool (under its tag), where the injection reaches.
// `leave` bytes stay, for the blocks that are to fit before the one to fail.
inline void spend(CURRENT_FLOW* flow, ULONG leave = 8) {
    if (flow == nullptr || flow->memory == nullptr) return;
    if (flow->memory->pool->size <= OS_LOOKASIDE_MAX_BLOCK) cfAllocate(flow, OS_LOOKASIDE_MAX_BLOCK + 8);
    const ULONG left = flow->memory->freeBytes;
    if (left > leave) cfAllocate(flow, left - leave);
}

// Registered on an event (under a service that runs before the one to fail):
// the event's flow spends its pool and its next refusals() new pools are
// refused (each one is tried OS_MEM_ALLOC_TRIES times).
inline int& refusals() {
    static int n = 0;
    return n;
}
inline ULONG& leave() {
    static ULONG n = 8;
    return n;
}
inline NTSTATUS handler(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    spend(flow, leave());
    sim::fail_pool_allocations(refusals() * OS_MEM_ALLOC_TRIES, PoolTag("_U13"));
    return STATUS_SUCCESS;
}

}  // namespace flowstarve
