// The PAN context's firmware commands: its RXON image, timing, time-sharing
// parameters, beacon, and the client stations' add, modify and remove
// commands, carried out from the call record after the service lock.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacpanconnection/mpancnct.h"
#include "mmac/mmacsys/mmacsys.h"

namespace {

// The band and modulation values are compared with the registry settings. The modulation values
// also select the rates from the PAN configuration, whose band is only tested for zero (2.4 GHz)
// or nonzero.
constexpr ULONG kPanBand24 = 0, kPanBand52 = 1, kPanBandDual = 2;
constexpr ULONG kPanModulationCck = 0, kPanModulationOfdm = 1, kPanModulationMixed = 2;
constexpr USHORT kDefaultChannel24 = 11, kDefaultChannel52 = 36;
// One 802.11 time unit is 1024 microseconds, so an interval of 100 units lasts 102400
// microseconds.
constexpr ULONG kTu = 1024;

// Reads one ordinal and folds a failed read into 0. Callers therefore treat 0 as "no value" and
// fall back to a default or to the PAN's own configuration.
ULONG prvOrd(MPAN_CNCT_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    if (mibOrdTblGet(c->ordTbl, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}
// Takes the write lock on the variable-length table, and on the station table too when asked. The
// cleared set leaves the tables not wanted as null. The same set must reach prvUnlock unchanged,
// because it names what to release.
NTSTATUS prvVarLenLock(MPAN_CNCT_CONTEXT* c, MIB_LOCK_SET* set, BOOLEAN stations) {
    std::memset(set, 0, sizeof *set);
    set->ordVarLenTbl = c->varLenTbl;
    if (stations) set->staTbl = c->staTbl;
    return imibAquireTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__);
}
void prvUnlock(MPAN_CNCT_CONTEXT* c, MIB_LOCK_SET* set) { imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__); }

// The RXON about to be sent with the completion: remembered first (its
// completion may come on another processor before the send returns), and
// forgotten again when it was not sent. The RXON sender stores the image as
// the last one sent, so its association bit is what goes out.
void prvRememberRxon(MPAN_CNCT_CONTEXT* c, BOOLEAN associated) {
    NdisAcquireSpinLock(&c->lock);
    if (c->rxonCount < MPAN_RXON_QUEUE) {
        // The new entry goes just behind the newest one and wraps at the end of the array. With a
        // queue of 4, first at 3 and 2 entries held, it lands in slot (3 + 2) % 4 = 1.
        c->rxonAssociated[(c->rxonFirst + c->rxonCount) % MPAN_RXON_QUEUE] = associated;
        ++c->rxonCount;
    }
    NdisReleaseSpinLock(&c->lock);
}
void prvForgetLastRxon(MPAN_CNCT_CONTEXT* c) {
    NdisAcquireSpinLock(&c->lock);
    // Lowering the count while leaving rxonFirst alone drops the newest entry, not the oldest. The
    // zero test keeps the count from wrapping when nothing is queued.
    if (c->rxonCount != 0) --c->rxonCount;
    NdisReleaseSpinLock(&c->lock);
}
// Reads the association bit from the image waiting to be sent, not from the last one sent. A
// failed lock or a missing image counts as not associated.
BOOLEAN prvImageAssociated(MPAN_CNCT_CONTEXT* c) {
    MIB_LOCK_SET locks;
    if (prvVarLenLock(c, &locks, FALSE) != STATUS_SUCCESS) return FALSE;
    const RXON_CMD* image = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_PAN_RXON);
    const BOOLEAN a = image != nullptr && (image->filterFlags & RXON_FILTER_ASSOCIATED) != 0;
    prvUnlock(c, &locks);
    return a;
}

// Every RXON in this code goes out through here, so that the remembered association states stay in
// step with the completions handled by mPanCnctCbRxOnCmd. Any change to the image's association
// bit must come before this call, since the bit is sampled first.
NTSTATUS prvSendRxon(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, UCHAR associatedForm, UCHAR deleteStations) {
    prvRememberRxon(c, prvImageAssociated(c));
    const NTSTATUS s = mCnctUtilSendRxOnCmd(c->mib, flow, c, mPanCnctCbRxOnCmd, nullptr, associatedForm,
                                            deleteStations, MPAN_CONTEXT_INDEX);
    if (s != STATUS_SUCCESS) prvForgetLastRxon(c);
    return s;
}

