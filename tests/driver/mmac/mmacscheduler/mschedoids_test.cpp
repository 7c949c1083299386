// The scheduler's OIDs (packet burst, ADDTS/DELTS, the access-category view),
// its triggers and pass-throughs, the block-ack agreement events while no
// agreement exists, the agreement timers, and the PS-Poll answers of the PAN
// port, on the simulated adapter.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacpanclient.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"
#include "support/tx_fixture.h"

namespace {

using txf::Header;
using txf::qos;

constexpr ULONG kUnsuccessful = static_cast<ULONG>(STATUS_UNSUCCESSFUL);

// An OID request block over a buffer.
struct Oid {
    ULONG done = 0, needed = 0;
    OID_REQUEST_BLOCK b{};
    Oid(void* buffer, ULONG length, USHORT type) {
        b.buffer = buffer;
        b.length = length;
        b.bytesDone = &done;
        b.bytesNeeded = &needed;
        b.requestType = type;
    }
};

}  // namespace

class SchedOidTest : public TxTest {
protected:
    MMAC_SCHEDULER_CONTEXT* sched() {
        return reinterpret_cast<MMAC_SCHEDULER_CONTEXT*>(fpGetServiceByName(fp(), MSCD_SERVICE_NAME));
    }
    NTSTATUS post_oid(ULONG event, Oid& o) { return post(event, &o.b, sizeof o.b); }
    // The TXOP limits the firmware holds (BE, BK, VI, VO).
    std::array<USHORT, 4> firmware_txops() {
        std::array<USHORT, 4> t{};
        EXPECT_TRUE(device().firmware().qos.has_value());
        if (!device().firmware().qos) return t;
        const auto& q = *device().firmware().qos;
        for (int ac = 0; ac < 4; ++ac) t[ac] = static_cast<USHORT>(q[10 + 8 * ac] | q[11 + 8 * ac] << 8);
        return t;
    }
};

