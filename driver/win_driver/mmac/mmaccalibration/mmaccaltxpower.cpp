// TX power control of the Velnor and Sorik radios: the gain-index model, the
// channel records, the generation-2 calibration data with its interpolation,
// the RXON, power-change and channel-switch operations, the power table and
// the capability query. The detector loop lives in mmaccaltxpowerloop.cpp,
// generation 1 in mmaccaltxpowergen1.cpp.
#include "mmac/mmaccalibration/mmaccaltxpower.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "tesk/teskrun.h"
#include "mmac/mmaccalibration/mmaccaltxpowerprv.h"

namespace {

// Saturation back-off and regulatory back-off per rate position (half dB).
constexpr UCHAR kVlnSaturationBackoff[VLN_POSITIONS] = {10, 10, 10, 10, 10, 13, 17, 20, 10, 10, 10, 10, 10,
                                                        13, 17, 20, 10, 10, 10, 10, 10, 13, 17, 20, 10, 10};
// Subtracted from twice the channel maximum in vlnTargetOf. With a channel maximum of 15 the base
// is 30, so a position with back-off 6 starts from 24 and one with back-off 9 from 21.
constexpr UCHAR kVlnRateBackoff[VLN_POSITIONS] = {0, 0, 0, 0, 0, 0, 0, 0, 6, 6, 6, 6, 6,
                                                  6, 6, 6, 9, 9, 9, 9, 9, 9, 9, 9, 0, 6};
// Radio gain codes per four index steps, and the DSP gains within them.
constexpr UCHAR kVlnRadioGains[] = {59, 58, 57, 56, 55, 41, 40, 39, 25, 24, 23, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
// The index splits into a radio code (index / 4) and one of these four gains (index % 4). The
// radio table above has 21 codes, so it covers indexes 0 to 83 and VLN_INDEX_MAX must not go
// beyond that.
constexpr UCHAR kVlnDspGains[4] = {110, 104, 98, 92};
// DSP gains for the even and the odd index where one radio code spans two index steps.
constexpr UCHAR kVlnDspEven = 110, kVlnDspOdd = 104;
// In the 5 GHz band of the SXK family the first 16 indexes keep radio code 0 and step through
// these DSP gains instead.
constexpr UCHAR kSxkDsp52[16] = {248, 234, 221, 208, 196, 185, 175, 165, 156, 147, 138, 131, 123, 116, 110, 104};
// Joins the 5 GHz radio codes to the 16 table steps: index 16 gives (16 - 14) / 2 = 1, the code
// right after the 0 used up to index 15.
constexpr LONG kSxkRadioOffset52 = 14;

// Channels that carry the uncalibrated default index.
constexpr UCHAR kVlnDefaultChannels[] = {1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  34,
                                         36,  38,  40,  42,  44,  46,  48,  52,  54,  56,  60,  62,  64,  100,
                                         102, 104, 108, 110, 112, 116, 118, 120, 124, 126, 128, 132, 134, 136,
                                         140, 145, 149, 151, 153, 157, 159, 161, 165};
// Outside the SXK family, index 59 gives radio code 6 (59 / 4 = 14) and DSP gain 92 (59 % 4 = 3).
constexpr LONG kVlnDefaultIndex = 59;

// Bits of the RXON flags word, decoded in vlnDecodeRxOnChannel. The fat mask covers two bits, and
// either one set counts as fat.
constexpr ULONG kRxonBand24 = 0x1, kRxonControlUpper = 0x400000, kRxonFatMask = 0x06000000;
constexpr ULONG kRxonFilterAssociated = 0x20;
constexpr UCHAR kRxonPanTypeA = 7, kRxonPanTypeB = 8;
// Both bits must be set in a channel's flags before mcalibVlnTxGetPower reports its flag as 1.
constexpr UCHAR kChannelFlagUsable = 0x01, kChannelFlagActive = 0x08;

// Decides which of the two RXON records is read back and which of the two table commands is sent.
bool prvIsPanRxon(const RXON_CMD* r) { return r->deviceType == kRxonPanTypeA || r->deviceType == kRxonPanTypeB; }

// A zero divisor gives 0 instead of a fault. Small products vanish on either side of zero: 31 / 32
// and -31 / 32 are both 0.
LONG prvTruncDiv(LONG a, LONG b) { return b == 0 ? 0 : a / b; }  // C++ division truncates toward zero

// round((upper - lower) x u / s), halves away from zero.
LONG prvInterpolate(LONG lower, LONG upper, LONG u, LONG s) {
    // The product is taken in 64 bits so that a large difference times u cannot overflow.
    // Interpolating from 10 to 20 with u = 1 and s = 4 gives x = 10 and q = 24 / 8 = 3, hence 13;
    // from 20 down to 10 it gives q = -3, hence 17. The rounding holds for s above 0.
    const LONGLONG x = static_cast<LONGLONG>(upper - lower) * u;
    // A zero span yields the lower value, as does a zero distance or two equal ends.
    if (x == 0 || s == 0) return lower;
    const LONGLONG q = x > 0 ? (2 * x + s) / (2LL * s) : (2 * x - s) / (2LL * s);
    return lower + static_cast<LONG>(q);
}

// Compares the full channel number, so values above 255 match nothing. Channels outside the list
// get index 0 from the caller.
bool prvDefaultChannel(ULONG channel) {
    for (UCHAR c : kVlnDefaultChannels)
        if (c == channel) return true;
    return false;
}

}  // namespace

// ---- The shared model --------------------------------------------------------------------------

void vlnPowerIndexToGains(LONG index, ULONG band, ULONG familyCode, UCHAR* radioGain, UCHAR* dspGain) {
    // With either output missing neither one is written, so a record cannot end up with a half
    // updated pair.
    if (radioGain == nullptr || dspGain == nullptr) return;
    // The index is limited again here, so callers such as the defaults may add steps without
    // clamping first.
    if (index < 0) index = 0;
    if (familyCode != VLN_FAMILY_CODE_SXK) {
        // Example: index 30 selects radio entry 7, code 39, and DSP entry 2, gain 98.
        if (index > VLN_INDEX_MAX) index = VLN_INDEX_MAX;
        *radioGain = kVlnRadioGains[index / 4];
        *dspGain = kVlnDspGains[index % 4];
        return;
    }
    // This family has its own upper limit, since its gains are computed from the index and not
    // read from the radio table.
    if (index > VLN_INDEX_MAX_SXK) index = VLN_INDEX_MAX_SXK;
    // At 2.4 GHz two index steps share one radio code: index 31 gives radio code 15 and DSP gain
    // 104. At 5 GHz index 10 gives radio code 0 and DSP gain 138, while index 21 gives radio code
    // (21 - 14) / 2 = 3 and DSP gain 104.
    if (band == VLN_BAND_24) {
        *radioGain = static_cast<UCHAR>(index / 2);
        *dspGain = index % 2 == 0 ? kVlnDspEven : kVlnDspOdd;
    } else if (index < 16) {
        *radioGain = 0;
        *dspGain = kSxkDsp52[index];
    } else {
        *radioGain = static_cast<UCHAR>((index - kSxkRadioOffset52) / 2);
        *dspGain = index % 2 == 0 ? kVlnDspEven : kVlnDspOdd;
    }
}

// Works on the band in c->currentBand, not on an argument. Code that computes another band's
// records must therefore set currentBand first and restore it afterwards.
LONG vlnClampPowerIndex(const VLN_TX_POWER_CONTEXT* c, LONG index) {
    // The SXK family has a higher floor at 5 GHz, lifted while TXPWR_FLAG_SV_CALIB is set. A null
    // context skips this floor but still gets the common limits below.
    if (c != nullptr && c->familyCode == VLN_FAMILY_CODE_SXK && c->currentBand == VLN_BAND_52 &&
        (c->controlFlags & TXPWR_FLAG_SV_CALIB) == 0 && index < VLN_INDEX_MIN_SXK_52)
        return VLN_INDEX_MIN_SXK_52;
    if (index < 0) return 0;
    return index > VLN_INDEX_MAX ? VLN_INDEX_MAX : index;
}

// Positions beyond the table give 0, that is no back-off, rather than reading past its end.
LONG txPowerGetRateBackoff(ULONG position) { return position < VLN_POSITIONS ? kVlnRateBackoff[position] : 0; }
LONG txPowerGetSaturationBackoff(ULONG position) {
    return position < VLN_POSITIONS ? kVlnSaturationBackoff[position] : 0;
}

// The 2.4 GHz array starts at channel 1, so channel 1 is element 0; the 5 GHz array is indexed by
// the channel number itself. The result points into the context and must not outlive it. A 5 GHz
// number without a channel still returns an entry, with frequency 0.
TX_POWER_CORRECTION_ENTRY* getVlnTxCorrectionEntry(VLN_TX_POWER_CONTEXT* c, ULONG band, ULONG channel) {
    if (c != nullptr && band == VLN_BAND_24 && channel >= 1 && channel <= VLN_CHANNELS_24)
        return &c->entries24[channel - 1];
    if (c != nullptr && band == VLN_BAND_52 && channel < VLN_CHANNELS_52) return &c->entries52[channel];
    // Reached for a null context, an unknown band or a channel outside its array. Callers have to
    // handle the null even though the assertion marks it as unexpected.
    LOG_TRACE();
    UTIL_ASSERT(false);
    return nullptr;
}

// Builds the channel to frequency map. The 5 GHz groups set here are starting values:
// vlnVlnTxPowerCalibUpdateChannels replaces them with groups chosen from the calibration
// frequencies.
void vlnFillChannelCorrectionEntries(VLN_TX_POWER_CONTEXT* c) {
    // Clearing first matters because a frequency of 0 marks a 5 GHz number that has no channel,
    // and prvGroupChannelValid relies on it.
    std::memset(c->entries24, 0, sizeof c->entries24);
    std::memset(c->entries52, 0, sizeof c->entries52);
    // Channels 1 to 13 lie 5 MHz apart, so channel 6 becomes 2412 + 25 = 2437 MHz.
    for (ULONG n = 1; n <= 13; ++n) c->entries24[n - 1] = {0, 0, static_cast<USHORT>(2412 + 5 * (n - 1))};
    // Channel 14 lies off the 5 MHz grid and is set by hand.
    c->entries24[13] = {0, 0, 2484};
    auto set = [c](ULONG channel, UCHAR group, ULONG mhz) {
        c->entries52[channel] = {group, 0, static_cast<USHORT>(mhz)};
    };
    constexpr UCHAR japan[] = {183, 184, 185, 187, 188, 189, 192, 196};
    constexpr UCHAR kLowBand[] = {7, 8, 11, 12, 16}, kUnii2[] = {52, 56, 60}, kUpper[] = {136, 140};
    // These numbers count from 4000 MHz, not 5000: channel 183 is 4000 + 915 = 4915 MHz.
    for (UCHAR ch : japan) set(ch, 2, 4000 + 5 * ch);
    for (UCHAR ch : kLowBand) set(ch, 2, 5000 + 5 * ch);
    // The step is 2 here, which takes in both 34, 38, 42, 46 and 36, 40, 44, 48. The later ranges
    // step by 4.
    for (ULONG ch = 34; ch <= 48; ch += 2) set(ch, 2, 5000 + 5 * ch);
    for (UCHAR ch : kUnii2) set(ch, 2, 5000 + 5 * ch);
    set(64, 3, 5320);
    for (ULONG ch = 100; ch <= 132; ch += 4) set(ch, 3, 5000 + 5 * ch);
    for (UCHAR ch : kUpper) set(ch, 4, 5000 + 5 * ch);
    for (ULONG ch = 145; ch <= 165; ch += 4) set(ch, 4, 5000 + 5 * ch);
}

// Starts the correction bookkeeping anew. It runs at init and when a changed channel or power
// limit calls for a new table, so nothing counted under the old setting carries over. Chains
// outside firstChain to lastChain are reset too.
void resetVlnTxPowCalibData(VLN_TX_POWER_CONTEXT* c) {
    c->iterations = 0;
    for (ULONG k = 0; k < VLN_CHAINS; ++k) {
        c->lastCorrection[k] = VLN_NO_CORRECTION;
        c->oscillations[k] = 0;
        c->chainState[k] = TXPWR_CHAIN_ACTIVE;
    }
}

// Records lie inside the channel entry, ordered by chain and then by position. Neither number is
// checked, so callers must keep them in range, and the pointer is good only as long as the caller
// may use the channel entry.
VLN_TX_POWER_RECORD* vlnRecord(MIB_CH_CURRENT_INFO* info, ULONG chain, ULONG position) {
    auto* base = reinterpret_cast<UCHAR*>(info) + VLN_RECORDS_AT;
    return reinterpret_cast<VLN_TX_POWER_RECORD*>(base + (chain * VLN_RECORDS_PER_CHAIN + position) * VLN_RECORD_BYTES);
}

// Finds a channel's entry and, if asked, its EEPROM word. The callers run it within a VlnTables
// scope that includes the channel table, because the returned pointers lead into that table.
NTSTATUS vlnGetChannelInfo(MIB_CH_TBL* table, ULONG band, ULONG channel, ULONG fat, ULONG controlUpper,
                           MIB_CH_CURRENT_INFO** info, ULONG** eeprom) {
    if (table == nullptr || info == nullptr || channel > 0xFF) return STATUS_UNSUCCESSFUL;
    NTSTATUS s;
    UCHAR ch = static_cast<UCHAR>(channel);
    // A fat pair is filed under its lower channel. When the control channel is the upper one, 4 is
    // taken off: control channel 40 is looked up as 36.
    if (fat) {
        if (controlUpper) ch = static_cast<UCHAR>(channel - 4);
        s = mibChTlbGetChannelCurrentInfoFat(table, band, ch, info);
    } else {
        s = mibChTlbGetChannelCurrentInfo(table, band, ch, info);
    }
    if (s != STATUS_SUCCESS || *info == nullptr) return STATUS_UNSUCCESSFUL;
    // The EEPROM word is optional. When it is requested its look-up decides the result, so the
    // call can fail although *info has already been set.
    if (eeprom != nullptr)
        s = fat ? mibChTlbGetChannelEepromInfoFat(table, band, ch, eeprom) : mibChTlbGetChannelEepromInfo(table, band, ch, eeprom);
    return s;
}

// The control position is reported only together with fat; for a 20 MHz channel controlUpper is 0
// whatever the flag bit says. No pointer is checked here.
void vlnDecodeRxOnChannel(const UCHAR* rxon, ULONG* band, ULONG* channel, ULONG* fat, ULONG* controlUpper) {
    const auto* r = reinterpret_cast<const RXON_CMD*>(rxon);
    const ULONG flags = r->flags;
    *band = (flags & kRxonBand24) != 0 ? VLN_BAND_24 : VLN_BAND_52;
    *channel = r->channel;
    *fat = (flags & kRxonFatMask) != 0 ? 1 : 0;
    *controlUpper = *fat && (flags & kRxonControlUpper) != 0 ? 1 : 0;
}

// ---- Context helpers -----------------------------------------------------------------------------

VLN_TX_POWER_CONTEXT* vlnContextOf(MCALIB_SLOT* slot) {
    // Null both for a missing slot and for a slot whose context was not created or has been freed.
    // The operations test for it before touching the context.
    return slot != nullptr ? static_cast<VLN_TX_POWER_CONTEXT*>(slot->slotPrivate) : nullptr;
}

// Takes the requested tables for write access in one lock call; a table that is not requested
// stays null in the set. The lock can fail, so callers must test held() before they use a table.
VlnTables::VlnTables(MCALIB_SLOT* slot, bool varLen, bool channels) : manager_(slot->manager) {
    set_.ordVarLenTbl = varLen ? manager_->ordVarLenTbl : nullptr;
    set_.chTbl = channels ? manager_->chTbl : nullptr;
    held_ = imibAquireTblLock(manager_->mib, &set_, MIB_ACCESS_WRITE, __func__) == STATUS_SUCCESS;
}
void VlnTables::release() {
    // Clearing held_ makes a second call harmless, so a caller may release early, once it has
    // copied what it needs.
    if (held_) imibReleaseTblLock(manager_->mib, &set_, MIB_ACCESS_WRITE, __func__);
    held_ = false;
}

// The status is dropped on purpose of the 0 default: a block that cannot be read yields version 0,
// which compares below MCALIB_EEPROM_MIN_VERSION and so selects the generation 1 paths.
ULONG vlnCalibVersion(MCALIB_SLOT* slot) {
    UCHAR v = 0;
    prvMmacCalibVlnGetEepromCalibVersion(slot, &v);
    return v;
}

// Without an ordinal table the value is silently dropped. The slot and its manager must exist.
void vlnSetOrdinal(MCALIB_SLOT* slot, ULONG ordinal, ULONG value) {
    if (slot->manager->ordTbl != nullptr) mibOrdTblSet(slot->manager->ordTbl, ordinal, value);
}

// The maximum is a signed byte, so 0xFF means -1. vlnTargetOf doubles it to reach the half dB
// scale of the targets.
int8_t vlnChannelMax(const MIB_CH_CURRENT_INFO* info) { return static_cast<int8_t>(info->rest[0]); }

// The version byte of the calibration block, 0 when the block cannot be read
// whole. Probed with two one-byte reads: the block lies in the EEPROM cache,
// so its first and last byte tell whether the 1372-byte read would succeed.
NTSTATUS prvMmacCalibVlnGetEepromCalibVersion(MCALIB_SLOT* slot, UCHAR* version) {
    if (version == nullptr) return STATUS_UNSUCCESSFUL;
    *version = 0;
    if (slot == nullptr || slot->manager == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR first = 0, last = 0;
    TESK_CONTEXT* tesk = slot->manager->tesk;
    if (teskExQueryEeprom(tesk, VLN_EEPROM_CALIB_BLOCK, 1, &first) != STATUS_SUCCESS ||
        teskExQueryEeprom(tesk, VLN_EEPROM_CALIB_BLOCK + VLN_EEPROM_GEN1_BYTES - 1, 1, &last) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *version = first;
    return STATUS_SUCCESS;
}

// ---- Init, kill, invalidate -----------------------------------------------------------------------

NTSTATUS mcalibVlnTxPowerInitData(MCALIB_SLOT* slot) {
    if (slot == nullptr || slot->manager == nullptr) return STATUS_UNSUCCESSFUL;
    VLN_TX_POWER_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(VLN_TX_POWER_CONTEXT), 0, VLN_TX_POWER_CONTEXT_TAG);
    // Nothing has been attached to the slot yet, so a failed allocation leaves it without a
    // context and the other operations answer TXPWR_STATUS_NO_CONTEXT.
    if (c == nullptr) {
        LOG_TRACE();
        return TXPWR_STATUS_NO_CONTEXT;
    }
    // The clear must come before the spin lock is initialised, or it would wipe the lock.
    std::memset(c, 0, sizeof *c);
    KeInitializeSpinLock(&c->lock);
    ULONG config[TESK_CONFIG_WORDS] = {};
    // A failed read is logged but does not stop init; the family code is then taken from whatever
    // the cleared array holds.
    if (teskGetMib(slot->manager->tesk, config) != STATUS_SUCCESS) LOG_TRACE();
    c->familyCode = config[0] & VLN_FAMILY_CODE_MASK;
    // No real channel equals -1, so the first RXON counts as a channel change in
    // txVlnPowerCalibRxOnSent.
    c->currentChannel = -1;
    c->currentBand = VLN_BAND_52;
    resetVlnTxPowCalibData(c);
    c->controlFlags = TXPWR_FLAG_ACTIVE;
    c->temperature = c->gen1Temperature = VLN_TEMPERATURE_UNKNOWN;
    // Selects the chains in use. Both ends are inclusive and the loops over chains run from
    // firstChain to lastChain, so one family works on chain 0 alone, one on chain 1 alone and the
    // rest on chains 0 to 2.
    if (c->familyCode == VLN_FAMILY_CODE_SXK) {
        c->chainConfig = 0, c->firstChain = 0, c->lastChain = 0;
    } else if (c->familyCode == VLN_FAMILY_CODE_ONE_CHAIN) {
        c->chainConfig = 1, c->firstChain = 1, c->lastChain = 1;
    } else {
        c->chainConfig = 2, c->firstChain = 0, c->lastChain = 2;
    }
    // From here the slot owns the context, and mcalibVlnTxPowerKill frees it. No step after this
    // one can fail, so no clean-up path is needed.
    slot->slotPrivate = c;
    vlnSetOrdinal(slot, MIB_ORD_TEMPERATURE, VLN_TEMPERATURE_UNKNOWN);
    vlnFillChannelCorrectionEntries(c);
    return STATUS_SUCCESS;
}

NTSTATUS mcalibVlnTxPowerKill(MCALIB_SLOT* slot) {
    if (slot == nullptr) return STATUS_UNSUCCESSFUL;
    // The size must match the allocation in mcalibVlnTxPowerInitData. The pointer is cleared
    // afterwards, which makes a second kill a no-op.
    if (slot->slotPrivate != nullptr) OS_MEM_FREE(slot->slotPrivate, sizeof(VLN_TX_POWER_CONTEXT), 0);
    slot->slotPrivate = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS mcalibVlnTxPowerInvalidate(MCALIB_SLOT* slot) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    VlnGuard g(c);
    // Drops only the active flag and keeps the calibration data and the records.
    // mcalibVlnTxPowerSetUcodeTable sets the flag again.
    c->controlFlags &= ~TXPWR_FLAG_ACTIVE;
    return STATUS_SUCCESS;
}

ULONG* mcalibVlnTxPowerControlFlags(MCALIB_SLOT* slot) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    // Hands out the live flags word without the guard. The pointer is valid until the context is
    // killed.
    return c != nullptr ? &c->controlFlags : nullptr;
}

// ---- Reading the calibration block -----------------------------------------------------------------

namespace {

// An EEPROM calibration channel must lie in its group's band.
bool prvGroupChannelValid(VLN_TX_POWER_CONTEXT* c, ULONG group, ULONG channel) {
    // Channel 0 stands for a group without calibration data and is acceptable in either band.
    if (channel == 0) return true;
    if (group == 0) return channel <= VLN_CHANNELS_24;
    // A number inside the array is not enough: it must also be one that
    // vlnFillChannelCorrectionEntries gave a frequency.
    return channel < VLN_CHANNELS_52 && c->entries52[channel].frequency != 0;
}

}  // namespace

// Accepts a group's maximum and calibration channel and fills its frequency.
bool vlnAcceptGroup(VLN_TX_POWER_CONTEXT* c, ULONG group, UCHAR maxPower, UCHAR channel, int16_t* positionMax) {
    // A maximum below the floor is refused only if the group names a channel; an unused group may
    // hold 0.
    if (maxPower < VLN_GROUP_MIN_MAX_POWER && channel != 0) {
        LOG_TRACE();
        return false;
    }
    if (!prvGroupChannelValid(c, group, channel)) {
        LOG_TRACE();
        return false;
    }
    const TX_POWER_CORRECTION_ENTRY* e = channel == 0 ? nullptr : getVlnTxCorrectionEntry(c, group == 0 ? 0 : 1, channel);
    // Frequency 0 marks the group as unused, and vlnGroupOfChannel skips it. The array has no
    // chain dimension, so when several chains are read the last one accepted sets the value.
    c->groupFrequency[group] = e != nullptr ? e->frequency : 0;
    // The limit is on the half dB scale: a maximum of 40 less a back-off of 17 leaves 23. The
    // subtraction is done in int, so a small maximum gives a negative limit instead of wrapping.
    for (ULONG k = 0; k < VLN_POSITIONS; ++k)
        positionMax[k] = static_cast<int16_t>(maxPower - kVlnSaturationBackoff[k]);
    return true;
}

// Loads the calibration block into the context for either generation. The result lies in
// calibDataValid more than in the status: an empty block returns success with the flag at 0, so
// callers must test the flag.
NTSTATUS FillVlnTxPowerCalibCoeffs(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    // Both buffers are flow memory, which is returned when the flow ends, so no path here frees
    // them.
    auto* gen2 = static_cast<UCHAR*>(cfAllocate(flow, VLN_EEPROM_GEN2_BYTES));
    auto* gen1 = static_cast<UCHAR*>(cfAllocate(flow, VLN_EEPROM_GEN1_BYTES));
    if (gen2 == nullptr || gen1 == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    TESK_CONTEXT* tesk = slot->manager->tesk;
    if (teskExQueryEeprom(tesk, VLN_EEPROM_CALIB_BLOCK, VLN_EEPROM_GEN2_BYTES, gen2) != STATUS_SUCCESS ||
        teskExQueryEeprom(tesk, VLN_EEPROM_CALIB_BLOCK, VLN_EEPROM_GEN1_BYTES, gen1) != STATUS_SUCCESS) {
        c->calibDataValid = 0;
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR version = gen2[0];
    // Version 0 means there is no calibration to load. That is not a failure, but the channels
    // have to run on the defaults.
    if (version == 0) {
        c->calibDataValid = 0;
        return STATUS_SUCCESS;
    }
    // Groups left from an earlier fill must not survive, since a non-zero frequency counts as a
    // calibrated group.
    std::memset(c->groupFrequency, 0, sizeof c->groupFrequency);
    // Older versions use the generation 1 layout, which vlnFillGen1 reads from the larger buffer.
    if (version < MCALIB_EEPROM_MIN_VERSION) {
        if (!vlnFillGen1(c, gen1)) {
            c->calibDataValid = 0;
            return STATUS_UNSUCCESSFUL;
        }
        c->calibDataValid = 1;
        return STATUS_SUCCESS;
    }
    for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
        for (ULONG g = 0; g < VLN_GEN2_GROUPS; ++g) {
            VLN_GEN2_EEPROM_GROUP r;
            // Groups are stored chain by chain, so chain 1 group 0 follows the last group of chain
            // 0. The copy avoids relying on the alignment of the byte buffer.
            std::memcpy(&r, gen2 + VLN_GEN2_GROUP_AT + VLN_GEN2_GROUP_BYTES * (VLN_GEN2_GROUPS * chain + g), sizeof r);
            VLN_GEN2_GROUP& k = c->gen2Groups[chain][g];
            std::memcpy(k.points, r.points, sizeof k.points);
            k.maxPower = r.maxPower;
            k.calibChannel = r.calibChannel;
            k.vdetCoefficient = r.vdetCoefficient;
            k.powerCoefficient = r.powerCoefficient;
            // A refused group ends the fill with some groups already overwritten; calibDataValid
            // at 0 keeps that mixture from being used by mcalibVlnTxSetChannels.
            if (!vlnAcceptGroup(c, g, r.maxPower, r.calibChannel, k.positionMax)) {
                c->calibDataValid = 0;
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    c->calibDataValid = 1;
    return STATUS_SUCCESS;
}

// ---- Set channels and the defaults -----------------------------------------------------------------

NTSTATUS mcalibVlnTxSetChannels(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    // Fills the records of the channel tables, from the calibration where it is valid and from the
    // defaults otherwise. The guard is held throughout, so the recomputation functions it calls
    // work on a context that does not change under them.
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    VlnGuard g(c);
    // While the control is inactive the channels still need usable gains, so the defaults are
    // written and the call succeeds.
    if ((c->controlFlags & TXPWR_FLAG_ACTIVE) == 0) {
        vlnTxPowerCalibUpdateChannelDefaults(slot);
        return STATUS_SUCCESS;
    }
    const NTSTATUS filled = FillVlnTxPowerCalibCoeffs(slot, flow);
    // A shortage of memory says nothing about the calibration, so it returns before flags or
    // records are touched. Other failures are judged by calibDataValid below.
    if (filled == STATUS_INSUFFICIENT_RESOURCES) return filled;
    if (c->calibDataValid) {
        return vlnCalibVersion(slot) < MCALIB_EEPROM_MIN_VERSION ? origVlnTxPowerCalibUpdateChannels(slot)
                                                                 : vlnVlnTxPowerCalibUpdateChannels(slot);
    }
    LOG_TRACE();
    // With fixed targets the missing calibration is tolerated: only the active flag goes, and the
    // call succeeds. Otherwise the whole flags word is cleared and the caller gets a failure,
    // although the defaults are written in both cases.
    if (c->controlFlags & TXPWR_FLAG_SV_FIXED) {
        c->controlFlags &= ~TXPWR_FLAG_ACTIVE;
        vlnTxPowerCalibUpdateChannelDefaults(slot);
        return STATUS_SUCCESS;
    }
    c->controlFlags = 0;
    vlnTxPowerCalibUpdateChannelDefaults(slot);
    return STATUS_UNSUCCESSFUL;
}

// Owns the scratch list that receives channel entries, so the early returns of its users do not
// leak it. A failed allocation is not reported; users test list for null.
VlnChannelList::VlnChannelList(ULONG tag) {
    OS_MEM_ALLOC(&list, kBytes, 0, tag);
}
VlnChannelList::~VlnChannelList() {
    if (list != nullptr) OS_MEM_FREE(list, kBytes, 0);
}

NTSTATUS vlnTxPowerCalibUpdateChannelDefaults(MCALIB_SLOT* slot) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    // Stays 0 on every early return and becomes 1 at the end, so it tells whether the whole set of
    // records was written.
    c->channelsComputed = 0;
    VlnTables t(slot, false, true);
    VlnChannelList l(VLN_TX_POWER_LIST_TAG_DEFAULTS);
    if (!t.held() || l.list == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG band = 0; band < MIB_CH_NUM_BANDS; ++band) {
        for (ULONG type : kVlnListTypes) {
            UCHAR count = 0;
            if (mibChTlbGetChannelsByType(slot->manager->chTbl, band, type, &count, l.list) != STATUS_SUCCESS) {
                LOG_TRACE();
                return STATUS_UNSUCCESSFUL;
            }
            for (ULONG i = 0; i < count; ++i) {
                auto* info = static_cast<MIB_CH_CURRENT_INFO*>(l.list[i]);
                // Channels outside the default list get index 0, plus the low rate steps where
                // those apply.
                const LONG index = prvDefaultChannel(info->channel) ? kVlnDefaultIndex : 0;
                for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain)
                    for (ULONG k = 0; k < VLN_POSITIONS; ++k) {
                        VLN_TX_POWER_RECORD* r = vlnRecord(info, chain, k);
                        // The low rate positions sit a fixed number of steps further along. The
                        // sum needs no clamp because the gain look-up limits it. Only the two
                        // gains are written; index, base index and target of the record stay as
                        // they were.
                        vlnPowerIndexToGains(k >= VLN_LOW_RATE_POSITION ? index + VLN_LOW_RATE_STEPS : index, band,
                                             c->familyCode, &r->radioGain, &r->dspGain);
                    }
            }
        }
    }
    c->channelsComputed = 1;
    return STATUS_SUCCESS;
}

// ---- Generation 2: recomputation, interpolation, look-ups -----------------------------------------

bool vlnReadBandEdge(MCALIB_SLOT* slot, UCHAR* edge, bool* valid) {
    // Two outcomes are kept apart: a failed read returns false, while a block that was read but
    // looks blank returns true with valid at false, and the targets are then computed without it.
    if (teskExQueryEeprom(slot->manager->tesk, VLN_EEPROM_BAND_EDGE, VLN_BAND_EDGE_BYTES, edge) != STATUS_SUCCESS) {
        LOG_TRACE();
        return false;
    }
    *valid = edge[0] != 0 && edge[0] != 0xFF && edge[1] != 0 && edge[1] != 0xFF;
    return true;
}

// Works out the target in half dB as the lowest of the rate limit, the band edge limit and the
// saturation limit. With a channel maximum of 15 and back-off 6 the rate limit is 24; an edge byte
// of 11 lowers it to 22, and a saturation limit of 27 changes nothing.
LONG vlnTargetOf(const VLN_TX_POWER_CONTEXT* c, ULONG band, ULONG channel, bool list20, ULONG k, LONG channelMax,
                 const UCHAR* edge, bool edgeValid, LONG positionMax) {
    // Fixed mode returns before back-off, band edge and saturation are applied.
    if (c->controlFlags & TXPWR_FLAG_SV_FIXED) return 2 * channelMax;
    const LONG w = 2 * channelMax - kVlnRateBackoff[k];
    LONG u = w;
    // The band edge values apply to 20 MHz channels at 2.4 GHz and not to the low rate positions.
    // The block holds two bytes per channel, of which the second is used.
    if (band == VLN_BAND_24 && k < VLN_LOW_RATE_POSITION && list20 && channel >= 1 &&
        channel <= VLN_BAND_EDGE_CHANNELS && edgeValid)
        u = 2 * static_cast<LONG>(edge[2 * (channel - 1) + 1]);
    LONG t = u < w ? u : w;
    return t < positionMax ? t : positionMax;
}

// Picks the first used 5 GHz group whose calibration frequency is at or above the channel's. With
// groups at 5180 and 5320 MHz, channel 52 at 5260 gets the second. This needs the group
// frequencies in rising order.
ULONG vlnGroupOfChannel(const VLN_TX_POWER_CONTEXT* c, ULONG band, const TX_POWER_CORRECTION_ENTRY* e) {
    if (band == VLN_BAND_24) return 0;
    for (ULONG g = 1; g < VLN_GEN2_GROUPS; ++g)
        if (c->groupFrequency[g] != 0 && c->groupFrequency[g] >= e->frequency) return g;
    // The channel lies above the calibrated frequencies, so the highest used group serves. With no
    // used group at all the answer is 1.
    for (ULONG g = VLN_GEN2_GROUPS - 1; g >= 1; --g)
        if (c->groupFrequency[g] != 0) return g;
    return 1;
}

NTSTATUS vlnVlnTxPowerCalibUpdateChannels(MCALIB_SLOT* slot) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    c->channelsComputed = 0;
    // Read once, so that one run computes its records for a single temperature.
    c->temperature = getVlnCurrentTemperature(slot);
    VlnTables t(slot, false, true);
    VlnChannelList l(VLN_TX_POWER_LIST_TAG_GEN2);
    UCHAR edge[VLN_BAND_EDGE_BYTES];
    bool edgeValid = false;
    if (!t.held() || l.list == nullptr || !vlnReadBandEdge(slot, edge, &edgeValid)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The current band is borrowed for the index clamp below and has to be put back on the paths
    // that leave after changing it.
    const ULONG savedBand = c->currentBand;
    for (ULONG band = 0; band < MIB_CH_NUM_BANDS; ++band) {
        for (ULONG type : kVlnListTypes) {
            UCHAR count = 0;
            if (mibChTlbGetChannelsByType(slot->manager->chTbl, band, type, &count, l.list) != STATUS_SUCCESS) {
                LOG_TRACE();
                return STATUS_UNSUCCESSFUL;
            }
            for (ULONG i = 0; i < count; ++i) {
                auto* info = static_cast<MIB_CH_CURRENT_INFO*>(l.list[i]);
                const ULONG channel = info->channel;
                TX_POWER_CORRECTION_ENTRY* e = getVlnTxCorrectionEntry(c, band, channel);
                // A channel without a correction entry keeps its old records and does not stop the
                // run.
                if (e == nullptr) continue;
                const ULONG group = vlnGroupOfChannel(c, band, e);
                // Must be stored before the next call, which reads the group from the entry.
                e->group = static_cast<UCHAR>(group);
                // Fills c->interpolated and c->normalisedPower for this one channel. The index
                // look-ups below read those same arrays, so the two steps cannot be separated or
                // reordered.
                prvVlnTxCalibCalcInterpulatedMeas(slot, band, channel);
                c->currentBand = band;  // the index clamp of the band computed
                for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
                    const VLN_GEN2_GROUP& gr = c->gen2Groups[chain][group];
                    for (ULONG k = 0; k < VLN_POSITIONS; ++k) {
                        // Entries from the MIB_CH_SEL_USABLE list are treated as 20 MHz channels,
                        // which makes them subject to the band edge limit.
                        const LONG target = vlnTargetOf(c, band, channel, type == MIB_CH_SEL_USABLE, k,
                                                        vlnChannelMax(info), edge, edgeValid, gr.positionMax[k]);
                        LONG index = 0;
                        if (!vlnGetVlnCorrectionClosestPowerIndex(slot, target, e, chain, c->temperature, &index)) {
                            LOG_TRACE();
                            c->currentBand = savedBand;
                            return STATUS_UNSUCCESSFUL;
                        }
                        if (k >= VLN_LOW_RATE_POSITION) index = vlnClampPowerIndex(c, index + VLN_LOW_RATE_STEPS);
                        VLN_TX_POWER_RECORD* r = vlnRecord(info, chain, k);
                        // The base index is the computed starting point; index starts equal to it.
                        // Clamping comes before the narrowing, so the value fits the signed byte.
                        r->baseIndex = static_cast<int8_t>(vlnClampPowerIndex(c, index));
                        index = vlnClampPowerIndex(c, index);
                        vlnPowerIndexToGains(index, band, c->familyCode, &r->radioGain, &r->dspGain);
                        r->target = static_cast<int8_t>(target);
                        r->index = static_cast<int8_t>(index);
                    }
                }
                c->currentBand = savedBand;
            }
        }
    }
    c->channelsComputed = 1;
    return STATUS_SUCCESS;
}

// Produces the measurement points a channel would have had, by interpolating between the
// calibration groups on either side of it. The results go to arrays shared by all channels, so
// they describe the channel of the last call.
void prvVlnTxCalibCalcInterpulatedMeas(MCALIB_SLOT* slot, ULONG band, ULONG channel) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr || (c->controlFlags & TXPWR_FLAG_ACTIVE) == 0) return;
    const TX_POWER_CORRECTION_ENTRY* e = getVlnTxCorrectionEntry(c, band, channel);
    if (e == nullptr) return;
    // A group number out of range falls back to group 0 and so stays inside the arrays.
    const ULONG g = e->group < VLN_GEN2_GROUPS ? e->group : 0;
    ULONG lowerGroup = g, upperGroup = g;
    LONG u = 0, s = 1;
    // Groups 0 and 1 have no lower neighbour in their band, so both ends are the same group and
    // the values pass through unchanged. Otherwise u is the distance from the lower group: 5260
    // MHz between 5180 and 5320 gives u = 80 and s = 140, so powers 20 and 27 give 24.
    if (band == VLN_BAND_52 && g > 1) {
        lowerGroup = g - 1;
        u = static_cast<LONG>(e->frequency) - c->groupFrequency[g - 1];
        s = static_cast<LONG>(c->groupFrequency[g]) - c->groupFrequency[g - 1];
    }
    // Two groups at one frequency leave nothing to divide by; the arrays keep their previous
    // content.
    if (s == 0) return;
    for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
        const VLN_GEN2_GROUP& lo = c->gen2Groups[chain][lowerGroup];
        const VLN_GEN2_GROUP& hi = c->gen2Groups[chain][upperGroup];
        VLN_INTERPOLATED& out = c->interpolated[chain];
        for (ULONG p = 0; p < VLN_GEN2_POINTS; ++p) {
            const VLN_GEN2_POINT& a = lo.points[p];
            const VLN_GEN2_POINT& b = hi.points[p];
            // Takes the temperature share out of detector and power, so that points measured at
            // different temperatures can be interpolated together. The look-ups remove the share
            // of the present temperature in the same way.
            const LONG da = a.vdet - prvTruncDiv(a.temperature * lo.vdetCoefficient, 128);
            const LONG db = b.vdet - prvTruncDiv(b.temperature * hi.vdetCoefficient, 128);
            const LONG na = a.power - prvTruncDiv(a.temperature * lo.powerCoefficient, 32);
            const LONG nb = b.power - prvTruncDiv(b.temperature * hi.powerCoefficient, 32);
            out.index[p] = static_cast<UCHAR>(prvInterpolate(a.index, b.index, u, s));
            // The plain power is kept beside the normalised one because the look-ups use a plain
            // power of 0 as the sign of an empty point.
            out.power[p] = prvInterpolate(a.power, b.power, u, s);
            out.vdet[p] = prvInterpolate(da, db, u, s);
            c->normalisedPower[chain][p] = prvInterpolate(na, nb, u, s);
        }
        out.vdetCoefficient = static_cast<int8_t>(prvInterpolate(lo.vdetCoefficient, hi.vdetCoefficient, u, s));
        out.powerCoefficient = static_cast<int8_t>(prvInterpolate(lo.powerCoefficient, hi.powerCoefficient, u, s));
    }
}

