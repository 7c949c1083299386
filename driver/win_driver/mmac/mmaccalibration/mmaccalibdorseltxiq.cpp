// The Dorsel TX IQ calibration: the chain loop outside the channel loop, one
// tune per channel and chain, a per-chain radio set-up, a gain search of the
// radio gain value 8 code + 2 against a slope of 2000, LO corrections per
// chain, and the 15 result pairs sent in one command.
#include <cstring>

#include "common/utilities/log.h"
#include "mmac/mmaccalibration/mmaccalibfixedpoint.h"
#include "mmac/mmaccalibration/mmaccalibtxiq.h"

namespace {

// Runs the calibration as resumable scripts: calibDorselTxIqTop saves registers, visits every
// chain and channel, sends the results and then restores what was saved. For one channel it tunes,
// writes the mib and radio set-up, lets calibDorselTxIqFindTxGain pick a gain, and hands over to
// calibDorselTxIqChannel. That script refines a second and a first correction value through
// prvDslSearch, which compares magnitudes taken by calibDorselTxIqMeasure. Sub-scripts lose their
// locals when they finish, so they report through the script variables in the context. Saved
// registers and finished results live in the slot data, and the save has to come before the set-up
// writes.
constexpr ULONG kDslChannels = 5, kDslEntries = kDslChannels * TXIQ_CHAINS;
constexpr ULONG kDslMib0 = 25, kDslMib1 = 3, kDslRadio = 34;
#pragma pack(push, 1)
// The first three arrays hold register values in the order of the matching kDslSave tables, so a
// change to a table must keep its count here in step. The results are copied from here into the
// command byte for byte, which is why the layout is packed.
struct DORSEL_TXIQ_DATA {
    ULONG mib0[kDslMib0];
    ULONG mib1[kDslMib1];
    USHORT radio[kDslRadio];
    DORSEL_TXIQ_RESULT results[kDslEntries];
};
#pragma pack(pop)
// The offsets follow from the counts: 25 * 4 + 3 * 4 = 112, then 34 * 2 = 68 more gives 180, and
// 15 result pairs of 4 bytes end at 240.
static_assert(offsetof(DORSEL_TXIQ_DATA, radio) == 112 && offsetof(DORSEL_TXIQ_DATA, results) == 180 &&
              sizeof(DORSEL_TXIQ_DATA) == 240);

constexpr ULONG kDslChannel[kDslChannels] = {48, 112, 132, 153, 7};
constexpr ULONG kDslStartCode[2][TXIQ_CHAINS] = {{10, 10, 10}, {10, 10, 10}};
constexpr ULONG kDslPassCount = 2, kDslStep = 5;
// Bit positions at which a chain's first and second value enter their shared registers, used as
// shift counts by calibDorselTxIqMeasure.
constexpr ULONG kDslFieldFirst[TXIQ_CHAINS] = {0, 9, 18}, kDslFieldSecond[TXIQ_CHAINS] = {0, 10, 20};
constexpr USHORT kDslTxGainRegister[TXIQ_CHAINS] = {442, 654, 655};
constexpr ULONG kDslRoute[TXIQ_CHAINS][3] = {{1, 1, 10}, {2, 2, 20}, {4, 0, 33}};
constexpr ULONG kDslMarkerSetup = 0x191919;
constexpr USHORT kDslModeRegister = 6;
constexpr ULONG kDslModeCalibrating = 2, kDslModeDone = 0;
// The gain search.
constexpr LONG kDslTarget = 2000, kDslTolerance = 100;
// kDslRatioMax bounds the index into TXIQ_LOG1024_TABLE. A code above kDslCodeMax is not clamped
// to 18 but replaced by kDslCodeWrap.
constexpr ULONG kDslRatioMax = 166, kDslLogDivisor = 1024, kDslLogFactor = 5, kDslCodeMax = 18, kDslCodeWrap = 5,
                kDslCodeNegative = 8;
constexpr ULONG kDslGainScale = 8, kDslGainOffset = 2;
constexpr ULONG kDslLoAfterStore = 32;  // gain index 4
// The LO table: 16-bit entries from word 82 of slot 4's data, 90 per chain, 18 per channel.
constexpr ULONG kDslLoFirstWord = 82, kDslLoPerChain = 90, kDslLoPerChannel = 18;
constexpr ULONG kDslLoEntries = TXIQ_CHAINS * kDslLoPerChain;
// The radio set-up tables, entries 0..14.
constexpr ULONG kDslTableEntries = 15, kDslTableIndex = kDslTableEntries - 1;
// The radio set-up reads just the last entry of both tables, index 14, which gives 14 here and 63
// in kDslTableB.
constexpr ULONG kDslTableA[kDslTableEntries] = {0, 6, 0, 2, 14, 0, 6, 0, 2, 14, 0, 6, 0, 2, 14};
constexpr ULONG kDslTableB[kDslTableEntries] = {1, 1, 3, 3, 3, 7, 7, 15, 15, 15, 31, 31, 63, 63, 63};
constexpr USHORT kDslSaveMib0[kDslMib0] = {0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B, 0xD20B, 0x8000,
                                           0xD205, 0xD212, 0xD213, 0xD214, 0xD20C, 0xD215, 0x4304, 0xD208, 0xD21C,
                                           0xD206, 0xD207, 0xD200, 0xD209, 0xD20A, 0x4001, 0xD204};
constexpr USHORT kDslSaveMib1[kDslMib1] = {0, 1, 2};
constexpr USHORT kDslSaveRadio[kDslRadio] = {447, 420, 483, 474, 45,  150, 448, 480, 46,  47,  2,   6,
                                             442, 654, 655, 667, 712, 686, 731, 845, 847, 781, 804, 829,
                                             734, 689, 848, 687, 688, 732, 733, 481, 482, 6};

struct DslWrite {
    USHORT id;
    ULONG value;
    ULONG flagByte;
};
constexpr DslWrite kDslSetupMib[] = {{0, 0, 2},          {1, 0, 2},      {0xD204, 0, 0}, {0xD20D, 1, 0},
                                     {0xD210, 0, 0},     {0xD202, 0x1F6800FF, 0}, {0xD201, 3, 0}, {0xD203, 2, 0},
                                     {0x8000, 3, 0},     {0x4304, 1023, 0}};

enum : ULONG { kCode, kValue, kLow, kHigh, kSlope, kRatio, kK };

DORSEL_TXIQ_DATA* prvDslData(MCALIB_SLOT* slot) { return static_cast<DORSEL_TXIQ_DATA*>(slot->slotData); }
// Code 10 gives 82 and code 18 gives 146. Dividing by 8 gets the code back, since the offset 2 is
// lost in the integer division; calibDorselTxIqApplyLo relies on this.
ULONG prvDslGainValue(ULONG code) { return kDslGainScale * code + kDslGainOffset; }

}  // namespace

