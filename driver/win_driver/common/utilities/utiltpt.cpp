// Expected-throughput tables: per rate, the RSSI from which it is expected to
// work and what it is expected to yield.
#include "log.h"
#include "util.h"

namespace {

using Row = UTIL_EXPECTED_TPT_ENTRY;

// Other PHY kinds, no HT.
constexpr Row kTableA[] = {
    {-60, 54, 7, {25000, 14000}},
    {-64, 48, 6, {23000, 12000}},
    {-72, 36, 5, {11000, 11000}},
    {-80, 24, 4, {10000, 10000}},
};

// PHY kinds 1 and 2, no HT.
constexpr Row kTableB[] = {
    {-60, 54, 7, {23000, 12000, 14000}}, {-64, 48, 6, {21000, 11000, 11000}},
    {-68, 36, 5, {10000, 10000, 10000}}, {-80, 24, 4, {9000, 9000, 9000}},
    {-84, 18, 3, {8000, 8000, 8000}},    {-85, 12, 2, {6000, 6000, 6000}},
    {-86, 11, 11, {6000, 6000, 6000}},   {-87, 9, 1, {3000, 3000, 3000}},
    {-88, 6, 0, {1000, 1000, 1000}},     {-88, 5, 10, {1000, 1000, 1000}},
    {-90, 2, 9, {800, 800, 800}},        {-92, 1, 8, {800, 800, 800}},
};

// Band selector 1, no HT: the CCK rows first, then the first four of table B.
constexpr Row kTableC[] = {
    {-86, 11, 11, {6000}},  {-88, 5, 10, {3000}},
    {-90, 2, 9, {800}},     {-92, 1, 8, {800}},
    kTableB[0],             kTableB[1],
    kTableB[2],             kTableB[3],
};

// HT rows: T1, T2, then T4 to T8 (T3 is 0).
constexpr Row ht(LONG rssi, LONG mbps, LONG index, LONG t1, LONG t2, LONG t4, LONG t5, LONG t6,
                 LONG t7, LONG t8) {
    // The literal 0 holds the third place, so T4 to T8 stay in the columns that
    // utilGetTptFromEntry picks by number.
    return {rssi, mbps, index, {t1, t2, 0, t4, t5, t6, t7, t8}};
}
// The rows every HT table shares; the one-stream tables have 0 in T6.
constexpr Row htTail(LONG rssi, LONG mbps, LONG index, LONG t, bool oneStream) {
    // One value fills all the columns except T6, which is read only for two streams with the
    // second selector and so stays 0 in one-stream tables.
    return ht(rssi, mbps, index, t, t, t, t, oneStream ? 0 : t, t, t);
}
// A macro, because one function call cannot supply several elements of an array initializer. It
// adds five rows, the last two sharing index 12 at 9 and 6 Mbps.
#define WVX_HT_TAIL(one)                                                              \
    htTail(-80, 24, 15, 10000, one), htTail(-84, 18, 14, 9000, one),                  \
        htTail(-85, 12, 13, 6000, one), htTail(-87, 9, 12, 3000, one),                \
        htTail(-88, 6, 12, 1000, one)

// Row order matters here: the RSSI search takes the first row that fits, so thresholds must fall
// from -60 down to the tail's -88.
constexpr Row kTableD[] = {  // one stream
    ht(-60, 60, 19, 27000, 15000, 28000, 28000, 0, 16000, 16000),
    ht(-64, 54, 18, 25000, 14000, 26000, 26000, 0, 15000, 15000),
    ht(-72, 48, 17, 13000, 13000, 14000, 14000, 0, 14000, 14000),
    WVX_HT_TAIL(true),
};
constexpr Row kTableE[] = {  // one stream, second selector
    ht(-60, 60, 19, 32000, 17000, 32000, 32000, 0, 18000, 18000),
    ht(-64, 54, 18, 31000, 16000, 32000, 32000, 0, 17000, 17000),
    ht(-72, 48, 17, 16000, 15000, 16000, 16000, 0, 16000, 16000),
    WVX_HT_TAIL(true),
};
constexpr Row kTableF[] = {  // two streams
    ht(-60, 120, 27, 31000, 18000, 32000, 32000, 33000, 18000, 18000),
    ht(-64, 108, 26, 30000, 17000, 31000, 31000, 18000, 17000, 17000),
    ht(-72, 96, 25, 15000, 16000, 16000, 16000, 17000, 16000, 16000),
    WVX_HT_TAIL(false),
};
constexpr Row kTableG[] = {  // two streams, second selector
    ht(-60, 120, 27, 36000, 20000, 36000, 38000, 38000, 20000, 20000),
    ht(-64, 108, 26, 35000, 19000, 36000, 37000, 38000, 19000, 19000),
    ht(-72, 96, 25, 17000, 18000, 17000, 18000, 18000, 18000, 18000),
    WVX_HT_TAIL(false),
};
#undef WVX_HT_TAIL

// N is deduced from the array, so the row count follows when a table gains or loses rows. The
// pointer handed out refers to static data and is not to be freed.
template <size_t N>
void prvSelect(const Row (&t)[N], const Row** table, ULONG* rows) {
    *table = t;
    *rows = N;
}

// Lies below the lowest threshold in the tables (-92), so a search with it matches no row and ends
// at the fallback.
constexpr LONG kLowestRssi = -100;

}  // namespace