// Fails (the caller writes the defaults) when every normalised power is 0:
// there is nothing to interpolate and no index to give.
ULONG vlnGetVlnCorrectionClosestPowerIndex(MCALIB_SLOT* slot, LONG target, const TX_POWER_CORRECTION_ENTRY* entry,
                                           ULONG chain, LONG temperature, LONG* index) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr || entry == nullptr || index == nullptr || chain >= VLN_CHAINS) return 0;
    const VLN_INTERPOLATED& ip = c->interpolated[chain];
    const LONG* n = c->normalisedPower[chain];
    // The points are on twice the half dB scale, hence the factor 2. Target 30 at temperature 64
    // with coefficient 4 becomes 60 - 8 = 52.
    const LONG b = 2 * target - prvTruncDiv(temperature * ip.powerCoefficient, 32);
    // An exact hit needs no slope, and so works even where neighbouring points are equal.
    for (ULONG p = 0; p < VLN_GEN2_POINTS; ++p)
        if (n[p] == b) {
            *index = ip.index[p];
            return 1;
        }
    bool anyPower = false;
    for (ULONG k = c->firstChain; k <= c->lastChain; ++k)
        for (ULONG p = 0; p < VLN_GEN2_POINTS; ++p) anyPower |= c->normalisedPower[k][p] != 0;
    if (!anyPower) {
        LOG_TRACE();
        return 0;
    }
    // Looks for the first point at or above the wanted power, which needs the powers in rising
    // order. An empty point ends the search, as the points behind it are unused.
    ULONG e = VLN_GEN2_POINTS;
    for (ULONG p = 0; p < VLN_GEN2_POINTS; ++p)
        if (n[p] >= b || ip.power[p] == 0) {
            e = p;
            break;
        }
    // An empty point cannot be the upper end of the segment, so the search steps back to the last
    // filled one. The two limits after it keep both e and e - 1 inside the array; beyond the ends
    // the nearest segment is extended.
    if (e < VLN_GEN2_POINTS && ip.power[e] == 0 && e > 0) --e;
    if (e == 0) e = 1;
    if (e > VLN_GEN2_POINTS - 1) e = VLN_GEN2_POINTS - 1;
    // Equal powers would divide by zero below.
    if (n[e] == n[e - 1]) {
        LOG_TRACE();
        return 0;
    }
    const LONGLONG di = static_cast<LONGLONG>(ip.index[e]) - ip.index[e - 1];
    // Fixed point with 19 fraction bits, where 2^18 adds the half for rounding. Between powers 40
    // and 50 with indexes 30 and 20, a wanted 44 gives 30 - 4 = 26. The result can lie outside the
    // index range when extended, so the recomputation clamps it.
    const LONGLONG v = (static_cast<LONGLONG>(b) - n[e - 1]) * (di * (1LL << 19)) / (n[e] - n[e - 1]) +
                       (static_cast<LONGLONG>(ip.index[e - 1]) << 19) + (1LL << 18);
    *index = static_cast<LONG>(v >> 19);
    return 1;
}

