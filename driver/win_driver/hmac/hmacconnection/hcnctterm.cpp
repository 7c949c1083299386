// The connection manager's end of a connection: requested terminations (held
// while the connection is between stable states), link loss, suspend, radio
// off, the deauthentication frame and its watchdog, the start-up disconnect
// indication, the frame-body fills of the connection, HT action frames and
// the connection OIDs.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnctprv.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmactx/hmactx.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctrecords.h"

namespace {

// Each event number goes to utilIndicateWev with its own value; both events carry the same
// HCNCT_WEV_LINK_LOST record.
constexpr ULONG kWevDeauth = 9, kWevDeauthValue = 4;
constexpr ULONG kWevDisassoc = 7, kWevDisassocValue = 1;
constexpr ULONG kNullDataFlags = 32;
constexpr USHORT kDefaultReasonCode = 1;
// Differs from both band numbers below and goes with channel 0, so a terminating medium clear
// names no single band.
constexpr ULONG kTerminateBand = 2;
constexpr ULONG kBand24 = 0, kBand5 = 1;
constexpr ULONG kValueBytes = sizeof(ULONG);

// An urgent reason does three things: it cancels the connect timeout, replaces a termination
// already held, and reports the link down at once. With other reasons the terminate handler arms
// the connect timeout instead of reporting the link down.
bool prvUrgent(ULONG reason) { return reason == 7 || reason == 9 || reason == 14 || reason == 29 || reason == 33; }

// Link-loss reasons by the peer's reason code.
ULONG prvLinkLostReason(ULONG type) {
    // The type is either the reason code from the AP's frame or one of the local link-dead values.
    // A deauthentication with code 7 becomes reason 21; code 3 has no case and becomes
    // CNCT_REASON_LINK_LOST.
    switch (type) {
    case 6: return 20;
    case 7: return 21;
    case 13: return 23;
    case 14: return 19;
    case 15: return 24;
    case 23: return 25;
    default: return CNCT_REASON_LINK_LOST;
    }
}

// The length is a minimum, so a longer payload passes. The result points into the event's payload,
// which is why the handlers copy the record before storing or posting it.
const CNCT_TERMINATION_RECORD* prvRecord(const FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(CNCT_TERMINATION_RECORD)) return nullptr;
    return static_cast<const CNCT_TERMINATION_RECORD*>(e->payload);
}

// Both halves are needed: an authenticated station whose link is still being set up is not
// associated.
bool prvAssociated(const HCNCT_CONTEXT* c) {
    return c->authState == HCNCT_AUTH_AUTHENTICATED && c->linkState == HCNCT_LINK_ASSOCIATED;
}

