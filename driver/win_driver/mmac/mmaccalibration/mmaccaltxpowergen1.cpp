// The Velnor family's first generation of calibration data: five groups with
// a fourth-order detector polynomial each, the power-to-detector tables built
// from it and the temperature correction of the power index.
#include <cstring>

#include "common/utilities/log.h"
#include "mmac/mmaccalibration/mmaccaltxpowerprv.h"

namespace {

// Index steps per degree as a fraction, 11/100, so the correction stays in integer arithmetic.
constexpr LONG kTempCorrectionNumerator = 11, kTempCorrectionDenominator = 100;
constexpr ULONG kPolyShift = 20;
constexpr LONG kVpDipNone = -1;
// Lies below any clamped reading, so the first power of each chain takes the rising branch.
constexpr LONG kVpPrevStart = -100;

}  // namespace

// Stops at the first group vlnAcceptGroup refuses and returns false; the groups copied up to then,
// including the refused one's fields, stay overwritten.
bool vlnFillGen1(VLN_TX_POWER_CONTEXT* c, const UCHAR* block) {
    for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
        std::memcpy(c->gen1TemperatureSlopes[chain], block + VLN_GEN1_SLOPES_AT + sizeof(c->gen1TemperatureSlopes[0]) * chain,
                    sizeof c->gen1TemperatureSlopes[0]);
        for (ULONG g = 0; g < VLN_GEN1_GROUPS; ++g) {
            VLN_GEN1_EEPROM_GROUP r;
            // Groups are stored chain by chain: chain 1, group 2 starts at 64 + 64 * (5 * 1 + 2) =
            // 512. Copying into a local record avoids unaligned access to the block.
            std::memcpy(&r, block + VLN_GEN1_GROUP_AT + VLN_GEN1_GROUP_BYTES * (VLN_GEN1_GROUPS * chain + g), sizeof r);
            VLN_GEN1_GROUP& k = c->gen1Groups[chain][g];
            std::memcpy(k.points, r.points, sizeof k.points);
            std::memcpy(k.coefficients, r.coefficients, sizeof k.coefficients);
            std::memcpy(k.slopes, r.slopes, sizeof k.slopes);
            k.maxPower = r.maxPower;
            k.calibChannel = r.calibChannel;
            k.calibTemperature = r.calibTemperature;
            if (!vlnAcceptGroup(c, g, r.maxPower, r.calibChannel, k.positionMax)) return false;
        }
    }
    return true;
}

// Group 0 serves 2.4 GHz. Otherwise the first group whose frequency is not below the channel's
// wins, which relies on ascending group frequencies; a channel above them all gets the last group.
ULONG vlnGen1GroupOf(const VLN_TX_POWER_CONTEXT* c, ULONG band, ULONG channel) {
    if (band == VLN_BAND_24) return 0;
    const USHORT f = channel < VLN_CHANNELS_52 ? c->entries52[channel].frequency : 0;
    for (ULONG g = 1; g < VLN_GEN1_GROUPS; ++g)
        if (c->groupFrequency[g] >= f) return g;
    return VLN_GEN1_GROUPS - 1;
}

// Positive when colder than at calibration. The division truncates towards zero: 20 degrees colder
// gives 220 / 100 = 2 steps, and a difference below 10 degrees gives none.
LONG correctPowerIndexByTemperature(const VLN_TX_POWER_CONTEXT* c, const VLN_GEN1_GROUP* group, LONG temperature) {
    if (c == nullptr || group == nullptr || (c->controlFlags & TXPWR_FLAG_NO_TEMP_COMP)) return 0;
    return (static_cast<LONG>(group->calibTemperature) - temperature) * kTempCorrectionNumerator /
           kTempCorrectionDenominator;
}

// Returns 1 with the index set, or 0 with it untouched. An exact power match takes the first such
// point; other targets are interpolated linearly.
ULONG origGetVlnCorrectionClosestPowerIndex(const VLN_GEN1_GROUP* group, LONG target, LONG* index) {
    if (group == nullptr || index == nullptr) return 0;
    const VLN_GEN1_POINT* p = group->points;
    for (ULONG k = 0; k < VLN_GEN1_POINTS; ++k)
        if (p[k].power == target) {
            *index = p[k].index;
            return 1;
        }
    // Assumes powers ascend. Targets outside the measured range extrapolate along the first or
    // last segment.
    const ULONG d = target > p[3].power ? 3 : target > p[2].power ? 2 : target > p[1].power ? 1 : 0;
    // Equal powers would make the division below divide by zero.
    if (p[d].power == p[d + 1].power) {
        LOG_TRACE();
        return 0;
    }
    const LONGLONG di = static_cast<LONGLONG>(p[d + 1].index) - p[d].index;
    // Fixed point with 19 fraction bits, plus one half for rounding. Between power 20 at index 30
    // and power 30 at index 35, target 23 gives 31.5, rounded to 32.
    const LONGLONG v = (static_cast<LONGLONG>(target) - p[d].power) * (di * (1LL << 19)) / (p[d + 1].power - p[d].power) +
                       (static_cast<LONGLONG>(p[d].index) << 19) + (1LL << 18);
    *index = static_cast<LONG>(v >> 19);
    return 1;
}

