// Block-ack agreements where the driver is the originator, on the simulated
// adapter: the TID context's machine (state, event -> next state, statuses,
// resources, timers) and the agreement's block-ack scheduler (its
// aggregation queue, the frames it commits, and their completion from the
// adapter's responses and its compressed block-ack notifications, built here);
// then on the air with an HT access point as the recipient.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "air/accesspoint.h"
#include "air/medium.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"
#include "support/tx_fixture.h"

namespace {

constexpr ULONG kUnsuccessful = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
constexpr uint8_t kNtfyBaSsn = 0xC5;
constexpr uint8_t kHcAddSta = 0x18;

std::vector<MSCD_BA_STATUS>& baStatuses() {
    static std::vector<MSCD_BA_STATUS> v;
    return v;
}
NTSTATUS RecordBaStatus(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload != nullptr && e->length >= sizeof(MSCD_BA_STATUS))
        baStatuses().push_back(*static_cast<MSCD_BA_STATUS*>(e->payload));
    return STATUS_SUCCESS;
}
std::vector<MTX_SEND_BAR>& sendBars() {
    static std::vector<MTX_SEND_BAR> v;
    return v;
}
NTSTATUS RecordSendBar(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload != nullptr && e->length >= sizeof(MTX_SEND_BAR))
        sendBars().push_back(*static_cast<MTX_SEND_BAR*>(e->payload));
    return STATUS_SUCCESS;
}

struct Oid {
    ULONG done = 0, needed = 0;
    OID_REQUEST_BLOCK b{};
    Oid(void* buffer, ULONG length) {
        b.buffer = buffer;
        b.length = length;
        b.bytesDone = &done;
        b.bytesNeeded = &needed;
        b.requestType = ZELVO_DEC_SET;
    }
};

}  // namespace

class BlockAckTest : public TxTest {
public:  // the machine table's rows drive it from outside
    void open(dev::Family f = dev::Family::VLN84, const std::vector<std::pair<const char*, uint32_t>>& reg = {}) {
        stop();
        associate(f, reg);
        device().set_withhold_ba_notifications(true);  // the test plays the block-ack notifications
        hmacup::statuses.clear();
        baStatuses().clear();
        sendBars().clear();
        // Beside the transmit service (its index runs first; it handles neither event).
        fpRegisterEvent(fp(), MMAC_EV_BA_STATUS, tx()->header.serviceIndex, RecordBaStatus);
    }
    MMAC_SCHEDULER_CONTEXT* sched() {
        return reinterpret_cast<MMAC_SCHEDULER_CONTEXT*>(fpGetServiceByName(fp(), MSCD_SERVICE_NAME));
    }
    TID_CONTEXT* t(ULONG tid = 0) { return tid_context(txf::kBssid, tid); }
    ULONG state(ULONG tid = 0) { return t(tid)->current->stateId; }
    SCHED_ACK_SCHEDULER* ack(ULONG tid = 0) {
        return t(tid)->resources != nullptr ? &t(tid)->resources->ackScheduler : nullptr;
    }
    NTSTATUS addba(ULONG tid = 0) {
        MSCD_ADDBA_REQUEST q{};
        q.parameterSet = static_cast<USHORT>(tid << 2);
        std::memcpy(q.address, txf::kBssid.data(), 6);
        return post(MMAC_EV_HT_ADDBA, &q, sizeof q);
    }
    // The peer's answer with the dialog token of the last request.
    NTSTATUS respond(USHORT status, USHORT buffer = 64, USHORT timeout = 0, ULONG tid = 0, int token = -1) {
        MSCD_ADDBA_RESPONSE r{};
        r.status = status;
        r.parameterSet = static_cast<USHORT>(buffer << 6 | tid << 2 | 0x2);
        r.timeout = timeout;
        r.dialogToken = static_cast<UCHAR>(token >= 0 ? token : t(tid)->dialogToken);
        std::memcpy(r.address, txf::kBssid.data(), 6);
        Oid o(&r, sizeof r);
        return post(MMAC_EV_ADDBA_RESP, &o.b, sizeof o.b);
    }
    NTSTATUS peer_delba(ULONG tid = 0) {
        MSCD_DELBA_RECORD d{};
        d.parameterSet = static_cast<USHORT>(tid << 12);
        std::memcpy(d.address, txf::kBssid.data(), 6);
        Oid o(&d, sizeof d);
        return post(MMAC_EV_RECIPIENT_DELBA_RECEIVED, &o.b, sizeof o.b);
    }
    NTSTATUS our_delba(ULONG tid = 0) {
        MSCD_DELBA_RECORD d{};
        d.parameterSet = static_cast<USHORT>(tid << 12 | MSCD_DELBA_INITIATOR);
        std::memcpy(d.address, txf::kBssid.data(), 6);
        return post(MMAC_EV_INITIATOR_DELBA_REQ, &d, sizeof d);
    }
    // An agreement of TID 0 in effect.
    void establish(USHORT timeout = 0) {
        ASSERT_EQ(addba(), STATUS_SUCCESS);
        ASSERT_EQ(state(), TID_STATE_ADDBA_REQUESTED);
        ASSERT_EQ(respond(0, 64, timeout), STATUS_SUCCESS);
        ASSERT_EQ(state(), TID_STATE_HT_BACK);
        baStatuses().clear();
        hmacup::statuses.clear();
        device().clear_logs();
        settle();
    }
    std::vector<ULONG> statuses() const {
        std::vector<ULONG> v;
        for (const auto& b : baStatuses()) v.push_back(b.status);
        return v;
    }
    std::vector<MSCD_DELBA_INDICATION> delbas() const {
        std::vector<MSCD_DELBA_INDICATION> v;
        for (const auto& s : indicated(MSCD_STATUS_DELBA)) {
            MSCD_DELBA_INDICATION d{};
            if (s.bytes.size() >= sizeof d) std::memcpy(&d, s.bytes.data(), sizeof d);
            v.push_back(d);
        }
        return v;
    }
    std::vector<MSCD_ADDBA_SEND_INDICATION> requests() const {
        std::vector<MSCD_ADDBA_SEND_INDICATION> v;
        for (const auto& s : indicated(MSCD_STATUS_ADDBA_SEND)) {
            MSCD_ADDBA_SEND_INDICATION a{};
            EXPECT_EQ(s.bytes.size(), MSCD_ADDBA_SEND_BYTES);
            std::memcpy(&a, s.bytes.data(), std::min<size_t>(sizeof a, s.bytes.size()));
            v.push_back(a);
        }
        return v;
    }
    // The frames the adapter fetched from a queue.
    std::vector<dev::Adapter::Frame> fetched(uint8_t queue) {
        std::vector<dev::Adapter::Frame> v;
        for (const auto& f : device().frame_log())
            if (f.queue == queue) v.push_back(f);
        return v;
    }
    static USHORT seq(const dev::Adapter::Frame& f) {
        return f.frame.size() >= 24 ? static_cast<USHORT>(f.frame[22] | f.frame[23] << 8) : 0xFFFF;
    }
    // The firmware's compressed block-ack notification for TID 0.
    void notify_ba(USHORT startingSequenceControl, uint64_t bitmap, USHORT ssn) {
        SCHED_ACK_BA_NOTIFICATION n{};
        std::memcpy(n.address, txf::kBssid.data(), 6);
        n.stationIndex = t()->stationIndex;
        n.tid = 0;
        n.startingSequenceControl = startingSequenceControl;
        std::memcpy(n.bitmap, &bitmap, 8);
        n.queue = ack()->hwQueue;
        n.ssn = ssn;
        std::vector<uint8_t> bytes(sizeof n);
        std::memcpy(bytes.data(), &n, sizeof n);
        device().notify(kNtfyBaSsn, bytes);
        settle();
    }
    std::vector<txf::Packet*> send_tid0(size_t n) {
        std::vector<txf::Packet*> v;
        for (size_t i = 0; i < n; ++i) v.push_back(&packet(txf::qos(0), 40 + static_cast<ULONG>(i)));
        EXPECT_EQ(send(v), STATUS_SUCCESS);
        settle();
        return v;
    }
};

