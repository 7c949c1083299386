// The PAN connection service: construction, the dispatchers, the post-call
// actions and the BSS machine's states.
#include "hmac/hmacpanconnection/hpancnct.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpanconnection/hpancnctclient.h"
#include "hmac/hmactx/hmactx.h"

// Runs the PAN port's life as a table-driven state machine: IDLE, CONFIG, ACTIVATION, ACTIVATED,
// DEACTIVATION and back to IDLE. Flow events reach an entry point that checks the payload, then
// prvPanDispatch calls the current state's handler for that slot with stateLock held. Handlers
// change the state, post events and queue settings or indications, which run once the lock is
// released. hPanCnctAddService must come first, since it creates the lock that hPanCnctInit needs;
// the start events are registered at init, the larger active set when a connection attempt leaves
// IDLE.
const char* const HPAN_CNCT_STATE_NAMES[HPAN_CNCT_NUM_STATES] = {
    "HPAN_CNCT_STATE_IDLE",      "HPAN_CNCT_STATE_CONFIG",       "HPAN_CNCT_STATE_ACTIVATION",
    "HPAN_CNCT_STATE_ACTIVATED", "HPAN_CNCT_STATE_DEACTIVATION", "HPAN_CNCT_STATE_ERROR",
};

namespace {

// Matches MediaConnectStateDisconnected of NDIS_MEDIA_CONNECT_STATE, in which 0 is unknown and 1
// is connected.
constexpr ULONG HPAN_MEDIA_DISCONNECTED = 2;  // the link state's connect state

// The cast holds only while the service header is the first member of HPAN_CNCT_CONTEXT, because
// hPanCnctAddService hands out &c->header as the service pointer.
HPAN_CNCT_CONTEXT* prvPanCtx(SERVICE_HEADER* s) { return reinterpret_cast<HPAN_CNCT_CONTEXT*>(s); }

// A failed post is traced here, so callers need not log it again; those that return the status
// from a handler make the dispatcher run the failure slot.
NTSTATUS prvPanPost(CURRENT_FLOW* flow, ULONG event) {
    const NTSTATUS s = cfCreateAndPostEvent(flow, event, 0, nullptr, 0);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// v starts at 0 and a failed read is only traced, so a client count that could not be read counts
// as no clients unless the table wrote something.
ULONG prvPanOrdinal(HPAN_CNCT_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    if (mibOrdTblGet(c->ordTbl, ordinal, &v) != STATUS_SUCCESS) LOG_TRACE();
    return v;
}

}  // namespace

// ---- Post-call actions ------------------------------------------------------------------------
NTSTATUS hPanCnctSetInformationnData(ULONG code, PVOID data, ULONG length, HPAN_CNCT_POST_CALL_ACTIONS* a) {
    // Queues one setting for hPanCnctRunPostCallActions. Only the pointer is stored, so data must
    // outlive the handler: a local variable would be gone when the action runs, which is why the
    // handlers here take their values from cfAllocate.
    UTIL_ASSERT(a != nullptr && a->setCount < HPAN_CNCT_MAX_ACTIONS);
    // The test is repeated after the assertion so that the array bound also holds where an
    // assertion does not stop execution; the row is then dropped and the caller told.
    if (a == nullptr || a->setCount >= HPAN_CNCT_MAX_ACTIONS) return STATUS_UNSUCCESSFUL;
    a->set[a->setCount++] = {code, data, length};
    return STATUS_SUCCESS;
}

// Queues one status indication, under the same pointer lifetime rule as the settings. A null data
// with length 0 is a valid row, as the IBSS rejection shows.
NTSTATUS hPanCnctSetIndicationData(ULONG status, PVOID data, ULONG length, HPAN_CNCT_POST_CALL_ACTIONS* a) {
    UTIL_ASSERT(a != nullptr && a->indicationCount < HPAN_CNCT_MAX_ACTIONS);
    if (a == nullptr || a->indicationCount >= HPAN_CNCT_MAX_ACTIONS) return STATUS_UNSUCCESSFUL;
    a->indications[a->indicationCount++] = {status, data, length};
    return STATUS_SUCCESS;
}

// Runs what a handler queued, in a fixed order: events, then settings, then indications. The first
// event or setting that fails ends the run, so everything queued behind it, indications included,
// is skipped. Must be called without stateLock.
NTSTATUS hPanCnctRunPostCallActions(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, HPAN_CNCT_POST_CALL_ACTIONS* a) {
    if (c == nullptr || a == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    FLOW_PROCESSOR* fp = c->header.fp;
    for (ULONG i = 0; i < a->eventCount && i < HPAN_CNCT_MAX_ACTIONS; ++i) {
        const HPAN_EVENT_ROW& r = a->events[i];
        const NTSTATUS s = fpStartFlowWithEvent(fp, r.eventId, r.flags, r.data, r.length);
        if (s != STATUS_SUCCESS) {
            LOG_TRACE();
            return s;
        }
    }
    for (ULONG i = 0; i < a->setCount && i < HPAN_CNCT_MAX_ACTIONS; ++i) {
        const HPAN_SET_INFO_ROW& r = a->set[i];
        ULONG read = 0, needed = 0;
        const NTSTATUS s = hmacAlPtSetInformation(fp, r.code, r.data, r.length, &read, &needed);
        if (s != STATUS_SUCCESS) {
            LOG_TRACE();
            return s;
        }
    }
    for (ULONG i = 0; i < a->indicationCount && i < HPAN_CNCT_MAX_ACTIONS; ++i) {
        const HPAN_INDICATION_ROW& r = a->indications[i];
        hmacAlMpIndicateStatusExWithPort(fp, r.status, r.data, r.length, __func__, __LINE__, HPAN_CNCT_PORT);
    }
    return STATUS_SUCCESS;
}

// ---- State operations ---------------------------------------------------------------------------
NTSTATUS hPanCnctDefaultStateHandler(HPAN_CNCT_CONTEXT*, CURRENT_FLOW*, PVOID, HPAN_CNCT_POST_CALL_ACTIONS*) {
    return STATUS_SUCCESS;
}

NTSTATUS hPanCnctGetStateContext(HPAN_CNCT_CONTEXT* c, ULONG state, HPAN_CNCT_STATE_TABLE** table) {
    UTIL_ASSERT(state < HPAN_CNCT_NUM_STATES);
    if (c == nullptr || table == nullptr || state >= HPAN_CNCT_NUM_STATES) return STATUS_WLAN_BAD_PARAMETER;
    *table = &c->tables[state];
    return STATUS_SUCCESS;
}

// For callers that already hold stateLock, which includes every state handler. A state out of
// range is refused and both fields stay as they were, because prvPanDispatch uses state as an
// index into tables without checking it again.
void hPanCnctSetStateUnlocked(HPAN_CNCT_CONTEXT* c, ULONG state) {
    UTIL_ASSERT(state < HPAN_CNCT_NUM_STATES);
    if (state >= HPAN_CNCT_NUM_STATES) return;
    c->previousState = c->state;
    c->state = state;
}

// Takes stateLock itself, so it must not be called from a state handler: an NDIS spin lock is not
// recursive and the thread would wait for itself.
void hPanCnctSetState(HPAN_CNCT_CONTEXT* c, ULONG state) {
    NdisAcquireSpinLock(&c->stateLock);
    hPanCnctSetStateUnlocked(c, state);
    NdisReleaseSpinLock(&c->stateLock);
}

// Asks for the ordinal at each call instead of keeping a copy, so a changed setting counts from
// the next event on. A failed query reads as disabled.
BOOLEAN hPanCnctIsPanEnabled(HPAN_CNCT_CONTEXT* c) {
    ULONG enabled = 0;
    USHORT length = sizeof enabled;
    const NTSTATUS s = hmacAlPtQueryOrdinal(c->header.fp, MIB_ORD_PAN_ENABLED, 0, &enabled, &length);
    UTIL_ASSERT(s == STATUS_SUCCESS);
    return s == STATUS_SUCCESS && enabled != 0;
}

// ---- Dispatch ------------------------------------------------------------------------------------
namespace {

// One event through the slot of the current state, then its actions.
NTSTATUS prvPanDispatch(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG slot, PVOID data) {
    // Allocated before the lock is taken. Without memory no handler runs and the state stays
    // unchanged, so the event is lost except for the returned status.
    auto* a = static_cast<HPAN_CNCT_POST_CALL_ACTIONS*>(cfAllocate(flow, sizeof(HPAN_CNCT_POST_CALL_ACTIONS)));
    if (a == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The three counts must start at zero, since the queueing functions use them as the next free
    // index.
    std::memset(a, 0, sizeof *a);
    NdisAcquireSpinLock(&c->stateLock);
    NTSTATUS result = c->tables[c->state].slots[slot](c, flow, data, a);
    // The state is read afresh here: if the handler changed it before failing, the failure slot of
    // the new state runs. For example, a beacon fill that fails in CONFIG has already moved to
    // ACTIVATION, so it is ACTIVATION's failure handler that goes back to IDLE.
    if (result != STATUS_SUCCESS) c->tables[c->state].slots[HPAN_SLOT_FAILURE](c, flow, data, a);
    NdisReleaseSpinLock(&c->stateLock);
    // Runs after the release because starting flows, setting information and indicating status
    // leave this service; a call that came back into prvPanDispatch with the lock still held would
    // deadlock. The actions run after a failed handler too, and their own status does not change
    // the result.
    hPanCnctRunPostCallActions(c, flow, a);
    return result;
}

bool prvPanArgs(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s != nullptr && flow != nullptr && e != nullptr) return true;
    UTIL_ASSERT(false);
    return false;
}

// The fill context of a frame of the PAN port, or null.
MGMT_FRAME_FILL_CONTEXT* prvPanPortFill(FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return nullptr;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    // Null means that the frame is not the PAN port's or that the payload is too short. The
    // callers answer both with success, because fill events of other ports arrive here as well.
    return fill->portFlag == HMFM_PORT_PAN ? fill : nullptr;
}

// The payload when it holds at least `length` bytes, else null.
PVOID prvPanPayload(FP_EVENT* e, ULONG length) {
    // A short payload becomes null instead of an error, so the event still reaches its slot and
    // the handler must be ready for null data.
    return e->payload != nullptr && e->length >= length ? e->payload : nullptr;
}

// The common path of the simple entry points. With minimum 0 the payload goes on unchecked,
// possibly null, and its length is not passed to the handler; otherwise the handler sees either
// null or at least that many bytes.
NTSTATUS prvPanEv(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e, ULONG slot, ULONG minimum) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    return prvPanDispatch(prvPanCtx(s), flow, slot, minimum == 0 ? e->payload : prvPanPayload(e, minimum));
}

}  // namespace

NTSTATUS hPanCnctEvAttemptToConnect(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_ATTEMPT_TO_CONNECT, sizeof(MIB_BSS_KEY));
}
NTSTATUS hPanCnctEvTerminateConnection(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_TERMINATE_CONNECTION, sizeof(HPAN_TERMINATE_REQUEST));
}
NTSTATUS hPanCnctEvBeaconFillComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    MGMT_FRAME_FILL_CONTEXT* fill = prvPanPortFill(e);
    return fill == nullptr ? STATUS_SUCCESS : prvPanDispatch(prvPanCtx(s), flow, HPAN_SLOT_BEACON_FILL_COMPLETE, fill);
}
// Records the request in every state, then dispatches it. The flags have their own hold of
// stateLock, since prvPanDispatch takes the lock itself; another event may therefore run between
// the two.
NTSTATUS hPanCnctEvBssClearMedium(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    HPAN_CNCT_CONTEXT* c = prvPanCtx(s);
    auto* request = static_cast<HPAN_BSS_CLEAR_MEDIUM*>(prvPanPayload(e, sizeof(HPAN_BSS_CLEAR_MEDIUM)));
    NdisAcquireSpinLock(&c->stateLock);
    // Marks that the requester still waits for HMAC_EV_CLEAR_MEDIUM_INDICATION;
    // hPanCnctIndicatePanConnectionConfigComplete clears it when it answers.
    c->configCompletePending = 1;
    // Remembered because a request during ACTIVATION finds only the default slot; the activation
    // status handler looks at this flag and sends the configuration then.
    c->bandwidthChanged = 1;
    if (request != nullptr && hPanCnctKindActivatesStation(request->kind)) c->stationConnectionActive = 1;
    NdisReleaseSpinLock(&c->stateLock);
    return prvPanDispatch(c, flow, HPAN_SLOT_BSS_CLEAR_MEDIUM, request);
}
// Serves two events. HMAC_EV_CONNECTION_TERMINATED counts only with a payload that carries
// HPAN_CNCT_TERMINATION_REASON, and any other is ignored with success; HMAC_EV_ASSOCIATION_FAILURE
// goes through without a reason check.
NTSTATUS hPanCnctEvBssConnectionTerminated(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id == HMAC_EV_CONNECTION_TERMINATED) {
        ULONG reason = 0;
        if (e->payload == nullptr || e->length < sizeof reason) return STATUS_SUCCESS;
        std::memcpy(&reason, e->payload, sizeof reason);
        if (reason != HPAN_CNCT_TERMINATION_REASON) return STATUS_SUCCESS;
    }
    HPAN_CNCT_CONTEXT* c = prvPanCtx(s);
    NdisAcquireSpinLock(&c->stateLock);
    // Undoes the flag set by hPanCnctEvBssClearMedium. Both fields are written in every state,
    // although only IDLE has a handler for this slot.
    c->stationConnectionActive = 0;
    c->bandwidthChanged = 1;
    NdisReleaseSpinLock(&c->stateLock);
    return prvPanDispatch(c, flow, HPAN_SLOT_BSS_CONNECTION_TERMINATED, prvPanPayload(e, sizeof(ULONG)));
}
NTSTATUS hPanCnctEvBeaconReceived(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_RX_BEACON, sizeof(MIB_BSS_KEY));
}
NTSTATUS hPanCnctEvIcnctMediumClearForPan(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_IBSS_MEDIUM_CLEAR, 0);
}
NTSTATUS hPanCnctEvIcnctMediumBusyForPan(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_IBSS_MEDIUM_BUSY, 0);
}
NTSTATUS hPanCnctEvTxBeaconStatus(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    auto* ind = static_cast<HMAC_STATUS_INDICATION*>(prvPanPayload(e, sizeof(HMAC_STATUS_INDICATION)));
    // The handler gets the inner status buffer, not the event payload, and gets null when fewer
    // than 16 bytes came with it.
    PVOID buffer = ind != nullptr && ind->buffer != nullptr && ind->length >= 16 ? ind->buffer : nullptr;
    return prvPanDispatch(prvPanCtx(s), flow, HPAN_SLOT_BEACON_TX_STATUS, buffer);
}
NTSTATUS hPanCnctEvPanConfigDone(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    auto* ind = static_cast<HMAC_STATUS_INDICATION*>(prvPanPayload(e, sizeof(HMAC_STATUS_INDICATION)));
    // A missing or short buffer arrives as null, which the IDLE handler takes as a failed
    // configuration.
    PVOID buffer = ind != nullptr && ind->buffer != nullptr && ind->length >= sizeof(ULONG) ? ind->buffer : nullptr;
    return prvPanDispatch(prvPanCtx(s), flow, HPAN_SLOT_CONFIG_DONE, buffer);
}
NTSTATUS hPanCnctEvResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_RESET_COMPLETE, 0);
}
NTSTATUS hPanCnctEvCheckForHang(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_CHECK_FOR_HANG, 0);
}
NTSTATUS hPanCnctEvSuspend(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_SUSPEND, 0);
}
NTSTATUS hPanCnctEvHalt(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_HALT, 0);
}
NTSTATUS hPanCnctEvRadioOff(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_RADIO_OFF, 0);
}

