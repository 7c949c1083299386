// The transmit scheduler on the simulated adapter: frames from the upper MAC's
// lists to the adapter's queues and back as completions, the EDCA objects'
// state table, the TID contexts, flushes, resets and the QoS parameters.
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "mmac/mmacscheduler/mmacscheduler.h"

#include <cstring>
#include <memory>

#include "common/utilities/wlanstatus.h"
#include "common/utilities/utilphy.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "wvx/dot11.h"
#include "wvx/ndis_miniport.h"
#include "support/flow_starve.h"
#include "support/tx_fixture.h"

namespace {

using txf::Header;
using txf::qos;

constexpr ULONG kUnsuccessful = static_cast<ULONG>(STATUS_UNSUCCESSFUL);


}  // namespace

class SchedTest : public TxTest {
protected:
    MMAC_SCHEDULER_CONTEXT* sched() {
        return reinterpret_cast<MMAC_SCHEDULER_CONTEXT*>(fpGetServiceByName(fp(), MSCD_SERVICE_NAME));
    }
    // The frames the adapter fetched from data queues since the last clear.
    std::vector<dev::Adapter::Frame> frames() {
        std::vector<dev::Adapter::Frame> v;
        for (const auto& f : device().frame_log())
            if (f.queue != device().command_queue()) v.push_back(f);
        return v;
    }
    ULONG flush_commands() { return static_cast<ULONG>(count(HC_TX_FLUSH)); }
    std::vector<uint8_t> last_command(uint8_t id) {
        std::vector<uint8_t> p;
        for (const auto& c : device().command_log())
            if (c.id == id) p = c.payload;
        return p;
    }
};

// Each access category's frames on their queue (BE 1, BK 0, VI 2, VO 3,
// management 3), as the family's TX command followed by the frame; each
// packet completes exactly once.
TEST_F(SchedTest, FramesReachTheQueueOfTheirAccessCategoryAndCompleteOnce) {
    for (dev::Family family : {dev::Family::VLN84, dev::Family::LNQ}) {
        SCOPED_TRACE(static_cast<int>(family));
        associate(family);
        struct Case {
            Header h;
            uint8_t queue;
        };
        Header mgmt;
        mgmt.fc = 0x00D0;  // action
        const Case cases[] = {{Header{}, 1}, {qos(1), 0}, {qos(2), 0}, {qos(0), 1}, {qos(3), 1},
                              {qos(4), 2},   {qos(5), 2}, {qos(6), 3}, {qos(7), 3}, {mgmt, 3}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.h.fc | c.h.tid << 16);
            device().clear_logs();
            auto& p = packet(c.h, 40);
            ASSERT_EQ(send_one(p), STATUS_SUCCESS);
            settle();
            const auto f = frames();
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].queue, c.queue);
            ASSERT_TRUE(f[0].tx.has_value());
            EXPECT_EQ(f[0].tx->frame_length, p.frame.size() + 4);
            // The frame as sent: header (sequence control the chain's or the firmware's), then the rest.
            // A QoS header's two pad bytes are announced to the adapter, which drops them.
            const std::vector<uint8_t>& sent = f[0].frame;
            if (c.h.fc == 0x0188) {
                EXPECT_TRUE(f[0].tx->tx_flags & TX_FLAG_HEADER_PADDED);
            }
            std::vector<uint8_t> expected = p.frame;
            expected[22] = sent[22];
            expected[23] = sent[23];
            EXPECT_EQ(sent, expected);
            EXPECT_EQ(completions(p), std::vector<ULONG>{0u});
        }
        stop();
    }
}

// Per-TID sequence numbers for QoS data; the TID's next number wraps after 4095.
TEST_F(SchedTest, QosDataIsNumberedPerTidAndTheNumberWraps) {
    associate();
    TID_CONTEXT* t5 = tid_context(txf::kBssid, 5);
    ASSERT_NE(t5, nullptr);
    t5->nextSequenceControl = 0xFFF0;
    device().clear_logs();
    auto& a = packet(qos(5), 20);
    auto& b = packet(qos(5), 20);
    auto& c = packet(qos(2), 20);
    ASSERT_EQ(send({&a, &b, &c}), STATUS_SUCCESS);
    settle();
    const auto f = frames();
    ASSERT_EQ(f.size(), 3u);
    auto seq = [](const dev::Adapter::Frame& x) { return static_cast<USHORT>(x.frame[22] | x.frame[23] << 8); };
    std::vector<USHORT> vi, bk;
    for (const auto& x : f) (x.queue == 2 ? vi : bk).push_back(seq(x));
    EXPECT_EQ(vi, (std::vector<USHORT>{0xFFF0, 0x0000}));
    EXPECT_EQ(bk, (std::vector<USHORT>{0x0000}));
    EXPECT_EQ(t5->nextSequenceControl, 0x0010);
    EXPECT_EQ(mmacTidContextGetTotalPacketCount(t5), 0u);
}

// The completion status and statistics: a given-up frame (0x83) fails the
// packet and counts apart from the sent ones.
TEST_F(SchedTest, AGivenUpFrameFailsItsPacketAndIsCountedAsFailed) {
    associate();
    const ULONG sent = ordinal(MIB_ORD_DOT11_TRANSMITTED_FRAME_COUNT);
    auto& ok = packet(Header{}, 30);
    ASSERT_EQ(send_one(ok), STATUS_SUCCESS);
    settle();
    device().push_tx_status(0x83);
    auto& lost = packet(Header{}, 30);
    ASSERT_EQ(send_one(lost), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completions(ok), std::vector<ULONG>{0u});
    EXPECT_EQ(completions(lost), std::vector<ULONG>{kUnsuccessful});
    EXPECT_EQ(ordinal(MIB_ORD_DOT11_TRANSMITTED_FRAME_COUNT), sent + 1);
    EXPECT_EQ(ordinal(MIB_ORD_DOT11_FAILED_COUNT), 1u);
    EXPECT_EQ(tx()->statistics.unicast, 1u);
    EXPECT_EQ(tx()->statistics.unicastFailed, 1u);
    EXPECT_EQ(lost.node.txRecord.lastResponseStatus, 0x83u);
}

