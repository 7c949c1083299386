// Flows of one flow processor started on several threads while delayed,
// periodic and cancelled events are posted and their timer routines run on
// the worker threads; then the cancel of every timer and the destruction race
// the last posts: nothing runs after the cancel, nothing is freed while armed,
// nothing leaks.
#include <cstring>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "stress.h"

namespace {

constexpr ULONG kEvents = 24;
constexpr ULONG kFirstTimed = 10;  // events 10 to 21 have timers
constexpr ULONG kLastTimed = 21;
constexpr ULONG kServices = 3;
constexpr unsigned kThreads = 4;
constexpr unsigned kIterations = 3000;

std::atomic<ULONG> g_handled{0};
// Set only once the cancel and the wait for active flows are over, so a handler already running at
// the cancel is not counted as late.
std::atomic<bool> g_cancelled{false};
std::atomic<ULONG> g_afterCancel{0};

struct Service {
    SERVICE_HEADER header;
};

// Counts calls, not events, since each service registers this same handler. Untimed events (1 to
// 9) never count as late.
NTSTATUS handler(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    ++g_handled;
    if (e->id >= kFirstTimed && e->id <= kLastTimed && g_cancelled.load()) ++g_afterCancel;
    return STATUS_SUCCESS;
}

// The header is the first field of Service, so its address is the one construct allocated; size
// and type must match that allocation.
void destructor(SERVICE_HEADER* s) { OS_MEM_FREE(s, sizeof(Service), 0); }

// Registers the service, under its own index, for events 1 to 23. *out is written only on success.
NTSTATUS construct(FLOW_PROCESSOR* fp, ULONG index, SERVICE_HEADER** out) {
    Service* s = nullptr;
    OS_MEM_ALLOC(&s, sizeof(Service), 0, PoolTag("_Tsv"));
    if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NdisZeroMemory(s, sizeof *s);
    std::strncpy(s->header.name, "STRESS SERVICE", sizeof s->header.name - 1);
    s->header.destructor = destructor;
    for (ULONG id = 1; id < kEvents; ++id) fpRegisterEvent(fp, id, index, handler);
    *out = &s->header;
    return STATUS_SUCCESS;
}

NTSTATUS builder(FP_SERVICE_CONSTRUCTOR** out, FLOW_PROCESSOR*, ULONG* n) {
    FP_SERVICE_CONSTRUCTOR services[kServices];
    for (ULONG i = 0; i < kServices; ++i) services[i] = construct;
    return stress::serviceArray(out, n, services, kServices);
}

// Returns the upper half of the 32-bit seed, as the low bits of such a generator repeat quickly.
// Each thread keeps its own seed, so no lock is needed.
ULONG next(ULONG& seed) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
}

}  // namespace

int main() {
    stress::begin();
    MIB* mib = mibConstruct();
    MIB_INIT_PARAMS mp{};
    std::strncpy(mp.name, "STRESS MIB", sizeof mp.name - 1);
    mp.ordCount = 64;
    STRESS_CHECK(mibInitialize(mib, &mp) == STATUS_SUCCESS);
    NDIS_HANDLE adapterContext[2] = {sim::test_adapter_handle(), nullptr};
    FLOW_PROCESSOR* fp = fpConstruct("stressFP");
    FP_INIT_PARAMS p{};
    p.numEvents = kEvents;
    p.buildServiceArray = builder;
    p.adapterContext = adapterContext;
    p.mib = mib;
    STRESS_CHECK(fpInitialize(fp, &p) == STATUS_SUCCESS);
    for (ULONG id = kFirstTimed; id <= kLastTimed; ++id)
        STRESS_CHECK(fpInitializeTimerForEvent(fp, id) == STATUS_SUCCESS);

    sim::start_processors(2);
    // Several threads start flows, post and cancel timed events.
    stress::on_threads(kThreads, [&](unsigned t) {
        ULONG seed = 7 + t;
        for (unsigned i = 0; i < kIterations; ++i) {
            stress::AtDispatch dispatch;
            const ULONG r = next(seed);
            // Always 10 to 21. Thread 0 starts with seed 7 and draws r = 52332: timed is 10, r % 4
            // picks case 0, and event 1 + 52332 % 9 = 7 is started.
            const ULONG timed = kFirstTimed + r % (kLastTimed - kFirstTimed + 1);
            switch (r % 4) {
                case 0:
                    fpStartFlowWithEvent(fp, 1 + r % (kFirstTimed - 1), 0, &i, sizeof i);
                    break;
                case 1:
                    // In this case the two lowest bits of r are fixed, so the last argument comes
                    // from bit 3, which still varies.
                    fpPostDelayedEventEx(fp, timed, 0, &i, sizeof i, r % 3, (r >> 3) & 1);
                    break;
                case 2:
                    fpCancelDelayedEvent(fp, timed);
                    break;
                default:
                    fpPostDelayedEventEx(fp, timed, 0, nullptr, 0, 0, 0);
                    break;
            }
        }
    });

    // The cancel of every timer races the last posts; after it nothing timed runs.
    std::atomic<bool> posting{true};
    std::thread poster([&] {
        ULONG seed = 99;
        while (posting.load()) {
            stress::AtDispatch dispatch;
            const ULONG r = next(seed);
            fpPostDelayedEventEx(fp, kFirstTimed + r % (kLastTimed - kFirstTimed + 1), 0, nullptr,
                                 0, 0, r & 1);
        }
    });
    // Gives the poster time to get going, so that the cancel lands among its posts.
    for (unsigned i = 0; i < 200; ++i) std::this_thread::yield();
    STRESS_CHECK(fpCancelAllTimers(fp) == STATUS_SUCCESS);
    fpWaitForActiveFlows(fp);
    g_cancelled = true;
    // The poster keeps posting meanwhile, and the workers get time to run any timer that was
    // wrongly armed after the cancel.
    for (unsigned i = 0; i < 2000; ++i) std::this_thread::yield();
    posting = false;
    // The poster uses fp, so it must have ended before fpDestruct.
    poster.join();
    STRESS_CHECK(g_afterCancel.load() == 0);
    // Checked before fpDestruct, so that the cancel alone accounts for the disarmed timers.
    STRESS_CHECK(sim::armed_timers() == 0);
    // The workers still run during the destruction; the MIB goes last because the flow processor
    // was given a pointer to it.
    fpDestruct(fp);
    sim::stop_processors();
    mibDestruct(mib);
    // Without this, a run in which no handler was called would pass the checks above.
    STRESS_CHECK(g_handled.load() > 0);
    return stress::end();
}
