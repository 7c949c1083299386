// Rate forms and their conversions, antenna helpers, the walks between a
// peer's rates, expected throughput and the fill of the 16-entry rate table.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "mmac/mmaclinkquality/tlcrates.h"

namespace {

// PLCP rate code by legacy index: OFDM 6..54 Mbit/s, then CCK 1, 2, 5.5, 11.
constexpr UCHAR kLegacyCode[TLC_LEGACY_RATES] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};

// Expected throughput by legacy index.
constexpr USHORT kLegacyTpt[TLC_LEGACY_RATES] = {40, 57, 72, 98, 121, 154, 177, 186, 7, 13, 35, 58};

// The two size constants order kHtTpt's inner dimensions. prvTptCalcGetExpectedTptTable computes
// those subscripts from the peer's flags, so a row moved here must be moved there too.
constexpr ULONG kWidths = 2;
constexpr ULONG kAggRows = 3;
// [table 1..6][20 MHz, 40 MHz][no aggregation, short limit, long limit][MCS index].
constexpr USHORT kHtTpt[TLC_TPT_TABLES - 1][kWidths][kAggRows][TLC_HT_RATES] = {
    {{{42, 76, 102, 124, 159, 183, 193, 202},
      {47, 91, 133, 171, 242, 305, 334, 362},
      {49, 97, 145, 192, 285, 375, 420, 464}},
     {{77, 127, 160, 184, 220, 242, 250, 257},
      {94, 177, 249, 313, 423, 512, 550, 586},
      {101, 199, 295, 389, 570, 744, 828, 911}}},
    {{{46, 82, 110, 132, 168, 192, 202, 211},
      {52, 101, 145, 187, 264, 330, 361, 390},
      {54, 108, 160, 213, 315, 415, 465, 513}},
     {{83, 135, 169, 193, 229, 250, 257, 264},
      {104, 193, 270, 338, 454, 545, 584, 620},
      {112, 220, 326, 429, 629, 819, 912, 1000}}},
    {{{74, 123, 155, 179, 214, 236, 244, 251},
      {89, 167, 235, 296, 402, 488, 526, 560},
      {98, 193, 286, 375, 550, 718, 799, 878}},
     {{123, 182, 214, 235, 264, 279, 285, 289},
      {171, 305, 410, 496, 634, 731, 771, 805},
      {200, 390, 571, 741, 1067, 1365, 1505, 1640}}},
    {{{81, 131, 164, 188, 222, 243, 251, 257},
      {97, 182, 255, 320, 431, 520, 558, 593},
      {109, 214, 316, 414, 607, 790, 879, 965}},
     {{131, 191, 222, 242, 270, 284, 289, 293},
      {186, 329, 439, 527, 667, 764, 803, 838},
      {221, 430, 630, 816, 1169, 1490, 1641, 1784}}},
    {{{99, 153, 186, 208, 239, 256, 263, 268},
      {134, 249, 346, 431, 574, 685, 732, 775},
      {144, 284, 419, 549, 797, 1030, 1140, 1248}},
     {{152, 211, 239, 255, 279, 290, 294, 297},
      {254, 443, 584, 695, 868, 984, 1030, 1070},
      {294, 568, 823, 1061, 1499, 1885, 2061, 2229}}},
    {{{106, 162, 194, 215, 246, 262, 268, 273},
      {148, 272, 376, 465, 614, 727, 775, 818},
      {160, 314, 462, 605, 876, 1128, 1248, 1363}},
     {{160, 219, 245, 261, 284, 294, 297, 300},
      {277, 478, 624, 737, 911, 1026, 1070, 1109},
      {325, 626, 904, 1162, 1633, 2042, 2229, 2404}}},
};

// Streams of an HT kind (1..3), 0 for legacy or an unknown kind.
ULONG streamsOf(TLC_COLUMN column) {
    // Only a single kind bit gives a stream count. A mix such as 0x30 lands in the default, which
    // validIndex relies on to reject it.
    switch (column & TLC_COLUMN_KIND_MASK) {
        case TLC_COLUMN_SISO: return 1;
        case TLC_COLUMN_MIMO2: return 2;
        case TLC_COLUMN_MIMO3: return 3;
        default: return 0;
    }
}

// Guards the table lookups by index: legacy allows 0..11, an HT kind 0..7. TLC_NO_RATE fails
// because its index is 0xFF. Antenna bits are not checked.
bool validIndex(TLC_RATE rate) {
    const UCHAR index = tlcRateIndex(rate);
    const TLC_COLUMN column = tlcRateColumn(rate);
    if (!tlcColumnIsHt(column)) return index < TLC_LEGACY_RATES;
    return streamsOf(column) != 0 && index < TLC_HT_RATES;
}

