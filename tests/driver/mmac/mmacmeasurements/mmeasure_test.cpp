// The measurement service with the adapter model: requests placed in the
// queue, the measure command as the firmware of MAC types 0 and 2 reads it,
// the firmware's run and its reports, the abort, and the mended failures.
#include <gtest/gtest.h>

#include <cstring>

#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacmeasurements/mmeasure.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "support/hmacpt_upcalls_double.h"
#include "support/spectrum_fixture.h"

namespace {

constexpr uint8_t kMeasHcMeasure = 0x74, kMeasHcAbort = 0x76;
constexpr ULONG kMeasBand52 = 1;

MEASUREMENT_REQUEST measRequest(ULONG kind, UCHAR channel, ULONGLONG start, USHORT duration, UCHAR type,
                                USHORT token) {
    MEASUREMENT_REQUEST r{};
    r.kind = kind;
    r.channel = channel;
    r.startTime = start;
    r.duration = duration;
    r.type = type;
    r.token = token;
    r.typeParam = static_cast<USHORT>(0x100 + type);
    return r;
}

class MeasureTest : public SpectrumTest {
protected:
    void startMeasure(dev::Family f) {
        start_spectrum(f);
        ASSERT_TRUE(HasFatalFailure() == false);
        set_ord(MIB_ORD_BEACON_INTERVAL, 100);
        // An associated RXON on channel 36: the service takes the interval and channel.
        PVOID v = nullptr;
        ASSERT_EQ(mibOrdVarLenTblGet(mib()->ordVarLenTbl, MIB_VORD_RXON, &v), STATUS_SUCCESS);
        auto* rxon = static_cast<RXON_CMD*>(v);
        rxon->filterFlags |= RXON_FILTER_ASSOCIATED;
        rxon->channel = 36;
        ASSERT_EQ(post_event(MMAC_EV_RX_ON_CMD_FILL), STATUS_SUCCESS);
        ASSERT_NE(rxon->flags & 0x8000, 0u);
        ASSERT_EQ(service()->beaconInterval, 100);
        hmacup::reset();
        device().clear_logs();
    }
    MMEAS_CONTEXT* service() { return reinterpret_cast<MMEAS_CONTEXT*>(fpGetServiceByName(fp(), MMEAS_NAME)); }
    NTSTATUS tgh(MEASUREMENT_REQUEST r) { return set_oid(OID_ZWLAN_TGH_MEASUREMENT, &r, sizeof r); }
    NTSTATUS startQueued() {
        MEASUREMENT_REQUEST r{};
        r.action = MMEAS_ACTION_START;
        const NTSTATUS s = set_oid(OID_ZWLAN_TGH_MEASUREMENT, &r, sizeof r);
        settle(100);  // the command queue's DMA
        return s;
    }
    std::vector<dev::Adapter::Command> commands(uint8_t id) {
        std::vector<dev::Adapter::Command> out;
        for (const auto& c : device().command_log())
            if (c.id == id) out.push_back(c);
        return out;
    }
    std::vector<hmacup::Status> reports(ULONG status) {
        std::vector<hmacup::Status> out;
        for (const auto& s : hmacup::statuses)
            if (s.status == status) out.push_back(s);
        return out;
    }
    static MEASURE_TGH_REPORT tghReport(const hmacup::Status& s) {
        MEASURE_TGH_REPORT r{};
        EXPECT_EQ(s.bytes.size(), sizeof r);
        std::memcpy(&r, s.bytes.data(), std::min(sizeof r, s.bytes.size()));
        return r;
    }
};

struct MeasFormCase {
    dev::Family family;
    size_t txSize;
};

class MeasureCommandForm : public MeasureTest, public ::testing::WithParamInterface<MeasFormCase> {};

// Two contiguous 802.11h requests on 36 and 40: one command of two channels,
// read as the family's firmware reads it; the run, its start and two results.
TEST_P(MeasureCommandForm, TwoContiguousRequestsAreOneCommandAndTwoReports) {
    const MeasFormCase& k = GetParam();
    startMeasure(k.family);
    set_ord(MIB_ORD_SCAN_CMD_PRESET_B, 2);
    auto* power = reinterpret_cast<uint8_t*>(&entry(kMeasBand52, 40).current);
    power[8 + 24] = 0x50;
    power[9 + 24] = 0x21;
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 36, 0, 20, 0, 7)), STATUS_SUCCESS);
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 40, 20 * 1024, 30, 2, 8)), STATUS_SUCCESS);
    EXPECT_TRUE(reports(MMEAS_IND_TGH_REPORT).empty());
    ASSERT_EQ(startQueued(), STATUS_SUCCESS);
    const auto sent = commands(kMeasHcMeasure);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t>& p = sent[0].payload;
    // No frame attached: the payload ends after the frame command.
    ASSERT_EQ(p.size(), 156 + k.txSize);
    EXPECT_EQ(p[2], 0xAB);
    EXPECT_EQ(p[3], 0);      // slot
    EXPECT_EQ(p[4], 0);      // kind
    auto u32 = [&](size_t at) { return uint32_t(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24); };
    EXPECT_EQ(u32(8), 0u);   // at once
    EXPECT_NE(u32(12), 0u);  // 50 ms in beacon time
    EXPECT_EQ(u32(16), 0x8180u);
    EXPECT_EQ(u32(20), 0x77u);
    EXPECT_EQ(p[24] | p[25] << 8, 2);
    EXPECT_EQ(u32(28), 20u * 1024);
    EXPECT_EQ(p[32], 36);
    EXPECT_EQ(p[33], 0x01);  // basic
    EXPECT_EQ(u32(36), 30u * 1024);
    EXPECT_EQ(p[40], 40);
    EXPECT_EQ(p[41], 0x04);  // RPI histogram
    EXPECT_EQ(p[42], 0x50 | 3);
    EXPECT_EQ(p[43], 0x21);
    const std::optional<dev::TxView> tx = dev::read_tx(*dev::dialect_of_mac_type(dev::family_info(k.family).mac_type),
                                                       std::span<const uint8_t>(p).subspan(156, k.txSize));
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(tx->tx_flags & 0x2100, 0x100u);
    EXPECT_EQ(tx->rate & 0xFF, 13u);

    sim::advance_us(200000);
    EXPECT_EQ(device().measure_notifications().size(), 3u);  // start, two results
    EXPECT_EQ(reports(MMEAS_IND_STARTED).size(), 1u);
    const auto done = reports(MMEAS_IND_TGH_REPORT);
    ASSERT_EQ(done.size(), 2u);
    const MEASURE_TGH_REPORT a = tghReport(done[0]), b = tghReport(done[1]);
    EXPECT_EQ(a.entry.request.channel, 36);
    EXPECT_EQ(a.notification.result, 1);
    EXPECT_EQ(a.notification.channel, 36);
    EXPECT_EQ(b.entry.request.channel, 40);
    EXPECT_EQ(b.notification.index, 1);
    EXPECT_EQ(b.entry.typeParams[2], 0x102);
    // The idle air counts in the first RPI range.
    EXPECT_EQ(b.notification.rpiDensity[0], 255);
    EXPECT_EQ(b.notification.earlyEnd, 0u);
    EXPECT_EQ(service()->requestQueue.count, 0u);
    EXPECT_EQ(service()->commandQueue.inFlight, 0u);
    EXPECT_EQ(device().measure_commands_held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, MeasureCommandForm,
                         ::testing::Values(MeasFormCase{dev::Family::QNL, 52}, MeasFormCase{dev::Family::VLN84, 56}));

