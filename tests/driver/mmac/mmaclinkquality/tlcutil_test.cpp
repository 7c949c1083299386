// Rate forms, walks, expected throughput, table fill, receive words and text.
// Rate codes are 802.11's OFDM RATE field (R1-R4 as bits 0-3) and the CCK
// rates in 100 kbit/s; table goldens are worked by hand from the fill rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mmac/mmaclinkquality/tlcrates.h"

namespace {

// Checks the conversions between the search's own rates and hardware rate words, the walks to
// lower and higher rates, the expected throughput lookup, the 16-entry retry table, control
// response rates and rate text. A rate is a column plus an index; a word carries the code in its
// low bits, flags from bit 8 and antennas from bit 14. The walks decide which rates follow each
// other in the filled table, so a change in them also shows in the table tests. A small peer
// fixture supplies the rate masks, retry counts and valid antennas that the walks and the fill
// read.
constexpr ULONG kAntA = 1u << 14;
constexpr ULONG kAntB = 2u << 14;

struct Peer {
    TLC_SEARCH_CONTEXT tpt{};
    RS_THRESHOLDS thresholds{};
    RS_LINK_PARAMS link{};
    // The context keeps pointers to this object's own thresholds and link, so pass a Peer by
    // reference and do not copy it.
    Peer(USHORT legacy, UCHAR siso, UCHAR mimo2, UCHAR streams, UCHAR valid = TLC_ANT_ABC) {
        tpt.peer.legacyRates = legacy;
        tpt.peer.mcs[0] = siso;
        tpt.peer.mcs[1] = mimo2;
        tpt.peer.last = streams;
        // These counts shape the expected tables: a legacy rate takes one entry, an HT rate three.
        thresholds.retryPerRate = 1;
        thresholds.retryPerHtRate = 3;
        link.validTxAnt = valid;
        tpt.thresholds = &thresholds;
        tpt.link = &link;
    }
};

// Indices 0-7 are OFDM from 6 to 54 Mbit/s and 8-11 are CCK at 1, 2, 5.5 and 11 Mbit/s. Index 12
// is the first that names no rate.
TLC_RATE legacy(UCHAR index, UCHAR ant = TLC_ANT_A) { return tlcMakeRate(ant, index); }

TEST(TlcRates, EveryLegacyIndexRoundTripsThroughItsPlcpCode) {
    const UCHAR codes[12] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};
    for (UCHAR i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const TLC_RATE r = legacy(i, TLC_ANT_B);
        const ULONG word = tlcUtilRateToRateWord(r, TRUE, TRUE);  // flags ignored for legacy
        // Index 9 has code 20, which with the CCK flag 0x200 and antenna B gives 0x8214.
        EXPECT_EQ(word, codes[i] | (i >= 8 ? 0x200u : 0u) | kAntB);
        EXPECT_EQ(tlcUtilRateWordToRate(word), r);
        EXPECT_EQ(tlcUtilRateToGlobalIndex(r), i);
    }
}

TEST(TlcRates, EveryMcsWithGuardIntervalAndWidthRoundTrips) {
    const TLC_COLUMN kinds[3] = {TLC_COLUMN_SISO, TLC_COLUMN_MIMO2, TLC_COLUMN_MIMO3};
    for (UCHAR mcs = 0; mcs <= 23; ++mcs)
        for (int sgi = 0; sgi < 2; ++sgi)
            for (int wide = 0; wide < 2; ++wide) {
                SCOPED_TRACE(testing::Message() << "MCS " << int(mcs) << " sgi " << sgi << " 40 " << wide);
                // MCS 13 becomes MIMO2 (13 / 8 = 1) with index 5 (13 % 8). MIMO3 also gets A+B
                // here, since the conversion takes the antennas as given.
                const TLC_COLUMN column = static_cast<TLC_COLUMN>(kinds[mcs / 8] | (sgi ? 0x80 : 0) | TLC_ANT_AB);
                const TLC_RATE r = tlcMakeRate(column, mcs % 8);
                const ULONG word = tlcUtilRateToRateWord(r, wide, FALSE);
                // MCS 13 at 40 MHz with short guard interval on A+B gives 0xE90D.
                EXPECT_EQ(word, mcs | 0x100u | (wide ? 0x800u : 0u) | (sgi ? 0x2000u : 0u) | (3u << 14));
                // The width is not part of a rate, so the 20 and 40 MHz words both convert back to
                // the same one.
                EXPECT_EQ(tlcUtilRateWordToRate(word), r);
                EXPECT_EQ(tlcUtilRateToGlobalIndex(r), 12u + mcs);
            }
}

