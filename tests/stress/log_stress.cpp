// The event log, the trace ring and the pool accounting from several threads:
// adapters taking and dropping references on the log block while others
// trace, and allocations of every kind (pool and lookaside) on all of them.
#include "stress.h"

namespace {

constexpr unsigned kThreads = 4;
constexpr unsigned kIterations = 2000;

// Two adapters coming up and going down at once, with no reference held
// between them: exactly one block is made and the last one out frees it.
void referencesWithNoneHeld() {
    logFree();  // the harness's own reference
    for (unsigned round = 0; round < 200; ++round) {
        stress::on_threads(2, [](unsigned) {
            LOG_BLOCK* log = logAlloc();
            STRESS_CHECK(log != nullptr);
            LOG_TRACE();
            logFree();
        });
        STRESS_CHECK(logGetBlock() == nullptr);
    }
    STRESS_CHECK(logAlloc() != nullptr);
}

}  // namespace

int main() {
    stress::begin();
    referencesWithNoneHeld();
    stress::on_threads(kThreads, [](unsigned t) {
        for (unsigned i = 0; i < kIterations; ++i) {
            if (t == 0 && i % 4 == 0) {
                logAlloc();  // a second adapter
                logFree();
            }
            LOG_TRACE();
            PVOID a = nullptr;
            PVOID b = nullptr;
            OS_MEM_ALLOC(&a, UTIL_LOOKASIDE_SIZE, 1, PoolTag("_Tst"));  // the lookaside list
            OS_MEM_ALLOC(&b, 100 + t, 0, PoolTag("_Tsp"));             // the pool
            STRESS_CHECK(a != nullptr && b != nullptr);
            if (i % 2 == 0) {
                stress::AtDispatch dispatch;
                LOG_TRACE();
            }
            OS_MEM_FREE(a, UTIL_LOOKASIDE_SIZE, 1);
            OS_MEM_FREE(b, 100 + t, 0);
        }
    });
    STRESS_CHECK(sim::pool_stats(PoolTag("_Tsp")).outstanding_blocks == 0);
    STRESS_CHECK(sim::pool_stats(PoolTag("_Tsp")).allocations == kThreads * kIterations);
    return stress::end();
}