// A three-fragment packet whose second fragment is not acknowledged completes
// once, after the third, with that status and one failed fragment.
TEST_F(SchedTest, AFragmentedPacketCompletesOnceAfterItsLastFragment) {
    associate();
    set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 100);  // 74 bytes of body a fragment
    device().push_tx_status(1);
    device().push_tx_status(0x83);
    device().push_tx_status(1);
    auto& p = packet(Header{}, 150);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    settle();
    const auto f = frames();
    ASSERT_EQ(f.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(f[i].frame[22] & 0xF, static_cast<int>(i));
    EXPECT_EQ(completions(p), std::vector<ULONG>{kUnsuccessful});
    EXPECT_EQ(p.node.txRecord.failedFragments, 1);
    EXPECT_EQ(p.node.txRecord.fragmentsSent, 2);
    EXPECT_EQ(p.node.txRecord.fragmentCount, 0);
}

// A frame the firmware's check refuses at commit (QoS data with a 30-byte
// header, which carries no pad) fails once, and its queue goes on with the next.
TEST_F(SchedTest, AFrameRefusedAtCommitLeavesTheQueueWorking) {
    associate();
    Header h = qos(0);
    h.fc = 0x8188;
    auto& refused = packet(h, 20);
    ASSERT_EQ(send_one(refused), STATUS_SUCCESS);
    settle();
    auto& next = packet(Header{}, 20);
    ASSERT_EQ(send_one(next), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completions(refused), std::vector<ULONG>{kUnsuccessful});
    EXPECT_EQ(completions(next), std::vector<ULONG>{0u});
    EXPECT_EQ(sched()->edca[0].current->stateId, EDCA_IDLE);
    EXPECT_EQ(sched()->edca[0].fragmentsPending, 0u);
}

