// The LO leakage calibration of the Velnor, Lynt and Feravo radios: per
// chain and calibration channel three iterations of three measurements of
// the carrier around a centre, each solved for the setting at which both
// readings vanish; the last iteration's fine correction scaled from the
// gain step in use to each of the 12 steps, kept in the slot as signed
// bytes and sent to the firmware; every changed word and register saved
// before and put back after.
#include <cstring>

#include "common/utilities/log.h"
#include "mmac/mmaccalibration/mmaccalibfixedpoint.h"
#include "mmac/mmaccalibration/mmaccalibscripts.h"
#include "mmac/mmaccalibration/mmaccalibtxiq.h"

namespace {

// Finds, for each chain and operating point, the pair of settings that cancels the carrier, and
// fills a byte table for the firmware. Top saves the registers, runs Iterate, sends the table and
// restores. Iterate programs a point and runs Single three times; Single runs Measure at three
// positions, and CalcC_D turns the six readings into a zero point. Results travel upwards through
// scriptVars, first vI and vQ, then vC and vD, so each caller must copy them before its next run
// overwrites them. A LO_VARIANT carries what differs between the three radios.
constexpr ULONG kLoChannels = 7, kLoSteps = 12, kLoChains = 3, kLoPowerSteps = 4;
constexpr USHORT kLoChainWord[kLoChains] = {0xD208, 0xD209, 0xD20A};
constexpr USHORT kLoGainRegister[kLoChains] = {0x06, 0x08, 0x09};
constexpr ULONG kLoPartner[kLoChains] = {1, 2, 0};
constexpr ULONG kLoChannelList[kLoChannels] = {56, 104, 116, 128, 140, 157, 7};
constexpr ULONG kLoFeravoChannel = 7;
// One factor per gain step, each about 1.26 times the one before. Only ratios between two entries
// matter: the fine correction is multiplied by the factor of the step it was measured at and
// divided by that of the target step.
constexpr LONG kLoScale[kLoSteps] = {223, 281, 354, 446, 562, 707, 891, 1122, 1412, 1778, 2238, 2818};
constexpr ULONG kLoFineMask = 0xF;
constexpr ULONG kLoReadSign = 23, kLoReadMask = 0xFFFFFF;
constexpr LONG kLoReadGain = 256, kLoReadDivisor = 8040, kLoThousand = 1000;
constexpr USHORT kLoMibMeasure = 0xD200, kLoMibAttenuation = 0xD20B, kLoMibReadI = 0xD220, kLoMibReadQ = 0xD221;
constexpr ULONG kLoFlagsPhy = 0, kLoFlagsRoute = 2, kLoFlagsRead = 4;
constexpr ULONG kLoAttenuationIter2 = 0x101010;
constexpr ULONG kLoBit7 = 0x80, kLoBelowBit7 = 0x7F;
constexpr ULONG kLoResultHeader = 4;

// List M (Velnor order; Lynt and Feravo add 0xD270 = 0) and its set-up values.
constexpr ULONG kLoMibCount = 21, kLoMibVelnor = 20;
// Positions in kLoMibIds and kLoMibValues, not register numbers. Both arrays are parallel, so
// moving an entry means moving it in both and adjusting these.
enum : ULONG { kMD211 = 1, kMD210 = 2, kMD20B = 7, kMD208 = 14, kMD21C = 17 };
constexpr USHORT kLoMibIds[kLoMibCount] = {0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B,
                                           0xD20B, 0x8000, 0xD205, 0xD212, 0xD213, 0xD214, 0x4304,
                                           0xD208, 0xD209, 0xD20A, 0xD21C, 0xD206, 0xD207, 0xD270};
constexpr ULONG kLoMibValues[kLoMibCount] = {1, 7, 7, 0x1F6800FF, 3, 4, 3, 0x202020, 3, 0, 0,
                                             0, 0, 0x3FF, 0x140A, 0x140A, 0x140A, 0, 0, 0xFF3FCFF, 0};
constexpr ULONG kLoB = 3;
constexpr USHORT kLoBIds[kLoB] = {0, 1, 2};
constexpr ULONG kLoBValues[kLoB] = {0, 0, 0x0A};
constexpr ULONG kLoRadioCount = 18;
// Positions in the radio arrays: 14 to 16 are registers 0x0A to 0x0C and 17 is 0x05, whose value 0
// is replaced by the chain mask before the write.
enum : ULONG { kR0A = 14, kR05 = 17 };
constexpr USHORT kLoRadioIds[kLoRadioCount] = {0xB5, 0x11A, 0x181, 0x04, 0x0F, 0x83, 0xE8, 0x14E, 0x92,
                                               0xF7, 0x15D, 0x06, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x05};
constexpr USHORT kLoRadioValues[kLoRadioCount] = {0, 0, 0, 0x2C, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0};
constexpr USHORT kLoChainMaskBase = 0x48;
constexpr USHORT kLoBand24Registers[3] = {0x83, 0xE8, 0x14E}, kLoBand5Registers[3] = {0x92, 0xF7, 0x15D};

// The slot data area: list M (the Lynt's 21st word after the table), list
// B, list R, the measure command, the table.
constexpr ULONG kLoAtB = 80, kLoAtRadio = 92, kLoAtMeasure = 128, kLoAtTable = CALIB_LO_TABLE_AT,
                kLoLyntTail = kLoAtTable + CALIB_LO_TABLE_BYTES;
// Feravo keeps its 21 words together, so every later offset lies 4 bytes higher than for the other
// two. The Lynt's extra word goes behind the table instead, which lets Lynt share the Velnor
// offsets and scripts.
constexpr ULONG kLoFeravoAtB = 84, kLoFeravoAtRadio = 96, kLoFeravoAtTable = CALIB_LO_FERAVO_TABLE_AT;
static_assert(kLoAtRadio + 2 * 18 + 12 == kLoAtTable && kLoFeravoAtRadio + 2 * 18 + 12 == kLoFeravoAtTable);
static_assert(kLoLyntTail + 4 <= MCALIB_SLOT_DATA_BYTES);
constexpr ULONG kLoMeasureBytes = 12;

// The shared words (scriptVars).
enum : ULONG {
    // The way results pass between nested scripts: Measure fills vI and vQ, Single fills vC and
    // vD, and the numbered copies keep the earlier rounds. vX, vY, vFX and vFY are in thousandths
    // with inverted sign.
    vRawI, vRawQ, vI, vQ, vI1, vI2, vI3, vQ1, vQ2, vQ3, vC, vD, vC1, vD1, vC2, vD2, vC3, vD3, vX, vY, vFX, vFY,
    vGainRegister, vTemp
};
// Locals of the iteration script.
enum : ULONG {
    // Loop counters and values of the current point. They are kept here because C++ locals are
    // lost whenever the script returns to wait for an operation.
    lChain, lChIndex, lChainWord, lBand, lGainA, lGainB, lXp, lYp, lXm, lYm, lScale, lSaved20B, lPower, lChannel
};

enum LO_KIND : ULONG { kLoVelnor, kLoLynt, kLoFeravo };
// The script pointers name the public entry points, which take only a slot and then pick their own
// variant again. A script therefore works with the variant of the entry point, not with that of
// its caller.
struct LO_VARIANT {
    LO_KIND kind;
    CE_SCRIPT iterate, single, measure, start, saveRestore, results;
    ULONG tableAt, tableBytes;
    void (*setMibValues)(ULONG band, ULONG chain, ULONG power, ULONG* values);
    void (*storeResults)(MCALIB_SLOT* slot, ULONG row, ULONG chain);
};

ULONG prvLoMibCount(const LO_VARIANT& v) { return v.kind == kLoVelnor ? kLoMibVelnor : kLoMibCount; }
UCHAR* prvLoData(MCALIB_SLOT* slot) { return static_cast<UCHAR*>(slot->slotData); }

}  // namespace

