// The simulated machine: clock, timers, the verifier's lock, sleep and pool checks.
#include <vector>

#include "support/sim_test.h"
#include "wvx/ndis.h"
#include "wvx/verifier.h"

namespace {

// Drives the simulated kernel through the NDIS and Ke calls a driver would use and checks the
// clock, the timer order and the verifier's reports. Timer tests share one routine that appends
// the timer's id to the vector behind g_order, so the vector's content is the order of execution.
// Time moves only when a test advances, stalls or sleeps, which makes exact times checkable.
class MachineTest : public SimTest {};

// Each timer test points this at its own local vector before arming, since the routine writes
// through it without a null check.
std::vector<int>* g_order;
void record_routine(PVOID, PVOID ctx, PVOID, PVOID) {
    // The context is the id itself cast to a pointer, not an address, so it must never be
    // dereferenced.
    g_order->push_back(static_cast<int>(reinterpret_cast<intptr_t>(ctx)));
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
}

NDIS_HANDLE make_timer(intptr_t id) {
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    c.AllocationTag = PoolTag("Test");
    c.TimerFunction = record_routine;
    c.FunctionContext = reinterpret_cast<PVOID>(id);
    NDIS_HANDLE t = nullptr;
    EXPECT_EQ(NdisAllocateTimerObject(sim::test_adapter_handle(), &c, &t), NDIS_STATUS_SUCCESS);
    return t;
}

void arm(NDIS_HANDLE t, int64_t ms, LONG period = 0) {
    LARGE_INTEGER due;
    // A negative due time is relative to now, in 100 ns units: 20 ms becomes -200000.
    due.QuadPart = -ms * 10000;
    NdisSetTimerObject(t, due, period, nullptr);
}

TEST_F(MachineTest, TimersRunInDueOrderTiesInArmingOrder) {
    std::vector<int> order;
    g_order = &order;
    NDIS_HANDLE a = make_timer(1), b = make_timer(2), c = make_timer(3);
    arm(a, 20);
    arm(b, 10);
    arm(c, 10);
    sim::advance(9);
    EXPECT_TRUE(order.empty());
    sim::advance(1);
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
    EXPECT_EQ(sim::now_ms(), 10u);
    sim::run_until_idle();
    EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(sim::now_ms(), 20u);
    for (auto t : {a, b, c}) NdisFreeTimerObject(t);
}

TEST_F(MachineTest, CancelReportsWhetherTheTimerWasQueued) {
    std::vector<int> order;
    g_order = &order;
    NDIS_HANDLE t = make_timer(7);
    EXPECT_FALSE(NdisCancelTimerObject(t));
    arm(t, 5);
    EXPECT_TRUE(NdisCancelTimerObject(t));
    arm(t, 5);
    // Splits expiry from execution: the timer has left the queue, so cancelling returns FALSE, yet
    // its routine still runs at run_ready.
    sim::expire_only(5);  // expired, routine queued but not run
    EXPECT_FALSE(NdisCancelTimerObject(t));
    EXPECT_TRUE(order.empty());
    sim::run_ready();
    EXPECT_EQ(order, std::vector<int>{7});
    NdisFreeTimerObject(t);
}

TEST_F(MachineTest, StallAdvancesTimeButRunsNoTimer) {
    std::vector<int> order;
    g_order = &order;
    NDIS_HANDLE t = make_timer(1);
    arm(t, 1);
    KeStallExecutionProcessor(5000);
    // 5000 us is 50000 units of 100 ns, well past the timer's due time of 10000, but the routine
    // waits for the next scheduling point.
    EXPECT_EQ(sim::now(), 50000u);
    EXPECT_TRUE(order.empty());
    NdisMSleep(0);  // a scheduling point
    EXPECT_EQ(order, std::vector<int>{1});
    NdisFreeTimerObject(t);
}

TEST_F(MachineTest, PeriodicTimerKeepsItsPeriod) {
    std::vector<int> order;
    g_order = &order;
    NDIS_HANDLE t = make_timer(1);
    arm(t, 100, 100);
    // The routine runs at 100, 200 and so on up to 1000 ms inclusive, hence ten entries.
    sim::advance(1000);
    EXPECT_EQ(order.size(), 10u);
    NdisCancelTimerObject(t);
    NdisFreeTimerObject(t);
}

TEST_F(MachineTest, VerifierCatchesLockMisuse) {
    sim::VerifierCapture cap;
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KIRQL ia, ib;
    KeAcquireSpinLock(&a, &ia);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeAcquireSpinLock(&b, &ib);
    KIRQL again;
    KeAcquireSpinLock(&a, &again);
    EXPECT_TRUE(cap.saw("spinlock-reacquire"));
    // ib was saved at DISPATCH_LEVEL, so this out-of-order release keeps the IRQL raised; ia,
    // saved at PASSIVE_LEVEL, goes to the last release and lowers it.
    KeReleaseSpinLock(&a, ib);
    EXPECT_TRUE(cap.saw("spinlock-release-order"));
    KeReleaseSpinLock(&b, ia);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(sim::held_spin_locks(), 0u);
}

TEST_F(MachineTest, VerifierCatchesSleepAbovePassive) {
    sim::VerifierCapture cap;
    NDIS_SPIN_LOCK l;
    NdisAllocateSpinLock(&l);
    NdisAcquireSpinLock(&l);
    NdisMSleep(10);
    NdisReleaseSpinLock(&l);
    EXPECT_TRUE(cap.saw("sleep-above-passive"));
}

TEST_F(MachineTest, VerifierCatchesBadFreesAndLeaks) {
    sim::VerifierCapture cap;
    PVOID p = nullptr;
    ASSERT_EQ(NdisAllocateMemoryWithTag(&p, 64, PoolTag("Leak")), NDIS_STATUS_SUCCESS);
    VfAnnotateAllocation(p, "leaky.cpp", 42, "leaker");
    PVOID q = nullptr;
    ASSERT_EQ(NdisAllocateMemoryWithTag(&q, 32, PoolTag("Twic")), NDIS_STATUS_SUCCESS);
    NdisFreeMemory(q, 16, 0);
    EXPECT_TRUE(cap.saw("pool-wrong-size"));
    // The wrong-size free above already counted as the free of q, so even the right size is now a
    // second one.
    NdisFreeMemory(q, 32, 0);
    EXPECT_TRUE(cap.saw("pool-double-free"));
    EXPECT_EQ(sim::pool_stats(PoolTag("Leak")).outstanding_bytes, 64);
    // p is still allocated here on purpose; it is freed only after the leak report has been
    // checked.
    sim::check_teardown();
    ASSERT_TRUE(cap.saw("pool-leak"));
    bool named = false;
    for (auto& r : cap.reports())
        if (r.check == "pool-leak" && r.message.find("'Leak'") != std::string::npos &&
            r.message.find("allocated at leaky.cpp:42 leaker") != std::string::npos)
            named = true;
    EXPECT_TRUE(named);
    NdisFreeMemory(p, 64, 0);
}

TEST_F(MachineTest, BugCheckStopsTheRunWithCodeAndParameters) {
    EXPECT_DEATH(KeBugCheckEx(0xDEAD1234, 1, 2, 3, 4),
                 "STOP: 0xDEAD1234 \\(0x1, 0x2, 0x3, 0x4\\)");
}

}  // namespace
