// Text buffers, text conversions, fixed point and the expected-throughput tables.
#include <cmath>
#include <cstring>
#include <string>

#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "support/sim_test.h"

namespace {

// Checks the text and number helpers: bounded printing and reserving, conversions to and from
// text, arithmetic with seven fraction bits, and the choice of expected-throughput rows and
// columns. Most tests prefill their outputs, so that truncated, failed and untouched results can
// be told apart. The throughput part follows the lookup in its own order: selectors pick a table,
// RSSI or rate picks a row, and a second set of selectors picks a column of that row.
class UtilTextTest : public SimTest {};

TEST_F(UtilTextTest, BufferPrintfNeverMovesPastTheSize) {
    char text[16];
    std::memset(text, 'x', sizeof text);
    TEXT_BUFFER b{text, 0, sizeof text};
    // The return value is the number of characters added, and used advances by the same amount,
    // which is how the next call appends.
    EXPECT_EQ(utilBufferPrintf(&b, "rssi %d", -60), 8);
    EXPECT_EQ(utilBufferPrintf(&b, ", ch %u", 6u), 6);
    EXPECT_EQ(b.used, 14u);
    EXPECT_STREQ(text, "rssi -60, ch 6");

    // Exactly the room left, then too much: cut, terminated, used inside.
    EXPECT_EQ(utilBufferPrintf(&b, "ab"), -1);
    // Two bytes were left, one character and the terminator. used stops at size - 1 = 15, so it
    // never counts the terminator.
    EXPECT_EQ(b.used, 15u);
    EXPECT_STREQ(text, "rssi -60, ch 6a");
    EXPECT_EQ(utilBufferPrintf(&b, "%s", "more"), -1);
    EXPECT_EQ(b.used, 15u);
    EXPECT_EQ(text[15], '\0');

    // A count already at or past the size is brought back inside.
    TEXT_BUFFER over{text, 40, sizeof text};
    EXPECT_EQ(utilBufferPrintf(&over, "z"), -1);
    EXPECT_EQ(over.used, 15u);
    // A buffer of size zero has no room even for a terminator, and used stays 0 instead of
    // becoming size - 1.
    TEXT_BUFFER empty{text, 0, 0};
    EXPECT_EQ(utilBufferPrintf(&empty, "z"), -1);
    EXPECT_EQ(empty.used, 0u);
}

TEST_F(UtilTextTest, LinearBufferReservesUnderItsLock) {
    UCHAR area[32];
    UTIL_LINEAR_BUFFER b{0, area, sizeof area, 0, {}};
    // Reserving takes this lock, so it has to be initialised before the first call.
    NdisAllocateSpinLock(&b.lock);
    PVOID p = area;
    // A request for nothing succeeds but hands out no address; p starts as area to show that null
    // is written.
    EXPECT_EQ(prvPLOVallocFromBuffer(&b, 0, &p), STATUS_SUCCESS);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(prvPLOVallocFromBuffer(&b, 20, &p), STATUS_SUCCESS);
    EXPECT_EQ(p, area);
    // 12 bytes remain. A request that does not fit leaves used alone, so a smaller one can still
    // succeed, and 12 fills the area exactly.
    EXPECT_EQ(prvPLOVallocFromBuffer(&b, 13, &p), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(b.used, 20u);
    EXPECT_EQ(prvPLOVallocFromBuffer(&b, 12, &p), STATUS_SUCCESS);
    EXPECT_EQ(p, area + 20);
    // 32 + 0xFFFFFFFF wraps to 31 in 32 bits, which would look as if it fitted. The size check has
    // to hold against that.
    EXPECT_EQ(prvPLOVallocFromBuffer(&b, 0xFFFFFFFF, &p), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(prvPLOVallocFromBuffer(nullptr, 1, &p), STATUS_WLAN_BAD_PARAMETER);
    // Covers the failing calls too: no path may return with the lock held.
    EXPECT_EQ(sim::held_spin_locks(), 0u);
}

TEST_F(UtilTextTest, TextToNumbers) {
    UCHAR bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Digits are taken in pairs and either case is accepted. The odd third digit is dropped
    // without an error, so the second byte keeps its preset.
    EXPECT_TRUE(utilHexStringToBytes("0aF", 3, bytes));
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xEE);
    // A pair with a bad digit fails before its byte is written.
    EXPECT_FALSE(utilHexStringToBytes("0g", 2, bytes + 2));
    EXPECT_EQ(bytes[2], 0xEE);

    char hex[2];
    utilByteToHexChars(0xA7, hex);
    // The two characters are not terminated, hence the explicit length here.
    EXPECT_EQ(std::string(hex, 2), "A7");

    struct Hex {
        const char* text;
        USHORT value;
    };
    // Empty text is 0. A character that is no hex digit gives 0x7D00, not the 0x12 read up to that
    // point.
    for (const Hex& c : {Hex{"1f", 0x1F}, Hex{"FFFF", 0xFFFF}, Hex{"", 0}, Hex{"12x", 0x7D00}})
        EXPECT_EQ(utilHexStringToInteger(c.text, static_cast<USHORT>(std::strlen(c.text))), c.value)
            << c.text;

    struct Dec {
        const char* text;
        LONG value;
    };
    // A character that is no digit starts the number afresh, so "12a34" gives 34. A lone minus
    // sign gives 0.
    for (const Dec& c : {Dec{"12a34", 34}, Dec{"-12", -12}, Dec{"007", 7}, Dec{"abc", 0},
                         Dec{"-", 0}, Dec{"2147483647", 2147483647}})
        EXPECT_EQ(utilDecStringToInteger(c.text, static_cast<USHORT>(std::strlen(c.text))), c.value)
            << c.text;
}

TEST_F(UtilTextTest, BoundedStrings) {
    ULONG n = 99;
    // The limit ends the count when no terminator comes first, and that is a success. A limit of
    // 0, one of 0x80000000 or a null string is an error.
    EXPECT_EQ(utilStrnLen("hello", 3, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(utilStrnLen("hi", 10, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(utilStrnLen("hi", 0, &n), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(utilStrnLen("hi", 0x80000000u, &n), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(utilStrnLen(nullptr, 4, &n), STATUS_UNSUCCESSFUL);

    char d[6];
    std::memset(d, 'x', sizeof d);
    // The size includes the terminator, so six bytes take five characters. With size 1 only the
    // terminator is written, and a null source leaves the target as it was.
    EXPECT_STREQ(utilStrnCpy(d, "abcdefgh", sizeof d), "abcde");
    std::memset(d, 'x', sizeof d);
    utilStrnCpy(d, "abc", 1);
    EXPECT_EQ(d[0], '\0');
    EXPECT_EQ(d[1], 'x');
    std::memset(d, 'x', sizeof d);
    utilStrnCpy(d, nullptr, sizeof d);
    EXPECT_EQ(d[0], 'x');
}

TEST_F(UtilTextTest, ElementIdsToText) {
    const UCHAR ies[] = {0, 3, 'a', 'b', 'c', 1, 1, 0x82, 221, 0, 50, 2, 1};  // the last runs past
    char text[32];
    // Only ids are printed, so the last element is listed although its data is cut short.
    EXPECT_EQ(utilIeIdsToString(ies, sizeof ies, text, sizeof text), STATUS_SUCCESS);
    EXPECT_STREQ(text, "0, 1, 221, 50");
    char small[8];
    // "0, 1" takes five of the eight bytes with its terminator, and ", 221" needs five more. The
    // text ends after the last id that fits whole; no id is cut in the middle.
    EXPECT_EQ(utilIeIdsToString(ies, sizeof ies, small, sizeof small), STATUS_UNSUCCESSFUL);
    EXPECT_STREQ(small, "0, 1");
    const UCHAR half[] = {7};  // no whole element header
    EXPECT_EQ(utilIeIdsToString(half, sizeof half, text, sizeof text), STATUS_SUCCESS);
    EXPECT_STREQ(text, "");
}

TEST_F(UtilTextTest, FixedPointSquareRoots) {
    for (ULONG a : {0u, 1u, 2u, 3u, 4u, 10u, 99u, 1000u, 65535u, 4000000000u, 0xFFFFFFFFu}) {
        ULONG q = 0;
        utilSqrtFixed7(a, &q);
        // The refinement is linear between squares: never below the truth,
        // never more than one square step above it.
        const double exact = std::sqrt(static_cast<double>(a)) * 128;
        EXPECT_GE(q + 1e-9, std::floor(exact)) << a;
        EXPECT_LE(q, exact + 64) << a;
    }
    ULONG q = 0;
    // The whole root of 2 is 1, and the remainder adds (2 - 1) / (2 x 1) = 0.5. That gives 1.5 x
    // 128 = 192, where the true value is about 181. Perfect squares have no remainder and come out
    // exact.
    utilSqrtFixed7(2, &q);
    EXPECT_EQ(q, 192u);
    utilSqrtFixed7(4, &q);
    EXPECT_EQ(q, 256u);
    utilSqrtFixed7(0, &q);
    EXPECT_EQ(q, 0u);

    LONG s = 0;
    utilSqrt64Fixed7(1LL << 40, &s);
    EXPECT_EQ(s, (1 << 20) * 128);
    utilSqrt64Fixed7(2, &s);
    EXPECT_EQ(s, 192);
    // A negative input has no root and gives 0.
    utilSqrt64Fixed7(-5, &s);
    EXPECT_EQ(s, 0);
    ULONG u = 0;
    // The scale is the caller's here, in place of 128: the approximate root 1.5 of 2 becomes 1500.
    utilSqrt64Scaled(10000000000ull, 1000, &u);
    EXPECT_EQ(u, 100000u * 1000);
    utilSqrt64Scaled(2, 1000, &u);
    EXPECT_EQ(u, 1500u);
}

TEST_F(UtilTextTest, FixedPointRoundingAndSigns) {
    struct Round {
        LONG in, out;
    };
    // Halves round away from zero on both sides: 64 / 128 gives 1 and -64 / 128 gives -1.
    // INT32_MIN divides exactly by 128, and has no positive counterpart in 32 bits.
    for (const Round& c : {Round{64, 1}, Round{63, 0}, Round{-64, -1}, Round{-63, 0}, Round{192, 2},
                           Round{INT32_MIN, -16777216}}) {
        LONG v = c.in;
        EXPECT_EQ(utilRoundFixed7(&v), c.out) << c.in;
        EXPECT_EQ(v, c.out);
    }
    struct Shift {
        LONG in;
        ULONG n;
        LONG out;
    };
    // Rounds the same way: 5 / 2 gives 3 and -6 / 4 gives -2. A shift of 32 or more is undefined
    // in C++ for a 32-bit value, so 40 has to be handled apart and gives 0.
    for (const Shift& c : {Shift{5, 1, 3}, Shift{-5, 1, -3}, Shift{4, 2, 1}, Shift{-6, 2, -2},
                           Shift{7, 0, 7}, Shift{INT32_MAX, 40, 0}}) {
        LONG v = c.in;
        EXPECT_EQ(utilRoundShiftRight(&v, c.n), c.out) << c.in << ">>" << c.n;
    }
    LONG v = -3;
    utilToFixed7(&v);
    EXPECT_EQ(v, -384);
    LONG q = 9;
    EXPECT_EQ(utilDivFixed7(3, 2, &q), 192);
    EXPECT_EQ(utilDivFixed7(-3, 2, &q), -192);
    EXPECT_EQ(utilDivFixed7(5, 0, &q), 0);  // no quotient, no trap
    EXPECT_EQ(q, 0);
    EXPECT_EQ(utilAbs(-7), 7);
    EXPECT_EQ(utilAbs(7), 7);

    ULONG out = 0;
    // The second argument is the position of the sign bit. If it is set the bits above are filled
    // with ones; if it is clear they are cleared, as 0xFFFF007F shows in the next call.
    EXPECT_EQ(utilSignExtend(0x80, 7, &out), 1u);
    EXPECT_EQ(out, 0xFFFFFF80u);
    EXPECT_EQ(utilSignExtend(0xFFFF007F, 7, &out), 1u);
    EXPECT_EQ(out, 0x7Fu);
    EXPECT_EQ(utilSignExtend(0x80000000, 31, &out), 1u);
    EXPECT_EQ(out, 0x80000000u);
    out = 5;
    // Bit 32 does not exist in the value. The call returns 0 and leaves the output alone.
    EXPECT_EQ(utilSignExtend(1, 32, &out), 0u);
    EXPECT_EQ(out, 5u);
}

// ---- Expected throughput ----

const UTIL_EXPECTED_TPT_ENTRY* by_rssi(LONG rssi, ULONG kind, ULONG band, ULONG ht = 0,
                                       UCHAR two = 0, UCHAR second = 0) {
    const UTIL_EXPECTED_TPT_ENTRY* row = nullptr;
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function with a
    // result.
    EXPECT_EQ(utilGetExpectTptEntryByRssi(rssi, kind, band, ht, two, second, &row), STATUS_SUCCESS);
    return row;
}

TEST_F(UtilTextTest, ThroughputTablesAreChosenBySelectors) {
    // Selectors first, then what identifies the table: its row count and the rate and first
    // throughput column of its first row. That column is needed because some tables agree in the
    // other two.
    struct Case {
        ULONG kind, band, ht;
        UCHAR two, second;
        ULONG rows;
        LONG first_rate, first_t1;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 4, 54, 25000},   {1, 0, 0, 0, 0, 12, 54, 23000},
        {2, 0, 0, 0, 0, 12, 54, 23000},  {1, 1, 0, 0, 0, 8, 11, 6000},
        {0, 0, 1, 0, 0, 8, 60, 27000},   {0, 0, 1, 0, 1, 8, 60, 32000},
        {0, 0, 1, 1, 0, 8, 120, 31000},  {0, 0, 0x101, 1, 1, 8, 120, 36000},
        {0, 0, 0x100, 1, 1, 4, 54, 25000},  // only the HT flag's low byte counts
    };
    for (const Case& c : cases) {
        const UTIL_EXPECTED_TPT_ENTRY* t = nullptr;
        ULONG rows = 0;
        // Must stop the test on failure, since t is dereferenced right after.
        ASSERT_EQ(prvUtilGetExpectedTptTable(c.kind, c.band, c.ht, c.two, c.second, &t, &rows),
                  STATUS_SUCCESS);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(t[0].rateMbps, c.first_rate);
        EXPECT_EQ(t[0].tpt[0], c.first_t1);
        // HT rows name their MCS by rate index (the 9 Mbit/s row shares MCS 0).
        for (ULONG i = 0; i < rows; ++i) {
            const ULONG index = static_cast<ULONG>(t[i].rateIndex);
            if (index >= 12 && t[i].rateMbps != 9) {
                // Rate indexes from 12 up stand for MCS index - 12, so a row with index 19 is MCS
                // 7 and must say 60 Mbit/s.
                EXPECT_EQ(utilUCodeRateToMbps(0x100 | (index - 12)), ULONG(t[i].rateMbps)) << i;
            }
        }
    }
    const UTIL_EXPECTED_TPT_ENTRY* t = nullptr;
    ULONG rows = 0;
    EXPECT_EQ(prvUtilGetExpectedTptTable(0, 2, 0, 0, 0, &t, &rows), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(prvUtilGetExpectedTptTable(0, 0, 0, 0, 0, nullptr, &rows), STATUS_UNSUCCESSFUL);
}

TEST_F(UtilTextTest, ThroughputRowsByRssiAndByRate) {
    // A row applies from its own RSSI upwards, so -60 still gives 54 and -61 falls to the next
    // row. Below the weakest row the last one is used, so a lookup in a valid table always finds a
    // row.
    EXPECT_EQ(by_rssi(-59, 0, 0)->rateMbps, 54);
    EXPECT_EQ(by_rssi(-60, 0, 0)->rateMbps, 54);
    EXPECT_EQ(by_rssi(-61, 0, 0)->rateMbps, 48);
    EXPECT_EQ(by_rssi(-81, 0, 0)->rateMbps, 24);  // the last row
    EXPECT_EQ(by_rssi(5, 0, 0)->rateMbps, 24);    // out of range counts as -100
    EXPECT_EQ(by_rssi(-101, 1, 0)->rateMbps, 1);
    EXPECT_EQ(by_rssi(-88, 1, 0)->rateMbps, 6);   // the first of two rows at -88
    EXPECT_EQ(by_rssi(-70, 0, 0, 1, 1, 1)->rateMbps, 96);

    const UTIL_EXPECTED_TPT_ENTRY* row = nullptr;
    ASSERT_EQ(utilGetExpectTptEntryByRate(11, 1, 0, 0, 0, 0, &row), STATUS_SUCCESS);
    EXPECT_EQ(row->rateIndex, 11);
    // 7 Mbit/s is not in the table and falls back to the last row, 1 Mbit/s, with success. Callers
    // must compare the row's rate if they need an exact match.
    ASSERT_EQ(utilGetExpectTptEntryByRate(7, 1, 0, 0, 0, 0, &row), STATUS_SUCCESS);
    EXPECT_EQ(row->rateMbps, 1);
    ASSERT_EQ(utilGetExpectTptEntryByRate(108, 0, 0, 1, 1, 0, &row), STATUS_SUCCESS);
    EXPECT_EQ(row->tpt[0], 30000);
    // The fallback needs a table; band 3 selects none, so the call fails.
    EXPECT_EQ(utilGetExpectTptEntryByRate(6, 0, 3, 0, 0, 0, &row), STATUS_UNSUCCESSFUL);
}

TEST_F(UtilTextTest, ThroughputColumnsAlwaysGiveAValue) {
    // A row whose column k holds k shows which column each selection reads.
    const UTIL_EXPECTED_TPT_ENTRY row{-60, 54, 7, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        UCHAR a, b, ht, two, second;
        LONG column;
    };
    // For legacy rows, a picks column 1 or beyond, and b then decides between 2 and 3. For HT, two
    // with second reads column 6 whatever a is; with only one of them set, a chooses between 5 and
    // 8 or between 4 and 7.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 1}, {0, 1, 0, 1, 1, 1}, {1, 1, 0, 0, 0, 3}, {1, 0, 0, 0, 0, 2},
        {1, 0, 1, 1, 1, 6}, {1, 0, 1, 1, 0, 8}, {1, 0, 1, 0, 1, 7}, {0, 0, 1, 1, 1, 6},
        {0, 0, 1, 1, 0, 5}, {0, 0, 1, 0, 1, 4},
        // One stream without the second selector has no HT column: read as a legacy row.
        {0, 0, 1, 0, 0, 1}, {1, 0, 1, 0, 0, 2}, {1, 1, 1, 0, 0, 3},
    };
    for (const Case& c : cases) {
        LONG t = -1;
        EXPECT_EQ(utilGetTptFromEntry(&row, c.a, c.b, c.ht, c.two, c.second, &t), STATUS_SUCCESS);
        EXPECT_EQ(t, c.column) << int(c.a) << int(c.b) << int(c.ht) << int(c.two) << int(c.second);
    }
    LONG t = 0;
    EXPECT_EQ(utilGetTptFromEntry(nullptr, 0, 0, 0, 0, 0, &t), STATUS_UNSUCCESSFUL);
    // The real tables: table F's first row read for two streams.
    ASSERT_EQ(utilGetTptFromEntry(by_rssi(-50, 0, 0, 1, 1, 0), 0, 0, 1, 1, 0, &t), STATUS_SUCCESS);
    // This is column 5 of the row. Its first column holds 31000, so the value also shows that the
    // HT selection took effect.
    EXPECT_EQ(t, 32000);
}

}  // namespace