// LEGACY: a request with nothing outstanding goes out at once (parameter
// set with the immediate policy and the TID, the next sequence control, the
// peer, a new dialog token), holds resources and arms the request timer;
// the peer's refusal gives status 4, the resources back and the queued
// packets to their access category.
TEST_F(BlockAckTest, ARequestThenARefusal) {
    open();
    t()->nextSequenceControl = 0x120;
    ASSERT_EQ(addba(), STATUS_SUCCESS);
    EXPECT_EQ(state(), TID_STATE_ADDBA_REQUESTED);
    EXPECT_EQ(sched()->activeAgreements, 1u);
    ASSERT_NE(t()->resources, nullptr);
    EXPECT_EQ(t()->resources, &sched()->resources[0]);
    EXPECT_EQ(t()->resources->addbaRequest.armed, 1u);
    EXPECT_EQ(t()->resources->addbaRequest.timeoutMs, 1024);
    const auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].parameterSet, 0x2);
    EXPECT_EQ(r[0].sequenceControl, 0x120);
    EXPECT_EQ(std::memcmp(r[0].address, txf::kBssid.data(), 6), 0);
    EXPECT_EQ(r[0].dialogToken, 1);
    // A second request for the TID is a duplicate.
    EXPECT_EQ(addba(), STATUS_UNSUCCESSFUL);
    // While the request is out a packet waits in its TID context.
    txf::Packet& p = packet(txf::qos(0), 60);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    settle();
    EXPECT_TRUE(fetched(1).empty());
    EXPECT_EQ(respond(37), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(state(), TID_STATE_LEGACY);
    EXPECT_EQ(statuses(), (std::vector<ULONG>{4}));
    EXPECT_EQ(t()->resources, nullptr);
    EXPECT_EQ(sched()->freeResources, &sched()->resources[0]);
    EXPECT_EQ(sched()->activeAgreements, 0u);
    EXPECT_TRUE(delbas().empty());
    EXPECT_EQ(fetched(1).size(), 1u);
    EXPECT_EQ(completions(p), (std::vector<ULONG>{0}));
}