// The burst switch: queried and set through the lower MAC's OID entry, its
// buffers checked, values above 1 refused; while the defaults are in use a
// change recomputes them from the RXON to be sent: associated without QoS,
// every access category but BE gets the beacon interval x 1000 us, at most
// 0xFFFF, as the firmware receives it.
TEST_F(SchedOidTest, PacketBurstSwitchesTheNonQosTxop) {
    associate();
    ULONG v = 7, done = 0, needed = 0;
    ASSERT_EQ(mmacAlMpQueryInformation(fp(), OID_ZELVO_ZELVO_PACKET_BURST, &v, sizeof v, &done, &needed),
              STATUS_SUCCESS);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(mmacAlMpQueryInformation(fp(), OID_ZELVO_ZELVO_PACKET_BURST, &v, 3, &done, &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 4u);
    v = 2;
    EXPECT_EQ(set(OID_ZELVO_ZELVO_PACKET_BURST, &v, sizeof v), STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(set(OID_ZELVO_ZELVO_PACKET_BURST, &v, 3, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(ordinal(MIB_ORD_PACKET_BURST), 0u);
    Oid execute(&v, sizeof v, ZELVO_DEC_EXECUTE);
    EXPECT_EQ(post_oid(MMAC_EV_OID_ZELVO_ZELVO_PACKET_BURST, execute), STATUS_WLAN_UNSUPPORTED);
    Oid noCounters(&v, sizeof v, ZELVO_DEC_GET);
    noCounters.b.bytesNeeded = nullptr;
    EXPECT_EQ(post_oid(MMAC_EV_OID_ZELVO_ZELVO_PACKET_BURST, noCounters), STATUS_UNSUCCESSFUL);

    // Without the defaults in use nothing goes to the firmware.
    const size_t before = count(HC_QOS_PARAMS);
    v = 1;
    ASSERT_EQ(set(OID_ZELVO_ZELVO_PACKET_BURST, &v, sizeof v), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(count(HC_QOS_PARAMS), before);
    EXPECT_EQ(ordinal(MIB_ORD_PACKET_BURST), 1u);

    ASSERT_EQ(post(MMAC_EV_OID_ZWLAN_QOS_DEFAULT), STATUS_SUCCESS);
    edit([](RXON_CMD& r) { r.filterFlags |= RXON_FILTER_ASSOCIATED; });
    struct Case {
        ULONG burst, beaconInterval;
        USHORT txop;
    };
    const Case cases[] = {{1, 50, 50000}, {1, 100, 0xFFFF}, {0, 100, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.beaconInterval | c.burst << 16);
        set_ordinal(MIB_ORD_BEACON_INTERVAL, c.beaconInterval);
        v = c.burst;
        const size_t sent = count(HC_QOS_PARAMS);
        ASSERT_EQ(set(OID_ZELVO_ZELVO_PACKET_BURST, &v, sizeof v), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(count(HC_QOS_PARAMS), sent + 1);
        EXPECT_EQ(firmware_txops(), (std::array<USHORT, 4>{0, c.txop, c.txop, c.txop}));
    }
}

// MAC types 0 and 1: the burst switch's defaults go to all four per-AC
// objects, best effort too, and from them to the firmware.
TEST_F(SchedOidTest, PacketBurstDefaultsOfThePerAcFamilies) {
    for (dev::Family family : {dev::Family::QNL, dev::Family::TVK}) {
        SCOPED_TRACE(static_cast<int>(family));
        associate(family);
        ASSERT_EQ(post(MMAC_EV_OID_ZWLAN_QOS_DEFAULT), STATUS_SUCCESS);
        edit([](RXON_CMD& r) { r.filterFlags |= RXON_FILTER_ASSOCIATED; });
        set_ordinal(MIB_ORD_BEACON_INTERVAL, 50);
        ULONG v = 1;
        const size_t sent = count(HC_QOS_PARAMS);
        ASSERT_EQ(set(OID_ZELVO_ZELVO_PACKET_BURST, &v, sizeof v), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(count(HC_QOS_PARAMS), sent + 1);
        EXPECT_EQ(firmware_txops(), (std::array<USHORT, 4>{50000, 50000, 50000, 50000}));
        for (const MMAC_AC_OBJECT& o : sched()->ac) EXPECT_EQ(o.params.txopLimit, 50000u);
        stop();
    }
}

// MAC types 0 and 1 send the QoS-parameters OID's records from their per-AC
// objects as HC_QOS_PARAMS, BE, BK, VI, VO, with the HT flag and bit 4 from
// the QoS flags (bit 5 without bit 6); with the radio off nothing goes to the
// firmware, but the command is kept; the scheduler's lock is not left held
// (the verifier would report it).
TEST_F(SchedOidTest, QosParametersOfThePerAcFamilies) {
    for (dev::Family family : {dev::Family::QNL, dev::Family::TVK}) {
        SCOPED_TRACE(static_cast<int>(family));
        associate(family);
        struct Case {
            UCHAR qosFlags, ht;
            ULONG radioOff;
            UCHAR word;
        };
        const Case cases[] = {{0x20, 1, 0, 0x13}, {0x60, 1, 0, 0x03}, {0x00, 0, 0, 0x01}, {0x20, 0, 1, 0x11}};
        for (const Case& k : cases) {
            SCOPED_TRACE(k.qosFlags | k.ht << 8 | k.radioOff << 16);
            UCHAR buffer[38] = {};
            for (int i = 0; i < 4; ++i) {  // BK, BE, VI, VO
                const USHORT cwMin = static_cast<USHORT>(i + 1), txop = static_cast<USHORT>(1000 + i);
                std::memcpy(buffer + 4 + 8 * i, &cwMin, 2);
                buffer[4 + 8 * i + 4] = static_cast<UCHAR>(0xF0 | (i + 2));
                std::memcpy(buffer + 4 + 8 * i + 6, &txop, 2);
            }
            buffer[36] = k.qosFlags;
            buffer[37] = k.ht;
            set_ordinal(MIB_ORD_RADIO_OFF, k.radioOff);
            const size_t sent = count(HC_QOS_PARAMS);
            Oid o(buffer, sizeof buffer, ZELVO_DEC_SET);
            ASSERT_EQ(post_oid(MMAC_EV_OID_ZWLAN_QOS_PARAMETERS, o), STATUS_SUCCESS);
            settle();
            MMAC_QOS_PARAMS kept{};
            ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VORD_QOS_PARAMS, sizeof kept, &kept), STATUS_SUCCESS);
            EXPECT_EQ(kept.word, k.word);
            const int order[4] = {1, 0, 2, 3};
            for (int ac = 0; ac < 4; ++ac) {
                EXPECT_EQ(kept.ac[ac].cwMin, order[ac] + 1);
                EXPECT_EQ(kept.ac[ac].rest[0], order[ac] + 2);  // the low nibble only
                EXPECT_EQ(kept.ac[ac].rest[2] | kept.ac[ac].rest[3] << 8, 1000 + order[ac]);
            }
            EXPECT_EQ(count(HC_QOS_PARAMS), sent + (k.radioOff != 0 ? 0 : 1));
            if (k.radioOff != 0) continue;
            ASSERT_TRUE(device().firmware().qos.has_value());
            const auto& q = *device().firmware().qos;
            ASSERT_EQ(q.size(), sizeof kept);
            EXPECT_EQ(std::memcmp(q.data(), &kept, sizeof kept), 0);
        }
        set_ordinal(MIB_ORD_RADIO_OFF, 0);
        stop();
    }
}

// ADDTS is accepted as it comes; DELTS wants its buffer; neither goes without a request.
TEST_F(SchedOidTest, TrafficStreamRequestsAreOnlyChecked) {
    associate();
    UCHAR tspec[64] = {};
    struct Case {
        ULONG event;
        void* buffer;
        bool block;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {MMAC_EV_ADD_TS_OID, tspec, true, STATUS_SUCCESS},
        {MMAC_EV_ADD_TS_OID, nullptr, true, STATUS_SUCCESS},
        {MMAC_EV_ADD_TS_OID, tspec, false, STATUS_WLAN_BAD_PARAMETER},
        {MMAC_EV_DEL_TS_OID, tspec, true, STATUS_SUCCESS},
        {MMAC_EV_DEL_TS_OID, nullptr, true, STATUS_WLAN_BAD_PARAMETER},
        {MMAC_EV_DEL_TS_OID, tspec, false, STATUS_WLAN_BAD_PARAMETER},
    };
    const size_t commands = device().command_log().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event * 10 + (c.buffer != nullptr) + 2 * c.block);
        Oid o(c.buffer, sizeof tspec, ZELVO_DEC_SET);
        EXPECT_EQ(c.block ? post_oid(c.event, o) : post(c.event), c.expected);
    }
    settle();
    EXPECT_EQ(device().command_log().size(), commands);
}

// The access-category view through the diagnostic OID: four records, each
// the station port's object of that category as it stands (a held queue
// shows its frames in flight); one byte short is refused with 212 needed.
TEST_F(SchedOidTest, TheAccessCategoryViewShowsTheObjects) {
    associate();
    open_diagnostics();
    device().set_queue_stuck(1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send_one(packet(Header{}, 20)), STATUS_SUCCESS);
    settle();
    MSCD_AC_QUEUE_VIEW view{};
    ULONG done = 0, needed = 0;
    EXPECT_EQ(mmacAlMpQueryInformation(fp(), OID_SV_AC_QUEUE, &view, sizeof view - 1, &done, &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 212u);
    ASSERT_EQ(mmacAlMpQueryInformation(fp(), OID_SV_AC_QUEUE, &view, sizeof view, &done, &needed), STATUS_SUCCESS);
    EXPECT_EQ(done, 212u);
    EXPECT_EQ(view.count, 4u);
    const ULONG queues[4] = {1, 0, 2, 3};
    for (ULONG ac = 0; ac < 4; ++ac) {
        SCOPED_TRACE(ac);
        const EDCA_OBJECT& o = sched()->edca[ac];
        EXPECT_EQ(view.ac[ac].accessCategory, ac);
        EXPECT_EQ(view.ac[ac].hwQueue, queues[ac]);
        EXPECT_EQ(view.ac[ac].panInterface, 0u);
        EXPECT_EQ(view.ac[ac].params.cwMin, o.params.cwMin);
        EXPECT_EQ(view.ac[ac].params.txopLimit, o.params.txopLimit);
        EXPECT_EQ(view.ac[ac].tidBitmap, o.tidBitmap);
    }
    EXPECT_EQ(view.ac[0].fragmentsInFlight, 3u);
    EXPECT_GT(view.ac[0].bytesInFlight, 0u);
    EXPECT_EQ(view.ac[1].fragmentsInFlight, 0u);
    EXPECT_EQ(view.ac[0].state, static_cast<ULONG>(sched()->edca[0].current->stateId));
    device().release_queue();
    settle();
}

// The pass-throughs: a status with its bytes (the length checked against the
// payload), an ADDBA send record as 0x60030053 with its 14 bytes.
TEST_F(SchedOidTest, StatusesGoUpWithTheirBytes) {
    associate();
    hmacup::statuses.clear();
    struct {
        MSCD_INDICATE_STATUS head;
        UCHAR data[4];
    } p{{0x60030099, 3}, {1, 2, 3, 4}};
    ASSERT_EQ(post(MMAC_EV_INDICATE_STATUS, &p, sizeof p), STATUS_SUCCESS);
    auto up = indicated(0x60030099);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
    p.head.length = 5;  // more than the payload holds
    EXPECT_EQ(post(MMAC_EV_INDICATE_STATUS, &p, sizeof p), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(indicated(0x60030099).size(), 1u);

    MSCD_ADDBA_SEND_INDICATION a{};
    a.parameterSet = 0x2 | 5 << 2;
    a.sequenceControl = 0x120;
    std::memcpy(a.address, txf::kBssid.data(), 6);
    a.dialogToken = 9;
    ASSERT_EQ(post(MMAC_EV_INDICATE_HT_ADDBA_SEND, &a, sizeof a), STATUS_SUCCESS);
    up = indicated(MSCD_STATUS_ADDBA_SEND);
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(up[0].bytes.size(), 14u);
    EXPECT_EQ(std::memcmp(up[0].bytes.data(), &a, 14), 0);
}

// The agreement events while no agreement exists (every TID context
// without agreement): what each returns, the context staying without
// agreement, nothing indicated and no agreement counted.
TEST_F(SchedOidTest, AgreementEventsWithoutAnAgreement) {
    associate();
    MMAC_SCHEDULER_CONTEXT* c = sched();
    MSCD_ADDBA_RESPONSE response{};
    response.parameterSet = 6 << 2;
    std::memcpy(response.address, txf::kBssid.data(), 6);
    Oid responseOid(&response, sizeof response, ZELVO_DEC_SET);
    Oid shortResponse(&response, sizeof response - 1, ZELVO_DEC_SET);
    MSCD_DELBA_RECORD recipient{};
    recipient.parameterSet = 6 << 12;
    std::memcpy(recipient.address, txf::kBssid.data(), 6);
    Oid recipientOid(&recipient, sizeof recipient, ZELVO_DEC_SET);
    MSCD_DELBA_RECORD wrongSide = recipient;
    wrongSide.parameterSet |= MSCD_DELBA_INITIATOR;
    Oid wrongSideOid(&wrongSide, sizeof wrongSide, ZELVO_DEC_SET);
    MSCD_DELBA_RECORD initiator = wrongSide;
    MSCD_BLOCK_ACK_FRAME ba{};
    ba.frameControl = 0x0094;
    std::memcpy(ba.transmitter, txf::kBssid.data(), 6);
    ba.control = 6 << 12 | 0x4;
    MSCD_SSN_INLINE ssn{MSCD_SSN_KIND_INLINE, 0x100, 6, {}};
    std::memcpy(ssn.address, txf::kBssid.data(), 6);
    MSCD_SSN_INLINE otherKind = ssn;
    otherKind.kind = 4;
    MSCD_SSN_INLINE answeredBar = ssn;
    answeredBar.kind = MSCD_SSN_KIND_BAR;
    MSCD_BA_SSN_NOTIFICATION notification{};
    std::memcpy(notification.address, txf::kBssid.data(), 6);
    notification.tid = 6;
    MMAC_BA_SSN_RECORD compressed{MSCD_SSN_KIND_NOTIFICATION, &notification, sizeof notification, {}};
    MMAC_BA_SSN_RECORD cutShort = compressed;
    cutShort.length = sizeof notification - 1;
    int ackScheduler = 0;
    MSCD_SCHED_ACK_BA schedBa{&ackScheduler, &ba};
    struct Case {
        const char* name;
        ULONG event;
        void* payload;
        ULONG length;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"ADDBA response: no agreement resources", MMAC_EV_ADDBA_RESP, &responseOid.b, sizeof responseOid.b,
         STATUS_UNSUCCESSFUL},
        {"ADDBA response: short record", MMAC_EV_ADDBA_RESP, &shortResponse.b, sizeof shortResponse.b,
         STATUS_WLAN_BAD_PARAMETER},
        {"the peer's DELBA: nothing to end", MMAC_EV_RECIPIENT_DELBA_RECEIVED, &recipientOid.b,
         sizeof recipientOid.b, STATUS_SUCCESS},
        {"the peer's DELBA with the initiator bit", MMAC_EV_RECIPIENT_DELBA_RECEIVED, &wrongSideOid.b,
         sizeof wrongSideOid.b, STATUS_SUCCESS},
        {"our DELBA: nothing to end", MMAC_EV_INITIATOR_DELBA_REQ, &initiator, sizeof initiator, STATUS_SUCCESS},
        {"a block ack", MMAC_EV_BACK_RESPONSE, &ba, sizeof ba, STATUS_UNSUCCESSFUL},
        {"a block ack cut short", MMAC_EV_BACK_RESPONSE, &ba, 20, STATUS_WLAN_BAD_PARAMETER},
        {"the firmware's window, inline", MMAC_EV_UCODE_BA_SSN, &ssn, sizeof ssn, STATUS_UNSUCCESSFUL},
        {"the firmware's window, its notification", MMAC_EV_UCODE_BA_SSN, &compressed, sizeof compressed,
         STATUS_UNSUCCESSFUL},
        {"the firmware's window, a notification cut short", MMAC_EV_UCODE_BA_SSN, &cutShort, sizeof cutShort,
         STATUS_UNSUCCESSFUL},
        {"the firmware's window, unknown kind", MMAC_EV_UCODE_BA_SSN, &otherKind, sizeof otherKind,
         STATUS_UNSUCCESSFUL},
        {"a BlockAckReq answered: no agreement to move", MMAC_EV_UCODE_BA_SSN, &answeredBar, sizeof answeredBar,
         STATUS_SUCCESS},
        {"the end of an agreement, no resources", MMAC_EV_TID_PERFORM_DELBA_OPERATION, nullptr, 0, STATUS_SUCCESS},
        {"a trigger naming no block-ack scheduler of ours", MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, &schedBa.scheduler,
         sizeof(PVOID), STATUS_WLAN_BAD_PARAMETER},
        {"the block-ack scheduler's trigger, empty", MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, nullptr, 0,
         STATUS_WLAN_BAD_PARAMETER},
        {"a block ack naming no block-ack scheduler of ours", MMAC_EV_SCHED_ACK_BA, &schedBa, sizeof schedBa,
         STATUS_WLAN_BAD_PARAMETER},
    };
    TID_CONTEXT* t = nullptr;
    {
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        PVOID record = nullptr, f = nullptr;
        UCHAR index = 0;
        if (mibStaTblGet(mib()->staTbl, txf::kBssid.data(), 0, &record, &index) == STATUS_SUCCESS &&
            mibStaTblGetFld(mib()->staTbl, MIB_STA_FLD_TX, record, &f) == STATUS_SUCCESS)
            t = &static_cast<MMAC_STA_TX_FIELD*>(f)->tid[6];
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_READ, "test");
    }
    ASSERT_NE(t, nullptr);
    hmacup::statuses.clear();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(post(k.event, k.payload, k.length), k.expected);
        settle();
        EXPECT_EQ(t->current, &t->states[TID_STATE_LEGACY]);
        EXPECT_EQ(t->resources, nullptr);
        EXPECT_EQ(c->activeAgreements, 0u);
        EXPECT_EQ(c->freeResources, &c->resources[0]);
        EXPECT_TRUE(hmacup::statuses.empty());
    }
    // A response whose dialog token is not the context's is ignored before any state sees it.
    response.dialogToken = static_cast<UCHAR>(t->dialogToken + 1);
    EXPECT_EQ(mmacTidContextAddbaResponse(t, c, nullptr, mib(), nullptr, &response), STATUS_WLAN_EVENT_IGNORED);
    // With scheduling stopped the window moves are ignored.
    c->enabled = 0;
    EXPECT_EQ(post(MMAC_EV_UCODE_BA_SSN, &ssn, sizeof ssn), STATUS_SUCCESS);
    c->enabled = 1;
}

// The end of an agreement that carries its resources: back to the pool
// (at its head), or held back while the radio is off.
TEST_F(SchedOidTest, TheEndOfAnAgreementReturnsItsResources) {
    associate();
    MMAC_SCHEDULER_CONTEXT* c = sched();
    HT_BACK_RESOURCE_CONTEXT* r = mmacSchedGetFreeHTBackResourceContext(c);
    ASSERT_EQ(r, &c->resources[0]);
    c->activeAgreements = 1;
    set_ordinal(MIB_ORD_RADIO_OFF, 1);
    ASSERT_EQ(post(MMAC_EV_TID_PERFORM_DELBA_OPERATION, &r, sizeof r), STATUS_SUCCESS);
    EXPECT_EQ(c->activeAgreements, 0u);
    EXPECT_EQ(r->freePending, 1);
    EXPECT_EQ(c->freeResources, &c->resources[1]);
    set_ordinal(MIB_ORD_RADIO_OFF, 0);
    r->freePending = 0;
    ASSERT_EQ(post(MMAC_EV_TID_PERFORM_DELBA_OPERATION, &r, sizeof r), STATUS_SUCCESS);
    EXPECT_EQ(c->activeAgreements, 0u);  // never below zero
    EXPECT_EQ(c->freeResources, &c->resources[0]);
    HT_BACK_RESOURCE_CONTEXT* foreign = &c->resources[c->resourceCount];  // beyond the family's pool
    EXPECT_EQ(post(MMAC_EV_TID_PERFORM_DELBA_OPERATION, &foreign, sizeof foreign), STATUS_WLAN_BAD_PARAMETER);
}

// The agreement timers: one inactivity and one ADDBA-request timer per
// resource context (10 on MAC types 2-6, 7 on 0-1); an armed record that
// expires is disarmed and its TID context told; an unarmed one is refused.
TEST_F(SchedOidTest, TheAgreementTimersAreDeclaredPerResource) {
    for (dev::Family family : {dev::Family::VLN84, dev::Family::TVK}) {
        SCOPED_TRACE(static_cast<int>(family));
        associate(family);
        MMAC_SCHEDULER_CONTEXT* c = sched();
        const ULONG n = family == dev::Family::TVK ? 7 : 10;
        ASSERT_EQ(c->resourceCount, n);
        HT_BACK_TIMER_RECORD* last = &c->resources[n - 1].addbaRequest;
        last->armed = 1;
        last->tid = 6;
        std::memcpy(last->address, txf::kBssid.data(), 6);
        CURRENT_FLOW* flow = cfConstruct(fp());
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(cfCreateAndPostDelayedEvent(flow, MMAC_EV_HT_BACK_ADDBA_REQ_TIMEOUT_0 + n - 1, 0, &last,
                                              sizeof last, 10, 0),
                  STATUS_SUCCESS);
        EXPECT_NE(cfCreateAndPostDelayedEvent(flow, MMAC_EV_HT_BACK_ADDBA_REQ_TIMEOUT_0 + n, 0, &last, sizeof last,
                                              10, 0),
                  STATUS_SUCCESS);
        cfDestruct(flow);
        settle(20000);
        EXPECT_EQ(last->armed, 0u);
        HT_BACK_TIMER_RECORD* first = &c->resources[0].inactivity;
        EXPECT_EQ(post(MMAC_EV_HT_BACK_INACTIVITY_TIMEOUT_0, &first, sizeof first), STATUS_UNSUCCESSFUL);
        stop();
    }
}

// A frame the lower MAC built goes to the EDCA object of its TID context on
// the station port and out on its queue; while scheduling is stopped it fails
// without leaving a fragment counted as pending.
TEST_F(SchedOidTest, ARawFrameGoesToTheObjectOfItsTid) {
    associate();
    auto& p = packet(Header{}, 20);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(lists().size(), 1u);
    // The descriptor the chain built for a frame, handed in again as a raw frame.
    auto raw_frame = [&](txf::Packet& r) {
        MMAC_FRAG_DESC* d = nullptr;
        OS_MEM_ALLOC(&d, sizeof(MMAC_FRAG_DESC), 0, MTX_FRAGMENT_TAG);
        EXPECT_NE(d, nullptr);
        std::memcpy(d, &lists()[0].fragments[0].descriptor, sizeof *d);
        d->fromLookaside = 0;
        d->edcaObject = nullptr;
        d->node = &r.node;
        return d;
    };
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        auto& r = packet(Header{}, 20);
        MMAC_FRAG_DESC* d = raw_frame(r);
        device().clear_logs();
        sched()->enabled = enabled ? 1 : 0;
        ASSERT_EQ(post(MMAC_EV_RAW_FRAME_READY, &d, sizeof d), STATUS_SUCCESS);
        settle();
        sched()->enabled = 1;
        size_t sent = 0;
        for (const auto& f : device().frame_log())
            if (f.queue == 1) ++sent;
        EXPECT_EQ(sent, enabled ? 1u : 0u);
        EXPECT_EQ(completions(r), std::vector<ULONG>{enabled ? 0u : kUnsuccessful});
        EXPECT_EQ(sched()->edca[0].fragmentsPending, 0u);
        EXPECT_EQ(sched()->edca[0].current->stateId, EDCA_IDLE);
    }
    stop();
    // MAC types 0 and 1 have no EDCA objects: the frame fails once.
    associate(dev::Family::TVK);
    ASSERT_EQ(send_one(packet(Header{}, 20)), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(lists().size(), 1u);
    auto& r = packet(Header{}, 20);
    MMAC_FRAG_DESC* d = raw_frame(r);
    // (In a flow that goes on past a failed handler, as the lower MAC's own do.)
    fpStartFlowWithEvent(fp(), MMAC_EV_RAW_FRAME_READY, 0, &d, sizeof d);
    settle();
    EXPECT_EQ(completions(r), std::vector<ULONG>{kUnsuccessful});
}

// A PAN client's PS-Poll that the firmware answered gets one frame from the
// PAN objects (voice first), with More-Data while more waits and the PS-Poll
// packet flag, as the adapter fetches it; the pending count falls by one per
// answered client, a client being drained keeps its frames; the adapter's
// answer for the frame closes the client's release (the adapter refuses these
// clients, which it was never told of: the answer still comes).
TEST_F(SchedOidTest, PsPollAnswersOneFramePerPolledClient) {
    associate();
    const std::array<uint8_t, 6> clients[3] = {
        {0x02, 0x10, 0, 0, 0, 1}, {0x02, 0x10, 0, 0, 0, 2}, {0x02, 0x10, 0, 0, 0, 3}};
    struct Client {
        MMAC_PAN_CLIENT_WORDS* pan;
        MMAC_STA_TX_FIELD* tx;
    };
    std::vector<Client> pans;
    {
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, "test");
        for (const auto& a : clients) {
            UCHAR isNew = 0, index = 0;
            PVOID record = nullptr, m = nullptr, f = nullptr;
            ASSERT_EQ(mibStaTblAdd(mib()->staTbl, a.data(), 0, MIB_STA_PORT_PAN, &isNew, &record, &index),
                      STATUS_SUCCESS);
            ASSERT_EQ(mibStaTblGetFld(mib()->staTbl, MIB_STA_FLD_MAIN, record, &m), STATUS_SUCCESS);
            ASSERT_EQ(mibStaTblGetFld(mib()->staTbl, MIB_STA_FLD_TX, record, &f), STATUS_SUCCESS);
            pans.push_back({mmacPanClientWords(m), static_cast<MMAC_STA_TX_FIELD*>(f)});
        }
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, "test");
    }
    set_ordinal(MIB_ORD_PAN_PS_STA_MASK, 0);  // all asleep: only a PS-Poll gets them a frame
    // Client 0 polled with two frames waiting (voice and best effort), client 1
    // polled with one, client 2 is being drained.
    auto header = [&](int client, uint8_t tid) {
        Header h = qos(tid);
        h.fc = 0x0288;  // From-DS
        h.a1 = clients[client];
        h.a2 = system_double::kAddress;
        h.a3 = system_double::kAddress;
        return h;
    };
    auto add = [&](Client& k, txf::Packet& p, ULONG tid) {
        p.node.txRecord.panFrame = 1;
        p.node.txRecord.releaseToScheduler = 1;
        p.node.txRecord.stationStamp = k.tx->stationStamp;
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, "test");
        CURRENT_FLOW* flow = cfConstruct(fp());
        ASSERT_EQ(mmacTidContextPacketInsert(&k.tx->tid[tid], flow, &p.node), STATUS_SUCCESS);
        cfDestruct(flow);
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, "test");
    };
    auto& a0 = packet(header(0, 6), 20);
    auto& a1 = packet(header(0, 0), 20);
    auto& b0 = packet(header(1, 6), 20);
    auto& c0 = packet(header(2, 6), 20);
    add(pans[0], a0, 6);
    add(pans[0], a1, 0);
    add(pans[1], b0, 6);
    add(pans[2], c0, 6);
    settle();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(mTxUtilGetTotalPacketCount(pans[i].tx), i == 0 ? 2u : 1u) << i;
    pans[0].pan->psPollAnswered = pans[1].pan->psPollAnswered = pans[2].pan->psPollAnswered = 1;
    pans[0].pan->psPollReleases = pans[1].pan->psPollReleases = pans[2].pan->psPollReleases = 1;
    pans[2].pan->drainInProgress = 1;
    set_ordinal(MIB_ORD_PS_POLL_PENDING, 3);

    // The released packets as they enter the transmit chain.
    static std::vector<std::pair<HTX_NODE*, ULONG>> released;
    released.clear();
    fpRegisterEvent(fp(), MMAC_EV_TX_PACKET, sched()->header.serviceIndex,
                    [](SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) -> NTSTATUS {
                        auto* p = static_cast<MTX_TX_PACKET*>(e->payload);
                        released.emplace_back(p->descriptor->node, p->descriptor->packetFlags);
                        return STATUS_SUCCESS;
                    });
    tx()->panOpen = 1;
    ASSERT_EQ(post(MMAC_EV_PAN_PS_POLL), STATUS_SUCCESS);
    fpUnregisterEvent(fp(), MMAC_EV_TX_PACKET, sched()->header.serviceIndex);
    settle();
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].first, &a0.node);  // voice first
    EXPECT_EQ(released[1].first, &b0.node);
    for (const auto& r : released) EXPECT_TRUE(r.second & MTX_PKT_PS_POLL_ANSWER);
    EXPECT_TRUE(a0.node.txRecord.header[1] & 0x20);   // More-Data: one more waits
    EXPECT_FALSE(b0.node.txRecord.header[1] & 0x20);  // its last
    EXPECT_EQ(ordinal(MIB_ORD_PS_POLL_PENDING), 1u);
    EXPECT_EQ(pans[0].pan->psPollAnswered, 0);
    EXPECT_EQ(pans[1].pan->psPollAnswered, 0);
    EXPECT_EQ(pans[2].pan->psPollAnswered, 1);
    EXPECT_EQ(mmacTidContextGetQueuedPacketCount(&pans[0].tx->tid[0]), 1u);
    EXPECT_EQ(mmacTidContextGetQueuedPacketCount(&pans[2].tx->tid[6]), 1u);

    std::vector<const dev::Adapter::Frame*> fetched;
    for (const auto& f : device().frame_log())
        if (f.queue == 7) fetched.push_back(&f);  // the PAN port's voice queue
    ASSERT_EQ(fetched.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(fetched[i]->frame.size(), 24u);
        EXPECT_EQ(std::vector<uint8_t>(fetched[i]->frame.begin() + 4, fetched[i]->frame.begin() + 10),
                  std::vector<uint8_t>(clients[i].begin(), clients[i].end()));
        EXPECT_EQ((fetched[i]->frame[1] & 0x20) != 0, i == 0);  // More-Data
    }
    EXPECT_EQ(completions(a0).size(), 1u);
    EXPECT_EQ(completions(b0).size(), 1u);
    EXPECT_EQ(pans[0].pan->psPollReleases, 0u);
    EXPECT_EQ(pans[1].pan->psPollReleases, 0u);
    // An answer for a station-port frame is no PS-Poll answer; a drained
    // client's release stays.
    auto answer = [&](int client, ULONG interfaceId) {
        auto& p = packet(header(client, 6), 20);
        MMAC_FRAG_DESC* d = nullptr;
        OS_MEM_ALLOC(&d, sizeof(MMAC_FRAG_DESC), 0, MTX_FRAGMENT_TAG);
        ASSERT_NE(d, nullptr);
        std::memset(d, 0, sizeof *d);
        d->node = &p.node;
        d->interfaceId = interfaceId;
        d->lastFragment = 1;
        d->packetFlags = MTX_PKT_PS_POLL_ANSWER;
        d->macHeaderLength = 26;
        std::memcpy(d->inlineBuffer, p.frame.data(), 26);
        d->bufferLength = 26;
        const HOST_CMD_HDR response{0, MSCD_RESPONSE_FLAG_ABORTED, 0, 0};
        TFD_CMD_SLOT_WORDS slot{reinterpret_cast<ULONG_PTR>(d), nullptr, 0, 0};
        mmacSchedEDCASendCompleteCb(sched(), &response, &slot);
        settle();
        EXPECT_EQ(completions(p), std::vector<ULONG>{MSCD_STATUS_TX_ABORTED});
    };
    pans[1].pan->psPollReleases = 1;
    answer(1, 0);
    EXPECT_EQ(pans[1].pan->psPollReleases, 1u);
    answer(2, 1);
    EXPECT_EQ(pans[2].pan->psPollReleases, 1u);
    prvPSPollComplete(sched(), txf::kBssid.data());  // not a PAN client: nothing
    set_ordinal(MIB_ORD_PS_POLL_PENDING, 0);
}