// Maps the five request events to their slots, then drops what is not for this port. A frame must
// be marked for the PAN port and its address1, the receiver, must equal the BSSID taken over at
// the connection attempt; others return success so that the flow goes on.
NTSTATUS hPanCnctEvMgmtFrmReqReceived(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    ULONG slot = 0;
    switch (e->id) {
    case HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_0: slot = HPAN_SLOT_ASSOC_REQ; break;
    case HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_1: slot = HPAN_SLOT_REASSOC_REQ; break;
    case HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_2: slot = HPAN_SLOT_AUTH_REQ; break;
    case HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_3: slot = HPAN_SLOT_DEAUTH_REQ; break;
    case HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_4: slot = HPAN_SLOT_DISASSOC_REQ; break;
    default: LOG_TRACE(); return STATUS_SUCCESS;
    }
    auto* rx = static_cast<MGMT_FRAME_RX_RECORD*>(prvPanPayload(e, sizeof(MGMT_FRAME_RX_RECORD)));
    if (rx == nullptr || rx->indication == nullptr || rx->frame == nullptr ||
        rx->indication->panPort != HMFM_PORT_PAN)
        return STATUS_SUCCESS;
    HPAN_CNCT_CONTEXT* c = prvPanCtx(s);
    if (std::memcmp(reinterpret_cast<const UTIL_MGMT_HEADER*>(rx->frame)->address1, c->bssid, sizeof c->bssid) != 0)
        return STATUS_SUCCESS;
    return prvPanDispatch(c, flow, slot, rx);
}
NTSTATUS hPanCnctEvAssocRespFill(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    MGMT_FRAME_FILL_CONTEXT* fill = prvPanPortFill(e);
    return fill == nullptr ? STATUS_SUCCESS : prvPanDispatch(prvPanCtx(s), flow, HPAN_SLOT_ASSOC_RESP_FILL, fill);
}
// Filters on the payload but passes the whole event record, so handlers of this slot must cast
// data to FP_EVENT and not to HTX_MGMT_COMPLETE.
NTSTATUS hPanCnctEvClientTxMngmntComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    auto* done = static_cast<HTX_MGMT_COMPLETE*>(prvPanPayload(e, sizeof(HTX_MGMT_COMPLETE)));
    if (done == nullptr || done->panFrame != HMFM_PORT_PAN) return STATUS_SUCCESS;
    return prvPanDispatch(prvPanCtx(s), flow, HPAN_SLOT_TX_MGMT_COMPLETE, e);
}
NTSTATUS hPanCnctEvClientTxDataComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_TX_DATA_COMPLETE, 0);
}
NTSTATUS hPanCnctEvProbeRequestReceived(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_PROBE_REQUEST, sizeof(MGMT_FRAME_RX_RECORD));
}
NTSTATUS hPanCnctStaPmStatusChanged(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvPanEv(s, flow, e, HPAN_SLOT_PM_STATUS_CHANGED, 0);
}
// Unlike the notifications, a query with no payload is refused, since there would be no request
// for the handler to fill in.
NTSTATUS hPanCnctEvQueryDeviceListOid(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    if (e->payload == nullptr) return STATUS_UNSUCCESSFUL;
    return prvPanDispatch(prvPanCtx(s), flow, HPAN_SLOT_QUERY_DEVICE_LIST, e->payload);
}
NTSTATUS hPanCnctEvDeauthDeviceOid(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    return prvPanDispatch(prvPanCtx(s), flow, HPAN_SLOT_DEAUTH_DEVICE, e);
}