// The machine's rows, each from a fresh agreement of TID 0: the state it
// reaches, the block-ack statuses posted, the DELBA indicated {reason,
// established, local}, whether resources are still held.
TEST_F(BlockAckTest, TheMachineTable) {
    struct Delba {
        USHORT reason;
        ULONG established, local;
    };
    struct Row {
        const char* name;
        void (*steps)(BlockAckTest&);
        ULONG state;
        std::vector<ULONG> statuses;
        std::vector<Delba> delbas;
        bool resources;
        NTSTATUS last;
    };
    static NTSTATUS result;
    const Row rows[] = {
        {"requested, our DELBA: no agreement was in effect",
         [](BlockAckTest& x) {
             x.addba();
             result = x.our_delba();
             EXPECT_EQ(x.t()->resources, nullptr);
         },
         TID_STATE_LEGACY, {2}, {{37, 0, 1}}, false, STATUS_SUCCESS},
        {"requested, a response with another dialog token",
         [](BlockAckTest& x) {
             x.addba();
             result = x.respond(0, 64, 0, 0, x.t()->dialogToken + 1);
         },
         TID_STATE_ADDBA_REQUESTED, {}, {}, true, STATUS_WLAN_EVENT_IGNORED},
        {"requested, the peer's DELBA changes nothing",
         [](BlockAckTest& x) {
             x.addba();
             result = x.peer_delba();
         },
         TID_STATE_ADDBA_REQUESTED, {}, {}, true, STATUS_SUCCESS},
        {"requested, accepted",
         [](BlockAckTest& x) {
             x.addba();
             result = x.respond(0);
         },
         TID_STATE_HT_BACK, {5}, {}, true, STATUS_SUCCESS},
        {"in effect, our DELBA with nothing outstanding",
         [](BlockAckTest& x) {
             x.addba();
             x.respond(0);
             result = x.our_delba();
         },
         TID_STATE_LEGACY, {5, 2}, {{37, 1, 1}}, false, STATUS_SUCCESS},
        {"in effect, the peer's DELBA with nothing outstanding",
         [](BlockAckTest& x) {
             x.addba();
             x.respond(0);
             result = x.peer_delba();
         },
         TID_STATE_LEGACY, {5, 3}, {{0, 1, 0}}, false, STATUS_SUCCESS},
        {"in effect, a late response",
         [](BlockAckTest& x) {
             x.addba();
             x.respond(0);
             result = x.respond(0);
         },
         TID_STATE_HT_BACK, {5}, {}, true, STATUS_WLAN_EVENT_IGNORED},
        {"in effect, a second request",
         [](BlockAckTest& x) {
             x.addba();
             x.respond(0);
             result = x.addba();
         },
         TID_STATE_HT_BACK, {5}, {}, true, STATUS_UNSUCCESSFUL},
        {"legacy, a DELBA of either side changes nothing",
         [](BlockAckTest& x) {
             x.our_delba();
             result = x.peer_delba();
         },
         TID_STATE_LEGACY, {}, {}, false, STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        open();
        result = STATUS_PENDING;
        row.steps(*this);
        settle();
        EXPECT_EQ(result, row.last);
        EXPECT_EQ(state(), row.state);
        EXPECT_EQ(statuses(), row.statuses);
        const auto d = delbas();
        ASSERT_EQ(d.size(), row.delbas.size());
        for (size_t i = 0; i < d.size(); ++i) {
            EXPECT_EQ(d[i].parameterSet, MSCD_DELBA_INITIATOR);
            EXPECT_EQ(d[i].reason, row.delbas[i].reason);
            EXPECT_EQ(d[i].established, row.delbas[i].established);
            EXPECT_EQ(d[i].local, row.delbas[i].local);
        }
        EXPECT_EQ(t()->resources != nullptr, row.resources);
        // The count follows the agreements: never below 0.
        EXPECT_EQ(sched()->activeAgreements, row.resources ? 1u : 0u);
        if (!row.resources) {
            EXPECT_EQ(sched()->freeResources, &sched()->resources[0]);
        }
    }
}

// The timers: the request timer ends an unanswered request after
// "dot11ADDBAFailureTimeout" (1024 ms by default, and also when it is 0,
// which would leave the request waiting for good); an agreement's
// inactivity timer (the response's timeout) ends it when nothing comes, a
// timeout of 0 arms none.
TEST_F(BlockAckTest, TheAgreementTimers) {
    for (ULONG configured : {1024u, 0u, 300u}) {
        SCOPED_TRACE(configured);
        open(dev::Family::VLN84, {{"dot11ADDBAFailureTimeout", configured}});
        const ULONG expected = configured == 0 ? 1024 : configured;
        ASSERT_EQ(addba(), STATUS_SUCCESS);
        settle((expected - 1) * 1000ull);
        EXPECT_EQ(state(), TID_STATE_ADDBA_REQUESTED);
        settle(2000);
        EXPECT_EQ(state(), TID_STATE_LEGACY);
        EXPECT_EQ(statuses(), (std::vector<ULONG>{4}));
        const auto d = delbas();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].reason, 39);
        EXPECT_EQ(d[0].established, 0u);
        EXPECT_EQ(d[0].local, 1u);
        EXPECT_EQ(sched()->activeAgreements, 0u);
    }

    open();
    establish(0);
    EXPECT_EQ(t()->resources->inactivity.armed, 0u);
    EXPECT_EQ(t()->resources->addbaRequest.armed, 0u);
    settle(5000000);
    EXPECT_EQ(state(), TID_STATE_HT_BACK);

    open();
    establish(100);
    EXPECT_EQ(t()->resources->inactivity.armed, 1u);
    settle(60000);
    // Traffic: the firmware's window moves restart the timer.
    send_tid0(1);
    settle(80000);
    EXPECT_EQ(state(), TID_STATE_HT_BACK);
    settle(30000);
    EXPECT_EQ(state(), TID_STATE_LEGACY);
    EXPECT_EQ(statuses(), (std::vector<ULONG>{4}));
    const auto d = delbas();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].reason, 39);
    EXPECT_EQ(d[0].established, 1u);
    EXPECT_EQ(d[0].local, 1u);
}

