// MmacRxService: receive block-ack sessions. Each (station, TID) session
// keeps a reorder window that holds MPDUs arriving out of order and releases
// them in sequence order; ADDBA and DELBA requests of the QoS service set
// sessions up and tear them down, block-ack requests move the window, and a
// periodic timer reports idle sessions.
#include <cstring>

#include "common/mib/miblock.h"
#include "common/mib/mibresmgr.h"
#include "common/mib/mibstatbl.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "adaptationlayer/adlcommon/adloid.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacrx/mmacrx.h"
#include "tesk/teskrun.h"

namespace {

constexpr ULONG kKeyTypeStation = 0;
constexpr ULONG kKeyTypePan = 1;
constexpr ULONG kQosTids = 16;         // the timer looks at the QoS TIDs
constexpr ULONG kReinstalledTids = 17;  // a reset installs the QoS TIDs and TID 16 again
constexpr ULONG kDelbaFlagCounted = 1;

#pragma pack(push, 1)
// A block-ack request: the control header, then its control and starting sequence control.
struct MRX_BAR_FRAME {
    USHORT frameControl;
    USHORT duration;
    UCHAR receiver[6];
    UCHAR transmitter[6];
    USHORT control;
    USHORT startSequence;
};
#pragma pack(pop)
static_assert(sizeof(MRX_BAR_FRAME) == 20);
static_assert(offsetof(MRX_BAR_FRAME, control) == 16);

// x is before y in 16-bit modular order.
bool prvBefore(USHORT x, USHORT y) { return (static_cast<USHORT>(x - y) & 0x8000) != 0; }

USHORT prvEnd(USHORT start, USHORT size) { return static_cast<USHORT>(start + MRX_SEQUENCE_UNIT * size); }

ULONG prvUsed(const MMAC_RX_REORDER_WINDOW* w) { return w->pool->handedOut; }

// The list lost its head while elements are counted, or the counts differ:
// every MPDU still in an element goes back with its buffer and the window
// starts empty.
void prvmRxSwpbDropAll(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* w) {
    for (USHORT i = 0; i < w->size; ++i) {
        MMAC_RX_REORDER_ELEMENT& e = w->elements[i];
        if (e.mpdu != nullptr) mrxDropHeldMpdu(c, flow, e.mpdu);
        e = {0, MRX_NO_ELEMENT, nullptr};
    }
    resourceMgrReset(w->pool, 0);
    w->head = w->tail = MRX_NO_ELEMENT;
    w->count = 0;
}

bool prvConsistent(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* w) {
    if (w->count == prvUsed(w) && (w->head == MRX_NO_ELEMENT) == (w->count == 0)) return true;
    logFatalCheckFailed(__func__, __LINE__);
    prvmRxSwpbDropAll(c, flow, w);
    return false;
}

// The head element leaves the window: forwarded or dropped, its index back to the pool.
void prvReleaseHead(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* w, bool drop) {
    const USHORT i = w->head;
    MMAC_RX_REORDER_ELEMENT& e = w->elements[i];
    MMAC_RX_MPDU_DESC* m = e.mpdu;
    w->head = e.next;
    if (w->head == MRX_NO_ELEMENT) w->tail = MRX_NO_ELEMENT;
    e = {0, MRX_NO_ELEMENT, nullptr};
    --w->count;
    resourceMgrFree(w->pool, i);
    if (drop) mrxDropHeldMpdu(c, flow, m);
    else prvmRxForwardMpdu(c, flow, m);
}

// Releases up to n elements from the head; false when the list is broken.
bool prvmRxSwpbFreeFirstElements(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* w, ULONG n,
                                 bool drop) {
    for (; n > 0 && w->count > 0; --n) {
        if (w->head == MRX_NO_ELEMENT) return prvConsistent(c, flow, w);
        prvReleaseHead(c, flow, w, drop);
    }
    return true;
}

// Forwards the held elements before sequence control s.
void prvReleaseBefore(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* w, USHORT s) {
    while (w->count > 0) {
        if (w->head == MRX_NO_ELEMENT) {
            prvConsistent(c, flow, w);
            return;
        }
        if (!prvBefore(w->elements[w->head].sequenceControl, s)) return;
        prvReleaseHead(c, flow, w, false);
    }
}

// Releases the in-order run at the head, moving the start past each.
void prvmRxSwpbSeqPropagate(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* w) {
    while (w->head != MRX_NO_ELEMENT && w->elements[w->head].sequenceControl == w->start) {
        const MMAC_RX_MPDU_DESC* m = w->elements[w->head].mpdu;
        if (m != nullptr && m->frame != nullptr && (mrxFc(m->frame) & MRX_FC_MORE_FRAGMENTS) == 0)
            w->start = static_cast<USHORT>((w->start / MRX_SEQUENCE_UNIT + 1) * MRX_SEQUENCE_UNIT);
        else
            w->start = static_cast<USHORT>(w->start + 1);  // the next fragment
        w->end = prvEnd(w->start, w->size);
        prvReleaseHead(c, flow, w, false);
    }
}

// A free element index; with none (which the window rules never allow) the
// head is forwarded to make room once.
bool prvmRxSwpbGetNewElement(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* w, USHORT* index) {
    if (resourceMgrAllocate(w->pool, index) == STATUS_SUCCESS) return true;
    logFatalCheckFailed(__func__, __LINE__);
    if (w->head != MRX_NO_ELEMENT) prvReleaseHead(c, flow, w, false);
    if (resourceMgrAllocate(w->pool, index) == STATUS_SUCCESS) return true;
    logFatalCheckFailed(__func__, __LINE__);
    return false;
}

// Walks from the head while the elements are before s: the last of them
// (MRX_NO_ELEMENT when none), how many were passed, and whether the walk
// stopped at an element holding s.
USHORT prvmRxSwpbFindPosition(const MMAC_RX_REORDER_WINDOW* w, USHORT s, bool* equal, ULONG* passed) {
    USHORT last = MRX_NO_ELEMENT;
    *equal = false;
    *passed = 0;
    for (USHORT i = w->head; i != MRX_NO_ELEMENT && *passed <= w->size; i = w->elements[i].next) {
        if (!prvBefore(w->elements[i].sequenceControl, s)) {
            *equal = w->elements[i].sequenceControl == s;
            break;
        }
        last = i;
        ++*passed;
    }
    return last;
}

// ---- Locks and records -----------------------------------------------------------------------
// The lock set of set-up and tear-down: the service lock first, then the station table.
NTSTATUS prvLockSessions(MMAC_RX_CONTEXT* c, MIB_LOCK_SET* set) {
    *set = {};
    set->extraLock = &c->lock;
    set->staTbl = c->header.staTbl;
    return imibAquireTblLock(c->header.mib, set, MIB_ACCESS_WRITE, MRX_SERVICE_NAME);
}

ADD_STA_CMD* prvStationCommand(MMAC_RX_CONTEXT* c, PVOID record) {
    PVOID f = nullptr;
    if (record == nullptr || mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_MAIN, record, &f) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<ADD_STA_CMD*>(f);
}

// A modify command for a block-ack TID, built in flow memory from the
// station's command record, to send once the locks are released. The stored
// record keeps its own mask and TIDs: a later resend of it by another
// service must not add the session again at a stale start.
ADD_STA_CMD* prvBaCommand(CURRENT_FLOW* flow, const ADD_STA_CMD* station, UCHAR mask, UCHAR tid,
                          USHORT startSequence) {
    auto* copy = static_cast<ADD_STA_CMD*>(cfAllocate(flow, sizeof(ADD_STA_CMD)));
    if (copy == nullptr) return nullptr;
    *copy = *station;
    copy->mode = ADD_STA_MODE_MODIFY;
    copy->modifyMask = mask;
    if (mask == MRX_ADD_STA_MODIFY_ADD_BA) {
        copy->baAddTid = tid;
        copy->stationFlagsMask = 0;
        copy->baStartSequence = startSequence;
    } else {
        copy->baRemoveTid = tid;
    }
    return copy;
}

// The station's record modified to add the TID's session from its window start.
ADD_STA_CMD* prvmRxAddBaToSta(CURRENT_FLOW* flow, const ADD_STA_CMD* station, ULONG tid, USHORT start) {
    return prvBaCommand(flow, station, MRX_ADD_STA_MODIFY_ADD_BA, static_cast<UCHAR>(tid), start);
}

NTSTATUS prvSendStation(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, ADD_STA_CMD* command) {
    if (command == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    HOST_CMD cmd{static_cast<UCHAR>(HC_ADD_STA), 0, command, command->stationId, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, nullptr, __func__);
}

ULONG prvRxQosTimer(MMAC_RX_CONTEXT* c) {
    ULONG period = MRX_RX_QOS_TIMER_DEFAULT;
    mibRegTblGet(c->header.regTbl, MMAC_REG_TU_RX_QOS_TIMER, &period);
    return period;
}

// Starts or stops the periodic receive timer; each service keeps its own mark.
void prvmRxSetQosTimer(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, ULONG period, bool start) {
    if (start) {
        if (c->qosTimerArmed || period == 0) return;
        if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_RX_QOS_TIMER, 0, nullptr, 0, period, 1) == STATUS_SUCCESS)
            c->qosTimerArmed = 1;
        else
            LOG_TRACE();
    } else if (c->qosTimerArmed) {
        // A station destroyed outside a flow stops it through the processor.
        if (flow != nullptr) cfCancelDelayedEvent(flow, MMAC_EV_RX_QOS_TIMER);
        else fpCancelDelayedEvent(c->header.fp, MMAC_EV_RX_QOS_TIMER);
        c->qosTimerArmed = 0;
    }
}

