// The connection service's 802.11n part: the HT bits of the RXON and of the
// stations, receive chains, MIMO power save, HT action frames, U-APSD and the
// preamble.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacconnection/mcnctservice.h"

namespace {

// Layout of the chain word: bit 0 forced, bits 1-3 the valid chains, bits 4-6 and 7-9 two more
// chain masks, bits 10-11 the active count, bits 12-13 the MIMO count, bit 14 MIMO forced. Bit 16
// exists only in the stored ordinals, since the RXON field has 16 bits.
constexpr ULONG kRlcForced = 0x1;
constexpr ULONG kRlcCounts = 0x10000;
constexpr ULONG kRlcValidShift = 1;
constexpr ULONG kRlcValidMask = 0xE;
constexpr ULONG kChainActiveShift = 10;
constexpr ULONG kChainMimoShift = 12;
constexpr ULONG kChainCountsMask = 0x3C00;
constexpr ULONG kChainMimoForced = 0x4000;
// The counts are two bits wide, so a limit of 255 never lowers one in prvMin.
constexpr ULONG kChainsUnlimited = 255;
constexpr ULONG kFlagRlcOption = 0x800;
constexpr ULONG kRlcBuffer = 8;
constexpr ULONG kMimoPsBuffer = 4;
constexpr ULONG kHtActionBuffer = sizeof(MCNCT_HT_ACTION_OID);
constexpr ULONG kPreambleBuffer = 2;
constexpr ULONG kApsdBuffer = sizeof(MCNCT_APSD_OID);
constexpr ULONG kDeepSleepBuffer = 4;
constexpr UCHAR kHtCategory = 7;
constexpr UCHAR kHtActionWidth = 0;
constexpr UCHAR kHtActionSmPs = 1;
constexpr ULONG kMimoPsStatic = 0, kMimoPsDynamic = 1, kMimoPsNone = 3;
constexpr ULONG kSchedTidMapAt = 2;  // u32 entries 2 to 9 of the scheduler's record

ULONG prvMin(ULONG a, ULONG b) { return a < b ? a : b; }

ULONG prvMacType(MIB* mib) {
    ULONG t = MAC_TYPE_UNKNOWN;
    mhiffGetMacType(mib, &t);
    return t;
}
// Relies on the numeric order of the MAC type constants: a type placed between the two ends counts
// as an HT type here.
bool prvHtMacType(MIB* mib) {
    const ULONG t = prvMacType(mib);
    return t >= MAC_TYPE_VLN && t <= MAC_TYPE_FRV;
}

// Bit 16 counts only together with bit 0: 0x10001 gives forced counts, 0x00001 plain forced, and
// 0x10000 alone is still automatic.
ULONG prvChainModeOf(ULONG rlc) {
    if ((rlc & kRlcForced) == 0) return MCNCT_CHAIN_AUTO;
    return (rlc & kRlcCounts) != 0 ? MCNCT_CHAIN_FORCED_COUNTS : MCNCT_CHAIN_FORCED;
}

NTSTATUS prvSet(MIB_ORD_TBL* o, ULONG ordinal, ULONG value) { return mibOrdTblSet(o, ordinal, value); }

// Active and MIMO chain counts for a RLC word.
void mcnctPrvCalcNumOfActiveRxChains(MCNCT_CONTEXT* c, ULONG rlc, ULONG* active, ULONG* mimo) {
    // Until mcnctHandleDisconnAntCalibDone sets this flag the power-save settings are passed over
    // and all three chains are asked for; only the valid-chain limit at the end applies.
    if (c->rlcChainsSet == 0) {
        *active = 3;
        *mimo = 3;
    } else {
        const bool single = mcnctPrvIsSingleStream(c) != 0;
        const ULONG cam = mcnctPrvOrd(c->ordTbl, MIB_ORD_CAM_MIMO);
        const ULONG ps = mcnctPrvOrd(c->ordTbl, MIB_ORD_MIMO_PS_MODE);
        // Setting 0 follows the current power-save mode and the CAM ordinal, the other settings
        // are fixed choices. For example, with setting 0, a two-stream BSS, mode 3 and CAM off,
        // one chain is active and three serve MIMO; with CAM on both counts are 3.
        switch (c->mimoPsSetting) {
            case 0:
                *mimo = (single || (ps == 0 && cam == 0)) ? 2 : 3;
                // A mode other than 0, 1 or 3 leaves `*active` as the caller passed it, so callers
                // start it at a defined value.
                if (ps == 0 || ps == 1)
                    *active = cam ? 2 : 1;
                else if (ps == 3)
                    *active = cam ? *mimo : 1;
                break;
            case 1:
                *active = cam ? 2 : 1;
                *mimo = 2;
                break;
            case 2:
                *active = 1;
                *mimo = 3;
                break;
            default:
                *active = 3;
                *mimo = 3;
                break;
        }
    }
    // Neither count may exceed the number of valid chains: a word of 0x6 names two chains and
    // turns 3 and 3 into 2 and 2.
    const ULONG n = mcnctPrvChainsOfMask(rlc >> kRlcValidShift);
    *active = prvMin(*active, n);
    *mimo = prvMin(*mimo, n);
}

// The chain-noise calibration's view of the connected chains.
void mcnctPrvSetFromChainNoiseCalib(MCNCT_CONTEXT* c, ULONG* rlc, ULONG* word) {
    // A nonzero status is taken as the mask of connected chains and replaces the valid chains in
    // both words. The caller's `rlc` changes too, so counts computed afterwards are limited to the
    // connected chains.
    const ULONG s = mcnctPrvOrd(c->ordTbl, MIB_ORD_ANTENNA_STATUS) & 7;
    if (s != 0) {
        *word &= ~0x3FEu;
        // In automatic mode bits 4 to 9 stay clear.
        if (c->chainMode != MCNCT_CHAIN_AUTO)
            *word |= (((*rlc >> 4) & 7) & s) << 7 | (((*rlc >> 7) & 7) & s) << 4;
        *word = (*word & ~kRlcValidMask) | s << kRlcValidShift;
        *rlc = (*rlc & ~kRlcValidMask) | s << kRlcValidShift;
    } else {
        // Without a calibration result the valid chains fill all three mask fields: a valid mask
        // of 3 gives 0x6 | 0x30 | 0x180 = 0x1B6. `rlc` is left alone.
        const ULONG v = (*rlc >> kRlcValidShift) & 7;
        *word = (*word & ~0x3FEu) | v << 1 | v << 4 | v << 7;
    }
}

// Replaces just the two count fields; the other bits of the word survive. Active 2 and MIMO 3 give
// 0x800 | 0x3000 = 0x3800.
void prvSetCounts(ULONG* word, ULONG active, ULONG mimo) {
    *word = (*word & ~kChainCountsMask) | (active & 3) << kChainActiveShift | (mimo & 3) << kChainMimoShift;
}

// The service's part of a peer's record; the caller holds the station lock.
MCNCT_STA_MAIN* prvPeer(MCNCT_CONTEXT* c, const UCHAR* mac) {
    PVOID record = nullptr;
    UCHAR index = 0;
    // An unknown peer gives null, which callers treat as nothing to update.
    if (mibStaTblGet(c->staTbl, mac, MIB_STA_PORT_DEFAULT, &record, &index) != STATUS_SUCCESS) return nullptr;
    return mcnctPrvStaMain(c->staTbl, record);
}

// mcnctPrvIsSingleStream for a caller that holds no lock.
NTSTATUS prvSingleStreamLocked(MCNCT_CONTEXT* c, BOOLEAN* single) {
    MIB_LOCK_SET set;
    // On failure `*single` is not written, so the result may be used only after checking the
    // status.
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *single = mcnctPrvIsSingleStream(c);
    mcnctPrvUnlock(c->mib, &set, __func__);
    return STATUS_SUCCESS;
}

// The event has no payload: whoever handles it has to take the RXON from the table. The handlers
// below therefore finish their change and release the MIB lock before they post.
NTSTATUS prvPostUpdate(CURRENT_FLOW* flow) {
    return cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0);
}