// ---- The plain functions ------------------------------------------------------------------------

ULONG CalcC_D(LONG a, LONG b, LONG c, LONG d, LONG e, LONG f, LONG g, LONG* outC, LONG* outD) {
    const int64_t det = ((int64_t(e) - f) * (int64_t(a) - b) - (int64_t(b) - c) * (int64_t(d) - e)) / kLoThousand;
    // The determinant was already divided by 1000, so one smaller than 1000 in size counts as zero
    // too. Both outputs are then 0, which Iterate takes as the mark of a failed solve.
    if (det == 0) {
        LOG_TRACE();
        *outC = 0;
        *outD = 0;
        return 1;
    }
    const int64_t cn = -(int64_t(g) * ((int64_t(b) - c) * (int64_t(d) + f) - (int64_t(e) - f) * (int64_t(a) + c)));
    const int64_t dn = int64_t(g) * ((int64_t(a) - b) * (int64_t(d) + f) - (int64_t(d) - e) * (int64_t(a) + c));
    *outC = static_cast<LONG>(static_cast<ULONG>(static_cast<uint64_t>(cn / det)));
    *outD = static_cast<LONG>(static_cast<ULONG>(static_cast<uint64_t>(dn / det)));
    return 0;
}
ULONG CalcC_DLyntLo(LONG a, LONG b, LONG c, LONG d, LONG e, LONG f, LONG g, LONG* outC, LONG* outD) {
    return CalcC_D(a, b, c, d, e, f, g, outC, outD);
}

// The low 24 bits are a signed number, scaled by 256 / 8040 and cut towards zero: 8040 gives 256,
// and 0xFFE098, which is -8040, gives -256. A 24-bit value times 256 still fits into 32 bits.
LONG calibLoScaleReading(ULONG raw) {
    const LONG v = mcalibSignExtendValue(raw & kLoReadMask, kLoReadSign);
    return static_cast<LONG>(static_cast<ULONG>(v) * static_cast<ULONG>(kLoReadGain)) / kLoReadDivisor;
}