// Signed throughout: a temperature below 0 and a large product stay right.
void vlnVlnFindMeasuredPower(VLN_TX_POWER_CONTEXT* c, ULONG chain, LONG vdet, LONG* power) {
    // The reverse look-up, from detector reading to power in half dB, using the points of the
    // channel last interpolated. On bad arguments or a flat segment *power is left alone, so the
    // caller must set it beforehand.
    if (c == nullptr || chain >= VLN_CHAINS || power == nullptr) return;
    const VLN_INTERPOLATED& ip = c->interpolated[chain];
    const LONG* D = ip.vdet;
    const LONG* P = ip.power;
    const LONG d = vdet - prvTruncDiv(ip.vdetCoefficient * c->temperature, 128);
    ULONG i = VLN_GEN2_POINTS - 1;
    // The detector values have to fall from point to point: the first one below the reading closes
    // the segment. If none is found the last point is used.
    for (ULONG p = 0; p < VLN_GEN2_POINTS - 1; ++p)
        if (D[p] < d) {
            i = p;
            break;
        }
    // A point with both values 0 is empty, so the segment before it is used.
    if (D[i] == 0 && P[i] == 0) {
        if (i > 0) --i;
    }
    if (i == 0) i = 1;
    const LONG dP = static_cast<int8_t>(P[i]) - static_cast<int8_t>(P[i - 1]);
    const LONG dD = D[i] - D[i - 1];
    if (dP == 0 || dD == 0) {
        LOG_TRACE();  // no slope: the measured power stays as the caller set it
        return;
    }
    // Twice the numerator leaves room for the half added next for rounding. With detector values
    // 100 and 80, powers 40 and 60 and a reading of 90, n is -400 - 20 = -420, q is -420 / -40 =
    // 10 and the power (40 + 10) / 2 = 25.
    LONGLONG n = 2LL * dP * (d - D[i - 1]);
    n += d >= D[i - 1] ? D[i - 1] - D[i] : D[i] - D[i - 1];
    const LONGLONG q = n / (2LL * dD);
    *power = static_cast<LONG>((P[i - 1] + q) / 2);
}