NTSTATUS prvSendApsd(MCNCT_CONTEXT* c, CURRENT_FLOW* flow, const APSD_CMD& record) {
    // Callers pass records from their own stack, while the command carries only a pointer, so the
    // data is moved into memory allocated from the flow.
    auto* copy = static_cast<APSD_CMD*>(cfAllocate(flow, sizeof(APSD_CMD)));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *copy = record;
    HOST_CMD cmd{static_cast<UCHAR>(HC_APSD), sizeof(APSD_CMD), copy, 0, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, nullptr, __func__);
}

// The scheduler's TID-to-AC map, or null for the default one.
bool prvTidMap(MCNCT_CONTEXT* c, ULONG* map) {
    PVOID value = nullptr;
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return false;
    bool found = false;
    // Entries 2 to 9 are read, so the record must hold at least 10 words, 40 bytes; a shorter one
    // counts as absent and the caller falls back to the default map.
    if (mibOrdVarLenTblGet(c->varLenTbl, MIB_VORD_SCHED_QOS_MAP, &value) == STATUS_SUCCESS && value != nullptr &&
        mibRecordGetLength(value) >= (kSchedTidMapAt + 8) * sizeof(ULONG)) {
        // Copied while the lock is held, because `value` points into the table's own record.
        std::memcpy(map, static_cast<const ULONG*>(value) + kSchedTidMapAt, 8 * sizeof(ULONG));
        found = true;
    }
    mcnctPrvUnlock(c->mib, &set, __func__);
    return found;
}

}  // namespace

// ---- HT ----------------------------------------------------------------------------------------
NTSTATUS mcnctPrvInitRxOnHtData(MCNCT_CONTEXT* c, ULONG band, RXON_CMD* rxon) {
    if (c == nullptr || rxon == nullptr) return STATUS_UNSUCCESSFUL;
    rxon->htSingleBasicMcs = 0;
    rxon->htDualBasicMcs = 0;
    // With HT off only the basic MCS masks are cleared; the flags and the power-save ordinal stay
    // as they were.
    if (mcnctPrvOrd(c->ordTbl, MIB_ORD_HT_MODE) == 0) return STATUS_SUCCESS;
    const ULONG width = mcnctPrvOrd(c->ordTbl, band == 1 ? MIB_ORD_HT_CHANNEL_MODE_52 : MIB_ORD_HT_CHANNEL_MODE_24);
    // On band 0, 40 MHz also needs an HT MAC type; other bands need just the width setting. The
    // flags are only added here, so a bit already set in `rxon` stays set.
    if (width != 0 && (band != 0 || prvHtMacType(c->mib))) rxon->flags |= RXON_FLG_CHANNEL_MODE_40;
    if (c->extensionChannelOffset == 2) rxon->flags |= RXON_FLG_EXT_CHANNEL_BELOW;
    return prvSet(c->ordTbl, MIB_ORD_MIMO_PS_MODE, mcnctPrvMimoPsOfSetting(c->mimoPsSetting));
}

