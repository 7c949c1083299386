// Interrupt object: line, message-signalled and cause-table service routines
// driven by the adapter model's interrupt controller, the DPC-side handlers,
// the cause-table decoding and the exclusive section.
#include <algorithm>
#include <vector>

#include "miniport/ndis60/miniportinterrupt60.h"
#include "sim/interrupts.h"
#include "tesk/isr.h"
#include "tesk_fixture.h"

namespace {

std::vector<ULONG> g_events;

NTSTATUS RecordEvent(TESK_CONTEXT*, ULONG event) {
    g_events.push_back(event);
    return STATUS_SUCCESS;
}

class IsrTest : public TeskTest {
protected:
    void SetUp() override {
        TeskTest::SetUp();
        g_events.clear();
    }
    // A NIC layer on a family, its state machine replaced by a recorder, the
    // family's causes enabled.
    ISR_CONTEXT* start(dev::Family family, bool msi) {
        dev::Config c;
        c.family = family;
        c.msi = msi;
        plug(c);
        EXPECT_EQ(init(), STATUS_SUCCESS);
        tesk_->currentState = RecordEvent;
        ISR_CONTEXT* isr = tesk_->isr;
        isrResetIct(isr);
        isrEnable(isr, isr->familyMask);
        return isr;
    }
    sim::InterruptStats stats() { return sim::interrupt_stats(handle()); }
};

struct Mode {
    const char* name;
    dev::Family family;
    bool msi;
    ULONG connect;
};

const Mode kModes[] = {{"line", dev::Family::TVK, false, NDIS_CONNECT_LINE_BASED},
                       {"msi", dev::Family::TVK, true, NDIS_CONNECT_MESSAGE_BASED},
                       {"table", dev::Family::VLN84, false, NDIS_CONNECT_LINE_BASED},
                       {"table+msi", dev::Family::VLN84, true, NDIS_CONNECT_MESSAGE_BASED}};

TEST_F(IsrTest, LoadDoneReachesTheStateMachineThroughIsrAndDpcInEveryMode) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        ISR_CONTEXT* isr = start(m.family, m.msi);
        EXPECT_EQ(isr->interruptType, m.connect);
        EXPECT_EQ((tesk_->config.flags & TESK_CFG_MSI) != 0, m.msi);
        const ULONG countBefore = tesk_->config.intCount;
        adapter().raise(ISR_CAUSE_LOAD_DONE);
        EXPECT_EQ(stats().claimed, 1u);
        EXPECT_EQ(stats().dpcs, 0u);  // the DPC waits for a scheduling point
        EXPECT_EQ(tesk_->config.intCount, countBefore + 1);
        sim::run_ready();
        EXPECT_EQ(stats().dpcs, 1u);
        EXPECT_EQ(g_events, std::vector<ULONG>{NIC_EVENT_LOAD_COMPLETE});
        EXPECT_EQ(adapter().reg(CSR_INT_MASK), isr->familyMask);
        EXPECT_EQ(isr->inProgress, 0u);
        // ICT with MSI leaves the cause register alone; every other mode acknowledges.
        const bool ictMsi = m.family == dev::Family::VLN84 && m.msi;
        EXPECT_EQ((adapter().reg(CSR_INT) & ISR_CAUSE_LOAD_DONE) != 0, ictMsi);
        // A second load-done is a second interrupt.
        adapter().set_reg(CSR_INT, 0);
        adapter().raise(ISR_CAUSE_LOAD_DONE);
        sim::run_ready();
        EXPECT_EQ(g_events.size(), 2u);
        halt();
        g_events.clear();
    }
}

TEST_F(IsrTest, HardwareErrorIsDeliveredOnceAndStaysMasked) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        ISR_CONTEXT* isr = start(m.family, m.msi);
        adapter().raise(ISR_CAUSE_HW_ERROR);
        sim::run_ready();
        adapter().set_reg(CSR_INT, 0);
        adapter().raise(ISR_CAUSE_HW_ERROR);
        sim::run_ready();
        EXPECT_EQ(g_events, std::vector<ULONG>{NIC_EVENT_HW_ERROR});
        EXPECT_EQ(adapter().reg(CSR_INT_MASK) & ISR_CAUSE_HW_ERROR, 0u);
        // A firmware error still comes through.
        adapter().raise(ISR_CAUSE_SW_ERROR);
        sim::run_ready();
        EXPECT_EQ(g_events.back(), NIC_EVENT_SW_ERROR);
        // The enable that includes it delivers the cause still pending.
        isrEnable(isr, ISR_CAUSE_HW_ERROR);
        sim::run_ready();
        EXPECT_EQ(std::count(g_events.begin(), g_events.end(), NIC_EVENT_HW_ERROR), 2);
        halt();
        g_events.clear();
    }
}

TEST_F(IsrTest, LineInterruptOutsideTheCurrentMaskIsNotClaimed) {
    ISR_CONTEXT* isr = start(dev::Family::TVK, false);
    isrDisable(isr, ISR_CAUSE_SW_ERROR);
    adapter().set_reg(CSR_INT, ISR_CAUSE_SW_ERROR);
    BOOLEAN queueDpc = 1;
    EXPECT_EQ(isrServiceRoutine(isr, &queueDpc), 0);
    EXPECT_EQ(queueDpc, 0);
    EXPECT_EQ(isr->pending, 0u);
    // Disabled and never signalled by the controller either.
    adapter().raise(ISR_CAUSE_SW_ERROR);
    EXPECT_EQ(stats().isr_calls, 0u);
    // Not armed: a DPC does nothing.
    isrDisable(isr, isr->familyMask);
    EXPECT_FALSE(isrIsEnabled(tesk_));
    EXPECT_EQ(isrHandleInterrupt(isr, tesk_), STATUS_UNSUCCESSFUL);
}