void calibLyntLoBuildMeasureCmd(MCALIB_SLOT* slot, ULONG chain) {
    CE_CONTEXT* ce = mmacCeContextOf(slot);
    UCHAR* p = prvLoData(slot);
    if (ce == nullptr || p == nullptr) return;
    // The command is built in the slot data between the radio values and the result table, at the
    // offset of the Velnor and Lynt layout.
    p += kLoAtMeasure;
    // Clears bytes 5 to 9 as well, which none of the assignments below touches.
    std::memset(p, 0, kLoMeasureBytes);
    p[0] = chain == 0 ? 0x45 : chain == 1 ? 0x89 : 0x31;
    p[1] = 2;
    const USHORT level = 0x00FF, tail = 201;
    std::memcpy(p + 2, &level, sizeof level);
    p[4] = 0x20;
    std::memcpy(p + 10, &tail, sizeof tail);
    ce->hcDescriptor = HOST_CMD{HC_CALIB_MEASURE, static_cast<USHORT>(kLoMeasureBytes), p, 0, nullptr};
}

namespace {

// Turns thousandths into a whole register setting.
LONG prvLoRound(LONG v) {
    LONG out = 0;
    mcalibDivRound(v, kLoThousand, &out);
    return out;
}

void prvLoStore(MCALIB_SLOT* slot, const LO_VARIANT& v, ULONG row, ULONG chain) {
    CE_CONTEXT* ce = mmacCeContextOf(slot);
    if (ce == nullptr || slot->slotData == nullptr) return;
    const auto word = [ce](ULONG i) { return static_cast<LONG>(ce->scriptVars[i]); };
    // The fine correction was measured around iteration 3's rounded centre:
    // it is added to that centre, not to the unrounded estimate.
    const LONG X = -kLoThousand * prvLoRound(-word(vX)), Y = -kLoThousand * prvLoRound(-word(vY));
    const LONG FX = word(vFX), FY = word(vFY);
    UCHAR* table = prvLoData(slot) + v.tableAt;
    for (ULONG k = 0; k < kLoSteps; ++k) {
        const LONG t = kLoScale[k];
        // Brings the fine part to step k, adds the coarse centre and undoes the factor -1000. With
        // X = -3000 and a fine result of -1500 measured at factor 562, FX is -843000: step 4 gives
        // (-1500 - 3000) / -1000 = 4, step 0 gives 6 and step 10 gives 3, each division cutting
        // towards zero.
        const LONG x = (FX / t + X) / (-kLoThousand), y = (FY / t + Y) / (-kLoThousand);
        // Velnor and Lynt group by channel, then step, then chain: row 2, step 3, chain 1 lands at
        // 144 + 18 + 2 = 164. Feravo groups by step, then power, and leaves the chain out: step 3,
        // row 2 lands at 72 + 12 = 84.
        const ULONG at = v.kind == kLoFeravo ? 24 * k + 6 * row : 72 * row + 6 * k + 2 * chain;
        // Only the low byte is kept, so a negative setting is stored in two's complement: -3
        // becomes 0xFD.
        table[at] = static_cast<UCHAR>(x);
        table[at + 1] = static_cast<UCHAR>(y);
    }
}

void prvLoSetMibValues(const LO_VARIANT& v, ULONG band, ULONG chain, ULONG power, ULONG* values) {
    // Copies all 21 values even for Velnor, which writes only 20, so the caller's array must hold
    // kLoMibCount words.
    std::memcpy(values, kLoMibValues, sizeof kLoMibValues);
    static constexpr ULONG kFeravo20B[kLoPowerSteps] = {0x7F, 0x20, 0x10, 0x08};
    switch (v.kind) {
        case kLoVelnor: values[kMD211] = values[kMD210] = band ? 0 : 7; break;
        case kLoLynt:
            values[kMD211] = band ? 7 : 0;
            values[kMD210] = 7;
            break;
        case kLoFeravo:
            values[kMD211] = 7;
            values[kMD210] = 0;
            values[kMD20B] = kFeravo20B[power % kLoPowerSteps];
            break;
    }
    // Chain 0 gets 1, chain 1 gets 2 and chain 2 gets 0.
    values[kMD21C] = kLoPartner[chain % kLoChains];
}

// The second gain is the first plus 3 for every radio, band and power step. Iterate extrapolates
// from the results at these two gains, so its formula and this spacing belong together.
void prvLoGains(const LO_VARIANT& v, ULONG band, ULONG chain, ULONG power, LONG* a, LONG* b) {
    static constexpr LONG kFeravoA[kLoPowerSteps] = {3, 19, 35, 50};
    switch (v.kind) {
        case kLoVelnor: *a = band ? 38 : 18; *b = band ? 41 : 21; return;
        case kLoLynt:
            *a = band ? (chain == 0 ? 52 : 16) : 19;
            *b = *a + 3;
            return;
        case kLoFeravo:
            *a = kFeravoA[power % kLoPowerSteps];
            *b = *a + 3;
            return;
    }
}

// ---- The scripts --------------------------------------------------------------------------------

ULONG prvLoTop(MCALIB_SLOT* slot, const LO_VARIANT& v) {
    CeScript s(slot);
    if (!s.ok() || slot->slotData == nullptr) return MCALIB_FAILED;
    if (s.step()) {
        // Set before the save begins, so the context knows the restore script from the first
        // register access on.
        s.ce()->restoreScript = v.saveRestore;
        return s.run(v.saveRestore, CE_MODE_SAVE);
    }
    if (s.step()) return s.fem(0);
    if (s.step()) return s.run(v.iterate, CE_PARAM_NONE);
    // The table is sent while the calibration settings are still in place; the restore is the last
    // step.
    if (s.step()) return s.run(v.results, CE_PARAM_NONE);
    if (s.step()) return s.run(v.saveRestore, CE_MODE_RESTORE);
    return s.end();
}

ULONG prvLoSendResults(MCALIB_SLOT* slot, const LO_VARIANT& v) {
    CeScript s(slot);
    if (!s.ok() || slot->slotData == nullptr) return MCALIB_FAILED;
    if (s.step()) {
        UCHAR* p = s.ce()->scratch;
        const UCHAR header[kLoResultHeader] = {CALIB_TYPE_LO_LEAKAGE, 0, 1, 1};
        std::memcpy(p, header, sizeof header);
        // Scratch must have room for the 4 header bytes plus the variant's whole table, because
        // the command points to this copy and not to the slot data.
        std::memcpy(p + kLoResultHeader, prvLoData(slot) + v.tableAt, v.tableBytes);
        s.ce()->hcDescriptor = HOST_CMD{HC_CALIBRATION, static_cast<USHORT>(kLoResultHeader + v.tableBytes), p, 0, nullptr};
        return s.sendHc();
    }
    return s.end();
}

ULONG prvLoIterate(MCALIB_SLOT* slot, const LO_VARIANT& v) {
    CeScript s(slot);
    if (!s.ok() || slot->slotData == nullptr) return MCALIB_FAILED;
    const bool feravo = v.kind == kLoFeravo;
    // Velnor and Lynt visit 3 chains with 7 channels at one power step, 21 points. Feravo visits
    // chain 0 on channel 7 at four power steps, so there the power step, not the channel, selects
    // the table row.
    const ULONG lastChain = feravo ? 0 : kLoChains - 1, lastIndex = feravo ? 0 : kLoChannels - 1;
    const ULONG lastPower = feravo ? kLoPowerSteps - 1 : 0;
    if (s.step()) s.local(lChain) = 0;
    if (s.block()) {
        while (s.loop(s.local(lChain) <= lastChain)) {
            if (s.step()) {
                s.local(lChainWord) = kLoChainWord[s.local(lChain) % kLoChains];
                s.local(lChIndex) = 0;
            }
            if (s.block()) {
                while (s.loop(s.local(lChIndex) <= lastIndex)) {
                    if (s.step()) {
                        s.local(lChannel) = feravo ? kLoFeravoChannel : kLoChannelList[s.local(lChIndex) % kLoChannels];
                        s.local(lBand) = s.local(lChannel) > 14 ? 1 : 0;
                        s.local(lPower) = 0;
                    }
                    if (s.block()) {
                        while (s.loop(s.local(lPower) <= lastPower)) {
                            // Taken from the script locals again on each entry, because the steps
                            // below return many times within one point.
                            const ULONG chain = s.local(lChain), band = s.local(lBand), power = s.local(lPower);
                            if (s.step()) prvLoGains(v, band, chain, power, &s.slocal(lGainA), &s.slocal(lGainB));
                            if (s.block()) {
                                if (s.branch(!feravo || band == 0)) {
                                    if (s.step()) return s.tune(band, s.local(lChannel), 0);
                                    if (s.step()) return s.writeMibs(kLoBIds, kLoBValues, kLoB, kLoFlagsRoute);
                                    if (s.step()) {
                                        // Goes through the variant's function so that the band,
                                        // chain and power values replace the defaults before the
                                        // block is written.
                                        ULONG values[kLoMibCount];
                                        v.setMibValues(band, chain, power, values);
                                        return s.writeMibs(kLoMibIds, values, prvLoMibCount(v), kLoFlagsPhy);
                                    }
                                    if (s.step()) {
                                        USHORT values[kLoRadioCount];
                                        std::memcpy(values, kLoRadioValues, sizeof values);
                                        // Feravo needs 2 in registers 0x0A to 0x0C, where the
                                        // shared list holds 1.
                                        if (feravo) values[kR0A] = values[kR0A + 1] = values[kR0A + 2] = 2;
                                        values[kR05] = calibVlnLoSetChainMask(chain);
                                        return s.writeRadios(kLoRadioIds, values, kLoRadioCount);
                                    }
                                    // The band's radio registers.
                                    for (ULONG r = 0; r < 6; ++r) {
                                        const USHORT reg = r < 3 ? kLoBand24Registers[r] : kLoBand5Registers[r - 3];
                                        // Velnor touches the three registers of the tuned band,
                                        // Lynt the first three in either band and Feravo all six.
                                        // The choice rests on variant and band, which stay fixed
                                        // for the point, so every entry walks the same sequence of
                                        // steps.
                                        const bool used = v.kind == kLoVelnor ? (band ? r >= 3 : r < 3)
                                                                              : feravo ? true : r < 3;
                                        if (used && v.kind == kLoLynt) {
                                            if (s.step()) return s.writeRadio(reg, 0);
                                            continue;
                                        }
                                        // Read and write need separate steps, since vTemp is
                                        // filled only after the read step has returned. Velnor
                                        // then sets bit 7 and Feravo clears it, both keeping the
                                        // other bits.
                                        if (used && s.step()) return s.readRadio(reg, &s.var(vTemp));
                                        if (used && s.step())
                                            return s.writeRadio(reg, feravo ? s.var(vTemp) & kLoBelowBit7
                                                                            : s.var(vTemp) | kLoBit7);
                                    }
                                }
                                s.leave();
                            }
                            const LONG ten = 10, five = v.kind == kLoVelnor ? 5 : 10;
                            // First round at gain A: the three pairs are (10, 10), (10, -10) and
                            // (-10, -10), the order CalcC_D expects, and the last argument is the
                            // distance g.
                            if (s.step())
                                return s.run(v.single, chain, s.local(lGainA), s.local(lChainWord), ten, ten, ten, -ten,
                                             -ten, -ten, ten);
                            // vC and vD must be copied before the second round overwrites them.
                            // Velnor also reads the attenuation word that the set-up has just
                            // written, because the second round uses another value.
                            if (s.step()) {
                                s.var(vC1) = s.var(vC);
                                s.var(vD1) = s.var(vD);
                                if (v.kind == kLoVelnor)
                                    return s.readMib(kLoMibAttenuation, &s.local(lSaved20B), kLoFlagsPhy);
                            }
                            if (v.kind == kLoVelnor && s.step())
                                return s.writeMib(kLoMibAttenuation, kLoAttenuationIter2, kLoFlagsPhy);
                            // Second round at gain B, for Velnor with half the distance, 5 in
                            // place of 10. The distance passed last has to match the positions, or
                            // the solved point is scaled wrongly.
                            if (s.step())
                                return s.run(v.single, chain, s.local(lGainB), s.local(lChainWord), five, five, five,
                                             -five, -five, -five, five);
                            if (s.step()) {
                                s.var(vC2) = s.var(vC);
                                s.var(vD2) = s.var(vD);
                                // Puts the set-up attenuation back, so that the third round runs
                                // under the same conditions as the first.
                                if (v.kind == kLoVelnor)
                                    return s.writeMib(kLoMibAttenuation, s.local(lSaved20B), kLoFlagsPhy);
                            }
                            if (s.step()) {
                                // Extends the change from the first to the second round once more
                                // in the same direction. D belongs to x and C to y. With D1 =
                                // -2000 and D2 = -2500, vX is -3000, which is setting 3.
                                s.svar(vX) = 2 * s.svar(vD2) - s.svar(vD1);
                                s.svar(vY) = 2 * s.svar(vC2) - s.svar(vC1);
                                // The third round measures around the rounded estimate: setting 3
                                // gives 13 and -7. The solve then returns the distance left from
                                // this centre, not an absolute setting.
                                s.slocal(lXp) = prvLoRound(-s.svar(vX)) + ten;
                                s.slocal(lYp) = prvLoRound(-s.svar(vY)) + ten;
                                s.slocal(lXm) = prvLoRound(-s.svar(vX)) - ten;
                                s.slocal(lYm) = prvLoRound(-s.svar(vY)) - ten;
                                return s.run(v.single, chain, s.local(lGainA), s.local(lChainWord), s.local(lXp),
                                             s.local(lYp), s.local(lXp), s.local(lYm), s.local(lXm), s.local(lYm), ten);
                            }
                            if (s.step()) {
                                s.var(vC3) = s.var(vC);
                                // The first and third rounds use gain A, so this is the chain's
                                // gain register after Single last wrote gain A to it.
                                s.var(vD3) = s.var(vD);
                                return s.readRadio(kLoGainRegister[chain % kLoChains], &s.var(vGainRegister));
                            }
                            if (s.step()) {
                                // Only the low four bits select the step: a gain of 38 is 0x26, so
                                // step 6 and factor 891. Values 12 to 15 have no table entry and
                                // are held at 11.
                                ULONG g = s.var(vGainRegister) & kLoFineMask;
                                if (g > kLoSteps - 1) {
                                    LOG_TRACE();
                                    g = kLoSteps - 1;
                                }
                                s.slocal(lScale) = kLoScale[g];
                                // Multiplied by the factor of the measured step here; the store
                                // divides by that of each target step.
                                s.svar(vFX) = s.slocal(lScale) * s.svar(vD3);
                                s.svar(vFY) = s.slocal(lScale) * s.svar(vC3);
                                // One failed solve makes the whole point useless, since every
                                // round builds on the one before. All four values are cleared,
                                // which puts zeros into all 12 steps of this row and chain.
                                if ((s.var(vC1) == 0 && s.var(vD1) == 0) || (s.var(vC2) == 0 && s.var(vD2) == 0) ||
                                    (s.var(vC3) == 0 && s.var(vD3) == 0))
                                    s.var(vX) = s.var(vY) = s.var(vFX) = s.var(vFY) = 0;
                                v.storeResults(slot, feravo ? power : s.local(lChIndex), chain);
                            }
                            // Each loop level advances its counter only after update() has
                            // succeeded; otherwise the script ends as failed.
                            if (!s.update()) return s.fail();
                            s.local(lPower) += 1;
                        }
                    }
                    if (!s.update()) return s.fail();
                    s.local(lChIndex) += 1;
                }
            }
            if (!s.update()) return s.fail();
            s.local(lChain) += 1;
        }
    }
    return s.end();
}

ULONG prvLoSingle(MCALIB_SLOT* slot, const LO_VARIANT& v) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    const ULONG chain = s.param(0), gain = s.param(1), word = s.param(2);
    // All three chains get the same gain, although only one of them is measured.
    if (s.step()) return s.writeRadio(kLoGainRegister[0], gain);
    if (s.step()) return s.writeRadio(kLoGainRegister[1], gain);
    if (s.step()) return s.writeRadio(kLoGainRegister[2], gain);
    if (s.step()) return s.run(v.measure, chain, word, s.param(3), s.param(4));
    if (s.step()) {
        // vI and vQ are shared by all measurements, so each reading is moved to its numbered place
        // before the next run starts.
        s.var(vI1) = s.var(vI);
        s.var(vQ1) = s.var(vQ);
        return s.run(v.measure, chain, word, s.param(5), s.param(6));
    }
    if (s.step()) {
        s.var(vI2) = s.var(vI);
        s.var(vQ2) = s.var(vQ);
        return s.run(v.measure, chain, word, s.param(7), s.param(8));
    }
    if (s.step()) {
        s.var(vI3) = s.var(vI);
        s.var(vQ3) = s.var(vQ);
        auto calc = v.kind == kLoLynt ? CalcC_DLyntLo : CalcC_D;
        // The return code is not looked at: a failed solve is recognised later by vC and vD both
        // being 0.
        calc(s.svar(vI1), s.svar(vI2), s.svar(vI3), s.svar(vQ1), s.svar(vQ2), s.svar(vQ3),
             static_cast<LONG>(s.param(9)), &s.svar(vC), &s.svar(vD));
    }
    return s.end();
}

