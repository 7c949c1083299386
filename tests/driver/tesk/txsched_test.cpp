// Transmit DMA and scheduler programming: the reset after a firmware start
// in both scheduler layouts and on the family with its own sequence, queue
// configuration records, and the stop.
#include "sim/sim.h"
#include "tesk/tfdqueue.h"
#include "tesk_fixture.h"

namespace {

class TxSchedTest : public TeskTest {
protected:
    TFD_QUEUE_MGR* start(dev::Family family) {
        plug(family);
        EXPECT_EQ(init(), STATUS_SUCCESS);
        nalSetRegBits(tesk_->nal, 0x024, 0x4);
        EXPECT_EQ(nalCsrWaitRegBits(tesk_->nal, 0x024, 0x1, 0x1, 25000), STATUS_SUCCESS);
        return tesk_->tfdQueueMgr;
    }
    uint32_t sched32(uint32_t offset) {
        return adapter().memory32(dev::Adapter::kSchedulerBase + offset);
    }
};

TEST_F(TxSchedTest, ResetProgramsRingsAndTheCommandQueueInBothLayouts) {
    struct Case {
        dev::Family family;
        uint32_t status, byteCounts, activation, activeMask, cmdStatus;
    } cases[] = {
        // narrow: command queue 4, FIFO 4, not scheduler-managed
        {dev::Family::TVK, 0x2D04, 0x2C10, 0x2C1C, 0x7F, 4 << 1 | 1 | 0x7FC00},
        // wide: command queue 9, FIFO 7, scheduler-managed
        {dev::Family::VLN84, 0x2D0C, 0x2C08, 0x2C10, 0xFF, 7 | 1 << 3 | 1 << 4 | 0x17F0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(dev::family_info(c.family).name);
        TFD_QUEUE_MGR* mgr = start(c.family);
        TFD_QUEUE* cmd = mgr->queues[mgr->cmdQueue];
        HOST_CMD hc{0x10, 0, nullptr, 0, nullptr};
        ASSERT_EQ(tfdQueueSendCommand(mgr, cmd, &hc, nullptr, nullptr), STATUS_SUCCESS);
        tfdQueueMgrReset(nullptr, mgr);
        EXPECT_EQ(cmd->count, 0u);  // flushed
        EXPECT_EQ(mgr->schedulerBase, dev::Adapter::kSchedulerBase);
        for (ULONG q = 0; q < mgr->queueCount; ++q)
            EXPECT_EQ(adapter().reg(0x19D0 + 4 * q),
                      static_cast<uint32_t>(mgr->queues[q]->ring.alignedPhysicalAddress >> 8));
        EXPECT_EQ(adapter().reg(0x197C), static_cast<uint32_t>(mgr->keepWarm.alignedPhysicalAddress >> 4));
        EXPECT_EQ(adapter().prph(c.status + 4 * mgr->cmdQueue), c.cmdStatus);
        EXPECT_EQ(adapter().prph(c.byteCounts),
                  static_cast<uint32_t>(mgr->byteCounts.alignedPhysicalAddress >> 10));
        EXPECT_EQ(adapter().prph(c.activation), c.activeMask);
        EXPECT_EQ(adapter().reg(0x1D00), 0x80000008u);
        EXPECT_NE(adapter().reg(0x1E98) & 0x2, 0u);
        EXPECT_EQ(adapter().mac_access_violations(), 0u);
        tfdQueueMgrStop(mgr);
        EXPECT_EQ(adapter().prph(c.activation), 0u);
        EXPECT_EQ(adapter().reg(0x1D00), 0u);
        halt();
    }
}

// The stop waits for each channel's idle bits: idle channels at once, a
// channel the adapter still has work on for the whole wait (1 ms).
TEST_F(TxSchedTest, TheStopWaitsOnlyForBusyChannels) {
    for (dev::Family family : {dev::Family::VLN84, dev::Family::QNL}) {
        SCOPED_TRACE(dev::family_info(family).name);
        TFD_QUEUE_MGR* mgr = start(family);
        tfdQueueMgrReset(nullptr, mgr);
        uint64_t before = sim::now();
        tfdQueueMgrStop(mgr);
        EXPECT_LT(sim::now() - before, 10000u);  // under 1 ms
        tfdQueueMgrReset(nullptr, mgr);
        adapter().set_queue_stuck(2);
        before = sim::now();
        tfdQueueMgrStop(mgr);
        EXPECT_GE(sim::now() - before, 10000u);
        EXPECT_LT(sim::now() - before, 20000u);  // that channel only
        adapter().release_queue();
        halt();
    }
}

TEST_F(TxSchedTest, OwnSequenceFamilyKeepsRingAddressesInTheSharedPage) {
    TFD_QUEUE_MGR* mgr = start(dev::Family::QNL);
    tfdQueueMgrReset(nullptr, mgr);
    auto* page = static_cast<ULONG*>(mgr->sharedPage.alignedVirtualAddress);
    for (ULONG q = 0; q < mgr->queueCount; ++q)
        EXPECT_EQ(page[q], static_cast<ULONG>(mgr->queues[q]->ring.alignedPhysicalAddress));
    EXPECT_EQ(adapter().reg(0xE80), static_cast<uint32_t>(mgr->sharedPage.alignedPhysicalAddress));
    EXPECT_EQ(adapter().reg(0xE88), 0xFFFF05A5u);
    EXPECT_EQ(adapter().prph(0x2E10), 0x3Fu);
    EXPECT_EQ(adapter().reg(0xD00 + 32 * 5), 0x80000008u);
}

TEST_F(TxSchedTest, QueueConfigurationRecords) {
    TFD_QUEUE_MGR* mgr = start(dev::Family::VLN84);
    tfdQueueMgrReset(nullptr, mgr);
    // Window 0 writes 64; aggregation selects 0x2E48; the translate entry takes the TID.
    TX_QUEUE_CONFIG agg{0xFFFF, 0, 0, 0x1A5, 2, 1, 1, 1};
    TFD_QUEUE* q3 = mgr->queues[3];
    q3->writeIndex = q3->readIndex = 17;
    EXPECT_EQ(tfdQueueMgrConfig(mgr, 3, &agg), STATUS_SUCCESS);
    EXPECT_EQ(q3->writeIndex, 17u);  // 0xFFFF leaves the ring position
    EXPECT_EQ(q3->flags & (TFD_FLAG_SCHEDULED | TFD_FLAG_AGGREGATION), TFD_FLAG_SCHEDULED | TFD_FLAG_AGGREGATION);
    EXPECT_EQ(sched32(0x600 + 8 * 3 + 4), 64u | 0x400000u);
    EXPECT_EQ(sched32(0x7E4) >> 16 & 0x1FF, 0x1A5u);  // queue 3: high half of the dword at +4
    EXPECT_NE(adapter().prph(0x2E48) & (1u << 3), 0u);
    EXPECT_NE(adapter().prph(0x2CE8) & (1u << 3), 0u);   // chain select
    EXPECT_EQ(adapter().prph(0x2CE8) & (1u << 9), 0u);   // never for queue 9
    EXPECT_NE(adapter().prph(0x2D08) & (1u << 3), 0u);
    // A start index moves the ring and the adapter's pointers.
    TX_QUEUE_CONFIG moved{0x123, 8, 0, 0, 1, 1, 1, 0};
    EXPECT_EQ(tfdQueueMgrConfig(mgr, 5, &moved), STATUS_SUCCESS);
    EXPECT_EQ(mgr->queues[5]->writeIndex, 0x23u);
    EXPECT_EQ(adapter().reg(CSR_TX_WRITE_PTR), 5u << 8 | 0x23u);
    EXPECT_EQ(adapter().prph(0x2C68 + 4 * 5), 0x123u);
    EXPECT_EQ(tfdQueueMgrConfig(mgr, mgr->queueCount, &moved), static_cast<NTSTATUS>(0xC0010015u));
    halt();

    // Narrow layout: byte 7 = 0 deactivates without writing the context.
    mgr = start(dev::Family::TVK);
    tfdQueueMgrReset(nullptr, mgr);
    TX_QUEUE_CONFIG on{0xFFFF, 10, 20, 0, 1, 1, 1, 0};
    tfdQueueMgrConfig(mgr, 2, &on);
    EXPECT_EQ(sched32(0x380 + 16), 10u);
    EXPECT_EQ(sched32(0x380 + 20), 20u << 16);
    EXPECT_NE(adapter().prph(0x2CE4) & (1u << 2), 0u);
    adapter().write_memory32(dev::Adapter::kSchedulerBase + 0x380 + 16, {0xDEAD});
    TX_QUEUE_CONFIG off{0xFFFF, 10, 20, 0, 1, 0, 1, 0};
    tfdQueueMgrConfig(mgr, 2, &off);
    EXPECT_EQ(mgr->queues[2]->flags & (TFD_FLAG_SCHEDULED | TFD_FLAG_AGGREGATION), 0);
    EXPECT_EQ(adapter().prph(0x2CE4) & (1u << 2), 0u);
    EXPECT_EQ(sched32(0x380 + 16), 0xDEADu);
}

}  // namespace
