// The per-AC objects of MAC types 0 and 1 on the simulated adapter (QNL and
// TVK): frames from the TID queues through the rings to the adapter's queues,
// their bursts and next-frame information as the adapter reads them, lifetimes,
// free slots, flushes; and the fragmentation threshold of every MAC type.
#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacsv/msv.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"
#include "support/tx_fixture.h"

namespace {

using txf::Header;
using txf::qos;

constexpr dev::Family kPerAcFamilies[] = {dev::Family::QNL, dev::Family::TVK};
constexpr ULONG kUnsuccessful = static_cast<ULONG>(STATUS_UNSUCCESSFUL);

}  // namespace

class PerAcTest : public TxTest {
protected:
    MMAC_SCHEDULER_CONTEXT* sched() {
        return reinterpret_cast<MMAC_SCHEDULER_CONTEXT*>(fpGetServiceByName(fp(), MSCD_SERVICE_NAME));
    }
    std::vector<dev::Adapter::Frame> frames() {
        std::vector<dev::Adapter::Frame> v;
        for (const auto& f : device().frame_log())
            if (f.queue != device().command_queue()) v.push_back(f);
        return v;
    }
    // The best-effort object (queue 0 of the AC map).
    MMAC_AC_OBJECT& be() { return sched()->ac[0]; }
    void set_txop(ULONG ac, USHORT us) {
        EDCA_AC_PARAMS p{15, 1023, 2, 0, us};
        mmacAcSetParams(sched(), ac, &p);
    }
    // TVK with six usable slots in its best-effort queue, which fetches
    // nothing: `n` short packets handed down wait there in flight.
    std::vector<txf::Packet*> hold(int n) {
        associate(dev::Family::TVK, {{"TfdQueueSize", 3}});
        device().set_queue_stuck(1);
        std::vector<txf::Packet*> held;
        for (int i = 0; i < n; ++i) held.push_back(&packet(Header{}, 20));
        EXPECT_EQ(send(held), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(be().fragmentsInFlight, static_cast<USHORT>(n));
        return held;
    }
};

// Each access category's frames reach the hardware queue of its per-AC
// object (BE 1, BK 0, VI 2, VO 3), a QoS header's pad announced with TX flag
// 0x100000, and complete once, in order.
TEST_F(PerAcTest, FramesGoThroughTheRingOfTheirAccessCategoryAndCompleteOnce) {
    for (dev::Family family : kPerAcFamilies) {
        SCOPED_TRACE(static_cast<int>(family));
        associate(family);
        device().clear_logs();
        struct Case {
            Header h;
            uint8_t queue;
        };
        const Case cases[] = {{Header{}, 1}, {qos(1), 0}, {qos(5), 2}, {qos(6), 3}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.h.tid);
            device().clear_logs();
            auto& p = packet(c.h, 40);
            ASSERT_EQ(send_one(p), STATUS_SUCCESS);
            settle();
            const auto f = frames();
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].queue, c.queue);
            EXPECT_FALSE(f[0].refused);
            // The padded QoS header is announced; the frame goes without the pad.
            ASSERT_TRUE(f[0].tx.has_value());
            EXPECT_EQ((f[0].tx->tx_flags & TX_FLAG_HEADER_PADDED) != 0, c.h.fc == 0x0188);
            EXPECT_EQ(f[0].tx->frame_length, p.frame.size() + 4);
            EXPECT_EQ(completions(p), std::vector<ULONG>{0u});
        }
        stop();
    }
}

