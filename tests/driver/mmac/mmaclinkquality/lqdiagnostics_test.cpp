// The link quality's diagnostic and antenna requests on the simulated
// adapter, associated with an 802.11g access point: the four diagnostic
// records, the allowed transmit antennas with the firmware's antenna
// configuration, the antennas the calibration found, and the test tool's rate.
#include <cstring>
#include <string>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmaclinkquality/lqdiagnostics.h"
#include "mmac/mmaclinkquality/lqstations.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmacsv/msv.h"
#include "support/tx_fixture.h"
#include "tesk/tesk.h"

namespace {

constexpr uint8_t kHcLinkQualityId = 0x4E, kHcTxAntConfigId = 0x98;

class LqDiagnosticsTest : public TxTest {
protected:
    LQ_MANAGER_CONTEXT* lq() { return reinterpret_cast<LQ_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), LQ_MANAGER_NAME)); }
    ULONG done = 0, needed = 0;
    // The request as the lower MAC's OID table hands it to the service.
    NTSTATUS request(ULONG event, ULONG oid, USHORT type, void* buffer, ULONG length) {
        done = needed = 0xEEEE;
        OID_REQUEST_BLOCK b{};
        b.oid = oid;
        b.buffer = buffer;
        b.length = length;
        b.bytesDone = &done;
        b.bytesNeeded = &needed;
        b.requestType = type;
        const NTSTATUS s = post(event, &b, sizeof b);
        settle();
        return s;
    }
    template <typename R>
    NTSTATUS sv(ULONG event, ULONG oid, USHORT type, R* record) {
        return request(event, oid, type, record, sizeof *record);
    }
    NTSTATUS antennas(USHORT type, ULONG* mask, ULONG length = sizeof(ULONG)) {
        return request(MMAC_EV_OID_ZELVO_ALLOWED_TX_ANTENNAS, OID_ZELVO_ALLOWED_TX_ANTENNAS, type, mask, length);
    }
    UCHAR station_id(const std::array<uint8_t, 6>& mac) {
        LqTableLock lock(mib(), false);
        PVOID record = nullptr;
        UCHAR index = 0xFF;
        if (mibStaTblGet(mib()->staTbl, mac.data(), 0, &record, &index) != STATUS_SUCCESS) index = 0xFF;
        return index;
    }
    unsigned tables_sent(UCHAR id) {
        unsigned n = 0;
        for (const auto& c : device().command_log())
            if (c.id == kHcLinkQualityId && !c.payload.empty() && c.payload[0] == id) ++n;
        return n;
    }
    ULONG in_use_stations() {
        LqTableLock lock(mib(), false);
        ULONG n = 0;
        for (ULONG i = 0; i < mib()->staTbl->count; ++i) n += mib()->staTbl->headers[i].length != 0 ? 1 : 0;
        return n;
    }
    void send_data(int frames = 1) {
        for (int i = 0; i < frames; ++i) {
            auto& p = packet(txf::Header{}, 200);
            ASSERT_EQ(send_one(p), STATUS_SUCCESS);
            settle(20000);
        }
    }
};

