// What the transmit service keeps beside the data path: the queue statistics,
// the drain of a PAN client before it leaves, and the IBSS power-save
// bookkeeping of completions and of the firmware's awake notifications.
#include "support/pan_client.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/miblock.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacpanclient.h"
#include "mmac/mmacconnection/mcnct.h"
#include "mmac/mmacibssconnection/micnct.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "support/ibss_fixture.h"
#include "support/tx_fixture.h"

namespace {

using txf::Header;
using txf::qos;

constexpr NTSTATUS kUnsuccessful = STATUS_UNSUCCESSFUL;

std::vector<MTX_QUEUE_STATISTICS>& indicatedStatistics() {
    static std::vector<MTX_QUEUE_STATISTICS> v;
    return v;
}
NTSTATUS RecordStatistics(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload != nullptr && e->length == sizeof(MTX_QUEUE_STATISTICS))
        indicatedStatistics().push_back(*static_cast<MTX_QUEUE_STATISTICS*>(e->payload));
    return STATUS_SUCCESS;
}

// A station's fields, the station-table lock held for the caller's look.
struct StationFields {
    MMAC_STA_TX_FIELD* tx = nullptr;
    ADD_STA_CMD* main = nullptr;
    UCHAR index = 0;
};
StationFields fields_of(MIB* mib, const std::array<uint8_t, 6>& mac, ULONG keyType) {
    StationFields f;
    MIB_LOCK_SET set{};
    set.staTbl = mib->staTbl;
    imibAquireTblLock(mib, &set, MIB_ACCESS_READ, "test");
    PVOID record = nullptr, tx = nullptr, main = nullptr;
    if (mibStaTblGet(mib->staTbl, mac.data(), keyType, &record, &f.index) == STATUS_SUCCESS &&
        mibStaTblGetFld(mib->staTbl, MIB_STA_FLD_TX, record, &tx) == STATUS_SUCCESS &&
        mibStaTblGetFld(mib->staTbl, MIB_STA_FLD_MAIN, record, &main) == STATUS_SUCCESS) {
        f.tx = static_cast<MMAC_STA_TX_FIELD*>(tx);
        f.main = static_cast<ADD_STA_CMD*>(main);
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, "test");
    return f;
}

}  // namespace

// The queues of all stations summed per TID: what is queued, and the bytes of
// every packet not yet released (scheduled ones included). The adapter holds
// what it is given on a stuck queue: what the scheduler cannot hand over stays
// queued; what goes on another queue completes and leaves the sums.
TEST_F(TxTest, QueueStatisticsSumTheTidQueuesOfAllStations) {
    Header probe;
    probe.fc = 0x0040;
    probe.a1 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<Header> headers = {qos(4), qos(5), qos(1), qos(6), probe};
    struct Case {
        ULONG stuckAc;
        std::vector<int> held;  // the TID contexts on the stuck queue (16 management)
    } cases[] = {{2, {4, 5}}, {3, {6, 16}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stuckAc);
        associate();
        fpRegisterEvent(fp(), MMAC_EV_INDICATE_STATISTICS, tx()->header.serviceIndex, RecordStatistics);
        indicatedStatistics().clear();
        device().set_queue_stuck(static_cast<int>(mTxUtilGetAcQueue(mib(), k.stuckAc)));
        std::vector<txf::Packet*> sent, held;
        ULONG bytes[17] = {};
        for (int i = 0; i < 60; ++i) {
            const Header& h = headers[i % headers.size()];
            txf::Packet& p = packet(h, 100 + i);
            sent.push_back(&p);
            const int tid = h.fc == 0x0040 ? 16 : h.tid;
            if (std::find(k.held.begin(), k.held.end(), tid) == k.held.end()) continue;
            held.push_back(&p);
            bytes[tid] += p.node.txRecord.headerLength + p.node.txRecord.payloadLength;
        }
        ASSERT_EQ(send(sent), STATUS_SUCCESS);
        settle(100000);
        ASSERT_EQ(post(MMAC_EV_QUEUES_STATS), STATUS_SUCCESS);
        ASSERT_EQ(indicatedStatistics().size(), 1u);
        const MTX_QUEUE_STATISTICS& s = indicatedStatistics()[0];
        ULONG queued = s.mgmtPackets, scheduled = 0;
        for (ULONG n : s.packets) queued += n;
        for (txf::Packet* p : held) {
            EXPECT_TRUE(completions(*p).empty());
            scheduled += std::count_if(lists().begin(), lists().end(), [p](const txf::FragmentList& l) {
                return l.fragments[0].descriptor.node == &p->node;
            });
        }
        // Each held packet is queued or with the adapter; every other one completed.
        EXPECT_EQ(queued + scheduled, held.size());
        EXPECT_GT(queued, 0u);
        for (int t = 0; t < 8; ++t) EXPECT_EQ(s.bytes[t], bytes[t]) << t;
        EXPECT_EQ(s.mgmtBytes, bytes[16]);
        for (int t = 0; t < 8; ++t) {
            if (std::find(k.held.begin(), k.held.end(), t) == k.held.end()) {
                EXPECT_EQ(s.packets[t], 0u) << t;
            }
        }
        for (txf::Packet* p : sent) {
            if (std::find(held.begin(), held.end(), p) == held.end()) {
                EXPECT_EQ(completions(*p).size(), 1u);
            }
        }
        // The adapter gives the held frames back to the flush.
        device().set_queue_stuck(-1);
        ASSERT_EQ(set(OID_ZWLAN_TX_FLUSH, nullptr, 0), STATUS_SUCCESS);
        settle(200000);
        for (txf::Packet* p : held) EXPECT_EQ(completions(*p).size(), 1u);
        stop();
    }
}