void vlnVlnTxCalibChangeChannel(MCALIB_SLOT* slot, ULONG band, ULONG channel, ULONG fat, ULONG controlUpper) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return;
    // The channel is noted even while the control is inactive, so later comparisons with the
    // current channel remain right.
    c->currentBand = band;
    c->currentChannel = static_cast<LONG>(channel);
    c->fat = fat;
    c->controlUpper = controlUpper;
    if ((c->controlFlags & TXPWR_FLAG_ACTIVE) == 0) return;
    // The shared arrays may hold another channel after a full recomputation; this brings them back
    // to the one now in use.
    prvVlnTxCalibCalcInterpulatedMeas(slot, band, channel);
    vlnWriteChannelOrdinals(slot, band, channel, fat, controlUpper);
}

// MIB_ORD_TX_POWER_CURRENT and _HW_LIMIT from the channel's entry.
void vlnWriteChannelOrdinals(MCALIB_SLOT* slot, ULONG band, ULONG channel, ULONG fat, ULONG controlUpper) {
    VlnTables t(slot, false, true);
    MIB_CH_CURRENT_INFO* info = nullptr;
    ULONG* eeprom = nullptr;
    if (!t.held() || vlnGetChannelInfo(slot->manager->chTbl, band, channel, fat, controlUpper, &info, &eeprom) !=
                         STATUS_SUCCESS || eeprom == nullptr) {
        LOG_TRACE();
        return;
    }
    const ULONG current = static_cast<ULONG>(static_cast<LONG>(vlnChannelMax(info)));
    // The limit is the second lowest byte of the word: 0x1E0F gives 0x1E, that is 30.
    const ULONG limit = (*eeprom >> 8) & 0xFF;
    // Both values were copied out first, because info and eeprom point into the table and must not
    // be read after the release.
    t.release();
    vlnSetOrdinal(slot, MIB_ORD_TX_POWER_CURRENT, current);
    vlnSetOrdinal(slot, MIB_ORD_TX_POWER_HW_LIMIT, limit);
}