// The radar bit of an 802.11h result is the driver's: set when the channel's
// radar time, written through the supported-channels OID as the 802.11h
// service writes it, falls within the measurement's last duration.
TEST_F(MeasureTest, RadarWithinTheDurationSetsBitThree) {
    startMeasure(dev::Family::VLN84);
    auto radarAt = [&](UCHAR channel, ULONGLONG when) {
        struct {
            MSPCTRM_SUPPORTED_CHANNELS head;
            ULONG time[2];
        } r{};
        r.head.band = kMeasBand52;
        r.head.kind = MSPCTRM_KIND_TGH;
        r.head.channel = channel;
        r.time[0] = static_cast<ULONG>(when);
        r.time[1] = static_cast<ULONG>(when >> 32);
        ULONG done = 0;
        EXPECT_EQ(set_oid(OID_ZWLAN_SUPPORTED_CHANNELS, &r, sizeof r, &done), STATUS_SUCCESS);
        EXPECT_EQ(done, 8u);
    };
    auto systemTime = [] {
        LARGE_INTEGER t;
        NdisGetCurrentSystemTime(&t);
        return static_cast<ULONGLONG>(t.QuadPart);
    };
    // 36 closed a second ago (before its 20 TU), 44 never; 40 while it is measured.
    sim::advance_us(2000000);
    radarAt(36, systemTime() - 10000000);
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 36, 0, 20, 0, 1)), STATUS_SUCCESS);
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 40, 20 * 1024, 30, 0, 2)), STATUS_SUCCESS);
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 44, 50 * 1024, 30, 0, 3)), STATUS_SUCCESS);
    ASSERT_EQ(startQueued(), STATUS_SUCCESS);
    auto resultOn = [&](UCHAR channel) {
        for (const auto& n : device().measure_notifications())
            if (n.size() >= 100 && n[3] == 1 && n[1] == channel) return true;
        return false;
    };
    for (int i = 0; i < 2000 && !resultOn(36); ++i) sim::advance_us(100);
    ASSERT_TRUE(resultOn(36));
    sim::advance_us(5000);  // the radio listens on 40
    ASSERT_FALSE(resultOn(40));
    radarAt(40, systemTime());
    sim::advance_us(200000);
    const auto done = reports(MMEAS_IND_TGH_REPORT);
    ASSERT_EQ(done.size(), 3u);
    const struct {
        UCHAR channel;
        bool radar;
    } expected[] = {{36, false}, {40, true}, {44, false}};
    for (size_t i = 0; i < 3; ++i) {
        const MEASURE_TGH_REPORT r = tghReport(done[i]);
        EXPECT_EQ(r.entry.request.channel, expected[i].channel);
        EXPECT_EQ((r.notification.basicMap & MMEAS_MAP_RADAR) != 0, expected[i].radar) << int(expected[i].channel);
    }
    // The firmware's own map carries no radar bit.
    for (const auto& n : device().measure_notifications()) EXPECT_EQ(n[24] & MMEAS_MAP_RADAR, 0);
}

