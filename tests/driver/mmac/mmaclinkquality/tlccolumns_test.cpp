// Search columns: the cycles per kind, the antenna, configuration and peer
// filters, and the bound of the column table.
#include <gtest/gtest.h>

#include <vector>

#include "mmac/mmaclinkquality/tlcrates.h"

namespace {

// Builds search cycles for peers with different antennas, streams and guard intervals, then checks
// which rate is picked for testing in a column and which columns drop out after a test. The basic
// fixture ties a search context to its link parameters; the derived one adds thresholds, fills the
// current rate's window and builds the cycle. Tests then set testColumn by hand and run a single
// pick, find or prune step. A column byte holds antennas in bits 0-2, the kind in bits 4-6 (SISO,
// MIMO2, MIMO3, none for legacy) and short guard interval in bit 7.
struct Cycle {
    TLC_SEARCH_CONTEXT tpt{};
    RS_LINK_PARAMS link{};
    Cycle(UCHAR valid, UCHAR streams, UCHAR htFlags, TLC_COLUMN current) {
        link.validTxAnt = valid;
        // The context points into its own object, so a copied Cycle would still use the original's
        // link. Build each one in place.
        tpt.link = &link;
        // 0x10 stands for one stream, 0x20 for two and 0x40 for three, so 0x30 leaves MIMO3 out of
        // the cycle and 0x70 lets it in.
        tpt.peer.last = streams;
        tpt.peer.htFlags = htFlags;
        tpt.currentRate = tlcMakeRate(current, 0);
    }
    std::vector<UCHAR> build(BOOLEAN fromFallback = FALSE) {
        prvTptCalcBuildSearchCycle(&tpt, fromFallback);
        return columns(tpt.columnCount);
    }
    // The caller passes n instead of relying on columnCount, so a test can read entries the count
    // no longer covers. It must stay within TLC_MAX_COLUMNS.
    std::vector<UCHAR> columns(ULONG n) const {
        std::vector<UCHAR> v;
        for (ULONG i = 0; i < n; ++i) v.push_back(tpt.columns[i].column);
        return v;
    }
};

using V = std::vector<UCHAR>;

// The current column comes first, followed by its antenna rotation: 0x92 leads to 0x94 and then
// 0x91. Columns of the same guard interval are listed before those of the other one. Two antennas
// leave one pair, 0x23, and one antenna leaves no MIMO column.
TEST(TlcColumns, CyclesByKindAntennasAndGuardInterval) {
    const struct {
        const char* name;
        UCHAR valid, streams, htFlags;
        TLC_COLUMN current;
        V expected;
    } cases[] = {
        {"legacy, 3 antennas", 7, 0x30, 0, 0x01, {0x01, 0x02, 0x04, 0x11, 0x12, 0x14, 0x23, 0x26, 0x25}},
        {"legacy, 1 antenna", 1, 0x30, 0, 0x01, {0x01, 0x11}},
        {"legacy, 2 antennas from B", 3, 0x30, 0, 0x02, {0x02, 0x01, 0x11, 0x12, 0x23}},
        {"SISO, 3 antennas, short GI", 7, 0x70, RS_HT_SGI_20MHZ, 0x11,
         {0x11, 0x12, 0x14, 0x23, 0x26, 0x25, 0x47, 0x91, 0x92, 0x94, 0xA3, 0xA6, 0xA5, 0xC7}},
        {"SISO, 3 antennas, no short GI", 7, 0x70, 0, 0x11, {0x11, 0x12, 0x14, 0x23, 0x26, 0x25, 0x47}},
        {"SISO, short GI only at 20 MHz on 40", 7, 0x70, RS_HT_40MHZ | RS_HT_SGI_20MHZ, 0x11,
         {0x11, 0x12, 0x14, 0x23, 0x26, 0x25, 0x47}},
        {"SISO, 2 antennas", 3, 0x70, RS_HT_SGI_20MHZ, 0x11, {0x11, 0x12, 0x23, 0x91, 0x92, 0xA3}},
        {"SISO, 1 antenna", 1, 0x70, RS_HT_SGI_20MHZ, 0x11, {0x11, 0x91}},
        {"SISO on short GI", 7, 0x30, RS_HT_SGI_20MHZ, 0x92,
         {0x92, 0x94, 0x91, 0xA3, 0xA6, 0xA5, 0x12, 0x14, 0x11, 0x23, 0x26, 0x25}},
        {"MIMO2, 3 antennas, short GI", 7, 0x70, RS_HT_SGI_20MHZ, 0xA3,
         {0xA3, 0xA6, 0xA5, 0xC7, 0x91, 0x92, 0x94, 0x23, 0x26, 0x25, 0x47, 0x11, 0x12, 0x14}},
        {"MIMO2, 2 antennas, no short GI", 3, 0x70, 0, 0x23, {0x23, 0x11, 0x12}},
        {"MIMO3", 7, 0x70, RS_HT_40MHZ | RS_HT_SGI_40MHZ, 0x47,
         {0x47, 0x23, 0x26, 0x25, 0x11, 0x12, 0x14, 0xC7, 0xA3, 0xA6, 0xA5, 0x91, 0x92, 0x94}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cycle cy(c.valid, c.streams, c.htFlags, c.current);
        EXPECT_EQ(cy.build(), c.expected);
        // The current column is entry 0, so a new cycle starts with both positions there.
        EXPECT_EQ(cy.tpt.currentColumn, 0);
        EXPECT_EQ(cy.tpt.testColumn, 0);
        for (ULONG i = 0; i < cy.tpt.columnCount; ++i) {
            EXPECT_EQ(cy.tpt.columns[i].enabled, 1);
            EXPECT_EQ(cy.tpt.columns[i].tptTable, prvTptCalcColumnTptTable(cy.tpt.columns[i].column));
        }
    }
}

// Legacy has a single table; each HT kind has two, the long guard interval just before the short
// one.
TEST(TlcColumns, TableIndexPerKindAndGuardInterval) {
    const UCHAR cases[][2] = {{0x01, 0}, {0x11, 1}, {0x91, 2}, {0x23, 3}, {0xA3, 4}, {0x47, 5}, {0xC7, 6}};
    for (const auto& c : cases) EXPECT_EQ(prvTptCalcColumnTptTable(c[0]), c[1]) << int(c[0]);
}

TEST(TlcColumns, InvalidConfigurationMaskFourDropsAPlusB) {
    Cycle cy(7, 0x30, 0, 0x01);
    // The value is not an antenna mask. Read as antennas, 0x04 would be C, yet 0x14 stays and the
    // pair 0x23 goes, along with its short guard interval twin 0xA3.
    cy.link.invalidAntConfigs = 0x04;
    EXPECT_EQ(cy.build(), (V{0x01, 0x02, 0x04, 0x11, 0x12, 0x14, 0x26, 0x25}));
    Cycle siso(7, 0x30, RS_HT_SGI_20MHZ, 0x11);
    siso.link.invalidAntConfigs = 0x04;
    EXPECT_EQ(siso.build(), (V{0x11, 0x12, 0x14, 0x26, 0x25, 0x91, 0x92, 0x94, 0xA6, 0xA5}));
}

TEST(TlcColumns, AfterAFallbackNothingIsTested) {
    Cycle cy(7, 0x30, 0, 0x01);
    EXPECT_EQ(cy.build(TRUE), V{});
    // The count is 0, but the first entries are still written, so a reader of the current column
    // finds valid data.
    EXPECT_EQ(cy.columns(3), (V{0x01, 0x02, 0x04}));  // the current column's description
}

TEST(TlcColumns, NoEighteenthColumnIsWritten) {
    Cycle cy(7, 0x70, RS_HT_SGI_20MHZ, 0x11);
    // This value acts as a guard: a write one entry past the table would overwrite it.
    cy.tpt.columnCount = 0xAB;  // the byte after the table
    UCHAR count = 0;
    // Duplicates are accepted, so the same column can fill the table. The three calls beyond the
    // seventeenth must leave both the count and the guard unchanged.
    for (int i = 0; i < 20; ++i) prvTptCalcAddColumn(&cy.tpt, 0x11, &count);
    EXPECT_EQ(count, TLC_MAX_COLUMNS);
    EXPECT_EQ(cy.tpt.columnCount, 0xAB);
    // A column the filter refuses changes nothing.
    count = 0;
    prvTptCalcAddColumn(&cy.tpt, 0x81, &count);  // legacy never has a short guard interval
    EXPECT_EQ(count, 0);
}

}  // namespace

namespace {

// A search context with thresholds (force decrease 15 %, allow increase 70 %,
// HT no-decrease 85 %) and the current rate's window filled.
struct Search : Cycle {
    RS_THRESHOLDS thresholds{};
    Search(UCHAR valid, UCHAR streams, TLC_RATE current, UCHAR successes, UCHAR failures)
        : Cycle(valid, streams, 0, tlcRateColumn(current)) {
        // Either minimum is enough: 6 of 10 counts through its 4 failures, while 2 of 2 reaches
        // neither.
        thresholds.srMinPass = 8;
        thresholds.srMinFail = 3;
        thresholds.srForceDecrease = 15;
        thresholds.srAllowIncrease = 70;
        thresholds.htSrNoDecrease = 85;
        thresholds.legacySrNoDecrease = 85;
        thresholds.retryPerRate = 1;
        thresholds.retryPerHtRate = 3;
        tpt.thresholds = &thresholds;
        tpt.peer.legacyRates = 0x0FFF;
        tpt.peer.mcs[0] = tpt.peer.mcs[1] = 0xFF;
        tpt.currentRate = current;
        tpt.testRate = TLC_NO_RATE;
        // The window is found by rate index, so the samples must go to the index of the current
        // rate or the pick would see too few.
        srMgrAddMultipleSamples(&tpt.windows[tlcRateIndex(current)], successes, failures);
        prvTptCalcBuildSearchCycle(&tpt, FALSE);
    }
};

// The pick is the lowest rate that beats the target. At 80 % the target is 127, so 123 fails and
// 155 at index 2 is taken, although 179 would beat it too.
TEST(TlcTestRate, ChosenAgainstTheCurrentRatesThroughput) {
    // SISO MCS 4 (expected 159) tested against MIMO2 (74, 123, 155, 179, 214, ...).
    const struct {
        UCHAR successes, failures;
        TLC_RATE expected;
        bool aimAbove;
    } cases[] = {
        {10, 0, tlcMakeRate(0x23, 3), true},   // 100 %: above 159 both ideally and actually
        {8, 2, tlcMakeRate(0x23, 2), true},    // 80 %: above 127 is enough below no-decrease
        {6, 4, tlcMakeRate(0x23, 1), false},   // 60 %: above 95 and at most 159
        {1, 9, TLC_NO_RATE, false},            // 10 %: no test from an HT rate
        {2, 0, TLC_NO_RATE, false},            // too few samples
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.successes) << "/" << int(c.successes + c.failures));
        Search s(7, 0x30, tlcMakeRate(0x11, 4), c.successes, c.failures);
        s.tpt.testColumn = 3;
        // Entry 3 is the first pair after the three SISO columns. A changed cycle order must stop
        // the test here, as the expected rates hold only for MIMO2.
        ASSERT_EQ(s.tpt.columns[3].column, 0x23);
        TLC_COLUMN examined = 0;
        EXPECT_EQ(prvTptCalcGetTestWindowRate(&s.tpt, &examined), c.expected);
        // The examined column is reported even when no rate is worth testing.
        EXPECT_EQ(examined, 0x23);
        if (!tlcIsNoRate(c.expected)) {
            EXPECT_EQ((s.tpt.searchFlags & TLC_SEARCH_AIM_ABOVE) != 0, c.aimAbove);
        }
    }
}