// The bound on index comes first because shifting a 32-bit value by 32 or more is undefined.
bool supported(ULONG mask, UCHAR index) { return index < 32 && (mask >> index & 1) != 0; }

// The legacy kind is 0, so the antenna bits alone form the whole column.
TLC_COLUMN legacyColumnOn(UCHAR antenna) { return static_cast<TLC_COLUMN>(antenna & TLC_COLUMN_ANT_MASK); }

// Each piece of text ends in a space, because tlcUtilRateWordToText simply appends the pieces.
const char* const kLegacyText[TLC_LEGACY_RATES] = {"6M ", "9M ", "12M ", "18M ", "24M ", "36M ",
                                                   "48M ", "54M ", "1M ", "2M ", "5_5M ", "11M "};
// Labels by index inside the kind, the same for both widths and guard intervals. MCS 13 is index 5
// of two streams and prints as "2x48M MIMO2 ".
const char* const kMcsText[TLC_HT_RATES] = {"6M ", "12M ", "18M ", "24M ",
                                            "36M ", "48M ", "54M ", "60M "};

// Appends to a caller's buffer and keeps it terminated after each put. The buffer must be non-null
// and length at least 1, which tlcUtilRateWordToText checks before it builds one. With length 8,
// "54M " followed by "LEGACY " leaves "54M LEG" and the terminator.
struct TextOut {
    char* buffer;
    ULONG length;
    ULONG used;
    void put(const char* s) {
        while (*s != '\0' && used + 1 < length) buffer[used++] = *s++;
        buffer[used] = '\0';
    }
};

}  // namespace

// ---- Conversions -------------------------------------------------------------------------

TLC_RATE tlcUtilRateWordToRate(ULONG rateWord) {
    // The antenna field has the same bit order as the column's low three bits, so a shift is the
    // whole conversion.
    const TLC_COLUMN antennas =
        static_cast<TLC_COLUMN>((rateWord & RATE_WORD_ANT_MASK) >> RATE_WORD_ANT_SHIFT);
    const ULONG code = rateWord & RATE_WORD_CODE_MASK;
    // The code of an HT word is the MCS number, which splits into streams and an index inside the
    // kind: 13 gives 13 / 8 + 1 = 2 streams and index 13 % 8 = 5. Width and green field have no
    // place in a descriptor and are dropped here, so the way back needs them as arguments.
    if (rateWord & RATE_WORD_HT) {
        if (code > TLC_MAX_MCS) return TLC_NO_RATE;
        const ULONG streams = code / TLC_HT_RATES + 1;
        TLC_COLUMN column = static_cast<TLC_COLUMN>(
            (streams == 1 ? TLC_COLUMN_SISO : streams == 2 ? TLC_COLUMN_MIMO2 : TLC_COLUMN_MIMO3) |
            antennas);
        if (rateWord & RATE_WORD_SGI) column |= TLC_COLUMN_SGI;
        return tlcMakeRate(column, static_cast<UCHAR>(code % TLC_HT_RATES));
    }
    // Only the code is looked up, not the CCK flag. The twelve codes in kLegacyCode are all
    // different, so the code alone tells OFDM from CCK.
    const ULONG index = utilUCodeRateToLegacyIndex(code);
    if (index >= TLC_LEGACY_RATES) return TLC_NO_RATE;
    return tlcMakeRate(antennas, static_cast<UCHAR>(index));
}

ULONG tlcUtilRateToRateWord(TLC_RATE rate, BOOLEAN is40MHz, BOOLEAN greenField) {
    // Both tests are needed: tlcIsNoRate catches an empty column, validIndex an index or kind that
    // would read past kLegacyCode or give a wrong MCS.
    if (tlcIsNoRate(rate) || !validIndex(rate)) {
        LOG_TRACE();
        return 0;
    }
    const TLC_COLUMN column = tlcRateColumn(rate);
    const UCHAR index = tlcRateIndex(rate);
    ULONG word = static_cast<ULONG>(column & TLC_COLUMN_ANT_MASK) << RATE_WORD_ANT_SHIFT;
    // Legacy words leave here, so the width and green-field arguments never mark them.
    if (!tlcColumnIsHt(column)) {
        word |= kLegacyCode[index];
        if (index >= TLC_FIRST_CCK_INDEX) word |= RATE_WORD_CCK;
        return word;
    }
    // Inverse of the split in tlcUtilRateWordToRate. Column 0x23 (two streams, antennas A and B)
    // with index 5 gives 0xC000 | 0x100 | 13 = 0xC10D.
    word |= RATE_WORD_HT | (index + TLC_HT_RATES * (streamsOf(column) - 1));
    if (is40MHz) word |= RATE_WORD_40MHZ;
    const bool sgi = (column & TLC_COLUMN_SGI) != 0;
    if (sgi) word |= RATE_WORD_SGI;
    // Green field does not go with the short guard interval on one stream.
    if (greenField && !(sgi && streamsOf(column) == 1)) word |= RATE_WORD_GREEN_FIELD;
    return word;
}

