// Host commands round-trip through the adapter model: queued on the command
// queue, fetched by the model's DMA engine, answered through the receive
// ring, completed in the DPC; polled completion; receive-ring rules with the
// model (buffer return, write-pointer steps, the host's index as the limit)
// and packets whose lengths do not fit the buffer.
#include <vector>

#include "sim/interrupts.h"
#include "tesk/isr.h"
#include "tesk/rfdqueue.h"
#include "tesk/teskrun.h"
#include "tesk/tfdqueue.h"
#include "tesk_fixture.h"

namespace {

// Sends host commands and received packets through the driver's queues and the adapter model, then
// checks what came back on both sides. start() brings an adapter up, hooks the receive and notify
// callbacks into its context and looks up the command queue; send() queues a command there and
// OnDone records its response. The callbacks are plain functions that report through globals, so a
// test lets simulated time run before it reads them. SetUp clears those results, but a test that
// starts several adapters has to clear what it reuses after each halt().
struct Done {
    uint8_t id;
    uint16_t sequence;
    uint32_t status;
};
std::vector<Done> g_done;
std::vector<TESK_RX_RECORD> g_kept;
std::vector<uint8_t> g_notified;
// While set, OnRx stores the records instead of returning their buffers, and the test has to
// return them itself.
bool g_keep = false;

void OnDone(PVOID, const HOST_CMD_HDR* r, TFD_CMD_SLOT_WORDS*) {
    const auto* p = reinterpret_cast<const uint8_t*>(r);
    // The sequence has the slot in the low byte and the queue above it, so queue 4, slot 2 gives
    // 0x0402. The status is read low byte first from bytes 4 to 7 of the response.
    g_done.push_back({r->id, static_cast<uint16_t>(r->slot | r->queue << 8),
                      static_cast<uint32_t>(p[4] | p[5] << 8 | p[6] << 16 | p[7] << 24)});
}
TESK_CONTEXT* g_tesk = nullptr;
// A record with ringLow set is neither kept nor returned here, so tests that count buffers must
// keep the ring from running low.
void OnRx(PVOID, TESK_RX_RECORD* info) {
    if (g_keep && info->ringLow == 0) {
        g_kept.push_back(*info);
    } else if (info->ringLow == 0) {
        teskReturnBuffer(g_tesk, info->buffer);
    }
}
void OnNotify(PVOID, PVOID packet) { g_notified.push_back(static_cast<HOST_CMD_HDR*>(packet)->id); }

class RoundTripTest : public TeskTest {
protected:
    void SetUp() override {
        TeskTest::SetUp();
        g_done.clear();
        g_kept.clear();
        g_notified.clear();
        g_keep = false;
    }
    // Brought up as far as the firmware start leaves it: clocked, rings
    // programmed, causes enabled.
    void start(dev::Family family, bool msi) {
        plug_and_start(family, msi);
        tesk_->callbacks.rxCallback = OnRx;
        g_tesk = tesk_;
        tesk_->callbacks.notifyCallback = OnNotify;
        mgr_ = tesk_->tfdQueueMgr;
        // Looked up again on each start, because the queues belong to the context of the adapter
        // just started.
        cmd_ = mgr_->queues[mgr_->cmdQueue];
    }
    // Goes straight to the queue layer, past teskSendCommand. The id is repeated as the first
    // payload byte, so the payloads in the model's log can be told apart.
    NTSTATUS send(UCHAR id) {
        const UCHAR payload[6] = {id, 1, 2, 3, 4, 5};
        HOST_CMD hc{id, sizeof payload, payload, 0, nullptr};
        return tfdQueueSendCommand(mgr_, cmd_, &hc, nullptr, OnDone);
    }
    TFD_QUEUE_MGR* mgr_ = nullptr;
    TFD_QUEUE* cmd_ = nullptr;
};

TEST_F(RoundTripTest, CommandsCompleteInOrderThroughIsrAndDpcInEveryMode) {
    for (const InterruptMode& m : kInterruptModes) {
        SCOPED_TRACE(m.name);
        start(m.family, m.msi);
        for (UCHAR id : {0x10, 0x18, 0x19}) ASSERT_EQ(send(id), STATUS_SUCCESS);
        ASSERT_TRUE(sim::run_until([] { return g_done.size() == 3; }, 100));
        EXPECT_EQ(g_done[0].id, 0x10);
        EXPECT_EQ(g_done[1].id, 0x18);
        EXPECT_EQ(g_done[2].id, 0x19);
        // A freshly started queue hands out slots from 0, so the three sequences differ only in
        // their low byte: 0, 1, 2.
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(g_done[i].sequence, static_cast<uint16_t>(cmd_->id << 8 | i));
        const auto& log = adapter().command_log();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[1].queue, adapter().command_queue());
        EXPECT_EQ(log[1].payload, (std::vector<uint8_t>{0x18, 1, 2, 3, 4, 5}));
        EXPECT_GE(sim::interrupt_stats(handle()).dpcs, 1u);
        EXPECT_EQ(cmd_->count, 0u);
        EXPECT_EQ(adapter().dma_faults(), 0u);
        halt();
        // Stale entries would satisfy the next mode's wait for three completions before it had
        // sent anything.
        g_done.clear();
    }
}