// Both searches have a 10 % success ratio, below the 15 % that forces a decrease. Only index 0 has
// no lower rate to step to, so only there is another antenna tried. The second argument may be
// null.
TEST(TlcTestRate, FailingAtTheLowestLegacyRateTestsTheOtherAntennasLowest) {
    Search s(7, 0x30, tlcMakeRate(TLC_ANT_A, 0), 1, 9);
    s.tpt.testColumn = 1;  // legacy on B
    EXPECT_EQ(prvTptCalcGetTestWindowRate(&s.tpt, nullptr), tlcMakeRate(TLC_ANT_B, 0));
    Search higher(7, 0x30, tlcMakeRate(TLC_ANT_A, 3), 1, 9);
    higher.tpt.testColumn = 1;
    EXPECT_TRUE(tlcIsNoRate(prvTptCalcGetTestWindowRate(&higher.tpt, nullptr)));
}

TEST(TlcTestRate, FindTestColumnSkipsDisabledAndEndsAtTheCycle) {
    Search s(7, 0x30, tlcMakeRate(0x11, 4), 10, 0);
    s.tpt.columns[1].enabled = 0;
    EXPECT_TRUE(prvTptCalcFindTestColumn(&s.tpt));
    EXPECT_EQ(s.tpt.testColumn, 2);  // SISO on C: MCS 5 (183) beats 159
    EXPECT_EQ(s.tpt.testRate, tlcMakeRate(0x14, 5));
    EXPECT_TRUE(s.tpt.searchFlags & TLC_SEARCH_IN_PROGRESS);

    Search top(7, 0x30, tlcMakeRate(0x11, 7), 10, 0);  // nothing beats MCS 7's 202 below...
    top.tpt.peer.mcs[1] = 0x01;                         // ...a MIMO2 peer of MCS 8 only
    // The MIMO2 peer offers only 74, and the other SISO antennas offer no more than the current
    // 202. The search therefore runs out with testColumn one past the last entry.
    EXPECT_FALSE(prvTptCalcFindTestColumn(&top.tpt));
    EXPECT_EQ(top.tpt.testColumn, top.tpt.columnCount);
    EXPECT_FALSE(top.tpt.searchFlags & TLC_SEARCH_IN_PROGRESS);
}