// A request while a packet of the TID is in the hardware waits (ADDBA_WFP);
// new packets wait without being scheduled; the release of the last
// outstanding one sends the request.
TEST_F(BlockAckTest, ARequestWaitsForTheOutstandingPackets) {
    open();
    device().set_queue_stuck(1);
    txf::Packet& first = packet(txf::qos(0), 50);
    ASSERT_EQ(send_one(first), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(addba(), STATUS_SUCCESS);
    EXPECT_EQ(state(), TID_STATE_ADDBA_WFP);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(t()->resources->addbaRequest.armed, 0u);
    txf::Packet& second = packet(txf::qos(0), 51);
    ASSERT_EQ(send_one(second), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(mmacTidContextGetQueuedPacketCount(t()), 1u);
    device().release_queue();
    settle();
    EXPECT_EQ(completions(first), (std::vector<ULONG>{0}));
    EXPECT_EQ(state(), TID_STATE_ADDBA_REQUESTED);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(fetched(1).size(), 1u);  // the second packet still waits
    EXPECT_TRUE(completions(second).empty());
    // Our DELBA before the answer: no agreement was ever in effect.
    ASSERT_EQ(our_delba(), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(state(), TID_STATE_LEGACY);
    EXPECT_EQ(completions(second), (std::vector<ULONG>{0}));
}

// In effect: the queue is configured as the agreement's aggregation queue
// (queue 10 + i, 7 + i on TVK); each packet is committed there with its
// sequence number, TX flags 0x80000 and (its header padded) 0x100000; a
// single frame's response completes it and moves the window.
TEST_F(BlockAckTest, FramesGoThroughTheAggregationQueue) {
    for (dev::Family family : {dev::Family::VLN84, dev::Family::LNQ, dev::Family::TVK}) {
        SCOPED_TRACE(static_cast<int>(family));
        open(family);
        t()->nextSequenceControl = 0x350;
        establish();
        SCHED_ACK_SCHEDULER* a = ack();
        ASSERT_NE(a, nullptr);
        const uint8_t queue = family == dev::Family::TVK ? 7 : 10;
        EXPECT_EQ(a->hwQueue, queue);
        EXPECT_EQ(a->active, 1u);
        EXPECT_EQ(a->windowStart, 0x340);
        EXPECT_TRUE(device().queue_served(queue));
        auto p = send_tid0(1);
        const auto f = fetched(queue);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(seq(f[0]), 0x350);
        ASSERT_TRUE(f[0].tx.has_value());
        EXPECT_NE(f[0].tx->tx_flags & TX_FLAG_BA_SESSION, 0u);
        EXPECT_NE(f[0].tx->tx_flags & TX_FLAG_HEADER_PADDED, 0u);
        EXPECT_EQ(completions(*p[0]), (std::vector<ULONG>{0}));
        EXPECT_EQ(a->frames.count, 0u);
        EXPECT_EQ(a->nextSequenceControl, 0x360);
        EXPECT_EQ(a->windowStart, 0x360);
        // Our DELBA: the queue is given back, the TID continues with the agreement's numbers.
        ASSERT_EQ(our_delba(), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(state(), TID_STATE_LEGACY);
        EXPECT_EQ(a->active, 0u);
        EXPECT_EQ(t()->nextSequenceControl, 0x360);
    }
}

// Several frames leave as one aggregate and wait for the block ack: the
// firmware's notification marks what the bitmap acknowledges and the SSN
// completes exactly the frames before it, in order, the release trigger on
// the last one only; sequence numbers wrap (0x0010 is after 0xFFF0).
TEST_F(BlockAckTest, TheFirmwaresBlockAckCompletesTheFramesBeforeItsSsn) {
    open();
    t()->nextSequenceControl = 0xFFE0;
    establish();
    auto p = send_tid0(4);  // 0xFFE0, 0xFFF0, 0x0000, 0x0010
    const auto f = fetched(10);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(seq(f[3]), 0x0010);
    EXPECT_EQ(ack()->frames.count, 4u);
    for (auto* x : p) EXPECT_TRUE(completions(*x).empty());
    // Acknowledged: 0xFFE0, 0xFFF0 and 0x0010, not 0x0000; the window moves to 0x0010.
    notify_ba(0xFFE0, 0b1011, 0x001);
    EXPECT_EQ(completions(*p[0]), (std::vector<ULONG>{0}));
    EXPECT_EQ(completions(*p[1]), (std::vector<ULONG>{0}));
    EXPECT_EQ(completions(*p[2]), (std::vector<ULONG>{kUnsuccessful}));
    EXPECT_TRUE(completions(*p[3]).empty());
    EXPECT_EQ(p[0]->node.txRecord.releaseTrigger, 0);
    EXPECT_EQ(p[1]->node.txRecord.releaseTrigger, 0);
    EXPECT_EQ(p[2]->node.txRecord.releaseTrigger, 1);
    EXPECT_EQ(ack()->frames.count, 1u);
    EXPECT_EQ(ack()->windowStart, 0x0010);
    EXPECT_EQ(p[3]->node.txRecord.baRetry[1], static_cast<ULONG>(SCHED_ACK_KIND_ACKED));
    notify_ba(0x0010, 0b1, 0x002);
    EXPECT_EQ(completions(*p[3]), (std::vector<ULONG>{0}));
    EXPECT_EQ(mmacTidContextGetTotalPacketCount(t()), 0u);
    // A notification shorter than its record is not read.
    std::vector<uint8_t> cut(sizeof(SCHED_ACK_BA_NOTIFICATION) - 2, 0);
    std::memcpy(cut.data(), txf::kBssid.data(), 6);
    device().notify(kNtfyBaSsn, cut);
    settle();
    EXPECT_EQ(ack()->windowStart, 0x0020);
}

// A block ack's bitmap reaches 64 numbers: a frame 64 or more after its
// start stays unacknowledged.
TEST_F(BlockAckTest, ABlockAckCoversSixtyFourNumbers) {
    open();
    establish();
    auto p = send_tid0(2);  // 0x000, 0x010
    ASSERT_EQ(ack()->frames.count, 2u);
    MSCD_BLOCK_ACK_FRAME ba{};
    ba.frameControl = 0x0094;
    std::memcpy(ba.receiver, kAddress.data(), 6);
    std::memcpy(ba.transmitter, txf::kBssid.data(), 6);
    ba.control = 0x0004;
    ba.startingSequenceControl = static_cast<USHORT>(0x010 - 64 * 16);  // frame 1 at 64, frame 0 at 63
    std::memset(ba.bitmap, 0xFF, sizeof ba.bitmap);
    ASSERT_EQ(post(MMAC_EV_BACK_RESPONSE, &ba, sizeof ba), STATUS_SUCCESS);
    EXPECT_EQ(p[0]->node.txRecord.baRetry[1], static_cast<ULONG>(SCHED_ACK_KIND_ACKED));
    EXPECT_NE(p[1]->node.txRecord.baRetry[1], static_cast<ULONG>(SCHED_ACK_KIND_ACKED));
    notify_ba(0x020, 0, 0x002);
    EXPECT_EQ(completions(*p[0]), (std::vector<ULONG>{0}));
    EXPECT_EQ(completions(*p[1]), (std::vector<ULONG>{kUnsuccessful}));
}

// A window full (251 frames listed or in the chain) takes nothing; the
// next pass with room takes the packet.
TEST_F(BlockAckTest, AFullWindowTakesNothing) {
    open();
    establish();
    SCHED_ACK_SCHEDULER* a = ack();
    a->inProcess = 251;  // as if the chain held them
    txf::Packet& p = packet(txf::qos(0), 40);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    settle();
    EXPECT_TRUE(fetched(10).empty());
    EXPECT_EQ(mmacTidContextGetQueuedPacketCount(t()), 1u);
    EXPECT_EQ(a->schedulingInProgress, 0);
    a->inProcess = 250;
    ASSERT_EQ(post(MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, &a, sizeof a), STATUS_SUCCESS);
    settle();
    a->inProcess = 0;
    EXPECT_EQ(fetched(10).size(), 1u);
    EXPECT_EQ(completions(p), (std::vector<ULONG>{0}));
}

// A single frame's status 0x86: the firmware dropped it: its packet fails
// once (not completed as sent) and the window moves to the response's SSN.
TEST_F(BlockAckTest, AFrameTheFirmwareDroppedFailsOnce) {
    open();
    establish();
    device().push_tx_status(0x86);
    auto p = send_tid0(1);
    EXPECT_EQ(completions(*p[0]), (std::vector<ULONG>{kUnsuccessful}));
    EXPECT_EQ(ack()->frames.count, 0u);
    EXPECT_EQ(ack()->windowStart, 0x010);
}

// Responses the scheduler cannot read for a frame (its status word beyond
// the bytes delivered, a status the device does not give): that frame
// fails once, nothing is read outside the response.
TEST_F(BlockAckTest, AnUnreadableResponseFailsItsFrameOnce) {
    open();
    establish();
    auto p = send_tid0(3);
    SCHED_ACK_SCHEDULER* a = ack();
    ASSERT_EQ(a->frames.count, 3u);
    auto descriptor = [&](ULONG i) {
        PACKET_NODE* n = a->frames.head;
        for (ULONG k = 0; k < i; ++k) n = n->next;
        return reinterpret_cast<MMAC_FRAG_DESC*>(reinterpret_cast<UCHAR*>(n) - offsetof(MMAC_FRAG_DESC, schedulerArea));
    };
    // A response of two frames whose second status word lies past its end.
    std::vector<uint8_t> bytes(sizeof(HOST_CMD_HDR) + 32 + 4 + 4, 0);
    auto* hdr = reinterpret_cast<HOST_CMD_HDR*>(bytes.data());
    hdr->id = 0x1C;
    bytes[sizeof(HOST_CMD_HDR)] = 2;
    MMAC_FRAG_DESC* d = descriptor(1);
    d->reportPosition = 1;
    CURRENT_FLOW* flow = cfConstruct(fp());
    ASSERT_NE(flow, nullptr);
    TFD_CMD_SLOT_WORDS slot{reinterpret_cast<ULONG_PTR>(d), flow, 0, 32 + 4};
    mmacSchedAckSchedulerSendCompleteCb(a, hdr, &slot);
    // The first frame's word says 0x04: no status the device gives.
    d = descriptor(0);
    d->reportPosition = 0;
    bytes[sizeof(HOST_CMD_HDR) + 32] = 0x04;
    slot = TFD_CMD_SLOT_WORDS{reinterpret_cast<ULONG_PTR>(d), flow, 0, 32 + 8};
    mmacSchedAckSchedulerSendCompleteCb(a, hdr, &slot);
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    settle();
    EXPECT_EQ(completions(*p[0]), (std::vector<ULONG>{kUnsuccessful}));
    EXPECT_EQ(completions(*p[1]), (std::vector<ULONG>{kUnsuccessful}));
    EXPECT_TRUE(completions(*p[2]).empty());
    EXPECT_EQ(a->frames.count, 1u);
}

// Teardowns with frames outstanding wait for them: our DELBA, then the
// peer's while we wait (RECIPIENT_DELBA_WFP); the last completion ends it
// with reason 0, local 0 and status 4.
TEST_F(BlockAckTest, TeardownsWaitForTheOutstandingFrames) {
    open();
    establish();
    auto p = send_tid0(2);
    ASSERT_EQ(ack()->frames.count, 2u);
    ASSERT_EQ(our_delba(), STATUS_SUCCESS);
    EXPECT_EQ(state(), TID_STATE_INITIATOR_DELBA_WFP);
    EXPECT_EQ(addba(), static_cast<NTSTATUS>(0xC0010002));
    ASSERT_EQ(peer_delba(), STATUS_SUCCESS);
    EXPECT_EQ(state(), TID_STATE_RECIPIENT_DELBA_WFP);
    EXPECT_TRUE(delbas().empty());
    notify_ba(0x000, 0b1, 0x001);
    EXPECT_EQ(state(), TID_STATE_RECIPIENT_DELBA_WFP);
    notify_ba(0x010, 0b1, 0x002);
    EXPECT_EQ(state(), TID_STATE_LEGACY);
    EXPECT_EQ(statuses(), (std::vector<ULONG>{4}));
    const auto d = delbas();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].reason, 0);
    EXPECT_EQ(d[0].established, 1u);
    EXPECT_EQ(d[0].local, 0u);
    EXPECT_EQ(completions(*p[0]), (std::vector<ULONG>{0}));
    EXPECT_EQ(completions(*p[1]), (std::vector<ULONG>{0}));
    EXPECT_EQ(sched()->activeAgreements, 0u);
    EXPECT_EQ(ack(), nullptr);
}

// A reset (its two events as the system service posts them): the listed
// frames complete at its start; at its end the agreement is set up in the
// firmware again (the TID enabled in the station entry, the aggregation
// queue configured) and a BlockAckReq is asked for that moves the peer's
// window to the restored sequence number, the next frame's (the transmit
// service starts it one number after the payload's).
TEST_F(BlockAckTest, AResetKeepsTheAgreement) {
    open();
    establish();
    auto p = send_tid0(2);
    ASSERT_EQ(ack()->frames.count, 2u);
    fpRegisterEvent(fp(), MMAC_EV_SEND_BAR, sched()->header.serviceIndex, RecordSendBar);
    device().clear_logs();
    ASSERT_EQ(post(MMAC_EV_RESET_INIT), STATUS_SUCCESS);
    EXPECT_EQ(completions(*p[0]).size(), 1u);
    EXPECT_EQ(completions(*p[1]).size(), 1u);
    EXPECT_EQ(ack()->frames.count, 0u);
    ASSERT_EQ(post(MMAC_EV_RESET_COMPLETE), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(state(), TID_STATE_HT_BACK);
    EXPECT_EQ(t()->nextSequenceControl, 0x020);
    EXPECT_EQ(ack()->nextSequenceControl, 0x020);
    EXPECT_EQ(ack()->windowStart, 0x010);
    ASSERT_EQ(sendBars().size(), 1u);
    EXPECT_EQ(sendBars()[0].tid, 0u);
    EXPECT_EQ(sendBars()[0].stationId, t()->stationIndex);
    EXPECT_EQ(std::memcmp(sendBars()[0].receiver, txf::kBssid.data(), 6), 0);
    EXPECT_EQ(sendBars()[0].sequenceControl + MTX_BAR_SEQUENCE_STEP, 0x020);
    // The station entry modified with the TID's transmission enabled.
    size_t enabling = 0;
    for (const auto* c : commands(kHcAddSta))
        if (c->payload.size() > 13 && c->payload[0] == 1 && c->payload[13] == 2) ++enabling;
    EXPECT_EQ(enabling, 1u);
    EXPECT_TRUE(device().queue_served(10));
}

// An inactive scheduler's deactivation changes nothing.
TEST_F(BlockAckTest, DeactivatingAnInactiveSchedulerChangesNothing) {
    open();
    SCHED_ACK_SCHEDULER* a = &sched()->resources[2].ackScheduler;
    ASSERT_EQ(a->active, 0u);
    EXPECT_EQ(a->hwQueue, 12);
    USHORT sc = 0x1234;
    device().clear_logs();
    EXPECT_EQ(mmacSchedAckSchedulerDeactivate(a, &sc), STATUS_SUCCESS);
    EXPECT_EQ(sc, 0x1234);
    EXPECT_EQ(a->active, 0u);
}

// The aggregation manager asked by the upper MAC while automatic aggregation
// is off: an agreement for TID 0 of the peer (buffer size 64 and the
// configured block-ack timeout in the scheduler's request), then its end; the
// manager follows the scheduler's statuses, and the manual agreement never
// counts against the adapter-wide limit. Requests it cannot take are refused.
TEST_F(BlockAckTest, TheAggregationManagerAsksForAgreements) {
    open(dev::Family::VLN84, {{"tlcAutoAggregation", 0}});
    auto* lq = reinterpret_cast<LQ_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), LQ_MANAGER_NAME));
    RS_STATION* ap = nullptr;
    ASSERT_EQ(prvmLinkQualGetTlcContextByAddr(&lq->header, txf::kBssid.data(), 0, &ap), STATUS_SUCCESS);
    const AGG_TID_ENTRY& tid0 = ap->aggregation.entry[0];
    std::array<UCHAR, 12> addbaReq{};
    std::memcpy(addbaReq.data() + 6, txf::kBssid.data(), 6);
    ULONG needed = 0;
    EXPECT_EQ(set(OID_ZWLAN_MMAC_ADDBA, addbaReq.data(), 11, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 12u);
    std::array<UCHAR, 12> stranger = addbaReq;
    stranger[11] ^= 0x01;
    EXPECT_EQ(set(OID_ZWLAN_MMAC_ADDBA, stranger.data(), 12), STATUS_UNSUCCESSFUL);
    std::array<UCHAR, 12> tid8 = addbaReq;
    tid8[0] = 8 << 2;
    EXPECT_EQ(set(OID_ZWLAN_MMAC_ADDBA, tid8.data(), 12), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sched()->activeAgreements, 0u);
    ASSERT_EQ(set(OID_ZWLAN_MMAC_ADDBA, addbaReq.data(), 12), STATUS_SUCCESS);
    EXPECT_EQ(state(), TID_STATE_ADDBA_REQUESTED);
    EXPECT_EQ(tid0.state, AGG_STATE_ADDBA_REQUESTED);
    EXPECT_EQ(set(OID_ZWLAN_MMAC_ADDBA, addbaReq.data(), 12), STATUS_UNSUCCESSFUL);  // asked for already
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].parameterSet, 0x2);
    ASSERT_EQ(respond(0), STATUS_SUCCESS);
    EXPECT_EQ(state(), TID_STATE_HT_BACK);
    EXPECT_EQ(statuses(), std::vector<ULONG>{5});
    EXPECT_EQ(tid0.state, AGG_STATE_ESTABLISHED);
    EXPECT_EQ(tid0.history[AGG_HISTORY_ESTABLISHED], 1u);
    std::array<UCHAR, 10> delba{0x00, 0x00, 37, 0};
    std::memcpy(delba.data() + 4, txf::kBssid.data(), 6);
    ASSERT_EQ(set(OID_ZWLAN_MMAC_INITIATOR_DELBA, delba.data(), 10), STATUS_SUCCESS);
    EXPECT_EQ(state(), TID_STATE_LEGACY);
    EXPECT_EQ(sched()->activeAgreements, 0u);
    EXPECT_EQ(statuses(), (std::vector<ULONG>{5, 2}));
    EXPECT_EQ(tid0.state, AGG_STATE_IDLE);
    EXPECT_EQ(lq->rsManager.aggregation.activeAgreements, 0u);
}