// One window fewer; the timer stops with the last.
void prvWindowGone(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c->baWindows > 0) --c->baWindows;
    if (c->baWindows == 0) prvmRxSetQosTimer(c, flow, 0, false);
}

void prvSessionGone(MMAC_RX_CONTEXT* c) {
    if (c->baSessions > 0) --c->baSessions;
}

template <typename T>
const T* prvOidRecord(FP_EVENT* e, ULONG length = sizeof(T)) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    const auto* b = static_cast<const OID_REQUEST_BLOCK*>(e->payload);
    if (b->buffer == nullptr || b->length < length) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = length;
        return nullptr;
    }
    return static_cast<const T*>(b->buffer);
}

// Tears down the session of a DELBA request's peer and TID.
NTSTATUS prvmRxHandleDelba(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_RX_DELBA_INDICATION* d) {
    const ULONG tid = d->parameters >> MRX_DELBA_TID_SHIFT;
    MIB_LOCK_SET set;
    if (prvLockSessions(c, &set) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    UCHAR index = 0;
    MMAC_STA_RX_FIELD* field = nullptr;
    if (mibStaTblGet(c->header.staTbl, d->peer, MIB_STA_PORT_ANY, &record, &index) == STATUS_SUCCESS)
        field = mrxStationField(c, record);
    if (field == nullptr || field->tid[tid].window == nullptr) {
        mrxUnlock(c, &set);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MMAC_RX_TID_RECORD& t = field->tid[tid];
    prvmRxSwpbFlushAndFree(c, flow, t.window, false);
    t.window = nullptr;
    prvWindowGone(c, flow);
    if ((t.blockAckParameters & MRX_BA_POLICY_IMMEDIATE) == 0) {
        mrxUnlock(c, &set);
        return STATUS_SUCCESS;
    }
    ADD_STA_CMD* station = prvStationCommand(c, record);
    ADD_STA_CMD* command =
        station != nullptr ? prvBaCommand(flow, station, MRX_ADD_STA_MODIFY_REMOVE_BA, static_cast<UCHAR>(tid), 0)
                           : nullptr;
    prvSessionGone(c);
    mrxUnlock(c, &set);
    return prvSendStation(c, flow, command);
}

}  // namespace

// ---- Window primitives ------------------------------------------------------------------------
MMAC_RX_REORDER_WINDOW* mRxSwpbConstructAndInit(MMAC_RX_CONTEXT*, CURRENT_FLOW*, USHORT size, USHORT start) {
    if (size == 0 || size > MRX_WINDOW_MAX) return nullptr;
    MMAC_RX_REORDER_WINDOW* w = nullptr;
    OS_MEM_ALLOC(&w, sizeof(MMAC_RX_REORDER_WINDOW), 0, MRX_WINDOW_TAG);
    if (w == nullptr) return nullptr;
    std::memset(w, 0, sizeof *w);
    OS_MEM_ALLOC(&w->elements, sizeof(MMAC_RX_REORDER_ELEMENT) * size, 0, MRX_ELEMENTS_TAG);
    if (w->elements == nullptr || resourceMgrConstructAndInit(size, 0, &w->pool) != STATUS_SUCCESS ||
        w->pool == nullptr) {
        if (w->elements != nullptr) OS_MEM_FREE(w->elements, sizeof(MMAC_RX_REORDER_ELEMENT) * size, 0);
        OS_MEM_FREE(w, sizeof(MMAC_RX_REORDER_WINDOW), 0);
        return nullptr;
    }
    for (USHORT i = 0; i < size; ++i) w->elements[i] = {0, MRX_NO_ELEMENT, nullptr};
    w->size = size;
    w->start = start;
    w->end = prvEnd(start, size);
    w->head = w->tail = MRX_NO_ELEMENT;
    return w;
}

void mRxSwpbFree(MMAC_RX_REORDER_WINDOW* w) {
    if (w == nullptr) return;
    resourceMgrDestruct(w->pool);
    OS_MEM_FREE(w->elements, sizeof(MMAC_RX_REORDER_ELEMENT) * w->size, 0);
    OS_MEM_FREE(w, sizeof(MMAC_RX_REORDER_WINDOW), 0);
}

void prvmRxSwpbFlushAndFree(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* w, bool drop) {
    if (w == nullptr) return;
    prvmRxSwpbFreeFirstElements(c, flow, w, w->count, drop);
    prvConsistent(c, flow, w);
    mRxSwpbFree(w);
}

void mRxSwpbInsert(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* w, MMAC_RX_MPDU_DESC* m) {
    const USHORT b = static_cast<USHORT>(m->sequenceControl);
    if (prvBefore(b, w->start)) {  // old, or a repeat of one released
        prvmRxDropMpdu(flow, m);
        return;
    }
    bool moved = false;
    if (!prvBefore(b, w->end)) {
        // b becomes the window's last position; what falls before the new
        // start goes on, holes and all.
        const USHORT beyond = static_cast<USHORT>(b - w->end);
        if (beyond % MRX_SEQUENCE_UNIT != 0) logFatalCheckFailed(__func__, __LINE__);
        w->start = static_cast<USHORT>(w->start + beyond + MRX_SEQUENCE_UNIT);
        w->end = prvEnd(w->start, w->size);
        prvReleaseBefore(c, flow, w, w->start);
        moved = true;
    }
    USHORT i = MRX_NO_ELEMENT;
    if (!prvmRxSwpbGetNewElement(c, flow, w, &i)) {
        prvmRxDropMpdu(flow, m);
        return;
    }
    MMAC_RX_REORDER_ELEMENT& e = w->elements[i];
    e = {b, MRX_NO_ELEMENT, m};
    if (w->head == MRX_NO_ELEMENT) {
        if (w->count != 0) {  // a broken list: start again from this MPDU
            e = {0, MRX_NO_ELEMENT, nullptr};
            resourceMgrFree(w->pool, i);
            prvConsistent(c, flow, w);
            if (resourceMgrAllocate(w->pool, &i) != STATUS_SUCCESS) {
                prvmRxDropMpdu(flow, m);
                return;
            }
            w->elements[i] = {b, MRX_NO_ELEMENT, m};
        }
        w->head = w->tail = i;
        w->count = 1;
        prvmRxSwpbSeqPropagate(c, flow, w);
        prvConsistent(c, flow, w);
        return;
    }
    if (prvBefore(w->elements[w->tail].sequenceControl, b)) {
        w->elements[w->tail].next = i;
        w->tail = i;
        ++w->count;
    } else {
        bool equal = false;
        ULONG passed = 0;
        const USHORT last = prvmRxSwpbFindPosition(w, b, &equal, &passed);
        if (equal) {  // a duplicate of a held MPDU
            e = {0, MRX_NO_ELEMENT, nullptr};
            resourceMgrFree(w->pool, i);
            prvmRxDropMpdu(flow, m);
            prvConsistent(c, flow, w);
            return;
        }
        if (last == MRX_NO_ELEMENT) {
            e.next = w->head;
            w->head = i;
            ++w->count;
            prvmRxSwpbSeqPropagate(c, flow, w);
        } else {
            e.next = w->elements[last].next;
            w->elements[last].next = i;
            if (e.next == MRX_NO_ELEMENT) w->tail = i;
            ++w->count;
        }
    }
    if (moved) prvmRxSwpbSeqPropagate(c, flow, w);
    prvConsistent(c, flow, w);
}

void mRxSlideWindow(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* w, USHORT s) {
    if (prvBefore(s, w->start)) return;
    prvReleaseBefore(c, flow, w, s);
    w->start = s;
    w->end = prvEnd(s, w->size);
    if (w->count > 0) prvmRxSwpbSeqPropagate(c, flow, w);
    prvConsistent(c, flow, w);
}

// ---- Block-ack request -----------------------------------------------------------------------
void prvmRxHandleCtrlFrameBlockAckReq(MMAC_RX_MPDU_DESC* m, CURRENT_FLOW* flow, MMAC_RX_CONTEXT* c) {
    if (m->frameLength < sizeof(MRX_BAR_FRAME)) {
        LOG_TRACE();
        return;
    }
    MRX_BAR_FRAME bar;
    std::memcpy(&bar, m->frame, sizeof bar);
    const ULONG tid = bar.control >> MRX_DELBA_TID_SHIFT;
    MIB_LOCK_SET set;
    if (mrxLock(c, &set, TRUE, FALSE) != STATUS_SUCCESS) return;
    PVOID record = nullptr;
    UCHAR index = 0;
    MMAC_STA_RX_FIELD* field = nullptr;
    if (mibStaTblGet(c->header.staTbl, bar.transmitter, m->panPort ? kKeyTypePan : kKeyTypeStation, &record,
                     &index) == STATUS_SUCCESS)
        field = mrxStationField(c, record);
    if (field != nullptr) {
        MMAC_RX_TID_RECORD& t = field->tid[tid];
        if (t.window == nullptr) {
            LOG_TRACE();
            mrxCreateDelbaIndication(flow, bar.transmitter, tid, MRX_DELBA_REASON_NO_SESSION, 0);
        } else {
            t.remainingTicks = t.timeoutTicks;
            if (t.blockAckParameters & MRX_BA_POLICY_IMMEDIATE)
                mRxSlideWindow(c, flow, t.window, static_cast<USHORT>(bar.startSequence & 0xFFF0));
            else
                logFatalCheckFailed(__func__, __LINE__);
        }
    }
    mrxUnlock(c, &set);
}

// ---- Set-up and tear-down --------------------------------------------------------------------
NTSTATUS mrxHandleAddbaReq(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    const MRX_ADDBA_REQUEST* r = prvOidRecord<MRX_ADDBA_REQUEST>(event);
    if (r == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    MMAC_RX_CONTEXT* c = mrxContext(service);
    const MRX_ADDBA_REQUEST q = *r;
    const ULONG period = prvRxQosTimer(c);
    if ((q.parameters & MRX_BA_POLICY_IMMEDIATE) == 0) {  // delayed block ack is not taken
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The window holds at most as many MPDUs as it has elements: a size of
    // 0 or beyond the largest window is refused.
    const USHORT size = static_cast<USHORT>(q.parameters >> MRX_BA_BUFFER_SHIFT);
    if (size == 0 || size > MRX_WINDOW_MAX) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG tid = (q.parameters >> MRX_BA_TID_SHIFT) & MRX_BA_TID_MASK;
    MIB_LOCK_SET set;
    if (prvLockSessions(c, &set) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    UCHAR index = 0;
    MMAC_STA_RX_FIELD* field = nullptr;
    if (mibStaTblGet(c->header.staTbl, q.peer, MIB_STA_PORT_ANY, &record, &index) == STATUS_SUCCESS)
        field = mrxStationField(c, record);
    ADD_STA_CMD* station = prvStationCommand(c, record);
    if (field == nullptr || station == nullptr) {
        mrxUnlock(c, &set);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    field->service = c;
    MMAC_RX_TID_RECORD& t = field->tid[tid];
    if (t.window != nullptr || c->baSessions >= mrxOrd(c, MIB_ORD_MAX_RX_BA_SESSIONS)) {
        mrxUnlock(c, &set);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG macType = 0;
    mhiffGetMacType(c->header.mib, &macType);
    const USHORT firmwareStart = macType == 0 ? q.startSequence : static_cast<USHORT>(q.startSequence >> 4);
    t.window = mRxSwpbConstructAndInit(c, flow, size, static_cast<USHORT>(q.startSequence & 0xFFF0));
    if (t.window == nullptr) {
        mrxUnlock(c, &set);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ADD_STA_CMD* command = prvBaCommand(flow, station, MRX_ADD_STA_MODIFY_ADD_BA, static_cast<UCHAR>(tid), firmwareStart);
    t.blockAckParameters = q.parameters;
    t.timeoutTicks = period != 0 ? mrxDivRoundUp(q.timeout, period) : 0;
    t.remainingTicks = t.timeoutTicks + 1;
    t.timeoutEnabled = period != 0 && q.timeout != 0;
    if (++c->baWindows == 1) prvmRxSetQosTimer(c, flow, period, true);
    ++c->baSessions;
    mrxUnlock(c, &set);
    if (prvSendStation(c, flow, command) == STATUS_SUCCESS) return STATUS_SUCCESS;
    // The firmware was not told: the session goes again.
    if (prvLockSessions(c, &set) == STATUS_SUCCESS) {
        if (mibStaTblGet(c->header.staTbl, q.peer, MIB_STA_PORT_ANY, &record, &index) == STATUS_SUCCESS &&
            (field = mrxStationField(c, record)) != nullptr && field->tid[tid].window != nullptr) {
            prvmRxSwpbFlushAndFree(c, flow, field->tid[tid].window, false);
            field->tid[tid].window = nullptr;
            prvWindowGone(c, flow);
            prvSessionGone(c);
        }
        mrxUnlock(c, &set);
    }
    LOG_TRACE();
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS mrxHandleDelbaOid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    const auto* d = prvOidRecord<MMAC_RX_DELBA_INDICATION>(event, MRX_DELBA_REQUEST_LENGTH);
    if (d == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    MMAC_RX_DELBA_INDICATION record{};
    std::memcpy(&record, d, MRX_DELBA_REQUEST_LENGTH);
    return prvmRxHandleDelba(mrxContext(service), flow, &record);
}

void prvmRxFreeStationBaWindows(MMAC_STA_RX_FIELD* field, CURRENT_FLOW* flow) {
    MMAC_RX_CONTEXT* c = field->service;
    for (MMAC_RX_TID_RECORD& t : field->tid) {
        if (t.window == nullptr) continue;
        prvmRxSwpbFlushAndFree(c, flow, t.window, true);
        t.window = nullptr;
        prvWindowGone(c, flow);
        prvSessionGone(c);
    }
}

// ---- Inactivity timer ------------------------------------------------------------------------
NTSTATUS mrxHandleRxQosTimer(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    MMAC_RX_CONTEXT* c = mrxContext(service);
    MIB_LOCK_SET set;
    if (mrxLock(c, &set, TRUE, FALSE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibStaTblGetAllRecords(c->header.staTbl, kKeyTypeStation, &it, MRX_ITERATOR_TAG) != STATUS_SUCCESS ||
        it == nullptr) {
        mrxUnlock(c, &set);
        return STATUS_SUCCESS;  // no station records
    }
    NTSTATUS s = STATUS_SUCCESS;
    PVOID record = nullptr;
    for (NTSTATUS more = mibRecordIteratorMoveFirst(it, &record); more == STATUS_SUCCESS && record != nullptr;
         more = mibRecordIteratorMoveNext(it, &record)) {
        MMAC_STA_RX_FIELD* field = mrxStationField(c, record);
        if (field == nullptr) continue;
        UCHAR address[6];
        bool addressKnown = false;
        for (ULONG tid = 0; tid < kQosTids; ++tid) {
            MMAC_RX_TID_RECORD& t = field->tid[tid];
            if (t.window == nullptr) continue;
            if (t.remainingTicks > 0) --t.remainingTicks;
            if (!t.timeoutEnabled || t.remainingTicks >= 1) continue;
            if (!addressKnown) {
                if (mibStaTblGetRecKeys(c->header.staTbl, record, address) != STATUS_SUCCESS) {
                    s = STATUS_UNSUCCESSFUL;
                    break;
                }
                addressKnown = true;
            }
            mrxCreateDelbaIndication(flow, address, tid, MRX_DELBA_REASON_TIMEOUT, kDelbaFlagCounted);
        }
        if (s != STATUS_SUCCESS) break;
    }
    mibRecordIteratorFree(it);
    mrxUnlock(c, &set);
    return s;
}

// ---- Reset -------------------------------------------------------------------------------------
NTSTATUS mRxBaResetComplete(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow) {
    // The commands are built under the locks and sent after them.
    constexpr ULONG kMaxCommands = 32;
    ADD_STA_CMD* commands[kMaxCommands];
    ULONG n = 0;
    MIB_LOCK_SET set;
    if (prvLockSessions(c, &set) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibStaTblGetAllRecords(c->header.staTbl, kKeyTypeStation, &it, MRX_ITERATOR_TAG) != STATUS_SUCCESS ||
        it == nullptr) {
        mrxUnlock(c, &set);
        return STATUS_UNSUCCESSFUL;
    }
    PVOID record = nullptr;
    for (NTSTATUS more = mibRecordIteratorMoveFirst(it, &record); more == STATUS_SUCCESS && record != nullptr;
         more = mibRecordIteratorMoveNext(it, &record)) {
        MMAC_STA_RX_FIELD* field = mrxStationField(c, record);
        ADD_STA_CMD* station = prvStationCommand(c, record);
        if (field == nullptr || station == nullptr) continue;
        for (ULONG tid = 0; tid < kReinstalledTids; ++tid) {
            const MMAC_RX_REORDER_WINDOW* w = field->tid[tid].window;
            if (w == nullptr) continue;
            ADD_STA_CMD* command = prvmRxAddBaToSta(flow, station, tid, static_cast<USHORT>(w->start >> 4));
            if (command != nullptr && n < kMaxCommands) commands[n++] = command;
            else LOG_TRACE();
        }
    }
    mibRecordIteratorFree(it);
    mrxUnlock(c, &set);
    for (ULONG i = 0; i < n; ++i)
        if (prvSendStation(c, flow, commands[i]) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}
