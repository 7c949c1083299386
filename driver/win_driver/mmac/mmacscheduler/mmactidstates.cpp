// The block-ack state machine of a TID context, the driver being the
// originator of the agreement: LEGACY (packets to the per-AC schedulers),
// ADDBA_WFP (the request waits for the outstanding packets), ADDBA_REQUESTED,
// HT_BACK (packets through the agreement's block-ack scheduler) and the two
// teardowns that wait for the outstanding packets; each state a table of
// thirteen handler slots, with the helpers the slots share.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"

namespace {

// Returned to a new request while a teardown waits for its packets, so the caller can tell that
// case from the STATUS_UNSUCCESSFUL given while a request or an agreement is in progress.
constexpr NTSTATUS kAlreadyEnding = static_cast<NTSTATUS>(0xC0010002);
constexpr ULONG kAddbaFailureTimeoutDefaultMs = 1024;
// Bit 1 of the 802.11 block-ack parameter set. The TID follows in bits 2 to 5 and the buffer size
// from bit 6, which the two shifts below reflect.
constexpr USHORT kAddbaPolicyImmediate = 0x0002;
constexpr USHORT kAddbaTidShift = 2;
constexpr USHORT kAddbaBufferShift = 6;
constexpr UCHAR kAddStaModifyTxTids = 2;

// Values carried by MMAC_EV_BA_STATUS. kBaStatusTimedOut is also reported when the peer refuses
// the request or when the setup after its acceptance fails.
enum : ULONG {
    kBaStatusEndedByDriver = 2,
    kBaStatusEndedByPeer = 3,
    kBaStatusTimedOut = 4,
    kBaStatusEstablished = 5,
};

// Indexed by state id, so the order must follow the TID_STATE values. The last name lies beyond
// the real states and is not copied into a state object.
const char* const kStateNames[TID_STATE_COUNT + 1] = {
    "LEGACY", "ADDBA_WFP", "ADDBA_REQUESTED", "HT_BACK", "INITIATOR_DELBA_WFP", "RECIPIENT_DELBA_WFP",
    "TID_INVALID_STATE",
};

using S = TID_STATE_OBJECT;
using C = MMAC_SCHEDULER_CONTEXT;

NTSTATUS prvGo(ULONG* next, ULONG state, NTSTATUS r) {
    *next = state;
    // The status passes through untouched, which lets a handler report a failure and still change
    // state.
    return r;
}
// Names the state's own id, so the move that follows selects the same object again.
NTSTATUS prvStay(S* s, ULONG* next, NTSTATUS r) { return prvGo(next, s->stateId, r); }
// An event that cannot occur in the state.
NTSTATUS prvFail(S* s, ULONG* next, const char* f, int line) {
    // The function and line are those of the handler, which is why TID_FAILS has to be a macro.
    logFatalCheckFailed(f, line);
    return prvStay(s, next, STATUS_UNSUCCESSFUL);
}
#define TID_FAILS(s, next) prvFail((s), (next), __func__, __LINE__)
// A duplicate that can occur: refused without a check.
NTSTATUS prvRefuse(S* s, ULONG* next, NTSTATUS r) {
    LOG_TRACE();
    return prvStay(s, next, r);
}

// Null stands for a TID without a resource context, and the helpers below test for it before
// touching the scheduler.
SCHED_ACK_SCHEDULER* prvAck(TID_CONTEXT* t) { return t->resources != nullptr ? mmacHTBackResourceContextGetScheduler(t->resources) : nullptr; }
// True when each counted packet is still in the context's own queue. Packets waiting there do not
// hold up a change of state; those handed out and not yet released do.
bool prvDrained(const TID_CONTEXT* t) { return !mmacTidContextArePacketsScheduled(t); }
FLOW_PROCESSOR* prvFp() {
    MMAC_SCHEDULER_CONTEXT* c = mmacTidGetScheduler();
    return c != nullptr ? c->header.fp : nullptr;
}

// ---- Timers ----------------------------------------------------------------------------------
NTSTATUS prvArm(HT_BACK_TIMER_RECORD* r, TID_CONTEXT* t, ULONG timeoutMs) {
    // A record carries one pending event at a time, so a second start without a cancel is refused.
    UTIL_FATAL_CHECK(r->armed == 0, STATUS_UNSUCCESSFUL);
    FLOW_PROCESSOR* fp = prvFp();
    if (fp == nullptr) return STATUS_UNSUCCESSFUL;
    // The record names the TID by index and station address and holds no pointer to the context.
    r->tid = t->index;
    std::memcpy(r->address, t->address, sizeof r->address);
    r->timeoutMs = static_cast<USHORT>(timeoutMs);
    // Set before the post and taken back when the post fails, so a failed start leaves the record
    // ready for another try.
    r->armed = 1;
    // The payload is the address of the record, which sits in the resource context. The timer
    // therefore has to be cancelled before those resources go back.
    HT_BACK_TIMER_RECORD* p = r;
    const NTSTATUS s = fpPostDelayedEventEx(fp, r->eventId, 0, &p, sizeof p, timeoutMs, 0);
    if (s != STATUS_SUCCESS) r->armed = 0;
    return s;
}
void prvDisarm(HT_BACK_TIMER_RECORD* r) {
    // The cancel names only the event id, so each record needs an id that no other pending timer
    // uses.
    if (FLOW_PROCESSOR* fp = prvFp()) fpCancelDelayedEvent(fp, r->eventId);
    r->armed = 0;
}

// ---- The state handlers ------------------------------------------------------------------------
NTSTATUS prvNothing(S* s, CURRENT_FLOW*, C*, ULONG* next) { return prvStay(s, next, STATUS_SUCCESS); }
// Fills the slots of events that the state cannot receive in correct operation; the state is kept.
NTSTATUS prvEventFails(S* s, CURRENT_FLOW*, C*, ULONG* next) { return TID_FAILS(s, next); }
// Used while a request is pending or an agreement is in effect, so one TID never has two requests
// running.
NTSTATUS prvAddbaUnsuccessful(S* s, CURRENT_FLOW*, C*, ULONG* next) { return prvRefuse(s, next, STATUS_UNSUCCESSFUL); }
NTSTATUS prvAddbaAlreadyEnding(S* s, CURRENT_FLOW*, C*, ULONG* next) { return prvRefuse(s, next, kAlreadyEnding); }
NTSTATUS prvResetNothing(S* s, CURRENT_FLOW*, C*, PVOID, ULONG* next) { return prvStay(s, next, STATUS_SUCCESS); }
NTSTATUS prvResetFails(S* s, CURRENT_FLOW*, C*, PVOID, ULONG* next) { return TID_FAILS(s, next); }
NTSTATUS prvReleasedNothing(S* s, CURRENT_FLOW*, C*, HTX_NODE*, ULONG* next) { return prvStay(s, next, STATUS_SUCCESS); }
NTSTATUS prvReleasedFails(S* s, CURRENT_FLOW*, C*, HTX_NODE*, ULONG* next) { return TID_FAILS(s, next); }
NTSTATUS prvResponseUnsuccessful(S* s, C*, PVOID, CURRENT_FLOW*, const void*, ULONG* next) {
    return prvStay(s, next, STATUS_UNSUCCESSFUL);
}
// Answers that come before the request is sent, or after the agreement was settled, change
// nothing.
NTSTATUS prvResponseIgnored(S* s, C*, PVOID, CURRENT_FLOW*, const void*, ULONG* next) {
    return prvRefuse(s, next, STATUS_WLAN_EVENT_IGNORED);
}
NTSTATUS prvInsertNothing(S* s, CURRENT_FLOW*, HTX_NODE*, ULONG* next) { return prvStay(s, next, STATUS_SUCCESS); }
// Packets may well be queued at this point. Reporting an empty queue with success holds them back
// without an error, and they stay for the scheduler that takes over next.
NTSTATUS prvExtractNothing(S* s, CURRENT_FLOW*, SCHED_EXTRACT_PARAMS* params, HTX_NODE** out, ULONG* next) {
    *out = nullptr;
    if (params != nullptr) params->queueEmpty = 1;
    return prvStay(s, next, STATUS_SUCCESS);
}
NTSTATUS prvExtractFails(S* s, CURRENT_FLOW*, SCHED_EXTRACT_PARAMS* params, HTX_NODE** out, ULONG* next) {
    *out = nullptr;
    if (params != nullptr) params->queueEmpty = 1;
    return TID_FAILS(s, next);
}
NTSTATUS prvNotifyFails(S* s, CURRENT_FLOW*, const void*, ULONG* next) { return TID_FAILS(s, next); }
NTSTATUS prvNotifyUnsuccessful(S* s, CURRENT_FLOW*, const void*, ULONG* next) {
    return prvRefuse(s, next, STATUS_UNSUCCESSFUL);
}
NTSTATUS prvPostBa(S* s, CURRENT_FLOW* flow, const void* info, ULONG* next) {
    return prvStay(s, next, mmacTidContextPostHandleBAEvent(s->owner, flow, info));
}
NTSTATUS prvPostSsn(S* s, CURRENT_FLOW* flow, const void* info, ULONG* next) {
    // The entry point packs its two arguments into this structure, because the slot type has room
    // for only one pointer.
    const auto* i = static_cast<const MSCD_SSN_INFO*>(info);
    return prvStay(s, next, mmacTidContextPostHandleSsnEvent(s->owner, flow, i->ssn, i->information));
}

// The agreement ends; the failure of the helpers is a fatal check, the state moves all the same.
NTSTATUS prvEnd(TID_CONTEXT* t, CURRENT_FLOW* flow, C* c, USHORT reason, ULONG established, ULONG local,
                bool deactivate, ULONG status) {
    // This call already returns the resources, so the status event after it may use only the
    // address and index kept in the context.
    NTSTATUS r = mmacTidContextPerformDelbaOperation(t, flow, c, reason, established, local, deactivate);
    // STATUS_SUCCESS is 0, so OR keeps any failure visible. After two failures the result is a mix
    // of bits, good only for a comparison with STATUS_SUCCESS.
    r |= mmacTidContextPostBlockAckStatusEvent(t, flow, status);
    return r;
}

// The resources go back without an agreement having been in effect.
NTSTATUS prvGiveBack(TID_CONTEXT* t, CURRENT_FLOW* flow) {
    // The resources return to the scheduler directly, so the event below carries no pointer to
    // them, unlike the one posted by mmacTidContextFree. The context's pointer is cleared too,
    // which the next request needs.
    NTSTATUS r = mmacTidContextFreeHTBackResourceContext(t);
    r |= mmacTidPost(flow, MMAC_EV_TID_PERFORM_DELBA_OPERATION, nullptr, 0);
    return r;
}

// The request goes out: its indication, then the request timer.
NTSTATUS prvSendAddba(TID_CONTEXT* t, CURRENT_FLOW* flow, C* c) {
    NTSTATUS r = mmacTidContextSendHTAddbaSendIndicationStatus(t, flow);
    // Without an indication there is no answer to wait for, so the timer is not started.
    if (r != STATUS_SUCCESS) return r;
    return mmacTidContextStartAddbaReqTimer(t, flow, c);
}

// ---- LEGACY ---------------------------------------------------------------------------------------
NTSTATUS prvLegacyHtAddba(S* s, CURRENT_FLOW* flow, C* c, ULONG* next) {
    TID_CONTEXT* t = s->owner;
    // Reserved before anything is sent. When no resource context is free the TID simply stays in
    // LEGACY and can ask again later.
    NTSTATUS r = mmacTidContextAllocateHTBackResourceContext(t, c);
    if (r != STATUS_SUCCESS) return prvStay(s, next, r);
    // With 5 packets in total and 3 queued, 2 are still out and the request waits; prvWfpReleased
    // sends it when the last of them returns. The request announces the next sequence number as
    // its start, so earlier frames are let finish first.
    if (!prvDrained(t)) return prvGo(next, TID_STATE_ADDBA_WFP, r);
    r = prvSendAddba(t, flow, c);
    if (r != STATUS_SUCCESS) logFatalCheckFailed(__func__, __LINE__);
    return prvGo(next, TID_STATE_ADDBA_REQUESTED, r);
}
NTSTATUS prvLegacyInsert(S* s, CURRENT_FLOW* flow, HTX_NODE*, ULONG* next) {
    // In LEGACY each inserted packet asks for a scheduling run of its TID.
    return prvStay(s, next, mmacTidContextTriggerAcScheduler(s->owner, flow));
}
NTSTATUS prvLegacyExtract(S* s, CURRENT_FLOW* flow, SCHED_EXTRACT_PARAMS* params, HTX_NODE** out, ULONG* next) {
    TID_CONTEXT* t = s->owner;
    const NTSTATUS st = mmacTidContextExtractPacket(t, flow, params, out);
    // Taken after the extraction, so the call that removes the last packet already reports the
    // queue as empty.
    if (params != nullptr) params->queueEmpty = t->queue.count == 0 ? 1 : 0;
    return prvStay(s, next, st);
}

// ---- ADDBA_WFP --------------------------------------------------------------------------------------
NTSTATUS prvWfpPerformDelba(S* s, CURRENT_FLOW* flow, C* c, ULONG* next) {
    // No request has gone out yet: established and local are both 0, which suppresses the DELBA,
    // and the block-ack scheduler was never activated. Packets still outstanding are released
    // later in LEGACY, where the slot ignores them.
    return prvGo(next, TID_STATE_LEGACY, prvEnd(s->owner, flow, c, 0, 0, 0, false, kBaStatusEndedByDriver));
}
NTSTATUS prvWfpReleased(S* s, CURRENT_FLOW* flow, C* c, HTX_NODE*, ULONG* next) {
    TID_CONTEXT* t = s->owner;
    // Runs on each release and goes on only for the last outstanding packet.
    if (!prvDrained(t)) return prvStay(s, next, STATUS_SUCCESS);
    NTSTATUS r = mmacTidContextSendHTAddbaSendIndicationStatus(t, flow);
    if (r != STATUS_SUCCESS) {
        logFatalCheckFailed(__func__, __LINE__);
        // The resources must go back here, since LEGACY accepts a new request only while the
        // context holds none.
        return prvGo(next, TID_STATE_LEGACY, r | prvGiveBack(t, flow));
    }
    return prvGo(next, TID_STATE_ADDBA_REQUESTED, mmacTidContextStartAddbaReqTimer(t, flow, c));
}
NTSTATUS prvWfpReset(S* s, CURRENT_FLOW* flow, C*, PVOID, ULONG* next) {
    // The peer has not heard of the request, so neither a DELBA nor a timer is involved.
    prvGiveBack(s->owner, flow);
    return prvGo(next, TID_STATE_LEGACY, STATUS_SUCCESS);
}

// ---- ADDBA_REQUESTED ----------------------------------------------------------------------------------
NTSTATUS prvRequestedPerformDelba(S* s, CURRENT_FLOW* flow, C* c, ULONG* next) {
    TID_CONTEXT* t = s->owner;
    // Has to precede prvEnd, which returns the resources that contain the timer record.
    NTSTATUS r = mmacTidContextCancelAddbaReqTimer(t);
    // Established 0 with local 1 still sends a DELBA, because the peer may already have accepted
    // the request.
    r |= prvEnd(t, flow, c, MSCD_DELBA_REASON_END, 0, 1, false, kBaStatusEndedByDriver);
    if (r != STATUS_SUCCESS) logFatalCheckFailed(__func__, __LINE__);
    return prvGo(next, TID_STATE_LEGACY, r);
}
NTSTATUS prvRequestedTimeout(S* s, CURRENT_FLOW* flow, C* c, ULONG* next) {
    // Runs on the expiry of the request timer, so nothing is cancelled first. The DELBA withdraws
    // the request in case the answer was only lost or late.
    return prvGo(next, TID_STATE_LEGACY,
                 prvEnd(s->owner, flow, c, MSCD_DELBA_REASON_TIMEOUT, 0, 1, false, kBaStatusTimedOut));
}
NTSTATUS prvRequestedReset(S* s, CURRENT_FLOW* flow, C*, PVOID, ULONG* next) {
    TID_CONTEXT* t = s->owner;
    // The order matters: the timer record goes back with the resources.
    mmacTidContextCancelAddbaReqTimer(t);
    prvGiveBack(t, flow);
    return prvGo(next, TID_STATE_LEGACY, STATUS_SUCCESS);
}
NTSTATUS prvRequestedResponse(S* s, C* c, PVOID station, CURRENT_FLOW* flow, const void* response, ULONG* next) {
    TID_CONTEXT* t = s->owner;
    const auto* q = static_cast<const MSCD_ADDBA_RESPONSE*>(response);
    // The request timer always runs here (a failure timeout of 0 takes the default).
    if (t->resources != nullptr && t->resources->addbaRequest.armed) mmacTidContextCancelAddbaReqTimer(t);
    // Status 0 is success in 802.11; any other value goes straight to the fallback below.
    if (q->status == 0) {
        // Drops the policy and TID bits. For TID 5 and a buffer of 64 frames the set is 0x1016,
        // and shifted right by 6 it gives 64. Stored before the activation below, which passes it
        // on.
        t->bufferSize = static_cast<UCHAR>(q->parameterSet >> kAddbaBufferShift);
        // The firmware is told to accept the TID before the block-ack scheduler is activated and
        // triggered.
        NTSTATUS r = mmacTidContextEnableTxForTid(t, flow, c, station);
        r |= mmacTidContextActivateSchedAckScheduler(t, flow, t->interfaceId == 1 ? 1 : 0);
        // A timeout of 0 in the answer means the agreement has no inactivity limit, so no timer is
        // started.
        if (q->timeout != 0) r |= mmacTidContextStartInactivityTimer(t, q->timeout, flow);
        if (r == STATUS_SUCCESS)
            return prvGo(next, TID_STATE_HT_BACK, mmacTidContextPostBlockAckStatusEvent(t, flow, kBaStatusEstablished));
        logFatalCheckFailed(__func__, __LINE__);
        // What was set up for the agreement is undone before the resources go back.
        mmacTidContextCancelInactivityTimer(t);
        // Also writes the scheduler's sequence number back to the context, so that LEGACY traffic
        // continues from it.
        mmacTidContextDeactivateSchedAckScheduler(t);
    }
    // Reached by a refused request and by a failed setup; both fall back to LEGACY.
    NTSTATUS r = mmacTidContextPostBlockAckStatusEvent(t, flow, kBaStatusTimedOut);
    // Packets inserted while the request was pending triggered nothing, so without this run they
    // would sit in the queue until another insert.
    r |= mmacTidContextTriggerAcScheduler(t, flow);
    r |= prvGiveBack(t, flow);
    return prvGo(next, TID_STATE_LEGACY, r);
}

// ---- HT_BACK ------------------------------------------------------------------------------------------
NTSTATUS prvBackPerformDelba(S* s, CURRENT_FLOW* flow, C* c, ULONG* next) {
    TID_CONTEXT* t = s->owner;
    // Stopped before the wait, as an expiry during the teardown would reach a state where it is a
    // fatal check.
    mmacTidContextCancelInactivityTimer(t);
    if (!prvDrained(t)) {
        // The DELBA is sent only once the last packet is back, so its reason is kept in the
        // context for prvInitiatorReleased.
        mmacTidContextSetDelbaReason(t, MSCD_DELBA_REASON_END);
        return prvGo(next, TID_STATE_INITIATOR_DELBA_WFP, STATUS_SUCCESS);
    }
    // Nothing is outstanding, so the whole teardown runs in this call.
    return prvGo(next, TID_STATE_LEGACY,
                 prvEnd(t, flow, c, MSCD_DELBA_REASON_END, 1, 1, true, kBaStatusEndedByDriver));
}
NTSTATUS prvBackDelbaReceived(S* s, CURRENT_FLOW* flow, C* c, ULONG* next) {
    TID_CONTEXT* t = s->owner;
    mmacTidContextCancelInactivityTimer(t);
    if (!prvDrained(t)) return prvGo(next, TID_STATE_RECIPIENT_DELBA_WFP, STATUS_SUCCESS);
    // Established 1 still produces the indication, and local 0 marks the end as the peer's.
    return prvGo(next, TID_STATE_LEGACY, prvEnd(t, flow, c, 0, 1, 0, true, kBaStatusEndedByPeer));
}
NTSTATUS prvBackReleased(S* s, CURRENT_FLOW* flow, C*, HTX_NODE* node, ULONG* next) {
    const HTX_TX_RECORD* r = node != nullptr ? node->record : nullptr;
    // The release was already counted by the entry point. Only a packet marked with releaseTrigger
    // asks the block-ack scheduler for another run.
    if (r == nullptr || r->releaseTrigger == 0) return prvStay(s, next, STATUS_SUCCESS);
    return prvStay(s, next, mmacTidContextTriggerSchedAckScheduler(s->owner, flow));
}
NTSTATUS prvBackInactivity(S* s, CURRENT_FLOW* flow, C* c, ULONG* next) {
    TID_CONTEXT* t = s->owner;
    // The same split as for a local teardown, with the timeout as the reason. No cancel is needed
    // on the timer's own expiry.
    if (!prvDrained(t)) {
        mmacTidContextSetDelbaReason(t, MSCD_DELBA_REASON_TIMEOUT);
        return prvGo(next, TID_STATE_INITIATOR_DELBA_WFP, STATUS_SUCCESS);
    }
    return prvGo(next, TID_STATE_LEGACY,
                 prvEnd(t, flow, c, MSCD_DELBA_REASON_TIMEOUT, 1, 1, true, kBaStatusTimedOut));
}
NTSTATUS prvBackInsert(S* s, CURRENT_FLOW* flow, HTX_NODE* node, ULONG* next) {
    const HTX_TX_RECORD* r = node != nullptr ? node->record : nullptr;
    // A packet without scheduleNow waits in the queue for a later trigger, which avoids a
    // scheduling run per packet.
    if (r == nullptr || r->scheduleNow == 0) return prvStay(s, next, STATUS_SUCCESS);
    return prvStay(s, next, mmacTidContextTriggerSchedAckScheduler(s->owner, flow));
}
NTSTATUS prvBackExtract(S* s, CURRENT_FLOW* flow, SCHED_EXTRACT_PARAMS* params, HTX_NODE** out, ULONG* next) {
    // The queue is the same one as in LEGACY; only the scheduler that takes from it differs.
    return prvLegacyExtract(s, flow, params, out, next);
}
NTSTATUS prvBackBa(S* s, CURRENT_FLOW* flow, const void* info, ULONG* next) {
    // A block ack shows that the agreement is in use, so the inactivity period starts again before
    // the event is passed on.
    mmacTidContextSetInactivityTimer(s->owner);
    return prvPostBa(s, flow, info, next);
}
NTSTATUS prvBackSsn(S* s, CURRENT_FLOW* flow, const void* info, ULONG* next) {
    // Counts as activity as well, just like a block ack.
    mmacTidContextSetInactivityTimer(s->owner);
    return prvPostSsn(s, flow, info, next);
}
// The firmware lost its station and queue state: the agreement is set up
// there again and a BlockAckReq moves the peer's window to the restored number.
NTSTATUS prvBackReset(S* s, CURRENT_FLOW* flow, C* c, PVOID station, ULONG* next) {
    TID_CONTEXT* t = s->owner;
    SCHED_ACK_SCHEDULER* a = prvAck(t);
    // The restart needs a scheduler that holds no frames. Otherwise the slot fails before it has
    // changed anything.
    if (a == nullptr || mmacSchedAckSchedulerFrameCount(a) != 0) return TID_FAILS(s, next);
    // Fetches the number from the block-ack scheduler before the activation below, which starts
    // from the context's value.
    mmacTidContextRestoreSeqCtrl(t);
    NTSTATUS r = mmacTidContextEnableTxForTid(t, flow, c, station);
    // Activation also triggers the scheduler, so packets queued during the reset start to flow
    // again.
    r |= mmacTidContextActivateSchedAckScheduler(t, flow, t->interfaceId == 1 ? 1 : 0);
    MTX_SEND_BAR bar{};
    std::memcpy(bar.receiver, t->address, sizeof bar.receiver);
    bar.tid = t->index;
    bar.stationId = t->stationIndex;
    // The BlockAckReq starts one number after the payload's: the peer's window
    // moves to the restored number itself, the next frame's.
    bar.sequenceControl = static_cast<USHORT>(t->nextSequenceControl - SCHED_ACK_SEQUENCE_STEP);
    mmacTidPost(flow, MMAC_EV_SEND_BAR, &bar, sizeof bar);
    return prvStay(s, next, r);
}

// ---- INITIATOR_DELBA_WFP ---------------------------------------------------------------------------
NTSTATUS prvInitiatorDelbaReceived(S*, CURRENT_FLOW*, C*, ULONG* next) {
    // The peer has ended the agreement too. The wait goes on, but the end is then reported with
    // local 0 and without the stored reason.
    return prvGo(next, TID_STATE_RECIPIENT_DELBA_WFP, STATUS_SUCCESS);
}
NTSTATUS prvInitiatorReleased(S* s, CURRENT_FLOW* flow, C* c, HTX_NODE*, ULONG* next) {
    TID_CONTEXT* t = s->owner;
    // Packets already handed out complete under the old agreement, and only the last release ends
    // it.
    if (!prvDrained(t)) return prvStay(s, next, STATUS_SUCCESS);
    const NTSTATUS r =
        prvEnd(t, flow, c, mmacTidContextGetDelbaReason(t), 1, 1, true, kBaStatusEndedByDriver);
    if (r != STATUS_SUCCESS) logFatalCheckFailed(__func__, __LINE__);
    return prvGo(next, TID_STATE_LEGACY, r);
}

// ---- RECIPIENT_DELBA_WFP ---------------------------------------------------------------------------
NTSTATUS prvRecipientReleased(S* s, CURRENT_FLOW* flow, C* c, HTX_NODE*, ULONG* next) {
    TID_CONTEXT* t = s->owner;
    if (!prvDrained(t)) return prvStay(s, next, STATUS_SUCCESS);
    // Local is 0 because the peer ended the agreement, and the scheduler is deactivated as it was
    // active until now.
    const NTSTATUS r = prvEnd(t, flow, c, 0, 1, 0, true, kBaStatusTimedOut);
    if (r != STATUS_SUCCESS) logFatalCheckFailed(__func__, __LINE__);
    return prvGo(next, TID_STATE_LEGACY, r);
}
NTSTATUS prvRecipientSsn(S* s, CURRENT_FLOW* flow, const void* info, ULONG* next) {
    const auto* i = static_cast<const MSCD_SSN_INFO*>(info);
    // The block-ack scheduler still gets the notification, since it may hold frames until the wait
    // is over.
    const NTSTATUS r = mmacTidContextPostHandleSsnEvent(s->owner, flow, i->ssn, i->information);
    // OR with STATUS_UNSUCCESSFUL makes the result a failure whatever the post returned.
    return prvStay(s, next, STATUS_UNSUCCESSFUL | r);
}

// The thirteen slots of each state, in the order of the state object.
struct TID_STATE_TABLE {
    // The rows of kStates are filled by position, and several neighbouring slots share a type, so
    // the compiler does not notice two swapped handlers.
    TID_EVENT_FN htAddba, performDelba, delbaReceived;
    TID_RELEASE_FN packetReleased;
    TID_EVENT_FN inactivityTimeout, addbaRequestTimeout;
    TID_RESPONSE_FN addbaResponse;
    TID_PACKET_FN packetInsert;
    // toAcq serves the per-AC schedulers and toScdq the block-ack scheduler. Both have the same
    // type, so their order matters.
    TID_EXTRACT_FN toAcq, toScdq;
    TID_NOTIFY_FN baReceived, ssnNotification;
    TID_RESET_FN resetComplete;
};

// mmacTidStatesInit picks the row by state id, so the rows must stay in the order of the TID_STATE
// values. An event handled in several states needs a decision in each row.
const TID_STATE_TABLE kStates[TID_STATE_COUNT] = {
    // LEGACY
    {prvLegacyHtAddba, prvNothing, prvNothing, prvReleasedNothing, prvEventFails, prvEventFails,
     prvResponseUnsuccessful, prvLegacyInsert, prvLegacyExtract, prvExtractFails, prvNotifyFails, prvNotifyFails,
     prvResetNothing},
    // ADDBA_WFP
    {prvAddbaUnsuccessful, prvWfpPerformDelba, prvNothing, prvWfpReleased, prvEventFails, prvEventFails,
     prvResponseIgnored, prvInsertNothing, prvExtractNothing, prvExtractFails, prvNotifyUnsuccessful,
     prvNotifyFails, prvWfpReset},
    // ADDBA_REQUESTED
    {prvAddbaUnsuccessful, prvRequestedPerformDelba, prvNothing, prvReleasedFails, prvEventFails,
     prvRequestedTimeout, prvRequestedResponse, prvInsertNothing, prvExtractNothing, prvExtractFails,
     prvNotifyFails, prvNotifyFails, prvRequestedReset},
    // HT_BACK
    {prvAddbaUnsuccessful, prvBackPerformDelba, prvBackDelbaReceived, prvBackReleased, prvBackInactivity,
     prvEventFails, prvResponseIgnored, prvBackInsert, prvExtractNothing, prvBackExtract, prvBackBa, prvBackSsn,
     prvBackReset},
    // INITIATOR_DELBA_WFP
    {prvAddbaAlreadyEnding, prvNothing, prvInitiatorDelbaReceived, prvInitiatorReleased, prvEventFails,
     prvEventFails, prvResponseIgnored, prvInsertNothing, prvExtractNothing, prvExtractNothing, prvPostBa,
     prvPostSsn, prvResetFails},
    // RECIPIENT_DELBA_WFP
    {prvAddbaAlreadyEnding, prvNothing, prvNothing, prvRecipientReleased, prvEventFails, prvEventFails,
     prvResponseIgnored, prvInsertNothing, prvExtractNothing, prvExtractNothing, prvNotifyFails, prvRecipientSsn,
     prvResetFails},
};

}  // namespace

