// The IBSS connection manager's object, its registrations, the attempt to
// start or join, medium clearing, the beacon template and the join, the PHY
// configuration answers, the peer count, termination and the small handlers.
// The context lock guards the context's fields; it is not held across calls
// into the lower MAC or to NDIS, which may come back into this service.
#include "hmac/hmacibssconnection/hicnct.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnctprv.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicyrecord.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacibssconnection/micnct.h"
#include "mmac/mmacal/mmacal.h"
#include "wvx/ndisoid.h"

namespace {

// Values of the connection-priority registry entry for which hICnctEvInitialize registers the
// connection rows at once. With another value the rows wait for the first attempt on an IBSS
// entry.
constexpr ULONG kPriorityIbssOnly = 0, kPriorityIbssFirst = 3;
// Returned by handlers that check the event id and find one they do not serve. It differs from
// STATUS_WLAN_BAD_PARAMETER, which reports a missing pointer or a short payload.
constexpr ULONG kEventUnserved = 0xC0010015;
constexpr ULONG kPhyConfigUnassociated = 1;
constexpr ULONG kBand5 = 1;
// Subtracted from an entry's stored signal value to give dBm for the lower MAC: a stored 40
// becomes 40 - 95 = -55 dBm.
constexpr ULONG kRssiFloorDbm = 95;
// Byte offsets in the fixed fields of a beacon or probe response: the time stamp fills bytes 0 to
// 7, the beacon interval 8 and 9, the capability word 10 and 11.
constexpr ULONG kBeaconIntervalAt = 8, kCapabilityAt = 10;
constexpr ULONG kWevFailure = 1, kWevFailureValue = 0, kWevKindOther = 0;
constexpr ULONG kPanPort = 1;
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Used as the station's own address when the adapter's address cannot be read. Its sizeof counts
// the terminating zero.
constexpr char kDefaultAddress[] = "00CCAACCAA00";

// The cast holds only while the service header is the first member of HICNCT_CONTEXT. Every
// handler reaches its context this way.
HICNCT_CONTEXT* prvCtx(SERVICE_HEADER* s) { return reinterpret_cast<HICNCT_CONTEXT*>(s); }

// The result starts at 0 and a failed read is only logged, so callers get a number and no status.
// Callers that must tell a failure from a zero cannot use this helper.
ULONG prvOrd(HICNCT_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    if (mibOrdTblGet(c->ordTable, ordinal, &v) != STATUS_SUCCESS) LOG_TRACE();
    return v;
}
void prvSetOrd(HICNCT_CONTEXT* c, ULONG ordinal, ULONG value) {
    if (mibOrdTblSet(c->ordTable, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}
// Reads an ordinal from the lower MAC, not from the local table that prvOrd uses. The value is
// zeroed first, so callers that ignore the status start from 0. The call leaves this layer, so the
// context lock must not be held here.
NTSTATUS prvLowerOrd(HICNCT_CONTEXT* c, ULONG ordinal, ULONG* value) {
    *value = 0;
    USHORT length = sizeof *value;
    return hmacAlPtQueryOrdinal(c->header.fp, ordinal, 0, value, &length);
}
// Sends a request to the lower MAC. A failure is logged here and also returned, because a refused
// join or termination changes what the caller does next. The answer may come back into this
// service, so state is set before calling and the context lock is released.
NTSTATUS prvRequest(HICNCT_CONTEXT* c, ULONG oid, PVOID buffer, ULONG length) {
    ULONG read = 0, needed = 0;
    const NTSTATUS s = hmacAlPtSetInformation(c->header.fp, oid, buffer, length, &read, &needed);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}
void prvIndicate(HICNCT_CONTEXT* c, ULONG status, ULONG port = 0) {
    hmacAlMpIndicateStatusExWithPort(c->header.fp, status, nullptr, 0, __func__, __LINE__, port);
}

// Takes write access to the BSS table and, with varLen, to the variable-length table that holds
// the active policy. The same set must go to prvUnlock, since it names the tables to release.
// After any status but success nothing is held, so the caller must return without unlocking.
NTSTATUS prvLock(HICNCT_CONTEXT* c, MIB_LOCK_SET* set, bool varLen, const char* caller) {
    std::memset(set, 0, sizeof *set);
    set->bssTbl = c->bssTable;
    if (varLen) set->ordVarLenTbl = c->varLenTable;
    if (c->bssTable == nullptr || (varLen && c->varLenTable == nullptr)) return STATUS_UNSUCCESSFUL;
    return imibAquireTblLock(c->mib, set, MIB_ACCESS_WRITE, caller);
}
void prvUnlock(HICNCT_CONTEXT* c, MIB_LOCK_SET* set, const char* caller) {
    imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, caller);
}
// Finds the policy entry of a key, or null when the table has none. The pointer leads into the
// table, so it is to be used between prvLock and prvUnlock; whatever is needed later is copied out
// first.
HMAC_BSS_ENTRY* prvEntry(HICNCT_CONTEXT* c, const MIB_BSS_KEY* key) {
    PVOID field = nullptr;
    if (mibBssTblGetFieldByBssKey(c->bssTable, key, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}
// The same entry, reached from a table record instead of a key. A null record gives null, so the
// result of an active-record lookup can be passed straight in.
HMAC_BSS_ENTRY* prvRecordEntry(HICNCT_CONTEXT* c, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibBssTblGetFld(c->bssTable, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}
// A zero time stamp marks an IBSS this station is to create, a non-zero one an IBSS already
// running. The ATIM choice and the ERP element both turn on this. The bytes are copied because the
// field is a plain byte array with no promised alignment.
ULONGLONG prvTimestamp(const HMAC_BSS_ENTRY* e) {
    ULONGLONG t = 0;
    std::memcpy(&t, e->fixedFields, sizeof t);
    return t;
}
USHORT prvCapability(const HMAC_BSS_ENTRY* e) {
    USHORT v = 0;
    std::memcpy(&v, e->fixedFields + kCapabilityAt, sizeof v);
    return v;
}
// The ordinal follows the NDIS convention: 0 is connected and 1 is disconnected.
bool prvMediaConnected(HICNCT_CONTEXT* c) { return prvOrd(c, MIB_ORD_MEDIA_CONNECT_STATUS) == 0; }
// Does nothing when the media is already down, so the paths that end a connection can each call it
// and NDIS still sees one disconnect. The ordinal changes before the indication, so code that NDIS
// calls back into reads the new state.
void prvMediaDisconnect(HICNCT_CONTEXT* c) {
    if (!prvMediaConnected(c)) return;
    prvSetOrd(c, MIB_ORD_MEDIA_CONNECT_STATUS, 1);
    prvIndicate(c, NDIS_STATUS_MEDIA_DISCONNECT);
}

// Takes the active mark off whichever entry carries it, not just the entry of the current key. It
// takes the table lock itself, so it must not be called with that lock held.
void prvClearActiveMark(HICNCT_CONTEXT* c) {
    MIB_LOCK_SET set;
    if (prvLock(c, &set, false, __func__) != STATUS_SUCCESS) return;
    PVOID record = nullptr;
    if (mibBssTblGetActive(c->bssTable, &record) == STATUS_SUCCESS && record != nullptr) mibBssTblUnSetActive(c->bssTable);
    prvUnlock(c, &set, __func__);
}

// Tells the lower MAC whether this service allows power management. A connection allows it when
// its ATIM window is not zero, and the end of a connection allows it again.
NTSTATUS prvVote(HICNCT_CONTEXT* c, UCHAR allowed) {
    HICNCT_POWER_VOTE v{};
    v.allowed = allowed;
    v.one = 1;
    v.voter = 1;
    return prvRequest(c, OID_ZWLAN_POWER_MGMT_STATE, &v, sizeof v);
}

// Asks for a management frame to be made; the fill handlers below supply its contents later. A
// beacon passes no destination and leaves it zero, because hICnctEvBeaconProbeFill writes the
// broadcast address into the header itself.
NTSTATUS prvRequestFrame(CURRENT_FLOW* flow, UCHAR frameControl, const UCHAR* destination) {
    MGMT_FRAME_REQUEST r{};
    r.frameControl = frameControl;
    if (destination != nullptr) std::memcpy(r.destination, destination, sizeof r.destination);
    return hcnctPost(flow, HMAC_EV_MGMT_FRAME_CREATE, &r, sizeof r);
}

// Both callers have already moved to the medium-clearing state, which is left when the answers
// arrive. If the request cannot be posted no answers will come, so the failure is reported as a
// driver hang instead of leaving the service waiting unnoticed.
NTSTATUS prvPostClearMedium(HICNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG kind, ULONG band, UCHAR channel) {
    const NTSTATUS s = hcnctPostClearMedium(flow, kind, band, channel);
    if (s != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        utilHmacDriverHangEx(c->ordTable, c->header.fp, HICNCT_HANG_REASON, __func__);
    }
    return s;
}

}  // namespace

// ---- Failure, termination ---------------------------------------------------------------------
namespace {

// The diagnostic record of the failure, for the key's entry.
void prvhIcnctWevAssocFail(HICNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    HCNCT_WEV_FAILURE w{};
    std::memcpy(w.bssid, c->key.bssid, sizeof w.bssid);
    // The SSID is cut to the record's size, so a longer length in the key cannot write past it.
    std::memcpy(w.ssid, c->key.ssid, c->key.ssidLength < sizeof w.ssid ? c->key.ssidLength : sizeof w.ssid);
    MIB_LOCK_SET set;
    if (prvLock(c, &set, false, __func__) == STATUS_SUCCESS) {
        const HMAC_BSS_ENTRY* e = prvEntry(c, &c->key);
        // An entry that has already left the table gives channel 0, and so does a lock that was
        // not obtained. The record is sent in either case.
        w.channel = e != nullptr ? e->channel : 0;
        prvUnlock(c, &set, __func__);
    }
    w.kind = kWevKindOther;
    utilIndicateWev(c->header.fp, flow, c->ordTable, &w, sizeof w, kWevFailure, kWevFailureValue);
}

// Ends an attempt towards the rest of the driver: first the diagnostic record, then the failure
// event with its reason. It does not touch the state, so the caller moves to unassociated before
// calling where that is needed.
NTSTATUS prvhICnctPostAssociationFailure(HICNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG reason) {
    ASSOCIATION_FAILURE_RECORD r{};
    r.reason = reason;
    prvhIcnctWevAssocFail(c, flow);
    return hcnctPost(flow, HMAC_EV_ASSOCIATION_FAILURE, &r, sizeof r);
}

// An idle record carries HICNCT_REASON_IDLE, so zeroing alone is not enough. Once the context is
// in use, the caller holds the context lock.
void prvResetTermination(HICNCT_CONTEXT* c) {
    std::memset(&c->termination, 0, sizeof c->termination);
    c->termination.reason = HICNCT_REASON_IDLE;
}

// Takes the stored termination record and resets it in one locked step, so a record supplied by
// one termination is not reported again by the next. The copy then drives the table clean-up and
// the event without the context lock.
NTSTATUS prvhICnctPostConnectionTerminated(HICNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    NdisAcquireSpinLock(&c->lock);
    const CNCT_TERMINATION_RECORD record = c->termination;
    prvResetTermination(c);
    NdisReleaseSpinLock(&c->lock);
    MIB_LOCK_SET set;
    const NTSTATUS s = prvLock(c, &set, false, __func__);
    if (s != STATUS_SUCCESS) return s;
    PVOID active = nullptr;
    if (mibBssTblGetActive(c->bssTable, &active) == STATUS_SUCCESS && active != nullptr) mibBssTblUnSetActive(c->bssTable);
    const MIB_BSS_KEY zero{};
    // A record without a key deletes nothing, which is the case when the terminate event came
    // without a payload. The active mark is taken off before this, so the entry being deleted is
    // not still marked active.
    if (std::memcmp(&record.key, &zero, sizeof zero) != 0) mibBssTblDelete(c->bssTable, &record.key, nullptr);
    // Counted after the deletion, so the ordinal reflects the entries that are left.
    UtilUpdateApCountOrdinal(c->bssTable, c->ordTable);
    prvUnlock(c, &set, __func__);
    return hcnctPost(flow, HMAC_EV_CONNECTION_TERMINATED, &record, sizeof record);
}

// The state changes before the request goes down, because the lower MAC may answer during the
// call. hICnctEvPhyConfigResp acts on that answer by the state it finds; under the old state it
// would take another branch.
NTSTATUS prvTerminationSequence(HICNCT_CONTEXT* c) {
    NdisAcquireSpinLock(&c->lock);
    c->state = HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION;
    NdisReleaseSpinLock(&c->lock);
    return prvRequest(c, OID_ZWLAN_TERMINATION_REQ, nullptr, 0);
}

}  // namespace

// ---- Matching priority, for every independent entry ----------------------------------------------
namespace {

// The BSS table's lock held; the changed entries' keys are posted after it.
NTSTATUS prvhICnctUpdateMatchingPriorityForAll(HICNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_LOCK_SET set;
    if (prvLock(c, &set, true, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_RECORD_ITERATOR* it = nullptr;
    // An empty table has no iterator: nothing to update.
    if (mibBssTblGetAllRecords(c->bssTable, 0, MIB_BSS_PORT_DEFAULT, &it, HICNCT_CONTEXT_TAG) != STATUS_SUCCESS ||
        it == nullptr) {
        prvUnlock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    NTSTATUS s = STATUS_SUCCESS;
    const ULONG n = mibRecordIteratorGetCount(it);
    // Room for one key per record, the most that can change. Keys are copied because the entries
    // may not be read after the unlock. The memory comes from the flow and is not freed here.
    auto* keys = n != 0 ? static_cast<MIB_BSS_KEY*>(cfAllocate(flow, n * sizeof(MIB_BSS_KEY))) : nullptr;
    ULONG changed = 0;
    PVOID record = nullptr;
    for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
         m = mibRecordIteratorMoveNext(it, &record)) {
        HMAC_BSS_ENTRY* e = prvRecordEntry(c, record);
        // Infrastructure entries are passed over, as this service rates independent ones. The loop
        // still moves on to the next record.
        if (e == nullptr || e->mode != HMAC_BSS_MODE_IBSS) continue;
        if (prvhICnctUpdateMatchingPriority(c, e) && keys != nullptr && changed < n) keys[changed++] = e->key;
    }
    mibRecordIteratorFree(it);
    prvUnlock(c, &set, __func__);
    // One failed post does not stop the others. The failure is kept in the returned status.
    for (ULONG i = 0; i < changed; ++i)
        if (cfCreateAndPostEvent(flow, HMAC_EV_BSS_ENTRY_PRIORITY_UPDATED, 0, &keys[i], sizeof keys[i]) != STATUS_SUCCESS)
            s = STATUS_UNSUCCESSFUL;
    return s;
}

}  // namespace

// ---- Registrations ----------------------------------------------------------------------------
namespace {

NTSTATUS hICnctEvInitialize(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvNicSetupComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvAttemptToConnect(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvResetComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvPhyStateChange(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvPolicyUpdated(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvBssEntryChanged(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvSuspend(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hIcnctEvPanClearMedium(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvMediumCleared(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvTxFlushComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvPanMediumClearForConnection(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvPanMediumBusyForConnection(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvPhyConfigResp(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvBeaconProbeFill(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvAddressFill(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvBeaconFillComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvBeaconStatusNotification(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvTxPacketHdr(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvTerminateConnection(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvPrepareToTerminateConnection(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvStationTableChanged(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvProbeRequestReceived(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvOidPreambleMode(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hICnctEvAttemptMerge(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);

// Events served whether or not an IBSS connection is selected. The attempt event must be among
// them, because it is what registers the connection rows when they are not there yet. The three
// PHY events share one handler that tells them apart by id.
const FP_EVENT_TABLE_ROW kAlwaysRows[] = {
    {HMAC_EV_ATTEMPT_TO_CONNECT, hICnctEvAttemptToConnect},
    {HMAC_EV_RESET_COMPLETE, hICnctEvResetComplete},
    {HMAC_EV_PHY_STATE_CHANGED, hICnctEvPhyStateChange},
    {HMAC_EV_PHY_STATE_CHANGE, hICnctEvPhyStateChange},
    {HMAC_EV_PHY_STATE_CHANGED_OWNERSHIP, hICnctEvPhyStateChange},
    {HMAC_EV_POLICY_UPDATED, hICnctEvPolicyUpdated},
    {HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY, hICnctEvPolicyUpdated},
    {HMAC_EV_BSS_ENTRY_CHANGED, hICnctEvBssEntryChanged},
    {HMAC_EV_SUSPEND, hICnctEvSuspend},
    {HMAC_EV_PAN_CLEAR_MEDIUM, hIcnctEvPanClearMedium},
};
// Events that concern a live or starting IBSS. They are registered for an attempt on an
// independent entry and removed for an attempt on any other, so that this service does not react
// to events of an infrastructure connection.
const FP_EVENT_TABLE_ROW kConnectionRows[] = {
    {HMAC_EV_MEDIUM_CLEARED, hICnctEvMediumCleared},
    {HMAC_EV_FLUSH_COMPLETE, hICnctEvTxFlushComplete},
    {HMAC_EV_CLEAR_MEDIUM_INDICATION, hICnctEvPanMediumClearForConnection},
    {HMAC_EV_PAN_MEDIUM_BUSY, hICnctEvPanMediumBusyForConnection},
    {HMAC_EV_PHY_CONFIG_RESP, hICnctEvPhyConfigResp},
    {HMAC_EV_BEACON_FILL, hICnctEvBeaconProbeFill},
    {HMAC_EV_PROBE_RESP_FILL, hICnctEvBeaconProbeFill},
    {HMAC_EV_MGMT_FILL, hICnctEvAddressFill},
    {HMAC_EV_BEACON_FILL_COMPLETE, hICnctEvBeaconFillComplete},
    {HMAC_EV_IBSS_BEACON_TX_STATUS, hICnctEvBeaconStatusNotification},
    {HMAC_EV_TX_PACKET_HDR, hICnctEvTxPacketHdr},
    {HMAC_EV_TERMINATE_CONNECTION, hICnctEvTerminateConnection},
    {HMAC_EV_IBSS_TERMINATE_CONNECTION, hICnctEvTerminateConnection},
    {HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, hICnctEvPrepareToTerminateConnection},
    {HMAC_EV_STATION_TABLE_CHANGED, hICnctEvStationTableChanged},
    {HMAC_EV_PROBE_REQUEST_RECEIVED, hICnctEvProbeRequestReceived},
    {HMAC_EV_OID_ZELVO_PREAMBLE_MODE, hICnctEvOidPreambleMode},
    {HMAC_EV_ATTEMPT_MERGE, hICnctEvAttemptMerge},
};
// Takes the row count from the array's type, so adding a row to a table needs no second change.
template <ULONG N>
constexpr ULONG prvCount(const FP_EVENT_TABLE_ROW (&)[N]) { return N; }

// This can run with the rows already registered: hICnctEvInitialize may have done it, and each
// attempt on an independent entry does it again.
void prvRegisterPerConnection(HICNCT_CONTEXT* c) {
    utilRegisterEventTable(&c->header, kConnectionRows, prvCount(kConnectionRows));
    c->active = 1;
}
void prvUnregisterPerConnection(HICNCT_CONTEXT* c) {
    utilUnregisterEventTable(&c->header, kConnectionRows, prvCount(kConnectionRows));
    c->active = 0;
}

// The radio-off step of 364 and 454.
NTSTATUS prvhICnctRadioOff(HICNCT_CONTEXT* c) {
    NdisAcquireSpinLock(&c->lock);
    c->state = HMAC_ICNCT_STATE_UNASSOCIATED;
    NdisReleaseSpinLock(&c->lock);
    prvMediaDisconnect(c);
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------------
void hICnctRemoveService(SERVICE_HEADER* s) {
    if (s == nullptr) return;
    HICNCT_CONTEXT* c = prvCtx(s);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof(HICNCT_CONTEXT), 0);
}

// Builds the context and registers the three events needed before initialization is done; the rest
// follow in hICnctEvInitialize. The state stays at waiting for setup until
// hICnctEvNicSetupComplete runs, and an attempt that comes earlier starts nothing.
NTSTATUS hICnctAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(HICNCT_CONTEXT), 0, HICNCT_CONTEXT_TAG);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(c, 0, sizeof *c);
    c->header.serviceIndex = id;
    c->header.fp = fp;
    // The context was zeroed above and the last byte is left alone, so a name that is too long is
    // cut but still ends in zero.
    std::strncpy(c->header.name, HICNCT_SERVICE_NAME, sizeof c->header.name - 1);
    c->header.destructor = hICnctRemoveService;
    NdisAllocateSpinLock(&c->lock);
    c->state = HMAC_ICNCT_STATE_WAIT_FOR_SETUP_COMPLETE;
    prvResetTermination(c);
    fpRegisterEvent(fp, HMAC_EV_INIT, id, hICnctEvInitialize);
    fpRegisterEvent(fp, HMAC_EV_NIC_SETUP_COMPLETE, id, hICnctEvNicSetupComplete);
    fpRegisterEvent(fp, HMAC_EV_RESUME, id, hICnctEvNicSetupComplete);
    c->mib = fpGetMib(fp);
    const bool tables = c->mib != nullptr && mibGetBssTbl(c->mib, &c->bssTable) == STATUS_SUCCESS &&
                        mibGetOrdTbl(c->mib, &c->ordTable) == STATUS_SUCCESS &&
                        mibGetOrdVarLenTbl(c->mib, &c->varLenTable) == STATUS_SUCCESS &&
                        mibGetRegTbl(c->mib, &c->regTable) == STATUS_SUCCESS;
    // The caller receives the service even when a table is missing and the call fails, so the
    // object can still be released through its destructor.
    UTIL_ASSERT(tables);
    *out = &c->header;
    if (!tables) return STATUS_UNSUCCESSFUL;
    c->header.mib = c->mib;
    c->header.bssTbl = c->bssTable;
    c->header.ordTbl = c->ordTable;
    c->header.ordVarLenTbl = c->varLenTable;
    c->header.regTbl = c->regTable;
    // The media starts as disconnected (1). The first report of a peer then finds a change to
    // indicate.
    return mibOrdTblSet(c->ordTable, MIB_ORD_MEDIA_CONNECT_STATUS, 1);
}

namespace {

// The priority decides whether the connection rows are registered now or at the first IBSS
// attempt; the always rows are registered either way. A failed priority read is returned at the
// end, but the remaining steps still run. A failed read of the compatibility setting leaves it
// off.
NTSTATUS hICnctEvInitialize(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id != HMAC_EV_INIT) return kEventUnserved;
    HICNCT_CONTEXT* c = prvCtx(s);
    ULONG priority = 0, force = 0;
    const NTSTATUS s1 = mibRegTblGet(c->regTable, HMAC_REG_CONNECTION_PRIORITY, &priority);
    if (s1 == STATUS_SUCCESS && (priority == kPriorityIbssOnly || priority == kPriorityIbssFirst))
        prvRegisterPerConnection(c);
    utilRegisterEventTable(s, kAlwaysRows, prvCount(kAlwaysRows));
    if (mibRegTblGet(c->regTable, HMAC_REG_FORCE_WIFI_COMPATIBILITY, &force) != STATUS_SUCCESS) LOG_TRACE();
    c->forceWiFiCompatibility = force != 0 ? 1 : 0;
    return s1;
}

// Makes the service ready for attempts, after the first setup and again after a resume, since
// hICnctEvSuspend returns it to waiting for setup. The setup event counts only when the adapter
// layer confirms it; a resume is taken as it comes.
NTSTATUS hICnctEvNicSetupComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id != HMAC_EV_NIC_SETUP_COMPLETE && e->id != HMAC_EV_RESUME) return kEventUnserved;
    HICNCT_CONTEXT* c = prvCtx(s);
    if (e->id == HMAC_EV_NIC_SETUP_COMPLETE && hmacAlIsNicSetupComplete(c->header.fp) == 0) return STATUS_SUCCESS;
    UCHAR own[6] = {};
    ULONG written = 0, needed = 0;
    NTSTATUS q = hmacAlPtQueryInformation(c->header.fp, OID_DOT11_CURRENT_ADDRESS, own, sizeof own, &written, &needed);
    // A short answer counts as a failure, because a partly filled address must not be used. The
    // default address then stands in, and only if that cannot be parsed does the state stay where
    // it is.
    if (q != STATUS_SUCCESS || written < sizeof own) {
        LOG_TRACE();
        if (hcnctParseMac(kDefaultAddress, sizeof kDefaultAddress, own) != STATUS_SUCCESS) return q != STATUS_SUCCESS ? q : STATUS_UNSUCCESSFUL;
    }
    NdisAcquireSpinLock(&c->lock);
    std::memcpy(c->ownAddress, own, sizeof own);
    c->state = HMAC_ICNCT_STATE_UNASSOCIATED;
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

// ---- Attempt -----------------------------------------------------------------------------------
// The policy's ATIM window (at most half the beacon interval) for an IBSS to
// create, the IBSS's own for one to join; the power-management vote follows.
NTSTATUS prvhICnctSetAtimWindowSize(HICNCT_CONTEXT* c, const HMAC_BSS_ENTRY* e) {
    CONNECTION_POLICY* policy = nullptr;
    PVOID value = nullptr;
    if (mibOrdVarLenTblGet(c->varLenTable, MIB_VORD_ACTIVE_POLICY, &value) != STATUS_SUCCESS || value == nullptr ||
        mibRecordGetLength(value) < sizeof(CONNECTION_POLICY))
        return STATUS_UNSUCCESSFUL;
    policy = static_cast<CONNECTION_POLICY*>(value);
    ULONG atim = 0;
    if (prvTimestamp(e) != 0) {
        atim = hICnctAtimWindowOf(e);
    } else {
        USHORT interval = 0;
        std::memcpy(&interval, e->fixedFields + kBeaconIntervalAt, sizeof interval);
        atim = policy->atimWindow;
        // With an interval of 100, a policy window of 60 is cut to 50 and one of 20 stays 20. An
        // interval of 0 gives a window of 0, and so a vote against power management.
        if (atim > interval / 2u) atim = interval / 2u;
    }
    prvVote(c, atim != 0 ? 1 : 0);
    return hmacAlPtSetOrdinal(c->header.fp, MIB_ORD_ATIM_WINDOW, 0, &atim, sizeof atim);
}

// Under the BSS-table and variable-length locks.
NTSTATUS prvhICnctUpdateAttemptToConnectData(HICNCT_CONTEXT* c, const MIB_BSS_KEY* key, bool* independent) {
    MIB_LOCK_SET set;
    if (prvLock(c, &set, true, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const HMAC_BSS_ENTRY* e = prvEntry(c, key);
    if (e == nullptr) {
        prvUnlock(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    *independent = e->mode == HMAC_BSS_MODE_IBSS;
    if (!*independent) {
        prvUnlock(c, &set, __func__);
        prvUnregisterPerConnection(c);
        return STATUS_SUCCESS;
    }
    prvRegisterPerConnection(c);
    c->key = *key;
    // The 5 GHz band takes 1. Elsewhere the compatibility setting forces 0, which later removes
    // the OFDM rates and the ERP element from the beacon; without it the wireless-mode ordinal
    // decides.
    if (key->band == kBand5) c->modulation = 1;
    else if (c->forceWiFiCompatibility) c->modulation = 0;
    else c->modulation = prvOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL);
    c->channel = e->channel;
    const NTSTATUS s = prvhICnctSetAtimWindowSize(c, e);
    prvUnlock(c, &set, __func__);
    return s;
}

// Starts, queues or redirects an attempt by the current state. From unassociated the path is:
// clear the medium, request a beacon, send the join when the beacon is filled, then wait for the
// PHY configuration answer. Events for non-independent entries end quietly after the connection
// rows are removed.
NTSTATUS hICnctEvAttemptToConnect(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id != HMAC_EV_ATTEMPT_TO_CONNECT) return kEventUnserved;
    if (e->payload == nullptr || e->length < sizeof(MIB_BSS_KEY)) return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = prvCtx(s);
    MIB_BSS_KEY key;
    std::memcpy(&key, e->payload, sizeof key);
    bool independent = false;
    if (prvhICnctUpdateAttemptToConnectData(c, &key, &independent) != STATUS_SUCCESS) {
        prvhICnctPostAssociationFailure(c, flow, HICNCT_FAIL_PREPARE);
        return STATUS_UNSUCCESSFUL;
    }
    if (!independent) return STATUS_SUCCESS;
    NdisAcquireSpinLock(&c->lock);
    bool clear = false;
    switch (c->state) {
    case HMAC_ICNCT_STATE_UNASSOCIATED:
        c->nextState = HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP;
        c->state = HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED;
        // Drops a rejoin left from an earlier attempt, so a later termination does not start a
        // connection nobody asked for.
        c->rejoin = 0;
        clear = true;
        break;
    case HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED:
    case HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION:
        // A clearing or termination is already under way, so the new key is in the context and the
        // flag is all that is added. hICnctEvPhyConfigResp uses the flag when the lower MAC
        // reports the old IBSS left.
        c->rejoin = 1;
        break;
    case HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP:
    case HMAC_ICNCT_STATE_ASSOCIATED:
        // The old IBSS is left first, then the new one is joined.
        c->rejoin = 1;
        c->nextState = HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION;
        c->state = HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED;
        clear = true;
        break;
    default:
        break;
    }
    // Answers from an earlier round must not complete this one, so both masks start empty in the
    // same locked step that enters the waiting state.
    if (clear) c->cleared = c->answered = 0;
    const UCHAR channel = c->channel;
    NdisReleaseSpinLock(&c->lock);
    return clear ? prvPostClearMedium(c, flow, CLEAR_MEDIUM_IBSS_CONNECT, key.band, channel) : STATUS_SUCCESS;
}

// ---- Medium clearing ------------------------------------------------------------------------------
NTSTATUS prvhICnctStartAssociationSeq(HICNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c->state != HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP) return STATUS_UNSUCCESSFUL;
    if (prvRequestFrame(flow, HMFM_BEACON, nullptr) != STATUS_SUCCESS) {
        c->state = HMAC_ICNCT_STATE_UNASSOCIATED;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Runs after each answer and moves on once all parties have answered. Leaving the waiting state
// under the lock means one caller performs the step, even if two answers arrive together.
NTSTATUS prvhICnctMediumCleared(HICNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    NdisAcquireSpinLock(&c->lock);
    if (c->state != HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED || c->answered != HICNCT_CLEAR_ALL) {
        NdisReleaseSpinLock(&c->lock);
        return STATUS_SUCCESS;
    }
    c->state = c->nextState;
    const ULONG next = c->state;
    const bool cleared = c->cleared == HICNCT_CLEAR_ALL;
    // All have answered but at least one refused. If flush and scan agree and the PAN side is
    // busy, the answered mask is full while the cleared mask lacks the PAN bit, and the attempt
    // fails. A termination goes ahead regardless, since leaving needs no permission.
    if (next == HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP && !cleared) c->state = HMAC_ICNCT_STATE_UNASSOCIATED;
    NdisReleaseSpinLock(&c->lock);
    if (next == HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION) return prvTerminationSequence(c);
    if (next != HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP) return STATUS_SUCCESS;
    if (cleared) return prvhICnctStartAssociationSeq(c, flow);
    prvClearActiveMark(c);
    return prvhICnctPostAssociationFailure(c, flow, HICNCT_FAIL_PAN_KEEPS);
}

// Records an answer in state 2 only, then tries the medium-cleared step.
NTSTATUS prvAnswer(HICNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG answeredBit, ULONG clearedBit) {
    NdisAcquireSpinLock(&c->lock);
    const bool waiting = c->state == HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED;
    if (waiting) {
        c->answered |= answeredBit;
        c->cleared |= clearedBit;
    }
    NdisReleaseSpinLock(&c->lock);
    return waiting ? prvhICnctMediumCleared(c, flow) : STATUS_SUCCESS;
}

NTSTATUS hICnctEvTxFlushComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvAnswer(prvCtx(s), flow, HICNCT_CLEAR_TX_FLUSH, HICNCT_CLEAR_TX_FLUSH);
}

NTSTATUS hICnctEvMediumCleared(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Starts at 1 so that an event without a readable word is ignored. Zero in the word means the
    // medium is clear; with anything else the round keeps waiting for the scan answer.
    ULONG word = 1;
    if (e->payload != nullptr && e->length >= sizeof word) std::memcpy(&word, e->payload, sizeof word);
    if (word != 0) return STATUS_SUCCESS;
    return prvAnswer(prvCtx(s), flow, HICNCT_CLEAR_SCAN, HICNCT_CLEAR_SCAN);
}

NTSTATUS hICnctEvPanMediumClearForConnection(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvAnswer(prvCtx(s), flow, HICNCT_CLEAR_PAN, HICNCT_CLEAR_PAN);
}

NTSTATUS hICnctEvPanMediumBusyForConnection(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = prvCtx(s);
    // Checked before answering, because the answer may itself end the waiting state. The rejection
    // is thus indicated for a refusal that belonged to a round, and not for a stray one.
    if (c->state != HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED) return STATUS_SUCCESS;
    const NTSTATUS r = prvAnswer(c, flow, HICNCT_CLEAR_PAN, 0);
    prvIndicate(c, ZELVO_EVENT_PAN_IBSS_REJECTION_BY_PAN, kPanPort);
    return r;
}

// ---- Fills ------------------------------------------------------------------------------------------
NTSTATUS hICnctEvAddressFill(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = prvCtx(s);
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (fill->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    UTIL_MGMT_HEADER h;
    std::memcpy(&h, fill->frame.header, sizeof h);
    std::memcpy(h.address1, fill->destination, sizeof h.address1);
    std::memcpy(h.address2, c->ownAddress, sizeof h.address2);
    std::memcpy(h.address3, c->key.bssid, sizeof h.address3);
    std::memcpy(fill->frame.header, &h, sizeof h);
    return STATUS_SUCCESS;
}

// The entry becomes unusable for the policy.
void prvNotMatching(HMAC_BSS_ENTRY* e) {
    e->policyMatch[HICNCT_MATCH_PRIORITY_SLOT] = 0;
    e->noMatch |= HICNCT_EXCLUDE_NOT_USABLE;
    e->policyMatch[HICNCT_MATCH_SCORE_SLOT] = HICNCT_SCORE_NONE;
}

// Keeps a rate failure apart from other failures. It needs a state change and an event, and those
// have to wait until the caller has released the table lock.
struct FillOutcome {
    NTSTATUS status = STATUS_SUCCESS;
    bool ratesFailed = false;
};

// The beacon's or probe response's fixed fields and elements (the BSS-table lock held).
FillOutcome prvFillFromEntry(HICNCT_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill, HMAC_BSS_ENTRY* entry,
                             ULONG state, USHORT atim) {
    FillOutcome out;
    MGMT_FRAME& f = fill->frame;
    if (f.fixedFields == nullptr || f.fixedFieldsLength < HMFM_FIXED_FIELDS) {
        out.status = STATUS_UNSUCCESSFUL;
        return out;
    }
    USHORT capability = 0;
    std::memcpy(&capability, f.fixedFields + kCapabilityAt, sizeof capability);
    // Copies 10 bytes, the time stamp and the interval. The capability word that follows them was
    // read from the frame just before, so it is the frame's own word that is adjusted and not the
    // entry's.
    std::memcpy(f.fixedFields, entry->fixedFields, kCapabilityAt);  // time stamp, beacon interval
    capability = static_cast<USHORT>((capability | HICNCT_CAPABILITY_IBSS) & ~HICNCT_CAPABILITY_SHORT_SLOT);
    f.fixedFieldsLength = HMFM_FIXED_FIELDS;
    // The SSID element, from the entry.
    UTIL_SSID_IE ssid{};
    ssid.id = UTIL_IE_ID_SSID;
    // A length beyond the limit is written as 0, which gives an empty SSID element instead of
    // reading past the field.
    ssid.length = static_cast<UCHAR>(entry->key.ssidLength <= DOT11_SSID_MAX_LENGTH ? entry->key.ssidLength : 0);
    std::memcpy(ssid.ssid, entry->key.ssid, ssid.length);
    HICNCT_IBSS_PARAMS_IE params{HICNCT_IE_ID_IBSS_PARAMS, 2, atim};
    if (hmfmAddIeToFill(flow, fill, reinterpret_cast<UCHAR*>(&ssid)) != STATUS_SUCCESS ||
        hmfmAddIeToFill(flow, fill, reinterpret_cast<UCHAR*>(&params)) != STATUS_SUCCESS) {
        out.status = STATUS_UNSUCCESSFUL;
        return out;
    }
    HICNCT_RATES rates{};
    BOOLEAN changed = FALSE, noOfdm = FALSE;
    if (prvhICnctGetSupportedRates(c, entry->key.band, c->modulation, entry, &rates, &changed, &noOfdm) !=
        STATUS_SUCCESS) {
        // No usable rates means this station cannot take part in the IBSS, so the entry is
        // excluded from matching. The caller announces it after the unlock.
        prvNotMatching(entry);
        out.ratesFailed = true;
        out.status = STATUS_UNSUCCESSFUL;
        return out;
    }
    // Modulation 0 means no OFDM, so both OFDM masks are emptied before the rates go to the lower
    // MAC and into the frame.
    if (c->modulation == 0) rates.ofdmBasic = rates.ofdmOther = 0;
    ULONG record = 0;
    std::memcpy(&record, &rates, sizeof record);
    hmacAlPtSetOrdinal(c->header.fp, MIB_ORD_BSS_RATES, 0, &record, sizeof record);
    ULONG preamble = 0;
    prvLowerOrd(c, MIB_ORD_PREAMBLE_MODE, &preamble);
    const bool entryLong = (prvCapability(entry) & HICNCT_CAPABILITY_SHORT_PREAMBLE) == 0;
    // Preamble mode 1 forces the long preamble. Otherwise it is short, except that an associated
    // station follows an entry whose capability lacks the short-preamble bit. The ERP step below
    // can still turn it to long.
    bool shortPreamble = !(preamble == 1 || (state == HMAC_ICNCT_STATE_ASSOCIATED && entryLong));
    if (utilAddRatesIe(flow, &f, record, 0, 0) != STATUS_SUCCESS) {
        out.status = STATUS_UNSUCCESSFUL;
        return out;
    }
    if (entry->key.band != kBand5 && c->modulation != 0) {
        UCHAR erp = 0;
        // An existing IBSS sets the ERP byte: its own element is repeated when it has one. If it
        // has none, its stations are treated as not knowing ERP, so the non-ERP and protection
        // bits are set, with the Barker bit added for a long preamble. A new IBSS starts from 0.
        if (prvTimestamp(entry) != 0) {
            const UCHAR* theirs = utilGetIePtrAtIeDescOffset(entry->ieMap, UTIL_IE_SLOT_ERP, 0);
            if (theirs != nullptr && theirs[1] >= 1) {
                erp = theirs[UTIL_IE_HEADER];
                if (erp & HICNCT_ERP_BARKER_PREAMBLE) shortPreamble = false;
            } else {
                erp = HICNCT_ERP_NON_ERP_PRESENT | HICNCT_ERP_USE_PROTECTION;
                if (!shortPreamble) erp |= HICNCT_ERP_BARKER_PREAMBLE;
            }
        }
        // Comes after the copied value, so peers without OFDM rates turn protection on even when
        // the IBSS's own element does not ask for it.
        if (noOfdm) erp |= HICNCT_ERP_NON_ERP_PRESENT | HICNCT_ERP_USE_PROTECTION;
        const UCHAR element[3] = {UTIL_IE_ID_ERP, 1, erp};
        if (hmfmAddIeToFill(flow, fill, element) != STATUS_SUCCESS) {
            out.status = STATUS_UNSUCCESSFUL;
            return out;
        }
    }
    const UCHAR ds[3] = {UTIL_IE_ID_DS, 1, entry->channel};
    if (hmfmAddIeToFill(flow, fill, ds) != STATUS_SUCCESS) {
        out.status = STATUS_UNSUCCESSFUL;
        return out;
    }
    // The bit is set or cleared outright, since the word taken from the frame may already carry
    // it.
    if (shortPreamble) capability |= HICNCT_CAPABILITY_SHORT_PREAMBLE;
    else capability &= static_cast<USHORT>(~HICNCT_CAPABILITY_SHORT_PREAMBLE);
    std::memcpy(f.fixedFields + kCapabilityAt, &capability, sizeof capability);
    return out;
}

// Fills the beacon and the probe response while joining or associated; in other states it leaves
// the frame alone. Lower-MAC values are fetched before the table lock is taken, and failures are
// announced after it is released.
NTSTATUS hICnctEvBeaconProbeFill(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = prvCtx(s);
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (fill->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    const ULONG state = c->state;
    if (state != HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP && state != HMAC_ICNCT_STATE_ASSOCIATED)
        return STATUS_SUCCESS;
    ULONG atim = 0;
    prvLowerOrd(c, MIB_ORD_ATIM_WINDOW, &atim);
    // Beacons get their whole header here, with the broadcast receiver. A probe response keeps the
    // header it arrives with.
    if (e->id == HMAC_EV_BEACON_FILL) {
        UTIL_MGMT_HEADER h;
        std::memcpy(&h, fill->frame.header, sizeof h);
        std::memcpy(h.address1, kBroadcast, sizeof h.address1);
        std::memcpy(h.address2, c->ownAddress, sizeof h.address2);
        std::memcpy(h.address3, c->key.bssid, sizeof h.address3);
        std::memcpy(fill->frame.header, &h, sizeof h);
    }
    MIB_LOCK_SET set;
    if (prvLock(c, &set, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    HMAC_BSS_ENTRY* entry = prvEntry(c, &c->key);
    FillOutcome o;
    if (entry == nullptr) o.status = STATUS_UNSUCCESSFUL;
    else o = prvFillFromEntry(c, flow, fill, entry, state, static_cast<USHORT>(atim));
    prvUnlock(c, &set, __func__);
    if (!o.ratesFailed) return o.status;
    // While joining, a rate failure ends the attempt, so the state is reset and the failure
    // reported. When associated, the connection stays up and the entry's lost priority is
    // announced, leaving the next step to the policy.
    if (state == HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP) {
        NdisAcquireSpinLock(&c->lock);
        c->state = HMAC_ICNCT_STATE_UNASSOCIATED;
        NdisReleaseSpinLock(&c->lock);
        prvhICnctPostAssociationFailure(c, flow, HICNCT_FAIL_PREPARE);
    } else {
        hcnctPost(flow, HMAC_EV_BSS_ENTRY_PRIORITY_UPDATED, &c->key, sizeof c->key);
    }
    return STATUS_UNSUCCESSFUL;
}

// The entry takes the beacon as sent: its fixed fields and every element.
void prvEntryTakesBeacon(HICNCT_CONTEXT* c, HMAC_BSS_ENTRY* entry, const UCHAR* frame, ULONG length) {
    const ULONG body = length - HMFM_HEADER;
    std::memcpy(entry->fixedFields, frame + HMFM_HEADER, sizeof entry->fixedFields);
    std::memcpy(entry->beaconBody, frame + HMFM_HEADER, body);
    entry->beaconLength = body;
    // The element table is emptied and rebuilt because its pointers lead into the body that was
    // just overwritten. The new ones must point into the entry's copy and not into the frame,
    // which is the flow's memory.
    utilClearIeDescTable(entry->ieMap);
    ULONG at = HMFM_FIXED_FIELDS;
    // Stops at an element that would run past the end. With 12 fixed bytes and a body of 20, 8
    // bytes remain: an element of length 6 plus its 2-byte header fits exactly and ends the loop,
    // while length 7 is rejected.
    while (body - at >= UTIL_IE_HEADER && body - at >= UTIL_IE_HEADER + entry->beaconBody[at + 1]) {
        UCHAR* element = entry->beaconBody + at;
        // Moves on before the slot lookup, so an element without a slot is skipped and cannot hold
        // the loop in place. It stays in the stored body.
        at += UTIL_IE_HEADER + element[1];
        ULONG slot = 0;
        if (hmfmGetEnumIe(element, &slot) != STATUS_SUCCESS) continue;
        if (utilAppendAnIePtrIntoIeDesc(nullptr, &entry->ieMap[slot], element) != STATUS_SUCCESS) LOG_TRACE();
    }
    std::memcpy(entry->sourceAddress, c->ownAddress, sizeof entry->sourceAddress);
    std::memcpy(entry->key.bssid, c->key.bssid, sizeof entry->key.bssid);
}

// Takes the finished beacon in three steps: hand the template to the lower MAC, store the beacon
// in the entry, and, while joining, send the join request. An associated station stops after the
// second step, because there the beacon is only a refresh.
NTSTATUS hICnctEvBeaconFillComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = prvCtx(s);
    const ULONG state = c->state;
    if (state != HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP && state != HMAC_ICNCT_STATE_ASSOCIATED)
        return STATUS_SUCCESS;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (fill->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    // The beacon as it goes on the air, for the entry; the template then follows it.
    const ULONG room = HMFM_HEADER + HMFM_MAX_FRAME;
    auto* frame = static_cast<UCHAR*>(cfAllocate(flow, room));
    // The bytes are put in air order in a separate buffer, since the fill context keeps header,
    // fixed fields and elements apart. A frame that ends before its fixed fields is refused, which
    // prvEntryTakesBeacon relies on.
    if (frame == nullptr || utilOrderMgmtFrame(&fill->frame, frame, room, 0) != STATUS_SUCCESS ||
        fill->frame.bodyEnd < frame + HMFM_HEADER + HMFM_FIXED_FIELDS)
        return STATUS_UNSUCCESSFUL;
    const ULONG length = static_cast<ULONG>(fill->frame.bodyEnd - frame);
    if (prvRequest(c, OID_ZWLAN_UPDATE_BEACON, fill, sizeof *fill) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    if (prvLock(c, &set, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    HMAC_BSS_ENTRY* entry = prvEntry(c, &c->key);
    // Assembled on the stack under the table lock, while the entry may be read, and moved to the
    // context only when a join follows.
    JOIN_REQUEST j{};
    LONG rssi = 0;
    if (entry != nullptr) {
        prvEntryTakesBeacon(c, entry, frame, length);
        j.channel = entry->channel;
        std::memcpy(j.bssid, c->key.bssid, sizeof j.bssid);
        j.bssType = MICNCT_BSS_INDEPENDENT;
        std::memcpy(&j.beaconInterval, entry->fixedFields + kBeaconIntervalAt, sizeof j.beaconInterval);
        j.band = static_cast<USHORT>(entry->key.band);
        j.phy = static_cast<USHORT>(entry->key.band == kBand5 ? 1 : c->modulation);
        rssi = static_cast<LONG>(entry->rssi) - static_cast<LONG>(kRssiFloorDbm);
    }
    prvUnlock(c, &set, __func__);
    if (entry == nullptr) return STATUS_UNSUCCESSFUL;
    if (state != HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP) return STATUS_SUCCESS;
    NdisAcquireSpinLock(&c->lock);
    // The context keeps the request, and the lower MAC is given that copy. After this the state
    // stays at waiting for the associate answer until hICnctEvPhyConfigResp hears the outcome.
    c->joinRequest = j;
    NdisReleaseSpinLock(&c->lock);
    ULONG rssiWord = static_cast<ULONG>(rssi);
    hmacAlPtSetOrdinal(c->header.fp, MIB_ORD_BSS_RSSI, 0, &rssiWord, sizeof rssiWord);
    if (prvRequest(c, OID_ZWLAN_JOIN_REQ, &c->joinRequest, sizeof c->joinRequest) != STATUS_SUCCESS) {
        // A join that cannot be asked for ends the attempt.
        NdisAcquireSpinLock(&c->lock);
        c->state = HMAC_ICNCT_STATE_UNASSOCIATED;
        NdisReleaseSpinLock(&c->lock);
        prvhICnctPostAssociationFailure(c, flow, HICNCT_FAIL_PREPARE);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---- The lower MAC's answers ---------------------------------------------------------------------
// The status buffer of a lower-MAC status event, when it holds `length` bytes.
const void* prvStatusBuffer(const FP_EVENT* e, ULONG length) {
    if (e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return nullptr;
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    if (ind->buffer == nullptr || ind->length < length) return nullptr;
    return ind->buffer;
}

// Decides the new state under the lock and then acts on the state found at entry, outside it. A
// "left" answer ends a termination, a failed join or a live connection; another kind of answer
// confirms a join. An answer with a non-zero status changes nothing.
NTSTATUS hICnctEvPhyConfigResp(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id != HMAC_EV_PHY_CONFIG_RESP) return kEventUnserved;
    const void* buffer = prvStatusBuffer(e, sizeof(PHY_CONFIG_RESPONSE));
    if (buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    PHY_CONFIG_RESPONSE r;
    std::memcpy(&r, buffer, sizeof r);
    if (r.status != 0) return STATUS_SUCCESS;
    HICNCT_CONTEXT* c = prvCtx(s);
    const bool left = r.kind == kPhyConfigUnassociated;
    NdisAcquireSpinLock(&c->lock);
    const ULONG state = c->state;
    bool rejoin = false;
    if ((state == HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION || state == HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP ||
         state == HMAC_ICNCT_STATE_ASSOCIATED) &&
        left)
        c->state = HMAC_ICNCT_STATE_UNASSOCIATED;
    // Overrides the unassociated state set just above. In a switch from IBSS A to B this is the
    // turning point: A has been left, the context already holds B's key, and the association
    // starts without clearing the medium again.
    if (state == HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION && left && c->rejoin) {
        c->rejoin = 0;
        c->state = HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP;
        rejoin = true;
    }
    if (state == HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP && !left) c->state = HMAC_ICNCT_STATE_ASSOCIATED;
    NdisReleaseSpinLock(&c->lock);
    // With a rejoin pending, no terminated event is posted and the media is not indicated down, as
    // the next connection follows directly. Without one, the termination is closed: mark,
    // priorities, status ordinal, event, power vote, media.
    if (state == HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION && left) {
        prvClearActiveMark(c);
        if (rejoin) return prvhICnctStartAssociationSeq(c, flow);
        prvhICnctUpdateMatchingPriorityForAll(c, flow);
        prvSetOrd(c, MIB_ORD_CONNECTION_STATUS, HICNCT_STATUS_LEFT);
        const NTSTATUS t = prvhICnctPostConnectionTerminated(c, flow);
        prvVote(c, 1);
        prvMediaDisconnect(c);
        return t;
    }
    if (state == HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP && left) {
        prvClearActiveMark(c);
        return prvhICnctPostAssociationFailure(c, flow, HICNCT_FAIL_UNASSOCIATED);
    }
    // The join is confirmed. The entry becomes active first, so that code reacting to the success
    // event finds it. Media connect is not indicated here; that waits for the first peer in
    // hICnctEvStationTableChanged.
    if (state == HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP) {
        MIB_LOCK_SET set;
        if (prvLock(c, &set, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        const NTSTATUS a = mibBssTblSetActive(c->bssTable, &c->key);
        const HMAC_BSS_ENTRY* entry = a == STATUS_SUCCESS ? prvEntry(c, &c->key) : nullptr;
        const bool created = entry != nullptr && entry->ownNetwork == 1;
        prvUnlock(c, &set, __func__);
        if (a != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        // For an IBSS this station created, the beacon flag is set at once, so probe requests can
        // be answered before the first beacon status arrives.
        if (created) {
            prvIndicate(c, ZELVO_EVENT_IBSS_NETWORK_CREATED);
            c->beaconSent = 1;
        }
        ASSOCIATION_SUCCESS_RECORD success{};
        const NTSTATUS p = hcnctPost(flow, HMAC_EV_ASSOCIATION_SUCCESS, &success, sizeof success);
        prvSetOrd(c, MIB_ORD_ASSOCIATION_COUNT, prvOrd(c, MIB_ORD_ASSOCIATION_COUNT) + 1);
        return p;
    }
    // The lower MAC left without being asked through this service. The state is already
    // unassociated, so what remains is to pass the news on and take the media down.
    if (state == HMAC_ICNCT_STATE_ASSOCIATED && left) {
        const NTSTATUS p = cfCreateAndPostEvent(flow, HMAC_EV_PHY_CONFIG_RESP_DONE, 0, nullptr, 0);
        prvMediaDisconnect(c);
        return p;
    }
    return STATUS_SUCCESS;
}

// An IBSS counts as connected while it has peers, so the peer count drives the media state. The
// change is compared with the ordinal: counts of 0, 2, 3, 0 give one connect at 2 and one
// disconnect at the last 0. Outside the associated state the count is ignored.
NTSTATUS hICnctEvStationTableChanged(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id != HMAC_EV_STATION_TABLE_CHANGED) return kEventUnserved;
    const void* buffer = prvStatusBuffer(e, sizeof(LONG));
    if (buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = prvCtx(s);
    LONG peers = 0;
    std::memcpy(&peers, buffer, sizeof peers);
    if (c->state != HMAC_ICNCT_STATE_ASSOCIATED) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    const bool connected = prvMediaConnected(c);
    if (peers > 0 && !connected) {
        prvSetOrd(c, MIB_ORD_MEDIA_CONNECT_STATUS, 0);
        prvIndicate(c, NDIS_STATUS_MEDIA_CONNECT);
    } else if (peers <= 0 && connected) {
        prvSetOrd(c, MIB_ORD_MEDIA_CONNECT_STATUS, 1);
        prvIndicate(c, NDIS_STATUS_MEDIA_DISCONNECT);
    }
    return STATUS_SUCCESS;
}

// Records whether this station sent the last beacon and copies the reported time into the active
// entry. hICnctEvProbeRequestReceived depends on the first, and hICnctEvAttemptMerge compares the
// second.
NTSTATUS hICnctEvBeaconStatusNotification(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const void* buffer = prvStatusBuffer(e, sizeof(HICNCT_BEACON_STATUS));
    if (buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = prvCtx(s);
    HICNCT_BEACON_STATUS b;
    std::memcpy(&b, buffer, sizeof b);
    c->beaconSent = b.status == 1 ? 1 : 0;
    // Joins the two halves: high 1 and low 5 give 4294967301. The cast comes before the shift
    // because a 32-bit value cannot be shifted by 32.
    const ULONGLONG tsf = (static_cast<ULONGLONG>(b.timestampHigh) << 32) | b.timestampLow;
    MIB_LOCK_SET set;
    if (prvLock(c, &set, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    if (mibBssTblGetActive(c->bssTable, &record) == STATUS_SUCCESS && record != nullptr) {
        if (HMAC_BSS_ENTRY* entry = prvRecordEntry(c, record)) {
            // The time stamp opens both the fixed fields and the stored beacon body, so both
            // copies are updated to stay equal.
            std::memcpy(entry->fixedFields, &tsf, sizeof tsf);
            std::memcpy(entry->beaconBody, &tsf, sizeof tsf);
        }
    }
    prvUnlock(c, &set, __func__);
    return STATUS_SUCCESS;
}

// ---- Received probe requests, sent data -----------------------------------------------------------
NTSTATUS hICnctEvProbeRequestReceived(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(MGMT_FRAME_RX_RECORD))
        return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = prvCtx(s);
    if (c->state != HMAC_ICNCT_STATE_ASSOCIATED || c->beaconSent != 1) return STATUS_SUCCESS;
    auto* r = static_cast<MGMT_FRAME_RX_RECORD*>(e->payload);
    if (r->frame == nullptr || r->indication == nullptr || r->indication->length < HMFM_HEADER) return STATUS_SUCCESS;
    const UCHAR* ssid = utilGetIePtrAtIeDescOffset(r->ieTable, utilIeSlotOfId(UTIL_IE_ID_SSID), 0);
    // A missing or empty SSID element is a wildcard and goes on without a comparison. A named SSID
    // must match the active entry in both length and bytes, so "net" does not match "net1".
    if (ssid != nullptr && ssid[1] != 0) {
        MIB_LOCK_SET set;
        if (prvLock(c, &set, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        PVOID record = nullptr;
        const HMAC_BSS_ENTRY* active =
            mibBssTblGetActive(c->bssTable, &record) == STATUS_SUCCESS ? prvRecordEntry(c, record) : nullptr;
        const bool same = active != nullptr && active->key.ssidLength == ssid[1] &&
                          std::memcmp(active->key.ssid, ssid + UTIL_IE_HEADER, ssid[1]) == 0;
        prvUnlock(c, &set, __func__);
        if (!same) return STATUS_SUCCESS;
    }
    UCHAR rxon[HICNCT_RXON_BYTES] = {};
    USHORT length = sizeof rxon;
    if (hmacAlPtQueryOrdinal(c->header.fp, MIB_VORD_RXON_SENT, 1, rxon, &length) != STATUS_SUCCESS ||
        length < HICNCT_RXON_CHANNEL_AT + sizeof(USHORT))
        return STATUS_SUCCESS;
    USHORT channel = 0;
    std::memcpy(&channel, rxon + HICNCT_RXON_CHANNEL_AT, sizeof channel);
    // A probe can be heard from a neighbouring channel. It is answered when the channel it was
    // received on equals the one in the RXON record.
    if (channel != r->indication->phyInfo.channel) return STATUS_SUCCESS;
    UTIL_MGMT_HEADER h;
    std::memcpy(&h, r->frame, sizeof h);
    // The second address of the probe is its sender, which becomes the receiver of the response.
    return prvRequestFrame(flow, HMFM_PROBE_RESP, h.address2);
}

// Writes the IBSS addresses into the header of an outgoing data frame, with the BSSID from the
// context's key. PAN frames pass unchanged. The header room is checked first, because the
// addresses are written in place.
NTSTATUS hICnctEvTxPacketHdr(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(HTX_HEADER_CONFIG))
        return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = prvCtx(s);
    auto* h = static_cast<HTX_HEADER_CONFIG*>(e->payload);
    if (h->panFrame != 0) return STATUS_SUCCESS;
    if (h->header == nullptr || h->room < sizeof(UTIL_MGMT_HEADER)) return STATUS_UNSUCCESSFUL;
    return mpdlTxSetIbssAddresses(h->header, c->key.bssid, h->destination, 1);
}

// ---- Termination --------------------------------------------------------------------------------
const CNCT_TERMINATION_RECORD* prvTerminationOf(const FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(CNCT_TERMINATION_RECORD)) return nullptr;
    return static_cast<const CNCT_TERMINATION_RECORD*>(e->payload);
}

// There is nothing to prepare for an IBSS, so the event is passed on at once as a terminate event,
// with the record if it had one.
NTSTATUS hICnctEvPrepareToTerminateConnection(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id != HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION) return kEventUnserved;
    const CNCT_TERMINATION_RECORD* r = prvTerminationOf(e);
    return r != nullptr ? hcnctPost(flow, HMAC_EV_TERMINATE_CONNECTION, r, sizeof *r)
                        : cfCreateAndPostEvent(flow, HMAC_EV_TERMINATE_CONNECTION, 0, nullptr, 0);
}

// Ends the connection or attempt by the shortest path the state allows. The state at entry is
// saved under the lock and drives the switch. An associated station clears the medium first, sends
// the termination request, and reports the end when the lower MAC answers.
NTSTATUS hICnctEvTerminateConnection(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id != HMAC_EV_TERMINATE_CONNECTION && e->id != HMAC_EV_IBSS_TERMINATE_CONNECTION) return kEventUnserved;
    HICNCT_CONTEXT* c = prvCtx(s);
    const CNCT_TERMINATION_RECORD* r = prvTerminationOf(e);
    NdisAcquireSpinLock(&c->lock);
    // Stored because the report may come much later, from hICnctEvPhyConfigResp. Without a new
    // record an earlier one stays in place.
    if (r != nullptr) c->termination = *r;
    // A termination cancels a pending switch to another IBSS; otherwise the service would
    // reconnect as soon as it had left.
    c->rejoin = 0;
    const ULONG state = c->state;
    const ULONG next = c->nextState;
    if (state == HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED && next == HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP)
        c->state = HMAC_ICNCT_STATE_UNASSOCIATED;
    if (state == HMAC_ICNCT_STATE_ASSOCIATED) {
        c->nextState = HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION;
        c->cleared = c->answered = 0;
        c->state = HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED;
    }
    NdisReleaseSpinLock(&c->lock);
    prvSetOrd(c, MIB_ORD_CONNECTION_STATUS, HICNCT_STATUS_TERMINATED);
    switch (state) {
    case HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED:
        // The old IBSS is already being left, so the running sequence reports the end and only the
        // active mark is removed here. If the clearing was for a new association instead, nothing
        // has been joined yet, and the end is reported at once.
        if (next == HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION) {
            prvClearActiveMark(c);
            return STATUS_SUCCESS;
        }
        {
            const NTSTATUS t = prvhICnctPostConnectionTerminated(c, flow);
            prvVote(c, 1);
            return t;
        }
    case HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION:
        return STATUS_SUCCESS;
    case HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP:
        // The join may already be with the lower MAC, so it is told to leave without waiting for
        // the medium to be cleared.
        return prvTerminationSequence(c);
    case HMAC_ICNCT_STATE_ASSOCIATED:
        return prvPostClearMedium(c, flow, CLEAR_MEDIUM_IBSS_TERMINATE, 0, 0);
    case HMAC_ICNCT_STATE_WAIT_FOR_SETUP_COMPLETE:
    // No connection exists, yet the terminated event is still posted, so whoever asked for the
    // termination gets an answer.
    case HMAC_ICNCT_STATE_UNASSOCIATED: {
        const NTSTATUS t = prvhICnctPostConnectionTerminated(c, flow);
        prvVote(c, 1);
        return t;
    }
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// ---- Matching, entry changes, merge ----------------------------------------------------------------
NTSTATUS hICnctEvPolicyUpdated(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id != HMAC_EV_POLICY_UPDATED && e->id != HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY) return kEventUnserved;
    return prvhICnctUpdateMatchingPriorityForAll(prvCtx(s), flow);
}

// Re-rates a changed independent entry and, when it is the active one, checks whether the IBSS has
// drifted from what this station sends. The outcomes are three flags set under the table lock and
// acted on after it: announce the priority, renew the beacon, or leave the IBSS.
NTSTATUS hICnctEvBssEntryChanged(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id != HMAC_EV_BSS_ENTRY_CHANGED) return STATUS_UNSUCCESSFUL;
    if (e->payload == nullptr || e->length < sizeof(MIB_BSS_KEY)) return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = prvCtx(s);
    MIB_BSS_KEY key;
    std::memcpy(&key, e->payload, sizeof key);
    UCHAR rxon[HICNCT_RXON_BYTES] = {};
    USHORT rxonLength = sizeof rxon;
    // Fetched from the lower MAC before the table lock is taken. An answer too short to hold the
    // flags is not read.
    const bool haveRxon = hmacAlPtQueryOrdinal(c->header.fp, MIB_VORD_RXON_SENT, 1, rxon, &rxonLength) == STATUS_SUCCESS &&
                          rxonLength >= HICNCT_RXON_FLAGS_AT + sizeof(ULONG);
    ULONG flags = 0;
    if (haveRxon) std::memcpy(&flags, rxon + HICNCT_RXON_FLAGS_AT, sizeof flags);
    ULONG atim = 0;
    prvLowerOrd(c, MIB_ORD_ATIM_WINDOW, &atim);
    MIB_LOCK_SET set;
    if (prvLock(c, &set, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    HMAC_BSS_ENTRY* entry = prvEntry(c, &key);
    bool priorityChanged = false, newBeacon = false, atimDiffers = false;
    if (entry != nullptr && entry->mode == HMAC_BSS_MODE_IBSS) {
        priorityChanged = prvhICnctUpdateMatchingPriority(c, entry);
        if (c->state == HMAC_ICNCT_STATE_ASSOCIATED && mibBssTblIsActiveKey(c->bssTable, &key)) {
            HICNCT_RATES rates{};
            BOOLEAN changed = FALSE, noOfdm = FALSE;
            const bool ok = prvhICnctGetSupportedRates(c, entry->key.band, c->modulation, entry, &rates, &changed,
                                                       &noOfdm) == STATUS_SUCCESS;
            const bool erp = utilGetIePtrAtIeDescOffset(entry->ieMap, UTIL_IE_SLOT_ERP, 0) != nullptr;
            const bool entryShort = (prvCapability(entry) & HICNCT_CAPABILITY_SHORT_PREAMBLE) != 0;
            // The beacon must be renewed in three cases: short preamble is in use but the entry no
            // longer allows it; outside 5 GHz with OFDM in use, an ERP element or a peer without
            // OFDM calls for protection that is off; or the common rates have changed.
            newBeacon = ((flags & HICNCT_RXON_SHORT_PREAMBLE) != 0 && !entryShort) ||
                        (entry->key.band == 0 && c->modulation != 0 && (erp || noOfdm) &&
                         (flags & HICNCT_RXON_PROTECTION) == 0) ||
                        (ok && changed);
            const bool hasParams = utilGetIePtrAtIeDescOffset(entry->ieMap, utilIeSlotOfId(HICNCT_IE_ID_IBSS_PARAMS), 0) != nullptr;
            // An entry without the IBSS parameter element says nothing about the window, so it is
            // not taken as a mismatch.
            atimDiffers = hasParams && hICnctAtimWindowOf(entry) != atim;
        }
    }
    prvUnlock(c, &set, __func__);
    NTSTATUS r = STATUS_SUCCESS;
    if (priorityChanged) r = hcnctPost(flow, HMAC_EV_BSS_ENTRY_PRIORITY_UPDATED, &key, sizeof key);
    if (newBeacon && prvRequestFrame(flow, HMFM_BEACON, nullptr) != STATUS_SUCCESS) r = STATUS_UNSUCCESSFUL;
    if (atimDiffers) {
        // Stations of one IBSS must share the ATIM window, so a different one means leaving. The
        // event comes back to hICnctEvTerminateConnection. The record names no key, so the entry
        // stays in the table.
        CNCT_TERMINATION_RECORD t{};
        t.reason = CNCT_REASON_NONE;
        prvSetOrd(c, MIB_ORD_CONNECTION_STATUS, HICNCT_STATUS_TERMINATED);
        if (hcnctPost(flow, HMAC_EV_IBSS_TERMINATE_CONNECTION, &t, sizeof t) != STATUS_SUCCESS) r = STATUS_UNSUCCESSFUL;
    }
    return r;
}

// Decides whether this station's IBSS should give way to another one heard with the same SSID. The
// context and table locks are both held through the comparison, so neither the entries nor the
// state changes meanwhile. Giving way only marks the entry and announces it; the move itself is
// left to the policy.
NTSTATUS hICnctEvAttemptMerge(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id != HMAC_EV_ATTEMPT_MERGE) return STATUS_UNSUCCESSFUL;
    if (e->payload == nullptr || e->length < sizeof(MIB_BSS_KEY)) return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = prvCtx(s);
    MIB_BSS_KEY key;
    std::memcpy(&key, e->payload, sizeof key);
    NdisAcquireSpinLock(&c->lock);
    MIB_LOCK_SET set;
    if (prvLock(c, &set, false, __func__) != STATUS_SUCCESS) {
        NdisReleaseSpinLock(&c->lock);
        return STATUS_UNSUCCESSFUL;
    }
    // Each early return after this point goes through here, so both locks are released in the
    // reverse order of taking them. The last path releases them by hand, because it still has
    // calls to make without them.
    auto done = [&](NTSTATUS st) {
        prvUnlock(c, &set, __func__);
        NdisReleaseSpinLock(&c->lock);
        return st;
    };
    HMAC_BSS_ENTRY* heard = prvEntry(c, &key);
    if (heard == nullptr || heard->mode != HMAC_BSS_MODE_IBSS) return done(STATUS_UNSUCCESSFUL);
    PVOID record = nullptr;
    // Before an association is complete no entry is active, so the candidate stands for this
    // station's IBSS.
    if (mibBssTblGetActive(c->bssTable, &record) != STATUS_SUCCESS || record == nullptr) {
        record = nullptr;
        if (mibBssTblGetCandidate(c->bssTable, &record) != STATUS_SUCCESS) record = nullptr;
    }
    // An IBSS already found unusable is no merge target, and with neither an active nor a
    // candidate entry there is nothing to merge from.
    if ((heard->noMatch & HICNCT_EXCLUDE_NOT_USABLE) != 0 || record == nullptr) return done(STATUS_SUCCESS);
    HMAC_BSS_ENTRY* ours = prvRecordEntry(c, record);
    if (ours == nullptr || ours == heard) return done(STATUS_SUCCESS);
    if (ours->mode != HMAC_BSS_MODE_IBSS) {
        UTIL_ASSERT(false);
        return done(STATUS_UNSUCCESSFUL);
    }
    const bool sameSsid = ours->key.ssidLength == heard->key.ssidLength &&
                          std::memcmp(ours->key.ssid, heard->key.ssid, ours->key.ssidLength) == 0;
    ULONG oursWords[2], heardWords[2];
    std::memcpy(oursWords, ours->fixedFields, sizeof oursWords);
    std::memcpy(heardWords, heard->fixedFields, sizeof heardWords);
    const LONG oursHigh = static_cast<LONG>(oursWords[1]), heardHigh = static_cast<LONG>(heardWords[1]);
    // The IBSS with the later time stamp survives. The high words are compared first, as signed
    // values, then the low words as unsigned: with equal high words, ours at 500 against theirs at
    // 900 means ours gives way. On a full tie ours gives way too.
    const bool oursNotLater = oursHigh < heardHigh || (oursHigh == heardHigh && oursWords[0] <= heardWords[0]);
    if (!sameSsid || !oursNotLater) return done(STATUS_SUCCESS);
    // Our IBSS loses: the policy moves to the other one.
    prvNotMatching(ours);
    // Copied while the lock is held, because the entry may not be read once it is released.
    const MIB_BSS_KEY oursKey = ours->key;
    prvUnlock(c, &set, __func__);
    NdisReleaseSpinLock(&c->lock);
    prvSetOrd(c, MIB_ORD_CONNECTION_STATUS, HICNCT_STATUS_MERGED);
    return hcnctPost(flow, HMAC_EV_BSS_ENTRY_PRIORITY_UPDATED, &oursKey, sizeof oursKey);
}

// ---- Small handlers --------------------------------------------------------------------------------
NTSTATUS hICnctEvOidPreambleMode(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    if (b->bytesDone == nullptr || b->bytesNeeded == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (!adlIsGet(b->requestType) && !adlIsSet(b->requestType)) return STATUS_WLAN_BAD_REQUEST;
    // A buffer that is too small is answered with the size needed. The status differs by
    // direction: overflow for a query, length mismatch for a set.
    if (b->buffer == nullptr || b->length < sizeof(ULONG)) {
        *b->bytesDone = 0;
        *b->bytesNeeded = sizeof(ULONG);
        return adlIsGet(b->requestType) ? STATUS_BUFFER_OVERFLOW : STATUS_WLAN_LENGTH_MISMATCH;
    }
    HICNCT_CONTEXT* c = prvCtx(s);
    ULONG current = 0;
    if (prvLowerOrd(c, MIB_ORD_PREAMBLE_MODE, &current) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *b->bytesDone = sizeof(ULONG);
    *b->bytesNeeded = 0;
    if (adlIsGet(b->requestType)) {
        std::memcpy(b->buffer, &current, sizeof current);
        return STATUS_SUCCESS;
    }
    ULONG v = 0;
    std::memcpy(&v, b->buffer, sizeof v);
    // The beacon's short-preamble bit depends on this mode, so a real change while associated
    // needs a new beacon. Setting the value already in force requests none.
    if (c->state == HMAC_ICNCT_STATE_ASSOCIATED && v != current) prvRequestFrame(flow, HMFM_BEACON, nullptr);
    return hmacAlPtSetOrdinal(c->header.fp, MIB_ORD_PREAMBLE_MODE, 0, &v, sizeof v);
}

// Returns to waiting for setup from any later state, so attempts start nothing until the resume
// event runs hICnctEvNicSetupComplete. If something was in progress, the active mark and the media
// go first. No terminated event is posted.
NTSTATUS hICnctEvSuspend(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HICNCT_CONTEXT* c = prvCtx(s);
    if (c->state == HMAC_ICNCT_STATE_WAIT_FOR_SETUP_COMPLETE) return STATUS_SUCCESS;  // not set up yet
    if (c->state != HMAC_ICNCT_STATE_UNASSOCIATED) {
        prvClearActiveMark(c);
        prvMediaDisconnect(c);
    }
    NdisAcquireSpinLock(&c->lock);
    c->state = HMAC_ICNCT_STATE_WAIT_FOR_SETUP_COMPLETE;
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS hICnctEvPhyStateChange(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id == HMAC_EV_PHY_STATE_CHANGED) {
        // No PHY-state block: the state stays, the media goes.
        prvMediaDisconnect(prvCtx(s));
        return STATUS_SUCCESS;
    }
    if (e->id != HMAC_EV_PHY_STATE_CHANGE && e->id != HMAC_EV_PHY_STATE_CHANGED_OWNERSHIP) return STATUS_UNSUCCESSFUL;
    const void* buffer = prvStatusBuffer(e, sizeof(HMAC_PHY_STATE_BLOCK));
    if (buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HMAC_PHY_STATE_BLOCK b;
    std::memcpy(&b, buffer, sizeof b);
    // The radio counts as on when both the hardware and the software state are non-zero. Either
    // one at 0 leads to the radio-off step; a radio that is on changes nothing here.
    if (b.hardwareState != 0 && b.softwareState != 0) return STATUS_SUCCESS;
    return prvhICnctRadioOff(prvCtx(s));
}

// Answers the PAN side's request for the medium. Clear is given only when unassociated, so an
// attempt in progress, a termination and a service not yet set up all answer busy. The PAN side
// gets one answer per request.
NTSTATUS hIcnctEvPanClearMedium(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG answer = prvCtx(s)->state == HMAC_ICNCT_STATE_UNASSOCIATED ? HMAC_EV_ICNCT_MEDIUM_CLEAR_FOR_PAN
                                                                          : HMAC_EV_ICNCT_MEDIUM_BUSY_FOR_PAN;
    return cfCreateAndPostEvent(flow, answer, 0, nullptr, 0);
}

// Changes no state of this service; it answers the end of a reset with a setup-complete event.
NTSTATUS hICnctEvResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

}  // namespace