// Numbers all rates in one row: legacy 0..11, then the MCS numbers from 12 on. Two streams with
// index 5 gives 12 + 5 + 8 = 25. The descriptor is not validated, so TLC_NO_RATE comes out as 255.
ULONG tlcUtilRateToGlobalIndex(TLC_RATE rate) {
    const TLC_COLUMN column = tlcRateColumn(rate);
    if (!tlcColumnIsHt(column)) return tlcRateIndex(rate);
    return TLC_GLOBAL_HT_INDEX + tlcRateIndex(rate) + TLC_HT_RATES * (streamsOf(column) - 1);
}

// Finds the first of 16 entries equal to the word in bits 0-16, so antenna, width and guard
// interval must match as well as the code. A rate repeated for retries gives its first position.
// The result 16 means not found and must not be used as a subscript.
UCHAR tlcUtilGetIndexForTxRate(const ULONG* table, ULONG rateWord) {
    if (table == nullptr) return RS_RATE_TABLE_ENTRIES;
    for (ULONG i = 0; i < RS_RATE_TABLE_ENTRIES; ++i)
        if (((table[i] ^ rateWord) & RATE_WORD_MATCH_MASK) == 0) return static_cast<UCHAR>(i);
    return RS_RATE_TABLE_ENTRIES;
}

// ---- Antennas ----------------------------------------------------------------------------

UCHAR tlcUtilGetFirstAntennaOn(UCHAR mask) {
    // The lowest set bit wins, so A goes before B and B before C. The loop ends when the bit moves
    // past C.
    for (UCHAR bit = TLC_ANT_A; bit <= TLC_ANT_C; bit = static_cast<UCHAR>(bit << 1))
        if (mask & bit) return bit;
    // An empty mask still yields a usable antenna, so callers can build a column that is never
    // TLC_NO_COLUMN.
    LOG_TRACE();
    return TLC_ANT_A;
}

UCHAR tlcUtilGetColumnFirstAntenna(TLC_COLUMN column) {
    return tlcUtilGetFirstAntennaOn(column & TLC_COLUMN_ANT_MASK);
}

UCHAR tlcUtilRotateAntenna(UCHAR mask) {
    mask &= TLC_COLUMN_ANT_MASK;
    // A rotation inside three bits: A goes to B, B to C and C back to A. A pair moves as a whole,
    // AB (3) to BC (6) and then to AC (5).
    return static_cast<UCHAR>(((mask << 1) | (mask >> 2)) & TLC_COLUMN_ANT_MASK);
}

UCHAR tlcUtilGetDualStreamAnt(UCHAR validMask) {
    validMask &= TLC_COLUMN_ANT_MASK;
    const UCHAR first = tlcUtilGetFirstAntennaOn(validMask);
    const UCHAR rest = static_cast<UCHAR>(validMask & ~first);
    // With a single valid antenna its neighbour is added although the mask lacks it, so the result
    // has two bits in every case: C alone gives C and A. An empty mask gives A and B.
    if (rest == 0) return static_cast<UCHAR>(first | tlcUtilRotateAntenna(first));
    return static_cast<UCHAR>(first | tlcUtilGetFirstAntennaOn(rest));
}

UCHAR tlcUtilGetHighestStreamBit(UCHAR streamMask) {
    if (streamMask & 4) return 4;
    if (streamMask & 2) return 2;
    if (streamMask & 1) return 1;
    return 0;
}

// ---- Rate navigation ---------------------------------------------------------------------

