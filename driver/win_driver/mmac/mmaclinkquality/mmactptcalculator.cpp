// The per-peer throughput calculator of the host-driven rate scaling: twelve
// success-ratio windows, the ladders that give each rate's neighbours, the
// decision table and the walk of a completion's retry chain.
#include "mmac/mmaclinkquality/mmactptcalculator.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"

namespace {
constexpr UCHAR N = TPT_RATE_NONE;
}  // namespace

const UCHAR TPT_RATE_CODES[TPT_RATES] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};

const RATE_LADDER TPT_LADDERS_TABLE[TPT_LADDERS] = {
    // Mixed: 1, 2, 5.5, 6, 9, 11, 12, 18, 24, 36, 48, 54 Mbit/s.
    {{10, 0, 11, 2, 3, 4, 5, 6, N, 8, 9, 1}, {1, 11, 3, 4, 5, 6, 7, N, 9, 10, 0, 2}},
    // OFDM only.
    {{N, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, N, 0, 0, 0, 0}},
    // CCK only.
    {{10, 10, 11, 11, 11, 11, 11, 11, N, 8, 9, 10}, {8, 8, 8, 8, 8, 8, 8, 8, 9, 10, 11, N}},
};

const UCHAR TPT_LADDER_FALLBACKS[TPT_LADDERS][TPT_RATES] = {
    {9, 0, 1, 2, 3, 4, 5, 6, 8, 8, 9, 10},
    {0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0},
    {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 10},
};

namespace {

constexpr UCHAR kTpt24[TPT_RATES] = {40, 57, 72, 98, 121, 154, 177, 186, 7, 13, 35, 58};
constexpr UCHAR kTpt5[TPT_RATES] = {40, 57, 72, 98, 121, 154, 177, 186, 0, 0, 0, 0};
constexpr ULONG kFullPercent = 100;
constexpr ULONG kFailureSample = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
constexpr ULONG kOfdmBits = 8;

bool cck(UCHAR rate) { return rate >= TPT_FIRST_CCK && rate < TPT_RATES; }

UCHAR maskBit(UCHAR rate) { return static_cast<UCHAR>(1u << (cck(rate) ? rate - TPT_FIRST_CCK : rate)); }

UCHAR ofdmMask(const TPT_RATE_SETS& s) { return static_cast<UCHAR>(s.sup[0] | s.sup[2]); }
UCHAR cckMask(const TPT_RATE_SETS& s) { return static_cast<UCHAR>(s.sup[1] | s.sup[3]); }

bool supported(const TPT_MGR_CONTEXT* m, UCHAR rate) {
    if (rate >= TPT_RATES) return false;
    return ((cck(rate) ? cckMask(m->last) : ofdmMask(m->last)) & maskBit(rate)) != 0;
}

SLIDING_WINDOW_LIMITS limitsOf(const TPT_MGR_CONTEXT* m) { return {m->srMinFail, m->srMinPass}; }

ULONG expectedOf(const TPT_CALCULATOR* calc, UCHAR rate) {
    return calc->expectedTpt != nullptr && rate < TPT_RATES ? calc->expectedTpt[rate] : 0;
}

LONG estimateOf(const TPT_CALCULATOR* calc, UCHAR rate) {
    return rate < TPT_RATES ? calc->windows[rate].throughput : 0;
}

}  // namespace

// ---- Construction --------------------------------------------------------------------------

