// The Velnor family's closed loop on the power detector: the measurement of a
// TX complete, the correction round with its step limiter, the temperature and
// its periodic compensation, the wake-on-WLAN table and the test-tool OIDs.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaccalibration/mmaccalibfixedpoint.h"
#include "mmac/mmaccalibration/mmaccaltxpowerprv.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "tesk/mhiff.h"
#include "tesk/teskrun.h"

namespace {

// The extended value spans -4194304 to 4194303, so after the shift by 12 and the base of 255 a
// reading can come out between -769 and 1278. That is wider than the 0 to 255 the loop accepts,
// which is why each decoded value passes prvMcalibVlnCheckVdet.
constexpr ULONG kVdetFieldSignBit = 22;  // a 23-bit signed field
constexpr ULONG kVdetShift = 12;
constexpr LONG kVdetBase = 255;
constexpr UCHAR kRateMeasured = 0x01;
constexpr LONG kKelvinOffset = 273, kTemperatureMin = -20, kTemperatureMax = 150;
constexpr ULONG kSvControlBytes = 8, kSvActivateBytes = 4;
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BB);
// Ascending and four apart, so with the tolerance of 2 in mcalibWowMaxPowerAvg2DbmLevel every
// whole value from 4 to 32 matches an entry. The power cap of a row is compared with these values
// at twice the channel maximum.
constexpr UCHAR kWowLevels[VLN_WOW_LEVELS] = {4, 8, 12, 16, 20, 24, 28, 32};
// Both arrays are indexed by two-bit selectors taken from one EEPROM byte, so four entries cover
// every selector value.
constexpr LONG kSxkGains[4] = {1, 2, 4, 8}, kSxkOffsets[4] = {0, 8, 16, 32};

LONG prvAbs(LONG v) { return v < 0 ? -v : v; }

ULONG prvSendTarget(const VLN_TX_POWER_CONTEXT* c) {
    return c->sendToBoth == 1 ? VLN_POWER_TARGET_BOTH : VLN_POWER_TARGET_MAIN;
}

// The reading of one detector word (0: none).
LONG prvReading(ULONG word) {
    // A zero word has to be caught before decoding: it would decode to 0 + 255 = 255, which is in
    // range and would pass for a real reading.
    if (word == 0) return VLN_NO_READING;
    // The sign must be extended before the shift. A field of 0x7FF000 stands for -4096, shifts to
    // -1 and gives 254; without the extension it would be a large positive number and be thrown
    // away.
    LONG v = mcalibSignExtendValue(word, kVdetFieldSignBit);
    LONG r = (v >> kVdetShift) + kVdetBase;
    prvMcalibVlnCheckVdet(&r);
    return r;
}

}  // namespace

// Filters a reading in place: a value outside 0 to 255 becomes VLN_NO_READING, and a value that is
// already VLN_NO_READING passes untouched and untraced. Callers therefore compare with that one
// constant instead of testing the range again.
void prvMcalibVlnCheckVdet(LONG* vdet) {
    if (vdet == nullptr || *vdet == VLN_NO_READING) return;
    if (*vdet < 0 || *vdet > 255) {
        LOG_TRACE();
        LOG_TRACE();
        *vdet = VLN_NO_READING;
    }
}