// Clears the output before anything else, so an entry outside the table reads as a zero
// correction. The return value is 0 on both paths and does not tell the two cases apart.
ULONG calibDorselTxIqGetLoEntry(MCALIB_SLOT* slot, ULONG channelIndex, ULONG gainIndex, ULONG chain, USHORT* out) {
    *out = 0;
    // Chain 1, channel index 2 and gain index 10 give 90 + 36 + 10 = 136, which is read at byte
    // (82 + 136) * 2 = 436.
    const ULONG entry = kDslLoPerChain * chain + kDslLoPerChannel * channelIndex + gainIndex;
    // The last row's entry past its end lies past the table: no correction.
    if (entry >= kDslLoEntries) return 0;
    // The entry is fetched as bytes and put together low byte first, so the result does not depend
    // on alignment.
    UCHAR b[sizeof(USHORT)];
    calibTxIqLoBytes(slot, (kDslLoFirstWord + entry) * sizeof(USHORT), b, sizeof b);
    *out = static_cast<USHORT>(b[0] | b[1] << 8);
    return 0;
}

// The engine calls this from the top after every yielded operation. A step that has run is skipped
// on the next entry, so values needed later must sit in script variables and not in C++ locals.
ULONG calibDorselTxIqTop(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (!s.ok() || slot->slotData == nullptr) return MCALIB_FAILED;
    // Registered before the first operation is yielded, so that a failure in a later step makes
    // the engine run the restore before it reports the failure.
    if (s.step()) s.ce()->restoreScript = calibDorselTxIqSaveRestore;
    if (s.step()) {
        s.var(kTxIqPassCount) = kDslPassCount;
        s.var(kTxIqStep) = kDslStep;
        return s.run(calibDorselTxIqSaveRestore, CE_MODE_SAVE);
    }
    if (s.step()) s.var(kTxIqChain) = 0;
    if (s.block()) {
        while (s.loop(s.var(kTxIqChain) <= TXIQ_CHAINS - 1)) {
            if (s.step()) s.var(kTxIqChIndex) = 0;
            if (s.block()) {
                while (s.loop(s.var(kTxIqChIndex) <= kDslChannels - 1)) {
                    // Recomputed on every entry, because the C++ local is gone after a yield while
                    // the script variable stays. The modulo keeps it a valid index for the chain
                    // tables.
                    const ULONG chain = s.var(kTxIqChain) % TXIQ_CHAINS;
                    if (s.step()) {
                        s.var(kTxIqChannel) = kDslChannel[s.var(kTxIqChIndex) % kDslChannels];
                        // Channels above 14 count as band 1: 48 gives 1 and 7 gives 0.
                        s.var(kTxIqBand) = s.var(kTxIqChannel) > 14 ? 1 : 0;
                        return s.tune(s.var(kTxIqBand), s.var(kTxIqChannel), 0);
                    }
                    // From here until calibDorselTxIqFindTxGain ends, kTxIqGain holds a gain code,
                    // and both set-up scripts run in that window. Afterwards it holds the register
                    // value, so the code must be loaded anew for the next channel.
                    if (s.step()) s.var(kTxIqGain) = kDslStartCode[s.var(kTxIqBand) ? 1 : 0][chain];
                    if (s.step()) return s.writeRadio(kDslModeRegister, kDslModeCalibrating);
                    if (s.step()) return s.run(calibDorselTxIqSetupMib, chain, s.var(kTxIqChannel), s.var(kTxIqGain));
                    if (s.step()) return s.run(calibDorselTxIqSetupRadio, chain, s.var(kTxIqChannel), s.var(kTxIqGain));
                    // Both correction values go back to their starting points for every channel
                    // and chain, so no search begins from the result of the one before.
                    if (s.step()) {
                        s.svar(kTxIqFirst) = 0;
                        s.svar(kTxIqSecond) = TXIQ_SECOND_START;
                        return s.run(calibDorselTxIqFindTxGain, CE_PARAM_NONE);
                    }
                    if (s.step()) return s.run(calibDorselTxIqChannel, s.var(kTxIqChIndex), chain);
                    // update() has to come before the increment: it closes the iteration and
                    // rewinds the step counter, and with no yield in between the index moves on
                    // exactly once.
                    if (!s.update()) return s.fail();
                    s.var(kTxIqChIndex) += 1;
                }
            }
            if (!s.update()) return s.fail();
            s.var(kTxIqChain) += 1;
        }
    }
    // The results go out after the calibrating mode is switched off, and the saved registers come
    // back last because the loops above overwrite many of them.
    if (s.step()) return s.writeRadio(kDslModeRegister, kDslModeDone);
    if (s.step()) return s.run(calibDorselTxIqInit, CE_PARAM_NONE);
    if (s.step()) return s.run(calibDorselTxIqSaveRestore, CE_MODE_RESTORE);
    return s.end();
}

