// The connection service: start, registrations, states, the RXON's send
// sequence and the handlers that bring the RXON to the firmware.
#include "mmac/mmacconnection/mcnctservice.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacservices.h"

namespace {

constexpr UCHAR kFilterInitial = RXON_FILTER_ACCEPT_GROUP;
constexpr UCHAR kOfdmBasicInitial = 0xFF;
constexpr UCHAR kCckBasicInitial = 0x0F;
constexpr USHORT kDefaultChannel24 = 11;
constexpr USHORT kDefaultChannel52 = 36;
// Setup applies this mask to the stored RXON's flags. The sniffer path applies it as well, before
// it sets its own flags and the width bits.
constexpr ULONG kSetupClearFlags = 0xF9BFFFFF;  // bits 22, 25 and 26 off
// Tested against the hardware PHY mask. When the bit is missing, setup forces HT mode to 0
// whatever the registry asks for.
constexpr ULONG kSkuHt = 0x40;
// The same value mcnctHandleEvCrcOk writes for any antenna field other than 1, so the ordinal
// holds a usable choice before the first frame arrives.
constexpr ULONG kCurrentAntennaInitial = 0x100;
constexpr ULONG kSnifferFlags = MCNCT_SNIFFER_FLAGS;
constexpr ULONG kSnifferFilterMonitor = MCNCT_SNIFFER_FILTER_MONITOR;
constexpr ULONG kSnifferFilterAll = MCNCT_SNIFFER_FILTER_ALL;
// Compared with the entries of the desired PHY list. Other types are passed over by prvMonitorPhy,
// apart from 0, which it turns into ERP.
constexpr ULONG kPhyOfdm = 4, kPhyHrDsss = 5, kPhyErp = 6;

// Setup and resume share one handler, which tells them apart by the event id. The init event is
// not a row here: mcnctAddService registers it, and mcnctInit registers this table as its last
// step, so these rows take effect only after the context holds its table pointers.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_SETUP, mcnctHandleEvSetup},
    {MMAC_EV_RESUME, mcnctHandleEvSetup},
    {MMAC_EV_OID_JOIN_REQ, mcnctHandleOidJoinReq},
    {MMAC_EV_OID_ADD_LINK, mcnctHandleOidAddLink},
    {MMAC_EV_OID_REMOVE_LINK, mcnctHandleOidRemoveLink},
    {MMAC_EV_OID_POST_JOIN_REQ, mcnctHandleOidPostJoinReq},
    {MMAC_EV_WOW_CONFIG_COMPLETE, mcnctHandleOidPostJoinReq},
    {MMAC_EV_RX_ON_CMD_UPDATED, mcnctHandleEvRxOnCmdUpdated},
    {MMAC_EV_RX_ON_CMD_UPDATED_SV, mcnctHandleEvRxOnCmdUpdatedSV},
    {MMAC_EV_OID_TERMINATION_REQ, mcnctHandleOidTerminationReq},
    {MMAC_EV_RESET_COMPLETE, mcnctHandleEvResetComplete},
    {MMAC_EV_HALT, mcnctHandleEvHalt},
    {MMAC_EV_RX_FRAME_CRC_OK, mcnctHandleEvCrcOk},
    {MMAC_EV_OID_ZELVO_PREAMBLE_MODE, mcnctHandleOidZelvoPreambleMode},
    {MMAC_EV_REASSOCIATION, mcnctHandleEvReassociation},
    {MMAC_EV_OID_HT_ACTION_RCVD, mcnctHandleOidHtActionRcvd},
    {MMAC_EV_DELETE_STATION, mcnctHandleEvDeleteStation},
    {MMAC_EV_OID_ZWLAN_SEND_MIMO_PS_HT_ACTION, mcnctHandleSendMimoPsActionFrm},
    {MMAC_EV_OID_ZELVO_APSD, mcnctHandleOidZelvoApsd},
    {MMAC_EV_OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, mcnctHandleOidZelvoApsdDeepSleepMode},
    {MMAC_EV_OID_SV_RLC_PARAMETERS, mcnctHandleSvOidRLCParams},
    {MMAC_EV_DISCONN_ANT_CALIB_DONE, mcnctHandleDisconnAntCalibDone},
    {MMAC_EV_CAM_POWER_STATE, mcnctHandleEvCamPowerState},
    {MMAC_EV_MPM_TT, mcnctHandleEvThermalLimit},
    {MMAC_EV_RADIO_OFF, mcnctHandleEvRfKillRadioOff},
    {MMAC_EV_RADIO_ON, mcnctHandleEvRadioOn},
    {MMAC_EV_WOW_CONFIG, mcnctHandleEvWowConfig},
    {MMAC_EV_OID_BSS_TABLE_ACTIVE_ENTRY_CHANGED, mcnctHandleOidBssTableActiveEntryChanged},
    {MMAC_EV_OID_BEACON_ORDINAL_UPDATED, mcnctHandleOidBeaconOrdinalUpdated},
};
// A row added or removed must be matched by the count here.
static_assert(sizeof kHandlers / sizeof kHandlers[0] == 29);

// The beacon ordinals' list nodes go with the service (the MIB outlives it).
void prvDestruct(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    MIB* mib = service->fp != nullptr ? fpGetMib(service->fp) : nullptr;
    MIB_LOCK_SET set;
    // The beacons can only be reached through the MIB and under its lock. The context itself is
    // freed whether or not this step could run.
    if (mib != nullptr && mcnctPrvLock(mib, &set, FALSE, __func__) == STATUS_SUCCESS) {
        static constexpr ULONG kBeacons[2] = {MIB_VORD_JOIN_BEACON, MIB_VORD_BSS_BEACON};
        for (ULONG ordinal : kBeacons) {
            mcnctPrvReleaseParsedBeacon(mcnctPrvGetBeacon(mib->ordVarLenTbl, ordinal));
        }
        mcnctPrvUnlock(mib, &set, __func__);
    }
    // Frees the header's address with the size of the whole context, so the header has to stay the
    // first member of MCNCT_CONTEXT.
    OS_MEM_FREE(service, sizeof(MCNCT_CONTEXT), 0);
}