// Takes the sign-extended but unshifted detector field in vdet and replaces it by a reading on the
// 0 to 255 scale, using the gain and offset that the EEPROM selects for the current band. With
// selector byte 0x06 in the VLN_BAND_24 band the gain is 4 and the offset 8, so a field of -81920
// gives -80 + 32 + 255 = 207. On failure vdet keeps its old value.
NTSTATUS prvmNormalizeVdetForSxk(MCALIB_SLOT* slot, VLN_TX_POWER_CONTEXT* c, LONG* vdet) {
    if (slot == nullptr || c == nullptr || vdet == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR selectors[2] = {};
    // Clearing calibDataValid has an effect beyond this reading: while it is clear,
    // getVlnCurrentTemperature answers VLN_TEMPERATURE_FIXED.
    if (teskExQueryEeprom(slot->manager->tesk, VLN_EEPROM_CALIB_BLOCK, sizeof selectors, selectors) != STATUS_SUCCESS) {
        c->calibDataValid = 0;
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The low four bits serve VLN_BAND_24 and the high four VLN_BAND_52; in each half the lower
    // pair selects the gain and the upper pair the offset.
    const UCHAR s = selectors[1];
    ULONG gainSel, offsetSel;
    if (c->currentBand == VLN_BAND_24) {
        gainSel = s & 3, offsetSel = (s >> 2) & 3;
    } else if (c->currentBand == VLN_BAND_52) {
        gainSel = (s >> 4) & 3, offsetSel = (s >> 6) & 3;
    } else {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The gain is applied before the shift so that the twelve fraction bits still count in the
    // rounding. The largest magnitude is 4194304 times 8, which fits a LONG.
    LONG scaled = kSxkGains[gainSel] * *vdet;
    *vdet = utilRoundShiftRight(&scaled, kVdetShift) + kSxkGains[gainSel] * kSxkOffsets[offsetSel] + kVdetBase;
    prvMcalibVlnCheckVdet(vdet);
    return STATUS_SUCCESS;
}

// The current channel's target at a position of a chain, or -1 when the channel is not found.
LONG vlnCurrentTarget(MCALIB_SLOT* slot, VLN_TX_POWER_CONTEXT* c, ULONG chain, ULONG position) {
    // Locks the channel table alone; the lock is held while the record is read and goes with the
    // scope. A lock that was not obtained and a negative current channel also end in -1.
    VlnTables t(slot, false, true);
    MIB_CH_CURRENT_INFO* info = nullptr;
    // A negative channel has to be ruled out before the cast to ULONG, which would turn it into a
    // huge channel number.
    if (!t.held() || c->currentChannel < 0 ||
        vlnGetChannelInfo(slot->manager->chTbl, c->currentBand, static_cast<ULONG>(c->currentChannel), c->fat,
                          c->controlUpper, &info, nullptr) != STATUS_SUCCESS)
        return -1;
    return vlnRecord(info, chain, position)->target;
}

// Parses the TX complete. The rate position comes from the device: one past
// the last rate position is not usable.
NTSTATUS prvVlnParseMeasurement(VLN_TX_POWER_CONTEXT* c, TX_POWER_MEASUREMENT* m, MCALIB_SLOT* slot, PVOID payload,
                                ULONG* usable, bool gen2) {
    const auto* done = static_cast<const MSCD_TX_COMPLETE*>(payload);
    if (done == nullptr || done->response == nullptr || done->status != 0) return STATUS_UNSUCCESSFUL;
    TX_RESPONSE r;
    // Working on a copy frees the field reads from the alignment of the device's buffer.
    std::memcpy(&r, done->response, sizeof r);
    // Bit 0 of byte44 says whether this frame was measured and the upper seven bits hold the rate
    // position: 0x0B is a measured frame at position 5. The position can thus be as high as 127
    // and has to be checked before it indexes a record.
    if ((r.byte44 & kRateMeasured) == 0) return STATUS_UNSUCCESSFUL;
    m->position = static_cast<UCHAR>(r.byte44 >> 1);
    *usable = m->position < VLN_LOW_RATE_POSITION ? 1 : 0;
    // An unusable position still returns success with usable at 0. The caller tells the two apart:
    // a failure leaves it waiting for another TX complete, an unusable measurement ends the wait.
    if (*usable && gen2) {
        // The one-chain family works on chain 1, which matches the slot its reading is stored in
        // below.
        const ULONG chain = c->familyCode == VLN_FAMILY_CODE_ONE_CHAIN ? 1 : 0;
        const LONG target = vlnCurrentTarget(slot, c, chain, m->position);
        if (target < VLN_MIN_USABLE_TARGET) *usable = 0;
    }
    const ULONG words[VLN_CHAINS] = {r.value32, r.value36, r.value40};
    // The caller hands in a zeroed record, and 0 is a valid reading, so every chain is first
    // marked as having none.
    for (ULONG k = 0; k < VLN_CHAINS; ++k) m->vdet[k] = VLN_NO_READING;
    // This family delivers one word, which needs the EEPROM's gain and offset instead of the plain
    // decoding. The raw field goes to prvmNormalizeVdetForSxk, which does the shift and adds the
    // base itself; the other chains stay without a reading.
    if (c->familyCode == VLN_FAMILY_CODE_SXK && gen2) {
        if (words[0] != 0) {
            LONG v = mcalibSignExtendValue(words[0], kVdetFieldSignBit);
            if (prvmNormalizeVdetForSxk(slot, c, &v) != STATUS_SUCCESS) {
                LOG_TRACE();
                return STATUS_UNSUCCESSFUL;
            }
            m->vdet[0] = v;
        }
    } else if (c->familyCode == VLN_FAMILY_CODE_ONE_CHAIN) {
        // The single detector word arrives in the first slot although it belongs to chain 1.
        m->vdet[1] = prvReading(words[0]);
    } else {
        for (ULONG k = 0; k < VLN_CHAINS; ++k) m->vdet[k] = prvReading(words[k]);
    }
    return STATUS_SUCCESS;
}

// The variant for calibration data from MCALIB_EEPROM_MIN_VERSION on: it also refuses positions
// whose target is below VLN_MIN_USABLE_TARGET and normalizes the readings of the SXK family.
NTSTATUS vlnVlnGetValidPaMeasurement(VLN_TX_POWER_CONTEXT* c, TX_POWER_MEASUREMENT* m, MCALIB_SLOT* slot,
                                     PVOID payload, ULONG* usable) {
    return prvVlnParseMeasurement(c, m, slot, payload, usable, true);
}

// The variant for older calibration data: the rate position alone decides whether the measurement
// is usable, and no channel lookup takes place.
NTSTATUS origVlnGetValidPaMeasurement(VLN_TX_POWER_CONTEXT* c, TX_POWER_MEASUREMENT* m, MCALIB_SLOT* slot,
                                      PVOID payload, ULONG* usable) {
    return prvVlnParseMeasurement(c, m, slot, payload, usable, false);
}

// Turns the readings into a correction per chain: the target gives the expected reading, the
// measured reading is translated back into a power, and the correction is measured power minus
// target. A chain found 3 above its target gets +3, which raises its index, and a higher index
// means less power. Chains that are not active keep the correction the caller put in, 0 on the
// path from mcalibVlnTxCheckResponse.
void vlnTestMeasuredVdet(MCALIB_SLOT* slot, TX_POWER_MEASUREMENT* m) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr || m == nullptr) return;
    const bool gen1 = vlnCalibVersion(slot) < MCALIB_EEPROM_MIN_VERSION;
    VlnTables t(slot, true, true);
    ULONG band = 0, channel = 0, fat = 0, upper = 0;
    MIB_CH_CURRENT_INFO* info = nullptr;
    if (!t.held() || getVlnCurrentBandChannel(slot, &band, &channel, &fat, &upper, 0) != STATUS_SUCCESS ||
        vlnGetChannelInfo(slot->manager->chTbl, band, channel, fat, upper, &info, nullptr) != STATUS_SUCCESS) {
        LOG_TRACE();
        return;
    }
    if (!gen1) prvVlnTxCalibCalcInterpulatedMeas(slot, band, channel);
    for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
        // A chain without a reading is parked, and the next reading makes it active again. A
        // converged chain that still delivers readings stays converged and is skipped below.
        if (m->vdet[chain] == VLN_NO_READING) {
            c->chainState[chain] = TXPWR_CHAIN_NO_READING;
        } else if (c->chainState[chain] == TXPWR_CHAIN_NO_READING) {
            c->chainState[chain] = TXPWR_CHAIN_ACTIVE;
        }
        if (c->chainState[chain] != TXPWR_CHAIN_ACTIVE) continue;
        LONG target = vlnRecord(info, chain, m->position)->target;
        // A target below the chain's lowest table index is raised to it, and the raised value is
        // also the one the measured power is compared with.
        if (target < c->lowestTableIndex[chain]) target = c->lowestTableIndex[chain];
        // Targets count from 1 and table entries from 0, so target 1 reads entry 0. Target 0, a
        // negative one or one past VLN_VP_TABLE gets entry -1 and an expected reading of 0 instead
        // of a read outside the table.
        const LONG entry = target >= 1 && target <= static_cast<LONG>(VLN_VP_TABLE) ? target - 1 : -1;
        m->expectedVdet[chain] = entry >= 0 ? c->powerToVdet[chain][entry] : 0;
        m->measuredPower[chain] = target;
        // Equal readings skip the reverse lookup; mcalibVlnCorrectPower takes the correction 0 as
        // convergence.
        if (m->expectedVdet[chain] == m->vdet[chain]) {
            m->correction[chain] = 0;
            continue;
        }
        if (gen1)
            origVlnFindMeasuredPower(c, chain, m->vdet[chain], &m->measuredPower[chain]);
        else
            vlnVlnFindMeasuredPower(c, chain, m->vdet[chain], &m->measuredPower[chain]);
        // Clamped because the correction is stored in eight signed bits: a difference of 140 would
        // otherwise wrap to -116 and push the power the wrong way.
        LONG x = m->measuredPower[chain] - target;
        if (x > 127) x = 127;
        if (x < -128) x = -128;
        m->correction[chain] = static_cast<int8_t>(x);
    }
}

