// I/O work items run at passive level at the next scheduling point; a work
// item left allocated or freed while queued is a verifier report.
#include "sim/indications.h"
#include "support/sim_test.h"
#include "wvx/ndis.h"

namespace {

// What the routine saw when it ran. irql starts at HIGH_LEVEL, so a routine that never ran cannot
// pass the PASSIVE_LEVEL check.
struct Ran {
    int count = 0;
    KIRQL irql = HIGH_LEVEL;
    NDIS_HANDLE item = nullptr;
};

void routine(PVOID context, NDIS_HANDLE item) {
    auto* r = static_cast<Ran*>(context);
    ++r->count;
    r->irql = sim::current_irql();
    r->item = item;
}

class WorkItemTest : public SimTest {};

TEST_F(WorkItemTest, RunsAtPassiveLevelAtTheNextSchedulingPoint) {
    NDIS_HANDLE item = NdisAllocateIoWorkItem(sim::test_adapter_handle());
    ASSERT_NE(item, nullptr);
    Ran ran;
    KIRQL old;
    // Queued at DISPATCH_LEVEL, the routine must still see PASSIVE_LEVEL: its level does not
    // follow that of the code that queued it.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisQueueIoWorkItem(item, routine, &ran);
    KeLowerIrql(old);
    // Lowering the IRQL is no scheduling point: the routine has not run and the item still waits
    // in the queue.
    EXPECT_EQ(ran.count, 0);
    EXPECT_EQ(sim::queued_work_items(), 1u);
    sim::run_ready();
    EXPECT_EQ(ran.count, 1);
    EXPECT_EQ(ran.irql, PASSIVE_LEVEL);
    EXPECT_EQ(ran.item, item);
    // It can be queued again once it ran.
    NdisQueueIoWorkItem(item, routine, &ran);
    // Advancing the time is a scheduling point too, so run_ready is not needed here.
    sim::advance(1);
    EXPECT_EQ(ran.count, 2);
    NdisFreeIoWorkItem(item);
    EXPECT_EQ(sim::allocated_work_items(), 0u);
}

TEST_F(WorkItemTest, FreedWhileQueuedOrLeftAllocatedIsReported) {
    sim::VerifierCapture capture;
    NDIS_HANDLE item = NdisAllocateIoWorkItem(sim::test_adapter_handle());
    Ran ran;
    NdisQueueIoWorkItem(item, routine, &ran);
    NdisFreeIoWorkItem(item);
    sim::run_ready();
    EXPECT_EQ(ran.count, 0);
    // The handle is dropped, so this second item is still allocated when check_teardown looks; the
    // first is already freed.
    NdisAllocateIoWorkItem(sim::test_adapter_handle());
    sim::check_teardown();
    EXPECT_TRUE(capture.saw("work-item-freed-queued"));
    EXPECT_TRUE(capture.saw("work-item-outstanding"));
    skip_teardown_check();
}

TEST_F(WorkItemTest, ResetCompletionIsRecorded) {
    NdisMResetComplete(sim::test_adapter_handle(), 0xC0010008, TRUE);
    ASSERT_EQ(sim::reset_completions().size(), 1u);
    EXPECT_EQ(sim::reset_completions()[0].status, static_cast<NDIS_STATUS>(0xC0010008));
    EXPECT_EQ(sim::reset_completions()[0].addressingReset, TRUE);
}

}  // namespace