// Fills the objects but does not choose a current state; mmacTidContextInit does that afterwards.
void mmacTidStatesInit(TID_CONTEXT* c) {
    for (ULONG id = 0; id < TID_STATE_COUNT; ++id) {
        TID_STATE_OBJECT* s = &c->states[id];
        const TID_STATE_TABLE& t = kStates[id];
        std::memset(s, 0, sizeof *s);
        s->stateId = id;
        // At most one byte less than the field is copied. The memset above left the last byte 0,
        // so the name is terminated even when it is cut.
        std::strncpy(s->name, kStateNames[id], TID_STATE_NAME_LEN - 1);
        // Handlers receive only the state object and reach the context through this pointer.
        s->owner = c;
        s->htAddba = t.htAddba;
        s->performDelba = t.performDelba;
        s->delbaReceived = t.delbaReceived;
        s->packetReleased = t.packetReleased;
        s->inactivityTimeout = t.inactivityTimeout;
        s->addbaRequestTimeout = t.addbaRequestTimeout;
        s->addbaResponse = t.addbaResponse;
        s->packetInsert = t.packetInsert;
        s->packetExtractToAcq = t.toAcq;
        s->packetExtractToScdq = t.toScdq;
        s->baReceived = t.baReceived;
        s->ssnNotification = t.ssnNotification;
        s->resetComplete = t.resetComplete;
    }
}