// One script serves both directions, chosen by parameter 0, which comes from calibDorselTxIqTop
// or, after a failure, from the engine. The id tables and the slot data arrays are walked in
// pairs, so both directions use the same order.
ULONG calibDorselTxIqSaveRestore(MCALIB_SLOT* slot) {
    CeScript s(slot);
    DORSEL_TXIQ_DATA* d = prvDslData(slot);
    if (!s.ok() || d == nullptr) return MCALIB_FAILED;
    const ULONG mode = s.param(0);
    ULONG yielded = 0;
    if (s.step()) {
        // When the helper sets yielded, its return value must go straight back to the engine.
        // Otherwise the script carries on with the next step in the same entry.
        const ULONG r = calibTxIqSaveStep(s, mode, 0, kDslSaveMib0, d->mib0, kDslMib0, TXIQ_FLAGS_PHY, &yielded);
        if (yielded) return r;
    }
    if (s.step()) calibTxIqSavedStep(s, mode, 0);
    if (s.step()) {
        const ULONG r = calibTxIqSaveStep(s, mode, 1, kDslSaveMib1, d->mib1, kDslMib1, TXIQ_FLAGS_ROUTE, &yielded);
        if (yielded) return r;
    }
    if (s.step()) calibTxIqSavedStep(s, mode, 1);
    if (s.step()) {
        const ULONG r = calibTxIqSaveStep(s, mode, CE_RADIO_SAVE_AREA, kDslSaveRadio, d->radio, kDslRadio, 0, &yielded);
        if (yielded) return r;
    }
    if (s.step()) calibTxIqSavedStep(s, mode, CE_RADIO_SAVE_AREA);
    return s.end();
}

