// Timed events on the virtual clock: replacement of a pending post, periodic
// events, the cancel-pending window and cancelling everything at halt.
#include "common/fp/eventmap.h"
#include "driver/common/fp/fp_fixture.h"

namespace {

constexpr ULONG EV_X = 20, EV_P = 21, EV_Y = 22, EV_A_IN_FLOW = 23;

class TimedEventTest : public FpTest {
protected:
    void SetUp() override {
        FpTest::SetUp();
        ASSERT_EQ(build(), STATUS_SUCCESS);
        for (ULONG ev : {EV_X, EV_P, EV_Y}) {
            reg(1, ev);
            ASSERT_EQ(fpInitializeTimerForEvent(fp, ev), STATUS_SUCCESS);
        }
        ASSERT_EQ(fpInitializeTimerForEvent(fp, EV_X), STATUS_SUCCESS);  // again: no change
    }
    EVENT_TIMER_SLOT* slot(ULONG ev) { return fp->eventMap->slots[ev]; }
};

TEST_F(TimedEventTest, ASecondPostReplacesTheFirstAndRestartsTheDelay) {
    ULONG payload = 0;
    script[{1, EV_X}] = [&](CURRENT_FLOW*, FP_EVENT* e) {
        payload = *static_cast<ULONG*>(e->payload);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        return STATUS_SUCCESS;
    };
    ULONG first = 1, second = 2;
    ASSERT_EQ(fpPostDelayedEventEx(fp, EV_X, 0, &first, sizeof first, 100, 0), STATUS_SUCCESS);
    sim::advance(50);
    ASSERT_EQ(fpPostDelayedEventEx(fp, EV_X, 0, &second, sizeof second, 500, 0), STATUS_SUCCESS);
    first = second = 0;  // the map holds its own copy
    ASSERT_TRUE(sim::run_until_idle());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].time_ms, 550u);
    EXPECT_EQ(payload, 2u);
    EXPECT_EQ(slot(EV_X)->pending, nullptr);
    EXPECT_EQ(fp->activeFlows, 0);
}