// An IBSS peer's wake-up runs the station port's access categories (the EDCA
// objects, or the per-AC objects of TVK): a frame held back while its station
// slept leaves on the update, not before, and not while scheduling is stopped.
TEST_F(SchedOidTest, TheAwakeUpdateSendsWhatWaitedForASleepingStation) {
    for (dev::Family family : {dev::Family::VLN84, dev::Family::TVK}) {
        SCOPED_TRACE(static_cast<int>(family));
        associate(family);
        set_ordinal(MIB_ORD_IBSS_PS_STATE, 0);  // the AP's station (index 0) asleep
        device().clear_logs();
        auto& p = packet(Header{}, 20);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        settle();
        auto sent = [&] {
            size_t n = 0;
            for (const auto& f : device().frame_log())
                if (f.queue == 1) ++n;
            return n;
        };
        EXPECT_EQ(sent(), 0u);
        set_ordinal(MIB_ORD_IBSS_PS_STATE, 1);
        sched()->enabled = 0;
        ASSERT_EQ(post(MMAC_EV_ATIM_AWAKE_UPDATE), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(sent(), 0u);
        sched()->enabled = 1;
        ASSERT_EQ(post(MMAC_EV_ATIM_AWAKE_UPDATE), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(sent(), 1u);
        EXPECT_EQ(completions(p), std::vector<ULONG>{0u});
        stop();
    }
}

// A flush of the PAN port leaves its clients no PS-Poll to answer; a flush of
// the station port leaves them as they were.
TEST_F(SchedOidTest, APanFlushClearsItsClientsPsPolls) {
    associate();
    const std::array<uint8_t, 6> client = {0x02, 0x10, 0, 0, 0, 9};
    MMAC_PAN_CLIENT_WORDS* pan = nullptr;
    {
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, "test");
        UCHAR isNew = 0, index = 0;
        PVOID record = nullptr, m = nullptr;
        ASSERT_EQ(mibStaTblAdd(mib()->staTbl, client.data(), 0, MIB_STA_PORT_PAN, &isNew, &record, &index),
                  STATUS_SUCCESS);
        ASSERT_EQ(mibStaTblGetFld(mib()->staTbl, MIB_STA_FLD_MAIN, record, &m), STATUS_SUCCESS);
        pan = mmacPanClientWords(m);
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, "test");
    }
    ASSERT_NE(pan, nullptr);
    pan->psPollReleases = 1;
    pan->psPollAnswered = 1;
    ASSERT_EQ(post(MMAC_EV_TX_FLUSH_OID), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(pan->psPollReleases, 1u);
    EXPECT_EQ(pan->psPollAnswered, 1);
    ASSERT_EQ(post(MMAC_EV_PAN_TX_FLUSH_OID), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(pan->psPollReleases, 0u);
    EXPECT_EQ(pan->psPollAnswered, 0);
}
