// The lower MAC's crossings: OIDs through its table, ordinals, the NIC
// layer's callbacks and the statuses they pass up, the hang check, the
// crash-dump records and halt.
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "support/lower_mac_fixture.h"
#include "tesk/nicstate.h"
#include "tesk/teskrun.h"
#include "wvx/ndisoid.h"

namespace {

// Calls the lower MAC's entry points and callbacks directly and checks which events they start and
// what they pass up. Recording handlers, hooked in with watch(), append to g_seen what they are
// given, while hmacup collects the statuses and send completions that reach the upper MAC. SetUp()
// initialises a VLN84 board; a test that needs firmware traffic calls start_nic() first. Several
// tests set acceptingFlows to 0 to see what happens when no flow can start, and set it back to 1
// afterwards.
struct Seen {
    ULONG event;
    ULONG oid;
    USHORT type;
    ULONG port;
};
// Entries stand in the order in which the events were handled, and the tests rely on that when
// they compare by index.
std::vector<Seen> g_seen;

// Copies the request block only if the payload has exactly its size. Otherwise the entry keeps OID
// 0, which fails the comparison in the test instead of reading past the payload.
NTSTATUS RecordOid(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    OID_REQUEST_BLOCK b{};
    if (e->payload != nullptr && e->length == sizeof b) std::memcpy(&b, e->payload, sizeof b);
    g_seen.push_back({e->id, b.oid, b.requestType, b.port});
    return STATUS_SUCCESS;
}
// For events whose payload is no OID request: the event id is kept and the other fields stay 0.
NTSTATUS RecordEvent(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    g_seen.push_back({e->id, 0, 0, 0});
    return STATUS_SUCCESS;
}

// Gives the numbers from 1 to MMAC_NUM_EVENTS - 1. Leaving out 0 makes a table row with an empty
// event column fail.
std::set<ULONG> defined_events() {
    std::set<ULONG> ids;
    for (ULONG i = 1; i < MMAC_NUM_EVENTS; ++i) ids.insert(i);
    return ids;
}

}  // namespace

class LowerMacEntry : public LowerMacTest {
protected:
    void SetUp() override {
        LowerMacTest::SetUp();
        g_seen.clear();
        board(dev::Family::VLN84);
        ASSERT_EQ(init(), STATUS_SUCCESS);
    }
    // Has to come before the call under test, because g_seen gets only events that start once the
    // handler is in place.
    void watch(ULONG event, FP_EVENT_HANDLER h = RecordEvent) { fpRegisterEvent(fp(), event, 1, h); }
    // The system service starts the NIC at init; this waits for it.
    void start_nic() {
        ASSERT_TRUE(run_until_setup_complete());
        ASSERT_TRUE(nicIsActive(context.tesk));
    }
};