TEST_F(TimedEventTest, PeriodRunsFromExpiryToExpiry) {
    // Each run takes 600 ms of busy time: the next expiry is still 1000 ms
    // after the previous one.
    script[{1, EV_P}] = [](CURRENT_FLOW*, FP_EVENT*) {
        KeStallExecutionProcessor(600000);
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(fpPostDelayedEventEx(fp, EV_P, 0, nullptr, 0, 1000, 1), STATUS_SUCCESS);
    sim::advance(4500);
    std::vector<uint64_t> times;
    for (auto& c : calls) times.push_back(c.time_ms);
    EXPECT_EQ(times, (std::vector<uint64_t>{1000, 2000, 3000, 4000}));
    fpCancelDelayedEvent(fp, EV_P);
    sim::advance(3000);
    EXPECT_EQ(calls.size(), 4u);
}

TEST_F(TimedEventTest, CancelWithoutPendingCopyDoesNothing) {
    fpCancelDelayedEvent(fp, EV_X);
    fpCancelDelayedEvent(fp, 3);  // no slot at all
    EXPECT_EQ(fp->eventMap->pendingCancels, 0u);
    ASSERT_EQ(fpPostDelayedEventEx(fp, EV_X, 0, nullptr, 0, 10, 0), STATUS_SUCCESS);
    fpCancelDelayedEvent(fp, EV_X);  // dequeued: copy released at once
    EXPECT_EQ(slot(EV_X)->pending, nullptr);
    sim::advance(100);
    EXPECT_TRUE(calls.empty());
}

TEST_F(TimedEventTest, CancelAfterExpiryBeforeTheRoutineSuppressesTheRun) {
    ASSERT_EQ(fpPostDelayedEventEx(fp, EV_X, 0, nullptr, 0, 100, 0), STATUS_SUCCESS);
    sim::expire_only(100);  // expired, routine not yet run
    fpCancelDelayedEvent(fp, EV_X);
    fpCancelDelayedEvent(fp, EV_X);  // a second cancel in the window counts once
    EXPECT_EQ(slot(EV_X)->cancelPending, 1u);
    EXPECT_EQ(fp->eventMap->pendingCancels, 1u);
    EXPECT_EQ(fpPostDelayedEventEx(fp, EV_X, 0, nullptr, 0, 100, 0), STATUS_UNSUCCESSFUL);
    sim::run_ready();  // the routine runs and discards the copy
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(slot(EV_X)->cancelPending, 0u);
    EXPECT_EQ(fp->eventMap->pendingCancels, 0u);
    // Posting works again.
    ASSERT_EQ(fpPostDelayedEventEx(fp, EV_X, 0, nullptr, 0, 100, 0), STATUS_SUCCESS);
    sim::advance(100);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(TimedEventTest, CancelAllTimersWaitsForFiredRoutinesAndRefusesLaterPosts) {
    ASSERT_EQ(fpPostDelayedEventEx(fp, EV_X, 0, nullptr, 0, 100, 0), STATUS_SUCCESS);
    ASSERT_EQ(fpPostDelayedEventEx(fp, EV_P, 0, nullptr, 0, 50, 1), STATUS_SUCCESS);
    ASSERT_EQ(fpPostDelayedEventEx(fp, EV_Y, 0, nullptr, 0, 5000, 0), STATUS_SUCCESS);
    sim::expire_only(100);  // X and P fired, routines not yet run
    const uint64_t start = sim::now_ms();
    EXPECT_EQ(fpCancelAllTimers(fp), STATUS_SUCCESS);
    EXPECT_EQ(sim::now_ms() - start, 10u);  // one 10 ms wait ran both routines
    EXPECT_EQ(fp->eventMap->pendingCancels, 0u);
    EXPECT_EQ(fpPostDelayedEventEx(fp, EV_X, 0, nullptr, 0, 10, 0), STATUS_UNSUCCESSFUL);
    sim::advance(10000);
    EXPECT_TRUE(calls.empty());
    for (ULONG ev : {EV_X, EV_P, EV_Y}) EXPECT_EQ(slot(ev)->pending, nullptr);
    // Direct flows are still accepted until destruction.
    EXPECT_EQ(fpStartFlowWithEvent(fp, EV_X, 0, nullptr, 0), STATUS_SUCCESS);
}

TEST_F(TimedEventTest, ASyncTimedEventRunsWithStopOnError) {
    reg(2, EV_X);
    script[{1, EV_X}] = [](CURRENT_FLOW*, FP_EVENT*) { return static_cast<NTSTATUS>(1); };
    ASSERT_EQ(fpPostDelayedEventEx(fp, EV_X, FP_EVENT_SYNC, nullptr, 0, 10, 0), STATUS_SUCCESS);
    sim::advance(10);
    EXPECT_EQ(services_called(EV_X), std::vector<ULONG>{1});
}

TEST_F(TimedEventTest, PostingFromInsideAFlowKeepsACopy) {
    reg(1, EV_A_IN_FLOW);
    script[{1, EV_A_IN_FLOW}] = [](CURRENT_FLOW* f, FP_EVENT*) {
        auto* p = static_cast<ULONG*>(cfAllocate(f, sizeof(ULONG)));
        *p = 77;
        return cfCreateAndPostDelayedEvent(f, EV_X, 0, p, sizeof(ULONG), 20, 0);
    };
    ULONG got = 0;
    script[{1, EV_X}] = [&](CURRENT_FLOW*, FP_EVENT* e) {
        got = *static_cast<ULONG*>(e->payload);
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(fpStartFlowWithEvent(fp, EV_A_IN_FLOW, FP_EVENT_SYNC, nullptr, 0), STATUS_SUCCESS);
    sim::advance(20);
    EXPECT_EQ(got, 77u);
}

TEST_F(TimedEventTest, APeriodicEventThatCannotBeReArmedGoesIdle) {
    UCHAR payload[37] = {1};
    ASSERT_EQ(fpPostDelayedEventEx(fp, EV_P, 0, payload, sizeof payload, 100, 1), STATUS_SUCCESS);
    // The re-arm needs a fresh heap copy of the payload: make that fail.
    sim::fail_pool_allocations_where([](ULONG tag, size_t) { return tag == PoolTag("_U11"); });
    sim::advance(100);
    sim::fail_pool_allocations_where({});
    EXPECT_EQ(calls.size(), 1u);               // this expiry still ran
    EXPECT_EQ(slot(EV_P)->pending, nullptr);   // nothing stale left in the slot
    EXPECT_EQ(sim::armed_timers(), 0u);
    sim::advance(1000);
    EXPECT_EQ(calls.size(), 1u);
    // A cancel now finds nothing to wait for, and posting works again.
    const uint64_t start = sim::now_ms();
    EXPECT_EQ(fpCancelAllTimers(fp), STATUS_SUCCESS);
    EXPECT_EQ(sim::now_ms() - start, 10u);
}

TEST_F(TimedEventTest, PostsBeforeTimerInitialisationAreRefused) {
    EXPECT_EQ(fpPostDelayedEventEx(fp, 30, 0, nullptr, 0, 10, 0), STATUS_UNSUCCESSFUL);
    FP_EVENT* none = nullptr;
    EXPECT_EQ(fpPostDelayedEvent(fp, none, 10, 0), static_cast<NTSTATUS>(0xE0020001u));
}

}  // namespace