// ---- Helpers of the state handlers --------------------------------------------------------------
bool mmacTidContextArePacketsScheduled(const TID_CONTEXT* t) {
    // With 6 packets in total and 6 queued the answer is false. Once one is extracted the queue
    // holds 5 and the answer is true, until the release lowers the total to 5 as well.
    return t != nullptr && t->totalPackets != t->queue.count;
}

NTSTATUS mmacTidContextSendHTAddbaSendIndicationStatus(TID_CONTEXT* t, CURRENT_FLOW* flow) {
    if (t == nullptr) return STATUS_UNSUCCESSFUL;
    MSCD_ADDBA_SEND_INDICATION a{};
    // For TID 5 this gives 0x0002 | 0x0014 = 0x0016. The buffer size bits stay 0, and the size
    // used later comes from the peer's answer.
    a.parameterSet = static_cast<USHORT>(kAddbaPolicyImmediate | (t->index & 0xF) << kAddbaTidShift);
    // The number of the next frame to be sent, where the agreement's window is to start.
    a.sequenceControl = t->nextSequenceControl;
    std::memcpy(a.address, t->address, sizeof a.address);
    a.dialogToken = mmacTidContextIncrementDialogToken(t);
    // The length is the message's own constant rather than the size of the structure, so only that
    // many leading bytes are posted.
    return mmacTidPost(flow, MMAC_EV_INDICATE_HT_ADDBA_SEND, &a, MSCD_ADDBA_SEND_BYTES);
}