// Looks the event up in a table that gives its slot and the form of its data. A new row must match
// what the slot's handler casts data to: the event record when record is true, the bare payload
// otherwise.
NTSTATUS hPanCnctHandleStandardEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    struct Row {
        ULONG event, slot;
        bool record;  // the handler takes the event record rather than its payload
    };
    static constexpr Row kRows[] = {
        {HMAC_EV_PAN_RX_MGMT_FRAME, HPAN_SLOT_RX_FRAME, true},
        {HMAC_EV_PAN_RX_DATA_FRAME, HPAN_SLOT_RX_FRAME, true},
        {HMAC_EV_PAN_CLIENT_AUTHENTICATED, HPAN_SLOT_CLIENT_AUTHENTICATED, false},
        {HMAC_EV_PAN_CLIENT_AUTHENTICATED_2, HPAN_SLOT_CLIENT_AUTHENTICATED_2, false},
        {HMAC_EV_PAN_QOS_ACTIVE, HPAN_SLOT_QOS_ACTIVE, true},
        {HMAC_EV_PAN_ACTIVATED, HPAN_SLOT_CLIENT_DAEMON, true},
        {HMAC_EV_OID_ZELVO_PAN_ADD_DEVICES_TO_EXCLUDE_LIST, HPAN_SLOT_ADD_TO_EXCLUDE_LIST, true},
        {HMAC_EV_OID_ZELVO_PAN_REMOVE_DEVICE_FROM_EXCLUDE_LIST, HPAN_SLOT_REMOVE_FROM_EXCLUDE_LIST, true},
        {HMAC_EV_OID_ZELVO_PAN_CLEAR_EXCLUDE_LIST, HPAN_SLOT_CLEAR_EXCLUDE_LIST, true},
        {HMAC_EV_OID_ZELVO_PAN_QUERY_EXCLUDE_LIST, HPAN_SLOT_QUERY_EXCLUDE_LIST, true},
        {HMAC_EV_OID_ZELVO_PAN_MODIFY_BEACON_PROBE_IES, HPAN_SLOT_MODIFY_BEACON_PROBE_IES, false},
        {HMAC_EV_MEDIUM_CLEARED, HPAN_SLOT_MEDIUM_CLEARED, false},
    };
    for (const Row& r : kRows) {
        if (r.event != e->id) continue;
        PVOID data = r.record ? static_cast<PVOID>(e) : e->payload;
        // The one row whose payload length is checked, because its handler copies a ULONG from it;
        // a short payload becomes null and then reads as not clear.
        if (r.event == HMAC_EV_MEDIUM_CLEARED) data = prvPanPayload(e, sizeof(ULONG));
        return prvPanDispatch(prvPanCtx(s), flow, r.slot, data);
    }
    LOG_TRACE();
    return STATUS_SUCCESS;
}

// Like hPanCnctHandleStandardEvent, but for events that wrap a status buffer: the handler receives
// the inner buffer, or null when it is shorter than the row's minimum. With a 4-byte buffer an
// activation status gets through, while a TX indication, which needs 6, gets null.
NTSTATUS hPanCnctHandleMmacIndicationEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPanArgs(s, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    struct Row {
        ULONG event, slot, minimum;  // the status buffer's bytes the handler reads
    };
    static constexpr Row kRows[] = {
        {HMAC_EV_MMAC_PAN_TX_INDICATION, HPAN_SLOT_TX_INDICATION, 6},
        {HMAC_EV_MMAC_PAN_DEACTIVATION_DONE, HPAN_SLOT_DEACTIVATION_DONE, sizeof(ULONG)},
        {HMAC_EV_MMAC_PAN_ACTIVATION_STATUS, HPAN_SLOT_ACTIVATION_STATUS, sizeof(ULONG)},
        {HMAC_EV_MMAC_PAN_CLIENT_ADDED, HPAN_SLOT_CLIENT_ADDED, sizeof(HPAN_CLIENT_ADDED_STATUS)},
        {HMAC_EV_MMAC_PAN_CLIENT_DELETED, HPAN_SLOT_CLIENT_DELETED, 0},
    };
    for (const Row& r : kRows) {
        if (r.event != e->id) continue;
        auto* ind = static_cast<HMAC_STATUS_INDICATION*>(prvPanPayload(e, sizeof(HMAC_STATUS_INDICATION)));
        PVOID buffer = ind != nullptr && ind->buffer != nullptr && ind->length >= r.minimum ? ind->buffer : nullptr;
        return prvPanDispatch(prvPanCtx(s), flow, r.slot, buffer);
    }
    LOG_TRACE();
    return STATUS_SUCCESS;
}

