// Beacon timing, chain counts and the U-APSD command kept at start.
#include <gtest/gtest.h>

#include "mmac/mmacconnection/mcnct.h"

namespace {

TEST(McnctTiming, IntervalReducedToTheTimingUnitAndTimeToTheNextBeacon) {
    struct Case {
        USHORT b;
        ULONG unit;
        ULONGLONG tsf;
        USHORT programmed, kept;
        ULONG init;
    };
    const Case cases[] = {
        {100, 4096, 1000, 100, 100, 102400 - 1000},
        {1024, 1024, 0, 512, 1024, 512 * 1024},         // the older family's unit
        {1024, 4096, 524288 + 7, 1024, 1024, 1048576 - 524288 - 7},
        {0, 4096, 12345, 100, 100, 102400},              // no interval: the default
        {300, 0, 5, 300, 300, 300 * 1024 - 5},           // a unit of 0 divides nothing
        {100, 1, 5, 1, 100, 1024 - 5},                   // a unit of 1: one TU, not 0
        {1, 1, 0, 1, 1, 1024},
    };
    for (const Case& c : cases) {
        RXON_TIMING_CMD t{};
        EXPECT_EQ(mcnctPrvBssTiming(c.tsf, c.b, c.unit, &t), c.kept) << c.b << "/" << c.unit;
        EXPECT_EQ(t.beaconInterval, c.programmed) << c.b << "/" << c.unit;
        EXPECT_EQ(t.beaconInitValue, c.init) << c.b << "/" << c.unit;
        EXPECT_EQ(t.listenInterval, 10);
        EXPECT_EQ(t.atimWindow, 0);
    }
}

TEST(McnctTiming, ChainsAndMimoPowerSaveMap) {
    const ULONG chains[8] = {0, 1, 1, 2, 1, 2, 2, 3};
    for (ULONG m = 0; m < 8; ++m) EXPECT_EQ(mcnctPrvChainsOfMask(m), chains[m]) << m;
    EXPECT_EQ(mcnctPrvMimoPsOfSetting(0), 3u);
    EXPECT_EQ(mcnctPrvMimoPsOfSetting(1), 0u);
    EXPECT_EQ(mcnctPrvMimoPsOfSetting(2), 1u);
    EXPECT_EQ(mcnctPrvMimoPsOfSetting(3), 3u);
}

TEST(McnctTiming, InitialApsdCommand) {
    APSD_CMD c{};
    // Trigger mode 3, all four ACs, no TID map: TID 7 (highest AC, later TID).
    mcnctPrvBuildInitialApsd(3, 0x10, 0xF, 6, nullptr, &c);
    EXPECT_EQ(c.triggerTid, 7u);
    EXPECT_EQ(c.deliveryAcs, 0xFu);
    EXPECT_EQ(c.tidsWithoutApsd, 0u);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(c.word24, 3000u);
    // AC bits 0 and 1 swap; the TIDs of AC 0 (TIDs 1, 2) are the only ones.
    mcnctPrvBuildInitialApsd(3, 0x10, 0x1, 6, nullptr, &c);
    EXPECT_EQ(c.deliveryAcs, 0x2u);
    EXPECT_EQ(c.triggerAcs, 0x2u);
    EXPECT_EQ(c.triggerTid, 2u);
    EXPECT_EQ(c.tidsWithoutApsd, 0xF9u);
    // The scheduler's map decides when it has one.
    const ULONG map[8] = {3, 3, 3, 3, 3, 3, 3, 2};
    mcnctPrvBuildInitialApsd(3, 0x10, 0x4, 6, map, &c);
    EXPECT_EQ(c.triggerTid, 7u);
    EXPECT_EQ(c.tidsWithoutApsd, 0x7Fu);
    // Other modes: fixed masks, the registry's TID, trigger frames on.
    mcnctPrvBuildInitialApsd(1, 0x10, 0x0, 6, nullptr, &c);
    EXPECT_EQ(c.deliveryAcs, 0xFu);
    EXPECT_EQ(c.triggerAcs, 0xCu);
    EXPECT_EQ(c.tidsWithoutApsd, 0xFu);
    EXPECT_EQ(c.triggerTid, 6u);
    EXPECT_EQ(c.flags, MCNCT_APSD_FLG_TRIGGER);
    // Without U-APSD in the TGe bits: no TID takes part.
    mcnctPrvBuildInitialApsd(1, 0, 0xF, 6, nullptr, &c);
    EXPECT_EQ(c.tidsWithoutApsd, 0xFFu);
    EXPECT_EQ(c.deliveryAcs, 0u);
    EXPECT_EQ(c.flags, 0u);
}

}  // namespace