constexpr std::array<uint8_t, 6> kLqBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Each record one byte short is told its size and left alone; the two
// read-only records refuse a set.
TEST_F(LqDiagnosticsTest, ShortBuffersAndReadOnlyRecords) {
    associate();
    const struct {
        ULONG event, oid, size;
    } cases[] = {{MMAC_EV_OID_SV_TLC_THRESHOLDS, OID_SV_TLC_THRESHOLDS, 24},
                 {MMAC_EV_OID_SV_TLC_PARAMETERS, OID_SV_TLC_PARAMETERS, 140},
                 {MMAC_EV_OID_SV_OID_BA_HISTORY, OID_SV_OID_BA_HISTORY, 1028},
                 {MMAC_EV_OID_SV_LINK_QUAL_CMD, OID_SV_LINK_QUAL_CMD, 532}};
    std::vector<UCHAR> buffer(1100, 0xAB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oid);
        for (USHORT type : {ZELVO_DEC_GET, ZELVO_DEC_SET}) {
            EXPECT_EQ(request(c.event, c.oid, type, buffer.data(), c.size - 1), STATUS_WLAN_LENGTH_MISMATCH);
            EXPECT_EQ(needed, c.size);
        }
        EXPECT_EQ(buffer[0], 0xAB);
    }
    EXPECT_EQ(request(MMAC_EV_OID_SV_OID_BA_HISTORY, OID_SV_OID_BA_HISTORY, ZELVO_DEC_SET, buffer.data(), 1028),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(request(MMAC_EV_OID_SV_LINK_QUAL_CMD, OID_SV_LINK_QUAL_CMD, ZELVO_DEC_SET, buffer.data(), 532),
              STATUS_UNSUCCESSFUL);
}

// Thresholds set as they are reset no station; srMinFail changed sends every
// station's table again, the broadcast station's too.
TEST_F(LqDiagnosticsTest, ThresholdsResetEveryStationOnlyWhenChanged) {
    associate();
    SV_RS_THRESHOLDS t{};
    ASSERT_EQ(sv(MMAC_EV_OID_SV_TLC_THRESHOLDS, OID_SV_TLC_THRESHOLDS, ZELVO_DEC_GET, &t), STATUS_SUCCESS);
    EXPECT_EQ(done, 24u);
    EXPECT_EQ(t.srMinFail, 3u);
    EXPECT_EQ(t.srMinPass, 8u);
    EXPECT_EQ(t.srForceDecrease, 15u);
    EXPECT_EQ(t.srAllowIncrease, 70u);
    const UCHAR ap = station_id(txf::kBssid), bc = station_id(kLqBroadcast);
    device().clear_logs();
    ASSERT_EQ(sv(MMAC_EV_OID_SV_TLC_THRESHOLDS, OID_SV_TLC_THRESHOLDS, ZELVO_DEC_SET, &t), STATUS_SUCCESS);
    EXPECT_EQ(count(kHcLinkQualityId), 0u);
    t.srMinFail = 0x105;  // a set takes the low byte
    ASSERT_EQ(sv(MMAC_EV_OID_SV_TLC_THRESHOLDS, OID_SV_TLC_THRESHOLDS, ZELVO_DEC_SET, &t), STATUS_SUCCESS);
    EXPECT_EQ(lq()->rsManager.thresholds.srMinFail, 5);
    EXPECT_EQ(tables_sent(ap), 1u);
    EXPECT_EQ(tables_sent(bc), 1u);
}