// A three-fragment MSDU without a TXOP limit, as the adapter reads its
// commands: each fragment's burst is its own air time and that of the
// fragments of its MSDU after it; each but the last carries the next one's
// length and the next-frame flag 0x8000; the frames reach the air in order.
TEST_F(PerAcTest, BurstsAndNextFrameInformationAsTheAdapterReadsThem) {
    for (dev::Family family : kPerAcFamilies) {
        SCOPED_TRACE(static_cast<int>(family));
        associate(family);
        set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 100);
        device().clear_logs();
        auto& p = packet(Header{}, 150);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        settle(20000);
        const auto f = frames();
        ASSERT_EQ(f.size(), 3u);
        ASSERT_EQ(lists().size(), 1u);
        // Fragments 0 and 1 are as long: each burst less the next is one
        // fragment's time, the last burst its own; none is longer than the
        // medium time the adapter took for the fragments it covers.
        const ULONG b0 = f[0].tx->word_e, b1 = f[1].tx->word_e, b2 = f[2].tx->word_e;
        EXPECT_EQ(f[0].tx->frame_length, f[1].tx->frame_length);
        EXPECT_GT(b2, 0u);
        EXPECT_GT(b1, b2);
        EXPECT_EQ(b0 - b1, b1 - b2);
        EXPECT_LE(b2, f[2].air_time);
        EXPECT_LE(b1, ULONG{f[1].air_time} + f[2].air_time);
        EXPECT_LE(b0, ULONG{f[0].air_time} + f[1].air_time + f[2].air_time);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(f[i].tx.has_value());
            EXPECT_EQ(f[i].frame[22] & 0xF, i);  // fragment number
            if (i + 1 < 3) {
                EXPECT_TRUE(f[i].tx->tx_flags & TX_FLAG_8000);
                EXPECT_EQ(f[i].tx->next_fragment_length, f[i + 1].tx->frame_length);
            } else {
                EXPECT_FALSE(f[i].tx->tx_flags & TX_FLAG_8000);
            }
        }
        EXPECT_EQ(completions(p), std::vector<ULONG>{0u});
        stop();
    }
}

// With a TXOP limit the bursts stay within it: a long queue of MSDUs gets
// burst durations no larger than the limit (a single fragment's own time
// aside), the newest fragment never claims a next frame, and the frames go
// in the order they were handed down.
TEST_F(PerAcTest, BurstDurationsKeepToTheTxopLimit) {
    associate(dev::Family::TVK);
    set_txop(0, 600);
    device().set_queue_stuck(1);
    std::vector<txf::Packet*> list;
    for (ULONG i = 0; i < 8; ++i) list.push_back(&packet(Header{}, 400 + i));
    ASSERT_EQ(send(list), STATUS_SUCCESS);
    settle();
    device().release_queue();
    settle(50000);
    const auto f = frames();
    ASSERT_EQ(f.size(), 8u);
    ULONG longest = 0;
    for (const auto& l : lists()) longest = std::max(longest, l.fragments[0].descriptor.fragAirTime);
    for (const auto& x : f) EXPECT_LE(x.tx->word_e, std::max<ULONG>(600, longest));
    EXPECT_FALSE(f.back().tx->tx_flags & TX_FLAG_8000);
    // In the order handed down (each a byte longer than the one before).
    for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].tx->frame_length, list[i]->frame.size() + 4) << i;
    for (txf::Packet* p : list) EXPECT_EQ(completions(*p), std::vector<ULONG>{0u});
}