// Accepts the event and does nothing, whatever its arguments.
NTSTATUS hPanCnctEvPlov(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }

// ---- Registration tables -----------------------------------------------------------------------------
namespace {

// Registered once by hPanCnctInit and not withdrawn in this file, so these events also arrive in
// IDLE: the connection attempt, medium requests, device and exclude list queries.
const FP_EVENT_TABLE_ROW kPanStartRows[] = {
    {HMAC_EV_PAN_ATTEMPT_TO_CONNECT, hPanCnctEvAttemptToConnect},
    {HMAC_EV_BSS_CLEAR_MEDIUM, hPanCnctEvBssClearMedium},
    {HMAC_EV_CONNECTION_TERMINATED, hPanCnctEvBssConnectionTerminated},
    {HMAC_EV_ASSOCIATION_FAILURE, hPanCnctEvBssConnectionTerminated},
    {HMAC_EV_RESET_COMPLETE, hPanCnctEvResetComplete},
    {HMAC_EV_CHECK_FOR_HANG, hPanCnctEvCheckForHang},
    {HMAC_EV_MMAC_PAN_CONFIG_DONE, hPanCnctEvPanConfigDone},
    {HMAC_EV_PLOV_PAN_CNCT_VIEW, hPanCnctEvPlov},
    {HMAC_EV_SUSPEND, hPanCnctEvSuspend},
    {HMAC_EV_HALT, hPanCnctEvHalt},
    {HMAC_EV_OID_ZELVO_QUERY_DEVICE_LIST, hPanCnctEvQueryDeviceListOid},
    {HMAC_EV_OID_ZELVO_PAN_QUERY_EXCLUDE_LIST, hPanCnctHandleStandardEvent},
    {HMAC_EV_PRIVATE_ADD_CP_NETWORK, hPanCnctEvPrivateAddCpNetwork},
    {HMAC_EV_CREATE_CP_BEACON, hPanCnctEvCreateCpBeacon},
    {HMAC_EV_PAN_BEACON_PROBE_FILL, hPanCnctEvBeaconProbeFill},
};
// Pins the row count, so adding or removing a row means changing the number here as well.
static_assert(sizeof kPanStartRows / sizeof kPanStartRows[0] == 15);

// Events that matter only while a PAN is being set up, runs or is taken down. They are registered
// on the way from IDLE to CONFIG and withdrawn when deactivation is done. Several events may share
// a handler, which then tells them apart by e->id.
const FP_EVENT_TABLE_ROW kPanActiveRows[] = {
    {HMAC_EV_MEDIUM_CLEARED, hPanCnctHandleStandardEvent},
    {HMAC_EV_BEACON_FILL_COMPLETE, hPanCnctEvBeaconFillComplete},
    {HMAC_EV_PAN_TERMINATE_CONNECTION, hPanCnctEvTerminateConnection},
    {HMAC_EV_PROBE_RESP_FILL, hPanCnctEvBeaconProbeFill},
    {HMAC_EV_MMAC_PAN_DEACTIVATION_DONE, hPanCnctHandleMmacIndicationEvent},
    {HMAC_EV_MMAC_PAN_ACTIVATION_STATUS, hPanCnctHandleMmacIndicationEvent},
    {HMAC_EV_MGMT_FILL, hPanCnctEvMgmtAddressFill},
    {HMAC_EV_PAN_ASSOC_RESP_FILL, hPanCnctEvAssocRespFill},
    {HMAC_EV_PAN_REASSOC_RESP_FILL, hPanCnctEvAssocRespFill},
    {HMAC_EV_AUTH_RESP_FILL, hPanCnctEvAuthRespFill},
    {HMAC_EV_TX_DEAUTH_REQ_FILL, hPanCnctEvDeauthFill},
    {HMAC_EV_RX_BEACON, hPanCnctEvBeaconReceived},
    {HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_2, hPanCnctEvMgmtFrmReqReceived},
    {HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_0, hPanCnctEvMgmtFrmReqReceived},
    {HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_1, hPanCnctEvMgmtFrmReqReceived},
    {HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_3, hPanCnctEvMgmtFrmReqReceived},
    {HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_4, hPanCnctEvMgmtFrmReqReceived},
    {HMAC_EV_TX_MGMT_COMPLETE, hPanCnctEvClientTxMngmntComplete},
    {HMAC_EV_TX_COMPLETE_DATA, hPanCnctEvClientTxDataComplete},
    {HMAC_EV_PAN_ACTIVATED, hPanCnctHandleStandardEvent},
    {HMAC_EV_PROBE_REQUEST_RECEIVED, hPanCnctEvProbeRequestReceived},
    {HMAC_EV_MMAC_STA_PM_STATUS_CHANGED, hPanCnctStaPmStatusChanged},
    {HMAC_EV_MMAC_PAN_CLIENT_ADDED, hPanCnctHandleMmacIndicationEvent},
    {HMAC_EV_MMAC_PAN_CLIENT_DELETED, hPanCnctHandleMmacIndicationEvent},
    {HMAC_EV_IBSS_BEACON_TX_STATUS, hPanCnctEvTxBeaconStatus},
    {HMAC_EV_PAN_RX_DATA_FRAME, hPanCnctHandleStandardEvent},
    {HMAC_EV_PAN_RX_MGMT_FRAME, hPanCnctHandleStandardEvent},
    {HMAC_EV_PAN_RADIO_OFF, hPanCnctEvRadioOff},
    {HMAC_EV_OID_ZELVO_PAN_DEAUTH_DEVICE, hPanCnctEvDeauthDeviceOid},
    {HMAC_EV_ICNCT_MEDIUM_CLEAR_FOR_PAN, hPanCnctEvIcnctMediumClearForPan},
    {HMAC_EV_ICNCT_MEDIUM_BUSY_FOR_PAN, hPanCnctEvIcnctMediumBusyForPan},
    {HMAC_EV_OID_ZELVO_PAN_ADD_DEVICES_TO_EXCLUDE_LIST, hPanCnctHandleStandardEvent},
    {HMAC_EV_OID_ZELVO_PAN_REMOVE_DEVICE_FROM_EXCLUDE_LIST, hPanCnctHandleStandardEvent},
    {HMAC_EV_OID_ZELVO_PAN_CLEAR_EXCLUDE_LIST, hPanCnctHandleStandardEvent},
    {HMAC_EV_PAN_QOS_ACTIVE, hPanCnctHandleStandardEvent},
    {HMAC_EV_PAN_CLIENT_AUTHENTICATED, hPanCnctHandleStandardEvent},
    {HMAC_EV_PAN_CLIENT_AUTHENTICATED_2, hPanCnctHandleStandardEvent},
    {HMAC_EV_OID_ZELVO_PAN_MODIFY_BEACON_PROBE_IES, hPanCnctHandleStandardEvent},
    {HMAC_EV_MMAC_PAN_TX_INDICATION, hPanCnctHandleMmacIndicationEvent},
};
constexpr ULONG kPanActiveCount = sizeof kPanActiveRows / sizeof kPanActiveRows[0];
static_assert(kPanActiveCount == 39);

void prvRegisterActive(HPAN_CNCT_CONTEXT* c) {
    utilRegisterEventTable(&c->header, kPanActiveRows, kPanActiveCount);
    c->activeEventsRegistered = 1;
}
void prvUnregisterActive(HPAN_CNCT_CONTEXT* c) {
    utilUnregisterEventTable(&c->header, kPanActiveRows, kPanActiveCount);
    c->activeEventsRegistered = 0;
}

// ---- Handlers of the states -----------------------------------------------------------------------
using A = HPAN_CNCT_POST_CALL_ACTIONS;

// Answers a pending clear-medium request at most once: the flag is cleared before the post, so two
// configuration-done events after one request give a single indication.
NTSTATUS hPanCnctIndicatePanConnectionConfigComplete(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    if (!c->configCompletePending) return STATUS_SUCCESS;
    c->configCompletePending = 0;
    return prvPanPost(flow, HMAC_EV_CLEAR_MEDIUM_INDICATION);
}

// The common end of a failed start, used by CONFIG and ACTIVATION. It returns the status of the
// post, not the error that led here, and needs stateLock held.
NTSTATUS prvFailActivation(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    hPanCnctSetStateUnlocked(c, HPAN_CNCT_STATE_IDLE);
    return prvPanPost(flow, HMAC_EV_PAN_ACTIVATION_FAILED);
}

// The hard stop for radio off, suspend and halt: no deactivation setting is queued and no answer
// awaited. IDLE is entered at once, the stations are deleted and the delayed daemon event is
// cancelled so that no tick follows.
NTSTATUS hPanCnctStopNow(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, A* a) {
    hPanCnctSetStateUnlocked(c, HPAN_CNCT_STATE_IDLE);
    hPanCnctDeleteAllStations(c, flow, 0, a);
    cfCancelDelayedEvent(flow, HMAC_EV_PAN_ACTIVATED);
    return STATUS_SUCCESS;
}

NTSTATUS hPanCnctDefaultResetComplete(HPAN_CNCT_CONTEXT*, CURRENT_FLOW* flow, PVOID, A*) {
    return prvPanPost(flow, HMAC_EV_SETUP_COMPLETE);
}

NTSTATUS prvPanClientSlot(HPAN_CNCT_CONTEXT* c, ULONG slot, CURRENT_FLOW* flow, PVOID data, A* a) {
    return hPanCnctClientDispatch(c, slot, flow, data, a);
}
// A slot handler is not told its own slot number, so each instantiation carries it as a constant
// and forwards it to the client dispatcher. One function thus fills many table entries.
template <ULONG Slot>
NTSTATUS prvPanClient(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    return prvPanClientSlot(c, Slot, flow, data, a);
}

// IDLE.
NTSTATUS hPanCnctIdleOnEvAttemptToConnect(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A*) {
    if (!hPanCnctIsPanEnabled(c)) return STATUS_SUCCESS;
    if (data == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The key is copied out because the payload is a plain byte buffer with no promised alignment.
    MIB_BSS_KEY key;
    std::memcpy(&key, data, sizeof key);
    hPanCnctEnvInit(c);
    // Only the BSS table is named in the set, and read access is enough since nothing is written
    // to it.
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    PVOID field = nullptr;
    const NTSTATUS found = mibBssTblGetFieldByBssKey(c->bssTbl, &key, MIB_BSS_FLD_POLICY, &field);
    if (found != STATUS_SUCCESS || field == nullptr) {
        imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
        LOG_TRACE();
        return found != STATUS_SUCCESS ? found : STATUS_UNSUCCESSFUL;
    }
    // entry points into the table itself, so it may be read only until the lock is released below;
    // everything needed later is copied into the context first.
    const auto* entry = static_cast<const HMAC_BSS_ENTRY*>(field);
    std::memcpy(c->bssid, entry->key.bssid, sizeof c->bssid);
    c->band = entry->key.band;
    c->channel = entry->channel;
    USHORT interval = 0, capability = 0;
    // fixedFields has the layout of the fixed part of an 802.11 beacon: timestamp in bytes 0 to 7,
    // beacon interval in 8 and 9, capability in 10 and 11.
    std::memcpy(&c->timeStamp, entry->fixedFields, sizeof c->timeStamp);
    std::memcpy(&interval, entry->fixedFields + 8, sizeof interval);
    std::memcpy(&capability, entry->fixedFields + 10, sizeof capability);
    c->beaconInterval = interval;
    // Bit 0x0020 of the capability is short preamble and 0x0400 short slot time. A capability of
    // 0x0431 has both set, and 0x0011 has neither.
    c->baseShortPreamble = (capability & 0x0020) ? 1 : 0;
    c->baseShortSlot = (capability & 0x0400) ? 1 : 0;
    // The length is capped at the 802.11 limit of 32, so a record that claimed 40 would give 32
    // and later users stay inside the SSID array.
    c->ssidLength = entry->key.ssidLength <= DOT11_SSID_MAX_LENGTH ? entry->key.ssidLength : DOT11_SSID_MAX_LENGTH;
    std::memcpy(c->ssid, entry->key.ssid, sizeof c->ssid);
    ULONG value = 0;
    if (mibRegTblGet(c->regTbl, HMAC_REG_PAN_G_PROTECTION, &value) != STATUS_SUCCESS) LOG_TRACE();
    c->baseGProtection = value;
    // The base values keep what the BSS and the registry gave; the working values start out equal
    // to them.
    c->shortPreamble = c->baseShortPreamble;
    c->shortSlot = c->baseShortSlot;
    c->protection = c->baseGProtection;
    if (mibRegTblGet(c->regTbl, HMAC_REG_PAN_DTIM_PERIOD, &value) != STATUS_SUCCESS) LOG_TRACE();
    c->dtimPeriod = static_cast<USHORT>(value);
    prvhPanCnctUpdateModulationType(c);
    prvhPanCnctInitSupportedRates(c);
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    // Must be cleared before the question is posted, or answers from an earlier attempt would
    // count for this one.
    c->mediumClear = 0;
    c->mediumAnswer = 0;
    const NTSTATUS s = prvPanPost(flow, HMAC_EV_PAN_CLEAR_MEDIUM);
    // Entered even if the post failed: the returned error then runs CONFIG's failure slot, which
    // goes back to IDLE and posts HMAC_EV_PAN_ACTIVATION_FAILED. stateLock is held throughout, so
    // no answer can be dispatched before the state is CONFIG.
    hPanCnctSetStateUnlocked(c, HPAN_CNCT_STATE_CONFIG);
    prvRegisterActive(c);
    return s;
}

// When the station is about to become active and PAN is enabled, takes its band and channel, sends
// the configuration and leaves the answer to hPanCnctIdleOnNotificationPanConfigDone. In all other
// cases, a failed send included, nothing is left to wait for and the request is answered at once.
NTSTATUS hPanCnctIdleOnEvBssClearMedium(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    const auto* request = static_cast<const HPAN_BSS_CLEAR_MEDIUM*>(data);
    if (request != nullptr && hPanCnctKindActivatesStation(request->kind) && hPanCnctIsPanEnabled(c)) {
        c->band = request->band;
        c->channel = static_cast<USHORT>(request->channel);
        if (hPanCnctSendConfigOid(c, flow, a) == STATUS_SUCCESS) return STATUS_SUCCESS;
    }
    return hPanCnctIndicatePanConnectionConfigComplete(c, flow);
}

NTSTATUS hPanCnctIdleOnBssConnectionTerminated(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, A* a) {
    if (hPanCnctIsPanEnabled(c)) return hPanCnctSendConfigOid(c, flow, a);
    return STATUS_SUCCESS;
}

NTSTATUS hPanCnctIdleOnNotificationPanConfigDone(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A*) {
    // Starts as a failure, so a notification without data is not taken for success.
    ULONG result = STATUS_UNSUCCESSFUL;
    if (data != nullptr) std::memcpy(&result, data, sizeof result);
    if (result != STATUS_SUCCESS) return static_cast<NTSTATUS>(result);
    return hPanCnctIndicatePanConnectionConfigComplete(c, flow);
}

// CONFIG.
NTSTATUS hPanCnctConfigOnMediumCleared(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    if ((c->mediumAnswer & HPAN_MEDIUM_BOTH) != HPAN_MEDIUM_BOTH) return STATUS_SUCCESS;
    if ((c->mediumClear & HPAN_MEDIUM_BOTH) == HPAN_MEDIUM_BOTH) return prvhPanCnctRequestBeacon(c, flow);
    return prvFailActivation(c, flow);
}

NTSTATUS hPanCnctConfigOnEvMediumCleared(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A*) {
    ULONG result = STATUS_UNSUCCESSFUL;
    if (data != nullptr) std::memcpy(&result, data, sizeof result);
    if (result == STATUS_SUCCESS) {
        c->mediumAnswer |= HPAN_MEDIUM_STATION;
        c->mediumClear |= HPAN_MEDIUM_STATION;
    }
    return hPanCnctConfigOnMediumCleared(c, flow);
}

NTSTATUS hPanCnctConfigOnEvIbssMediumClearForPan(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, A*) {
    c->mediumAnswer |= HPAN_MEDIUM_IBSS;
    c->mediumClear |= HPAN_MEDIUM_IBSS;
    return hPanCnctConfigOnMediumCleared(c, flow);
}

// Sets the answer bit without the clear bit, so the attempt fails now if the station has answered
// already, or later when it does. The rejection is indicated in either case.
NTSTATUS hPanCnctConfigOnEvIbssMediumBusyForPan(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, A* a) {
    c->mediumAnswer |= HPAN_MEDIUM_IBSS;
    const NTSTATUS s = hPanCnctConfigOnMediumCleared(c, flow);
    hPanCnctSetIndicationData(ZELVO_EVENT_PAN_PAN_REJECTION_BY_IBSS, nullptr, 0, a);
    return s;
}

NTSTATUS hPanCnctConfigOnEvBeaconFillComplete(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    // The state changes before the record is built, so that an error here is handled by
    // ACTIVATION's failure slot and the status that follows the setting finds its handler.
    hPanCnctSetStateUnlocked(c, HPAN_CNCT_STATE_ACTIVATION);
    ULONG length = 0;
    UCHAR* record = nullptr;
    NTSTATUS s = hPanCnctBuildActivationOid(c, flow, static_cast<MGMT_FRAME_FILL_CONTEXT*>(data), &length, &record);
    if (s == STATUS_SUCCESS) s = hPanCnctSetInformationnData(OID_ZWLAN_PAN_ACTIVATION, record, length, a);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// A reset discards the answers collected so far and asks about the medium again. Both posts are
// tried even if the first fails, and the first error is the one returned, which ends the attempt
// through the failure slot.
NTSTATUS hPanCnctConfigResetComplete(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, A*) {
    NTSTATUS s = prvPanPost(flow, HMAC_EV_SETUP_COMPLETE);
    c->mediumClear = 0;
    c->mediumAnswer = 0;
    const NTSTATUS s2 = prvPanPost(flow, HMAC_EV_PAN_CLEAR_MEDIUM);
    return s != STATUS_SUCCESS ? s : s2;
}

NTSTATUS hPanCnctConfigOnFailure(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, A*) {
    return prvFailActivation(c, flow);
}

// ACTIVATION.
NTSTATUS hPanCnctActivationOnNotificationPanActivationDone(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data,
                                                           A* a) {
    ULONG result = STATUS_UNSUCCESSFUL;
    if (data != nullptr) std::memcpy(&result, data, sizeof result);
    if (result != STATUS_SUCCESS) {
        LOG_TRACE();
        prvFailActivation(c, flow);
    } else {
        hPanCnctSetStateUnlocked(c, HPAN_CNCT_STATE_ACTIVATED);
        prvPanPost(flow, HMAC_EV_PAN_ACTIVATION_DONE);
        // Starts the daemon tick: the delayed event comes back through hPanCnctHandleStandardEvent
        // as HPAN_SLOT_CLIENT_DAEMON. If it cannot be posted the PAN stays active and only a trace
        // is left.
        if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_PAN_ACTIVATED, 0, nullptr, 0, HPAN_CNCT_DAEMON_PERIOD_MS, 1) !=
            STATUS_SUCCESS)
            LOG_TRACE();
        prvhPanCnctResetBeaconStatistics(c);
    }
    // Catches up on a station change that arrived while no handler could act on it, whether or not
    // the activation succeeded.
    if (c->bandwidthChanged) hPanCnctSendConfigOid(c, flow, a);
    return STATUS_SUCCESS;
}

NTSTATUS hPanCnctActivationOnFailure(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, A*) {
    return prvFailActivation(c, flow);
}

// ACTIVATED.
NTSTATUS hPanCnctActivatedOnTerminateConnection(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    // Zeroed first, so a request without data means a final end, with temporal and radioBusy both
    // 0.
    HPAN_TERMINATE_REQUEST request{};
    if (data != nullptr) std::memcpy(&request, data, sizeof request);
    // Set before the work below, so that completions and ticks from now on go to the DEACTIVATION
    // handlers, which can finish the job.
    hPanCnctSetStateUnlocked(c, HPAN_CNCT_STATE_DEACTIVATION);
    hPanCnctEnvInit(c);
    // Only a final end forgets the clients; a temporal stop skips this step.
    if (request.temporal == 0) hPanCnctClientsForget(c);
    hPanCnctBwaReset(c);
    auto* value = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (value == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *value = request.temporal == 0 ? HPAN_DEACTIVATE_END : HPAN_DEACTIVATE_TEMPORAL;
    // With the radio busy the stations are deleted directly and the deactivation is queued at
    // once, without first disconnecting them over the air.
    if (request.radioBusy == 1) {
        hPanCnctDeleteAllStations(c, flow, 1, a);
        return hPanCnctSetInformationnData(OID_ZWLAN_PAN_DE_ACTIVATION, value, sizeof *value, a);
    }
    // With clients left, the deactivation setting is not queued yet. With two clients, for
    // instance, the disconnects go out first, and the DEACTIVATION handlers queue the setting once
    // the count has dropped to 0. A temporal stop or an empty PAN queues it immediately.
    if (request.temporal == 0 && prvPanOrdinal(c, MIB_ORD_PAN_CLIENT_COUNT) != 0)
        return hPanCnctDisconnectAllStations(c, flow, CP_DEACTIVATION, a);
    return hPanCnctSetInformationnData(OID_ZWLAN_PAN_DE_ACTIVATION, value, sizeof *value, a);
}

// The same fill event that starts the PAN in CONFIG only replaces the beacon template here; the
// state does not change.
NTSTATUS hPanCnctActivatedOnEvBeaconFillComplete(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    ULONG length = 0;
    UCHAR* record = nullptr;
    NTSTATUS s = hPanCnctBuildBeaconOid(c, flow, static_cast<MGMT_FRAME_FILL_CONTEXT*>(data), &length, &record);
    if (s == STATUS_SUCCESS) s = hPanCnctSetInformationnData(OID_ZWLAN_PAN_BEACON_TEMPLATE, record, length, a);
    return s;
}

// Intervals measured across a reset would distort the beacon statistics, so they start again. The
// client association event is posted only if clients are present.
NTSTATUS hPanCnctActivatedOnResetComplete(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, A*) {
    const NTSTATUS s = prvPanPost(flow, HMAC_EV_SETUP_COMPLETE);
    UTIL_ASSERT(s == STATUS_SUCCESS);
    prvhPanCnctResetBeaconStatistics(c);
    if (prvPanOrdinal(c, MIB_ORD_PAN_CLIENT_COUNT) != 0) prvPanPost(flow, HMAC_EV_PAN_CLIENT_ASSOCIATION);
    return STATUS_SUCCESS;
}

// DEACTIVATION.
NTSTATUS hPanCnctDeactivationAttemptToProceedDeactivation(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, A* a) {
    if (prvPanOrdinal(c, MIB_ORD_PAN_CLIENT_COUNT) != 0) return STATUS_SUCCESS;
    cfCancelDelayedEvent(flow, HMAC_EV_PAN_ACTIVATED);
    auto* value = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (value == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *value = HPAN_DEACTIVATE_END;
    return hPanCnctSetInformationnData(OID_ZWLAN_PAN_DE_ACTIVATION, value, sizeof *value, a);
}

// Brings the machine back to IDLE. Data is optional, and a missing word reads as 0, which skips
// the station deletion.
NTSTATUS hPanCnctDeactivationOnDeactivationDone(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    ULONG noClientsLeft = 0;
    if (data != nullptr) std::memcpy(&noClientsLeft, data, sizeof noClientsLeft);
    if (noClientsLeft != 0) hPanCnctDeleteAllStations(c, flow, 0, a);
    hPanCnctSetStateUnlocked(c, HPAN_CNCT_STATE_IDLE);
    cfCancelDelayedEvent(flow, HMAC_EV_PAN_ACTIVATED);
    prvPanPost(flow, HMAC_EV_PAN_DEACTIVATION_DONE);
    auto* link = static_cast<NDIS_LINK_STATE*>(cfAllocate(flow, sizeof(NDIS_LINK_STATE)));
    // Without memory only the link-down indication is lost; the deactivation still completes and
    // its event has already been posted.
    if (link != nullptr) {
        utilBuildLinkState(link, c->maxLinkSpeed, HPAN_MEDIA_DISCONNECTED, __func__);
        hPanCnctSetIndicationData(NDIS_STATUS_LINK_STATE, link, sizeof *link, a);
    } else {
        LOG_TRACE();
    }
    // The start events stay registered, so a new connection attempt can still arrive and will
    // register the active set again.
    prvUnregisterActive(c);
    return STATUS_SUCCESS;
}

// The clients' daemon tick (the link-speed query that follows it is the
// device list's, not built).
NTSTATUS hPanCnctActivatedOnClientDaemon(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    return prvPanClientSlot(c, HPAN_SLOT_CLIENT_DAEMON, flow, data, a);
}

// The clients get their tick first, since it may lower the client count that is tested next. Both
// results are dropped, so a failure here does not reach the failure slot.
NTSTATUS hPanCnctDeactivationOnClientDaemon(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    prvPanClientSlot(c, HPAN_SLOT_CLIENT_DAEMON, flow, data, a);
    hPanCnctDeactivationAttemptToProceedDeactivation(c, flow, a);
    return STATUS_SUCCESS;
}

// A completed disconnect frame may have been the last one outstanding, so the count is tested
// straight after the client code has handled it.
NTSTATUS hPanCnctDeactivationOnTxMngmntComplete(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    prvPanClientSlot(c, HPAN_SLOT_TX_MGMT_COMPLETE, flow, data, a);
    return hPanCnctDeactivationAttemptToProceedDeactivation(c, flow, a);
}

void hPanCnctInitStateParamsEntry(HPAN_CNCT_STATE_TABLE* t) {
    for (auto& slot : t->slots) slot = hPanCnctDefaultStateHandler;
}

}  // namespace

// Builds the tables in layers whose order matters: defaults everywhere, then the shared slots,
// then each state's own, which may replace shared ones. CONFIG and ACTIVATED replace
// HPAN_SLOT_RESET_COMPLETE in this way. ERROR keeps nothing but defaults.
void hPanCnctInitStateMachine(HPAN_CNCT_CONTEXT* c) {
    hPanCnctSetState(c, HPAN_CNCT_STATE_IDLE);
    // hPanCnctSetState has just moved the old state into previousState, so it is set again to make
    // both IDLE.
    c->previousState = HPAN_CNCT_STATE_IDLE;
    for (auto& t : c->tables) hPanCnctInitStateParamsEntry(&t);
    // Slots every state but ERROR shares.
    for (ULONG s = HPAN_CNCT_STATE_IDLE; s <= HPAN_CNCT_STATE_DEACTIVATION; ++s) {
        HPAN_CNCT_STATE_HANDLER* t = c->tables[s].slots;
        t[HPAN_SLOT_QUERY_DEVICE_LIST] = prvPanClient<HPAN_SLOT_QUERY_DEVICE_LIST>;
        t[HPAN_SLOT_QUERY_EXCLUDE_LIST] = prvPanClient<HPAN_SLOT_QUERY_EXCLUDE_LIST>;
        t[HPAN_SLOT_QOS_ACTIVE] = hPanCnctBwaOnEvQosParamsUpdated;
        t[HPAN_SLOT_RESET_COMPLETE] = hPanCnctDefaultResetComplete;
        t[HPAN_SLOT_RADIO_OFF] = hPanCnctStopNow;
        // IDLE has no PAN to stop, so suspend and halt keep the default there.
        if (s != HPAN_CNCT_STATE_IDLE) {
            t[HPAN_SLOT_SUSPEND] = hPanCnctStopNow;
            t[HPAN_SLOT_HALT] = hPanCnctStopNow;
        }
    }
    HPAN_CNCT_STATE_HANDLER* idle = c->tables[HPAN_CNCT_STATE_IDLE].slots;
    idle[HPAN_SLOT_ATTEMPT_TO_CONNECT] = hPanCnctIdleOnEvAttemptToConnect;
    idle[HPAN_SLOT_BSS_CLEAR_MEDIUM] = hPanCnctIdleOnEvBssClearMedium;
    idle[HPAN_SLOT_BSS_CONNECTION_TERMINATED] = hPanCnctIdleOnBssConnectionTerminated;
    idle[HPAN_SLOT_CONFIG_DONE] = hPanCnctIdleOnNotificationPanConfigDone;

    HPAN_CNCT_STATE_HANDLER* config = c->tables[HPAN_CNCT_STATE_CONFIG].slots;
    config[HPAN_SLOT_MEDIUM_CLEARED] = hPanCnctConfigOnEvMediumCleared;
    config[HPAN_SLOT_IBSS_MEDIUM_CLEAR] = hPanCnctConfigOnEvIbssMediumClearForPan;
    config[HPAN_SLOT_IBSS_MEDIUM_BUSY] = hPanCnctConfigOnEvIbssMediumBusyForPan;
    config[HPAN_SLOT_BEACON_FILL_COMPLETE] = hPanCnctConfigOnEvBeaconFillComplete;
    config[HPAN_SLOT_RESET_COMPLETE] = hPanCnctConfigResetComplete;
    // CONFIG and ACTIVATION are the states with a failure slot: an error in them abandons the
    // attempt. In ACTIVATED a failing handler leaves the PAN running.
    config[HPAN_SLOT_FAILURE] = hPanCnctConfigOnFailure;

    HPAN_CNCT_STATE_HANDLER* activation = c->tables[HPAN_CNCT_STATE_ACTIVATION].slots;
    activation[HPAN_SLOT_ACTIVATION_STATUS] = hPanCnctActivationOnNotificationPanActivationDone;
    activation[HPAN_SLOT_FAILURE] = hPanCnctActivationOnFailure;

    HPAN_CNCT_STATE_HANDLER* on = c->tables[HPAN_CNCT_STATE_ACTIVATED].slots;
    on[HPAN_SLOT_TERMINATE_CONNECTION] = hPanCnctActivatedOnTerminateConnection;
    on[HPAN_SLOT_BEACON_FILL_COMPLETE] = hPanCnctActivatedOnEvBeaconFillComplete;
    on[HPAN_SLOT_RX_BEACON] = hPanCnctActivatedOnBeaconReceived;
    on[HPAN_SLOT_BEACON_TX_STATUS] = hPanCnctActivatedOnTxBeaconStatus;
    on[HPAN_SLOT_CLIENT_ADDED] = prvPanClient<HPAN_SLOT_CLIENT_ADDED>;
    on[HPAN_SLOT_CLIENT_DELETED] = prvPanClient<HPAN_SLOT_CLIENT_DELETED>;
    on[HPAN_SLOT_TX_INDICATION] = prvPanClient<HPAN_SLOT_TX_INDICATION>;
    on[HPAN_SLOT_AUTH_REQ] = prvPanClient<HPAN_SLOT_AUTH_REQ>;
    on[HPAN_SLOT_ASSOC_REQ] = prvPanClient<HPAN_SLOT_ASSOC_REQ>;
    on[HPAN_SLOT_REASSOC_REQ] = prvPanClient<HPAN_SLOT_REASSOC_REQ>;
    on[HPAN_SLOT_ASSOC_RESP_FILL] = prvPanClient<HPAN_SLOT_ASSOC_RESP_FILL>;
    on[HPAN_SLOT_DEAUTH_REQ] = prvPanClient<HPAN_SLOT_DEAUTH_REQ>;
    on[HPAN_SLOT_DISASSOC_REQ] = prvPanClient<HPAN_SLOT_DISASSOC_REQ>;
    on[HPAN_SLOT_TX_MGMT_COMPLETE] = prvPanClient<HPAN_SLOT_TX_MGMT_COMPLETE>;
    on[HPAN_SLOT_TX_DATA_COMPLETE] = prvPanClient<HPAN_SLOT_TX_DATA_COMPLETE>;
    on[HPAN_SLOT_RX_FRAME] = prvPanClient<HPAN_SLOT_RX_FRAME>;
    on[HPAN_SLOT_CLIENT_AUTHENTICATED] = prvPanClient<HPAN_SLOT_CLIENT_AUTHENTICATED>;
    on[HPAN_SLOT_CLIENT_AUTHENTICATED_2] = prvPanClient<HPAN_SLOT_CLIENT_AUTHENTICATED_2>;
    on[HPAN_SLOT_CLIENT_DAEMON] = hPanCnctActivatedOnClientDaemon;
    on[HPAN_SLOT_PROBE_REQUEST] = hPanCnctProbeRequestReceived;
    on[HPAN_SLOT_PM_STATUS_CHANGED] = hPanCnctActivatedOnStaPmStatusChanged;
    on[HPAN_SLOT_DEAUTH_DEVICE] = prvPanClient<HPAN_SLOT_DEAUTH_DEVICE>;
    on[HPAN_SLOT_ADD_TO_EXCLUDE_LIST] = prvPanClient<HPAN_SLOT_ADD_TO_EXCLUDE_LIST>;
    on[HPAN_SLOT_REMOVE_FROM_EXCLUDE_LIST] = prvPanClient<HPAN_SLOT_REMOVE_FROM_EXCLUDE_LIST>;
    on[HPAN_SLOT_CLEAR_EXCLUDE_LIST] = prvPanClient<HPAN_SLOT_CLEAR_EXCLUDE_LIST>;
    on[HPAN_SLOT_MODIFY_BEACON_PROBE_IES] = hPanCnctIfOnOidModifyBeaconProbeIEs;
    on[HPAN_SLOT_RESET_COMPLETE] = hPanCnctActivatedOnResetComplete;

    // Authentication and association requests stay on the default here, so no new client is taken
    // in while the count has to reach 0. TX indications, completions and ticks are still served,
    // as the deactivation depends on them.
    HPAN_CNCT_STATE_HANDLER* off = c->tables[HPAN_CNCT_STATE_DEACTIVATION].slots;
    off[HPAN_SLOT_DEACTIVATION_DONE] = hPanCnctDeactivationOnDeactivationDone;
    off[HPAN_SLOT_TX_INDICATION] = prvPanClient<HPAN_SLOT_TX_INDICATION>;
    off[HPAN_SLOT_CLIENT_DAEMON] = hPanCnctDeactivationOnClientDaemon;
    off[HPAN_SLOT_TX_MGMT_COMPLETE] = hPanCnctDeactivationOnTxMngmntComplete;
}

// ---- Construction ---------------------------------------------------------------------------------
void hPanCnctRemoveService(SERVICE_HEADER* s) {
    if (s == nullptr) return;
    HPAN_CNCT_CONTEXT* c = prvPanCtx(s);
    hPanCnctBwaDestruct(c);
    utilSampleStatisticsDestruct(&c->beaconInterval_us);
    prvhPanCnctFreeBlobs(c);
    hPanCnctClientContextFree(c);
    NdisFreeSpinLock(&c->stateLock);
    OS_MEM_FREE(c, sizeof(HPAN_CNCT_CONTEXT), 0);
}

// Runs on HMAC_EV_INIT, after hPanCnctAddService has created the context. The table pointers are
// copied from the MIB first, because the registry reads and the helpers below depend on them.
NTSTATUS hPanCnctInit(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HPAN_CNCT_CONTEXT* c = prvPanCtx(s);
    c->mib = fpGetMib(s->fp);
    UTIL_ASSERT(c->mib != nullptr);
    if (c->mib == nullptr) return STATUS_UNSUCCESSFUL;
    c->bssTbl = c->mib->bssTbl;
    c->staTbl = c->mib->staTbl;
    c->ordTbl = c->mib->ordTbl;
    c->ordVarLenTbl = c->mib->ordVarLenTbl;
    c->regTbl = c->mib->regTbl;
    c->band = HPAN_BAND_24;
    c->channel = 0;
    // Defaults until a connection attempt copies the real values from the BSS record.
    c->baseShortPreamble = c->shortPreamble = 1;
    c->baseShortSlot = c->shortSlot = 1;
    c->baseGProtection = c->protection = 0;
    c->timeStamp = 0;
    ULONG value = 0;
    if (mibRegTblGet(c->regTbl, HMAC_REG_PAN_DTIM_PERIOD, &value) != STATUS_SUCCESS) UTIL_ASSERT(false);
    c->dtimPeriod = static_cast<USHORT>(value);
    if (mibRegTblGet(c->regTbl, HMAC_REG_RECOMMENDED_BEACON_INTERVAL, &value) != STATUS_SUCCESS) UTIL_ASSERT(false);
    c->beaconInterval = value;
    prvhPanCnctUpdateModulationType(c);
    prvhPanCnctInitSupportedRates(c);
    hPanCnctInitStateMachine(c);
    hPanCnctClientContextInit(c);
    utilSampleStatisticsInit(&c->beaconInterval_us, HPAN_CNCT_BEACON_SAMPLES);
    hPanCnctBwaInit(c);
    hPanCnctEnvInit(c);
    // Done last, so that no start event can reach a handler before the state tables, the client
    // context and the statistics are ready.
    utilRegisterEventTable(s, kPanStartRows, sizeof kPanStartRows / sizeof kPanStartRows[0]);
    return STATUS_SUCCESS;
}

// Creates the context and does only what must precede HMAC_EV_INIT; the rest is left to
// hPanCnctInit. On failure nothing is allocated and *out is not written.
NTSTATUS hPanCnctAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    HPAN_CNCT_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(HPAN_CNCT_CONTEXT), 0, HPAN_CNCT_CONTEXT_TAG);
    if (c == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(c, 0, sizeof *c);
    // Copies at most one byte less than the field holds; the context was zeroed above, so the name
    // is terminated even when it is cut.
    std::strncpy(c->header.name, HPAN_CNCT_SERVICE_NAME, FP_SERVICE_NAME_LEN - 1);
    c->header.destructor = hPanCnctRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = id;
    // Needed before the init event is registered, because hPanCnctInit takes this lock through
    // hPanCnctSetState.
    NdisAllocateSpinLock(&c->stateLock);
    fpRegisterEvent(fp, HMAC_EV_INIT, id, hPanCnctInit);
    // Prepares the timer behind the daemon tick, which is posted as a delayed event after
    // activation and cancelled on the way to IDLE.
    fpInitializeTimerForEvent(fp, HMAC_EV_PAN_ACTIVATED);
    *out = &c->header;
    return STATUS_SUCCESS;
}
