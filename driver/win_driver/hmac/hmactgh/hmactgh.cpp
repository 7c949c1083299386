// The 802.11h service: construction, state, connection attempts, beacons of
// the connected BSS, the association and DLS fills, the lower MAC's channel
// switch and the soft access point's suspension of the IBSS events.
#include "hmac/hmactgh/hmactgh.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacspectrum/hmeasureutil.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "wvx/ndisoid.h"

namespace {

constexpr ULONG kTghMacBytes = 6;
// Category, action and two 6-byte addresses come first, 2 + 12 = 14; a response has a 2-byte
// status code as well, which makes 16.
constexpr ULONG kDlsCapabilityRequest = 14;   // body offset of a DLS request's capability
constexpr ULONG kDlsCapabilityResponse = 16;  // and of a response's
constexpr UCHAR kDlsCategory = 2;
constexpr UCHAR kDlsRequest = 0, kDlsResponse = 1, kDlsTeardown = 2;
constexpr ULONG kAssocCapabilityAt = 0;       // of (re)association requests' fixed fields
constexpr ULONG kSuspendLinkDisable = 1;
constexpr ULONG kStationRemoved = 1;

// Registered once at construction and kept while a soft access point runs. The suspend handler
// serves two events and tells them apart by the id.
constexpr FP_EVENT_TABLE_ROW kHandlers[] = {
    {HMAC_EV_INIT, hTGhHandleEvtInitialize},
    {HMAC_EV_SUSPEND, hTGhHandleEvtSuspend},
    {HMAC_EV_SUSPEND_LINK, hTGhHandleEvtSuspend},
    {HMAC_EV_MMAC_CHANNEL_SWITCH_NOTIFY, hTGhHandleEvtChanSwitchNotify},
    {HMAC_EV_MMAC_MEASUREMENT_NOTIFICATION, hTGhHandleEvtMeasurementNotify},
    {HMAC_EV_CONNECTION_TERMINATED, hTGhHandleEvtConnectionTerminated},
    {HMAC_EV_RX_BEACON, hTGhHandleEvtBeaconRcv},
    {HMAC_EV_RX_ACTION_SPECTRUM_MGMT, hTGhHandleEvtActionFrameRecieved},
    {HMAC_EV_ACTION_TGH_FILL, hTGhHandleEvtActionTghFill},
    {HMAC_EV_ACTION_DLS_FILL, hTGhHandleEvtActionDlsFill},
    {HMAC_EV_TX_ASSOC_REQ_FILL, hTGhHandleEvtTxAssocReqFill},
    {HMAC_EV_TX_REASSOC_REQ_FILL, hTGhHandleEvtTxAssocReqFill},
};

NTSTATUS prvResume(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS prvHalt(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS prvResetInit(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS prvResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*);
NTSTATUS prvAssociationSuccess(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS prvPanAttempt(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS prvPanDone(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*);

// Mostly state changes. The soft access point's rows must stay out of kIbssEvents: they are what
// takes that table away and, after a failed activation or a deactivation, puts it back.
constexpr FP_EVENT_TABLE_ROW kStateHandlers[] = {
    {HMAC_EV_RESUME, prvResume},
    {HMAC_EV_HALT, prvHalt},
    {HMAC_EV_RESET_INIT, prvResetInit},
    {HMAC_EV_RESET_COMPLETE, prvResetComplete},
    {HMAC_EV_PAN_ATTEMPT_TO_CONNECT, prvPanAttempt},
    {HMAC_EV_PAN_ACTIVATION_FAILED, prvPanDone},
    {HMAC_EV_PAN_DEACTIVATION_DONE, prvPanDone},
};

// The eight events a soft access point's activation suspends.
constexpr FP_EVENT_TABLE_ROW kIbssEvents[] = {
    {HMAC_EV_BEACON_FILL, hTGhHandleEvtBeaconProbeResFill},
    {HMAC_EV_PROBE_RESP_FILL, hTGhHandleEvtBeaconProbeResFill},
    {HMAC_EV_ATTEMPT_TO_CONNECT, hTGhHandleEvtAttempToConnect},
    {HMAC_EV_ASSOCIATION_SUCCESS, prvAssociationSuccess},
    {HMAC_EV_IBSS_BEACON_TX_STATUS, hTGhHandleEvtIbssBeaconTxStatus},
    {HMAC_EV_STATION_TABLE_CHANGED, hTGhHandleEvtIbssStationChanged},
    {HMAC_EV_IBSS_CHAN_SWCH_TIMEOUT, hTGhHandleEvtIbssChanSwchTimeout},
    {HMAC_EV_IBSS_CHAN_MOVE_TIMEOUT, hTGhHandleEvtIbssChanMoveTimeout},
};

// Takes the row count from the array's type, so a table that gains a row is registered and
// unregistered in full.
template <size_t N>
constexpr ULONG prvRows(const FP_EVENT_TABLE_ROW (&)[N]) {
    return static_cast<ULONG>(N);
}

bool prvArgs(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) { return s != nullptr && flow != nullptr && e != nullptr; }

// Little-endian, as 802.11 fields are sent: the bytes 11 01 read as 0x0111. Reading byte by byte
// also spares the caller any alignment.
USHORT prvGet16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// The status buffer of a lower-MAC status event, at least `length` bytes.
const void* prvStatusBuffer(const FP_EVENT* e, ULONG length) {
    // The indication is copied out and both lengths are checked before its inner buffer is used.
    // The pointer returned still refers to the sender's buffer, so callers copy what they need;
    // null means missing or too short.
    if (e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return nullptr;
    HMAC_STATUS_INDICATION ind;
    std::memcpy(&ind, e->payload, sizeof ind);
    if (ind.buffer == nullptr || ind.length < length) return nullptr;
    return ind.buffer;
}

// Resuming leads to ready and not to associated, so beacons and action frames stay ignored until
// an association succeeds.
NTSTATUS prvResume(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    tghSetState(tghContext(s), TGH_STATE_READY);
    return STATUS_SUCCESS;
}

NTSTATUS prvHalt(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    tghSetState(tghContext(s), TGH_STATE_IDLE);
    return STATUS_SUCCESS;
}

NTSTATUS prvResetInit(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    return s == nullptr ? STATUS_WLAN_BAD_PARAMETER : STATUS_SUCCESS;
}

// Drops a channel switch in progress and the quiet state, but keeps the IBSS state and the last
// power constraint, which prvhTGhResetState would clear too. The setup-complete event is posted
// after the lock is released.
NTSTATUS prvResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(s);
    tghLock(c);
    c->switchState = TGH_SWITCH_NONE;
    std::memset(&c->quiet, 0, sizeof c->quiet);
    tghUnlock(c);
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// This state opens the beacon and action-frame handlers, which return at once in any other.
NTSTATUS prvAssociationSuccess(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    tghSetState(tghContext(s), TGH_STATE_ASSOCIATED);
    return STATUS_SUCCESS;
}

// While a soft access point is being activated or is active, the IBSS handlers get no events,
// connection attempts and association successes included.
NTSTATUS prvPanAttempt(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    prvhTGhUnregisterIbssEvents(tghContext(s));
    return STATUS_SUCCESS;
}

NTSTATUS prvPanDone(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    prvhTGhRegisterIbssEvents(tghContext(s));
    return STATUS_SUCCESS;
}

// Everything that is not ESS counts as an IBSS here; the IBSS procedures run for the 5 GHz band
// alone.
bool prvIs5GhzIbss(const HMAC_BSS_ENTRY* e) { return e->key.band == HMEAS_BAND_52 && e->mode != HMAC_BSS_MODE_ESS; }

// Supported Channels: one {channel, 1} pair per valid 5 GHz channel, at most 127.
NTSTATUS prvAddSupportedChannels(TGH_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill) {
    // Both buffers come from the flow's memory, so the early returns have nothing to free.
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, HMEAS_LIST_BUFFER));
    auto* element = static_cast<UCHAR*>(cfAllocate(flow, UTIL_IE_HEADER + 2 * TGH_MAX_SUPPORTED_CHANNELS));
    if (buffer == nullptr || element == nullptr) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = hMeasureUtilQueryChannels(c->header.fp, HMEAS_BAND_52, HMEAS_SEL_VALID, 0, buffer,
                                                 HMEAS_LIST_BUFFER);
    if (s != STATUS_SUCCESS) return s;
    CHANNEL_INFO_REQUEST head;
    std::memcpy(&head, buffer, sizeof head);
    ULONG n = head.count;
    // The count comes out of the answer, so it is capped before it drives the loop. The second cap
    // also protects the one-byte length: 127 pairs make 254, while 128 would make 256 and wrap to
    // 0.
    if (n > HMEAS_MAX_ENTRIES) n = HMEAS_MAX_ENTRIES;
    if (n > TGH_MAX_SUPPORTED_CHANNELS) n = TGH_MAX_SUPPORTED_CHANNELS;
    // With no valid channel the element is left out altogether rather than sent empty.
    if (n == 0) return STATUS_SUCCESS;
    element[0] = TGH_IE_SUPPORTED_CHANNELS;
    element[1] = static_cast<UCHAR>(2 * n);
    for (ULONG i = 0; i < n; ++i) {
        // Three channels give a length byte of 6, with the pairs at offsets 2, 4 and 6. The 1 in
        // each pair is the number of channels it covers, so every channel is listed singly.
        element[UTIL_IE_HEADER + 2 * i] = buffer[sizeof head + i * HMEAS_CHANNEL_ENTRY + HMEAS_ENTRY_CHANNEL];
        element[UTIL_IE_HEADER + 2 * i + 1] = 1;
    }
    return hmfmAddIeToFill(flow, fill, element);
}

// Power Capability {33, 2, minimum, maximum} of the channel (dBm).
NTSTATUS prvAddPowerCapability(TGH_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill, UCHAR channel) {
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, HMEAS_CURRENT_BUFFER));
    if (buffer == nullptr) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = hMeasureUtilQueryChannels(c->header.fp, HMEAS_BAND_52, HMEAS_SEL_CURRENT, channel, buffer,
                                                 HMEAS_CURRENT_BUFFER);
    if (s != STATUS_SUCCESS) return s;
    // The query asks for a single channel, so its entry is the one directly behind the request
    // header.
    const UCHAR* entry = buffer + sizeof(CHANNEL_INFO_REQUEST);
    const UCHAR element[4] = {TGH_IE_POWER_CAPABILITY, 2, entry[HMEAS_ENTRY_MIN_POWER], entry[HMEAS_ENTRY_MAX_POWER]};
    return hmfmAddIeToFill(flow, fill, element);
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------------------------
void tghLock(TGH_CONTEXT* c) { NdisAcquireSpinLock(&c->lock); }
// The service's own lock guards the switch, quiet and constraint fields. Handlers in this file
// that need both locks take the BSS table's first and this one inside it; the reverse order could
// deadlock. It is not recursive.
void tghUnlock(TGH_CONTEXT* c) { NdisReleaseSpinLock(&c->lock); }

// The fixed fields of a beacon are an 8-byte timestamp, the interval at offset 8 and the
// capability at offset 10.
USHORT tghEntryBeaconInterval(const HMAC_BSS_ENTRY* e) { return prvGet16(e->fixedFields + 8); }
USHORT tghEntryCapability(const HMAC_BSS_ENTRY* e) { return prvGet16(e->fixedFields + 10); }
ULONGLONG tghEntryTimestamp(const HMAC_BSS_ENTRY* e) {
    ULONGLONG t = 0;
    std::memcpy(&t, e->fixedFields, sizeof t);
    return t;
}

// Finds an element by its slot, then checks its id and least length, so a caller that passes a
// minimum of 3 may read element[2] to element[4]. The pointer leads into the entry's element data:
// use it, or copy from it, while the table lock is held.
const UCHAR* tghEntryElement(HMAC_BSS_ENTRY* e, UCHAR id, UCHAR minimum) {
    const UCHAR* element = utilGetIePtrAtIeDescOffset(e->ieMap, utilIeSlotOfId(id), 0);
    if (element == nullptr || element[0] != id || element[1] < minimum) return nullptr;
    return element;
}

void tghBeaconBlock(const HMAC_BSS_ENTRY* e, TGH_BEACON_BLOCK* block) {
    // Zeroed first, so that fields not set below hold 0 and not stack contents.
    std::memset(block, 0, sizeof *block);
    block->rssi = e->rssi;
    block->agcGain = e->agcGain;
    block->channel = e->channel16;
    block->phyFlags = e->phyFlags;
    block->timestamp = e->beaconTsf;
    block->deviceBeaconTime = e->timeStamp[2];
}

NTSTATUS tghOwnAddress(TGH_CONTEXT* c, UCHAR* address) {
    ULONG written = 0, needed = 0;
    const NTSTATUS s = hmacAlPtQueryInformation(c->header.fp, OID_DOT11_CURRENT_ADDRESS, address, kTghMacBytes,
                                                &written, &needed);
    // On failure the address reads as zeros, not as whatever the query may have left there.
    if (s != STATUS_SUCCESS) std::memset(address, 0, kTghMacBytes);
    return s;
}

// Asks the frame service for a new beacon. The request is zeroed and names just the frame type,
// and it lives in the flow's memory because the event is handled after this returns. Callers
// release the table lock first.
NTSTATUS tghPostBeaconRefresh(CURRENT_FLOW* flow) {
    auto* r = static_cast<MGMT_FRAME_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_REQUEST)));
    if (r == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(r, 0, sizeof *r);
    r->frameControl = HMFM_BEACON;
    return cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 1, r, sizeof *r);
}

