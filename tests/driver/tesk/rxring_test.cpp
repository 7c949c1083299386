// The receive ring and the write pointers against an adapter that behaves
// like one: it sleeps and wakes, packs several packets in a buffer, and the
// host's walk takes time. A sleeping adapter fetches what was queued after
// its wake-up; a burst longer than the DPC budget arrives whole on every MAC
// type; packed buffers go back once their last packet is returned; a closed
// index the adapter was not lent never hands a buffer out twice; polled mode
// keeps MAC access across commands and holds it once; shadow write pointers
// reach a sleeping adapter without a wake-up.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sim/interrupts.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "tesk/isr.h"
#include "tesk/nicstate.h"
#include "tesk/rfdqueue.h"
#include "tesk/teskrun.h"
#include "tesk/tfdqueue.h"
#include "tesk_fixture.h"

namespace {

std::vector<TESK_RX_RECORD> g_rx;  // every packet the receive callback saw
std::vector<uint8_t> g_tags;      // payload byte 0 of each, in order
std::vector<uint8_t> g_done;      // completed command ids
std::vector<uint64_t> g_times;    // when each packet reached the receive callback
bool g_keep = false;
ULONG g_costUs = 0;  // host time spent on each received packet

TESK_CONTEXT* g_tesk = nullptr;
void OnRx(PVOID, TESK_RX_RECORD* info) {
    g_rx.push_back(*info);
    g_tags.push_back(static_cast<const uint8_t*>(info->packet)[4]);
    g_times.push_back(sim::now());
    if (g_costUs != 0) KeStallExecutionProcessor(g_costUs);
    if (!g_keep && info->ringLow == 0) teskReturnBuffer(g_tesk, info->buffer);
}
void OnDone(PVOID, const HOST_CMD_HDR* r, TFD_CMD_SLOT_WORDS*) { g_done.push_back(r->id); }

class RxRingTest : public TeskTest {
protected:
    void SetUp() override {
        TeskTest::SetUp();
        g_rx.clear();
        g_tags.clear();
        g_done.clear();
        g_times.clear();
        g_keep = false;
        g_costUs = 0;
        g_tesk = nullptr;  // a halted test's adapter must not be reached
    }
    void start(dev::Family family, bool msi = false) {
        plug_and_start(family, msi);
        tesk_->callbacks.rxCallback = OnRx;
        g_tesk = tesk_;
        adapter().set_reg(0x020, 0);  // its processor runs: it may sleep
        rq_ = tesk_->rfdQueue;
    }
    NTSTATUS send(UCHAR id) {
        HOST_CMD hc{id, 0, nullptr, 0, nullptr};
        TFD_QUEUE_MGR* m = tesk_->tfdQueueMgr;
        return tfdQueueSendCommand(m, m->queues[m->cmdQueue], &hc, nullptr, OnDone);
    }
    void notify(uint8_t tag) { adapter().notify(NTFY_RX_FRAME, {tag, 0, 0, 0}); }
    void fall_asleep() {
        ASSERT_TRUE(sim::run_until([this] { return adapter().asleep(); }, 10))
            << std::hex << adapter().reg(0x024) << " " << tesk_->nal->permanentMacAccess;
    }
    RFD_QUEUE* rq_ = nullptr;
};

TEST_F(RxRingTest, WhatIsQueuedWhileTheAdapterSleepsIsFetchedAfterItsWakeUp) {
    for (const InterruptMode& m : kInterruptModes) {
        SCOPED_TRACE(m.name);
        start(m.family, m.msi);
        ASSERT_NE(tesk_->config.flags & TESK_CFG_NIC_PM, 0u);
        adapter().set_power_save(true);
        adapter().set_packets_per_buffer(1);
        rq_->lowWater = 0;  // never low: the receiver keeps every buffer lent to it
        // The ring fills up with kept packets; the rest wait in the adapter.
        const ULONG buffers = rq_->capacity - 2;
        g_keep = true;
        for (ULONG i = 0; i < buffers + 4; ++i) notify(static_cast<uint8_t>(i));
        ASSERT_TRUE(sim::run_until([&] { return g_rx.size() == (buffers & ~7u); }, 100));
        fall_asleep();
        const unsigned violations = adapter().mac_access_violations();
        // Returned while it sleeps: the write pointer waits for the wake-up.
        g_keep = false;
        const std::vector<TESK_RX_RECORD> kept = g_rx;
        for (const TESK_RX_RECORD& k : kept)
            if (k.ringLow == 0) rfdQueueReturnBuffer(rq_, k.buffer);
        ASSERT_TRUE(sim::run_until([&] { return g_rx.size() == buffers + 4; }, 100));
        EXPECT_EQ(adapter().rx_backlog(), 0u);
        // A command queued while it sleeps.
        fall_asleep();
        ASSERT_EQ(send(0x42), STATUS_SUCCESS);
        ASSERT_TRUE(sim::run_until([] { return g_done.size() == 1; }, 100));
        EXPECT_EQ(g_done[0], 0x42);
        EXPECT_EQ(adapter().command_log().size(), 1u);
        EXPECT_EQ(adapter().mac_access_violations(), violations);
        EXPECT_GE(adapter().sleeps(), 2u);
        halt();
        g_rx.clear();
        g_tags.clear();
        g_done.clear();
    }
}

// Each walk of the DPC keeps to its budget: packets of one walk follow each
// other at the receiver's cost; a longer gap is the walk brought back (the
// periodic receive interrupt, or the NIC layer's own timer on the families
// without that cause).
TEST_F(RxRingTest, ABurstLongerThanTheDpcBudgetArrivesWholeOnEveryMacType) {
    std::vector<InterruptMode> modes;
    for (dev::Family f : dev::kAllFamilies) modes.push_back({dev::family_info(f).name, f, false});
    modes.push_back({"msi", dev::Family::TVK, true});
    for (const InterruptMode& m : modes) {
        SCOPED_TRACE(m.name);
        start(m.family, m.msi);
        adapter().set_packets_per_buffer(1);
        tesk_->config.maxDpcTime /= 20;  // 1 ms
        g_costUs = 200;
        const unsigned n = 40;
        for (unsigned i = 0; i < n; ++i) notify(static_cast<uint8_t>(i));
        ASSERT_TRUE(sim::run_until([&] { return g_tags.size() >= n && adapter().rx_backlog() == 0; }, 200));
        sim::advance(20);
        ASSERT_EQ(g_tags.size(), n) << "nothing received twice";
        for (unsigned i = 0; i < n; ++i) EXPECT_EQ(g_tags[i], i);
        EXPECT_EQ(rq_->count, rq_->capacity - 2);
        if (!m.msi) {  // the message handler walks without budget
            unsigned run = 1, longest = 1;
            for (size_t i = 1; i < g_times.size(); ++i) {
                run = g_times[i] - g_times[i - 1] <= (g_costUs + 10) * 10ull ? run + 1 : 1;
                longest = std::max(longest, run);
            }
            EXPECT_LE(longest, 1000 / g_costUs + 1) << "one walk went past the DPC budget";
        }
        // The receive causes are back on: a later packet still arrives.
        notify(0xAA);
        ASSERT_TRUE(sim::run_until([&] { return g_tags.size() == n + 1; }, 20));
        halt();
        g_rx.clear();
        g_tags.clear();
        g_times.clear();
    }
}

TEST_F(RxRingTest, PackedBuffersGoBackOnceTheirLastKeptPacketIsReturned) {
    start(dev::Family::TVK);
    g_keep = true;
    for (uint8_t i = 0; i < 3; ++i) notify(i);
    ASSERT_TRUE(sim::run_until([] { return g_rx.size() == 3; }, 20));
    ASSERT_EQ(adapter().rx_buffers_closed(), std::vector<unsigned>{3});
    EXPECT_EQ(g_tags, (std::vector<uint8_t>{0, 1, 2}));
    // One buffer, packets at the 64-byte stride behind each other.
    RFD_BUFFER* b = g_rx[0].buffer;
    EXPECT_EQ(g_rx[1].buffer, b);
    EXPECT_EQ(g_rx[2].buffer, b);
    const auto* base = static_cast<const uint8_t*>(b->virtualAddress);
    EXPECT_EQ(static_cast<const uint8_t*>(g_rx[1].packet) - base, 64 + 4);
    EXPECT_EQ(static_cast<const uint8_t*>(g_rx[2].packet) - base, 128 + 4);
    const ULONG inRing = rq_->count;
    rfdQueueReturnBuffer(rq_, b);
    rfdQueueReturnBuffer(rq_, b);
    EXPECT_EQ(rq_->count, inRing) << "still held by one consumer";
    rfdQueueReturnBuffer(rq_, b);
    EXPECT_EQ(rq_->count, inRing + 1);
    EXPECT_EQ(b->use, 0u);
    // QNL puts one packet in each buffer.
    halt();
    g_rx.clear();
    g_tags.clear();
    g_keep = false;
    start(dev::Family::QNL);
    for (uint8_t i = 0; i < 3; ++i) notify(i);
    ASSERT_TRUE(sim::run_until([] { return g_rx.size() == 3; }, 20));
    EXPECT_EQ(adapter().rx_buffers_closed(), (std::vector<unsigned>{1, 1, 1}));
}

TEST_F(RxRingTest, AClosedIndexBeyondTheLentBuffersHandsNothingOut) {
    start(dev::Family::TVK);
    adapter().set_packets_per_buffer(1);
    g_keep = true;
    for (uint8_t i = 0; i < 3; ++i) notify(i);
    ASSERT_TRUE(sim::run_until([] { return g_rx.size() == 3; }, 20));
    // Behind the write index lie entries of buffers the consumers still hold.
    auto* page = static_cast<volatile ULONG*>(rq_->statusPage.alignedVirtualAddress);
    const ULONG count = rq_->count;
    page[0] = (rq_->readIndex + count + 2) % rq_->capacity;
    EXPECT_EQ(rfdQueueProcessFragments(rq_, tesk_, -1, true, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(g_rx.size(), 3u);
    EXPECT_EQ(rq_->count, count);
    std::set<RFD_BUFFER*> held;
    for (const TESK_RX_RECORD& k : g_rx) EXPECT_TRUE(held.insert(k.buffer).second);
    page[0] = rq_->readIndex;
    g_keep = false;
    for (const TESK_RX_RECORD& k : std::vector<TESK_RX_RECORD>(g_rx))
        if (k.ringLow == 0) rfdQueueReturnBuffer(rq_, k.buffer);
    EXPECT_EQ(rq_->count, rq_->capacity - 2);
    // Returned buffers wait for the write pointer's next step of 8: the
    // adapter was not told of them, and an index past what it was told
    // would hand their old packets out again.
    const ULONG told = adapter().reg(0x1BC8) % rq_->capacity;
    ASSERT_NE(told, rq_->writeIndex) << "some returned buffers are not pushed";
    page[0] = rq_->writeIndex;  // every buffer in the ring, the unpushed ones too
    EXPECT_EQ(rfdQueueProcessFragments(rq_, tesk_, -1, true, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(g_rx.size(), 3u) << "stale packets delivered again";
    EXPECT_EQ(rq_->count, rq_->capacity - 2);
}

TEST_F(RxRingTest, PolledModeKeepsMacAccessAcrossCommands) {
    start(dev::Family::VLN84);
    ASSERT_EQ(teskSetMode(tesk_, 1), STATUS_SUCCESS);
    EXPECT_NE(tesk_->config.flags & TESK_CFG_POLLED, 0u);
    EXPECT_EQ(adapter().reg(0x024) & 0x8, 0x8u);
    for (UCHAR id : {0x10, 0x11}) {
        ASSERT_EQ(send(id), STATUS_SUCCESS);
        EXPECT_EQ(adapter().reg(0x024) & 0x8, 0x8u) << "after command " << int(id);
    }
    ASSERT_EQ(teskSetMode(tesk_, 0), STATUS_SUCCESS);
    EXPECT_EQ(tesk_->config.flags & TESK_CFG_POLLED, 0u);
}

// The wake a command asks of the sleeping adapter is a counted hold of MAC
// access: another holder's release in the meantime leaves the request on,
// and the wake-up's handling gives it back, so the adapter sleeps again.
TEST_F(RxRingTest, AWakeRequestIsACountedHoldUntilTheWakeUpIsHandled) {
    for (dev::Family family : {dev::Family::TVK, dev::Family::QNL}) {
        SCOPED_TRACE(adapter_name(family));
        start(family);
        ASSERT_NE(tesk_->config.flags & TESK_CFG_NIC_PM, 0u);
        ASSERT_EQ(tesk_->config.flags & TESK_CFG_SHADOW_REGS, 0u);
        adapter().set_power_save(true);
        fall_asleep();
        ASSERT_EQ(send(0x42), STATUS_SUCCESS);
        EXPECT_EQ(tesk_->nal->permanentMacAccess, 1u);
        // Another holder, before the wake-up reaches the DPC.
        nalSetConstMacAccess(tesk_->nal);
        nalReleaseConstMacAccess(tesk_->nal);
        EXPECT_EQ(adapter().reg(0x024) & NAL_GP_CNTRL_MAC_ACCESS_REQ, NAL_GP_CNTRL_MAC_ACCESS_REQ)
            << "the wake request was dropped by another holder's release";
        ASSERT_TRUE(sim::run_until([] { return g_done.size() == 1; }, 100));
        EXPECT_EQ(tesk_->nal->permanentMacAccess, 0u);
        EXPECT_EQ(adapter().reg(0x024) & NAL_GP_CNTRL_MAC_ACCESS_REQ, 0u);
        fall_asleep();
        halt();
        g_done.clear();
    }
}

// The families with shadow write pointers take them asleep and without MAC
// access: buffers returned and a command queued while the adapter sleeps
// reach it with no wake-up the driver asked for.
TEST_F(RxRingTest, ShadowWritePointersReachTheSleepingAdapterWithoutAWake) {
    for (dev::Family family : {dev::Family::LNQ, dev::Family::DORSEL}) {
        SCOPED_TRACE(adapter_name(family));
        plug(family);
        sim::registry_set_integer(handle(), "ShadowRegistersEnabled", 1);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        start_rings();
        tesk_->callbacks.rxCallback = OnRx;
        g_tesk = tesk_;
        adapter().set_reg(0x020, 0);
        rq_ = tesk_->rfdQueue;
        ASSERT_NE(tesk_->config.flags & TESK_CFG_SHADOW_REGS, 0u);
        ASSERT_NE(tesk_->config.flags & TESK_CFG_NIC_PM, 0u);
        adapter().set_power_save(true);
        adapter().set_packets_per_buffer(1);
        rq_->lowWater = 0;  // never low: the receiver keeps every buffer lent to it
        const ULONG buffers = rq_->capacity - 2;
        g_keep = true;
        for (ULONG i = 0; i < buffers + 4; ++i) notify(static_cast<uint8_t>(i));
        ASSERT_TRUE(sim::run_until([&] { return g_rx.size() == (buffers & ~7u); }, 100));
        fall_asleep();
        const unsigned violations = adapter().mac_access_violations();
        const unsigned wakes = adapter().mac_access_wakes();
        g_keep = false;
        const std::vector<TESK_RX_RECORD> kept = g_rx;
        for (const TESK_RX_RECORD& k : kept)
            if (k.ringLow == 0) rfdQueueReturnBuffer(rq_, k.buffer);
        EXPECT_EQ(adapter().reg(0x1BC8), rq_->writeIndex & ~7u);
        ASSERT_TRUE(sim::run_until([&] { return g_rx.size() == buffers + 4; }, 100));
        fall_asleep();
        TFD_QUEUE_MGR* m = tesk_->tfdQueueMgr;
        ASSERT_EQ(send(0x42), STATUS_SUCCESS);
        EXPECT_EQ(adapter().reg(0x460), m->cmdQueue << 8 | m->queues[m->cmdQueue]->writeIndex);
        ASSERT_TRUE(sim::run_until([] { return g_done.size() == 1; }, 100));
        EXPECT_EQ(adapter().mac_access_wakes(), wakes);
        EXPECT_EQ(adapter().mac_access_violations(), violations);
        halt();
        g_rx.clear();
        g_tags.clear();
        g_done.clear();
    }
}

// Polled mode holds MAC access once however often it is set, and gives its
// hold back when it ends or on suspend: the adapter sleeps again. Suspend
// gives back nothing else: another holder's hold stays.
// Init-done cleared (as a suspend or halt leaves the adapter) stops the MAC's
// clock: what the firmware still reports stays in the adapter, nothing is
// written into the ring the host may free next.
TEST_F(RxRingTest, AnAdapterWithoutItsClockWritesNothingIntoTheRing) {
    start(dev::Family::VLN84);
    notify(0x11);
    ASSERT_TRUE(sim::run_until([] { return g_tags.size() == 1; }, 10));
    nalClearRegBits(tesk_->nal, 0x024, 0x4);
    notify(0x22);
    sim::advance(1);
    EXPECT_EQ(g_tags, std::vector<uint8_t>{0x11});
    EXPECT_EQ(adapter().rx_backlog(), 1u);
    EXPECT_EQ(adapter().dma_faults(), 0u);
    halt();
}

TEST_F(RxRingTest, PolledModeHoldsMacAccessOnceAndSuspendReturnsOnlyThatHold) {
    struct Case {
        const char* name;
        std::vector<ULONG> modes;  // teskSetMode calls, in order
        bool otherHolder;          // a hold of somebody else's, taken first
        bool suspend;
    };
    const Case cases[] = {
        {"polled twice, then suspend", {1, 1}, false, true},
        {"polled, interrupt, polled, then suspend", {1, 0, 1}, false, true},
        {"polled twice, then interrupt", {1, 1, 0}, false, false},
        {"suspend without polled mode", {}, true, true},
        {"polled twice, then suspend", {1, 1}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.otherHolder ? ", another holder" : ""));
        start(dev::Family::VLN84);
        adapter().set_power_save(true);
        if (c.otherHolder) nalSetConstMacAccess(tesk_->nal);
        for (ULONG polled : c.modes) {
            ASSERT_EQ(teskSetMode(tesk_, polled), STATUS_SUCCESS);
        }
        if (c.suspend) {
            ASSERT_EQ(teskNicConfig(tesk_, NIC_CFG_D0, NIC_CONFIG_SUSPEND), STATUS_SUCCESS);
        }
        sim::advance(1);  // ten times what it takes to fall asleep
        if (c.otherHolder) {
            EXPECT_EQ(tesk_->nal->permanentMacAccess, 1u);
            EXPECT_EQ(adapter().reg(0x024) & 0x8, 0x8u);
            EXPECT_FALSE(adapter().asleep());
            nalReleaseConstMacAccess(tesk_->nal);
        }
        EXPECT_EQ(tesk_->nal->permanentMacAccess, 0u);
        EXPECT_EQ(adapter().reg(0x024) & 0x8, 0u);
        fall_asleep();
        halt();
    }
}

}  // namespace