ULONG prvLoMeasure(MCALIB_SLOT* slot, const LO_VARIANT& v) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    // x goes to bits 0 to 8 and y to bits 9 to 17 of the chain's word: 10 and 10 make 10 + 10 *
    // 512 = 0x140A. The setting must be in place before the measurement is started.
    if (s.step())
        return s.writeMib(s.param(1), mmacCeBuild2FieldValue(s.param(2), 0, 8, s.param(3), 9, 17), kLoFlagsPhy);
    if (s.step()) return s.run(v.start, s.param(0));
    if (s.step()) return s.readMib(kLoMibReadI, &s.var(vRawI), kLoFlagsRead);
    if (s.step()) return s.readMib(kLoMibReadQ, &s.var(vRawQ), kLoFlagsRead);
    // A step of its own, because the raw words are complete only after the second read has
    // returned. CalcC_D works with these scaled, signed values.
    if (s.step()) {
        s.svar(vI) = calibLoScaleReading(s.var(vRawI));
        s.svar(vQ) = calibLoScaleReading(s.var(vRawQ));
    }
    return s.end();
}

ULONG prvLoStart(MCALIB_SLOT* slot, const LO_VARIANT& v) {
    CeScript s(slot);
    if (!s.ok() || slot->slotData == nullptr) return MCALIB_FAILED;
    if (s.step()) {
        // Feravo starts a measurement with a register write. The other two send a host command
        // built for the chain in parameter 0.
        if (v.kind == kLoFeravo) return s.writeMib(kLoMibMeasure, 1, kLoFlagsPhy);
        calibLyntLoBuildMeasureCmd(slot, s.param(0));
        return s.sendHc();
    }
    return s.end();
}