ULONG prvTptCalcGetRateMask(const TLC_SEARCH_CONTEXT* tpt, TLC_RATE rate) {
    if (tpt == nullptr) return 0;
    switch (tlcRateColumn(rate) & TLC_COLUMN_KIND_MASK) {
        case TLC_COLUMN_LEGACY: return tpt->peer.legacyRates & TLC_LEGACY_MASK;
        case TLC_COLUMN_SISO: return tpt->peer.mcs[0];
        case TLC_COLUMN_MIMO2: return tpt->peer.mcs[1];
        case TLC_COLUMN_MIMO3: return tpt->peer.mcs[2];
        default: return 0;
    }
}

TLC_RATE prvTptCalcGetLowerRate(const TLC_SEARCH_CONTEXT* tpt, TLC_RATE rate, BOOLEAN fallToLegacy) {
    // Getting the same rate back is how this walk says there is nothing lower; callers compare the
    // result with their input. The upward walk returns TLC_NO_RATE instead.
    if (tpt == nullptr || !validIndex(rate)) return rate;
    TLC_COLUMN column = tlcRateColumn(rate);
    UCHAR index = tlcRateIndex(rate);
    ULONG mask = prvTptCalcGetRateMask(tpt, rate);
    // OFDM and CCK share one index space but are separate ladders, so the floor tells which one
    // the walk is on.
    UCHAR floor = tlcRateIsCck(rate) ? TLC_FIRST_CCK_INDEX : 0;
    for (;;) {
        if (!tlcColumnIsHt(column)) {
            if (index == floor) {
                if (floor == TLC_FIRST_CCK_INDEX) return rate;
                // Stepping from OFDM to CCK is worthwhile only if the peer has a CCK rate. The
                // floor moves to 8 with it, so the walk ends at 1 Mbit/s and cannot run back into
                // the OFDM indexes.
                if ((tpt->peer.legacyRates & TLC_LEGACY_CCK_MASK) == 0) return rate;
                index = TLC_CCK_5_5M_INDEX;  // below 6 Mbit/s OFDM
                floor = TLC_FIRST_CCK_INDEX;
            } else {
                --index;
            }
        } else if (!fallToLegacy && index > 0) {
            --index;
        } else {
            // The legacy rate of the same index number, on the column's first antenna.
            column = legacyColumnOn(tlcUtilGetColumnFirstAntenna(column));
            // The mask must change together with the column, since the index is now a legacy one.
            // The index is not lowered: MCS 5 becomes legacy index 5 (36 Mbit/s) if the peer has
            // it, and otherwise the next pass goes on downwards.
            mask = tpt->peer.legacyRates & TLC_LEGACY_MASK;
            floor = 0;
        }
        if (supported(mask, index)) return tlcMakeRate(column, index);
    }
}

TLC_RATE prvTptCalcGetHigherRate(const TLC_SEARCH_CONTEXT* tpt, TLC_RATE rate) {
    if (tpt == nullptr || !validIndex(rate)) return TLC_NO_RATE;
    const TLC_COLUMN column = tlcRateColumn(rate);
    UCHAR index = tlcRateIndex(rate);
    const ULONG mask = prvTptCalcGetRateMask(tpt, rate);
    // HT kinds and OFDM both have eight indexes, so one ceiling serves both.
    UCHAR ceiling = tlcRateIsCck(rate) ? TLC_LEGACY_RATES : TLC_OFDM_RATES;
    for (;;) {
        ++index;
        if (index >= ceiling) {
            // Only the CCK ladder has something above its top. Past 11 Mbit/s the walk enters OFDM
            // at 12 Mbit/s, skipping 6 and 9, and the lowered ceiling then ends it after index 7.
            if (ceiling != TLC_LEGACY_RATES) return TLC_NO_RATE;
            if ((tpt->peer.legacyRates & TLC_LEGACY_OFDM_MASK) == 0) return TLC_NO_RATE;
            index = TLC_OFDM_12M_INDEX;  // above 11 Mbit/s CCK
            ceiling = TLC_OFDM_RATES;
        }
        if (supported(mask, index)) return tlcMakeRate(column, index);
    }
}

TLC_RATE prvTptCalcGetLowestRate(const TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN column) {
    if (tpt == nullptr) return TLC_NO_RATE;
    // A peer with any OFDM rate starts at index 0, so its lowest rate is an OFDM one even when it
    // also supports CCK. Only a peer without OFDM starts at index 8.
    const bool ofdm = tlcColumnIsHt(column) || (tpt->peer.legacyRates & TLC_LEGACY_OFDM_MASK) != 0;
    const TLC_RATE start = tlcMakeRate(column, ofdm ? 0 : TLC_FIRST_CCK_INDEX);
    if (supported(prvTptCalcGetRateMask(tpt, start), tlcRateIndex(start))) return start;
    // The upward walk looks only at indexes above its input, hence the separate test of the start
    // itself.
    return prvTptCalcGetHigherRate(tpt, start);
}