TEST_F(MeasureTest, PlacingRequests) {
    startMeasure(dev::Family::VLN84);
    MMEAS_CONTEXT* c = service();
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 36, 100000, 10, 0, 1)), STATUS_SUCCESS);
    // Same request, another type: merged into one entry with both flags.
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 36, 100000, 10, 1, 1)), STATUS_SUCCESS);
    EXPECT_EQ(c->requestQueue.count, 1u);
    EXPECT_EQ(c->requestQueue.entries[c->requestQueue.head].flagsB, 0x03);
    // An overlapping window: reported at once, not taken, empty notification.
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 40, 100000 + 5 * 1024, 10, 0, 2)), STATUS_SUCCESS);
    auto refused = reports(MMEAS_IND_TGH_REPORT);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(tghReport(refused[0]).entry.request.channel, 40);
    EXPECT_EQ(tghReport(refused[0]).notification.result, 0);
    // A request before the queued one goes first and asks for an abort first.
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 40, 1000, 10, 0, 3)), STATUS_SUCCESS);
    EXPECT_EQ(c->requestQueue.entries[c->requestQueue.head].request.token, 3);
    EXPECT_EQ(c->requestQueue.abortFirst, 1);
    // Same start, another kind: result 3 (not taken).
    MEASUREMENT_REQUEST other = measRequest(MMEAS_KIND_TGK, 40, 1000, 10, 0, 3);
    ULONG result = 0;
    NdisAcquireSpinLock(&c->lock);
    EXPECT_EQ(mSpctrmAddMeasureRequest(c, &other, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, MMEAS_PLACE_OTHER_KIND);
    // A type above 12 and a channel the table lacks are refused.
    MEASUREMENT_REQUEST bad = measRequest(MMEAS_KIND_TGH, 40, 900000, 10, 13, 4);
    EXPECT_NE(mSpctrmAddMeasureRequest(c, &bad, &result), STATUS_SUCCESS);
    bad = measRequest(MMEAS_KIND_TGH, 200, 900000, 10, 0, 4);
    EXPECT_NE(mSpctrmAddMeasureRequest(c, &bad, &result), STATUS_SUCCESS);
    // Up to 32 entries; the thirty-third gives result 4.
    for (ULONG i = c->requestQueue.count; i < MMEAS_QUEUE_ENTRIES; ++i) {
        MEASUREMENT_REQUEST r = measRequest(MMEAS_KIND_TGH, 36, 1000000 + i * 20 * 1024, 10, 0, USHORT(10 + i));
        ASSERT_EQ(mSpctrmAddMeasureRequest(c, &r, &result), STATUS_SUCCESS);
        ASSERT_EQ(result, MMEAS_PLACE_ACCEPTED) << i;
    }
    MEASUREMENT_REQUEST extra = measRequest(MMEAS_KIND_TGH, 36, 9000000, 10, 0, 99);
    EXPECT_EQ(mSpctrmAddMeasureRequest(c, &extra, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, MMEAS_PLACE_FULL);
    NdisReleaseSpinLock(&c->lock);
}

// A gap of one microsecond makes two commands; the firmware holds both, and
// refuses a third.
TEST_F(MeasureTest, AGapMakesTwoCommandsAndTheFirmwareHoldsTwo) {
    startMeasure(dev::Family::VLN84);
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 36, 0, 20, 0, 1)), STATUS_SUCCESS);
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 40, 20 * 1024 + 1, 20, 0, 2)), STATUS_SUCCESS);
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 44, 100 * 1024, 20, 0, 3)), STATUS_SUCCESS);
    ASSERT_EQ(startQueued(), STATUS_SUCCESS);
    const auto sent = commands(kMeasHcMeasure);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload[3], 0);
    EXPECT_EQ(sent[1].payload[3], 1);
    EXPECT_EQ(service()->commandQueue.inFlight, 2u);
    EXPECT_EQ(device().measure_commands_held(), 2u);
    sim::advance_us(300000);
    EXPECT_EQ(reports(MMEAS_IND_TGH_REPORT).size(), 3u);
    EXPECT_EQ(commands(kMeasHcMeasure).size(), 3u);
    EXPECT_EQ(service()->commandQueue.inFlight, 0u);
}

