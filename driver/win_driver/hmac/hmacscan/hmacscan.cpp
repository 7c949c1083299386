// "HMAC SCAN SERVICE": the service, its dispatcher, the six states and the
// operations they share (queue reset, medium and coexistence, radio, timers,
// rescheduling, completion) and the service's small OID handlers.
#include "hmac/hmacscan/hmacscan.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacal/hmacprv.h"
#include "hmac/hmacscan/hmacscanjob.h"
#include "hmac/hmacscan/hmacscanprv.h"
#include "mmac/mmacscan/mscn.h"
#include "tesk/tesk.h"
#include "wvx/ndisoid.h"

// The request is the lower MAC's, field by field.
static_assert(sizeof(HSCN_SCAN_REQUEST) == sizeof(SCAN_REQUEST));
// Several pairs carry different names on the two sides (fromOs and reserved4, forced and byte4E9,
// maxOutOfChannel and timeTu), so these lines are also the map between them. Moving a field on one
// side only stops the build here.
static_assert(offsetof(HSCN_SCAN_REQUEST, band) == offsetof(SCAN_REQUEST, band));
static_assert(offsetof(HSCN_SCAN_REQUEST, suspendTime) == offsetof(SCAN_REQUEST, time));
static_assert(offsetof(HSCN_SCAN_REQUEST, channelCount) == offsetof(SCAN_REQUEST, channelCount));
static_assert(offsetof(HSCN_SCAN_REQUEST, channels) == offsetof(SCAN_REQUEST, channels));
static_assert(offsetof(HSCN_SCAN_REQUEST, ssidCount) == offsetof(SCAN_REQUEST, ssidCount));
static_assert(offsetof(HSCN_SCAN_REQUEST, ssids) == offsetof(SCAN_REQUEST, ssids));
static_assert(offsetof(HSCN_SCAN_REQUEST, fromOs) == offsetof(SCAN_REQUEST, reserved4));
static_assert(offsetof(HSCN_SCAN_REQUEST, forced) == offsetof(SCAN_REQUEST, byte4E9));
static_assert(offsetof(HSCN_SCAN_REQUEST, maxOutOfChannel) == offsetof(SCAN_REQUEST, timeTu));
static_assert(offsetof(HSCN_SCAN_REQUEST, probeLength) == offsetof(SCAN_REQUEST, probeLength));
static_assert(offsetof(HSCN_SCAN_REQUEST, rxChainMode) == offsetof(SCAN_REQUEST, singleChain));
static_assert(offsetof(HSCN_SCAN_REQUEST, activeAllowed) == offsetof(SCAN_REQUEST, word508));
static_assert(sizeof(HSCN_CHANNEL_ENTRY) == sizeof(SCAN_REQUEST_CHANNEL));
static_assert(offsetof(HSCN_CHANNEL_ENTRY, type) == offsetof(SCAN_REQUEST_CHANNEL, scanType));
static_assert(offsetof(HSCN_CHANNEL_ENTRY, valid) == offsetof(SCAN_REQUEST_CHANNEL, include));
static_assert(offsetof(HSCN_CHANNEL_ENTRY, activeDwell) == offsetof(SCAN_REQUEST_CHANNEL, activeDwell));
static_assert(offsetof(HSCN_CHANNEL_ENTRY, passiveDwell) == offsetof(SCAN_REQUEST_CHANNEL, passiveDwell));
static_assert(sizeof(DOT11_SSID) == sizeof(SCAN_REQUEST_SSID));

