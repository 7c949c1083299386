// Sensitivity: while associated, each statistics period's false alarms move
// the receiver's auto-correlation and energy thresholds so that their rate
// stays inside a band; a changed table goes to the firmware (0xA8) and each
// accepted one is reported to the high-density service. Three variants
// (Velnor with Sorik, Lynt and Dorsel; Feravo; Tarvik) differ in limits only.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaccalibration/mmaccalibrx.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

namespace {

// Start values shared by all variants. kSensInitA2 also serves as the lower bound of the A2
// threshold, which therefore moves between 170 and 210.
constexpr ULONG kSensInitA = 90, kSensInitA2 = 170, kSensInitCck = 125, kSensInitHd = 62;
constexpr ULONG kSensMaxA2 = 210;
constexpr ULONG kSensHdModeInitial = 3, kSensHdNoEnergyStepInitial = 2;
// Scale of the rate limits: a limit is the number of false alarms per 204800 units of the record's
// period. With a limit of 50 and a period of 102400, the 26th alarm is the first too many.
constexpr ULONG kSensFalseAlarmUnit = 204800;
constexpr ULONG kSensFloorMargin = 6, kSensEnergyStep = 2, kSensEnergyDrop = 8;
constexpr LONG kSensSilenceDeltaMin = 2;
constexpr ULONG kSensLowPeriodsMax = 100;
constexpr ULONG kSensCckStep = 3, kSensCckMax = 200, kSensCck2Max = 400, kSensCckMin = 125;
constexpr USHORT kSensControl = 1, kSensConstA = 190, kSensConstB = 390;
// Written to six consecutive ordinals starting at MIB_ORD_SENS_OFDM_MAX_FALSE_ALARMS, so the order
// here must follow the order of those ordinals.
constexpr ULONG kSensDefaults[6] = {50, 5, 50, 5, 1, 160};

enum class Variant { Velnor, Feravo, Tarvik };

// Filled by position, so a field added to or moved in SENSITIVITY_LIMITS has to be matched in all
// four rows. The Velnor and Feravo rows hold equal numbers at present.
constexpr SENSITIVITY_LIMITS kSensVelnor{120, 240, 170, 95, 90, 120, 120, 155, 240, 290, 170, 95};
constexpr SENSITIVITY_LIMITS kSensVelnor94{105, 220, 170, 95, 90, 120, 105, 105, 220, 220, 170, 95};
constexpr SENSITIVITY_LIMITS kSensFeravo{120, 240, 170, 95, 90, 120, 120, 155, 240, 290, 170, 95};
constexpr SENSITIVITY_LIMITS kSensTarvik{105, 220, 200, 100, 85, 120, 105, 140, 220, 270, 200, 97};

// The family bits of the first configuration word, or 0 when the configuration cannot be read. The
// buffer is sized for the whole TESK_CONFIG because the read fills more than the word used.
ULONG prvSensFamily(MCALIB_MANAGER_CONTEXT* m) {
    ULONG words[sizeof(TESK_CONFIG) / sizeof(ULONG)] = {};
    if (m->tesk == nullptr || teskGetMib(m->tesk, words) != STATUS_SUCCESS) return 0;
    return words[0] & TESK_FAMILY_MASK;
}

// The family is looked up for the Velnor variant alone, where one family has its own row. The
// reference is to a constant with static lifetime, so callers may keep it across locks.
const SENSITIVITY_LIMITS& prvSensLimits(MCALIB_MANAGER_CONTEXT* m, Variant v) {
    if (v == Variant::Tarvik) return kSensTarvik;
    if (v == Variant::Feravo) return kSensFeravo;
    return prvSensFamily(m) == TESK_FAMILIES_SXK ? kSensVelnor94 : kSensVelnor;
}

// Without a table the value is 0. As an upper limit that makes a single alarm too many; as a lower
// limit it makes no count too few.
ULONG prvSensOrd(MCALIB_MANAGER_CONTEXT* m, ULONG ordinal) {
    ULONG v = 0;
    if (m->ordTbl != nullptr) mibOrdTblGet(m->ordTbl, ordinal, &v);
    return v;
}

ULONG prvMin(ULONG a, ULONG b) { return a < b ? a : b; }
ULONG prvMax(ULONG a, ULONG b) { return a > b ? a : b; }
// A threshold lowered by a step, never below its floor (nor below zero).
ULONG prvSensLower(ULONG value, ULONG step, ULONG floor) { return value > floor + step ? value - step : floor; }

// Too many: count x 204800 above time x the upper limit; too few: below time x the lower.
bool prvSensTooMany(ULONG count, ULONG time, ULONG limit) {
    // The products need 64 bits: a count of 20972 times 204800 already exceeds 32 bits. The
    // comparison is strict, here and in prvSensTooFew, so a rate exactly on a limit is in range.
    return static_cast<ULONGLONG>(count) * kSensFalseAlarmUnit > static_cast<ULONGLONG>(time) * limit;
}
bool prvSensTooFew(ULONG count, ULONG time, ULONG limit) {
    return static_cast<ULONGLONG>(count) * kSensFalseAlarmUnit < static_cast<ULONGLONG>(time) * limit;
}

// Growth of a running counter since the last call, which also stores the new value. A counter
// below its previous value is taken as restarted and counts in full: after 1000, a reading of 1030
// gives 30, while a reading of 12 gives 12.
ULONG prvSensDelta(ULONG value, ULONG* previous) {
    const ULONG d = value >= *previous ? value - *previous : value;
    *previous = value;
    return d;
}

// Moves the four OFDM thresholds together, up on too many alarms and down on too few; inside the
// band nothing changes. The A pair moves by 1 and the B pair by the configured step. The caller
// holds the lock.
void prvmSensitivityAutoCorrAlgOfdm(MCALIB_MANAGER_CONTEXT* m, SENSITIVITY_STATE* st, const SENSITIVITY_LIMITS& l, ULONG count,
                 ULONG time) {
    const ULONG step = prvSensOrd(m, MIB_ORD_SENS_OFDM_STEP);
    if (prvSensTooMany(count, time, prvSensOrd(m, MIB_ORD_SENS_OFDM_MAX_FALSE_ALARMS))) {
        st->ofdmAutoCorrA = prvMin(st->ofdmAutoCorrA + 1, l.maxA);
        st->ofdmAutoCorrA2 = prvMin(st->ofdmAutoCorrA2 + 1, kSensMaxA2);
        st->ofdmAutoCorrB = prvMin(st->ofdmAutoCorrB + step, l.maxB);
        st->ofdmAutoCorrB2 = prvMin(st->ofdmAutoCorrB2 + step, l.maxB2);
    } else if (prvSensTooFew(count, time, prvSensOrd(m, MIB_ORD_SENS_OFDM_MIN_FALSE_ALARMS))) {
        // prvSensLower stops at the floor instead of passing it: with floor 170 and step 1, 172
        // becomes 171, and 171 becomes 170 and stays there.
        st->ofdmAutoCorrA = prvSensLower(st->ofdmAutoCorrA, 1, l.minA);
        st->ofdmAutoCorrA2 = prvSensLower(st->ofdmAutoCorrA2, 1, kSensInitA2);
        st->ofdmAutoCorrB = prvSensLower(st->ofdmAutoCorrB, step, l.minB);
        st->ofdmAutoCorrB2 = prvSensLower(st->ofdmAutoCorrB2, step, l.minB2);
    }
}

// Largest silence value of the current period and the stored ones. History rows not yet filled
// since a reset are 0 and do not affect the maximum.
ULONG prvSensSilenceMax(const SENSITIVITY_STATE* st, ULONG current) {
    ULONG v = current;
    for (const auto& row : st->silenceHistory)
        for (UCHAR b : row) v = prvMax(v, b);
    return v;
}

// Moves the CCK energy threshold, in the opposite direction to the auto-correlation ones: down on
// too many alarms, up on too few. It also leaves silenceDelta and lowFalseAlarmCount for
// prvmSensitivityAutoCorrAlgCck, so when both run in one period this one must come first.
void prvmSensitivityEnergyAlgCck(MCALIB_MANAGER_CONTEXT* m, SENSITIVITY_STATE* st, const SENSITIVITY_LIMITS& l, ULONG count,
                      ULONG time, const ULONG* record) {
    // Cleared on entry so that a difference found in an earlier period cannot let the
    // auto-correlation step lower its thresholds now.
    st->silenceDelta = 0;
    UCHAR silence[3];
    ULONG maxSilence = 0;
    for (ULONG i = 0; i < 3; ++i) {
        // The silence value is in bits 8 to 15 of the word: 0x2A00 gives 42.
        silence[i] = static_cast<UCHAR>(record[MCALIB_STAT_SILENCE + i] >> 8);
        maxSilence = prvMax(maxSilence, silence[i]);
    }
    // The smallest of the three energies goes into a ring, and the largest entry of the ring plus
    // 6 becomes the floor. Minima of 60, 70 and 65 give a floor of 76. One high period thus holds
    // the floor up until its entry is overwritten.
    ULONG minEnergy = record[MCALIB_STAT_ENERGY];
    for (ULONG i = 1; i < 3; ++i) minEnergy = prvMin(minEnergy, record[MCALIB_STAT_ENERGY + i]);
    st->minEnergyHistory[st->energyIndex % SENS_ENERGY_HISTORY] = minEnergy;
    st->energyIndex = (st->energyIndex + 1) % SENS_ENERGY_HISTORY;
    ULONG floor = 0;
    for (ULONG e : st->minEnergyHistory) floor = prvMax(floor, e);
    floor += kSensFloorMargin;
    const bool tooFew = prvSensTooFew(count, time, prvSensOrd(m, MIB_ORD_SENS_CCK_MIN_FALSE_ALARMS));
    // Counts consecutive low periods; a single period that is not low starts it again from 0.
    st->lowFalseAlarmCount = tooFew ? st->lowFalseAlarmCount + 1 : 0;
    const bool tooMany = prvSensTooMany(count, time, prvSensOrd(m, MIB_ORD_SENS_CCK_MAX_FALSE_ALARMS));
    // The energy threshold is touched only once the auto-correlation threshold is above its limit,
    // so auto-correlation reacts first. Too many alarms with it at or below the limit end up in
    // the last branch and count as in range here.
    if (tooMany && st->cckAutoCorr > prvSensOrd(m, MIB_ORD_SENS_CCK_AUTO_CORR_LIMIT)) {
        st->silenceRef = prvSensSilenceMax(st, maxSilence);
        st->cckEnergyThreshold = prvSensLower(st->cckEnergyThreshold, kSensEnergyStep, 0);
        st->energyState = SENS_FA_TOO_MANY;
    } else if (tooFew) {
        // silenceRef is left alone during low periods, so the difference compares the recent
        // silence with that of the last period that was not low. A reference of 45 against 42
        // gives 3, enough to act; 43 gives 2 and is not.
        const ULONG recent = prvSensSilenceMax(st, maxSilence);
        st->silenceDelta = static_cast<LONG>(st->silenceRef) - static_cast<LONG>(recent);
        // When this test fails, energyState keeps its old value. After a period of too many alarms
        // the raise therefore stays blocked through all following low periods, until one in range
        // resets the state. Otherwise either a quieter channel or more than 100 low periods in a
        // row allows it.
        if (st->prevEnergyState != SENS_FA_TOO_MANY &&
            (st->silenceDelta > kSensSilenceDeltaMin || st->lowFalseAlarmCount > kSensLowPeriodsMax)) {
            st->cckEnergyThreshold = prvMin(st->cckEnergyThreshold + kSensEnergyStep, l.energyCap);
            st->energyState = SENS_FA_TOO_FEW;
        }
    } else {
        st->silenceRef = prvSensSilenceMax(st, maxSilence);
        st->energyState = SENS_FA_IN_RANGE;
        // The first period back in range after too many alarms takes one further, larger drop of
        // 8, bounded by the floor. With a floor of 76, 95 becomes 87, while 80 becomes 76.
        if (st->prevEnergyState == SENS_FA_TOO_MANY)
            st->cckEnergyThreshold = prvMax(prvSensLower(st->cckEnergyThreshold, kSensEnergyDrop, 0), floor);
    }
    // Applied after all branches, so the floor also wins over energyCap: a floor of 100 with a cap
    // of 95 gives 100.
    st->cckEnergyThreshold = prvMax(st->cckEnergyThreshold, floor);
    st->prevEnergyState = st->energyState;
    // Stored after use, which is why the current maximum was passed to prvSensSilenceMax
    // separately.
    std::memcpy(st->silenceHistory[st->silenceIndex % SENS_SILENCE_HISTORY], silence, sizeof silence);
    st->silenceIndex = (st->silenceIndex + 1) % SENS_SILENCE_HISTORY;
}

// Moves the two CCK auto-correlation thresholds. A nonzero `flag` lets a low rate lower them
// without the evidence the energy algorithm gathers; the caller passes it in the mode where that
// algorithm does not run.
void prvmSensitivityAutoCorrAlgCck(MCALIB_MANAGER_CONTEXT* m, SENSITIVITY_STATE* st, const SENSITIVITY_LIMITS& l, ULONG count,
                        ULONG time, ULONG flag) {
    const ULONG limit = prvSensOrd(m, MIB_ORD_SENS_CCK_AUTO_CORR_LIMIT);
    if (prvSensTooMany(count, time, prvSensOrd(m, MIB_ORD_SENS_CCK_MAX_FALSE_ALARMS))) {
        // Below the limit the threshold jumps just past it in one period, which also opens the
        // energy step from the next period on. With a limit of 160, 125 becomes 161, then 164, and
        // so on up to 200.
        st->cckAutoCorr = st->cckAutoCorr < limit ? limit + 1 : prvMin(st->cckAutoCorr + kSensCckStep, kSensCckMax);
        st->cckAutoCorr2 = prvMin(st->cckAutoCorr2 + kSensCckStep, kSensCck2Max);
    }
    const bool tooFew = prvSensTooFew(count, time, prvSensOrd(m, MIB_ORD_SENS_CCK_MIN_FALSE_ALARMS));
    // A low rate alone is not enough: the silence must have dropped by more than 2 or the low run
    // must be longer than 100 periods, the same evidence as for raising the energy threshold.
    const bool lower = tooFew && (flag != 0 || st->silenceDelta > kSensSilenceDeltaMin ||
                                  st->lowFalseAlarmCount > kSensLowPeriodsMax);
    if (lower) {
        st->cckAutoCorr = prvSensLower(st->cckAutoCorr, kSensCckStep, kSensCckMin);
        st->cckAutoCorr2 = prvSensLower(st->cckAutoCorr2, kSensCckStep, l.cck2Floor);
    }
}

// Serializes the state in the word order of the command. The caller holds the lock so that the
// words belong to one consistent state.
void prvSensBuildTable(const SENSITIVITY_STATE* st, UCHAR* table) {
    const USHORT w[SENS_TABLE_WORDS] = {kSensControl,
                                        static_cast<USHORT>(st->cckEnergyThreshold),
                                        static_cast<USHORT>(st->ofdmEnergyThreshold),
                                        static_cast<USHORT>(st->ofdmAutoCorrB),
                                        static_cast<USHORT>(st->ofdmAutoCorrB2),
                                        static_cast<USHORT>(st->cckAutoCorr2),
                                        static_cast<USHORT>(st->ofdmAutoCorrA),
                                        static_cast<USHORT>(st->ofdmAutoCorrA2),
                                        kSensConstA,
                                        kSensConstB,
                                        static_cast<USHORT>(st->cckAutoCorr),
                                        static_cast<USHORT>(st->hdThreshold)};
    for (ULONG i = 0; i < SENS_TABLE_WORDS; ++i) {
        // Low byte first, whatever the host's order: 390 (0x0186) is stored as 0x86, 0x01.
        table[2 * i] = static_cast<UCHAR>(w[i]);
        table[2 * i + 1] = static_cast<UCHAR>(w[i] >> 8);
    }
}

void prvmSensitivityCmdCB(PVOID context, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*);

// Builds the table, sends it if it differs from the last one accepted, and remembers it. The
// buffer comes from the flow's memory, so it is not freed here.
NTSTATUS prvmSensitivityWriteMib(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, HOST_CMD_COMPLETION_CB completion) {
    SENSITIVITY_STATE* st = mcalibSensitivityState(m);
    if (st == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    auto* table = static_cast<UCHAR*>(cfAllocate(flow, SENS_TABLE_BYTES));
    if (table == nullptr) return MCALIB_FAILED;
    bool changed = false;
    {
        // The lock covers building and comparing but not the send below, since the completion
        // callback takes the same lock. An unchanged table also uses up the pending override, as
        // there is nothing left to send for it.
        McalibLock lock(m);
        prvSensBuildTable(st, table);
        changed = std::memcmp(table, st->lastSentTable, SENS_TABLE_BYTES) != 0;
        if (!changed) st->hdOverride = 0;
    }
    if (!changed) return STATUS_SUCCESS;
    HOST_CMD cmd{HC_SENSITIVITY, SENS_TABLE_BYTES, table, 0, flow};
    // On failure lastSentTable and hdOverride stay as they were, so the next call sees the
    // difference again and retries. `m` returns to the callback as its context.
    if (mmacAlSendCommandEx(m->header.fp, &cmd, nullptr, m, completion, __func__) != STATUS_SUCCESS) {
        LOG_TRACE();
        return MCALIB_FAILED;
    }
    McalibLock lock(m);
    std::memcpy(st->lastSentTable, table, SENS_TABLE_BYTES);
    st->hdOverride = 0;
    return STATUS_SUCCESS;
}

// Completion of the sensitivity command: reports the thresholds now in the state, with the current
// transmit power, as a new flow. Flushed or foreign responses produce no report, and neither does
// a missing power value.
void prvmSensitivityCmdCB(PVOID context, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    auto* m = static_cast<MCALIB_MANAGER_CONTEXT*>(context);
    SENSITIVITY_STATE* st = m != nullptr ? mcalibSensitivityState(m) : nullptr;
    if (st == nullptr || response == nullptr || response->id != HC_SENSITIVITY || (response->flags & HOST_CMD_FLAG_FLUSHED)) {
        LOG_TRACE();
        return;
    }
    ULONG power = 0;
    if (m->ordTbl == nullptr || mibOrdTblGet(m->ordTbl, MCALIB_MIB_ORD_TX_POWER_CURRENT, &power) != STATUS_SUCCESS) {
        LOG_TRACE();
        return;
    }
    ULONG report[SENS_REPORT_WORDS] = {};
    {
        McalibLock lock(m);
        // Thresholds are kept as positive numbers and reported negated in two's complement: 95
        // becomes 0xFFFFFFA1. Mode 1 reports the OFDM energy, the others the CCK one. Word 0 stays
        // 0.
        report[1] = 0u - (st->hdMode == 1 ? st->ofdmEnergyThreshold : st->cckEnergyThreshold);
        report[2] = 0u - st->hdThreshold;
    }
    report[3] = power;
    if (fpStartFlowWithEvent(m->header.fp, MMAC_EV_SENSITIVITY_PARAMS_CHANGED, 0, report, sizeof report) !=
        STATUS_SUCCESS)
        LOG_TRACE();
}

// The Velnor variant's steps: the same algorithm with its own limits.
void prvmVlnSensitivityAutoCorrAlgOfdm(MCALIB_MANAGER_CONTEXT* m, SENSITIVITY_STATE* st, const SENSITIVITY_LIMITS& l,
                                       ULONG count, ULONG time) {
    prvmSensitivityAutoCorrAlgOfdm(m, st, l, count, time);
}
void prvmVlnSensitivityEnergyAlgCck(MCALIB_MANAGER_CONTEXT* m, SENSITIVITY_STATE* st, const SENSITIVITY_LIMITS& l,
                                    ULONG count, ULONG time, const ULONG* record) {
    prvmSensitivityEnergyAlgCck(m, st, l, count, time, record);
}
void prvmVlnSensitivityAutoCorrAlgCck(MCALIB_MANAGER_CONTEXT* m, SENSITIVITY_STATE* st, const SENSITIVITY_LIMITS& l,
                                      ULONG count, ULONG time, ULONG flag) {
    prvmSensitivityAutoCorrAlgCck(m, st, l, count, time, flag);
}
void prvmVlnSensitivityCmdCB(PVOID context, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* words) {
    prvmSensitivityCmdCB(context, response, words);
}
// Differs from the common path in the callback it registers, which forwards to the common one.
NTSTATUS prvmVlnSensitivityWriteMib(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    return prvmSensitivityWriteMib(m, flow, prvmVlnSensitivityCmdCB);
}
NTSTATUS prvSensWrite(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, Variant v) {
    return v == Variant::Velnor ? prvmVlnSensitivityWriteMib(m, flow) : prvmSensitivityWriteMib(m, flow, prvmSensitivityCmdCB);
}

// Puts the state back to the variant's start values and sends the resulting table. A disabled slot
// counts as success and leaves everything untouched.
NTSTATUS prvSensInit(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, Variant v) {
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    if (!m->enabled[CALIB_SLOT_SENSITIVITY]) return STATUS_SUCCESS;
    SENSITIVITY_STATE* st = mcalibSensitivityState(m);
    if (st == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS s = STATUS_SUCCESS;
    // Statuses are ORed, so one failure makes the result nonzero without stopping the reset. The
    // combined value is good for a test against STATUS_SUCCESS, not for telling which call failed.
    // Changed limits are overwritten with the defaults on each reset.
    for (ULONG i = 0; i < 6; ++i) s |= mibOrdTblSet(m->ordTbl, MIB_ORD_SENS_OFDM_MAX_FALSE_ALARMS + i, kSensDefaults[i]);
    const SENSITIVITY_LIMITS& l = prvSensLimits(m, v);
    ULONG cck = kSensInitCck;
    // The registry may supply another start value for the CCK threshold. The default is assigned
    // again on failure so that the result does not depend on what a failed read left behind.
    if (m->regTbl == nullptr || mibRegTblGet(m->regTbl, MMAC_REG_AUTO_CORR_CCK_MIN_VAL, &cck) != STATUS_SUCCESS)
        cck = kSensInitCck;
    {
        McalibLock lock(m);
        // The last table sent stays: a reset table that differs goes out.
        UCHAR last[SENS_TABLE_BYTES];
        std::memcpy(last, st->lastSentTable, sizeof last);
        // The statistics copy lives in the same structure and has to survive the clearing as well.
        ULONG copy[MCALIB_STATS_WORDS];
        std::memcpy(copy, st->statsCopy, sizeof copy);
        // Also clears the previous error counters and both histories, so the first period
        // afterwards counts the counters' full values.
        std::memset(st, 0, sizeof *st);
        std::memcpy(st->lastSentTable, last, sizeof last);
        std::memcpy(st->statsCopy, copy, sizeof copy);
        st->ofdmAutoCorrA = kSensInitA;
        st->ofdmAutoCorrA2 = kSensInitA2;
        st->ofdmAutoCorrB = l.initB;
        st->ofdmAutoCorrB2 = l.initB2;
        st->cckAutoCorr = cck;
        st->cckAutoCorr2 = l.initCck2;
        // Kept beside the working values, which drift from here on.
        const ULONG init[6] = {st->ofdmAutoCorrA, st->ofdmAutoCorrA2, st->ofdmAutoCorrB,
                               st->ofdmAutoCorrB2, st->cckAutoCorr, st->cckAutoCorr2};
        std::memcpy(st->initial, init, sizeof init);
        st->cckEnergyInitial = st->cckEnergyThreshold = st->ofdmEnergyInitial = st->ofdmEnergyThreshold = l.initEnergy;
        st->hdThresholdInitial = st->hdThreshold = kSensInitHd;
        // Mode 3 matches none of the override cases in prvSensStat, so no override values are
        // applied until the mode changes.
        st->hdMode = kSensHdModeInitial;
        st->hdNoEnergyStep = kSensHdNoEnergyStepInitial;
    }
    // Placed after the block because the write takes the lock itself. It runs even when setting a
    // default failed.
    return s | prvSensWrite(m, flow, v);
}

// One statistics period: apply a pending override, check that the record is usable, turn the
// counters into differences, run the algorithms the mode selects and send the table.
NTSTATUS prvSensStat(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, const ULONG* record, Variant v) {
    SENSITIVITY_STATE* st = m != nullptr ? mcalibSensitivityState(m) : nullptr;
    if (st == nullptr || flow == nullptr || record == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const SENSITIVITY_LIMITS& l = prvSensLimits(m, v);
    // Mode 0 runs both CCK algorithms, 1 energy alone, 2 auto-correlation alone. A value that
    // cannot be read means 0.
    ULONG mode = 0;
    if (m->regTbl == nullptr || mibRegTblGet(m->regTbl, MMAC_REG_SENSITIVITY_MODE, &mode) != STATUS_SUCCESS) mode = 0;
    {
        McalibLock lock(m);
        // Done before the record is checked, so the override reaches the state even when this
        // record is unusable; the table then goes out with a later write.
        if (st->hdOverride == 1) {
            if (st->hdMode == 0 || st->hdMode == 2) {
                st->cckEnergyThreshold = st->hdCckEnergy;
                st->hdThreshold = st->hdThresholdCck;
            } else if (st->hdMode == 1) {
                st->ofdmEnergyThreshold = st->hdOfdmEnergy;
                st->hdThreshold = st->hdThresholdOfdm;
            }
        }
    }
    if (record[MCALIB_STAT_VALID] != 1) return STATUS_SUCCESS;
    UCHAR rxon[MCALIB_RXON_SENT_BYTES] = {};
    if (mibOrdVarLenTblGetLocked(m->mib, MIB_VORD_RXON_SENT, sizeof rxon, rxon) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG filter = 0;
    std::memcpy(&filter, rxon + MCALIB_RXON_FILTER_AT, sizeof filter);
    // The filter flags of the last RXON sent tell whether the station is associated. Without
    // association the thresholds rest and the counters are not advanced.
    if (!(filter & MCALIB_RXON_FILTER_ASSOCIATED)) return STATUS_SUCCESS;
    const ULONG time = record[MCALIB_STAT_PERIOD];
    // With a period of 0 a single alarm would count as too many, so the record is refused before
    // it changes counters or thresholds.
    if (time == 0) return STATUS_UNSUCCESSFUL;
    {
        McalibLock lock(m);
        // Taken in every mode, even if the energy step is skipped, because prvSensDelta also moves
        // the stored counters forward.
        const ULONG cck = prvSensDelta(record[MCALIB_STAT_CCK_ERR1], &st->prevCckErr1) +
                          prvSensDelta(record[MCALIB_STAT_CCK_ERR2], &st->prevCckErr2);
        const ULONG ofdm = prvSensDelta(record[MCALIB_STAT_OFDM_ERR1], &st->prevOfdmErr1) +
                           prvSensDelta(record[MCALIB_STAT_OFDM_ERR2], &st->prevOfdmErr2);
        const bool vln = v == Variant::Velnor;
        (vln ? prvmVlnSensitivityAutoCorrAlgOfdm : prvmSensitivityAutoCorrAlgOfdm)(m, st, l, ofdm, time);
        auto energy = vln ? prvmVlnSensitivityEnergyAlgCck : prvmSensitivityEnergyAlgCck;
        auto autoCorr = vln ? prvmVlnSensitivityAutoCorrAlgCck : prvmSensitivityAutoCorrAlgCck;
        // While an override is pending the energy step would overwrite the CCK threshold just set.
        // It may run then only in mode 0 or 2 with hdNoEnergyStep at 0; the value 2 set by the
        // reset forbids it.
        const bool energyAllowed =
            !(st->hdOverride == 1 && (st->hdNoEnergyStep != 0 || !(st->hdMode == 0 || st->hdMode == 2)));
        switch (mode) {
            case 0:
                // Energy before auto-correlation: the second reads the silence difference and the
                // low-period count the first has just updated, while the first judges by the
                // auto-correlation threshold of the period before.
                if (energyAllowed) energy(m, st, l, cck, time, record);
                autoCorr(m, st, l, cck, time, 0);
                break;
            case 1:
                if (energyAllowed) energy(m, st, l, cck, time, record);
                break;
            case 2:
                // The nonzero flag replaces the silence evidence, which is not gathered in this
                // mode.
                autoCorr(m, st, l, cck, time, 2);
                break;
            default:
                LOG_TRACE();
                // The lock is released by its destructor. The OFDM thresholds have already moved,
                // but no table is sent.
                return STATUS_UNSUCCESSFUL;
        }
    }
    return prvSensWrite(m, flow, v);
}

// An RXON without the associated flag resets the thresholds, so a new association starts from the
// initial values. An associated one keeps what has been learned.
NTSTATUS prvSensRxon(MCALIB_MANAGER_CONTEXT* m, PVOID rxon, CURRENT_FLOW* flow, Variant v) {
    if (m == nullptr || rxon == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG filter = 0;
    std::memcpy(&filter, static_cast<const UCHAR*>(rxon) + MCALIB_RXON_FILTER_AT, sizeof filter);
    if (filter & MCALIB_RXON_FILTER_ASSOCIATED) return STATUS_SUCCESS;
    const NTSTATUS s = prvSensInit(m, flow, v);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// Sensitivity has no measurement of its own to run, as it is driven by statistics. Step 0 is done
// at once and a later step is an error; a null slot counts as done.
ULONG prvSensCalibrate(MCALIB_SLOT* slot) {
    if (slot == nullptr || slot->step == 0) return MCALIB_DONE;
    LOG_TRACE();
    return MCALIB_FAILED;
}

}  // namespace

// The single way to the state; null when the slot is absent, not allocated, or of another size.
// The exact size check guards the cast, so the result must be tested before use.
SENSITIVITY_STATE* mcalibSensitivityState(MCALIB_MANAGER_CONTEXT* m) {
    if (m == nullptr || m->slots == nullptr) return nullptr;
    MCALIB_SLOT* s = m->slots[CALIB_SLOT_SENSITIVITY];
    if (s == nullptr || s->slotData == nullptr || s->slotDataLength != sizeof(SENSITIVITY_STATE)) return nullptr;
    return static_cast<SENSITIVITY_STATE*>(s->slotData);
}

// Must allocate exactly this size, or mcalibSensitivityState will refuse the slot.
NTSTATUS mcalibSensitivityStateInit(MCALIB_SLOT* slot) { return mcalibAllocSlotData(slot, sizeof(SENSITIVITY_STATE)); }

// The entry points without a family in their name run the Tarvik variant.
NTSTATUS mcalibEvRxOnCmdSensitivity(MCALIB_MANAGER_CONTEXT* m, PVOID rxon, CURRENT_FLOW* flow) {
    return prvSensRxon(m, rxon, flow, Variant::Tarvik);
}
NTSTATUS mcalibVlnEvRxOnCmdSensitivity(MCALIB_MANAGER_CONTEXT* m, PVOID rxon, CURRENT_FLOW* flow) {
    return prvSensRxon(m, rxon, flow, Variant::Velnor);
}
NTSTATUS mcalibFeravoEvRxOnCmdSensitivity(MCALIB_MANAGER_CONTEXT* m, PVOID rxon, CURRENT_FLOW* flow) {
    return prvSensRxon(m, rxon, flow, Variant::Feravo);
}
NTSTATUS mcalibInitSensitivity(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) { return prvSensInit(m, flow, Variant::Tarvik); }
NTSTATUS mcalibVlnInitSensitivity(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    return prvSensInit(m, flow, Variant::Velnor);
}
NTSTATUS mcalibFeravoInitSensitivity(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    return prvSensInit(m, flow, Variant::Feravo);
}
NTSTATUS mcalibSensitivityHandleStatCommand(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, const ULONG* record) {
    return prvSensStat(m, flow, record, Variant::Tarvik);
}
NTSTATUS mcalibVlnSensitivityHandleStatCommand(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, const ULONG* record) {
    return prvSensStat(m, flow, record, Variant::Velnor);
}
NTSTATUS mcalibFeravoSensitivityHandleStatCommand(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, const ULONG* record) {
    return prvSensStat(m, flow, record, Variant::Feravo);
}
// The flow is not used, since these calls send nothing.
ULONG mcalibSensitivityCalibrate(MCALIB_SLOT* slot, CURRENT_FLOW*) { return prvSensCalibrate(slot); }
ULONG mcalibVlnSensitivityCalibrate(MCALIB_SLOT* slot, CURRENT_FLOW*) { return prvSensCalibrate(slot); }
ULONG mcalibFeravoSensitivityCalibrate(MCALIB_SLOT* slot, CURRENT_FLOW*) { return prvSensCalibrate(slot); }
