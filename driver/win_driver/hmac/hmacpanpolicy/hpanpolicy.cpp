// The PAN policy manager: the service, its event entries, the eleven state
// functions and the actions they run.
#include "hmac/hmacpanpolicy/hpanpolicy.h"

#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "mmac/mmacsys/mmacsys.h"

// Runs the soft access point's policy as an eleven-state machine. An event enters through a
// handler that takes the service's spin lock and calls the function in s->current, which acts by
// posting further events and by moving on through hPanPolicySetStateEx. Adding the service
// registers the INIT event, INIT registers the two event tables, and the completed NIC set-up
// opens the idle state. Stops that arrive at a bad moment are kept in stopPending, and the reasons
// to leave the air for a while in tdReasons, until a later event settles them. These names are
// indexed by state number, with UNKNOWN last.
const char* const HPAN_POLICY_STATE_NAMES[HPAN_POLICY_NUM_STATES + 1] = {
    "SETUP",      "IDLE",          "IDLE MEDIUM BUSY",       "REQUEST RF",    "ACTIVATION",   "ACTIVATED",
    "TD DISCONNECT", "TD WAIT FOR REACTIVATE", "TD ACTIVATION", "DEACTIVATION", "RF KILL", "UNKNOWN",
};

// No transition runs an action of its own: the state functions do the work.
const HPAN_POLICY_TRANSITION_ACTIONS HPAN_POLICY_TRANSITIONS[HPAN_POLICY_NUM_STATES][HPAN_POLICY_NUM_STATES] = {};

