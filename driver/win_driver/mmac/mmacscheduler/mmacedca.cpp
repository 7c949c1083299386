// The EDCA objects (MAC types 2-6): one per hardware transmit queue, each a
// four-state machine that fetches packets from its TID contexts when its queue
// has room, commits the finished fragments to the NIC layer and counts what is
// in flight.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacpanclient.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"
#include "tesk/teskrun.h"

namespace {

const char* const kNames[EDCA_STATE_COUNT + 1] = {"EDCA_IDLE_STATE", "EDCA_SCHED_STATE", "EDCA_FLUSH_STATE",
                                                  "EDCA_RESET_STATE", "EDCA_INVALID_STATE"};

// The nine objects: access category, hardware queue, TID bitmap.
struct EDCA_ROW {
    ULONG ac, queue, bitmap;
};
const EDCA_ROW kObjects[MSCD_EDCA_OBJECTS] = {
    {0, 1, 0x9},  {1, 0, 0x6},  {2, 2, 0x30}, {3, 3, 0x100C0},  {0, 5, 0x9},
    {1, 4, 0x6},  {2, 6, 0x30}, {3, 7, 0x100C0}, {0, 8, 0x20000},
};
// Object of a TID-context index on the station interface (PAN: + 4, index 17 on 8).
const UCHAR kByTid[TID_CONTEXT_COUNT] = {0, 1, 1, 0, 2, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0};

ULONG prvOrd(MMAC_SCHEDULER_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    mibOrdTblGet(c->header.ordTbl, ordinal, &v);
    return v;
}

// A drop inside an object's slot cannot run at once (the object's lock is
// held): without flow memory for it the descriptor waits as an orphan.
void prvDropFrame(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    if (mmacTxUtilPostDropPacketEvent(flow, d, d->node) != STATUS_SUCCESS) mmacSchedKeepOrphan(c, d);
}

// Free slots of the object's ring.
ULONG prvFreeSlots(EDCA_OBJECT* o) {
    UCHAR status[2] = {};
    TESK_CONTEXT* tesk = fpGetTesk(o->owner->header.fp);
    if (tesk == nullptr || teskQueueStatus(tesk, o->hwQueue, status) != STATUS_SUCCESS) return 0;
    return status[0];
}

// Room for a fetch: under the in-flight limit, and free slots in the ring
// beyond the fragments already on their way to it.
bool edcaHasRoom(EDCA_OBJECT* o) {
    if (o->fragmentsInFlight >= MSCD_QUEUE_SLOTS - o->reserve) return false;
    return prvFreeSlots(o) > o->fragmentsPending;
}

void prvCountOut(EDCA_OBJECT* o, ULONG airTime, ULONG bytes) {
    if (o->fragmentsInFlight == 0) {
        UTIL_ASSERT(false);
        return;
    }
    o->airTimeInFlight = o->airTimeInFlight >= airTime ? o->airTimeInFlight - airTime : 0;
    o->bytesInFlight = o->bytesInFlight >= bytes ? o->bytesInFlight - bytes : 0;
    --o->fragmentsInFlight;
}

NTSTATUS prvSendFlush(EDCA_OBJECT* o, CURRENT_FLOW* flow) {
    if (o->fragmentsInFlight == 0 || prvOrd(o->owner, MIB_ORD_RADIO_OFF) != 0) return STATUS_SUCCESS;
    const HC_TX_FLUSH_CMD cmd{static_cast<USHORT>(1u << o->hwQueue), MSCD_FLUSH_KIND};
    HOST_CMD h{HC_TX_FLUSH, sizeof cmd, &cmd, 0, flow};
    const NTSTATUS s = mmacAlSendCommandEx(o->owner->header.fp, &h, nullptr, nullptr, nullptr, __func__);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

void prvEndIteration(EDCA_OBJECT* o) {
    if (o->iterator != nullptr) mibRecordIteratorFree(o->iterator);
    o->iterator = nullptr;
    o->currentRecord = nullptr;
    o->nextTid = 0;
}

// The descriptor of the next packet, taken before the packet leaves its TID
// queue: without one the packet stays queued for the next pass (a drop would
// need flow memory too, and without it the packet would be lost).
MMAC_FRAG_DESC* prvAllocDescriptor() {
    MMAC_FRAG_DESC* d = nullptr;
    OS_MEM_ALLOC(&d, sizeof(MMAC_FRAG_DESC), 1, MTX_FRAG_DESC_LOOKASIDE_TAG);
    if (d == nullptr) LOG_TRACE();
    return d;
}

// Takes the next packet of a TID queue with the descriptor at hand (freed
// when the queue gives none).
HTX_NODE* prvExtract(TID_CONTEXT* t, CURRENT_FLOW* flow, SCHED_EXTRACT_PARAMS* params, MMAC_FRAG_DESC* d) {
    HTX_NODE* node = nullptr;
    if (mmacTidContextPacketExtractToACQ(t, flow, params, &node) != STATUS_SUCCESS || node == nullptr) {
        OS_MEM_FREE(d, sizeof(MMAC_FRAG_DESC), 1);
        return nullptr;
    }
    return node;
}

// Releases a packet into the transmit chain with its descriptor.
NTSTATUS edcaReleaseFragmentForProcessing(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, HTX_NODE* node,
                                          MMAC_FRAG_DESC* d, EDCA_OBJECT* o, ULONG tid, ULONG flags = 0) {
    ++o->fragmentsPending;
    std::memset(d, 0, sizeof *d);
    d->edcaObject = o;
    d->fromLookaside = 1;
    d->node = node;
    d->packetFlags |= flags;
    mhiffGetCmdLen(c->header.mib, HC_TX, MHIFF_ROW_COMMAND, &d->hcTxLength);
    if (mTxUtilHandleTtl(node, flow, d) != STATUS_SUCCESS) {
        prvDropFrame(c, flow, d);
        return STATUS_SUCCESS;
    }
    d->accessCategory = o->accessCategory;
    d->hwQueue = o->hwQueue;
    d->tidIndex = tid;
    d->interfaceId = o->panInterface ? 1 : 0;
    auto* p = static_cast<MTX_TX_PACKET*>(cfAllocate(flow, sizeof(MTX_TX_PACKET)));
    if (p == nullptr || (*p = MTX_TX_PACKET{d, tid, 0},
                         cfCreateAndPostEvent(flow, MMAC_EV_TX_PACKET, 0, p, sizeof *p)) != STATUS_SUCCESS) {
        prvDropFrame(c, flow, d);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Whether the station's entry allows A-MSDUs towards it.
bool prvAmsduAllowed(MMAC_SCHEDULER_CONTEXT* c, PVOID record) {
    PVOID main = nullptr;
    return mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_MAIN, record, &main) == STATUS_SUCCESS && main != nullptr &&
           mmacPanClientWords(main)->amsduAllowed != 0;
}

ULONG prvPsPollPending(MMAC_SCHEDULER_CONTEXT* c) { return prvOrd(c, MIB_ORD_PS_POLL_PENDING); }

// The PAN clients whose PS-Poll the firmware answered get one frame each
// from the object's TID contexts (management first, then the highest TID),
// with More-Data when more waits; the caller holds the station-table lock set.
void prvFetchPacketsForPSPolledSta(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, EDCA_OBJECT* o,
                                   SCHED_EXTRACT_PARAMS* params) {
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibStaTblGetAllRecords(c->header.staTbl, MIB_STA_PORT_PAN, &it, MSCD_ITERATOR_TAG) != STATUS_SUCCESS ||
        it == nullptr)
        return;
    PVOID record = nullptr;
    for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS && prvPsPollPending(c) != 0;
         s = mibRecordIteratorMoveNext(it, &record)) {
        PVOID m = nullptr, f = nullptr;
        if (mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_MAIN, record, &m) != STATUS_SUCCESS ||
            mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_TX, record, &f) != STATUS_SUCCESS || m == nullptr ||
            f == nullptr)
            continue;
        MMAC_PAN_CLIENT_WORDS* pan = mmacPanClientWords(m);
        auto* field = static_cast<MMAC_STA_TX_FIELD*>(f);
        if (!pan->psPollAnswered || pan->drainInProgress) continue;
        const ULONG total = mTxUtilGetTotalPacketCount(field);
        if (total == 0) continue;
        for (ULONG tid = TID_CONTEXT_MGMT + 1; tid-- > 0;) {
            if ((o->tidBitmap & (1u << tid)) == 0) continue;
            TID_CONTEXT* t = &field->tid[tid];
            if (mmacTidContextGetQueuedPacketCount(t) == 0) continue;
            MMAC_FRAG_DESC* d = prvAllocDescriptor();
            if (d == nullptr) break;
            HTX_NODE* node = prvExtract(t, flow, params, d);
            if (node == nullptr) break;
            HTX_TX_RECORD* r = node->record;
            if (total > 1 && r != nullptr) r->header[1] |= static_cast<UCHAR>(MTX_FC_MORE_DATA >> 8);
            if (edcaReleaseFragmentForProcessing(c, flow, node, d, o, tid, MTX_PKT_PS_POLL_ANSWER) == STATUS_SUCCESS) {
                pan->psPollAnswered = 0;
                ULONG left = 0;
                mibOrdTblInterlockedDecrementIfNonZero(c->header.ordTbl, MIB_ORD_PS_POLL_PENDING, &left);
            }
            break;
        }
    }
    mibRecordIteratorFree(it);
}