// A frame the chain drops between its release and its fragment list leaves
// its object with nothing pending and nothing in flight: the object is idle
// again and the next frame of its access category reaches the adapter.
TEST_F(SchedTest, AFrameDroppedInTheChainLeavesItsAccessCategoryWorking) {
    associate();
    set_ordinal(MIB_ORD_SV_TX_PARAM_1, 5);  // an unknown forced protection: the flags selection drops
    auto& dropped = packet(Header{}, 20);
    ASSERT_EQ(send_one(dropped), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completions(dropped), std::vector<ULONG>{kUnsuccessful});
    EXPECT_EQ(sched()->edca[0].current->stateId, EDCA_IDLE);
    EXPECT_EQ(sched()->edca[0].fragmentsPending, 0u);
    set_ordinal(MIB_ORD_SV_TX_PARAM_1, 0);
    device().clear_logs();
    auto& next = packet(Header{}, 20);
    ASSERT_EQ(send_one(next), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(frames().size(), 1u);
    EXPECT_EQ(completions(next), std::vector<ULONG>{0u});
}

// The trigger of a packet filed into its TID queue cannot be posted (the
// flow's memory is spent, a new pool refused): the packet stays queued and is
// sent once with the next trigger, not dropped while the queue holds it.
TEST_F(SchedTest, AnInsertWhoseTriggerFailsKeepsThePacketQueued) {
    associate();
    const ULONG before = service()->header.serviceIndex;  // the connection service runs first
    ASSERT_LT(before, tx()->header.serviceIndex);
    flowstarve::refusals() = 1;
    fpRegisterEvent(fp(), MMAC_EV_SEND_PACKET_ARRAY, before, flowstarve::handler);
    auto& first = packet(qos(6), 20);
    ASSERT_EQ(send_one(first), STATUS_SUCCESS);
    fpUnregisterEvent(fp(), MMAC_EV_SEND_PACKET_ARRAY, before);
    ASSERT_EQ(sim::injected_pool_failures(), static_cast<uint64_t>(OS_MEM_ALLOC_TRIES));
    settle();
    EXPECT_TRUE(completions(first).empty());
    device().clear_logs();
    auto& second = packet(qos(6), 20);
    ASSERT_EQ(send_one(second), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(frames().size(), 2u);
    EXPECT_EQ(completions(first), std::vector<ULONG>{0u});
    EXPECT_EQ(completions(second), std::vector<ULONG>{0u});
}

// The flow's memory gone at a transmit step: the handler registered ahead of
// the transmit service spends the flow's pool and the next `refusals` new
// pools are refused, so each post after it (the drop, the release, the
// completion, the descriptor's free, the scheduler's trigger) fails in turn.
// Whatever fails, the packet completes exactly once, its descriptor is freed
// (the tear-down checks the pool), and its access category goes on.
class StarvedTxTest : public SchedTest {
protected:
    void starve_at(ULONG event, int refusals) {
        event_ = event;
        flowstarve::refusals() = refusals;
        ahead_ = tx()->header.serviceIndex - 1;  // the connection service: no transmit event of its own
        fpRegisterEvent(fp(), event, ahead_, flowstarve::handler);
    }
    void end_starving() {
        fpUnregisterEvent(fp(), event_, ahead_);
        sim::fail_pool_allocations(0);
    }
    // The station port's BE object is idle with nothing pending or in flight,
    // and a fresh frame reaches the adapter (behind `waiting` frames queued
    // before it) and completes.
    void expect_be_working(size_t waiting = 0) {
        if (mmacSchedUsesEdca(sched())) {
            const EDCA_OBJECT& be = sched()->edca[0];
            EXPECT_EQ(be.current->stateId, EDCA_IDLE);
            EXPECT_EQ(be.fragmentsPending, 0u);
            EXPECT_EQ(be.fragmentsInFlight, 0u);
        }
        device().clear_logs();
        auto& next = packet(Header{}, 20);
        ASSERT_EQ(send_one(next), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(frames().size(), 1u + waiting);
        EXPECT_EQ(completions(next), std::vector<ULONG>{0u});
    }
private:
    ULONG event_ = 0, ahead_ = 0;
};

TEST_F(StarvedTxTest, AFrameTheChainDropsCompletesOnce) {
    for (int refusals : {1, 2, 3, 4, 50}) {
        SCOPED_TRACE(refusals);
        associate();
        set_ordinal(MIB_ORD_SV_TX_PARAM_1, 5);  // an unknown forced protection: the flags selection drops
        const uint64_t injected = sim::injected_pool_failures();
        starve_at(MMAC_EV_TX_PACKET, refusals);
        auto& dropped = packet(Header{}, 20);
        ASSERT_EQ(send_one(dropped), STATUS_SUCCESS);
        settle();
        end_starving();
        EXPECT_GT(sim::injected_pool_failures(), injected);
        EXPECT_EQ(completions(dropped), std::vector<ULONG>{kUnsuccessful});
        set_ordinal(MIB_ORD_SV_TX_PARAM_1, 0);
        expect_be_working();
        stop();
    }
}

TEST_F(StarvedTxTest, AnAcknowledgedFrameCompletesOnce) {
    for (int refusals : {1, 2, 3, 4, 50}) {
        SCOPED_TRACE(refusals);
        associate();
        const uint64_t injected = sim::injected_pool_failures();
        starve_at(MMAC_EV_TX_COMPLETE, refusals);
        auto& sent = packet(Header{}, 20);
        ASSERT_EQ(send_one(sent), STATUS_SUCCESS);
        settle();
        end_starving();
        EXPECT_GT(sim::injected_pool_failures(), injected);
        EXPECT_EQ(completions(sent), std::vector<ULONG>{0u});
        expect_be_working();
        stop();
    }
}

// The chain's own posts: the flow's room ends anywhere among a step's
// blocks and events (the first `leave` bytes fit, then nothing), for a plain
// frame from the fetch (EDCA objects and per-AC objects) and from its chain,
// and for a fragmented one from its fragmentation:
// the packet completes exactly once and nothing is lost half-way.
TEST_F(StarvedTxTest, AChainStepWithoutRoomForItsEventsCompletesOnce) {
    struct Case {
        ULONG event, payload;
        dev::Family family;
    };
    const Case cases[] = {{MMAC_EV_TRIGGER_TID_SCHEDULING, 20, dev::Family::VLN84},
                          {MMAC_EV_TRIGGER_TID_SCHEDULING, 20, dev::Family::QNL},
                          {MMAC_EV_TX_PACKET, 20, dev::Family::VLN84},
                          {MMAC_EV_COMPLETE_FRAGMENTATION, 150, dev::Family::VLN84}};
    const ULONG saved = flowstarve::leave();
    for (const Case& k : cases) {
        associate(k.family);
        for (ULONG leave = 8; leave <= 320; leave += 8) {
            SCOPED_TRACE(testing::Message() << k.event << " leave " << leave << " family "
                                            << static_cast<int>(k.family));
            set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 100);  // 150 bytes go as three fragments
            flowstarve::leave() = leave;
            starve_at(k.event, 50);
            auto& p = packet(Header{}, k.payload);
            ASSERT_EQ(send_one(p), STATUS_SUCCESS);
            settle();
            end_starving();
            flowstarve::leave() = saved;
            // A packet the fetch could not take waits for the next one.
            const bool waits = completions(p).empty();
            set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 2346);
            expect_be_working(waits ? 1 : 0);
            EXPECT_EQ(completions(p).size(), 1u);
            if (HasFailure()) return;
        }
        stop();
    }
}

// A TX response shorter than the family's record (here its header alone, at
// the end of its buffer) is not read past its end: the frame completes as
// failed, whatever the bytes behind it would have said.
TEST_F(SchedTest, AShortTxResponseFailsItsFrame) {
    associate();
    auto& p = packet(Header{}, 20);
    MMAC_FRAG_DESC* d = nullptr;
    OS_MEM_ALLOC(&d, sizeof(MMAC_FRAG_DESC), 0, MTX_FRAGMENT_TAG);
    ASSERT_NE(d, nullptr);
    std::memset(d, 0, sizeof *d);
    d->node = &p.node;
    d->lastFragment = 1;
    d->macHeaderLength = 24;
    std::memcpy(d->inlineBuffer, p.frame.data(), 24);
    d->bufferLength = 24;
    auto response = std::make_unique<HOST_CMD_HDR>(HOST_CMD_HDR{HC_TX, 0, 0, 0});
    TFD_CMD_SLOT_WORDS slot{reinterpret_cast<ULONG_PTR>(d), nullptr, 0, 0};
    mmacSchedEDCASendCompleteCb(sched(), response.get(), &slot);
    settle();
    EXPECT_EQ(completions(p), std::vector<ULONG>{kUnsuccessful});
}

// A completion that could get no flow at all runs at once: the packet
// completes once, its descriptor goes (the tear-down checks the pool), its
// object counts it out and goes idle, and the queue goes on.
TEST_F(StarvedTxTest, ACompletionWithoutAFlowRunsAtOnce) {
    associate();
    auto& p = packet(Header{}, 20);
    p.node.txRecord.fragmentCount = 1;
    MMAC_FRAG_DESC* d = nullptr;
    OS_MEM_ALLOC(&d, sizeof(MMAC_FRAG_DESC), 0, MTX_FRAGMENT_TAG);
    ASSERT_NE(d, nullptr);
    std::memset(d, 0, sizeof *d);
    d->node = &p.node;
    d->lastFragment = 1;
    d->macHeaderLength = 24;
    std::memcpy(d->inlineBuffer, p.frame.data(), 24);
    d->bufferLength = 24;
    EDCA_OBJECT& be = sched()->edca[0];
    d->edcaObject = &be;
    d->fragAirTime = 100;
    d->onAirLength = 48;
    be.fragmentsInFlight = 1;
    be.airTimeInFlight = 100;
    be.bytesInFlight = 48;
    be.current = &be.states[EDCA_SCHED];
    MSCD_TX_COMPLETE done{};
    done.descriptor = d;
    done.status = kUnsuccessful;
    mtxTxCompleteNow(fp(), &done);
    EXPECT_EQ(completions(p), std::vector<ULONG>{kUnsuccessful});
    EXPECT_EQ(be.bytesInFlight, 0u);
    expect_be_working();
}

// The double fault of a fetch: no descriptor to be had (the lookaside's
// cache and reserve spent, its refill refused) and no flow memory for a drop
// either. The packet stays queued, goes with the next one and completes once.
namespace nodesc {
std::vector<void*>& held() {
    static std::vector<void*> v;
    return v;
}
NTSTATUS starve(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    flowstarve::spend(flow);
    sim::fail_pool_allocations_where([](ULONG tag, size_t size) {
        return tag == PoolTag("_U13") || size == sizeof(MMAC_FRAG_DESC) + OS_LOOKASIDE_HEAD;
    });
    for (;;) {
        void* d = nullptr;
        OS_MEM_ALLOC(&d, sizeof(MMAC_FRAG_DESC), 1, MTX_FRAG_DESC_LOOKASIDE_TAG);
        if (d == nullptr) break;
        held().push_back(d);
    }
    return STATUS_SUCCESS;
}
void give_back() {
    sim::fail_pool_allocations_where({});
    for (void* d : held()) OS_MEM_FREE(d, sizeof(MMAC_FRAG_DESC), 1);
    held().clear();
}
}  // namespace nodesc

TEST_F(StarvedTxTest, AFetchWithoutDescriptorOrFlowMemoryKeepsThePacketQueued) {
    associate();
    const ULONG ahead = tx()->header.serviceIndex - 1;
    fpRegisterEvent(fp(), MMAC_EV_TRIGGER_TID_SCHEDULING, ahead, nodesc::starve);
    auto& p = packet(Header{}, 20);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    settle();
    fpUnregisterEvent(fp(), MMAC_EV_TRIGGER_TID_SCHEDULING, ahead);
    const uint64_t injected = sim::injected_pool_failures();
    nodesc::give_back();
    EXPECT_GT(injected, 0u);
    EXPECT_TRUE(completions(p).empty());
    expect_be_working(1);
    EXPECT_EQ(completions(p), std::vector<ULONG>{0u});
}

// The statistics OIDs after acknowledged, group and given-up frames: the
// transmitted and failed frames of both MAC blocks, the PHY's counters, the
// NDIS statistics; a short buffer gets the length needed; a reset zeroes.
TEST_F(SchedTest, TheStatisticsOidsCountWhatWasSent) {
    associate();
    const UTIL_PHY_TABLE saved = utilPhyTable;
    utilPhyTable.count = 2;
    utilPhyTable.attributes[0].PhyType = dot11_phy_type_ofdm;
    utilPhyTable.attributes[1].PhyType = dot11_phy_type_erp;
    set_ordinal(MIB_ORD_ASSOC_PHY_ID, dot11_phy_type_erp);
    auto& ok = packet(Header{}, 30);
    Header g;
    g.fc = 0x0008;
    g.a1 = txf::kGroup;
    auto& group = packet(g, 30);
    ASSERT_EQ(send({&ok, &group}), STATUS_SUCCESS);
    settle();
    device().set_silent(txf::kBssid);
    auto& lost = packet(Header{}, 30);
    ASSERT_EQ(send_one(lost), STATUS_SUCCESS);
    settle(40000);  // its retries walk down the station's rate table

    std::vector<uint64_t> buffer(offsetof(DOT11_STATISTICS, PhyCounters) / 8 + 2 * sizeof(DOT11_PHY_FRAME_STATISTICS) / 8);
    ULONG needed = 0, done = 0;
    OID_REQUEST_BLOCK b{};
    b.buffer = buffer.data();
    b.length = static_cast<ULONG>(buffer.size() * 8) - 1;
    b.bytesNeeded = &needed;
    b.bytesDone = &done;
    b.requestType = 1;
    EXPECT_EQ(post(MMAC_EV_DOT11_STATISTICS_QUERY, &b, sizeof b), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 256u + 2 * 144u);
    b.length += 1;
    ASSERT_EQ(post(MMAC_EV_DOT11_STATISTICS_QUERY, &b, sizeof b), STATUS_SUCCESS);
    const auto* st = reinterpret_cast<const DOT11_STATISTICS*>(buffer.data());
    EXPECT_EQ(st->MacUcastCounters.ullTransmittedFrameCount, 1u);
    EXPECT_EQ(st->MacUcastCounters.ullTransmittedFailureFrameCount, 1u);
    EXPECT_EQ(st->MacMcastCounters.ullTransmittedFrameCount, 1u);
    EXPECT_EQ(st->PhyCounters[0].ullTransmittedFrameCount, 0u);  // OFDM: not the association's
    const DOT11_PHY_FRAME_STATISTICS& erp = st->PhyCounters[1];
    EXPECT_EQ(erp.ullTransmittedFrameCount, 2u);
    EXPECT_EQ(erp.ullMulticastTransmittedFrameCount, 1u);
    EXPECT_EQ(erp.ullFailedCount, 1u);  // one frame given up, counted once
    EXPECT_EQ(erp.ullACKFailureCount, 15u);
    EXPECT_EQ(erp.ullTransmittedFragmentCount, 1u);  // the acknowledged unicast one

    NDIS_STATISTICS_INFO info{};
    b.oid = OID_GEN_STATISTICS;
    b.buffer = &info;
    b.length = sizeof info;
    ASSERT_EQ(post(MMAC_EV_OID_GEN_STATISTICS, &b, sizeof b), STATUS_SUCCESS);
    EXPECT_EQ(info.SupportedStatistics & 0x680, 0x680u);
    EXPECT_EQ(info.ifOutErrors, 1u);
    EXPECT_EQ(info.ifHCOutMulticastPkts, 1u);
    EXPECT_GT(info.ifHCOutOctets, 0u);

    ASSERT_EQ(post(MMAC_EV_DOT11_STATISTICS_RESET), STATUS_SUCCESS);
    EXPECT_EQ(tx()->statistics.unicast, 0u);
    EXPECT_EQ(tx()->statistics.phy[6].counters[9], 0u);
    utilPhyTable = saved;
}

// The EDCA defaults an RXON brings once the upper MAC asked for them, as the
// firmware receives them: with QoS (an IBSS allowing it) c = 31 or 15 and
// VI/VO TXOPs 6016/3264 or 3008/1504; without QoS, associated, with packet
// burst: the beacon interval x 1000 capped at 0xFFFF; an unassociated RXON
// ends QoS and HT.
TEST_F(SchedTest, EdcaDefaultsFollowTheSentRxon) {
    associate(dev::Family::VLN84, {{"TGeEnableBits", 1}, {"IbssQosEnabled", 1}});
    struct Ac {
        USHORT cwMin, cwMax;
        UCHAR aifsn;
        USHORT txop;
    };
    struct Case {
        const char* name;
        UCHAR deviceType;
        ULONG flags, filter, bssRates;
        ULONG qosWord;
        Ac ac[4];  // BE, BK, VI, VO
    };
    const Case cases[] = {
        {"IBSS with QoS, protection: c 31", 4, 0x08, 0, 0, 0x1,
         {{31, 1023, 3, 0}, {31, 1023, 7, 0}, {15, 31, 2, 6016}, {7, 15, 2, 3264}}},
        {"IBSS with QoS, OFDM basic rates: c 15", 4, 0, 0, 0x0F, 0x1,
         {{15, 1023, 3, 0}, {15, 1023, 7, 0}, {7, 15, 2, 3008}, {3, 7, 2, 1504}}},
        {"unassociated: QoS ends", 3, 0x10, 0, 0, 0x0,
         {{15, 1023, 2, 0}, {15, 1023, 2, 0}, {15, 1023, 2, 0}, {15, 1023, 2, 0}}},
        {"associated, burst, no QoS: capped beacon interval", 3, 0, 0x20, 0, 0x0,
         {{31, 1023, 2, 0}, {31, 1023, 2, 0xFFFF}, {31, 1023, 2, 0xFFFF}, {31, 1023, 2, 0xFFFF}}},
    };
    set_ordinal(MIB_ORD_PACKET_BURST, 1);
    set_ordinal(MIB_ORD_BEACON_INTERVAL, 100);
    set_ordinal(MIB_ORD_HT_MODE, 0);  // the HT flag (bit 1) is not what this shows
    // TX power control refuses these made-up RXONs; what is shown here is the scheduler's.
    fpUnregisterEvent(fp(), MMAC_EV_RX_ON_SENT, fpGetServiceByName(fp(), MCALIB_NAME)->serviceIndex);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_ordinal(MIB_ORD_BSS_RATES, c.bssRates);
        ASSERT_EQ(post(MMAC_EV_OID_ZWLAN_QOS_DEFAULT), STATUS_SUCCESS);
        RXON_CMD rxon{};
        rxon.deviceType = c.deviceType;
        rxon.flags = c.flags;
        rxon.filterFlags = c.filter;
        ASSERT_EQ(post(MMAC_EV_RX_ON_SENT, &rxon, sizeof rxon), STATUS_SUCCESS);
        settle();
        ASSERT_TRUE(device().firmware().qos.has_value());
        const auto& q = *device().firmware().qos;
        EXPECT_EQ(q[0], c.qosWord);
        for (int ac = 0; ac < 4; ++ac) {
            SCOPED_TRACE(ac);
            EXPECT_EQ(q[4 + 8 * ac] | q[5 + 8 * ac] << 8, c.ac[ac].cwMin);
            EXPECT_EQ(q[6 + 8 * ac] | q[7 + 8 * ac] << 8, c.ac[ac].cwMax);
            EXPECT_EQ(q[8 + 8 * ac], c.ac[ac].aifsn);
            EXPECT_EQ(q[10 + 8 * ac] | q[11 + 8 * ac] << 8, c.ac[ac].txop);
        }
    }
    EXPECT_EQ(sched()->htFlag, 0);
    EXPECT_EQ(sched()->edca[0].current->stateId, EDCA_IDLE);
}

