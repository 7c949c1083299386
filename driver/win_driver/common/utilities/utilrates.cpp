// Rates, bands, channels, the device beacon-time format and small numeric routines.
#include <cstring>

#include "common/mib/mib.h"
#include "log.h"
#include "util.h"
#include "wlanstatus.h"

namespace {

// These three table entries are read as a set by prvReadBeaconTimeFormat; the beacon-time routines
// give up if one of them cannot be had.
constexpr ULONG MIB_ORD_BCN_TIME_REM_MASK = 1385;
constexpr ULONG MIB_ORD_BCN_TIME_CNT_MASK = 1386;
constexpr ULONG MIB_ORD_BCN_TIME_CNT_SHIFT = 1387;

constexpr ULONG kOfdmRates = 8;
constexpr ULONG kCckRates = 4;
constexpr ULONG kHtMcs = 24;
// Rate indexes run through the groups in turn: 0 to 7 are OFDM, 8 to 11 CCK and 12 to 35 HT MCS 0
// to 23. kPhyRates is laid out by the same numbers, so the two must change together.
constexpr ULONG kFirstCckIndex = 8;
constexpr ULONG kFirstHtIndex = 12;

// Per group, in group-bit order.
constexpr UCHAR kOfdmCodes[kOfdmRates] = {13, 15, 5, 7, 9, 11, 1, 3};
constexpr UCHAR kCckCodes[kCckRates] = {10, 20, 55, 110};
constexpr UCHAR kOfdmMbps[kOfdmRates] = {6, 9, 12, 18, 24, 36, 48, 54};
constexpr UCHAR kCckMbps[kCckRates] = {1, 2, 5, 11};
constexpr UCHAR kOfdmSupported[kOfdmRates] = {12, 18, 24, 36, 48, 72, 96, 108};
constexpr UCHAR kCckSupported[kCckRates] = {2, 4, 11, 22};
// Legacy-equivalent Mbit/s of MCS 0 to 23 (one, two and three streams).
constexpr UCHAR kHtMbps[kHtMcs] = {6,  12, 18, 24, 36,  48,  54,  60,  12, 24,  36,  48,
                                   72, 96, 108, 120, 18, 36, 54, 72, 108, 144, 162, 180};

// Legacy rate code (low byte) -> rate index, Mbit/s, group bit and CCK flag.
struct LegacyCodeTables {
    UCHAR index[256];
    UCHAR mbps[256];
    UCHAR bit[256];
    bool cck[256];
};

// Turns the per-group lists around so that a code can be looked up directly. Code 10, for example,
// gets index 8, 1 Mbit/s, bit 0x1 and the CCK flag, while code 13 gets index 0, 6 Mbit/s and bit
// 0x1 without it.
constexpr LegacyCodeTables utilInitRateTables() {
    LegacyCodeTables t{};
    // Index 0 is a real rate, so unknown codes need an explicit marker here. In the other tables
    // they keep zero: no speed, no bit and not CCK.
    for (ULONG c = 0; c < 256; ++c) t.index[c] = UTIL_INVALID_RATE_INDEX;
    for (ULONG i = 0; i < kOfdmRates; ++i) {
        t.index[kOfdmCodes[i]] = static_cast<UCHAR>(i);
        t.mbps[kOfdmCodes[i]] = kOfdmMbps[i];
        t.bit[kOfdmCodes[i]] = static_cast<UCHAR>(1u << i);
    }
    for (ULONG i = 0; i < kCckRates; ++i) {
        t.index[kCckCodes[i]] = static_cast<UCHAR>(kFirstCckIndex + i);
        t.mbps[kCckCodes[i]] = kCckMbps[i];
        // CCK bits start again at bit 0 because a mask byte covers one group; the cck flag tells
        // which group the bit belongs to.
        t.bit[kCckCodes[i]] = static_cast<UCHAR>(1u << i);
        t.cck[kCckCodes[i]] = true;
    }
    return t;
}
constexpr LegacyCodeTables kLegacy = utilInitRateTables();

// 802.11n data bits per OFDM symbol of one stream, MCS 0 to 7, at 20 and 40 MHz.
constexpr ULONG kDbps20[8] = {26, 52, 78, 104, 156, 208, 234, 260};
constexpr ULONG kDbps40[8] = {54, 108, 162, 216, 324, 432, 486, 540};

// p / q Mbit/s rounded to the nearest integer, halves down, in 100 bit/s.
constexpr ULONG roundedRate(ULONG p, ULONG q) { return (2 * p + q - 1) / (2 * q) * 10000; }

// Filled at compile time; the column is 2 for 40 MHz plus 1 for the short guard interval, as
// utilGetPhyRateByIndex computes it.
struct PhyRateTable {
    ULONG rate[UTIL_NUM_RATE_INDEXES][4];  // 20 MHz, 20 MHz short GI, 40 MHz, 40 MHz short GI
};

constexpr PhyRateTable makePhyRateTable() {
    PhyRateTable t{};
    for (ULONG i = 0; i < kOfdmRates; ++i)
        for (ULONG c = 0; c < 4; ++c) t.rate[i][c] = kOfdmMbps[i] * 10000u;
    // Spelled out rather than taken from kCckMbps, which holds 5 for the 5.5 Mbit/s rate.
    constexpr ULONG cck[kCckRates] = {10000, 20000, 55000, 110000};
    for (ULONG i = 0; i < kCckRates; ++i)
        for (ULONG c = 0; c < 4; ++c) t.rate[kFirstCckIndex + i][c] = cck[i];
    for (ULONG m = 0; m < kHtMcs; ++m) {
        const ULONG streams = m / 8 + 1;
        // Two and three streams carry two and three times the bits of one, so MCS 15 uses the MCS
        // 7 entry doubled: 520 bits at 20 MHz.
        const ULONG d20 = kDbps20[m % 8] * streams, d40 = kDbps40[m % 8] * streams;
        // A symbol lasts 4 us, 3.6 us with the short guard interval.
        t.rate[kFirstHtIndex + m][0] = roundedRate(d20, 4);
        // Both sides are scaled by ten to keep the 3.6 us symbol in integers. MCS 7 gives 2600 /
        // 36, about 72.2, which is stored as 720000.
        t.rate[kFirstHtIndex + m][1] = roundedRate(d20 * 10, 36);
        t.rate[kFirstHtIndex + m][2] = roundedRate(d40, 4);
        t.rate[kFirstHtIndex + m][3] = roundedRate(d40 * 10, 36);
    }
    return t;
}
constexpr PhyRateTable kPhyRates = makePhyRateTable();

// Holds the values of kCckSupported and kOfdmSupported, and also 6, 9, 44, 54 and 66.
constexpr USHORT kRateIds[] = {2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108};

struct MbpsBit {
    UCHAR mbps;
    USHORT bit;
};
// OFDM rates occupy bits 0 to 7 and CCK rates bits 8 to 11, so CCK sits above OFDM here.
constexpr MbpsBit kLegacyBits[] = {{1, 0x100}, {2, 0x200}, {5, 0x400}, {11, 0x800},
                                   {6, 0x1},   {9, 0x2},   {12, 0x4},  {18, 0x8},
                                   {24, 0x10}, {36, 0x20}, {48, 0x40}, {54, 0x80}};
// Bit n stands for MCS n, up to MCS 15. A speed that one and two streams both reach carries both
// bits: 12 Mbit/s is MCS 1 and MCS 8, hence 0x102.
constexpr MbpsBit kHtBits[] = {{6, 0x1},     {12, 0x102},  {18, 0x4},    {24, 0x208},
                               {36, 0x410},  {48, 0x820},  {54, 0x40},   {60, 0x80},
                               {72, 0x1000}, {96, 0x2000}, {108, 0x4000}, {120, 0x8000}};

// A result of 0 means that no row matches, which works because no row has an empty bit value.
USHORT prvFindBit(const MbpsBit* table, ULONG rows, ULONG mbps) {
    for (ULONG i = 0; i < rows; ++i)
        if (table[i].mbps == mbps) return table[i].bit;
    return 0;
}

// Zero is caught first because the builtins are undefined for it; callers must check for -1 before
// using the result as an array index.
int prvHighestBit(ULONG v) { return v == 0 ? -1 : 31 - __builtin_clz(v); }
int prvLowestBit(ULONG v) { return v == 0 ? -1 : __builtin_ctz(v); }

// A rate-set mask has a byte per group: basic OFDM, basic CCK, other OFDM, other CCK, from the low
// end. This folds the two CCK bytes together, so 0x01000200 gives 0x3 whether a rate is basic or
// not.
ULONG prvCckBits(ULONG rateSetMask) { return ((rateSetMask >> 8) | (rateSetMask >> 24)) & 0xF; }
ULONG prvOfdmBits(ULONG rateSetMask) { return (rateSetMask | (rateSetMask >> 16)) & 0xFF; }

// The group and bit of a supported-rate value (without the basic bit).
bool prvSupportedRateBit(UCHAR rate, bool* cck, ULONG* bit) {
    // The two lists share no value, so the order of the searches does not affect the answer.
    for (ULONG i = 0; i < kCckRates; ++i)
        if (kCckSupported[i] == rate) {
            *cck = true;
            *bit = i;
            return true;
        }
    for (ULONG i = 0; i < kOfdmRates; ++i)
        if (kOfdmSupported[i] == rate) {
            *cck = false;
            *bit = i;
            return true;
        }
    return false;
}

ULONG prvMax(ULONG a, ULONG b) { return a > b ? a : b; }

// Succeeds only if all three values were read. On failure some outputs may already be written, so
// callers must not use them. A shift above 31 is refused because shifting a 32-bit value that far
// is undefined.
bool prvReadBeaconTimeFormat(MIB* mib, ULONG* remMask, ULONG* cntMask, ULONG* shift) {
    MIB_ORD_TBL* table = nullptr;
    if (mib == nullptr || mibGetOrdTbl(mib, &table) != STATUS_SUCCESS || table == nullptr ||
        mibOrdTblGet(table, MIB_ORD_BCN_TIME_REM_MASK, remMask) != STATUS_SUCCESS ||
        mibOrdTblGet(table, MIB_ORD_BCN_TIME_CNT_MASK, cntMask) != STATUS_SUCCESS ||
        mibOrdTblGet(table, MIB_ORD_BCN_TIME_CNT_SHIFT, shift) != STATUS_SUCCESS || *shift > 31) {
        LOG_TRACE();
        return false;
    }
    return true;
}

}  // namespace