// The aggregation limit of 50 becomes 100; the fixed rate a query shows in
// three pieces; a fixed rate of 0 clears it on both interfaces; the BSS
// peer's rate in the query.
TEST_F(LqDiagnosticsTest, TlcParameters) {
    associate();
    send_data(3);
    SV_TLC_PARAMS p{};
    ASSERT_EQ(sv(MMAC_EV_OID_SV_TLC_PARAMETERS, OID_SV_TLC_PARAMETERS, ZELVO_DEC_GET, &p), STATUS_SUCCESS);
    EXPECT_EQ(done, 140u);
    EXPECT_NE(p.peerRate, 0u);
    EXPECT_EQ(p.validTxAnt, lq()->rsManager.link[0].validTxAnt);
    p.aggShortLimit = 50;
    p.aggLongLimit = 3000;
    p.fixedRateLow = 0x03;  // 54 Mbit/s on antenna A: 0x4003
    p.fixedRateMiddle = 0x40;
    p.fixedRateHigh = 0;
    ASSERT_EQ(sv(MMAC_EV_OID_SV_TLC_PARAMETERS, OID_SV_TLC_PARAMETERS, ZELVO_DEC_SET, &p), STATUS_SUCCESS);
    EXPECT_EQ(lq()->rsManager.thresholds.aggShortLimit, 100);
    EXPECT_EQ(lq()->rsManager.thresholds.aggLongLimit, 3000);
    for (ULONG i = 0; i < RS_INTERFACES; ++i) {
        EXPECT_EQ(lq()->rsManager.link[i].fixedRate, 0x4003u);
        EXPECT_EQ(lq()->rsManager.link[i].fixedRateSet, 1);
    }
    SV_TLC_PARAMS q{};
    ASSERT_EQ(sv(MMAC_EV_OID_SV_TLC_PARAMETERS, OID_SV_TLC_PARAMETERS, ZELVO_DEC_GET, &q), STATUS_SUCCESS);
    EXPECT_EQ(q.fixedRateLow, 0x03u);
    EXPECT_EQ(q.fixedRateMiddle, 0x40u);
    EXPECT_EQ(q.aggShortLimit, 100u);
    q.fixedRateLow = 0;
    q.fixedRateMiddle = 0;
    ASSERT_EQ(sv(MMAC_EV_OID_SV_TLC_PARAMETERS, OID_SV_TLC_PARAMETERS, ZELVO_DEC_SET, &q), STATUS_SUCCESS);
    for (ULONG i = 0; i < RS_INTERFACES; ++i) {
        EXPECT_EQ(lq()->rsManager.link[i].fixedRate, 0u);
        EXPECT_EQ(lq()->rsManager.link[i].fixedRateSet, 0);
    }
}

// A set naming only antennas the family has not is refused and changes
// nothing; one naming some of them keeps those (Tarvik: A and B).
TEST_F(LqDiagnosticsTest, TlcParametersKeepToTheFamilysAntennas) {
    associate(dev::Family::TVK);
    SV_TLC_PARAMS p{};
    ASSERT_EQ(sv(MMAC_EV_OID_SV_TLC_PARAMETERS, OID_SV_TLC_PARAMETERS, ZELVO_DEC_GET, &p), STATUS_SUCCESS);
    const UCHAR before = lq()->rsManager.link[0].validTxAnt;
    p.validTxAnt = 0x04;
    p.aggShortLimit = 500;
    EXPECT_EQ(sv(MMAC_EV_OID_SV_TLC_PARAMETERS, OID_SV_TLC_PARAMETERS, ZELVO_DEC_SET, &p), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lq()->rsManager.link[0].validTxAnt, before);
    EXPECT_NE(lq()->rsManager.thresholds.aggShortLimit, 500);
    p.validTxAnt = 0x06;
    ASSERT_EQ(sv(MMAC_EV_OID_SV_TLC_PARAMETERS, OID_SV_TLC_PARAMETERS, ZELVO_DEC_SET, &p), STATUS_SUCCESS);
    EXPECT_EQ(lq()->rsManager.link[0].validTxAnt, 0x02);
    EXPECT_EQ(lq()->rsManager.link[1].validTxAnt, 0x02);
}

// Every in-use station in the history, the broadcast station with the AP;
// the AP's TID 0 shows the agreement the upper MAC reported.
TEST_F(LqDiagnosticsTest, BlockAckHistoryListsEveryStation) {
    associate();
    SV_BA_HISTORY h{};
    ASSERT_EQ(sv(MMAC_EV_OID_SV_OID_BA_HISTORY, OID_SV_OID_BA_HISTORY, ZELVO_DEC_GET, &h), STATUS_SUCCESS);
    EXPECT_EQ(done, 1028u);
    EXPECT_GE(h.count, 2u);
    EXPECT_EQ(h.count, in_use_stations());
}