namespace {

constexpr std::array<uint8_t, 6> kClient{0x02, 0xC1, 0x1E, 0x00, 0x00, 0x05};

class DrainTest : public TxTest {
protected:
    // A PAN client as the soft access point's connection manager leaves it:
    // its record (key type 1) and its station in the firmware.
    static NTSTATUS AddClient(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
        DrainTest* self = *static_cast<DrainTest**>(e->payload);
        return panclient::add(self->fp(), self->mib(), flow, kClient, &self->client_);
    }
    UCHAR add_client() {
        fpRegisterEvent(fp(), MMAC_EV_ADD_CLIENT, 1, AddClient);
        DrainTest* self = this;
        EXPECT_EQ(post(MMAC_EV_ADD_CLIENT, &self, sizeof self), STATUS_SUCCESS);
        settle();
        const UCHAR index = client_.stationId;
        EXPECT_TRUE(device().firmware().stations.contains(index));
        return index;
    }
    NTSTATUS drain(const void* address, ULONG length, ULONG* needed = nullptr) {
        return set(OID_ZWLAN_TX_DRAIN_FLOW_START, address, length, needed);
    }
    ADD_STA_CMD client_{};
};

}  // namespace

TEST_F(DrainTest, RequestsAndUnknownClients) {
    associate();
    ULONG needed = 0;
    EXPECT_EQ(drain(kClient.data(), 5, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 6u);
    UCHAR address[6];
    ULONG done = 0;
    EXPECT_EQ(mmacAlMpQueryInformation(fp(), OID_ZWLAN_TX_DRAIN_FLOW_START, address, sizeof address, &done, &needed),
              kUnsuccessful);
    // No PAN client of the address: the AP (a station of the station port) is none.
    EXPECT_EQ(drain(kClient.data(), 6), kUnsuccessful);
    EXPECT_EQ(drain(txf::kBssid.data(), 6), kUnsuccessful);
    EXPECT_TRUE(indicated(MSCD_STATUS_PAN_DRAINED).empty());
}

// Nothing left with the adapter: the client is drained at once. Frames still
// scheduled: the firmware is told to drain the station (when the radio is on).
TEST_F(DrainTest, AClientWithNothingScheduledIsDrainedAtOnce) {
    associate();
    const UCHAR index = add_client();
    set_ordinal(MIB_ORD_PAN_PS_STA_MASK, 1u << index | 0x80000000u);
    device().clear_logs();
    ASSERT_EQ(drain(kClient.data(), 6), STATUS_SUCCESS);
    const auto drained = indicated(MSCD_STATUS_PAN_DRAINED);
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].bytes, std::vector<UCHAR>(kClient.begin(), kClient.end()));
    EXPECT_EQ(ordinal(MIB_ORD_PAN_PS_STA_MASK), 0x80000000u);
    EXPECT_EQ(mmacPanClientWords(fields_of(mib(), kClient, 1).main)->drainInProgress, 1);
    EXPECT_EQ(count(HC_ADD_STA), 0u);
}