// ---- The power table -------------------------------------------------------------------------------

void vlnFillTable(VLN_TX_POWER_CONTEXT* c, MIB_CH_CURRENT_INFO* info, ULONG band, ULONG channel, VLN_POWER_TABLE* t) {
    // Chains outside firstChain to lastChain are not written below and so stay 0 in the command.
    std::memset(t, 0, sizeof *t);
    t->band24 = band == VLN_BAND_24 ? 1 : 0;
    t->mark = VLN_POWER_TABLE_MARK;
    t->channel = static_cast<UCHAR>(channel);
    t->ratesWord = VLN_POWER_TABLE_RATES_WORD;
    for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain)
        for (ULONG k = 0; k < VLN_POSITIONS; ++k) {
            const VLN_TX_POWER_RECORD* r = vlnRecord(info, chain, k);
            t->entries[k].radioGain[chain] = r->radioGain;
            t->entries[k].dspGain[chain] = r->dspGain;
        }
}

NTSTATUS vlnSendPowerTableCmd(CURRENT_FLOW* flow, MCALIB_SLOT* slot, ULONG target, VLN_POWER_TABLE* table) {
    if (slot == nullptr || table == nullptr) return STATUS_UNSUCCESSFUL;
    // Set here as well because onChannelVlnPowerChange builds its table without vlnFillTable and
    // leaves both fields 0.
    table->mark = VLN_POWER_TABLE_MARK;
    table->ratesWord = VLN_POWER_TABLE_RATES_WORD;
    NTSTATUS s = STATUS_SUCCESS;
    if (target == VLN_POWER_TARGET_MAIN || target == VLN_POWER_TARGET_BOTH) {
        HOST_CMD cmd{HC_TX_POWER_TABLE, VLN_POWER_TABLE_BYTES, table, 0, flow};
        // The statuses are combined with OR, so a failure of the first command does not keep the
        // second from being sent. Compare the result with STATUS_SUCCESS only: with both targets
        // it can be a mixture of two codes.
        s |= mmacCalibSendCommand(slot, &cmd, nullptr, nullptr);
    }
    if (target == VLN_POWER_TARGET_PAN || target == VLN_POWER_TARGET_BOTH) {
        HOST_CMD cmd{HC_PAN_TX_POWER_TABLE, VLN_POWER_TABLE_BYTES, table, 0, flow};
        s |= mmacCalibSendCommand(slot, &cmd, nullptr, nullptr);
    }
    return s;
}