namespace {

constexpr ULONG kPpVarLenOrdinal = 1;
// The value of MIB_ORD_PAN_EXTSTA_STATE while the access point is up. Everywhere else here the
// ordinal is set to 0.
constexpr ULONG kPpExtStaOperational = 1;

// The cast holds only while the header is the first member of HPAN_POLICY_SERVICE.
HPAN_POLICY_SERVICE* prvPp(SERVICE_HEADER* s) { return reinterpret_cast<HPAN_POLICY_SERVICE*>(s); }

// Refuses an event that the current state does not expect, and leaves the state and pending flags
// alone.
NTSTATUS prvHPanPolicyIllegalEvent(HPAN_POLICY_SERVICE*, CURRENT_FLOW*, FP_EVENT*) {
    LOG_TRACE();
    return STATUS_UNSUCCESSFUL;
}

// Copies the payload into flow memory before posting, so callers can hand over a local variable. A
// length of 0 posts a null payload. The caller picks the status for a failed allocation, since
// callers report it differently.
NTSTATUS prvPpPost(CURRENT_FLOW* flow, ULONG event, const void* payload, ULONG length, NTSTATUS onNoMemory) {
    PVOID copy = nullptr;
    if (length != 0) {
        copy = cfAllocate(flow, length);
        if (copy == nullptr) {
            LOG_TRACE();
            return onNoMemory;
        }
        std::memcpy(copy, payload, length);
    }
    const NTSTATUS s = cfCreateAndPostEvent(flow, event, 0, copy, length);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// The value starts at 0, so a read that fails without writing counts as not enabled for the
// callers, which test for 1.
ULONG prvPpSynthetic(HPAN_POLICY_SERVICE* s) {
    ULONG v = 0;
    if (mibRegTblGet(s->mib->regTbl, HMAC_REG_PAN_CREATE_SYNTHETIC_CP, &v) != STATUS_SUCCESS) LOG_TRACE();
    return v;
}

void prvPpAssertNotOperational(HPAN_POLICY_SERVICE* s) {
    UTIL_ASSERT(prvhPanPolicyOrdinal(s, MIB_ORD_PAN_EXTSTA_STATE) == 0);
}

NTSTATUS prvPpSetState(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, ULONG state) {
    return hPanPolicySetStateEx(s, flow, state, __func__);
}

// ---- Rows several states share ----------------------------------------------------------------
NTSTATUS prvhPanPolicyResetCompleteEv(CURRENT_FLOW* flow) {
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// A PHY state change (365): its 12 bytes indicated and kept; radio-on when
// both radio states are on.
NTSTATUS hPanPolicyPhyStateChangeIndicationEv(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e, bool* radioOn) {
    if (e->payload == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The size must match exactly, because the whole payload is copied over the kept structure.
    if (e->length != sizeof s->phyState) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(&s->phyState, e->payload, sizeof s->phyState);
    *radioOn = s->phyState.bHardwarePhyState != 0 && s->phyState.bSoftwarePhyState != 0;
    // The indication is made from the service's own copy, so what the OS hears and what is kept
    // agree.
    if (prvhPanPolicyPostIndication(flow, NDIS_STATUS_DOT11_PHY_STATE_CHANGED, &s->phyState, sizeof s->phyState) !=
        STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// Shared reaction to a radio change. With both radio states on, the policy goes to IDLE and may
// create its BSS entry again from the desired SSID. Otherwise it goes to RF_KILL and tells the OS
// that the link is down. With the hardware state at 1 and the software state at 0 it takes the
// second path.
NTSTATUS hPanPolicyPhyStateChangeIndicationEvEx(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    bool on = false;
    const NTSTATUS r = hPanPolicyPhyStateChangeIndicationEv(s, flow, e, &on);
    if (r != STATUS_SUCCESS) return r;
    if (on) {
        prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE);
        prvhPanPolicySetExtStaOpState(s, 0, HPAN_POLICY_STOP_BY_RESET);
        if (prvPpSynthetic(s) == 1) return prvhPanPolicyCreateBssEntry(s, flow, &s->desiredSsid);
        return STATUS_SUCCESS;
    }
    NTSTATUS st = cfCreateAndPostEvent(flow, HMAC_EV_PAN_RADIO_OFF, 0, nullptr, 0);
    prvPpSetState(s, flow, HPAN_POLICY_STATE_RF_KILL);
    // Must be set before the next call, which sends this field as the reason in the disassociation
    // indication.
    s->disassocReason = HPAN_POLICY_DISASSOC_RADIO_OFF;
    const NTSTATUS ind = prvhPanPolicyPostDiscnctIndicateEv(s, flow);
    // The first failure is the one reported, but the remaining steps still run.
    if (st == STATUS_SUCCESS) st = ind;
    prvhPanPolicySetExtStaOpState(s, 0, HPAN_POLICY_STOP_RADIO_OFF);
    return st;
}

// Answers a scan's request for the medium at once with "clear". It is used in states where the
// access point is off the air, so there is nothing to take down first.
NTSTATUS prvPpClearAtOnce(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyTdDefaultOnEvScanRequestForMedium(s, flow, HMAC_EV_PAN_TD_MEDIUM_CLEAR, e);
}
// The counterpart that answers "busy". It is used while the RF is being requested or an activation
// is under way, when the medium cannot be given up.
NTSTATUS prvPpBusyAtOnce(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyTdDefaultOnEvScanRequestForMedium(s, flow, HMAC_EV_PAN_TD_MEDIUM_BUSY, e);
}
// Tells the station side that it may use the medium.
NTSTATUS prvPpMediumCleared(CURRENT_FLOW* flow) {
    return cfCreateAndPostEvent(flow, HMAC_EV_CLEAR_MEDIUM_INDICATION, 0, nullptr, 0);
}

// Suspend or halt in a working state.
NTSTATUS prvPpSuspend(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, bool resetTd) {
    if (resetTd) hPanPolicyResetTemporalDisconnectContext(s);
    return hPanPolicySuspendEv(s, flow);
}

// What every state but the listed exceptions does with the life-cycle rows;
// true when the event was one of them.
bool prvPpCommon(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e, bool resetTdOnSuspend, NTSTATUS* out) {
    // Eight states call this before their own switch, so these ids never reach the rows below the
    // call. SETUP, IDLE_MEDIUM_BUSY and RF_KILL do not call it, because they treat some of these
    // events differently. A new id added here therefore changes eight states at once.
    switch (e->id) {
        case HMAC_EV_RESET_COMPLETE: *out = prvhPanPolicyResetCompleteEv(flow); return true;
        case HMAC_EV_SUSPEND:
        case HMAC_EV_HALT: *out = prvPpSuspend(s, flow, resetTdOnSuspend); return true;
        case HMAC_EV_PHY_STATE_CHANGE_INDICATION: *out = hPanPolicyPhyStateChangeIndicationEvEx(s, flow, e); return true;
        default: return false;
    }
}

}  // namespace

// ---- Small shared pieces ------------------------------------------------------------------------
ULONG prvhPanPolicyOrdinal(HPAN_POLICY_SERVICE* s, ULONG ordinal) {
    // Returns 0 when the read fails without writing, which callers cannot tell from a stored 0.
    ULONG v = 0;
    if (mibOrdTblGet(s->mib->ordTbl, ordinal, &v) != STATUS_SUCCESS) LOG_TRACE();
    return v;
}

void prvhPanPolicySetOrdinal(HPAN_POLICY_SERVICE* s, ULONG ordinal, ULONG value) {
    if (mibOrdTblSet(s->mib->ordTbl, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}

// The status says why the access point is down, so it is written only with state 0 and ignored
// otherwise. It goes first, so whoever sees the state turn to 0 finds the reason already in place.
void prvhPanPolicySetExtStaOpState(HPAN_POLICY_SERVICE* s, ULONG state, ULONG status) {
    if (state == 0) prvhPanPolicySetOrdinal(s, MIB_ORD_PAN_CONNECTION_STATUS, status);
    prvhPanPolicySetOrdinal(s, MIB_ORD_PAN_EXTSTA_STATE, state);
}

// Wraps an indication in a fixed-size request and posts HMAC_EV_INDICATE, which table B routes to
// hPanPolicyIndicate. The parameters must fit the request's parameter field. They may be null when
// the length is 0, as for the connection start.
NTSTATUS prvhPanPolicyPostIndication(CURRENT_FLOW* flow, ULONG code, const void* parameters, ULONG length) {
    auto* r = static_cast<HPAN_POLICY_INDICATION_REQUEST*>(cfAllocate(flow, sizeof(HPAN_POLICY_INDICATION_REQUEST)));
    if (r == nullptr || length > sizeof r->parameter) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Clears the unused part of the parameter field, since the whole request is posted whatever
    // the length. A link state fills 4 bytes and the rest stays zero.
    std::memset(r, 0, sizeof *r);
    r->code = code;
    if (length != 0) std::memcpy(r->parameter, parameters, length);
    const NTSTATUS s = cfCreateAndPostEvent(flow, HMAC_EV_INDICATE, 0, r, sizeof *r);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// ---- Actions ------------------------------------------------------------------------------------
namespace {
NTSTATUS prvPpCoex(CURRENT_FLOW* flow, ULONG code, UCHAR kind) {
    // The layout is the one hPanPolicySetInformation reads: a code, a length, then the data. The
    // length of 2 means that only the first two data bytes are passed on, the kind and a zero.
    HPAN_POLICY_SET_INFO info{code, 2, {kind, 0, 0, 0}};
    return prvPpPost(flow, HMAC_EV_SET_INFORMATION, &info, sizeof info, STATUS_WLAN_NO_MEMORY);
}
}  // namespace

// The state changes before the request is posted, so the answer, RF active or RF busy, is met by
// hPanPolicyStateRequestRf.
NTSTATUS hPanPolicyRequestRf(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    prvPpSetState(s, flow, HPAN_POLICY_STATE_REQUEST_RF);
    return prvPpCoex(flow, HPAN_POLICY_COEX_REQUEST_RF, HPAN_POLICY_COEX_REQ_PAN);
}

NTSTATUS hPanPolicyReleaseRf(HPAN_POLICY_SERVICE*, CURRENT_FLOW* flow) {
    return prvPpCoex(flow, HPAN_POLICY_COEX_RELEASE_RF, HPAN_POLICY_COEX_REL_PAN);
}

// Picks a BSS entry, updates it and posts the selected key to start the connection, stopping at
// the first failure. The old disassociation reason is cleared only once the request is out.
NTSTATUS prvhPanPolicyConnectRequestEv(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    NTSTATUS r = prvhPanPolicyBssEntrySelection(s);
    if (r != STATUS_SUCCESS) return r;
    r = prvhPanPolicyBssUpdateEntry(s, flow);
    if (r != STATUS_SUCCESS) return r;
    // Without the key's memory the request cannot go out: the connect fails.
    r = prvPpPost(flow, HMAC_EV_PAN_ATTEMPT_TO_CONNECT, &s->selectedKey, sizeof s->selectedKey,
                  STATUS_INSUFFICIENT_RESOURCES);
    if (r != STATUS_SUCCESS) return r;
    s->disassocReason = 0;
    return STATUS_SUCCESS;
}

// Posts the notice that the reset is completed for one bit and step on this port. It is used to
// answer a disconnect, whether the access point has stopped already or will stop later.
NTSTATUS hPanPolicyNotifyResetRequest(HPAN_POLICY_SERVICE*, CURRENT_FLOW* flow, ULONG bit, ULONG step) {
    const HPAN_POLICY_RESET_NOTICE n{bit, step, HPAN_POLICY_PORT};
    return prvPpPost(flow, HMAC_EV_DOT11_RESET_COMPLETED, &n, sizeof n, STATUS_WLAN_BAD_PARAMETER);
}

// Asks for the running access point to be taken down. The two flags travel in the request:
// temporal is 0 for a real stop, as hPanPolicyDisconnectRequestEv passes it.
NTSTATUS hPanPolicyPostTerminateConnection(HPAN_POLICY_SERVICE*, CURRENT_FLOW* flow, ULONG temporal, ULONG radioBusy) {
    const HPAN_TERMINATE_REQUEST t{temporal, radioBusy};
    return prvPpPost(flow, HMAC_EV_PAN_TERMINATE_CONNECTION, &t, sizeof t, STATUS_UNSUCCESSFUL);
}

// Reports the link down first and the disassociation second, and skips the second when the first
// fails. The reason comes from s->disassocReason, so callers set that field beforehand.
NTSTATUS prvhPanPolicyPostDiscnctIndicateEv(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    const ULONG link = HPAN_POLICY_LINK_DISCONNECTED;
    NTSTATUS r = prvhPanPolicyPostIndication(flow, NDIS_STATUS_LINK_STATE, &link, sizeof link);
    if (r != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    r = prvhPanPolicyPostIndication(flow, NDIS_STATUS_DOT11_DISASSOCIATION, &s->disassocReason, sizeof s->disassocReason);
    return r == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS prvhPanPolicyPostCnctStartIndEv(HPAN_POLICY_SERVICE*, CURRENT_FLOW* flow) {
    return prvhPanPolicyPostIndication(flow, NDIS_STATUS_DOT11_CONNECTION_START, nullptr, 0);
}

// A failure of 1 also gives the RF back, since no access point will use it. The completion is
// indicated even when that release fails, and the release's error is then the one returned.
NTSTATUS prvhPanPolicyPostCnctCompleteIndEv(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, ULONG failure) {
    NTSTATUS r = STATUS_SUCCESS;
    if (failure == 1) r = hPanPolicyReleaseRf(s, flow);
    const NTSTATUS i = prvhPanPolicyPostIndication(flow, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, &failure, sizeof failure);
    return r != STATUS_SUCCESS ? r : i;
}

// Stops the access point from whatever point it has reached. With an active BSS entry it posts a
// terminate request, and the OS is told later, when the deactivation completes. Without one
// nothing is running, so the disconnect and the reset notice go out right away.
NTSTATUS hPanPolicyDisconnectRequestEv(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, ULONG radioBusy) {
    MIB_LOCK_SET set{};
    set.bssTbl = s->mib->bssTbl;
    // The write lock on the BSS table is held from the test for an active entry until the branch
    // is done, so the entry cannot change in between. Every path after this line must reach the
    // release below.
    if (imibAquireTblLock(s->mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID active = nullptr;
    NTSTATUS r;
    if (mibBssTblGetPanActive(s->mib->bssTbl, &active) == STATUS_SUCCESS && active != nullptr) {
        r = hPanPolicyPostTerminateConnection(s, flow, 0, radioBusy);
        if (r != STATUS_SUCCESS) {
            r = STATUS_UNSUCCESSFUL;
        } else {
            // The key and reason change only after the request was posted, so a failed post leaves
            // both as they were.
            std::memset(&s->selectedKey, 0, sizeof s->selectedKey);
            s->disassocReason = HPAN_POLICY_DISASSOC_REQUESTED;
        }
    } else {
        r = prvhPanPolicyPostDiscnctIndicateEv(s, flow);
        const NTSTATUS n = hPanPolicyNotifyResetRequest(s, flow, HPAN_POLICY_RESET_SERVICE_BIT, HPAN_POLICY_RESET_STEP);
        if (r == STATUS_SUCCESS) r = n;
    }
    imibReleaseTblLock(s->mib, &set, MIB_ACCESS_WRITE, __func__);
    return r;
}

// The service is marked operational and ACTIVATED before the reasons are checked, because requests
// recorded during activation may send it straight off the air again.
NTSTATUS hPanPolicyOnEvActivationSuccess(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    prvhPanPolicySetOrdinal(s, MIB_ORD_PAN_EXTSTA_STATE, kPpExtStaOperational);
    prvPpSetState(s, flow, HPAN_POLICY_STATE_ACTIVATED);
    const ULONG success = 0;
    NTSTATUS r = prvhPanPolicyPostIndication(flow, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, &success, sizeof success);
    if (hPanPolicyTdReasonsExist(s)) r = hPanPolicyAttemptToTemporalyDisconnect(s, flow);
    return r;
}

// Finishes a stop: marks the access point down, drops the active entry, then tells the OS, answers
// the reset and the waiting medium requests, and gives back the RF. The disassociation reason must
// be set before the call.
NTSTATUS hPanPolicyOnEvDeactivationComplete(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    prvhPanPolicySetExtStaOpState(s, 0, HPAN_POLICY_STOP_BY_OS);
    prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE);
    MIB_LOCK_SET set{};
    set.bssTbl = s->mib->bssTbl;
    if (imibAquireTblLock(s->mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    mibBssTblUnSetPanActive(s->mib->bssTbl);
    // Released before the indications and events are posted, which do not need the table.
    imibReleaseTblLock(s->mib, &set, MIB_ACCESS_WRITE, __func__);
    NTSTATUS r = prvhPanPolicyPostDiscnctIndicateEv(s, flow);
    const NTSTATUS n = hPanPolicyNotifyResetRequest(s, flow, HPAN_POLICY_RESET_SERVICE_BIT, HPAN_POLICY_RESET_STEP);
    const NTSTATUS t = hPanPolicyPostTemporalDisconnectResponses(s, flow, HPAN_POLICY_TD_GRANTED);
    const NTSTATUS f = hPanPolicyReleaseRf(s, flow);
    // All four steps have already run here, and the loop only picks the status. If the indication
    // succeeds while the reset notice and the RF release both fail, the notice's error is
    // returned.
    const NTSTATUS rest[] = {n, t, f};
    for (NTSTATUS x : rest)
        if (r == STATUS_SUCCESS) r = x;
    return r;
}

// Goes straight to the end of a stop without waiting for PAN_DEACTIVATION_DONE. The reason is set
// first because the completion indicates it to the OS.
NTSTATUS hPanPolicySuspendEv(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE);
    s->disassocReason = HPAN_POLICY_DISASSOC_SUSPEND;
    return hPanPolicyOnEvDeactivationComplete(s, flow);
}

// Leaves SETUP once the NIC is ready, and is run again from RF_KILL on a resume. When the lower
// MAC does not run the access point it returns success without changing the state.
NTSTATUS prvhPanPolicyNICSetUpCompleteEv(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    if (utilIsPanEnabled(s->header.fp) == 0) return STATUS_SUCCESS;
    prvhPanPolicyInitBandChannelDefaults(s);
    // Holds the room in panAddress going into the query. A failed query is only logged, and the
    // set-up goes on.
    USHORT length = sizeof s->panAddress;
    if (hmacAlPtQueryOrdinal(s->header.fp, MIB_VORD_PAN_ADDRESS, kPpVarLenOrdinal, s->panAddress, &length) !=
        STATUS_SUCCESS)
        LOG_TRACE();
    NTSTATUS r = STATUS_SUCCESS;
    if (prvPpSynthetic(s) == 1) r = prvhPanPolicyCreateSyntheticCpEntry(s, flow);
    // If the synthetic entry cannot be created the state stays as it was, but the two ordinals
    // below are still written.
    if (r == STATUS_SUCCESS) prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE);
    prvhPanPolicySetOrdinal(s, MIB_ORD_PAN_CONNECTION_STATUS, HPAN_POLICY_STOP_BY_RESET);
    prvhPanPolicySetOrdinal(s, MIB_ORD_PAN_EXTSTA_STATE, 0);
    return r;
}

// ---- States -------------------------------------------------------------------------------------
namespace {

// Declared ahead because the set-up state calls it, while its body needs the event tables that
// follow the state functions.
NTSTATUS prvhPanPolicyInit(HPAN_POLICY_SERVICE* s, CURRENT_FLOW*);

// The state before the access point can be used. INIT registers the remaining events, and the
// completed NIC set-up or a resume leads to IDLE. Connect and disconnect requests are refused.
NTSTATUS hPanPolicyStateSetup(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    switch (e->id) {
        case HMAC_EV_INIT: return prvhPanPolicyInit(s, flow);
        case HMAC_EV_NIC_SETUP_COMPLETE: return prvhPanPolicyNICSetUpCompleteEv(s, flow);
        case HMAC_EV_RESUME:
            // A soft access point the lower MAC does not run stays in set-up.
            if (utilIsPanEnabled(s->header.fp) == 0) return STATUS_SUCCESS;
            prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE);
            prvhPanPolicySetExtStaOpState(s, 0, HPAN_POLICY_STOP_BY_OS);
            return STATUS_SUCCESS;
        case HMAC_EV_RESET_COMPLETE: return prvhPanPolicyResetCompleteEv(flow);
        case HMAC_EV_PHY_STATE_CHANGE_INDICATION: {
            bool on = false;
            // The new radio state is kept and indicated, but the on flag is dropped: a radio
            // change alone does not end the set-up.
            return hPanPolicyPhyStateChangeIndicationEv(s, flow, e, &on);
        }
        // Nothing is on the air yet, so a scan or a station connection gets the medium without
        // delay.
        case HMAC_EV_SCAN_COEX_REQUEST_RF: return prvPpClearAtOnce(s, flow, e);
        case HMAC_EV_BSS_CLEAR_MEDIUM: return prvPpMediumCleared(flow);
        case HMAC_EV_PAN_ACTIVATION_DONE:
        case HMAC_EV_PAN_ACTIVATION_FAILED:
        case HMAC_EV_PAN_DEACTIVATION_DONE:
        case HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST:
        case HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST: return prvHPanPolicyIllegalEvent(s, flow, e);
        default: return STATUS_SUCCESS;
    }
}

// Waits for a connect request, which starts by asking for the RF. A disconnect request succeeds
// with nothing to do.
NTSTATUS hPanPolicyStateIdle(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS r = STATUS_SUCCESS;
    if (prvPpCommon(s, flow, e, false, &r)) return r;
    switch (e->id) {
        case HMAC_EV_INIT:
        case HMAC_EV_PAN_ACTIVATION_DONE:
        case HMAC_EV_PAN_ACTIVATION_FAILED:
        case HMAC_EV_PAN_DEACTIVATION_DONE: return prvHPanPolicyIllegalEvent(s, flow, e);
        case HMAC_EV_BSS_CLEAR_MEDIUM:
            // An event that is not relevant to this port is accepted without an answer and without
            // leaving IDLE.
            if (hPanPolicyTdIsClearMediumReasonRelevant(s, e) == 0) return STATUS_SUCCESS;
            // The station port holds the medium until its connection ends.
            hPanPolicyAddTemporalDisconnectReason(s, HPAN_POLICY_TD_REASON_CONNECT);
            prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE_MEDIUM_BUSY);
            return prvPpMediumCleared(flow);
        case HMAC_EV_SCAN_COEX_REQUEST_RF: return prvPpClearAtOnce(s, flow, e);
        case HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST: return hPanPolicyRequestRf(s, flow);
        case HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST: return STATUS_SUCCESS;
        default: return STATUS_SUCCESS;
    }
}

// Idle while the station port holds the medium. The access point may not start here, so a connect
// request is only remembered. The end of the station's connection attempt, good or bad, removes
// the reason and lets the policy try to leave.
NTSTATUS hPanPolicyStateIdleMediumBusy(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    switch (e->id) {
        case HMAC_EV_RESET_COMPLETE: {
            const NTSTATUS r = prvhPanPolicyResetCompleteEv(flow);
            // A reset also forgets why the medium was busy. Without this the policy would return
            // to IDLE with an old reason still set.
            hPanPolicyResetTemporalDisconnectContext(s);
            prvPpAssertNotOperational(s);
            prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE);
            return r;
        }
        case HMAC_EV_SUSPEND:
        case HMAC_EV_HALT: return prvPpSuspend(s, flow, true);
        case HMAC_EV_PHY_STATE_CHANGE_INDICATION: return hPanPolicyPhyStateChangeIndicationEvEx(s, flow, e);
        case HMAC_EV_CONNECTION_TERMINATED:
        case HMAC_EV_ASSOCIATION_SUCCESS:
        case HMAC_EV_ASSOCIATION_FAILURE:
            hPanPolicyRemoveTemporalDisconnectReason(s, HPAN_POLICY_TD_REASON_CONNECT);
            return hPanPolicyAttemptToLeaveIdleBusy(s, flow);
        // Kept instead of started: asking for the RF now would compete with the station port for
        // the medium.
        case HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST: s->connectPending = 1; return STATUS_SUCCESS;
        case HMAC_EV_SCAN_COEX_REQUEST_RF: return prvPpClearAtOnce(s, flow, e);
        case HMAC_EV_BSS_CLEAR_MEDIUM: return prvPpMediumCleared(flow);
        case HMAC_EV_PAN_ACTIVATION_DONE:
        case HMAC_EV_PAN_ACTIVATION_FAILED:
        case HMAC_EV_PAN_DEACTIVATION_DONE:
        case HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST: return prvHPanPolicyIllegalEvent(s, flow, e);
        default: return STATUS_SUCCESS;
    }
}

// Waits for the answer to hPanPolicyRequestRf. An active RF starts the connection, and a busy RF
// ends the attempt with a failed completion. A disconnect request cannot recall the RF request, so
// it is noted and acted on when the answer comes.
NTSTATUS hPanPolicyStateRequestRf(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS r = STATUS_SUCCESS;
    if (prvPpCommon(s, flow, e, false, &r)) return r;
    switch (e->id) {
        case HMAC_EV_INIT:
        case HMAC_EV_NIC_SETUP_COMPLETE:
        case HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST: return prvHPanPolicyIllegalEvent(s, flow, e);
        case HMAC_EV_PAN_COEX_RF_ACTIVE:
            // The OS withdrew the connect while the RF request was under way. The flag is cleared
            // before the stop, so it cannot end a later attempt.
            if (s->stopPending != 0) {
                prvPpAssertNotOperational(s);
                s->stopPending = 0;
                prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE);
                return hPanPolicyDisconnectRequestEv(s, flow, 1);
            }
            r = prvhPanPolicyConnectRequestEv(s, flow);
            if (r == STATUS_SUCCESS) {
                // ACTIVATION is entered before the start is indicated, and the OS hears of a start
                // only when the connect request was posted.
                prvPpSetState(s, flow, HPAN_POLICY_STATE_ACTIVATION);
                return prvhPanPolicyPostCnctStartIndEv(s, flow);
            }
            // The connect could not be posted, so the attempt is undone: back to IDLE, the
            // disconnect handled, and the RF just gained given back. The disconnect's status is
            // returned and the release's is not.
            prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE);
            r = hPanPolicyDisconnectRequestEv(s, flow, 1);
            hPanPolicyReleaseRf(s, flow);
            return r;
        case HMAC_EV_PAN_COEX_RF_BUSY:
            prvPpAssertNotOperational(s);
            s->stopPending = 0;
            prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE);
            // The 1 reports the failure to the OS and also releases the RF request.
            return prvhPanPolicyPostCnctCompleteIndEv(s, flow, 1);
        case HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST:
            s->stopPending = 1;
            // The OS gets its reset answer now, while the stop itself waits for the RF answer.
            return hPanPolicyNotifyResetRequest(s, flow, HPAN_POLICY_RESET_SERVICE_BIT, HPAN_POLICY_RESET_STEP);
        case HMAC_EV_SCAN_COEX_REQUEST_RF: return prvPpBusyAtOnce(s, flow, e);
        case HMAC_EV_BSS_CLEAR_MEDIUM: return hPanPolicyTdOnEvConnectionClearMedium(s, flow, e);
        default: return STATUS_SUCCESS;
    }
}

// Waits for the lower MAC to report the activation done or failed. A stop asked for in the
// meantime is held in stopPending, because a start under way is allowed to finish before it is
// taken down.
NTSTATUS hPanPolicyStateActivation(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS r = STATUS_SUCCESS;
    if (prvPpCommon(s, flow, e, false, &r)) return r;
    switch (e->id) {
        case HMAC_EV_INIT:
        case HMAC_EV_NIC_SETUP_COMPLETE:
        case HMAC_EV_PAN_DEACTIVATION_DONE:
        case HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST: return prvHPanPolicyIllegalEvent(s, flow, e);
        case HMAC_EV_PAN_ACTIVATION_DONE:
            // The access point came up although a stop is waiting, so it goes down without ever
            // being reported as connected.
            if (s->stopPending != 0) {
                s->stopPending = 0;
                prvPpSetState(s, flow, HPAN_POLICY_STATE_DEACTIVATION);
                return hPanPolicyDisconnectRequestEv(s, flow, 1);
            }
            return hPanPolicyOnEvActivationSuccess(s, flow);
        case HMAC_EV_PAN_ACTIVATION_FAILED:
            prvPpAssertNotOperational(s);
            // A failed start already gives the OS what the stop asked for, so the flag is dropped.
            s->stopPending = 0;
            prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE);
            return prvhPanPolicyPostCnctCompleteIndEv(s, flow, 1);
        case HMAC_EV_PAN_COEX_RF_BUSY: s->stopPending = 0; return STATUS_SUCCESS;
        case HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST: s->stopPending = 1; return STATUS_SUCCESS;
        case HMAC_EV_SCAN_COEX_REQUEST_RF: return prvPpBusyAtOnce(s, flow, e);
        // Only recorded here. hPanPolicyOnEvActivationSuccess looks at the recorded reasons as
        // soon as the access point is up.
        case HMAC_EV_BSS_CLEAR_MEDIUM: return hPanPolicyTdOnEvConnectionClearMedium(s, flow, e);
        case HMAC_EV_ACTIVE_ENTRY_CHANGED: return hPanPolicyActiveBssEntryChangedEv(s, flow);
        default: return STATUS_SUCCESS;
    }
}

// The access point is on the air. A disconnect request or a busy RF takes it down for good through
// DEACTIVATION, while a scan or a station connection that needs the medium leads to a temporal
// disconnect, after which it can come back.
NTSTATUS hPanPolicyStateActivated(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS r = STATUS_SUCCESS;
    if (prvPpCommon(s, flow, e, false, &r)) return r;
    switch (e->id) {
        case HMAC_EV_INIT:
        case HMAC_EV_NIC_SETUP_COMPLETE:
        case HMAC_EV_PAN_ACTIVATION_DONE:
        case HMAC_EV_PAN_ACTIVATION_FAILED:
        case HMAC_EV_PAN_DEACTIVATION_DONE:
        case HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST: return prvHPanPolicyIllegalEvent(s, flow, e);
        case HMAC_EV_PAN_COEX_RF_BUSY:
            s->stopPending = 0;
            prvPpSetState(s, flow, HPAN_POLICY_STATE_DEACTIVATION);
            // The 1 tells the terminate request that the RF was lost. The OS's own disconnect
            // below passes 0.
            return hPanPolicyDisconnectRequestEv(s, flow, 1);
        case HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST:
            prvPpSetState(s, flow, HPAN_POLICY_STATE_DEACTIVATION);
            return hPanPolicyDisconnectRequestEv(s, flow, 0);
        case HMAC_EV_SCAN_COEX_REQUEST_RF:
            // The request is recorded first, because the attempt that follows acts on the recorded
            // reasons.
            hPanPolicyTdOnEvScanRequestForMedium(s, flow, e);
            return hPanPolicyAttemptToTemporalyDisconnect(s, flow);
        case HMAC_EV_BSS_CLEAR_MEDIUM:
            r = hPanPolicyTdOnEvConnectionClearMedium(s, flow, e);
            // If the request could not be recorded, the access point stays on the air.
            if (r != STATUS_SUCCESS) return r;
            return hPanPolicyAttemptToTemporalyDisconnect(s, flow);
        case HMAC_EV_ACTIVE_ENTRY_CHANGED: return hPanPolicyActiveBssEntryChangedEv(s, flow);
        default: return STATUS_SUCCESS;
    }
}

// The access point is going down for a while and PAN_DEACTIVATION_DONE is awaited. Reasons may
// come and go in the meantime, but they are judged only when the deactivation is done. A
// disconnect or a busy RF turns the pause into a real stop.
NTSTATUS hPanPolicyStateTdDeactivation(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS r = STATUS_SUCCESS;
    if (prvPpCommon(s, flow, e, true, &r)) return r;
    switch (e->id) {
        case HMAC_EV_INIT:
        case HMAC_EV_NIC_SETUP_COMPLETE:
        case HMAC_EV_PAN_ACTIVATION_DONE:
        case HMAC_EV_PAN_ACTIVATION_FAILED:
        case HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST: return prvHPanPolicyIllegalEvent(s, flow, e);
        // Only the reason is removed. Coming back now would start an activation while the
        // deactivation still runs.
        case HMAC_EV_SCAN_COMPLETE: hPanPolicyRemoveTemporalDisconnectScanReasons(s, e); return STATUS_SUCCESS;
        case HMAC_EV_CONNECTION_TERMINATED:
        case HMAC_EV_ASSOCIATION_SUCCESS:
        case HMAC_EV_ASSOCIATION_FAILURE:
            hPanPolicyRemoveTemporalDisconnectReason(s, HPAN_POLICY_TD_REASON_CONNECT);
            return STATUS_SUCCESS;
        case HMAC_EV_PAN_COEX_RF_BUSY: s->stopPending = 1; return STATUS_SUCCESS;
        case HMAC_EV_PAN_DEACTIVATION_DONE:
            if (s->stopPending != 0) {
                s->stopPending = 0;
                r = hPanPolicyOnEvDeactivationComplete(s, flow);
                // Cleared after the completion, which still posts the answers to the waiting
                // medium requests.
                hPanPolicyResetTemporalDisconnectContext(s);
                hPanPolicyReleaseRf(s, flow);
                return r;
            }
            // The medium is free from here on, so those who asked for it are answered before
            // anything can bring the access point back.
            hPanPolicyPostTemporalDisconnectResponses(s, flow, HPAN_POLICY_TD_GRANTED);
            prvPpSetState(s, flow, HPAN_POLICY_STATE_TD_WAIT_FOR_REACTIVATE);
            // Tried at once because the last reason may have gone during the deactivation, and
            // then no later event would trigger the return.
            return hPanPolicyAttemptToReactivate(s, flow);
        case HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST:
            r = hPanPolicyNotifyResetRequest(s, flow, HPAN_POLICY_RESET_SERVICE_BIT, HPAN_POLICY_RESET_STEP);
            // Keeps the deactivation already running and makes its completion a final one. The OS
            // has its reset answer by then.
            s->stopPending = 1;
            return r;
        case HMAC_EV_SCAN_COEX_REQUEST_RF: return hPanPolicyTdOnEvScanRequestForMedium(s, flow, e);
        case HMAC_EV_BSS_CLEAR_MEDIUM: return hPanPolicyTdOnEvConnectionClearMedium(s, flow, e);
        default: return STATUS_SUCCESS;
    }
}

// The access point is off the air and waits for the reasons to go. Each scan or station event that
// removes a reason also tries to reactivate.
NTSTATUS hPanPolicyStateTdWaitForReactivate(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS r = STATUS_SUCCESS;
    if (prvPpCommon(s, flow, e, true, &r)) return r;
    switch (e->id) {
        case HMAC_EV_SCAN_COMPLETE:
            hPanPolicyRemoveTemporalDisconnectScanReasons(s, e);
            return hPanPolicyAttemptToReactivate(s, flow);
        case HMAC_EV_CONNECTION_TERMINATED:
        case HMAC_EV_ASSOCIATION_SUCCESS:
        case HMAC_EV_ASSOCIATION_FAILURE:
            hPanPolicyRemoveTemporalDisconnectReason(s, HPAN_POLICY_TD_REASON_CONNECT);
            return hPanPolicyAttemptToReactivate(s, flow);
        case HMAC_EV_PAN_COEX_RF_BUSY:
        case HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST:
            // Already off the air, so there is nothing to terminate and no deactivation event to
            // wait for: the stop is completed on the spot.
            r = hPanPolicyOnEvDeactivationComplete(s, flow);
            hPanPolicyResetTemporalDisconnectContext(s);
            hPanPolicyReleaseRf(s, flow);
            return r;
        case HMAC_EV_PAN_ACTIVATION_DONE:
        case HMAC_EV_PAN_ACTIVATION_FAILED:
        case HMAC_EV_PAN_DEACTIVATION_DONE:
        case HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST: return prvHPanPolicyIllegalEvent(s, flow, e);
        case HMAC_EV_SCAN_COEX_REQUEST_RF: return prvPpClearAtOnce(s, flow, e);
        case HMAC_EV_BSS_CLEAR_MEDIUM:
            // The access point is off the air: the station side has the medium
            // at once, and its connection keeps the access point down.
            r = hPanPolicyTdOnEvConnectionClearMedium(s, flow, e);
            // The go-ahead is sent only when the request was taken, is relevant to this port and
            // has left its reason set. tdReasons has one bit for each reason number, so reason 2
            // is tested as 1 << 2 = 4.
            if (r == STATUS_SUCCESS && hPanPolicyTdIsClearMediumReasonRelevant(s, e) != 0 &&
                (s->tdReasons & (1u << HPAN_POLICY_TD_REASON_CONNECT)) != 0)
                r = prvPpMediumCleared(flow);
            return r;
        default: return STATUS_SUCCESS;
    }
}

// The access point is coming back after a temporal disconnect. Success restores the link towards
// the OS, while a failure ends in IDLE with a disconnect, since the OS had not asked for this
// stop. Stops are held until one of the two arrives.
NTSTATUS hPanPolicyStateTdActivation(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS r = STATUS_SUCCESS;
    if (prvPpCommon(s, flow, e, false, &r)) return r;
    switch (e->id) {
        case HMAC_EV_INIT:
        case HMAC_EV_NIC_SETUP_COMPLETE:
        case HMAC_EV_CONNECTION_TERMINATED:
        case HMAC_EV_ASSOCIATION_SUCCESS:
        case HMAC_EV_ASSOCIATION_FAILURE:
        case HMAC_EV_PAN_DEACTIVATION_DONE:
        case HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST: return prvHPanPolicyIllegalEvent(s, flow, e);
        case HMAC_EV_PAN_COEX_RF_BUSY:
        case HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST: s->stopPending = 1; return STATUS_SUCCESS;
        case HMAC_EV_PAN_ACTIVATION_DONE:
            // The return was overtaken by a stop, so the access point is taken down again without
            // telling the OS that the link is back.
            if (s->stopPending != 0) {
                s->stopPending = 0;
                prvPpSetState(s, flow, HPAN_POLICY_STATE_DEACTIVATION);
                return hPanPolicyDisconnectRequestEv(s, flow, 0);
            }
            prvPpSetState(s, flow, HPAN_POLICY_STATE_ACTIVATED);
            // With a non-zero state only the state ordinal is written, so the status given here
            // has no effect.
            prvhPanPolicySetExtStaOpState(s, kPpExtStaOperational, HPAN_POLICY_STOP_BY_OS);
            r = prvhPanPolicyPostIndication(flow, HPAN_POLICY_IND_REACTIVATED, nullptr, 0);
            {
                // The deactivation told the OS the link went down; the
                // reactivated-notice reaches no OS, so the link comes back here.
                const ULONG link = HPAN_POLICY_LINK_CONNECTED;
                if (prvhPanPolicyPostIndication(flow, NDIS_STATUS_LINK_STATE, &link, sizeof link) != STATUS_SUCCESS)
                    r = STATUS_UNSUCCESSFUL;
            }
            // Clients still counted from before the pause are announced again, because their count
            // is no longer 0 and the next added client would not raise the event.
            if (prvhPanPolicyOrdinal(s, MIB_ORD_PAN_CLIENT_COUNT) != 0)
                cfCreateAndPostEvent(flow, HMAC_EV_PAN_CLIENT_ASSOCIATION, 0, nullptr, 0);
            // Medium requests recorded during the activation are acted on now, which can take the
            // access point off the air again at once.
            if (hPanPolicyTdReasonsExist(s)) r = hPanPolicyAttemptToTemporalyDisconnect(s, flow);
            return r;
        case HMAC_EV_PAN_ACTIVATION_FAILED:
            prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE);
            prvhPanPolicySetExtStaOpState(s, 0, HPAN_POLICY_STOP_FAILURE);
            s->stopPending = 0;
            r = prvhPanPolicyPostDiscnctIndicateEv(s, flow);
            hPanPolicyReleaseRf(s, flow);
            return r;
        case HMAC_EV_SCAN_COEX_REQUEST_RF: return prvPpBusyAtOnce(s, flow, e);
        case HMAC_EV_BSS_CLEAR_MEDIUM: return hPanPolicyTdOnEvConnectionClearMedium(s, flow, e);
        case HMAC_EV_ACTIVE_ENTRY_CHANGED: return hPanPolicyActiveBssEntryChangedEv(s, flow);
        default: return STATUS_SUCCESS;
    }
}

// A final stop is under way and PAN_DEACTIVATION_DONE completes it. A further disconnect request
// only gets its reset answer, since the stop is already running.
NTSTATUS hPanPolicyStateDeactivation(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS r = STATUS_SUCCESS;
    if (prvPpCommon(s, flow, e, false, &r)) return r;
    switch (e->id) {
        case HMAC_EV_INIT:
        case HMAC_EV_NIC_SETUP_COMPLETE:
        case HMAC_EV_PAN_ACTIVATION_DONE:
        case HMAC_EV_PAN_ACTIVATION_FAILED:
        case HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST: return prvHPanPolicyIllegalEvent(s, flow, e);
        case HMAC_EV_PAN_DEACTIVATION_DONE: return hPanPolicyOnEvDeactivationComplete(s, flow);
        case HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST:
            return hPanPolicyNotifyResetRequest(s, flow, HPAN_POLICY_RESET_SERVICE_BIT, HPAN_POLICY_RESET_STEP);
        // The access point is going off the air for good: a request is kept
        // and granted when the deactivation completes (a temporal deactivation
        // now would bring back an access point the OS stopped).
        case HMAC_EV_SCAN_COEX_REQUEST_RF: return hPanPolicyTdOnEvScanRequestForMedium(s, flow, e);
        case HMAC_EV_BSS_CLEAR_MEDIUM: return hPanPolicyTdOnEvConnectionClearMedium(s, flow, e);
        default: return STATUS_SUCCESS;
    }
}

// The radio is off and the access point stays down. Only a resume or a radio change that turns
// both radio states on leads out, and connect and disconnect requests are refused.
NTSTATUS hPanPolicyStateRfKill(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    switch (e->id) {
        case HMAC_EV_RESUME: return prvhPanPolicyNICSetUpCompleteEv(s, flow);
        case HMAC_EV_PHY_STATE_CHANGE_INDICATION: {
            bool on = false;
            const NTSTATUS r = hPanPolicyPhyStateChangeIndicationEv(s, flow, e, &on);
            // A change that leaves either radio state off is still kept and indicated, but the
            // policy remains here.
            if (r != STATUS_SUCCESS || !on) return r;
            prvPpSetState(s, flow, HPAN_POLICY_STATE_IDLE);
            if (prvPpSynthetic(s) == 1) return prvhPanPolicyCreateBssEntry(s, flow, &s->desiredSsid);
            return STATUS_SUCCESS;
        }
        // With the radio off the access point cannot hold the medium, so both kinds of request are
        // granted directly.
        case HMAC_EV_SCAN_COEX_REQUEST_RF: return prvPpClearAtOnce(s, flow, e);
        case HMAC_EV_BSS_CLEAR_MEDIUM: return prvPpMediumCleared(flow);
        case HMAC_EV_INIT:
        case HMAC_EV_NIC_SETUP_COMPLETE:
        case HMAC_EV_PAN_ACTIVATION_DONE:
        case HMAC_EV_PAN_ACTIVATION_FAILED:
        case HMAC_EV_PAN_DEACTIVATION_DONE:
        case HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST:
        case HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST: return prvHPanPolicyIllegalEvent(s, flow, e);
        default: return STATUS_SUCCESS;
    }
}

// Indexed by state number, so the order must match the HPAN_POLICY_STATE constants and the names
// at the top. A swapped pair would run one state's rules under another's name.
const HPAN_POLICY_STATE_HANDLER HPAN_POLICY_STATE_TABLE[HPAN_POLICY_NUM_STATES] = {
    hPanPolicyStateSetup,          hPanPolicyStateIdle,
    hPanPolicyStateIdleMediumBusy, hPanPolicyStateRequestRf,
    hPanPolicyStateActivation,     hPanPolicyStateActivated,
    hPanPolicyStateTdDeactivation, hPanPolicyStateTdWaitForReactivate,
    hPanPolicyStateTdActivation,   hPanPolicyStateDeactivation,
    hPanPolicyStateRfKill,
};

// ---- Registration ---------------------------------------------------------------------------------
const FP_EVENT_TABLE_ROW kPpTableA[] = {
    {HMAC_EV_INIT, hPanPolicyHandleEvent},
    {HMAC_EV_NIC_SETUP_COMPLETE, hPanPolicyHandleEvent},
    {HMAC_EV_RESET_COMPLETE, hPanPolicyHandleEvent},
    {HMAC_EV_SUSPEND, hPanPolicyHandleEvent},
    {HMAC_EV_HALT, hPanPolicyHandleEvent},
    {HMAC_EV_PAN_DEACTIVATION_DONE, hPanPolicyHandleEvent},
    {HMAC_EV_PAN_ACTIVATION_DONE, hPanPolicyHandleEvent},
    {HMAC_EV_PAN_ACTIVATION_FAILED, hPanPolicyHandleEvent},
    {HMAC_EV_SCAN_COEX_REQUEST_RF, hPanPolicyHandleEvent},
    {HMAC_EV_SCAN_COMPLETE, hPanPolicyHandleEvent},
    {HMAC_EV_BSS_CLEAR_MEDIUM, hPanPolicyHandleEvent},
    {HMAC_EV_CONNECTION_TERMINATED, hPanPolicyHandleEvent},
    {HMAC_EV_ASSOCIATION_SUCCESS, hPanPolicyHandleEvent},
    {HMAC_EV_ASSOCIATION_FAILURE, hPanPolicyHandleEvent},
    {HMAC_EV_PHY_STATE_CHANGE_INDICATION, hPanPolicyHandleEvent},
    {HMAC_EV_PAN_COEX_RF_ACTIVE, hPanPolicyHandleEvent},
    {HMAC_EV_PAN_COEX_RF_BUSY, hPanPolicyHandleEvent},
    {HMAC_EV_RESUME, hPanPolicyHandleEvent},
    {HMAC_EV_PLOV_PAN_POLICY_VIEW, prvhPanPolicyPlov},
};

// Most rows go directly to their handlers, without the state machine. Connect and disconnect do
// depend on the state, but carry an OID request block whose byte counts must be set, hence their
// own entry function. The INDICATE and SET_INFORMATION rows receive what
// prvhPanPolicyPostIndication and prvPpCoex post.
const FP_EVENT_TABLE_ROW kPpTableB[] = {
    {HMAC_EV_PAN_OID_DOT11_DESIRED_SSID_LIST, hPanPolicyDot11DesiredSsIdEv},
    {HMAC_EV_PAN_OID_DOT11_DESIRED_BSS_TYPE, hPanPolicyDot11DesiredBssTypeEv},
    {HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST, hPanPolicyHandleDot11StateDependentEv},
    {HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST, hPanPolicyHandleDot11StateDependentEv},
    {HMAC_EV_PAN_OID_DOT11_CURRENT_OPERATION_MODE, hPanPolicyDot11CurrOpModeEv},
    {HMAC_EV_PAN_OID_DOT11_EXCLUDE_UNENCRYPTED, hPanPolicyDot11ExcludeUnencryptedEv},
    {HMAC_EV_PAN_OID_DOT11_PRIVACY_EXEMPTION_LIST, hPanPolicyDot11PrivacyExempListEv},
    {HMAC_EV_PAN_OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, hPanPolicyDot11EnableAuthAlgoEv},
    {HMAC_EV_PAN_OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, hPanPolicyDot11EnableUnicastCipherAlgoEv},
    {HMAC_EV_PAN_OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, hPanPolicyDot11EnableMulticastCipherAlgoEv},
    {HMAC_EV_PAN_OID_DOT11_SCAN_REQUEST, hPanPolicyDot11ScanRequestEv},
    {HMAC_EV_PAN_OID_DOT11_FLUSH_BSS_LIST, hPanPolicyDot11FlushBssListEv},
    {HMAC_EV_INDICATE, hPanPolicyIndicate},
    {HMAC_EV_OID_ZELVO_ADD_CP_NETWORK, hPanPolicyAddCPNetwork},
    {HMAC_EV_PRIVATE_ADD_CP_NETWORK, hPanPolicyPrivateAddCPNetwork},
    {HMAC_EV_PRIVATE_ADD_CP_NETWORK_COMPLETE, hPanPolicyPrivateAddCPNetworkComplete},
    {HMAC_EV_OID_ZELVO_DEL_CP_NETWORK, hPanPolicyDelCPNetwork},
    {HMAC_EV_OID_ZELVO_PAN_INTERFACE, hPanPolicyEvOidInterfaceType},
    {HMAC_EV_SET_INFORMATION, hPanPolicySetInformation},
    {HMAC_EV_BEACON_FILL_COMPLETE, hPanPolicyEvBeaconFillComplete},
    {HMAC_EV_OID_ZELVO_PAN_SET_BAND_CHANNEL, hPanPolicyEvOidSetBandChannel},
    {HMAC_EV_BAND_MODULATION_CHANGED, hPanPolicyEvBandModulationChanged},
};
// Adding or removing a row stops the build until this number is changed too.
static_assert(sizeof kPpTableB / sizeof kPpTableB[0] == 22);

// The PAN port's OIDs and the maker's (table B) to the service.
void prvhPanPolicyRegisterOidEvents(HPAN_POLICY_SERVICE* s) {
    // The row count is taken from the array, so a new row needs no change here.
    utilRegisterEventTable(&s->header, kPpTableB, sizeof kPpTableB / sizeof kPpTableB[0]);
}

// Sets the defaults and registers both event tables. Until it has run, the service has only the
// events registered by hPanPolicyAddService.
NTSTATUS prvhPanPolicyInit(HPAN_POLICY_SERVICE* s, CURRENT_FLOW*) {
    std::memset(&s->selectedKey, 0, sizeof s->selectedKey);
    std::memset(&s->cpNetworkKey, 0, sizeof s->cpNetworkKey);
    // prvhPanPolicyInitDefaults
    s->authType = 0;
    s->unicastCipher = 0;
    s->originType = HPAN_POLICY_ORIGIN_DOT11;
    s->desiredSsidFlags = HPAN_POLICY_SSID_NONE;
    // Temporal disconnect is on unless the registry value says otherwise, because a failed read
    // that leaves td alone keeps the 1.
    ULONG td = 1;
    if (mibRegTblGet(s->mib->regTbl, HMAC_REG_PAN_TEMPORAL_DISCONNECT_ENABLED, &td) != STATUS_SUCCESS) LOG_TRACE();
    s->tdEnabled = td;
    utilRegisterEventTable(&s->header, kPpTableA, sizeof kPpTableA / sizeof kPpTableA[0]);
    prvhPanPolicyRegisterOidEvents(s);
    return STATUS_SUCCESS;
}

// Asserts on a null argument and also returns false, so the caller can still refuse the event when
// the assertion does not stop execution.
bool prvPpArgs(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s != nullptr && flow != nullptr && e != nullptr) return true;
    UTIL_ASSERT(false);
    return false;
}

}  // namespace

// ---- Service group ------------------------------------------------------------------------------
NTSTATUS hPanPolicySetStateEx(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, ULONG state, const char*) {
    // A state number out of range would index past the handler table. It is asserted and then
    // ignored, with the current state kept and success returned.
    UTIL_ASSERT(state < HPAN_POLICY_NUM_STATES);
    if (state >= HPAN_POLICY_NUM_STATES) return STATUS_SUCCESS;
    const ULONG old = s->state;
    s->state = state;
    // The number and the function must change together: events run through s->current, while the
    // dump and the transition lookup use s->state.
    s->current = HPAN_POLICY_STATE_TABLE[state];
    // The first call comes with HPAN_POLICY_NO_STATE as the old state, which has no row in the
    // transition table.
    if (old < HPAN_POLICY_NUM_STATES) {
        const HPAN_POLICY_TRANSITION_ACTIONS& t = HPAN_POLICY_TRANSITIONS[old][state];
        for (ULONG i = 0; i < t.count; ++i) t.actions[i](s, flow);
    }
    return STATUS_SUCCESS;
}

// Runs the current state's function under the service lock, so one event is finished before the
// next sees the state. NDIS spin locks are not recursive and raise the IRQL to DISPATCH_LEVEL, so
// state functions must neither take this lock again nor wait. They post events instead.
NTSTATUS hPanPolicyHandleEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvPpArgs(service, flow, e)) return STATUS_WLAN_BAD_PARAMETER;
    HPAN_POLICY_SERVICE* s = prvPp(service);
    NdisAcquireSpinLock(&s->lock);
    // A state change inside this call affects the next event, as the function already running
    // continues to its end.
    const NTSTATUS r = s->current(s, flow, e);
    NdisReleaseSpinLock(&s->lock);
    return r;
}

