// The host-driven rate scaling's calculator on hand-worked cases: the
// decision table, the retry-chain walk of a completion into the windows, the
// rate decision with its thresholds, and the neighbours on each band.
#include <gtest/gtest.h>

#include <cstring>

#include "mmac/mmaclinkquality/mmactptcalculator.h"
#include "sim/sim.h"

namespace {

constexpr ULONG kTcFailure = static_cast<ULONG>(STATUS_UNSUCCESSFUL);

class HostTptCalcTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        m.windowSize = 50;
        m.srMinFail = 3;
        m.srMinPass = 8;
        m.srNoDecrease = 85 * 128;
        m.srForceDecrease = 15 * 128;
        m.srAllowIncrease = 70 * 128;
        m.flushAgeUs = 500000;
        m.antennaLimit = 7;
        m.validAntennas = 3;
        // Every rate supported, OFDM basic 6/12/24, CCK basic 1/2.
        m.last.rates[0] = 0x15;
        m.last.rates[1] = 0x03;
        m.last.sup[0] = 0x15;
        m.last.sup[1] = 0x03;
        m.last.sup[2] = 0xEA;
        m.last.sup[3] = 0x0C;
        useLadder(TPT_LADDER_MIXED);
        ASSERT_EQ(mTptCalcAlloc(&m, &calc), STATUS_SUCCESS);
        calc->mode = 0;
        calc->expectedTpt = tptCalcExpectedRow(0);
    }
    void TearDown() override { mTptCalcDestruct(calc); }
    void useLadder(ULONG id) {
        m.downLadder = TPT_LADDERS_TABLE[id].down;
        m.upLadder = TPT_LADDERS_TABLE[id].up;
    }
    RATE_SCALING_TABLE table(ULONG ladder, UCHAR tries) const {
        RATE_SCALING_TABLE t{};
        t.selector = 1;
        for (ULONG i = 0; i < TPT_RATES; ++i) t.entry[i] = {TPT_RATE_CODES[i], 0, tries, TPT_LADDER_FALLBACKS[ladder][i]};
        return t;
    }
    ULONG samples(UCHAR rate) const { return slidingWindowGetCount(&calc->windows[rate]); }
    ULONG successes(UCHAR rate) const { return calc->windows[rate].successCount; }
    void fill(UCHAR rate, ULONG ok, ULONG failed) {
        const RATE_SCALING_TABLE t = table(TPT_LADDER_MIXED, 1);
        for (ULONG i = 0; i < ok + failed; ++i) {
            UCHAR final = 0;
            mTptCalcTxComplete(&m, calc, &t, rate, 1, i < ok ? 0 : kTcFailure, &final);
        }
    }
    TPT_MGR_CONTEXT m{};
    TPT_CALCULATOR* calc = nullptr;
};