TEST(TlcPrune, LosingLegacyAntennaDropsItsSisoColumn) {
    Search s(7, 0x30, tlcMakeRate(TLC_ANT_A, 0), 1, 9);
    s.tpt.testColumn = 1;
    // Only SISO on the same antenna is switched off. The losing legacy column itself and the pairs
    // that contain B stay enabled.
    prvTptCalcPruneColumns(&s.tpt, 0x02);
    for (ULONG i = 0; i < s.tpt.columnCount; ++i)
        EXPECT_EQ(s.tpt.columns[i].enabled, s.tpt.columns[i].column == 0x12 ? 0 : 1) << i;
}

TEST(TlcPrune, ASisoWinInALegacyCycleRebuildsASisoCycle) {
    Search s(7, 0x30, tlcMakeRate(TLC_ANT_A, 4), 10, 0);
    s.tpt.currentRate = tlcMakeRate(0x11, 2);  // the SISO column won
    // Entry 3 of the legacy cycle is 0x11, the column that has just won.
    s.tpt.testColumn = 3;
    prvTptCalcPruneColumns(&s.tpt, 0x11);
    EXPECT_EQ(s.columns(s.tpt.columnCount), (V{0x11, 0x12, 0x14, 0x23, 0x26, 0x25}));
    EXPECT_EQ(s.tpt.testColumn, 0);
    // 0x4102 is antenna A (0x4000), the HT flag (0x100) and MCS 2.
    EXPECT_EQ(s.tpt.result.rate[0], 0x4102u);
    EXPECT_EQ(s.tpt.result.changed, 1);
    EXPECT_EQ(s.tpt.windows[2].count, 0);  // the old windows are gone
}