// MAC type 1 keeps 7 agreements: the eighth request fails without a
// block-ack status, before its station is looked at.
TEST_F(BlockAckTest, TheEighthAgreementOfMacType1Fails) {
    open(dev::Family::TVK);
    for (ULONG tid = 0; tid < 7; ++tid) {
        SCOPED_TRACE(tid);
        ASSERT_EQ(addba(tid), STATUS_SUCCESS);
    }
    EXPECT_EQ(sched()->activeAgreements, 7u);
    EXPECT_EQ(sched()->freeResources, nullptr);
    EXPECT_EQ(addba(7), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(state(7), TID_STATE_LEGACY);
    EXPECT_TRUE(statuses().empty());
    EXPECT_EQ(requests().size(), 7u);
    // Each ends on its own request timer; the count comes back to 0.
    settle(1100000);
    EXPECT_EQ(sched()->activeAgreements, 0u);
    EXPECT_EQ(statuses(), std::vector<ULONG>(7, 4));
}

// MAC type 0 has no aggregation queue: no agreement is asked for, no
// status comes, the TID stays LEGACY and its packets go on its AC's queue.
TEST_F(BlockAckTest, MacType0AsksForNoAgreement) {
    open(dev::Family::QNL);
    EXPECT_EQ(addba(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(state(0), TID_STATE_LEGACY);
    EXPECT_EQ(sched()->activeAgreements, 0u);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(statuses().empty());
    txf::Packet& p = packet(txf::qos(0), 40);
    ASSERT_EQ(send({&p}), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completions(p), (std::vector<ULONG>{0}));
    EXPECT_EQ(fetched(1).size(), 1u);
}

// A packet the transmit chain drops (its header area beyond the room the
// upper MAC has) fails once and lets the agreement take the next one.
TEST_F(BlockAckTest, APacketDroppedInTheChainLetsTheNextGo) {
    open();
    establish();
    txf::Packet& bad = packet(txf::qos(0), 40);
    bad.node.txRecord.headerLength = HTX_HEADER_ROOM + 1;
    txf::Packet& good = packet(txf::qos(0), 41);
    ASSERT_EQ(send({&bad, &good}), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completions(bad), (std::vector<ULONG>{kUnsuccessful}));
    EXPECT_EQ(completions(good), (std::vector<ULONG>{0}));
    EXPECT_EQ(fetched(10).size(), 1u);
    EXPECT_EQ(ack()->schedulingInProgress, 0);
}

// The SSN of a single frame's response is the queue's position (its low 8
// bits): a frame numbered 0xFF0 moves the window to 0x1000, not back to 0.
TEST_F(BlockAckTest, TheWindowMovesPastTheQueuesWrap) {
    open();
    t()->nextSequenceControl = 0x0FF0;
    establish();
    auto first = send_tid0(1);
    EXPECT_EQ(completions(*first[0]), (std::vector<ULONG>{0}));
    EXPECT_EQ(ack()->windowStart, 0x1000);
    auto second = send_tid0(1);
    EXPECT_EQ(completions(*second[0]), (std::vector<ULONG>{0}));
    EXPECT_EQ(ack()->frames.count, 0u);
    EXPECT_EQ(ack()->windowStart, 0x1010);
}

// A BlockAckReq the recipient answered moves the window to its starting
// sequence number: the frames before it complete (not acknowledged), those
// after it stay; one behind the window, or for a TID without an agreement,
// moves nothing.
TEST_F(BlockAckTest, AnAnsweredBlockAckReqMovesTheWindow) {
    open();
    establish();
    auto p = send_tid0(3);  // 0x000, 0x010, 0x020: sent, waiting for the block ack
    ASSERT_EQ(ack()->frames.count, 3u);
    auto answered = [&](ULONG tid, USHORT ssn) {
        MSCD_SSN_INLINE info{MSCD_SSN_KIND_BAR, ssn, tid, {}};
        std::memcpy(info.address, txf::kBssid.data(), 6);
        EXPECT_EQ(post(MMAC_EV_UCODE_BA_SSN, &info, sizeof info), STATUS_SUCCESS);
        settle();
    };
    answered(0, 0x002);
    EXPECT_EQ(completions(*p[0]), (std::vector<ULONG>{kUnsuccessful}));
    EXPECT_EQ(completions(*p[1]), (std::vector<ULONG>{kUnsuccessful}));
    EXPECT_TRUE(completions(*p[2]).empty());
    EXPECT_EQ(p[1]->node.txRecord.releaseTrigger, 1);
    EXPECT_EQ(ack()->frames.count, 1u);
    EXPECT_EQ(ack()->windowStart, 0x020);
    answered(0, 0x001);  // behind the window
    answered(5, 0x004);  // no agreement of TID 5
    EXPECT_EQ(ack()->frames.count, 1u);
    EXPECT_EQ(ack()->windowStart, 0x020);
    notify_ba(0x020, 0b1, 0x003);
    EXPECT_EQ(completions(*p[2]), (std::vector<ULONG>{0}));
    EXPECT_EQ(mmacTidContextGetTotalPacketCount(t()), 0u);
}

// The frame that fills the window (251 listed or in the chain) ends the
// burst although packets wait: the device gets it, else the queue stalls
// with every frame listed and none on the air.
TEST_F(BlockAckTest, TheFrameThatFillsTheWindowReachesTheDevice) {
    open();
    establish();
    SCHED_ACK_SCHEDULER* a = ack();
    a->inProcess = 251;  // as if the chain held them
    txf::Packet& first = packet(txf::qos(0), 40);
    txf::Packet& second = packet(txf::qos(0), 41);
    ASSERT_EQ(send_one(first), STATUS_SUCCESS);
    ASSERT_EQ(send_one(second), STATUS_SUCCESS);
    settle();
    ASSERT_TRUE(fetched(10).empty());
    // Room for one more: the first goes with the second still queued, and
    // once the first is done the second takes its place.
    a->inProcess = 250;
    ASSERT_EQ(post(MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, &a, sizeof a), STATUS_SUCCESS);
    settle();
    a->inProcess = 0;
    EXPECT_EQ(fetched(10).size(), 2u);
    EXPECT_EQ(completions(first), (std::vector<ULONG>{0}));
    EXPECT_EQ(completions(second), (std::vector<ULONG>{0}));
    EXPECT_EQ(mmacTidContextGetTotalPacketCount(t()), 0u);
}

// ---- on the air, the AP the recipient ----------------------------------------------------------

namespace {

// The AP's HT MAC on the air for the block-ack scheduler: the adapter's
// address authenticates and associates with it first (block-ack and data
// frames are class 3).
struct AirStation : air::Station {
    std::vector<air::Frame> heard;
    void hear(const air::Frame& f) override { heard.push_back(f); }
};

air::Frame air_frame(uint8_t channel, std::vector<uint8_t> bytes) {
    air::Frame f;
    f.channel = channel;
    f.mhz = air::channel_mhz(true, channel);
    f.rate_500k = 12;
    f.bytes = std::move(bytes);
    f.from = "station";
    return f;
}

std::vector<uint8_t> management_to_ap(uint8_t subtype, uint16_t sequence, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f(24, 0);
    f[0] = subtype;
    std::memcpy(&f[4], txf::kBssid.data(), 6);
    std::memcpy(&f[10], system_double::kAddress.data(), 6);
    std::memcpy(&f[16], txf::kBssid.data(), 6);
    f[22] = static_cast<uint8_t>(sequence << 4);
    f[23] = static_cast<uint8_t>(sequence >> 4);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

}  // namespace

class BlockAckAirTest : public BlockAckTest {
protected:
    void TearDown() override {
        device().attach_air(nullptr);
        if (ap_) ap_->stop();
        ap_.reset();
        if (joined_) medium_.leave(station_);
        BlockAckTest::TearDown();
    }
    // The AP beside the associated adapter; its agreement of TID 0 as recipient.
    void agree(uint16_t timeout = 0) {
        device().set_withhold_ba_notifications(false);
        const uint8_t channel = device().firmware().rxon ? static_cast<uint8_t>(device().firmware().rxon->channel) : 6;
        air::ApConfig c;
        c.name = "ap";
        std::copy(txf::kBssid.begin(), txf::kBssid.end(), c.bssid.begin());
        c.channel = channel;
        c.ht = air::ApConfig::Ht{};
        air::ApConfig::Event quiet;  // no beacons of a second BSS
        quiet.kind = air::ApConfig::Event::Kind::Beacons;
        quiet.on = false;
        c.timeline.push_back(quiet);
        ap_ = std::make_unique<air::AccessPoint>(medium_, c);
        ap_->start();
        medium_.join(station_);
        joined_ = true;
        device().attach_air(&medium_);
        medium_.send(air_frame(channel, management_to_ap(0xB0, 1, {0, 0, 1, 0, 0, 0})), &station_);
        settle(30000);
        std::vector<uint8_t> request{0x21, 0x04, 10, 0, 0, static_cast<uint8_t>(c.ssid.size())};
        request.insert(request.end(), c.ssid.begin(), c.ssid.end());
        for (uint8_t b : {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 50, 4, 0x30, 0x48, 0x60, 0x6C})
            request.push_back(b);
        medium_.send(air_frame(channel, management_to_ap(0x00, 2, request)), &station_);
        settle(30000);
        ASSERT_EQ(ap_->state(air::Mac(system_double::kAddress)), air::AccessPoint::State::Associated);
        // The scheduler's request, sent as the upper MAC would; the AP's answer handed down.
        ASSERT_EQ(addba(), STATUS_SUCCESS);
        const auto asked = requests();
        ASSERT_EQ(asked.size(), 1u);
        const MSCD_ADDBA_SEND_INDICATION& a = asked[0];
        medium_.send(air_frame(channel, management_to_ap(0xD0, 3,
                                                         {3, 0, a.dialogToken, static_cast<uint8_t>(a.parameterSet),
                                                          static_cast<uint8_t>(a.parameterSet >> 8),
                                                          static_cast<uint8_t>(timeout), static_cast<uint8_t>(timeout >> 8),
                                                          static_cast<uint8_t>(a.sequenceControl),
                                                          static_cast<uint8_t>(a.sequenceControl >> 8)})),
                     &station_);
        settle(30000);
        const air::Frame* answer = nullptr;
        for (const air::Frame& f : medium_.log())
            if (f.from == "ap" && f.bytes.size() >= 33 && f.bytes[0] == 0xD0 && f.bytes[24] == 3 && f.bytes[25] == 1)
                answer = &f;
        ASSERT_NE(answer, nullptr);
        const uint8_t* b = answer->bytes.data() + 24;
        ASSERT_EQ(b[3] | b[4] << 8, 0);
        ASSERT_EQ(respond(0, static_cast<USHORT>((b[5] | b[6] << 8) >> 6), static_cast<USHORT>(b[7] | b[8] << 8)),
                  STATUS_SUCCESS);
        ASSERT_EQ(state(), TID_STATE_HT_BACK);
        hmacup::statuses.clear();
        device().clear_logs();
    }
    // HC_LINK_QUALITY for the AP's station: every entry of its table the one rate word.
    void rates(uint32_t word) {
        std::vector<UCHAR> body(88, 0);
        body[0] = static_cast<UCHAR>(t()->stationIndex);
        body[14] = 3;
        for (size_t e = 0; e < 16; ++e)
            for (size_t i = 0; i < 4; ++i) body[20 + 4 * e + i] = static_cast<UCHAR>(word >> (8 * i));
        CURRENT_FLOW* flow = cfConstruct(fp());
        ASSERT_NE(flow, nullptr);
        HOST_CMD cmd{static_cast<UCHAR>(0x4E), static_cast<USHORT>(body.size()), body.data(), 0, flow};
        EXPECT_EQ(mmacAlSendCommandEx(fp(), &cmd, nullptr, nullptr, nullptr, "test"), STATUS_SUCCESS);
        cfDestruct(flow);
    }
    air::Medium medium_{6};
    std::unique_ptr<air::AccessPoint> ap_;
    AirStation station_;
    bool joined_ = false;
};

// After an A-MPDU whose second member the AP lost, the rate falls to 6
// Mbit/s while the A-MPDU is on the air: the member goes again alone (a
// single MPDU with the retry bit, its ACK from the AP), and the firmware's
// notification says start = its sequence control, bit 0 set. Each packet
// completes exactly once, sent (status 0, NDIS_STATUS_SUCCESS above), the
// window moves past all four and the AP's recipient delivers them in order.
TEST_F(BlockAckAirTest, ALoneRetryAfterAnAmpduCompletesOnceAsSent) {
    open();
    agree();
    rates(0x4100);  // MCS 0
    settle(2000);
    ap_->block_ack().lose(1);
    std::vector<txf::Packet*> p;
    for (int i = 0; i < 4; ++i) p.push_back(&packet(txf::qos(0), 1400));
    const size_t before = medium_.log().size();
    ASSERT_EQ(send(p), STATUS_SUCCESS);
    ASSERT_TRUE(sim::run_until([&] {
        for (size_t i = before; i < medium_.log().size(); ++i)
            if (medium_.log()[i].ampdu_reference != 0) return true;
        return false;
    }, 100));
    rates(0x400D);
    settle(200000);
    const auto seq = [](const air::Frame& f) { return static_cast<uint16_t>((f.bytes[22] | f.bytes[23] << 8) >> 4); };
    std::vector<uint16_t> members;
    const air::Frame* lone = nullptr;
    for (size_t i = before; i < medium_.log().size(); ++i) {
        const air::Frame& f = medium_.log()[i];
        if (f.from != "adapter" || f.bytes.size() < 24 || f.bytes[0] != 0x88) continue;
        if (f.ampdu_reference != 0) {
            EXPECT_TRUE(f.ht);
            members.push_back(seq(f));
        } else {
            EXPECT_EQ(lone, nullptr);
            lone = &f;
        }
    }
    ASSERT_EQ(members.size(), 4u);
    for (uint16_t k = 1; k < 4; ++k) EXPECT_EQ(members[k], (members[0] + k) & 0xFFF);
    ASSERT_NE(lone, nullptr);
    EXPECT_EQ(seq(*lone), members[1]);
    EXPECT_FALSE(lone->ht);
    EXPECT_NE(lone->bytes[1] & air::kFcRetry, 0);
    const auto& notes = device().ba_notifications();
    ASSERT_EQ(notes.size(), 2u);
    const std::vector<uint8_t>& last = notes.back();
    EXPECT_TRUE(std::equal(txf::kBssid.begin(), txf::kBssid.end(), last.begin()));
    EXPECT_EQ(last[10] | last[11] << 8, members[1] << 4);
    EXPECT_EQ(last[12], 1);
    for (txf::Packet* x : p) EXPECT_EQ(completions(*x), (std::vector<ULONG>{0}));
    EXPECT_EQ(ack()->frames.count, 0u);
    EXPECT_EQ(ack()->windowStart, static_cast<USHORT>(((members[3] + 1) & 0xFFF) << 4));
    const auto& got = ap_->block_ack().delivered();
    ASSERT_EQ(got.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(got[k].sequence, members[k]);
}
