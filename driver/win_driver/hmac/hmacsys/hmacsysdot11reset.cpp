// The operating system's Native 802.11 reset of a port: accepted and pended,
// then carried out by events from a work item (leave the network, clear the
// medium, reinitialise, clean up) and completed with a reset confirm; a
// one-second watchdog ends a stalled sequence.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacsys/hmacsys.h"
#include "hmac/hmacsys/hmacsysprv.h"
#include "miniport/ndis60/miniportmanager60.h"

namespace {

// DOT11_RESET_REQUEST, the method's input.
#pragma pack(push, 1)
struct HSYS_DOT11_RESET_REQUEST {
    // The reset runs for kResetTypePhyAndMac (3) alone; the request handler refuses any other
    // value before it saves the record.
    ULONG resetType;
    UCHAR macAddress[6];
    // Byte 10 of the record. Exactly 1 makes the end of the sequence start the reload of the
    // defaults; 0 or 2 leaves it out.
    UCHAR setDefaultMib;
    UCHAR spare;
};
#pragma pack(pop)
static_assert(sizeof(HSYS_DOT11_RESET_REQUEST) == HSYS_DOT11_RESET_RECORD);
static_assert(offsetof(HSYS_DOT11_RESET_REQUEST, setDefaultMib) == 10);

// Event 80's payload: the steps done, their result, the port.
struct HSYS_DOT11_RESET_PROGRESS {
    // The step bits reported done. They are tested against the port's dot11ResetState and cleared
    // from it, so an event whose bits are not outstanding there changes nothing.
    ULONG bits;
    // Read for the disconnect step alone, where kDisconnectMovesOn leads on to the medium step.
    ULONG result;
    // Indexes the per-port arrays, so the handler compares it with HSYS_NUM_PORTS before any use.
    ULONG port;
};
static_assert(sizeof(HSYS_DOT11_RESET_PROGRESS) == 12);

constexpr ULONG kResetTypePhyAndMac = 3;
constexpr ULONG kStatusTypeResetConfirm = 4;
constexpr ULONG kQueryBytes = 8;
constexpr ULONG kConfirmBytes = sizeof(DOT11_STATUS_INDICATION);
// Bits of dot11ResetState[port]; zero means that no step is outstanding. On port 0 an operational
// station goes from 0x4 to 0x2 to 0x8 and back to 0, and one in the init state starts at 0x2. Port
// 1 ends without 0x8.
constexpr ULONG kStepDisconnect = 0x4;
constexpr ULONG kStepMedium = 0x2;
constexpr ULONG kStepCleanUp = 0x8;  // the clean-up item is queued: it completes the request
constexpr ULONG kDisconnectMovesOn = 1;  // the disconnect's result that goes on to the medium
constexpr ULONG kExtStaInit = 0;
constexpr ULONG kExtStaOperational = 1;
constexpr ULONG kConnStatusOsDisassociated = 7;
constexpr ULONG kWatchdogMs = 1000;
constexpr ULONG kTimeoutEventCode = 0x600013A8;
constexpr ULONG kTimeoutLine = 2579;
constexpr ULONG kClearMediumRequester = 6;
constexpr ULONG kClearMediumBand = 2;
constexpr ULONG kExcludedListBytes = 20;

HSYS_CONTEXT* prvCtx(SERVICE_HEADER* s) { return reinterpret_cast<HSYS_CONTEXT*>(s); }

// Each port has its own timeout event, so one port's watchdog can be cancelled without touching
// the other's, and the timeout handler can tell the port from the event id.
ULONG prvTimeoutEvent(ULONG port) {
    return port == 0 ? ULONG{HMAC_EV_DOT11_RESET_TIMEOUT} : ULONG{HMAC_EV_PAN_DOT11_RESET_TIMEOUT};
}

// Takes the port's pending request, once, under the service lock, and
// returns the port to idle: only the caller that took it completes it (the
// watchdog racing the last step, or the clean-up after a timeout, finds
// nothing). The watchdog takes no request whose clean-up is queued: that
// request succeeded. `locked` when the caller holds the service lock.
bool prvTake(HSYS_CONTEXT* c, ULONG port, bool watchdog, bool locked) {
    // NDIS spin locks are not recursive: a caller that already holds this one must pass `locked`,
    // or it would deadlock here.
    if (!locked) NdisAcquireSpinLock(&c->lock);
    bool pending = c->dot11ResetPending[port] != 0;
    if (watchdog && (c->dot11ResetState[port] & kStepCleanUp) != 0) pending = false;
    if (pending) {
        // State and pending flag go to zero under the same hold of the lock. A late step event
        // then matches no bit, and the port can accept a new request.
        c->dot11ResetState[port] = 0;
        c->dot11ResetPending[port] = 0;
    }
    if (!locked) NdisReleaseSpinLock(&c->lock);
    return pending;
}

// Callers come here after prvTake gave them the request and after the lock is released, which
// keeps it to one confirm per request and keeps the adaptation layer's call outside the spin lock.
void prvConfirm(HSYS_CONTEXT* c, ULONG port, NDIS_STATUS status) {
    adlOidRequestCompleteWithPort(static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(c->header.fp)),
                                  kStatusTypeResetConfirm, status, port);
}