// Returns the active BSS entry with the table's write lock held, and the caller must then pass the
// same `set` to tghUnlockTable. Null means that the lock is not held, either because it was not
// obtained or because there was no entry.
HMAC_BSS_ENTRY* tghLockActive(TGH_CONTEXT* c, MIB_LOCK_SET* set, bool candidateToo) {
    *set = MIB_LOCK_SET{};
    set->bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return nullptr;
    PVOID field = nullptr;
    // The candidate is a fallback for callers that may run before a BSS has become active.
    if ((mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS || field == nullptr) &&
        candidateToo)
        mibBssTblGetCandidateFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field);
    if (field == nullptr) {
        imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__);
        return nullptr;
    }
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

void tghUnlockTable(TGH_CONTEXT* c, MIB_LOCK_SET* set) { imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__); }

void prvhTGhRegisterIbssEvents(TGH_CONTEXT* c) { utilRegisterEventTable(&c->header, kIbssEvents, prvRows(kIbssEvents)); }
// Must name the same table as the registration, or handlers would be left behind.
void prvhTGhUnregisterIbssEvents(TGH_CONTEXT* c) {
    utilUnregisterEventTable(&c->header, kIbssEvents, prvRows(kIbssEvents));
}

// Forgets what was learned from the last BSS. Connection data such as channel and infrastructure
// flag stay: the termination handler still needs the channel after this call.
void prvhTGhResetState(TGH_CONTEXT* c) {
    tghLock(c);
    c->lastPowerConstraint = 0;
    c->switchState = TGH_SWITCH_NONE;
    std::memset(&c->quiet, 0, sizeof c->quiet);
    std::memset(&c->ibss, 0, sizeof c->ibss);
    // Makes the next constraint go out even if it is 0, which would otherwise equal the value just
    // cleared and be taken for no change.
    c->forcePowerConstraint = 1;
    tghUnlock(c);
}