// Raised before use, so the context holds the token of the latest request for comparison with the
// answer.
UCHAR mmacTidContextIncrementDialogToken(TID_CONTEXT* t) { return ++t->dialogToken; }
// Holds a meaningful value only from the start of a local teardown until prvInitiatorReleased
// reads it.
void mmacTidContextSetDelbaReason(TID_CONTEXT* t, USHORT reason) { t->delbaReason = reason; }
USHORT mmacTidContextGetDelbaReason(const TID_CONTEXT* t) { return t->delbaReason; }

NTSTATUS mmacTidContextPostBlockAckStatusEvent(TID_CONTEXT* t, CURRENT_FLOW* flow, ULONG status) {
    if (t == nullptr) return STATUS_UNSUCCESSFUL;
    MSCD_BA_STATUS b{};
    // Everything sent comes from the context itself, so this works after the resources have gone
    // back.
    std::memcpy(b.address, t->address, sizeof b.address);
    b.tidIndex = t->index;
    b.status = status;
    return mmacTidPost(flow, MMAC_EV_BA_STATUS, &b, sizeof b);
}

NTSTATUS mmacTidContextStartAddbaReqTimer(TID_CONTEXT* t, CURRENT_FLOW*, MMAC_SCHEDULER_CONTEXT* c) {
    UTIL_FATAL_CHECK(t != nullptr && t->resources != nullptr && c != nullptr, STATUS_UNSUCCESSFUL);
    // Preset because the result of the registry read is not checked.
    ULONG timeout = kAddbaFailureTimeoutDefaultMs;
    mibRegTblGet(c->header.regTbl, MMAC_REG_DOT11_ADDBA_FAILURE_TIMEOUT, &timeout);
    // 0 would leave an unanswered request waiting for good: the default bounds it.
    if (timeout == 0) timeout = kAddbaFailureTimeoutDefaultMs;
    return prvArm(mmacHTBackResourceContextGetAddbaReqTimer(t->resources), t, timeout);
}