TLC_RATE prvTptCalcGetHighestRate(const TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN column) {
    if (tpt == nullptr) return TLC_NO_RATE;
    const bool ofdm = tlcColumnIsHt(column) || (tpt->peer.legacyRates & TLC_LEGACY_OFDM_MASK) != 0;
    const TLC_RATE start =
        tlcMakeRate(column, ofdm ? TLC_OFDM_RATES - 1 : TLC_CCK_11M_INDEX);
    if (supported(prvTptCalcGetRateMask(tpt, start), tlcRateIndex(start))) return start;
    const TLC_RATE lower = prvTptCalcGetLowerRate(tpt, start, FALSE);
    // Nothing below in this column: the walk stayed put or left the column.
    if (lower == start || tlcRateColumn(lower) != column) return TLC_NO_RATE;
    return lower;
}

// Orders rates by index alone, without regard to kind or streams: MCS 5 and 36 Mbit/s OFDM are
// level, and neither is above the other. Only a comparison of CCK with non-CCK needs the special
// cases below, which agree with the steps of the two walks.
BOOLEAN prvTptCalcIsRateAbove(TLC_RATE a, TLC_RATE b) {
    const bool aCck = tlcRateIsCck(a);
    const bool bCck = tlcRateIsCck(b);
    const UCHAR ia = tlcRateIndex(a);
    const UCHAR ib = tlcRateIndex(b);
    if (aCck == bCck) return ia > ib;
    // 11 Mbit/s CCK ranks above index 0 (6 Mbit/s, MCS 0), below the rest.
    if (aCck) return ia == TLC_CCK_11M_INDEX && ib == 0;
    return !(ib == TLC_CCK_11M_INDEX && ia == 0);
}

// The rate is legacy on the first antenna of the current rate's column.
TLC_RATE prvTptCalcGetDefaultRate(const TLC_SEARCH_CONTEXT* tpt) {
    if (tpt == nullptr) return TLC_NO_RATE;
    const TLC_COLUMN column =
        legacyColumnOn(tlcUtilGetColumnFirstAntenna(tlcRateColumn(tpt->currentRate)));
    const TLC_RATE lowest = prvTptCalcGetLowestRate(tpt, column);
    if (!tlcIsNoRate(lowest)) return lowest;
    // Reached only when the peer's legacy mask is empty. The downward walk then returns its input,
    // so the result is 6 Mbit/s rather than TLC_NO_RATE.
    return prvTptCalcGetLowerRate(tpt, tlcMakeRate(column, 0), FALSE);
}

TLC_RATE tptCalcGetMaxValidRate(const TLC_SEARCH_CONTEXT* tpt, BOOLEAN* is40MHz) {
    if (tpt == nullptr) return TLC_NO_RATE;
    const bool wide = (tpt->peer.htFlags & RS_HT_40MHZ) != 0;
    if (is40MHz != nullptr) *is40MHz = wide ? TRUE : FALSE;
    // The peer's stream bits sit where a column keeps its kind, so isolating the highest one gives
    // the kind directly: 0x30 becomes 3, then 2, then 0x20 for two streams. With no stream bit the
    // column is legacy.
    const UCHAR streams = static_cast<UCHAR>((tpt->peer.last & RS_PEER_STREAMS_MASK) >> TLC_COLUMN_KIND_SHIFT);
    TLC_COLUMN column = static_cast<TLC_COLUMN>(tlcUtilGetHighestStreamBit(streams) << TLC_COLUMN_KIND_SHIFT);
    // Short guard interval is announced per width, so only the flag for the width in use counts.
    const UCHAR sgiFlag = wide ? RS_HT_SGI_40MHZ : RS_HT_SGI_20MHZ;
    if (tlcColumnIsHt(column) && (tpt->peer.htFlags & sgiFlag)) column |= TLC_COLUMN_SGI;
    return prvTptCalcGetHighestRate(tpt, column);
}

// ---- Expected throughput -----------------------------------------------------------------

