// MmacScheduler: the packet-burst switch, ADDTS/DELTS, the access-category
// view, the triggers of the IBSS awake update and of a PAN client's PS-Poll,
// the status pass-throughs and the frames the lower MAC builds itself.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"

namespace {

MMAC_SCHEDULER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<MMAC_SCHEDULER_CONTEXT*>(s); }

OID_REQUEST_BLOCK* prvOidBlock(FP_EVENT* e) {
    return e != nullptr && e->payload != nullptr && e->length >= sizeof(OID_REQUEST_BLOCK)
               ? static_cast<OID_REQUEST_BLOCK*>(e->payload)
               : nullptr;
}

void prvAnswer(OID_REQUEST_BLOCK* b, ULONG done, ULONG needed) {
    if (b->bytesDone != nullptr) *b->bytesDone = done;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = needed;
}

// The RXON to be sent, copied under the variable-length table's lock.
bool prvRxonToSend(MMAC_SCHEDULER_CONTEXT* c, RXON_CMD* rxon) {
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    PVOID v = nullptr;
    const bool have = mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_RXON, &v) == STATUS_SUCCESS && v != nullptr &&
                      mibRecordGetLength(v) >= sizeof *rxon;
    if (have) std::memcpy(rxon, v, sizeof *rxon);
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    return have;
}

}  // namespace