// Takes and releases the BSS table's lock itself. Only a failed lock is reported; having no active
// entry is not treated as a failure.
NTSTATUS prvClearActive(HCNCT_CONTEXT* c) {
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    mibBssTblUnSetActive(c->bssTable);
    hcnctUnlock(c, &set, __func__);
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Records and the connection-terminated event -------------------------------------------------
NTSTATUS hcnctPostConnectionTerminated(HCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    // Copy and reset happen under one hold of the lock, so a record stored by another thread
    // cannot be wiped unseen between them. The post itself runs after the spin lock is released.
    NdisAcquireSpinLock(&c->lock);
    const CNCT_TERMINATION_RECORD r = c->pendingTermination;
    hcnctResetPending(c);
    NdisReleaseSpinLock(&c->lock);
    return hcnctPost(flow, HMAC_EV_CONNECTION_TERMINATED, &r, sizeof r);
}

NTSTATUS hcnctPostPendingTermination(HCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    NdisAcquireSpinLock(&c->lock);
    const CNCT_TERMINATION_RECORD r = c->pendingTermination;
    // Only the flag is cleared. The record stays in place, and the terminate handler stores the
    // copy carried by the event over it.
    c->terminationPending = 0;
    NdisReleaseSpinLock(&c->lock);
    return hcnctPost(flow, HMAC_EV_TERMINATE_CONNECTION, &r, sizeof r);
}

// Tells NDIS and the other services that the link is gone, once per connection: the media status
// ordinal is the memory of what was last reported, 0 for connected and 1 for disconnected.
NTSTATUS hcnctPrvLinkDown(HCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    ULONG status = 1;
    if (mibOrdTblGet(c->ordTable, MIB_ORD_MEDIA_CONNECT_STATUS, &status) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Already reported as down: a second caller in the same teardown gets success and no further
    // indication or event goes out.
    if (status != 0) return STATUS_SUCCESS;
    // The ordinal changes before the indication, so a media status query made in answer to it
    // already reads disconnected.
    if (hcnctSetOrd(c, MIB_ORD_MEDIA_CONNECT_STATUS, 1) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    hcnctIndicate(c, NDIS_STATUS_MEDIA_DISCONNECT);
    return cfCreateAndPostEvent(flow, HMAC_EV_LINK_DOWN, 0, nullptr, 0);
}

NTSTATUS hcnctPrvDeauthFrame(HCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    // The suspend path marks itself through linkState alone, so that state must be set before this
    // call; any other state takes the path with the watchdog below.
    if (c->linkState == HCNCT_LINK_SUSPEND_DEAUTH) {
        // Sent in a flow of its own, before the suspend completes.
        MGMT_FRAME_REQUEST r{};
        r.frameControl = HMFM_DEAUTH;
        std::memcpy(r.destination, c->currentKey.bssid, sizeof r.destination);
        return fpStartFlowWithEvent(c->header.fp, HMAC_EV_MGMT_FRAME_CREATE, 0, &r, sizeof r);
    }
    // No body is passed, so the reason code is settled later, when the fill handler runs
    // prvReasonFill.
    const NTSTATUS s = hcnctSendFrame(c, flow, HMFM_DEAUTH, nullptr, 0);
    if (s != STATUS_SUCCESS) return s;
    // The watchdog is armed only once the frame has been accepted. On a send failure the caller
    // gets the status and no timer is left running.
    return hcnctPostTimer(flow, HMAC_EV_DEAUTH_FRAME_WATCHDOG, HCNCT_DEAUTH_WATCHDOG_MS);
}

// Runs when the timer armed in hcnctPrvDeauthFrame expires and asks for a transmit flush, so that
// a stuck deauthentication frame does not stay queued. It needs no data and changes neither state.
NTSTATUS hcnctHandleEvDeauthFrameWatchdog(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_TX_FLUSH, nullptr, 0, &read, &needed);
}

// ---- Prepare and terminate ---------------------------------------------------------------------
NTSTATUS hcnctHandleEvPrepareToTerminateConnection(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    // Gate in front of the terminate handler: a request is passed on at once in a stable state and
    // otherwise parked in pendingTermination, from where hcnctPostPendingTermination can send it
    // on later.
    const CNCT_TERMINATION_RECORD* r = prvRecord(e);
    if (s == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    if (r == nullptr) {
        // Nothing to terminate with: the other services' handlers still run.
        UTIL_ASSERT(false);
        return STATUS_SUCCESS;
    }
    HCNCT_CONTEXT* c = hcnctCtx(s);
    const CNCT_TERMINATION_RECORD record = *r;
    // An urgent termination reports the link down itself, so a connect timeout left from an
    // earlier, milder one has no more use.
    if (prvUrgent(record.reason)) cfCancelDelayedEvent(flow, HMAC_EV_CNCT_CONNECT_TIMEOUT);
    NdisAcquireSpinLock(&c->lock);
    // The stability test and the flag belong under the same hold of the lock; otherwise the state
    // could settle between the test and the parking of the record.
    if (hcnctIsStableStateForTermination(c)) {
        // An earlier held request is dropped here, since the one being posted ends the connection
        // anyway.
        c->terminationPending = 0;
        NdisReleaseSpinLock(&c->lock);
        return hcnctPost(flow, HMAC_EV_TERMINATE_CONNECTION, &record, sizeof record);
    }
    // The first request is kept unless a later one is urgent. Held 13 followed by 7 leaves 7; held
    // 7 followed by 13 leaves 7; held 7 followed by 9 leaves 9, as one urgent reason also replaces
    // another.
    if (!c->terminationPending) {
        c->pendingTermination = record;
        c->terminationPending = 1;
    } else if (prvUrgent(record.reason)) {
        c->pendingTermination = record;
    }
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS hcnctHandleEvTerminateConnection(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    const CNCT_TERMINATION_RECORD* r = prvRecord(e);
    if (s == nullptr || flow == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    // A suspended connection has been dealt with by the suspend handler, so the request is
    // answered with success and the stored record is left as it is.
    if (hcnctSuspended(c)) return STATUS_SUCCESS;
    const CNCT_TERMINATION_RECORD record = *r;
    NdisAcquireSpinLock(&c->lock);
    // Stored because the terminated event may go out several events later, after the medium is
    // cleared and the lower MAC is done, and hcnctPostConnectionTerminated reads the record from
    // here.
    c->pendingTermination = record;
    NdisReleaseSpinLock(&c->lock);
    // Nothing to tear down when idle, but the terminated event is still posted so that whoever
    // waits for it can go on.
    if (c->authState == HCNCT_AUTH_IDLE) {
        if (record.reason == CNCT_REASON_KEEP_STATE)
            hcnctPostTimer(flow, HMAC_EV_CNCT_CONNECT_TIMEOUT, HCNCT_CONNECT_TIMEOUT_MS);
        else
            hcnctPrvLinkDown(c, flow);
        return hcnctPostConnectionTerminated(c, flow);
    }
    // This reason leaves the states and the active entry untouched: only the timer is armed and
    // the terminated event posted.
    if (record.reason == CNCT_REASON_KEEP_STATE) {
        hcnctPostTimer(flow, HMAC_EV_CNCT_CONNECT_TIMEOUT, HCNCT_CONNECT_TIMEOUT_MS);
        return hcnctPostConnectionTerminated(c, flow);
    }
    // The active mark goes first, so handlers that run on the link-down event no longer find an
    // active entry.
    if (prvClearActive(c) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Only the urgent reasons make the disconnect visible now. For the rest the media status stays
    // as it was and the connect timeout starts running.
    if (prvUrgent(record.reason)) {
        if (hcnctPrvLinkDown(c, flow) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    } else {
        hcnctPostTimer(flow, HMAC_EV_CNCT_CONNECT_TIMEOUT, HCNCT_CONNECT_TIMEOUT_MS);
    }
    switch (c->authState) {
    // Still waiting for the medium: the attempt ends locally, with no medium clear, no frame and
    // no request to the lower MAC.
    case HCNCT_AUTH_WAIT_MEDIUM:
        hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
        return hcnctPostConnectionTerminated(c, flow);
    // Join or add-link is under way in the lower MAC, so it is asked to terminate directly,
    // without a medium clear or a deauthentication frame. The terminated event is not posted here;
    // hcnctPrvTerminationComplete does that.
    case HCNCT_AUTH_WAIT_JOIN:
    case HCNCT_AUTH_WAIT_ADD_LINK:
        hcnctSetStates(c, HCNCT_AUTH_TERMINATING, HCNCT_LINK_TERMINATING);
        return hcnctRequest(c, OID_ZWLAN_TERMINATION_REQ, nullptr, 0);
    default:
        // A further terminate event during a termination does not start the sequence again: it
        // closes it by going idle and reporting.
        if (c->authState == HCNCT_AUTH_TERMINATING && c->linkState == HCNCT_LINK_TERMINATING) {
            hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
            return hcnctPostConnectionTerminated(c, flow);
        }
        // Without these cancels a late response timeout of the old exchange could fire into the
        // termination or the next attempt.
        cfCancelDelayedEvent(flow, HMAC_EV_CNCT_AUTH_RESP_TIMEOUT);
        cfCancelDelayedEvent(flow, HMAC_EV_CNCT_ASSOC_RESP_TIMEOUT);
        // Chooses the branch in hcnctPrvMediumClearedTerminate: 0 means the AP still gets a
        // deauthentication frame, while hcnctPrvLinkDead sets 1 and no frame is sent.
        c->clearForLinkLoss = 0;
        hcnctSetStates(c, HCNCT_AUTH_LINK_LOST, HCNCT_LINK_CLEARING);
        return hcnctPostClearMedium(flow, CLEAR_MEDIUM_TERMINATE, kTerminateBand, 0);
    }
}

// Second half of a teardown, for use once the medium asked for with CLEAR_MEDIUM_TERMINATE is
// free. The flag clearForLinkLoss tells which of the two starters, the terminate handler or the
// link-loss path, is being continued.
NTSTATUS hcnctPrvMediumClearedTerminate(HCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    // The link-loss path has not yet unset the active entry, unlike the terminate handler, so that
    // is done here.
    if (c->clearForLinkLoss) {
        MIB_LOCK_SET set;
        if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        MIB_BSS_KEY active{};
        // The key must be read before the entry is unset, or there would be nothing left to
        // report.
        const bool has = mibBssTblGetActiveKey(c->bssTable, &active) == STATUS_SUCCESS;
        mibBssTblUnSetActive(c->bssTable);
        hcnctUnlock(c, &set, __func__);
        NdisAcquireSpinLock(&c->lock);
        // Without an active entry the key keeps the zeros written by hcnctPrvLinkDead.
        if (has) c->pendingTermination.key = active;
        NdisReleaseSpinLock(&c->lock);
        hcnctSetStates(c, HCNCT_AUTH_TERMINATING, HCNCT_LINK_TERMINATING);
        hcnctPostTimer(flow, HMAC_EV_CNCT_CONNECT_TIMEOUT, HCNCT_CONNECT_TIMEOUT_MS);
        return hcnctRequest(c, OID_ZWLAN_TERMINATION_REQ, nullptr, 0);
    }
    // The states move before the frame is requested: hcnctPrvDeauthFrame picks its path by
    // linkState, and the terminating state gives the send with the watchdog.
    hcnctSetStates(c, HCNCT_AUTH_TERMINATING, HCNCT_LINK_TERMINATING);
    if (hcnctPrvDeauthFrame(c, flow) != STATUS_SUCCESS) {
        // No frame can go: the lower MAC is told at once.
        return hcnctRequest(c, OID_ZWLAN_TERMINATION_REQ, nullptr, 0);
    }
    // Success means only that the frame was accepted; the termination request to the lower MAC has
    // not been made yet.
    return STATUS_SUCCESS;
}

NTSTATUS hcnctPrvTerminationComplete(HCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    // Idle is set before the event goes out, so its handlers see a connection manager that can
    // start again.
    hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
    // Six zero bytes take the place of the stored peer address, so the ended connection's address
    // cannot be read back.
    const UCHAR zero[6] = {};
    mibOrdVarLenTblSetLocked(c->mib, MIB_VORD_CNCT_MAC_ADDRESS, sizeof zero, zero);
    return hcnctPostConnectionTerminated(c, flow);
}

// ---- Link loss ---------------------------------------------------------------------------------
namespace {

// Common path for a link that ended without a request from this side: the AP's deauthentication or
// disassociation, missed beacons, or a changed HT channel mode. It records the cause and then
// frees the medium before the teardown goes on.
NTSTATUS hcnctPrvLinkDead(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG type, ULONG flags) {
    // A teardown already in progress or finished by suspend is not started a second time, for
    // example when the AP's frame and the missed-beacon event come close together.
    if (hcnctSuspended(c) || c->authState == HCNCT_AUTH_TERMINATING) return STATUS_SUCCESS;
    if (c->authState == HCNCT_AUTH_IDLE && c->linkState == HCNCT_LINK_IDLE) {
        // Idle with a termination still held would mean that a parked request was lost on the way.
        UTIL_ASSERT(c->terminationPending == 0);
        return STATUS_SUCCESS;
    }
    NdisAcquireSpinLock(&c->lock);
    if (!hcnctIsStableStateForTermination(c)) {
        // Between stable states the exchange's own timers end the attempt.
        NdisReleaseSpinLock(&c->lock);
        return STATUS_SUCCESS;
    }
    // The old key is wiped because the real one is read only later, when
    // hcnctPrvMediumClearedTerminate looks up the active entry.
    std::memset(&c->pendingTermination.key, 0, sizeof c->pendingTermination.key);
    c->pendingTermination.reason = prvLinkLostReason(type);
    NdisReleaseSpinLock(&c->lock);
    // The first ordinal keeps the bare cause; the second adds the source flag, so it also tells
    // whether a deauthentication, a disassociation or a local decision ended the link.
    hcnctSetOrd(c, MIB_ORD_LINK_DEAD_REASON, type);
    hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, type | flags);
    if (c->linkState == HCNCT_LINK_ASSOCIATED || c->activeEntryHeld) {
        // Must be set before the medium clear is posted, as the continuation reads it to skip the
        // frame and unset the active entry.
        c->clearForLinkLoss = 1;
        hcnctSetStates(c, HCNCT_AUTH_LINK_LOST, HCNCT_LINK_CLEARING);
        return hcnctPostClearMedium(flow, CLEAR_MEDIUM_TERMINATE, kTerminateBand, 0);
    }
    hcnctSetStates(c, HCNCT_AUTH_TERMINATING, HCNCT_LINK_TERMINATING);
    return STATUS_SUCCESS;
}

}  // namespace

// Serves both deauthentication and disassociation frames; they differ only in the wireless event
// and in the source flag handed to hcnctPrvLinkDead.
NTSTATUS hcnctHandleEvRxDisassocReq(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(MGMT_FRAME_RX_RECORD))
        return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    // Checked before the frame is looked at, so during a termination even a malformed frame is
    // answered with success.
    if (hcnctSuspended(c) || c->authState == HCNCT_AUTH_TERMINATING) return STATUS_SUCCESS;
    const auto* r = static_cast<const MGMT_FRAME_RX_RECORD*>(e->payload);
    // The body has to hold at least the two-byte reason code that both frame kinds begin with.
    if (r->frame == nullptr || r->body == nullptr || r->bodyLength < sizeof(USHORT)) return STATUS_UNSUCCESSFUL;
    UTIL_MGMT_HEADER h;
    // Copied into a local header rather than read through a cast, so the frame need not be
    // aligned.
    std::memcpy(&h, r->frame, sizeof h);
    // Only the AP of the connection ends it: transmitter and BSSID are its address.
    if (!utilMgmtFromAp(&h, c->currentKey.bssid)) return STATUS_SUCCESS;
    USHORT reason = 0;
    std::memcpy(&reason, r->body, sizeof reason);
    HCNCT_WEV_LINK_LOST w{};
    std::memcpy(w.bssid, h.address3, sizeof w.bssid);
    w.reason = reason;
    // The mask leaves the subtype bits, so other bits of the frame control field do not disturb
    // the comparison.
    const UCHAR subtype = static_cast<UCHAR>(h.frameControl & HMFM_SUBTYPE_MASK);
    ULONG flags = 0;
    if (subtype == HMFM_DEAUTH) {
        utilIndicateWev(c->header.fp, flow, c->ordTable, &w, sizeof w, kWevDeauth, kWevDeauthValue);
        flags = HCNCT_SOURCE_DEAUTH;
    } else if (subtype == HMFM_DISASSOC) {
        utilIndicateWev(c->header.fp, flow, c->ordTable, &w, sizeof w, kWevDisassoc, kWevDisassocValue);
        flags = HCNCT_SOURCE_DISASSOC;
    } else {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    // The AP's reason code becomes the link-dead type, which prvLinkLostReason then turns into the
    // termination reason.
    return hcnctPrvLinkDead(c, flow, reason, flags);
}

NTSTATUS hcnctHandleEvDiscnctMissedBcons(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // No frame from the AP is involved, so a fixed type and the local source flag take the place
    // of its reason code.
    return hcnctPrvLinkDead(hcnctCtx(s), flow, HCNCT_LINK_DEAD_MISSED_BEACONS, HCNCT_SOURCE_LOCAL);
}

NTSTATUS hcnctHandleEvHtChannelModeChanged(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    return hcnctPrvLinkDead(hcnctCtx(s), flow, HCNCT_LINK_DEAD_HT_CHANNEL_MODE, HCNCT_SOURCE_LOCAL);
}

// ---- Suspend, radio off, start-up disconnect -----------------------------------------------------
NTSTATUS hcnctHandleEvSuspendLink(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    // Suspends in one of three ways: keep the link and send a null-data frame when the event is
    // armed, send a deauthentication when the exchange with the AP has gone far enough, or
    // otherwise mark the connection suspended at once.
    if (s == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (hcnctSuspended(c)) return STATUS_SUCCESS;
    if (c->connectionMode != HCNCT_MODE_INFRASTRUCTURE && c->connectionMode != HCNCT_MODE_PIBSS) return STATUS_SUCCESS;
    if (hmacAlIsNicSetupComplete(c->header.fp) == 0) return STATUS_SUCCESS;
    ULONG armed = 0;
    // A missing or short payload leaves 0, which means the link is torn down rather than kept.
    if (e != nullptr && e->payload != nullptr && e->length >= sizeof armed) std::memcpy(&armed, e->payload, sizeof armed);
    // The link is to survive the suspend: no media disconnect, no terminated event, and the active
    // entry stays. Only the states change, which makes the other handlers stand back.
    if (armed != 0) {
        HTX_NULL_DATA_REQUEST n{};
        std::memcpy(n.destination, c->currentKey.bssid, sizeof n.destination);
        n.flags = kNullDataFlags;
        hcnctPost(flow, HMAC_EV_SEND_NULL_DATA_PAKET, &n, sizeof n);
        hcnctSetStates(c, HCNCT_AUTH_SUSPENDED, HCNCT_LINK_SUSPENDED);
        return STATUS_SUCCESS;
    }
    const bool associated = prvAssociated(c);
    MIB_BSS_KEY active{};
    // The key stays zero when not associated or when the lock fails; the suspend goes on in both
    // cases.
    if (associated) {
        MIB_LOCK_SET set;
        if (hcnctLock(c, &set, true, false, __func__) == STATUS_SUCCESS) {
            mibBssTblGetActiveKey(c->bssTable, &active);
            hcnctUnlock(c, &set, __func__);
        }
    }
    NdisAcquireSpinLock(&c->lock);
    // Stored now because the terminated event takes its key and reason from this record, even if
    // it is posted after the frame.
    c->pendingTermination.key = active;
    c->pendingTermination.reason = CNCT_REASON_NO_PENALTY;
    NdisReleaseSpinLock(&c->lock);
    hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_SUSPEND);
    // The comparison relies on the numeric order of the auth states: those past
    // HCNCT_AUTH_SEQ1_QUEUED must keep larger values. A new state has to be placed with this in
    // mind.
    if (c->connectionMode == HCNCT_MODE_INFRASTRUCTURE && c->authState > HCNCT_AUTH_SEQ1_QUEUED) {
        hcnctPrvLinkDown(c, flow);
        // Both response timers stop here, as the exchange will get no further answer that matters.
        cfCancelDelayedEvent(flow, HMAC_EV_CNCT_AUTH_RESP_TIMEOUT);
        cfCancelDelayedEvent(flow, HMAC_EV_CNCT_ASSOC_RESP_TIMEOUT);
        // Only the link half changes. hcnctPrvDeauthFrame sees it and sends the frame in a
        // separate flow, and hcnctSuspended stays false until the suspend is completed.
        c->linkState = HCNCT_LINK_SUSPEND_DEAUTH;
        return hcnctPrvDeauthFrame(c, flow);
    }
    // The AP needs no frame at this stage, so the suspend completes immediately and the terminated
    // event goes out from here.
    hcnctSetStates(c, HCNCT_AUTH_SUSPENDED, HCNCT_LINK_SUSPENDED);
    return hcnctPostConnectionTerminated(c, flow);
}

namespace {

// Ends the connection without a frame, a medium clear or a termination request, as the radio
// cannot be counted on. The link-down result is not waited for or checked, so the terminated event
// goes out regardless.
NTSTATUS hcnctPRVRadioOff(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG event) {
    // Going idle comes before the two events, so their handlers find the states settled.
    // HMAC_EV_PHY_STATE_CHANGED is the one id that leaves the states alone.
    if (event != HMAC_EV_PHY_STATE_CHANGED) hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
    hcnctPrvLinkDown(c, flow);
    return hcnctPostConnectionTerminated(c, flow);
}

}  // namespace

NTSTATUS hcnctHandleEvPhyStateChanged(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_UNSUCCESSFUL;
    // 362 carries no PHY-state block: it is not a radio-off report here.
    if (e->id != HMAC_EV_PHY_STATE_CHANGE && e->id != HMAC_EV_PHY_STATE_CHANGED_OWNERSHIP) return STATUS_UNSUCCESSFUL;
    // The payload is an indication that points to a separate buffer, so both lengths are checked:
    // that of the indication and that of the block behind it.
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    if (ind == nullptr || e->length < sizeof *ind || ind->buffer == nullptr || ind->length < sizeof(HMAC_PHY_STATE_BLOCK))
        return STATUS_UNSUCCESSFUL;
    HMAC_PHY_STATE_BLOCK b;
    std::memcpy(&b, ind->buffer, sizeof b);
    // The radio is on only if both switches are on. Hardware 1 with software 0 is off and ends the
    // connection; 1 and 1 returns here.
    if (b.hardwareState != 0 && b.softwareState != 0) return STATUS_SUCCESS;
    return hcnctPRVRadioOff(hcnctCtx(s), flow, e->id);
}

NTSTATUS hcnctHandleEvResetWdExpired(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_UNSUCCESSFUL;
    // An expired reset watchdog is handled like a radio that went off: idle at once, with nothing
    // sent.
    return hcnctPRVRadioOff(hcnctCtx(s), flow, e->id);
}

// Reports the disconnected state after start-up, when the miniport is ready to pass indications
// on.
NTSTATUS hcnctHandleEvIndicateDisconnect(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    auto* adapter = static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(c->header.fp));
    if (adapter != nullptr) {
        // The miniport state is read under the adapter's own lock; KeAcquireSpinLock raises the
        // IRQL, and the saved value restores it.
        KIRQL irql;
        KeAcquireSpinLock(&adapter->adapterLock, &irql);
        const ULONG state = adapter->miniportState;
        KeReleaseSpinLock(&adapter->adapterLock, irql);
        // Too early to indicate. The return comes before the cancel below, so the delayed event is
        // not withdrawn.
        if (state == MINIPORT_STATE_INITIALIZING) return STATUS_SUCCESS;
    }
    cfCancelDelayedEvent(flow, HMAC_EV_INDICATE_DISCONNECT);
    // If a connection has come up in the meantime the ordinal is 0, and a disconnect indication
    // would be false.
    if (hcnctOrd(c, MIB_ORD_MEDIA_CONNECT_STATUS) != 0) hcnctIndicate(c, NDIS_STATUS_MEDIA_DISCONNECT);
    return STATUS_SUCCESS;
}

// ---- Frame-body fills --------------------------------------------------------------------------
namespace {

// Picks the reason code in order of preference: the requester's, the one already in the frame,
// then the default. Requester 0 and field 3 give 3; 0 in both gives 1. The caller must have
// checked the payload with prvFillContext, since it is cast here without a test.
NTSTATUS prvReasonFill(FP_EVENT* e) {
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (fill->frame.fixedFields == nullptr || fill->frame.fixedFieldsLength < sizeof(USHORT)) return STATUS_UNSUCCESSFUL;
    USHORT reason = 0;
    // Data shorter than two bytes counts as no reason given, not as an error.
    if (fill->requesterData != nullptr && fill->requesterDataLength >= sizeof reason)
        std::memcpy(&reason, fill->requesterData, sizeof reason);
    if (reason == 0) std::memcpy(&reason, fill->frame.fixedFields, sizeof reason);
    if (reason == 0) reason = kDefaultReasonCode;
    std::memcpy(fill->frame.fixedFields, &reason, sizeof reason);
    return STATUS_SUCCESS;
}

bool prvFillContext(const FP_EVENT* e) {
    return e != nullptr && e->payload != nullptr && e->length >= sizeof(MGMT_FRAME_FILL_CONTEXT);
}

}  // namespace

NTSTATUS hcnctHandleEvTxDisassocReqFill(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || !prvFillContext(e)) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    // Success with the body left unchanged: this handler takes no part in frames while suspended.
    if (hcnctSuspended(c)) return STATUS_SUCCESS;
    // Frames of the PAN port belong to another user of the same fill event and pass through
    // untouched.
    if (static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload)->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    // Refused only when neither half is terminating; one of the two is enough for the frame to be
    // filled.
    if (c->authState != HCNCT_AUTH_TERMINATING && c->linkState != HCNCT_LINK_TERMINATING) return STATUS_UNSUCCESSFUL;
    return prvReasonFill(e);
}

// Has no test of the states, unlike the disassociation fill, because a suspend sends its
// deauthentication while the link state is HCNCT_LINK_SUSPEND_DEAUTH and not terminating.
NTSTATUS hcnctHandleEvTxDeauthReqFill(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || !prvFillContext(e)) return STATUS_UNSUCCESSFUL;
    if (static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload)->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    return prvReasonFill(e);
}

// Completes the capability field of a direct-link setup frame from the active BSS entry. The
// requester's data supplies only the category and action that tell where that field lies.
NTSTATUS hcnctHandleEvActionDlsFill(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || !prvFillContext(e)) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    const UCHAR* body = fill->requesterData;
    if (body == nullptr || fill->requesterDataLength < 2 || body[0] != HMFM_CAT_DLS) return STATUS_UNSUCCESSFUL;
    const UCHAR action = body[1];
    // A DLS teardown carries no capability field, so there is nothing to fill.
    if (action == 2) return STATUS_SUCCESS;
    if (action > 1) return STATUS_UNSUCCESSFUL;
    // Offset of the capability field. A request has category 1, action 1 and two addresses of 6
    // bytes, which makes 14; a response has a 2-byte status code as well, which makes 16.
    const ULONG at = action == 0 ? 14 : 16;
    // The whole field must fit, so a request needs at least 16 bytes and a response 18.
    if (fill->frame.fixedFields == nullptr || fill->frame.fixedFieldsLength < at + sizeof(USHORT)) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    HMAC_BSS_ENTRY* entry = mibBssTblGetActiveFld(c->bssTable, MIB_BSS_FLD_POLICY, &field) == STATUS_SUCCESS
                                ? static_cast<HMAC_BSS_ENTRY*>(field)
                                : nullptr;
    USHORT present = 0;
    std::memcpy(&present, fill->frame.fixedFields + at, sizeof present);
    // Worked out while the table is locked, because the entry lives in it; the frame itself is
    // written after the unlock. Without an entry the old value is carried along and the handler
    // fails below.
    const USHORT cap = entry != nullptr ? hcnctPrvFillCapability(c, entry, present) : present;
    hcnctUnlock(c, &set, __func__);
    if (entry == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(fill->frame.fixedFields + at, &cap, sizeof cap);
    return STATUS_SUCCESS;
}

// ---- HT action frames --------------------------------------------------------------------------
NTSTATUS hcnctHandleEvtActionFrameRecieved(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    // Not an error: action frames that arrive outside an association are simply ignored, before
    // their payload is looked at.
    if (!prvAssociated(c)) return STATUS_SUCCESS;
    if (e->payload == nullptr || e->length != sizeof(MGMT_ACTION_RX_RECORD)) return STATUS_UNSUCCESSFUL;
    const auto* r = static_cast<const MGMT_ACTION_RX_RECORD*>(e->payload);
    // Category, action and at least one byte of content are required, so body[2] can be read
    // below.
    if (r->frame == nullptr || r->body == nullptr || r->bodyLength <= 2) return STATUS_UNSUCCESSFUL;
    UTIL_MGMT_HEADER h;
    std::memcpy(&h, r->frame, sizeof h);
    const UCHAR category = r->body[0], action = r->body[1];
    // In the 802.11 HT category action 0 is the channel width notification and action 1 the SM
    // power save frame; the others are not handled.
    if (category != HMFM_CAT_HT || action > 1) return STATUS_UNSUCCESSFUL;
    UCHAR value = 0;
    if (action == 1) {
        // SM power save comes in two forms: one byte with the bits already packed, or two bytes of
        // one flag each.
        if (r->bodyLength == 3) {
            value = r->body[2];
        } else if (r->bodyLength == 4) {
            if (r->body[2] > 1 || r->body[3] > 1) return STATUS_UNSUCCESSFUL;
            // Folds the two-byte form into the one-byte layout: 1 and 0 give 1, 1 and 1 give 3.
            value = static_cast<UCHAR>(r->body[2] | r->body[3] << 1);
        } else {
            return STATUS_UNSUCCESSFUL;
        }
    }
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    auto* entry = mibBssTblGetActiveFld(c->bssTable, MIB_BSS_FLD_POLICY, &field) == STATUS_SUCCESS
                      ? static_cast<HMAC_BSS_ENTRY*>(field)
                      : nullptr;
    // Only the AP of the association changes its channel width or SM power save.
    if (entry == nullptr || !utilMgmtFromAp(&h, entry->key.bssid) || !entry->htAssociated) {
        hcnctUnlock(c, &set, __func__);
        // A missing entry is a failure, while a frame from another station or an entry without HT
        // is only ignored.
        return entry == nullptr ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    bool changed = false;
    if (action == 0) {
        value = r->body[2];
        // Without 20/40 support the width is not stored and the lower MAC hears nothing. With it,
        // the notification is passed on even if the width is the same as before.
        if (entry->htAssoc.supports2040) {
            entry->htAssoc.staChannelWidth = value;
            changed = true;
        }
    } else {
        // Bit 0 says whether power save is on, bit 1 which kind: 1 gives mode 0 (static), 3 gives
        // mode 1 (dynamic). With bit 0 clear the result is 3 (disabled), whatever bit 1 holds.
        const UCHAR mode = (value & 1) ? static_cast<UCHAR>((value >> 1) & 1) : 3;
        // The comparison has to come before the store; an unchanged mode then needs no request to
        // the lower MAC.
        changed = entry->htAssoc.smPowerSave != mode;
        entry->htAssoc.smPowerSave = mode;
        // The lower MAC gets the mode, not the bits from the frame.
        value = mode;
    }
    MCNCT_HT_ACTION_OID oid{};
    // The address is copied while the entry is still locked, as the request is sent after the
    // unlock.
    std::memcpy(oid.mac, entry->sourceAddress, sizeof oid.mac);
    hcnctUnlock(c, &set, __func__);
    if (!changed) return STATUS_SUCCESS;
    oid.category = category;
    oid.action = action;
    oid.body = value;
    oid.frameLength = r->bodyLength;
    return hcnctRequest(c, OID_ZWLAN_HT_ACTION_RCVD, &oid, sizeof oid) == STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                         : STATUS_UNSUCCESSFUL;
}

// ---- OIDs --------------------------------------------------------------------------------------
namespace {

// Also demands both result counters, so the OID handlers can write bytesDone and bytesNeeded
// without further tests.
OID_REQUEST_BLOCK* prvBlock(FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    return b->bytesDone == nullptr || b->bytesNeeded == nullptr ? nullptr : b;
}

// A u32 OID: a short buffer answers with the length needed; `strict` for the
// OIDs that refuse it, else it answers 0 without writing.
NTSTATUS prvCheck(OID_REQUEST_BLOCK* b, bool strict, bool* stop) {
    *stop = true;
    // The stop flag is already true here, so each early return ends the caller. Callers must test
    // stop and not the status, since a non-strict short buffer stops with STATUS_SUCCESS.
    if (!adlIsGet(b->requestType) && !adlIsSet(b->requestType)) return STATUS_WLAN_BAD_REQUEST;
    if (b->buffer == nullptr || b->length < kValueBytes) {
        *b->bytesDone = 0;
        *b->bytesNeeded = kValueBytes;
        // With a 2-byte buffer the counters read 0 done and 4 needed. A non-strict OID returns
        // success, a strict get STATUS_BUFFER_OVERFLOW and a strict set
        // STATUS_WLAN_LENGTH_MISMATCH.
        if (!strict) return STATUS_SUCCESS;
        return adlIsGet(b->requestType) ? STATUS_BUFFER_OVERFLOW : STATUS_WLAN_LENGTH_MISMATCH;
    }
    *stop = false;
    return STATUS_SUCCESS;
}

// Call only after prvCheck has let the block through, since four readable bytes are assumed. The
// copy avoids any need for alignment.
ULONG prvValue(const OID_REQUEST_BLOCK* b) {
    ULONG v = 0;
    std::memcpy(&v, b->buffer, sizeof v);
    return v;
}
void prvAnswer(OID_REQUEST_BLOCK* b, ULONG v) {
    std::memcpy(b->buffer, &v, sizeof v);
    *b->bytesDone = kValueBytes;
    *b->bytesNeeded = 0;
}

// Reason 13 with the active key, only while associated.
NTSTATUS hcnctPrvPostPrepareToTerminateConnectionNoPanelty(HCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    // Without an association there is nothing to restart, so the new setting simply applies to the
    // next connection.
    if (!prvAssociated(c)) return STATUS_SUCCESS;
    CNCT_TERMINATION_RECORD r{};
    r.reason = CNCT_REASON_NO_PENALTY;
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    mibBssTblGetActiveKey(c->bssTable, &r.key);
    hcnctUnlock(c, &set, __func__);
    // Goes through the prepare event and not straight to terminate, so it is held if the
    // connection is between stable states by then.
    return hcnctPost(flow, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, &r, sizeof r);
}

// The band of the association (0 2.4 GHz, 1 5 GHz); none when not associated.
bool prvAssociatedOnBand(HCNCT_CONTEXT* c, ULONG band) { return prvAssociated(c) && c->currentKey.band == band; }

// Shared by the two HT channel mode OIDs. A get answers the lower MAC's value; a set writes it and
// drops the connection only if it is on the band the setting is for.
NTSTATUS prvLowerValueOid(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e, ULONG ordinal, ULONG band) {
    OID_REQUEST_BLOCK* b = prvBlock(e);
    if (b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    bool stop = false;
    const NTSTATUS s = prvCheck(b, false, &stop);
    if (stop) return s;
    ULONG current = 0;
    if (hcnctLowerOrd(c, ordinal, &current) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (adlIsGet(b->requestType)) {
        prvAnswer(b, current);
        return STATUS_SUCCESS;
    }
    const ULONG v = prvValue(b);
    *b->bytesDone = kValueBytes;
    // Values above 1 and the value already set are accepted without effect, so repeating a set
    // does not cost the connection.
    if (v > 1 || v == current) return STATUS_SUCCESS;
    if (hmacAlPtSetOrdinal(c->header.fp, ordinal, 0, const_cast<ULONG*>(&v), sizeof v) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // Changing the 2.4 GHz mode while associated on 5 GHz leaves the link alone.
    return prvAssociatedOnBand(c, band) ? hcnctPrvPostPrepareToTerminateConnectionNoPanelty(c, flow) : STATUS_SUCCESS;
}

}  // namespace

// Read-only OID: a set passes prvCheck, which allows both kinds, and is refused by the test after
// it. The answer is the ordinal that hcnctPrvLinkDown maintains, 0 for connected.
NTSTATUS hcnctHandleEvOidMediaConnectStatus(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvBlock(e);
    if (s == nullptr || b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    bool stop = false;
    const NTSTATUS st = prvCheck(b, true, &stop);
    if (stop) return st;
    if (!adlIsGet(b->requestType)) return STATUS_WLAN_BAD_REQUEST;
    prvAnswer(b, hcnctOrd(hcnctCtx(s), MIB_ORD_MEDIA_CONNECT_STATUS));
    return STATUS_SUCCESS;
}

// A new preamble mode is written to the ordinal, sent to the lower MAC, and then made effective by
// ending the current connection or attempt.
NTSTATUS hcnctHandleEvOidfPreambleMode(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvBlock(e);
    if (s == nullptr || flow == nullptr || b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    bool stop = false;
    const NTSTATUS st = prvCheck(b, true, &stop);
    if (stop) return st;
    ULONG current = 0;
    if (hcnctLowerOrd(c, MIB_ORD_PREAMBLE_MODE, &current) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (adlIsGet(b->requestType)) {
        prvAnswer(b, current);
        return STATUS_SUCCESS;
    }
    ULONG v = prvValue(b);
    *b->bytesDone = kValueBytes;
    if (v > 1 || v == current) return STATUS_SUCCESS;
    if (hmacAlPtSetOrdinal(c->header.fp, MIB_ORD_PREAMBLE_MODE, 0, &v, sizeof v) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The lower request takes two bytes; nothing is lost, as v is 0 or 1 here.
    USHORT mode = static_cast<USHORT>(v);
    hcnctRequest(c, OID_ZWLAN_PREAMBLE_MODE, &mode, sizeof mode);
    if (c->authState == HCNCT_AUTH_IDLE) return STATUS_SUCCESS;
    hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_PREAMBLE);
    // Unlike the shared helper, this also ends an attempt that is not yet associated. In that
    // case, or if the lock fails, the record goes out with a zero key.
    CNCT_TERMINATION_RECORD r{};
    r.reason = CNCT_REASON_NO_PENALTY;
    if (prvAssociated(c)) {
        MIB_LOCK_SET set;
        if (hcnctLock(c, &set, true, false, __func__) == STATUS_SUCCESS) {
            mibBssTblGetActiveKey(c->bssTable, &r.key);
            hcnctUnlock(c, &set, __func__);
        }
    }
    return hcnctPost(flow, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, &r, sizeof r);
}

NTSTATUS hcnctHandleEvOid11nMode(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvBlock(e);
    if (s == nullptr || flow == nullptr || b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    // Request types other than the plain get and set are left alone and answered with success.
    if (b->requestType != ZELVO_DEC_GET && b->requestType != ZELVO_DEC_SET) return STATUS_SUCCESS;
    bool stop = false;
    const NTSTATUS st = prvCheck(b, false, &stop);
    if (stop) return st;
    ULONG current = 0;
    if (hcnctLowerOrd(c, MIB_ORD_HT_MODE, &current) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (adlIsGet(b->requestType)) {
        prvAnswer(b, current);
        return STATUS_SUCCESS;
    }
    ULONG v = prvValue(b);
    *b->bytesDone = kValueBytes;
    // With wireless mode protocol 0 the set is ignored, like an unusable or unchanged value.
    if (hcnctOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL) == 0 || v > 1 || v == current) return STATUS_SUCCESS;
    // Only switching on depends on the hardware: bit 0x40 of the PHY mask must be set. A mask of
    // 0x3F refuses the set, 0x7F allows it; switching off is not tested.
    if (v == 1) {
        ULONG mask = 0;
        if (hcnctLowerOrd(c, MIB_ORD_HW_PHY_MASK, &mask) != STATUS_SUCCESS || (mask & 0x40) == 0)
            return STATUS_NOT_SUPPORTED;
    }
    if (hmacAlPtSetOrdinal(c->header.fp, MIB_ORD_HT_MODE, 0, &v, sizeof v) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Posted ahead of the termination, and also when no association exists, so the other services
    // learn of the mode in either case.
    hcnctPost(flow, HMAC_EV_11N_MODE_UPDATED, &v, sizeof v);
    return hcnctPrvPostPrepareToTerminateConnectionNoPanelty(c, flow);
}

NTSTATUS hcnctHandleOid11nChannelMode52(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvLowerValueOid(hcnctCtx(s), flow, e, MIB_ORD_HT_CHANNEL_MODE_52, kBand5);
}
NTSTATUS hcnctHandleOid11nChannelMode24(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvLowerValueOid(hcnctCtx(s), flow, e, MIB_ORD_HT_CHANNEL_MODE_24, kBand24);
}

// Works on this layer's own ordinal, not on the lower MAC's, and a change does not end the
// connection.
NTSTATUS hcnctHandleOid11nFatChannelIntolerant(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvBlock(e);
    if (s == nullptr || b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    bool stop = false;
    const NTSTATUS st = prvCheck(b, false, &stop);
    if (stop) return st;
    const ULONG current = hcnctOrd(c, MIB_ORD_FAT_CHANNEL_INTOLERANT);
    if (adlIsGet(b->requestType)) {
        prvAnswer(b, current);
        return STATUS_SUCCESS;
    }
    const ULONG v = prvValue(b);
    *b->bytesDone = kValueBytes;
    if (v > 1 || v == current) return STATUS_SUCCESS;
    return hcnctSetOrd(c, MIB_ORD_FAT_CHANNEL_INTOLERANT, v);
}

// Builds the association report in one buffer: the HCNCT_ASSOC_INFO header, the request's
// elements, then the response's. The response is taken from the stored frame under the table
// locks, the request parts from the context under its spin lock, one after the other.
NTSTATUS hcnctHandleEvOidAssociationInfo(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvBlock(e);
    if (s == nullptr || flow == nullptr || b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (!adlIsGet(b->requestType)) return STATUS_WLAN_BAD_REQUEST;
    *b->bytesDone = 0;
    *b->bytesNeeded = 0;
    // The response record, read before the locks are taken.
    auto* response = static_cast<UCHAR*>(cfAllocate(flow, HCNCT_FRAME_RECORD_ROOM));
    // The room comes from the flow, so no path below has to free it.
    if (response == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(response, 0, HCNCT_FRAME_RECORD_ROOM);
    PVOID stored = nullptr;
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, true, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const bool active = hcnctHasActive(c);
    ULONG responseLength = 0;
    if (mibOrdVarLenTblGet(c->varLenTable, MIB_VORD_ASSOC_RESP_FRAME, &stored) == STATUS_SUCCESS && stored != nullptr) {
        const ULONG n = mibRecordGetLength(stored);
        std::memcpy(response, stored, n < HCNCT_FRAME_RECORD_ROOM ? n : HCNCT_FRAME_RECORD_ROOM);
        std::memcpy(&responseLength, response, sizeof responseLength);
        const ULONG held = n > sizeof(ULONG) ? n - sizeof(ULONG) : 0;
        if (responseLength > held) responseLength = held;
    }
    hcnctUnlock(c, &set, __func__);
    // No infrastructure association: success with 0 bytes, which the caller must tell apart from a
    // filled report by bytesDone.
    if (!active || c->connectionMode != HCNCT_MODE_INFRASTRUCTURE) return STATUS_SUCCESS;
    if (b->buffer == nullptr) return STATUS_UNSUCCESSFUL;
    // Held from the size check through the copy of the request's elements, so their length cannot
    // change in between and overrun the buffer.
    NdisAcquireSpinLock(&c->lock);
    const ULONG requestIes = c->requestIesLength;
    // Elements are what follows the fixed part of the response; a response no longer than that has
    // none.
    const ULONG responseIes = responseLength > sizeof(HCNCT_ASSOC_RESP_FIXED) ? responseLength - sizeof(HCNCT_ASSOC_RESP_FIXED) : 0;
    const ULONG total = sizeof(HCNCT_ASSOC_INFO) + requestIes + responseIes;
    // On a short buffer nothing is written to it, and bytesNeeded gives the full size for the next
    // try.
    if (b->length < total) {
        NdisReleaseSpinLock(&c->lock);
        *b->bytesNeeded = total;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    HCNCT_ASSOC_INFO info{};
    info.length = sizeof info;
    // Bit flags of the fixed fields that are valid: capabilities 1 and listen interval 2 give 3; a
    // reassociation adds the current AP address, 4, which gives 7.
    info.availableRequestFixedIes = c->reassociation ? 7 : 3;
    info.requestCapabilities = c->requestCapability;
    info.requestListenInterval = c->requestListenInterval;
    if (c->reassociation) std::memcpy(info.currentApAddress, c->previousKey.bssid, 6);
    info.requestIeLength = requestIes;
    // Offsets count from the start of the header. With 50 bytes of request elements and 30 of
    // response elements, the response starts at the header size plus 50 and the total is the
    // header size plus 80.
    info.offsetRequestIes = sizeof info;
    info.availableResponseFixedIes = 7;
    if (responseLength >= sizeof(HCNCT_ASSOC_RESP_FIXED)) {
        HCNCT_ASSOC_RESP_FIXED f;
        // The stored record starts with a four-byte length, so the fixed fields begin after it.
        std::memcpy(&f, response + sizeof(ULONG), sizeof f);
        info.responseCapabilities = f.capability;
        info.responseStatusCode = f.status;
        info.responseAssociationId = f.aid;
    }
    info.responseIeLength = responseIes;
    info.offsetResponseIes = sizeof info + requestIes;
    auto* out = static_cast<UCHAR*>(b->buffer);
    std::memcpy(out, &info, sizeof info);
    if (requestIes != 0) std::memcpy(out + sizeof info, c->requestIes, requestIes);
    NdisReleaseSpinLock(&c->lock);
    // Needs no lock, as it reads the flow's own copy of the response.
    if (responseIes != 0)
        std::memcpy(out + sizeof info + requestIes, response + sizeof(ULONG) + sizeof(HCNCT_ASSOC_RESP_FIXED), responseIes);
    *b->bytesDone = total;
    return STATUS_SUCCESS;
}

// ---- Association enumeration ---------------------------------------------------------------------
namespace {

constexpr UCHAR kOsObjectDefault = 0x80;
constexpr USHORT kAssocListMinSize = sizeof(DOT11_ASSOCIATION_INFO_LIST);
constexpr USHORT kRateIdMin = 2, kRateIdMax = 127;
// The order decides which rates come first in the peer's list.
constexpr ULONG kRateSlots[] = {UTIL_IE_SLOT_SUPPORTED_RATES, UTIL_IE_SLOT_EXTENDED_RATES};

// The rate ids of the entry's supported-rates then extended-supported-rates
// elements; false when they are more than the entry has room for.
bool prvPeerRates(const HMAC_BSS_ENTRY* e, DOT11_ASSOCIATION_INFO_EX* info) {
    // Counts across both elements, as they fill one array.
    ULONG n = 0;
    for (ULONG slot : kRateSlots) {
        const IE_DESC_NODE* node = e->ieMap[slot].head;
        // An element the AP did not send is skipped; with neither present the list stays empty and
        // the result is still true.
        if (node == nullptr || node->ie == nullptr) continue;
        const UCHAR* ie = node->ie;
        for (ULONG i = 0; i < ie[1]; ++i) {
            USHORT id = 0;
            // The top bit of a rate byte marks a basic rate and is masked off: 0x82 becomes 2,
            // which is 1 Mb/s in units of 500 kb/s. A rate without an id is passed over.
            if (utilGetIdByRate(nullptr, ie[UTIL_IE_HEADER + i] & 0x7F, &id) != STATUS_SUCCESS) continue;
            // An id the operating system's list cannot carry is left out.
            if (id < kRateIdMin || id > kRateIdMax) continue;
            // Tested before the write, so the array is never overrun; exactly as many ids as it
            // has room for still succeed.
            if (n == sizeof info->ucPeerSupportedRates) return false;
            info->ucPeerSupportedRates[n++] = static_cast<UCHAR>(id);
        }
    }
    return true;
}

}  // namespace

// The policy manager's enumeration of the association: the event carries the
// address of the operating system's list, which gets the one entry of the AP.
NTSTATUS hcnctHandleEvEnumAssociationInfoBSS(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(PVOID)) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (c->connectionMode != HCNCT_MODE_INFRASTRUCTURE) return STATUS_UNSUCCESSFUL;
    DOT11_ASSOCIATION_INFO_LIST* list = nullptr;
    std::memcpy(&list, e->payload, sizeof list);
    // The list belongs to the caller, so its type, revision and size are checked before anything
    // is written; the size has to cover the entry filled below.
    if (list == nullptr || list->Header.Type != kOsObjectDefault ||
        list->Header.Revision != DOT11_ASSOCIATION_INFO_LIST_REVISION_1 || list->Header.Size < kAssocListMinSize)
        return STATUS_UNSUCCESSFUL;
    // Emptied first, so the list reads as empty when there is no association and on the failures
    // that follow.
    list->uNumOfEntries = list->uTotalNumOfEntries = 0;
    if (!prvAssociated(c)) return STATUS_SUCCESS;
    DOT11_ASSOCIATION_INFO_EX* info = &list->dot11AssocInfo[0];
    std::memset(info, 0, sizeof *info);
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, true, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    if (mibBssTblGetActiveFld(c->bssTable, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS || field == nullptr) {
        hcnctUnlock(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    const auto* entry = static_cast<const HMAC_BSS_ENTRY*>(field);
    std::memcpy(info->PeerMacAddress, entry->key.bssid, sizeof info->PeerMacAddress);
    std::memcpy(info->BSSID, entry->key.bssid, sizeof info->BSSID);
    // A beacon's fixed fields are an 8-byte timestamp, a 2-byte interval and then the capability,
    // hence offset 10.
    std::memcpy(&info->usCapabilityInformation, entry->fixedFields + 10, sizeof info->usCapabilityInformation);
    // The result is kept and judged after the unlock, so the failure needs no unlock of its own.
    const bool rates = prvPeerRates(entry, info);
    // The listen interval of the request sent: bytes 2-3 of its body.
    PVOID request = nullptr;
    // The record must hold its length prefix and the first two fields of the body: 4 + 4 = 8
    // bytes. Without a usable request the listen interval stays 0.
    if (mibOrdVarLenTblGet(c->varLenTable, MIB_VORD_ASSOC_REQ_FRAME, &request) == STATUS_SUCCESS && request != nullptr &&
        mibRecordGetLength(request) >= sizeof(ULONG) + 2 * sizeof(USHORT)) {
        ULONG bodyLength = 0;
        std::memcpy(&bodyLength, request, sizeof bodyLength);
        // The length stated in the record is tested too. The interval then lies at byte 6: 4 for
        // the prefix and 2 for the capability.
        if (bodyLength >= 2 * sizeof(USHORT))
            std::memcpy(&info->usListenInterval, static_cast<UCHAR*>(request) + sizeof(ULONG) + sizeof(USHORT),
                        sizeof info->usListenInterval);
    }
    hcnctUnlock(c, &set, __func__);
    if (!rates) return STATUS_UNSUCCESSFUL;
    info->usAssociationID = c->associationId;
    info->dot11AssociationState = dot11_assoc_state_auth_assoc;
    info->dot11PowerMode = dot11_power_mode_active;
    info->liAssociationUpTime.QuadPart = static_cast<int64_t>(c->associationTime);
    // The lower MAC adds the packet counters of the entry.
    ULONG written = 0, needed = 0;
    // The partly filled entry is passed down and completed in place, so the fields above must be
    // set before the call.
    if (hmacAlPtQueryInformation(c->header.fp, OID_ZWLAN_DOT11_ENUM_ASSOC_INFO, info, sizeof *info, &written,
                                 &needed) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // The count is raised last: after any failure the caller sees no entry, even though part of it
    // may have been written.
    list->uNumOfEntries = list->uTotalNumOfEntries = 1;
    return STATUS_SUCCESS;
}