const USHORT* prvTptCalcGetExpectedTptTable(const TLC_SEARCH_CONTEXT* tpt,
                                            const TLC_COLUMN_ENTRY* column) {
    if (tpt == nullptr || column == nullptr || column->tptTable >= TLC_TPT_TABLES) {
        LOG_TRACE();
        return nullptr;
    }
    // Legacy throughput does not depend on width or aggregation, so it returns before those flags
    // are read.
    if (column->tptTable == TLC_TPT_LEGACY) return kLegacyTpt;
    ULONG row;
    switch (tpt->peer.last & RS_PEER_AGG_ROW_MASK) {
        case RS_PEER_AGG_NONE: row = 0; break;
        case RS_PEER_AGG_SHORT: row = 1; break;
        case RS_PEER_AGG_LONG: row = 2; break;
        default: LOG_TRACE(); return nullptr;
    }
    const ULONG width = (tpt->peer.htFlags & RS_HT_40MHZ) ? 1 : 0;
    // Table numbers start at 1 for HT, hence the minus one. Two streams with short guard interval
    // (4), 40 MHz and the short limit select kHtTpt[3][1][1], which runs from 186 to 838.
    return kHtTpt[column->tptTable - 1][width][row];
}

USHORT prvTptCalcGetExpectedTpt(const TLC_SEARCH_CONTEXT* tpt, BOOLEAN legacy, const USHORT* table,
                                ULONG index) {
    (void)tpt;
    // The legacy flag must match the table passed in, since it sets the bound: 12 entries or 8.
    // The failure value 0xFFFF is larger than every table entry, so a caller must test for it
    // before comparing throughputs.
    if (table == nullptr || index >= (legacy ? TLC_LEGACY_RATES : TLC_HT_RATES)) {
        LOG_TRACE();
        return TLC_TPT_INVALID;
    }
    return table[index];
}

// ---- Rate table --------------------------------------------------------------------------

ULONG prvTptCalcToggleAntenna(const TLC_SEARCH_CONTEXT* tpt, ULONG rateWord) {
    if (tpt == nullptr || tpt->link == nullptr) return rateWord;
    UCHAR mask = static_cast<UCHAR>((rateWord & RATE_WORD_ANT_MASK) >> RATE_WORD_ANT_SHIFT);
    // Three rotations bring any mask back to where it began. With A and C valid, a word on A
    // passes over B and goes to C; with only A valid it ends on A again. If no position meets a
    // valid antenna, the word comes back unchanged.
    for (ULONG i = 0; i < 3; ++i) {
        mask = tlcUtilRotateAntenna(mask);
        if (mask & tpt->link->validTxAnt) break;
    }
    return (rateWord & ~RATE_WORD_ANT_MASK) | static_cast<ULONG>(mask) << RATE_WORD_ANT_SHIFT;
}

namespace {

bool isMimoWord(ULONG word) {
    // The HT flag has to be tested as well, because many legacy codes, such as 13 or 110, are also
    // 8 or more.
    return (word & RATE_WORD_HT) != 0 && (word & RATE_WORD_CODE_MASK) >= TLC_MIMO_MIN_MCS;
}

// Tries at one rate before the fill moves down; a zero from the registry still
// writes each rate once.
ULONG retriesFor(const TLC_SEARCH_CONTEXT* tpt, TLC_RATE rate, LONG* htBudget) {
    ULONG retries;
    if (tlcColumnIsHt(tlcRateColumn(rate))) {
        retries = tpt->thresholds != nullptr ? tpt->thresholds->retryPerHtRate : 1;
        // The budget counts HT rates, not tries. prvTptCalcFillRateTable lets the walk fall to
        // legacy once it reaches 0.
        --*htBudget;
    } else {
        retries = tpt->thresholds != nullptr ? tpt->thresholds->retryPerRate : 1;
    }
    // The fill loop decrements this unsigned count after writing an entry. A 0 would wrap there
    // and hold the table at one rate to its end.
    return retries == 0 ? 1 : retries;
}

// The first antenna of the current rate's column.
UCHAR prvTptCalcGetSingleStreamAnt(const TLC_SEARCH_CONTEXT* tpt) {
    const TLC_COLUMN current = tlcRateColumn(tpt->currentRate);
    if ((current & TLC_COLUMN_ANT_MASK) == 0) LOG_TRACE();
    return tlcUtilGetColumnFirstAntenna(current);
}

}  // namespace