NTSTATUS hPanPolicyHandleDot11StateDependentEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    // The payload must hold a whole request block, because the block's pointers are used after the
    // state function returns.
    if (service == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_PARAMETER;
    HPAN_POLICY_SERVICE* s = prvPp(service);
    NdisAcquireSpinLock(&s->lock);
    const NTSTATUS r = s->current(s, flow, e);
    NdisReleaseSpinLock(&s->lock);
    // These requests return no data, so the counts are zeroed whatever the state function
    // answered. They are written after the lock is released. Each pointer may be null, and
    // bytesWritten is touched only for a method request.
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    if (b->bytesDone != nullptr) *b->bytesDone = 0;
    if (b->bytesWritten != nullptr && adlIsMethod(b->requestType)) *b->bytesWritten = 0;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = 0;
    return r;
}

// Unpacks a posted request and hands it to the lower layer. The payload is a 4-byte code, a 4-byte
// length and the data from offset 8. Malformed requests and failed calls are logged, and success
// is returned, so the poster does not learn the outcome.
NTSTATUS hPanPolicySetInformation(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* e) {
    if (service == nullptr || e == nullptr || e->payload == nullptr || e->length < 2 * sizeof(ULONG)) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    const auto* p = static_cast<UCHAR*>(e->payload);
    ULONG code = 0, length = 0;
    std::memcpy(&code, p, sizeof code);
    std::memcpy(&length, p + sizeof code, sizeof length);
    // The subtraction cannot wrap, because at least 8 bytes were required above. A 12-byte payload
    // allows up to 4 bytes of data. Adding 8 to the length instead could overflow for a huge
    // value.
    if (length > e->length - 2 * sizeof(ULONG)) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    ULONG read = 0, needed = 0;
    if (hmacAlPtSetInformation(service->fp, code, const_cast<UCHAR*>(p) + 2 * sizeof(ULONG), length, &read, &needed) !=
        STATUS_SUCCESS)
        LOG_TRACE();
    return STATUS_SUCCESS;
}