// Passes a power constraint on when it is new, which keeps repeated beacons from causing a request
// each. With 3 recorded and no force flag, another 3 sends nothing and a 4 is sent. The value is
// recorded under the lock, and the request goes out after the release.
NTSTATUS prvhTGhHandlePwrCnstrntIe(TGH_CONTEXT* c, const UCHAR* element, UCHAR channel) {
    if (element == nullptr || element[1] < 1) return STATUS_UNSUCCESSFUL;
    const UCHAR value = element[2];
    tghLock(c);
    const bool same = value == c->lastPowerConstraint && c->forcePowerConstraint != 1;
    if (!same) {
        c->lastPowerConstraint = value;
        c->forcePowerConstraint = 0;
    }
    tghUnlock(c);
    if (same) return STATUS_SUCCESS;
    POWER_CONSTRAINT_REQUEST r{HMEAS_BAND_52, channel, TGH_POWER_KIND_TGH, value, 0};
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_POWER_CONSTRAINTS, &r, sizeof r, &read, &needed);
}

// ---- Construction ------------------------------------------------------------------------------
NTSTATUS hTGhAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof *c, 0, TGH_CONTEXT_TAG);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    // Zeroing the whole context also ends the name: strncpy below copies at most one byte less
    // than the field holds.
    std::memset(c, 0, sizeof *c);
    std::strncpy(c->header.name, TGH_SERVICE_NAME, sizeof c->header.name - 1);
    c->header.destructor = hTGhDestructService;
    c->header.fp = fp;
    c->header.serviceIndex = id;
    // The lock must exist, and the header must be filled in, before the event tables are
    // registered, since the handlers take the lock and reach the context through the header.
    NdisAllocateSpinLock(&c->lock);
    utilRegisterEventTable(&c->header, kHandlers, prvRows(kHandlers));
    utilRegisterEventTable(&c->header, kStateHandlers, prvRows(kStateHandlers));
    // Kept apart from the other two tables because a soft access point suspends just this one.
    prvhTGhRegisterIbssEvents(c);
    *out = &c->header;
    return STATUS_SUCCESS;
}