// The request type depends on the OID as well as on the operation: query, set and method give 4, 5
// and 6 for the current address, but 1, 2 and 7 for the scan abort.
TEST_F(LowerMacEntry, OidsMapByPortAndRequestType) {
    watch(MMAC_EV_OID_DOT11_CURRENT_ADDRESS, RecordOid);
    watch(MMAC_EV_PAN_OID_DOT11_CURRENT_ADDRESS, RecordOid);
    watch(MMAC_EV_OID_SCAN_ABORT, RecordOid);
    UCHAR buffer[6] = {};
    ULONG done = 0, needed = 0;
    EXPECT_EQ(mmacAlMpQueryInformationWithPort(fp(), OID_DOT11_CURRENT_ADDRESS, buffer, 6, &done, &needed, 0),
              STATUS_SUCCESS);
    // Same OID and buffer as above, but port 1 takes the event from the row's port 1 column: 512
    // instead of 55.
    EXPECT_EQ(mmacAlMpQueryInformationWithPort(fp(), OID_DOT11_CURRENT_ADDRESS, buffer, 6, &done, &needed, 1),
              STATUS_SUCCESS);
    // The calls without a port argument must be recorded with port 0.
    EXPECT_EQ(mmacAlMpQueryInformation(fp(), OID_ZWLAN_SCAN_ABORT, buffer, 6, &done, &needed), STATUS_SUCCESS);
    EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_ZWLAN_SCAN_ABORT, buffer, 6, &done, &needed), STATUS_SUCCESS);
    EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_DOT11_CURRENT_ADDRESS, buffer, 6, &done, &needed), STATUS_SUCCESS);
    EXPECT_EQ(mmacAlMpMethodInformationWithPort(fp(), OID_DOT11_CURRENT_ADDRESS, nullptr, buffer, &done, &needed,
                                                6, 6, &done, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(mmacAlMpMethodInformationWithPort(fp(), OID_ZWLAN_SCAN_ABORT, nullptr, buffer, &done, &needed, 6,
                                                6, &done, 0),
              STATUS_SUCCESS);
    ASSERT_EQ(g_seen.size(), 7u);
    // One row for each call above, in call order. The literals 55 and 512 also pin the numbers of
    // the two current-address events.
    const Seen expected[] = {
        {55, OID_DOT11_CURRENT_ADDRESS, 4, 0}, {512, OID_DOT11_CURRENT_ADDRESS, 4, 1},
        {MMAC_EV_OID_SCAN_ABORT, OID_ZWLAN_SCAN_ABORT, 1, 0},       {MMAC_EV_OID_SCAN_ABORT, OID_ZWLAN_SCAN_ABORT, 2, 0},
        {55, OID_DOT11_CURRENT_ADDRESS, 5, 0}, {55, OID_DOT11_CURRENT_ADDRESS, 6, 0},
        {MMAC_EV_OID_SCAN_ABORT, OID_ZWLAN_SCAN_ABORT, 7, 0}};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(g_seen[i].event, expected[i].event) << i;
        EXPECT_EQ(g_seen[i].oid, expected[i].oid) << i;
        EXPECT_EQ(g_seen[i].type, expected[i].type) << i;
        EXPECT_EQ(g_seen[i].port, expected[i].port) << i;
    }
    // An OID without a row is answered with a status of its own, different from the one for a
    // missing flow processor.
    EXPECT_EQ(mmacAlMpQueryInformation(fp(), 0x0D010101, buffer, 6, &done, &needed), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(mmacAlMpQueryInformation(nullptr, OID_ZWLAN_SCAN_ABORT, buffer, 6, &done, &needed),
              STATUS_WLAN_BAD_PARAMETER);
}

// Every row names an OID and an event of the enumeration; the first row of
// an OID wins.
TEST(LowerMacTables, RowsNameNumberedOidsAndDefinedEvents) {
    // Needs no board, because the tables are static data. Both walks stop at the FP_MAP_END row,
    // which is not counted.
    const std::set<ULONG> events = defined_events();
    size_t rows = 0;
    for (const OID_EVENT_MAP_ENTRY* e = g_mmacOidEventMap; e->oid != FP_MAP_END; ++e, ++rows) {
        EXPECT_NE(e->oid, 0u) << rows;
        EXPECT_TRUE(events.count(e->eventId)) << std::hex << e->oid;
        EXPECT_TRUE(events.count(e->eventIdPort1)) << std::hex << e->oid;
    }
    // Adding or removing a row in the table means changing this number too; the same holds for the
    // status count below.
    EXPECT_EQ(rows, 248u);
    // The lookup is given a flow processor with nothing but its OID map set, so no initialised
    // lower MAC is needed.
    FLOW_PROCESSOR fake{};
    fake.oidMap = g_mmacOidEventMap;
    ULONG id = 0;
    ASSERT_EQ(fpGetEventIdForOid(&fake, OID_ZWLAN_RADIO_MEASUREMENT_REQUEST, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, ULONG(MMAC_EV_OID_CCX_MEASUREMENT));
    size_t statuses = 0;
    for (const STATUS_EVENT_MAP_ENTRY* e = g_mmacStatusEventMap; e->status != FP_MAP_END; ++e, ++statuses)
        EXPECT_TRUE(events.count(e->eventId)) << std::hex << e->status;
    EXPECT_EQ(statuses, 21u);
}

TEST_F(LowerMacEntry, OrdinalsCheckTheirRangeAndLength) {
    USHORT length = 4;
    ULONG value = 0;
    // The third argument picks the table: 0 for ordinals of fixed size, 1 for those of variable
    // length. 1540 is the highest fixed ordinal accepted here, and 1541 is refused for reading and
    // writing alike.
    EXPECT_EQ(mmacAlMpSetOrdinal(fp(), 1540, 0, "\x11\x22\x33\x44", 4), STATUS_SUCCESS);
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 1540, 0, &value, &length), STATUS_SUCCESS);
    // The four bytes are stored as they come, so 11 22 33 44 reads as 0x44332211 on a
    // little-endian machine.
    EXPECT_EQ(value, 0x44332211u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 1541, 0, &value, &length), STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(mmacAlMpSetOrdinal(fp(), 1541, 0, &value, 4), STATUS_WLAN_BAD_REQUEST);
    // A fixed ordinal never moves more bytes than the caller has.
    UCHAR two[2] = {0xAA, 0xBB};
    length = 2;
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 1540, 0, two, &length), STATUS_WLAN_LENGTH_MISMATCH);
    // The length goes in as the room the caller has and comes out as the size needed: 2 in, 4 out,
    // with the buffer untouched.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(two[0], 0xAA);
    EXPECT_EQ(mmacAlMpSetOrdinal(fp(), 1540, 0, two, 2), STATUS_WLAN_LENGTH_MISMATCH);
    // An empty var-len ordinal.
    UCHAR six[6] = {};
    // An ordinal that was never set has length 0, so asking for 0 bytes succeeds, while asking for
    // 6 is a mismatch that reports 0.
    length = 0;
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 30, 1, six, &length), STATUS_SUCCESS);
    length = 6;
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 30, 1, six, &length), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(length, 0u);
    const UCHAR mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(mmacAlMpSetOrdinal(fp(), 30, 1, mac, 6), STATUS_SUCCESS);
    // The stored length is now 6, so the request that failed before the set succeeds.
    length = 6;
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 30, 1, six, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(six, mac, 6), 0);
    // Ids start at 0, so the count itself is the first one out of range.
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), MMAC_MIB_VAR_LEN_ORD_COUNT, 1, six, &length), STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 30, 1, nullptr, &length), STATUS_UNSUCCESSFUL);
}