NTSTATUS origVlnTxPowerCalibUpdateChannels(MCALIB_SLOT* slot) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    // Cleared first, so a failure further down leaves the records marked as not computed, even if
    // some were already rewritten.
    c->channelsComputed = 0;
    c->temperature = getVlnCurrentTemperature(slot);
    VlnTables t(slot, false, true);
    VlnChannelList l(VLN_TX_POWER_LIST_TAG_GEN1);
    if (!t.held() || l.list == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG savedBand = c->currentBand;
    for (ULONG band = 0; band < MIB_CH_NUM_BANDS; ++band) {
        UCHAR count = 0;
        if (mibChTlbGetChannelsByType(slot->manager->chTbl, band, MIB_CH_SEL_USABLE, &count, l.list) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        // vlnClampPowerIndex takes no band argument, so the context has to carry the band being
        // computed.
        c->currentBand = band;
        for (ULONG i = 0; i < count; ++i) {
            auto* info = static_cast<MIB_CH_CURRENT_INFO*>(l.list[i]);
            const ULONG group = vlnGen1GroupOf(c, band, info->channel);
            for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
                const VLN_GEN1_GROUP& gr = c->gen1Groups[chain][group];
                const LONG corr = correctPowerIndexByTemperature(c, &gr, c->temperature);
                for (ULONG k = 0; k < VLN_POSITIONS; ++k) {
                    // Doubled because targets are in half dB. TXPWR_FLAG_SV_FIXED keeps this
                    // value, without rate back-off or the group's position limit.
                    LONG target = 2 * static_cast<LONG>(vlnChannelMax(info));
                    if ((c->controlFlags & TXPWR_FLAG_SV_FIXED) == 0) {
                        target -= txPowerGetRateBackoff(k);
                        if (target > gr.positionMax[k]) target = gr.positionMax[k];
                    }
                    LONG index = 0;
                    if (!origGetVlnCorrectionClosestPowerIndex(&gr, target, &index)) {
                        LOG_TRACE();
                        c->currentBand = savedBand;
                        return STATUS_UNSUCCESSFUL;
                    }
                    // The two low-rate positions run 8 steps off their target: index 40 becomes
                    // 48, and a correction of 2 puts 50 in force while 48 is stored as base.
                    const LONG base = k >= VLN_LOW_RATE_POSITION ? vlnClampPowerIndex(c, index + VLN_LOW_RATE_STEPS) : index;
                    // Clamped after the correction, so for the other positions a base outside the
                    // range is corrected from its full value.
                    const LONG inForce = vlnClampPowerIndex(c, base + corr);
                    VLN_TX_POWER_RECORD* r = vlnRecord(info, chain, k);
                    vlnPowerIndexToGains(inForce, band, c->familyCode, &r->radioGain, &r->dspGain);
                    r->index = static_cast<int8_t>(inForce);
                    r->baseIndex = static_cast<int8_t>(vlnClampPowerIndex(c, base));
                    r->target = static_cast<int8_t>(target);
                }
            }
        }
    }
    c->currentBand = savedBand;
    c->channelsComputed = 1;
    return STATUS_SUCCESS;
}

void origVlnTxCalibChangeChannel(MCALIB_SLOT* slot, ULONG band, ULONG channel) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return;
    c->currentBand = band;
    c->currentChannel = static_cast<LONG>(channel);
    // Band and channel are recorded even while inactive; the detector model is set up only when
    // active.
    if ((c->controlFlags & TXPWR_FLAG_ACTIVE) == 0) return;
    const TX_POWER_CORRECTION_ENTRY* e = getVlnTxCorrectionEntry(c, band, channel);
    if (e == nullptr) return;
    const ULONG group = vlnGen1GroupOf(c, band, channel);
    for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
        VLN_GEN1_GROUP* g = &c->gen1Groups[chain][group];
        c->gen1Current[chain] = g;
        // Negative for channels below the group frequency: at -20 MHz, a slope of 3 takes a
        // coefficient of 1000 to 940.
        const LONG offset = static_cast<LONG>(e->frequency) - c->groupFrequency[group];
        for (ULONG k = 0; k < VLN_POLY_TERMS; ++k) {
            // The 32-bit product, wrapping as the device's arithmetic does.
            const LONG product = static_cast<LONG>(static_cast<ULONG>(offset) * static_cast<ULONG>(g->slopes[k]));
            c->gen1Channel[chain][k] = static_cast<LONGLONG>(g->coefficients[k]) + product;
            c->gen1Accumulators[chain][k] = c->gen1Channel[chain][k];
        }
    }
    // Forces origVlnUpdateCoeffsForTemperature past its step check at the next real temperature,
    // so the tables get rebuilt for the new channel.
    c->gen1Temperature = VLN_TEMPERATURE_UNKNOWN;
    vlnWriteChannelOrdinals(slot, band, channel, 0, 0);
}

