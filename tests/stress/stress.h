// Threaded stress programs: driver code on several threads at once, with the
// platform's timers and DPCs on worker threads, under ThreadSanitizer. Each
// program runs a fixed number of iterations; a verifier report, a failed
// check or a leak at the end fails it (ThreadSanitizer fails it on a race).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "common/utilities/drvsettings.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "sim/sim.h"

namespace stress {

inline std::atomic<int> g_failures{0};

#define STRESS_CHECK(cond)                                                          \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++stress::g_failures;                                                   \
        }                                                                           \
    } while (0)

// The machine, the OS memory layer and the log, with verifier reports counted.
inline void begin() {
    sim::reset();
    sim::set_verifier_handler([](const sim::Report& r) {
        std::fprintf(stderr, "VERIFIER: %s: %s\n", r.check.c_str(), r.message.c_str());
        ++g_failures;
    });
    DbgFlags = DBG_FLAGS_DEFAULT;
    OsMemInitialize();
    if (logAlloc() == nullptr) ++g_failures;
    utilInitialize();
}

// Tears the layers down, checks for leftovers and gives the exit status.
inline int end() {
    logFree();
    OsMemRelease();
    sim::check_teardown();
    sim::reset();
    if (g_failures != 0) std::fprintf(stderr, "%d failure(s)\n", g_failures.load());
    return g_failures == 0 ? 0 : 1;
}

// Runs fn(thread index) on `count` threads at once and waits for them.
inline void on_threads(unsigned count, const std::function<void(unsigned)>& fn) {
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < count) std::this_thread::yield();
            fn(i);
        });
    for (auto& t : threads) t.join();
}

// Driver code runs at passive or dispatch level; threads begin at passive.
struct AtDispatch {
    KIRQL old;
    AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old); }
    ~AtDispatch() { KeLowerIrql(old); }
};

// A test-double service: a bare header under `Name`, registered for each of
// `Events`; the flow processor frees it.
struct DoubleEvent {
    ULONG id;
    FP_EVENT_HANDLER handler;
};

inline void freeDouble(SERVICE_HEADER* s) { OS_MEM_FREE(s, sizeof(SERVICE_HEADER), 0); }

template <const char* Name, const DoubleEvent* Events, unsigned Count>
NTSTATUS doubleService(FLOW_PROCESSOR* fp, ULONG index, SERVICE_HEADER** out) {
    SERVICE_HEADER* s = nullptr;
    OS_MEM_ALLOC(&s, sizeof(SERVICE_HEADER), 0, PoolTag("_Tsv"));
    if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NdisZeroMemory(s, sizeof *s);
    std::snprintf(s->name, sizeof s->name, "%s", Name);
    s->destructor = freeDouble;
    for (unsigned i = 0; i < Count; ++i) fpRegisterEvent(fp, Events[i].id, index, Events[i].handler);
    *out = s;
    return STATUS_SUCCESS;
}

// The service array of a program's flow processor: `count` constructors.
inline NTSTATUS serviceArray(FP_SERVICE_CONSTRUCTOR** out, ULONG* n, const FP_SERVICE_CONSTRUCTOR* constructors,
                             ULONG count) {
    FP_SERVICE_CONSTRUCTOR* arr = nullptr;
    OS_MEM_ALLOC(&arr, count * sizeof(FP_SERVICE_CONSTRUCTOR), 0, PoolTag("_Tar"));
    if (arr == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < count; ++i) arr[i] = constructors[i];
    *out = arr;
    *n = count;
    return STATUS_SUCCESS;
}

}  // namespace stress