// A failed write is only traced and the caller goes on. Where a failure must stop the work, as in
// mcnctInit, mibOrdTblSet is called directly and its status kept.
void prvSetOrd(MIB_ORD_TBL* t, ULONG ordinal, ULONG value) {
    if (mibOrdTblSet(t, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}

// The response of an RXON: FALSE when the firmware refused it.
bool prvAccepted(const HOST_CMD_HDR* response) {
    // A missing response counts as a refusal too. The completions then return without changing the
    // state or indicating anything.
    return response != nullptr && (response->flags & HOST_CMD_FLAG_FLUSHED) == 0;
}

// The second word tells the receiver which path finished: 0 from the plain and associated
// completions, 2 from mcnctCbRxOnCmdSV.
NTSTATUS prvIndicateRxonDone(MCNCT_CONTEXT* c, ULONG second) {
    ULONG payload[2] = {0, second};
    return mcnctPrvIndicate(c, MCNCT_IND_SV_RXON_SUCCESS, payload, sizeof payload);
}

// Sends the full form for context 0. The clear argument decides whether the station table is
// emptied before the broadcast station is added, and it matters only while the RXON's associated
// filter bit is off.
NTSTATUS prvSendFull(MCNCT_CONTEXT* c, CURRENT_FLOW* flow, HOST_CMD_COMPLETION_CB done,
                     HOST_CMD_COMPLETION_CB broadcastDone, UCHAR clear) {
    return mCnctUtilSendRxOnCmd(c->mib, flow, c, done, broadcastDone, 0, clear, 0);
}

// The PHY of a network monitor from the desired PHY list: the first OFDM,
// HR/DSSS or ERP entry decides; entries the list cannot name count as ERP.
ULONG prvMonitorPhy(MIB* mib) {
    // The count sits at byte 4 and the 4-byte entries start at byte 12, so a record shorter than
    // 12 bytes cannot be read and gives ERP. The caller holds the table lock while this runs.
    PVOID list = nullptr;
    if (mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_DESIRED_PHY_LIST, &list) != STATUS_SUCCESS ||
        list == nullptr || mibRecordGetLength(list) < 12)
        return kPhyErp;
    const ULONG length = mibRecordGetLength(list);
    ULONG count = 0;
    std::memcpy(&count, static_cast<const UCHAR*>(list) + 4, sizeof count);
    // Both the stated count and the record's real length bound the loop. A 20-byte record that
    // claims 5 entries yields two: the ends 16 and 20 fit, 24 does not.
    for (ULONG i = 0; i < count && 12 + (i + 1) * 4 <= length; ++i) {
        ULONG type = 0;
        std::memcpy(&type, static_cast<const UCHAR*>(list) + 12 + i * 4, sizeof type);
        // Zero becomes ERP and so ends the search at once: the list 0, 4 gives 6, while 7, 4 skips
        // the 7 and gives 4.
        if (type == 0) type = kPhyErp;
        if (type == kPhyOfdm || type == kPhyHrDsss || type == kPhyErp) return type;
    }
    return kPhyErp;
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------------------------
ULONG mcnctPrvOrd(MIB_ORD_TBL* t, ULONG ordinal) {
    // A missing table, a failed read and a stored 0 all look the same to the caller, so use this
    // only where 0 is an acceptable default.
    ULONG v = 0;
    if (t == nullptr || mibOrdTblGet(t, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}

// The registry twin of mcnctPrvOrd, with the same 0 on failure. mcnctPrvInitRxOnCmd reads its main
// settings with mibRegTblGet instead, because there a missing value must fail the start.
ULONG mcnctPrvReg(MIB_REG_TBL* t, ULONG id) {
    ULONG v = 0;
    if (t == nullptr || mibRegTblGet(t, id, &v) != STATUS_SUCCESS) return 0;
    return v;
}

// Returns the stored record itself, not a copy: the handlers edit it in place and the next send
// picks the edits up. Hold the table lock while using the pointer, and fetch it again after the
// lock was released. A record shorter than RXON_CMD gives null.
RXON_CMD* mcnctPrvGetRxon(MIB_ORD_VAR_LEN_TBL* varLen, ULONG ordinal) {
    PVOID value = nullptr;
    if (varLen == nullptr || mibOrdVarLenTblGet(varLen, ordinal, &value) != STATUS_SUCCESS ||
        value == nullptr || mibRecordGetLength(value) < sizeof(RXON_CMD))
        return nullptr;
    return static_cast<RXON_CMD*>(value);
}

// Like mcnctPrvGetRxon, this points into the table and needs the lock held. The record must cover
// the whole PARSED_BEACON, not just its header.
PARSED_BEACON* mcnctPrvGetBeacon(MIB_ORD_VAR_LEN_TBL* varLen, ULONG ordinal) {
    PVOID value = nullptr;
    if (varLen == nullptr || mibOrdVarLenTblGet(varLen, ordinal, &value) != STATUS_SUCCESS || value == nullptr ||
        mibRecordGetLength(value) < sizeof(PARSED_BEACON))
        return nullptr;
    return static_cast<PARSED_BEACON*>(value);
}

NTSTATUS mcnctPrvLock(MIB* mib, MIB_LOCK_SET* set, BOOLEAN stations, const char* caller) {
    // Cleared before any early return, so that the set names only the tables chosen below.
    std::memset(set, 0, sizeof *set);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    // The variable-length table is locked on every call, the station table only on request. Ask
    // for it when records are added or deleted, as the send sequence does for its broadcast
    // station.
    if (stations) set->staTbl = mib->staTbl;
    set->ordVarLenTbl = mib->ordVarLenTbl;
    return imibAquireTblLock(mib, set, MIB_ACCESS_WRITE, caller);
}

// Needs the very set that mcnctPrvLock filled, since it names the tables to release.
void mcnctPrvUnlock(MIB* mib, MIB_LOCK_SET* set, const char* caller) {
    imibReleaseTblLock(mib, set, MIB_ACCESS_WRITE, caller);
}

NTSTATUS mcnctPrvIndicate(MCNCT_CONTEXT* c, ULONG status, PVOID buffer, ULONG length) {
    return mmacAlIndicateStatus(c->header.fp, status, buffer, length);
}

// Separates three failures: an event without a request block, a block without a buffer, and a
// buffer that is too short. The output buffer is written only on success.
NTSTATUS mcnctPrvOidBuffer(FP_EVENT* event, ULONG needed, OID_REQUEST_BLOCK** block, PVOID* buffer) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    auto* b = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    // Handed out before the buffer is checked, so the caller has the block even when one of the
    // later checks fails.
    if (block != nullptr) *block = b;
    if (b->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (b->length < needed) {
        // Tells the requester how much to bring. If 56 bytes are needed and 40 were given, 56 is
        // reported along with the length mismatch.
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = needed;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    *buffer = b->buffer;
    return STATUS_SUCCESS;
}

NTSTATUS mcnctPrvUpdateState(MCNCT_CONTEXT* c, ULONG state) {
    UTIL_ASSERT(state <= MCNCT_STATE_RESTORING);
    // The states are compared as numbers, so MCNCT_STATE_RESTORING has to remain the highest one.
    // A refused value leaves the old state in place.
    if (c == nullptr || state > MCNCT_STATE_RESTORING) return STATUS_UNSUCCESSFUL;
    c->state = state;
    return STATUS_SUCCESS;
}

NTSTATUS mcnctPrvPostFillAndUpdate(CURRENT_FLOW* flow) {
    // The fill event is posted ahead of the update, because the update leads to a send of the
    // stored RXON. If the fill cannot be posted, the update is not posted either.
    NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_FILL, 0, nullptr, 0);
    if (s != STATUS_SUCCESS) return s;
    return cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0);
}

// ---- Construction and start -------------------------------------------------------------------
namespace {

NTSTATUS mcnctInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    MIB* mib = fpGetMib(service->fp);
    // The four table pointers come first, since every step below reads or writes through them.
    if (mib == nullptr || mibGetStaTbl(mib, &c->staTbl) != STATUS_SUCCESS ||
        mibGetOrdVarLenTbl(mib, &c->varLenTbl) != STATUS_SUCCESS ||
        mibGetOrdTbl(mib, &c->ordTbl) != STATUS_SUCCESS ||
        mibGetRegTbl(mib, &c->regTbl) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    c->mib = mib;
    MIB_ORD_TBL* o = c->ordTbl;
    c->channelWidth52 = mcnctPrvReg(c->regTbl, MMAC_REG_CHANNEL_WIDTH52);
    c->channelWidth24 = mcnctPrvReg(c->regTbl, MMAC_REG_CHANNEL_WIDTH24);
    // The statuses are OR-ed together. STATUS_SUCCESS is 0, so one failure keeps the sum nonzero,
    // but the mixed value is no longer a real code; the check below therefore returns plain
    // STATUS_UNSUCCESSFUL.
    NTSTATUS s = mibOrdTblSet(o, MIB_ORD_HT_CHANNEL_MODE_52, c->channelWidth52);
    s |= mibOrdTblSet(o, MIB_ORD_HT_CHANNEL_MODE_24, c->channelWidth24);
    s |= mibOrdTblSet(o, MIB_ORD_TX_CHANNEL_WIDTH, 0);
    // Only the low two bits are kept, so a registry value of 5 acts as 1.
    c->mimoPsSetting = mcnctPrvReg(c->regTbl, MMAC_REG_MIMO_POWER_SAVE_MODE) & 3;
    s |= mibOrdTblSet(o, MIB_ORD_MIMO_PS_MODE, mcnctPrvMimoPsOfSetting(c->mimoPsSetting));
    if (mcnctPrvReg(c->regTbl, MMAC_REG_FORCE_DISABLE_FAT_IN24) == 1) s |= mibOrdTblSet(o, MIB_ORD_HT_CAP_1416, 0);
    c->operatingMode = mcnctPrvReg(c->regTbl, MMAC_REG_OPERATING_MODE);
    s |= mcnctPrvInitChains(c);
    c->extensionChannelOffset = mcnctPrvReg(c->regTbl, MMAC_REG_EXTENSION_CHANNEL_OFFSET);
    s |= mcnctPrvInitRxOnCmd(c);
    s |= mcnctPrvInitApsdCmdOrdinal(c);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(&c->timing, 0, sizeof c->timing);
    // Until a join says otherwise, the BSS type is the peer IBSS. That lets
    // mcnctHandleEvRxOnCmdUpdated and its SV variant act before the first join, as both ignore
    // some other types.
    c->join.bssType = MCNCT_BSS_PEER_IBSS;
    // The setup state is what makes mcnctCbRxOnCmd answer the first accepted RXON with the
    // setup-complete event.
    mcnctPrvUpdateState(c, MCNCT_STATE_SETUP);
    prvSetOrd(o, MIB_ORD_CURRENT_ANTENNA, kCurrentAntennaInitial);
    // Done last, so that a failed init leaves none of the table's handlers registered.
    utilRegisterEventTable(service, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    return STATUS_SUCCESS;
}

}  // namespace

// Creates the context, the two beacon ordinals and a registration for the init event alone. The
// table pointers stay null until mcnctInit runs, so nothing that needs them may be called between
// the two.
NTSTATUS mcnctAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_UNSUCCESSFUL;
    MCNCT_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(MCNCT_CONTEXT), 0, MCNCT_POOL_TAG);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(c, 0, sizeof *c);
    // The context was just zeroed and the last byte is never written, so a name that is too long
    // is cut but still terminated.
    std::strncpy(c->header.name, MCNCT_NAME, sizeof c->header.name - 1);
    c->header.destructor = prvDestruct;
    c->header.fp = fp;
    c->header.serviceIndex = serviceIndex;
    // Both beacon ordinals are sized by a zeroed record.
    MIB* mib = fpGetMib(fp);
    if (mib != nullptr) {
        PARSED_BEACON* zero = nullptr;
        OS_MEM_ALLOC(&zero, sizeof(PARSED_BEACON), 0, MCNCT_POOL_TAG);
        if (zero == nullptr) {
            // The header already carries its flow processor here, so the normal destructor can
            // undo the work.
            prvDestruct(&c->header);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(zero, 0, sizeof *zero);
        // No lock is held at this point, hence the locking variant. The plain mibOrdVarLenTblSet
        // is used elsewhere in this code inside a lock.
        mibOrdVarLenTblSetLocked(mib, MIB_VORD_JOIN_BEACON, sizeof *zero, zero);
        mibOrdVarLenTblSetLocked(mib, MIB_VORD_BSS_BEACON, sizeof *zero, zero);
        OS_MEM_FREE(zero, sizeof(PARSED_BEACON), 0);
    }
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mcnctInit);
    *service = &c->header;
    return STATUS_SUCCESS;
}

void mcnctRemoveService(SERVICE_HEADER* service) { prvDestruct(service); }

// ---- The initial RXON -----------------------------------------------------------------------
NTSTATUS mcnctPrvInitRxOnCmd(MCNCT_CONTEXT* c) {
    // Builds the RXON in a local record and stores it only at the end, so a failure on the way
    // leaves the stored one as it was. It takes the table lock itself, so callers release theirs
    // first.
    MIB_REG_TBL* r = c->regTbl;
    ULONG longPreamble = 0, band = 0, modulation = 0, priority = 0, pibssShortSlot = 0;
    NTSTATUS s = mibRegTblGet(r, MMAC_REG_FIXED_LONG_PREAMBLE, &longPreamble);
    s |= mibRegTblGet(r, MMAC_REG_BAND_TYPE, &band);
    s |= mibRegTblGet(r, MMAC_REG_MODULATION_TYPE, &modulation);
    s |= mibRegTblGet(r, MMAC_REG_CONNECTION_PRIORITY, &priority);
    s |= mibRegTblGet(r, MMAC_REG_PIBSS_SHORT_SLOT, &pibssShortSlot);
    if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD rxon;
    std::memset(&rxon, 0, sizeof rxon);
    rxon.deviceType = MCNCT_DEVICE_STATION;
    rxon.ofdmBasicRates = kOfdmBasicInitial;
    rxon.cckBasicRates = kCckBasicInitial;
    rxon.filterFlags = kFilterInitial;
    if (longPreamble == 1) {
        rxon.flags &= ~RXON_FLG_SHORT_PREAMBLE;
        prvSetOrd(c->ordTbl, MIB_ORD_PREAMBLE_MODE, 1);
    }
    // Bands 0 and 2 get the 2.4 GHz bits and normally the long slot; short slot needs both the
    // PIBSS priority and its registry setting. Band 1 gets no 2.4 GHz bits, and short slot only
    // with modulation type 1.
    if (band == 0 || band == 2) {
        rxon.flags = (rxon.flags & ~RXON_FLG_SHORT_SLOT) | RXON_FLG_24G_BITS;
        if (priority == MCNCT_CONNECTION_PRIORITY_PIBSS && pibssShortSlot == 1) rxon.flags |= RXON_FLG_SHORT_SLOT;
    }
    if (band == 1 && modulation == 1) rxon.flags |= RXON_FLG_SHORT_SLOT;
    s = mcnctPrvInitRxOnHtData(c, band, &rxon);
    MIB_LOCK_SET set;
    // The chain selection reads the join beacon.
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    s |= mcnctPrvRxOnChainSelection(c, &rxon);
    // Released for the CTS-to-self step and taken again below for the store.
    mcnctPrvUnlock(c->mib, &set, __func__);
    s |= mUtilSetRxOnCtsToSelf(c->mib, mcnctPrvReg(r, MMAC_REG_CTS_TO_ITSELF), &rxon);
    if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Both ordinals start from the same record. The sent one is the baseline that
    // mCnctUtilBuildRxOnAssociated compares with, so it must exist before anything has been sent.
    s = mibOrdVarLenTblSet(c->varLenTbl, MIB_VORD_RXON, sizeof rxon, &rxon);
    s |= mibOrdVarLenTblSet(c->varLenTbl, MIB_VORD_RXON_SENT, sizeof rxon, &rxon);
    mcnctPrvUnlock(c->mib, &set, __func__);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- Setup, resume and updates ----------------------------------------------------------------
NTSTATUS mcnctHandleEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    const bool resume = event->id == MMAC_EV_RESUME;
    ULONG ht = mcnctPrvReg(c->regTbl, MMAC_REG_IEEE11N_MODE);
    if (mcnctPrvReg(c->regTbl, MMAC_REG_MODULATION_TYPE) == 0) ht = 0;
    const ULONG current = mcnctPrvOrd(c->ordTbl, MIB_ORD_HT_MODE);
    // The hardware mask comes before everything else. With HT hardware, a resume keeps the
    // ordinal's value and a setup takes the registry's: registry 1 and ordinal 0 give 1 on setup
    // but stay 0 on resume.
    if ((mcnctPrvOrd(c->ordTbl, MIB_ORD_HW_PHY_MASK) & kSkuHt) == 0)
        ht = 0;
    else if (resume)
        ht = current;
    c->ht11n = static_cast<UCHAR>(ht);
    if (ht != current) prvSetOrd(c->ordTbl, MIB_ORD_HT_MODE, ht);
    // Set before the send, because the completion looks at the state to decide whether to start
    // the setup-complete event.
    mcnctPrvUpdateState(c, MCNCT_STATE_SETUP);

    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
    PVOID address = nullptr;
    if (rxon == nullptr ||
        mibOrdVarLenTblGet(c->varLenTbl, MIB_VORD_CURRENT_ADDRESS, &address) != STATUS_SUCCESS) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Without a full-length address record the RXON keeps the node address it already has.
    if (address != nullptr && mibRecordGetLength(address) >= sizeof rxon->nodeAddress)
        std::memcpy(rxon->nodeAddress, address, sizeof rxon->nodeAddress);
    // The band bit chooses which ordinal names the channel. An ordinal of 0 means none is set and
    // gives channel 11 in the 2.4 GHz band or 36 in the other.
    if ((rxon->flags & RXON_FLG_BAND_24G) != 0) {
        const ULONG ch = mcnctPrvOrd(c->ordTbl, MIB_ORD_DOT11_CURRENT_CHANNEL);
        rxon->channel = ch == 0 ? kDefaultChannel24 : static_cast<USHORT>(ch);
    } else {
        const ULONG ch = mcnctPrvOrd(c->ordTbl, MIB_ORD_DOT11_CURRENT_FREQUENCY);
        rxon->channel = ch == 0 ? kDefaultChannel52 : static_cast<USHORT>(ch);
    }
    rxon->flags &= kSetupClearFlags;
    // With this bit off, the send sequence goes on past the RXON and adds the broadcast station.
    rxon->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    // Must come before the send, which takes the same lock itself.
    mcnctPrvUnlock(c->mib, &set, __func__);

    // The first word of a resume's payload asks for the stations to be kept. A resume without a
    // payload, or with one under 4 bytes, counts as 0.
    ULONG keep = 0;
    if (resume && event->payload != nullptr && event->length >= sizeof keep)
        std::memcpy(&keep, event->payload, sizeof keep);
    if (resume && keep != 0) {
        // The stations are not cleared here, as mcnctPrvRestoreAllStations needs them right after
        // the RXON. The other path below goes through mcnctPrvRxOnCmdUpdated, which empties the
        // table.
        const NTSTATUS s = prvSendFull(c, flow, mcnctCbRxOnCmd, mcnctCbAddStaCmdBrdcstAddr, 0);
        if (s != STATUS_SUCCESS) return s;
        return mcnctPrvRestoreAllStations(c, flow);
    }
    return mcnctPrvRxOnCmdUpdated(c, flow);
}

// Refreshes what depends on the stored RXON and sends it in full. Call it without the table lock
// held.
NTSTATUS mcnctPrvRxOnCmdUpdated(MCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
    if (rxon == nullptr) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const bool associated = (rxon->filterFlags & RXON_FILTER_ASSOCIATED) != 0;
    // Only the two settled states follow the filter bit. Setup and restoring are left alone,
    // because mcnctCbRxOnCmd must still find them to report the end of the start or reset.
    if (c->state == MCNCT_STATE_UNASSOCIATED || c->state == MCNCT_STATE_ASSOCIATED)
        mcnctPrvUpdateState(c, associated ? MCNCT_STATE_ASSOCIATED : MCNCT_STATE_UNASSOCIATED);
    mUtilSetRxOnCtsToSelfFromOrdinal(c->mib, rxon);
    if (!associated) {
        // The chain count of the RXON's mask is written twice into the config word, at bits 10-11
        // and 12-13. A count of 2 turns those four bits into 0x2800. mCnctUtilUpdateCurrentAntenna
        // later reads both fields back.
        const ULONG chains = mcnctPrvChainsOfMask(rxon->rxChain >> 1);
        ULONG config = mcnctPrvOrd(c->ordTbl, MIB_ORD_RX_CHAIN_CONFIG);
        config = (config & ~0x3C00u) | (chains & 3) << 10 | (chains & 3) << 12;
        prvSetOrd(c->ordTbl, MIB_ORD_RX_CHAIN_CONFIG, config);
    }
    mcnctPrvUnlock(c->mib, &set, __func__);
    // The last argument empties the station table, but the send sequence gets that far only when
    // the associated bit is off.
    return prvSendFull(c, flow, mcnctCbRxOnCmd, mcnctCbAddStaCmdBrdcstAddr, 1);
}

// While associated, the change goes out in the short form after a new chain selection, which
// leaves the stations untouched. In any other state the full form is sent. BSS types other than
// these two are ignored with success.
NTSTATUS mcnctHandleEvRxOnCmdUpdated(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG type = c->join.bssType;
    if (type != MCNCT_BSS_INFRA && type != MCNCT_BSS_PEER_IBSS) return STATUS_SUCCESS;
    if (c->state != MCNCT_STATE_ASSOCIATED) return mcnctPrvRxOnCmdUpdated(c, flow);
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
    NTSTATUS s = rxon == nullptr ? STATUS_UNSUCCESSFUL : mcnctPrvRxOnChainSelection(c, rxon);
    mcnctPrvUnlock(c->mib, &set, __func__);
    // No broadcast callback is given: with the associated bit in the filter, the sequence ends
    // before it adds a broadcast station.
    if (s == STATUS_SUCCESS) s = mCnctUtilSendRxOnCmd(c->mib, flow, c, mcnctCbRxOnAssocCmd, nullptr, 1, 0, 0);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- The send sequence ------------------------------------------------------------------------
NTSTATUS mCnctUtilSendRxOnCmd(MIB* mib, CURRENT_FLOW* flow, PVOID callerContext,
                              HOST_CMD_COMPLETION_CB rxonCallback,
                              HOST_CMD_COMPLETION_CB broadcastCallback, UCHAR associated,
                              UCHAR clearStations, ULONG contextIndex) {
    // Context 0 works on the RXON and its sent copy, context 1 on the PAN pair. The index also
    // selects whose stations are deleted further down.
    UTIL_ASSERT(contextIndex <= 1);
    if (mib == nullptr || flow == nullptr || callerContext == nullptr || contextIndex > 1)
        return STATUS_UNSUCCESSFUL;
    auto* caller = static_cast<SERVICE_HEADER*>(callerContext);
    FLOW_PROCESSOR* fp = cfGetFlowProcessor(flow);
    const ULONG stored = contextIndex == 0 ? MIB_VORD_RXON : MIB_VORD_PAN_RXON;
    const ULONG sentOrdinal = contextIndex == 0 ? MIB_VORD_RXON_SENT : MIB_VORD_PAN_RXON_SENT;

    MIB_LOCK_SET set;
    if (mcnctPrvLock(mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* rxon = mcnctPrvGetRxon(mib->ordVarLenTbl, stored);
    RXON_CMD* sent = mcnctPrvGetRxon(mib->ordVarLenTbl, sentOrdinal);
    if (rxon == nullptr) {
        mcnctPrvUnlock(mib, &set, __func__);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Read under the lock and kept, because the stored record may be edited by others before the
    // associated bit is tested near the end.
    const ULONG filter = rxon->filterFlags;
    // Comes before either form is built, since it edits the stored RXON and both the command and
    // the copy must carry the result.
    if (mcnctPrvOrd(mib->ordTbl, MIB_ORD_ANTENNA_FIXED) == 0) mCnctUtilUpdateCurrentAntenna(mib, rxon);
    HOST_CMD command{};
    NTSTATUS s = STATUS_SUCCESS;
    bool noisy = false;
    if (associated) {
        // The short form cannot be built without a record of the last send to compare with.
        s = sent == nullptr ? STATUS_UNSUCCESSFUL
                            : mCnctUtilBuildRxOnAssociated(mib, flow, rxon, contextIndex, sent, &command);
    } else {
        // The noisy-platform command the full form asks for goes out after
        // the lock is released.
        s = mCnctUtilBuildFullRxOn(mib, flow, nullptr, rxon, contextIndex, &command);
        noisy = (rxon->filterFlags & RXON_FILTER_ASSOCIATED) != 0;
    }
    if (s != STATUS_SUCCESS) {
        mcnctPrvUnlock(mib, &set, __func__);
        return s;
    }
    HOST_CMD apsd{};
    // Built under the same lock, so it matches the RXON being sent. A failure is held until the
    // lock is released and then ends the sequence before the RXON goes out.
    const NTSTATUS apsdStatus =
        mUtilGetApsdCmdEx(caller, flow, rxon, mcnctPrvOrd(mib->ordTbl, MIB_ORD_SCAN_DONE_FLAG), &apsd);
    // Taken from the flow because it has three uses after the lock is gone: the full command's
    // payload, the sent ordinal and the payload of the sent event.
    auto* copy = static_cast<RXON_CMD*>(cfAllocate(flow, sizeof(RXON_CMD)));
    if (copy == nullptr) {
        mcnctPrvUnlock(mib, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    // Copied after the build, which may have added beacon filter or sniffer bits to the stored
    // record.
    std::memcpy(copy, rxon, sizeof *copy);
    mcnctPrvUnlock(mib, &set, __func__);
    // The full form goes out from the copy, so that an editor working after
    // the lock is released cannot change what the firmware gets.
    if (!associated) command.payload = copy;
    if (apsdStatus != STATUS_SUCCESS) return apsdStatus;
    // Goes out ahead of the RXON. Its result is not checked, so a failure does not hold the RXON
    // back.
    if (noisy) mcnctUtilNoisyPlatformCmd(callerContext, mib, flow);

    s = mmacAlSendCommandEx(fp, &command, nullptr, callerContext, rxonCallback, __func__);
    if (s != STATUS_SUCCESS) return s;
    // The sent copy is what the firmware got: written only once the command
    // went out.
    if (mcnctPrvLock(mib, &set, FALSE, __func__) == STATUS_SUCCESS) {
        // Storing the whole record is right after the short form too: its build succeeds only if
        // all fields it does not carry equal the last sent ones.
        mibOrdVarLenTblSet(mib->ordVarLenTbl, sentOrdinal, sizeof *copy, copy);
        mcnctPrvUnlock(mib, &set, __func__);
    }
    const NTSTATUS posted = cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_SENT, 0, copy, sizeof *copy);
    // A null payload means there is no power-save command to send. When there is one, it follows
    // the RXON.
    if (apsd.payload != nullptr) mmacAlSendCommandEx(fp, &apsd, nullptr, callerContext, nullptr, __func__);
    // An associated RXON keeps its stations, so the sequence ends here. What follows is for the
    // unassociated case only.
    if ((filter & RXON_FILTER_ASSOCIATED) != 0) return posted;

    // The lock was dropped for the sends and is taken again with the station table included, for
    // the deletion and the broadcast entry.
    if (mcnctPrvLock(mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (clearStations) {
        if (mibStaTblDeleteAllRecords(mib->staTbl, nullptr, contextIndex) != STATUS_SUCCESS) {
            mcnctPrvUnlock(mib, &set, __func__);
            return STATUS_UNSUCCESSFUL;
        }
        // The maximum rates are reset together with the emptied table; mcnctHandleEvRfKillRadioOff
        // pairs the two steps as well.
        s = mUtilInitAndResetMaxRateEx(mib, mib->ordTbl);
        if (s != STATUS_SUCCESS) {
            mcnctPrvUnlock(mib, &set, __func__);
            return s;
        }
    }
    HOST_CMD broadcast{};
    // Filled in from the copy that was sent, not from the stored RXON, which may have changed
    // since. The command itself leaves after the lock is released.
    s = mCnctUtilAddBroadCast(mib->staTbl, fp, callerContext, flow, copy, contextIndex, &broadcast);
    mcnctPrvUnlock(mib, &set, __func__);
    if (s != STATUS_SUCCESS) return s;
    return mmacAlSendCommandEx(fp, &broadcast, nullptr, callerContext, broadcastCallback, __func__);
}

// Points the command at the record it was given and may edit that record in place. The send
// sequence later swaps the payload for its own copy.
NTSTATUS mCnctUtilBuildFullRxOn(MIB* mib, CURRENT_FLOW* flow, PVOID, RXON_CMD* rxon,
                                ULONG contextIndex, HOST_CMD* out) {
    if (mib == nullptr || rxon == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    out->payload = rxon;
    out->length = 0;
    out->flow = flow;
    // Beacons are let through only when the RXON is associated and the registry value is exactly
    // 1.
    if ((rxon->filterFlags & RXON_FILTER_ASSOCIATED) != 0 &&
        mcnctPrvReg(mib->regTbl, MMAC_REG_FORCE_BCN_AWARE) == 1)
        rxon->filterFlags |= RXON_FILTER_BEACONS;
    // The PAN context ends here and so never gets the sniffer settings.
    if (contextIndex == 1) {
        out->id = static_cast<UCHAR>(HC_PAN_RXON);
        return STATUS_SUCCESS;
    }
    out->id = static_cast<UCHAR>(HC_RXON);
    return mCnctUtilAddRxOnSnifferData(mib, rxon);
}

// Builds the short command from nine fields of the RXON, and fails if anything else differs from
// the last one sent.
NTSTATUS mCnctUtilBuildRxOnAssociated(MIB* mib, CURRENT_FLOW* flow, const RXON_CMD* rxon,
                                      ULONG contextIndex, const RXON_CMD* lastSent,
                                      HOST_CMD* out) {
    if (mib == nullptr || flow == nullptr || rxon == nullptr || lastSent == nullptr || out == nullptr)
        return STATUS_UNSUCCESSFUL;
    const ULONG netmon = mcnctPrvOrd(mib->ordTbl, MIB_ORD_NETMON_MODE);
    auto* a = static_cast<RXON_ASSOC_CMD*>(cfAllocate(flow, sizeof(RXON_ASSOC_CMD)));
    if (a == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(a, 0, sizeof *a);
    a->flags = rxon->flags;
    a->filterFlags = rxon->filterFlags;
    a->ofdmBasicRates = rxon->ofdmBasicRates;
    a->cckBasicRates = rxon->cckBasicRates;
    a->htSingleBasicMcs = rxon->htSingleBasicMcs;
    a->htDualBasicMcs = rxon->htDualBasicMcs;
    a->htTripleBasicMcs = rxon->htTripleBasicMcs;
    a->rxChain = rxon->rxChain;
    a->acquisition = rxon->acquisition;
    // The last sent record with the nine carried fields replaced shows what the firmware would
    // hold afterwards. If it differs from the wanted RXON, the short form is not enough: a channel
    // change from 6 to 11 ends in the failure below.
    RXON_CMD merged = *lastSent;
    merged.flags = rxon->flags;
    merged.filterFlags = rxon->filterFlags;
    merged.ofdmBasicRates = rxon->ofdmBasicRates;
    merged.cckBasicRates = rxon->cckBasicRates;
    merged.htSingleBasicMcs = rxon->htSingleBasicMcs;
    merged.htDualBasicMcs = rxon->htDualBasicMcs;
    merged.htTripleBasicMcs = rxon->htTripleBasicMcs;
    merged.rxChain = rxon->rxChain;
    merged.acquisition = rxon->acquisition;
    if (std::memcmp(&merged, rxon, sizeof merged) != 0) {
        // A field the short form cannot carry changed.
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Added to the command only, after the comparison, so the stored RXON does not pick up the
    // monitor bits here.
    if (netmon == 1) {
        a->filterFlags |= kSnifferFilterMonitor;
        a->flags |= kSnifferFlags;
    }
    out->id = static_cast<UCHAR>(contextIndex == 1 ? HC_PAN_RXON_ASSOC : HC_RXON_ASSOC);
    out->length = 0;
    out->payload = a;
    out->flow = flow;
    return STATUS_SUCCESS;
}

// Edits the RXON in two independent steps: monitor operation mode picks band and channel from the
// PHY list, then the sniffer ordinals may add their filters and override the channel.
NTSTATUS mCnctUtilAddRxOnSnifferData(MIB* mib, RXON_CMD* rxon) {
    if (mib == nullptr || rxon == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_ORD_TBL* o = mib->ordTbl;
    const ULONG channel = mcnctPrvOrd(o, MIB_ORD_SNIFFER_CHANNEL_MCNCT);
    const ULONG band = mcnctPrvOrd(o, MIB_ORD_SNIFFER_BAND_MCNCT);
    const ULONG netmon = mcnctPrvOrd(o, MIB_ORD_NETMON_MODE);
    const ULONG width = mcnctPrvOrd(o, MIB_ORD_SNIFFER_CHANNEL_WIDTH);
    if (mcnctPrvOrd(o, MIB_ORD_DOT11_CURRENT_OPERATION_MODE_MCNCT) == MCNCT_OPERATION_MODE_NETMON) {
        ULONG v = 0;
        switch (prvMonitorPhy(mib)) {
            case kPhyOfdm:
                // The OFDM case leaves the 2.4 GHz band, so both bits that belong to it go off and
                // short slot goes on. A frequency ordinal of 0 gives channel 64; the two 2.4 GHz
                // cases fall back to 6.
                rxon->flags = (rxon->flags & ~(RXON_FLG_BAND_24G | RXON_FLG_CCK_ONLY)) | RXON_FLG_SHORT_SLOT;
                v = mcnctPrvOrd(o, MIB_ORD_NETMON_FREQUENCY_MCNCT);
                rxon->channel = static_cast<USHORT>(v == 0 ? 64 : v);
                break;
            case kPhyHrDsss:
                rxon->flags |= RXON_FLG_BAND_24G;
                v = mcnctPrvOrd(o, MIB_ORD_NETMON_CHANNEL_HRDSSS_MCNCT);
                rxon->channel = static_cast<USHORT>(v == 0 ? 6 : v);
                break;
            default:
                rxon->flags |= RXON_FLG_BAND_24G;
                v = mcnctPrvOrd(o, MIB_ORD_NETMON_CHANNEL_MCNCT);
                rxon->channel = static_cast<USHORT>(v == 0 ? 6 : v);
                break;
        }
    }
    // A mode of 1 adds filters and flags but keeps the channel. Modes 0 and 2 retune only when a
    // sniffer channel is set and the band is not 2.
    if (netmon == 1) {
        rxon->filterFlags |= kSnifferFilterMonitor;
        rxon->flags |= kSnifferFlags;
    } else if ((netmon == 0 || netmon == 2) && band != 2 && channel != 0) {
        if (band != 0)
            rxon->flags |= RXON_FLG_BAND_24G;
        else
            rxon->flags = (rxon->flags & ~(RXON_FLG_BAND_24G | RXON_FLG_CCK_ONLY)) | RXON_FLG_SHORT_SLOT;
        rxon->filterFlags |= kSnifferFilterAll;
        rxon->channel = static_cast<USHORT>(channel);
        // The mask is applied before the width bits are set, so it cannot remove what the next two
        // lines add.
        rxon->flags = (rxon->flags & kSetupClearFlags) | kSnifferFlags;
        // Width 0 adds neither bit, 1 adds the 40 MHz mode, and any higher value also places the
        // extension channel below.
        if (width != 0) rxon->flags |= RXON_FLG_CHANNEL_MODE_40;
        if (width != 0 && width != 1) rxon->flags |= RXON_FLG_EXT_CHANNEL_BELOW;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mCnctUtilRequestedAntenna(ULONG diversity, ULONG* flags) {
    if (flags == nullptr) return STATUS_UNSUCCESSFUL;
    // Bit 0x80 marks a fixed antenna request and bits 0x300 name the choice. Diversity 0 requests
    // nothing, 1 gives 0x180, 2 gives 0x380 and 3 gives 0x280; the mask keeps larger values inside
    // the table.
    static constexpr ULONG kBits[4] = {0, 0x180, 0x380, 0x280};
    *flags |= kBits[diversity & 3];
    return STATUS_SUCCESS;
}

// Turns the diversity setting of the RXON's band into chain bits or antenna flags, depending on
// the MAC type. A type that fits neither branch leaves the RXON unchanged.
NTSTATUS mCnctUtilUpdateCurrentAntenna(MIB* mib, RXON_CMD* rxon) {
    if (mib == nullptr || rxon == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_ORD_TBL* o = mib->ordTbl;
    ULONG diversity = 0;
    if ((rxon->flags & RXON_FLG_BAND_24G) == 0)
        diversity = mcnctPrvOrd(o, MIB_ORD_DIVERSITY_11A);
    else if ((rxon->flags & RXON_FLG_CCK_ONLY) != 0)
        diversity = mcnctPrvOrd(o, MIB_ORD_DIVERSITY_11B);
    else
        diversity = mcnctPrvOrd(o, MIB_ORD_DIVERSITY_11G);
    // Starts at 0 because mCnctUtilRequestedAntenna only ORs bits in.
    ULONG requested = 0;
    mCnctUtilRequestedAntenna(diversity, &requested);
    ULONG macType = MAC_TYPE_UNKNOWN;
    mhiffGetMacType(mib, &macType);
    // A range test, so it depends on the order of the MAC type constants.
    if (macType >= MAC_TYPE_TVK && macType <= MAC_TYPE_FRV) {
        if ((requested & 0x80) != 0) {
            prvSetOrd(o, MIB_ORD_ANTENNA_FORCED, 1);
            USHORT low = 0;
            // A fixed request replaces the low ten bits of the chain word and keeps the top six:
            // 0x2800 with diversity 1 becomes 0x2893. The default case stands for 0x300, that is,
            // diversity 2.
            switch (requested & 0x300) {
                case 0x100: low = 0x093; break;
                case 0x200: low = 0x125; break;
                default: low = 0x24F; break;
            }
            rxon->rxChain = static_cast<USHORT>((rxon->rxChain & 0xFC00) | low);
        } else {
            prvSetOrd(o, MIB_ORD_ANTENNA_FORCED, 0);
            // Without a request the whole chain word comes from the config ordinal, with both
            // counts limited to the maximum: 0x3C00 holds 3 and 3, and a maximum of 2 makes it
            // 0x2800. The ordinal itself is not rewritten.
            ULONG word = mcnctPrvOrd(o, MIB_ORD_RX_CHAIN_CONFIG);
            const ULONG m = mcnctPrvOrd(o, MIB_ORD_MAX_RX_CHAINS);
            ULONG active = (word >> 10) & 3, mimo = (word >> 12) & 3;
            if (active > m) active = m;
            if (mimo > m) mimo = m;
            word = (word & ~0x3C00u) | active << 10 | mimo << 12;
            rxon->rxChain = static_cast<USHORT>(word);
        }
    } else if (macType == MAC_TYPE_QNL) {
        // Once associated, the request alone decides, even when it is 0 and so clears the antenna
        // bits.
        if ((requested & 0x80) != 0 || (rxon->filterFlags & RXON_FILTER_ASSOCIATED) != 0) {
            rxon->flags = (rxon->flags & ~RXON_FLG_ANTENNA_MASK) | requested;
        } else {
            // Unassociated and without a request, the antenna of the last received frame is used,
            // as mcnctHandleEvCrcOk recorded it. A value of 0x200 ends up as 0x280 in the flags.
            ULONG current = mcnctPrvOrd(o, MIB_ORD_CURRENT_ANTENNA);
            if (current == 0) {
                LOG_TRACE();
                current = 0x100;
            }
            rxon->flags = (rxon->flags & ~0x300u) | current | 0x80;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS mcnctUtilNoisyPlatformCmd(PVOID callerContext, MIB* mib, CURRENT_FLOW* flow) {
    if (mib == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_REG_TBL* r = mib->regTbl;
    // Any registry value but 1 means the command is not wanted, which counts as success.
    if (mcnctPrvReg(r, MMAC_REG_NOISY_PLATFORM_CMD_SEND) != 1) return STATUS_SUCCESS;
    // The order of this list is the order of the words in the command, so an entry must not be
    // moved.
    static constexpr ULONG kValues[9] = {
        MMAC_REG_NOISY_PLATFORM_DISABLED, MMAC_REG_CCK_FALSE_ALARM_MAX, MMAC_REG_CCK_FALSE_ALARM_MIN,
        MMAC_REG_CCK_MAX_SENSITIVITY,     MMAC_REG_CCK_MIN_SENSITIVITY, MMAC_REG_OFDM_FALSE_ALARM_MAX,
        MMAC_REG_OFDM_FALSE_ALARM_MIN,    MMAC_REG_OFDM_MAX_SENSITIVITY, MMAC_REG_OFDM_MIN_SENSITIVITY};
    auto* words = static_cast<USHORT*>(cfAllocate(flow, MCNCT_NOISY_PLATFORM_BYTES));
    if (words == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The nine values fill 18 bytes; whatever the command has beyond them goes out as 0.
    std::memset(words, 0, MCNCT_NOISY_PLATFORM_BYTES);
    for (ULONG i = 0; i < 9; ++i) words[i] = static_cast<USHORT>(mcnctPrvReg(r, kValues[i]));
    HOST_CMD cmd{HC_NOISY_PLATFORM, static_cast<USHORT>(MCNCT_NOISY_PLATFORM_BYTES), words, 0, flow};
    const NTSTATUS s = mmacAlSendCommandEx(cfGetFlowProcessor(flow), &cmd, nullptr, callerContext, nullptr, __func__);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// ---- Timing ---------------------------------------------------------------------------------------
NTSTATUS mcnctPrvRxOnTimingCmd(MCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    // The two known BSS types set the interval and initial value below. Any other type sends what
    // the context still holds from before, with only the timestamp cleared.
    c->timing.timestamp = 0;
    if (c->join.bssType == MCNCT_BSS_PEER_IBSS) {
        c->timing.beaconInterval = MCNCT_DEFAULT_BEACON_INTERVAL;
        c->timing.beaconInitValue = MCNCT_DEFAULT_BEACON_INIT;
        prvSetOrd(c->ordTbl, MIB_ORD_BEACON_INTERVAL, 0);
    } else if (c->join.bssType == MCNCT_BSS_INFRA) {
        MIB_LOCK_SET set;
        if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        const PARSED_BEACON* beacon = mcnctPrvGetBeacon(c->varLenTbl, MIB_VORD_JOIN_BEACON);
        if (beacon == nullptr) {
            mcnctPrvUnlock(c->mib, &set, __func__);
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        // Worked out under the lock because the beacon pointer leads into the table. The call
        // fills the timing record and returns the interval that goes into the ordinal.
        const USHORT kept = mcnctPrvBssTiming(beacon->timestamp, beacon->beaconInterval,
                                              mcnctPrvOrd(c->ordTbl, MIB_ORD_TIMING_UNIT), &c->timing);
        mcnctPrvUnlock(c->mib, &set, __func__);
        prvSetOrd(c->ordTbl, MIB_ORD_BEACON_INTERVAL, kept);
    } else {
        prvSetOrd(c->ordTbl, MIB_ORD_BEACON_INTERVAL, 0);
    }
    // The payload lies in the context, not in flow memory, so a later call rewrites the same
    // record.
    HOST_CMD cmd{HC_RXON_TIMING, sizeof(RXON_TIMING_CMD), &c->timing, 0, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, nullptr, __func__);
}

// ---- Completions ----------------------------------------------------------------------------------
void mcnctCbRxOnCmd(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    auto* c = static_cast<MCNCT_CONTEXT*>(userData);
    if (c == nullptr || !prvAccepted(response)) return;
    // The first accepted RXON after a start or reset ends that phase: it starts the setup-complete
    // event in a flow of its own and indicates nothing to the upper MAC.
    if (c->state == MCNCT_STATE_SETUP || c->state == MCNCT_STATE_RESTORING) {
        mcnctPrvUpdateState(c, MCNCT_STATE_UNASSOCIATED);
        fpStartFlowWithEvent(c->header.fp, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
        return;
    }
    // In the settled states the upper MAC gets two indications, the PHY configuration response
    // first and the RXON success after it.
    ULONG payload[2] = {0, 0};
    mcnctPrvIndicate(c, MCNCT_IND_PHY_CONFIG_RESP, payload, sizeof payload);
    prvIndicateRxonDone(c, 0);
}

void mcnctCbRxOnAssocCmd(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    auto* c = static_cast<MCNCT_CONTEXT*>(userData);
    if (c == nullptr || !prvAccepted(response)) return;
    prvIndicateRxonDone(c, 0);
}

void mcnctCbRxOnCmdSV(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    auto* c = static_cast<MCNCT_CONTEXT*>(userData);
    if (c == nullptr || !prvAccepted(response)) return;
    prvIndicateRxonDone(c, 2);
}

// ---- Reset, halt, radio, wake-on-wireless, diagnostics ---------------------------------------------
NTSTATUS mcnctHandleEvResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // With the radio off no RXON is sent; the event is posted at once so that the reset can
    // finish.
    if (mcnctPrvOrd(c->ordTbl, MIB_ORD_RADIO_OFF_MCNCT) == 1)
        return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    prvSetOrd(c->ordTbl, MIB_ORD_APSD_DEEP_SLEEP, 0);
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
    PVOID info = nullptr;
    ULONG level = 0;
    if (rxon == nullptr ||
        mibOrdVarLenTblGet(c->varLenTbl, MIB_VORD_MMAC_RESET_INFO, &info) != STATUS_SUCCESS ||
        info == nullptr || mibRecordGetLength(info) < sizeof level) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(&level, info, sizeof level);
    if (level == RESET_LEVEL_SV) {
        // Without a priority switch only the node address is refreshed and no RXON is sent here.
        // The connection is ended only when the low byte of the alive flag is 0.
        if (mcnctPrvOrd(c->ordTbl, MIB_ORD_MMAC_CONN_PRIORITY_SWITCH) == 0) {
            PVOID address = nullptr;
            if (mibOrdVarLenTblGet(c->varLenTbl, MIB_VORD_CURRENT_ADDRESS, &address) == STATUS_SUCCESS &&
                address != nullptr && mibRecordGetLength(address) >= sizeof rxon->nodeAddress)
                std::memcpy(rxon->nodeAddress, address, sizeof rxon->nodeAddress);
            mcnctPrvUnlock(c->mib, &set, __func__);
            if ((mcnctPrvOrd(c->ordTbl, MIB_ORD_ALIVE_STATUS_FLAG_MCNCT) & 0xFF) == 0) mcnctPrvTermination(c, flow);
            return fpStartFlowWithEvent(c->header.fp, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
        }
        rxon->filterFlags &= ~RXON_FILTER_ASSOCIATED;
        // mcnctPrvInitRxOnCmd takes the lock itself, so it has to be free by now.
        mcnctPrvUnlock(c->mib, &set, __func__);
        if (mcnctPrvInitRxOnCmd(c) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        c->join.bssType = MCNCT_BSS_PEER_IBSS;
        mcnctPrvUpdateState(c, MCNCT_STATE_SETUP);
        // The priority switch is handled like a first start. The made-up event carries the setup
        // id, so the handler takes the HT mode from the registry and clears the stations.
        FP_EVENT setup{MMAC_EV_SETUP, 0, nullptr, 0, nullptr};
        return mcnctHandleEvSetup(service, flow, &setup);
    }
    if (rxon->deviceType != MCNCT_DEVICE_STATION && rxon->deviceType != MCNCT_DEVICE_PEER_IBSS) {
        LOG_TRACE();
        mcnctPrvUnlock(c->mib, &set, __func__);
        return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    }
    rxon->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    // Restoring is set before the call, which leaves that state alone, and the completion then
    // starts the setup-complete event. The station table is emptied on this path.
    if (c->state == MCNCT_STATE_UNASSOCIATED) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        mcnctPrvUpdateState(c, MCNCT_STATE_RESTORING);
        return mcnctPrvRxOnCmdUpdated(c, flow);
    }
    // The stations are kept through the send and then restored, unlike in the unassociated case
    // above.
    if (c->state == MCNCT_STATE_ASSOCIATED) {
        mcnctPrvUpdateState(c, MCNCT_STATE_RESTORING);
        mcnctPrvUnlock(c->mib, &set, __func__);
        const NTSTATUS s = prvSendFull(c, flow, mcnctCbRxOnCmd, mcnctCbAddStaCmdBrdcstAddr, 0);
        if (s != STATUS_SUCCESS) return s;
        return mcnctPrvRestoreAllStations(c, flow);
    }
    // Reached in the setup or restoring state: no further RXON is sent, only the event is posted.
    const NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    mcnctPrvUnlock(c->mib, &set, __func__);
    return s;
}

NTSTATUS mcnctHandleEvHalt(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    return service == nullptr || flow == nullptr ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS mcnctHandleEvRadioOn(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // Resends the stored RXON without clearing the station table. After a radio-off the associated
    // bit is off, so the broadcast station is added again.
    return prvSendFull(c, flow, mcnctCbRxOnCmd, mcnctCbAddStaCmdBrdcstAddr, 0);
}

// Resets the records only and sends no RXON; mcnctHandleEvRadioOn sends the edited one later.
NTSTATUS mcnctHandleEvRfKillRadioOff(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    mibStaTblDeleteAllRecords(c->staTbl, nullptr, MIB_STA_PORT_DEFAULT);
    const NTSTATUS rate = mUtilInitAndResetMaxRateEx(c->mib, c->ordTbl);
    if (rate != STATUS_SUCCESS) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        return rate;
    }
    if (RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON)) rxon->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    mcnctPrvUnlock(c->mib, &set, __func__);
    // A setup or restore in progress keeps its state, so its completion can still report the end.
    if (c->state == MCNCT_STATE_ASSOCIATED) mcnctPrvUpdateState(c, MCNCT_STATE_UNASSOCIATED);
    return mcnctPrvInitApsdCmdOrdinal(c);
}

NTSTATUS mcnctHandleEvWowConfig(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON)) rxon->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    mcnctPrvUnlock(c->mib, &set, __func__);
    // Set before the send, so the completion takes the branch for settled states and does not
    // start another setup-complete event.
    mcnctPrvUpdateState(c, MCNCT_STATE_UNASSOCIATED);
    const NTSTATUS s = prvSendFull(c, flow, mcnctCbRxOnCmd, mcnctCbAddStaCmdBrdcstAddr, 0);
    if (s != STATUS_SUCCESS) return s;
    return mcnctPrvRestoreAllStations(c, flow);
}

// The payload holds three words: whether to associate again, the new flag values, and the mask of
// flags to change. The RXON goes out unassociated first, the stations are restored, and only then
// may a second, associated RXON follow.
NTSTATUS mcnctHandleEvRxOnCmdUpdatedSV(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < 3 * sizeof(ULONG))
        return STATUS_UNSUCCESSFUL;
    if (c->join.bssType != MCNCT_BSS_PEER_IBSS) return STATUS_SUCCESS;
    ULONG words[3];
    std::memcpy(words, event->payload, sizeof words);
    MIB_LOCK_SET set;
    if (mcnctPrvLock(c->mib, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* rxon = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON);
    if (rxon == nullptr) {
        mcnctPrvUnlock(c->mib, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    rxon->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    // Bits outside the mask keep their value. Flags 0x30 with mask 0x10 and value 0 become 0x20.
    rxon->flags = (words[1] & words[2]) | (rxon->flags & ~words[2]);
    mcnctPrvUnlock(c->mib, &set, __func__);
    // The callback belongs to the last RXON of the sequence. When a second one is to follow, this
    // one goes out without it, so success is indicated once.
    NTSTATUS s = prvSendFull(c, flow, words[0] == 0 ? mcnctCbRxOnCmdSV : nullptr, mcnctCbAddStaCmdBrdcstAddr, 0);
    if (s != STATUS_SUCCESS) return s;
    s = mcnctPrvRestoreAllStations(c, flow);
    if (s != STATUS_SUCCESS) return s;
    if (words[0] == 0) return STATUS_SUCCESS;
    if (mcnctPrvLock(c->mib, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Fetched anew, since the lock was released in between and the earlier pointer must not be
    // reused.
    if (RXON_CMD* r = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON)) r->filterFlags |= RXON_FILTER_ASSOCIATED;
    mcnctPrvUnlock(c->mib, &set, __func__);
    return prvSendFull(c, flow, mcnctCbRxOnCmdSV, nullptr, 0);
}

NTSTATUS mcnctHandleEvCrcOk(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MCNCT_CONTEXT* c = mcnctPrvContext(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(MMAC_RX_FRAME_INFO))
        return STATUS_UNSUCCESSFUL;
    const MMAC_RX_MPDU_DESC* mpdu = static_cast<const MMAC_RX_FRAME_INFO*>(event->payload)->mpdu;
    if (mpdu == nullptr) return STATUS_UNSUCCESSFUL;
    // Bits 4 to 6 name the receiving antenna: a byte of 0x10 gives field 1 and stores 0x200, while
    // 0x30 gives 3 and stores 0x100. The next unassociated RXON on a MAC_TYPE_QNL device takes its
    // antenna from here.
    prvSetOrd(c->ordTbl, MIB_ORD_CURRENT_ANTENNA, ((mpdu->phyInfo.antennaByte >> 4) & 7) == 1 ? 0x200 : 0x100);
    return STATUS_SUCCESS;
}