ULONG calibDorselTxIqSetupMib(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    const ULONG chain = s.var(kTxIqChain) % TXIQ_CHAINS;
    // Every table row takes up one step. On re-entry the loop walks the rows again, and the one
    // whose position matches the resume point is written, so the row order must not change during
    // a run.
    for (const DslWrite& w : kDslSetupMib)
        if (s.step()) return s.writeMib(w.id, w.value, w.flagByte);
    if (s.step()) return s.writeMib(TXIQ_MIB_ROUTE_A, kDslRoute[chain][0], TXIQ_FLAGS_PHY);
    if (s.step()) return s.writeMib(TXIQ_MIB_ROUTE_B, kDslRoute[chain][1], TXIQ_FLAGS_PHY);
    if (s.step()) return s.writeMib(TXIQ_MIB_ROUTE_C, kDslRoute[chain][2], TXIQ_FLAGS_ROUTE);
    if (s.step()) return s.writeMib(TXIQ_MIB_MARKER, kDslMarkerSetup, TXIQ_FLAGS_PHY);
    return s.end();
}

// Writes the radio registers for one chain, with the gain register taken from the code passed as a
// parameter and the other values fixed or chosen by band.
ULONG calibDorselTxIqSetupRadio(MCALIB_SLOT* slot) {
    enum : ULONG { kChain, kChannel, kGain };
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    const ULONG g = prvDslGainValue(s.param(kGain)) & 0xFFFF;
    // With a = 14 and b = 63, the entries written as 8 * b + 2 come to 506.
    const ULONG a = kDslTableA[kDslTableIndex], b = kDslTableB[kDslTableIndex];
    const bool high = s.param(kChannel) > 14;
    struct Pair {
        USHORT reg;
        ULONG value;
    };
    const Pair chain0[] = {{442, g},   {481, 0},   {482, 68},   {2, 144},  {781, 0},   {804, 129}, {829, 0},
                           {712, 192}, {734, 192}, {667, 192}, {689, 192}, {474, 0},   {686, 1},   {731, 1},
                           {45, 65},   {46, a},    {47, b}};
    const Pair chain1[] = {{687, 0},  {688, 68}, {654, g}, {2, 160},   {845, 1},   {45, 16},
                           {848, a},  {847, 8 * b + 2},   {474, 1},  {686, 0},   {731, 1},
                           {781, 0},  {804, 0},  {829, 129}, {420, 192}, {high ? USHORT{689} : USHORT{667}, 63}};
    const Pair chain2[] = {{732, 0},  {733, 68}, {655, g},   {2, 192},   {845, 8 * b + 2}, {846, a},
                           {45, 16},  {847, 1},  {474, 1},   {686, 1},   {731, 0},         {781, 129},
                           {804, 0},  {829, 0},  {420, 192}, {high ? USHORT{734} : USHORT{712}, 63}};
    const ULONG chain = s.param(kChain) % TXIQ_CHAINS;
    // The branches have different numbers of steps, so the choice must come out the same on every
    // re-entry. It does, because the chain is a parameter of this frame and nothing here changes
    // it.
    if (chain == 0) {
        for (ULONG i = 0; i < sizeof chain0 / sizeof chain0[0]; ++i)
            if (s.step()) return s.writeRadio(chain0[i].reg, chain0[i].value);
        // The two registers swap values with the band: channel 7 writes 63 and then 192, channel
        // 48 writes 192 and then 63.
        if (s.step()) return s.writeRadio(447, high ? 192 : 63);
        if (s.step()) return s.writeRadio(483, high ? 63 : 192);
    } else {
        const Pair* list = chain == 1 ? chain1 : chain2;
        const ULONG n = chain == 1 ? sizeof chain1 / sizeof chain1[0] : sizeof chain2 / sizeof chain2[0];
        for (ULONG i = 0; i < n; ++i)
            if (s.step()) return s.writeRadio(list[i].reg, list[i].value);
    }
    return s.end();
}

