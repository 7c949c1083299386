// The pieces of the link-speed reporting that need no adapter: the RSSI
// percentage, the hold of a falling speed, the receive speed's best rate and
// the CPU-throughput arithmetic.
#include <gtest/gtest.h>

#include "common/utilities/util.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"

namespace {

constexpr LONGLONG kMs = 10000;  // 100-ns units
constexpr ULONG kMbit = 10000;   // 100 bit/s units

TEST(LqReporting, RssiPercentage) {
    const struct {
        LONG dbm;
        ULONG percent;
    } cases[] = {{-100, 10}, {-89, 10}, {-88, 20}, {-85, 20}, {-84, 40}, {-80, 40}, {-79, 60}, {-74, 60},
                 {-73, 80},  {-66, 80}, {-65, 99}, {0, 99},   {10, 99},  {11, 10}};
    for (const auto& c : cases) EXPECT_EQ(prvmLinkQualCalcRssiPercentage(c.dbm), c.percent) << c.dbm << " dBm";
}

// A rise is answered at once; a fall is held for more than 5000 ms, or until
// the daemon has cleared the time.
TEST(LqReporting, AFallingSpeedIsHeld) {
    LQ_MANAGER_CONTEXT c{};
    c.reportedLinkSpeedTime = LQ_TIME_NONE;
    EXPECT_EQ(prvmLinkQualHoldLinkSpeed(&c, 54 * kMbit, 0), 54 * kMbit);
    EXPECT_EQ(prvmLinkQualHoldLinkSpeed(&c, 24 * kMbit, 1000 * kMs), 54 * kMbit);
    EXPECT_EQ(prvmLinkQualHoldLinkSpeed(&c, 24 * kMbit, 5000 * kMs), 54 * kMbit);
    EXPECT_EQ(prvmLinkQualHoldLinkSpeed(&c, 24 * kMbit, 5001 * kMs), 24 * kMbit);
    EXPECT_EQ(prvmLinkQualHoldLinkSpeed(&c, 48 * kMbit, 5002 * kMs), 48 * kMbit);
    // The highest speed of the hold period is answered when it ends.
    EXPECT_EQ(prvmLinkQualHoldLinkSpeed(&c, 36 * kMbit, 6000 * kMs), 48 * kMbit);
    EXPECT_EQ(prvmLinkQualHoldLinkSpeed(&c, 12 * kMbit, 7000 * kMs), 48 * kMbit);
    EXPECT_EQ(prvmLinkQualHoldLinkSpeed(&c, 12 * kMbit, 10003 * kMs), 36 * kMbit);
    // The daemon's run: the next query reports afresh.
    c.reportedLinkSpeedTime = LQ_TIME_NONE;
    EXPECT_EQ(prvmLinkQualHoldLinkSpeed(&c, 6 * kMbit, 10004 * kMs), 6 * kMbit);
}

// The fastest rate by PHY rate, whatever its kind: an 802.11g peer is at
// 54 Mbit/s, not at its fastest CCK rate.
TEST(LqReporting, TheReceiveSpeedsBestRateIsTheFastest) {
    constexpr ULONG kOfdmAll = 0xFF, kCckAll = 0x0F << 8;
    const struct {
        const char* name;
        ULONG legacy, mcs;
        UCHAR wide, sgi;
        ULONG index, speed;
    } cases[] = {
        {"802.11g", kOfdmAll | kCckAll, 0, 0, 0, 7, 540000},
        {"802.11b", kCckAll, 0, 0, 0, 11, 110000},
        {"OFDM in the supported byte", ULONG{0x3F} << 16, 0, 0, 0, 5, 360000},
        {"CCK 11 against OFDM 6 and 9", 0x03 | kCckAll, 0, 0, 0, 11, 110000},
        {"two streams", kOfdmAll, 0xFFFF, 0, 0, 12 + 15, 1300000},
        {"two streams, 40 MHz, short GI", kOfdmAll, 0xFFFF, 1, 1, 12 + 15, 3000000},
        {"MCS 0 against OFDM 54", kOfdmAll, 0x01, 0, 0, 7, 540000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG index = prvmLinkQualGetBestRateIndex(c.legacy, c.mcs, c.wide, c.sgi);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(utilGetPhyRateByIndex(index, c.wide, c.sgi), c.speed);
    }
}

TEST(LqReporting, CpuThroughputArithmetic) {
    EXPECT_EQ(prvmLinkQualCpuTptKbps(1000000, 0), 0u);
    EXPECT_EQ(prvmLinkQualCpuTptKbps(1000000, kMs - 1), 0u);  // the same millisecond
    EXPECT_EQ(prvmLinkQualCpuTptKbps(500000, 500 * kMs), 8000u);
    LQ_MANAGER_CONTEXT c{};
    prvmLinkQualSetCpuTptThresholds(&c, 5000, 5000);
    EXPECT_EQ(c.cpuTptLower, 3750u);
    prvmLinkQualSetCpuTptThresholds(&c, 8000, 6000);
    EXPECT_EQ(c.cpuTptLower, 6000u);
    EXPECT_EQ(c.cpuTptUpper, 8000u);
}

}  // namespace