void vlnQueueTable(VLN_TX_POWER_CONTEXT* c, VLN_POWER_TABLE* table, ULONG target, CURRENT_FLOW* flow) {
    // There is one place in the queue, so a second table replaces the first. The memory stays with
    // the flow that allocated it, which is why the flow is stored too.
    c->queuedTable = table;
    c->queuedTarget = target;
    c->queuedFlow = flow;
}

NTSTATUS vlnSendQueuedTable(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    VLN_POWER_TABLE* table = nullptr;
    ULONG target = 0;
    if (c == nullptr) return STATUS_SUCCESS;
    {
        // The table is the queuing flow's memory: only that flow sends it,
        // another one running the operations meanwhile leaves it alone.
        VlnGuard g(c);
        if (c->queuedFlow != flow) return STATUS_SUCCESS;
        table = c->queuedTable;
        target = c->queuedTarget;
        // Emptied under the guard, so a table is taken once; the command itself goes out after the
        // guard is gone.
        c->queuedTable = nullptr;
        c->queuedFlow = nullptr;
    }
    return table != nullptr ? vlnSendPowerTableCmd(flow, slot, target, table) : STATUS_SUCCESS;
}

// Reports the channel of the RXON last recorded as sent, not of one being prepared. The callers
// hold the variable length table, since the record is read in place.
NTSTATUS getVlnCurrentBandChannel(MCALIB_SLOT* slot, ULONG* band, ULONG* channel, ULONG* fat, ULONG* controlUpper,
                                  ULONG pan) {
    PVOID value = nullptr;
    // A record shorter than an RXON command is refused before it is decoded, so the decoder does
    // not read past it.
    if (mibOrdVarLenTblGet(slot->manager->ordVarLenTbl, pan ? MIB_VORD_PAN_RXON_SENT : MIB_VORD_RXON_SENT, &value) !=
            STATUS_SUCCESS ||
        value == nullptr || mibRecordGetLength(value) < sizeof(RXON_CMD))
        return STATUS_UNSUCCESSFUL;
    vlnDecodeRxOnChannel(static_cast<const UCHAR*>(value), band, channel, fat, controlUpper);
    return STATUS_SUCCESS;
}

// The group maximum of the channel's group for the report (generation by version).
LONG vlnGroupMax(VLN_TX_POWER_CONTEXT* c, ULONG chain, ULONG band, ULONG channel, bool gen1) {
    const TX_POWER_CORRECTION_ENTRY* e = getVlnTxCorrectionEntry(c, band, channel);
    if (e == nullptr) return 0;
    // Generation 1 finds its group from the band and channel, generation 2 takes the one stored in
    // the entry. The group must belong to the same generation as the array it indexes.
    const ULONG g = gen1 ? vlnGen1GroupOf(c, band, channel) : (e->group < VLN_GEN2_GROUPS ? e->group : 0);
    return gen1 ? c->gen1Groups[chain][g].maxPower : c->gen2Groups[chain][g].maxPower;
}

// Chains that are not in use are skipped, so the caller has to clear the report first. The target
// is stored per position, not per chain: with several chains the last one's remains.
void vlnReportPositions(VLN_TX_POWER_CONTEXT* c, MIB_CH_CURRENT_INFO* info, VLN_REPORT* report) {
    for (ULONG k = 0; k < VLN_POSITIONS; ++k) {
        VLN_REPORT_POSITION& p = report->positions[k];
        p.saturationBackoff = kVlnSaturationBackoff[k];
        for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
            const VLN_TX_POWER_RECORD* r = vlnRecord(info, chain, k);
            p.target = r->target;
            p.chains[chain] = {r->baseIndex, r->radioGain, r->dspGain, r->index};
        }
    }
}

NTSTATUS vlnStoreReport(MCALIB_SLOT* slot, const VLN_REPORT* report) {
    return mibOrdVarLenTblSet(slot->manager->ordVarLenTbl, MIB_VORD_TX_POWER_CALIB_REPORT, sizeof *report, report);
}