extern const LO_VARIANT kLoVln, kLoLyn, kLoFer;
void prvVlnSetMib(ULONG band, ULONG chain, ULONG power, ULONG* values) { calibVlnLoSetMibValues(band, chain, power, values); }
void prvLyntSetMib(ULONG band, ULONG chain, ULONG power, ULONG* values) { calibLyntLoSetMibValues(band, chain, power, values); }
void prvFeravoSetMib(ULONG band, ULONG chain, ULONG power, ULONG* values) {
    calibFeravoLoSetMibValues(band, chain, power, values);
}
const LO_VARIANT kLoVln = {kLoVelnor, calibVlnLoIterChannels, calibVlnLoSingleIteration, calibVlnLoMeasure,
                           calibVlnLoStartMeasure, calibVlnLoSaveRestoreRegs, calibVlnLoSendResults, kLoAtTable,
                           CALIB_LO_TABLE_BYTES, prvVlnSetMib, calibVlnLoStoreResults};
// Lynt shares the measure, start and results scripts of Velnor. These run with kLoVln, so a test
// for kLoLynt inside them would not match a Lynt radio.
const LO_VARIANT kLoLyn = {kLoLynt, calibLyntLoIterChannels, calibLyntLoSingleIteration, calibVlnLoMeasure,
                           calibVlnLoStartMeasure, calibLyntLoSaveRestoreRegs, calibVlnLoSendResults, kLoAtTable,
                           CALIB_LO_TABLE_BYTES, prvLyntSetMib, calibLyntLoStoreResults};