// Measures the magnitude at a low and a high level, takes the difference as the slope and derives
// a new gain code from it. A slope of zero, or one of 1900 and more, keeps the starting code.
ULONG calibDorselTxIqFindTxGain(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    const ULONG chain = s.var(kTxIqChain) % TXIQ_CHAINS;
    // These references point into the frame's locals in the context, so what is written through
    // them outlasts a yield.
    LONG& slope = s.slocal(kSlope);
    ULONG& code = s.local(kCode);
    if (s.step()) {
        code = s.var(kTxIqGain);
        s.local(kValue) = prvDslGainValue(code);
    }
    if (s.step()) return s.writeRadio(kDslTxGainRegister[chain], s.local(kValue));
    if (s.step()) return s.writeMib(TXIQ_MIB_LO0 + chain, 0, TXIQ_FLAGS_PHY);
    if (s.step()) return s.run(calibDorselTxIqApplyLo, s.local(kValue));
    if (s.step()) return s.writeMib(TXIQ_MIB_GAIN, TXIQ_LEVEL_LOW, TXIQ_FLAGS_PHY);
    if (s.step()) return s.writeMib(TXIQ_MIB_PHASE, 0, TXIQ_FLAGS_PHY);
    if (s.step()) return s.run(calibDorselTxIqSelectChain, chain, 4, 255);
    if (s.step()) return s.readMib(TXIQ_MIB_READ_I, &s.var(kTxIqMeasI), TXIQ_FLAGS_READ);
    if (s.step()) return s.readMib(TXIQ_MIB_READ_Q, &s.var(kTxIqMeasQ), TXIQ_FLAGS_READ);
    if (s.step()) {
        // Kept in a local before the second reading overwrites kTxIqMeasI and kTxIqMeasQ.
        s.slocal(kLow) = calibTxIqMagnitude(s.var(kTxIqMeasI), s.var(kTxIqMeasQ));
        return s.writeMib(TXIQ_MIB_GAIN, TXIQ_LEVEL_HIGH, TXIQ_FLAGS_PHY);
    }
    if (s.step()) return s.writeMib(TXIQ_MIB_PHASE, 0, TXIQ_FLAGS_PHY);
    if (s.step()) return s.run(calibDorselTxIqSelectChain, chain, 4, 255);
    if (s.step()) return s.readMib(TXIQ_MIB_READ_I, &s.var(kTxIqMeasI), TXIQ_FLAGS_READ);
    if (s.step()) return s.readMib(TXIQ_MIB_READ_Q, &s.var(kTxIqMeasQ), TXIQ_FLAGS_READ);
    if (s.step()) {
        s.slocal(kHigh) = calibTxIqMagnitude(s.var(kTxIqMeasI), s.var(kTxIqMeasQ));
        slope = s.slocal(kHigh) - s.slocal(kLow);
    }
    // step() must stand first in the condition: it has to be counted even when the slope test
    // fails, or the later steps would no longer match the resume point.
    if (s.step() && slope < 0) code = kDslCodeNegative;
    if (s.step() && slope > 0 && slope < kDslTarget - kDslTolerance) {
        // A slope of 500 gives ratio 4. A slope of 11 gives 181, which is cut to 166.
        ULONG ratio = static_cast<ULONG>(kDslTarget / slope);
        if (ratio >= kDslRatioMax + 1) {
            LOG_TRACE();
            ratio = kDslRatioMax;
        }
        s.local(kRatio) = ratio;
        // A table entry of 2048 would give 2048 * 5 / 1024 = 10. Added to the starting code 10
        // that makes 20, which is above 18 and so becomes 5.
        s.local(kK) = static_cast<ULONG>(TXIQ_LOG1024_TABLE[ratio]) * kDslLogFactor / kDslLogDivisor;
        code = s.var(kTxIqGain) + s.local(kK);
        if (code > kDslCodeMax) code = kDslCodeWrap;
    }
    if (s.step()) s.local(kValue) = prvDslGainValue(code);
    if (s.step()) return s.writeRadio(kDslTxGainRegister[chain], s.local(kValue));
    // The variable changes from code to register value here. Running this script twice without
    // reloading the code would scale the gain twice.
    if (s.step()) s.var(kTxIqGain) = s.local(kValue);
    return s.end();
}

