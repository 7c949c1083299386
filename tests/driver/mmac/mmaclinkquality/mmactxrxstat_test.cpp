// The link-quality service's statistics on the simulated adapter: the Dot11
// counter block behind its OID, the medium time of completions, the air time
// and deltas of receptions, the traffic load, the completions per second that
// set the daemon, and the statistics view's record.
#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmacrx/mmacrx.h"
#include "support/tx_fixture.h"

namespace {

class LqStatsTest : public TxTest {
protected:
    LQ_MANAGER_CONTEXT* lq() { return reinterpret_cast<LQ_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), LQ_MANAGER_NAME)); }
    DOT11_LQ_COLLECTOR* col() { return &lq()->dot11Collector; }
    NTSTATUS request(USHORT type, void* buffer, ULONG length) {
        OID_REQUEST_BLOCK b{};
        b.oid = OID_ZWLAN_DOT11_LINK_QUALITY_STATISTICS;
        b.buffer = buffer;
        b.length = length;
        b.requestType = type;
        return mTxRxStatDot11Statistics(col(), nullptr, &b);
    }
    NTSTATUS enable(ULONG v) { return request(ZELVO_DEC_SET, &v, sizeof v); }
    // A completion of `d` with its header's sequence control, retries and air time.
    NTSTATUS complete(MMAC_FRAG_DESC d, USHORT sequence, UCHAR retries, ULONG air, ULONG* medium) {
        std::memcpy(d.inlineBuffer + d.hcTxLength + MTX_SEQUENCE_CONTROL_AT, &sequence, sizeof sequence);
        TX_RESPONSE r{};
        r.word4 = static_cast<USHORT>(retries << 8);
        r.dword8 = 3;
        r.dword20 = air;
        return mTxRxStatTxComplete(col(), mib(), &r, air, lq()->trafficCounters, &d, medium);
    }
    // A received frame of `bytes` bytes (header first) at `rateCode`/`rateFlags`,
    // through the statistics alone (the receive path is not run).
    struct Rx {
        std::vector<UCHAR> frame;
        MMAC_RX_MPDU_DESC mpdu{};
        MMAC_RX_FRAME_INFO info{};
    };
    static Rx rx_frame(USHORT fc, const UCHAR* receiver, ULONG bytes, UCHAR rateCode = 3, UCHAR rateFlags = 0,
                       UCHAR signal = 40) {
        Rx r;
        r.frame.assign(bytes, 0);
        if (bytes >= 2) {
            r.frame[0] = static_cast<UCHAR>(fc);
            r.frame[1] = static_cast<UCHAR>(fc >> 8);
        }
        for (ULONG i = 0; i < 6 && 4 + i < bytes; ++i) r.frame[4 + i] = receiver[i];
        r.mpdu.frame = r.frame.data();
        r.mpdu.frameLength = static_cast<USHORT>(bytes);
        r.mpdu.phyInfo.rateCode = rateCode;
        r.mpdu.phyInfo.rateFlags = rateFlags;
        r.mpdu.phyInfo.signal = signal;
        r.info.signal = signal;
        return r;
    }
    NTSTATUS receive(Rx& r, ULONG event = MMAC_EV_RX_FRAME_CRC_OK) {
        r.info.mpdu = &r.mpdu;
        FP_EVENT e{event, 0, &r.info, sizeof r.info, nullptr};
        return mTxRxStatRxFrame(col(), mib(), &e, lq()->trafficCounters, &lq()->lastRxRssiDbm);
    }
    ULONG rx_air_total() { return ordinal(MIB_ORD_RX_AIR_TIME_TOTAL); }
};