const LO_VARIANT kLoFer = {kLoFeravo, calibFeravoLoIterChannels, calibFeravoLoSingleIteration, calibFeravoLoMeasure,
                           calibFeravoLoStartMeasure, calibFeravoLoSaveRestoreRegs, calibFeravoLoSendResults,
                           kLoFeravoAtTable, CALIB_LO_FERAVO_TABLE_BYTES, prvFeravoSetMib, calibFeravoLoStoreResults};

// The three objects' lists.
const CALIB_SAVE_LISTS kLoVlnLists = {{kLoMibIds, kLoMibVelnor, 0}, {nullptr, 0, 0}, {kLoBIds, kLoB, kLoAtB},
                                      {kLoRadioIds, kLoRadioCount, kLoAtRadio}};
// The 21st word is listed apart because its place is behind the table. It still belongs to area 0
// and shares that area's flag.
const CALIB_SAVE_LISTS kLoLyntLists = {{kLoMibIds, kLoMibVelnor, 0}, {kLoMibIds + kLoMibVelnor, 1, kLoLyntTail},
                                       {kLoBIds, kLoB, kLoAtB}, {kLoRadioIds, kLoRadioCount, kLoAtRadio}};
const CALIB_SAVE_LISTS kLoFeravoLists = {{kLoMibIds, kLoMibCount, 0}, {nullptr, 0, 0}, {kLoBIds, kLoB, kLoFeravoAtB},
                                         {kLoRadioIds, kLoRadioCount, kLoFeravoAtRadio}};

}  // namespace