// The lock is freed before the context that contains it, and the size passed matches the
// allocation.
void hTGhDestructService(SERVICE_HEADER* s) {
    if (s == nullptr) return;
    TGH_CONTEXT* c = tghContext(s);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof *c, 0);
}

TGH_HANDLER(hTGhHandleEvtInitialize) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    tghLock(c);
    c->infrastructure = 0;
    c->terminationReason = 0;
    c->beaconInterval = 0;
    c->channel = 0;
    c->dialogToken = 0;
    tghUnlock(c);
    // The tables are fetched on the init event and not at construction. Handlers that lock the BSS
    // table rely on this having succeeded.
    c->mib = fpGetMib(service->fp);
    if (c->mib == nullptr || mibGetBssTbl(c->mib, &c->bssTbl) != STATUS_SUCCESS ||
        mibGetRegTbl(c->mib, &c->regTbl) != STATUS_SUCCESS || mibGetOrdTbl(c->mib, &c->ordTbl) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG flags = TGH_FTR_DEFAULT;
    // The default is assigned again after a failed read, in case the read changed the variable.
    if (mibRegTblGet(c->regTbl, HMAC_REG_TGH_FTR_FLAGS, &flags) != STATUS_SUCCESS) flags = TGH_FTR_DEFAULT;
    c->TGhFtrFlags = flags;
    prvhTGhResetState(c);
    static constexpr ULONG kTimers[] = {HMAC_EV_IBSS_CHAN_SWCH_TIMEOUT, HMAC_EV_IBSS_CHAN_MOVE_TIMEOUT,
                                        HMAC_EV_QUIET_MODE, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION};
    // A timer that cannot be set up is traced and does not fail the initialisation.
    for (ULONG t : kTimers)
        if (fpInitializeTimerForEvent(service->fp, t) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

TGH_HANDLER(hTGhHandleEvtSuspend) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    // Before the adapter's setup is complete neither kind of suspend does anything, so the state
    // stays as it is.
    if (!hmacAlIsNicSetupComplete(service->fp)) return STATUS_SUCCESS;
    if (event->id == HMAC_EV_SUSPEND) {
        tghSetState(c, TGH_STATE_IDLE);
        return STATUS_SUCCESS;
    }
    if (event->id != HMAC_EV_SUSPEND_LINK) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // Starts at 0 so that a missing or short payload matches nothing and the event is ignored;
    // only the value 1 goes on.
    ULONG word = 0;
    if (event->payload != nullptr && event->length >= sizeof word) std::memcpy(&word, event->payload, sizeof word);
    if (word != kSuspendLinkDisable) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    HMAC_BSS_ENTRY* e = tghLockActive(c, &set, false);
    if (e == nullptr) return STATUS_SUCCESS;
    // The frame that disables measurements goes out just for an infrastructure BSS that announces
    // spectrum management. It is built with the table lock held because it reads the entry.
    const bool send = e->mode == HMAC_BSS_MODE_ESS && (tghEntryCapability(e) & TGH_CAP_SPECTRUM_MGMT) != 0;
    const NTSTATUS s = send ? hTGhTransmitDisableMeasureFrame(c, flow, e) : STATUS_SUCCESS;
    tghUnlockTable(c, &set);
    return s;
}

// ---- Connection ---------------------------------------------------------------------------------
namespace {

// The entry's power constraint, read under the BSS table lock, applied once
// the lock is released.
void prvConstraintAndUnlock(TGH_CONTEXT* c, HMAC_BSS_ENTRY* e, MIB_LOCK_SET* set) {
    // Id, length and value are copied to the stack because the element's memory belongs to the
    // table. The lock is then released before the constraint is sent, so the lower MAC is not
    // called with the table locked. On return the caller must not touch the entry again.
    UCHAR constraint[3] = {};
    const UCHAR* pc = tghEntryElement(e, TGH_IE_POWER_CONSTRAINT, 1);
    if (pc != nullptr) std::memcpy(constraint, pc, sizeof constraint);
    const UCHAR channel = e->channel;
    tghUnlockTable(c, set);
    if (pc != nullptr) prvhTGhHandlePwrCnstrntIe(c, constraint, channel);
}

}  // namespace

TGH_HANDLER(hTGhHandleEvtAttempToConnect) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    if (event->payload == nullptr || event->length < sizeof(MIB_BSS_KEY)) return STATUS_WLAN_BAD_PARAMETER;
    MIB_BSS_KEY key;
    std::memcpy(&key, event->payload, sizeof key);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    // The entry is found by the key in the event, since at this point the BSS need not be the
    // active one yet.
    if (mibBssTblGetFieldByBssKey(c->bssTbl, &key, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS ||
        field == nullptr) {
        tghUnlockTable(c, &set);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
    tghLock(c);
    // Starts the fields of a new connection together under the service lock. The infrastructure
    // flag comes from the ESS capability bit, and the IBSS timeout handlers use it later to ignore
    // timers of a connection that is not theirs.
    c->forcePowerConstraint = 0;
    c->infrastructure = (tghEntryCapability(e) & TGH_CAP_ESS) ? 1 : 0;
    c->channel = e->channel;
    c->beaconInterval = tghEntryBeaconInterval(e);
    c->dialogToken = 1;
    c->terminationReason = 0;
    tghUnlock(c);
    const bool band52 = e->key.band == HMEAS_BAND_52;
    if (band52 && e->mode != HMAC_BSS_MODE_ESS) {
        // A non-zero timestamp together with the spectrum management bit means that the network
        // was heard and is to be joined; otherwise its 802.11h state is created afresh. A failure
        // of either is traced and the attempt goes on.
        const bool join = tghEntryTimestamp(e) != 0 && (tghEntryCapability(e) & TGH_CAP_SPECTRUM_MGMT) != 0;
        if ((join ? hTGhIbssJoin(c, flow, e) : hTGhIbssCreate(c, flow, e)) != STATUS_SUCCESS) LOG_TRACE();
    }
    // 0 needs both the 5 GHz band and the channel switch feature. With 1, the switch notification
    // handler returns without touching anything.
    const ULONG byBcs = band52 && (c->TGhFtrFlags & TGH_FTR_CHANNEL_SWITCH) != 0 ? 0 : 1;
    mibOrdTblSet(c->ordTbl, MIB_ORD_TGH_CHANNEL_SWITCH_BY_BCS, byBcs);
    // Comes last because it releases the table lock.
    prvConstraintAndUnlock(c, e, &set);
    return STATUS_SUCCESS;
}

TGH_HANDLER(hTGhHandleEvtConnectionTerminated) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    // Also sets the force flag. Without it the zero constraint below would equal the cleared value
    // and not be sent, and the old limit would stay in force.
    prvhTGhResetState(c);
    // Channel 0 means that nothing has set a channel since initialisation, so there is no limit to
    // lift.
    if (c->channel != 0) {
        const UCHAR zero[3] = {TGH_IE_POWER_CONSTRAINT, 1, 0};
        prvhTGhHandlePwrCnstrntIe(c, zero, c->channel);
    }
    // The delayed quiet event of the old connection is cancelled first; then the same event is
    // posted at once with mode 0.
    cfCancelDelayedEvent(flow, HMAC_EV_QUIET_MODE);
    tghSetState(c, TGH_STATE_READY);
    // The posted event keeps a pointer to its payload until it is handled:
    // flow memory, not the stack.
    ULONG* mode = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (mode == nullptr) return STATUS_UNSUCCESSFUL;
    *mode = 0;
    return cfCreateAndPostEvent(flow, HMAC_EV_QUIET_MODE, 0, mode, sizeof *mode);
}

// ---- Beacons of the connected BSS ---------------------------------------------------------------------
TGH_HANDLER(hTGhHandleEvtBeaconRcv) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    if (tghState(c) != TGH_STATE_ASSOCIATED) return STATUS_SUCCESS;
    if (event->payload == nullptr || event->length < sizeof(MIB_BSS_KEY)) return STATUS_WLAN_BAD_PARAMETER;
    MIB_BSS_KEY key;
    std::memcpy(&key, event->payload, sizeof key);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID beaconField = nullptr, activeField = nullptr;
    // The status may be ignored: if the lookup leaves the pointer null, it cannot equal the active
    // entry's pointer below, and the beacon is skipped.
    mibBssTblGetFieldByBssKey(c->bssTbl, &key, MIB_BSS_FLD_POLICY, &beaconField);
    if (mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &activeField) != STATUS_SUCCESS ||
        activeField == nullptr) {
        // Associated without an active entry: the state goes back to ready, so that later beacons
        // return at the first test.
        tghSetState(c, TGH_STATE_READY);
        tghUnlockTable(c, &set);
        return STATUS_SUCCESS;
    }
    auto* e = static_cast<HMAC_BSS_ENTRY*>(activeField);
    // Equal pointers mean that the beacon belongs to the connected BSS. A BSS that does not
    // announce spectrum management is not followed either.
    if (beaconField != activeField || (tghEntryCapability(e) & TGH_CAP_SPECTRUM_MGMT) == 0) {
        tghUnlockTable(c, &set);
        return STATUS_SUCCESS;
    }
    // The minimum lengths cover the bodies: mode, channel and count for the plain element; mode,
    // class, channel and count for the extended one.
    const UCHAR* csa = tghEntryElement(e, TGH_IE_CHANNEL_SWITCH, 3);
    const UCHAR* ecsa = tghEntryElement(e, TGH_IE_EXT_CHANNEL_SWITCH, 4);
    if ((csa != nullptr || ecsa != nullptr) && (c->TGhFtrFlags & TGH_FTR_CHANNEL_SWITCH) != 0) {
        ULONG ht = 0;
        USHORT htLength = sizeof ht;
        // If the HT mode cannot be read it counts as off, and the extended element is then not
        // used.
        if (hmacAlPtQueryOrdinal(service->fp, MIB_ORD_HT_MODE, 0, &ht, &htLength) != STATUS_SUCCESS) ht = 0;
        TGH_RX_INFO info;
        hTGhFillPacketInfoFromBeacon(&info, e, c);
        // The announcement is put into the form of a channel switch action frame, so that beacons
        // and action frames share one parser. The secondary offset starts at 0, no secondary
        // channel.
        TGH_SWITCH_RECORD record{TGH_CATEGORY, TGH_ACTION_CHANNEL_SWITCH, {}, {TGH_IE_SECONDARY_OFFSET, 1, 0}};
        bool go = true;
        if (ht != 0 && ecsa != nullptr) {
            prvhTGhEcsaToCsa(ecsa, &record.element);
            // ecsa[3] is the regulatory class, after id, length and mode. An unknown class cancels
            // the switch; a known one supplies the secondary offset if the BSS supports 20/40 MHz.
            const REGULATORY_CLASS_ROW* row = prvhTGhGetRegulatoryClass(ecsa[3]);
            if (row == nullptr) go = false;
            else if (e->ht.supports2040) record.offset.offset = tghClassOffset(row);
        } else if (csa != nullptr) {
            std::memcpy(&record.element, csa, sizeof record.element);
            record.element.length = 3;
            // With the plain element the offset comes from the beacon's own secondary offset
            // element, and stays 0 if there is none.
            if (const UCHAR* so = tghEntryElement(e, TGH_IE_SECONDARY_OFFSET, 1)) record.offset.offset = so[2];
        } else {
            go = false;
        }
        if (go) prvhTGhParseActionFrameChanSwitchReq(c, flow, &record, &info, true);
    }
    // Also runs without a quiet element while quiet.state is 1, so that the procedure sees beacons
    // in which the element is no longer present.
    if ((c->TGhFtrFlags & TGH_FTR_QUIET) != 0 &&
        (tghEntryElement(e, TGH_IE_QUIET, TGH_QUIET_LENGTH) != nullptr || c->quiet.state == 1))
        prvhTGhHandleQuietIe(c, flow, e);
    prvConstraintAndUnlock(c, e, &set);
    return STATUS_SUCCESS;
}