// The frame-duration query: its buffer checked (4 bytes in, 8 out), RTS
// protection once the frame with its FCS reaches the RTS threshold.
TEST_F(SchedTest, FrameDurationIncludesRtsAtTheThreshold) {
    associate();
    set_ordinal(MIB_ORD_CURRENT_TX_RATE, 0x0D);  // 6 Mbit/s
    set_ordinal(MIB_ORD_RTS_THRESHOLD, 504);
    auto duration = [&](ULONG n, ULONG length, ULONG* needed) {
        ULONG buffer[2] = {n, 0}, done = 0;
        OID_REQUEST_BLOCK b{};
        b.buffer = buffer;
        b.length = length;
        b.bytesNeeded = needed;
        b.bytesDone = &done;
        b.requestType = 1;
        const NTSTATUS s = post(MMAC_EV_OID_ZWLAN_CALC_FRAME_DURATION, &b, sizeof b);
        return s == STATUS_SUCCESS ? buffer[1] : static_cast<ULONG>(s);
    };
    ULONG needed = 0;
    EXPECT_EQ(duration(100, 7, &needed), static_cast<ULONG>(STATUS_WLAN_LENGTH_MISMATCH));
    EXPECT_EQ(needed, 8u);
    EXPECT_EQ(duration(100, 3, &needed), static_cast<ULONG>(STATUS_WLAN_LENGTH_MISMATCH));
    EXPECT_EQ(needed, 4u);
    const ULONG below = duration(499, 8, &needed), at = duration(500, 8, &needed);
    // 500 + 4 reaches the threshold: an RTS and its CTS come on top of one more byte's time.
    EXPECT_GT(at, below + 40);
    EXPECT_GT(below, 0u);
}