// Packet burst on or off: while the defaults are in use they are recomputed
// from the RXON to be sent and go to the firmware.
NTSTATUS mmacSchedHandleZelvoBurstOid(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvOidBlock(e);
    if (s == nullptr || b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    if (adlIsGet(b->requestType)) {
        if (b->buffer == nullptr || b->bytesDone == nullptr || b->bytesNeeded == nullptr) return STATUS_UNSUCCESSFUL;
        if (b->length < sizeof(ULONG)) {
            prvAnswer(b, 0, sizeof(ULONG));
            return STATUS_WLAN_LENGTH_MISMATCH;
        }
        ULONG v = 0;
        mibOrdTblGet(c->header.ordTbl, MIB_ORD_PACKET_BURST, &v);
        std::memcpy(b->buffer, &v, sizeof v);
        prvAnswer(b, sizeof v, 0);
        return STATUS_SUCCESS;
    }
    if (!adlIsSet(b->requestType)) return STATUS_WLAN_UNSUPPORTED;
    // The value is read only from a buffer that holds it.
    if (b->buffer == nullptr || b->length < sizeof(ULONG)) {
        prvAnswer(b, 0, sizeof(ULONG));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ULONG v = 0;
    std::memcpy(&v, b->buffer, sizeof v);
    if (v > 1) return STATUS_WLAN_BAD_REQUEST;
    mibOrdTblSet(c->header.ordTbl, MIB_ORD_PACKET_BURST, v);
    prvAnswer(b, sizeof v, 0);
    if (!c->qosDefault) return STATUS_SUCCESS;
    RXON_CMD rxon{};
    if (!prvRxonToSend(c, &rxon)) return STATUS_UNSUCCESSFUL;
    prvmSchedulerInitQoSParams(c, rxon, 0);
    return mmacSchedUsesEdca(c) ? mmacEDCASendQoSParams(c, flow, 0) : prvmSchedSendQoSParams(c, flow, false);
}

// Traffic streams are accepted and change nothing here.
NTSTATUS mmacSchedHandleAddTsOid(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || prvOidBlock(e) == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return STATUS_SUCCESS;
}
NTSTATUS mmacSchedHandleDelTsOid(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvOidBlock(e);
    if (s == nullptr || b == nullptr || b->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return STATUS_SUCCESS;
}

// The access categories' scheduling objects of the station port as they
// stand. MAC types 2-6: EDCA objects 0-3; MAC types 0 and 1: the per-AC
// objects as they lie before their locks.
NTSTATUS mmacSchedHandleSvOids(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvOidBlock(e);
    if (s == nullptr || b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    if (b->buffer == nullptr || b->length < sizeof(MSCD_AC_QUEUE_VIEW)) {
        prvAnswer(b, 0, sizeof(MSCD_AC_QUEUE_VIEW));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    MSCD_AC_QUEUE_VIEW view{};
    view.count = MMAC_NUM_AC;
    mmacSchedLock(c);
    static_assert(sizeof(MSCD_AC_VIEW) == MMAC_AC_VIEW_BYTES);
    for (ULONG i = 0; i < MMAC_AC_OBJECTS && !mmacSchedUsesEdca(c); ++i) {
        NdisAcquireSpinLock(&c->ac[i].lock);
        std::memcpy(&view.ac[i], &c->ac[i], MMAC_AC_VIEW_BYTES);
        NdisReleaseSpinLock(&c->ac[i].lock);
    }
    for (ULONG ac = 0; ac < MMAC_NUM_AC && mmacSchedUsesEdca(c); ++ac) {
        EDCA_OBJECT* o = mmacEDCAGetByAc(ac, 0, c);
        MSCD_AC_VIEW& v = view.ac[ac];
        NdisAcquireSpinLock(&o->lock);
        v.state = o->current != nullptr ? o->current->stateId : EDCA_INVALID;
        v.accessCategory = o->accessCategory;
        v.params = o->params;
        v.hwQueue = o->hwQueue;
        v.panInterface = o->panInterface;
        v.airTimeInFlight = o->airTimeInFlight;
        v.bytesInFlight = o->bytesInFlight;
        v.fragmentsInFlight = o->fragmentsInFlight;
        v.fragmentsPending = o->fragmentsPending;
        v.tidBitmap = o->tidBitmap;
        v.nextTid = o->nextTid;
        v.committedCounter = o->committedCounter;
        NdisReleaseSpinLock(&o->lock);
    }
    mmacSchedUnlock(c);
    std::memcpy(b->buffer, &view, sizeof view);
    prvAnswer(b, sizeof view, 0);
    return STATUS_SUCCESS;
}

// An IBSS peer woke: the four access categories of the station port run.
NTSTATUS mmacSchedHandleAtimAwakeUpdate(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    NTSTATUS r = STATUS_SUCCESS;
    mmacSchedLock(c);
    if (c->enabled && mmacSchedUsesEdca(c)) {
        for (ULONG ac = 0; ac < MMAC_NUM_AC; ++ac) r |= mmacEDCATriggerAc(c, flow, ac, 0);
    } else if (c->enabled) {
        for (ULONG queue = 0; queue < MMAC_AC_OBJECTS; ++queue) r |= mmacAcTriggerScheduling(c, flow, queue);
    }
    mmacSchedUnlock(c);
    return r;
}

// A PAN client polled: the PAN port's objects run, voice first.
NTSTATUS mmacSchedHandlePanPsPoll(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    if (!mmacSchedUsesEdca(c)) return STATUS_SUCCESS;
    static const ULONG kOrder[MMAC_NUM_AC] = {3, 2, 0, 1};  // VO, VI, BE, BK
    NTSTATUS r = STATUS_SUCCESS;
    mmacSchedLock(c);
    for (ULONG ac : kOrder) r |= mmacEDCATriggerAc(c, flow, ac, 1);
    mmacSchedUnlock(c);
    return r;
}

// One queue's per-AC object of MAC types 0 and 1 runs (whether scheduling is
// enabled or not); the other MAC types have none.
NTSTATUS mmacSchedHandleTriggerAcScheduling(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(ULONG))
        return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    if (mmacSchedUsesEdca(c)) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    ULONG queue = 0;
    std::memcpy(&queue, e->payload, sizeof queue);
    mmacSchedLock(c);
    const NTSTATUS r = mmacAcTriggerScheduling(c, flow, queue);
    mmacSchedUnlock(c);
    return r;
}

// A status with its bytes, up to the upper MAC.
NTSTATUS mmacSchedHandleIndicateStatus(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(MSCD_INDICATE_STATUS))
        return STATUS_WLAN_BAD_PARAMETER;
    const auto* p = static_cast<const MSCD_INDICATE_STATUS*>(e->payload);
    // The bytes announced must be in the payload.
    if (p->length > e->length - sizeof *p) return STATUS_WLAN_BAD_PARAMETER;
    auto* data = p->length != 0 ? static_cast<UCHAR*>(e->payload) + sizeof *p : nullptr;
    return mmacAlIndicateStatus(s->fp, p->status, data, p->length);
}

// An ADDBA request is to go out: its record goes up.
NTSTATUS mmacSchedHandleIndicateHTAddbaSend(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    UTIL_FATAL_CHECK(e->payload != nullptr && e->length >= MSCD_ADDBA_SEND_BYTES, STATUS_WLAN_BAD_PARAMETER);
    return mmacAlIndicateStatus(s->fp, MSCD_STATUS_ADDBA_SEND, e->payload, MSCD_ADDBA_SEND_BYTES);
}

// A frame built inside the lower MAC goes to the EDCA object of its TID
// context on the station port.
NTSTATUS mmacSchedHandleRawFrameReady(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(MMAC_FRAG_DESC*))
        return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    MMAC_FRAG_DESC* d = *static_cast<MMAC_FRAG_DESC**>(e->payload);
    if (d == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    EDCA_OBJECT* o = mmacSchedUsesEdca(c) ? mmacEDCAGetByTid(d->tidIndex, 0, c) : nullptr;
    if (o == nullptr) {
        // MAC types 0 and 1 have no EDCA objects; the frame still completes once.
        if (!mmacSchedUsesEdca(c)) logFatalCheckFailed(__func__, __LINE__);
        mmacTxUtilPostDropPacketEvent(flow, d, d->node);
        return STATUS_UNSUCCESSFUL;
    }
    return mmacSchedCommitRawFrame(c, flow, d, o);
}

NTSTATUS mmacSchedCommitRawFrame(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, EDCA_OBJECT* o) {
    // A frame dropped before the object counted it as pending is not counted
    // out by its drop.
    if (!c->enabled) {
        d->edcaObject = nullptr;
        mmacTxUtilPostDropPacketEvent(flow, d, d->node);
        return STATUS_SUCCESS;
    }
    d->edcaObject = o;
    const NTSTATUS r = mmacEDCAAddRawFrame(o, d, flow);
    if (r != STATUS_SUCCESS) {
        LOG_TRACE();
        d->edcaObject = nullptr;
        mmacTxUtilPostDropPacketEvent(flow, d, d->node);
    }
    return r;
}