TEST(TlcRates, GreenFieldExceptOneStreamWithShortGuardInterval) {
    EXPECT_TRUE(tlcUtilRateToRateWord(tlcMakeRate(0x11, 3), FALSE, TRUE) & 0x400);
    // The third argument only asks for green field; one stream with short guard interval drops it,
    // while two streams keep it.
    EXPECT_FALSE(tlcUtilRateToRateWord(tlcMakeRate(0x91, 3), FALSE, TRUE) & 0x400);
    EXPECT_TRUE(tlcUtilRateToRateWord(tlcMakeRate(0xA3, 3), FALSE, TRUE) & 0x400);
}

TEST(TlcRates, WordsNamingNoRateGiveNoRate) {
    EXPECT_TRUE(tlcIsNoRate(tlcUtilRateWordToRate(0x100 | 24 | kAntA)));  // MCS 24
    EXPECT_TRUE(tlcIsNoRate(tlcUtilRateWordToRate(0x30 | kAntA)));        // no PLCP code
    EXPECT_EQ(tlcUtilRateToRateWord(TLC_NO_RATE, FALSE, FALSE), 0u);
    EXPECT_EQ(tlcUtilRateToRateWord(legacy(12), FALSE, FALSE), 0u);
}

TEST(TlcRates, TablePositionIgnoresHighBitsAndMissesWith16) {
    ULONG table[16] = {};
    for (ULONG i = 0; i < 16; ++i) table[i] = 0x100 | i | kAntA;
    // The added high bits must not prevent a match, but the antenna bits do count: the same MCS on
    // B is a miss, reported as 16, one past the last entry.
    EXPECT_EQ(tlcUtilGetIndexForTxRate(table, 0x100 | 5 | kAntA | 0x80F00000u), 5);
    EXPECT_EQ(tlcUtilGetIndexForTxRate(table, 0x100 | 5 | kAntB), 16);
}

TEST(TlcRates, AntennaHelpers) {
    // Single antennas rotate among themselves (A, B, C) and pairs among pairs (A+B, B+C, A+C); all
    // three together stay as they are.
    const UCHAR rotation[][2] = {{1, 2}, {2, 4}, {4, 1}, {3, 6}, {6, 5}, {5, 3}, {7, 7}};
    for (const auto& r : rotation) EXPECT_EQ(tlcUtilRotateAntenna(r[0]), r[1]) << int(r[0]);
    // A pair is kept, a single antenna gains its rotation neighbour (C becomes A+C) and all three
    // shrink to A+B.
    const UCHAR dual[][2] = {{7, 3}, {6, 6}, {5, 5}, {1, 3}, {2, 6}, {4, 5}};
    for (const auto& d : dual) EXPECT_EQ(tlcUtilGetDualStreamAnt(d[0]), d[1]) << int(d[0]);
    EXPECT_EQ(tlcUtilGetFirstAntennaOn(6), 2);
    // With no antenna set the answer is still A, so the result is never an empty mask here.
    EXPECT_EQ(tlcUtilGetFirstAntennaOn(0), 1);
    const UCHAR streams[][2] = {{7, 4}, {3, 2}, {1, 1}, {0, 0}};
    for (const auto& s : streams) EXPECT_EQ(tlcUtilGetHighestStreamBit(s[0]), s[1]) << int(s[0]);
}