// Completes the port's request with a reset confirm carrying `status`, if it is still pending.
void prvComplete(HSYS_CONTEXT* c, ULONG port, NDIS_STATUS status) {
    if (prvTake(c, port, false, false)) prvConfirm(c, port, status);
}

// Arms the watchdog if the sequence is still alive: the caller has released the lock before this
// call, so the request may have ended in between. The handler is registered before the delayed
// event is posted. If the post fails, that is traced and the sequence runs on without a watchdog.
void prvArm(HSYS_CONTEXT* c, ULONG port) {
    NdisAcquireSpinLock(&c->lock);
    if (c->dot11ResetState[port] != 0 && c->dot11ResetPending[port] != 0) {
        const ULONG ev = prvTimeoutEvent(port);
        fpRegisterEvent(c->header.fp, ev, c->header.serviceIndex, hsysHandleEvDot11ResetTimeOut);
        if (fpPostDelayedEventEx(c->header.fp, ev, 0, nullptr, 0, kWatchdogMs, 0) != STATUS_SUCCESS) LOG_TRACE();
    }
    NdisReleaseSpinLock(&c->lock);
}

// Takes no lock itself, so it is called both with the service lock held and without it. A timeout
// flow that has already started is not stopped by this; prvTake settles that race.
void prvDisarm(HSYS_CONTEXT* c, ULONG port) {
    const ULONG ev = prvTimeoutEvent(port);
    fpUnregisterEvent(c->header.fp, ev, c->header.serviceIndex);
    fpCancelDelayedEvent(c->header.fp, ev);
}

bool prvRadioOn(HSYS_CONTEXT* c) {
    NdisAcquireSpinLock(&c->lock);
    const bool on = c->radioOn != 0;
    NdisReleaseSpinLock(&c->lock);
    return on;
}

// The medium step: event 185 for the station with the radio on, else the
// step counts as done at once. `flow` null starts a flow, else posts into it.
NTSTATUS prvClearMedium(HSYS_CONTEXT* c, CURRENT_FLOW* flow, ULONG port) {
    FLOW_PROCESSOR* fp = c->header.fp;
    // Port 1 has no medium to clear here and takes the shortcut below, as does port 0 with the
    // radio off.
    if (port == 0 && prvRadioOn(c)) {
        CLEAR_MEDIUM_REQUEST r{kClearMediumRequester, kClearMediumBand, 0, {}, 0};
        if (flow == nullptr) return fpStartFlowWithEvent(fp, HMAC_EV_BSS_CLEAR_MEDIUM, FP_EVENT_SYNC, &r, sizeof r);
        auto* p = static_cast<CLEAR_MEDIUM_REQUEST*>(cfAllocate(flow, sizeof r));
        if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        *p = r;
        return cfCreateAndPostEvent(flow, HMAC_EV_BSS_CLEAR_MEDIUM, 0, p, sizeof *p);
    }
    // The shortcut reports kStepMedium done through the same event as a real step. It counts
    // because both callers set that bit in the port's state first, and they release the lock first
    // because the completion handler takes it.
    HSYS_DOT11_RESET_PROGRESS done{kStepMedium, 0, port};
    if (flow == nullptr) return fpStartFlowWithEvent(fp, HMAC_EV_DOT11_RESET_COMPLETED, FP_EVENT_SYNC, &done, sizeof done);
    auto* p = static_cast<HSYS_DOT11_RESET_PROGRESS*>(cfAllocate(flow, sizeof done));
    if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *p = done;
    return cfCreateAndPostEvent(flow, HMAC_EV_DOT11_RESET_COMPLETED, 0, p, sizeof *p);
}