NTSTATUS mmacTidContextCancelAddbaReqTimer(TID_CONTEXT* t) {
    // Strict, unlike the inactivity cancel: a caller that is not sure the timer runs has to test
    // armed first.
    UTIL_FATAL_CHECK(t != nullptr && t->resources != nullptr && t->resources->addbaRequest.armed,
                     STATUS_UNSUCCESSFUL);
    prvDisarm(mmacHTBackResourceContextGetAddbaReqTimer(t->resources));
    return STATUS_SUCCESS;
}

NTSTATUS mmacTidContextStartInactivityTimer(TID_CONTEXT* t, ULONG timeoutMs, CURRENT_FLOW*) {
    // Tested before the resource check, so an agreement without a time limit succeeds without
    // touching a record.
    if (timeoutMs == 0) return STATUS_SUCCESS;
    UTIL_FATAL_CHECK(t != nullptr && t->resources != nullptr, STATUS_UNSUCCESSFUL);
    return prvArm(mmacHTBackResourceContextGetInactivityTimer(t->resources), t, timeoutMs);
}

NTSTATUS mmacTidContextSetInactivityTimer(TID_CONTEXT* t) {
    // An agreement whose timeout is 0 never armed the timer, and each of its block acks ends here
    // with success.
    if (t == nullptr || t->resources == nullptr || !t->resources->inactivity.armed) return STATUS_SUCCESS;
    HT_BACK_TIMER_RECORD* r = mmacHTBackResourceContextGetInactivityTimer(t->resources);
    FLOW_PROCESSOR* fp = prvFp();
    if (fp == nullptr) return STATUS_UNSUCCESSFUL;
    HT_BACK_TIMER_RECORD* p = r;
    // Posted directly, because prvArm refuses a record that is already armed. The period is the
    // one prvArm stored from the peer's answer.
    return fpPostDelayedEventEx(fp, r->eventId, 0, &p, sizeof p, r->timeoutMs, 0);
}