void origVlnUpdateCoeffsForTemperature(MCALIB_SLOT* slot, VLN_TX_POWER_CONTEXT* c) {
    const LONG T = getVlnCurrentTemperature(slot);
    // Measured from the last rebuild: after one at 40 degrees, 44 changes nothing and 45 rebuilds.
    const LONG moved = T - c->gen1Temperature;
    if (moved < VLN_COMPENSATION_STEP && moved > -VLN_COMPENSATION_STEP) return;
    // Without compensation the accumulators keep their channel values, but the tables are still
    // built from them.
    if ((c->controlFlags & TXPWR_FLAG_NO_TEMP_COMP) == 0)
        for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
            const VLN_GEN1_GROUP* g = c->gen1Current[chain];
            const LONG dT = T - (g != nullptr ? static_cast<LONG>(g->calibTemperature) : T);
            // Starts from gen1Channel rather than the accumulators, so repeated updates do not add
            // up.
            for (ULONG k = 0; k < VLN_POLY_TERMS; ++k)
                c->gen1Accumulators[chain][k] =
                    c->gen1Channel[chain][k] + static_cast<LONGLONG>(dT) * c->gen1TemperatureSlopes[chain][k];
        }
    c->gen1Temperature = T;
    mcalibVlnBuildVpTable(c);
}

// The dip of a non-monotone model is flattened within the table's bounds.
void mcalibVlnBuildVpTable(VLN_TX_POWER_CONTEXT* c) {
    for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
        USHORT* vp = c->powerToVdet[chain];
        UCHAR* pv = c->vdetToPower[chain];
        const LONGLONG* k = c->gen1Accumulators[chain];
        c->lowestTableIndex[chain] = 1;
        // Zero marks a reading without a power; stored powers run from 1 to 40.
        std::memset(pv, 0, VLN_PV_TABLE);
        LONG prev = kVpPrevStart;
        LONG dip = kVpDipNone;
        // Walks down from the highest power, where readings are expected to rise; entry a - 1
        // belongs to power a in half dB.
        for (LONG a = static_cast<LONG>(VLN_VP_TABLE); a >= 1; --a) {
            const LONGLONG x = a;
            // The shifts evaluate the polynomial at a / 2, in dBm: a = 30 is computed as 15. The
            // last term rounds the 20 fraction bits.
            LONGLONG r = ((k[0] * x * x * x * x) >> 4) + ((k[1] * x * x * x) >> 3) + ((k[2] * x * x) >> 2) +
                         ((k[3] * x) >> 1) + k[4] + (1LL << 19);
            r >>= kPolyShift;
            const LONG v = r < 0 ? 0 : r > 255 ? 255 : static_cast<LONG>(r);
            if (static_cast<int16_t>(v) >= static_cast<int16_t>(prev)) {
                if (dip != kVpDipNone) {
                    // Readings 60, 55, 57 at powers 39, 38, 37 close a dip here: powers 38 and 39
                    // both take 55.
                    for (LONG n = a; n <= dip - 1 && n < static_cast<LONG>(VLN_VP_TABLE); ++n)
                        vp[n] = static_cast<USHORT>(prev);
                    dip = kVpDipNone;
                }
                vp[a - 1] = static_cast<USHORT>(v);
                // When neighbouring powers share a reading, the lowest of them remains.
                pv[v] = static_cast<UCHAR>(a);
            } else {
                vp[a - 1] = 0;
                if (dip == kVpDipNone) {
                    dip = a + 1;
                    // The peak before the dip no longer maps back to a power, as its own entry
                    // gets flattened.
                    if (prev >= 0 && prev < static_cast<LONG>(VLN_PV_TABLE)) pv[prev] = 0;
                }
                if (a == 1) {
                    // A dip still open at the lowest power has no rise to close it, so the entry
                    // just above the peak, or the top entry, fills everything below.
                    const LONG s = dip < static_cast<LONG>(VLN_VP_TABLE) ? dip : static_cast<LONG>(VLN_VP_TABLE) - 1;
                    for (LONG n = 0; n <= s; ++n) vp[n] = vp[s];
                }
            }
            prev = v;
        }
    }
}

// Leaves the power untouched for invalid arguments or an empty table, so the caller must preset
// it.
void origVlnFindMeasuredPower(VLN_TX_POWER_CONTEXT* c, ULONG chain, LONG vdet, LONG* power) {
    if (c == nullptr || chain >= VLN_CHAINS || power == nullptr || vdet < 0 || vdet > 255) return;
    const UCHAR* pv = c->vdetToPower[chain];
    if (pv[vdet] != 0) {
        *power = pv[vdet];
        return;
    }
    // Searches outward for the nearest filled reading, the lower side first: with 98 and 102
    // filled, 100 takes the power of 98.
    for (LONG i = 1; i < static_cast<LONG>(VLN_PV_TABLE); ++i) {
        const UCHAR lower = pv[vdet - i < 0 ? 0 : vdet - i];
        if (lower != 0) {
            *power = lower;
            return;
        }
        const UCHAR upper = pv[vdet + i > 255 ? 255 : vdet + i];
        if (upper != 0) {
            *power = upper;
            return;
        }
    }
    LOG_TRACE();
}