// Notifications the firmware sends: those of the status table start their
// events, all reach the upper MAC as 0x60040000 + id with their bytes.
TEST_F(LowerMacEntry, NotificationsStartTheirEventsAndReachTheUpperMac) {
    // The firmware's notifications come through the NIC layer, so the NIC must be running first.
    start_nic();
    // The alive notification, id 1, arrived while the NIC was starting. It has to be looked up
    // before hmacup::reset() below drops it.
    const auto alive = std::find_if(hmacup::statuses.begin(), hmacup::statuses.end(),
                                    [](const hmacup::Status& st) { return st.status == 0x60040001u; });
    ASSERT_NE(alive, hmacup::statuses.end());
    EXPECT_GT(alive->length, 4u);
    EXPECT_EQ(alive->bytes[0], 0x01);
    watch(MMAC_EV_UCODE_STATISTICS);
    watch(MMAC_EV_UCODE_CARD_STATE_NOTIFICATION);
    // Both records are emptied after the start, so that what follows comes from the two
    // notifications sent below.
    g_seen.clear();
    hmacup::reset();
    device().notify(0xA1, {1, 0, 0, 0});
    device().notify(0x42, {7, 7});
    // What goes up is the whole packet: a 4-byte header that begins with the id, then the body.
    // For 0xA1 that is A1 00 00 80 followed by 01 00 00 00.
    const std::vector<uint8_t> card_state = {0xA1, 0, 0, 0x80, 1, 0, 0, 0};
    const std::vector<uint8_t> unmapped = {0x42, 0, 0, 0x80, 7, 7};
    sim::advance_us(200);
    // Two notifications but one event: 0x42 has no row in the status table, yet it still goes up
    // to the upper MAC.
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].event, ULONG(MMAC_EV_UCODE_CARD_STATE_NOTIFICATION));
    // (The RF-kill service reports what the card state changed besides.)
    std::vector<hmacup::Status> passedUp;
    // The upper half of the status marks a forwarded notification and the lower half holds its id:
    // 0x600400A1 masked with 0xFFFF0000 gives 0x60040000.
    for (const auto& st : hmacup::statuses)
        if ((st.status & 0xFFFF0000u) == 0x60040000u) passedUp.push_back(st);
    ASSERT_EQ(passedUp.size(), 2u);
    EXPECT_EQ(passedUp[0].status, 0x600400A1u);
    EXPECT_EQ(passedUp[0].bytes, card_state);
    EXPECT_EQ(passedUp[1].status, 0x60040042u);
    EXPECT_EQ(passedUp[1].bytes, unmapped);
}