TEST_F(DrainTest, AClientWithFramesScheduledIsDrainedByTheFirmware) {
    associate();
    const UCHAR index = add_client();
    StationFields f = fields_of(mib(), kClient, 1);
    ASSERT_NE(f.tx, nullptr);
    f.tx->tid[2].totalPackets = 2;  // two with the adapter, none queued
    for (bool radioOff : {true, false}) {
        SCOPED_TRACE(radioOff);
        set_ordinal(MIB_ORD_RADIO_OFF, radioOff ? 1 : 0);
        device().clear_logs();
        ASSERT_EQ(drain(kClient.data(), 6), STATUS_SUCCESS);
        settle();
        EXPECT_TRUE(indicated(MSCD_STATUS_PAN_DRAINED).empty());
        const auto adds = commands(HC_ADD_STA);
        ASSERT_EQ(adds.size(), radioOff ? 0u : 1u);
        if (radioOff) continue;
        ADD_STA_CMD sent{};
        ASSERT_GE(adds[0]->payload.size(), 12u);
        std::memcpy(&sent, adds[0]->payload.data(), std::min(sizeof sent, adds[0]->payload.size()));
        EXPECT_EQ(sent.mode, ADD_STA_MODE_MODIFY);
        EXPECT_EQ(sent.stationId, index);
        // The firmware's station keeps its flags and drains.
        const auto& s = device().firmware().stations.at(index);
        EXPECT_EQ(s.station_flags, STA_FLG_PAN | STA_FLG_POWER_SAVE | STA_FLG_DRAIN);
    }
    f.tx->tid[2].totalPackets = 0;
}

// The client's last frame with the adapter is released: its TIM bit goes
// (the soft access point hears it has nothing buffered) and the drain that
// waited for it completes with the client's address.
TEST_F(DrainTest, TheLastReleasedFrameEndsTheTimBitAndTheDrain) {
    associate();
    const UCHAR index = add_client();
    StationFields f = fields_of(mib(), kClient, 1);
    ASSERT_NE(f.tx, nullptr);
    f.tx->tid[2].totalPackets = 1;
    set_ordinal(MIB_ORD_RADIO_OFF, 1);  // the firmware is not asked to drain
    ASSERT_EQ(drain(kClient.data(), 6), STATUS_SUCCESS);
    EXPECT_TRUE(indicated(MSCD_STATUS_PAN_DRAINED).empty());
    set_ordinal(MIB_ORD_PAN_TIM_STA_MASK, 1u << index | 0x4000u);
    txf::Header h = txf::qos(2);
    h.fc = 0x0288;  // from the soft access point
    h.a1 = kClient;
    auto& p = packet(h, 20);
    p.node.txRecord.panFrame = 1;
    p.node.txRecord.stationStamp = f.tx->stationStamp;
    HTX_NODE* node = &p.node;
    ASSERT_EQ(post(MMAC_EV_PACKET_RELEASE, &node, sizeof node), STATUS_SUCCESS);
    EXPECT_EQ(f.tx->tid[2].totalPackets, 0u);
    EXPECT_EQ(ordinal(MIB_ORD_PAN_TIM_STA_MASK), 0x4000u);
    EXPECT_EQ(indicated(MSCD_STATUS_PAN_NOTHING_BUFFERED).size(), 1u);
    const auto drained = indicated(MSCD_STATUS_PAN_DRAINED);
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].bytes, std::vector<UCHAR>(kClient.begin(), kClient.end()));
    set_ordinal(MIB_ORD_RADIO_OFF, 0);
}

namespace {

// A data frame to an IBSS peer as the upper MAC hands it down.
class IbssTxTest : public IbssTest {
protected:
    void SetUp() override {
        IbssTest::SetUp();
        start(dev::Family::VLN84, {{"RecommendedAtimWindow", 10}});
        setup();
        start_ibss();
        ASSERT_EQ(peer_beacon(kPeerA, defaultElements()), STATUS_SUCCESS);
        const auto adds = commands(HC_ADD_STA);
        ASSERT_FALSE(adds.empty());
        peer_ = adds.back()->payload[12];
        // The firmware finds every peer awake: their frames are served.
        device().who_is_awake(0xFFFFFFFF);
        settle();
        hmacup::sendCompletions.clear();
    }
    // Sent to peer A and completed by the adapter.
    void send_to_peer() {
        txf::Header h;
        h.fc = 0x0008;
        h.a1 = kPeerA;
        h.a3 = kBssid;
        packets_.emplace_back(std::make_unique<txf::Packet>(h, 40));
        PACKET_QUEUE q{};
        packetQueueInit(&q);
        packetQueueAppend(&q, reinterpret_cast<PACKET_NODE*>(&packets_.back()->node));
        ASSERT_EQ(mmacAlMpSendPackets(fp(), &q, 1), STATUS_SUCCESS);
        settle(20000);
        ASSERT_EQ(hmacup::sendCompletions.size(), packets_.size());
    }
    ULONG bit() const { return 1u << peer_; }
    UCHAR peer_ = 0;
    std::vector<std::unique_ptr<txf::Packet>> packets_;
};

}  // namespace

