// MmacScheduler: the events of the block-ack agreements (answers to our
// ADDBA requests, DELBAs, block acks, the firmware's window moves, the end of
// an agreement, the agreement timers) on their way to the TID contexts, and
// the hand-offs to an agreement's block-ack scheduler.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"

namespace {

MMAC_SCHEDULER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<MMAC_SCHEDULER_CONTEXT*>(s); }

template <typename T>
const T* prvPayload(FP_EVENT* e) {
    return e != nullptr && e->payload != nullptr && e->length >= sizeof(T) ? static_cast<const T*>(e->payload)
                                                                           : nullptr;
}

// The record an OID request carries, when its buffer holds one.
template <typename T>
bool prvOidRecord(FP_EVENT* e, T* out) {
    const OID_REQUEST_BLOCK* b = prvPayload<OID_REQUEST_BLOCK>(e);
    if (b == nullptr || b->buffer == nullptr || b->length < sizeof(T)) return false;
    std::memcpy(out, b->buffer, sizeof(T));
    return true;
}

// A TID context of the station at this address (either port); the caller
// holds the station-table lock set.
TID_CONTEXT* prvTidContext(MMAC_SCHEDULER_CONTEXT* c, const UCHAR* address, ULONG tid, PVOID* station) {
    if (tid >= TID_CONTEXT_COUNT) return nullptr;
    PVOID record = nullptr, f = nullptr;
    UCHAR index = 0;
    if (mibStaTblGet(c->header.staTbl, address, MIB_STA_PORT_ANY, &record, &index) != STATUS_SUCCESS || record == nullptr ||
        mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_TX, record, &f) != STATUS_SUCCESS || f == nullptr)
        return nullptr;
    if (station != nullptr) *station = record;
    return &static_cast<MMAC_STA_TX_FIELD*>(f)->tid[tid];
}

// Runs `call` on the TID context of (address, TID) under the station-table
// lock set; the caller holds the scheduler lock. Without the station: `missing`.
template <typename Call>
NTSTATUS prvOnTidContextLocked(MMAC_SCHEDULER_CONTEXT* c, const UCHAR* address, ULONG tid, NTSTATUS missing,
                               Call&& call) {
    MIB_LOCK_SET set{};
    set.staTbl = c->header.staTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    PVOID station = nullptr;
    TID_CONTEXT* t = prvTidContext(c, address, tid, &station);
    const NTSTATUS r = t != nullptr ? call(t, station) : missing;
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    return r;
}

// The same under the scheduler lock; a gated event is ignored (0) while
// scheduling is stopped.
template <typename Call>
NTSTATUS prvOnTidContext(MMAC_SCHEDULER_CONTEXT* c, const UCHAR* address, ULONG tid, bool gated, NTSTATUS missing,
                         Call&& call) {
    mmacSchedLock(c);
    const NTSTATUS r = gated && !c->enabled ? STATUS_SUCCESS : prvOnTidContextLocked(c, address, tid, missing, call);
    mmacSchedUnlock(c);
    return r;
}

constexpr ULONG prvDelbaTid(USHORT parameterSet) { return parameterSet >> 12; }
constexpr ULONG prvAddbaTid(USHORT parameterSet) { return (parameterSet >> 2) & 0xF; }

// A timer record of one of the scheduler's resource contexts, or none.
HT_BACK_TIMER_RECORD* prvTimerRecord(MMAC_SCHEDULER_CONTEXT* c, FP_EVENT* e) {
    HT_BACK_TIMER_RECORD* const* p = prvPayload<HT_BACK_TIMER_RECORD*>(e);
    HT_BACK_TIMER_RECORD* r = p != nullptr ? *p : nullptr;
    for (ULONG i = 0; r != nullptr && i < c->resourceCount; ++i)
        if (r == &c->resources[i].inactivity || r == &c->resources[i].addbaRequest) return r;
    return nullptr;
}

// One of the context's block-ack schedulers, or none.
SCHED_ACK_SCHEDULER* prvAckScheduler(MMAC_SCHEDULER_CONTEXT* c, SCHED_ACK_SCHEDULER* a) {
    for (ULONG i = 0; a != nullptr && i < c->resourceCount; ++i)
        if (a == &c->resources[i].ackScheduler) return a;
    return nullptr;
}