// An association PHY id beyond the seven PHY blocks counts in none of them.
TEST_F(SchedTest, APhyIdBeyondTheBlocksCountsInNone) {
    associate();
    set_ordinal(MIB_ORD_ASSOC_PHY_ID, 0);
    auto& a = packet(Header{}, 20);
    ASSERT_EQ(send_one(a), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(tx()->statistics.phy[0].counters[0], 1u);
    set_ordinal(MIB_ORD_ASSOC_PHY_ID, 9);
    const MTX_STATISTICS before = tx()->statistics;
    auto& b = packet(Header{}, 20);
    ASSERT_EQ(send_one(b), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completions(b), std::vector<ULONG>{0u});
    EXPECT_EQ(tx()->statistics.unicast, before.unicast + 1);
    EXPECT_EQ(std::memcmp(tx()->statistics.phy, before.phy, sizeof before.phy), 0);
}

// A packet dropped before any descriptor: STATUS_UNSUCCESSFUL, counted as aborted.
TEST_F(SchedTest, ADropBeforeAnyDescriptorCountsAnAbortedPacket) {
    associate();
    auto& p = packet(qos(9), 20);  // TIDs 8-15 are never scheduled
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completions(p), std::vector<ULONG>{kUnsuccessful});
    EXPECT_EQ(ordinal(MIB_ORD_TX_ABORTED_COUNT), 1u);
    EXPECT_TRUE(frames().empty());
}