// Searches the second value once, then the first value kTxIqPassCount times, each pass starting
// from the result of the one before. The chain and channel come from script variables, not from
// the parameters passed in.
ULONG calibDorselTxIqChannel(MCALIB_SLOT* slot) {
    CeScript s(slot);
    DORSEL_TXIQ_DATA* d = prvDslData(slot);
    if (!s.ok() || d == nullptr) return MCALIB_FAILED;
    if (s.step()) return s.run(calibDorselTxIqSearchSecond, s.var(kTxIqChain));
    if (s.step()) s.var(kTxIqPass) = 0;
    if (s.block()) {
        while (s.loop(s.var(kTxIqPass) < s.var(kTxIqPassCount))) {
            if (s.step()) return s.run(calibDorselTxIqSearchFirst, CE_PARAM_NONE);
            if (!s.update()) return s.fail();
            s.var(kTxIqPass) += 1;
        }
    }
    if (s.step()) {
        // Results are grouped by channel and then by chain, although the chain loop is the outer
        // one: channel index 2 and chain 1 go to entry 7.
        const ULONG e = (s.var(kTxIqChIndex) % kDslChannels) * TXIQ_CHAINS + s.var(kTxIqChain) % TXIQ_CHAINS;
        d->results[e] = {calibTxIqStoreValue(s.svar(kTxIqFirst)), calibTxIqStoreValue(s.svar(kTxIqSecond))};
        return s.run(calibDorselTxIqApplyLo, kDslLoAfterStore);
    }
    return s.end();
}

