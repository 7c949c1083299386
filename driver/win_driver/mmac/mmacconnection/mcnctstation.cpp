// The connection service's part of a connection: the beacon handed down, the
// join, the stations and their commands, post-join, refreshes and termination.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacconnection/mcnctservice.h"

namespace {

// The address given to a broadcast station's command; the restore walk compares keys with it to
// skip broadcast records.
constexpr UCHAR kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr USHORT kRate1Mbps = 10;
constexpr USHORT kRate6Mbps = 13;
// Bits 14 and 15 of a rate word. The rate itself sits in the low byte, so both can be ORed
// together: 13 on antenna B gives 0x800D.
constexpr USHORT kRateAntennaA = 0x4000;
constexpr USHORT kRateAntennaB = 0x8000;
// What an ordinal reads as when nobody has set it. Its low bits are all ones, so it must be tested
// before single bits are taken from the value.
constexpr ULONG kOrdinalUnset = 0xFFFFFFFF;
constexpr ULONG kEventLogCode = 0x60001391;
constexpr ULONG kEventLogNewPeer = 1288;
constexpr ULONG kLinkKindPeer = 0;
constexpr ULONG kLinkKindAp = 1;
constexpr ULONG kJoinBuffer = sizeof(JOIN_REQUEST);
constexpr ULONG kLinkBuffer = sizeof(MCNCT_LINK_OID);
constexpr ULONG kPostJoinBuffer = 2;
constexpr ULONG kStationEventBytes = sizeof(MMAC_STATION_EVENT);

// Bits 0 and 1 of the ordinal select antennas A and B: 1 gives 0x4000, 2 gives 0x8000, 3 gives
// 0xC000. An unset ordinal means antenna B alone; without the early return it would read as both
// antennas.
USHORT prvAntennaBits(MIB_ORD_TBL* o) {
    const ULONG p = mcnctPrvOrd(o, MIB_ORD_SV_TX_PARAM_2);
    if (p == kOrdinalUnset) return kRateAntennaB;
    return static_cast<USHORT>(((p & 1) ? kRateAntennaA : 0) | ((p & 2) ? kRateAntennaB : 0));
}

// Bit 0 of the ordinal scales the flag, so the result is either 0 or exactly STA_FLG_FAT_ALLOWED.
// The unset value has bit 0 set and would force the flag if it were not sorted out first.
ULONG prvFatForced(MIB_ORD_TBL* o) {
    const ULONG p = mcnctPrvOrd(o, MIB_ORD_SV_TX_PARAM_5);
    return p == kOrdinalUnset ? 0 : (p & 1) * STA_FLG_FAT_ALLOWED;
}

// A station event's payload: the MAC, then zeros.
NTSTATUS prvPostStationEvent(CURRENT_FLOW* flow, ULONG id, const UCHAR* mac, ULONG length) {
    // The payload comes from the flow's memory and is not freed here. `length` must be at least 6,
    // as the whole MAC is copied whatever the length.
    auto* p = static_cast<UCHAR*>(cfAllocate(flow, length));
    if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(p, 0, length);
    std::memcpy(p, mac, 6);
    return cfCreateAndPostEvent(flow, id, 0, p, length);
}

// The tag "MMAC" as the event log's first value.
constexpr ULONG kEventLogTag = ULONG('M') | ULONG('M') << 8 | ULONG('A') << 16 | ULONG('C') << 24;

// Each entry carries two values, the tag and `value`; a number and its detail therefore take two
// calls, as in mcnctUtilBuildAddStaCmd.
void prvEventLog(FLOW_PROCESSOR* fp, ULONG value) {
    NdisWriteErrorLogEntry(fpGetMiniportAdapterHandle(fp), kEventLogCode, 2, kEventLogTag, value);
}

// Sends a station's command with the service's completion, which finds the
// station by its id.
NTSTATUS prvSendStation(MCNCT_CONTEXT* c, HOST_CMD* cmd, UCHAR id) {
    // mcnctCbAddStaCmd takes the low byte of its slot's wordA as the station id, so the id set
    // here must be the one in the command.
    cmd->callerWord = id;
    return mmacAlSendCommandEx(c->header.fp, cmd, nullptr, c, mcnctCbAddStaCmd, __func__);
}

// The beacon of the joined BSS into the RXON and the AP's record.
NTSTATUS mcnctPrvHandleBeaconInfoElement(MCNCT_CONTEXT* c, BOOLEAN* rxonChanged, BOOLEAN* channelModeChanged) {
    *rxonChanged = FALSE;
    *channelModeChanged = FALSE;
    // The station lock is taken as well, since the AP's record is written along with the RXON.
    // Both stay held until the old and new RXON have been compared, so each early return below has
    // to unlock.
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PARSED_BEACON* beacon = mcnctPrvGetBeacon(c->varLenTbl, MIB_VORD_JOIN_BEACON);
    if (beacon == nullptr) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // A beacon without the ESS bit gets a status of its own: the table refresh treats it as
    // nothing to do, while the join and post-join fail on it.
    if ((beacon->capability & DOT11_CAP_ESS) == 0) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        return MCNCT_STATUS_NOT_ESS;
    }
    RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
    if (rxon == nullptr) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    // The stored RXON is edited in place, so a full copy is kept to tell afterwards what has
    // changed.
    const RXON_CMD before = *rxon;
    ULONG bssRates = 0;
    UTIL_SUPPORTED_RATES rates{};
    NTSTATUS s = mcnctPrvBeaconIntoRxon(beacon, rxon, mcnctPrvOrd(c->ordTbl, MIB_ORD_PREAMBLE_MODE) == 1,
                                        mcnctPrvOrd(c->ordTbl, MIB_ORD_OPERATIONAL_RATES), &bssRates, &rates);
    if (s != STATUS_SUCCESS) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        return s == MCNCT_STATUS_NOT_ESS ? s : STATUS_UNSUCCESSFUL;
    }
    mibOrdTblSet(c->ordTbl, MIB_ORD_BSS_RATES, bssRates);
    PVOID ap = nullptr;
    UCHAR index = 0xFF;
    // A look-up on the default port can answer with the default record. The index check makes sure
    // that the rates go into the AP's slot and not into that of a peer.
    if (mibStaTblGet(c->staTbl, beacon->bssid, MIB_STA_PORT_DEFAULT, &ap, &index) == STATUS_SUCCESS &&
        index == MIB_STA_AP_INDEX) {
        if (MCNCT_STA_MAIN* m = mcnctPrvStaMain(c->staTbl, ap)) {
            // The word is copied byte by byte, its low byte landing in legacyRates[0], the OFDM
            // basic rates. On this little-endian platform 0x0FFF0000 becomes {0, 0, 0xFF, 0x0F}:
            // no basic rates, with OFDM and CCK rates supported.
            std::memcpy(m->legacyRates, &bssRates, sizeof m->legacyRates);
            std::memcpy(m->htRates, rates.htMcs, sizeof rates.htMcs);
            m->htRates[3] = 0;
            // The maximum rate is worked out again only after the AP's new rates are in its
            // record, and under the same lock.
            s = mUtilUpdateMaxRateAddRemoveStaEx(c->mib, c->staTbl, c->ordTbl, 0, nullptr, __func__, __LINE__);
            if (s != STATUS_SUCCESS) {
                mcnctPrvUnlock(c->mib, &set, __func__);
                return s;
            }
        }
    }
    BOOLEAN mimoChanged = FALSE;
    // HT needs both the driver's HT mode and the leave of this join. Otherwise the channel mode
    // bits are cleared, so that none stay behind from an earlier HT connection.
    if (mcnctPrvOrd(c->ordTbl, MIB_ORD_HT_MODE) == 1 && c->join.htAllowed == 1) {
        if (mcnctPrvFillHtIeInRxOn(c, beacon, rxon, &mimoChanged) != STATUS_SUCCESS) {
            mcnctPrvUnlock(c->mib, &set, __func__);
            return STATUS_UNSUCCESSFUL;
        }
    } else {
        rxon->flags &= ~RXON_FLG_CHANNEL_MODE_MASK;
    }
    // Has to come before the comparison below, or a change of this flag alone would not be
    // reported.
    mUtilSetRxOnCtsToSelfFromOrdinal(c->mib, rxon);
    if (std::memcmp(&before, rxon, sizeof before) != 0) *rxonChanged = TRUE;
    constexpr ULONG kModeBits = RXON_FLG_EXT_CHANNEL_BELOW | RXON_FLG_CHANNEL_MODE_MASK;
    // XOR leaves the bits that differ. If the extension channel's side or the channel mode is
    // among them, only the mode change is reported, even when other fields changed too. The two
    // outputs are thus never both TRUE, and the refresh handler then indicates to the upper MAC
    // instead of posting an RXON update.
    if (((before.flags ^ rxon->flags) & kModeBits) != 0) {
        *channelModeChanged = TRUE;
        *rxonChanged = FALSE;
    }
    mcnctPrvUnlock(c->mib, &set, __func__);
    // The indication goes up only after the locks are released, and the mode is read again from
    // its ordinal.
    if (mimoChanged) {
        ULONG mode = mcnctPrvOrd(c->ordTbl, MIB_ORD_MIMO_PS_MODE);
        mcnctPrvIndicate(c, MCNCT_IND_MIMO_PS_HT_ACTION, &mode, sizeof mode);
    }
    return STATUS_SUCCESS;
}

}  // namespace

