// The rate-scaling manager: the hand-over to the command cache, the LQ
// sequence, fixed rates, completions at rates the table lacks, the
// threshold comparison and the antenna choice.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "support/rs_thresholds.h"

// Declared at global scope because inside the anonymous namespace below it would name a separate
// function with internal linkage, and the call would not link to the manager's.
void rsMgrStaFldConstructor(PVOID field, PVOID context);

namespace {

// A rate word holds the code in its low bits and flags above it. These constants carry no antenna
// bit, so the tests OR in kAntA before comparing with a table entry.
constexpr ULONG kOfdm6M = 13, kOfdm54M = 3, kCck1M = 10 | RATE_WORD_CCK;
constexpr ULONG kAntA = ULONG{TLC_ANT_A} << RATE_WORD_ANT_SHIFT;

RS_THRESHOLDS thresholds() { return rsfix::default_thresholds(); }

// One manager with one station at index 3. `station` points into `field` and `m` refers into
// `owner`, so a copy of this struct would still work on the original's storage.
struct Manager {
    LQ_MANAGER_CONTEXT owner{};
    // ULONGLONG elements give the station 8-byte alignment and zeroed memory; the extra element
    // covers a size that is not a multiple of 8.
    std::vector<ULONGLONG> field = std::vector<ULONGLONG>(MMAC_STA_FLD_LINK_QUALITY_BYTES / 8 + 1);
    RS_STATION* station = reinterpret_cast<RS_STATION*>(field.data());
    RS_MANAGER& m = owner.rsManager;