// With a ring of 6 usable slots and the queue held, a backlog of fragments
// waits for room instead of overrunning the ring; released, every frame goes.
TEST_F(SchedTest, ABacklogWaitsForRoomInTheRing) {
    associate(dev::Family::VLN84, {{"TfdQueueSize", 3}});
    set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 100);  // three fragments a packet
    device().set_queue_stuck(1);
    std::vector<txf::Packet*> list;
    for (int i = 0; i < 10; ++i) list.push_back(&packet(i % 2 ? qos(3) : qos(0), 150));
    ASSERT_EQ(send(list), STATUS_SUCCESS);
    settle();
    EXPECT_TRUE(hmacup::sendCompletions.empty());  // none lost
    EXPECT_EQ(sched()->edca[0].fragmentsInFlight, 6u);
    device().release_queue();
    settle(50000);
    for (txf::Packet* p : list) EXPECT_EQ(completions(*p), std::vector<ULONG>{0u});
    EXPECT_EQ(frames().size(), 30u);
    EXPECT_EQ(sched()->edca[0].fragmentsInFlight, 0u);
    EXPECT_EQ(sched()->edca[0].fragmentsPending, 0u);
    EXPECT_EQ(sched()->edca[0].current->stateId, EDCA_IDLE);
}

// The EDCA objects' state table, one dispatcher call each.
TEST_F(SchedTest, TheEdcaStateTable) {
    associate();
    EDCA_OBJECT& o = sched()->edca[0];
    struct Case {
        const char* name;
        EDCA_STATE_ID from;
        ULONG inFlight;
        NTSTATUS (*call)(EDCA_OBJECT*, CURRENT_FLOW*);
        EDCA_STATE_ID to;
        ULONG flushes;  // HC_TX_FLUSH commands sent
    };
    auto flush = [](EDCA_OBJECT* x, CURRENT_FLOW* f) { return mmacEDCAFlush(x, f); };
    auto reset = [](EDCA_OBJECT* x, CURRENT_FLOW* f) { return mmacEDCAReset(x, f); };
    auto resetComplete = [](EDCA_OBJECT* x, CURRENT_FLOW* f) { return mmacEDCAResetComplete(x, f, 0); };
    auto txComplete = [](EDCA_OBJECT* x, CURRENT_FLOW* f) { return mmacEDCATxComplete(x, f, 10, 10); };
    auto trigger = [](EDCA_OBJECT* x, CURRENT_FLOW* f) { return mmacEDCATriggerScheduling(x, f); };
    const Case cases[] = {
        {"idle flush, nothing in flight", EDCA_IDLE, 0, flush, EDCA_IDLE, 0},
        {"idle flush, frames in flight", EDCA_IDLE, 2, flush, EDCA_IDLE, 1},
        {"sched flush, nothing in flight", EDCA_SCHED, 0, flush, EDCA_IDLE, 0},
        {"sched flush, frames in flight", EDCA_SCHED, 1, flush, EDCA_FLUSH, 1},
        {"flush, the last completion", EDCA_FLUSH, 1, txComplete, EDCA_IDLE, 0},
        {"flush, one of two completions", EDCA_FLUSH, 2, txComplete, EDCA_FLUSH, 0},
        {"flush ignores triggers", EDCA_FLUSH, 0, trigger, EDCA_FLUSH, 0},
        {"idle reset", EDCA_IDLE, 0, reset, EDCA_RESET, 0},
        {"sched reset", EDCA_SCHED, 0, reset, EDCA_RESET, 0},
        {"flush reset", EDCA_FLUSH, 0, reset, EDCA_RESET, 0},
        {"reset flush is unexpected", EDCA_RESET, 0, flush, EDCA_RESET, 0},
        {"reset complete", EDCA_RESET, 0, resetComplete, EDCA_IDLE, 0},
        {"sched reset complete is unexpected", EDCA_SCHED, 0, resetComplete, EDCA_SCHED, 0},
        {"reset ignores triggers", EDCA_RESET, 0, trigger, EDCA_RESET, 0},
        {"idle trigger without packets", EDCA_IDLE, 0, trigger, EDCA_IDLE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        o.current = &o.states[c.from];
        o.fragmentsInFlight = c.inFlight;
        o.fragmentsPending = 0;
        const size_t before = count(HC_TX_FLUSH);
        CURRENT_FLOW* flow = cfConstruct(fp());
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(c.call(&o, flow), STATUS_SUCCESS);
        cfDestruct(flow);
        settle();
        EXPECT_STREQ(o.current->name, o.states[c.to].name);
        EXPECT_EQ(count(HC_TX_FLUSH) - before, c.flushes);
        if (c.flushes != 0) {
            EXPECT_EQ(last_command(HC_TX_FLUSH), (std::vector<uint8_t>{0x02, 0x00, 0x02, 0x00}));
        }
    }
    o.current = &o.states[EDCA_IDLE];
    o.fragmentsInFlight = 0;
    // A reset completion of the PAN interface leaves the station's objects as they are.
    for (EDCA_OBJECT& x : sched()->edca) x.current = &x.states[EDCA_RESET];
    CURRENT_FLOW* flow = cfConstruct(fp());
    EXPECT_EQ(mmacEDCAResetCompleteAll(sched(), flow, 1), STATUS_SUCCESS);
    cfDestruct(flow);
    for (ULONG i = 0; i < MSCD_EDCA_OBJECTS; ++i)
        EXPECT_EQ(sched()->edca[i].current->stateId, i < 4 ? EDCA_RESET : EDCA_IDLE) << i;
    for (EDCA_OBJECT& x : sched()->edca) x.current = &x.states[EDCA_IDLE];
}

// The objects and their queues; the TID-context index to object table.
TEST_F(SchedTest, TheNineObjectsAndTheirTids) {
    associate();
    MMAC_SCHEDULER_CONTEXT* c = sched();
    const UCHAR queues[MSCD_EDCA_OBJECTS] = {1, 0, 2, 3, 5, 4, 6, 7, 8};
    for (ULONG i = 0; i < MSCD_EDCA_OBJECTS; ++i) {
        EXPECT_EQ(c->edca[i].hwQueue, queues[i]) << i;
        EXPECT_EQ(c->edca[i].panInterface, i > 3 ? 1 : 0) << i;
    }
    EXPECT_EQ(mmacEDCAGetByTid(9, 0, c), &c->edca[0]);  // but object 0 never serves index 9
    EXPECT_EQ(c->edca[0].tidBitmap & (1u << 9), 0u);
    EXPECT_EQ(mmacEDCAGetByTid(16, 0, c), &c->edca[3]);
    EXPECT_EQ(mmacEDCAGetByTid(17, 1, c), &c->edca[8]);
    EXPECT_EQ(mmacEDCAGetByTid(6, 1, c), &c->edca[7]);
    EXPECT_EQ(c->resourceCount, 10u);
    EXPECT_EQ(c->freeResources, &c->resources[0]);
    EXPECT_EQ(c->resources[3].inactivity.eventId, 255u);
    EXPECT_EQ(c->resources[3].addbaRequest.eventId, 265u);
}

// A TID context freed without agreement still indicates a DELBA {37, 0, 0}.
TEST_F(SchedTest, TidContextsWithoutAgreements) {
    associate();
    TID_CONTEXT* t = tid_context(txf::kBssid, 6);
    ASSERT_NE(t, nullptr);
    CURRENT_FLOW* flow = cfConstruct(fp());
    ASSERT_NE(flow, nullptr);
    hmacup::statuses.clear();
    TID_CONTEXT copy;
    std::memcpy(&copy, t, sizeof copy);
    for (auto& s : copy.states) s.owner = &copy;
    copy.current = &copy.states[TID_STATE_LEGACY];
    mmacTidContextFree(&copy, flow);
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    const auto delba = indicated(MSCD_STATUS_DELBA);
    ASSERT_EQ(delba.size(), 1u);
    ASSERT_GE(delba[0].bytes.size(), 20u);
    MSCD_DELBA_INDICATION d;
    std::memcpy(&d, delba[0].bytes.data(), sizeof d);
    EXPECT_EQ(d.parameterSet, 6 << 12 | 0x800);
    EXPECT_EQ(d.reason, 37);
    EXPECT_EQ(d.established, 0u);
    EXPECT_EQ(d.local, 0u);

}

// Flushes: the station port's mask 15 and the flush's completion after the
// command's; with the radio off at once, scheduling left on.
TEST_F(SchedTest, FlushesSendTheQueueMaskAndComplete) {
    associate();
    hmacup::statuses.clear();
    ASSERT_EQ(post(MMAC_EV_TX_FLUSH_OID), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(last_command(HC_TX_FLUSH), (std::vector<uint8_t>{15, 0, 2, 0}));
    EXPECT_EQ(indicated(MSCD_STATUS_FLUSH_COMPLETE).size(), 1u);
    EXPECT_EQ(sched()->enabled, 1u);
    EXPECT_EQ(sched()->flushPending, 0);

    set_ordinal(MIB_ORD_RADIO_OFF, 1);
    const size_t before = count(HC_TX_FLUSH);
    ASSERT_EQ(post(MMAC_EV_TX_FLUSH_OID), STATUS_SUCCESS);
    EXPECT_EQ(count(HC_TX_FLUSH), before);
    EXPECT_EQ(indicated(MSCD_STATUS_FLUSH_COMPLETE).size(), 2u);
    EXPECT_EQ(sched()->enabled, 1u);
    set_ordinal(MIB_ORD_RADIO_OFF, 0);

    // The PAN port's mask.
    ASSERT_EQ(post(MMAC_EV_PAN_TX_FLUSH_OID), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(last_command(HC_TX_FLUSH), (std::vector<uint8_t>{53, 0, 2, 0}));
}

// A frame handed down while a flush waits for the adapter's answer stays in
// its TID queue (scheduling is off); when the answer turns scheduling back
// on it is fetched without another frame to trigger it.
TEST_F(SchedTest, AFrameQueuedDuringAFlushGoesWhenTheFlushIsDone) {
    associate();
    device().clear_logs();
    ASSERT_EQ(post(MMAC_EV_TX_FLUSH_OID), STATUS_SUCCESS);
    ASSERT_EQ(sched()->flushPending, 1);
    auto& waiting = packet(qos(6), 20);
    ASSERT_EQ(send_one(waiting), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(sched()->flushPending, 0);
    EXPECT_EQ(sched()->enabled, 1u);
    EXPECT_EQ(frames().size(), 1u);
    EXPECT_EQ(completions(waiting), std::vector<ULONG>{0u});
}

// A frame handed down while a reset or a radio-off holds scheduling stays in
// its TID queue (its trigger refused); when the reset completes or the radio
// comes on it is fetched without another frame to trigger it, once.
TEST_F(SchedTest, AFrameQueuedDuringAResetOrRadioOffGoesWhenItEnds) {
    associate();
    const struct {
        const char* what;
        ULONG stop, resume;
    } kCases[] = {
        {"reset", MMAC_EV_RESET_INIT, MMAC_EV_RESET_COMPLETE},
        {"radio off", MMAC_EV_RADIO_OFF, MMAC_EV_RADIO_ON},
    };
    // The scheduler's own handlers of the four events: no firmware reset
    // runs, and the other services' handlers (the gate's among them) stay out.
    const ULONG own = sched()->header.serviceIndex;
    for (ULONG i = 0; i < fpGetNumOfRegisteredServices(fp()); ++i)
        for (const auto& c : kCases)
            if (i != own) {
                fpUnregisterEvent(fp(), c.stop, i);
                fpUnregisterEvent(fp(), c.resume, i);
            }
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        device().clear_logs();
        ASSERT_EQ(post(c.stop), STATUS_SUCCESS);
        settle();
        ASSERT_EQ(sched()->enabled, 0u);
        auto& waiting = packet(qos(6), 20);
        ASSERT_EQ(send_one(waiting), STATUS_SUCCESS);
        settle();
        EXPECT_TRUE(frames().empty()) << "held while scheduling is off";
        EXPECT_TRUE(completions(waiting).empty());
        ASSERT_EQ(post(c.resume), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(sched()->enabled, 1u);
        EXPECT_EQ(frames().size(), 1u);
        EXPECT_EQ(completions(waiting), std::vector<ULONG>{0u});
    }
}

// A flush fails what still waits in the TID queues, and the adapter fails
// what waits in the ring of a held queue before it answers the flush: each
// packet once, the flush's completion after them.
TEST_F(SchedTest, AFlushFailsTheQueuedPacketsOnce) {
    associate(dev::Family::VLN84, {{"TfdQueueSize", 3}});
    device().set_queue_stuck(1);
    std::vector<txf::Packet*> list;
    for (int i = 0; i < 10; ++i) list.push_back(&packet(Header{}, 20));
    ASSERT_EQ(send(list), STATUS_SUCCESS);
    settle();
    hmacup::statuses.clear();
    ASSERT_EQ(post(MMAC_EV_TX_FLUSH_OID), STATUS_SUCCESS);
    settle();
    for (txf::Packet* p : list) EXPECT_EQ(completions(*p), std::vector<ULONG>{kUnsuccessful});
    EXPECT_EQ(indicated(MSCD_STATUS_FLUSH_COMPLETE).size(), 1u);
    EXPECT_EQ(sched()->edca[0].fragmentsInFlight, 0u);
    device().release_queue();
    settle();
    for (txf::Packet* p : list) EXPECT_EQ(completions(*p).size(), 1u);
}

// A silent peer: the adapter retries up to the frame's data limit and gives up
// (0x83); the retries are the PHY's ACK failures. Group frames go once.
TEST_F(SchedTest, ASilentPeerCostsRetriesThenFails) {
    associate();
    set_ordinal(MIB_ORD_ASSOC_PHY_ID, 0);
    device().set_silent(txf::kBssid);
    auto& lost = packet(Header{}, 20);
    Header g;
    g.fc = 0x0008;  // no To-DS: a To-DS frame goes to the AP's station only
    g.a1 = txf::kGroup;
    auto& group = packet(g, 20);
    ASSERT_EQ(send({&lost, &group}), STATUS_SUCCESS);
    settle(10000);  // the group frame goes at the broadcast station's 1 Mbit/s
    EXPECT_EQ(completions(lost), std::vector<ULONG>{kUnsuccessful});
    EXPECT_EQ(completions(group), std::vector<ULONG>{0u});
    EXPECT_EQ(lost.node.txRecord.retries, 15);
    EXPECT_EQ(lost.node.txRecord.lastResponseStatus, 0x83u);
    const MTX_PHY_STATS& phy = tx()->statistics.phy[0];
    EXPECT_EQ(phy.counters[9], 15u);  // ACK failures
    EXPECT_EQ(phy.counters[2], 1u);   // failed: once, though both failure flags are set
    EXPECT_EQ(phy.counters[1], 1u);   // group frames sent
    EXPECT_EQ(tx()->statistics.unicastFailed, 1u);
    EXPECT_EQ(tx()->statistics.group, 1u);
}

// QoS parameters as the firmware receives them: the OID's BK, BE, VI, VO go
// out as BE, BK, VI, VO; a short buffer is refused with the length needed.
TEST_F(SchedTest, QosParametersGoOutInTheFirmwaresOrder) {
    associate();
    OID_REQUEST_BLOCK b{};
    UCHAR buffer[38] = {};
    const USHORT cw[4][2] = {{15, 1023}, {7, 511}, {3, 15}, {1, 7}};  // BK, BE, VI, VO
    for (int i = 0; i < 4; ++i) {
        std::memcpy(buffer + 4 + 8 * i, cw[i], 4);
        buffer[4 + 8 * i + 4] = static_cast<UCHAR>(0x10 | (i + 2));
        const USHORT txop = static_cast<USHORT>(100 * i);
        std::memcpy(buffer + 4 + 8 * i + 6, &txop, 2);
    }
    buffer[37] = 1;  // HT
    ULONG needed = 0, done = 0;
    b.buffer = buffer;
    b.length = 37;
    b.bytesNeeded = &needed;
    b.bytesDone = &done;
    b.requestType = 2;
    EXPECT_EQ(post(MMAC_EV_OID_ZWLAN_QOS_PARAMETERS, &b, sizeof b), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 38u);
    b.length = sizeof buffer;
    ASSERT_EQ(post(MMAC_EV_OID_ZWLAN_QOS_PARAMETERS, &b, sizeof b), STATUS_SUCCESS);
    settle();
    ASSERT_TRUE(device().firmware().qos.has_value());
    const auto q = *device().firmware().qos;
    ASSERT_EQ(q.size(), 36u);
    EXPECT_EQ(q[0], 0x3);  // QoS active, HT
    const int order[4] = {1, 0, 2, 3};
    for (int ac = 0; ac < 4; ++ac) {
        SCOPED_TRACE(ac);
        EXPECT_EQ(q[4 + 8 * ac] | q[5 + 8 * ac] << 8, cw[order[ac]][0]);
        EXPECT_EQ(q[6 + 8 * ac] | q[7 + 8 * ac] << 8, cw[order[ac]][1]);
        EXPECT_EQ(q[8 + 8 * ac], order[ac] + 2);  // the low nibble only
        EXPECT_EQ(q[10 + 8 * ac] | q[11 + 8 * ac] << 8, 100 * order[ac]);
    }
}