// One stream is the answer whenever two cannot be shown: HT off, no joined beacon, no usable HT
// capabilities, or no rate in the second MCS byte, which holds MCS 8 to 15. The beacon is read in
// place from the variable-length table, so the caller must hold the MIB lock.
BOOLEAN mcnctPrvIsSingleStream(MCNCT_CONTEXT* c) {
    if (mcnctPrvOrd(c->ordTbl, MIB_ORD_HT_MODE) == 0) return TRUE;
    PARSED_BEACON* beacon = mcnctPrvGetBeacon(c->varLenTbl, MIB_VORD_JOIN_BEACON);
    if (beacon == nullptr) return TRUE;
    const UCHAR* cap = mcnctPrvGetHtCapIe(beacon);
    return cap == nullptr || cap[MCNCT_HT_CAP_MCS + 1] == 0 ? TRUE : FALSE;
}

// A refusal is STATUS_SUCCESS with `*allowed` FALSE; an error status means only a null argument or
// a lock that could not be taken. Callers must look at both.
NTSTATUS mcnctPrvIsFatTxAllowed(MCNCT_CONTEXT* c, PARSED_BEACON* beacon, BOOLEAN* allowed) {
    if (c == nullptr || allowed == nullptr) return STATUS_UNSUCCESSFUL;
    *allowed = FALSE;
    ULONG offset = 0;
    if (!mcnctPrvBeaconAllowsFat(beacon, &offset)) return STATUS_SUCCESS;
    const ULONG band = c->join.band;
    const ULONG width = mcnctPrvOrd(c->ordTbl, band == 1 ? MIB_ORD_HT_CHANNEL_MODE_52 : MIB_ORD_HT_CHANNEL_MODE_24);
    // Just the value 1 permits 40 MHz here, while mcnctPrvInitRxOnHtData accepts any nonzero
    // width.
    if (width != 1) return STATUS_SUCCESS;
    if (band == 0 && !prvHtMacType(c->mib)) return STATUS_SUCCESS;
    // Cannot be null at this point: mcnctPrvBeaconAllowsFat has already required both HT elements.
    const UCHAR* info = mcnctPrvGetHtInfoIe(beacon);
    UCHAR valid = 0;
    // The set starts zeroed and names only the channel table, so no other table's lock is
    // requested.
    MIB_LOCK_SET set{};
    set.chTbl = c->mib->chTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = mUtilIsValidExtensionChannel(c->mib->chTbl, info[MCNCT_HT_INFO_PRIMARY], band, offset, &valid);
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
    // A failed channel lookup counts as 40 MHz not allowed, not as an error of this function.
    if (s != STATUS_SUCCESS) return STATUS_SUCCESS;
    *allowed = valid != 0 ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

// Brings the RXON and the ordinals that depend on it in line with the beacon's HT elements.
// `mimoPsChanged` may be null; it is cleared first, so it is defined on every return.
NTSTATUS mcnctPrvFillHtIeInRxOn(MCNCT_CONTEXT* c, PARSED_BEACON* beacon, RXON_CMD* rxon, BOOLEAN* mimoPsChanged) {
    if (mimoPsChanged != nullptr) *mimoPsChanged = FALSE;
    BOOLEAN fat = FALSE;
    if (mcnctPrvIsFatTxAllowed(c, beacon, &fat) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MCNCT_HT_RXON_RESULT r{};
    mcnctPrvHtIntoRxon(beacon, fat, mcnctPrvOrd(c->ordTbl, MIB_ORD_HT_RATES), rxon, &r);
    // A BSS without HT still needs its receive chains chosen, and its MCS rates are cleared so
    // that none remain from an earlier BSS.
    if (!r.htPresent) {
        mcnctPrvRxOnChainSelection(c, rxon);
        return prvSet(c->ordTbl, MIB_ORD_BSS_RATES_2, 0);
    }
    // When only the primary channel has moved, protection, power save, chains and rates keep their
    // values.
    if (r.channelOnly) return STATUS_SUCCESS;
    NTSTATUS s = prvSet(c->ordTbl, MIB_ORD_HT_PROTECTION_MODE, r.protection);
    // Has to precede the chain selection, which reads the power-save mode set here to compute its
    // counts. Indication is suppressed; the caller learns of a change through `mimoPsChanged`.
    s |= mcnctPrvUpdateMimoPowerSaveMode(c, mcnctPrvIsSingleStream(c), TRUE, mimoPsChanged);
    s |= mcnctPrvRxOnChainSelection(c, rxon);
    s |= prvSet(c->ordTbl, MIB_ORD_BSS_RATES_2, r.bssRates2);
    // The status codes were ORed together, so the sum shows only whether something failed and is
    // reduced to one plain error.
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS mcnctPrvFillAddStaHtInfo(MCNCT_CONTEXT* c, PARSED_BEACON* beacon, MCNCT_STA_MAIN* station) {
    if (c == nullptr || station == nullptr) return STATUS_UNSUCCESSFUL;
    BOOLEAN fat = FALSE;
    // The status can be ignored because a failure leaves `fat` FALSE, which gives the station 20
    // MHz.
    mcnctPrvIsFatTxAllowed(c, beacon, &fat);
    mcnctPrvFillStaHtFromBeacon(beacon, fat, &station->ht, &station->command);
    return prvSet(c->ordTbl, MIB_ORD_TX_CHANNEL_WIDTH, station->ht.fatInUse);
}

// There is no beacon to read for this station, so its HT fields come from the adapter's own
// registry values and width setting. The first flag and rate bits are ORed in, so the command must
// arrive with those fields clear; only the 40 MHz bits are cleared explicitly.
NTSTATUS mCnctUtilPibssFillAddStaHtInfo(MCNCT_CONTEXT* c, MCNCT_STA_MAIN* station, ADD_STA_CMD* command) {
    if (c == nullptr || station == nullptr || command == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_REG_TBL* r = c->regTbl;
    station->ht.htStation = 1;
    const ULONG mode = mcnctPrvMimoPsOfSetting(c->mimoPsSetting);
    station->ht.mimoPowerSave = static_cast<USHORT>(mode);
    station->ht.smPowerSave = static_cast<USHORT>(mode);
    if (mode == kMimoPsStatic) command->stationFlags |= STA_FLG_MIMO_DISABLED;
    prvSet(c->ordTbl, MIB_ORD_MIMO_PS_MODE, mode);
    if (station->ht.smPowerSave == kMimoPsDynamic) command->stationFlags |= STA_FLG_DYNAMIC_MIMO_PS;
    // A factor of 3 becomes 0x180000 and a density of 5 becomes 0x2800000. The factor has just
    // bits 19 and 20: a value above 3 would spill into bit 21, the 40 MHz flag.
    command->stationFlags |= mcnctPrvReg(r, MMAC_REG_RX_AMPDU_FACTOR) << STA_FLG_AMPDU_FACTOR_SHIFT |
                             mcnctPrvReg(r, MMAC_REG_MPDU_DENSITY) << STA_FLG_MPDU_DENSITY_SHIFT;
    const ULONG gi = mcnctPrvReg(r, MMAC_REG_SHORT_GI_CAPABILITIES);
    station->ht.shortGi = static_cast<UCHAR>(gi);
    // The rate word has a single short-guard-interval bit for both widths, so it is set only if 20
    // and 40 MHz (bits 0 and 1) both support it.
    if (gi == 3) command->rateWord |= STA_RATE_SHORT_GI;
    const ULONG gf = mcnctPrvReg(r, MMAC_REG_GREEN_FIELD_CAPABLE);
    station->ht.greenfield = static_cast<UCHAR>(gf);
    if (gf & 1) command->rateWord |= STA_RATE_GREENFIELD;
    const ULONG band = c->join.band;
    const ULONG width = mcnctPrvOrd(c->ordTbl, band == 1 ? MIB_ORD_HT_CHANNEL_MODE_52 : MIB_ORD_HT_CHANNEL_MODE_24);
    if (width == 1 && (band == 1 || prvHtMacType(c->mib))) {
        command->rateWord |= STA_RATE_FAT;
        command->stationFlags |= STA_FLG_FAT_ALLOWED;
        station->ht.fatAllowed = 1;
        station->ht.fatInUse = 1;
    } else {
        command->rateWord &= ~STA_RATE_FAT;
        command->stationFlags &= ~STA_FLG_FAT_ALLOWED;
        station->ht.fatAllowed = 0;
        station->ht.fatInUse = 0;
    }
    return STATUS_SUCCESS;
}

// ---- Chains ------------------------------------------------------------------------------------
NTSTATUS mcnctPrvInitChains(MCNCT_CONTEXT* c) {
    MIB_ORD_TBL* o = c->ordTbl;
    ULONG rlc = prvMacType(c->mib) == MAC_TYPE_QNL ? 0 : mcnctPrvReg(c->regTbl, MMAC_REG_RLC_CHAIN_SETTINGS);
    const ULONG receive = (mcnctPrvOrd(o, MIB_ORD_CHAIN_MASKS) >> 8) & 7;
    NTSTATUS s = STATUS_SUCCESS;
    if ((rlc & kRlcValidMask) != 0) {
        // Drops chains the adapter does not have: with a receive mask of 3, bit 3 is cleared and a
        // configured 0xE becomes 0x6.
        rlc &= ~((~receive & 7) << kRlcValidShift);
    } else {
        // No chain configured means every receive chain: a mask of 3 gives 0x6.
        rlc |= receive << kRlcValidShift;
        s |= prvSet(o, MIB_ORD_RX_CHAIN_CONFIG, rlc);
    }
    s |= prvSet(o, MIB_ORD_RX_CHAIN_STATE, rlc);
    c->chainMode = prvChainModeOf(rlc);
    s |= prvSet(o, MIB_ORD_RLC_ALL_CHAINS, 1);
    s |= prvSet(o, MIB_ORD_ANTENNA_FORCED, 0);
    // Must be cleared before the counts are computed below, so that they start from three chains
    // and not from power-save values.
    c->rlcChainsSet = 0;
    c->mimoPsActionSent = 0;
    // In automatic mode a missing count would mean no chain at all, so both are filled in. For
    // example, 0x6 gets 2 and 2 and becomes 0x2806.
    if ((rlc & kRlcForced) == 0 && (((rlc >> kChainActiveShift) & 3) == 0 || ((rlc >> kChainMimoShift) & 3) == 0)) {
        ULONG active = 0, mimo = 0;
        mcnctPrvCalcNumOfActiveRxChains(c, rlc, &active, &mimo);
        prvSetCounts(&rlc, active, mimo);
        s |= prvSet(o, MIB_ORD_RX_CHAIN_STATE, rlc);
        s |= prvSet(o, MIB_ORD_RX_CHAIN_CONFIG, rlc);
    }
    s |= prvSet(o, MIB_ORD_MAX_RX_CHAINS, kChainsUnlimited);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Derives the RXON's chain field from the stored chain word and the chain mode, then stores the
// result again as the new state. The joined beacon is read on the way, so the caller holds the MIB
// lock.
NTSTATUS mcnctPrvRxOnChainSelection(MCNCT_CONTEXT* c, RXON_CMD* rxon) {
    if (c == nullptr || rxon == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_ORD_TBL* o = c->ordTbl;
    ULONG rlc = 0;
    if (mibOrdTblGet(o, MIB_ORD_RX_CHAIN_STATE, &rlc) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const ULONG m = mcnctPrvOrd(o, MIB_ORD_MAX_RX_CHAINS);
    // Only the valid chains are carried over; each mode adds the other bits itself, so nothing
    // stale survives.
    ULONG word = rlc & kRlcValidMask;
    switch (c->chainMode) {
        case MCNCT_CHAIN_AUTO: {
            // Goes first because it can narrow the valid chains in `rlc`, which limit the counts
            // computed next.
            mcnctPrvSetFromChainNoiseCalib(c, &rlc, &word);
            ULONG active = 0, mimo = 0;
            mcnctPrvCalcNumOfActiveRxChains(c, rlc, &active, &mimo);
            // The maximum comes from the thermal limit; 255 leaves the counts alone.
            active = prvMin(active, m);
            mimo = prvMin(mimo, m);
            prvSetCounts(&word, active, mimo);
            // MIMO reception is forced only when the BSS sends two streams, CAM MIMO is on and at
            // least two chains remain after the limit.
            if (!mcnctPrvIsSingleStream(c) && mcnctPrvOrd(o, MIB_ORD_CAM_MIMO) == 1 && mimo >= 2)
                word |= kChainMimoForced;
            break;
        }
        case MCNCT_CHAIN_FORCED:
            word |= kRlcForced;
            mcnctPrvSetFromChainNoiseCalib(c, &rlc, &word);
            break;
        case MCNCT_CHAIN_FORCED_COUNTS:
            // The requested counts are kept and only the maximum can lower them: a request for 3
            // under a limit of 2 becomes 2.
            prvSetCounts(&word, prvMin((rlc >> kChainActiveShift) & 3, m), prvMin((rlc >> kChainMimoShift) & 3, m));
            break;
        default:
            break;
    }
    rxon->rxChain = static_cast<USHORT>(word);
    // Bit 16 is lost in the 16-bit RXON field, so it is added to the stored word separately.
    const ULONG state = word | (c->chainMode == MCNCT_CHAIN_FORCED_COUNTS ? kRlcCounts : 0);
    NTSTATUS s = prvSet(o, MIB_ORD_RX_CHAIN_STATE, state);
    // While an antenna is forced, the configured word keeps its old value and only the state
    // follows.
    if (mcnctPrvOrd(o, MIB_ORD_ANTENNA_FORCED) == 0) s |= prvSet(o, MIB_ORD_RX_CHAIN_CONFIG, state);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS mcnctPrvUpdateMimoPowerSaveMode(MCNCT_CONTEXT* c, BOOLEAN single, BOOLEAN noIndication, BOOLEAN* changed) {
    if (changed != nullptr) *changed = FALSE;
    // The mode is adjusted automatically only with setting 0, and no longer once a mode has been
    // requested through mcnctHandleSendMimoPsActionFrm.
    if (c->mimoPsSetting != 0 || c->mimoPsActionSent != 0) return STATUS_SUCCESS;
    MIB_ORD_TBL* o = c->ordTbl;
    // With one stream, or before the chains are calibrated, the mode goes to static without
    // setting `changed` or sending an indication.
    if (single || c->rlcChainsSet == 0) return prvSet(o, MIB_ORD_MIMO_PS_MODE, kMimoPsStatic);
    // Usable chains are the valid ones under the thermal limit. One chain gives static; two or
    // more give none with CAM on and dynamic with CAM off.
    const ULONG n = prvMin(mcnctPrvChainsOfMask(mcnctPrvOrd(o, MIB_ORD_RX_CHAIN_STATE) >> kRlcValidShift),
                           mcnctPrvOrd(o, MIB_ORD_MAX_RX_CHAINS));
    ULONG mode = n < 2 ? kMimoPsStatic : (mcnctPrvOrd(o, MIB_ORD_CAM_MIMO) != 0 ? kMimoPsNone : kMimoPsDynamic);
    // An unchanged mode ends here, so no second indication is sent for it.
    if (mode == mcnctPrvOrd(o, MIB_ORD_MIMO_PS_MODE)) return STATUS_SUCCESS;
    const NTSTATUS s = prvSet(o, MIB_ORD_MIMO_PS_MODE, mode);
    if (changed != nullptr) *changed = TRUE;
    if (!noIndication) mcnctPrvIndicate(c, MCNCT_IND_MIMO_PS_HT_ACTION, &mode, sizeof mode);
    return s;
}

NTSTATUS mcnctHandleDisconnAntCalibDone(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    c->chainMode = prvChainModeOf(mcnctPrvOrd(c->ordTbl, MIB_ORD_RX_CHAIN_STATE));
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Set before the selection below, so that the counts now follow power save, CAM and stream
    // count instead of the fixed three.
    c->rlcChainsSet = 1;
    RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
    NTSTATUS s = rxon == nullptr ? STATUS_UNSUCCESSFUL : mcnctPrvRxOnChainSelection(c, rxon);
    // Read while the beacon is protected by the lock, since the value is used again after the
    // release.
    const BOOLEAN single = mcnctPrvIsSingleStream(c);
    mcnctPrvUnlock(c->mib, &set, __func__);
    s |= prvPostUpdate(flow);
    s |= mcnctPrvUpdateMimoPowerSaveMode(c, single, FALSE, nullptr);
    return s;
}

NTSTATUS mcnctHandleEvCamPowerState(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // Forced chain settings do not depend on the CAM state.
    if (c->chainMode != MCNCT_CHAIN_AUTO) return STATUS_SUCCESS;
    BOOLEAN single = TRUE;
    if (prvSingleStreamLocked(c, &single) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Updates the power-save mode first, because the counts computed further down depend on it.
    NTSTATUS s = mcnctPrvUpdateMimoPowerSaveMode(c, single, FALSE, nullptr);
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* sent = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON_SENT);
    RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
    if (sent == nullptr || rxon == nullptr) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG rlc = mcnctPrvOrd(c->ordTbl, MIB_ORD_RX_CHAIN_STATE);
    ULONG word = sent->rxChain;
    mcnctPrvSetFromChainNoiseCalib(c, &rlc, &word);
    sent->rxChain = static_cast<USHORT>(word);
    // The active count last sent to the firmware; the calibration step above touches only bits 1
    // to 9, so it is still intact.
    const ULONG old = (word >> kChainActiveShift) & 3;
    ULONG active = 0, mimo = 0;
    mcnctPrvCalcNumOfActiveRxChains(c, rlc, &active, &mimo);
    const ULONG m = mcnctPrvOrd(c->ordTbl, MIB_ORD_MAX_RX_CHAINS);
    active = prvMin(active, m);
    mimo = prvMin(mimo, m);
    bool post = false;
    // Only a different active count changes the RXON and posts an update; a change in the MIMO
    // count alone does not.
    if (active != old) {
        ULONG w = rxon->rxChain;
        prvSetCounts(&w, active, mimo);
        // Cleared first, since the RXON may carry the bit from a time when its conditions were
        // met.
        w &= ~kChainMimoForced;
        if (!mcnctPrvIsSingleStream(c) && mcnctPrvOrd(c->ordTbl, MIB_ORD_CAM_MIMO) == 1 && mimo >= 2)
            w |= kChainMimoForced;
        rxon->rxChain = static_cast<USHORT>(w);
        post = true;
    }
    mcnctPrvUnlock(c->mib, &set, __func__);
    if (post) s |= prvPostUpdate(flow);
    return s;
}

NTSTATUS mcnctHandleEvThermalLimit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    // The limit is the third payload byte, hence at least three bytes.
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr || event->length < 3)
        return STATUS_UNSUCCESSFUL;
    MIB_ORD_TBL* o = c->ordTbl;
    const ULONG rlcMimo = (mcnctPrvOrd(o, MIB_ORD_RX_CHAIN_STATE) >> kChainMimoShift) & 3;
    // The limit in force so far must be worked out before the ordinal is overwritten, or there
    // would be nothing to compare the new one with.
    const ULONG old = prvMin(mcnctPrvOrd(o, MIB_ORD_MAX_RX_CHAINS), rlcMimo);
    const ULONG limit = static_cast<const UCHAR*>(event->payload)[2];
    NTSTATUS s = prvSet(o, MIB_ORD_MAX_RX_CHAINS, limit);
    BOOLEAN single = TRUE;
    if (prvSingleStreamLocked(c, &single) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    s |= mcnctPrvUpdateMimoPowerSaveMode(c, single, FALSE, nullptr);
    // Posts only if the effective MIMO count moves. With a MIMO count of 2, going from 255 to 2
    // changes nothing, while going to 1 needs a new RXON.
    if (prvMin(limit, rlcMimo) != old) s |= prvPostUpdate(flow);
    return s;
}

// Sets or reads two words: the chain word and a switch for one RXON flag. A query reports what was
// last sent to the firmware, not a change still waiting in the RXON.
NTSTATUS mcnctHandleSvOidRLCParams(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    OID_REQUEST_BLOCK* block = nullptr;
    PVOID buffer = nullptr;
    NTSTATUS s = mcnctPrvOidBuffer(event, kRlcBuffer, &block, &buffer);
    if (s != STATUS_SUCCESS) return s;
    ULONG words[2];
    std::memcpy(words, buffer, sizeof words);
    MIB_LOCK_SET set;
    if (adlIsSet(block->requestType)) {
        ULONG rlc = words[0];
        c->chainMode = prvChainModeOf(rlc);
        // A request that names no chain means all three; the ordinal records that this default was
        // used.
        if ((rlc & kRlcValidMask) == 0) {
            rlc |= kRlcValidMask;
            prvSet(c->ordTbl, MIB_ORD_RLC_ALL_CHAINS, 1);
        } else {
            prvSet(c->ordTbl, MIB_ORD_RLC_ALL_CHAINS, 0);
        }
        // Stored before the selection, which starts from this ordinal. Lifting the maximum
        // afterwards also drops an earlier thermal limit.
        prvSet(c->ordTbl, MIB_ORD_RX_CHAIN_STATE, rlc);
        prvSet(c->ordTbl, MIB_ORD_MAX_RX_CHAINS, kChainsUnlimited);
        if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
        if (rxon != nullptr) {
            s = mcnctPrvRxOnChainSelection(c, rxon);
            rxon->flags = (rxon->flags & ~kFlagRlcOption) | (words[1] != 0 ? kFlagRlcOption : 0);
        }
        mcnctPrvUnlock(c->mib, &set, __func__);
        if (rxon == nullptr) return STATUS_UNSUCCESSFUL;
        s |= prvPostUpdate(flow);
    } else if (adlIsGet(block->requestType)) {
        if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        RXON_CMD* sent = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON_SENT);
        if (sent != nullptr) {
            static constexpr ULONG kModeBits[3] = {0, kRlcForced, kRlcForced | kRlcCounts};
            // The sent RXON cannot hold bit 16, so the mode bits are put back from the chain mode;
            // an index outside the table counts as automatic.
            words[0] = sent->rxChain | kModeBits[c->chainMode < 3 ? c->chainMode : 0];
            words[1] = (sent->flags & kFlagRlcOption) != 0 ? 1 : 0;
        }
        mcnctPrvUnlock(c->mib, &set, __func__);
        if (sent == nullptr) return STATUS_UNSUCCESSFUL;
        std::memcpy(buffer, words, sizeof words);
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    if (s == STATUS_SUCCESS && block->bytesDone != nullptr) *block->bytesDone = kRlcBuffer;
    return s;
}

NTSTATUS mcnctHandleSendMimoPsActionFrm(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID buffer = nullptr;
    NTSTATUS s = mcnctPrvOidBuffer(event, kMimoPsBuffer, nullptr, &buffer);
    if (s != STATUS_SUCCESS) return s;
    ULONG mode = 0;
    std::memcpy(&mode, buffer, sizeof mode);
    // Only the three announced modes: another would leave no receive chain.
    if (mode != kMimoPsStatic && mode != kMimoPsDynamic && mode != kMimoPsNone) return STATUS_UNSUCCESSFUL;
    if (mode == mcnctPrvOrd(c->ordTbl, MIB_ORD_MIMO_PS_MODE)) return STATUS_SUCCESS;
    prvSet(c->ordTbl, MIB_ORD_MIMO_PS_MODE, mode);
    // A requested power-save mode replaces forced chain settings.
    c->chainMode = MCNCT_CHAIN_AUTO;
    // Static gives 1 active and 1 MIMO chain, dynamic 1 and 3, none 3 and 3. Dynamic saves power
    // while listening and still receives MIMO.
    const ULONG active = mode == kMimoPsNone ? 3 : 1;
    const ULONG mimo = mode == kMimoPsStatic ? 1 : 3;
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
    if (rxon != nullptr) {
        // The counts are written straight into the RXON instead of going through
        // mcnctPrvRxOnChainSelection, so the stored chain state is not changed here.
        ULONG w = rxon->rxChain & ~kRlcForced;
        prvSetCounts(&w, active, mimo);
        rxon->rxChain = static_cast<USHORT>(w);
    }
    mcnctPrvUnlock(c->mib, &set, __func__);
    if (rxon == nullptr) return STATUS_UNSUCCESSFUL;
    s = prvPostUpdate(flow);
    mcnctPrvIndicate(c, MCNCT_IND_MIMO_PS_HT_ACTION, &mode, sizeof mode);
    // From now on automatic updates leave the mode alone until mcnctPrvInitChains clears the flag.
    c->mimoPsActionSent = 1;
    return s;
}

NTSTATUS mcnctHandleOidHtActionRcvd(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID buffer = nullptr;
    NTSTATUS s = mcnctPrvOidBuffer(event, kHtActionBuffer, nullptr, &buffer);
    if (s != STATUS_SUCCESS) return s;
    MCNCT_HT_ACTION_OID frame;
    std::memcpy(&frame, buffer, sizeof frame);
    const UCHAR* mac = frame.mac;
    const UCHAR action = frame.action, body = frame.body;
    const ULONG frameLength = frame.frameLength;
    // Category 7 is the HT category of 802.11 action frames; others are refused.
    if (frame.category != kHtCategory) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    if (action == kHtActionWidth) {
        if (body > 1) return STATUS_UNSUCCESSFUL;
        // TRUE includes the station table's lock, which prvPeer requires. A peer that is not found
        // changes nothing, and the event below is still posted.
        if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        if (MCNCT_STA_MAIN* m = prvPeer(c, mac)) {
            if (m->ht.fatInUse != body) {
                m->ht.fatInUse = body;
                prvSet(c->ordTbl, MIB_ORD_TX_CHANNEL_WIDTH, body);
            }
        }
        mcnctPrvUnlock(c->mib, &set, __func__);
    } else if (action == kHtActionSmPs) {
        if (frameLength == 3) {
            if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            if (MCNCT_STA_MAIN* m = prvPeer(c, mac)) {
                // Bit 0 says whether power save is on and bit 1 selects dynamic: a body of 0 gives
                // 3 (none), 1 gives 0 (static) and 3 gives 1 (dynamic).
                m->ht.smPowerSave = (body & 1) == 0 ? 3 : ((body & 2) != 0 ? 1 : 0);
            }
            mcnctPrvUnlock(c->mib, &set, __func__);
        } else if (frameLength != 4) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    // The event goes out for each accepted frame, even if nothing changed. If the allocation fails
    // it is dropped and the request still succeeds, since the record is already updated.
    auto* p = static_cast<MMAC_STATION_EVENT*>(cfAllocate(flow, sizeof(MMAC_STATION_EVENT)));
    if (p != nullptr) {
        std::memset(p, 0, sizeof *p);
        std::memcpy(p->address, mac, sizeof p->address);
        cfCreateAndPostEvent(flow, MMAC_EV_STATION_UPDATED, 0, p, sizeof *p);
    }
    return s;
}

// ---- Preamble ----------------------------------------------------------------------------------
NTSTATUS mcnctHandleOidZelvoPreambleMode(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID buffer = nullptr;
    NTSTATUS s = mcnctPrvOidBuffer(event, kPreambleBuffer, nullptr, &buffer);
    if (s != STATUS_SUCCESS) return s;
    USHORT mode = 0;
    std::memcpy(&mode, buffer, sizeof mode);
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* sent = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON_SENT);
    RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
    // Without both RXONs, or when the device does not run as a station, the request is accepted
    // and changes nothing.
    if (sent == nullptr || rxon == nullptr || sent->deviceType != MCNCT_DEVICE_STATION) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        return STATUS_SUCCESS;
    }
    bool shortWanted = false;
    // Mode 0 permits the short preamble but uses it only if the BSS's rate mask has a bit in one
    // of the two tested bytes; mode 1 keeps it long.
    if (mode == 0) {
        const ULONG rates = mcnctPrvOrd(c->ordTbl, MIB_ORD_BSS_RATES);
        shortWanted = (rates & 0xFF) != 0 || (rates & 0xFF0000) != 0;
    } else if (mode != 1) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    bool post = false;
    // The comparison is with the RXON last sent, while the change goes into the one being
    // prepared.
    if (shortWanted != ((sent->flags & RXON_FLG_SHORT_PREAMBLE) != 0)) {
        rxon->flags = shortWanted ? rxon->flags | RXON_FLG_SHORT_PREAMBLE : rxon->flags & ~RXON_FLG_SHORT_PREAMBLE;
        // In other states the prepared RXON keeps the new bit, but this handler posts no update
        // for it.
        post = c->state == MCNCT_STATE_UNASSOCIATED;
    }
    mcnctPrvUnlock(c->mib, &set, __func__);
    return post ? prvPostUpdate(flow) : STATUS_SUCCESS;
}

// ---- U-APSD -------------------------------------------------------------------------------------
NTSTATUS mcnctPrvInitApsdCmdOrdinal(MCNCT_CONTEXT* c) {
    MIB_REG_TBL* r = c->regTbl;
    ULONG map[8];
    // prvTidMap takes and releases the lock itself, so it runs before the lock is taken below.
    const bool own = prvTidMap(c, map);
    APSD_CMD cmd;
    mcnctPrvBuildInitialApsd(mcnctPrvReg(r, MMAC_REG_APSD_TRIGGER_MODE), mcnctPrvReg(r, MMAC_REG_T_GE_ENABLE_BITS),
                             mcnctPrvReg(r, MMAC_REG_APSD_TRIGGER_QUEUES), mcnctPrvReg(r, MMAC_REG_APSD_TID),
                             own ? map : nullptr, &cmd);
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Kept as the working configuration: mcnctHandleOidZelvoApsdDeepSleepMode sends it again when
    // deep sleep ends.
    NTSTATUS s = mibOrdVarLenTblSet(c->varLenTbl, MIB_VORD_APSD_CONFIG, sizeof cmd, &cmd);
    mcnctPrvUnlock(c->mib, &set, __func__);
    s |= prvSet(c->ordTbl, MIB_ORD_APSD_DEEP_SLEEP, 0);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS mcnctHandleOidZelvoApsd(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID buffer = nullptr;
    NTSTATUS s = mcnctPrvOidBuffer(event, kApsdBuffer, nullptr, &buffer);
    if (s != STATUS_SUCCESS) return s;
    if (c->state != MCNCT_STATE_ASSOCIATED || mcnctPrvOrd(c->ordTbl, MIB_ORD_APSD_ENABLED) == 0)
        return STATUS_UNSUCCESSFUL;
    MCNCT_APSD_OID request;
    std::memcpy(&request, buffer, sizeof request);
    // With `enabled` 0 this record is sent as it stands, without the trigger flag, TID or period.
    APSD_CMD cmd{MCNCT_APSD_FLG_OID, 0xF, 0xC, 0xF, 0, 0, 0};
    if (request.enabled != 0) {
        cmd.flags |= MCNCT_APSD_FLG_TRIGGER;
        // The TID sits in bits 1 to 3 of the QoS byte: 0x0C gives 6.
        cmd.triggerTid = (request.qosInfo >> 1) & 7;
        cmd.period = request.period;
        cmd.word24 = MCNCT_APSD_WORD24;
    }
    s = prvSendApsd(c, flow, cmd);
    // Stored whatever the send returned, so a later end of deep sleep uses this request's values
    // and not the initial ones.
    mibOrdVarLenTblSetLocked(c->mib, MIB_VORD_APSD_CONFIG, sizeof cmd, &cmd);
    return s;
}

NTSTATUS mcnctHandleOidZelvoApsdDeepSleepMode(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID buffer = nullptr;
    NTSTATUS s = mcnctPrvOidBuffer(event, kDeepSleepBuffer, nullptr, &buffer);
    if (s != STATUS_SUCCESS) return s;
    if (c->state != MCNCT_STATE_ASSOCIATED) return STATUS_UNSUCCESSFUL;
    ULONG mode = 0;
    std::memcpy(&mode, buffer, sizeof mode);
    const bool apsd = mcnctPrvOrd(c->ordTbl, MIB_ORD_APSD_ENABLED) != 0;
    APSD_CMD cmd{};
    if (mode == 1) {
        APSD_CMD start;
        ULONG map[8];
        const bool own = prvTidMap(c, map);
        const ULONG queues = mcnctPrvReg(c->regTbl, MMAC_REG_APSD_TRIGGER_QUEUES);
        // `start` is never sent; it is built only to derive the trigger TID and the TIDs without
        // U-APSD from the registry queues and the TID map.
        mcnctPrvBuildInitialApsd(MCNCT_APSD_TRIGGER_MODE_QUEUES, MCNCT_TGE_APSD, queues, 0, own ? map : nullptr, &start);
        cmd.flags = MCNCT_APSD_FLG_OID | MCNCT_APSD_FLG_DEEP_SLEEP;
        // With U-APSD off the delivery mask stays 0 from the initialisation.
        if (apsd) cmd.deliveryAcs = mcnctPrvApsdAcMask(queues);
        cmd.triggerAcs = 0xF;
        cmd.triggerTid = start.triggerTid;
        cmd.tidsWithoutApsd = start.tidsWithoutApsd;
    } else if (apsd) {
        if (mibOrdVarLenTblGetLocked(c->mib, MIB_VORD_APSD_CONFIG, sizeof cmd, &cmd) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
        // Leaving deep sleep returns to the stored configuration. The deep-sleep command itself is
        // not stored, so that record still holds the normal values.
        cmd.flags &= ~MCNCT_APSD_FLG_DEEP_SLEEP;
    } else {
        // With U-APSD off there is nothing to restore, and all eight TIDs are marked as not using
        // it.
        cmd.tidsWithoutApsd = 0xFF;
    }
    s = prvSendApsd(c, flow, cmd);
    prvSet(c->ordTbl, MIB_ORD_APSD_DEEP_SLEEP, mode);
    return s;
}