// The firmware ends a run early: its result removes every entry of the
// command at once; the slot is free again.
TEST_F(MeasureTest, AnEarlyEndRemovesTheCommandsEntries) {
    startMeasure(dev::Family::QNL);
    for (USHORT i = 0; i < 3; ++i)
        ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, UCHAR(36 + 4 * i), i * 50 * 1024, 50, 0, i)),
                  STATUS_SUCCESS);
    ASSERT_EQ(startQueued(), STATUS_SUCCESS);
    sim::advance_us(20000);
    device().measure_end_early();
    sim::advance_us(1000);
    const auto done = reports(MMEAS_IND_TGH_REPORT);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(tghReport(done[0]).notification.earlyEnd, 0u);
    EXPECT_EQ(tghReport(done[0]).entry.resultStatus, MMEAS_RESULT_EARLY_END);
    EXPECT_EQ(service()->requestQueue.count, 0u);
    EXPECT_EQ(service()->commandQueue.inFlight, 0u);
    EXPECT_EQ(service()->commandQueue.consumed, 0u);
}

// An abort of the running commands: HC_MEASURE_ABORT per slot, 0x99 back,
// the queue rebuilt with its 802.11h requests and run again.
TEST_F(MeasureTest, AbortRebuildsAndRunsThe80211hRequestsAgain) {
    startMeasure(dev::Family::VLN84);
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 40, 40 * 1024, 20, 0, 1)), STATUS_SUCCESS);
    ASSERT_EQ(startQueued(), STATUS_SUCCESS);
    ASSERT_EQ(commands(kMeasHcMeasure).size(), 1u);
    // A request before the queued one: the running command is aborted first.
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 36, 0, 20, 0, 2)), STATUS_SUCCESS);
    ASSERT_EQ(service()->requestQueue.abortFirst, 1);
    ASSERT_EQ(startQueued(), STATUS_SUCCESS);
    const auto aborts = commands(kMeasHcAbort);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].payload[0], 0);
    sim::advance_us(200000);
    // Rebuilt: 36 and then 40, apart, as two commands.
    EXPECT_EQ(commands(kMeasHcMeasure).size(), 3u);
    const auto done = reports(MMEAS_IND_TGH_REPORT);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(tghReport(done[0]).entry.request.channel, 36);
    EXPECT_EQ(tghReport(done[1]).entry.request.channel, 40);
}