// Called by the dump collector with the service as its user pointer. It writes the state number as
// two bytes at a fixed offset, without taking the lock, and writes nothing when the buffer ends
// before them.
NTSTATUS prvhPanPolicyDataCollectorCb(PVOID user, PVOID buffer, ULONG room, USHORT*, ULONG) {
    auto* s = static_cast<HPAN_POLICY_SERVICE*>(user);
    if (s == nullptr || buffer == nullptr || room < HPAN_POLICY_DUMP_STATE_AT + sizeof(USHORT)) return STATUS_SUCCESS;
    const USHORT state = static_cast<USHORT>(s->state);
    std::memcpy(static_cast<UCHAR*>(buffer) + HPAN_POLICY_DUMP_STATE_AT, &state, sizeof state);
    return STATUS_SUCCESS;
}

// Creates the service in SETUP and registers the two events it needs before INIT. The caller gets
// the header, and hPanPolicyRemoveService, set as the destructor, frees the whole block.
NTSTATUS hPanPolicyAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HPAN_POLICY_SERVICE* s = nullptr;
    OS_MEM_ALLOC(&s, sizeof(HPAN_POLICY_SERVICE), 0, HPAN_POLICY_TAG);
    if (s == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(s, 0, sizeof *s);
    // Zero is a possible state number, so the cleared block must be given the no-state value
    // before the first transition.
    s->state = HPAN_POLICY_NO_STATE;
    s->header.serviceIndex = id;
    s->header.fp = fp;
    // At most one byte less than the field is copied, and the block was zeroed, so the name always
    // ends in a null.
    std::strncpy(s->header.name, HPAN_POLICY_SERVICE_NAME, FP_SERVICE_NAME_LEN - 1);
    s->header.destructor = hPanPolicyRemoveService;
    s->mib = fpGetMib(fp);
    *out = &s->header;
    NdisAllocateSpinLock(&s->lock);
    // There is no flow yet. A null one is acceptable because the old state is not a real one, so
    // no transition action runs with it.
    hPanPolicySetStateEx(s, nullptr, HPAN_POLICY_STATE_SETUP, __func__);
    if (fp->dumpCollector != nullptr)
        fp->dumpCollector->slots[HPAN_POLICY_DUMP_SLOT] = {prvhPanPolicyDataCollectorCb, s};
    // Registered last, so that the lock, the state function and the MIB pointer are in place
    // before an event can reach the service.
    fpRegisterEvent(fp, HMAC_EV_INIT, id, hPanPolicyHandleEvent);
    fpRegisterEvent(fp, HMAC_EV_OID_ZELVO_ZPAN_GET_80211ATTRIBUTES, id, hPolicyPanGet80211Attr);
    return STATUS_SUCCESS;
}

void hPanPolicyRemoveService(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    HPAN_POLICY_SERVICE* s = prvPp(service);
    // The dump slot goes first, since its callback holds a pointer to this service and would
    // otherwise read freed memory.
    if (s->header.fp != nullptr) mdcReleaseSlot(s->header.fp->dumpCollector, HPAN_POLICY_DUMP_SLOT, s);
    NdisFreeSpinLock(&s->lock);
    // The lock is part of this block, so it has to be freed before the memory is.
    OS_MEM_FREE(s, sizeof(HPAN_POLICY_SERVICE), 0);
}