// Starts the sequence of a port; a start that cannot run leaves no request
// pending: it is completed with the failure.
void prvStartSequence(HSYS_CONTEXT* c, ULONG port) {
    // The payload is the port number on this stack, which the start handler copies out before it
    // does anything else.
    const NTSTATUS s =
        fpStartFlowWithEvent(c->header.fp, HMAC_EV_DOT11_RESET_REQUEST_START, FP_EVENT_SYNC, &port, sizeof port);
    if (s == STATUS_SUCCESS) return;
    LOG_TRACE();
    // The start handler may have armed the watchdog before it failed. If it has also completed the
    // request, prvComplete finds nothing pending and sends no second confirm.
    prvDisarm(c, port);
    prvComplete(c, port, s);
}

// There is one entry point per port because the work item's context carries the service and leaves
// no room for the port number.
void prvHsysDot11ResetWorkItemMain(PVOID context, NDIS_HANDLE) {
    prvStartSequence(static_cast<HSYS_CONTEXT*>(context), 0);
}

void prvHsysDot11ResetWorkItemPan(PVOID context, NDIS_HANDLE) {
    prvStartSequence(static_cast<HSYS_CONTEXT*>(context), 1);
}

void prvHsysDot11ResetCleanUpWorkItem(PVOID context, NDIS_HANDLE) {
    auto* c = static_cast<HSYS_CONTEXT*>(context);
    // The clean-up event runs before the confirm, so the operating system hears of the finished
    // reset only afterwards. A failed clean-up is traced and the request still completes with
    // success. The statistics reset follows the confirm and cannot hold it up.
    if (fpStartFlowWithEvent(c->header.fp, HMAC_EV_CLEANUP, FP_EVENT_SYNC, nullptr, 0) != STATUS_SUCCESS) LOG_TRACE();
    prvComplete(c, 0, NDIS_STATUS_SUCCESS);
    if (fpStartFlowWithEvent(c->header.fp, HMAC_EV_DOT11_STATISTICS_RESET, FP_EVENT_SYNC, nullptr, 0) !=
        STATUS_SUCCESS)
        LOG_TRACE();
}