// Two free slots in the adapter's queue and a three-fragment MSDU next:
// nothing of it is sent in that pass; when the slots come back it goes whole.
TEST_F(PerAcTest, AnMsduThatDoesNotFitTheFreeSlotsWaits) {
    const std::vector<txf::Packet*> first = hold(4);
    set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 100);
    auto& big = packet(Header{}, 150);
    ASSERT_EQ(send_one(big), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(be().fragmentsInFlight, 4u);
    EXPECT_EQ(be().fragmentsQueued, 3u);
    EXPECT_TRUE(completions(big).empty());
    device().release_queue();
    settle(50000);
    for (txf::Packet* p : first) EXPECT_EQ(completions(*p), std::vector<ULONG>{0u});
    EXPECT_EQ(completions(big), std::vector<ULONG>{0u});
    const auto f = frames();
    ASSERT_EQ(f.size(), 7u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(f[4 + i].frame[22] & 0xF, i);
    EXPECT_EQ(be().fragmentsQueued, 0u);
    EXPECT_EQ(be().fragmentsInFlight, 0u);
    EXPECT_EQ(be().state, MMAC_AC_IDLE);
}

// An MSDU still queued 400 ms after its time stamp with a lifetime of
// 400000 us is dropped whole before any fragment goes; the one behind it goes.
TEST_F(PerAcTest, AnExpiredMsduIsDroppedWhole) {
    for (dev::Family family : kPerAcFamilies) {
        SCOPED_TRACE(static_cast<int>(family));
        associate(family);
        set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 100);
        device().clear_logs();
        auto& old = packet(Header{}, 150);
        old.node.txRecord.lifetime = 400000;
        old.node.txRecord.sendTime -= 4000000;  // 400 ms in 100-ns units
        auto& fresh = packet(Header{}, 20);
        ASSERT_EQ(send({&old, &fresh}), STATUS_SUCCESS);
        settle(20000);
        EXPECT_EQ(completions(old), std::vector<ULONG>{kUnsuccessful});
        EXPECT_EQ(completions(fresh), std::vector<ULONG>{0u});
        const auto f = frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].tx->frame_length, fresh.frame.size() + 4);
        stop();
    }
}

