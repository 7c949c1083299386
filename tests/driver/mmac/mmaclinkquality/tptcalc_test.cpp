// The rate search: the decision table, steps up and down, the HT fallback,
// leaving the stay-in-column stage, and a reset that arrives mid-step.
#include <gtest/gtest.h>

#include <cstring>

#include "mmac/mmaclinkquality/tlcrates.h"
#include "support/rs_thresholds.h"

namespace {

constexpr UCHAR kOfdmIndex6M = 0, kOfdmIndex18M = 3, kOfdmIndex24M = 4, kOfdmIndex36M = 5;

// The registry's defaults, statistics never flushed by time or count.
RS_THRESHOLDS defaults() {
    RS_THRESHOLDS t = rsfix::default_thresholds();
    t.legacyFlushStatsMs = 60000;
    t.htFlushStatsMs = 60000;
    t.legacyFlushStatsPackets = 60000;
    t.htFlushStatsPackets = 60000;
    t.aggLongLimit = 0;
    return t;
}

struct Search {
    RS_THRESHOLDS thresholds = defaults();
    RS_LINK_PARAMS link{};
    RS_TRIGGER_THRESHOLDS triggers{};
    RS_TRIGGER_STATE triggerState{};
    TLC_SEARCH_CONTEXT tpt{};
    RS_RATE_TABLE out{};
    TPT_RATE_STATS stats[TPT_STATS_ENTRIES]{};

