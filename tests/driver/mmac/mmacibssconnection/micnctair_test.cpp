// An independent BSS on the air: the adapter model beacons at the target
// times of the TSF the driver set, each beacon reported back to the IBSS
// service; the firmware's awake-state report.
#include "support/ibss_fixture.h"

#include "common/utilities/wlanstatus.h"

namespace {

uint64_t timestamp(const std::vector<uint8_t>& f) {
    uint64_t t = 0;
    for (int i = 7; i >= 0; --i) t = t << 8 | f[24 + i];
    return t;
}

}  // namespace

TEST_F(IbssTest, TheFirmwareBeaconsAtEachTargetTimeUntilTheBssIsLeft) {
    start(dev::Family::VLN84);
    setup();
    start_ibss(250000, 100);
    hmacup::reset();
    const std::vector<uint8_t> beacon = device().firmware().beacon->frame;
    EXPECT_TRUE(device().air_log().empty());
    // TSF 250000 us, 102400 us apart: 307200, 409600 and 512000 in the next 300 ms.
    sim::advance_us(300000);
    const auto& air = device().air_log();
    ASSERT_EQ(air.size(), 3u);
    const auto statuses = indicated(MICNCT_IND_BEACON_TX_STATUS);
    ASSERT_EQ(statuses.size(), 3u);
    for (size_t i = 0; i < air.size(); ++i) {
        SCOPED_TRACE(i);
        const uint64_t tsf = 307200 + 102400 * i;
        EXPECT_EQ(timestamp(air[i].frame), tsf);
        EXPECT_EQ(air[i].mhz, 2437);
        EXPECT_EQ(air[i].rate_500k, 2);  // the lowest basic rate
        if (i > 0) {
            EXPECT_EQ(air[i].time - air[i - 1].time, 1024000u);
        }
        // The template as it was handed down, its timestamp aside; the IBSS capability bit.
        std::vector<uint8_t> f = air[i].frame;
        std::fill(f.begin() + 24, f.begin() + 32, 0);
        std::vector<uint8_t> t = beacon;
        std::fill(t.begin() + 24, t.begin() + 32, 0);
        EXPECT_EQ(f, t);
        EXPECT_NE(f[24 + 10] & 0x02, 0);
        // {this station sent it, 0, TSF low, TSF high}
        ASSERT_EQ(statuses[i].bytes.size(), 16u);
        ULONG words[4];
        std::memcpy(words, statuses[i].bytes.data(), sizeof words);
        EXPECT_EQ(words[0], 1u);
        EXPECT_EQ(words[2], static_cast<ULONG>(tsf));
        EXPECT_EQ(words[3], static_cast<ULONG>(tsf >> 32));
    }
    EXPECT_EQ(device().beacons_sent(), 3u);

    ASSERT_EQ(ConnectionTest::set(OID_ZWLAN_TERMINATION_REQ, nullptr, 0), STATUS_SUCCESS);
    sim::advance_us(300000);
    EXPECT_EQ(device().beacons_sent(), 3u);
}

TEST_F(IbssTest, ANewTimingMovesTheTargetTimes) {
    start(dev::Family::TVK);
    setup();
    start_ibss(250000, 100);
    sim::advance_us(100000);
    ASSERT_EQ(device().beacons_sent(), 1u);
    // A reset of the TSF: the next beacon at the new TSF's next target time.
    start_ibss(1000, 50);
    hmacup::reset();
    device().clear_logs();
    sim::advance_us(60000);
    const auto& air = device().air_log();
    ASSERT_EQ(air.size(), 1u);
    EXPECT_EQ(timestamp(air[0].frame), 51200u);
    const auto statuses = indicated(MICNCT_IND_BEACON_TX_STATUS);
    ASSERT_EQ(statuses.size(), 1u);
    ULONG words[4];
    std::memcpy(words, statuses[0].bytes.data(), sizeof words);
    EXPECT_EQ(words[2], 51200u);
}

TEST_F(IbssTest, TheAwakeStateReachesTheServiceOnlyInTheBss) {
    start(dev::Family::VLN84);
    setup();
    device().who_is_awake(0x5);
    settle();
    EXPECT_EQ(ordinal(MIB_ORD_IBSS_PS_STATE), 0xFFFFFFFFu);
    start_ibss();
    device().who_is_awake(0x5);
    settle();
    EXPECT_EQ(ordinal(MIB_ORD_IBSS_PS_STATE), 0x5u);
}