TEST_F(LowerMacEntry, ReceiveIdsStartTheReceiveEvents) {
    const ULONG events[] = {MMAC_EV_RX_NOTIFY_PHY_FRAME, MMAC_EV_RX_NOTIFY_MPDU_FRAME,
                            MMAC_EV_RX_NOTIFY_FRAME, MMAC_EV_RX_QNL_NOTIFY_FRAME};
    struct Row {
        UCHAR id;
        ULONG event;
    };
    // 0xC0, 0xC1 and 0xC3 have events of their own. 0x77 shows where an id without one ends up: at
    // the same event as 0x1B.
    const Row rows[] = {{0xC0, MMAC_EV_RX_NOTIFY_PHY_FRAME}, {0xC1, MMAC_EV_RX_NOTIFY_MPDU_FRAME},
                        {0xC3, MMAC_EV_RX_NOTIFY_FRAME},     {0x1B, MMAC_EV_RX_QNL_NOTIFY_FRAME},
                        {0x77, MMAC_EV_RX_QNL_NOTIFY_FRAME}};
    // All four events are recorded for each id, so one that starts a wrong or an additional event
    // is noticed.
    for (ULONG e : events) fpRegisterEvent(fp(), e, 3, RecordEvent);
    for (const Row& r : rows) {
        g_seen.clear();
        // The first byte of the packet selects the event; the rest may stay zero here.
        UCHAR packet[8] = {r.id};
        TESK_RX_RECORD info{};
        info.packet = packet;
        mmacAlCbReceiveComplete(fp(), &info);
        ASSERT_EQ(g_seen.size(), 1u) << int(r.id);
        EXPECT_EQ(g_seen[0].event, r.event) << int(r.id);
    }
    // A frame no flow takes: the record's flag is left as the NIC layer set it.
    fp()->acceptingFlows = 0;
    UCHAR packet[8] = {0xC3};
    TESK_RX_RECORD info{};
    // Starts at 1, so that the check below would notice if the callback cleared it on its way out.
    info.ringLow = 1;
    info.packet = packet;
    mmacAlCbReceiveComplete(fp(), &info);
    fp()->acceptingFlows = 1;
    EXPECT_EQ(info.ringLow, 1u);
}

namespace {
// body is copied as a pointer, not as bytes. It stays usable because it points into the array of
// the test that made the call.
MMAC_BA_SSN_RECORD g_ba;
NTSTATUS RecordBa(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->length == sizeof g_ba) std::memcpy(&g_ba, e->payload, sizeof g_ba);
    g_seen.push_back({e->id, 0, 0, 0});
    return STATUS_SUCCESS;
}
}  // namespace

TEST_F(LowerMacEntry, BlockAckAndManagementEngineCallbacks) {
    watch(MMAC_EV_UCODE_BA_SSN, RecordBa);
    watch(MMAC_EV_HAP_NOTIFICATION);
    // The callback must strip the 4-byte header: id 0xC5 becomes kind 2, and body starts at the 9
    // with 12 - 4 = 8 bytes.
    UCHAR notification[12] = {0xC5, 0, 0, 0x80, 9, 8};
    mmacAlCbBaNotification(fp(), notification, sizeof notification);
    // No notification means no event, so the count below stays at 2.
    mmacAlCbBaNotification(fp(), nullptr, 0);
    mmacAlCbHapInterrupt(fp());
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].event, ULONG(MMAC_EV_UCODE_BA_SSN));
    EXPECT_EQ(g_ba.kind, 2u);
    EXPECT_EQ(g_ba.body, notification + 4);
    EXPECT_EQ(g_ba.length, sizeof notification - 4);
    EXPECT_EQ(g_seen[1].event, ULONG(MMAC_EV_HAP_NOTIFICATION));
}

namespace {
// The payload holds the address of the asker's answer byte, not the byte itself, so the pointer is
// copied out first and then written through. The write is good only while the asker is still
// waiting in its call.
NTSTATUS AnswerStatus(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    UCHAR* answer = nullptr;
    std::memcpy(&answer, e->payload, sizeof answer);
    ULONG reasons = 0;
    mibOrdTblGet(s->fp->mib->ordTbl, MIB_ORD_MMAC_HANG_REASONS, &reasons);
    *answer = reasons != 0 ? 1 : 0;
    return STATUS_SUCCESS;
}
}  // namespace

TEST_F(LowerMacEntry, HangCheck) {
    watch(MMAC_EV_CHECK_STATUS, AnswerStatus);
    EXPECT_FALSE(mmacAlMpCheckForHang(fp()));
    ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, MIB_ORD_MMAC_HANG_REASONS, 4), STATUS_SUCCESS);
    EXPECT_TRUE(mmacAlMpCheckForHang(fp()));
    // With the reasons back at 0, the next answer can come only from the flow that cannot start.
    ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, MIB_ORD_MMAC_HANG_REASONS, 0), STATUS_SUCCESS);
    fp()->acceptingFlows = 0;
    // A lower MAC that cannot even start the status flow counts as hung.
    EXPECT_TRUE(mmacAlMpCheckForHang(fp()));
    fp()->acceptingFlows = 1;
}