namespace {
// Measures on both sides of the current value, in two modes each, and lets calibTxIqInterpolate
// turn the four magnitudes into the new value. The other value is held still meanwhile.
ULONG prvDslSearch(MCALIB_SLOT* slot, bool first) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    const LONG x = s.svar(kTxIqFirst), y = s.svar(kTxIqSecond), h = s.svar(kTxIqStep);
    const ULONG modeA = first ? 1 : 3, modeB = first ? 2 : 4, level = first ? 0 : 255;
    // These are recomputed on every entry and stay the same, because the value being searched is
    // not written until the last step. With x = 0 and h = 5 the first search measures at 5 and -5.
    const LONG xp = first ? x + h : x, xm = first ? x - h : x, yp = first ? y : y + h, ym = first ? y : y - h;
    if (s.step()) return s.run(calibDorselTxIqMeasure, xp, yp, modeA, level);
    if (s.step()) {
        // Every measurement overwrites kTxIqMagnitude, so it is put away before the next one is
        // started.
        s.svar(kTxIqPlusA) = s.svar(kTxIqMagnitude);
        return s.run(calibDorselTxIqMeasure, xp, yp, modeB, level);
    }
    if (s.step()) {
        s.svar(kTxIqPlusB) = s.svar(kTxIqMagnitude);
        return s.run(calibDorselTxIqMeasure, xm, ym, modeA, level);
    }
    if (s.step()) {
        s.svar(kTxIqMinusA) = s.svar(kTxIqMagnitude);
        return s.run(calibDorselTxIqMeasure, xm, ym, modeB, level);
    }
    if (s.step()) {
        s.svar(kTxIqMinusB) = s.svar(kTxIqMagnitude);
        LONG& value = first ? s.svar(kTxIqFirst) : s.svar(kTxIqSecond);
        value = calibTxIqInterpolate(h, s.svar(kTxIqPlusA), s.svar(kTxIqPlusB), s.svar(kTxIqMinusA),
                                     s.svar(kTxIqMinusB), first ? x : y);
    }
    return s.end();
}
}  // namespace

ULONG calibDorselTxIqSearchFirst(MCALIB_SLOT* slot) { return prvDslSearch(slot, true); }
ULONG calibDorselTxIqSearchSecond(MCALIB_SLOT* slot) { return prvDslSearch(slot, false); }

// Sets both correction values and the LO corrections, selects the chain and mode, and then reads
// the pair. The magnitude is left in kTxIqMagnitude, since the caller cannot see this frame's
// locals.
ULONG calibDorselTxIqMeasure(MCALIB_SLOT* slot) {
    enum : ULONG { kFirst, kSecond, kMode, kLevel };
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    const ULONG chain = s.var(kTxIqChain) % TXIQ_CHAINS;
    // For chain 2 a first value of 5 is written as 5 << 18. The write sets the whole register, so
    // the other chains' fields do not keep their previous contents.
    if (s.step()) return s.writeMib(TXIQ_MIB_PHASE, s.param(kFirst) << kDslFieldFirst[chain], TXIQ_FLAGS_PHY);
    if (s.step()) return s.writeMib(TXIQ_MIB_GAIN, s.param(kSecond) << kDslFieldSecond[chain], TXIQ_FLAGS_PHY);
    if (s.step()) return s.run(calibDorselTxIqApplyLo, s.var(kTxIqGain));
    if (s.step()) return s.run(calibDorselTxIqSelectChain, chain, s.param(kMode), s.param(kLevel));
    if (s.step()) return s.readMib(TXIQ_MIB_READ_I, &s.var(kTxIqMeasI), TXIQ_FLAGS_READ);
    if (s.step()) return s.readMib(TXIQ_MIB_READ_Q, &s.var(kTxIqMeasQ), TXIQ_FLAGS_READ);
    if (s.step()) s.svar(kTxIqMagnitude) = calibTxIqMagnitude(s.var(kTxIqMeasI), s.var(kTxIqMeasQ));
    return s.end();
}