// A command the host-command path does not take: its requests are reported
// as not taken and nothing stays consumed or in flight, so later requests run.
TEST_F(MeasureTest, AFailedSendRollsBackAndReportsTheRequests) {
    startMeasure(dev::Family::VLN84);
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 36, 0, 20, 0, 1)), STATUS_SUCCESS);
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 40, 20 * 1024, 20, 0, 2)), STATUS_SUCCESS);
    const TESK_NIC_STATE active = context.tesk->currentState;
    context.tesk->currentState = TESK_NIC_STATE{};  // the NIC layer takes no command
    EXPECT_NE(startQueued(), STATUS_SUCCESS);
    context.tesk->currentState = active;
    const auto refused = reports(MMEAS_IND_TGH_REPORT);
    ASSERT_EQ(refused.size(), 2u);
    for (const auto& r : refused) EXPECT_EQ(tghReport(r).notification.result, 0);
    EXPECT_EQ(service()->requestQueue.count, 0u);
    EXPECT_EQ(service()->commandQueue.inFlight, 0u);
    EXPECT_EQ(service()->commandQueue.consumed, 0u);
    EXPECT_TRUE(commands(kMeasHcMeasure).empty());
    hmacup::reset();
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 44, 0, 20, 0, 3)), STATUS_SUCCESS);
    ASSERT_EQ(startQueued(), STATUS_SUCCESS);
    sim::advance_us(100000);
    EXPECT_EQ(reports(MMEAS_IND_TGH_REPORT).size(), 1u);
}

// A reset of the lower MAC reports the queued 802.11h requests as not taken
// and forgets the queue and the slots.
TEST_F(MeasureTest, ResetCompleteReportsTheQueuedRequests) {
    startMeasure(dev::Family::VLN84);
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 36, 0, 20, 0, 1)), STATUS_SUCCESS);
    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 40, 50 * 1024, 20, 0, 2)), STATUS_SUCCESS);
    ASSERT_EQ(post_event(MMAC_EV_RESET_COMPLETE), STATUS_SUCCESS);
    EXPECT_EQ(reports(MMEAS_IND_TGH_REPORT).size(), 2u);
    EXPECT_EQ(service()->requestQueue.count, 0u);
}

// The stored frame: a 201-byte one is ignored (success); one that fits is
// kept and the path-loss template is built around the station's address.
TEST_F(MeasureTest, BeaconInfoAndPathLossTemplate) {
    startMeasure(dev::Family::VLN84);
    std::vector<UCHAR> frame(201, 0x5A);
    MEASURE_BCN_INFO info{static_cast<USHORT>(frame.size()), 0, frame.data()};
    ULONG done = 0;
    EXPECT_EQ(set_oid(OID_ZWLAN_MEASUREMENT_BCN_INFO, &info, sizeof info, &done), STATUS_SUCCESS);
    EXPECT_EQ(service()->storedFrameLength, 0);
    info.length = 60;
    EXPECT_EQ(set_oid(OID_ZWLAN_MEASUREMENT_BCN_INFO, &info, sizeof info, &done), STATUS_SUCCESS);
    EXPECT_EQ(service()->storedFrameLength, 60);
    EXPECT_EQ(set_oid(OID_ZWLAN_MEASUREMENT_BCN_INFO, &info, sizeof info - 1), STATUS_WLAN_LENGTH_MISMATCH);
    UCHAR own[6] = {};
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VORD_CURRENT_ADDRESS, sizeof own, own), STATUS_SUCCESS);
    const UCHAR* t = service()->pathLossTemplate;
    const UCHAR head[] = {0x08, 0x00};
    const UCHAR snap[] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00, 0x00, 50, 0x32, 0x82};
    EXPECT_EQ(std::memcmp(t, head, sizeof head), 0);
    EXPECT_EQ(std::memcmp(t + 10, own, 6), 0);
    EXPECT_EQ(std::memcmp(t + 30, snap, sizeof snap), 0);
    EXPECT_EQ(std::memcmp(t + 48, own, 6), 0);
    for (int i = 42; i < 48; ++i) EXPECT_EQ(t[i], 0) << i;
}