std::vector<UCHAR> walkDown(const Peer& p, TLC_RATE r) {
    std::vector<UCHAR> out;
    for (;;) {
        const TLC_RATE next = prvTptCalcGetLowerRate(&p.tpt, r, FALSE);
        // At the bottom the lower rate is the rate itself, not TLC_NO_RATE. A loop waiting for no
        // rate would not end.
        if (next == r) return out;
        out.push_back(tlcRateIndex(next));
        r = next;
    }
}
std::vector<UCHAR> walkUp(const Peer& p, TLC_RATE r) {
    std::vector<UCHAR> out;
    // Upwards the end is marked differently: above the highest rate comes TLC_NO_RATE.
    for (r = prvTptCalcGetHigherRate(&p.tpt, r); !tlcIsNoRate(r); r = prvTptCalcGetHigherRate(&p.tpt, r))
        out.push_back(tlcRateIndex(r));
    return out;
}

TEST(TlcWalks, OfdmOnlyPeerNeverLeavesOfdm) {
    Peer p(0x00FF, 0, 0, 0);
    EXPECT_EQ(walkDown(p, legacy(7)), (std::vector<UCHAR>{6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(walkUp(p, legacy(0)), (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(prvTptCalcGetLowestRate(&p.tpt, TLC_ANT_A), legacy(0));
    EXPECT_EQ(prvTptCalcGetHighestRate(&p.tpt, TLC_ANT_A), legacy(7));
}

TEST(TlcWalks, CckOnlyPeerRunsFromOneToEleven) {
    Peer p(0x0F00, 0, 0, 0);
    EXPECT_EQ(prvTptCalcGetLowestRate(&p.tpt, TLC_ANT_A), legacy(8));
    EXPECT_EQ(prvTptCalcGetHighestRate(&p.tpt, TLC_ANT_A), legacy(11));
    EXPECT_EQ(walkUp(p, legacy(8)), (std::vector<UCHAR>{9, 10, 11}));
    EXPECT_EQ(walkDown(p, legacy(11)), (std::vector<UCHAR>{10, 9, 8}));
    // The default rate must also come from the peer's mask: without OFDM it is 1 Mbit/s, not 6.
    EXPECT_EQ(prvTptCalcGetDefaultRate(&p.tpt), legacy(8));
}

// The two directions are not mirror images. Going up, 11 Mbit/s leads to index 2 and skips 6 and 9
// Mbit/s; going down, index 0 leads to index 10 and skips 11 Mbit/s.
TEST(TlcWalks, MixedPeerCrossesBetweenOfdmAndCck) {
    Peer p(0x0FFF, 0xFF, 0, 0x10);
    // 6 -> 5.5 -> 2 -> 1; 11 Mbit/s is never reached from above.
    EXPECT_EQ(walkDown(p, legacy(0)), (std::vector<UCHAR>{10, 9, 8}));
    // 11 -> 12 Mbit/s OFDM.
    EXPECT_EQ(walkUp(p, legacy(10)), (std::vector<UCHAR>{11, 2, 3, 4, 5, 6, 7}));
    // Without 6 Mbit/s, 9 falls to 5.5.
    Peer no6(0x0FFE, 0, 0, 0);
    EXPECT_EQ(prvTptCalcGetLowerRate(&no6.tpt, legacy(1), FALSE), legacy(10));
}

TEST(TlcWalks, HtFallsToTheLegacyRateOfTheSameIndexNumber) {
    // 0xF5 lacks MCS 1 and 3, so the step down from MCS 4 must pass over the gap to MCS 2.
    Peer p(0x0FFF, 0xF5, 0, 0x10);
    const TLC_RATE mcs5 = tlcMakeRate(0x13, 5);  // SISO on A+B
    // The pair A+B shrinks to its first antenna, as a legacy rate is sent on one.
    EXPECT_EQ(prvTptCalcGetLowerRate(&p.tpt, mcs5, TRUE), legacy(5));  // 36 Mbit/s on A
    EXPECT_EQ(prvTptCalcGetLowerRate(&p.tpt, tlcMakeRate(0x11, 4), FALSE), tlcMakeRate(0x11, 2));
    EXPECT_TRUE(tlcIsNoRate(prvTptCalcGetHigherRate(&p.tpt, tlcMakeRate(0x11, 7))));
    // 0x0FDF clears bit 5, the 36 Mbit/s rate, so the fall goes on to 24 Mbit/s at index 4.
    Peer no36(0x0FDF, 0xFF, 0, 0x10);
    EXPECT_EQ(prvTptCalcGetLowerRate(&no36.tpt, mcs5, TRUE), legacy(4));
    // Below MCS 0 without the flag comes 6 Mbit/s.
    EXPECT_EQ(prvTptCalcGetLowerRate(&p.tpt, tlcMakeRate(0x11, 0), FALSE), legacy(0));
}

// Rates are compared by index whatever their kind, except CCK. 11 Mbit/s has index 11 but ranks
// between 0 and 1, and 5.5 Mbit/s ranks below index 0.
TEST(TlcWalks, ElevenMbpsRanksAboveIndexZeroOnly) {
    const TLC_RATE cck11 = legacy(11), cck55 = legacy(10);
    const struct {
        TLC_RATE a, b;
        bool above;
    } cases[] = {
        {cck11, tlcMakeRate(0x11, 0), true}, {cck11, legacy(0), true},  {cck11, legacy(1), false},
        {legacy(1), cck11, true},            {legacy(0), cck11, false}, {tlcMakeRate(0x23, 0), cck11, false},
        {cck55, legacy(0), false},           {legacy(0), cck55, true},  {cck11, cck55, true},
        {tlcMakeRate(0x11, 4), legacy(3), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prvTptCalcIsRateAbove(c.a, c.b), c.above) << std::hex << c.a << " " << c.b;
}

TEST(TlcWalks, BestAllowedRate) {
    // The MIMO2 mask 0x7F lacks its top bit, so the best rate has index 6. The result carries no
    // antenna bits, as 0xA0 and 0x20 show.
    Peer p(0x0FFF, 0xFF, 0x7F, 0x30);
    p.tpt.peer.htFlags = RS_HT_40MHZ | RS_HT_SGI_40MHZ;
    BOOLEAN wide = FALSE;
    EXPECT_EQ(tptCalcGetMaxValidRate(&p.tpt, &wide), tlcMakeRate(0xA0, 6));
    EXPECT_TRUE(wide);
    p.tpt.peer.htFlags = RS_HT_40MHZ | RS_HT_SGI_20MHZ;  // short GI not at this width
    EXPECT_EQ(tptCalcGetMaxValidRate(&p.tpt, &wide), tlcMakeRate(0x20, 6));
}

TEST(TlcExpectedTpt, TablesByKindWidthAndAggregationRow) {
    Peer p(0x0FFF, 0xFF, 0xFF, 0x30);
    const TLC_COLUMN_ENTRY legacyEntry{TLC_TPT_LEGACY, TLC_ANT_A, 1};
    const TLC_COLUMN_ENTRY mimo2{TLC_TPT_MIMO2, 0x23, 1};
    const USHORT* t = prvTptCalcGetExpectedTptTable(&p.tpt, &legacyEntry);
    EXPECT_EQ(prvTptCalcGetExpectedTpt(&p.tpt, TRUE, t, 11), 58);
    // The legacy flag sets the limit: 12 entries for legacy and 8 for HT. An index beyond it gives
    // 0xFFFF instead of a table read.
    EXPECT_EQ(prvTptCalcGetExpectedTpt(&p.tpt, TRUE, t, 12), 0xFFFF);
    EXPECT_EQ(prvTptCalcGetExpectedTpt(&p.tpt, FALSE, prvTptCalcGetExpectedTptTable(&p.tpt, &mimo2), 0), 74);
    p.tpt.peer.htFlags = RS_HT_40MHZ;
    // The aggregation bits share this byte with the stream bits, so they are added with OR to keep
    // the streams.
    p.tpt.peer.last |= RS_PEER_AGG_LONG;
    t = prvTptCalcGetExpectedTptTable(&p.tpt, &mimo2);
    EXPECT_EQ(prvTptCalcGetExpectedTpt(&p.tpt, FALSE, t, 7), 1640);
    EXPECT_EQ(prvTptCalcGetExpectedTpt(&p.tpt, FALSE, t, 8), 0xFFFF);
    const TLC_COLUMN_ENTRY mimo3sgi{TLC_TPT_MIMO3_SGI, 0xC7, 1};
    EXPECT_EQ(prvTptCalcGetExpectedTptTable(&p.tpt, &mimo3sgi)[7], 2404);
    p.tpt.peer.last |= RS_PEER_AGG_ROW_MASK;  // no such row
    // An aggregation row that does not exist gives a null table, which a caller has to check
    // before indexing, as the lookup just above does directly.
    EXPECT_EQ(prvTptCalcGetExpectedTptTable(&p.tpt, &mimo2), nullptr);
}

// mimoEnd counts the leading entries that use several streams: 4 for a test rate with three
// retries, 1 when the chain goes on in SISO, 0 without MIMO.
void expectTable(const TLC_SEARCH_CONTEXT& tpt, const std::vector<ULONG>& words, UCHAR mimoEnd,
                 UCHAR single, UCHAR dual) {
    EXPECT_EQ(std::vector<ULONG>(tpt.result.rate, tpt.result.rate + 16), words);
    EXPECT_EQ(tpt.result.mimoEnd, mimoEnd);
    EXPECT_EQ(tpt.result.singleStreamAnt, single);
    EXPECT_EQ(tpt.result.dualStreamAnt, dual);
    EXPECT_EQ(tpt.result.changed, 1);
}

TEST(TlcFill, HtRateOutsideAColumnSearch) {
    Peer p(0x0FFF, 0xFF, 0, 0x10, TLC_ANT_AB);
    p.tpt.currentRate = tlcMakeRate(0x11, 5);
    // Outside a search the first rate gets its full three tries. After MCS 4 the legacy part
    // starts at the same index, 4, which is 24 Mbit/s, and 1 Mbit/s fills what is left.
    prvTptCalcFillRateTable(&p.tpt, p.tpt.currentRate);
    // MCS 5 and 4 three times each, then 24 Mbit/s down with alternating antennas.
    expectTable(p.tpt,
                {0x4105, 0x4105, 0x4105, 0x4104, 0x4104, 0x4104, 0x4009, 0x8007, 0x4005, 0x800F,
                 0x400D, 0x8237, 0x4214, 0x820A, 0x420A, 0x820A},
                0, TLC_ANT_A, TLC_ANT_AB);
}

TEST(TlcFill, HtTestRateInAColumnSearch) {
    Peer p(0x0FFF, 0xFF, 0xFF, 0x30, TLC_ANT_AB);
    p.tpt.currentRate = tlcMakeRate(0x11, 5);
    p.tpt.searchFlags = TLC_SEARCH_IN_PROGRESS;
    // A rate under test gets one try only, so a bad guess costs little. MCS 10 then follows three
    // times, and its index 2 leads to 12 Mbit/s.
    prvTptCalcFillRateTable(&p.tpt, tlcMakeRate(0x23, 3));  // MCS 11 on A+B
    expectTable(p.tpt,
                {0xC10B, 0xC10A, 0xC10A, 0xC10A, 0x4005, 0x800F, 0x400D, 0x8237, 0x4214, 0x820A,
                 0x420A, 0x820A, 0x420A, 0x820A, 0x420A, 0x820A},
                4, TLC_ANT_A, TLC_ANT_AB);

    // Aimed above: the chain falls from the current rate to the first not above the test rate.
    p.tpt.searchFlags = TLC_SEARCH_IN_PROGRESS | TLC_SEARCH_AIM_ABOVE;
    // From MCS 5 the chain steps down to MCS 3, the first whose index is not above the tested
    // index 3. Legacy then starts at index 3, 18 Mbit/s.
    prvTptCalcFillRateTable(&p.tpt, tlcMakeRate(0x23, 3));
    expectTable(p.tpt,
                {0xC10B, 0x4103, 0x4103, 0x4103, 0x4007, 0x8005, 0x400F, 0x800D, 0x4237, 0x8214,
                 0x420A, 0x820A, 0x420A, 0x820A, 0x420A, 0x820A},
                1, TLC_ANT_A, TLC_ANT_AB);
}

TEST(TlcFill, LegacyOnOneAndTwoAntennas) {
    Peer one(0x0FFF, 0, 0, 0, TLC_ANT_A);
    one.tpt.currentRate = legacy(7);
    prvTptCalcFillRateTable(&one.tpt, legacy(7));
    // Eleven steps lead from 54 to 1 Mbit/s without 11 Mbit/s, and the last one repeats. With only
    // A valid there is no alternation, yet the dual stream antennas are still A+B.
    expectTable(one.tpt,
                {0x4003, 0x4001, 0x400B, 0x4009, 0x4007, 0x4005, 0x400F, 0x400D, 0x4237, 0x4214,
                 0x420A, 0x420A, 0x420A, 0x420A, 0x420A, 0x420A},
                0, TLC_ANT_A, TLC_ANT_AB);

    Peer two(0x0FFF, 0, 0, 0, TLC_ANT_AB);
    two.tpt.currentRate = legacy(7);
    prvTptCalcFillRateTable(&two.tpt, legacy(7));
    // The rates are the same as on one antenna; only the antenna changes, at each entry including
    // the repeated 1 Mbit/s.
    expectTable(two.tpt,
                {0x4003, 0x8001, 0x400B, 0x8009, 0x4007, 0x8005, 0x400F, 0x800D, 0x4237, 0x8214,
                 0x420A, 0x820A, 0x420A, 0x820A, 0x420A, 0x820A},
                0, TLC_ANT_A, TLC_ANT_AB);
}

TEST(TlcRxWords, ControlResponseRates) {
    const USHORT ofdmBasic = 0x0015;  // 6, 12, 24 Mbit/s
    ULONG first = 0, second = 0;
    tlcUtilGetRxRateWords(9 | kAntA, ofdmBasic, FALSE, &first, &second);  // 24 Mbit/s
    EXPECT_EQ(first, 0x4009u);
    EXPECT_EQ(second, 0x4009u);
    // 18 Mbit/s is not a basic rate, so the response takes the next lower one, 12 Mbit/s with code
    // 5, and keeps the antenna of the received frame.
    tlcUtilGetRxRateWords(7 | kAntB, ofdmBasic, FALSE, &first, &second);  // 18 -> 12 on B
    EXPECT_EQ(first, 0x8005u);
    // 54 Mbit/s with CCK responses: 24 Mbit/s, and the highest CCK basic rate.
    tlcUtilGetRxRateWords(3 | kAntA, 0x0F15, TRUE, &first, &second);
    EXPECT_EQ(first, 0x4009u);
    // 0x426E is code 110, 11 Mbit/s, with the CCK flag on A.
    EXPECT_EQ(second, 0x426Eu);
    // 5.5 Mbit/s CCK received; no CCK basic rate: 1 and 2 Mbit/s are added.
    tlcUtilGetRxRateWords(55 | 0x200 | kAntA, ofdmBasic, FALSE, &first, &second);
    // Of the two added rates, 2 Mbit/s is the highest not above the received 5.5.
    EXPECT_EQ(second, 0x4214u);
}

TEST(TlcText, RateWordsAsText) {
    const struct {
        ULONG word;
        const char* text;
    } cases[] = {
        {0x4003, "54M LEGACY A"},
        {0x820A, "1M LEGACY B"},
        {0x4237, "5_5M LEGACY A"},
        {0x4107, "60M SISO 20M A"},
        {0xEF0F, "2x60M MIMO2 40M SGI GF AB"},
        {0x1C110, "3x6M MIMO3 20M ABC"},
        {0x4100 | 30, "? "},
    };
    for (const auto& c : cases) {
        char buffer[TLC_RATE_TEXT_LENGTH];
        // In 0xEF0F the code 15 is MIMO2 index 7, shown as two streams of 60M. MCS 30 is past 23
        // and gives only a question mark and a space.
        tlcUtilRateWordToText(c.word, buffer, sizeof(buffer));
        EXPECT_EQ(std::string(buffer), c.text) << std::hex << c.word;
    }
    // Five bytes hold four characters and the terminator, so longer text is cut but still ends
    // properly.
    char small[5];
    tlcUtilRateWordToText(0x4003, small, sizeof(small));
    EXPECT_EQ(std::string(small), "54M ");
}

}  // namespace