ULONG calibDorselTxIqSelectChain(MCALIB_SLOT* slot) {
    enum : ULONG { kChain, kMode, kLevel };
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    const ULONG chain = s.param(kChain) % TXIQ_CHAINS;
    if (s.step()) return s.writeMib(TXIQ_MIB_ROUTE_A, kDslRoute[chain][0], TXIQ_FLAGS_PHY);
    if (s.step()) return s.writeMib(TXIQ_MIB_ROUTE_B, kDslRoute[chain][1], TXIQ_FLAGS_PHY);
    if (s.step()) return s.writeMib(TXIQ_MIB_ROUTE_C, kDslRoute[chain][2], TXIQ_FLAGS_ROUTE);
    if (s.step()) return s.writeMib(TXIQ_MIB_LEVEL, s.param(kLevel), TXIQ_FLAGS_PHY);
    // Mode 1 is written as 3 and mode 4 as 9, so bit 0 is set for every mode. It is written last,
    // after the routes and the level.
    if (s.step()) return s.writeMib(TXIQ_MIB_MODE, 2 * s.param(kMode) + 1, TXIQ_FLAGS_PHY);
    return s.end();
}

// Takes a gain register value, not a code, and writes the corrections of all chains, whichever one
// is being calibrated.
ULONG calibDorselTxIqApplyLo(MCALIB_SLOT* slot) {
    enum : ULONG { kGainIndex, kChainK };
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    if (s.step()) {
        // The register value 82 gives index 10, and the fixed value 32 used after a result is
        // stored gives index 4.
        s.local(kGainIndex) = s.param(0) / kDslGainScale;
        s.local(kChainK) = 0;
    }
    if (s.block()) {
        while (s.loop(s.local(kChainK) <= TXIQ_CHAINS - 1)) {
            if (s.step()) {
                USHORT e = 0;
                const ULONG k = s.local(kChainK);
                calibDorselTxIqGetLoEntry(slot, s.var(kTxIqChIndex) % kDslChannels, s.local(kGainIndex), k, &e);
                // The low byte is i and the high byte q, both signed: 0xFE05 gives 5 and -2. The
                // field builder masks off the extended sign bits.
                const auto i = static_cast<ULONG>(mcalibSignExtendValue(e & 0xFF, 7));
                const auto q = static_cast<ULONG>(mcalibSignExtendValue(e >> 8, 7));
                return s.writeMib(TXIQ_MIB_LO0 + k,
                                  mmacCeBuild2FieldValue(i, 0, TXIQ_LO_PAIR_FIELD_HI, q, TXIQ_LO_Q_LO, TXIQ_LO_Q_HI),
                                  TXIQ_FLAGS_PHY);
            }
            if (!s.update()) return s.fail();
            s.local(kChainK) += 1;
        }
    }
    return s.end();
}

// Builds the command in the context's scratch area, because the descriptor just points at the
// payload and is used after this function has returned. The flow stays null here and is filled in
// by mmacCePlatSendHc.
void calibDorselTxIqBuildResultCmd(MCALIB_SLOT* slot) {
    CE_CONTEXT* ce = mmacCeContextOf(slot);
    const DORSEL_TXIQ_DATA* d = prvDslData(slot);
    if (ce == nullptr || d == nullptr) return;
    const UCHAR header[CALIB_TXIQ_HEADER_BYTES] = {CALIB_TYPE_TX_IQ, 0, 1, 1};
    std::memcpy(ce->scratch, header, sizeof header);
    std::memcpy(ce->scratch + CALIB_TXIQ_HEADER_BYTES, d->results, sizeof d->results);
    ce->hcDescriptor = HOST_CMD{HC_CALIBRATION, CALIB_TXIQ_HEADER_BYTES + sizeof d->results, ce->scratch, 0, nullptr};
}

ULONG calibDorselTxIqInit(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (!s.ok() || slot->slotData == nullptr) return MCALIB_FAILED;
    // Building and sending share one step, so a re-entry after the answer does not build the
    // command again.
    if (s.step()) {
        calibDorselTxIqBuildResultCmd(slot);
        return s.sendHc();
    }
    return s.end();
}