// After its frame, an idle peer is taken as dozing again: its awake bit goes
// and the ATIM map is sent anew; the firmware's station is put back to sleep
// when the frame failed.
TEST_F(IbssTxTest, ACompletedFrameLetsAnIdlePeerDozeAgain) {
    struct Case {
        uint32_t txStatus;
        bool sleepCommand;
    } cases[] = {{1, false}, {0x83, true}, {0x88, true}, {0x8E, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.txStatus);
        device().push_tx_status(k.txStatus);
        device().clear_logs();
        send_to_peer();
        EXPECT_EQ(ordinal(MIB_ORD_IBSS_AWAKE_STA_MASK) & bit(), 0u);
        // The map with the peer (the send), then without it (the completion).
        const auto atims = commands(HC_ATIM);
        ASSERT_EQ(atims.size(), 2u);
        EXPECT_EQ(atims[0]->payload, (std::vector<uint8_t>{1, 0, 0, 0, peer_}));
        EXPECT_EQ(atims[1]->payload, (std::vector<uint8_t>{0, 0, 0, 0}));
        const auto adds = commands(HC_ADD_STA);
        ASSERT_EQ(adds.size(), k.sleepCommand ? 1u : 0u);
        if (!k.sleepCommand) continue;
        ADD_STA_CMD sent{};
        std::memcpy(&sent, adds[0]->payload.data(), std::min(sizeof sent, adds[0]->payload.size()));
        EXPECT_EQ(sent.mode, ADD_STA_MODE_MODIFY);
        EXPECT_EQ(sent.stationId, peer_);
        EXPECT_EQ(device().firmware().stations.at(peer_).station_flags & STA_FLG_POWER_SAVE, 0u);
    }
}

// A peer with frames queued, a power-save mode, or more than three ATIM
// generations unanswered stays awake; the awake notification answers them.
TEST_F(IbssTxTest, PeersThatStayAwakeAndTheAwakeNotification) {
    StationFields f = fields_of(mib(), kPeerA, 0);
    ASSERT_NE(f.tx, nullptr);
    f.tx->tid[9].queue.count = 1;  // a count only: no scheduler serves TID 9
    send_to_peer();
    EXPECT_NE(ordinal(MIB_ORD_IBSS_AWAKE_STA_MASK) & bit(), 0u);
    f.tx->tid[9].queue.count = 0;
    set_ordinal(MIB_ORD_PS_MODE, 1);
    send_to_peer();
    EXPECT_NE(ordinal(MIB_ORD_IBSS_AWAKE_STA_MASK) & bit(), 0u);
    set_ordinal(MIB_ORD_PS_MODE, 0);
    f.tx->atimGenerations[0] = 4;
    send_to_peer();
    EXPECT_NE(ordinal(MIB_ORD_IBSS_AWAKE_STA_MASK) & bit(), 0u);

    // The firmware's notification: the generations answered, the idle peer's bit cleared.
    device().clear_logs();
    device().who_is_awake(1);
    settle();
    EXPECT_EQ(f.tx->atimGenerations[1], 4u);
    EXPECT_EQ(ordinal(MIB_ORD_IBSS_AWAKE_STA_MASK) & bit(), 0u);
    EXPECT_EQ(commands(HC_ATIM).size(), 1u);
    // Nothing to clear: no ATIM map.
    device().clear_logs();
    device().who_is_awake(2);
    settle();
    EXPECT_TRUE(commands(HC_ATIM).empty());
    // All peers taken as awake: nothing is cleared.
    set_ordinal(MIB_ORD_IBSS_AWAKE_STA_MASK, 0xFFFFFFFF);
    device().who_is_awake(3);
    settle();
    EXPECT_EQ(ordinal(MIB_ORD_IBSS_AWAKE_STA_MASK), 0xFFFFFFFFu);
}