// The miniport's callbacks reach the NIC layer through the adapter context
// NDIS hands back; without it, or without an out pointer, nothing is claimed.
TEST_F(IsrTest, MiniportCallbacksForwardThroughTheAdapterContext) {
    ISR_CONTEXT* isr = start(dev::Family::TVK, false);
    BOOLEAN queueDpc = 0;
    ULONG targets = 0xF;
    ADAPTER_CONTEXT noNic{};
    EXPECT_FALSE(MiniportInterrupt(nullptr, &queueDpc, &targets));
    EXPECT_FALSE(MiniportInterrupt(&miniport_, nullptr, &targets));
    EXPECT_FALSE(MiniportInterrupt(&miniport_, &queueDpc, nullptr));
    EXPECT_EQ(targets, 0xFu);
    EXPECT_FALSE(MiniportMessageInterrupt(&noNic, 3, &queueDpc, &targets));
    EXPECT_EQ(targets, 0u);
    EXPECT_FALSE(queueDpc);
    // NDIS calls them with the context the NIC layer registered.
    adapter().raise(ISR_CAUSE_LOAD_DONE);
    EXPECT_EQ(stats().claimed, 1u);
    sim::run_ready();
    EXPECT_EQ(g_events, std::vector<ULONG>{NIC_EVENT_LOAD_COMPLETE});
    MiniportDisableInterrupt(&miniport_);
    EXPECT_EQ(adapter().reg(CSR_INT_MASK) & isr->familyMask, 0u);
    MiniportEnableMessageInterrupt(&miniport_, 0);
    EXPECT_EQ(adapter().reg(CSR_INT_MASK), isr->familyMask);
}

TEST_F(IsrTest, CauseTableEntriesAreMergedAcrossTheWrapAndZeroed) {
    EXPECT_EQ(isrIctEntryToCauses(0x00000002), 0x00000002u);
    EXPECT_EQ(isrIctEntryToCauses(0x00000800), 0x08000000u);
    EXPECT_EQ(isrIctEntryToCauses(0x00000200), 0x02000000u);
    EXPECT_EQ(isrIctEntryToCauses(0x00040000), 0x80000000u);
    EXPECT_EQ(isrIctEntryToCauses(0x00080000), 0x80000000u);
    EXPECT_EQ(isrIctEntryToCauses(0x00008000), 0x80000000u);

    ISR_CONTEXT* isr = start(dev::Family::VLN84, false);
    EXPECT_NE(tesk_->config.flags & TESK_CFG_ICT_ACTIVE, 0u);
    auto* table = static_cast<ULONG*>(isr->ict.alignedVirtualAddress);
    isr->ictReadIndex = 1023;
    table[1023] = 0x00000002;
    table[0] = 0x00040000;
    BOOLEAN queueDpc = 0;
    EXPECT_EQ(isrServiceRoutine(isr, &queueDpc), 1);
    EXPECT_EQ(queueDpc, 1);
    EXPECT_EQ(isr->pending, 0x80000002u);
    EXPECT_EQ(table[1023], 0u);
    EXPECT_EQ(table[0], 0u);
    EXPECT_EQ(isr->ictReadIndex, 1u);
    EXPECT_EQ(adapter().reg(CSR_INT_MASK), isr->familyMask & ~0x80000002u);
    // An empty entry is not ours.
    EXPECT_EQ(isrServiceRoutine(isr, &queueDpc), 0);
    isr->pending = 0;
}

TEST_F(IsrTest, TheAdapterWritesTheTableAtTheAddressTheDriverGave) {
    ISR_CONTEXT* isr = start(dev::Family::VLN84, false);
    EXPECT_EQ(adapter().reg(CSR_ICT_ADDRESS),
              static_cast<ULONG>(isr->ict.alignedPhysicalAddress >> 12) | 0x88000000u);
    isrDisable(isr, ISR_CAUSE_SW_ERROR);
    adapter().raise(ISR_CAUSE_SW_ERROR);  // masked: kept for later
    EXPECT_EQ(adapter().ict_write_index(), 0u);
    isrEnable(isr, ISR_CAUSE_SW_ERROR);
    EXPECT_EQ(adapter().ict_write_index(), 1u);
    sim::run_ready();
    EXPECT_EQ(g_events, std::vector<ULONG>{NIC_EVENT_SW_ERROR});
}

TEST_F(IsrTest, ExclusiveSectionReportsAFailedClaim) {
    ISR_CONTEXT* isr = start(dev::Family::TVK, false);
    EXPECT_EQ(isrEnableAtomicHandler(isr, isr->familyMask), STATUS_SUCCESS);
    EXPECT_EQ(isr->inProgress, isr->familyMask);
    // A DPC meanwhile leaves the claimed causes alone.
    adapter().raise(ISR_CAUSE_LOAD_DONE);
    sim::run_ready();
    EXPECT_TRUE(g_events.empty());
    const uint64_t before = sim::now();
    EXPECT_EQ(isrEnableAtomicHandler(isr, isr->familyMask), STATUS_UNSUCCESSFUL);
    EXPECT_GE(sim::now() - before, 1000u * 10u * 10u);  // 1000 tries, 10 us apart
    isrDisableAtomicHandler(isr);
    EXPECT_EQ(isrEnableAtomicHandler(isr, 0x2), STATUS_SUCCESS);
    isrDisableAtomicHandler(isr);
}

TEST_F(IsrTest, HaltDisconnectsTheInterrupt) {
    start(dev::Family::QNL, false);
    halt();
    adapter().raise(0x8);
    sim::run_until_idle();
    EXPECT_EQ(sim::interrupt_stats(handle()).isr_calls, 0u);
}

}  // namespace
