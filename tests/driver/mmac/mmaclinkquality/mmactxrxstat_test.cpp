// The link-quality service's transmit statistics on the simulated adapter:
// the Dot11 counter block behind its OID, the medium time of completions,
// the traffic load and the completions per second that set the daemon.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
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
};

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