// Channel change: a switch sets the flag, the firmware's switch clears it, a
// quiet notification sets it by its third word; an RXON for no association
// empties the queue without reports.
TEST_F(MeasureTest, ChannelChangeFlagAndUnassociatedRxon) {
    startMeasure(dev::Family::VLN84);
    // The spectrum service ends a switch flow without its request; the handler on its own.
    FP_EVENT e{};
    e.id = MMAC_EV_CHANNEL_SWITCH;
    ASSERT_EQ(mMeasureChannelSwitch(&service()->header, reinterpret_cast<CURRENT_FLOW*>(&e), &e), STATUS_SUCCESS);
    EXPECT_EQ(service()->channelChangePending, 1u);
    RXON_CMD rxon = stored(MIB_VORD_RXON);
    rxon.filterFlags |= RXON_FILTER_ASSOCIATED;
    // TX power control refuses these made-up RXONs; what is shown here is the measurement service's.
    fpUnregisterEvent(fp(), MMAC_EV_RX_ON_SENT, fpGetServiceByName(fp(), MCALIB_NAME)->serviceIndex);
    ASSERT_EQ(post_event(MMAC_EV_RX_ON_SENT, &rxon, sizeof rxon), STATUS_SUCCESS);
    EXPECT_EQ(service()->channelChangePending, 1u);
    rxon.filterFlags &= ~RXON_FILTER_ASSOCIATED;
    rxon.deviceType = 7;  // the second context's
    ASSERT_EQ(post_event(MMAC_EV_RX_ON_SENT, &rxon, sizeof rxon), STATUS_SUCCESS);
    EXPECT_EQ(service()->channelChangePending, 1u);
    rxon.deviceType = 3;
    ASSERT_EQ(post_event(MMAC_EV_RX_ON_SENT, &rxon, sizeof rxon), STATUS_SUCCESS);
    EXPECT_EQ(service()->channelChangePending, 0u);

    ASSERT_EQ(tgh(measRequest(MMEAS_KIND_TGH, 36, 0, 20, 0, 1)), STATUS_SUCCESS);
    PVOID v = nullptr;
    ASSERT_EQ(mibOrdVarLenTblGet(mib()->ordVarLenTbl, MIB_VORD_RXON, &v), STATUS_SUCCESS);
    static_cast<RXON_CMD*>(v)->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    ASSERT_EQ(post_event(MMAC_EV_RX_ON_CMD_FILL), STATUS_SUCCESS);
    EXPECT_EQ(service()->requestQueue.count, 0u);
    EXPECT_EQ(service()->beaconInterval, 0);
    EXPECT_TRUE(reports(MMEAS_IND_TGH_REPORT).empty());
    // Not associated: a CCX request fails and queues nothing.
    std::vector<UCHAR> ccx(MMEAS_CCX_FRAME_BYTES, 0);
    EXPECT_EQ(set_oid(OID_ZWLAN_RADIO_MEASUREMENT_REQUEST, ccx.data(), static_cast<ULONG>(ccx.size())),
              STATUS_UNSUCCESSFUL);
}

// The frame measurement's table: 16 pairs, a pair at 255 counted again in a
// new entry while there is room.
TEST_F(MeasureTest, FrameTable) {
    startMeasure(dev::Family::VLN84);
    MMEAS_CONTEXT* c = service();
    UCHAR b[6] = {1, 2, 3, 4, 5, 6}, t[6] = {9, 9, 9, 9, 9, 0};
    for (int i = 0; i < 256; ++i) prvmSpctrmUpdateFrameMeasure(c, b, t, 10);
    EXPECT_EQ(c->frameTable.count, 2u);
    EXPECT_EQ(c->frameTable.entries[0].count, 255u);
    EXPECT_EQ(c->frameTable.entries[0].rssiSum, 2550u);
    EXPECT_EQ(c->frameTable.entries[1].count, 1u);
    for (UCHAR k = 1; k <= 15; ++k) {
        t[5] = k;
        prvmSpctrmUpdateFrameMeasure(c, b, t, 20);
    }
    EXPECT_EQ(c->frameTable.count, 16u);
    EXPECT_EQ(c->frameTable.entries[15].transmitter[5], 14);  // the seventeenth pair is not counted
}