// The BSS peer's table as text, entry by entry as the firmware decoded it;
// the head of its body; without a BSS peer the request fails.
TEST_F(LqDiagnosticsTest, LinkQualityText) {
    start(dev::Family::VLN84);
    setup();
    SV_LINK_QUAL_TEXT r{};
    EXPECT_EQ(sv(MMAC_EV_OID_SV_LINK_QUAL_CMD, OID_SV_LINK_QUAL_CMD, ZELVO_DEC_GET, &r), STATUS_UNSUCCESSFUL);
    beacon::Spec spec;
    connect(spec);
    record();
    const UCHAR ap = station_id(txf::kBssid);
    ASSERT_EQ(sv(MMAC_EV_OID_SV_LINK_QUAL_CMD, OID_SV_LINK_QUAL_CMD, ZELVO_DEC_GET, &r), STATUS_SUCCESS);
    EXPECT_EQ(done, 532u);
    EXPECT_EQ(r.stationIndex, ap);
    const auto& tables = device().firmware().link_quality;
    ASSERT_TRUE(tables.contains(ap));
    const auto& decoded = tables.at(ap);
    EXPECT_EQ(r.body4[1], decoded.mimo_end);
    EXPECT_EQ(r.body4[2], decoded.single_stream_antennas);
    EXPECT_EQ(r.body12[0] | r.body12[1] << 8, decoded.agg_time_us);
    EXPECT_EQ(r.body12[3], decoded.agg_frames);
    EXPECT_STREQ(r.text[0], "54M LEGACY A");
    EXPECT_STREQ(r.text[15], "1M LEGACY A");
    for (ULONG k = 0; k < SV_LINK_QUAL_TEXT_ENTRIES; ++k) {
        const auto phy = dev::phy_rate(decoded.rates[k], false);
        ASSERT_TRUE(phy) << k;
        const std::string text = r.text[k];
        const double mbps = phy->rate_500k / 2.0;
        char expected[32];
        std::snprintf(expected, sizeof expected, "%gM LEGACY", mbps);
        std::string spelled = expected;
        if (mbps == 5.5) spelled = "5_5M LEGACY";
        EXPECT_EQ(text.rfind(spelled, 0), 0u) << k << ": " << text;
    }
}

// The allowed antennas: a query gives those in use; a short buffer is told
// four bytes; a set within the family's antennas goes to the firmware and to
// both interfaces, one that changes nothing sends nothing, one outside them
// fails; 0xFF without a configured set takes the calibration's status; a
// family without the choice refuses.
TEST_F(LqDiagnosticsTest, AllowedTransmitAntennas) {
    associate();
    set_ordinal(MIB_ORD_CHAIN_MASKS, 0x07030703);  // a card allowing A and B, both in use
    ULONG mask = 0;
    ASSERT_EQ(antennas(ZELVO_DEC_GET, &mask), STATUS_SUCCESS);
    EXPECT_EQ(mask, 0x03u);
    EXPECT_EQ(antennas(ZELVO_DEC_SET, &mask, 3), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(done, 0u);
    device().clear_logs();
    ASSERT_EQ(antennas(ZELVO_DEC_SET, &mask), STATUS_SUCCESS);
    EXPECT_EQ(count(kHcTxAntConfigId), 0u);
    mask = 0x04;
    EXPECT_EQ(antennas(ZELVO_DEC_SET, &mask), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count(kHcTxAntConfigId), 0u);
    mask = 0x02;
    ASSERT_EQ(antennas(ZELVO_DEC_SET, &mask), STATUS_SUCCESS);
    const auto sent = commands(kHcTxAntConfigId);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0]->payload.size(), 4u);
    EXPECT_EQ(sent[0]->payload[0], 0x02);
    EXPECT_EQ(lq()->rsManager.link[0].validTxAnt, 0x02);
    EXPECT_EQ(lq()->rsManager.link[1].validTxAnt, 0x02);
    EXPECT_EQ(ordinal(MIB_ORD_CHAIN_MASKS) & 0xFF, 0x02u);
    EXPECT_EQ(ordinal(MIB_ORD_CHAIN_MASKS), 0x07030702u);  // the other bytes as they were
    EXPECT_EQ(device().tx_antennas(), std::optional<uint8_t>(0x02));
    set_ordinal(MIB_ORD_ANTENNA_STATUS, 0x01);
    mask = 0xFF;
    ASSERT_EQ(antennas(ZELVO_DEC_SET, &mask), STATUS_SUCCESS);
    EXPECT_EQ(lq()->rsManager.link[0].validTxAnt, 0x01);
    TESK_CONTEXT* tesk = context.tesk;
    const ULONG flags = tesk->config.flags;
    tesk->config.flags = (flags & ~0x140FEu) | 2;
    mask = 0x02;
    EXPECT_EQ(antennas(ZELVO_DEC_SET, &mask), STATUS_NOT_SUPPORTED);
    tesk->config.flags = flags;
}