// A flush: what waits in the ring is dropped, what the held queue has is
// failed by the adapter; each packet completes once, then 0x60030071; the
// object is idle with nothing counted and the next frame goes.
TEST_F(PerAcTest, AFlushFailsEveryQueuedFragmentOnceAndCompletes) {
    associate(dev::Family::QNL, {{"TfdQueueSize", 3}});
    device().set_queue_stuck(1);
    std::vector<txf::Packet*> list;
    for (int i = 0; i < 10; ++i) list.push_back(&packet(Header{}, 20));
    ASSERT_EQ(send(list), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(be().fragmentsInFlight, 6u);
    ASSERT_EQ(be().fragmentsQueued, 4u);
    hmacup::statuses.clear();
    ASSERT_EQ(post(MMAC_EV_TX_FLUSH_OID), STATUS_SUCCESS);
    settle();
    for (txf::Packet* p : list) EXPECT_EQ(completions(*p), std::vector<ULONG>{kUnsuccessful});
    EXPECT_EQ(indicated(MSCD_STATUS_FLUSH_COMPLETE).size(), 1u);
    EXPECT_EQ(be().fragmentsInFlight, 0u);
    EXPECT_EQ(be().fragmentsQueued, 0u);
    EXPECT_EQ(be().state, MMAC_AC_IDLE);
    device().release_queue();
    settle();
    device().clear_logs();
    auto& after = packet(Header{}, 20);
    ASSERT_EQ(send_one(after), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completions(after), std::vector<ULONG>{0u});
    EXPECT_EQ(frames().size(), 1u);
}

// The access-category view shows the four per-AC objects as they lie
// before their locks: state, EDCA parameters, factor and counters.
TEST_F(PerAcTest, TheAccessCategoryViewShowsThePerAcObjects) {
    associate(dev::Family::TVK);
    set_txop(2, 3008);
    UCHAR buffer[sizeof(MSCD_AC_QUEUE_VIEW)] = {};
    ULONG done = 0, needed = 0;
    OID_REQUEST_BLOCK b{};
    b.buffer = buffer;
    b.length = sizeof buffer;
    b.bytesDone = &done;
    b.bytesNeeded = &needed;
    ASSERT_EQ(post(MMAC_EV_OID_SV_AC_QUEUE, &b, sizeof b), STATUS_SUCCESS);
    EXPECT_EQ(done, 212u);
    ULONG count = 0;
    std::memcpy(&count, buffer, 4);
    EXPECT_EQ(count, 4u);
    for (ULONG i = 0; i < 4; ++i) {
        MMAC_AC_OBJECT o{};
        std::memcpy(&o, buffer + 4 + 52 * i, 52);
        EXPECT_EQ(o.state, MMAC_AC_IDLE);
        EXPECT_EQ(o.factor, 2u);
        EXPECT_EQ(o.params.txopLimit, i == 2 ? 3008u : 0u);
    }
    b.length = 211;
    EXPECT_EQ(post(MMAC_EV_OID_SV_AC_QUEUE, &b, sizeof b), static_cast<NTSTATUS>(STATUS_WLAN_LENGTH_MISMATCH));
    EXPECT_EQ(needed, 212u);
}

namespace {

// A 1500-byte MSDU (24-byte header) at 6 Mbit/s with an acknowledgement:
// data 2036 us, header 32, response 96, RTS/CTS 184 (the air-time rule of the
// transmit utilities): the payload's time A = 2004, F = 128, with RTS 312.
MMAC_FRAG_DESC long_frame(USHORT hcTx) {
    MMAC_FRAG_DESC d{};
    d.hcTxLength = hcTx;
    d.inlineBuffer[hcTx] = 0x08;
    d.inlineBuffer[hcTx + 1] = 0x01;
    d.bufferLength = static_cast<USHORT>(hcTx + 24 + 8);
    d.payloadLength = 1492;
    d.macHeaderLength = 24;
    d.rateCopy = 13;
    d.protectionRateCode = 13;
    d.protectionRate = 13;
    d.txRecord.txFlags = TX_FLAG_ACK;
    d.txRecord.length = 1524;
    return d;
}

}  // namespace

// The threshold for a TXOP limit: N1 fragments below the RTS threshold
// without protection, or N2 with RTS, RTS only when it saves more than a
// third (3 x N2 < 2 x N1); 16 without RTS when nothing of 16 or fewer fits;
// unchanged without a limit or when the limit does not exceed the fixed part.
TEST_F(PerAcTest, TheFragmentationThresholdFitsTheTxopLimit) {
    struct Case {
        const char* name;
        USHORT txop;
        ULONG rtsThreshold;
        ULONG threshold;  // 2346 = unchanged
        bool rts;
    };
    const Case cases[] = {
        {"no TXOP limit", 0, 2347, 2346, false},
        {"limit within the fixed part", 100, 2347, 2346, false},
        {"N1 = 4, N2 = 2: RTS saves a third", 2312, 475, 778, true},
        {"N1 = 3, N2 = 2: 3 x N2 = 2 x N1, no RTS", 2312, 604, 528, false},
        {"N1 = 101, N2 = 2: RTS", 2312, 40, 778, true},
        {"N1 = 101, N2 = 21: 16 without RTS", 412, 40, 122, false},
    };
    for (dev::Family family : {dev::Family::TVK, dev::Family::VLN84}) {
        SCOPED_TRACE(static_cast<int>(family));
        associate(family);
        USHORT hcTx = 0;
        ASSERT_EQ(mhiffGetCmdLen(mib(), HC_TX, MHIFF_ROW_COMMAND, &hcTx), STATUS_SUCCESS);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EDCA_AC_PARAMS p{15, 1023, 2, 0, c.txop};
            mmacEDCASetAcParams(sched(), 0, 0, &p);  // the per-AC object on TVK
            set_ordinal(MIB_ORD_RTS_THRESHOLD, c.rtsThreshold);
            MMAC_FRAG_DESC d = long_frame(hcTx);
            ULONG threshold = 2346;
            ASSERT_EQ(mmacAcCalcFragThreshold(sched(), &d, &threshold), STATUS_SUCCESS);
            EXPECT_EQ(threshold, c.threshold);
            EXPECT_EQ((d.txRecord.txFlags & TX_FLAG_RTS) != 0, c.rts);
        }
        stop();
    }
}