TGH_HANDLER(hTGhHandleEvtActionFrameRecieved) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    if (tghState(c) != TGH_STATE_ASSOCIATED) return STATUS_SUCCESS;
    if (event->payload == nullptr || event->length < sizeof(MGMT_ACTION_RX_RECORD)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* r = static_cast<const MGMT_ACTION_RX_RECORD*>(event->payload);
    if (r->frame == nullptr || r->body == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MIB_LOCK_SET set;
    HMAC_BSS_ENTRY* e = tghLockActive(c, &set, false);
    if (e == nullptr) return STATUS_SUCCESS;
    // Address 3 of a management frame is the BSSID; frames of other networks are dropped.
    const bool ours = std::memcmp(reinterpret_cast<const UTIL_MGMT_HEADER*>(r->frame)->address3, e->key.bssid,
                                  kTghMacBytes) == 0;
    // The procedures read the entry's fixed parts after the lock is gone: a copy in the flow's memory.
    auto* active = ours ? static_cast<HMAC_BSS_ENTRY*>(cfAllocate(flow, sizeof(HMAC_BSS_ENTRY))) : nullptr;
    if (active != nullptr) {
        // The element map of the copy would still point into the table, so it is initialised anew.
        // The parser may use the copy after the unlock, but must not expect to find elements in
        // it.
        std::memcpy(active, e, sizeof *active);
        utilInitIeDescTable(active->ieMap);
    }
    tghUnlockTable(c, &set);
    if (!ours) return STATUS_SUCCESS;
    // Here the frame was ours, so a null copy can only mean that the allocation failed.
    if (active == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return hTGhParseActionFrame(c, flow, r, active);
}

TGH_HANDLER(hTGhHandleEvtMeasurementNotify) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    const void* buffer = prvStatusBuffer(event, sizeof(TGH_MEASUREMENT_REPORT));
    if (buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Copied to the flow's memory, because the report is handed on and the status buffer belongs
    // to the sender. Reports that another requester asked for are then ignored.
    auto* report = static_cast<TGH_MEASUREMENT_REPORT*>(cfAllocate(flow, sizeof(TGH_MEASUREMENT_REPORT)));
    if (report == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(report, buffer, sizeof *report);
    if (report->record.request.requester != TGH_REQUESTER_TGH) return STATUS_SUCCESS;
    return hTGhHandleMeasurementNotification(tghContext(service), flow, report);
}

TGH_HANDLER(hTGhHandleEvtChanSwitchNotify) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    ULONG byBcs = 0;
    // `byBcs` is set by each connection attempt; 1 means that this service leaves channel switches
    // alone.
    mibOrdTblGet(c->ordTbl, MIB_ORD_TGH_CHANNEL_SWITCH_BY_BCS, &byBcs);
    if (byBcs == 1) return STATUS_SUCCESS;
    const void* buffer = prvStatusBuffer(event, sizeof(TGH_SWITCH_NOTIFICATION));
    if (buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    TGH_SWITCH_NOTIFICATION n;
    std::memcpy(&n, buffer, sizeof n);
    // Two bytes go up to the operating system's side, the channel and the notification's reserved
    // byte, before the service updates its own records.
    UCHAR bytes[2] = {n.channel, n.reserved};
    hmacAlMpIndicateStatusExWithPort(service->fp, ZELVO_EVENT_TGH_RADAR_CHANNEL_SWITCH, bytes, sizeof bytes, __func__,
                                     __LINE__, 0);
    tghLock(c);
    c->switchState = TGH_SWITCH_NONE;
    c->channel = n.channel;
    tghUnlock(c);
    MIB_LOCK_SET set;
    HMAC_BSS_ENTRY* e = tghLockActive(c, &set, false);
    if (e == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // One flag value means 2.4 GHz and every other value is taken as 5 GHz.
    const ULONG band = n.bandFlags == TGH_BAND_FLAG_24 ? HMEAS_BAND_24 : HMEAS_BAND_52;
    // These three change together under the table lock: the power constraint uses `channel`, the
    // beacon block copies `channel16`, and the 5 GHz tests read the key's band.
    e->channel = n.channel;
    e->channel16 = n.channel;
    e->key.band = band;
    CHANNEL_SWITCH_NOTIFY_REQUEST r{band, n.channel, {}};
    ULONG read = 0, needed = 0;
    hmacAlPtSetInformation(service->fp, OID_ZWLAN_CHANNEL_SWITCH_NOTIFY, &r, sizeof r, &read, &needed);
    tghLock(c);
    // The limit was sent for the old channel. Clearing the record makes a non-zero constraint
    // heard on the new one go out again, even at the same value: 3 now differs from 0.
    c->lastPowerConstraint = 0;
    tghUnlock(c);
    // Tested after the band was updated, so an IBSS that moved to 2.4 GHz is not handled here.
    if (prvIs5GhzIbss(e)) hTGhIbssHandleChnlSwtchNtfy(c, flow);
    tghUnlockTable(c, &set);
    return tghPostBeaconRefresh(flow);
}

// ---- Fills --------------------------------------------------------------------------------------
TGH_HANDLER(hTGhHandleEvtActionTghFill) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return STATUS_WLAN_BAD_PARAMETER;
    auto* f = static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload);
    // Without a prepared body there is nothing to fill, and the frame goes on unchanged.
    if (f->requesterData == nullptr || f->frame.fixedFields == nullptr) return STATUS_SUCCESS;
    const ULONG length = f->requesterDataLength;
    if (length > HMFM_MAX_FRAME) return STATUS_UNSUCCESSFUL;
    // The prepared body replaces the fixed-field room the frame service left.
    std::memcpy(f->frame.fixedFields, f->requesterData, length);
    // Length and end pointer move together, so elements added later land directly behind the new
    // body.
    f->frame.fixedFieldsLength = length;
    f->frame.bodyEnd = f->frame.fixedFields + length;
    return STATUS_SUCCESS;
}

TGH_HANDLER(hTGhHandleEvtActionDlsFill) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    if (event->payload == nullptr || event->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return STATUS_WLAN_BAD_PARAMETER;
    auto* f = static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload);
    const UCHAR* body = f->requesterData;
    if (body == nullptr) return STATUS_SUCCESS;
    // Two bytes are needed to read category and action. A body of another category or with an
    // unknown action fails the fill; a teardown carries no capability and passes unchanged.
    if (f->requesterDataLength < 2 || body[0] != kDlsCategory) return STATUS_UNSUCCESSFUL;
    ULONG at = 0;
    switch (body[1]) {
        case kDlsRequest: at = kDlsCapabilityRequest; break;
        case kDlsResponse: at = kDlsCapabilityResponse; break;
        case kDlsTeardown: return STATUS_SUCCESS;
        default: return STATUS_UNSUCCESSFUL;
    }
    if ((c->TGhFtrFlags & TGH_FTR_CAPABILITY) == 0) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    HMAC_BSS_ENTRY* e = tghLockActive(c, &set, false);
    if (e == nullptr) return STATUS_SUCCESS;
    // The bit is read under the lock and kept in a local, so the frame can be edited after the
    // release.
    const bool spectrum = (tghEntryCapability(e) & TGH_CAP_SPECTRUM_MGMT) != 0;
    tghUnlockTable(c, &set);
    // A request needs 14 + 2 = 16 bytes and a response 18 for the capability to be there. The
    // spectrum management bit lies in the high byte, which is the second one in little-endian
    // order, hence at + 1.
    if (!spectrum || f->frame.fixedFields == nullptr || f->frame.fixedFieldsLength < at + 2) return STATUS_SUCCESS;
    // The capability is written into the fixed fields, which the DLS body keeps.
    f->frame.fixedFields[at + 1] |= static_cast<UCHAR>(TGH_CAP_SPECTRUM_MGMT >> 8);
    return STATUS_SUCCESS;
}

TGH_HANDLER(hTGhHandleEvtTxAssocReqFill) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    if (event->payload == nullptr || event->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return STATUS_WLAN_BAD_PARAMETER;
    auto* f = static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    // The candidate is used because the association being requested is not in place yet and the
    // active entry may be missing or another BSS.
    if (mibBssTblGetCandidateFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS || field == nullptr) {
        tghUnlockTable(c, &set);
        return STATUS_SUCCESS;
    }
    const auto* e = static_cast<const HMAC_BSS_ENTRY*>(field);
    // Everything needed from the entry is copied here, since the channel queries below run after
    // the lock is released.
    const bool spectrum = (tghEntryCapability(e) & TGH_CAP_SPECTRUM_MGMT) != 0;
    const UCHAR channel = e->channel;
    tghUnlockTable(c, &set);
    if (!spectrum) return STATUS_SUCCESS;
    const ULONG flags = c->TGhFtrFlags;
    // Each part has its own feature flag and stands alone: an element that cannot be added is
    // traced, and the association request is still sent without it.
    if ((flags & TGH_FTR_SUPPORTED_CHANNELS) && prvAddSupportedChannels(c, flow, f) != STATUS_SUCCESS) LOG_TRACE();
    if ((flags & TGH_FTR_POWER_CAPABILITY) && prvAddPowerCapability(c, flow, f, channel) != STATUS_SUCCESS)
        LOG_TRACE();
    if ((flags & TGH_FTR_CAPABILITY) && f->frame.fixedFields != nullptr &&
        f->frame.fixedFieldsLength >= kAssocCapabilityAt + 2)
        f->frame.fixedFields[kAssocCapabilityAt + 1] |= static_cast<UCHAR>(TGH_CAP_SPECTRUM_MGMT >> 8);
    return STATUS_SUCCESS;
}

TGH_HANDLER(hTGhHandleEvtBeaconProbeResFill) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    if (event->payload == nullptr || event->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return STATUS_WLAN_BAD_PARAMETER;
    auto* f = static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload);
    if (f->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    // The candidate is accepted as well, because the first beacon may be filled before the IBSS
    // becomes active.
    HMAC_BSS_ENTRY* e = tghLockActive(c, &set, true);
    if (e == nullptr) return STATUS_SUCCESS;
    const bool band52 = e->key.band == HMEAS_BAND_52;
    tghUnlockTable(c, &set);
    return band52 ? hTGhIbssBeaconFill(c, flow, f) : STATUS_SUCCESS;
}

// ---- IBSS events ------------------------------------------------------------------------------
namespace {

// The entry the IBSS events act on: the active one (for beacon statuses the
// candidate when none is active), a 5 GHz IBSS; null (lock released) otherwise.
HMAC_BSS_ENTRY* prvIbssEntry(TGH_CONTEXT* c, MIB_LOCK_SET* set, bool candidateToo) {
    // A non-null result comes with the table lock held, and the handlers below end it through
    // prvRefresh. Some of them only test the pointer, to learn that there is a 5 GHz IBSS to act
    // on.
    HMAC_BSS_ENTRY* e = tghLockActive(c, set, candidateToo);
    if (e == nullptr) return nullptr;
    if (!prvIs5GhzIbss(e)) {
        tghUnlockTable(c, set);
        return nullptr;
    }
    return e;
}

// Ends an IBSS handler: the lock is released first, then a new beacon is requested if the
// procedure asked for one.
NTSTATUS prvRefresh(TGH_CONTEXT* c, CURRENT_FLOW* flow, MIB_LOCK_SET* set, UCHAR refresh) {
    tghUnlockTable(c, set);
    return refresh ? tghPostBeaconRefresh(flow) : STATUS_SUCCESS;
}

}  // namespace

TGH_HANDLER(hTGhHandleEvtIbssBeaconTxStatus) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    const void* buffer = prvStatusBuffer(event, sizeof(ULONG));
    if (buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG status = 0;
    std::memcpy(&status, buffer, sizeof status);
    MIB_LOCK_SET set;
    if (prvIbssEntry(c, &set, true) == nullptr) return STATUS_SUCCESS;
    UCHAR refresh = 0;
    // The procedure runs under the table lock and does not post anything itself through this path;
    // it sets `refresh` when the beacon's contents have changed.
    hTGhIbssBeaconTxStatus(c, status, &refresh);
    return prvRefresh(c, flow, &set, refresh);
}

TGH_HANDLER(hTGhHandleEvtIbssStationChanged) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    // {u32 station count, address, u16, u32 kind}
    constexpr ULONG kAddressAt = 4, kKindAt = 12, kBytes = 16;
    // The record is 4 + 6 + 2 + 4 = 16 bytes, and prvStatusBuffer refuses shorter ones, so both
    // copies below stay inside it.
    const auto* buffer = static_cast<const UCHAR*>(prvStatusBuffer(event, kBytes));
    if (buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    UCHAR address[kTghMacBytes];
    std::memcpy(address, buffer + kAddressAt, sizeof address);
    ULONG kind = 0;
    std::memcpy(&kind, buffer + kKindAt, sizeof kind);
    MIB_LOCK_SET set;
    if (prvIbssEntry(c, &set, false) == nullptr) return STATUS_SUCCESS;
    UCHAR refresh = 0;
    // Only a removed station matters here. For other kinds `refresh` stays 0, and the handler just
    // releases the lock.
    if (kind == kStationRemoved) hTGhIbssStationTableChanged(c, address, kind, &refresh);
    return prvRefresh(c, flow, &set, refresh);
}

TGH_HANDLER(hTGhHandleEvtIbssChanSwchTimeout) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    // A timer left over from an IBSS may fire after a connection to an access point began; the
    // flag set by that attempt makes it harmless.
    if (c->infrastructure) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    if (prvIbssEntry(c, &set, false) == nullptr) return STATUS_SUCCESS;
    UCHAR refresh = 0;
    hTGhIbssChanSwitchTimeout(c, &refresh);
    return prvRefresh(c, flow, &set, refresh);
}

TGH_HANDLER(hTGhHandleEvtIbssChanMoveTimeout) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    TGH_CONTEXT* c = tghContext(service);
    if (c->infrastructure) return STATUS_SUCCESS;
    // The switch, quiet and IBSS states are cleared before the termination is posted, so what
    // follows does not find a move still in progress. Unlike the switch timeout, this one takes no
    // table lock and asks for no beacon.
    prvhTGhResetState(c);
    return prvhTGhPostTerminateConnection(c, flow, 0);
}