namespace {

constexpr ULONG kRecordBytes = 18;  // the dump collector's record
// The flag is a USHORT, so it fills bytes 16 and 17, the last two of the 18-byte record.
constexpr ULONG kRecordAppFlag = 16;
// A queue reset moves firstFillId and lastFillId to 10 past the old lastFillId: with a last id of
// 7, both become 17. Ids handed out before the reset then lie below the window.
constexpr ULONG kFillWindowStep = 10;
// The coexistence trigger: a forced background scan (a kind that is neither
// a refresh nor a policy scan).
constexpr ULONG kTriggerCoexistence = 1;
// Layout of a trigger's payload: the kind in bytes 0 to 3, the forced flag in byte 4, a count in
// byte 5.
constexpr ULONG kTriggerKindAt = 0, kTriggerForcedAt = 4, kTriggerCountAt = 5;
constexpr ULONG kPhyRadioAt = 8;  // hardware, software radio state in the PHY-state block

// The cast holds only while the header is the first member of HSCN_CONTEXT.
HSCN_CONTEXT* prvCtx(SERVICE_HEADER* s) { return reinterpret_cast<HSCN_CONTEXT*>(s); }

// System time counts in units of 100 ns, so differences between two stamps must be scaled before
// they are compared with milliseconds.
ULONGLONG prvNow() {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// ---- The state table -----------------------------------------------------------------------
struct StateRow {
    HSCN_STATE_FN fn;
    ULONG index;
};
// The table is both the list of functions prvHscnSetStateMachineFuncEx accepts and the map from
// function to index. A new state needs a row here and a name in kStateNames.
const StateRow kStates[] = {
    {prvHscnStateStdby, HSCN_STATE_STAND_BY}, {prvHscnStateIdle, HSCN_STATE_IDLE},
    {prvHscnStateBuild, HSCN_STATE_BUILD},    {prvHscnStatePend, HSCN_STATE_PEND},
    {prvHscnStateAbort, HSCN_STATE_ABORT},    {prvHscnStateWaitForMedium, HSCN_STATE_WAIT_MEDIUM},
};
// Indexed by the HSCN_STATE_ value, so the order of the names must follow those values and not the
// order of the rows above.
const char* const kStateNames[] = {"STAND BY", "IDLE", "BUILD", "PEND", "ABORT", "WAIT MEDIUM"};

void prvSetState(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_STATE_FN fn) { prvHscnSetStateMachineFuncEx(c, flow, fn); }

// ---- Small readers --------------------------------------------------------------------------

ULONG prvOrdinal(HSCN_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    // A missing table and a failed read both give 0, which the caller can't tell from a stored 0.
    if (c->header.ordTbl == nullptr || mibOrdTblGet(c->header.ordTbl, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}
// A failure is traced but not returned, so hscnInit carries on when a default can't be stored.
void prvSetOrdinal(HSCN_CONTEXT* c, ULONG ordinal, ULONG value) {
    if (c->header.ordTbl == nullptr || mibOrdTblSet(c->header.ordTbl, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}

// A null job counts as not forced, which lets callers pass currentJob without checking it first.
bool prvJobForced(const HSCN_SCAN_JOB* job) { return job != nullptr && job->request.forced != 0; }

// Trigger (event 115) fields; a payload too short for the kind is "no payload".
bool prvHasKind(const FP_EVENT* e) { return e->payload != nullptr && e->length >= sizeof(ULONG); }
// A trigger without a full kind word yields 0xFFFFFFFF and not 0, so that a missing kind isn't
// read as kind 0.
ULONG prvKind(const FP_EVENT* e) { return prvHasKind(e) ? prvHscnPayloadWord(e, kTriggerKindAt) : 0xFFFFFFFF; }
const UCHAR* prvTrigger(const FP_EVENT* e) { return static_cast<const UCHAR*>(e->payload); }

// Both radio bytes of a PHY-state event (364, 454).
void prvRadioBytes(const FP_EVENT* e, UCHAR* hardware, UCHAR* software) {
    *hardware = *software = 0;
    // Both bytes were zeroed before this check, so a missing or short payload reads as both radios
    // off.
    if (e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return;
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    // The two bytes lie at offsets 8 and 9, so the block must hold at least 10 bytes.
    if (ind->buffer == nullptr || ind->length < kPhyRadioAt + 2) return;
    const auto* b = static_cast<const UCHAR*>(ind->buffer);
    *hardware = b[kPhyRadioAt];
    *software = b[kPhyRadioAt + 1];
}

// ---- Events posted ----------------------------------------------------------------------------
NTSTATUS prvPostCopy(CURRENT_FLOW* flow, ULONG id, const void* data, ULONG length);

// The forced scan trigger of the coexistence (kind 1).
NTSTATUS prvHscnCoexPostScanTrigger(CURRENT_FLOW* flow) {
    // Bytes 0 to 3 hold kind 1 and byte 4 holds the forced flag; the rest stays zero. The flag
    // lets IDLE skip prvHscnIsScanAllowed when the trigger arrives.
    UCHAR trigger[HSCN_COEX_TRIGGER_BYTES] = {};
    const ULONG kind = kTriggerCoexistence;
    std::memcpy(trigger + kTriggerKindAt, &kind, sizeof kind);
    trigger[kTriggerForcedAt] = 1;
    return prvPostCopy(flow, HMAC_EV_SCAN_TRIGGER, trigger, sizeof trigger);
}

// The data is copied into memory taken from the flow, so callers may pass a local variable that is
// gone by the time the event is handled. When the allocation fails nothing is posted.
NTSTATUS prvPostCopy(CURRENT_FLOW* flow, ULONG id, const void* data, ULONG length) {
    void* p = cfAllocate(flow, length);
    if (p == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    std::memcpy(p, data, length);
    return cfCreateAndPostEvent(flow, id, 0, p, length);
}

// The delayed event has no payload, so its handler can work only from the context. The delay is in
// milliseconds.
NTSTATUS prvPostDelayed(CURRENT_FLOW* flow, ULONG id, ULONG delayMs) {
    const NTSTATUS s = cfCreateAndPostDelayedEvent(flow, id, 0, nullptr, 0, delayMs, 0);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// Callers pass their own __func__ and __LINE__; taken in here, they would name this helper for
// every indication.
void prvIndicate(HSCN_CONTEXT* c, ULONG status, PVOID buffer, ULONG length, const char* caller, ULONG line) {
    hmacAlMpIndicateStatusExWithPort(c->header.fp, status, buffer, length, caller, line, 0);
}

// The byte counts of the lower MAC are dropped; callers learn only the status, and a failure is
// traced here.
NTSTATUS prvSetLower(HSCN_CONTEXT* c, ULONG oid, PVOID buffer, ULONG length) {
    ULONG read = 0, needed = 0;
    const NTSTATUS s = hmacAlPtSetInformation(c->header.fp, oid, buffer, length, &read, &needed);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// One small request serves every RF message: the OID tells a release from a request, and the kind
// tells a reopened, forced or ordinary request apart.
NTSTATUS prvCoexOid(HSCN_CONTEXT* c, ULONG oid, UCHAR kind) {
    HSCN_COEX_RF_REQUEST r{kind, 0};
    return prvSetLower(c, oid, &r, sizeof r);
}

// Only the OS scan's bit is cleared. The interlocked operation keeps other bits of the same word
// intact when they change at the same time, as the scan lock doesn't cover the ordinal table.
void prvClearMediaInUse(HSCN_CONTEXT* c) {
    if (c->header.ordTbl != nullptr)
        mibOrdTblInterlockedBitClear(c->header.ordTbl, MIB_ORD_MEDIA_IN_USE, HSCN_MEDIA_IN_USE_OS_SCAN, nullptr);
}

// ---- Shared steps of several states ----------------------------------------------------------
// Suspend (11) of IDLE and beyond.
void prvSuspend(HSCN_CONTEXT* c) {
    // The suspended flag set here holds until prvNicUp or the completion of a reset clears it;
    // nicReady comes back with prvNicUp or a PHY-state-changed event in STAND BY.
    c->coexState = HSCN_COEX_RF_NOT_REQUESTED;
    c->suspended = 1;
    c->associated = 0;
    c->nicReady = 0;
}

// The clear-medium answer that ends STAND BY's way in: medium cleared, STAND BY, event 80.
void prvAnswerClearMediumToStandby(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    prvHmacScanPostMediumCleared(c, flow);
    // clearMediumPending stays set on this path. PEND still tests it after calling here, to leave
    // out the reschedule, and STAND BY clears it on later events such as a completed reset or an
    // association.
    prvSetState(c, flow, prvHscnStateStdby);
    prvHscnNotifyResetRequest(c, flow);
}

// 20 and 185 of BUILD (abort = the scan is not a triggered one) and of WAIT MEDIUM.
void prvClearMediumWhileBuilding(HSCN_CONTEXT* c, CURRENT_FLOW* flow, bool waitMedium) {
    // A triggered scan survives the clear medium: its jobs stay queued, the reset is answered at
    // once, and the medium-cleared answer follows from prvAfterScan when the scan ends.
    if (c->triggeredJob == 1) {
        c->clearMediumPending = 1;
        prvHscnNotifyResetRequest(c, flow);
        return;
    }
    prvHscnResetJobQueue(c, flow);
    // In WAIT MEDIUM the RF may already have been asked for, so it has to be given back as well,
    // and the scan ends as refused. In BUILD no request is out for this scan, and it ends as
    // aborted.
    if (waitMedium) {
        prvHscnPostScanCompleteEx(c, flow, HSCN_RESULT_REFUSED);
        prvHmacScanPostMediumCleared(c, flow);
        prvHscnCoexReleaseRF(c, flow);
    } else {
        prvHmacScanPostMediumCleared(c, flow);
        prvHscnPostScanCompleteEx(c, flow, HSCN_RESULT_ABORTED);
    }
    // The queue was emptied and the completion posted before this change of state, so nothing of
    // the old scan is left when STAND BY takes over.
    prvSetState(c, flow, prvHscnStateStdby);
    c->associated = 0;
    c->coexState = HSCN_COEX_RF_NOT_REQUESTED;
    prvHscnNotifyResetRequest(c, flow);
}

// The soft access point's clear medium (510) in BUILD and WAIT MEDIUM: the
// scan stops unless it serves roaming or a forced request.
void prvPanClearMediumWhileBuilding(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    // When the scan is kept, no medium-cleared event is posted from here; the state and the jobs
    // stay as they are.
    if (c->roamingRequestedScan == 1 || prvJobForced(c->currentJob)) return;
    prvHscnResetJobQueue(c, flow);
    prvHscnPostScanCompleteEx(c, flow, HSCN_RESULT_ABORTED);
    prvHmacScanPostMediumCleared(c, flow);
    // IDLE comes last because entering it takes up a deferred OS request at once. A queue reset
    // after this line could drop the jobs of that new scan.
    prvSetState(c, flow, prvHscnStateIdle);
}

// 491 and 492 of WAIT MEDIUM, 491 of BUILD: the scan is refused.
void prvRefuseBuiltScan(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    // The RF goes back first, which also cancels the coexistence timeout, so that the timeout
    // can't arrive for a scan that is already over.
    prvHscnCoexReleaseRF(c, flow);
    prvHscnResetJobQueue(c, flow);
    prvHscnReschedule(c, flow, 0);
    prvHscnPostScanCompleteEx(c, flow, HSCN_RESULT_REFUSED);
    prvSetState(c, flow, prvHscnStateIdle);
}

// The rows of the common table the states share; true when `e` was one of them.
// OID_ZELVO_SCAN_WHEN_ASSOC: 0 empties the queue and stands by; any other value allows scans while associated.
void prvHscanHndleScanWhenAssocEvent(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e, ULONG state, NTSTATUS* result) {
    if (state == HSCN_STATE_WAIT_MEDIUM) {
        *result = STATUS_WLAN_NOT_HANDLED;
        return;
    }
    // A payload shorter than the request block is treated as no block, so no field of it is read.
    auto* b = e->payload != nullptr && e->length >= sizeof(OID_REQUEST_BLOCK)
                  ? static_cast<OID_REQUEST_BLOCK*>(e->payload) : nullptr;
    if (b == nullptr || b->buffer == nullptr || b->bytesDone == nullptr || b->bytesNeeded == nullptr ||
        b->length < sizeof(ULONG)) {
        // The caller learns the size it needs, 4 bytes, whenever there is a place to write it.
        if (b != nullptr && b->bytesNeeded != nullptr) *b->bytesNeeded = sizeof(ULONG);
        *result = NDIS_STATUS_INVALID_LENGTH;
        return;
    }
    ULONG on;
    std::memcpy(&on, b->buffer, sizeof on);
    *b->bytesDone = sizeof on;
    // Zero drops the queued jobs before leaving for STAND BY. The queue reset confirms an OS scan
    // among them, so the OS isn't left waiting for it.
    if (on == 0) {
        prvHscnResetJobQueue(c, flow);
        c->scanWhenAssociated = 0;
        prvSetState(c, flow, prvHscnStateStdby);
    } else {
        // STAND BY reads this flag on a successful association: with 1 it returns to IDLE and goes
        // on scanning, with 0 it stays where it is.
        c->scanWhenAssociated = 1;
        prvHscnReschedule(c, flow, 0);
        prvSetState(c, flow, prvHscnStateIdle);
    }
}

// Each state calls this before its own switch. True means the event is dealt with and *result is
// the answer to return; false leaves it to the state. Some rows return false just for STAND BY,
// which handles the same event differently.
bool prvCommonEvent(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e, ULONG state, NTSTATUS* result) {
    *result = STATUS_SUCCESS;
    // True in BUILD, WAIT MEDIUM, PEND and ABORT, the states that may own jobs which have to be
    // dropped before leaving.
    const bool scanning = state != HSCN_STATE_STAND_BY && state != HSCN_STATE_IDLE;
    switch (e->id) {
    case HMAC_EV_SUSPEND:
        if (scanning) prvHscnResetJobQueue(c, flow);
        // PEND and ABORT are the states that act on the watchdog, so it is stopped on the way out;
        // otherwise it could still expire after the suspend.
        if (state == HSCN_STATE_PEND || state == HSCN_STATE_ABORT) cfCancelDelayedEvent(flow, HMAC_EV_SCAN_WATCHDOG);
        prvSuspend(c);
        if (state != HSCN_STATE_STAND_BY) prvSetState(c, flow, prvHscnStateStdby);
        return true;
    case HMAC_EV_RESET_INIT:
        if (state != HSCN_STATE_STAND_BY) {
            if (scanning) prvHscnResetJobQueue(c, flow);
            prvSetState(c, flow, prvHscnStateStdby);
            if (state != HSCN_STATE_ABORT) c->coexState = HSCN_COEX_RF_NOT_REQUESTED;
        }
        // Set in STAND BY too, so that radio-on, association and disconnect events don't restart
        // scanning before the reset has completed.
        c->suspended = 1;
        return true;
    case HMAC_EV_HALT:
        // Jobs still queued at a halt are left in place here; hscnFree releases them with the
        // context.
        if (state != HSCN_STATE_STAND_BY) {
            prvSetState(c, flow, prvHscnStateStdby);
            c->associated = 0;
        }
        return true;
    case HMAC_EV_CURRENT_OPERATIONAL_MODE_SET:
        if (scanning) prvHscnResetJobQueue(c, flow);
        if (state != HSCN_STATE_STAND_BY) prvSetState(c, flow, prvHscnStateStdby);
        // Each bit of the payload is one reason not to scan, and prvMayScan wants all of them
        // clear. Bits add up: after 0x1 and 0x4 have been set, clearing 0x4 still leaves scanning
        // blocked.
        c->blockers |= prvHscnPayloadWord(e, 0);
        return true;
    case HMAC_EV_CURRENT_OPERATIONAL_MODE_SET_2:
        // STAND BY handles this itself, because clearing the last blocker there has to restart
        // scanning. In other states only the bits change.
        if (state == HSCN_STATE_STAND_BY) return false;
        c->blockers &= ~prvHscnPayloadWord(e, 0);
        return true;
    case HMAC_EV_SCAN_CHAIN_MODE_TIMER:
        c->chainModeAllowed = 1;
        return true;
    case HMAC_EV_CONNECTION_TERMINATED:
        // In STAND BY a lost connection can also restart scanning, so that state has its own case.
        if (state == HSCN_STATE_STAND_BY) return false;
        if (state == HSCN_STATE_WAIT_MEDIUM) {
            *result = STATUS_WLAN_NOT_HANDLED;
            return true;
        }
        prvHscnIndicateMediaDisconnect(c);
        c->associated = 0;
        return true;
    case HMAC_EV_PROBE_REQ_FILL_COMPLETE:
        // Only BUILD lets a finished probe request fill move the scan on. The other states that
        // answer it use the variant without processing, and WAIT MEDIUM leaves it alone.
        if (state == HSCN_STATE_WAIT_MEDIUM) *result = STATUS_WLAN_NOT_HANDLED;
        else if (state == HSCN_STATE_BUILD) *result = prvHscnProbeRequestFillCompleteEventProcess(c, flow, e);
        else *result = prvHscnProbeRequestFillCompleteEventNoProcess(c, flow, e);
        return true;
    case HMAC_EV_PLOV_VIEW_337: {
        *result = prvHscnPlovScanView(c, flow, e);
        return true;
    }
    case HMAC_EV_PHY_STATE_CHANGE:
    case HMAC_EV_PHY_STATE_CHANGED_OWNERSHIP: {
        UCHAR hw, sw;
        prvRadioBytes(e, &hw, &sw);
        // Leaving STAND BY takes both bytes equal to 1, while a state outside it reacts only when
        // one of them is 0. A byte of 2 would therefore count as off in STAND BY but leave a
        // running state untouched.
        if (state == HSCN_STATE_STAND_BY) {
            if (hw == 1 && sw == 1) prvHscnRadioOn(c, flow);
            else prvHscnRadioOff(c, flow, false);
        } else if (hw == 0 || sw == 0) {
            // IDLE has no scan in progress, so only the states after it have the queue reset.
            prvHscnRadioOff(c, flow, state != HSCN_STATE_IDLE);
        }
        return true;
    }
    case HMAC_EV_OID_ZELVO_SCAN_WHEN_ASSOC:
        prvHscanHndleScanWhenAssocEvent(c, flow, e, state, result);
        return true;
    case HMAC_EV_OID_DOT11_SCAN_REQUEST:
        *result = prvHscnDot11ScanRequestEvent(c, flow, e);
        return true;
    case HMAC_EV_SCAN_CONFIRM_AT_ONCE:
        *result = prvHscnIndicateScanConfirm(c, flow);
        return true;
    default:
        return false;
    }
}

// A state's answer to an event it does not handle.
NTSTATUS prvNotHandled() { return STATUS_WLAN_NOT_HANDLED; }

// Builds a normal background scan (no request); BUILD on success.
NTSTATUS prvBuildBackground(HSCN_CONTEXT* c, CURRENT_FLOW* flow, BOOLEAN hidden, HSCN_STATE_FN next) {
    const NTSTATUS s = prvHscnBuildScanReqNormal(c, flow, nullptr, 0, hidden);
    if (s == STATUS_SUCCESS) prvSetState(c, flow, next);
    return s;
}

// A policy trigger of kind 2 (a normal scan with the hidden flag, or the
// roaming jobs); false when no job was built.
bool prvBuildPolicyScan(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    // A count of zero means the trigger names nothing for roaming, so a normal scan with the
    // hidden flag is built. That path leaves triggeredJob alone.
    if (prvHscnPayloadByte(e, kTriggerCountAt) == 0)
        return prvHscnBuildScanReqNormal(c, flow, nullptr, 0, TRUE) == STATUS_SUCCESS;
    if (prvHscnBuildScanReqRoaming(c, flow, prvTrigger(e), e->length) != STATUS_SUCCESS) return false;
    // With triggeredJob set, a clear medium during BUILD or WAIT MEDIUM keeps this scan instead of
    // dropping it.
    c->triggeredJob = 1;
    return true;
}

// The medium decision of WAIT MEDIUM, once both have answered.
void prvHscnCheckIfMediumIsClearForScan(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    // Coexistence and the PAN side answer separately and in either order, so the first answer only
    // gets recorded.
    if (c->mediumAnswers != HSCN_MEDIUM_ALL) return;
    // Grants hold only the positive answers. If coexistence says busy and the PAN side says clear,
    // both answer bits are set but only the PAN grant is, and the scan is refused below.
    if (c->mediumGrants == HSCN_MEDIUM_ALL) {
        // On failure prvHscnIssueNextJob has already ended the scan and chosen the next state, so
        // the state must not be changed again here.
        if (prvHscnIssueNextJob(c, flow) == STATUS_SUCCESS) prvSetState(c, flow, prvHscnStatePend);
        return;
    }
    prvHscnCoexReleaseRF(c, flow);
    prvHscnResetJobQueue(c, flow);
    prvHscnPostScanCompleteEx(c, flow, HSCN_RESULT_REFUSED);
    prvHmacScanPostMediumCleared(c, flow);
    prvSetState(c, flow, prvHscnStateIdle);
}

// Step 3 and 4 of a scan's end (PEND and ABORT on event 121).
void prvAfterScan(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c->clearMediumPending == 1) prvAnswerClearMediumToStandby(c, flow);
    else prvSetState(c, flow, prvHscnStateIdle);
}

void prvScanEnded(HSCN_CONTEXT* c, CURRENT_FLOW* flow, ULONG result) {
    // From here on the scan no longer counts as triggered, so a later clear medium won't spare the
    // next scan because of it.
    c->triggeredJob = 0;
    c->resetTimes[1] = prvNow();
    // The completion is posted to the other services before the operating system gets the status.
    prvHscnPostScanCompleteEx(c, flow, result);
    prvIndicate(c, ADL_SV_STATUS_SCAN_COMPLETE, nullptr, 0, __func__, __LINE__);
    // Left running, the watchdog of this scan could expire during a later one and abort it.
    cfCancelDelayedEvent(flow, HMAC_EV_SCAN_WATCHDOG);
}

// Set-up (5) and resume (9) of STAND BY.
void prvNicUp(HSCN_CONTEXT* c) {
    // This drops what an earlier suspend, reset or radio-off left behind, but not the blockers or
    // the scanEnabled setting. Callers therefore still ask prvMayScan before they go to IDLE.
    c->clearMediumPending = 0;
    c->suspended = 0;
    c->radioOff = 0;
    c->nicReady = 1;
    c->resetTimes[0] = prvNow();
}

// This covers the configuration and the blockers only. Where suspended or radioOff may be set, the
// caller has to test them itself.
bool prvMayScan(const HSCN_CONTEXT* c) { return c->scanEnabled == 1 && c->blockers == 0; }

}  // namespace

// ---- Helpers of the other files ---------------------------------------------------------------
ULONG prvHscnPayloadWord(const FP_EVENT* e, ULONG offset) {
    ULONG v = 0;
    // This test comes before the subtraction below; otherwise an offset beyond the length would
    // wrap to a huge unsigned count.
    if (e == nullptr || e->payload == nullptr || e->length <= offset) return 0;
    const ULONG n = e->length - offset < sizeof v ? e->length - offset : sizeof v;
    std::memcpy(&v, static_cast<const UCHAR*>(e->payload) + offset, n);
    return v;
}
// A byte beyond the payload reads as 0, so a short trigger counts as not forced and as having a
// count of zero.
UCHAR prvHscnPayloadByte(const FP_EVENT* e, ULONG offset) {
    if (e == nullptr || e->payload == nullptr || e->length <= offset) return 0;
    return static_cast<const UCHAR*>(e->payload)[offset];
}

// A nonzero hardware variant stretches the timeout by a fixed factor. Restarts of the scan
// watchdog have to go through here too, or they would use the shorter time on such hardware.
ULONG hscnScanWatchdogMs(ULONG timeoutMs) {
    return g_teskHwVariant != 0 ? timeoutMs * HSCN_WATCHDOG_VARIANT_FACTOR : timeoutMs;
}
ULONG hscnAbortWatchdogMs() { return g_teskHwVariant != 0 ? HSCN_ABORT_WATCHDOG_VARIANT_MS : HSCN_ABORT_WATCHDOG_MS; }

// A function that isn't in the table, null included, gives HSCN_STATE_UNKNOWN.
ULONG hscnStateIndex(const HSCN_CONTEXT* c) {
    for (const StateRow& r : kStates)
        if (r.fn == c->stateFn) return r.index;
    return HSCN_STATE_UNKNOWN;
}
// HSCN_STATE_UNKNOWN serves as the bound of the array, so it has to equal the number of names.
// That index, or a larger one, gives an empty string.
const char* hscnStateName(ULONG index) { return index < HSCN_STATE_UNKNOWN ? kStateNames[index] : ""; }

// A function missing from kStates is traced and refused, and the machine stays in its present
// state.
void prvHscnSetStateMachineFuncEx(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_STATE_FN fn) {
    bool known = false;
    for (const StateRow& r : kStates) known = known || r.fn == fn;
    if (!known) {
        LOG_TRACE();
        return;
    }
    c->stateFn = fn;
    // Every change to IDLE made through this function also takes up an OS request that was put off
    // earlier. Callers should therefore finish their clean-up first, since the state may already
    // have moved on when this returns.
    if (fn == prvHscnStateIdle) prvHscnProcessDeferredScanRequest(c, flow);
}

// ---- The job queue --------------------------------------------------------------------------------
void hscnQueuePush(HSCN_CONTEXT* c, HSCN_SCAN_JOB* job) {
    // The job becomes the tail, so a link left from earlier use must not survive; walking the
    // queue would follow it.
    job->link = nullptr;
    // The queue has a lock of its own, which the state functions take while the dispatcher holds
    // c->lock. The order is c->lock first, then queueLock; taking them the other way round could
    // deadlock.
    NdisAcquireSpinLock(&c->queueLock);
    if (c->queueTail != nullptr) c->queueTail->link = job;
    else c->queueHead = job;
    c->queueTail = job;
    NdisReleaseSpinLock(&c->queueLock);
}
// The job leaves the queue and belongs to the caller, who must keep it as currentJob or free it.
// An empty queue gives null.
HSCN_SCAN_JOB* hscnQueuePop(HSCN_CONTEXT* c) {
    NdisAcquireSpinLock(&c->queueLock);
    HSCN_SCAN_JOB* job = c->queueHead;
    if (job != nullptr) {
        c->queueHead = job->link;
        // When the last job leaves, the tail must go too, or the next push would link its job
        // behind one that is no longer queued.
        if (c->queueHead == nullptr) c->queueTail = nullptr;
        job->link = nullptr;
    }
    NdisReleaseSpinLock(&c->queueLock);
    return job;
}
// The job stays in the queue and the queue still owns it. The pointer holds only as long as nobody
// pops that job.
HSCN_SCAN_JOB* hscnQueueFirst(HSCN_CONTEXT* c) {
    NdisAcquireSpinLock(&c->queueLock);
    HSCN_SCAN_JOB* job = c->queueHead;
    NdisReleaseSpinLock(&c->queueLock);
    return job;
}
bool hscnQueueIsEmpty(HSCN_CONTEXT* c) { return hscnQueueFirst(c) == nullptr; }
void hscnFreeJob(HSCN_SCAN_JOB* job) {
    // Null is accepted, so hscnFree can pass currentJob when no scan runs.
    if (job != nullptr) OS_MEM_FREE(job, sizeof(HSCN_SCAN_JOB), 0);
}

// One OS request can spread over several jobs but must be confirmed once. With three OS jobs in
// the queue, noConfirm becomes 1, 1 and 0, so only the last confirms. Jobs of other origin are
// skipped and keep their flag.
void prvHscnMarkConfirmingJob(HSCN_CONTEXT* c) {
    NdisAcquireSpinLock(&c->queueLock);
    HSCN_SCAN_JOB* last = nullptr;
    for (HSCN_SCAN_JOB* j = c->queueHead; j != nullptr; j = j->link) {
        if (j->request.fromOs == 0) continue;
        j->request.noConfirm = 1;
        last = j;
    }
    if (last != nullptr) last->request.noConfirm = 0;
    NdisReleaseSpinLock(&c->queueLock);
}

// ---- Operations -----------------------------------------------------------------------------------
void prvHscnResetJobQueue(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    prvClearMediaInUse(c);
    while (HSCN_SCAN_JOB* job = hscnQueuePop(c)) {
        if (job->request.fromOs != 0 && job->request.noConfirm == 0) {
            // The queued job that confirms and the current job can belong to the same OS request.
            // Clearing fromOs here keeps the code below from confirming it a second time.
            if (c->currentJob != nullptr) c->currentJob->request.fromOs = 0;
            prvHscnIndicateScanConfirm(c, flow);
        }
        hscnFreeJob(job);
    }
    if (c->currentJob != nullptr) {
        if (c->currentJob->request.fromOs == 1) prvHscnIndicateScanConfirm(c, flow);
        // The lower MAC is told only when there was a current job; jobs that were merely queued
        // had not been taken up yet.
        prvSetLower(c, OID_ZWLAN_SCAN_COMPLETE, nullptr, 0);
        hscnFreeJob(c->currentJob);
    }
    // Moving the window past the old ids marks probe request fills still under way as belonging to
    // dropped jobs, and pendingFills starts from zero again below.
    c->lastFillId += kFillWindowStep;
    c->firstFillId = c->lastFillId;
    c->currentJob = nullptr;
    c->pendingFills = 0;
}

NTSTATUS prvHscnPostScanCompleteEx(HSCN_CONTEXT* c, CURRENT_FLOW* flow, ULONG result) {
    HSCN_SCAN_COMPLETE_INFO info{};
    // A scan asked for by the OS is reported as such even if roaming asked for it too; background
    // is what remains.
    info.kind = c->osRequestedScan != 0 ? HSCN_KIND_OS
                : c->roamingRequestedScan != 0 ? HSCN_KIND_ROAMING : HSCN_KIND_BACKGROUND;
    // The id moves on after use. prvHscnRequestMedium sends the present value without changing it,
    // so a medium request with id 7 is followed by a completion with id 7, and the next scan uses
    // 8.
    info.sequenceId = c->scanSeqId++;
    info.result = result;
    return prvPostCopy(flow, HMAC_EV_SCAN_COMPLETE, &info, sizeof info);
}

NTSTATUS prvHmacScanPostMediumCleared(HSCN_CONTEXT*, CURRENT_FLOW* flow) {
    const ULONG scanService = 0;
    return prvPostCopy(flow, HMAC_EV_MEDIUM_CLEARED, &scanService, sizeof scanService);
}

NTSTATUS prvHscnNotifyResetRequest(HSCN_CONTEXT*, CURRENT_FLOW* flow) {
    const HSCN_RESET_ANSWER a{HSCN_RESET_BIT_SCAN, 0, 0};
    return prvPostCopy(flow, HMAC_EV_DOT11_RESET_COMPLETED, &a, sizeof a);
}

// The status is 0 whatever became of the scan, since the queue reset and the radio-off path
// confirm through here as well.
NTSTATUS prvHscnIndicateScanConfirm(HSCN_CONTEXT* c, CURRENT_FLOW*) {
    ULONG status = 0;
    prvIndicate(c, NDIS_STATUS_DOT11_SCAN_CONFIRM, &status, sizeof status, __func__, __LINE__);
    return STATUS_SUCCESS;
}

void prvHscnIndicateMediaDisconnect(HSCN_CONTEXT* c) {
    // The disconnect is indicated only if streaming was on. The flag is cleared afterwards, so a
    // second call stays silent.
    if (c->mediaStreaming == 1) {
        ULONG words[2] = {1, 0};
        prvIndicate(c, NDIS_STATUS_MEDIA_DISCONNECT, words, sizeof words, __func__, __LINE__);
    }
    c->mediaStreaming = 0;
}

void prvHscnRadioOff(HSCN_CONTEXT* c, CURRENT_FLOW* flow, bool resetQueue) {
    prvHscnIndicateMediaDisconnect(c);
    // Emptying the queue comes before the change to STAND BY, and confirms an OS scan that the
    // radio loss cut short.
    if (resetQueue) prvHscnResetJobQueue(c, flow);
    cfCancelDelayedEvent(flow, HMAC_EV_SCAN_WATCHDOG);
    // The timer of the next background scan is stopped as well, as nothing can be scanned with the
    // radio off; prvHscnRadioOn schedules afresh.
    cfCancelDelayedEvent(flow, HMAC_EV_SCAN_TRIGGER);
    prvSetState(c, flow, prvHscnStateStdby);
    c->radioOff = 1;
    c->associated = 0;
    // The flag is also set when the BSS list is flushed, and cleared once a scan has completed in
    // PEND.
    c->mustScan = 1;
    c->coexState = HSCN_COEX_RF_NOT_REQUESTED;
    prvClearMediaInUse(c);
    // A request kept for later would otherwise never be answered.
    if (prvHscnForgetDeferred(c)) prvHscnIndicateScanConfirm(c, flow);
}

void prvHscnRadioOn(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    c->clearMediumPending = 0;
    // While suspended, only the flags change here; the completion of the reset or a resume brings
    // scanning back.
    if (prvMayScan(c) && c->suspended == 0) {
        // Makes prvHscnPostScanCompleteEx report the next completion as an OS scan.
        c->osRequestedScan = 1;
        prvHscnReschedule(c, flow, 0);
        prvSetState(c, flow, prvHscnStateIdle);
    }
    c->radioOff = 0;
}

NTSTATUS prvHscnRequestMedium(HSCN_CONTEXT* c, CURRENT_FLOW* flow, BOOLEAN forced) {
    // Answers to an earlier request must not count for this one, so both masks start empty.
    c->mediumGrants = c->mediumAnswers = 0;
    auto* r = static_cast<HSCN_MEDIUM_REQUEST*>(cfAllocate(flow, sizeof(HSCN_MEDIUM_REQUEST)));
    if (r == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_NO_MEMORY;
    }
    // Priority 0 is a forced scan, 1 a roaming scan, 2 anything else. prvHscnCoexRequestRF reads
    // this first word and turns 0 into a forced RF request.
    r->priority = forced ? 0 : c->roamingRequestedScan != 0 ? 1 : 2;
    r->sequenceId = c->scanSeqId;
    const NTSTATUS s = cfCreateAndPostEvent(flow, HMAC_EV_SCAN_COEX_REQUEST_RF, 0, r, sizeof *r);
    if (s != STATUS_SUCCESS) return STATUS_WLAN_NO_MEMORY;
    // The caller holds c->lock, and answers reach the state machine only through the dispatcher,
    // which takes that lock. None can be handled before WAIT MEDIUM is set.
    prvSetState(c, flow, prvHscnStateWaitForMedium);
    return STATUS_SUCCESS;
}

NTSTATUS prvHscnCoexReleaseRF(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    // Going back to not requested makes the next scan ask again; a state left at active would have
    // prvHscnCoexRequestRF answer at once from the old grant.
    c->coexState = HSCN_COEX_RF_NOT_REQUESTED;
    cfCancelDelayedEvent(flow, HMAC_EV_COEX_SCAN_TIMEOUT);
    return prvCoexOid(c, OID_ZWLAN_COEX_RELEASE_RF, HSCN_COEX_KIND_RELEASE);
}

NTSTATUS prvHscnCoexReopenEnvelope(HSCN_CONTEXT* c, CURRENT_FLOW*) {
    return prvCoexOid(c, OID_ZWLAN_COEX_REQUEST_RF, HSCN_COEX_KIND_REOPEN);
}

// Ends a scan that gets no completion from the lower MAC. It does the steps such an event would
// have led to and picks the next state itself, so callers must not set one afterwards.
void prvHscnEndScanRefused(HSCN_CONTEXT* c, CURRENT_FLOW* flow, ULONG result) {
    cfCancelDelayedEvent(flow, HMAC_EV_SCAN_WATCHDOG);
    prvHscnResetJobQueue(c, flow);
    c->triggeredJob = 0;
    c->roamingRequestedScan = 0;
    prvHscnPostScanCompleteEx(c, flow, result);
    prvHscnCoexReleaseRF(c, flow);
    // A clear medium that waited for the scan's end takes precedence: it is answered now and
    // nothing is rescheduled.
    if (c->clearMediumPending == 1) {
        prvAnswerClearMediumToStandby(c, flow);
        return;
    }
    prvHscnReschedule(c, flow, 0);
    prvSetState(c, flow, prvHscnStateIdle);
}

// On success the caller sets the state. On failure the scan is already wound up and the state is
// IDLE or STAND BY, or wherever a deferred request has led from IDLE.
NTSTATUS prvHscnIssueNextJob(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    const NTSTATUS s = prvHscnIssueScanReq(c, flow);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        prvHscnEndScanRefused(c, flow, HSCN_RESULT_REFUSED);
    }
    return s;
}

// ---- The states -----------------------------------------------------------------------------------
NTSTATUS prvHscnStateStdby(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS result;
    if (prvCommonEvent(c, flow, e, HSCN_STATE_STAND_BY, &result)) return result;
    switch (e->id) {
    case HMAC_EV_INIT: {
        const NTSTATUS config = prvHscnConfig(c, flow);
        // The write lock on the variable-length table has to be held while the statistics are
        // reset. The value set below makes the whole event fail if the table is missing or the
        // lock can't be had.
        MIB_LOCK_SET set{};
        set.ordVarLenTbl = c->header.ordVarLenTbl;
        NTSTATUS stats = STATUS_UNSUCCESSFUL;
        if (set.ordVarLenTbl != nullptr &&
            imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__) == STATUS_SUCCESS) {
            stats = prvHscnResetStats(c, flow);
            imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
        }
        // STATUS_SUCCESS is zero, so the OR is zero only if both steps succeeded. A nonzero value
        // says that something failed, not which step.
        return config | stats;
    }
    case HMAC_EV_NIC_SETUP_COMPLETE:
        prvNicUp(c);
        if (prvMayScan(c)) {
            // chainModeAllowed becomes 1 only when this timer's event arrives, some time after
            // set-up.
            prvPostDelayed(flow, HMAC_EV_SCAN_CHAIN_MODE_TIMER, HSCN_CHAIN_MODE_DELAY_MS);
            prvHscnReschedule(c, flow, 0);
            prvSetState(c, flow, prvHscnStateIdle);
        }
        return STATUS_SUCCESS;
    case HMAC_EV_RESUME:
        prvNicUp(c);
        c->coexState = HSCN_COEX_RF_NOT_REQUESTED;
        // Posted whether or not scanning may start, since the resume itself is done either way.
        cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
        if (prvMayScan(c)) {
            prvHscnReschedule(c, flow, HSCN_RESCHEDULE_QUICK);
            prvSetState(c, flow, prvHscnStateIdle);
        }
        return STATUS_SUCCESS;
    case HMAC_EV_RESET_COMPLETE:
    case HMAC_EV_DOT11_STATISTICS_RESET: {
        c->clearMediumPending = 0;
        c->suspended = 0;
        const NTSTATUS config = prvHscnConfig(c, flow);
        if (config != STATUS_SUCCESS) LOG_TRACE();
        if (c->radioOff == 0 && prvMayScan(c)) {
            // A scan that outlived the reset goes on: the current job first, else the first queued
            // one. Its medium has to be asked for again, and prvHscnRequestMedium enters WAIT
            // MEDIUM itself, so no state is set here.
            if (c->currentJob != nullptr) {
                prvHscnRequestMedium(c, flow, prvJobForced(c->currentJob));
            } else if (HSCN_SCAN_JOB* first = hscnQueueFirst(c)) {
                prvHscnRequestMedium(c, flow, prvJobForced(first));
            } else {
                // Background scans go on after the reset.
                prvHscnReschedule(c, flow, 0);
                prvSetState(c, flow, prvHscnStateIdle);
            }
        }
        // Posted even when the radio is off or scanning isn't allowed.
        cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
        return STATUS_SUCCESS;
    }
    case HMAC_EV_CLEAR_MEDIUM:
    case HMAC_EV_BSS_CLEAR_MEDIUM:
        // No scan holds the medium in this state, so both answers can be given at once.
        prvHmacScanPostMediumCleared(c, flow);
        prvHscnNotifyResetRequest(c, flow);
        return STATUS_SUCCESS;
    case HMAC_EV_SCAN_TRIGGER: {
        // Whoever sent a refresh or policy trigger gets a refusal as its completion. Other kinds,
        // such as a background timer that still fires, are dropped without one.
        const ULONG kind = prvKind(e);
        if (kind == HSCN_TRIGGER_REFRESH || kind == HSCN_TRIGGER_POLICY)
            prvHscnPostScanCompleteEx(c, flow, HSCN_RESULT_REFUSED);
        return STATUS_SUCCESS;
    }
    // The end of a scan that was given up on the way to STAND BY may still arrive; its jobs are
    // gone, so there is nothing to do.
    case HMAC_EV_UCODE_SCAN_COMPLETE:
        return STATUS_SUCCESS;
    case HMAC_EV_CURRENT_OPERATIONAL_MODE_SET_2: {
        // Scanning restarts only when this event clears the last blocker. From 0x5, clearing 0x4
        // leaves 0x1 and nothing happens; clearing 0x1 next starts it. With no blocker set before,
        // the event changes nothing.
        const ULONG before = c->blockers;
        c->blockers &= ~prvHscnPayloadWord(e, 0);
        if (c->scanEnabled == 1 && before != 0 && c->blockers == 0) {
            prvHscnReschedule(c, flow, 0);
            prvSetState(c, flow, prvHscnStateIdle);
        }
        return STATUS_SUCCESS;
    }
    case HMAC_EV_CONNECTION_TERMINATED:
        prvHscnIndicateMediaDisconnect(c);
        c->clearMediumPending = 0;
        c->associated = 0;
        if (prvMayScan(c) && c->suspended == 0 && c->radioOff == 0) {
            prvHscnReschedule(c, flow, 0);
            prvSetState(c, flow, prvHscnStateIdle);
        }
        return STATUS_SUCCESS;
    case HMAC_EV_ASSOCIATION_SUCCESS:
        c->clearMediumPending = 0;
        c->associated = 1;
        if (prvMayScan(c) && c->suspended == 0) {
            prvHscnUpdateLastConnInfo(c, flow);
            // Without scanWhenAssociated the machine stays in STAND BY for as long as the
            // connection lasts; the end of the connection can bring it back to IDLE.
            if (c->scanWhenAssociated == 1) {
                prvHscnReschedule(c, flow, 0);
                prvSetState(c, flow, prvHscnStateIdle);
            }
        }
        return STATUS_SUCCESS;
    case HMAC_EV_ASSOCIATION_FAILURE:
        c->clearMediumPending = 0;
        c->associated = 0;
        if (prvMayScan(c) && c->suspended == 0 && c->radioOff == 0) {
            prvHscnReschedule(c, flow, 0);
            prvSetState(c, flow, prvHscnStateIdle);
        }
        return STATUS_SUCCESS;
    case HMAC_EV_PHY_STATE_CHANGED:
        c->nicReady = 1;
        return STATUS_SUCCESS;
    case HMAC_EV_COEX_RF_ACTIVE_TO_STATE:
    case HMAC_EV_MMAC_COEX_SYSTEM_MODE:
        c->coexState = HSCN_COEX_RF_ACTIVE;
        // No scan waits for the RF here, so a grant that comes in late is given back. With the
        // radio off the release is left to the timeout case below.
        if (c->radioOff == 0) prvHscnCoexReleaseRF(c, flow);
        return STATUS_SUCCESS;
    case HMAC_EV_COEX_SCAN_TIMEOUT:
        if (c->coexState != HSCN_COEX_RF_NOT_REQUESTED && c->radioOff != 0) prvHscnCoexReleaseRF(c, flow);
        return STATUS_SUCCESS;
    case HMAC_EV_PAN_CLEAR_MEDIUM:
        prvHmacScanPostMediumCleared(c, flow);
        return STATUS_SUCCESS;
    default:
        return prvNotHandled();
    }
}

// IDLE waits for a reason to scan. A trigger that builds jobs leads to BUILD; one that can't is
// either refused with a completion or rescheduled.
NTSTATUS prvHscnStateIdle(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS result;
    if (prvCommonEvent(c, flow, e, HSCN_STATE_IDLE, &result)) return result;
    switch (e->id) {
    case HMAC_EV_CLEAR_MEDIUM:
    case HMAC_EV_BSS_CLEAR_MEDIUM:
        prvHmacScanPostMediumCleared(c, flow);
        prvSetState(c, flow, prvHscnStateStdby);
        c->associated = 0;
        c->coexState = HSCN_COEX_RF_NOT_REQUESTED;
        prvHscnNotifyResetRequest(c, flow);
        return STATUS_SUCCESS;
    case HMAC_EV_SCAN_TRIGGER: {
        const ULONG kind = prvKind(e);
        // The forced byte bypasses the permission check. The result counts only for the background
        // scan at the end; policy and refresh triggers don't use it.
        const bool allowed = prvHscnPayloadByte(e, kTriggerForcedAt) == 1 || prvHscnIsScanAllowed(c, flow, false);
        if (kind == HSCN_TRIGGER_POLICY) {
            if (c->radioOff != 0) return STATUS_SUCCESS;
            if (prvBuildPolicyScan(c, flow, e)) prvSetState(c, flow, prvHscnStateBuild);
            else prvHscnPostScanCompleteEx(c, flow, HSCN_RESULT_REFUSED);
            return STATUS_SUCCESS;
        }
        if (kind == HSCN_TRIGGER_REFRESH) {
            const NTSTATUS s = prvHscnBuildScanReqRefresh(c, flow, prvTrigger(e), e->length);
            if (s == STATUS_SUCCESS) {
                // Marks the scan as triggered so that a clear medium during BUILD or WAIT MEDIUM
                // doesn't drop it.
                c->triggeredJob = 1;
                prvSetState(c, flow, prvHscnStateBuild);
                return STATUS_SUCCESS;
            }
            prvHscnPostScanCompleteEx(c, flow, HSCN_RESULT_REFUSED);
            return s;
        }
        // A background scan also needs the radio on and no media streaming. If it isn't allowed or
        // can't be built, the next one is scheduled below, so that one missed turn doesn't end the
        // series.
        if (allowed && c->radioOff == 0 && c->mediaStreaming == 0 &&
            prvBuildBackground(c, flow, FALSE, prvHscnStateBuild) == STATUS_SUCCESS)
            return STATUS_SUCCESS;
        prvHscnReschedule(c, flow, 0);
        return STATUS_SUCCESS;
    }
    // The RF was granted while no scan is under way. The forced trigger starts one to use the
    // grant, and coexState makes its RF request succeed at once.
    case HMAC_EV_COEX_RF_ACTIVE_TO_STATE: {
        c->coexState = HSCN_COEX_RF_ACTIVE;
        return prvHscnCoexPostScanTrigger(flow);
    }
    case HMAC_EV_MMAC_COEX_SYSTEM_MODE:
    case HMAC_EV_COEX_SCAN_TIMEOUT:
        prvHscnCoexReleaseRF(c, flow);
        prvHscnReschedule(c, flow, 0);
        return STATUS_SUCCESS;
    // Nothing is on the air for a scan in IDLE, so the soft access point gets its answer right
    // away and the state stays.
    case HMAC_EV_PAN_CLEAR_MEDIUM:
        prvHmacScanPostMediumCleared(c, flow);
        return STATUS_SUCCESS;
    default:
        return prvNotHandled();
    }
}

// BUILD has jobs whose probe requests are still being filled. The fill-complete event, handled in
// prvCommonEvent, moves the scan on; the cases here deal with what can stop or replace it before
// that.
NTSTATUS prvHscnStateBuild(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS result;
    if (prvCommonEvent(c, flow, e, HSCN_STATE_BUILD, &result)) return result;
    switch (e->id) {
    case HMAC_EV_CLEAR_MEDIUM:
    case HMAC_EV_BSS_CLEAR_MEDIUM:
        prvClearMediumWhileBuilding(c, flow, false);
        return STATUS_SUCCESS;
    case HMAC_EV_SCAN_TRIGGER:
        if (prvKind(e) != HSCN_TRIGGER_REFRESH) return prvNotHandled();
        // The refresh replaces the scan being built. The reset has to come before the new build,
        // or it would free the new jobs.
        prvHscnResetJobQueue(c, flow);
        if (prvHscnBuildScanReqRefresh(c, flow, prvTrigger(e), e->length) != STATUS_SUCCESS) LOG_TRACE();
        c->triggeredJob = 1;
        return STATUS_SUCCESS;
    case HMAC_EV_COEX_RF_ACTIVE_TO_STATE:
        c->coexState = HSCN_COEX_RF_ACTIVE;
        return STATUS_SUCCESS;
    case HMAC_EV_MMAC_COEX_SYSTEM_MODE:
        prvRefuseBuiltScan(c, flow);
        return STATUS_SUCCESS;
    case HMAC_EV_COEX_SCAN_TIMEOUT:
        // The timeout is meant for a scan that waits for the medium, so here and in PEND it is
        // only started over.
        prvPostDelayed(flow, HMAC_EV_COEX_SCAN_TIMEOUT, c->coexTimeout);
        return STATUS_SUCCESS;
    case HMAC_EV_PAN_CLEAR_MEDIUM:
        prvPanClearMediumWhileBuilding(c, flow);
        return STATUS_SUCCESS;
    default:
        return prvNotHandled();
    }
}

// WAIT MEDIUM collects the answers of coexistence and the PAN side to the request made by
// prvHscnRequestMedium. An event without a case of its own is answered with success, unlike in the
// other states.
NTSTATUS prvHscnStateWaitForMedium(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS result;
    if (prvCommonEvent(c, flow, e, HSCN_STATE_WAIT_MEDIUM, &result))
        return result == STATUS_WLAN_NOT_HANDLED ? STATUS_SUCCESS : result;
    switch (e->id) {
    case HMAC_EV_CLEAR_MEDIUM:
    case HMAC_EV_BSS_CLEAR_MEDIUM:
        prvClearMediumWhileBuilding(c, flow, true);
        break;
    case HMAC_EV_SCAN_TRIGGER:
        if (prvKind(e) != HSCN_TRIGGER_REFRESH) break;
        // The RF was asked for on behalf of the old scan, so it is released before the refresh is
        // built. The new scan will ask again after BUILD.
        prvHscnCoexReleaseRF(c, flow);
        c->coexState = HSCN_COEX_RF_NOT_REQUESTED;
        c->triggeredJob = 1;
        prvHscnResetJobQueue(c, flow);
        if (prvHscnBuildScanReqRefresh(c, flow, prvTrigger(e), e->length) != STATUS_SUCCESS) LOG_TRACE();
        prvSetState(c, flow, prvHscnStateBuild);
        break;
    case HMAC_EV_UCODE_SCAN_CHANNEL_START:
        return prvHscnNicChannelStart(c, flow, e);
    case HMAC_EV_UCODE_SCAN_CHANNEL_RESULT:
        return prvHscnNicChannelResult(c, flow, e);
    case HMAC_EV_COEX_SCAN_RF_ACTIVE:
        c->mediumGrants |= HSCN_MEDIUM_COEX;
        c->mediumAnswers |= HSCN_MEDIUM_COEX;
        c->coexState = HSCN_COEX_RF_ACTIVE;
        prvHscnCheckIfMediumIsClearForScan(c, flow);
        break;
    case HMAC_EV_COEX_SCAN_RF_BUSY:
        // Busy counts as an answer but not as a grant, so the scan is refused as soon as the PAN
        // side has answered too.
        c->mediumAnswers |= HSCN_MEDIUM_COEX;
        c->coexState = HSCN_COEX_RF_BUSY;
        prvHscnCheckIfMediumIsClearForScan(c, flow);
        break;
    case HMAC_EV_COEX_RF_ACTIVE_TO_STATE:
        c->coexState = HSCN_COEX_RF_ACTIVE;
        // Passed on as the regular grant event, so that the grant bits are set in one place, the
        // case above.
        cfCreateAndPostEvent(flow, HMAC_EV_COEX_SCAN_RF_ACTIVE, 0, nullptr, 0);
        break;
    case HMAC_EV_MMAC_COEX_SYSTEM_MODE:
    // The timeout ends the wait when coexistence never answers; otherwise the machine would stay
    // here with the queue blocked.
    case HMAC_EV_COEX_SCAN_TIMEOUT:
        prvRefuseBuiltScan(c, flow);
        break;
    case HMAC_EV_PAN_TD_MEDIUM_CLEAR:
        c->mediumGrants |= HSCN_MEDIUM_PAN;
        c->mediumAnswers |= HSCN_MEDIUM_PAN;
        prvHscnCheckIfMediumIsClearForScan(c, flow);
        break;
    case HMAC_EV_PAN_TD_MEDIUM_BUSY:
        c->mediumAnswers |= HSCN_MEDIUM_PAN;
        prvHscnCheckIfMediumIsClearForScan(c, flow);
        break;
    case HMAC_EV_PAN_CLEAR_MEDIUM:
        prvPanClearMediumWhileBuilding(c, flow);
        break;
    default:
        break;
    }
    return STATUS_SUCCESS;
}

// PEND has a scan running in the lower MAC. It can't be replaced or stopped at once: such cases
// ask for an abort and move to ABORT, where the end of the scan is awaited.
NTSTATUS prvHscnStatePend(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS result;
    if (prvCommonEvent(c, flow, e, HSCN_STATE_PEND, &result)) return result;
    switch (e->id) {
    case HMAC_EV_CLEAR_MEDIUM:
    case HMAC_EV_BSS_CLEAR_MEDIUM:
        // The medium isn't free until the lower MAC has stopped, so the request is only noted;
        // prvAfterScan answers it in ABORT.
        c->clearMediumPending = 1;
        prvHscnResetJobQueue(c, flow);
        prvHscnIssueScanAbort(c, flow);
        prvSetState(c, flow, prvHscnStateAbort);
        return STATUS_SUCCESS;
    case HMAC_EV_MMAC_MEASURE_NOTIFY_START: {
        ULONG measurement = 0;
        if (!hmacPrvReadLowerOrdinal(c->header.fp, MIB_ORD_MEASURE_CHANNEL_LOAD, &measurement)) LOG_TRACE();
        HSCN_SCAN_JOB* job = c->currentJob;
        // Only a longer measurement restarts the watchdog, and a failed read leaves 0 and changes
        // nothing. With a total time of 300 ms and a measurement of 100 where none was counted
        // before, the new limit is 400 ms, times the factor on a hardware variant.
        if (job != nullptr && measurement > job->measurementTime) {
            cfCancelDelayedEvent(flow, HMAC_EV_SCAN_WATCHDOG);
            job->measurementTime = measurement;
            prvPostDelayed(flow, HMAC_EV_SCAN_WATCHDOG, hscnScanWatchdogMs(measurement + job->totalTime));
        }
        return STATUS_SUCCESS;
    }
    case HMAC_EV_SCAN_TRIGGER: {
        const ULONG kind = prvKind(e);
        if (kind == HSCN_TRIGGER_POLICY) {
            prvHscnIssueScanAbort(c, flow);
            prvHscnResetJobQueue(c, flow);
            // The new jobs are built while the old scan is still being aborted. ABORT finds them
            // in the queue when the old scan ends and goes on with them.
            if (prvBuildPolicyScan(c, flow, e)) prvSetState(c, flow, prvHscnStateAbort);
            else prvHscnPostScanCompleteEx(c, flow, HSCN_RESULT_REFUSED);
            return STATUS_SUCCESS;
        }
        if (kind != HSCN_TRIGGER_REFRESH) return prvNotHandled();
        prvHscnResetJobQueue(c, flow);
        prvHscnIssueScanAbort(c, flow);
        if (prvHscnBuildScanReqRefresh(c, flow, prvTrigger(e), e->length) != STATUS_SUCCESS) LOG_TRACE();
        prvSetState(c, flow, prvHscnStateAbort);
        return STATUS_SUCCESS;
    }
    case HMAC_EV_SCAN_WATCHDOG:
        // The scan took too long. The queue isn't reset, so ABORT goes on with any remaining jobs
        // once this one has ended.
        prvHscnIssueScanAbort(c, flow);
        prvSetState(c, flow, prvHscnStateAbort);
        return STATUS_SUCCESS;
    case HMAC_EV_UCODE_SCAN_CHANNEL_START:
        return prvHscnNicChannelStart(c, flow, e);
    case HMAC_EV_UCODE_SCAN_CHANNEL_RESULT:
        return prvHscnNicChannelResult(c, flow, e);
    case HMAC_EV_UCODE_SCAN_COMPLETE: {
        const bool coexAbort = prvHscnNicScanComplete(c, flow, e) == HSCN_NIC_STATUS_COEX_ABORT;
        // A scan can consist of several jobs. Without a coexistence abort the next one is issued
        // and the state stays PEND; the scan counts as ended only when the queue is empty.
        if (!hscnQueueIsEmpty(c)) {
            if (!coexAbort) {
                if (prvHscnIssueNextJob(c, flow) == STATUS_SUCCESS) c->mustScan = 0;
                return STATUS_SUCCESS;
            }
            // After a coexistence abort the remaining jobs are dropped, and the scan ends even
            // though some of them never ran.
            prvHscnResetJobQueue(c, flow);
        } else if (coexAbort) {
            prvHscnResetJobQueue(c, flow);
        }
        prvAfterScan(c, flow);
        // No background scan is scheduled when a clear medium has led to STAND BY, nor after a
        // coexistence abort, which also leaves out the RF release below.
        if (c->clearMediumPending != 1 && !coexAbort) prvHscnReschedule(c, flow, 0);
        prvScanEnded(c, flow, HSCN_RESULT_COMPLETED);
        if (!coexAbort) prvHscnCoexReleaseRF(c, flow);
        // A roaming scan ends without the SCAN_STATE_PEND event; only the other kinds post it.
        if (c->roamingRequestedScan == 1) c->roamingRequestedScan = 0;
        else cfCreateAndPostEvent(flow, HMAC_EV_SCAN_STATE_PEND, 0, nullptr, 0);
        if (c->header.ordTbl != nullptr)
            mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_SCAN_COMPLETED_COUNT, 1, nullptr);
        c->roamingRequestedScan = 0;
        c->mustScan = 0;
        return STATUS_SUCCESS;
    }
    case HMAC_EV_MMAC_SCAN_REQ_RESPONSE:
        // The firmware refused the scan: nothing runs, no completion follows.
        prvHscnEndScanRefused(c, flow, HSCN_RESULT_REFUSED);
        return STATUS_SUCCESS;
    case HMAC_EV_MMAC_COEX_SYSTEM_MODE:
        prvHscnResetJobQueue(c, flow);
        prvHscnIssueScanAbort(c, flow);
        // A normal scan is queued in place of the interrupted one and starts from ABORT once the
        // running scan has ended.
        if (prvHscnBuildScanReqNormal(c, flow, nullptr, 0, FALSE) != STATUS_SUCCESS) LOG_TRACE();
        prvSetState(c, flow, prvHscnStateAbort);
        return STATUS_SUCCESS;
    case HMAC_EV_COEX_SCAN_TIMEOUT:
        prvPostDelayed(flow, HMAC_EV_COEX_SCAN_TIMEOUT, c->coexTimeout);
        return STATUS_SUCCESS;
    case HMAC_EV_PAN_CLEAR_MEDIUM:
        // Scans for roaming and forced scans run to their end, and no answer is posted from here.
        if (c->roamingRequestedScan == 1 || prvJobForced(c->currentJob)) return STATUS_SUCCESS;
        c->clearMediumPending = 1;
        prvHscnResetJobQueue(c, flow);
        prvHscnIssueScanAbort(c, flow);
        prvSetState(c, flow, prvHscnStateAbort);
        return STATUS_SUCCESS;
    default:
        return prvNotHandled();
    }
}

// ABORT waits for the lower MAC to report the end of the scan. New triggers may replace the queued
// jobs meanwhile, but nothing is issued before that report.
NTSTATUS prvHscnStateAbort(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS result;
    if (prvCommonEvent(c, flow, e, HSCN_STATE_ABORT, &result)) return result;
    switch (e->id) {
    case HMAC_EV_CLEAR_MEDIUM:
    case HMAC_EV_BSS_CLEAR_MEDIUM:
    case HMAC_EV_PAN_CLEAR_MEDIUM:
        // Only noted: the answer follows from prvAfterScan once the scan has really ended, or from
        // prvHscnEndScanRefused if it was never started.
        c->clearMediumPending = 1;
        return STATUS_SUCCESS;
    case HMAC_EV_SCAN_TRIGGER:
        if (prvKind(e) != HSCN_TRIGGER_POLICY) return prvNotHandled();
        // Jobs queued for after the abort are replaced by those of the newer policy trigger.
        prvHscnResetJobQueue(c, flow);
        if (!prvBuildPolicyScan(c, flow, e)) prvHscnPostScanCompleteEx(c, flow, HSCN_RESULT_REFUSED);
        return STATUS_SUCCESS;
    case HMAC_EV_SCAN_WATCHDOG:
        // The abort was not answered: the next hang check asks for recovery.
        return utilHmacDriverHangEx(c->header.ordTbl, c->header.fp, HSCN_HANG_REASON_ABORT, __func__);
    case HMAC_EV_UCODE_SCAN_CHANNEL_START:
        return prvHscnNicChannelStart(c, flow, e);
    case HMAC_EV_UCODE_SCAN_COMPLETE:
        prvHscnNicScanComplete(c, flow, e);
        if (!hscnQueueIsEmpty(c)) {
            // Jobs were queued during the abort. While probe requests are still being filled they
            // go back to BUILD; with none pending, the first is issued at once. If that fails,
            // prvHscnIssueNextJob has already chosen the state.
            if (c->pendingFills > 0) prvSetState(c, flow, prvHscnStateBuild);
            else if (prvHscnIssueNextJob(c, flow) == STATUS_SUCCESS) prvSetState(c, flow, prvHscnStatePend);
            return STATUS_SUCCESS;
        }
        prvAfterScan(c, flow);
        c->roamingRequestedScan = 0;
        prvScanEnded(c, flow, HSCN_RESULT_ABORTED);
        prvHscnCoexReleaseRF(c, flow);
        prvHscnReschedule(c, flow, 0);
        if (c->header.ordTbl != nullptr)
            mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_SCAN_ABORTED_COUNT, 1, nullptr);
        return STATUS_SUCCESS;
    case HMAC_EV_MMAC_SCAN_REQ_RESPONSE:
        // A refused scan never answers its abort.
        prvHscnEndScanRefused(c, flow, HSCN_RESULT_ABORTED);
        return STATUS_SUCCESS;
    case HMAC_EV_MMAC_COEX_SYSTEM_MODE:
    // The scan is already being aborted, so there is nothing more to stop or to give back before
    // its end.
    case HMAC_EV_COEX_SCAN_TIMEOUT:
        return STATUS_SUCCESS;
    default:
        return prvNotHandled();
    }
}

// ---- The dispatcher and the service's own handlers -----------------------------------------------------
NTSTATUS hscnHandleStateMachineEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSCN_CONTEXT* c = prvCtx(s);
    // The lock is held for the whole handler, so the state functions and their helpers run one
    // event at a time. None of them may take c->lock again, as a spin lock isn't recursive.
    NdisAcquireSpinLock(&c->lock);
    const NTSTATUS result = c->stateFn != nullptr ? c->stateFn(c, flow, e) : STATUS_WLAN_NOT_HANDLED;
    NdisReleaseSpinLock(&c->lock);
    // An event the state does not handle is no failure of the flow: in a
    // synchronous flow it would end it before the services after this one.
    return result == STATUS_WLAN_NOT_HANDLED ? STATUS_SUCCESS : result;
}

namespace {

// Gives null for a missing or short payload, so handlers need one check before they read the
// block.
OID_REQUEST_BLOCK* prvOidBlock(FP_EVENT* e) {
    return e != nullptr && e->payload != nullptr && e->length >= sizeof(OID_REQUEST_BLOCK)
               ? static_cast<OID_REQUEST_BLOCK*>(e->payload) : nullptr;
}

#pragma pack(push, 1)
// Packed to 5 bytes, 4 for the bits and 1 for the flag. With normal alignment the size would be 8,
// and the length check would turn a 5-byte payload away.
struct LowPriorityOverride {  // event 125
    ULONG bits;
    UCHAR set;
};
#pragma pack(pop)

NTSTATUS hscnHandleLowPriorityScanOverride(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->id != HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE) return STATUS_UNSUCCESSFUL;
    if (e->payload == nullptr || e->length < sizeof(LowPriorityOverride)) return STATUS_WLAN_BAD_PARAMETER;
    LowPriorityOverride o;
    std::memcpy(&o, e->payload, sizeof o);
    HSCN_CONTEXT* c = prvCtx(s);
    NdisAcquireSpinLock(&c->lock);
    // A flag of 1 adds the bits; any other value removes them. Bits not named in the event stay as
    // they are: with 0x3 set, removing 0x1 leaves 0x2.
    if (o.set == 1) c->lowPriorityOverride |= o.bits;
    else c->lowPriorityOverride &= ~o.bits;
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS hscnHandleFlushBssListEvent(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    HSCN_CONTEXT* c = prvCtx(s);
    NdisAcquireSpinLock(&c->lock);
    // The known networks are gone with the flushed list; a completed scan clears the flag again.
    c->mustScan = 1;
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS hscnHandleOidSvScanEnabledEvent(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvOidBlock(e);
    if (b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (b->buffer == nullptr || b->length < sizeof(ULONG)) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG enabled;
    std::memcpy(&enabled, b->buffer, sizeof enabled);
    // Takes effect at the next configuration.
    if (s->regTbl == nullptr || mibRegTblSetInt(s->regTbl, HMAC_REG_SCAN_ENABLED, enabled) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    if (b->bytesDone != nullptr) *b->bytesDone = sizeof enabled;
    return STATUS_SUCCESS;
}

// Reads or sets the one-byte streaming state. Any nonzero byte sent in is stored as 1, which the
// tests against 0 and 1 elsewhere rely on.
NTSTATUS hscnHandleOidMediaStream(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvOidBlock(e);
    if (b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSCN_CONTEXT* c = prvCtx(s);
    const bool query = b->requestType == ZELVO_DEC_GET || b->requestType == ZELVO_NDIS_GET;
    if (!query && !adlIsSet(b->requestType)) return STATUS_UNSUCCESSFUL;
    if (b->buffer == nullptr || b->length < 1) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = 1;
        // A buffer that is too short gets a different status for a query than for a set, with the
        // needed size of 1 byte reported in both cases.
        return query ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_INVALID_LENGTH;
    }
    auto* value = static_cast<UCHAR*>(b->buffer);
    if (query) {
        *value = c->mediaStreaming;
        if (b->bytesDone != nullptr) *b->bytesDone = 1;
        return STATUS_SUCCESS;
    }
    const UCHAR on = *value != 0 ? 1 : 0;
    NdisAcquireSpinLock(&c->lock);
    // Only a change is indicated; setting the same state again succeeds without a status or a
    // change to the timers.
    if (on != c->mediaStreaming) {
        ULONG words[2] = {1, on};
        prvIndicate(c, NDIS_STATUS_MEDIA_CONNECT, words, sizeof words, __func__, __LINE__);
        // No background scan while streaming.
        if (on != 0) cfCancelDelayedEvent(flow, HMAC_EV_SCAN_TRIGGER);
        else prvHscnReschedule(c, flow, 0);
    }
    c->mediaStreaming = on;
    NdisReleaseSpinLock(&c->lock);
    if (b->bytesDone != nullptr) *b->bytesDone = 1;
    return STATUS_SUCCESS;
}

// Event 127: coexistence's part of the medium.
NTSTATUS prvHscnCoexRequestRF(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    HSCN_CONTEXT* c = prvCtx(s);
    // If the answer is already known it is posted at once and the lower MAC isn't asked. Otherwise
    // the request goes down, and the timeout started below ends the wait if no answer comes.
    if (c->coexState == HSCN_COEX_RF_ACTIVE)
        return cfCreateAndPostEvent(flow, HMAC_EV_COEX_SCAN_RF_ACTIVE, 0, nullptr, 0);
    if (c->coexState == HSCN_COEX_RF_BUSY) return cfCreateAndPostEvent(flow, HMAC_EV_COEX_SCAN_RF_BUSY, 0, nullptr, 0);
    prvPostDelayed(flow, HMAC_EV_COEX_SCAN_TIMEOUT, c->coexTimeout);
    // prvHscnPayloadWord also gives 0 for a missing payload, so its presence is checked too;
    // otherwise an event without a priority would count as forced.
    const bool forced = prvHscnPayloadWord(e, 0) == 0 && e->payload != nullptr && e->length >= sizeof(ULONG);
    return prvCoexOid(c, OID_ZWLAN_COEX_REQUEST_RF, forced ? HSCN_COEX_KIND_FORCED : HSCN_COEX_KIND_SCAN);
}

NTSTATUS prvHscnDataCollectorCb(PVOID context, PVOID buffer, ULONG room, USHORT* written, ULONG) {
    auto* c = static_cast<HSCN_CONTEXT*>(context);
    // The whole record of 18 bytes is written or nothing is; with too little room the callback
    // reports success and leaves the buffer alone.
    if (c == nullptr || buffer == nullptr || written == nullptr || room < kRecordBytes) return STATUS_SUCCESS;
    UCHAR record[kRecordBytes] = {};
    const USHORT state = static_cast<USHORT>(hscnStateIndex(c));
    const USHORT flag = static_cast<USHORT>(prvOrdinal(c, MIB_ORD_POLICY_APP_FLAG) & 0xFFFF);
    // The state index fills bytes 0 and 1, the policy flag bytes 16 and 17; what lies between
    // stays zero.
    std::memcpy(record, &state, sizeof state);
    std::memcpy(record + kRecordAppFlag, &flag, sizeof flag);
    std::memcpy(buffer, record, sizeof record);
    *written = sizeof record;
    return STATUS_SUCCESS;
}

// The dispatcher sees only the events listed here. A new case in a state function has no effect
// until its event is added.
constexpr ULONG kMachineEvents[] = {
    HMAC_EV_INIT, HMAC_EV_NIC_SETUP_COMPLETE, HMAC_EV_RESUME, HMAC_EV_SUSPEND, HMAC_EV_RESET_INIT,
    HMAC_EV_RESET_COMPLETE, HMAC_EV_HALT, HMAC_EV_CLEAR_MEDIUM, HMAC_EV_DOT11_STATISTICS_RESET,
    HMAC_EV_MMAC_MEASURE_NOTIFY_START, HMAC_EV_MMAC_SCAN_REQ_RESPONSE, HMAC_EV_SCAN_TRIGGER,
    HMAC_EV_SCAN_WATCHDOG, HMAC_EV_UCODE_SCAN_CHANNEL_START, HMAC_EV_UCODE_SCAN_CHANNEL_RESULT,
    HMAC_EV_UCODE_SCAN_COMPLETE, HMAC_EV_CURRENT_OPERATIONAL_MODE_SET, HMAC_EV_CURRENT_OPERATIONAL_MODE_SET_2,
    HMAC_EV_SCAN_CHAIN_MODE_TIMER, HMAC_EV_CONNECTION_TERMINATED, HMAC_EV_BSS_CLEAR_MEDIUM,
    HMAC_EV_ASSOCIATION_SUCCESS, HMAC_EV_ASSOCIATION_FAILURE, HMAC_EV_PROBE_REQ_FILL_COMPLETE,
    HMAC_EV_PLOV_VIEW_337, HMAC_EV_PHY_STATE_CHANGED, HMAC_EV_PHY_STATE_CHANGE, HMAC_EV_OID_ZELVO_SCAN_WHEN_ASSOC,
    HMAC_EV_OID_DOT11_SCAN_REQUEST, HMAC_EV_SCAN_CONFIRM_AT_ONCE, HMAC_EV_PHY_STATE_CHANGED_OWNERSHIP,
    HMAC_EV_COEX_SCAN_RF_ACTIVE, HMAC_EV_COEX_SCAN_RF_BUSY, HMAC_EV_COEX_RF_ACTIVE_TO_STATE,
    HMAC_EV_MMAC_COEX_SYSTEM_MODE, HMAC_EV_COEX_SCAN_TIMEOUT, HMAC_EV_PAN_TD_MEDIUM_CLEAR,
    HMAC_EV_PAN_TD_MEDIUM_BUSY, HMAC_EV_PAN_CLEAR_MEDIUM,
};
// These handlers are called directly and not through the dispatcher, so c->lock isn't held when
// they start. One that changes the context has to take it itself.
const FP_EVENT_TABLE_ROW kOwnHandlers[] = {
    {HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE, hscnHandleLowPriorityScanOverride},
    {HMAC_EV_OID_DOT11_FLUSH_BSS_LIST, hscnHandleFlushBssListEvent},
    {HMAC_EV_OID_SV_SCAN_ENABLED, hscnHandleOidSvScanEnabledEvent},
    {HMAC_EV_OID_MEDIA_STREAM, hscnHandleOidMediaStream},
    {HMAC_EV_SCAN_COEX_REQUEST_RF, prvHscnCoexRequestRF},
    {HMAC_EV_PLOV_BSS_TBL_BASIC1_VIEW, hScanHandlePlovBssTblBasic1},
    {HMAC_EV_PLOV_BSS_TBL_BASIC2_VIEW, hScanHandlePlovBssTblBasic2},
};
// The delayed events of the service. Each needs its timer set up in hscnInit before it can be
// posted with a delay or cancelled.
constexpr ULONG kTimers[] = {HMAC_EV_SCAN_TRIGGER, HMAC_EV_SCAN_WATCHDOG, HMAC_EV_SCAN_CHAIN_MODE_TIMER,
                             HMAC_EV_COEX_SCAN_TIMEOUT};

}  // namespace

NTSTATUS hscnInit(HSCN_CONTEXT* c) {
    FLOW_PROCESSOR* fp = c->header.fp;
    // The first state is assigned directly; the dispatcher answers events as not handled while
    // stateFn is null.
    c->stateFn = prvHscnStateStdby;
    prvSetOrdinal(c, MIB_ORD_SCAN_MAX_OUT_OF_CHANNEL, HSCN_MAX_OUT_OF_CHANNEL_DEFAULT);
    prvSetOrdinal(c, MIB_ORD_SCAN_SUSPEND_TIME, HSCN_SUSPEND_TIME_DEFAULT);
    for (ULONG t : kTimers)
        if (fpInitializeTimerForEvent(fp, t) != STATUS_SUCCESS) LOG_TRACE();
    for (ULONG id : kMachineEvents) fpRegisterEvent(fp, id, c->header.serviceIndex, hscnHandleStateMachineEvent);
    utilRegisterEventTable(&c->header, kOwnHandlers, sizeof kOwnHandlers / sizeof kOwnHandlers[0]);
    // The radio counts as off and the NIC as not ready until the set-up or resume event runs
    // prvNicUp.
    c->radioOff = 1;
    c->mustScan = 1;
    c->nicReady = 0;
    c->coexState = HSCN_COEX_RF_NOT_REQUESTED;
    // The coexistence timeout has no default: without its value in the registry table the service
    // isn't added.
    if (c->header.regTbl == nullptr ||
        mibRegTblGet(c->header.regTbl, HMAC_REG_COEXISTENCE_SCAN_TIMEOUT, &c->coexTimeout) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    c->lastFillId += kFillWindowStep;
    c->firstFillId = c->lastFillId;
    c->pendingFills = 0;
    return STATUS_SUCCESS;
}

// Also the destructor the service header carries. Jobs are freed without any confirm to the
// operating system.
void hscnFree(SERVICE_HEADER* s) {
    if (s == nullptr) return;
    HSCN_CONTEXT* c = prvCtx(s);
    while (HSCN_SCAN_JOB* job = hscnQueuePop(c)) hscnFreeJob(job);
    hscnFreeJob(c->currentJob);
    // The locks go last, because hscnQueuePop above still takes queueLock.
    NdisFreeSpinLock(&c->queueLock);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof(HSCN_CONTEXT), 0);
}

namespace {

// The scan context, zeroed; null without memory.
HSCN_CONTEXT* hscnAlloc() {
    HSCN_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(HSCN_CONTEXT), 0, HSCN_CONTEXT_TAG);
    if (c != nullptr) std::memset(c, 0, sizeof *c);
    return c;
}

}  // namespace

NTSTATUS hscnAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSCN_CONTEXT* c = hscnAlloc();
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    c->header.serviceIndex = id;
    c->header.fp = fp;
    // At most one byte less than the field is copied, and the context was zeroed, so the name
    // stays terminated even if it is cut.
    std::strncpy(c->header.name, HSCN_SERVICE_NAME, sizeof c->header.name - 1);
    c->header.destructor = hscnFree;
    MIB* mib = fpGetMib(fp);
    if (mib != nullptr) {
        mibGetOrdTbl(mib, &c->header.ordTbl);
        mibGetOrdVarLenTbl(mib, &c->header.ordVarLenTbl);
        mibGetRegTbl(mib, &c->header.regTbl);
        mibGetBssTbl(mib, &c->header.bssTbl);
    }
    // Both locks must exist before hscnInit registers the events, and before hscnFree, which frees
    // them on the failure path.
    NdisAllocateSpinLock(&c->lock);
    NdisAllocateSpinLock(&c->queueLock);
    if (hscnInit(c) != STATUS_SUCCESS) {
        LOG_TRACE();
        hscnFree(&c->header);
        return STATUS_UNSUCCESSFUL;
    }
    // The collector gets its pointer to the context only after hscnInit has succeeded, so a failed
    // start leaves no slot pointing at freed memory.
    if (fp->dumpCollector != nullptr) fp->dumpCollector->slots[MDC_SLOT_HMAC_SCAN] = {prvHscnDataCollectorCb, c};
    *out = &c->header;
    return STATUS_SUCCESS;
}