// The association information: the receive and the transmit service each
// fill their counters of the same entry in one request.
TEST_F(TxTest, AssociationInformationCarriesTheTransmitCounters) {
    associate();
    auto& a = packet(Header{}, 30);
    auto& b = packet(qos(5), 30);
    ASSERT_EQ(send({&a, &b}), STATUS_SUCCESS);
    settle();
    device().set_silent(txf::kBssid);
    auto& lost = packet(Header{}, 30);
    ASSERT_EQ(send_one(lost), STATUS_SUCCESS);
    settle(40000);  // its retries walk down the station's rate table
    device().set_silent(txf::kBssid, false);
    ASSERT_EQ(completions(lost), std::vector<ULONG>{static_cast<ULONG>(kUnsuccessful)});

    ICNCT_ASSOC_INFO entry;
    std::memset(&entry, 0xEE, sizeof entry);
    ULONG done = 7, needed = 7;
    ASSERT_EQ(mmacAlMpQueryInformation(fp(), OID_ZWLAN_DOT11_ENUM_ASSOC_INFO, &entry, sizeof entry, &done, &needed),
              STATUS_SUCCESS);
    EXPECT_EQ(entry.txSuccesses, 2u);
    EXPECT_EQ(entry.txFailures, 1u);
    EXPECT_EQ(entry.rxSuccesses, 0u);  // written by the receive service: nothing received
    EXPECT_EQ(entry.rxFailures, 0u);
    EXPECT_EQ(entry.peer[0], 0xEE);  // the upper MAC's part stays as it was
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(mmacAlMpQueryInformation(fp(), OID_ZWLAN_DOT11_ENUM_ASSOC_INFO, &entry, sizeof entry - 1, &done,
                                       &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, sizeof entry);
    // A statistics reset starts the counters again.
    ASSERT_EQ(post(MMAC_EV_DOT11_STATISTICS_RESET), STATUS_SUCCESS);
    ASSERT_EQ(mmacAlMpQueryInformation(fp(), OID_ZWLAN_DOT11_ENUM_ASSOC_INFO, &entry, sizeof entry, &done, &needed),
              STATUS_SUCCESS);
    EXPECT_EQ(entry.txSuccesses, 0u);
    EXPECT_EQ(entry.txFailures, 0u);
}

// Packets waiting in a TID queue: the view shows their count, not the queue's links.
TEST_F(TxTest, TheViewOfAStationWithPacketsQueued) {
    associate();
    open_diagnostics();
    device().set_queue_stuck(static_cast<int>(mTxUtilGetAcQueue(mib(), 2)));
    std::vector<txf::Packet*> sent;
    for (int i = 0; i < 40; ++i) sent.push_back(&packet(qos(5), 60));
    ASSERT_EQ(send(sent), STATUS_SUCCESS);
    settle(20000);
    const StationFields ap = fields_of(mib(), txf::kBssid, 0);
    ASSERT_NE(ap.tx, nullptr);
    const TID_CONTEXT& live = ap.tx->tid[5];
    ASSERT_GT(live.queue.count, 0u);
    ASSERT_NE(live.queue.head, nullptr);

    ULONG done = 0, needed = 0;
    EXPECT_EQ(mmacAlMpQueryInformation(fp(), OID_SV_STA_TBL_FLD_TX, nullptr, 0, &done, &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    std::vector<UCHAR> view(needed, 0);
    ASSERT_EQ(mmacAlMpQueryInformation(fp(), OID_SV_STA_TBL_FLD_TX, view.data(), needed, &done, &needed),
              STATUS_SUCCESS);
    ULONG stations = 0;
    std::memcpy(&stations, view.data(), sizeof stations);
    bool found = false;
    for (ULONG n = 0; n < stations; ++n) {
        TID_CONTEXT t;
        std::memcpy(&t, view.data() + sizeof(ULONG) + n * MMAC_STA_TX_FIELD_BYTES + 5 * sizeof(TID_CONTEXT),
                    sizeof t);
        if (std::memcmp(t.address, txf::kBssid.data(), 6) != 0) continue;
        found = true;
        EXPECT_EQ(t.queue.count, live.queue.count);
        EXPECT_EQ(t.totalPackets, live.totalPackets);
        EXPECT_EQ(t.totalBytes, live.totalBytes);
        EXPECT_EQ(t.queue.head, nullptr);
        EXPECT_EQ(t.queue.tail, nullptr);
    }
    EXPECT_TRUE(found);
    device().set_queue_stuck(-1);
    ASSERT_EQ(set(OID_ZWLAN_TX_FLUSH, nullptr, 0), STATUS_SUCCESS);
    settle(200000);
    for (txf::Packet* p : sent) EXPECT_EQ(completions(*p).size(), 1u);
}