// A CCX request frame of two sub-requests: an active beacon measurement on
// 40 (the stored probe attached and sent there) and a frame measurement on
// 44 right after it; one command, two CCX reports, the frame released.
TEST_F(MeasureTest, CcxFrameWithAnActiveBeaconMeasurement) {
    startMeasure(dev::Family::VLN84);
    std::vector<UCHAR> probe(40, 0);
    probe[0] = 0x40;  // probe request
    for (size_t i = 24; i < probe.size(); ++i) probe[i] = static_cast<UCHAR>(i);
    MEASURE_BCN_INFO info{static_cast<USHORT>(probe.size()), 0, probe.data()};
    ASSERT_EQ(set_oid(OID_ZWLAN_MEASUREMENT_BCN_INFO, &info, sizeof info), STATUS_SUCCESS);
    MEASURE_CCX_FRAME f{};
    f.identity[0] = 0xD0;
    f.kind = MMEAS_KIND_CCX;
    f.token = 0x55;
    f.count = 2;
    f.requests[0] = {0, 20, 40, MMEAS_TYPE_BEACON, 0x301, 1, {}, {}};
    f.requests[1] = {20 * 1024, 20, 44, 4, 0x401, 0, {}, {}};
    ASSERT_EQ(set_oid(OID_ZWLAN_RADIO_MEASUREMENT_REQUEST, &f, sizeof f), STATUS_SUCCESS);
    settle(100);
    const auto sent = commands(kMeasHcMeasure);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t>& p = sent[0].payload;
    ASSERT_EQ(p.size(), 156 + 56 + probe.size());
    EXPECT_EQ(p[4], MMEAS_KIND_CCX);
    EXPECT_EQ(p[24], 2);
    EXPECT_EQ(p[33], 0x40);  // active beacon
    EXPECT_EQ(p[41], 0x10);  // frame measurement
    EXPECT_TRUE(std::equal(probe.begin(), probe.end(), p.begin() + 156 + 56));
    EXPECT_EQ(service()->ccxFrameInUse[1], 1u);
    const size_t airBefore = device().air_log().size();
    sim::advance_us(100000);
    ASSERT_EQ(device().air_log().size(), airBefore + 1) << "the probe, once, on 40";
    EXPECT_EQ(device().air_log().back().mhz, 5200);
    EXPECT_EQ(device().air_log().back().frame, probe);
    const auto done = reports(MMEAS_IND_CCX_REPORT);
    ASSERT_EQ(done.size(), 2u);
    for (const auto& r : done) EXPECT_EQ(r.bytes.size(), sizeof(MEASURE_CCX_REPORT));
    MEASURE_CCX_REPORT last;
    std::memcpy(&last, done[1].bytes.data(), sizeof last);
    EXPECT_EQ(last.entry.request.channel, 44);
    EXPECT_EQ(last.entry.request.token, 0x55);
    EXPECT_EQ(last.entry.typeParams[4 + 2], 0x401);
    EXPECT_EQ(service()->ccxFrameInUse[1], 0u) << "released with its last request";
}

// An abort notification for a slot above 1 is refused.
TEST_F(MeasureTest, AnAbortNotificationForSlotTwoIsRefused) {
    startMeasure(dev::Family::VLN84);
    struct {
        ULONG length;  // the delivered length in front of the header
        HOST_CMD_HDR header;
        ULONG slot;
    } packet{};
    packet.length = sizeof(HOST_CMD_HDR) + sizeof(ULONG);
    packet.slot = 2;
    PVOID p = &packet.header;
    FP_EVENT e{};
    e.id = MMAC_EV_UCODE_MEASURE_ABORT_NOTIFICATION;
    e.payload = &p;
    e.length = sizeof p;
    CURRENT_FLOW* flow = reinterpret_cast<CURRENT_FLOW*>(&e);  // only checked for presence
    EXPECT_EQ(mSpctrmHandleEvtNtfyMeasureAbort(&service()->header, flow, &e), STATUS_UNSUCCESSFUL);
}

TEST(MeasureFramePair, ByDsBits) {
    std::vector<uint8_t> f(24, 0);
    for (int i = 0; i < 6; ++i) {
        f[4 + i] = 0xA1;
        f[10 + i] = 0xA2;
        f[16 + i] = 0xA3;
    }
    struct Case {
        uint8_t fc0, fc1;
        uint8_t bssid, transmitter;
        bool counted;
    } cases[] = {{0x80, 0x00, 0xA3, 0xA2, true},  {0x08, 0x01, 0xA1, 0xA2, true}, {0x08, 0x03, 0xA1, 0xA2, true},
                 {0x08, 0x02, 0xA2, 0xA3, true}, {0xD4, 0x00, 0, 0, false}};
    for (const Case& k : cases) {
        f[0] = k.fc0;
        f[1] = k.fc1;
        UCHAR b[6] = {}, t[6] = {};
        ASSERT_EQ(mMeasureFramePair(f.data(), static_cast<ULONG>(f.size()), b, t) != FALSE, k.counted);
        if (!k.counted) continue;
        EXPECT_EQ(b[0], k.bssid);
        EXPECT_EQ(t[0], k.transmitter);
    }
    EXPECT_FALSE(mMeasureFramePair(f.data(), 23, nullptr, nullptr));
}

}  // namespace