// Fills all 16 entries from fast to robust: at most two HT rates while legacy rates are available,
// then legacy rates on alternating antennas. With no search running, start MCS 7 on one stream, 3
// tries per HT rate, 1 per legacy rate and all rates supported, entries 0-2 hold MCS 7, 3-5 MCS 6,
// entry 6 48 Mbit/s, and the rest go down to 1 Mbit/s in entry 15.
void prvTptCalcFillRateTable(TLC_SEARCH_CONTEXT* tpt, TLC_RATE start) {
    if (tpt == nullptr) return;
    RS_RATE_TABLE& table = tpt->result;
    std::memset(table.rate, 0, sizeof(table.rate));
    table.mimoEnd = 0;
    const BOOLEAN wide = (tpt->peer.htFlags & RS_HT_40MHZ) ? TRUE : FALSE;
    const BOOLEAN greenField = (tpt->peer.htFlags & RS_HT_GREEN_FIELD) ? TRUE : FALSE;
    LONG htBudget = 2;
    ULONG keepAntenna = 1;  // legacy entries before the antenna starts to alternate

    ULONG position = 0;
    TLC_RATE x = start;
    if (tpt->searchFlags & TLC_SEARCH_IN_PROGRESS) {
        // During a search the test rate gets a single try, outside the retry counts, and the
        // entries after it fall back to other rates.
        table.rate[0] = tlcUtilRateToRateWord(start, wide, greenField);
        table.mimoEnd = isMimoWord(table.rate[0]) ? 1 : 0;
        // The test rate uses up one of the two HT rates, so only one more follows before legacy.
        if (tlcColumnIsHt(tlcRateColumn(start))) htBudget = 1;
        position = 1;
        if (tpt->searchFlags & TLC_SEARCH_AIM_ABOVE) {
            // Fall back from the current rate to the first rate not above the test rate.
            x = tpt->currentRate;
            // Current index 6 and test index 3 step down through 5 and 4 to 3 in the current
            // column. A current rate that is not above the test rate is used as it is. The budget
            // is still 1 or 2 here, so the walk does not skip to legacy early.
            while (prvTptCalcIsRateAbove(x, start)) {
                const TLC_RATE lower = prvTptCalcGetLowerRate(tpt, x, htBudget <= 0);
                // The walk cannot go lower, and without this exit the loop would not end. The
                // fallback is then taken from below the test rate instead.
                if (lower == x) {
                    x = prvTptCalcGetLowerRate(tpt, start, htBudget <= 0);
                    break;
                }
                x = lower;
            }
        } else {
            x = prvTptCalcGetLowerRate(tpt, start, htBudget <= 0);
        }
    }

    ULONG retries = retriesFor(tpt, x, &htBudget);
    for (; position < RS_RATE_TABLE_ENTRIES; ++position) {
        // Moves on only when the tries are used up. At the lowest rate the walk returns its input,
        // so the remaining entries repeat that rate.
        if (retries == 0) {
            x = prvTptCalcGetLowerRate(tpt, x, htBudget <= 0);
            retries = retriesFor(tpt, x, &htBudget);
        }
        ULONG word = tlcUtilRateToRateWord(x, wide, greenField);
        --retries;
        if (!tlcColumnIsHt(tlcRateColumn(x))) {
            if (keepAntenna > 0) {
                --keepAntenna;
            } else {
                word = prvTptCalcToggleAntenna(tpt, word);
                const UCHAR antenna = static_cast<UCHAR>((word & RATE_WORD_ANT_MASK) >> RATE_WORD_ANT_SHIFT);
                // The new antenna is stored back in the rate, so the next legacy entry, including
                // a retry of the same rate, rotates on from here instead of from the first
                // antenna.
                x = tlcMakeRate(static_cast<TLC_COLUMN>((tlcRateColumn(x) & ~TLC_COLUMN_ANT_MASK) | antenna),
                                tlcRateIndex(x));
            }
        }
        table.rate[position] = word;
        // Overwritten by each later multi-stream entry, so the last one counts: six such entries
        // at the front give 6.
        if (isMimoWord(word)) table.mimoEnd = static_cast<UCHAR>(position + 1);
    }

    // Taken from the current rate, not from start, so a test rate on other antennas does not
    // change it.
    table.singleStreamAnt = prvTptCalcGetSingleStreamAnt(tpt);
    table.dualStreamAnt = tlcUtilGetDualStreamAnt(tpt->link != nullptr ? tpt->link->validTxAnt : 0);
    table.changed = 1;
}

// ---- Receive rates and text --------------------------------------------------------------