NTSTATUS buildAndSendPwrTableCmd(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG pan) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    // Memory is taken before the tables are locked. The report is needed only in the SV
    // calibration mode.
    auto* table = static_cast<VLN_POWER_TABLE*>(cfAllocate(flow, sizeof(VLN_POWER_TABLE)));
    const bool sv = (c->controlFlags & TXPWR_FLAG_SV_CALIB) != 0;
    auto* report = sv ? static_cast<VLN_REPORT*>(cfAllocate(flow, sizeof(VLN_REPORT))) : nullptr;
    if (table == nullptr || (sv && report == nullptr)) return STATUS_INSUFFICIENT_RESOURCES;
    const bool gen1 = vlnCalibVersion(slot) < MCALIB_EEPROM_MIN_VERSION;
    {
        // This block bounds the table lock, which ends before the command is sent.
        VlnTables t(slot, true, true);
        ULONG band = 0, channel = 0, fat = 0, upper = 0;
        MIB_CH_CURRENT_INFO* info = nullptr;
        if (!t.held() || getVlnCurrentBandChannel(slot, &band, &channel, &fat, &upper, pan) != STATUS_SUCCESS ||
            vlnGetChannelInfo(slot->manager->chTbl, band, channel, fat, upper, &info, nullptr) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        // The context follows the RXON that was actually sent, so the loop and later power changes
        // work on the same channel as the table.
        c->currentBand = band;
        c->currentChannel = static_cast<LONG>(channel);
        c->fat = fat;
        c->controlUpper = upper;
        vlnFillTable(c, info, band, channel, table);
        if (sv) {
            std::memset(report, 0, sizeof *report);
            vlnReportPositions(c, info, report);
            report->groupMax = vlnGroupMax(c, c->lastChain, band, channel, gen1);
            report->channelMax = vlnChannelMax(info);
            report->mode = (c->controlFlags & TXPWR_FLAG_SV_MODE2) ? 2 : 1;
            report->channel = static_cast<LONG>(channel);
            report->band = static_cast<LONG>(band);
            report->temperature = c->temperature;
            // A report that cannot be stored is logged, and the power table is still sent.
            if (vlnStoreReport(slot, report) != STATUS_SUCCESS) LOG_TRACE();
        }
    }
    c->controlFlags |= TXPWR_FLAG_TABLE_SENT;
    return vlnSendPowerTableCmd(flow, slot, pan ? VLN_POWER_TARGET_PAN : VLN_POWER_TARGET_MAIN, table);
}

// ---- RXON sent -----------------------------------------------------------------------------------