NTSTATUS mmacTidContextCancelInactivityTimer(TID_CONTEXT* t) {
    // Harmless when no timer runs, so teardown and undo paths can call it without a test.
    if (t == nullptr || t->resources == nullptr || !t->resources->inactivity.armed) return STATUS_SUCCESS;
    prvDisarm(mmacHTBackResourceContextGetInactivityTimer(t->resources));
    return STATUS_SUCCESS;
}

NTSTATUS mmacTidContextAllocateHTBackResourceContext(TID_CONTEXT* t, MMAC_SCHEDULER_CONTEXT* c) {
    // A context that already holds resources is refused, since overwriting the pointer would lose
    // them.
    UTIL_FATAL_CHECK(t != nullptr && c != nullptr && t->resources == nullptr, STATUS_UNSUCCESSFUL);
    t->resources = mmacSchedGetFreeHTBackResourceContext(c);
    return t->resources != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS mmacTidContextFreeHTBackResourceContext(TID_CONTEXT* t) {
    UTIL_FATAL_CHECK(t != nullptr && t->resources != nullptr, STATUS_UNSUCCESSFUL);
    MMAC_SCHEDULER_CONTEXT* c = mmacTidGetScheduler();
    if (c != nullptr) mmacSchedReturnHTBackResourceContext(c, t->resources);
    // Cleared even when there is no scheduler to take the resources, so a second call is caught by
    // the check above.
    t->resources = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS mmacTidContextActivateSchedAckScheduler(TID_CONTEXT* t, CURRENT_FLOW* flow, ULONG pan) {
    SCHED_ACK_SCHEDULER* a = prvAck(t);
    if (a == nullptr) return STATUS_UNSUCCESSFUL;
    // Set before the activation and the trigger, so the first run already sees the right flag.
    a->panFlag = pan;
    // The block-ack scheduler takes over numbering from the context's next number; deactivation
    // hands the number back.
    NTSTATUS r = mmacSchedAckSchedulerActivate(a, t->stationIndex, t->address, t->nextSequenceControl,
                                               static_cast<UCHAR>(t->index), t->bufferSize);
    // Packets that collected in the queue during the request have triggered nothing so far, and
    // this run starts them.
    r |= mmacTidContextTriggerSchedAckScheduler(t, flow);
    return r;
}

NTSTATUS mmacTidContextDeactivateSchedAckScheduler(TID_CONTEXT* t) {
    SCHED_ACK_SCHEDULER* a = prvAck(t);
    // Nothing to stop counts as success, unlike in the trigger and post helpers, where a missing
    // scheduler is a failure.
    if (a == nullptr) return STATUS_SUCCESS;
    return mmacSchedAckSchedulerDeactivate(a, &t->nextSequenceControl);
}

NTSTATUS mmacTidContextRestoreSeqCtrl(TID_CONTEXT* t) {
    SCHED_ACK_SCHEDULER* a = prvAck(t);
    if (a == nullptr) return STATUS_UNSUCCESSFUL;
    // Only reads the number and leaves the scheduler active, which suits a reset where the
    // agreement goes on.
    t->nextSequenceControl = mmacSchedAckSchedulerGetSequenceControl(a);
    return STATUS_SUCCESS;
}

NTSTATUS mmacTidContextTriggerSchedAckScheduler(TID_CONTEXT* t, CURRENT_FLOW* flow) {
    SCHED_ACK_SCHEDULER* a = prvAck(t);
    if (a == nullptr) return STATUS_UNSUCCESSFUL;
    // Sends the scheduler's address as the payload, not its contents.
    return mmacTidPost(flow, MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, &a, sizeof a);
}

NTSTATUS mmacTidContextPerformDelbaOperation(TID_CONTEXT* t, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT*,
                                             USHORT reason, ULONG established, ULONG local, bool deactivate) {
    if (t == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS r = STATUS_SUCCESS;
    // First, because the scheduler is reached through the resources, which are returned at the end
    // of this function.
    if (deactivate) r |= mmacTidContextDeactivateSchedAckScheduler(t);
    // Both flags are 0 only when the request was never sent, and then the peer hears nothing.
    if (established || local) r |= mmacTidContextSendDelbaIndicationStatus(t, flow, reason, established, local);
    // Queued packets now belong to the per-AC path again, and this run picks them up without
    // waiting for a new insert.
    r |= mmacTidContextTriggerAcScheduler(t, flow);
    r |= prvGiveBack(t, flow);
    if (r != STATUS_SUCCESS) logFatalCheckFailed(__func__, __LINE__);
    return r;
}

NTSTATUS mmacTidContextPostHandleBAEvent(TID_CONTEXT* t, CURRENT_FLOW* flow, const void* information) {
    SCHED_ACK_SCHEDULER* a = prvAck(t);
    if (a == nullptr) return STATUS_UNSUCCESSFUL;
    // Only the pointer to the information is copied, so what it points to must still be valid when
    // the event is handled.
    const MSCD_SCHED_ACK_BA p{a, information};
    return mmacTidPost(flow, MMAC_EV_SCHED_ACK_BA, &p, sizeof p);
}

NTSTATUS mmacTidContextPostHandleSsnEvent(TID_CONTEXT* t, CURRENT_FLOW* flow, USHORT ssn, const void* information) {
    SCHED_ACK_SCHEDULER* a = prvAck(t);
    if (a == nullptr) return STATUS_UNSUCCESSFUL;
    // The number is copied by value, while the information again travels as a pointer.
    const MSCD_SCHED_ACK_SSN p{a, 0, ssn, information};
    return mmacTidPost(flow, MMAC_EV_SCHED_ACK_SSN, &p, sizeof p);
}

NTSTATUS mmacTidContextEnableTxForTid(TID_CONTEXT* t, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* c, PVOID station) {
    // The command is tied to a flow, so unlike the posting helpers this one cannot work without
    // one.
    if (t == nullptr || c == nullptr || station == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID main = nullptr;
    if (mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_MAIN, station, &main) != STATUS_SUCCESS || main == nullptr)
        return STATUS_UNSUCCESSFUL;
    // The image is edited in place where the table's field points, with no local copy.
    auto* image = static_cast<ADD_STA_CMD*>(main);
    // Clears the bit of this TID and keeps the rest: for TID 5 the mask removes 0x0020, so 0xFFFF
    // becomes 0xFFDF. A cleared bit enables transmission for the TID.
    image->tidWord = static_cast<USHORT>(image->tidWord & ~(1u << (t->index & 0xF)));
    image->mode = ADD_STA_MODE_MODIFY;
    // Set together with the modify mode, so the command describes a change to an existing station
    // entry.
    image->modifyMask = kAddStaModifyTxTids;
    HOST_CMD h{static_cast<UCHAR>(HC_ADD_STA), 0, image, 0, flow};
    return mmacAlSendCommandEx(c->header.fp, &h, nullptr, nullptr, nullptr, __func__);
}