// The last argument of the collector picks the record: 1 for versions, 2 for a block that starts
// with the receive chain count, 4 for the RXON pair.
TEST_F(LowerMacEntry, DumpRecords) {
    SERVICE_HEADER* sys = fpGetServiceByName(fp(), "MMAC SYS SERVICE");
    ASSERT_NE(sys, nullptr);
    UCHAR fw[4] = {0x34, 0x12, 0, 0};
    UCHAR second[1] = {0x56};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_FW_VERSION, 4, fw), STATUS_SUCCESS);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_FW_VERSION_1, 1, second), STATUS_SUCCESS);
    UCHAR buffer[256];
    std::memset(buffer, 0xEE, sizeof buffer);
    USHORT written = 0xFFFF;
    // The version record takes 12 bytes. With 11 the call still succeeds, but it leaves the
    // written count alone, so a caller must set that count beforehand.
    EXPECT_EQ(mmacAlDataCollectorCb(sys, buffer, 11, &written, 1), STATUS_SUCCESS);
    EXPECT_EQ(written, 0xFFFF);
    ASSERT_EQ(mmacAlDataCollectorCb(sys, buffer, sizeof buffer, &written, 1), STATUS_SUCCESS);
    EXPECT_EQ(written, 12u);
    // The firmware version is stored low byte first and dumped high byte first: 34 12 becomes 12
    // 34, and the byte of the second ordinal, 56, follows.
    const UCHAR versions[11] = {59, 0, 0, 0, 0x05, 0, 0x0C, 0, 0x12, 0x34, 0x56};
    EXPECT_EQ(std::memcmp(buffer, versions, 11), 0);
    ASSERT_EQ(mmacAlDataCollectorCb(sys, buffer, sizeof buffer, &written, 2), STATUS_SUCCESS);
    EXPECT_EQ(written, 20u);
    ULONG rx = 0;
    std::memcpy(&rx, buffer, 4);
    EXPECT_EQ(rx, ordinal(MIB_ORD_NUM_RX_CHAINS));
    // RXON records: the sent one holds 10 bytes only; the rest is zero.
    std::vector<UCHAR> rxon(52, 0x5A), shortSent(10, 0x77);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON, 52, rxon.data()), STATUS_SUCCESS);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON_SENT, 10, shortSent.data()), STATUS_SUCCESS);
    // Refilled with 0xEE, so that the zeros checked below must have been written by the collector.
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(mmacAlDataCollectorCb(sys, buffer, sizeof buffer, &written, 4), STATUS_SUCCESS);
    // Two records, each a 4-byte header and 52 bytes of data: 112 in all.
    EXPECT_EQ(written, 2 * (4 + 52));
    ULONG h = 0;
    std::memcpy(&h, buffer, 4);
    // The header has the data length in its upper half and the record's number in the lower: 7 for
    // the sent RXON, 6 for the other.
    EXPECT_EQ(h, (52u << 16) | 7);
    EXPECT_EQ(buffer[4 + 9], 0x77);
    // The sent RXON fills bytes 0 to 9 of its data, so byte 10 is the first one padded.
    EXPECT_EQ(buffer[4 + 10], 0);
    EXPECT_EQ(buffer[4 + 51], 0);
    // The second record follows directly: header at 4 + 52 = 56, data at 60.
    std::memcpy(&h, buffer + 56, 4);
    EXPECT_EQ(h, (52u << 16) | 6);
    EXPECT_EQ(buffer[60 + 51], 0x5A);
    // Only what fits.
    ASSERT_EQ(mmacAlDataCollectorCb(sys, buffer, 100, &written, 4), STATUS_SUCCESS);
    // 100 bytes hold the first record of 56 but not both at 112, so the second is left out whole
    // and not cut.
    EXPECT_EQ(written, 56u);
}

namespace {
ULONG g_delayedFired = 0;
NTSTATUS CountDelayed(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
    ++g_delayedFired;
    return STATUS_SUCCESS;
}
}  // namespace