// The common length check: a missing buffer or bytes-needed pointer, or a
// short buffer, answers with the length needed.
NTSTATUS prvCheckLengths(OID_REQUEST_BLOCK* b) {
    // Writes just the counters whose pointers the caller supplied, since a missing pointer may be
    // the very reason for the refusal.
    const auto refuse = [b](ULONG needed, NTSTATUS s) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = needed;
        if (b->bytesDone != nullptr) *b->bytesDone = 0;
        if (b->bytesWritten != nullptr) *b->bytesWritten = 0;
        return s;
    };
    if (adlIsGet(b->requestType)) {
        if (b->buffer == nullptr || b->bytesNeeded == nullptr || b->length < kQueryBytes)
            return refuse(kQueryBytes, NDIS_STATUS_BUFFER_OVERFLOW);
    } else if (adlIsSet(b->requestType)) {
        if (b->buffer == nullptr || b->bytesNeeded == nullptr || b->length < HSYS_DOT11_RESET_RECORD)
            return refuse(HSYS_DOT11_RESET_RECORD, STATUS_WLAN_LENGTH_MISMATCH);
    } else if (adlIsMethod(b->requestType)) {
        // A method uses one buffer both ways, so the room for the confirm is checked first and the
        // 12-byte input record after it. `bytesWritten` is required here because the handler
        // stores through it without another test.
        if (b->buffer == nullptr || b->bytesNeeded == nullptr || b->bytesWritten == nullptr ||
            b->outputLength < kConfirmBytes)
            return refuse(kConfirmBytes, NDIS_STATUS_BUFFER_OVERFLOW);
        if (b->length < HSYS_DOT11_RESET_RECORD) return refuse(HSYS_DOT11_RESET_RECORD, STATUS_WLAN_LENGTH_MISMATCH);
    } else {
        return STATUS_WLAN_BAD_REQUEST;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS hsysHandleEvOidDot11ResetRequest(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    NTSTATUS st = prvCheckLengths(b);
    if (st != STATUS_SUCCESS) return st;
    // Queries and sets go through the length check, so a short buffer still learns its size, but
    // only the method form starts a reset.
    if (!adlIsMethod(b->requestType)) return STATUS_UNSUCCESSFUL;
    HSYS_DOT11_RESET_REQUEST r;
    std::memcpy(&r, b->buffer, sizeof r);
    if (r.resetType != kResetTypePhyAndMac || b->port >= HSYS_NUM_PORTS) return STATUS_WLAN_BAD_REQUEST;
    HSYS_CONTEXT* c = prvCtx(s);
    const ULONG port = b->port;
    // Test, saved record and pending flag belong under one hold of the lock: of two requests
    // racing for a port, the second sees the flag and is refused, and it cannot overwrite the
    // first one's record.
    NdisAcquireSpinLock(&c->lock);
    if (c->dot11ResetPending[port] != 0) {
        NdisReleaseSpinLock(&c->lock);
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(c->savedDot11Reset[port], &r, sizeof r);
    c->dot11ResetPending[port] = 1;
    NdisReleaseSpinLock(&c->lock);
    if (b->bytesDone != nullptr) *b->bytesDone = HSYS_DOT11_RESET_RECORD;
    *b->bytesWritten = kConfirmBytes;
    // Queued after the lock is released and the counters are filled in, because the sequence may
    // complete the request as soon as the item runs.
    NdisQueueIoWorkItem(c->resetWorkItems[port],
                        port == 0 ? prvHsysDot11ResetWorkItemMain : prvHsysDot11ResetWorkItemPan, c);
    return NDIS_STATUS_PENDING;
}

NTSTATUS hsysHandleEvOidDot11ResetRequestStart(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(ULONG)) return STATUS_WLAN_BAD_PARAMETER;
    ULONG port;
    std::memcpy(&port, e->payload, sizeof port);
    if (port >= HSYS_NUM_PORTS) return STATUS_WLAN_BAD_PARAMETER;
    HSYS_CONTEXT* c = prvCtx(s);
    ULONG extSta = 0;
    const NTSTATUS read =
        mibOrdTblGet(s->ordTbl, port == 0 ? MIB_ORD_EXTSTA_STATE : MIB_ORD_PAN_EXTSTA_STATE, &extSta);
    UTIL_ASSERT(read == STATUS_SUCCESS);

    NdisAcquireSpinLock(&c->lock);
    ULONG done = 0, needed = 0;
    // The port's filters are emptied before any step starts: no multicast addresses, and an
    // excluded list of zero bytes.
    hmacAlPtSetInformation(s->fp, OID_DOT11_MULTICAST_LIST, nullptr, 0, &done, &needed);
    UCHAR none[kExcludedListBytes] = {};
    if (hmacAlPtSetInformation(s->fp, OID_ZWLAN_DOT11_SET_EXCLUDED_MAC_ADDRESS_LIST, none, sizeof none, &done,
                               &needed) != STATUS_SUCCESS)
        LOG_TRACE();
    NTSTATUS st;
    if (extSta == kExtStaOperational) {
        // The bit is set before the disconnect starts, because the completion handler ignores
        // steps that are not outstanding and prvArm arms nothing while the state is zero.
        c->dot11ResetState[port] |= kStepDisconnect;
        NdisReleaseSpinLock(&c->lock);
        prvArm(c, port);
        mibOrdTblSet(s->ordTbl, port == 0 ? MIB_ORD_CONNECTION_STATUS : MIB_ORD_PAN_CONNECTION_STATUS,
                     kConnStatusOsDisassociated);
        // An internal disconnect request with no buffer: type and port are all it carries besides
        // the OID.
        OID_REQUEST_BLOCK d{};
        d.oid = OID_DOT11_DISCONNECT_REQUEST;
        d.requestType = ZELVO_NDIS_SET;
        d.port = port;
        st = fpStartFlowWithEvent(
            s->fp, port == 0 ? ULONG{HMAC_EV_OID_DOT11_DISCONNECT_REQUEST} : ULONG{HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST},
            FP_EVENT_SYNC, &d, sizeof d);
    } else if (extSta == kExtStaInit) {
        c->dot11ResetState[port] |= kStepMedium;
        NdisReleaseSpinLock(&c->lock);
        prvArm(c, port);
        st = prvClearMedium(c, nullptr, port);
    } else {
        // In any other state no step was recorded and no watchdog armed, so completing the request
        // is all there is to undo.
        NdisReleaseSpinLock(&c->lock);
        prvComplete(c, port, STATUS_WLAN_BAD_REQUEST);
        return STATUS_WLAN_BAD_REQUEST;
    }
    if (st != STATUS_SUCCESS) {
        LOG_TRACE();
        prvDisarm(c, port);
        // The started step may have finished the request already: then this does nothing.
        prvComplete(c, port, st);
    }
    return st;
}

NTSTATUS hsysHandleEvDot11ResetCompleted(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    const bool whole = e != nullptr && e->payload != nullptr && e->length >= sizeof(HSYS_DOT11_RESET_PROGRESS);
    UTIL_ASSERT(whole);
    if (!whole) return STATUS_WLAN_BAD_PARAMETER;
    HSYS_DOT11_RESET_PROGRESS p;
    std::memcpy(&p, e->payload, sizeof p);
    if (p.port >= HSYS_NUM_PORTS) return STATUS_SUCCESS;
    HSYS_CONTEXT* c = prvCtx(s);
    NdisAcquireSpinLock(&c->lock);
    // A step that reports after the watchdog took the request finds the state 0 (0x2 & 0 is 0) and
    // is dropped.
    if ((c->dot11ResetState[p.port] & p.bits) == 0) {
        NdisReleaseSpinLock(&c->lock);
        return STATUS_SUCCESS;
    }
    c->dot11ResetState[p.port] &= ~p.bits;
    // Disconnect done: state 0x4 becomes 0 and then 0x2 under the same hold of the lock, so the
    // port does not look idle in between. The watchdog armed at the start keeps running and covers
    // both steps. Another disconnect result skips the medium step and goes to the end of the
    // sequence.
    if (p.bits == kStepDisconnect && p.result == kDisconnectMovesOn) {
        c->dot11ResetState[p.port] |= kStepMedium;
        NdisReleaseSpinLock(&c->lock);
        const NTSTATUS st = prvClearMedium(c, flow, p.port);
        if (st != STATUS_SUCCESS) {
            prvDisarm(c, p.port);
            prvComplete(c, p.port, st);
        }
        return st;
    }
    if (c->dot11ResetState[p.port] != 0) {
        NdisReleaseSpinLock(&c->lock);
        return STATUS_SUCCESS;
    }
    prvDisarm(c, p.port);
    bool setDefaults = false;
    if (p.port == 0) {
        // The saved record is read while the lock is held and the request is still pending, so no
        // new request can have replaced it.
        HSYS_DOT11_RESET_REQUEST r;
        std::memcpy(&r, c->savedDot11Reset[0], sizeof r);
        setDefaults = r.setDefaultMib == 1;
        // From here the clean-up item completes the request; a watchdog flow already started leaves it alone.
        c->dot11ResetState[0] = kStepCleanUp;
    }
    NdisReleaseSpinLock(&c->lock);
    if (p.port == 1) {
        // Port 1 has no tables to rebuild and no clean-up item: its state is already 0 and the
        // confirm goes out from here.
        prvComplete(c, 1, NDIS_STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    // Tables first, then the defaults if asked for, then the item that confirms the reset. These
    // flows run after the lock is released, since their handlers may need it.
    NTSTATUS st = fpStartFlowWithEvent(s->fp, HMAC_EV_REINITIALIZE_TABLES, FP_EVENT_SYNC, nullptr, 0);
    if (setDefaults) st = fpStartFlowWithEvent(s->fp, HMAC_EV_DOT11_RELOAD_DEFAULTS, FP_EVENT_SYNC, nullptr, 0);
    NdisQueueIoWorkItem(c->cleanupWorkItem, prvHsysDot11ResetCleanUpWorkItem, c);
    return st;
}

NTSTATUS hsysHandleEvDot11ResetTimeOut(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    ULONG port;
    if (e->id == HMAC_EV_DOT11_RESET_TIMEOUT)
        port = 0;
    else if (e->id == HMAC_EV_PAN_DOT11_RESET_TIMEOUT)
        port = 1;
    else
        return STATUS_INVALID_PARAMETER;
    HSYS_CONTEXT* c = prvCtx(s);
    NdisAcquireSpinLock(&c->lock);
    prvDisarm(c, port);
    // The lock is already held, hence the last argument. The confirm and the log entries wait
    // until it is released.
    const bool stalled = prvTake(c, port, true, true);
    NdisReleaseSpinLock(&c->lock);
    if (!stalled) return STATUS_SUCCESS;
    NDIS_HANDLE adapter = fpGetMiniportAdapterHandle(s->fp);
    // Two entries with the same code: the first carries the line constant, the second the port
    // that stalled.
    NdisWriteErrorLogEntry(adapter, kTimeoutEventCode, 2, HSYS_HANG_WORD, kTimeoutLine);
    NdisWriteErrorLogEntry(adapter, kTimeoutEventCode, 2, HSYS_HANG_WORD, port);
    prvConfirm(c, port, STATUS_UNSUCCESSFUL);
    return STATUS_SUCCESS;
}