// Makes each step smaller than the one before so that the loop settles: after a last step of 4 a
// wish of 6 becomes 3, while a wish of 2 stays 2. After a last step of 0 or 1 the size is 1. The
// caller must filter out a correction of 0 first, because that branch would turn it into a step of
// +1.
void txPowerLimitCorrectionStep(TX_POWER_MEASUREMENT* m, VLN_TX_POWER_CONTEXT* c, ULONG chain) {
    const LONG L = c->lastCorrection[chain];
    const LONG x = m->correction[chain];
    const LONG mag = prvAbs(L);
    LONG a = prvAbs(x);
    if (mag < 2)
        a = 1;
    else if (a > mag - 1)
        a = mag - 1;
    LONG step = x < 0 ? -a : a;
    // A larger step means the loop is still approaching its target, so the count starts over.
    if (a != 1) c->oscillations[chain] = 0;
    // A step of one counts when it reverses the last step or follows a last step that was not of
    // size one. Two steps of +1 in a row are steady progress and do not count.
    if (a == 1 && (L == -step || mag != 1)) {
        ++c->oscillations[chain];
        if (c->oscillations[chain] >= 2) {
            const LONG now = prvAbs(m->expectedVdet[chain] - m->vdet[chain]);
            const LONG before = prvAbs(c->lastExpectedVdet[chain] - c->lastMeasuredVdet[chain]);
            // From the second count on, the loop stops hunting around the target. If the reading
            // is now nearer to its expected value than in the last round, step 0 keeps the present
            // index; otherwise the last correction is taken back. With a last step of +1 and
            // distances of 5 now and 3 before, the step is -1.
            step = now < before ? 0 : -L;
        }
    }
    m->correction[chain] = static_cast<int8_t>(step);
}