void tlcUtilGetRxRateWords(ULONG rxRateWord, USHORT basicRateMask, BOOLEAN cck, ULONG* first,
                           ULONG* second) {
    // A word that names no rate is answered as index 0 on antenna A.
    const TLC_RATE rx = tlcUtilRateWordToRate(rxRateWord);
    UCHAR index = tlcIsNoRate(rx) ? 0 : tlcRateIndex(rx);
    if (tlcIsNoRate(rx)) LOG_TRACE();
    const bool rxCck = !tlcIsNoRate(rx) && tlcRateIsCck(rx);
    // A received CCK frame turns on the CCK answer whatever the caller passed.
    if (rxCck) cck = TRUE;
    const UCHAR antenna = tlcUtilGetColumnFirstAntenna(tlcIsNoRate(rx) ? TLC_ANT_A : tlcRateColumn(rx));
    const TLC_COLUMN legacy = legacyColumnOn(antenna);

    ULONG cckWord = 0;
    if (cck) {
        ULONG mask = basicRateMask & TLC_LEGACY_MASK;
        // With no basic CCK rate, 1 and 2 Mbit/s stand in, so a walk from index 11 ends at 9,
        // which is 2 Mbit/s. The walk stops at index 8 even if that rate is not in the mask.
        if ((mask & TLC_LEGACY_CCK_MASK) == 0) mask |= 1u << 8 | 1u << 9;  // 1 and 2 Mbit/s
        // A received OFDM or HT frame answers from the top of the CCK rates.
        UCHAR i = rxCck ? index : TLC_CCK_11M_INDEX;
        while (i > TLC_FIRST_CCK_INDEX && !supported(mask, i)) --i;
        cckWord = tlcUtilRateToRateWord(tlcMakeRate(legacy, i), FALSE, FALSE);
    }
    ULONG mask = basicRateMask & TLC_LEGACY_MASK;
    // With no basic OFDM rate, 6, 12 and 24 Mbit/s stand in. The index of an HT frame is read as a
    // legacy index: MCS 3 starts at 18 Mbit/s and steps down to 12. Index 0 is used when nothing
    // on the way is in the mask.
    if ((mask & TLC_LEGACY_OFDM_MASK) == 0) mask |= 1u << 0 | 1u << 2 | 1u << 4;  // 6, 12, 24 Mbit/s
    UCHAR i = index;
    while (i > 0 && !supported(mask, i)) --i;
    const ULONG otherWord = tlcUtilRateToRateWord(tlcMakeRate(legacy, i), FALSE, FALSE);
    if (first != nullptr) *first = otherWord;
    if (second != nullptr) *second = cck ? cckWord : otherWord;
}

void tlcUtilRateWordToText(ULONG rateWord, char* buffer, ULONG length) {
    if (buffer == nullptr || length == 0) return;
    TextOut out{buffer, length, 0};
    buffer[0] = '\0';
    const TLC_RATE rate = tlcUtilRateWordToRate(rateWord);
    const UCHAR index = tlcRateIndex(rate);
    // The index is tested rather than tlcIsNoRate, because a legacy word without antenna bits has
    // column 0 and would count as no rate, although its rate can still be printed.
    if (index == TLC_NO_INDEX) {
        out.put("? ");
        return;
    }
    switch (tlcRateColumn(rate) & TLC_COLUMN_KIND_MASK) {
        case TLC_COLUMN_LEGACY:
            out.put(kLegacyText[index]);
            out.put("LEGACY ");
            break;
        case TLC_COLUMN_SISO:
            out.put(kMcsText[index]);
            out.put("SISO ");
            break;
        case TLC_COLUMN_MIMO2:
            out.put("2x");
            out.put(kMcsText[index]);
            out.put("MIMO2 ");
            break;
        // The conversion yields no other kinds, so this case is three streams.
        default:
            out.put("3x");
            out.put(kMcsText[index]);
            out.put("MIMO3 ");
            break;
    }
    // Width, guard interval and green field are taken from the word, as the descriptor does not
    // keep all of them.
    if (rateWord & RATE_WORD_HT) {
        out.put((rateWord & RATE_WORD_40MHZ) ? "40M " : "20M ");
        if (rateWord & RATE_WORD_SGI) out.put("SGI ");
        if (rateWord & RATE_WORD_GREEN_FIELD) out.put("GF ");
    }
    if (rateWord & (TLC_ANT_A << RATE_WORD_ANT_SHIFT)) out.put("A");
    if (rateWord & (TLC_ANT_B << RATE_WORD_ANT_SHIFT)) out.put("B");
    if (rateWord & (TLC_ANT_C << RATE_WORD_ANT_SHIFT)) out.put("C");
}