// Clears the association bit before sending, so that both the image and the remembered state say
// "not associated".
NTSTATUS mPanCnctInitUcode(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    mPanCnctUpdateAssociationBit(c, FALSE);
    return prvSendRxon(c, flow, 0, 0);
}

NTSTATUS mPanCnctSendPanRxOnTimingCommand(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    // The command lives in memory taken from the flow, so a null flow is handled just like a
    // failed allocation. The timing command has no completion routine.
    auto* p = flow != nullptr ? static_cast<MPAN_RXON_TIMING_CMD*>(cfAllocate(flow, sizeof(MPAN_RXON_TIMING_CMD)))
                              : nullptr;
    if (p == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    prvmPanCnctAssembleRxOnTimingCmd(c, p);
    HOST_CMD cmd{HC_PAN_RXON_TIMING, sizeof *p, p, 0, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, nullptr, __func__);
}

NTSTATUS mPanCnctSendPanParamsCommand(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    auto* p = flow != nullptr ? static_cast<MPAN_PARAMS_CMD*>(cfAllocate(flow, sizeof(MPAN_PARAMS_CMD))) : nullptr;
    if (p == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    prvmPanCnctAssemblePanParamsCmd(c, p);
    HOST_CMD cmd{HC_PAN_PARAMS, sizeof *p, p, 0, flow};
    // Unlike the timing and beacon commands, this one has a completion, which feeds
    // MPAN_SLOT_CB_PAN_PARAMS back into the dispatcher.
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, mPanCnctCbPanParamsCmd, __func__);
}

NTSTATUS mPanCnctSendTxBeaconCommand(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    auto* record = flow != nullptr ? static_cast<TX_BEACON_CMD*>(cfAllocate(flow, sizeof(TX_BEACON_CMD))) : nullptr;
    auto* check = flow != nullptr ? static_cast<MHIFF_TX_CHECK_ARG*>(cfAllocate(flow, sizeof(MHIFF_TX_CHECK_ARG)))
                                  : nullptr;
    if (record == nullptr || check == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The assembler ORs its flags into the record and fills only some of the fields, so the record
    // must start as zeros.
    std::memset(record, 0, sizeof *record);
    const NTSTATUS s = prvmPanCnctAssembleTxBeaconCmd(c, record, check);
    if (s != STATUS_SUCCESS) return s;
    USHORT fixed = 0;
    if (mhiffGetCmdLen(c->mib, HC_TX_BEACON, 0, &fixed) != STATUS_SUCCESS || fixed == 0) return STATUS_UNSUCCESSFUL;
    // The length sent is the fixed part of the command plus the actual frame, not the whole
    // TX_BEACON_CMD with its full frame room. A fixed length of 0 is refused above, because the
    // sum would then cover only the frame.
    HOST_CMD cmd{HC_TX_BEACON, static_cast<USHORT>(fixed + record->frameLength), record, 0, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, check, c, nullptr, __func__);
}

// Sends timing, then beacon, then time-sharing parameters, each only if the one before succeeded.
// Without a usable beacon template the sequence ends at the second step and that failure is
// returned.
NTSTATUS mPanCnctConfigUcode(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    NTSTATUS s = mPanCnctSendPanRxOnTimingCommand(c, flow);
    if (s == STATUS_SUCCESS) s = mPanCnctSendTxBeaconCommand(c, flow);
    if (s == STATUS_SUCCESS) s = mPanCnctSendPanParamsCommand(c, flow);
    return s;
}

// A client whose add-station command cannot be built or sent loses its record again.
NTSTATUS mPanCnctSendUcodeAddStation(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, ADD_STA_CMD* image) {
    UCHAR mac[6];
    MIB_LOCK_SET set;
    if (prvVarLenLock(c, &set, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The address is saved while the lock is held, because the failure path needs it as the key
    // for deleting the record after the lock has been released and taken again.
    std::memcpy(mac, image->address, 6);
    HOST_CMD cmd{};
    // The image is handed over as the start of a station record, so callers must pass the command
    // embedded at the head of a station table entry, not a free-standing ADD_STA_CMD.
    NTSTATUS s = flow != nullptr ? mcnctUtilBuildAddStaCmd(c->mib, reinterpret_cast<MCNCT_STA_MAIN*>(image), nullptr,
                                                           flow, 1, &cmd)
                                 : STATUS_UNSUCCESSFUL;
    prvUnlock(c, &set);
    if (s == STATUS_SUCCESS) {
        // The image pointer travels with the command as its caller word, which ties the command to
        // the station record it was built from.
        cmd.callerWord = reinterpret_cast<ULONG_PTR>(image);
        s = mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, mPanCnctCbAddStaCmd, __func__);
        if (s == STATUS_SUCCESS) return STATUS_SUCCESS;
    }
    // Reached when either the build or the send failed. The client's record is deleted and the
    // caller still gets success, so the status does not tell whether the station was added. Only
    // failing to get the first lock returns an error.
    LOG_TRACE();
    if (prvVarLenLock(c, &set, TRUE) != STATUS_SUCCESS) return STATUS_SUCCESS;
    mibStaTblDelete(c->staTbl, mac, nullptr, MIB_STA_PORT_PAN);
    prvUnlock(c, &set);
    return STATUS_SUCCESS;
}

NTSTATUS mPanCnctSendUcodeModifyStation(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, const ADD_STA_CMD* image) {
    MIB_LOCK_SET set;
    if (prvVarLenLock(c, &set, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The record is copied under the lock so that the command holds one consistent state of it.
    // The modify mode is then set on the copy alone, leaving the table's own record as it was.
    auto* copy = flow != nullptr ? static_cast<ADD_STA_CMD*>(cfAllocate(flow, sizeof(ADD_STA_CMD))) : nullptr;
    if (copy == nullptr) {
        prvUnlock(c, &set);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *copy = *image;
    prvUnlock(c, &set);
    copy->mode = ADD_STA_MODE_MODIFY;
    HOST_CMD cmd{HC_ADD_STA, 0, copy, 0, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, nullptr, __func__);
}

}  // namespace

// Builds a removal for exactly one station. The address must have at least 6 readable bytes; the
// dispatcher passes the row's argument bytes directly.
NTSTATUS mPanCnctSendUcodeDelStation(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* mac) {
    MPAN_REMOVE_STA_CMD p{};
    p.count = 1;
    std::memcpy(p.mac, mac, 6);
    HOST_CMD cmd{HC_REMOVE_STA, sizeof p, &p, 0, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, nullptr, __func__);
}

// Carries out one recorded command. The meaning of row->args depends on the kind: an
// MPAN_RXON_ARGS structure, a pointer to a station image, or the bare 6-byte address for a
// removal. The arguments are copied out with memcpy, so the byte array needs no particular
// alignment.
NTSTATUS mPanCnctSendUcodeCommands(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, const MPAN_CMD_ROW* row) {
    if (c == nullptr || row == nullptr) return STATUS_UNSUCCESSFUL;
    ADD_STA_CMD* image = nullptr;
    switch (row->kind) {
        case MPAN_UCODE_CMD_RXON: {
            MPAN_RXON_ARGS a;
            std::memcpy(&a, row->args, sizeof a);
            // The bit is only ever set here. A zero leaves the image's association state as it is
            // rather than clearing it, and the update comes before the send so that this RXON
            // carries it.
            if (a.setAssociation != 0) mPanCnctUpdateAssociationBit(c, TRUE);
            return prvSendRxon(c, flow, a.associatedForm, a.deleteStations);
        }
        case MPAN_UCODE_CMD_RXON_TIMING: return mPanCnctSendPanRxOnTimingCommand(c, flow);
        case MPAN_UCODE_CMD_TX_BEACON: return mPanCnctSendTxBeaconCommand(c, flow);
        case MPAN_UCODE_CMD_PAN_PARAMS: return mPanCnctSendPanParamsCommand(c, flow);
        case MPAN_UCODE_CMD_INIT: return mPanCnctInitUcode(c, flow);
        case MPAN_UCODE_CMD_CONFIG: return mPanCnctConfigUcode(c, flow);
        case MPAN_UCODE_CMD_ADD_STA:
            // The argument bytes hold the pointer itself, not the station image, so the record
            // pointed to must still exist when the row is carried out.
            std::memcpy(&image, row->args, sizeof image);
            return image != nullptr ? mPanCnctSendUcodeAddStation(c, flow, image) : STATUS_UNSUCCESSFUL;
        case MPAN_UCODE_CMD_MODIFY_STA:
            std::memcpy(&image, row->args, sizeof image);
            return image != nullptr ? mPanCnctSendUcodeModifyStation(c, flow, image) : STATUS_UNSUCCESSFUL;
        case MPAN_UCODE_CMD_DEL_STA: return mPanCnctSendUcodeDelStation(c, flow, row->args);
        // An unknown kind is logged and reported as success, so it does not look like a failed
        // command to the caller.
        default:
            LOG_TRACE();
            return STATUS_SUCCESS;
    }
}

// ---- The RXON image ------------------------------------------------------------------------------
NTSTATUS mPanCnctPrvInitRxOnOrdinals(MPAN_CNCT_CONTEXT* c) {
    RXON_CMD image{};
    image.deviceType = MPAN_DEVICE_TYPE_AP;
    image.airPropagation = 0;
    image.ofdmBasicRates = MPAN_OFDM_INIT;
    image.cckBasicRates = MPAN_CCK_INIT;
    image.filterFlags = RXON_FILTER_ACCEPT_GROUP;
    // All three start at 0, so a setting that is not filled in means no forced long preamble, the
    // 2.4 GHz band and CCK.
    ULONG longPreamble = 0, band = 0, modulation = 0;
    mibRegTblGet(c->regTbl, MMAC_REG_FIXED_LONG_PREAMBLE, &longPreamble);
    mibRegTblGet(c->regTbl, MMAC_REG_BAND_TYPE, &band);
    mibRegTblGet(c->regTbl, MMAC_REG_MODULATION_TYPE, &modulation);
    if (longPreamble == 1) mibOrdTblSet(c->ordTbl, MIB_ORD_PREAMBLE_MODE, 1);
    // Dual band starts out as 2.4 GHz, with short slot off. On 5.2 GHz, short slot is set only for
    // pure OFDM; other modulation values leave the band and slot flags clear.
    if (band == kPanBand24 || band == kPanBandDual)
        image.flags = (image.flags | RXON_FLG_BAND_24G | RXON_FLG_24G_AUTO) & ~RXON_FLG_SHORT_SLOT;
    else if (band == kPanBand52 && modulation == kPanModulationOfdm)
        image.flags |= RXON_FLG_SHORT_SLOT;
    image.rxChain |= MPAN_RX_CHAIN_INIT;
    MIB_LOCK_SET set;
    if (prvVarLenLock(c, &set, FALSE) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS s = mibOrdVarLenTblSet(c->varLenTbl, MIB_VORD_PAN_RXON, sizeof image, &image);
    if (s == STATUS_SUCCESS) s = mibOrdVarLenTblSet(c->varLenTbl, MIB_VORD_PAN_RXON_SENT, sizeof image, &image);
    prvUnlock(c, &set);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Completes a first image with the PAN's address and a channel, and marks it not associated. The
// returned status is that of the address lookup alone; the channel is filled in even when the
// lookup fails.
NTSTATUS mPanCnctInitFirstRxOn(MPAN_CNCT_CONTEXT* c, RXON_CMD* image) {
    PVOID address = nullptr;
    const NTSTATUS s = mibOrdVarLenTblGet(c->varLenTbl, MIB_VORD_PAN_ADDRESS, &address);
    UTIL_ASSERT(s == STATUS_SUCCESS && address != nullptr);
    // The record's length is checked before copying, so a short record leaves the node address
    // unchanged instead of being read past its end.
    if (s == STATUS_SUCCESS && address != nullptr && mibRecordGetLength(address) >= 6)
        std::memcpy(image->nodeAddress, address, 6);
    // The band flag must already be set in the image, since it decides which ordinal supplies the
    // channel. An ordinal of 0 gives channel 11 on 2.4 GHz and channel 36 otherwise.
    if (image->flags & RXON_FLG_BAND_24G) {
        const ULONG ch = prvOrd(c, MIB_ORD_DOT11_CURRENT_CHANNEL);
        image->channel = ch == 0 ? kDefaultChannel24 : static_cast<USHORT>(ch);
    } else {
        const ULONG ch = prvOrd(c, MIB_ORD_DOT11_CURRENT_FREQUENCY);
        image->channel = ch == 0 ? kDefaultChannel52 : static_cast<USHORT>(ch);
    }
    image->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    return s;
}

// Rewrites the candidate image from the PAN configuration, then adjusts it to an associated
// station connection. It sends nothing; the event posted at the end announces the change, and the
// last sent image stays untouched.
NTSTATUS mPanCnctUpdateRxOnCandFromPanConfig(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, BOOLEAN associated) {
    MIB_LOCK_SET set;
    if (prvVarLenLock(c, &set, FALSE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* image = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_PAN_RXON);
    UTIL_ASSERT(image != nullptr);
    if (image == nullptr) {
        prvUnlock(c, &set);
        return STATUS_UNSUCCESSFUL;
    }
    const PAN_CONFIGURATION& k = c->config;
    // Node address and BSSID are the same, as the PAN context is itself the access point of its
    // network.
    std::memcpy(image->nodeAddress, k.bssid, 6);
    std::memcpy(image->bssid, k.bssid, 6);
    // Rate bytes 0 and 2 hold OFDM rates, bytes 1 and 3 CCK rates, and each pair is merged into
    // one mask. For example, 0x15 and 0x40 give 0x55. The modulation type then decides which masks
    // are used and which become 0.
    const UCHAR ofdm = k.rateWord[0] | k.rateWord[2], cck = k.rateWord[1] | k.rateWord[3];
    switch (k.modulationType) {
        case kPanModulationCck: image->ofdmBasicRates = 0, image->cckBasicRates = cck; break;
        case kPanModulationOfdm: image->ofdmBasicRates = ofdm, image->cckBasicRates = 0; break;
        case kPanModulationMixed: image->ofdmBasicRates = ofdm, image->cckBasicRates = cck; break;
        default: UTIL_ASSERT(false); break;
    }
    // The flags are rebuilt from nothing, so a setting dropped from the configuration does not
    // linger. The filter flags below are changed bit by bit instead, which keeps their other bits.
    image->flags = MPAN_FLAG_8000;
    if (k.band != 0) {
        image->flags |= RXON_FLG_SHORT_SLOT | RXON_FLG_SHORT_PREAMBLE;
    } else {
        image->flags |= RXON_FLG_BAND_24G | RXON_FLG_24G_AUTO;
        if (k.protection) image->flags |= RXON_FLG_TGG_PROTECT;
        if (k.shortSlot) image->flags |= RXON_FLG_SHORT_SLOT;
        if (k.shortPreamble) image->flags |= RXON_FLG_SHORT_PREAMBLE;
    }
    image->filterFlags |= RXON_FILTER_ACCEPT_GROUP;
    if (associated)
        image->filterFlags |= RXON_FILTER_ASSOCIATED;
    else
        image->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    image->channel = k.channel;
    // The station's last sent image matters only while it is associated. Otherwise the PAN's own
    // settings stand.
    const RXON_CMD* station = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON_SENT);
    if (station != nullptr && (station->filterFlags & RXON_FILTER_ASSOCIATED) != 0) {
        image->flags |= station->flags & (RXON_FLG_TGG_PROTECT | MPAN_FLAG_STATION_CARRIED);
        // Short preamble and short slot survive only if the station uses them too. If the station
        // has short slot but not short preamble, the mask removes short preamble alone. The step
        // can clear these bits but never adds them.
        image->flags &= ~((RXON_FLG_SHORT_PREAMBLE | RXON_FLG_SHORT_SLOT) & ~station->flags);
    }
    prvUnlock(c, &set);
    // Posted after the lock is released, and only when there is a flow to carry it.
    if (flow != nullptr) cfCreateAndPostEvent(flow, MMAC_EV_PAN_RX_ON_ORD_UPDATED, 0, nullptr, 0);
    return STATUS_SUCCESS;
}

// Changes the candidate image only, so the new state takes effect with the next RXON. If the lock
// cannot be taken, the image silently keeps its old bit.
void mPanCnctUpdateAssociationBit(MPAN_CNCT_CONTEXT* c, BOOLEAN set) {
    MIB_LOCK_SET locks;
    if (prvVarLenLock(c, &locks, FALSE) != STATUS_SUCCESS) return;
    if (RXON_CMD* image = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_PAN_RXON)) {
        if (set)
            image->filterFlags |= RXON_FILTER_ASSOCIATED;
        else
            image->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    }
    prvUnlock(c, &locks);
}

// Answers from the last sent image, so a bit set by mPanCnctUpdateAssociationBit does not count
// until an RXON has carried it out. A failed lock or missing image gives FALSE.
BOOLEAN mPanCnctIsAssociated(MPAN_CNCT_CONTEXT* c) {
    MIB_LOCK_SET locks;
    if (prvVarLenLock(c, &locks, FALSE) != STATUS_SUCCESS) return FALSE;
    const RXON_CMD* sent = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_PAN_RXON_SENT);
    const BOOLEAN a = sent != nullptr && (sent->filterFlags & RXON_FILTER_ASSOCIATED) != 0;
    prvUnlock(c, &locks);
    return a;
}

// ---- Assemblers ----------------------------------------------------------------------------------
void prvmPanCnctAssembleRxOnTimingCmd(MPAN_CNCT_CONTEXT* c, MPAN_RXON_TIMING_CMD* out) {
    std::memset(out, 0, sizeof *out);
    NdisAcquireSpinLock(&c->lock);
    out->timeStamp = c->config.timeStamp;
    USHORT interval = c->config.beaconInterval;
    const ULONG station = prvOrd(c, MIB_ORD_BEACON_INTERVAL);
    // The station's beacon interval, when there is one, replaces the PAN's own, so both contexts
    // run on the same interval.
    if (station != 0 && station != interval) interval = static_cast<USHORT>(station);
    out->beaconInterval = interval;
    const ULONGLONG period = static_cast<ULONGLONG>(interval) * kTu;
    // Time left until the next multiple of the beacon period. With interval 100 the period is
    // 102400; a time stamp of 250000 is 45200 into it, leaving 57200. A time stamp exactly on a
    // multiple gives a full period, not 0. A zero interval skips the division and leaves the field
    // at 0.
    if (period != 0) out->nextBeacon = static_cast<ULONG>(period - out->timeStamp % period);
    out->dtimPeriod = static_cast<UCHAR>(c->config.dtimPeriod);
    out->halfInterval = static_cast<UCHAR>(interval >> 1);
    NdisReleaseSpinLock(&c->lock);
}

void prvmPanCnctAssemblePanParamsCmd(MPAN_CNCT_CONTEXT* c, MPAN_PARAMS_CMD* out) {
    std::memset(out, 0, sizeof *out);
    NdisAcquireSpinLock(&c->lock);
    const ULONG n = c->config.numberOfSlots;
    out->slotCount = static_cast<UCHAR>(n);
    // Time sharing needs at least two slots; with one or none the mode stays 0.
    out->mode = n >= 2 ? MPAN_PARAMS_SHARED : 0;
    // The second bound keeps the copy within the slot arrays whatever count the configuration
    // holds.
    for (ULONG i = 0; i < n && i < HPAN_MAX_BW_SLOTS; ++i) {
        out->slots[i].duration = static_cast<USHORT>(c->config.slots[i].duration);
        out->slots[i].owner = static_cast<UCHAR>(c->config.slots[i].owner);
    }
    NdisReleaseSpinLock(&c->lock);
}

// No template held: no beacon (a failure its callers ignore).
NTSTATUS prvmPanCnctAssembleTxBeaconCmd(MPAN_CNCT_CONTEXT* c, TX_BEACON_CMD* out, MHIFF_TX_CHECK_ARG* check) {
    NdisAcquireSpinLock(&c->lock);
    const PAN_BEACON_TEMPLATE* t = c->beaconTemplate;
    // The upper limit protects the copy into out->frame, which has room for TX_BEACON_FRAME_ROOM
    // bytes.
    if (t == nullptr || t->frameLength == 0 || t->frameLength > TX_BEACON_FRAME_ROOM) {
        NdisReleaseSpinLock(&c->lock);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG rates = prvOrd(c, MIB_ORD_BSS_RATES);
    const RXON_CMD* image = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_PAN_RXON);
    UTIL_ASSERT(image != nullptr);
    HC_TX_RECORD& tx = out->tx.record;
    tx.length = t->frameLength;
    const bool band24 = image != nullptr && (image->flags & RXON_FLG_BAND_24G) != 0;
    // The basic rates come from the byte for the band: with rates 0x000F0150, 2.4 GHz uses 0x01
    // and 5.2 GHz uses 0x50. If that byte is 0, the lookup is skipped and the preset 1M or 6M code
    // stands.
    const UCHAR basic = band24 ? (rates >> 8) & 0xFF : rates & 0xFF;
    ULONG code = band24 ? MPAN_BEACON_CODE_1M : MPAN_BEACON_CODE_6M;
    NTSTATUS s = STATUS_SUCCESS;
    if (basic != 0) s = utilGetLowestBasicUCodeRate(basic, band24 ? 0 : 1, &code);
    tx.rate = code | MPAN_BEACON_RATE_FLAG;
    tx.txFlags |= MPAN_BEACON_TX_FLAGS;
    UCHAR broadcast = 0;
    utilGetBCastByInterface(MPAN_CONTEXT_INDEX, c->ordTbl, &broadcast);
    tx.stationId = broadcast;
    tx.lifetime = MPAN_BEACON_LIFE_TIME;
    // The basic and remaining rates of each kind are merged, in the same byte order as the
    // configuration's rate words. For 0x000F0150 this gives OFDM 0x50 | 0x0F = 0x5F and CCK 0x01.
    tx.ofdmRates = static_cast<UCHAR>((rates & 0xFF) | ((rates >> 16) & 0xFF));
    tx.cckRates = static_cast<UCHAR>(((rates >> 8) & 0xFF) | ((rates >> 24) & 0xFF));
    out->templateWord = t->timOffset;
    out->templateByte = static_cast<UCHAR>(t->timLength);
    out->frameLength = t->frameLength;
    std::memcpy(out->frame, t->frame, t->frameLength);
    check->rxon = reinterpret_cast<const UCHAR*>(image);
    // The check looks at the copied frame inside the command, not at the template, so it stays
    // usable after the lock is released.
    check->header = out->frame;
    NdisReleaseSpinLock(&c->lock);
    // A failed rate lookup is reported only here, after the record is filled; the sender then
    // drops the command.
    return s;
}

// ---- Completions ---------------------------------------------------------------------------------
void mPanCnctCbRxOnCmd(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    mPanCnctDispatch(static_cast<MPAN_CNCT_CONTEXT*>(userData), nullptr, MPAN_SLOT_CB_RX_ON,
                     const_cast<HOST_CMD_HDR*>(response), sizeof(HOST_CMD_HDR));
}
void mPanCnctCbPanParamsCmd(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    mPanCnctDispatch(static_cast<MPAN_CNCT_CONTEXT*>(userData), nullptr, MPAN_SLOT_CB_PAN_PARAMS,
                     const_cast<HOST_CMD_HDR*>(response), sizeof(HOST_CMD_HDR));
}
void mPanCnctCbAddStaCmd(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    // Bundles the response with its slot, since the dispatcher takes a single argument block.
    // Without a slot the response length is given as 0.
    MPAN_ADD_STA_DONE done{response, slot, slot != nullptr ? slot->responseLength : 0};
    mPanCnctDispatch(static_cast<MPAN_CNCT_CONTEXT*>(userData), nullptr, MPAN_SLOT_CB_ADD_STA, &done, sizeof done);
}