NTSTATUS mcalibVlnTxPowerSetUcodeTable(MCALIB_MANAGER_CONTEXT* manager, PVOID rxon, CURRENT_FLOW* flow) {
    MCALIB_SLOT* slot = manager != nullptr ? manager->slots[CALIB_SLOT_TX_POWER] : nullptr;
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    if (rxon == nullptr) return STATUS_UNSUCCESSFUL;
    auto* table = static_cast<VLN_POWER_TABLE*>(cfAllocate(flow, sizeof(VLN_POWER_TABLE)));
    if (table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const auto* r = static_cast<const RXON_CMD*>(rxon);
    const bool pan = prvIsPanRxon(r);
    {
        VlnGuard g(c);
        // Turns the control back on after mcalibVlnTxPowerInvalidate. This happens even when fixed
        // mode then returns without sending a table.
        c->controlFlags |= TXPWR_FLAG_ACTIVE;
        if (c->controlFlags & TXPWR_FLAG_SV_FIXED) return STATUS_SUCCESS;
        VlnTables t(slot, true, true);
        if (!t.held()) return TXPWR_STATUS_NO_CONTEXT;
        ULONG band = 0, channel = 0, fat = 0, upper = 0;
        if (getVlnCurrentBandChannel(slot, &band, &channel, &fat, &upper, pan) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        // An associated RXON gets no table until the manager's reset is complete; that is reported
        // as success.
        if ((r->filterFlags & kRxonFilterAssociated) && (manager->flags & MCALIB_FLAG_RESET_COMPLETE) == 0)
            return STATUS_SUCCESS;
        MIB_CH_CURRENT_INFO* info = nullptr;
        if (vlnGetChannelInfo(manager->chTbl, band, channel, fat, upper, &info, nullptr) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        vlnFillTable(c, info, band, channel, table);
        // Copied before the tables are released, since info points into one of them.
        const LONG current = vlnChannelMax(info);
        t.release();
        vlnSetOrdinal(slot, MIB_ORD_TX_POWER_CURRENT, static_cast<ULONG>(current));
    }
    return vlnSendPowerTableCmd(flow, slot, pan ? VLN_POWER_TARGET_PAN : VLN_POWER_TARGET_MAIN, table);
}

// The three manager states in which the RXON handler sends nothing and switches the control off.
bool vlnManagerStopped(MCALIB_SLOT* slot) {
    const ULONG s = slot->manager->state;
    return s == MCALIB_STATE_RESET || s == MCALIB_STATE_RADIO_OFF || s == MCALIB_STATE_SUSPENDED;
}

NTSTATUS txVlnPowerCalibRxOnSent(MCALIB_SLOT* slot, PVOID rxon, CURRENT_FLOW* flow) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    if (rxon == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* r = static_cast<const RXON_CMD*>(rxon);
    const bool pan = prvIsPanRxon(r);
    {
        VlnGuard g(c);
        if ((c->controlFlags & TXPWR_FLAG_ACTIVE) == 0) {
            LOG_TRACE();
            return STATUS_SUCCESS;
        }
        if (vlnManagerStopped(slot)) {
            // Forgetting the channel along with the active flag makes the next RXON after a
            // restart count as a change, even on the same channel.
            c->controlFlags &= ~TXPWR_FLAG_ACTIVE;
            c->currentChannel = -1;
            return STATUS_SUCCESS;
        }
        const bool gen1 = vlnCalibVersion(slot) < MCALIB_EEPROM_MIN_VERSION;
        // Generation 2 records depend on the temperature and are refreshed at each RXON that gets
        // this far. A failure is logged, and the records as they stand are used.
        if (!gen1 && vlnVlnTxPowerCalibUpdateChannels(slot) != STATUS_SUCCESS) LOG_TRACE();
        ULONG band = 0, channel = 0, fat = 0, upper = 0;
        vlnDecodeRxOnChannel(static_cast<const UCHAR*>(rxon), &band, &channel, &fat, &upper);
        // Same channel and band: the records are fresh, but no new table is sent and the loop's
        // counters keep running.
        if (static_cast<LONG>(channel) == c->currentChannel && band == c->currentBand) return STATUS_SUCCESS;
        // Cleared until buildAndSendPwrTableCmd sets it for the new channel.
        c->controlFlags &= ~TXPWR_FLAG_TABLE_SENT;
        // A channel change in an associated RXON is refused outside the SV calibration mode, and
        // the current channel stays as it was.
        if ((r->filterFlags & kRxonFilterAssociated) && (c->controlFlags & TXPWR_FLAG_SV_CALIB) == 0)
            return STATUS_UNSUCCESSFUL;
        if (gen1)
            origVlnTxCalibChangeChannel(slot, band, channel);
        else
            vlnVlnTxCalibChangeChannel(slot, band, channel, fat, upper);
        // The counters belong to the old channel. The time is set with them, so the interval
        // before the next correction starts now.
        resetVlnTxPowCalibData(c);
        c->lastCorrectionTime = KeQueryInterruptTime();
        if (c->controlFlags & TXPWR_FLAG_SV_FIXED) return STATUS_SUCCESS;
        if (pan) c->sendToBoth = (r->filterFlags & kRxonFilterAssociated) ? 1 : 0;
    }
    // Runs after the guard is released, and reads the channel from the recorded RXON instead of
    // the argument. The RXON must therefore already be in the MIB when this operation is called.
    return buildAndSendPwrTableCmd(slot, flow, pan ? 1 : 0);
}

// ---- Power change, channel switch, capability --------------------------------------------------------

NTSTATUS onChannelVlnPowerChange(MCALIB_SLOT* slot, CURRENT_FLOW* flow, PVOID payload) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    if (payload == nullptr) return STATUS_UNSUCCESSFUL;
    VLN_POWER_CHANGE ev;
    std::memcpy(&ev, payload, sizeof ev);
    // Filled on the stack and taken into flow memory only when it is sent: a
    // country's change posts one event per channel in a single flow, and flow
    // memory is not returned before the flow ends.
    VLN_POWER_TABLE scratch;
    std::memset(&scratch, 0, sizeof scratch);
    VLN_POWER_TABLE* table = nullptr;
    bool current = false, changed = false;
    ULONG target = VLN_POWER_TARGET_MAIN;
    {
        VlnGuard g(c);
        if ((c->controlFlags & TXPWR_FLAG_ACTIVE) == 0) return STATUS_SUCCESS;
        const bool gen1 = vlnCalibVersion(slot) < MCALIB_EEPROM_MIN_VERSION;
        VlnTables t(slot, true, true);
        // Decides how far the event reaches: another channel has its records updated, while the
        // current one also updates the ordinals and may send a table.
        current = static_cast<LONG>(ev.channel) == c->currentChannel && ev.band == c->currentBand;
        MIB_CH_CURRENT_INFO* info = nullptr;
        ULONG* eeprom = nullptr;
        // The fat entry is used only for the current channel; other channels are looked up as 20
        // MHz ones.
        if (!t.held() || vlnGetChannelInfo(slot->manager->chTbl, ev.band, ev.channel, current ? c->fat : 0,
                                           c->controlUpper, &info, &eeprom) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        if (current) {
            vlnSetOrdinal(slot, MIB_ORD_TX_POWER_CURRENT, static_cast<ULONG>(static_cast<LONG>(vlnChannelMax(info))));
            if (eeprom != nullptr) vlnSetOrdinal(slot, MIB_ORD_TX_POWER_HW_LIMIT, (*eeprom >> 8) & 0xFF);
        }
        UCHAR edge[VLN_BAND_EDGE_BYTES];
        bool edgeValid = false;
        if (!vlnReadBandEdge(slot, edge, &edgeValid)) return STATUS_UNSUCCESSFUL;
        const TX_POWER_CORRECTION_ENTRY* e = getVlnTxCorrectionEntry(c, ev.band, ev.channel);
        if (e == nullptr) return STATUS_UNSUCCESSFUL;
        const ULONG group = gen1 ? vlnGen1GroupOf(c, ev.band, ev.channel) : (e->group < VLN_GEN2_GROUPS ? e->group : 0);
        const bool sv = (c->controlFlags & TXPWR_FLAG_SV_CALIB) != 0;
        const ULONG savedBand = c->currentBand;
        // The clamp in the loop below must judge by the event's band, which may differ from the
        // band in use.
        c->currentBand = ev.band;
        for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
            const int16_t* maxima =
                gen1 ? c->gen1Groups[chain][group].positionMax : c->gen2Groups[chain][group].positionMax;
            for (ULONG k = 0; k < VLN_POSITIONS; ++k) {
                VLN_TX_POWER_RECORD* r = vlnRecord(info, chain, k);
                LONG nt = (c->controlFlags & TXPWR_FLAG_SV_FIXED)
                              ? static_cast<LONG>(ev.fixedTarget)
                              : vlnTargetOf(c, ev.band, ev.channel, !(current && c->fat), k, vlnChannelMax(info), edge,
                                            edgeValid, maxima[k]);
                // Negative targets are raised to 0 except in fixed mode, where the event's value
                // is used as given.
                if ((c->controlFlags & TXPWR_FLAG_SV_FIXED) == 0 && nt < 0) nt = 0;
                if (nt != r->target || (c->controlFlags & TXPWR_FLAG_SV_FIXED)) {
                    // One index step is worth half a dB, and a larger index means less power. A
                    // target falling from 30 to 24 gives a move of 6, taking index 20 to 26.
                    const LONG move = r->target - nt;
                    r->index = static_cast<int8_t>(vlnClampPowerIndex(c, r->index + move));
                    // Moving both by the same amount keeps the distance between them, which holds
                    // the correction made so far, unless a clamp cuts one of them short.
                    r->baseIndex = static_cast<int8_t>(vlnClampPowerIndex(c, r->baseIndex + move));
                    vlnPowerIndexToGains(r->index, ev.band, c->familyCode, &r->radioGain, &r->dspGain);
                    r->target = static_cast<int8_t>(nt);
                    changed = true;
                }
                // Copied for unchanged records too, because the command replaces the gains of all
                // positions at once.
                if (current) {
                    scratch.entries[k].radioGain[chain] = r->radioGain;
                    scratch.entries[k].dspGain[chain] = r->dspGain;
                }
            }
        }
        c->currentBand = savedBand;
        if (sv) {
            // Lives in the context for the same reason as the stack table: one flow may bring many
            // of these events.
            VLN_REPORT* report = &c->changeReport;
            std::memset(report, 0, sizeof *report);
            vlnReportPositions(c, info, report);
            if (vlnStoreReport(slot, report) != STATUS_SUCCESS) {
                LOG_TRACE();
                return STATUS_UNSUCCESSFUL;
            }
        }
        t.release();
        // Without a change on the current channel the stored records are enough, and no flow
        // memory is spent.
        if (!current || !changed) return STATUS_SUCCESS;
        table = static_cast<VLN_POWER_TABLE*>(cfAllocate(flow, sizeof(VLN_POWER_TABLE)));
        if (table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memcpy(table, &scratch, sizeof scratch);
        resetVlnTxPowCalibData(c);
        c->lastCorrectionTime = KeQueryInterruptTime();
        table->channel = ev.channel;
        table->band24 = ev.band == VLN_BAND_24 ? 1 : 0;
        c->controlFlags |= TXPWR_FLAG_TABLE_SENT;
        // sendToBoth was set by the last RXON of the PAN kind and makes the change reach both
        // tables.
        target = c->sendToBoth == 1 ? VLN_POWER_TARGET_BOTH : VLN_POWER_TARGET_MAIN;
    }
    return vlnSendPowerTableCmd(flow, slot, target, table);
}

NTSTATUS vlnOnChannelSwitch(MCALIB_SLOT* slot, PVOID notification) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    if (notification == nullptr) return STATUS_UNSUCCESSFUL;
    VLN_CHANNEL_SWITCH n;
    std::memcpy(&n, notification, sizeof n);
    VlnGuard g(c);
    // Only the two ordinals are updated. The current channel is left alone, so the RXON for the
    // new channel is still seen as a change.
    vlnWriteChannelOrdinals(slot, n.bandCode != 0 ? VLN_BAND_24 : VLN_BAND_52, n.channel, c->fat, c->controlUpper);
    return STATUS_SUCCESS;
}

// The record number comes from the OID buffer: above the last chain's last
// record it is refused.
NTSTATUS mcalibVlnTxGetPower(MCALIB_SLOT* slot, PVOID request) {
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) return TXPWR_STATUS_NO_CONTEXT;
    if (request == nullptr) return STATUS_UNSUCCESSFUL;
    VLN_GET_POWER_REQUEST q;
    std::memcpy(&q, request, sizeof q);
    // The number combines chain and position as chain x VLN_RECORDS_PER_CHAIN + position, and the
    // division and remainder below undo it. vlnRecord itself checks nothing, so this bound is what
    // keeps the access inside the entry.
    if (q.record >= VLN_CHAINS * VLN_RECORDS_PER_CHAIN) {
        LOG_TRACE();
        return TXPWR_STATUS_BAD_VALUE;
    }
    {
        VlnTables t(slot, false, true);
        MIB_CH_CURRENT_INFO* info = nullptr;
        const NTSTATUS s = q.fat ? mibChTlbGetChannelCurrentInfoFat(slot->manager->chTbl, q.band, q.channel, &info)
                                 : mibChTlbGetChannelCurrentInfo(slot->manager->chTbl, q.band, q.channel, &info);
        if (!t.held() || s != STATUS_SUCCESS || info == nullptr) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        q.flagOut = (info->flags & (kChannelFlagUsable | kChannelFlagActive)) == (kChannelFlagUsable | kChannelFlagActive);
        const VLN_TX_POWER_RECORD* r =
            vlnRecord(info, q.record / VLN_RECORDS_PER_CHAIN, q.record % VLN_RECORDS_PER_CHAIN);
        q.radioGain = r->radioGain;
        q.dspGain = r->dspGain;
        // The answer is the lower of the requested limit and the channel maximum, but at least 0:
        // a limit of 20 with a maximum of 15 gives 15, and a maximum of -3 gives 0.
        if (q.clamp == 1) {
            const LONG max = vlnChannelMax(info);
            const LONG p = q.limitIn < max ? q.limitIn : max;
            q.powerOut = static_cast<int8_t>(p < 0 ? 0 : p);
        }
    }
    // The buffer is written back only on success; on the error paths it keeps what the caller put
    // in.
    std::memcpy(request, &q, sizeof q);
    return STATUS_SUCCESS;
}

// ---- The operations tables ------------------------------------------------------------------------
const TX_POWER_OPS g_mcalibVlnTxPowerOps = {
    mcalibVlnTxSetChannels,  mcalibVlnTxPowerInvalidate, mcalibVlnTxPowerSetUcodeTable,
    txVlnPowerCalibRxOnSent, mcalibVlnTxPowerKill,       onChannelVlnPowerChange,
    vlnOnChannelSwitch,      mcalibVlnTxCheckResponse,   mcalibVlnTxHandleSvOidTxPwrCalibControl,
    mcalibVlnTxActivateSvOidTxPwrCalib, nullptr,         mcalibVlnTxPowerWowConfig,
    mcalibVlnTxPowerPeriodical, mcalibVlnTxGetPower,     nullptr,
    nullptr};
// The same operations serve both radios, because the functions branch on the family code in the
// context and not on the table they were called through.
const TX_POWER_OPS g_mcalibSxkTxPowerOps = g_mcalibVlnTxPowerOps;