// Applies one round: the first loop settles each chain's state and step at the measured position,
// the second moves every position of the active chains by that step and builds the gain table. It
// changes the context without taking the family lock, which mcalibVlnTxCheckResponse already
// holds; taking the spin lock again here would deadlock.
NTSTATUS mcalibVlnCorrectPower(MCALIB_SLOT* slot, VLN_TX_POWER_CONTEXT* c, TX_POWER_MEASUREMENT* m,
                               CURRENT_FLOW* flow) {
    if (slot == nullptr || c == nullptr || m == nullptr) return STATUS_UNSUCCESSFUL;
    auto* table = static_cast<VLN_POWER_TABLE*>(cfAllocate(flow, sizeof(VLN_POWER_TABLE)));
    if (table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const bool sv = (c->controlFlags & TXPWR_FLAG_SV_CALIB) != 0;
    bool unfinished = false;
    {
        // This scope ends the table locks before the status is indicated or the table queued. The
        // record and report pointers found inside must not be used after it.
        VlnTables t(slot, true, true);
        MIB_CH_CURRENT_INFO* info = nullptr;
        VLN_REPORT* report = nullptr;
        if (!t.held() || c->currentChannel < 0 ||
            vlnGetChannelInfo(slot->manager->chTbl, c->currentBand, static_cast<ULONG>(c->currentChannel), c->fat,
                              c->controlUpper, &info, nullptr) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        if (sv) {
            PVOID value = nullptr;
            // The record is written in place as a VLN_REPORT, so its length is checked before the
            // cast.
            if (mibOrdVarLenTblGet(slot->manager->ordVarLenTbl, MIB_VORD_TX_POWER_CALIB_REPORT, &value) !=
                    STATUS_SUCCESS ||
                value == nullptr || mibRecordGetLength(value) < sizeof(VLN_REPORT)) {
                LOG_TRACE();
                return STATUS_UNSUCCESSFUL;
            }
            report = static_cast<VLN_REPORT*>(value);
            report->position = m->position;
        }
        const ULONG k0 = m->position;
        for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
            VLN_TX_POWER_RECORD* r = vlnRecord(info, chain, k0);
            // A chain without a reading has no correction: it waits for one
            // instead of counting as converged at its old index.
            if (c->chainState[chain] == TXPWR_CHAIN_NO_READING) continue;
            // This comes ahead of the limiter, which must not see a correction of 0.
            if (m->correction[chain] == 0) {
                c->chainState[chain] = TXPWR_CHAIN_CONVERGED;
                if (report != nullptr) {
                    report->chains[chain].index = r->index;
                    report->chains[chain].measuredPower = r->target;
                    report->chains[chain].correction = 0;
                }
                continue;
            }
            if (c->chainState[chain] != TXPWR_CHAIN_ACTIVE) continue;
            txPowerLimitCorrectionStep(m, c, chain);
            const LONG step = m->correction[chain];
            const LONG now = vlnClampPowerIndex(c, r->index + step);
            // Stores the movement that was really made, not the wish. If the clamp lets an index
            // go from 10 to 12 for a step of 5, then 2 is kept, the other positions move by 2, and
            // the next step is limited to 1.
            c->lastCorrection[chain] = now - r->index;
            c->lastExpectedVdet[chain] = m->expectedVdet[chain];
            c->lastMeasuredVdet[chain] = m->vdet[chain];
            // The limiter's 0 means the present index is the best one found, so the chain leaves
            // the loop without moving.
            if (step == 0) c->chainState[chain] = TXPWR_CHAIN_CONVERGED;
            if (report != nullptr)
                report->chains[chain] = {now, m->measuredPower[chain], {0, 0}, m->expectedVdet[chain], m->vdet[chain],
                                         c->lastCorrection[chain]};
        }
        std::memset(table, 0, sizeof *table);
        for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
            const bool active = c->chainState[chain] == TXPWR_CHAIN_ACTIVE;
            unfinished |= active;
            // The step was measured at one rate position but shifts all of them, each clamped by
            // itself. Chains that are not active keep their indices, yet their gains are written
            // too, because the table was zeroed and carries all chains of the range.
            for (ULONG k = 0; k < VLN_POSITIONS; ++k) {
                VLN_TX_POWER_RECORD* r = vlnRecord(info, chain, k);
                if (active) r->index = static_cast<int8_t>(vlnClampPowerIndex(c, r->index + c->lastCorrection[chain]));
                vlnPowerIndexToGains(r->index, c->currentBand, c->familyCode, &r->radioGain, &r->dspGain);
                table->entries[k].radioGain[chain] = r->radioGain;
                table->entries[k].dspGain[chain] = r->dspGain;
                if (report != nullptr) {
                    report->positions[k].chains[chain].radioGain = r->radioGain;
                    report->positions[k].chains[chain].dspGain = r->dspGain;
                    report->positions[k].chains[chain].index = r->index;
                }
            }
        }
    }
    if (unfinished) {
        ++c->iterations;
        // The counter has already been raised, so the chains give up in the round after the limit
        // is used up. That round's table still goes out.
        const UCHAR limit = m->position >= VLN_LOW_RATE_POSITION ? VLN_MAX_ROUNDS_LOW_RATES : VLN_MAX_ROUNDS;
        if (c->iterations > limit) {
            LOG_TRACE();
            for (ULONG chain = 0; chain < VLN_CHAINS; ++chain) c->chainState[chain] = TXPWR_CHAIN_GAVE_UP;
        }
        // Tells mcalibVlnTxCheckResponse that the next TX complete is to be measured, which closes
        // the loop.
        c->controlFlags |= TXPWR_FLAG_TABLE_SENT;
        table->band24 = c->currentBand == VLN_BAND_24 ? 1 : 0;
        table->channel = static_cast<UCHAR>(c->currentChannel);
        // Queued only, because the family lock is still held here; mcalibVlnTxCheckResponse sends
        // the table once it has let the lock go.
        vlnQueueTable(c, table, prvSendTarget(c), flow);
        return STATUS_SUCCESS;
    }
    // No chain is active any more, so no index moved in this round and the table is not queued.
    // The round count is copied before resetVlnTxPowCalibData gets the context.
    UCHAR rounds = c->iterations;
    mmacAlIndicateStatus(slot->manager->header.fp, ADL_SV_STATUS_TXPWR_CALIB_SUCSESS, &rounds, sizeof rounds);
    resetVlnTxPowCalibData(c);
    c->controlFlags &= ~TXPWR_FLAG_TABLE_SENT;
    c->lastCorrectionTime = KeQueryInterruptTime();
    return STATUS_SUCCESS;
}