// Velnor and Lynt ignore the power argument; only Feravo's values depend on it.
void calibVlnLoSetMibValues(ULONG band, ULONG chain, ULONG, ULONG* values) { prvLoSetMibValues(kLoVln, band, chain, 0, values); }
void calibLyntLoSetMibValues(ULONG band, ULONG chain, ULONG, ULONG* values) { prvLoSetMibValues(kLoLyn, band, chain, 0, values); }
void calibFeravoLoSetMibValues(ULONG band, ULONG chain, ULONG power, ULONG* values) {
    prvLoSetMibValues(kLoFer, band, chain, power, values);
}
// Chains 0, 1 and 2 give 0x49, 0x4A and 0x4C: the chain's own bit on top of the fixed bits 0x48.
USHORT calibVlnLoSetChainMask(ULONG chain) { return static_cast<USHORT>((1u << (chain % kLoChains)) | kLoChainMaskBase); }
void calibVlnLoStoreResults(MCALIB_SLOT* slot, ULONG row, ULONG chain) { prvLoStore(slot, kLoVln, row, chain); }
void calibLyntLoStoreResults(MCALIB_SLOT* slot, ULONG row, ULONG chain) { prvLoStore(slot, kLoLyn, row, chain); }
void calibFeravoLoStoreResults(MCALIB_SLOT* slot, ULONG row, ULONG chain) { prvLoStore(slot, kLoFer, row, chain); }
ULONG calibVlnLoTop(MCALIB_SLOT* slot) { return prvLoTop(slot, kLoVln); }
ULONG calibLyntLoTop(MCALIB_SLOT* slot) { return prvLoTop(slot, kLoLyn); }
ULONG calibFeravoLoTop(MCALIB_SLOT* slot) { return prvLoTop(slot, kLoFer); }
ULONG calibVlnLoSendResults(MCALIB_SLOT* slot) { return prvLoSendResults(slot, kLoVln); }
ULONG calibFeravoLoSendResults(MCALIB_SLOT* slot) { return prvLoSendResults(slot, kLoFer); }
// The slot matrix's results scripts.
ULONG calibVlnLoInit(MCALIB_SLOT* slot) { return calibVlnLoSendResults(slot); }
ULONG calibFeravoLoInit(MCALIB_SLOT* slot) { return calibFeravoLoSendResults(slot); }
ULONG calibVlnLoIterChannels(MCALIB_SLOT* slot) { return prvLoIterate(slot, kLoVln); }
ULONG calibLyntLoIterChannels(MCALIB_SLOT* slot) { return prvLoIterate(slot, kLoLyn); }
ULONG calibFeravoLoIterChannels(MCALIB_SLOT* slot) { return prvLoIterate(slot, kLoFer); }
ULONG calibVlnLoSingleIteration(MCALIB_SLOT* slot) { return prvLoSingle(slot, kLoVln); }
ULONG calibLyntLoSingleIteration(MCALIB_SLOT* slot) { return prvLoSingle(slot, kLoLyn); }
ULONG calibFeravoLoSingleIteration(MCALIB_SLOT* slot) { return prvLoSingle(slot, kLoFer); }
ULONG calibVlnLoMeasure(MCALIB_SLOT* slot) { return prvLoMeasure(slot, kLoVln); }
ULONG calibFeravoLoMeasure(MCALIB_SLOT* slot) { return prvLoMeasure(slot, kLoFer); }
ULONG calibVlnLoStartMeasure(MCALIB_SLOT* slot) { return prvLoStart(slot, kLoVln); }
ULONG calibFeravoLoStartMeasure(MCALIB_SLOT* slot) { return prvLoStart(slot, kLoFer); }
ULONG calibVlnLoSaveRestoreRegs(MCALIB_SLOT* slot) { return calibSaveRestoreRegs(slot, kLoVlnLists); }
ULONG calibLyntLoSaveRestoreRegs(MCALIB_SLOT* slot) { return calibSaveRestoreRegs(slot, kLoLyntLists); }
ULONG calibFeravoLoSaveRestoreRegs(MCALIB_SLOT* slot) { return calibSaveRestoreRegs(slot, kLoFeravoLists); }