TEST(TlcPrune, HtLosersDisableTheirTwinAndMimo3AfterTheLastMimo2) {
    Search s(7, 0x70, tlcMakeRate(0x11, 4), 10, 0);
    s.tpt.peer.htFlags = RS_HT_SGI_20MHZ;
    // The constructor built the cycle without HT flags, so it must be built again to gain the
    // short guard interval half.
    prvTptCalcBuildSearchCycle(&s.tpt, FALSE);
    // 0x11 0x12 0x14 0x23 0x26 0x25 0x47 | 0x91 0x92 0x94 0xA3 0xA6 0xA5 0xC7
    s.tpt.testColumn = 3;
    // Twins lie seven entries apart here, so entry 3 takes entry 10 with it.
    prvTptCalcPruneColumns(&s.tpt, 0x23);  // another MIMO2 follows: MIMO3 stays
    EXPECT_EQ(s.tpt.columns[10].enabled, 0);  // 0xA3
    EXPECT_EQ(s.tpt.columns[6].enabled, 1);
    s.tpt.testColumn = 5;
    // 0x25 is the last pair before 0x47, so both MIMO3 columns go too. 0xA6 stays because its twin
    // 0x26 was not pruned.
    prvTptCalcPruneColumns(&s.tpt, 0x25);
    EXPECT_EQ(s.tpt.columns[6].enabled, 0);   // 0x47
    EXPECT_EQ(s.tpt.columns[13].enabled, 0);  // 0xC7
    EXPECT_EQ(s.tpt.columns[12].enabled, 0);  // 0xA5
    EXPECT_EQ(s.tpt.columns[11].enabled, 1);  // 0xA6
}

}  // namespace