// The pass's time stamp: the system time, the clock of the packets' time stamps.
ULONGLONG prvSystemTime() {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// Takes at most count + 1 packets from each TID context of each served station.
void edcaFetchPacketsFromTID(EDCA_OBJECT* o, CURRENT_FLOW* flow, ULONG count) {
    // A packet is released into a flow's chain: run at once without a flow
    // (a completion that found none), the fetch waits for the next trigger.
    if (flow == nullptr) return;
    MMAC_SCHEDULER_CONTEXT* c = o->owner;
    MIB_LOCK_SET set{};
    set.staTbl = c->header.staTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    SCHED_EXTRACT_PARAMS params{c->packetPool, c->poolOwner, 0, 0, 0};
    if (o->panInterface && o->index != MSCD_EDCA_PAN_GROUP && prvPsPollPending(c) != 0) {
        c->passTime = prvSystemTime();
        prvFetchPacketsForPSPolledSta(c, flow, o, &params);
    }
    MIB_RECORD_ITERATOR* it = nullptr;
    const ULONG port = o->panInterface ? MIB_STA_PORT_PAN : MIB_STA_PORT_DEFAULT;
    if (mibStaTblGetAllRecords(c->header.staTbl, port, &it, MSCD_ITERATOR_TAG) != STATUS_SUCCESS || it == nullptr) {
        imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
        return;
    }
    const ULONG psState = prvOrd(c, MIB_ORD_IBSS_PS_STATE);
    const ULONG panPs = prvOrd(c, MIB_ORD_PAN_PS_STA_MASK);
    UCHAR broadcast = 0;
    utilGetBCastByInterface(port, c->header.ordTbl, &broadcast);
    c->passTime = prvSystemTime();
    PVOID record = nullptr;
    for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS;
         s = mibRecordIteratorMoveNext(it, &record)) {
        PVOID f = nullptr;
        if (mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_TX, record, &f) != STATUS_SUCCESS || f == nullptr) continue;
        auto* field = static_cast<MMAC_STA_TX_FIELD*>(f);
        const ULONG index = field->tid[0].stationIndex;
        const bool bit = index < 32 && (psState & (1u << index)) != 0;
        const bool panServed = !o->panInterface || (index < 32 && (panPs & (1u << index)) != 0) || index == 14;
        if (!panServed || !(bit || psState == 0xFFFFFFFF || index == broadcast)) continue;
        const bool amsdu = c->amsduEnabled != 0 && (bit || psState == 0xFFFFFFFF) && index != broadcast &&
                           prvAmsduAllowed(c, record);
        // The object's TIDs in ascending order, one bit of its bitmap at a time.
        for (ULONG bits = o->tidBitmap & ((1u << TID_CONTEXT_COUNT) - 1); bits != 0; bits &= bits - 1) {
            const ULONG tid = static_cast<ULONG>(__builtin_ctz(bits));
            TID_CONTEXT* t = &field->tid[tid];
            params.amsduEnabled = amsdu && tid < TID_CONTEXT_MGMT ? 1 : 0;
            for (ULONG taken = 0; taken <= count && mmacTidContextGetQueuedPacketCount(t) != 0; ++taken) {
                MMAC_FRAG_DESC* d = prvAllocDescriptor();
                HTX_NODE* node = d != nullptr ? prvExtract(t, flow, &params, d) : nullptr;
                if (node == nullptr) break;
                if (edcaReleaseFragmentForProcessing(c, flow, node, d, o, tid) != STATUS_SUCCESS) LOG_TRACE();
            }
        }
    }
    mibRecordIteratorFree(it);
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
}