template <typename Entry>
NTSTATUS prvTimerExpired(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e, Entry&& entry) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    HT_BACK_TIMER_RECORD* r = prvTimerRecord(c, e);
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    mmacSchedLock(c);
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    const bool armed = r->armed != 0;
    if (armed) {
        r->armed = 0;
        result = prvOnTidContextLocked(c, r->address, r->tid, STATUS_UNSUCCESSFUL,
                                       [&](TID_CONTEXT* t, PVOID) { return entry(t, flow, c); });
    }
    mmacSchedUnlock(c);
    UTIL_FATAL_CHECK(armed, STATUS_UNSUCCESSFUL);
    return result;
}

}  // namespace

void prvmSchedCalcByteCount(MMAC_FRAG_DESC* d) {
    const ULONG command = static_cast<USHORT>(d->payloadLength) + d->securityExtensionLength + d->bufferLength -
                          d->hcTxLength - d->headerPad + 4u * d->securityDwords;
    d->txRecord.length = static_cast<USHORT>(command);
    ULONG committed = command + 8;
    if (d->txRecord.securityControl & 0x2) committed += 8;
    d->committedLength = static_cast<USHORT>(committed);
}

// The peer answered our ADDBA request: only a TID context that holds an
// agreement's resources takes it.
NTSTATUS mmacSchedHandleAddbaResp(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    MSCD_ADDBA_RESPONSE q{};
    UTIL_FATAL_CHECK(prvOidRecord(e, &q), STATUS_WLAN_BAD_PARAMETER);
    const ULONG tid = prvAddbaTid(q.parameterSet);
    mmacSchedLock(c);
    if (!c->enabled) {
        mmacSchedUnlock(c);
        return STATUS_SUCCESS;
    }
    // The agreement's block-ack scheduler, whose lock is the lock set's extra
    // lock while the response runs (resources change only under the scheduler lock).
    SCHED_ACK_SCHEDULER* ack = nullptr;
    prvOnTidContextLocked(c, q.address, tid, STATUS_UNSUCCESSFUL, [&](TID_CONTEXT* t, PVOID) {
        if (t->resources != nullptr) ack = &t->resources->ackScheduler;
        return STATUS_SUCCESS;
    });
    NTSTATUS r = STATUS_UNSUCCESSFUL;
    if (ack != nullptr) {
        MIB_LOCK_SET set{};
        set.extraLock = &ack->lock;
        set.staTbl = c->header.staTbl;
        imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
        PVOID station = nullptr;
        TID_CONTEXT* t = prvTidContext(c, q.address, tid, &station);
        if (t != nullptr) r = mmacTidContextAddbaResponse(t, c, station, c->header.mib, flow, &q);
        imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    }
    mmacSchedUnlock(c);
    return r;
}

// The peer ended an agreement it received (initiator bit clear).
NTSTATUS mmacSchedHandleRecipientDelbaReceived(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSCD_DELBA_RECORD d{};
    UTIL_FATAL_CHECK(prvOidRecord(e, &d), STATUS_SUCCESS);
    UTIL_FATAL_CHECK((d.parameterSet & MSCD_DELBA_INITIATOR) == 0, STATUS_SUCCESS);
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    prvOnTidContext(c, d.address, prvDelbaTid(d.parameterSet), true, STATUS_SUCCESS,
                    [&](TID_CONTEXT* t, PVOID) { return mmacTidContextDelbaReceived(t, flow, c); });
    return STATUS_SUCCESS;
}

// The driver ends an agreement it started (initiator bit set).
NTSTATUS mmacSchedHandleInitiatorDelbaReq(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const MSCD_DELBA_RECORD* d = prvPayload<MSCD_DELBA_RECORD>(e);
    UTIL_FATAL_CHECK(d != nullptr, STATUS_WLAN_BAD_PARAMETER);
    UTIL_FATAL_CHECK((d->parameterSet & MSCD_DELBA_INITIATOR) != 0, STATUS_SUCCESS);
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    return prvOnTidContext(c, d->address, prvDelbaTid(d->parameterSet), true, STATUS_UNSUCCESSFUL,
                           [&](TID_CONTEXT* t, PVOID) { return mmacTidContextPerformDelba(t, flow, c); });
}