// One pass of the loop in its required order: older calibration data first gets its coefficients
// adjusted to the temperature, then the readings become corrections, then the corrections are
// applied. The caller holds the family lock.
NTSTATUS maclibVlnTxPowerCalibrate(MCALIB_SLOT* slot, TX_POWER_MEASUREMENT* m, CURRENT_FLOW* flow) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr || m == nullptr) return STATUS_UNSUCCESSFUL;
    if (vlnCalibVersion(slot) < MCALIB_EEPROM_MIN_VERSION) origVlnUpdateCoeffsForTemperature(slot, c);
    vlnTestMeasuredVdet(slot, m);
    return mcalibVlnCorrectPower(slot, c, m, flow);
}

NTSTATUS mcalibVlnTxCheckResponse(MCALIB_SLOT* slot, PVOID payload, CURRENT_FLOW* flow) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    // A cheap look without the lock that spares ordinary TX completes the spin lock. The flag can
    // change in between, so it is tested again once the lock is held.
    if ((c->controlFlags & TXPWR_FLAG_TABLE_SENT) == 0) return STATUS_SUCCESS;  // no table awaited: idle
    NTSTATUS s = STATUS_SUCCESS;
    {
        VlnGuard g(c);
        if ((c->controlFlags & TXPWR_FLAG_TABLE_SENT) == 0) return STATUS_SUCCESS;
        TX_POWER_MEASUREMENT m{};
        ULONG usable = 0;
        const bool gen2 = vlnCalibVersion(slot) >= MCALIB_EEPROM_MIN_VERSION;
        const NTSTATUS parsed = gen2 ? vlnVlnGetValidPaMeasurement(c, &m, slot, payload, &usable)
                                     : origVlnGetValidPaMeasurement(c, &m, slot, payload, &usable);
        // The flag stays set here, so a complete that was not measured, or that failed, leaves the
        // wait open for the next one.
        if (parsed != STATUS_SUCCESS) return STATUS_SUCCESS;
        // From here on the measurement is used up, even when it is unusable; the loop goes on when
        // a new table sets the flag again.
        c->controlFlags &= ~TXPWR_FLAG_TABLE_SENT;
        if (!usable) return STATUS_SUCCESS;
        if (c->controlFlags & TXPWR_FLAG_ACTIVE)
            s = maclibVlnTxPowerCalibrate(slot, &m, flow);
        else if (c->controlFlags & TXPWR_FLAG_SV_FIXED)
            LOG_TRACE();
    }
    // Runs after the guard's scope, since a queued table must not be sent under the family lock.
    // STATUS_SUCCESS is 0, so the combined value is success only if both parts succeeded.
    return s | vlnSendQueuedTable(slot, flow);
}

// ---- Temperature ----------------------------------------------------------------------------------