TEST_F(LowerMacEntry, NoDelayedEventFiresAfterHalt) {
    g_delayedFired = 0;
    watch(MMAC_EV_STATS_TIMER, CountDelayed);
    // The event's timer has to exist before a delayed event can be posted to it.
    ASSERT_EQ(fpInitializeTimerForEvent(fp(), MMAC_EV_STATS_TIMER), STATUS_SUCCESS);
    ASSERT_EQ(fpPostDelayedEventEx(fp(), MMAC_EV_STATS_TIMER, 0, nullptr, 0, 10, 1), STATUS_SUCCESS);
    NdisMSleep(25000);
    const ULONG before = g_delayedFired;
    // Shows that the event was really firing. Without this, a timer that never ran would pass the
    // comparison after the halt.
    EXPECT_GE(before, 1u);
    mmacAlMpHalt(fp());
    // NdisMSleep takes microseconds: 50 ms, twice the wait in which the event fired at least once.
    NdisMSleep(50000);
    EXPECT_EQ(g_delayedFired, before);
}

namespace {
// The transmit path's stand-in: takes the first packets of the array, then
// answers with the row's status.
ULONG g_take = 0;
NTSTATUS g_answer = STATUS_SUCCESS;
// Pops straight from the caller's queue, so whatever is left in it afterwards is what the entry
// point sees as not taken. A popped node is dropped here, which matches a transmit path that
// completes it later.
NTSTATUS TakeThenAnswer(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    auto* a = static_cast<MMAC_SEND_PACKET_ARRAY*>(e->payload);
    for (ULONG i = 0; i < g_take; ++i) {
        PACKET_NODE* n = nullptr;
        if (packetQueuePopFront(a->packets, &n) != STATUS_SUCCESS) break;
    }
    return g_answer;
}
}  // namespace

// What the transmit path did not take goes back to the upper MAC failed,
// each packet once, when the flow cannot start or fails; what it took is its
// own to complete, and a flow that works completes nothing here.
TEST_F(LowerMacEntry, SendPacketsGivesBackWhatTheTransmitPathDidNotTake) {
    // Takes the event away from the registered services, so that the handler below alone decides
    // what is taken and answered.
    for (ULONG i = 0; i < fpGetNumOfRegisteredServices(fp()); ++i)
        fpUnregisterEvent(fp(), MMAC_EV_SEND_PACKET_ARRAY, i);
    watch(MMAC_EV_SEND_PACKET_ARRAY, TakeThenAnswer);
    struct Row {
        const char* what;
        bool accepting;
        ULONG take;
        NTSTATUS answer;
        size_t completedFrom;  // the packets from this one on come back
    };
    // In the second row packet 0 is popped before the failure, so completedFrom is 1 and 3 - 1 = 2
    // completions are expected, for nodes 1 and 2.
    const Row rows[] = {
        {"no flow", false, 0, STATUS_SUCCESS, 0},
        {"the path fails having taken one", true, 1, STATUS_UNSUCCESSFUL, 1},
        {"the path fails having taken none", true, 0, STATUS_INSUFFICIENT_RESOURCES, 0},
        {"the path takes all", true, 3, STATUS_SUCCESS, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        hmacup::reset();
        PACKET_QUEUE queue;
        packetQueueInit(&queue);
        PACKET_NODE nodes[3] = {};
        for (PACKET_NODE& n : nodes) packetQueueAppend(&queue, &n);
        g_take = r.take;
        g_answer = r.answer;
        fp()->acceptingFlows = r.accepting ? 1 : 0;
        const NTSTATUS s = mmacAlMpSendPackets(fp(), &queue, 0);
        // Set back before the ASSERT below, which would leave the test at once and skip anything
        // after it.
        fp()->acceptingFlows = 1;
        // The caller sees success only if the flow could start and the handler succeeded.
        EXPECT_EQ(s == STATUS_SUCCESS, r.accepting && r.answer == STATUS_SUCCESS);
        ASSERT_EQ(hmacup::sendCompletions.size(), 3 - r.completedFrom);
        for (size_t i = 0; i < hmacup::sendCompletions.size(); ++i) {
            // The packets come back in queue order, beginning with the first one not taken.
            EXPECT_EQ(hmacup::sendCompletions[i].packet, &nodes[r.completedFrom + i]);
            EXPECT_EQ(hmacup::sendCompletions[i].status, static_cast<ULONG>(NDIS_STATUS_FAILURE));
        }
        // The queue ends up empty in each case, so the caller has no packet left that it might
        // complete a second time.
        EXPECT_EQ(packetQueueGetHead(&queue), nullptr);
    }
}