// ---- Rate codes ------------------------------------------------------------------------

void utilUCodeRateToIndex(ULONG code, ULONG* index) {
    if (index == nullptr) return;
    // The HT flag decides how the low byte is read: as an MCS number when set, as a legacy code
    // otherwise. HT with MCS 15 becomes index 27.
    if (code & UTIL_RATE_HT) {
        const ULONG mcs = code & 0xFF;
        *index = mcs < kHtMcs ? kFirstHtIndex + mcs : UTIL_INVALID_RATE_INDEX;
        return;
    }
    *index = kLegacy.index[code & 0xFF];
}

// Looks only at the low byte and ignores the HT flag, so the caller has to rule out HT codes
// first, as utilGetRateTableIndexes does.
ULONG utilUCodeRateToLegacyIndex(ULONG code) { return kLegacy.index[code & 0xFF]; }

// A code in neither group counts as OFDM, since only the four CCK codes set the flag.
BOOLEAN utilIsOfdmUCodeRate(ULONG legacyCode) { return kLegacy.cck[legacyCode & 0xFF] ? FALSE : TRUE; }

void utilGetRateMaskBit(ULONG code, UCHAR* isOfdm, UCHAR* bit) {
    if (isOfdm == nullptr || bit == nullptr) return;
    if (code & UTIL_RATE_HT) {
        // The one-byte mask has room for MCS 0 to 7 only; higher MCS numbers yield an empty bit,
        // which callers can tell from a real one.
        const ULONG mcs = code & 0xFF;
        *isOfdm = TRUE;
        *bit = mcs < 8 ? static_cast<UCHAR>(1u << mcs) : 0;
        return;
    }
    *isOfdm = utilIsOfdmUCodeRate(code);
    *bit = kLegacy.bit[code & 0xFF];
}