// Every cell of the decision table as (lower, upper, current) estimates,
// -1 for a neighbour without one. Four cells differ from the table this
// calculator started from; each is marked with why.
TEST_F(HostTptCalcTest, DecisionTable) {
    const struct {
        LONG lower, upper, tpt;
        ULONG d;
        const char* cell;
    } cases[] = {
        // Both unknown: the upper rate is probed (down, gated to 85 %, left
        // a rate whose neighbours aged out there for good).
        {-1, -1, 100, TPT_DECIDE_UP, "unknown, unknown"},
        // The upper rate is better: up, not away from it.
        {-1, 200, 100, TPT_DECIDE_UP, "unknown, better"},
        // The upper rate is no better: stay, not up to a rate that fails.
        {-1, 50, 100, TPT_DECIDE_STAY, "unknown, no better"},
        {-1, 0, 100, TPT_DECIDE_STAY, "unknown, failing"},
        {150, -1, 100, TPT_DECIDE_DOWN, "better, unknown"},
        {150, 200, 100, TPT_DECIDE_UP, "better, better"},
        // Only the lower rate is better: down, not up away from it.
        {150, 100, 100, TPT_DECIDE_DOWN, "better, no better"},
        // The upper rate is probed (staying left it unknown until the lower aged out).
        {100, -1, 100, TPT_DECIDE_UP, "no better, unknown"},
        {0, 200, 100, TPT_DECIDE_UP, "no better, better"},
        {50, 100, 100, TPT_DECIDE_STAY, "no better, no better"},
        {-1, 200, 0, TPT_DECIDE_DOWN, "the current rate at 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tptCalcDecide(c.tpt, c.upper, c.lower), c.d) << c.cell;
}

// Four attempts starting at 54 Mbit/s on the mixed ladder's fallbacks
// (54, 48, 36, 24): one try per rate fails once at each of the first three
// and ends at the fourth; two tries fail twice at the first, once at the
// second and end there.
TEST_F(HostTptCalcTest, RetryChainIntoTheWindows) {
    RATE_SCALING_TABLE one = table(TPT_LADDER_MIXED, 1);
    UCHAR final = 0;
    mTptCalcTxComplete(&m, calc, &one, 7, 4, 0, &final);
    EXPECT_EQ(final, 4);
    for (UCHAR r : {7, 6, 5}) {
        EXPECT_EQ(samples(r), 1u) << int(r);
        EXPECT_EQ(successes(r), 0u) << int(r);
    }
    EXPECT_EQ(samples(4), 1u);
    EXPECT_EQ(successes(4), 1u);

    tptCalcClearWindows(calc);
    RATE_SCALING_TABLE two = table(TPT_LADDER_MIXED, 2);
    mTptCalcTxComplete(&m, calc, &two, 7, 4, kTcFailure, &final);
    EXPECT_EQ(final, 6);
    EXPECT_EQ(samples(7), 2u);
    EXPECT_EQ(samples(6), 2u);  // one failure in the chain, the final failure
    EXPECT_EQ(successes(6), 0u);
    EXPECT_EQ(samples(5), 0u);

    // One attempt: its sample only, at the reported rate.
    tptCalcClearWindows(calc);
    mTptCalcTxComplete(&m, calc, &one, 3, 1, 0, &final);
    EXPECT_EQ(final, 3);
    EXPECT_EQ(samples(3), 1u);
}

// Entries without tries are passed over by their fallback; a cycle of them
// ends the walk instead of looping, and 6 Mbit/s falling back to itself keeps
// the attempts there.
TEST_F(HostTptCalcTest, ZeroTriesAndSelfFallbacksEndTheWalk) {
    RATE_SCALING_TABLE t = table(TPT_LADDER_OFDM, 1);
    t.entry[7].tries = 0;  // 54 Mbit/s: on to 48
    UCHAR final = 0;
    mTptCalcTxComplete(&m, calc, &t, 7, 2, 0, &final);
    EXPECT_EQ(samples(7), 0u);
    EXPECT_EQ(samples(6), 1u);
    EXPECT_EQ(final, 5);

    tptCalcClearWindows(calc);
    RATE_SCALING_TABLE cycle = table(TPT_LADDER_OFDM, 0);
    mTptCalcTxComplete(&m, calc, &cycle, 3, 200, 0, &final);
    EXPECT_EQ(final, 3);
    for (UCHAR r = 0; r < TPT_RATES; ++r) EXPECT_EQ(samples(r), r == 3 ? 1u : 0u);

    tptCalcClearWindows(calc);
    mTptCalcTxComplete(&m, calc, &t, 0, 5, kTcFailure, &final);
    EXPECT_EQ(final, 0);
    EXPECT_EQ(samples(0), 5u);
}

// The decision on the current window (24 Mbit/s between 18 and 36 on the
// mixed ladder): nothing below both minimums; down stands only while the
// estimate does not beat the lower rate's ideal and the ratio is at most
// 85 %; up needs 70 %; a window at or below 15 % is forced down; without a
// lower rate the table decides however bad the window.
TEST_F(HostTptCalcTest, RateDecisionThresholds) {
    const struct {
        const char* name;
        UCHAR current;
        ULONG ok, failed;            // the current window
        ULONG lowerOk, lowerFailed;  // the lower rate's
        ULONG upperOk, upperFailed;  // the upper rate's
        ULONG ladder;
        UCHAR expected;
    } cases[] = {
        {"below both minimums", 4, 7, 2, 0, 0, 0, 0, TPT_LADDER_MIXED, 4},
        {"neighbours unknown: up", 4, 8, 2, 0, 0, 0, 0, TPT_LADDER_MIXED, 5},
        {"lower better, upper unknown: down, 9680 <= 9800", 4, 8, 2, 10, 0, 0, 0, TPT_LADDER_MIXED, 3},
        {"lower unknown, upper better: up", 4, 10, 0, 0, 0, 10, 0, TPT_LADDER_MIXED, 5},
        {"lower better, upper failing: down", 4, 8, 2, 10, 0, 0, 10, TPT_LADDER_MIXED, 3},
        // 12 Mbit/s on OFDM only, 9 never sent, 18 losing every frame: no probe of 18.
        {"lower unknown, upper failing: stays", 2, 10, 0, 0, 0, 0, 10, TPT_LADDER_OFDM, 2},
        {"up, but not at 66 %", 4, 8, 4, 0, 0, 0, 0, TPT_LADDER_MIXED, 4},
        {"lower no better, upper better: up", 4, 10, 0, 8, 0, 8, 0, TPT_LADDER_MIXED, 5},
        {"lower no better, upper unknown: up", 4, 10, 0, 8, 0, 0, 0, TPT_LADDER_MIXED, 5},
        {"up below 70 %: stays", 4, 8, 4, 0, 10, 8, 0, TPT_LADDER_MIXED, 4},
        {"10 %: forced down", 4, 1, 9, 0, 0, 10, 0, TPT_LADDER_MIXED, 3},
        {"no lower rate: the table's up, below 70 %", 0, 1, 9, 0, 0, 0, 0, TPT_LADDER_OFDM, 0},
    };
    for (const auto& c : cases) {
        tptCalcClearWindows(calc);
        useLadder(c.ladder);
        UCHAR lower = 0, upper = 0;
        tptCalcGetNeighbourRates(&m, c.current, &lower, &upper);
        calc->currentRate = c.current;
        fill(c.current, c.ok, c.failed);
        if (lower != TPT_RATE_NONE) fill(lower, c.lowerOk, c.lowerFailed);
        if (upper != TPT_RATE_NONE) fill(upper, c.upperOk, c.upperFailed);
        ASSERT_EQ(tptCalcSelectRate(&m, calc), STATUS_SUCCESS) << c.name;
        EXPECT_EQ(calc->currentRate, c.expected) << c.name;
    }
}

// A neighbour's failures older than the flush age no longer hold the rate:
// the decision ages them out itself, without waiting for the daemon.
TEST_F(HostTptCalcTest, StaleNeighbourSamplesAgeOutAtTheDecision) {
    useLadder(TPT_LADDER_OFDM);
    calc->currentRate = 4;
    fill(5, 0, 10);  // 36 Mbit/s failed every frame a while ago
    fill(4, 10, 0);
    ASSERT_EQ(tptCalcSelectRate(&m, calc), STATUS_SUCCESS);
    EXPECT_EQ(calc->currentRate, 4) << "36 Mbit/s just failed";
    sim::advance_us(400000);
    fill(4, 1, 0);
    ASSERT_EQ(tptCalcSelectRate(&m, calc), STATUS_SUCCESS);
    EXPECT_EQ(calc->currentRate, 4) << "not yet older than the flush age";
    sim::advance_us(200000);
    fill(4, 1, 0);
    ASSERT_EQ(tptCalcSelectRate(&m, calc), STATUS_SUCCESS);
    EXPECT_EQ(calc->currentRate, 5);
    EXPECT_EQ(samples(5), 0u);
}

// 2.4 GHz walks the ladder past rates the peer lacks; 5 GHz follows the OFDM mask.
TEST_F(HostTptCalcTest, Neighbours) {
    UCHAR lower = 0, upper = 0;
    tptCalcGetNeighbourRates(&m, 0, &lower, &upper);  // mixed: 5.5 below 6, 9 above
    EXPECT_EQ(lower, 10);
    EXPECT_EQ(upper, 1);
    m.last.sup[2] &= static_cast<UCHAR>(~0x02);  // no 9 Mbit/s: 11 is next
    tptCalcGetNeighbourRates(&m, 0, &lower, &upper);
    EXPECT_EQ(upper, 11);
    useLadder(TPT_LADDER_CCK);
    tptCalcGetNeighbourRates(&m, 11, &lower, &upper);
    EXPECT_EQ(lower, 10);
    EXPECT_EQ(upper, TPT_RATE_NONE);

    m.band5GHz = 1;
    m.last.sup[0] = 0x15;
    m.last.sup[2] = 0xA0;  // 6, 12, 24, 36, 54
    tptCalcGetNeighbourRates(&m, 4, &lower, &upper);
    EXPECT_EQ(lower, 2);
    EXPECT_EQ(upper, 5);
    tptCalcGetNeighbourRates(&m, 5, &lower, &upper);
    EXPECT_EQ(upper, 7);
    tptCalcGetNeighbourRates(&m, 0, &lower, &upper);
    EXPECT_EQ(lower, TPT_RATE_NONE);

    m.band5GHz = 0;
    m.downLadder = m.upLadder = nullptr;
    tptCalcGetNeighbourRates(&m, 4, &lower, &upper);
    EXPECT_EQ(lower, TPT_RATE_NONE);
    EXPECT_EQ(upper, TPT_RATE_NONE);
}

// Rate words: the code, the CCK flag, one antenna bit; and back.
TEST_F(HostTptCalcTest, RateWords) {
    EXPECT_EQ(tptCalcBuildRateWord(0, 7), 0x4003u);
    EXPECT_EQ(tptCalcBuildRateWord(1, 11), 0x826Eu);
    EXPECT_EQ(tptCalcBuildRateWord(3, 0), 0x800Du);
    EXPECT_EQ(tptCalcBuildRateWord(2, 8), 0x420Au);
    UCHAR index = 0, mode = 0;
    ASSERT_EQ(mTptCalcFromMcsToTable(&m, 0x826E, &index, &mode), STATUS_SUCCESS);
    EXPECT_EQ(index, 11);
    EXPECT_EQ(mode, TPT_MODE_ANT_B);
    ASSERT_EQ(mTptCalcFromMcsToTable(&m, 0xC003, &index, &mode), STATUS_SUCCESS);
    EXPECT_EQ(mode, TPT_MODE_NONE);
    // Antennas: none usable, the mode's refused, or fine.
    bool none = false, refused = false;
    m.validAntennas = 2;
    EXPECT_FALSE(tptCalcIsRateUsable(&m, 0, 7, &none, &refused));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(tptCalcIsRateUsable(&m, 1, 7, &none, &refused));
    m.validAntennas = 4;
    EXPECT_FALSE(tptCalcIsRateUsable(&m, 1, 7, &none, &refused));
    EXPECT_TRUE(none);
}

}  // namespace