// The sent RXON and the frame's MAC header decide whether the command goes.
NTSTATUS prvCheck(MMAC_SCHEDULER_CONTEXT* c, MMAC_FRAG_DESC* d) {
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    PVOID sent = nullptr;
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    if (mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_RXON_SENT, &sent) == STATUS_SUCCESS && sent != nullptr &&
        mibRecordGetLength(sent) >= sizeof(RXON_CMD)) {
        MHIFF_TX_CHECK_ARG arg{static_cast<const UCHAR*>(sent), d->inlineBuffer + d->hcTxLength};
        ULONG send = 1;
        s = mhiffCheckCommand(c->header.mib, HC_TX, d->inlineBuffer, &arg, MHIFF_ROW_COMMAND, &send);
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The fragment's lifetime, station and wire command, and whether it may go.
NTSTATUS edcaFinalFragmentProccess(MMAC_SCHEDULER_CONTEXT* c, MMAC_FRAG_DESC* d) {
    const LONGLONG left = mTxUtilFinalProcessTtl(d, c->passTime);
    d->txRecord.lifetime = left < 0 ? 0 : static_cast<ULONG>(left);
    d->stationId = d->txRecord.stationId;
    // The padded QoS header is announced to the firmware, which refuses QoS data without it.
    if (d->packetFlags & MTX_PKT_HEADER_PADDED) d->txRecord.txFlags |= TX_FLAG_HEADER_PADDED;
    if (mhiffTranslateCmd(c->header.mib, HC_TX, MHIFF_ROW_COMMAND, &d->txRecord, d->inlineBuffer) != STATUS_SUCCESS ||
        prvCheck(c, d) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS edcaCommitFragment(EDCA_OBJECT* o, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    MMAC_SCHEDULER_CONTEXT* c = o->owner;
    const ULONG cmd = static_cast<USHORT>(d->payloadLength) + d->securityExtensionLength + d->bufferLength -
                      d->hcTxLength - d->headerPad + 4u * d->securityDwords;
    ULONG committed = cmd + 8;
    const ULONG cipher = d->txRecord.securityControl & 7;
    if (cipher == 1 || cipher == 2 || cipher == 5) committed += 8;
    else if (cipher == 3) committed += 4;
    d->committedLength = static_cast<USHORT>(committed);
    mmacTxUtilCalcFragDurationAndNominalLength(d, c->preamble);
    if (d->node == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (edcaFinalFragmentProccess(c, d) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (d->node->record != nullptr) d->node->record->commitTime = static_cast<ULONGLONG>(KeQueryInterruptTime());
    d->flow = flow;
    d->endOfBurst = 1;
    const NTSTATUS s = teskSendFragment(fpGetTesk(c->header.fp), o->hwQueue, reinterpret_cast<TX_FRAME_DESC*>(d), c,
                                        mmacSchedEDCASendCompleteCb);
    if (s != STATUS_SUCCESS) return s;
    o->airTimeInFlight += d->fragAirTime;
    o->bytesInFlight += d->onAirLength;
    ++o->fragmentsInFlight;
    if ((d->schedulerFlag & 1) == 0) o->committedCounter = static_cast<USHORT>(o->committedCounter + 16);
    if (d->node->record != nullptr) d->node->record->baRetry[0] = d->node->record->baRetry[1] = 0;
    return STATUS_SUCCESS;
}

// The link of a waiting descriptor, in its scheduler words.
MMAC_FRAG_DESC*& prvWaitNext(MMAC_FRAG_DESC* d) {
    static_assert(sizeof(MMAC_FRAG_DESC*) <= sizeof d->schedulerArea);
    return *reinterpret_cast<MMAC_FRAG_DESC**>(d->schedulerArea);
}

void prvWait(EDCA_OBJECT* o, MMAC_FRAG_DESC* d) {
    prvWaitNext(d) = nullptr;
    if (o->waitTail != nullptr)
        prvWaitNext(o->waitTail) = d;
    else
        o->waitHead = d;
    o->waitTail = d;
}

MMAC_FRAG_DESC* prvUnwait(EDCA_OBJECT* o) {
    MMAC_FRAG_DESC* d = o->waitHead;
    if (d == nullptr) return nullptr;
    o->waitHead = prvWaitNext(d);
    if (o->waitHead == nullptr) o->waitTail = nullptr;
    prvWaitNext(d) = nullptr;
    return d;
}

// Commits one fragment: no longer pending either way; a dropped one is not
// counted out again by its drop, so the object cannot stay in SCHED with
// nothing left to commit.
void prvCommitOrDrop(EDCA_OBJECT* o, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    if (o->fragmentsPending != 0) --o->fragmentsPending;
    if (edcaCommitFragment(o, flow, d) != STATUS_SUCCESS) {
        LOG_TRACE();
        d->edcaObject = nullptr;
        prvDropFrame(o->owner, flow, d);
    }
}

// Commits what waits while the ring has free slots.
void prvCommitWaiting(EDCA_OBJECT* o, CURRENT_FLOW* flow) {
    while (o->waitHead != nullptr && prvFreeSlots(o) != 0) prvCommitOrDrop(o, flow, prvUnwait(o));
}

void prvDropWaiting(EDCA_OBJECT* o, CURRENT_FLOW* flow) {
    while (MMAC_FRAG_DESC* d = prvUnwait(o)) prvDropFrame(o->owner, flow, d);
}

// ---- The state table ----------------------------------------------------------------------
NTSTATUS prvUnexpected(EDCA_STATE_OBJECT* s, CURRENT_FLOW*, ULONG* next) {
    LOG_TRACE();
    *next = s->stateId;
    return STATUS_SUCCESS;
}
NTSTATUS prvStay(EDCA_STATE_OBJECT* s, CURRENT_FLOW*, ULONG* next) {
    *next = s->stateId;
    return STATUS_SUCCESS;
}
NTSTATUS prvToReset(EDCA_STATE_OBJECT* s, CURRENT_FLOW* flow, ULONG* next) {
    prvEndIteration(s->owner);
    prvDropWaiting(s->owner, flow);
    *next = EDCA_RESET;
    return STATUS_SUCCESS;
}
NTSTATUS prvToIdle(EDCA_STATE_OBJECT*, CURRENT_FLOW*, ULONG* next) {
    *next = EDCA_IDLE;
    return STATUS_SUCCESS;
}
NTSTATUS prvIdleTrigger(EDCA_STATE_OBJECT* s, CURRENT_FLOW* flow, ULONG* next) {
    EDCA_OBJECT* o = s->owner;
    if (edcaHasRoom(o)) edcaFetchPacketsFromTID(o, flow, 1);
    *next = o->fragmentsPending != 0 ? EDCA_SCHED : EDCA_IDLE;
    return STATUS_SUCCESS;
}
NTSTATUS prvIdleFlush(EDCA_STATE_OBJECT* s, CURRENT_FLOW* flow, ULONG* next) {
    prvEndIteration(s->owner);
    *next = EDCA_IDLE;
    return prvSendFlush(s->owner, flow);
}
// With nothing in flight no completion would ever end the FLUSH state: IDLE.
NTSTATUS prvSchedFlush(EDCA_STATE_OBJECT* s, CURRENT_FLOW* flow, ULONG* next) {
    prvEndIteration(s->owner);
    prvDropWaiting(s->owner, flow);
    *next = s->owner->fragmentsInFlight != 0 ? EDCA_FLUSH : EDCA_IDLE;
    return prvSendFlush(s->owner, flow);
}
NTSTATUS prvCountOutStay(EDCA_STATE_OBJECT* s, CURRENT_FLOW*, ULONG airTime, ULONG bytes, ULONG* next) {
    prvCountOut(s->owner, airTime, bytes);
    *next = s->stateId;
    return STATUS_SUCCESS;
}
// A completion frees a slot for what waits.
NTSTATUS prvSchedTxComplete(EDCA_STATE_OBJECT* s, CURRENT_FLOW* flow, ULONG airTime, ULONG bytes, ULONG* next) {
    EDCA_OBJECT* o = s->owner;
    prvCountOut(o, airTime, bytes);
    prvCommitWaiting(o, flow);
    *next = o->fragmentsPending != 0 ? EDCA_SCHED : EDCA_IDLE;
    return STATUS_SUCCESS;
}
NTSTATUS prvFlushTxComplete(EDCA_STATE_OBJECT* s, CURRENT_FLOW*, ULONG airTime, ULONG bytes, ULONG* next) {
    prvCountOut(s->owner, airTime, bytes);
    *next = s->owner->fragmentsInFlight != 0 ? EDCA_FLUSH : EDCA_IDLE;
    return STATUS_SUCCESS;
}
NTSTATUS prvDropReady(EDCA_STATE_OBJECT* s, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, ULONG* next) {
    prvDropFrame(s->owner->owner, flow, d);
    *next = s->stateId;
    return STATUS_SUCCESS;
}
NTSTATUS prvIdleReady(EDCA_STATE_OBJECT* s, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, ULONG* next) {
    LOG_TRACE();
    return prvDropReady(s, flow, d, next);
}
// A fragment waits while the ring has no free slot (or others wait before it).
NTSTATUS prvSchedReady(EDCA_STATE_OBJECT* s, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, ULONG* next) {
    EDCA_OBJECT* o = s->owner;
    if (o->waitHead != nullptr || prvFreeSlots(o) == 0)
        prvWait(o, d);
    else
        prvCommitOrDrop(o, flow, d);
    *next = o->fragmentsPending != 0 ? EDCA_SCHED : EDCA_IDLE;
    return STATUS_SUCCESS;
}

void prvInitState(EDCA_OBJECT* o, ULONG id) {
    EDCA_STATE_OBJECT* s = &o->states[id];
    std::memset(s, 0, sizeof *s);
    s->stateId = id;
    std::strncpy(s->name, kNames[id], EDCA_STATE_NAME_LEN - 1);
    s->owner = o;
    switch (id) {
        case EDCA_IDLE:
            *s = EDCA_STATE_OBJECT{id, {}, o, prvIdleTrigger, prvIdleFlush, prvToReset, prvStay, prvCountOutStay,
                                   prvIdleReady};
            break;
        case EDCA_SCHED:
            *s = EDCA_STATE_OBJECT{id, {}, o, prvStay, prvSchedFlush, prvToReset, prvUnexpected, prvSchedTxComplete,
                                   prvSchedReady};
            break;
        case EDCA_FLUSH:
            *s = EDCA_STATE_OBJECT{id, {}, o, prvStay, prvUnexpected, prvToReset, prvUnexpected, prvFlushTxComplete,
                                   prvDropReady};
            break;
        default:
            *s = EDCA_STATE_OBJECT{id, {}, o, prvStay, prvUnexpected, prvUnexpected, prvToIdle, prvCountOutStay,
                                   prvDropReady};
            break;
    }
    std::strncpy(s->name, kNames[id], EDCA_STATE_NAME_LEN - 1);
}

}  // namespace

// The four state objects: name, owner, id and their six slots.
void mmacEDCAIdleStateInit(EDCA_OBJECT* o) { prvInitState(o, EDCA_IDLE); }
void mmacEDCASchedulingStateInit(EDCA_OBJECT* o) { prvInitState(o, EDCA_SCHED); }
void mmacEDCAResetStateInit(EDCA_OBJECT* o) { prvInitState(o, EDCA_RESET); }
void mmacEDCAFlushStateInit(EDCA_OBJECT* o) { prvInitState(o, EDCA_FLUSH); }

namespace {

template <typename F>
NTSTATUS prvDispatch(EDCA_OBJECT* o, F&& slot) {
    if (o == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (o->current == nullptr) return STATUS_SUCCESS;
    NdisAcquireSpinLock(&o->lock);
    ULONG next = EDCA_INVALID;
    const NTSTATUS s = slot(o->current, &next);
    if (next < EDCA_STATE_COUNT) o->current = &o->states[next];
    NdisReleaseSpinLock(&o->lock);
    return s;
}

}  // namespace

NTSTATUS mmacEDCAAllocate(EDCA_OBJECT* o, MMAC_SCHEDULER_CONTEXT* owner, ULONG ac, ULONG hwQueue, ULONG bitmap,
                          ULONG index) {
    if (o == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    std::memset(o, 0, sizeof *o);
    o->owner = owner;
    o->index = index;
    o->accessCategory = ac;
    o->hwQueue = static_cast<UCHAR>(hwQueue);
    o->panInterface = index > 3 ? 1 : 0;
    o->tidBitmap = bitmap;
    o->tidLimit = MSCD_PER_TID_LIMIT;
    o->reserve = MSCD_QUEUE_RESERVE;
    mmacEDCAIdleStateInit(o);
    mmacEDCASchedulingStateInit(o);
    mmacEDCAResetStateInit(o);
    mmacEDCAFlushStateInit(o);
    o->current = &o->states[EDCA_IDLE];
    NdisAllocateSpinLock(&o->lock);
    return STATUS_SUCCESS;
}

NTSTATUS mmacEDCACreateAll(MMAC_SCHEDULER_CONTEXT* c) {
    if (c == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    for (ULONG i = 0; i < MSCD_EDCA_OBJECTS; ++i) {
        const NTSTATUS s = mmacEDCAAllocate(&c->edca[i], c, kObjects[i].ac, kObjects[i].queue, kObjects[i].bitmap, i);
        if (s != STATUS_SUCCESS) return s;
    }
    mTxUtilInitRateTables();
    return STATUS_SUCCESS;
}

// The objects live in the scheduler's context: nothing to free (their
// iterators end with them).
NTSTATUS mmacEDCAReleaseAll(MMAC_SCHEDULER_CONTEXT* c) {
    if (c == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    for (EDCA_OBJECT& o : c->edca) prvEndIteration(&o);
    return STATUS_SUCCESS;
}

EDCA_OBJECT* mmacEDCAGetByAc(ULONG ac, ULONG pan, MMAC_SCHEDULER_CONTEXT* c) {
    const ULONG i = ac + (pan ? 4 : 0);
    return c != nullptr && ac < MMAC_NUM_AC && i < MSCD_EDCA_OBJECTS ? &c->edca[i] : nullptr;
}

EDCA_OBJECT* mmacEDCAGetByTid(ULONG tid, ULONG interfaceId, MMAC_SCHEDULER_CONTEXT* c) {
    if (c == nullptr || tid >= TID_CONTEXT_COUNT) return nullptr;
    if (interfaceId == 1) return &c->edca[tid == TID_CONTEXT_PAN_GROUP ? MSCD_EDCA_PAN_GROUP : kByTid[tid] + 4u];
    return &c->edca[kByTid[tid]];
}

void mmacEDCASetAcParams(MMAC_SCHEDULER_CONTEXT* c, ULONG ac, ULONG interfaceId, const EDCA_AC_PARAMS* p) {
    // MAC types 0 and 1 keep them in their per-AC objects.
    if (c != nullptr && !mmacSchedUsesEdca(c)) {
        mmacAcSetParams(c, ac, p);
        return;
    }
    EDCA_OBJECT* o = mmacEDCAGetByAc(ac, interfaceId == 1, c);
    if (o == nullptr || p == nullptr) return;
    NdisAcquireSpinLock(&o->lock);
    o->params.cwMin = p->cwMin;
    o->params.cwMax = p->cwMax;
    o->params.aifsn = static_cast<UCHAR>((o->params.aifsn & 0xF0) | (p->aifsn & 0xF));
    o->params.txopLimit = p->txopLimit;
    NdisReleaseSpinLock(&o->lock);
}

NTSTATUS mmacEDCATriggerScheduling(EDCA_OBJECT* o, CURRENT_FLOW* flow) {
    return prvDispatch(o, [&](EDCA_STATE_OBJECT* s, ULONG* n) { return s->triggerScheduling(s, flow, n); });
}
NTSTATUS mmacEDCAFlush(EDCA_OBJECT* o, CURRENT_FLOW* flow) {
    return prvDispatch(o, [&](EDCA_STATE_OBJECT* s, ULONG* n) { return s->flush(s, flow, n); });
}
NTSTATUS mmacEDCAReset(EDCA_OBJECT* o, CURRENT_FLOW* flow) {
    return prvDispatch(o, [&](EDCA_STATE_OBJECT* s, ULONG* n) { return s->reset(s, flow, n); });
}
NTSTATUS mmacEDCAResetComplete(EDCA_OBJECT* o, CURRENT_FLOW* flow, ULONG interfaceId) {
    if (o != nullptr && interfaceId <= 1 && o->panInterface != interfaceId) return STATUS_SUCCESS;
    return prvDispatch(o, [&](EDCA_STATE_OBJECT* s, ULONG* n) { return s->resetComplete(s, flow, n); });
}
NTSTATUS mmacEDCATxComplete(EDCA_OBJECT* o, CURRENT_FLOW* flow, ULONG airTime, ULONG bytes) {
    return prvDispatch(o, [&](EDCA_STATE_OBJECT* s, ULONG* n) { return s->txComplete(s, flow, airTime, bytes, n); });
}
NTSTATUS mmacEDCAPacketReady(EDCA_OBJECT* o, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    if (d == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvDispatch(o, [&](EDCA_STATE_OBJECT* s, ULONG* n) { return s->packetReady(s, flow, d, n); });
}

bool mmacEDCADropPending(EDCA_OBJECT* o) {
    if (o == nullptr) return false;
    NdisAcquireSpinLock(&o->lock);
    if (o->fragmentsPending == 0)
        UTIL_ASSERT(false);
    else
        --o->fragmentsPending;
    const bool idle = o->current != nullptr && o->current->stateId == EDCA_SCHED && o->fragmentsPending == 0 &&
                      o->fragmentsInFlight == 0 && o->waitHead == nullptr;
    if (idle) o->current = &o->states[EDCA_IDLE];
    NdisReleaseSpinLock(&o->lock);
    return idle;
}

NTSTATUS mmacEDCAAddRawFrame(EDCA_OBJECT* o, MMAC_FRAG_DESC* d, CURRENT_FLOW* flow) {
    if (o == nullptr || d == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (o->current == nullptr) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&o->lock);
    ++o->fragmentsPending;
    if (o->current->stateId == EDCA_IDLE) o->current = &o->states[EDCA_SCHED];
    ULONG next = EDCA_INVALID;
    const NTSTATUS s = o->current->packetReady(o->current, flow, d, &next);
    if (next < EDCA_STATE_COUNT) o->current = &o->states[next];
    NdisReleaseSpinLock(&o->lock);
    return s;
}

NTSTATUS mmacEDCAResetAll(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG interfaceId) {
    NTSTATUS last = STATUS_UNSUCCESSFUL;
    for (EDCA_OBJECT& o : c->edca) {
        if (interfaceId <= 1 && o.panInterface != interfaceId) continue;
        last = mmacEDCAReset(&o, flow);
        if (last != STATUS_SUCCESS) LOG_TRACE();
    }
    return last;
}
NTSTATUS mmacEDCAResetCompleteAll(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG interfaceId) {
    NTSTATUS last = STATUS_SUCCESS;
    for (EDCA_OBJECT& o : c->edca) {
        const NTSTATUS s = mmacEDCAResetComplete(&o, flow, interfaceId);
        if (s != STATUS_SUCCESS) {
            LOG_TRACE();
            last = s;
        }
    }
    return last;
}

NTSTATUS mmacEDCATriggerAc(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG ac, ULONG pan) {
    NTSTATUS s = mmacEDCATriggerScheduling(mmacEDCAGetByAc(ac, pan, c), flow);
    if (pan) s |= mmacEDCATriggerScheduling(&c->edca[MSCD_EDCA_PAN_GROUP], flow);
    return s;
}

void mmacSchedEDCASendCompleteCb(PVOID scheduler, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    auto* c = static_cast<MMAC_SCHEDULER_CONTEXT*>(scheduler);
    if (c == nullptr || response == nullptr || slot == nullptr) return;
    auto* d = reinterpret_cast<MMAC_FRAG_DESC*>(slot->wordA);
    auto* flow = static_cast<CURRENT_FLOW*>(slot->wordB);
    MSCD_TX_COMPLETE local{};
    UCHAR translated[TX_RESPONSE_SIZE] = {};
    MSCD_TX_COMPLETE* p = &local;
    UCHAR* r = translated;
    if (flow != nullptr) {
        p = static_cast<MSCD_TX_COMPLETE*>(cfAllocate(flow, sizeof(MSCD_TX_COMPLETE)));
        r = static_cast<UCHAR*>(cfAllocate(flow, TX_RESPONSE_SIZE));
        // Without room in the flow the completion goes in a flow of its own.
        // (Flow memory comes zeroed.)
        if (p == nullptr || r == nullptr) {
            p = &local;
            r = translated;
            flow = nullptr;
        }
    }
    p->descriptor = d;
    // The family's response record must have arrived whole before it is
    // translated; a short one says nothing of the frame: it failed.
    USHORT wire = 0;
    const bool whole = mhiffGetCmdLen(c->header.mib, HC_TX, MHIFF_ROW_RESPONSE, &wire) == STATUS_SUCCESS &&
                       wire != 0 && slot->responseLength >= wire;
    if ((response->flags & MSCD_RESPONSE_FLAG_ABORTED) != 0) {
        p->status = MSCD_STATUS_TX_ABORTED;
    } else if (!whole) {
        LOG_TRACE();
        p->status = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
    } else {
        mhiffTranslateCmd(c->header.mib, HC_TX, MHIFF_ROW_RESPONSE, response + 1, r);
        const UCHAR status = r[24];
        p->status = status == 1 || (status >= 0x40 && status <= 0x43) ? 0 : static_cast<ULONG>(STATUS_UNSUCCESSFUL);
        p->response = r;
    }
    if (d != nullptr) std::memcpy(p->receiver, d->inlineBuffer + d->hcTxLength + 4, sizeof p->receiver);
    // The last fragment of a frame that answered a PAN client's PS-Poll.
    if (d != nullptr && d->interfaceId == 1 && d->lastFragment && (d->packetFlags & MTX_PKT_PS_POLL_ANSWER) != 0)
        prvPSPollComplete(c, p->receiver);
    if (flow != nullptr && cfCreateAndPostEvent(flow, MMAC_EV_TX_COMPLETE, 0, p, sizeof *p) == STATUS_SUCCESS) return;
    // Without a flow, or room in it, the completion goes in a flow of its
    // own; without memory for one it runs at once (nothing here holds a
    // scheduler lock: a completion in a flow comes from the NIC layer's
    // polled or flushed sends, outside the objects' slots).
    const bool inFlow = flow != nullptr;
    if (fpStartFlowWithEvent(c->header.fp, MMAC_EV_TX_COMPLETE, 0, p, sizeof *p) == STATUS_INSUFFICIENT_RESOURCES) {
        LOG_TRACE();
        mtxTxCompleteNow(c->header.fp, p);
    }
    if (!inFlow) mmacSchedDropOrphans(c, nullptr);
}

void mmacSchedSendCompleteCb(PVOID scheduler, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    mmacSchedEDCASendCompleteCb(scheduler, response, slot);
}

void mmacSchedKeepOrphan(MMAC_SCHEDULER_CONTEXT* c, MMAC_FRAG_DESC* d) {
    LOG_TRACE();
    NdisAcquireSpinLock(&c->orphanLock);
    prvWaitNext(d) = c->orphans;
    __atomic_store_n(&c->orphans, d, __ATOMIC_RELEASE);
    NdisReleaseSpinLock(&c->orphanLock);
}

void mmacSchedDropOrphans(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow) {
    // Read without the lock first: the list is empty but in a double fault.
    if (__atomic_load_n(&c->orphans, __ATOMIC_ACQUIRE) == nullptr) return;
    NdisAcquireSpinLock(&c->orphanLock);
    MMAC_FRAG_DESC* d = c->orphans;
    __atomic_store_n(&c->orphans, static_cast<MMAC_FRAG_DESC*>(nullptr), __ATOMIC_RELEASE);
    NdisReleaseSpinLock(&c->orphanLock);
    while (d != nullptr) {
        MMAC_FRAG_DESC* next = prvWaitNext(d);
        prvWaitNext(d) = nullptr;
        if (mmacTxUtilPostDropPacketEvent(flow, d, d->node) != STATUS_SUCCESS)
            mtxDropPacketNow(c->header.fp, flow, d, d->node);
        d = next;
    }
}

void prvPSPollComplete(MMAC_SCHEDULER_CONTEXT* c, const UCHAR* address) {
    if (c == nullptr || address == nullptr) return;
    MIB_LOCK_SET set{};
    set.staTbl = c->header.staTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    PVOID record = nullptr, m = nullptr;
    UCHAR index = 0;
    if (mibStaTblGet(c->header.staTbl, address, MIB_STA_PORT_PAN, &record, &index) == STATUS_SUCCESS &&
        record != nullptr && mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_MAIN, record, &m) == STATUS_SUCCESS &&
        m != nullptr) {
        MMAC_PAN_CLIENT_WORDS* pan = mmacPanClientWords(m);
        if (!pan->drainInProgress) {
            // One release was in flight and its frame was sent.
            if (pan->psPollReleases != 1 || pan->psPollAnswered) logFatalCheckFailed(__func__, __LINE__);
            pan->psPollReleases = 0;
        }
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
}