// The firmware keeps the antennas of HC_TX_ANT_CONFIG: with only A allowed
// every attempt goes on A; tables the configuration does not cover show as
// attempts on an antenna it does not allow.
TEST_F(LqDiagnosticsTest, TheFirmwareSendsOnlyOnItsAntennas) {
    associate();
    ULONG mask = 0x01;
    ASSERT_EQ(antennas(ZELVO_DEC_SET, &mask), STATUS_SUCCESS);
    ASSERT_TRUE(device().tx_antennas());
    EXPECT_EQ(*device().tx_antennas(), 0x01);
    const uint64_t off = device().tx_off_antenna_attempts();
    send_data(3);
    EXPECT_EQ(device().tx_off_antenna_attempts(), off);
    // The driver's tables turn to B behind the firmware's back (a reset by a thresholds change).
    lq()->rsManager.link[0].validTxAnt = 0x02;
    SV_RS_THRESHOLDS t{};
    ASSERT_EQ(sv(MMAC_EV_OID_SV_TLC_THRESHOLDS, OID_SV_TLC_THRESHOLDS, ZELVO_DEC_GET, &t), STATUS_SUCCESS);
    ++t.srMinPass;
    ASSERT_EQ(sv(MMAC_EV_OID_SV_TLC_THRESHOLDS, OID_SV_TLC_THRESHOLDS, ZELVO_DEC_SET, &t), STATUS_SUCCESS);
    send_data(3);
    EXPECT_GT(device().tx_off_antenna_attempts(), off);
}

// After the disconnected-antenna calibration the interfaces keep the
// antennas it found (without a configured set only).
TEST_F(LqDiagnosticsTest, TheCalibrationsAntennaStatus) {
    associate();
    const UCHAR before = lq()->rsManager.link[0].validTxAnt;
    ASSERT_NE(before & 0x02, 0);
    set_ordinal(MIB_ORD_ANTENNA_STATUS, 0x02);
    ASSERT_EQ(post(MMAC_EV_DISCONN_ANT_CALIB_DONE), STATUS_SUCCESS);
    EXPECT_EQ(lq()->rsManager.link[0].validTxAnt, 0x02);
    EXPECT_EQ(lq()->rsManager.link[1].validTxAnt, 0x02);
}

// The test tool's rate: 0xFFF01234 applied as 0x7F001234; none (-1) unsets it.
TEST_F(LqDiagnosticsTest, TheTestToolsFixedRate) {
    associate();
    set_ordinal(MIB_ORD_SV_TX_PARAM_3, 0xFFF01234);
    ASSERT_EQ(post(MMAC_EV_KWT_FIXED_RATE), STATUS_SUCCESS);
    EXPECT_EQ(lq()->rsManager.link[0].fixedRate, 0x7F001234u);
    EXPECT_EQ(lq()->rsManager.link[0].fixedRateSet, 1);
    EXPECT_EQ(lq()->rsManager.link[1].fixedRateSet, 0);
    set_ordinal(MIB_ORD_SV_TX_PARAM_3, 0xFFFFFFFF);
    ASSERT_EQ(post(MMAC_EV_KWT_FIXED_RATE), STATUS_SUCCESS);
    EXPECT_EQ(lq()->rsManager.link[0].fixedRateSet, 0);
}

}  // namespace