TEST_F(RoundTripTest, RefusedAndWithheldResponses) {
    start(dev::Family::TVK, false);
    adapter().set_response_status(1);
    send(0x10);
    ASSERT_TRUE(sim::run_until([] { return g_done.size() == 1; }, 100));
    EXPECT_EQ(g_done[0].status, 1u);
    adapter().set_withhold_responses(true);
    send(0x11);
    // There is no completion to wait for, so a fixed time passes; the command must still occupy
    // its slot afterwards.
    sim::advance(50);
    EXPECT_EQ(g_done.size(), 1u);
    EXPECT_EQ(cmd_->count, 1u);
    // The stuck command is reported by the hang check.
    TFD_HANG_REPORT r{};
    ULONG stuck = 0;
    // Stops at the first report, so the count of one is not lost to a later check.
    for (int i = 0; i < 4 && !stuck; ++i) stuck = tfdQueueMgrCheckForHang(mgr_, &r);
    EXPECT_EQ(stuck, 1u);
    EXPECT_EQ(r.header & 0xFF, 0x11u);
}

TEST_F(RoundTripTest, AQueueTheModelStopsReadingIsStuckAtTheFourthCheck) {
    start(dev::Family::VLN84, false);
    adapter().set_queue_stuck(adapter().command_queue());
    send(0x10);
    sim::advance(10);
    // Unlike a withheld response, the command was never fetched, so the model has logged nothing.
    EXPECT_TRUE(adapter().command_log().empty());
    TFD_HANG_REPORT r{};
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(tfdQueueMgrCheckForHang(mgr_, &r), 0u) << i;
    EXPECT_EQ(tfdQueueMgrCheckForHang(mgr_, &r), 1u);
    EXPECT_EQ(r.queue, cmd_->id);
}

TEST_F(RoundTripTest, PolledWalkCompletesWithoutInterrupts) {
    start(dev::Family::TVK, false);
    // With the causes masked, only the walk below can complete the command.
    isrDisable(tesk_->isr, tesk_->isr->familyMask);
    send(0x13);
    NdisStallExecution(10);  // the DMA engine runs while the caller waits
    ULONG matched = 0;
    EXPECT_EQ(rfdQueueProcessFragments(tesk_->rfdQueue, tesk_, 0x13, false, &matched, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(matched, 1u);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(sim::interrupt_stats(handle()).isr_calls, 0u);
}

TEST_F(RoundTripTest, KeptBuffersLimitTheAdapterAndReturnsMoveThePointerInSteps) {
    start(dev::Family::TVK, false);
    // One packet per buffer makes packet counts and buffer counts comparable below.
    adapter().set_packets_per_buffer(1);
    RFD_QUEUE* rq = tesk_->rfdQueue;
    const ULONG buffers = rq->capacity - 2;
    rq->lowWater = 0;  // never low: the receiver keeps every buffer lent to it
    g_keep = true;
    for (ULONG i = 0; i < buffers + 3; ++i) adapter().notify(NTFY_RX_FRAME, {1, 2, 3, 4});
    sim::run_until_idle(100);
    // The adapter fills up to the index the host published, which moves in steps of 8.
    const ULONG published = buffers & ~7u;
    EXPECT_EQ(adapter().reg(0x1BC8), published);
    ASSERT_EQ(g_kept.size(), published);
    // With a ring of 256 entries, for example, 254 buffers round down to 248 published, and 9 of
    // the 257 packets stay in the adapter.
    EXPECT_EQ(adapter().rx_backlog(), buffers + 3 - published);
    EXPECT_EQ(g_kept.back().ringLow, 0u);
    // Keeping ends before the first return: the loop walks g_kept, and the backlog let in by the
    // returns must go back through OnRx instead of being added to it.
    g_keep = false;
    for (const TESK_RX_RECORD& k : g_kept) {
        const uint32_t before = adapter().reg(0x1BC8);
        rfdQueueReturnBuffer(rq, k.buffer);
        // A return that moves the index from 6 to 7 leaves the register alone; the next one, to 8,
        // writes it.
        if (rq->writeIndex % 8 == 0)
            EXPECT_EQ(adapter().reg(0x1BC8), rq->writeIndex);
        else
            EXPECT_EQ(adapter().reg(0x1BC8), before);
    }
    sim::run_until_idle(100);
    EXPECT_EQ(adapter().rx_backlog(), 0u);
    g_kept.clear();
}

TEST_F(RoundTripTest, PacketsThatDoNotFitTheBufferAreDropped) {
    start(dev::Family::TVK, false);
    struct Case {
        const char* name;
        uint32_t lengthWord;
    } cases[] = {{"longer than the buffer", 0x3FFF}, {"shorter than a header", 2}, {"zero", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> raw(64, 0);
        // Only the low 16 bits are stored, low byte first: 0x3FFF becomes FF 3F.
        raw[0] = static_cast<uint8_t>(c.lengthWord);
        raw[1] = static_cast<uint8_t>(c.lengthWord >> 8);
        // The packet header starts after the four-byte length word, so this is the id OnNotify
        // would record if the packet got through.
        raw[4] = 0x77;
        raw[7] = 0x80;
        adapter().send_raw(raw);
        sim::run_until_idle(100);
        EXPECT_TRUE(g_notified.empty());
    }
    // The buffers went back: a good notification still arrives.
    adapter().notify(0x77, {0});
    sim::run_until_idle(100);
    EXPECT_EQ(g_notified, std::vector<uint8_t>{0x77});
    // A full count shows that the dropped packets' buffers are back in the ring as well.
    EXPECT_EQ(tesk_->rfdQueue->count, tesk_->rfdQueue->capacity - 2);
}

}  // namespace