LONG getVlnCurrentTemperature(MCALIB_SLOT* slot) {
    // Yields the temperature in degrees Celsius. Missing data or switched-off compensation gives
    // VLN_TEMPERATURE_FIXED; an implausible sensor value falls back first to the last temperature
    // used and then to the one stored with the calibration data.
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return VLN_TEMPERATURE_FIXED;
    ULONG kelvin = 0;
    if (slot->manager->ordTbl == nullptr ||
        mibOrdTblGet(slot->manager->ordTbl, MIB_ORD_TEMPERATURE, &kelvin) != STATUS_SUCCESS || !c->calibDataValid ||
        (c->controlFlags & TXPWR_FLAG_NO_TEMP_COMP))
        return VLN_TEMPERATURE_FIXED;
    // The ordinal is in kelvin: 300 gives 27. Results outside -20 to 150 are not used.
    const LONG t = static_cast<LONG>(kelvin) - kKelvinOffset;
    if (t >= kTemperatureMin && t <= kTemperatureMax) return t;
    if (c->temperature <= kTemperatureMax) return c->temperature;
    if (vlnCalibVersion(slot) >= MCALIB_EEPROM_MIN_VERSION) {
        // Chain 0 supplies the calibration temperature if its group has a first point with a
        // nonzero reading, otherwise chain 1 does.
        const ULONG chain = c->gen2Groups[0][2].points[0].vdet != 0 ? 0 : 1;
        return c->gen2Groups[chain][2].points[0].temperature;
    }
    const ULONG chain = c->gen1Groups[0][2].points[0].vdet != 0 ? 0 : 1;
    return c->gen1Groups[chain][2].calibTemperature;
}

// Recomputes the indices of all listed channels when the temperature has moved by more than
// VLN_COMPENSATION_STEP, then queues a table for the current channel. The caller holds the family
// lock and sends the queued table after releasing it.
NTSTATUS mcalibVlnCompensateForTemperatureDif(MCALIB_SLOT* slot, VLN_TX_POWER_CONTEXT* c, CURRENT_FLOW* flow) {
    if (slot == nullptr || c == nullptr) return STATUS_UNSUCCESSFUL;
    const LONG T = getVlnCurrentTemperature(slot);
    if (prvAbs(T - c->temperature) <= VLN_COMPENSATION_STEP) return STATUS_SUCCESS;
    const bool gen1 = vlnCalibVersion(slot) < MCALIB_EEPROM_MIN_VERSION;
    if (!gen1 && vlnVlnTxPowerCalibUpdateChannels(slot) != STATUS_SUCCESS) LOG_TRACE();
    auto* table = static_cast<VLN_POWER_TABLE*>(cfAllocate(flow, sizeof(VLN_POWER_TABLE)));
    VlnChannelList l(VLN_TX_POWER_LIST_TAG_COMP);
    if (table == nullptr || l.list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Stored after the allocations, so that a shortage of memory leaves the old temperature in
    // place and the next period tries again.
    c->temperature = T;
    bool send = false;
    {
        VlnTables t(slot, true, true);
        if (!t.held()) return STATUS_UNSUCCESSFUL;
        const ULONG savedBand = c->currentBand;
        for (ULONG band = 0; band < MIB_CH_NUM_BANDS; ++band)
            for (ULONG type : kVlnListTypes) {
                UCHAR count = 0;
                if (mibChTlbGetChannelsByType(slot->manager->chTbl, band, type, &count, l.list) != STATUS_SUCCESS)
                    continue;
                // vlnClampPowerIndex gets the context but no band, so the context's band follows
                // the loop for the time being. It has to be put back before anything else relies
                // on it.
                c->currentBand = band;
                for (ULONG i = 0; i < count; ++i) {
                    auto* info = static_cast<MIB_CH_CURRENT_INFO*>(l.list[i]);
                    const ULONG group = gen1 ? vlnGen1GroupOf(c, band, info->channel) : 0;
                    for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
                        // Older data gets a correction per chain and group. For newer data the
                        // temperature is dealt with by the channel update above, and the index
                        // simply returns to its base.
                        const LONG corr = gen1 ? correctPowerIndexByTemperature(c, &c->gen1Groups[chain][group], T) : 0;
                        for (ULONG k = 0; k < VLN_POSITIONS; ++k) {
                            VLN_TX_POWER_RECORD* r = vlnRecord(info, chain, k);
                            // Starts from baseIndex, not from the present index, so that
                            // corrections do not pile up: a base of 20 with +3 gives 23, and with
                            // +1 in a later period 21 rather than 24.
                            r->index = static_cast<int8_t>(vlnClampPowerIndex(c, r->baseIndex + corr));
                            vlnPowerIndexToGains(r->index, band, c->familyCode, &r->radioGain, &r->dspGain);
                        }
                    }
                }
            }
        c->currentBand = savedBand;
        ULONG band = 0, channel = 0, fat = 0, upper = 0;
        // Without a current channel the stored indices are up to date but there is nothing to
        // send, which counts as success.
        if (getVlnCurrentBandChannel(slot, &band, &channel, &fat, &upper, 0) != STATUS_SUCCESS ||
            c->currentChannel < 0)
            return STATUS_SUCCESS;
        MIB_CH_CURRENT_INFO* info = nullptr;
        if (vlnGetChannelInfo(slot->manager->chTbl, band, channel, fat, upper, &info, nullptr) == STATUS_SUCCESS) {
            vlnFillTable(c, info, band, channel, table);
            // The new table restarts the measurement: the next TX complete is checked against it.
            c->controlFlags |= TXPWR_FLAG_TABLE_SENT;
            send = true;
        }
    }
    if (send) vlnQueueTable(c, table, prvSendTarget(c), flow);
    return STATUS_SUCCESS;
}