NTSTATUS mTptCalcAlloc(TPT_MGR_CONTEXT* m, TPT_CALCULATOR** out) {
    if (m == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    *out = nullptr;
    TPT_CALCULATOR* calc = nullptr;
    OS_MEM_ALLOC(&calc, sizeof(TPT_CALCULATOR), 0, TPT_CALCULATOR_TAG);
    if (calc == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(calc, 0, sizeof *calc);
    for (ULONG i = 0; i < TPT_RATES; ++i) {
        const NTSTATUS s = slidingWindowInit(&calc->windows[i], m->windowSize);
        if (s != STATUS_SUCCESS) {
            for (ULONG j = 0; j < i; ++j) slidingWindowDestruct(&calc->windows[j]);
            OS_MEM_FREE(calc, sizeof(TPT_CALCULATOR), 0);
            return s;
        }
    }
    calc->mode = TPT_MODE_NONE;
    calc->currentRate = TPT_RATE_NONE;
    *out = calc;
    return STATUS_SUCCESS;
}

void mTptCalcDestruct(TPT_CALCULATOR* calc) {
    if (calc == nullptr) return;
    for (SLIDING_WINDOW& w : calc->windows) slidingWindowDestruct(&w);
    OS_MEM_FREE(calc, sizeof(TPT_CALCULATOR), 0);
}

// The station field: a reference to the calculator, none until one is made.
void mTptCalcFldConstructor(PVOID field, PVOID) {
    if (field != nullptr) *static_cast<TPT_CALCULATOR**>(field) = nullptr;
}

void mTptCalcFldDestructor(PVOID field, PVOID) {
    if (field == nullptr) return;
    auto** calc = static_cast<TPT_CALCULATOR**>(field);
    mTptCalcDestruct(*calc);
    *calc = nullptr;
}

// ---- Rates ---------------------------------------------------------------------------------

ULONG tptCalcBuildRateWord(UCHAR mode, UCHAR rateIndex) {
    if (rateIndex >= TPT_RATES) return 0;
    ULONG word = TPT_RATE_CODES[rateIndex];
    if (cck(rateIndex)) word |= TPT_RATE_WORD_CCK;
    word |= (mode != TPT_MODE_NONE && (mode & TPT_MODE_ANT_B)) ? TPT_RATE_WORD_ANT_B : TPT_RATE_WORD_ANT_A;
    return word;
}

NTSTATUS mTptCalcFromMcsToTable(const TPT_MGR_CONTEXT* m, ULONG rateWord, UCHAR* rateIndex, UCHAR* mode) {
    if (m == nullptr || rateIndex == nullptr || mode == nullptr) return STATUS_UNSUCCESSFUL;
    constexpr ULONG kHtCode0 = 0x20;
    const ULONG code = rateWord & 0xFF;
    const ULONG index = code == kHtCode0 ? 0 : utilUCodeRateToLegacyIndex(code);
    if (index >= TPT_RATES) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    *rateIndex = static_cast<UCHAR>(index);
    const bool a = (rateWord & TPT_RATE_WORD_ANT_A) != 0, b = (rateWord & TPT_RATE_WORD_ANT_B) != 0;
    *mode = a != b ? static_cast<UCHAR>((m->band5GHz ? TPT_MODE_5GHZ : 0) | (b ? TPT_MODE_ANT_B : 0))
                   : TPT_MODE_NONE;
    return STATUS_SUCCESS;
}

void tptCalcGetNeighbourRates(const TPT_MGR_CONTEXT* m, UCHAR rateIndex, UCHAR* lower, UCHAR* higher) {
    *lower = *higher = TPT_RATE_NONE;
    if (rateIndex >= TPT_RATES) return;
    if (m->band5GHz) {
        // By the OFDM mask's order; a CCK index sits below every OFDM rate.
        const UCHAR mask = ofdmMask(m->last);
        if (!cck(rateIndex))
            for (LONG b = static_cast<LONG>(rateIndex) - 1; b >= 0; --b)
                if (mask & (1u << b)) {
                    *lower = static_cast<UCHAR>(b);
                    break;
                }
        for (ULONG b = cck(rateIndex) ? 0 : rateIndex + 1u; b < kOfdmBits; ++b)
            if (mask & (1u << b)) {
                *higher = static_cast<UCHAR>(b);
                break;
            }
        return;
    }
    if (m->downLadder == nullptr || m->upLadder == nullptr) return;
    const UCHAR* halves[2] = {m->downLadder, m->upLadder};
    UCHAR* outs[2] = {lower, higher};
    for (ULONG h = 0; h < 2; ++h) {
        UCHAR r = rateIndex;
        // A ladder visits each rate at most once on its way.
        for (ULONG step = 0; step < TPT_RATES; ++step) {
            r = halves[h][r];
            if (r >= TPT_RATES) break;
            if (supported(m, r)) {
                *outs[h] = r;
                break;
            }
        }
    }
}

bool tptCalcIsRateUsable(const TPT_MGR_CONTEXT* m, UCHAR mode, UCHAR rateIndex, bool* noAntenna,
                         bool* antennaRefused) {
    if (noAntenna != nullptr) *noAntenna = false;
    if (antennaRefused != nullptr) *antennaRefused = false;
    const ULONG valid = m->validAntennas & m->antennaLimit;
    if ((valid & (TPT_ANT_A | TPT_ANT_B)) == 0) {
        if (noAntenna != nullptr) *noAntenna = true;
        return false;
    }
    const ULONG antenna = (mode & TPT_MODE_ANT_B) ? TPT_ANT_B : TPT_ANT_A;
    if ((valid & antenna) == 0) {
        if (antennaRefused != nullptr) *antennaRefused = true;
        return false;
    }
    return supported(m, rateIndex);
}

NTSTATUS tptCalcClearWindows(TPT_CALCULATOR* calc) {
    if (calc == nullptr) return STATUS_UNSUCCESSFUL;
    for (SLIDING_WINDOW& w : calc->windows) slidingWindowClear(&w);
    return STATUS_SUCCESS;
}

// ---- Deciding ------------------------------------------------------------------------------

// Rows: the lower rate's estimate (-1, above tpt, not above); columns: the
// upper rate's. A neighbour known to be better is moved to; one known to be
// no better is never moved to; an upper rate without an estimate (never
// sent, or aged out) is tried unless the lower one is known to be better,
// else the rate never climbs again once the channel allows it (the move
// still needs srAllowIncrease). Without a known-better upper rate a lower
// one without an estimate is left to the retry chain, which fills its
// window whenever the current rate fails.
ULONG tptCalcDecide(LONG tpt, LONG tptUpper, LONG tptLower) {
    if (tpt == 0) return TPT_DECIDE_DOWN;
    static constexpr UCHAR kTable[3][3] = {
        {TPT_DECIDE_UP, TPT_DECIDE_UP, TPT_DECIDE_STAY},
        {TPT_DECIDE_DOWN, TPT_DECIDE_UP, TPT_DECIDE_DOWN},
        {TPT_DECIDE_UP, TPT_DECIDE_UP, TPT_DECIDE_STAY},
    };
    const ULONG row = tptLower == SLIDING_WINDOW_NONE ? 0 : tptLower > tpt ? 1 : 2;
    const ULONG column = tptUpper == SLIDING_WINDOW_NONE ? 0 : tptUpper > tpt ? 1 : 2;
    return kTable[row][column];
}

NTSTATUS tptCalcSelectRate(const TPT_MGR_CONTEXT* m, TPT_CALCULATOR* calc) {
    if (m == nullptr || calc == nullptr || calc->currentRate >= TPT_RATES) return STATUS_UNSUCCESSFUL;
    const SLIDING_WINDOW& w = calc->windows[calc->currentRate];
    const ULONG samples = slidingWindowGetCount(&w);
    const ULONG failures = samples - w.successCount;
    if (failures < m->srMinFail && w.successCount < m->srMinPass) return STATUS_SUCCESS;
    UCHAR lower = TPT_RATE_NONE, upper = TPT_RATE_NONE;
    tptCalcGetNeighbourRates(m, calc->currentRate, &lower, &upper);
    // A neighbour's samples older than the flush age are aged out here, as
    // the daemon would: it runs only every 1500 frames or so (5 s at 300
    // frames a second), and a stale failure would hold the rate down that long.
    const UCHAR neighbours[2] = {lower, upper};
    for (UCHAR r : neighbours) {
        if (r >= TPT_RATES || slidingWindowGetCount(&calc->windows[r]) == 0) continue;
        ULONG age = 0;
        if (slidingWindowGetTimeSinceLastSample(&calc->windows[r], &age) == STATUS_SUCCESS && age > m->flushAgeUs)
            slidingWindowClear(&calc->windows[r]);
    }
    const LONG tptLower = estimateOf(calc, lower), tptUpper = estimateOf(calc, upper);
    const LONG tpt = w.throughput;
    const LONG ratio = w.ratio;
    ULONG d = TPT_DECIDE_DOWN;
    if (ratio > static_cast<LONG>(m->srForceDecrease) || lower == TPT_RATE_NONE) d = tptCalcDecide(tpt, tptUpper, tptLower);
    if (d == TPT_DECIDE_DOWN) {
        const bool stands = lower != TPT_RATE_NONE &&
                            tpt <= static_cast<LONG>(expectedOf(calc, lower) * kFullPercent) &&
                            ratio <= static_cast<LONG>(m->srNoDecrease);
        if (!stands) d = TPT_DECIDE_STAY;
    } else if (d == TPT_DECIDE_UP) {
        if (ratio < static_cast<LONG>(m->srAllowIncrease)) d = TPT_DECIDE_STAY;
    }
    if (d == TPT_DECIDE_UP && upper != TPT_RATE_NONE) calc->currentRate = upper;
    if (d == TPT_DECIDE_DOWN) calc->currentRate = lower;
    return STATUS_SUCCESS;
}

// ---- Completions and ageing ----------------------------------------------------------------

void mTptCalcTxComplete(const TPT_MGR_CONTEXT* m, TPT_CALCULATOR* calc, const RATE_SCALING_TABLE* table,
                        UCHAR rateIndex, ULONG attempts, ULONG value, UCHAR* finalRate) {
    const SLIDING_WINDOW_LIMITS limits = limitsOf(m);
    UCHAR rate = rateIndex;
    UCHAR last = rateIndex;
    // Entries without tries pass on to their fallback; a cycle of them ends the walk.
    auto skip = [&](UCHAR r) {
        for (ULONG i = 0; i < TPT_RATES && r < TPT_RATES && table->entry[r].tries == 0; ++i) r = table->entry[r].fallback;
        return r < TPT_RATES && table->entry[r].tries != 0 ? r : TPT_RATE_NONE;
    };
    rate = table != nullptr ? skip(rate) : TPT_RATE_NONE;
    if (rate != TPT_RATE_NONE) last = rate;
    // Every pass spends at least one attempt, so the walk ends within them.
    while (rate != TPT_RATE_NONE && attempts >= 2) {
        const RATE_SCALING_ENTRY& e = table->entry[rate];
        const ULONG n = attempts - 1 < e.tries ? attempts - 1 : e.tries;
        slidingWindowCollectMultipleData(&limits, &calc->windows[rate], expectedOf(calc, rate), kFailureSample, n);
        attempts -= n;
        const UCHAR next = skip(e.fallback);
        last = n < e.tries || next == TPT_RATE_NONE ? rate : next;
        rate = next;
    }
    if (last < TPT_RATES) slidingWindowCollectData(&limits, &calc->windows[last], expectedOf(calc, last), value);
    if (finalRate != nullptr) *finalRate = last;
}

NTSTATUS mTptCalcFlushOldSamples(const TPT_MGR_CONTEXT* m, TPT_CALCULATOR* calc) {
    if (m == nullptr || calc == nullptr) return STATUS_UNSUCCESSFUL;
    for (SLIDING_WINDOW& w : calc->windows) {
        if (slidingWindowGetCount(&w) == 0) continue;
        ULONG age = 0;
        if (slidingWindowGetTimeSinceLastSample(&w, &age) == STATUS_SUCCESS && age > m->flushAgeUs)
            slidingWindowClear(&w);
    }
    return STATUS_SUCCESS;
}

ULONG tptCalcGetRateAirTime(ULONG bytes, UCHAR rateIndex) {
    if (rateIndex >= TPT_RATES) return 0;
    ULONG us = 0;
    if (mTxUtilCalcPayloadDuration(bytes, TPT_RATE_CODES[rateIndex], cck(rateIndex) ? 0 : 1, &us) != STATUS_SUCCESS)
        return 0;
    return us;
}

// ---- The band rows ---------------------------------------------------------------------------

const UCHAR* tptCalcExpectedRow(UCHAR mode) { return (mode & TPT_MODE_5GHZ) ? kTpt5 : kTpt24; }