constexpr UCHAR kLqRxToMe[6] = {0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
constexpr UCHAR kLqRxToAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr USHORT kLqRxFcData = 0x0008, kLqRxFcBeacon = 0x0080;

// Disabled: the query fails and leaves the block; 2 is refused; enabled, a
// data completion counts; the query returns the block and clears it; a
// repeated sequence control adds no medium time but counts; group frames
// add medium time but no Dot11 counters.
TEST_F(LqStatsTest, TheDot11CounterBlock) {
    associate();
    auto& p = packet(txf::Header{}, 100);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    ASSERT_FALSE(lists().empty());
    const MMAC_FRAG_DESC data = lists()[0].fragments[0].descriptor;
    ULONG block[DOT11_LQ_COUNTERS];
    std::memset(block, 0xAB, sizeof block);
    col()->counters[DOT11_LQ_TX_FRAMES] = 5;
    EXPECT_EQ(request(ZELVO_DEC_GET, block, sizeof block), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(block[0], 0xABABABABu);
    EXPECT_EQ(col()->counters[DOT11_LQ_TX_FRAMES], 5u);
    EXPECT_EQ(enable(2), STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(col()->enabled, 0u);
    EXPECT_EQ(request(ZELVO_DEC_GET, block, sizeof block - 1), STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(request(ZELVO_DEC_GET, nullptr, sizeof block), STATUS_WLAN_BAD_REQUEST);
    ASSERT_EQ(enable(1), STATUS_SUCCESS);
    EXPECT_EQ(col()->counters[DOT11_LQ_TX_FRAMES], 0u);

    const ULONG before = lq()->trafficCounters[LQ_TRAFFIC_TX_ALL];
    const LONG packets = col()->txPacketCount;
    ULONG medium = 0;
    ASSERT_EQ(complete(data, 0x0120, 0, 300, &medium), STATUS_SUCCESS);
    EXPECT_GE(medium, 300u + lq()->trafficCounters[LQ_TRAFFIC_OFDM_OVERHEAD]);
    EXPECT_EQ(lq()->trafficCounters[LQ_TRAFFIC_TX_ALL], before + medium);
    ULONG again = 0;
    ASSERT_EQ(complete(data, 0x0120, 0, 300, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(lq()->trafficCounters[LQ_TRAFFIC_TX_ALL], before + medium);
    EXPECT_EQ(col()->txPacketCount, packets + 2);
    MMAC_FRAG_DESC group = data;
    std::memcpy(group.inlineBuffer + group.hcTxLength + 4, txf::kGroup.data(), 6);
    ASSERT_EQ(complete(group, 0x0130, 0, 200, &again), STATUS_SUCCESS);
    EXPECT_GT(lq()->trafficCounters[LQ_TRAFFIC_TX_ALL], before + medium);

    ASSERT_EQ(request(ZELVO_DEC_GET, block, sizeof block), STATUS_SUCCESS);
    EXPECT_EQ(block[DOT11_LQ_TX_FRAMES], 2u);  // the group frame counts none
    EXPECT_EQ(block[DOT11_LQ_TX_BYTES], 2u * data.txRecord.length);
    EXPECT_EQ(block[DOT11_LQ_TX_MEDIUM_TIME], 600u);  // first attempts: no back-off counted
    EXPECT_EQ(block[DOT11_LQ_LAST_SEQUENCE], 0x0130u);
    EXPECT_EQ(col()->counters[DOT11_LQ_TX_FRAMES], 0u);
}

// 2.5 s of non-management air time in the 5 s period: load 50; 1500
// completions in a 500 ms daemon period: 3000 a second, and the daemon's
// next period 1500 packets away, 500 ms.
TEST_F(LqStatsTest, TrafficLoadAndTheDaemonsPeriod) {
    associate();
    lq()->trafficCounters[LQ_TRAFFIC_TX_DATA] = 2000000;
    lq()->trafficCounters[LQ_TRAFFIC_RX_DATA] = 500000;
    ASSERT_EQ(mTxRxStatCalcTraffic(col(), mib(), lq()->trafficCounters), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_TRAFFIC_LOAD), 50u);
    EXPECT_EQ(lq()->trafficCounters[LQ_TRAFFIC_TX_DATA], 0u);
    col()->txPacketCount = 1500;
    lq()->daemonPeriodMs = 500;
    ASSERT_EQ(post(MMAC_EV_TPT_MGR_DAEMON), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_AVG_TX_PACKETS_PER_SEC), 3000u);
    EXPECT_EQ(lq()->daemonPeriodMs, 500u);
    EXPECT_EQ(col()->txPacketCount, 0);
}

}  // namespace

namespace {

// A unicast data frame counts its bytes, its payload air time at the received
// rate (100 bytes at 54 Mbit/s: 4 symbols of 4 us) and itself; a bad one an
// FCS error. A group data frame and a beacon count no Dot11 RX statistics,
// the beacon no non-management air time; a record too short for address 1
// counts none either. Under protection a unicast OFDM reception adds the
// protection's time; a group one has no ACK and takes less than a unicast one.
TEST_F(LqStatsTest, ReceivedFrames) {
    associate();
    ASSERT_EQ(enable(1), STATUS_SUCCESS);
    lq()->lastRxRssiDbm = 0;
    Rx data = rx_frame(kLqRxFcData, kLqRxToMe, 100, 3, 0, 40);
    const ULONG total0 = rx_air_total();
    const ULONG rxAll0 = lq()->trafficCounters[LQ_TRAFFIC_RX_ALL];
    const ULONG rxData0 = lq()->trafficCounters[LQ_TRAFFIC_RX_DATA];
    ASSERT_EQ(receive(data), STATUS_SUCCESS);
    const ULONG unicastAir = rx_air_total() - total0;
    EXPECT_GT(unicastAir, 16u);  // the PPDU, SIFS and ACK besides the payload
    EXPECT_EQ(lq()->trafficCounters[LQ_TRAFFIC_RX_ALL] - rxAll0, unicastAir);
    EXPECT_EQ(lq()->trafficCounters[LQ_TRAFFIC_RX_DATA] - rxData0, unicastAir);
    EXPECT_EQ(col()->counters[DOT11_LQ_RX_BYTES], 100u);
    EXPECT_EQ(col()->counters[DOT11_LQ_RX_AIR_TIME], 16u);
    EXPECT_EQ(col()->counters[DOT11_LQ_RX_FRAMES], 1u);
    EXPECT_EQ(lq()->lastRxRssiDbm, 40 - 95);
    ASSERT_EQ(receive(data, MMAC_EV_RX_FRAME_MPDU_CRC), STATUS_SUCCESS);
    EXPECT_EQ(col()->counters[DOT11_LQ_RX_FCS_ERRORS], 1u);
    EXPECT_EQ(col()->counters[DOT11_LQ_RX_FRAMES], 1u);

    Rx group = rx_frame(kLqRxFcData, kLqRxToAll, 100, 3, 0, 60);
    ULONG before = rx_air_total();
    ASSERT_EQ(receive(group), STATUS_SUCCESS);
    EXPECT_LT(rx_air_total() - before, unicastAir);
    EXPECT_EQ(lq()->lastRxRssiDbm, 60 - 95);
    Rx beacon = rx_frame(kLqRxFcBeacon, kLqRxToAll, 100, 3, 0, 20);
    const ULONG rxData1 = lq()->trafficCounters[LQ_TRAFFIC_RX_DATA];
    before = rx_air_total();
    ASSERT_EQ(receive(beacon), STATUS_SUCCESS);
    EXPECT_GT(rx_air_total(), before);
    EXPECT_EQ(lq()->trafficCounters[LQ_TRAFFIC_RX_DATA], rxData1);
    EXPECT_EQ(lq()->lastRxRssiDbm, 60 - 95);  // only data frames give the last RSSI
    Rx runt = rx_frame(kLqRxFcData, kLqRxToMe, 9);
    ASSERT_EQ(receive(runt), STATUS_SUCCESS);
    EXPECT_EQ(col()->counters[DOT11_LQ_RX_FRAMES], 1u);
    EXPECT_EQ(col()->counters[DOT11_LQ_RX_BYTES], 100u);

    edit([](RXON_CMD& r) { r.flags |= RXON_FLG_TGG_PROTECT; });
    before = rx_air_total();
    ASSERT_EQ(receive(data), STATUS_SUCCESS);
    EXPECT_GT(rx_air_total() - before, unicastAir);
    // A payload that is no event record is refused.
    FP_EVENT shortEvent{MMAC_EV_RX_FRAME_CRC_OK, 0, &data.info, sizeof data.info - 1, nullptr};
    EXPECT_EQ(mTxRxStatRxFrame(col(), mib(), &shortEvent, lq()->trafficCounters, &lq()->lastRxRssiDbm),
              STATUS_UNSUCCESSFUL);
}

// The first received frame after start updates the deltas, then every eleventh.
TEST_F(LqStatsTest, ErrorDeltasOnTheFirstThenEveryEleventhFrame) {
    associate();
    lq()->trafficCounters[LQ_TRAFFIC_RX_SINCE_DELTA] = LQ_RX_FRAMES_PER_DELTA;  // as at start
    set_ordinal(MIB_ORD_FCS_ERROR_COUNT_PREV, 0);
    set_ordinal(MIB_ORD_RX_FLAGGED_COUNT_PREV, 0);
    set_ordinal(MIB_ORD_DOT11_FCS_ERROR_COUNT, 7);
    set_ordinal(MIB_ORD_RX_FLAGGED_FRAME_COUNT, 100);
    Rx data = rx_frame(kLqRxFcData, kLqRxToMe, 60);
    ASSERT_EQ(receive(data), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_FCS_ERROR_DELTA), 7u);
    EXPECT_EQ(ordinal(MIB_ORD_RX_FLAGGED_DELTA), 100u);
    set_ordinal(MIB_ORD_DOT11_FCS_ERROR_COUNT, 9);
    set_ordinal(MIB_ORD_RX_FLAGGED_FRAME_COUNT, 120);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(receive(data), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_FCS_ERROR_DELTA), 7u);
    ASSERT_EQ(receive(data), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_FCS_ERROR_DELTA), 2u);
    EXPECT_EQ(ordinal(MIB_ORD_RX_FLAGGED_DELTA), 20u);
    EXPECT_EQ(ordinal(MIB_ORD_FCS_ERROR_COUNT_PREV), 9u);
}

// The view's record, word by ordinal: single words, the sums of two ordinals,
// and words no row names left as they were; an empty buffer is refused.
TEST_F(LqStatsTest, StatisticsViewRecord) {
    associate();
    const std::vector<std::pair<ULONG, ULONG>> values = {
        {93, 11}, {92, 12}, {148, 13}, {150, 14}, {60, 15}, {94, 16}, {96, 17}, {15, 100}, {23, 1},
        {22, 200}, {30, 2}, {11, 300}, {31, 3}, {14, 400}, {34, 4}, {103, 500}, {111, 5}, {110, 600},
        {118, 6}, {99, 700}, {119, 7}, {102, 800}, {122, 8}, {97, 18}};
    for (const auto& [n, v] : values) set_ordinal(n, v);
    std::vector<ULONG> area(LQ_STATISTICS_VIEW_WORDS, 0xEEEEEEEE);
    UTIL_LINEAR_BUFFER b{0, reinterpret_cast<UCHAR*>(area.data()), LQ_STATISTICS_VIEW_BYTES, 0, {}};
    NdisAllocateSpinLock(&b.lock);
    UTIL_LINEAR_BUFFER* ref = &b;
    ASSERT_EQ(post(MMAC_EV_PLOV_STATISTICS_VIEW, &ref, sizeof ref), STATUS_SUCCESS);
    EXPECT_EQ(b.used, 2088u);
    const std::vector<std::pair<ULONG, ULONG>> words = {
        {0, 11}, {1, 12}, {2, 13}, {3, 14}, {4, 15}, {6, 16}, {7, 17}, {8, 101}, {15, 202}, {16, 303},
        {19, 404}, {263, 505}, {270, 606}, {271, 707}, {274, 808}, {519, 18}};
    for (const auto& [w, v] : words) EXPECT_EQ(area[w], v) << "word " << w;
    for (ULONG w : {5u, 20u, 262u, 275u, 518u, 520u, 521u}) EXPECT_EQ(area[w], 0xEEEEEEEEu) << "word " << w;
    UTIL_LINEAR_BUFFER empty{0, nullptr, 0, 0, {}};
    NdisAllocateSpinLock(&empty.lock);
    ref = &empty;
    EXPECT_EQ(post(MMAC_EV_PLOV_STATISTICS_VIEW, &ref, sizeof ref), STATUS_UNSUCCESSFUL);
    NdisFreeSpinLock(&empty.lock);
    NdisFreeSpinLock(&b.lock);
}

}  // namespace