// HT is tested first, then the band selector, then the PHY kind: with HT set the PHY kind has no
// effect, and band selector 1 without HT takes table C even for PHY kind 1 or 2.
NTSTATUS prvUtilGetExpectedTptTable(ULONG phyKind, ULONG bandSelector, ULONG htFlag,
                                    UCHAR twoStreams, UCHAR secondSelector, const Row** table,
                                    ULONG* rows) {
    // On failure neither output is written. A band selector above 1 is refused even for HT, where
    // it would not affect the choice.
    if (table == nullptr || rows == nullptr || bandSelector > 1) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Only the low byte counts: 0x100 selects a table without HT.
    if (htFlag & 0xFF) {
        if (twoStreams)
            secondSelector ? prvSelect(kTableG, table, rows) : prvSelect(kTableF, table, rows);
        else
            secondSelector ? prvSelect(kTableE, table, rows) : prvSelect(kTableD, table, rows);
    } else if (bandSelector == 1) {
        prvSelect(kTableC, table, rows);
    } else if (phyKind == 1 || phyKind == 2) {
        prvSelect(kTableB, table, rows);
    } else {
        prvSelect(kTableA, table, rows);
    }
    return STATUS_SUCCESS;
}

NTSTATUS utilGetExpectTptEntryByRssi(LONG rssi, ULONG phyKind, ULONG bandSelector, ULONG htFlag,
                                     UCHAR twoStreams, UCHAR secondSelector, const Row** row) {
    const Row* table = nullptr;
    ULONG rows = 0;
    if (row == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS st = prvUtilGetExpectedTptTable(phyKind, bandSelector, htFlag, twoStreams,
                                             secondSelector, &table, &rows);
    if (st != STATUS_SUCCESS) return st;
    // A reading outside -100 to 0 is treated as the weakest one and gets the table's last row, not
    // an error. 0 itself is accepted.
    if (rssi < kLowestRssi || rssi > 0) rssi = kLowestRssi;
    *row = &table[rows - 1];
    // The first row whose threshold is at or below the reading wins. In table A, -70 fails -60 and
    // -64, then meets -72 and yields the 36 Mbps row; -90 meets none and keeps the last row, 24
    // Mbps.
    for (ULONG i = 0; i < rows; ++i)
        if (table[i].rssi <= rssi) {
            *row = &table[i];
            break;
        }
    return STATUS_SUCCESS;
}

// Only an exact rate matches. Any other rate still returns success with the last row, so a caller
// that must know compares rateMbps itself: 36 in table D gives the 6 Mbps row.
NTSTATUS utilGetExpectTptEntryByRate(ULONG mbps, ULONG phyKind, ULONG bandSelector, ULONG htFlag,
                                     UCHAR twoStreams, UCHAR secondSelector, const Row** row) {
    const Row* table = nullptr;
    ULONG rows = 0;
    if (row == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS st = prvUtilGetExpectedTptTable(phyKind, bandSelector, htFlag, twoStreams,
                                             secondSelector, &table, &rows);
    if (st != STATUS_SUCCESS) return st;
    *row = &table[rows - 1];
    for (ULONG i = 0; i < rows; ++i)
        if (table[i].rateMbps == static_cast<LONG>(mbps)) {
            *row = &table[i];
            break;
        }
    return STATUS_SUCCESS;
}

// Pass the same HT, stream and selector flags that chose the row. Rows without HT list two or
// three columns and the rest are 0, so a mismatch can read 0.
NTSTATUS utilGetTptFromEntry(const Row* row, UCHAR a, UCHAR b, UCHAR htFlag, UCHAR twoStreams,
                             UCHAR secondSelector, LONG* throughput) {
    if (row == nullptr || throughput == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG t;  // 1-based column
    if (!htFlag || (!twoStreams && !secondSelector)) {
        // Also one stream without the second selector in an HT row, which has
        // no column of its own: it reads as a legacy row, so the output is
        // always defined.
        t = !a ? 1 : (b ? 3 : 2);
    } else if (twoStreams && secondSelector) {
        // Neither a nor b matters here: the first row of table G gives 38000.
        t = 6;
    } else if (twoStreams) {
        // b is ignored from here on. The first row of table F gives 18000 with a set and 32000
        // without.
        t = a ? 8 : 5;
    } else {
        // One stream with the second selector: the first row of table E gives 18000 with a set and
        // 32000 without.
        t = a ? 7 : 4;
    }
    *throughput = row->tpt[t - 1];
    return STATUS_SUCCESS;
}