// The Bluetooth window of 625 us takes the place of a missing TXOP limit
// while associated and the coexistence statistic is above BTOnThreshold (4),
// or it is 0 with fewer than two quiet periods: N1 = 5, N2 = 7, no RTS;
// not associated, none.
TEST_F(PerAcTest, TheBluetoothWindowLowersTheThresholdWhileAssociated) {
    associate(dev::Family::QNL);
    USHORT hcTx = 0;
    ASSERT_EQ(mhiffGetCmdLen(mib(), HC_TX, MHIFF_ROW_COMMAND, &hcTx), STATUS_SUCCESS);
    set_ordinal(MIB_ORD_RTS_THRESHOLD, 2347);
    struct Case {
        ULONG recent, quiet, threshold;
    };
    const Case cases[] = {{5, 2, 328}, {4, 2, 2346}, {0, 1, 328}, {0, 2, 2346}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recent * 10 + c.quiet);
        set_ordinal(MIB_ORD_UCODE_STAT_1517, c.recent);
        set_ordinal(MIB_ORD_UCODE_STAT_1518, c.quiet);
        MMAC_FRAG_DESC d = long_frame(hcTx);
        ULONG threshold = 2346;
        ASSERT_EQ(mmacAcCalcFragThreshold(sched(), &d, &threshold), STATUS_SUCCESS);
        EXPECT_EQ(threshold, c.threshold);
        EXPECT_FALSE(d.txRecord.txFlags & TX_FLAG_RTS);
    }
    // Not associated (the sent RXON without its associated bit): no window.
    PVOID sent = nullptr;
    ASSERT_EQ(mibOrdVarLenTblGet(mib()->ordVarLenTbl, MIB_VORD_RXON_SENT, &sent), STATUS_SUCCESS);
    ASSERT_NE(sent, nullptr);
    auto* rxon = static_cast<RXON_CMD*>(sent);
    rxon->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    set_ordinal(MIB_ORD_UCODE_STAT_1517, 5);
    set_ordinal(MIB_ORD_UCODE_STAT_1518, 2);
    MMAC_FRAG_DESC d = long_frame(hcTx);
    ULONG threshold = 2346;
    ASSERT_EQ(mmacAcCalcFragThreshold(sched(), &d, &threshold), STATUS_SUCCESS);
    EXPECT_EQ(threshold, 2346u);
    rxon->filterFlags |= RXON_FILTER_ASSOCIATED;
}

// A burst longer than the command's 16-bit field holds (two fragments of
// one MSDU at 1 Mbit/s, each some 48 ms) is written as 0xFFFF, not cut to
// its low 16 bits; the shorter burst of the last fragment keeps its value.
// The adapter's queue is full, so the pass completes the commands and
// sends nothing: the two descriptors never reach the adapter.
TEST_F(PerAcTest, ABurstBeyondTheFieldIsCapped) {
    const std::vector<txf::Packet*> held = hold(6);
    USHORT hcTx = 0;
    ASSERT_EQ(mhiffGetCmdLen(mib(), HC_TX, MHIFF_ROW_COMMAND, &hcTx), STATUS_SUCCESS);
    MMAC_FRAG_DESC d[2] = {long_frame(hcTx), long_frame(hcTx)};
    for (MMAC_FRAG_DESC& x : d) {
        x.rateCopy = 10;  // 1 Mbit/s
        x.payloadLength = 6000;
        x.accessCategory = 0;
        x.hwQueue = 0;  // the best-effort object's index
    }
    d[0].txRecord.txFlags |= TX_FLAG_MORE_FRAGMENTS;
    CURRENT_FLOW* flow = cfConstruct(fp());
    ASSERT_NE(flow, nullptr);
    mmacSchedLock(sched());
    EXPECT_EQ(mmacAcAddFragment(sched(), flow, &d[0], 0), STATUS_SUCCESS);
    EXPECT_EQ(mmacAcAddFragment(sched(), flow, &d[1], 1), STATUS_SUCCESS);
    mmacSchedUnlock(sched());
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    EXPECT_EQ(be().fragmentsInFlight, 6u);
    EXPECT_GT(d[0].fragAirTime + d[1].fragAirTime, 0xFFFFu);
    EXPECT_EQ(d[0].txRecord.burstDuration, 0xFFFFu);
    EXPECT_EQ(d[1].txRecord.burstDuration, d[1].fragAirTime + d[1].protectionAirTime);
    // The two leave the ring as they came; the held frames then go.
    MMAC_AC_OBJECT& o = be();
    ASSERT_EQ(o.ring->count, 2u);
    o.slots[o.ring->readIndex] = nullptr;
    o.slots[(o.ring->readIndex + 1) % MMAC_AC_RING_SLOTS] = nullptr;
    o.ring->readIndex = o.ring->writeIndex;
    o.ring->count = 0;
    o.airTimeQueued = o.bytesQueued = 0;
    o.fragmentsQueued = 0;
    o.lastCompleted = o.ring->writeIndex;
    device().release_queue();
    settle(50000);
    for (txf::Packet* p : held) EXPECT_EQ(completions(*p), std::vector<ULONG>{0u});
}