    // The manager and its link parameters come first, then the station's constructor, then its
    // initialisation. A fixedRate of 0 means none, because fixedRateSet is derived from it.
    explicit Manager(UCHAR macType1 = 0, ULONG fixedRate = 0) {
        const RS_THRESHOLDS t = thresholds();
        const RS_AGG_CONTROLS a{};
        owner.aggFrameLimit = 31;
        rsMgrInit(&m, &owner, macType1, macType1 ? 0 : 1, &t, &a);
        RS_LINK_PARAMS link{};
        link.validTxAnt = TLC_ANT_A | TLC_ANT_B;
        link.fixedRate = fixedRate;
        link.fixedRateSet = fixedRate != 0;
        rsMgrSetConnectionParams(&m, 0, &link);
        rsMgrStaFldConstructor(station, nullptr);
        RS_PEER_CONTROLS peer{};
        peer.legacyRates = TLC_LEGACY_MASK;
        // EXPECT and not ASSERT: a fatal assertion returns from the function, which a constructor
        // does not permit.
        EXPECT_EQ(rsMgrInitStation(&m, &peer, 0, 3, station), RS_CHANGED);
    }
    NTSTATUS reset() {
        const RS_RSSI_DATA rssi{-50, -60, -70, -50};
        return rsMgrResetStation(&m, station, &rssi);
    }
    const LQ_CMD_CACHE_ENTRY& cached() const { return owner.lqCmdCache[3]; }
    UCHAR sequence() const { return (cached().body.flags & LQ_FLAGS_SEQUENCE_MASK) >> LQ_FLAGS_SEQUENCE_SHIFT; }
    // Reports one frame sent `transmissions` times. The sequence is read from the station at each
    // call, so a completion after a new table carries that table's sequence.
    NTSTATUS complete(ULONG rateWord, UCHAR position, UCHAR transmissions, bool success) {
        RS_TX_INFO info{};
        info.tid = 0;
        info.transmissions = transmissions;
        info.failed = success ? 0 : 1;
        info.rateWord = rateWord;
        info.tablePosition = position;
        info.lqSequence = static_cast<UCHAR>(station->lqSequence);
        AGG_REQUEST request{};
        return rsMgrSingleTxComplete(&m, &info, station, &request);
    }
};

TEST(RsMgr, ResetHandsTheTableToTheCacheWithSequenceAndLimits) {
    Manager x;
    ASSERT_EQ(x.reset(), STATUS_SUCCESS);
    const LINK_QUALITY_CMD& b = x.cached().body;
    EXPECT_EQ(x.cached().pending, 1);
    // Unary plus passes a promoted copy: EXPECT_EQ binds references, which a packed field may not
    // allow, and a UCHAR would print as a character.
    EXPECT_EQ(+b.stationIndex, 3);
    EXPECT_EQ(x.sequence(), 1);
    EXPECT_EQ(+b.aggTimeLimit, 0);  // the short limit (mode 1), 0 here
    EXPECT_EQ(+b.byte14, 3);
    EXPECT_EQ(+b.aggFrameLimit, 31);
    EXPECT_EQ(+b.rates[0], kOfdm54M | kAntA);  // the strongest chain, A
    EXPECT_EQ(+b.rates[15], kCck1M | kAntA);   // the last entry: 1 Mbit/s CCK on the first antenna
    EXPECT_EQ(+b.singleStreamAnt, TLC_ANT_A);
    EXPECT_EQ(+b.dualStreamAnt, TLC_ANT_AB);
    // A freshly built table has this flag at 1; once the table is handed over it is down.
    EXPECT_EQ(x.station->table.changed, 0);
    const RS_TX_RATES* rates = rsStationTxRates(x.station);
    EXPECT_EQ(rates->dataIndex, 0);
    EXPECT_EQ(rates->dataRate, kOfdm54M | kAntA);
    // Management frames at the lowest rate the table has on the first antenna.
    EXPECT_EQ(rates->mgmtRate & RATE_WORD_CODE_MASK, kOfdm6M);
}

// The sequence starts at 1 and has eight values: the seventh reset gives 7, the eighth 0.
TEST(RsMgr, SequenceWrapsFromSevenToZero) {
    Manager x;
    for (ULONG i = 1; i <= 8; ++i) {
        x.reset();
        EXPECT_EQ(x.sequence(), i % 8);
    }
}

TEST(RsMgr, MacType1KeepsTheFirstRateWordAndSendsSequenceZero) {
    Manager x(1);
    x.reset();
    EXPECT_EQ(x.sequence(), 0);
    // With this MAC type lqSequence holds a whole rate word, not a counter, so it must not be
    // compared with the command's sequence.
    EXPECT_EQ(x.station->lqSequence, kOfdm54M | kAntA);
}

TEST(RsMgr, NothingIsCachedWhileSuspended) {
    Manager x;
    x.owner.lqSendSuspended = 1;
    x.reset();
    EXPECT_EQ(x.cached().pending, 0);
}

TEST(RsMgr, FixedRateTableAndNoStatistics) {
    Manager x(0, kOfdm54M | kAntA);
    x.reset();
    const LINK_QUALITY_CMD& b = x.cached().body;
    for (ULONG i = 0; i < 15; ++i) EXPECT_EQ(+b.rates[i], kOfdm54M | kAntA) << i;
    EXPECT_EQ(+b.rates[15], kOfdm6M | kAntA);  // not replaced by 1 Mbit/s under a fixed rate
    EXPECT_EQ(+b.mimoEnd, 0);
    const ULONG before = x.sequence();
    // These are 20 failed frames of 4 transmissions each, enough to drive a search, yet no failure
    // is counted and no new table goes out.
    for (int i = 0; i < 20; ++i) x.complete(kOfdm54M | kAntA, 0, 4, false);
    EXPECT_EQ(x.station->statistics[TPT_TOTAL].failures, 0);
    EXPECT_EQ(x.sequence(), before);
}

TEST(RsMgr, FixedSingleStreamRateKeepsItsFirstAntenna) {
    RS_LINK_PARAMS link{};
    link.validTxAnt = TLC_ANT_ABC;
    link.fixedRate = 32 | RATE_WORD_HT | RATE_WORD_SGI | RATE_WORD_GREEN_FIELD | (ULONG{TLC_ANT_ABC} << RATE_WORD_ANT_SHIFT);
    RS_RATE_TABLE t{};
    prvRsMgrBuildFixedRateTable(&link, &t);
    // Of three antennas the lowest stays, and the short guard interval and green field flags are
    // dropped; the code and the HT flag remain.
    EXPECT_EQ(t.rate[0], 32 | RATE_WORD_HT | kAntA);
    EXPECT_EQ(t.rate[15], kOfdm6M | kAntA);
    EXPECT_EQ(t.singleStreamAnt, TLC_ANT_A);
    EXPECT_EQ(t.changed, 1);
}

TEST(RsMgr, CompletionAtARateTheTableLacksIsIgnored) {
    Manager x;
    x.reset();
    x.complete(RATE_WORD_HT | kAntA /* MCS 0: not in a legacy table */, TPT_POSITION_BY_RATE, 1, true);
    EXPECT_EQ(x.station->statistics[TPT_TOTAL].successes, 0);
    // Looked up by its rate word, 54 Mbit/s is found at entry 0, so both that entry and the total
    // gain one success.
    x.complete(kOfdm54M | kAntA, TPT_POSITION_BY_RATE, 1, true);
    EXPECT_EQ(x.station->statistics[TPT_TOTAL].successes, 1);
    EXPECT_EQ(x.station->statistics[0].successes, 1);
}

TEST(RsMgr, EightSuccessesAtEntryZeroRunAStep) {
    Manager x;
    x.reset();
    for (int i = 0; i < 7; ++i) x.complete(kOfdm54M | kAntA, 0, 1, true);
    EXPECT_EQ(x.station->statistics[0].successes, 7);
    x.complete(kOfdm54M | kAntA, 0, 1, true);
    // The step ran and cleared the statistics; at the top with nothing to test the
    // search stays in the column with a table of its own.
    EXPECT_EQ(x.station->statistics[0].successes, 0);
    EXPECT_EQ(x.station->search.stage, TLC_STAGE_STAY);
    // The reset sent sequence 1, so 2 shows that the step handed over another table.
    EXPECT_EQ(x.sequence(), 2);
}

TEST(RsMgr, OnlyTheLostBlockAckPolicyChangedResetsNothing) {
    Manager x;
    RS_THRESHOLDS t = thresholds();
    t.lostBackPolicy = 1;
    EXPECT_EQ(rsMgrSetAlgorithmThresholds(&x.m, &t), 0u);
    EXPECT_EQ(x.m.accumulator.lostBackPolicy, 1);
    // The policy stays at 1 from the call before, so srMinPass alone differs now and the result is
    // RS_CHANGED.
    t.srMinPass = 9;
    EXPECT_EQ(rsMgrSetAlgorithmThresholds(&x.m, &t), RS_CHANGED);
}

TEST(RsMgr, BestAntennaByRssiTiesFavourA) {
    // Only antennas in the valid mask compete: with A and B valid, C's -10 loses to B's -55, and B
    // alone wins even as the weakest. Equal values go to the earlier antenna, so B beats C at -50.
    // The fourth value, 0 here, exceeds the others but does not affect the choice.
    const struct {
        UCHAR valid;
        RS_RSSI_DATA rssi;
        UCHAR expected;
    } cases[] = {
        {TLC_ANT_ABC, {-50, -50, -50, 0}, TLC_ANT_A},
        {TLC_ANT_ABC, {-60, -50, -50, 0}, TLC_ANT_B},
        {TLC_ANT_ABC, {-60, -55, -50, 0}, TLC_ANT_C},
        {TLC_ANT_AB, {-60, -55, -10, 0}, TLC_ANT_B},
        {TLC_ANT_B, {-10, -55, -10, 0}, TLC_ANT_B},
    };
    for (const auto& c : cases) EXPECT_EQ(prvRsMgrGetBestAntenna(c.valid, &c.rssi), c.expected);
}

}  // namespace