ULONG mcalibVlnTxPowerPeriodical(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) {
        LOG_TRACE();
        return MCALIB_FAILED;
    }
    {
        VlnGuard g(c);
        // Compensation rests while the test tool calibrates or has it switched off, so that it
        // does not move indices under the tool's measurements.
        if ((c->controlFlags & TXPWR_FLAG_ACTIVE) == 0 ||
            (c->controlFlags & (TXPWR_FLAG_SV_CALIB | TXPWR_FLAG_NO_TEMP_COMP)))
            return MCALIB_DONE;
        if (vlnManagerStopped(slot)) {
            // Clearing the active flag makes the following periods return at the test above.
            c->controlFlags &= ~TXPWR_FLAG_ACTIVE;
            resetVlnTxPowCalibData(c);
            return MCALIB_DONE;
        }
        if (!c->channelsComputed) return MCALIB_DONE;
        if (mcalibVlnCompensateForTemperatureDif(slot, c, flow) != STATUS_SUCCESS) LOG_TRACE();
    }
    // Placed after the guard's scope, as a table built under the lock is sent without it.
    if (vlnSendQueuedTable(slot, flow) != STATUS_SUCCESS) LOG_TRACE();
    return MCALIB_DONE;
}

// ---- Wake-on-WLAN -----------------------------------------------------------------------------------

ULONG mcalibWowMaxPowerAvg2DbmLevel(const UCHAR* levels, LONG value) {
    // Finds the first level within 2 of the value: 13 gives index 1, and 14, which is as near to
    // 16 as to 12, also gives 1. Values below the first or above the last level give 0, and a
    // value in a wider gap gives VLN_WOW_LEVELS.
    if (levels == nullptr || value < levels[0] || value > levels[VLN_WOW_LEVELS - 1]) return 0;
    for (ULONG e = 0; e < VLN_WOW_LEVELS; ++e)
        if (prvAbs(value - levels[e]) <= 2) return e;
    return VLN_WOW_LEVELS;
}