// The result points into the record itself: writes through it change the table, and it must not be
// used once the station lock is released.
MCNCT_STA_MAIN* mcnctPrvStaMain(MIB_STA_TBL* t, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibStaTblGetFld(t, MIB_STA_FLD_MAIN, record, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<MCNCT_STA_MAIN*>(field);
}

// ---- Station commands -----------------------------------------------------------------------
NTSTATUS mCnctUtilSetHtRateAndFlags(MIB_ORD_TBL* ordinals, MCNCT_STA_MAIN*, ADD_STA_CMD* command) {
    if (command == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG f = mcnctPrvOrd(ordinals, MIB_ORD_RS_HT_FLAGS);
    // With flags set, their low byte replaces the whole high byte of the rate word, antenna bits
    // included, and the rate stays: flags 0x41 turn 0x800D into 0x410D. With no flags it is the
    // other way round: the high byte stays and the rate is cleared, so 0x800D becomes 0x8000.
    if (f != 0)
        command->rateWord = static_cast<USHORT>((command->rateWord & 0x00FF) | (f & 0xFF) << 8);
    else
        command->rateWord &= 0xFF00;
    return STATUS_SUCCESS;
}

// Fills `out` from the station's record but sends nothing. The payload is a copy in the flow's
// memory, so the caller can release its locks before sending and the record may then change or go.
// The caller needs the station lock too, as the record's mode and rate word are written here.
NTSTATUS mcnctUtilBuildAddStaCmd(MIB* mib, MCNCT_STA_MAIN* station, MCNCT_STA_MAIN* htStation,
                                 CURRENT_FLOW* flow, UCHAR pan, HOST_CMD* out) {
    if (mib == nullptr || station == nullptr || flow == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(out, 0, sizeof *out);
    station->command.mode = 0;
    ULONG extra = 0;
    // The caller holds the var-len lock.
    const RXON_CMD* sent = mcnctPrvGetRxon(mib->ordVarLenTbl, pan ? MIB_VORD_PAN_RXON_SENT : MIB_VORD_RXON_SENT);
    if (sent == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (pan) extra |= STA_FLG_PAN;
    ADD_STA_CMD& cmd = station->command;
    USHORT rate = prvAntennaBits(mib->ordTbl);
    // A caller may let another record decide whether HT applies; with null the station's own
    // record decides. The command is taken from `station` in both cases.
    MCNCT_STA_MAIN* h = htStation != nullptr ? htStation : station;
    // A non-HT station gets a whole new rate word: 1 Mb/s CCK on 2.4 GHz, otherwise 6 Mb/s, for
    // example 0x8000 | 13 = 0x800D on antenna B. An HT station keeps its stored rate and has only
    // the antenna bits exchanged before the HT flags are applied.
    if (h->ht.htStation == 0) {
        rate |= (sent->flags & RXON_FLG_BAND_24G) ? static_cast<USHORT>(kRate1Mbps | STA_RATE_CCK) : kRate6Mbps;
        extra |= STA_FLG_NON_HT;
        cmd.rateWord = rate;
    } else {
        cmd.rateWord = static_cast<USHORT>((cmd.rateWord & ~(kRateAntennaA | kRateAntennaB)) | rate);
        mCnctUtilSetHtRateAndFlags(mib->ordTbl, h, &cmd);
    }
    extra |= prvFatForced(mib->ordTbl);
    // In an infrastructure BSS each command for a station id other than 0 leaves two entries in
    // the event log, first the code and then the id.
    if (sent->deviceType == MCNCT_DEVICE_STATION && cmd.stationId != 0) {
        prvEventLog(cfGetFlowProcessor(flow), kEventLogNewPeer);
        prvEventLog(cfGetFlowProcessor(flow), cmd.stationId);
    }
    // The extra flags go into the copy only. The record keeps its own flags, so PAN, non-HT and
    // forced FAT are decided afresh for each command and do not pile up.
    auto* copy = static_cast<ADD_STA_CMD*>(cfAllocate(flow, sizeof(ADD_STA_CMD)));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, &cmd, sizeof *copy);
    copy->stationFlags |= extra;
    out->id = static_cast<UCHAR>(HC_ADD_STA);
    out->length = 0;
    out->payload = copy;
    out->callerWord = cmd.stationId;
    out->flow = flow;
    return STATUS_SUCCESS;
}

// Adds the broadcast record of an interface to the table and builds its command; sending is left
// to the caller. No lock is taken here although the record is written, so the caller must hold the
// station lock. `rxon` serves only to tell the band.
NTSTATUS mCnctUtilAddBroadCast(MIB_STA_TBL* stations, FLOW_PROCESSOR* fp, PVOID, CURRENT_FLOW* flow,
                               const RXON_CMD* rxon, ULONG contextIndex, HOST_CMD* out) {
    MIB* mib = fpGetMib(fp);
    if (stations == nullptr || mib == nullptr || flow == nullptr || rxon == nullptr || out == nullptr)
        return STATUS_UNSUCCESSFUL;
    auto* cmd = static_cast<ADD_STA_CMD*>(cfAllocate(flow, sizeof(ADD_STA_CMD)));
    if (cmd == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(cmd, 0, sizeof *cmd);
    UCHAR id = 0;
    // Each interface has its own broadcast station id, so the context index must be resolved
    // before the record can be added.
    if (utilGetBCastByInterface(contextIndex, mib->ordTbl, &id) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    if (mibStaTblAddBcast(stations, id, contextIndex, &record) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MCNCT_STA_MAIN* m = mcnctPrvStaMain(stations, record);
    if (m == nullptr) return STATUS_UNSUCCESSFUL;
    cmd->stationId = id;
    std::memcpy(cmd->address, kBroadcastMac, sizeof cmd->address);
    // No basic rates, and OFDM rates in either band. The CCK rates (0x0F) are added below for 2.4
    // GHz only, since CCK does not exist on 5 GHz.
    m->legacyRates[0] = 0;
    m->legacyRates[1] = 0;
    m->legacyRates[2] = 0xFF;
    m->legacyRates[3] = 0;
    USHORT rate = prvAntennaBits(mib->ordTbl);
    if (rxon->flags & RXON_FLG_BAND_24G) {
        rate |= kRate1Mbps | STA_RATE_CCK;
        m->legacyRates[3] = 0x0F;
    } else {
        rate |= kRate6Mbps;
    }
    cmd->rateWord = rate;
    m->ht.htStation = 0;
    // Only a peer-to-peer IBSS with HT on gives its broadcast station HT data. This routine is not
    // handed the service's context, so it is looked up by name, and a missing service fails the
    // build.
    if (mcnctPrvReg(mib->regTbl, MMAC_REG_CONNECTION_PRIORITY) == MCNCT_CONNECTION_PRIORITY_PIBSS &&
        mcnctPrvOrd(mib->ordTbl, MIB_ORD_HT_MODE) == 1) {
        auto* c = reinterpret_cast<MCNCT_CONTEXT*>(fpGetServiceByName(fp, MCNCT_NAME));
        if (c == nullptr || mCnctUtilPibssFillAddStaHtInfo(c, m, cmd) != STATUS_SUCCESS ||
            mCnctUtilSetHtRateAndFlags(mib->ordTbl, m, cmd) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
    }
    cmd->stationFlags |= prvFatForced(mib->ordTbl);
    m->contextIndex = contextIndex;
    if (contextIndex == 1) cmd->stationFlags |= STA_FLG_PAN;
    // The order matters: the record is saved before the non-HT flag is set, so only the command
    // being sent carries it. The PAN and forced FAT flags, set earlier, do stay in the record.
    std::memcpy(&m->command, cmd, sizeof *cmd);
    cmd->stationFlags |= STA_FLG_NON_HT;
    out->id = static_cast<UCHAR>(HC_ADD_STA);
    out->length = 0;
    out->payload = cmd;
    out->callerWord = id;
    out->flow = flow;
    return STATUS_SUCCESS;
}

// Takes the station out of the table only; no command goes to the firmware. It takes the locks
// itself, so the caller must not rely on record pointers fetched before the call.
NTSTATUS mCnctUtilDeleteStation(MIB* mib, CURRENT_FLOW*, MIB_ORD_TBL*, const UCHAR* mac, UCHAR peerIbss,
                                MIB_STA_TBL* stations) {
    if (mib == nullptr || mac == nullptr || stations == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    if (mcnctPrvLock(mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const NTSTATUS deleted = mibStaTblDelete(stations, mac, nullptr, MIB_STA_PORT_DEFAULT);
    // Runs even when the deletion failed. The two results are ORed, so the return value is
    // STATUS_SUCCESS (0) only if both steps worked.
    const NTSTATUS rate =
        mUtilUpdateMaxRateAddRemoveStaEx(mib, stations, mib->ordTbl, peerIbss, nullptr, __func__, __LINE__);
    mcnctPrvUnlock(mib, &set, __func__);
    UTIL_ASSERT(deleted == STATUS_SUCCESS && rate == STATUS_SUCCESS);
    return deleted | rate;
}

// Sends an add-station command again for each default-port record that is not broadcast. The locks
// are given up around each send and taken again before the iterator moves on. A station whose
// command cannot be built or sent is passed over and the walk goes on.
NTSTATUS mcnctPrvRestoreAllStations(MCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_DEFAULT, &it, MCNCT_ITERATOR_TAG) != STATUS_SUCCESS ||
        it == nullptr) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    PVOID record = nullptr;
    NTSTATUS s = mibRecordIteratorMoveFirst(it, &record);
    // Only the first move tells an empty table, which the caller gets as a failure; a later move
    // that fails is just the end of the walk.
    const bool empty = s != STATUS_SUCCESS;
    while (s == STATUS_SUCCESS && record != nullptr) {
        UCHAR mac[6] = {};
        mibStaTblGetRecKeys(c->staTbl, record, mac);
        MCNCT_STA_MAIN* m = mcnctPrvStaMain(c->staTbl, record);
        if (m != nullptr && std::memcmp(mac, kBroadcastMac, 6) != 0) {
            HOST_CMD cmd{};
            const NTSTATUS built = mcnctUtilBuildAddStaCmd(c->mib, m, nullptr, flow, 0, &cmd);
            // Read while the lock is still held, as `m` must not be touched after the unlock
            // below.
            const UCHAR id = m->command.stationId;
            mcnctPrvUnlock(c->mib, &set, __func__);
            if (built == STATUS_SUCCESS) prvSendStation(c, &cmd, id);
            // The iterator and the final unlock both expect the locks to be held. If they cannot
            // be taken again, the walk ends here, with the iterator freed and no unlock.
            if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) {
                mibRecordIteratorFree(it);
                return STATUS_UNSUCCESSFUL;
            }
        }
        s = mibRecordIteratorMoveNext(it, &record);
    }
    mibRecordIteratorFree(it);
    mcnctPrvUnlock(c->mib, &set, __func__);
    return empty ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// ---- Completions ------------------------------------------------------------------------------
namespace {

// The firmware's answer to an add-station command: 0 when refused by flag or
// wrong id, else the status byte.
UCHAR prvAddStaStatus(const HOST_CMD_HDR* response) {
    // The id is checked before the rest is read, as the status byte has its meaning only in an
    // answer to HC_ADD_STA.
    if (response == nullptr || response->id != HC_ADD_STA) {
        LOG_TRACE();
        return 0;
    }
    // Tested before the length: a flushed command has no status byte, so its short answer is
    // expected and not worth a trace.
    if ((response->flags & HOST_CMD_FLAG_FLUSHED) != 0) return 0;
    // An answer without its status byte says nothing.
    if (mUtilDeliveredLength(response) < sizeof(MCNCT_ADD_STA_RESPONSE)) {
        LOG_TRACE();
        return 0;
    }
    return reinterpret_cast<const MCNCT_ADD_STA_RESPONSE*>(response)->status;
}

// The MAC of the station that holds firmware id `id`, FALSE when none does
// (deleted while its command was out). The exact lookup: on the default port
// every unicast MAC would give the default record.
BOOLEAN prvStationOfId(MCNCT_CONTEXT* c, ULONG id, UCHAR* mac) {
    MIB_LOCK_SET set;
    // The range check precedes the cast to UCHAR, which would otherwise fold an id of 256 onto
    // slot 0.
    if (id >= MIB_STA_NUM_SLOTS || mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return FALSE;
    PVOID record = nullptr, found = nullptr;
    UCHAR index = 0xFF;
    // Goes round in a circle: slot to record, record to MAC, MAC back to a slot. Only if that ends
    // at `id` does the station still own it. `mac` may have been written even when the result is
    // FALSE, so use it only on TRUE.
    const BOOLEAN held = mibStaTblGetByIdx(c->staTbl, static_cast<UCHAR>(id), &record) == STATUS_SUCCESS &&
                         mibStaTblGetRecKeys(c->staTbl, record, mac) == STATUS_SUCCESS &&
                         mibStaTblGet(c->staTbl, mac, MIB_STA_PORT_ANY, &found, &index) == STATUS_SUCCESS &&
                         index == id;
    mcnctPrvUnlock(c->mib, &set, __func__);
    return held;
}

}  // namespace

// Ends what prvSendStation began. Success starts a flow that announces the station and reports the
// link to the upper MAC. No room or a refusal is reported as well, and then a flow is started to
// delete the record that was added before the command went out. A status of 0 (flushed, wrong or
// short answer) is dropped without a report.
void mcnctCbAddStaCmd(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    auto* c = static_cast<MCNCT_CONTEXT*>(userData);
    if (c == nullptr || slot == nullptr) return;
    const UCHAR status = prvAddStaStatus(response);
    if (status == 0) return;
    // The id which prvSendStation put into callerWord; only the low byte counts.
    const ULONG id = static_cast<ULONG>(slot->wordA) & 0xFF;
    // A station deleted meanwhile is neither reported nor deleted again.
    UCHAR mac[kStationEventBytes] = {};
    if (!prvStationOfId(c, id, mac)) return;
    ULONG answer = status;
    if (status == MCNCT_ADD_STA_OK) {
        fpStartFlowWithEvent(c->header.fp, MMAC_EV_NEW_STATION_ADDED, 0, mac, kStationEventBytes);
        mcnctPrvIndicate(c, MCNCT_IND_ADD_LINK_RESP, &answer, sizeof answer);
    } else if (status == MCNCT_ADD_STA_NO_ROOM || status == MCNCT_ADD_STA_REFUSED) {
        mcnctPrvIndicate(c, MCNCT_IND_ADD_LINK_RESP, &answer, sizeof answer);
        // Six bytes are the least that mcnctHandleEvDeleteStation accepts as a payload.
        if (fpStartFlowWithEvent(c->header.fp, MMAC_EV_DELETE_STATION, 0, mac, 6) != STATUS_SUCCESS) LOG_TRACE();
    } else {
        LOG_TRACE();
    }
}

// No station is looked up and nothing is indicated: for the broadcast station only an unknown
// status is traced. Status 0 is left out because prvAddStaStatus has already dealt with it.
void mcnctCbAddStaCmdBrdcstAddr(PVOID, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    const UCHAR status = prvAddStaStatus(response);
    if (status != MCNCT_ADD_STA_OK && status != 0 && status != MCNCT_ADD_STA_NO_ROOM &&
        status != MCNCT_ADD_STA_REFUSED)
        LOG_TRACE();
}

// ---- Handlers ---------------------------------------------------------------------------------
NTSTATUS mcnctHandleOidBeaconOrdinalUpdated(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    // Stores a beacon handed down as an ordinal word followed by a PARSED_BEACON, so the record
    // starts at byte 4 of the buffer. mcnctHandleOidJoinReq later copies the BSS beacon stored
    // here into the join beacon.
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID buffer = nullptr;
    // The ordinal word and the whole record.
    NTSTATUS s = mcnctPrvOidBuffer(event, sizeof(ULONG) + sizeof(PARSED_BEACON), nullptr, &buffer);
    if (s != STATUS_SUCCESS) return s;
    ULONG ordinal = 0;
    std::memcpy(&ordinal, buffer, sizeof ordinal);
    // Only the two beacon ordinals may be written this way.
    if (ordinal != MIB_VORD_JOIN_BEACON && ordinal != MIB_VORD_BSS_BEACON) return STATUS_UNSUCCESSFUL;
    // The record lies in the buffer, its lists pointing into its own bytes;
    // it is read through an aligned copy.
    const UCHAR* record = static_cast<const UCHAR*>(buffer) + sizeof(ULONG);
    PARSED_BEACON* source = nullptr;
    // Allocated before the lock is taken; from here on each path has to reach the OS_MEM_FREE
    // below, so failures are kept in `s` instead of returning.
    OS_MEM_ALLOC(&source, sizeof(PARSED_BEACON), 0, MCNCT_POOL_TAG);
    if (source == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(source, record, sizeof *source);
    MIB_LOCK_SET set;
    s = mcnctPrvLock(c->mib, &set, FALSE, __func__);
    if (s == STATUS_SUCCESS) {
        // The copy is passed together with the address its elements had in the buffer. Its list
        // pointers still refer to that place and not to `source`, so they can only be interpreted
        // relative to it.
        PARSED_BEACON* destination = mcnctPrvGetBeacon(c->varLenTbl, ordinal);
        if (destination == nullptr)
            s = STATUS_UNSUCCESSFUL;
        else
            s = mcnctPrvCopyParsedBeacon(destination, source,
                                          record + offsetof(PARSED_BEACON, elements));
        mcnctPrvUnlock(c->mib, &set, __func__);
    }
    OS_MEM_FREE(source, sizeof(PARSED_BEACON), 0);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Turns a join request into the stored RXON. An IBSS request is merely remembered. For the other
// two types the RXON is rebuilt from the request, an infrastructure join then lays the BSS's
// beacon over it, and finally the update is posted. The associated filter bit is left to
// mcnctHandleOidPostJoinReq.
NTSTATUS mcnctHandleOidJoinReq(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID buffer = nullptr;
    NTSTATUS s = mcnctPrvOidBuffer(event, kJoinBuffer, nullptr, &buffer);
    if (s != STATUS_SUCCESS) return s;
    // A new join ends the old association in the service's state first, even if the request turns
    // out to have an unknown BSS type.
    if (c->state == MCNCT_STATE_ASSOCIATED) {
        LOG_TRACE();
        mcnctPrvUpdateState(c, MCNCT_STATE_UNASSOCIATED);
    }
    JOIN_REQUEST join;
    std::memcpy(&join, buffer, sizeof join);
    if (join.bssType == MCNCT_BSS_IBSS) {
        c->join = join;
        return STATUS_SUCCESS;
    }
    if (join.bssType != MCNCT_BSS_INFRA && join.bssType != MCNCT_BSS_PEER_IBSS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Stored before the beacon is applied, because mcnctPrvHandleBeaconInfoElement reads htAllowed
    // from the context and not from this request.
    c->join = join;
    mibOrdTblSet(c->ordTbl, MIB_ORD_JOIN_1520, join.join1520);
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
    if (rxon == nullptr) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG kept = 0, tggProtection = 0;
    if (join.bssType == MCNCT_BSS_INFRA) {
        rxon->deviceType = MCNCT_DEVICE_STATION;
    } else {
        // A peer-to-peer IBSS applies no AP beacon here, so the BSS rates are taken from the
        // driver's own: the operational rates and the low 16 bits of the HT rates.
        rxon->deviceType = MCNCT_DEVICE_PEER_IBSS;
        mibOrdTblSet(c->ordTbl, MIB_ORD_BSS_RATES, mcnctPrvOrd(c->ordTbl, MIB_ORD_OPERATIONAL_RATES));
        mibOrdTblSet(c->ordTbl, MIB_ORD_BSS_RATES_2, mcnctPrvOrd(c->ordTbl, MIB_ORD_HT_RATES) & 0xFFFF);
        tggProtection = mcnctPrvReg(c->regTbl, MMAC_REG_PIBSS_TGG_PROTECTION);
        // Must be read before the flags are masked below, which clears it. It is put back only on
        // 2.4 GHz; in the other band short slot is set in any case.
        kept = rxon->flags & RXON_FLG_SHORT_SLOT;
    }
    std::memcpy(rxon->bssid, join.bssid, sizeof rxon->bssid);
    // Only the antenna choice outlives a join; all other flags are built anew. A flag set before
    // this line would be lost.
    rxon->flags &= RXON_FLG_ANTENNA_MASK;
    rxon->channel = join.channel;
    rxon->airPropagation = 0;
    // Assigned and not ORed, which also drops the associated bit of an earlier connection.
    rxon->filterFlags = RXON_FILTER_ACCEPT_GROUP;
    if (join.band == 0)
        rxon->flags |= kept | RXON_FLG_24G_BITS;
    else
        rxon->flags = (rxon->flags & ~RXON_FLG_BAND_24G) | RXON_FLG_SHORT_SLOT;
    if (tggProtection == 1) rxon->flags |= RXON_FLG_TGG_PROTECT;
    if (mcnctPrvInitRxOnHtData(c, join.band, rxon) != STATUS_SUCCESS) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    if (join.bssType == MCNCT_BSS_INFRA) {
        PARSED_BEACON* from = mcnctPrvGetBeacon(c->varLenTbl, MIB_VORD_BSS_BEACON);
        PARSED_BEACON* to = mcnctPrvGetBeacon(c->varLenTbl, MIB_VORD_JOIN_BEACON);
        s = from != nullptr && to != nullptr ? mcnctPrvCopyParsedBeacon(to, from) : STATUS_UNSUCCESSFUL;
        // mcnctPrvHandleBeaconInfoElement takes the same locks itself, so they are released first.
        mcnctPrvUnlock(c->mib, &set, __func__);
        if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        // Both answers are ignored: a join posts its RXON update whether or not the beacon changed
        // anything.
        BOOLEAN changed = FALSE, mode = FALSE;
        if (mcnctPrvHandleBeaconInfoElement(c, &changed, &mode) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    } else {
        mcnctPrvUnlock(c->mib, &set, __func__);
    }
    return mcnctPrvPostFillAndUpdate(flow);
}

// Adds a peer or the AP to the station table, fills its record and sends the add-station command.
// The record is thus in place before the firmware answers; mcnctCbAddStaCmd reports the outcome
// and has the record removed if the firmware will not take it.
NTSTATUS mcnctHandleOidAddLink(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID buffer = nullptr;
    NTSTATUS s = mcnctPrvOidBuffer(event, kLinkBuffer, nullptr, &buffer);
    if (s != STATUS_SUCCESS) return s;
    MCNCT_LINK_OID link;
    std::memcpy(&link, buffer, sizeof link);
    const UCHAR* mac = link.mac;
    const ULONG kind = link.kind;
    // The default record answers every unicast look-up of the port: in an
    // infrastructure BSS that is the AP's, so a direct-link peer added beside
    // it must not take it (frames to the AP would go out as the peer's).
    const bool infra = c->join.bssType == MCNCT_BSS_INFRA;
    const UCHAR makeDefault =
        ((infra && kind == kLinkKindAp) || (c->join.bssType == MCNCT_BSS_PEER_IBSS && kind == kLinkKindPeer)) ? 1 : 0;
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    UCHAR index = 0, isNew = 0;
    if (kind == kLinkKindPeer) {
        s = mibStaTblAdd(c->staTbl, mac, makeDefault, MIB_STA_PORT_DEFAULT, &isNew, &record, &index);
        // A peer must never sit in the slot reserved for the AP, even if the table gives that slot
        // as its answer.
        if (s == STATUS_SUCCESS && (index == MIB_STA_AP_INDEX || record == nullptr)) s = STATUS_UNSUCCESSFUL;
        if (s == STATUS_SUCCESS)
            s = mUtilUpdateMaxRateAddRemoveStaEx(c->mib, c->staTbl, c->ordTbl, c->join.bssType == MCNCT_BSS_PEER_IBSS,
                                                 nullptr, __func__, __LINE__);
    } else if (kind == kLinkKindAp) {
        s = mibStaTblAddAP(c->staTbl, mac, makeDefault, MIB_STA_PORT_DEFAULT, &isNew, &record, &index);
        if (s == STATUS_SUCCESS && record == nullptr) s = STATUS_UNSUCCESSFUL;
    } else {
        s = STATUS_UNSUCCESSFUL;
    }
    // The failures of both kinds, and of an unknown kind, meet here as a null pointer, so there is
    // one place to unlock and leave.
    MCNCT_STA_MAIN* m = s == STATUS_SUCCESS ? mcnctPrvStaMain(c->staTbl, record) : nullptr;
    if (m == nullptr) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The firmware id is the table slot. prvStationOfId relies on this when it turns the id of a
    // completed command back into a MAC.
    m->command.stationId = index;
    std::memcpy(m->command.address, mac, sizeof m->command.address);
    // The HT data comes from the joined beacon for an AP's BSS and from the driver's own settings
    // in a peer-to-peer IBSS. Without HT it is zeroed, so htStation is 0 and the command builder
    // takes its non-HT branch.
    if (mcnctPrvOrd(c->ordTbl, MIB_ORD_HT_MODE) == 1 && c->join.htAllowed == 1) {
        m->ht.mimoPowerSave = static_cast<USHORT>(mcnctPrvOrd(c->ordTbl, MIB_ORD_MIMO_PS_MODE));
        if (c->join.bssType == MCNCT_BSS_INFRA) {
            if (PARSED_BEACON* beacon = mcnctPrvGetBeacon(c->varLenTbl, MIB_VORD_JOIN_BEACON))
                mcnctPrvFillAddStaHtInfo(c, beacon, m);
        } else if (c->join.bssType == MCNCT_BSS_PEER_IBSS) {
            mCnctUtilPibssFillAddStaHtInfo(c, m, &m->command);
        }
    } else {
        std::memset(&m->ht, 0, sizeof m->ht);
    }
    // Starting values: no basic rates, all eight OFDM and four CCK rates, and three HT streams.
    // For the AP, the beacon pass of post-join overwrites them with the rates of the BSS.
    const UCHAR legacy[4] = {0, 0, 0xFF, 0x0F};
    const UCHAR ht[4] = {0xFF, 0xFF, 0xFF, 0};
    std::memcpy(m->legacyRates, legacy, sizeof legacy);
    std::memcpy(m->htRates, ht, sizeof ht);
    HOST_CMD cmd{};
    s = mcnctUtilBuildAddStaCmd(c->mib, m, nullptr, flow, 0, &cmd);
    mcnctPrvUnlock(c->mib, &set, __func__);
    if (s != STATUS_SUCCESS) return s;
    return prvSendStation(c, &cmd, index);
}

// Removes a peer, from the table first and then from the firmware; if the table refuses, no
// command is sent. The AP cannot be removed this way.
NTSTATUS mcnctHandleOidRemoveLink(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID buffer = nullptr;
    NTSTATUS s = mcnctPrvOidBuffer(event, kLinkBuffer, nullptr, &buffer);
    if (s != STATUS_SUCCESS) return s;
    MCNCT_LINK_OID link;
    std::memcpy(&link, buffer, sizeof link);
    const UCHAR* mac = link.mac;
    if (link.kind == kLinkKindAp) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    UCHAR index = 0;
    // Only a check that something answers. As the default record may be what is found, `record`
    // and `index` are not used further and the deletion goes by MAC.
    if (mibStaTblGet(c->staTbl, mac, MIB_STA_PORT_DEFAULT, &record, &index) != STATUS_SUCCESS || record == nullptr) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    s = mibStaTblDelete(c->staTbl, mac, nullptr, MIB_STA_PORT_DEFAULT);
    mcnctPrvUnlock(c->mib, &set, __func__);
    if (s != STATUS_SUCCESS) return s;
    return mUtilRemoveStaCmd(c, c->removeSta, flow, nullptr, mac);
}

// Also the receiving end of the flow mcnctCbAddStaCmd starts after a refused add. Just the table
// is cleaned up; mcnctHandleOidRemoveLink is the path that also commands the firmware.
NTSTATUS mcnctHandleEvDeleteStation(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr || event->length < 6)
        return STATUS_UNSUCCESSFUL;
    const auto* mac = static_cast<const UCHAR*>(event->payload);
    return mCnctUtilDeleteStation(c->mib, flow, c->ordTbl, mac, c->join.bssType == MCNCT_BSS_PEER_IBSS,
                                  c->staTbl);
}

NTSTATUS mcnctHandleOidPostJoinReq(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    // The handler serves other events too, but only the OID carries an association id. For the
    // others the id already in the RXON stays.
    const bool oid = event->id == MMAC_EV_OID_POST_JOIN_REQ;
    USHORT aid = 0;
    if (oid) {
        PVOID buffer = nullptr;
        const NTSTATUS s = mcnctPrvOidBuffer(event, kPostJoinBuffer, nullptr, &buffer);
        if (s != STATUS_SUCCESS) return s;
        std::memcpy(&aid, buffer, sizeof aid);
    }
    // Done before the RXON is marked associated; if the timing fails, the associated bit is never
    // set.
    if (mcnctPrvRxOnTimingCmd(c, flow) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (c->join.bssType == MCNCT_BSS_INFRA) {
        BOOLEAN changed = FALSE, mode = FALSE;
        // The beacon was already applied at the join, but the AP's rates are written only if its
        // record exists. With the link added in between, this pass can fill them in.
        if (mcnctPrvHandleBeaconInfoElement(c, &changed, &mode) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        if (prvPostStationEvent(flow, MMAC_EV_STATION_UPDATED, c->join.bssid, kStationEventBytes) != STATUS_SUCCESS)
            LOG_TRACE();
    }
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
    if (rxon != nullptr) {
        rxon->filterFlags |= RXON_FILTER_ASSOCIATED;
        if (oid) rxon->associationId = aid;
    }
    mcnctPrvUnlock(c->mib, &set, __func__);
    // Only compared with null here; the RXON itself must not be read after the unlock.
    if (rxon == nullptr) return STATUS_UNSUCCESSFUL;
    return mcnctPrvPostFillAndUpdate(flow);
}

// Applies a changed beacon of the joined BSS while the connection runs: first to the RXON and the
// AP's rates, then to the station's HT data, and last come the events that make the changes known.
NTSTATUS mcnctHandleOidBssTableActiveEntryChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                                  FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    if (c->join.bssType != MCNCT_BSS_INFRA) return STATUS_SUCCESS;
    BOOLEAN changed = FALSE, mode = FALSE;
    NTSTATUS s = mcnctPrvHandleBeaconInfoElement(c, &changed, &mode);
    if (s == MCNCT_STATUS_NOT_ESS) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID buffer = nullptr;
    // Without a BSSID the refresh ends as a success. The RXON has been edited by then, but neither
    // the RXON event nor the station event is posted.
    if (mcnctPrvOidBuffer(event, 6, nullptr, &buffer) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    UCHAR bssid[6];
    std::memcpy(bssid, buffer, sizeof bssid);
    if (mcnctPrvOrd(c->ordTbl, MIB_ORD_HT_MODE) == 1 && c->join.htAllowed == 1) {
        MIB_LOCK_SET set;
        if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        PVOID record = nullptr;
        UCHAR index = 0;
        s = mibStaTblGet(c->staTbl, bssid, MIB_STA_PORT_DEFAULT, &record, &index);
        MCNCT_STA_MAIN* m = s == STATUS_SUCCESS ? mcnctPrvStaMain(c->staTbl, record) : nullptr;
        PARSED_BEACON* beacon = mcnctPrvGetBeacon(c->varLenTbl, MIB_VORD_JOIN_BEACON);
        if (m != nullptr && beacon != nullptr) mcnctPrvFillAddStaHtInfo(c, beacon, m);
        mcnctPrvUnlock(c->mib, &set, __func__);
        // Without the station's part of the record nothing is announced: a failed look-up returns
        // its own status, a record lacking that part counts as success. A missing beacon alone
        // does not stop the events below.
        if (m == nullptr) return s == STATUS_SUCCESS ? STATUS_SUCCESS : s;
    }
    // Before association the edit just stays in the stored RXON, which goes out with the post-join
    // update. `changed` is FALSE when `mode` is TRUE, so a channel mode change is left to the
    // upper MAC.
    if (changed && c->state == MCNCT_STATE_ASSOCIATED)
        cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0);
    if (mode) mcnctPrvIndicate(c, MCNCT_IND_HT_CHANNEL_MODE_CHANGED, nullptr, 0);
    return prvPostStationEvent(flow, MMAC_EV_STATION_UPDATED, bssid, kStationEventBytes);
}

// Takes back what post-join set up: the associated bit goes, the state drops to unassociated and
// the update is posted. For other join types, such as an IBSS, it succeeds without doing anything.
NTSTATUS mcnctPrvTermination(MCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c->join.bssType != MCNCT_BSS_INFRA && c->join.bssType != MCNCT_BSS_PEER_IBSS) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON)) rxon->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    mcnctPrvUpdateState(c, MCNCT_STATE_UNASSOCIATED);
    mcnctPrvUnlock(c->mib, &set, __func__);
    NTSTATUS s = mcnctPrvPostFillAndUpdate(flow);
    // Runs even if the post failed. The statuses are ORed, which can give a value that is no real
    // status, so any nonzero result is returned as STATUS_UNSUCCESSFUL.
    s |= mcnctPrvInitApsdCmdOrdinal(c);
    c->mimoPsActionSent = 0;
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS mcnctHandleOidTerminationReq(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    return mcnctPrvTermination(c, flow);
}

// Only the state changes; the RXON keeps its associated bit and no event is posted. While the
// state is unassociated, mcnctHandleOidBssTableActiveEntryChanged posts no RXON updates.
NTSTATUS mcnctHandleEvReassociation(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    return mcnctPrvUpdateState(c, MCNCT_STATE_UNASSOCIATED);
}