    // An OFDM-only peer on antenna A, or an HT one with one stream.
    explicit Search(bool ht = false) {
        link.validTxAnt = TLC_ANT_A;
        RS_PEER_CONTROLS peer{};
        peer.legacyRates = TLC_LEGACY_OFDM_MASK;
        if (ht) {
            peer.mcs[0] = 0xFF;
            peer.last = 0x10;
        }
        tptCalcInit(&tpt, &thresholds, &link, &triggers, &triggerState, &peer);
    }
    ULONG reset(LONG rssi) { return tptCalcResetRateScaling(&tpt, rssi, TLC_ANT_A, &out); }
    // Entry 0 of the table in use saw these outcomes.
    ULONG step(USHORT successes, USHORT failures) {
        std::memset(stats, 0, sizeof stats);
        stats[0] = {successes, failures};
        stats[TPT_TOTAL] = {successes, failures};
        return tptCalcTriggerRateScaling(&tpt, stats, &out);
    }
    UCHAR index() const { return tlcRateIndex(tpt.currentRate); }
};

TEST(TlcSearch, DecisionTableOfTheAdjacentRates) {
    // Rows: the higher rate's relation (equal, worse, better, few samples, none); columns the lower's.
    const char* const expected[5][5] = {
        {"I", "I", "I", "I", "I"},
        {"S", "S", "D", "Dp", "S"},
        {"I", "I", "I", "I", "I"},
        {"Ip", "Ip", "D", "Ip", "Ip"},
        {"S", "S", "D", "Dp", "S"},
    };
    for (ULONG h = 0; h < 5; ++h)
        for (ULONG l = 0; l < 5; ++l) {
            BOOLEAN probing = FALSE;
            const TLC_ACTION a = prvTptCalcRelationAction(h, l, &probing);
            std::string got = a == TLC_ACTION_INCREASE ? "I" : a == TLC_ACTION_DECREASE ? "D" : "S";
            if (probing) got += "p";
            EXPECT_EQ(got, expected[h][l]) << "H " << h << " L " << l;
        }
}

TEST(TlcSearch, ResetStartsFromTheRssiRow) {
    Search s;
    EXPECT_EQ(s.reset(0), TLC_RESULT_IDLE);
    EXPECT_EQ(s.index(), 7);  // 54 Mbit/s
    EXPECT_EQ(s.out.rate[0] & RATE_WORD_CODE_MASK, 3u);
    EXPECT_EQ(s.out.changed, 1);
    s.reset(-80);
    EXPECT_EQ(s.index(), kOfdmIndex24M);
    s.reset(-120);  // below every row: the last one
    EXPECT_EQ(s.index(), kOfdmIndex6M);
    // The success-ratio triggers are armed.
    EXPECT_EQ(s.triggers.entry0Successes, 8);
    EXPECT_EQ(s.triggers.entry0Failures, 3);
    EXPECT_EQ(s.triggers.totalSuccesses, 0xFFFF);
}

TEST(TlcSearch, EightSuccessesAboveSeventyPercentProbeTheNextRate) {
    Search s;
    s.reset(-80);
    EXPECT_EQ(s.step(8, 0), TLC_RESULT_IDLE);
    EXPECT_EQ(s.index(), kOfdmIndex36M);
    EXPECT_TRUE(s.tpt.searchFlags & TLC_SEARCH_IN_PROGRESS);  // probing: one try, then the lower rates
    EXPECT_EQ(s.out.rate[0] & RATE_WORD_CODE_MASK, 11u);      // 36 Mbit/s first
    EXPECT_EQ(s.out.rate[1] & RATE_WORD_CODE_MASK, 9u);       // then 24 Mbit/s
    EXPECT_EQ(s.triggers.entry0Successes, 8);
}

TEST(TlcSearch, FifteenPercentOrLessAlwaysDecreases) {
    Search s;
    s.reset(-80);
    s.step(1, 7);  // 12.5 %
    EXPECT_EQ(s.index(), kOfdmIndex18M);
    EXPECT_EQ(s.out.rate[0] & RATE_WORD_CODE_MASK, 7u);
    EXPECT_EQ(s.triggers.entry0Failures, 3);  // a forced step re-arms the success-ratio triggers
}

TEST(TlcSearch, LowestLegacyRateDecreaseEndsInTheColumnSearch) {
    Search s;
    s.reset(-120);
    s.step(0, 4);
    EXPECT_EQ(s.index(), kOfdmIndex6M);
    // One antenna, no HT: nothing to test, the search stays in the column.
    EXPECT_EQ(s.tpt.stage, TLC_STAGE_STAY);
    EXPECT_EQ(s.triggerState.timeTrigger, 1);
    EXPECT_EQ(s.triggers.totalSuccesses, 300);
}

TEST(TlcSearch, HtRateWithoutLowerFallsBackToTheLowestLegacyRate) {
    Search s(true);
    s.reset(0);
    s.tpt.currentRate = tlcMakeRate(TLC_COLUMN_SISO | TLC_ANT_A, 0);
    prvTptCalcRestartRateScaling(&s.tpt, FALSE, FALSE);
    ASSERT_EQ(s.tpt.result.rate[0] & RATE_WORD_HT, RATE_WORD_HT);
    s.step(0, 3);
    EXPECT_EQ(tlcRateColumn(s.tpt.currentRate), TLC_ANT_A);
    EXPECT_EQ(s.index(), kOfdmIndex6M);
    EXPECT_EQ(s.tpt.columnCount, 0);  // after a fallback the legacy cycle tests nothing
    EXPECT_EQ(s.out.rate[0] & (RATE_WORD_HT | RATE_WORD_CODE_MASK), 13u);
}

TEST(TlcSearch, StayInColumnEndsByTimeOrCounts) {
    const struct {
        const char* name;
        bool ht;
        USHORT successes, failures;
        ULONG elapsedMs;
        bool leaves;
    } cases[] = {
        {"5000 ms", false, 0, 0, 5000, true},
        {"4999 ms", false, 0, 0, 4999, false},
        {"HT 4500 successes", true, 4500, 0, 0, true},
        {"HT 4499 successes", true, 4499, 0, 0, false},
        {"HT 400 failures", true, 0, 400, 0, true},
        {"legacy 480 successes", false, 480, 0, 0, true},
        {"legacy 160 failures", false, 0, 160, 0, true},
        {"legacy 159 failures", false, 0, 159, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Search s(c.ht);
        s.reset(0);
        if (c.ht) {
            s.tpt.currentRate = tlcMakeRate(TLC_COLUMN_SISO | TLC_ANT_A, 3);
            prvTptCalcRestartRateScaling(&s.tpt, FALSE, FALSE);
        }
        s.tpt.stage = TLC_STAGE_STAY;
        s.triggerState.timeTrigger = 1;
        s.tpt.stayStartMs = s.tpt.lastFlushMs = tlcUtilNowMs() - c.elapsedMs;
        s.tpt.stayTotalSuccess = c.successes;
        s.tpt.stayTotalFail = c.failures;
        std::memset(s.stats, 0, sizeof s.stats);
        tptCalcTriggerRateScaling(&s.tpt, s.stats, &s.out);
        EXPECT_EQ(s.tpt.stage == TLC_STAGE_STAY, !c.leaves);
        EXPECT_EQ(s.triggerState.timeTrigger, c.leaves ? 0 : 1);
    }
}

TEST(TlcSearch, ResetDuringAStepIsReplayedWhenTheStepEnds) {
    Search s;
    s.reset(-80);
    s.tpt.state = TLC_STATE_RUNNING;  // a step under way
    const TLC_RATE rate54 = tlcMakeRate(TLC_ANT_A, 7);
    EXPECT_EQ(tptCalcSMDispatch(&s.tpt, TLC_EV_RESET, &rate54, &s.out), TLC_RESULT_RUNNING);
    EXPECT_EQ(s.tpt.deferredEvent, TLC_DEFERRED_RESET);
    EXPECT_EQ(s.index(), kOfdmIndex24M);
    // An aggregation change does not displace the pending reset.
    const TLC_RATE rate6 = tlcMakeRate(TLC_ANT_A, 0);
    tptCalcSMDispatch(&s.tpt, TLC_EV_AGGREGATION, &rate6, &s.out);
    EXPECT_EQ(s.tpt.deferredEvent, TLC_DEFERRED_RESET);
    // The step ends: the reset runs from the rate it was given last.
    std::memset(&s.out, 0, sizeof s.out);
    EXPECT_EQ(tptCalcSMDispatch(&s.tpt, TLC_EV_DONE, nullptr, &s.out), TLC_RESULT_IDLE);
    EXPECT_EQ(s.tpt.deferredEvent, TLC_DEFERRED_NONE);
    EXPECT_EQ(s.tpt.state, TLC_STATE_IDLE);
    EXPECT_EQ(s.index(), kOfdmIndex6M);
    EXPECT_EQ(s.out.rate[0] & RATE_WORD_CODE_MASK, 13u);
}

TEST(TlcSearch, DoneOnAnIdleMachineChangesNothing) {
    Search s;
    s.reset(-80);
    const TLC_RATE before = s.tpt.currentRate;
    EXPECT_EQ(tptCalcSMDispatch(&s.tpt, TLC_EV_DONE, nullptr, &s.out), TLC_RESULT_IDLE);
    EXPECT_EQ(s.tpt.currentRate, before);
}

}  // namespace