// Speeds are whole Mbit/s, so the 5.5 Mbit/s CCK code 55 reports 5. A legacy code that is not in
// the lists reports 0.
ULONG utilUCodeRateToMbps(ULONG code) {
    if ((code & UTIL_RATE_HT) && (code & 0xFF) < kHtMcs) return kHtMbps[code & 0xFF];
    return kLegacy.mbps[code & 0xFF];
}

UCHAR UCodeCckMaskOffestToSupportedRate(ULONG bit) {
    // Bits 4 to 7 pass the assertion because a mask byte has eight bits, but no CCK rate lies
    // there and the answer is 0.
    UTIL_ASSERT(bit <= 7);
    return bit < kCckRates ? kCckSupported[bit] : 0;
}

UCHAR UCodeOfdmMaskOffestToSupportedRate(ULONG bit) {
    UTIL_ASSERT(bit <= 7);
    return bit < kOfdmRates ? kOfdmSupported[bit] : 0;
}

namespace {

// Serves both edge lookups. For OFDM mask 0x15 the highest bit is 4, giving code 9, and the lowest
// is 0, giving code 13. When the group has no rate, *code is left as it was.
NTSTATUS prvGroupEdgeCode(UCHAR groupMask, UCHAR ofdm, bool highest, ULONG* code) {
    // CCK has only four codes, so stray upper bits are dropped to keep the index inside kCckCodes;
    // the eight OFDM codes cover the whole byte.
    const ULONG bits = ofdm ? groupMask : groupMask & 0xFu;
    if (code == nullptr || bits == 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const int i = highest ? prvHighestBit(bits) : prvLowestBit(bits);
    *code = ofdm ? kOfdmCodes[i] : kCckCodes[i];
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS utilGetHighestUCodeRate(UCHAR groupMask, UCHAR ofdm, ULONG* code) {
    return prvGroupEdgeCode(groupMask, ofdm, true, code);
}

// Takes the mask as it comes and does not pick out basic rates itself, so the caller must pass the
// basic byte of the group.
NTSTATUS utilGetLowestBasicUCodeRate(UCHAR groupMask, UCHAR ofdm, ULONG* code) {
    return prvGroupEdgeCode(groupMask, ofdm, false, code);
}

NTSTATUS utilFromIntToRate(UCHAR legacyOnly, ULONG mbps, UTIL_RATE_RECORD* out) {
    if (out == nullptr) return STATUS_UNSUCCESSFUL;
    // Speeds are matched exactly, never rounded: 54 gives legacyMask 0x80 and htMask 0x40, while
    // 55 gives 0 for both.
    out->legacyMask = prvFindBit(kLegacyBits, sizeof kLegacyBits / sizeof kLegacyBits[0], mbps);
    // In legacy-only mode htMask is not written, and an unknown speed is an error. Otherwise the
    // call succeeds even if both masks are 0, so the caller has to look at them.
    if (legacyOnly) return out->legacyMask != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    out->htMask = prvFindBit(kHtBits, sizeof kHtBits / sizeof kHtBits[0], mbps);
    return STATUS_SUCCESS;
}

// The id is the rate itself; the list only decides which values are accepted. *id stays unchanged
// for the rest.
NTSTATUS utilGetIdByRate(PVOID, USHORT rate, USHORT* id) {
    if (id == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    for (USHORT r : kRateIds)
        if (r == rate) {
            *id = rate;
            return STATUS_SUCCESS;
        }
    LOG_TRACE();
    return STATUS_NOT_SUPPORTED;
}

ULONG utilGetPhyRateByIndex(ULONG rateIndex, UCHAR is40MHz, UCHAR shortGi) {
    if (rateIndex >= UTIL_NUM_RATE_INDEXES) return 0;
    // Legacy rates have the same figure in the four columns, so width and guard interval matter
    // for HT only. Index 19, which is MCS 7, at 40 MHz with the short interval gives 1500000, or
    // 150 Mbit/s.
    return kPhyRates.rate[rateIndex][(is40MHz ? 2 : 0) + (shortGi ? 1 : 0)];
}

// ---- Rate sets ---------------------------------------------------------------------------

NTSTATUS utilGetRateMaskFromRatesIe(const UCHAR* ie, ULONG* mask, UCHAR* unrecognisedBasic) {
    // Bits are added to *mask and *unrecognisedBasic is set but never cleared, so the caller must
    // initialise both. This lets several rate elements be gathered into one mask. The ie[1] bytes
    // after the header must be readable.
    if (ie == nullptr || mask == nullptr || unrecognisedBasic == nullptr) return STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; i < ie[1]; ++i) {
        const UCHAR v = ie[2 + i];
        const bool basic = (v & UTIL_RATE_BASIC) != 0;
        bool cck = false;
        ULONG bit = 0;
        if (!prvSupportedRateBit(v & 0x7F, &cck, &bit)) {
            // An unknown optional rate can be ignored, but an unknown basic one is reported
            // because basic rates are the ones a station must support.
            if (basic) *unrecognisedBasic = TRUE;
            continue;
        }
        // The byte number follows the mask layout. A basic 11 is CCK bit 2 in byte 1 and adds
        // 0x400; a non-basic 24 is OFDM bit 2 in byte 2 and adds 0x40000.
        const ULONG byte = (cck ? 1 : 0) + (basic ? 0 : 2);
        *mask |= (1u << bit) << (8 * byte);
    }
    return STATUS_SUCCESS;
}

// Fills in the length and the rates but not the element id, which is the caller's job. The buffer
// needs room for the two header bytes and UTIL_MAX_RATES_IN_IE rates.
void utilSupportedRatesToIe(UCHAR* element, ULONG mask, ULONG, UCHAR mix, ULONG* remaining) {
    if (element == nullptr) return;
    ULONG left = mask;
    ULONG n = 0;
    bool cckWritten = false;
    for (ULONG i = 0; i < kCckRates && n < UTIL_MAX_RATES_IN_IE; ++i) {
        const ULONG basic = (1u << i) << 8, other = (1u << i) << 24;
        if ((mask & (basic | other)) == 0) continue;
        // A rate marked both basic and other is written once, as basic, and both of its bits are
        // then cleared from left.
        element[2 + n++] = static_cast<UCHAR>(kCckSupported[i] | ((mask & basic) ? UTIL_RATE_BASIC : 0));
        left &= ~(basic | other);
        cckWritten = true;
    }
    // OFDM rates join a list that already has CCK rates only when mix is set; with no CCK rate
    // written they go in regardless.
    if (mix || !cckWritten) {
        for (ULONG i = 0; i < kOfdmRates && n < UTIL_MAX_RATES_IN_IE; ++i) {
            const ULONG basic = 1u << i, other = (1u << i) << 16;
            if ((mask & (basic | other)) == 0) continue;
            element[2 + n++] =
                static_cast<UCHAR>(kOfdmSupported[i] | ((mask & basic) ? UTIL_RATE_BASIC : 0));
            left &= ~(basic | other);
        }
    }
    element[1] = static_cast<UCHAR>(n);
    // What did not fit, or was held back without mix, is still in left in mask form, so it can be
    // passed in again to build a further element.
    if (remaining != nullptr) *remaining = left;
}

NTSTATUS utilIsRateInMask(ULONG mask, UCHAR membership, ULONG phyKind, UCHAR ofdmToo, UCHAR rate,
                          UCHAR* inMask) {
    // *inMask is only ever set to TRUE, so the caller must start it at FALSE. STATUS_SUCCESS says
    // that the question was processed, not that the rate was found.
    if (inMask == nullptr) return STATUS_UNSUCCESSFUL;
    const UCHAR r = rate & 0x7F;
    // The selector shares the rate list but is not a speed, so it is answered from membership
    // alone and the mask is not consulted.
    if (r == UTIL_HT_MEMBERSHIP_SELECTOR && membership) {
        *inMask = TRUE;
        return STATUS_SUCCESS;
    }
    bool cck = false;
    ULONG bit = 0;
    const bool known = prvSupportedRateBit(r, &cck, &bit);
    bool checkCck, checkOfdm;
    // Kinds 0 and 2 accept CCK rates, and OFDM rates only if ofdmToo is set; kind 1 accepts OFDM
    // alone. Another kind is logged and leaves the answer unchanged.
    if (phyKind == 0 || phyKind == 2) {
        checkCck = true;
        checkOfdm = ofdmToo != 0;
    } else if (phyKind == 1) {
        checkCck = false;
        checkOfdm = true;
    } else {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    if (!known) return STATUS_SUCCESS;
    if ((cck && checkCck && (prvCckBits(mask) & (1u << bit))) ||
        (!cck && checkOfdm && (prvOfdmBits(mask) & (1u << bit))))
        *inMask = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS utilAreRatesCompatible(const UTIL_RATES_COMPATIBILITY* q) {
    if (q == nullptr || q->ratesIe == nullptr || q->compatible == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    *q->compatible = TRUE;
    // Only basic rates can rule a network out, and the first one missing from the mask ends the
    // search. An element with no basic rates is therefore compatible.
    for (ULONG i = 0; i < q->ratesIe[1]; ++i) {
        const UCHAR v = q->ratesIe[2 + i];
        if (!(v & UTIL_RATE_BASIC)) continue;
        // Must be reset for each rate because utilIsRateInMask does not write FALSE; a leftover
        // TRUE would hide a missing rate.
        UCHAR in = FALSE;
        NTSTATUS st = utilIsRateInMask(q->rateSetMask, q->membership, q->phyKind, q->ofdmToo, v, &in);
        if (st != STATUS_SUCCESS) return st;
        if (!in) {
            *q->compatible = FALSE;
            break;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS utilIsMandatoryHtRates(const UCHAR* ie, UCHAR* flag) {
    if (ie == nullptr || flag == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *flag = FALSE;
    // The whole byte is compared, so the selector counts only when its basic bit is set as well.
    for (ULONG i = 0; i < ie[1]; ++i)
        if (ie[2 + i] == (UTIL_RATE_BASIC | UTIL_HT_MEMBERSHIP_SELECTOR)) *flag = TRUE;
    return STATUS_SUCCESS;
}

// The mask belongs to a single group with its first rate at bit 0, so a rate-set mask has to go
// through prvCckBits or prvOfdmBits first. ht takes precedence over ofdm, and an empty group gives
// 0.
ULONG utilGetHighestRateMbps(ULONG mask, UCHAR ofdm, UCHAR ht) {
    if (ht) {
        // Bits above MCS 23 are dropped so that the index stays inside kHtMbps.
        const int m = prvHighestBit(mask & ((1u << kHtMcs) - 1));
        return m < 0 ? 0 : kHtMbps[m];
    }
    if (ofdm) {
        const int i = prvHighestBit(mask & 0xFF);
        return i < 0 ? 0 : kOfdmMbps[i];
    }
    const int i = prvHighestBit(mask & 0xF);
    return i < 0 ? 0 : kCckMbps[i];
}

// A rate is common when both sides have it, basic or not, because the folded group masks are
// compared. Without a common rate the result is 0, with no default as in utilGetMaxRate.
NTSTATUS utilGetMaxCommonRateMbps(ULONG a, ULONG b, ULONG htA, ULONG htB, ULONG* mbps) {
    if (mbps == nullptr) return STATUS_UNSUCCESSFUL;
    *mbps = prvMax(prvMax(utilGetHighestRateMbps(prvCckBits(a) & prvCckBits(b), 0, 0),
                          utilGetHighestRateMbps(prvOfdmBits(a) & prvOfdmBits(b), 1, 0)),
                   utilGetHighestRateMbps(htA & htB, 0, 1));
    return STATUS_SUCCESS;
}

NTSTATUS utilGetMaxRate(ULONG mask, ULONG htMask, ULONG* mbps) {
    if (mbps == nullptr) return STATUS_UNSUCCESSFUL;
    // The groups cannot be compared by bit position, so the best of each is turned into Mbit/s
    // before taking the largest. Empty masks lead to the default of 54.
    const ULONG best = prvMax(prvMax(utilGetHighestRateMbps(prvCckBits(mask), 0, 0),
                                     utilGetHighestRateMbps(prvOfdmBits(mask), 1, 0)),
                              utilGetHighestRateMbps(htMask, 0, 1));
    *mbps = best != 0 ? best : 54;
    return STATUS_SUCCESS;
}

ULONG utilFindHighestBitInBitmap(ULONG map) {
    UTIL_ASSERT(map != 0);
    // The answer stops at 3: map 0x5 gives 2, while 0x8 and 0x80 both give 3.
    if (map & ~7u) return 3;
    const int i = prvHighestBit(map);
    return i < 0 ? 0 : static_cast<ULONG>(i);
}

// mode and secondStream in the record are inputs and must be set before the call; only the array w
// is rewritten.
void utilGetRateTableIndexes(ULONG code, ULONG flags, UTIL_RATE_TABLE_INDEXES* rec) {
    if (rec == nullptr) return;
    ULONG* w = rec->w;  // w[n - 1] holds word wn
    // Words that the chosen path does not use must read 0 rather than keep values from an earlier
    // call.
    std::memset(rec->w, 0, sizeof rec->w);
    const ULONG s = rec->secondStream ? 1 : 0;
    const bool mode1 = rec->mode == 1;
    if (mode1) {
        w[4] = 7;
        w[0] = 5 + s;
    } else {
        w[4] = 178;
        w[7] = 150;
        w[9] = 153;
        w[0] = 8 + s;
    }
    if (!(code & UTIL_RATE_HT)) {
        // The offset is built from the legacy index. Code 5 has index 2, so with flags 0 the
        // offset is 7, and in mode 1 on the first stream w2 is 10 and w3 is 17. The code must be a
        // known one, since the invalid marker would be added like any index.
        const ULONG c = utilUCodeRateToLegacyIndex(code) + 8 * (flags & 1) + 5;
        if (mode1) {
            w[5] = 60;
            w[1] = 10 + 25 * s;
            w[3] = 86 + s;
        } else {
            w[5] = 178;
            w[1] = 98 + 25 * s;
            w[11] = 153 + c;
        }
        w[2] = w[1] + c;
        w[6] = w[5] + c;
        return;
    }
    // Bases by bandwidth and guard interval: {mode 1: w6, w2} / {other: w6, w9, w11, w2}.
    struct Bases {
        ULONG w6m1, w2m1, w6, w9, w11, w2;
    };
    constexpr Bases kBases[4] = {{253, 203, 590, 563, 565, 513},   // 20 MHz
                                 {332, 282, 692, 665, 667, 615},   // short GI
                                 {409, 359, 794, 767, 769, 717},   // 40 MHz
                                 {486, 436, 896, 869, 871, 819}};  // both
    const Bases& b = kBases[((code & UTIL_RATE_HT_40MHZ) ? 2 : 0) +
                            ((code & UTIL_RATE_HT_SHORT_GI) ? 1 : 0)];
    if (mode1) {
        w[5] = b.w6m1;
        w[1] = b.w2m1 + 25 * s;
    } else {
        w[5] = b.w6;
        w[8] = b.w9;
        w[10] = b.w11;
        w[1] = b.w2 + 25 * s;
    }
    // The MCS entries begin one past the base. MCS 3 at 20 MHz in mode 1 on the first stream has
    // w2 at 203 and w3 at 207. The MCS number is not range-checked here.
    const ULONG e = (code & 0xFF) + 1;
    w[2] = w[1] + e;
    w[6] = w[5] + e;
    // Mode 0 alone gets w12 for HT; the others leave it at the 0 set by the memset.
    if (rec->mode == 0) w[11] = w[10] + e;
}

// ---- Bands and PHY types ---------------------------------------------------------------

void utilBandToPhyCodes(ULONG band, ULONG flag, ULONG* a, ULONG* b) {
    // The flag matters only in band 0, and every band other than 0 and 1 shares the last pair.
    // Either output pointer may be null.
    ULONG x, y;
    if (band == 0) {
        x = flag ? 3 : 1;
        y = flag ? 2 : 1;
    } else if (band == 1) {
        x = 2;
        y = 0;
    } else {
        x = 4;
        y = 2;
    }
    if (a != nullptr) *a = x;
    if (b != nullptr) *b = y;
}

void utilMapTypeKindToCode(ULONG type, ULONG kind, UCHAR* code, UTIL_NETWORK_TYPES* d) {
    UCHAR c;
    // The first number is how many of the list entries count; the rest are zero filler. Type 0
    // with kind 2 has two entries, 1 and 3.
    UTIL_NETWORK_TYPES t{};
    if (type == 2) {
        c = kind == 1 ? 5 : 7;
        t = {3, {1, 3, 2}};
    } else if (type == 1) {
        c = 1;
        t = {1, {2, 0, 0}};
    } else if (type == 0 && kind == 0) {
        c = 2;
        t = {1, {1, 0, 0}};
    } else if (type == 0 && kind == 1) {
        c = 4;
        t = {1, {3, 0, 0}};
    } else if (type == 0 && kind == 2) {
        c = 6;
        t = {2, {1, 3, 0}};
    } else {
        // An unknown pair leaves both outputs as they were, so the caller should preset them if it
        // needs to notice this.
        return;
    }
    if (code != nullptr) *code = c;
    if (d != nullptr) *d = t;
}

// ---- Channels ------------------------------------------------------------------------------

ULONG utilChannelToFrequency(ULONG channel) {
    // Results are in kHz: channel 6 gives 2437000. Channel 14 lies off the 5 MHz grid and needs
    // its own line, and 0 means no such channel.
    if (channel >= 1 && channel <= 13) return 2407000 + 5000 * channel;
    if (channel == 14) return 2484000;
    // Channels 183 to 196 count from 4 GHz, so 184 is 4920000, while 34 to 165 count from 5 GHz,
    // so 36 is 5180000.
    if (channel >= 183 && channel <= 196) return 4000000 + 5000 * channel;
    if (channel >= 34 && channel <= 165) return 5000000 + 5000 * channel;
    return 0;
}

ULONG utilFrequencyToChannel(ULONG kHz) {
    // Has to come before the grid formula, which would turn this frequency into 15.
    if (kHz == 2484000) return 14;
    if (kHz < 2484000) return kHz < 2407000 ? 0 : (kHz - 2407000) / 5000;
    // Covers channels 183 to 196. Frequencies between the bands give 0, and ones off the grid
    // round down to the channel below.
    if (kHz >= 4915000 && kHz <= 4980000) return (kHz - 4000000) / 5000;
    if (kHz <= 5000000) return 0;
    return (kHz - 5000000) / 5000;
}

// Everything outside 1 to 14 counts as 5 GHz, channel 0 included, so the channel should be
// validated beforehand.
BOOLEAN utilIs5GHzChannel(ULONG channel) { return channel >= 1 && channel <= 14 ? FALSE : TRUE; }

// ---- Beacon time ---------------------------------------------------------------------------------

ULONG utiluSec2BeaconInterval(ULONG microseconds, ULONG beaconIntervalTu, MIB* mib) {
    ULONG remMask, cntMask, shift;
    if (!prvReadBeaconTimeFormat(mib, &remMask, &cntMask, &shift)) return 0;
    // Beacon intervals are given in time units of 1024 us, so 100 TU is 102400 us.
    const ULONG interval = beaconIntervalTu * 1024;
    if (interval == 0) {
        LOG_TRACE();
        return 0;
    }
    // Packs whole intervals into the count field and the leftover microseconds into the remainder
    // field. With a 102400 us interval, 250000 us is 2 intervals and 45200 us. Bits beyond either
    // mask are cut off.
    return ((microseconds % interval) & remMask) + (((microseconds / interval) << shift) & cntMask);
}

ULONG utilAddBeaconTime(ULONG a, ULONG b, ULONG beaconIntervalTu, MIB* mib) {
    ULONG remMask, cntMask, shift;
    if (!prvReadBeaconTimeFormat(mib, &remMask, &cntMask, &shift)) return 0;
    const ULONG interval = beaconIntervalTu * 1024;
    // The counts are added in place, still shifted, and apart from the remainders, so that a
    // remainder overflow is not mistaken for a count.
    ULONG count = (a & cntMask) + (b & cntMask);
    ULONG rem = (a & remMask) + (b & remMask);
    // Two remainders below the interval need at most one carry. At 102400 us, 60000 + 50000
    // becomes one more interval and 7600 us.
    if (rem >= interval) {
        count += 1u << shift;
        rem -= interval;
    }
    return (count & cntMask) + (rem & remMask);
}

// ---- Numbers ---------------------------------------------------------------------------------------

void utilCalcFragmentation(USHORT length, USHORT* fragmentLength, ULONG* count, USHORT maximum) {
    if (fragmentLength == nullptr || count == nullptr) return;
    if (maximum == 0) {
        *count = 1;
        *fragmentLength = length;
        return;
    }
    // Rounds the count up so that no fragment exceeds the maximum: 3000 bytes at 1400 make 3
    // fragments of 1000. An empty frame still counts as one, which also keeps the division below
    // from dividing by zero.
    const ULONG n = length == 0 ? 1 : (static_cast<ULONG>(length) + maximum - 1) / maximum;
    *count = n;
    *fragmentLength = static_cast<USHORT>(length / n);
}

ULONG utilRandomRange(ULONG low, ULONG high) {
    // The range includes low but not high. Returning early for an empty range also avoids a
    // remainder by zero.
    if (high <= low) return low;
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // The value comes from the tick count, so calls with the same range within one tick return the
    // same number.
    return low + ticks.u.LowPart % (high - low);
}

// n includes the new sample: an average of 10 with n 4 and sample 20 gives (20 + 30) / 4 = 12. The
// product is 32 bits wide, so oldAverage * (n - 1) plus the sample must fit.
ULONG utilRunningAverage(ULONG oldAverage, ULONG n, ULONG sample) {
    if (n == 0) return 0;
    return (sample + oldAverage * (n - 1)) / n;
}