// A received BlockAck frame: its transmitter's TID context gets the block-ack
// information (control, starting sequence control, bitmap).
NTSTATUS mmacSchedBackResponse(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const MSCD_BLOCK_ACK_FRAME* f = prvPayload<MSCD_BLOCK_ACK_FRAME>(e);
    if (f == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    return prvOnTidContext(c, f->transmitter, f->control >> 12, false, STATUS_UNSUCCESSFUL,
                           [&](TID_CONTEXT* t, PVOID) { return mmacTidContextBAReceived(t, flow, &f->control); });
}

// The firmware moved an agreement's window (its compressed block ack, or an
// inline record); processed while scheduling runs or a flush is pending.
NTSTATUS mmacSchedHandleHwSsn(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id != MMAC_EV_UCODE_BA_SSN) return STATUS_UNSUCCESSFUL;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    mmacSchedLock(c);
    const bool run = c->enabled || c->flushPending;
    mmacSchedUnlock(c);
    if (!run) return STATUS_SUCCESS;
    const ULONG* kind = prvPayload<ULONG>(e);
    if (kind == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    UCHAR address[6];
    ULONG tid = 0;
    USHORT ssn = 0;
    if (*kind == MSCD_SSN_KIND_NOTIFICATION) {
        const MMAC_BA_SSN_RECORD* r = prvPayload<MMAC_BA_SSN_RECORD>(e);
        if (r == nullptr || r->body == nullptr) return STATUS_WLAN_BAD_PARAMETER;
        // Read only as far as the device delivered it.
        if (r->length < sizeof(MSCD_BA_SSN_NOTIFICATION)) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        // The NIC layer hands over a whole compressed block-ack notification.
        const auto* n = static_cast<const MSCD_BA_SSN_NOTIFICATION*>(r->body);
        std::memcpy(address, n->address, sizeof address);
        tid = n->tid;
        ssn = n->ssn;
    } else if (*kind == MSCD_SSN_KIND_INLINE || *kind == MSCD_SSN_KIND_BAR) {
        const MSCD_SSN_INLINE* r = prvPayload<MSCD_SSN_INLINE>(e);
        if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
        std::memcpy(address, r->address, sizeof address);
        tid = r->tid;
        ssn = r->ssn;
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    const bool bar = *kind == MSCD_SSN_KIND_BAR;
    return prvOnTidContext(c, address, tid, false, STATUS_UNSUCCESSFUL, [&](TID_CONTEXT* t, PVOID) {
        // A BlockAckReq answered after its agreement ended moves nothing.
        if (bar && (t->resources == nullptr || !t->resources->ackScheduler.active)) return STATUS_SUCCESS;
        return mmacTidContextSsnNotification(t, flow, ssn, e->payload);
    });
}

// An agreement ended: one agreement less; its resource context, when the
// event carries one, returns to the pool (held back while the radio is off).
NTSTATUS mmacSchedHandleTidPerformDelbaOperation(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    HT_BACK_RESOURCE_CONTEXT* const* p = prvPayload<HT_BACK_RESOURCE_CONTEXT*>(e);
    HT_BACK_RESOURCE_CONTEXT* r = p != nullptr ? *p : nullptr;
    if (r != nullptr && (r < &c->resources[0] || r >= &c->resources[c->resourceCount])) return STATUS_WLAN_BAD_PARAMETER;
    ULONG radioOff = 0;
    mibOrdTblGet(c->header.ordTbl, MIB_ORD_RADIO_OFF, &radioOff);
    mmacSchedLock(c);
    if (c->activeAgreements != 0)
        --c->activeAgreements;
    else
        LOG_TRACE();
    if (r != nullptr) {
        if (radioOff != 0) {
            r->freePending = 1;
        } else {
            mmacSchedAckSchedulerDeactivate(&r->ackScheduler, nullptr);
            mmacSchedAckSchedulerFlushAllPackets(&r->ackScheduler, flow);
            mmacSchedReturnHTBackResourceContext(c, r);
        }
    }
    mmacSchedUnlock(c);
    return STATUS_SUCCESS;
}

// The byte count of the fragment, then the threshold lowered to fit its
// access category's TXOP or the Bluetooth window.
NTSTATUS mmacSchedHandleFragThreshold(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    const MTX_FRAG_THRESHOLD* p = prvPayload<MTX_FRAG_THRESHOLD>(e);
    if (s == nullptr || flow == nullptr || p == nullptr || p->descriptor == nullptr || p->threshold == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    prvmSchedCalcByteCount(p->descriptor);
    const NTSTATUS r = mmacAcCalcFragThreshold(prvContext(s), p->descriptor, p->threshold);
    if (r != STATUS_SUCCESS) logFatalCheckFailed(__func__, __LINE__);
    return r;
}

// A fragment of an agreement's packet is ready for its block-ack scheduler.
NTSTATUS mmacSchedHandleSchedAckMpduReady(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    const MMAC_FRAG_LIST* list = prvPayload<MMAC_FRAG_LIST>(e);
    if (s == nullptr || flow == nullptr || list == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    UTIL_FATAL_CHECK(list->count == 1 && list->fragments[0] != nullptr, STATUS_UNSUCCESSFUL);
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    MMAC_FRAG_DESC* d = list->fragments[0];
    SCHED_ACK_SCHEDULER* ack = mmacSchedAckOf(c, d);
    mmacSchedLock(c);
    const bool enabled = c->enabled != 0 && ack != nullptr && (d->packetFlags & MTX_PKT_SECURITY_DROP) == 0;
    if (enabled) {
        // The byte count; the TX command keeps the frame length its MPDU
        // parameters gave it (with the FCS, which the firmware counts).
        const USHORT frameLength = d->txRecord.length;
        prvmSchedCalcByteCount(d);
        d->txRecord.length = frameLength;
        mmacTxUtilCalcFragDurationAndNominalLength(d, c->preamble);
        mmacSchedAckSchedulerCommitFragment(ack, flow, d);
    }
    mmacSchedUnlock(c);
    if (!enabled) {
        // Its packet still completes once; the scheduler may take the next.
        mmacTxUtilPostDropPacketEvent(flow, d, d->node);
        return STATUS_SUCCESS;
    }
    return mmacSchedAckSchedulerSchedule(ack, flow);
}

NTSTATUS mmacSchedHandleTriggerSchedAckScheduler(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    UTIL_FATAL_CHECK(e->payload != nullptr && e->length >= sizeof(PVOID), STATUS_WLAN_BAD_PARAMETER);
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    SCHED_ACK_SCHEDULER* ack = prvAckScheduler(c, *static_cast<SCHED_ACK_SCHEDULER* const*>(e->payload));
    UTIL_FATAL_CHECK(ack != nullptr, STATUS_WLAN_BAD_PARAMETER);
    mmacSchedLock(c);
    const bool enabled = c->enabled != 0;
    mmacSchedUnlock(c);
    return enabled ? mmacSchedAckSchedulerSchedule(ack, flow) : STATUS_SUCCESS;
}

NTSTATUS mmacSchedHandleSchedAckHandleBAEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    const MSCD_SCHED_ACK_BA* p = prvPayload<MSCD_SCHED_ACK_BA>(e);
    if (s == nullptr || flow == nullptr || p == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    SCHED_ACK_SCHEDULER* ack = prvAckScheduler(prvContext(s), static_cast<SCHED_ACK_SCHEDULER*>(p->scheduler));
    if (ack == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mmacSchedAckSchedulerHandleBA(ack, flow, static_cast<const SCHED_ACK_BA_INFO*>(p->information));
}

NTSTATUS mmacSchedHandleSchedAckSsnEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    const MSCD_SCHED_ACK_SSN* p = prvPayload<MSCD_SCHED_ACK_SSN>(e);
    if (s == nullptr || flow == nullptr || p == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    SCHED_ACK_SCHEDULER* ack = prvAckScheduler(prvContext(s), static_cast<SCHED_ACK_SCHEDULER*>(p->scheduler));
    if (ack == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mmacSchedAckSchedulerHandleSsn(ack, flow, static_cast<USHORT>(p->ssn), p->information);
}

NTSTATUS mmacSchedHandleHTBackInactivityTimeout(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvTimerExpired(s, flow, e, mmacTidContextInactivityTimeout);
}
NTSTATUS mmacSchedHandleHTBackAddbaReqTimeout(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvTimerExpired(s, flow, e, mmacTidContextAddbaRequestTimeout);
}

NTSTATUS prvMmacInitHTBackTimers(MMAC_SCHEDULER_CONTEXT* c) {
    FLOW_PROCESSOR* fp = c->header.fp;
    NTSTATUS r = STATUS_SUCCESS;
    for (ULONG i = 0; i < c->resourceCount; ++i) {
        r |= fpInitializeTimerForEvent(fp, MMAC_EV_HT_BACK_INACTIVITY_TIMEOUT_0 + i);
        fpRegisterEvent(fp, MMAC_EV_HT_BACK_INACTIVITY_TIMEOUT_0 + i, c->header.serviceIndex,
                        mmacSchedHandleHTBackInactivityTimeout);
        r |= fpInitializeTimerForEvent(fp, MMAC_EV_HT_BACK_ADDBA_REQ_TIMEOUT_0 + i);
        fpRegisterEvent(fp, MMAC_EV_HT_BACK_ADDBA_REQ_TIMEOUT_0 + i, c->header.serviceIndex,
                        mmacSchedHandleHTBackAddbaReqTimeout);
    }
    return r;
}