namespace {
// The family's translator, refusing the commands of frames of 99 bytes.
MHIFF_TRANSLATE_FN g_translate = nullptr;
NTSTATUS RefuseTranslation(const void* source, PVOID destination, USHORT length) {
    if (static_cast<const HC_TX_RECORD*>(source)->length == 99) return STATUS_UNSUCCESSFUL;
    return g_translate(source, destination, length);
}
}  // namespace

// A frame command the family's translator cannot write is not sent as the
// record stands: the fragment is dropped (its packet fails once); the frame
// committed before it in the same pass still reaches the adapter, and the
// queue goes on with the next frame.
TEST_F(PerAcTest, AFragmentWhoseCommandCannotBeTranslatedIsDropped) {
    associate(dev::Family::TVK);
    MIB_MHIFF_ENTRY* e = nullptr;
    ASSERT_EQ(mibMhiffTblGetEntry(mib()->mhiffTbl, HC_TX, MHIFF_ROW_COMMAND, &e), STATUS_SUCCESS);
    ASSERT_NE(e, nullptr);
    g_translate = e->translate;
    e->translate = RefuseTranslation;
    device().clear_logs();
    auto& before = packet(Header{}, 40);
    auto& lost = packet(Header{}, 99 - 24 - 8 - 4);  // a 99-byte frame command with the FCS
    ASSERT_EQ(send({&before, &lost}), STATUS_SUCCESS);
    settle();
    e->translate = g_translate;
    EXPECT_EQ(completions(lost), std::vector<ULONG>{kUnsuccessful});
    EXPECT_EQ(completions(before), std::vector<ULONG>{0u});
    EXPECT_EQ(frames().size(), 1u);
    device().clear_logs();
    EXPECT_EQ(be().fragmentsInFlight, 0u);
    EXPECT_EQ(be().state, MMAC_AC_IDLE);
    auto& next = packet(Header{}, 40);
    ASSERT_EQ(send_one(next), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completions(next), std::vector<ULONG>{0u});
    EXPECT_EQ(frames().size(), 1u);
}

// The last packet of an extraction dropped in the transmit chain (its header
// area does not fit): the object waiting for it evaluates again, so the
// packet before it still goes; each completes once.
TEST_F(PerAcTest, ALastPacketDroppedInTheChainLeavesNoObjectWaiting) {
    for (dev::Family family : kPerAcFamilies) {
        SCOPED_TRACE(static_cast<int>(family));
        associate(family);
        device().clear_logs();
        auto& kept = packet(Header{}, 40);
        auto& refused = packet(Header{}, 40);
        refused.node.txRecord.headerLength = HTX_HEADER_ROOM + 1;
        ASSERT_EQ(send({&kept, &refused}), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(completions(kept), std::vector<ULONG>{0u});
        EXPECT_EQ(completions(refused), std::vector<ULONG>{kUnsuccessful});
        EXPECT_EQ(frames().size(), 1u);
        EXPECT_EQ(be().state, MMAC_AC_IDLE);
        stop();
    }
}