// ---- Save and restore, every script object's ------------------------------------------------------

ULONG calibSaveRestoreRegs(MCALIB_SLOT* slot, const CALIB_SAVE_LISTS& lists) {
    CeScript s(slot);
    UCHAR* d = slot != nullptr ? static_cast<UCHAR*>(slot->slotData) : nullptr;
    if (!s.ok() || d == nullptr) return MCALIB_FAILED;
    const ULONG mode = s.param(0);
    const bool save = (mode & CE_MODE_SAVE) != 0;
    ULONG yielded = 0;
    // List 0 (with its tail, under one flag), list 1, the radio list.
    if (s.step()) {
        // Remembers the flag as it was before the first transfer. A restore clears the flag in the
        // course of its work, and the tail step still has to know whether there was anything to
        // write back.
        s.local(0) = slot->savedFlag[0];
        const ULONG r = calibTxIqSaveStep(s, mode, 0, lists.mib0.ids, d + lists.mib0.offset, lists.mib0.count, 0, &yielded);
        if (yielded) return r;
    }
    // Only a list with a tail has this step. It follows the same rule as the main part: read when
    // nothing was saved yet, write back when something was.
    if (lists.mib0Tail.count != 0 && s.step()) {
        auto* values = reinterpret_cast<ULONG*>(d + lists.mib0Tail.offset);
        if (save && s.local(0) == 0) return s.readMibs(lists.mib0Tail.ids, values, lists.mib0Tail.count, 0, mode);
        if (!save && s.local(0) != 0) return s.writeMibs(lists.mib0Tail.ids, values, lists.mib0Tail.count, 0, mode);
    }
    // Comes after the tail, so on a save area 0 is marked only when both of its parts have been
    // read.
    if (s.step()) calibTxIqSavedStep(s, mode, 0);
    if (s.step()) {
        // The two word lists need different flags: 2 for this one, 0 for list 0 and its tail.
        const ULONG r = calibTxIqSaveStep(s, mode, 1, lists.mib2.ids, d + lists.mib2.offset, lists.mib2.count, 2, &yielded);
        if (yielded) return r;
    }
    if (s.step()) calibTxIqSavedStep(s, mode, 1);
    if (s.step()) {
        const ULONG r = calibTxIqSaveStep(s, mode, CE_RADIO_SAVE_AREA, lists.radio.ids, d + lists.radio.offset,
                                          lists.radio.count, 0, &yielded);
        if (yielded) return r;
    }
    if (s.step()) calibTxIqSavedStep(s, mode, CE_RADIO_SAVE_AREA);
    return s.end();
}