// Builds the gains for each wake-up power level and rate from the current channel's records under
// the family and table locks, then sends them with both released. Nothing is sent, and success is
// returned, while the loop is not active.
NTSTATUS mcalibVlnTxPowerWowConfig(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow, FP_EVENT*, MCALIB_SLOT* slot) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (manager == nullptr || c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    auto* w = static_cast<VLN_WOW_TABLE*>(cfAllocate(flow, sizeof(VLN_WOW_TABLE)));
    if (w == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    {
        VlnGuard g(c);
        if ((c->controlFlags & TXPWR_FLAG_ACTIVE) == 0) return STATUS_SUCCESS;
        const bool gen1 = vlnCalibVersion(slot) < MCALIB_EEPROM_MIN_VERSION;
        VlnTables t(slot, true, true);
        ULONG band = 0, channel = 0, fat = 0, upper = 0;
        MIB_CH_CURRENT_INFO* info = nullptr;
        if (!t.held() || getVlnCurrentBandChannel(slot, &band, &channel, &fat, &upper, 0) != STATUS_SUCCESS ||
            vlnGetChannelInfo(manager->chTbl, band, channel, fat, upper, &info, nullptr) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        std::memset(w, 0, sizeof *w);
        const LONG max = vlnChannelMax(info);
        w->channelMax = static_cast<int16_t>(2 * max);
        ULONG constraint = 0;
        // The constraint stays 0 when the ordinal cannot be read.
        if (manager->ordTbl != nullptr && mibOrdTblGet(manager->ordTbl, MIB_ORD_POWER_CONSTRAINT, &constraint) == STATUS_SUCCESS)
            w->powerConstraint = static_cast<USHORT>(constraint & 0xFF);
        w->level = static_cast<USHORT>(mcalibWowMaxPowerAvg2DbmLevel(kWowLevels, max));
        w->calibTemperature = gen1 ? c->gen1Groups[0][0].calibTemperature : 0;
        std::memcpy(w->levels, kWowLevels, sizeof kWowLevels);
        const ULONG chain = c->firstChain;  // chain 0, or the only chain
        const ULONG savedBand = c->currentBand;
        c->currentBand = band;
        for (ULONG e = 0; e < VLN_WOW_LEVELS; ++e)
            for (ULONG r = 0; r < VLN_WOW_RATES; ++r) {
                const VLN_TX_POWER_RECORD* rec = vlnRecord(info, chain, r);
                // A level above the channel's limit is cut down to it: with a maximum of 9 the
                // limit is 18, so the row for 20 uses 18 and the row for 16 keeps 16.
                const LONG cap = 2 * max < kWowLevels[e] ? 2 * max : kWowLevels[e];
                // Lowering the power raises the index by the same amount: index 10 with a target
                // of 20 and a cap of 12 gives 18 before the clamp.
                const LONG index = vlnClampPowerIndex(c, rec->index + rec->target - cap);
                vlnPowerIndexToGains(index, band, c->familyCode, &w->gains[e][r][0], &w->gains[e][r][1]);
            }
        c->currentBand = savedBand;
    }
    HOST_CMD cmd{HC_WOWLAN_TX_POWER, VLN_WOW_TABLE_BYTES, w, 0, flow};
    if (mmacCalibSendCommand(slot, &cmd, nullptr, nullptr) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---- The test tool ----------------------------------------------------------------------------------

NTSTATUS mcalibVlnTxHandleSvOidTxPwrCalibControl(MCALIB_SLOT* slot, FP_EVENT* event, CURRENT_FLOW* flow) {
    // Reads or sets the test tool's calibration mode. A set replaces all control flags, then
    // recomputes the channels through mcalibVlnTxSetChannels after the lock is released.
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    auto* b = event != nullptr ? static_cast<OID_REQUEST_BLOCK*>(event->payload) : nullptr;
    if (b == nullptr || event->length < sizeof(OID_REQUEST_BLOCK) || b->bytesDone == nullptr || b->bytesNeeded == nullptr)
        return STATUS_UNSUCCESSFUL;
    *b->bytesDone = 0;
    *b->bytesNeeded = 0;
    // The length must match exactly, for a get as well, although a get writes just the first four
    // bytes.
    if (b->buffer == nullptr || b->length != kSvControlBytes) {
        *b->bytesNeeded = kSvControlBytes;
        return TXPWR_STATUS_BUFFER_SHORT;
    }
    ULONG words[2];
    std::memcpy(words, b->buffer, sizeof words);
    if (adlIsGet(b->requestType)) {
        const ULONG fixed = (c->controlFlags & TXPWR_FLAG_SV_FIXED) ? 1 : 0;
        std::memcpy(b->buffer, &fixed, sizeof fixed);
        *b->bytesDone = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (!adlIsSet(b->requestType)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    {
        VlnGuard g(c);
        // Clearing everything first makes a first word of 0 switch the calibration off. It also
        // drops TXPWR_FLAG_TABLE_SENT, so a TX complete still on its way is ignored.
        c->controlFlags = 0;
        if (words[0] != 0) {
            c->controlFlags = TXPWR_FLAG_SV_CALIB | TXPWR_FLAG_ACTIVE;
            if (vlnCalibVersion(slot) < MCALIB_EEPROM_MIN_VERSION) c->controlFlags |= TXPWR_FLAG_NO_TEMP_COMP;
            if (words[1] == 1) c->controlFlags |= TXPWR_FLAG_SV_FIXED;
            if (words[1] == 2) c->controlFlags |= TXPWR_FLAG_SV_MODE2;
        }
    }
    *b->bytesDone = kSvControlBytes;
    return mcalibVlnTxSetChannels(slot, flow);
}

// Starts the test tool's calibration by sending the power table. It accepts a set with the value
// 1, and only after the control OID has put the context into calibration mode.
NTSTATUS mcalibVlnTxActivateSvOidTxPwrCalib(MCALIB_SLOT* slot, FP_EVENT* event, CURRENT_FLOW* flow) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    auto* b = event != nullptr ? static_cast<OID_REQUEST_BLOCK*>(event->payload) : nullptr;
    if (b == nullptr || event->length < sizeof(OID_REQUEST_BLOCK) || b->bytesDone == nullptr || b->bytesNeeded == nullptr)
        return STATUS_UNSUCCESSFUL;
    *b->bytesDone = 0;
    *b->bytesNeeded = 0;
    if (b->buffer == nullptr || b->length != kSvActivateBytes) {
        *b->bytesNeeded = kSvActivateBytes;
        return TXPWR_STATUS_BUFFER_SHORT;
    }
    if (!adlIsSet(b->requestType)) {
        LOG_TRACE();
        return kNotSupported;
    }
    if ((c->controlFlags & TXPWR_FLAG_SV_CALIB) == 0) {
        LOG_TRACE();
        return TXPWR_STATUS_NOT_CALIBRATING;
    }
    ULONG value = 0;
    std::memcpy(&value, b->buffer, sizeof value);
    if (value != 1) {
        LOG_TRACE();
        return TXPWR_STATUS_BAD_VALUE;
    }
    *b->bytesDone = kSvActivateBytes;
    return buildAndSendPwrTableCmd(slot, flow, 0);
}
