// The per-AC objects of MAC types 0 and 1 and the fragmentation threshold of
// every MAC type.
#include "mmac/mmacscheduler/mmacac.h"

#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "mmac/mmacsv/msv.h"
#include "tesk/teskrun.h"

namespace {

// The hardware queue of each access category (BE, BK, VI, VO).
constexpr USHORT kAcHwQueue[MMAC_AC_OBJECTS] = {1, 0, 2, 3};
constexpr ULONG kExtractLimit = 64;
constexpr USHORT kSeqControlAt = 22, kQosControlAt = 24;
constexpr USHORT kFragmentNumber = 0x000F;
constexpr USHORT kQosAckPolicy = 0x0060;
constexpr USHORT kFcQosData = MTX_FC_TYPE_DATA | MTX_FC_QOS;

ULONG prvReg(MMAC_SCHEDULER_CONTEXT* c, ULONG row, ULONG fallback) {
    ULONG v = fallback;
    if (mibRegTblGet(c->header.regTbl, row, &v) != STATUS_SUCCESS) return fallback;
    return v;
}

ULONG prvNext(ULONG i) { return (i + 1) % MMAC_AC_RING_SLOTS; }
ULONG prvPrev(ULONG i) { return (i + MMAC_AC_RING_SLOTS - 1) % MMAC_AC_RING_SLOTS; }

const UCHAR* prvHeader(const MMAC_FRAG_DESC* d) { return d->inlineBuffer + d->hcTxLength; }
USHORT prvFc(const MMAC_FRAG_DESC* d) {
    const UCHAR* h = prvHeader(d);
    return static_cast<USHORT>(h[0] | h[1] << 8);
}
bool prvMsduStart(const MMAC_FRAG_DESC* d) {
    if (d->macHeaderLength < kSeqControlAt + 2) return true;
    const UCHAR* h = prvHeader(d);
    return (h[kSeqControlAt] & kFragmentNumber) == 0;
}
// The fragments of the MSDU still to complete (an internal frame has one).
ULONG prvOutstanding(const MMAC_FRAG_DESC* d) {
    const HTX_TX_RECORD* r = d->node != nullptr ? d->node->record : nullptr;
    return r != nullptr && r->fragmentCount != 0 ? r->fragmentCount : 1;
}

ULONGLONG prvSystemTime() {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// The queue of an access category (the AC-to-queue map), MTX_QUEUE_NONE for none.
ULONG prvQueueOfAc(MMAC_SCHEDULER_CONTEXT* c, ULONG ac) {
    return ac < MMAC_NUM_AC ? mTxUtilGetAcQueue(c->header.mib, ac) : MTX_QUEUE_NONE;
}

MMAC_AC_OBJECT* prvObject(MMAC_SCHEDULER_CONTEXT* c, ULONG index) {
    return index < MMAC_AC_OBJECTS ? &c->ac[index] : nullptr;
}

// A descriptor of a packet an extraction released (not a frame built inside the lower MAC).
bool prvReleased(const MMAC_FRAG_DESC* d) { return d->withFrame == 0 && d->node != nullptr; }
// One released packet back (in the ring or dropped): true when it was the last.
bool prvBack(MMAC_AC_OBJECT* o) {
    if (o->packetsOut == 0) return false;
    return --o->packetsOut == 0;
}

ULONG prvLimit(const MMAC_AC_OBJECT* o) { return static_cast<ULONG>(o->factor) * o->params.txopLimit; }

// The three parts of a fragment's air time; the descriptor keeps data +
// response and its protection.
NTSTATUS prvAcCalcFragDuration(MMAC_FRAG_DESC* d, MMAC_SCHEDULER_CONTEXT* c, ULONG* data, ULONG* protection,
                               ULONG* response) {
    ULONG length = 0;
    NTSTATUS s = mTxUtilGetFragPayloadLen(d, &length);
    if (s != STATUS_SUCCESS) return s;
    if (length < d->macHeaderLength + MTX_FCS_BYTES) {
        UTIL_ASSERT(false);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    s = mTxUtilCalcFragDuration(length, d->rateCopy, d->protectionRateCode, d->protectionRate, d->txRecord.txFlags,
                                c->preamble, data, protection, response);
    if (s != STATUS_SUCCESS) return s;
    d->fragAirTime = *data + *response;
    d->protectionAirTime = *protection;
    return STATUS_SUCCESS;
}

// Takes the oldest queued descriptor out of the ring and its queued counts.
MMAC_FRAG_DESC* prvPop(MMAC_AC_OBJECT* o) {
    CYCLIC_QUEUE* q = o->ring;
    if (q->count == 0) return nullptr;
    MMAC_FRAG_DESC* d = o->slots[q->readIndex];
    UTIL_ASSERT(d != nullptr);
    o->slots[q->readIndex] = nullptr;
    q->readIndex = prvNext(q->readIndex);
    --q->count;
    o->airTimeQueued = o->airTimeQueued >= (d != nullptr ? d->fragAirTime : 0) ? o->airTimeQueued - d->fragAirTime : 0;
    o->bytesQueued = o->bytesQueued >= (d != nullptr ? d->onAirLength : 0) ? o->bytesQueued - d->onAirLength : 0;
    if (o->fragmentsQueued != 0) --o->fragmentsQueued;
    return d;
}

void prvAcSetNextFrameInfo(MMAC_SCHEDULER_CONTEXT* c, MMAC_FRAG_DESC* f, const MMAC_FRAG_DESC* next) {
    const HC_TX_RECORD& n = next->txRecord;
    UTIL_ASSERT(n.length != 0);
    HC_TX_RECORD& t = f->txRecord;
    t.nextFrameLength = n.length;
    t.nextFrameStation = n.stationId;
    t.nextFrameSecurity = n.securityControl;
    t.nextFrameTxFlags = n.txFlags;
    t.nextFrameRate = n.rate;
    if (prvReg(c, MMAC_REG_USE_NEXT_FRAME_INFO, 1) != 0) t.txFlags |= TX_FLAG_8000;
}

USHORT prvBurst(ULONG us) { return static_cast<USHORT>(us < MMAC_AC_BURST_MAX ? us : MMAC_AC_BURST_MAX); }

// Next-frame information and burst durations of the fragments queued since
// the last pass, walking back from the newest; under the object's lock.
void prvAcAddInfoToFragments(MMAC_SCHEDULER_CONTEXT* c, MMAC_AC_OBJECT* o) {
    CYCLIC_QUEUE* q = o->ring;
    if (q->count == 0) return;
    const ULONG head = q->readIndex;
    const ULONG newest = prvPrev(q->writeIndex);
    // A last completed fragment already committed: the walk goes to the head.
    const ULONG stop = (o->lastCompleted + MMAC_AC_RING_SLOTS - head) % MMAC_AC_RING_SLOTS < q->count ? o->lastCompleted
                                                                                                         : head;
    const ULONG txop = o->params.txopLimit;
    if (txop == 0) {
        for (ULONG i = newest;; i = prvPrev(i)) {
            MMAC_FRAG_DESC* f = o->slots[i];
            if (i != newest) prvAcSetNextFrameInfo(c, f, o->slots[prvNext(i)]);
            // Its own air time and protection, and the fragments of its MSDU after it.
            ULONG burst = f->fragAirTime + f->protectionAirTime;
            for (ULONG j = i; j != newest && (o->slots[j]->txRecord.txFlags & TX_FLAG_MORE_FRAGMENTS) != 0;
                 j = prvNext(j))
                burst += o->slots[prvNext(j)]->fragAirTime;
            UTIL_ASSERT(burst < MMAC_AC_BURST_MAX);
            f->txRecord.burstDuration = prvBurst(burst);
            if (i == stop) break;
        }
        o->lastCompleted = newest;
        return;
    }
    MMAC_FRAG_DESC* last = o->slots[newest];
    HC_TX_RECORD& lt = last->txRecord;
    lt.txFlags &= ~TX_FLAG_8000;
    if (lt.txFlags & TX_FLAG_MORE_FRAGMENTS) {
        const UCHAR* h = prvHeader(last);
        const bool noAckQos = (prvFc(last) & (MTX_FC_TYPE | MTX_FC_QOS)) == kFcQosData &&
                              last->macHeaderLength == MTX_QOS_HEADER && (h[kQosControlAt] & kQosAckPolicy) == kQosAckPolicy;
        UTIL_ASSERT(noAckQos);
        if (noAckQos) lt.txFlags &= ~TX_FLAG_MORE_FRAGMENTS;
    }
    ULONG sum = 0, far = newest, completed = o->lastCompleted;
    bool shrunk = false;
    for (ULONG i = newest;; i = prvPrev(i)) {
        MMAC_FRAG_DESC* f = o->slots[i];
        if (i != newest) prvAcSetNextFrameInfo(c, f, o->slots[prvNext(i)]);
        sum += f->fragAirTime + f->protectionAirTime;
        while (sum > txop && far != i) {
            const ULONG out = o->slots[far]->fragAirTime;
            sum = sum >= out ? sum - out : 0;
            far = prvPrev(far);
            shrunk = true;
        }
        f->txRecord.burstDuration = prvBurst(sum);
        sum = sum >= f->protectionAirTime ? sum - f->protectionAirTime : 0;
        if (!shrunk) completed = i;
        if (i == stop) break;
    }
    o->lastCompleted = completed;
}

void prvDropDescriptor(CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) { mmacTxUtilPostDropPacketEvent(flow, d, d->node); }

// The wire command of a fragment about to go: its remaining lifetime, the
// header-pad flag, the family's translation (once a pass).
bool prvPrepare(MMAC_SCHEDULER_CONTEXT* c, MMAC_FRAG_DESC* d) {
    if (d->schedulerFlag & MMAC_AC_DESC_PREPARED) return true;
    const LONGLONG left = mTxUtilFinalProcessTtl(d, c->passTime);
    d->txRecord.lifetime = left < 0 ? 0 : static_cast<ULONG>(left);
    d->stationId = d->txRecord.stationId;
    // The padded QoS header is announced to the firmware, which refuses QoS data without it.
    if (d->packetFlags & MTX_PKT_HEADER_PADDED) d->txRecord.txFlags |= TX_FLAG_HEADER_PADDED;
    if (mhiffTranslateCmd(c->header.mib, HC_TX, MHIFF_ROW_COMMAND, &d->txRecord, d->inlineBuffer) != STATUS_SUCCESS)
        return false;
    d->schedulerFlag |= MMAC_AC_DESC_PREPARED;
    return true;
}

// Whether the head may go within `n` slots, its command written: expired
// MSDUs are dropped whole first, and a fragment whose command cannot be
// written is dropped rather than sent as the record stands (`n` lowered for
// each); an MSDU is never split across passes. Under the object's lock.
bool prvHeadSendable(MMAC_SCHEDULER_CONTEXT* c, MMAC_AC_OBJECT* o, CURRENT_FLOW* flow, ULONG* n, ULONGLONG now) {
    while (*n != 0 && o->ring->count != 0) {
        MMAC_FRAG_DESC* d = o->slots[o->ring->readIndex];
        if (prvMsduStart(d)) {
            // At its lifetime it has none left: the adapter would only report it expired.
            if (d->lifetime != MTX_LIFETIME_UNLIMITED && now >= d->timeStamp &&
                (now - d->timeStamp) / 10 >= d->lifetime) {
                const HTX_NODE* node = d->node;
                while (*n != 0 && o->ring->count != 0 && o->slots[o->ring->readIndex]->node == node) {
                    prvDropDescriptor(flow, prvPop(o));
                    --*n;
                }
                continue;
            }
            if (prvOutstanding(d) > *n) return false;
        }
        if (prvPrepare(c, d)) return true;
        LOG_TRACE();
        prvDropDescriptor(flow, prvPop(o));
        --*n;
    }
    return false;
}

// Sends one prepared fragment; under the object's lock.
NTSTATUS prvSend(MMAC_SCHEDULER_CONTEXT* c, MMAC_AC_OBJECT* o, ULONG index, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    HTX_TX_RECORD* r = d->node != nullptr ? d->node->record : nullptr;
    if (r != nullptr) {
        LARGE_INTEGER frequency;
        const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
        r->sendTimeUs = frequency.QuadPart != 0 ? static_cast<ULONGLONG>(counter.QuadPart) * 1000000ull /
                                                      static_cast<ULONGLONG>(frequency.QuadPart)
                                                : 0;
        r->commitTime = static_cast<ULONGLONG>(KeQueryInterruptTime());
        r->baRetry[0] = r->baRetry[1] = 0;
    }
    d->flow = flow;
    const NTSTATUS s = teskSendFragment(fpGetTesk(c->header.fp), c->acHwQueue[index],
                                        reinterpret_cast<TX_FRAME_DESC*>(d), c, mmacSchedSendCompleteCb);
    if (s != STATUS_SUCCESS) return s;
    o->airTimeInFlight += d->fragAirTime;
    o->bytesInFlight += d->onAirLength;
    ++o->fragmentsInFlight;
    return STATUS_SUCCESS;
}

ULONG prvFreeSlots(MMAC_SCHEDULER_CONTEXT* c, ULONG index) {
    UCHAR status[2] = {};
    TESK_CONTEXT* tesk = fpGetTesk(c->header.fp);
    if (tesk == nullptr || teskQueueStatus(tesk, c->acHwQueue[index], status) != STATUS_SUCCESS) return 0;
    return status[0];
}

// One burst of the ring to the adapter.
void prvAcCommitFragments(ULONG index, MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow) {
    MMAC_AC_OBJECT* o = prvObject(c, index);
    if (o == nullptr) return;
    NdisAcquireSpinLock(&o->lock);
    const ULONG txop = o->params.txopLimit;
    const bool allowed = txop == 0 || o->fragmentsInFlight < MMAC_AC_FEW_FRAGMENTS || o->airTimeInFlight <= prvLimit(o);
    if (o->ring->count == 0 || !allowed) {
        NdisReleaseSpinLock(&o->lock);
        return;
    }
    ULONG free = prvFreeSlots(c, index);
    ULONG n = free < o->ring->count ? free : o->ring->count;
    const ULONGLONG now = prvSystemTime();
    c->passTime = now;
    ULONG burst = 0;
    while (n != 0 && prvHeadSendable(c, o, flow, &n, now)) {
        MMAC_FRAG_DESC* d = prvPop(o);
        burst += d->fragAirTime;
        --n;
        // The end of the burst: its last fragment, or the TXOP spent at the end of an MSDU. A
        // pass that cannot go on (what follows expired, unwritable or too long for the slots
        // left) ends here too, so that the adapter learns of every fragment committed.
        bool end = n == 0 || (txop != 0 && o->fragmentsInFlight + 1u >= MMAC_AC_FEW_FRAGMENTS &&
                              burst > prvLimit(o) && d->lastFragment);
        if (!end) end = !prvHeadSendable(c, o, flow, &n, now);
        d->endOfBurst = end ? 1 : 0;
        d->chain = 0;
        const NTSTATUS s = prvSend(c, o, index, flow, d);
        if (s != STATUS_SUCCESS) {
            LOG_TRACE();
            prvDropDescriptor(flow, d);
            // A head written for this pass is written again in the next.
            if (o->ring->count != 0) o->slots[o->ring->readIndex]->schedulerFlag &= ~MMAC_AC_DESC_PREPARED;
            break;
        }
        if (end) break;
    }
    NdisReleaseSpinLock(&o->lock);
}

// Asks the TID contexts for more while the ring is short, else completes and
// commits what is queued.
NTSTATUS prvAcReEvaluateQueue(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG index) {
    MMAC_AC_OBJECT* o = prvObject(c, index);
    if (o == nullptr) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&o->lock);
    const bool ask = o->fragmentsQueued < MMAC_AC_EVALUATE_BELOW &&
                     (o->params.txopLimit == 0 || o->fragmentsQueued < MMAC_AC_FEW_FRAGMENTS ||
                      o->airTimeQueued < prvLimit(o));
    NdisReleaseSpinLock(&o->lock);
    // Released packets come back through mmacAcAddFragment.
    if (ask && mmacTidExtractPackets(c, flow, index) == STATUS_SUCCESS) return STATUS_SUCCESS;
    NdisAcquireSpinLock(&o->lock);
    prvAcAddInfoToFragments(c, o);
    NdisReleaseSpinLock(&o->lock);
    prvAcCommitFragments(index, c, flow);
    NdisAcquireSpinLock(&o->lock);
    if (o->state == MMAC_AC_EVALUATING) o->state = MMAC_AC_IDLE;
    NdisReleaseSpinLock(&o->lock);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mmacAcAllocate(MMAC_SCHEDULER_CONTEXT* c) {
    if (c == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Built with the service, before its MIB handles are cached.
    MIB* mib = fpGetMib(c->header.fp);
    ULONG factor = MMAC_AC_FACTOR_DEFAULT;
    if (mib != nullptr && mibRegTblGet(mib->regTbl, MMAC_REG_SCHED_AC_FACTOR, &factor) != STATUS_SUCCESS)
        factor = MMAC_AC_FACTOR_DEFAULT;
    if (factor == 0 || factor > MMAC_AC_FACTOR_MAX) factor = MMAC_AC_FACTOR_DEFAULT;
    std::memset(c->acHwQueue, 0, sizeof c->acHwQueue);
    for (MMAC_AC_OBJECT& o : c->ac) {
        std::memset(&o, 0, sizeof o);
        o.factor = static_cast<USHORT>(factor);
        NdisAllocateSpinLock(&o.lock);
        const NTSTATUS s = cyclicQueueAlloc(&o.ring);
        if (s != STATUS_SUCCESS) {
            mmacAcFree(c);
            return s;
        }
        cyclicQueueReset(o.ring);
        o.ring->capacity = MMAC_AC_RING_SLOTS;
    }
    std::memcpy(c->acHwQueue, kAcHwQueue, sizeof c->acHwQueue);
    mTxUtilInitRateTables();
    return STATUS_SUCCESS;
}

void mmacAcFree(MMAC_SCHEDULER_CONTEXT* c) {
    if (c == nullptr) return;
    for (MMAC_AC_OBJECT& o : c->ac) {
        if (o.ring != nullptr) cyclicQueueFree(&o.ring);
    }
}

USHORT mmacAcGettxOpLimit(MMAC_AC_OBJECT* objects, ULONG index) {
    if (objects == nullptr || index >= MMAC_AC_OBJECTS) {
        UTIL_ASSERT(false);
        return 0;
    }
    return objects[index].params.txopLimit;
}

NTSTATUS mmacAcResetInit(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow) {
    for (MMAC_AC_OBJECT& o : c->ac) {
        NdisAcquireSpinLock(&o.lock);
        o.state = MMAC_AC_RESET;
        o.savedState = MMAC_AC_IDLE;
        NdisReleaseSpinLock(&o.lock);
    }
    return mmacAcReset(c, flow);
}

NTSTATUS mmacAcReset(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow) {
    NTSTATUS last = STATUS_SUCCESS;
    for (MMAC_AC_OBJECT& o : c->ac) {
        NdisAcquireSpinLock(&o.lock);
        while (o.ring != nullptr && o.ring->count != 0) {
            MMAC_FRAG_DESC* d = prvPop(&o);
            if (d != nullptr) last = mmacTxUtilPostDropPacketEvent(flow, d, d->node);
        }
        if (o.ring != nullptr) o.lastCompleted = o.ring->readIndex;
        o.packetsOut = 0;
        NdisReleaseSpinLock(&o.lock);
    }
    return last;
}

NTSTATUS mmacAcResetComplete(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW*) {
    for (MMAC_AC_OBJECT& o : c->ac) {
        NdisAcquireSpinLock(&o.lock);
        o.state = o.savedState;
        NdisReleaseSpinLock(&o.lock);
    }
    return STATUS_SUCCESS;
}

NTSTATUS mmacAcAddFragment(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, ULONG evaluate) {
    if (c == nullptr || d == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG index = prvQueueOfAc(c, d->accessCategory);
    MMAC_AC_OBJECT* o = prvObject(c, index);
    if (o == nullptr || index != d->hwQueue) {
        LOG_TRACE();
        return mmacTxUtilPostDropPacketEvent(flow, d, d->node);
    }
    ULONG data = 0, protection = 0, response = 0;
    if (prvAcCalcFragDuration(d, c, &data, &protection, &response) != STATUS_SUCCESS) UTIL_ASSERT(false);
    ULONG length = 0;
    if (mTxUtilGetFragPayloadLen(d, &length) == STATUS_SUCCESS) d->onAirLength = length;
    NdisAcquireSpinLock(&o->lock);
    CYCLIC_QUEUE* q = o->ring;
    if (o->state == MMAC_AC_FLUSHING || q->count + 1 >= MMAC_AC_RING_SLOTS) {
        UTIL_ASSERT(o->state == MMAC_AC_FLUSHING);
        NdisReleaseSpinLock(&o->lock);
        mmacTxUtilPostDropPacketEvent(flow, d, d->node);
        return STATUS_UNSUCCESSFUL;
    }
    if (q->count == 0) o->lastCompleted = q->writeIndex;
    // The last fragment of a released packet brings it back; the last packet
    // back ends the wait even when the one with the chain flag was dropped.
    const bool last = prvReleased(d) && d->lastFragment && prvBack(o);
    o->slots[q->writeIndex] = d;
    q->writeIndex = prvNext(q->writeIndex);
    ++q->count;
    o->airTimeQueued += d->fragAirTime;
    o->bytesQueued += d->onAirLength;
    ++o->fragmentsQueued;
    const bool run = (evaluate == 1 || (last && o->state == MMAC_AC_EVALUATING)) && o->state != MMAC_AC_RESET &&
                     o->state != MMAC_AC_FLUSHING;
    NdisReleaseSpinLock(&o->lock);
    return run ? prvAcReEvaluateQueue(c, flow, index) : STATUS_SUCCESS;
}

NTSTATUS mmacAcTriggerScheduling(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG index) {
    MMAC_AC_OBJECT* o = c != nullptr ? prvObject(c, index) : nullptr;
    if (o == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    NdisAcquireSpinLock(&o->lock);
    const bool idle = o->state == MMAC_AC_IDLE;
    if (idle) {
        o->state = MMAC_AC_EVALUATING;
        o->savedState = MMAC_AC_IDLE;
    }
    NdisReleaseSpinLock(&o->lock);
    return idle ? prvAcReEvaluateQueue(c, flow, index) : STATUS_SUCCESS;
}

NTSTATUS mmacAcTxComplete(MMAC_SCHEDULER_CONTEXT* c, ULONG index, ULONG airTime, ULONG bytes) {
    MMAC_AC_OBJECT* o = c != nullptr ? prvObject(c, index) : nullptr;
    if (o == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_SUCCESS;
    }
    NdisAcquireSpinLock(&o->lock);
    // A flush already cleared what was in flight: nothing to count out.
    if (o->fragmentsInFlight != 0) {
        --o->fragmentsInFlight;
        o->airTimeInFlight = o->airTimeInFlight >= airTime ? o->airTimeInFlight - airTime : 0;
        o->bytesInFlight = o->bytesInFlight >= bytes ? o->bytesInFlight - bytes : 0;
    }
    if (o->state == MMAC_AC_FLUSHING && o->fragmentsInFlight == 0) {
        UTIL_ASSERT(o->ring->count == 0);
        o->state = MMAC_AC_IDLE;
    }
    NdisReleaseSpinLock(&o->lock);
    return STATUS_SUCCESS;
}

NTSTATUS mmacAcFragmentDropped(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_FRAG_DESC* d) {
    // Only a packet released by an extraction that never reached the ring.
    if (c == nullptr || d == nullptr || !prvReleased(d) || (d->schedulerFlag & MMAC_AC_DESC_QUEUED) != 0)
        return STATUS_SUCCESS;
    MMAC_AC_OBJECT* o = prvObject(c, d->hwQueue);
    if (o == nullptr) return STATUS_SUCCESS;
    NdisAcquireSpinLock(&o->lock);
    const bool last = prvBack(o);
    const bool waiting = last && o->state == MMAC_AC_EVALUATING && c->enabled;
    NdisReleaseSpinLock(&o->lock);
    return waiting ? prvAcReEvaluateQueue(c, flow, d->hwQueue) : STATUS_SUCCESS;
}

void mmacAcFlushDone(MMAC_SCHEDULER_CONTEXT* c) {
    for (MMAC_AC_OBJECT& o : c->ac) {
        NdisAcquireSpinLock(&o.lock);
        if (o.fragmentsInFlight != 0 || o.bytesInFlight != 0) LOG_TRACE();
        o.fragmentsInFlight = 0;
        o.airTimeInFlight = 0;
        o.bytesInFlight = 0;
        NdisReleaseSpinLock(&o.lock);
    }
}

void mmacAcSetParams(MMAC_SCHEDULER_CONTEXT* c, ULONG ac, const EDCA_AC_PARAMS* p) {
    MMAC_AC_OBJECT* o = c != nullptr && p != nullptr ? prvObject(c, prvQueueOfAc(c, ac)) : nullptr;
    if (o == nullptr) return;
    NdisAcquireSpinLock(&o->lock);
    o->params.cwMin = p->cwMin;
    o->params.cwMax = p->cwMax;
    o->params.aifsn = static_cast<UCHAR>((o->params.aifsn & 0xF0) | (p->aifsn & 0xF));
    o->params.txopLimit = p->txopLimit;
    NdisReleaseSpinLock(&o->lock);
}

void mmacAcGetParams(MMAC_SCHEDULER_CONTEXT* c, ULONG ac, EDCA_AC_PARAMS* p) {
    MMAC_AC_OBJECT* o = c != nullptr && p != nullptr ? prvObject(c, prvQueueOfAc(c, ac)) : nullptr;
    if (o == nullptr) return;
    NdisAcquireSpinLock(&o->lock);
    *p = o->params;
    NdisReleaseSpinLock(&o->lock);
}

NTSTATUS mmacAcCalcFragThreshold(MMAC_SCHEDULER_CONTEXT* c, MMAC_FRAG_DESC* d, ULONG* threshold) {
    if (c == nullptr || d == nullptr || threshold == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG D = 0, P = 0, R = 0;
    NTSTATUS s = prvAcCalcFragDuration(d, c, &D, &P, &R);
    if (s != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        return s;
    }
    // The Bluetooth window while coexistence traffic is active on an associated link.
    ULONG recent = 0, quiet = 0, btOn = 0, filter = 0;
    bool read = mibOrdTblGet(c->header.ordTbl, MIB_ORD_UCODE_STAT_1517, &recent) == STATUS_SUCCESS &&
                mibOrdTblGet(c->header.ordTbl, MIB_ORD_UCODE_STAT_1518, &quiet) == STATUS_SUCCESS &&
                mibRegTblGet(c->header.regTbl, MMAC_REG_BT_ON_THRESHOLD, &btOn) == STATUS_SUCCESS;
    // One look under the variable-length table's lock: the queue of the
    // frame's access category (the per-AC objects) and the RXON sent.
    const bool edca = mmacSchedUsesEdca(c);
    ULONG index = MTX_QUEUE_NONE;
    if (read || !edca) {
        MIB_LOCK_SET set{};
        set.ordVarLenTbl = c->header.ordVarLenTbl;
        imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
        if (!edca && d->accessCategory < MMAC_NUM_AC)
            index = mTxUtilGetAcQueueLocked(c->header.ordVarLenTbl, d->accessCategory);
        if (read) {
            PVOID sent = nullptr;
            read = mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_RXON_SENT, &sent) == STATUS_SUCCESS &&
                   sent != nullptr && mibRecordGetLength(sent) >= sizeof(RXON_CMD);
            if (read) filter = static_cast<const RXON_CMD*>(sent)->filterFlags;
        }
        imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    }
    ULONG L = 0;
    if (edca) {
        EDCA_OBJECT* e = mmacEDCAGetByAc(d->accessCategory, d->interfaceId == 1, c);
        if (e != nullptr) {
            NdisAcquireSpinLock(&e->lock);
            L = e->params.txopLimit;
            NdisReleaseSpinLock(&e->lock);
        }
    } else {
        UTIL_ASSERT(index < MMAC_AC_OBJECTS);
        if (index < MMAC_AC_OBJECTS) L = mmacAcGettxOpLimit(c->ac, index);
    }
    if (!read) {
        LOG_TRACE();
    } else if ((filter & RXON_FILTER_ASSOCIATED) && (recent > btOn || (recent == 0 && quiet < 2))) {
        const ULONG W = prvReg(c, MMAC_REG_BT_DURATION, MMAC_AC_BT_DURATION);
        L = L == 0 ? W : (W < L ? W : L);
    }
    if (L == 0) return STATUS_SUCCESS;
    ULONG H = 0;
    s = mTxUtilGetMacHdrDuration(d->rateCopy, d->macHeaderLength, &H);
    if (s != STATUS_SUCCESS) return s;
    ULONG F = H + R + P;
    const ULONG A = D > H + 1 ? D - H : 1;
    if (L <= F) return STATUS_SUCCESS;
    ULONG& flags = d->txRecord.txFlags;
    ULONG N1 = MMAC_AC_MAX_FRAGMENTS + 1, N2 = MMAC_AC_MAX_FRAGMENTS + 1;
    if ((flags & TX_FLAG_RTS) == 0) {
        // Fragments that each stay below the RTS threshold, without protection.
        ULONG rtsThreshold = 0, td = 0, tp = 0, tr = 0;
        mibOrdTblGet(c->header.ordTbl, MIB_ORD_RTS_THRESHOLD, &rtsThreshold);
        if (rtsThreshold > MTX_FCS_BYTES &&
            mTxUtilCalcFragDuration(rtsThreshold, d->rateCopy, d->protectionRateCode, d->protectionRate, flags,
                                    c->preamble, &td, &tp, &tr) == STATUS_SUCCESS) {
            const ULONG T = td + tr;
            const ULONG m = L < T ? L : T;
            if (m > F) N1 = (A + (m - F) - 1) / (m - F);
        }
        // The fragments with RTS protection pay for the exchange.
        ULONG length = 0, pd = 0, withRts = 0, pr = 0;
        if (mTxUtilGetFragPayloadLen(d, &length) == STATUS_SUCCESS &&
            mTxUtilCalcFragDuration(length, d->rateCopy, d->protectionRateCode, d->protectionRate,
                                    (flags & ~TX_FLAG_CTS) | TX_FLAG_RTS, c->preamble, &pd, &withRts,
                                    &pr) == STATUS_SUCCESS &&
            withRts > P)
            F += withRts - P;
    }
    if (L > F) N2 = (A + (L - F) - 1) / (L - F);
    ULONG N = 0;
    bool rts = false;
    if (N1 > MMAC_AC_MAX_FRAGMENTS) {
        if (N2 <= MMAC_AC_MAX_FRAGMENTS) {
            N = N2;
            rts = true;
        } else {
            N = MMAC_AC_MAX_FRAGMENTS;
        }
    } else if (N2 <= MMAC_AC_MAX_FRAGMENTS && 3 * N2 < 2 * N1) {
        N = N2;
        rts = true;
    } else {
        N = N1;
    }
    if (N == 0) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    if (rts) flags = (flags & ~TX_FLAG_CTS) | TX_FLAG_RTS;
    const ULONG body = d->txRecord.length > d->macHeaderLength ? d->txRecord.length - d->macHeaderLength : 0;
    const ULONG payload = (body + N - 1) / N;
    ULONG candidate = d->macHeaderLength + payload + d->trailerLength + d->securityExpansion + MTX_FCS_BYTES;
    candidate = (candidate + 1) & ~1u;
    if (candidate < *threshold) *threshold = candidate;
    return STATUS_SUCCESS;
}

NTSTATUS mmacTidExtractPackets(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG index) {
    MIB_LOCK_SET set{};
    set.staTbl = c->header.staTbl;
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    ULONG queueOfAc[MMAC_NUM_AC];
    mTxUtilGetAcQueuesLocked(c->header.ordVarLenTbl, queueOfAc);
    // Management frames first (on the voice queue), then the data of the
    // queue's TIDs: voice data leaves also when no management frame waits.
    // The queue's TIDs are picked once, not again for every station.
    static constexpr ULONG kOrder[TID_CONTEXT_COUNT] = {16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
    ULONG tids[TID_CONTEXT_COUNT];
    ULONG tidCount = 0;
    for (ULONG tid : kOrder) {
        const ULONG ac = c->tidToAc[tid];
        if (ac < MMAC_NUM_AC && queueOfAc[ac] == index) tids[tidCount++] = tid;
    }
    // What only a station with something queued needs is read at the first
    // such station; what only an extraction needs, at the first extraction.
    bool filterRead = false, extracting = false;
    ULONG psState = 0;
    UCHAR broadcast = 0;
    USHORT hcTx = 0;
    SCHED_EXTRACT_PARAMS params{c->packetPool, c->poolOwner, 0, 0, 0};
    MTX_TX_PACKET* last = nullptr;
    ULONG taken = 0;
    // Every station under the table's lock, walked in place (no snapshot to allocate).
    PVOID record = nullptr;
    ULONG slot = 0;
    while (taken < kExtractLimit && mibStaTblGetNextRecord(c->header.staTbl, &slot, &record) == STATUS_SUCCESS) {
        PVOID f = nullptr;
        if (mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_TX, record, &f) != STATUS_SUCCESS || f == nullptr) continue;
        auto* field = static_cast<MMAC_STA_TX_FIELD*>(f);
        bool queued = false;
        for (ULONG i = 0; i < tidCount && !queued; ++i)
            queued = mmacTidContextGetQueuedPacketCount(&field->tid[tids[i]]) != 0;
        if (!queued) continue;
        if (!filterRead) {
            mibOrdTblGet(c->header.ordTbl, MIB_ORD_IBSS_PS_STATE, &psState);
            utilGetBCastByInterface(0, c->header.ordTbl, &broadcast);
            filterRead = true;
        }
        const ULONG station = field->tid[0].stationIndex;
        // Stations asleep in an IBSS keep their frames; the broadcast station's leave.
        if (!(psState == 0xFFFFFFFF || (station < 32 && (psState & (1u << station)) != 0) || station == broadcast))
            continue;
        for (ULONG i = 0; i < tidCount; ++i) {
            const ULONG tid = tids[i];
            const ULONG ac = c->tidToAc[tid];
            TID_CONTEXT* t = &field->tid[tid];
            for (ULONG visit = 0; visit <= c->perTidLimit && taken < kExtractLimit; ++visit) {
                HTX_NODE* node = nullptr;
                if (mmacTidContextIsQueueEmpty(t)) break;
                // (The pass time the fragments' lifetimes are read against is
                // the commit's own: it takes it before it writes a command.)
                if (!extracting) {
                    mhiffGetCmdLen(c->header.mib, HC_TX, MHIFF_ROW_COMMAND, &hcTx);
                    extracting = true;
                }
                // What the packet needs comes first: without it the packet
                // stays queued for the next pass instead of being lost.
                MMAC_FRAG_DESC* d = nullptr;
                OS_MEM_ALLOC(&d, sizeof(MMAC_FRAG_DESC), 1, MTX_FRAG_DESC_LOOKASIDE_TAG);
                auto* p = static_cast<MTX_TX_PACKET*>(cfAllocate(flow, sizeof(MTX_TX_PACKET)));
                if (d == nullptr || p == nullptr ||
                    mmacTidContextPacketExtractToACQ(t, flow, &params, &node) != STATUS_SUCCESS || node == nullptr) {
                    if (d != nullptr) OS_MEM_FREE(d, sizeof(MMAC_FRAG_DESC), 1);
                    break;
                }
                std::memset(d, 0, sizeof *d);
                d->fromLookaside = 1;
                d->node = node;
                d->hcTxLength = hcTx;
                mTxUtilHandleTtl(node, flow, d);
                d->accessCategory = ac;
                d->hwQueue = index;
                d->tidIndex = tid;
                d->interfaceId = t->interfaceId == 1 ? 1 : 0;
                *p = MTX_TX_PACKET{d, tid == TID_CONTEXT_MGMT ? TID_CONTEXT_PAN_GROUP : tid, 0};
                ++taken;
                // Counted out all the same: its drop, later, counts it back.
                if (cfCreateAndPostEvent(flow, MMAC_EV_TX_PACKET, 0, p, sizeof *p) != STATUS_SUCCESS) {
                    mmacSchedKeepOrphan(c, d);
                    continue;
                }
                last = p;
            }
        }
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    MMAC_AC_OBJECT* o = taken != 0 ? prvObject(c, index) : nullptr;
    if (o != nullptr) {
        NdisAcquireSpinLock(&o->lock);
        o->packetsOut += taken;
        NdisReleaseSpinLock(&o->lock);
    }
    if (last == nullptr) return STATUS_UNSUCCESSFUL;
    last->flag = 1;
    return STATUS_SUCCESS;
}
