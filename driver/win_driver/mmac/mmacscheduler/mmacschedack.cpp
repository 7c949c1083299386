// The block-ack scheduler of an agreement: activation and deactivation of
// its aggregation queue, the one-packet-at-a-time pass that keeps the window
// filled, the commit of each MPDU with its sequence number, and the frames'
// completion from transmit responses, block acks and SSN updates.
#include "mmac/mmacscheduler/mmacschedack.h"

#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "tesk/nicstate.h"
#include "tesk/teskrun.h"

namespace {

// Indexed by access category, giving the queue number that prvFifo looks up: category 0 (BE) gives
// queue 1, category 1 (BK) queue 0.
constexpr ULONG kStationQueueOfAc[MMAC_NUM_AC] = {1, 0, 2, 3};  // BE, BK, VI, VO
constexpr ULONG kPanQueueBase = 4;
// Indexed by queue number. prvFifo reads entries 0 to 3 for a station and 4 to 7 with panFlag set:
// VO under panFlag is 4 + 3 = 7, which gives FIFO 5.
constexpr UCHAR kFifoOfQueue[] = {0, 1, 2, 3, 0, 4, 2, 5, 4, 7};
constexpr ULONG kPostponed = SCHED_ACK_ST_POSTPONE_A | SCHED_ACK_ST_POSTPONE_B | SCHED_ACK_ST_POSTPONE_C;
constexpr ULONG kRetried = SCHED_ACK_ST_RETRY_A | SCHED_ACK_ST_RETRY_B;

// The context is looked up on first use and kept, so a scheduler allocated with a null tesk still
// works once the flow processor can supply one.
TESK_CONTEXT* prvTesk(SCHED_ACK_SCHEDULER* s) {
    if (s->tesk == nullptr) s->tesk = fpGetTesk(s->owner->header.fp);
    return s->tesk;
}

void prvLock(SCHED_ACK_SCHEDULER* s) { NdisAcquireSpinLock(&s->lock); }
void prvUnlock(SCHED_ACK_SCHEDULER* s) { NdisReleaseSpinLock(&s->lock); }

// The inverse of prvLink. The subtraction holds only while link is the first member of
// SCHED_ACK_FRAME_WORDS and those words start at schedulerArea; moving either gives wrong
// descriptors for every list walk.
MMAC_FRAG_DESC* prvDescriptor(PACKET_NODE* link) {
    return link == nullptr ? nullptr
                           : reinterpret_cast<MMAC_FRAG_DESC*>(reinterpret_cast<UCHAR*>(link) -
                                                               offsetof(MMAC_FRAG_DESC, schedulerArea));
}
PACKET_NODE* prvLink(MMAC_FRAG_DESC* d) { return &mmacSchedAckWords(d)->link; }

// The 802.11 header lies in the inline buffer right behind the translated transmit command, so
// hcTxLength must be set (prvProcess does it) before anything reads or writes the sequence
// control.
UTIL_MGMT_HEADER* prvHeader(MMAC_FRAG_DESC* d) {
    return reinterpret_cast<UTIL_MGMT_HEADER*>(d->inlineBuffer + d->hcTxLength);
}
USHORT prvSequenceControl(MMAC_FRAG_DESC* d) { return prvHeader(d)->sequenceControl; }
HTX_TX_RECORD* prvRecord(MMAC_FRAG_DESC* d) { return d->node != nullptr ? d->node->record : nullptr; }
// The response kind lives in baRetry[1] of the packet's record. A frame without a record reads as
// NONE, the same as a frame the device has not answered yet.
ULONG prvKind(MMAC_FRAG_DESC* d) {
    const HTX_TX_RECORD* r = prvRecord(d);
    return r != nullptr ? r->baRetry[1] : SCHED_ACK_KIND_NONE;
}
void prvSetKind(MMAC_FRAG_DESC* d, ULONG kind) {
    if (HTX_TX_RECORD* r = prvRecord(d)) r->baRetry[1] = kind;
}
// A sequence control compared with another, 12-bit numbers wrapping.
int16_t prvDiff(USHORT a, USHORT b) { return static_cast<int16_t>(static_cast<USHORT>(a - b)); }

ULONG prvAccessCategory(const SCHED_ACK_SCHEDULER* s) {
    return s->tid < TID_CONTEXT_COUNT ? s->owner->tidToAc[s->tid] : MSCD_AC_NONE;
}
// A category outside the table, such as the one returned for a TID out of range, falls back to
// index 0 (BE) instead of reading past the array.
UCHAR prvFifo(const SCHED_ACK_SCHEDULER* s) {
    const ULONG ac = prvAccessCategory(s);
    const ULONG queue = (s->panFlag ? kPanQueueBase : 0) + kStationQueueOfAc[ac < MMAC_NUM_AC ? ac : 0];
    return kFifoOfQueue[queue];
}
// The TID takes the low four bits and the station the bits above: station 3 with TID 5 gives 0x35.
USHORT prvReceiverTid(const SCHED_ACK_SCHEDULER* s) { return static_cast<USHORT>((s->stationIndex << 4) + s->tid); }

// Posts in the flow, or in a new flow with the payload on the caller's stack.
NTSTATUS prvPost(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow, ULONG event, const void* payload, ULONG length) {
    // The payload is copied into the flow's memory, because callers build it on their own stack
    // and may return before the event is handled. If that allocation fails, the event goes out in
    // a new flow below.
    if (flow != nullptr) {
        PVOID p = cfAllocate(flow, length);
        if (p != nullptr) {
            std::memcpy(p, payload, length);
            return cfCreateAndPostEvent(flow, event, 0, p, length);
        }
    }
    return fpStartFlowWithEvent(s->owner->header.fp, event, 0, const_cast<void*>(payload), length);
}

// The node and its descriptor both travel with the event, so a caller must take the frame off the
// list first, or not have listed it yet.
NTSTATUS prvDrop(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    const MTX_DROP_PACKET drop{d->node, d, static_cast<ULONG>(STATUS_UNSUCCESSFUL)};
    return prvPost(s, flow, MMAC_EV_DROP_PACKET, &drop, sizeof drop);
}

// An acknowledged frame counts once.
void prvMarkAcked(SCHED_ACK_SCHEDULER* s, MMAC_FRAG_DESC* d) {
    // The same block ack can reach a frame twice, once through HandleBA and once through the
    // bitmap in HandleSsn; without this check the counter would rise for both.
    if (prvKind(d) == SCHED_ACK_KIND_ACKED) return;
    prvSetKind(d, SCHED_ACK_KIND_ACKED);
    ++s->statistics[SCHED_ACK_STAT_ACKED];
}

// A frame leaves the list: its completion carries the outcome (acknowledged
// or not) and asks for a BlockAckReq after a failed single frame.
NTSTATUS prvComplete(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, bool last) {
    // The kind must be final by now. Only ACKED gives status 0: a frame still at SENT, POSTPONED
    // or NONE completes as unsuccessful, since no acknowledgement of it was recorded.
    const ULONG kind = prvKind(d);
    if (HTX_TX_RECORD* r = prvRecord(d)) r->releaseTrigger = last ? 1 : 0;
    MTX_SCHED_ACK_TX_COMPLETE p{};
    p.descriptor = d;
    p.response = mmacSchedAckWords(d)->response;
    p.status = kind == SCHED_ACK_KIND_ACKED ? 0 : static_cast<ULONG>(STATUS_UNSUCCESSFUL);
    std::memcpy(p.receiver, s->address, sizeof p.receiver);
    // The kind itself is passed on, so whoever handles the completion can tell a failed single
    // frame (3) from an aggregate member without an acknowledgement (1 or 2).
    p.barRequest = kind;
    p.tid = s->tid;
    p.stationId = s->stationIndex;
    return prvPost(s, flow, MMAC_EV_SCHED_ACK_TX_COMPLETE, &p, sizeof p);
}

// Completes the frames of a local list in order, the release trigger on the last.
NTSTATUS prvCompleteList(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow, PACKET_QUEUE* done) {
    NTSTATUS r = STATUS_SUCCESS;
    PACKET_NODE* link = nullptr;
    // The count is read after the pop, so it is zero exactly for the last frame: a list of three
    // gives 2, 1, 0, and only the third sets the release trigger.
    while (packetQueuePopFront(done, &link) == STATUS_SUCCESS && link != nullptr)
        r |= prvComplete(s, flow, prvDescriptor(link), done->count == 0);
    // The statuses are ORed together, so the result tells whether something failed, but with
    // several failures it need not be one of their codes.
    return r;
}

NTSTATUS prvConfigure(SCHED_ACK_SCHEDULER* s, bool activate, USHORT sequenceControl, UCHAR window) {
    // A stopped adapter keeps no queue to give back; one to set up is refused.
    if (!nicIsActive(prvTesk(s))) return activate ? STATUS_WLAN_NIC_NOT_ACTIVE : STATUS_SUCCESS;
    TX_QUEUE_CONFIG q{};
    // The queue counts in plain 12-bit sequence numbers, so the fragment bits are shifted out:
    // 0x0120 starts the queue at 0x012. Deactivation resets it to 0.
    q.startIndex = activate ? static_cast<USHORT>(sequenceControl >> 4) : 0;
    q.windowSize = window;
    q.frameLimit = window;
    // Station, TID and panFlag come from the scheduler itself, so they must be stored before this
    // function is called.
    q.receiverTid = prvReceiverTid(s);
    q.fifo = prvFifo(s);
    // Bytes 7 to 9 of the record: aggregation, active, family flag.
    q.scheduled = activate ? 1 : 0;
    q.active = activate ? 1 : 0;
    q.aggregation = activate ? 1 : 0;
    return teskQueueConfig(prvTesk(s), s->hwQueue, &q);
}

// The extracted packet goes into the transmit chain with a descriptor of this scheduler.
NTSTATUS prvProcess(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow, HTX_NODE* node, ULONG queueEmpty) {
    MMAC_SCHEDULER_CONTEXT* c = s->owner;
    MMAC_FRAG_DESC* d = nullptr;
    // The descriptor is allocated on its own, while the event payload belongs to the flow; that is
    // why only the descriptor is freed when one of the two is lacking.
    OS_MEM_ALLOC(&d, sizeof(MMAC_FRAG_DESC), 1, MTX_FRAG_DESC_LOOKASIDE_TAG);
    auto* p = static_cast<MTX_TX_PACKET*>(cfAllocate(flow, sizeof(MTX_TX_PACKET)));
    if (d == nullptr || p == nullptr) {
        if (d != nullptr) OS_MEM_FREE(d, sizeof(MMAC_FRAG_DESC), 1);
        mmacTxUtilPostDropPacketEvent(flow, nullptr, node);
        // This drop carries no descriptor, so nothing leads from it back to this scheduler, and
        // the flag has to be cleared here; otherwise no later pass could start.
        InterlockedExchange(&s->schedulingInProgress, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The clearing must come before the fields below, fromLookaside and the scheduler pointer
    // included, since it wipes the whole descriptor.
    std::memset(d, 0, sizeof *d);
    d->fromLookaside = 1;
    mhiffGetCmdLen(c->header.mib, HC_TX, MHIFF_ROW_COMMAND, &d->hcTxLength);
    d->accessCategory = prvAccessCategory(s);
    d->hwQueue = s->hwQueue;
    d->tidIndex = s->tid;
    d->interfaceId = s->panFlag ? 1 : 0;
    // This pointer ties the frame to its agreement: mmacSchedAckOf reads it to find the scheduler
    // again from a descriptor.
    mmacSchedAckWords(d)->scheduler = s;
    const NTSTATUS ttl = mTxUtilHandleTtl(node, flow, d);
    // Set before the outcome of the lifetime check is examined, so the descriptor already owns its
    // node on both the drop road and the transmit road.
    d->node = node;
    if (ttl != STATUS_SUCCESS) {
        // The drop clears scheduling-in-progress.
        mmacTxUtilPostDropPacketEvent(flow, d, node);
        return ttl;
    }
    *p = MTX_TX_PACKET{d, s->tid, static_cast<UCHAR>(queueEmpty ? 1 : 0)};
    return cfCreateAndPostEvent(flow, MMAC_EV_SCHED_ACK_TX_PACKET, 0, p, sizeof *p);
}

// Where a response's status words begin: 20 bytes in on MAC type 1, 32 on
// MAC types 2 to 6; 0 for a family without aggregation queues.
ULONG prvStatusWordsAt(const MMAC_SCHEDULER_CONTEXT* c) {
    // The callback takes 0 as "not readable": it then uses no SSN and sends a member of an
    // aggregate to prvFailOnce.
    if (c->macType == MAC_TYPE_TVK) return SCHED_ACK_STATUS_AT_TVK;
    return mmacSchedUsesEdca(c) ? SCHED_ACK_STATUS_AT_VLN : 0;
}

// Payload of MMAC_EV_AGGREGATED_TX_RESPONSE.
struct SCHED_ACK_AGGREGATED_RESPONSE {
    MMAC_FRAG_DESC* descriptor;
    // Points into the descriptor's scheduler words and is not a copy, so the descriptor has to
    // outlive the event.
    const UCHAR* response;
    ULONG status;
};

// The outcome of one frame of an aggregate from its status byte; false for
// a status the device does not give.
bool prvMmacSchedAckSchedulerTranslateUCodeStatus(SCHED_ACK_SCHEDULER* s, UCHAR b, ULONG* status, ULONG* kind) {
    // The order of the tests decides when several bits are set: postponement wins over failure,
    // and failure over retry. 0x90 is thus POSTPONED in class 10, 0x82 is SENT in class 80, and
    // 0x04 matches nothing. SENT says nothing about delivery; a block ack settles that later. The
    // caller holds the lock, since the counters change here.
    if (b == 0) {
        *status = 0;
        *kind = SCHED_ACK_KIND_SENT;
        ++s->statistics[SCHED_ACK_STAT_SENT];
    } else if (b & kPostponed) {
        *status = 0;
        *kind = SCHED_ACK_KIND_POSTPONED;
        ++s->statistics[(b & SCHED_ACK_ST_POSTPONE_A)   ? SCHED_ACK_STAT_CLASS_10
                        : (b & SCHED_ACK_ST_POSTPONE_B) ? SCHED_ACK_STAT_CLASS_20
                                                        : SCHED_ACK_STAT_CLASS_40];
    } else if (b & SCHED_ACK_ST_FAILED) {
        *status = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
        *kind = SCHED_ACK_KIND_SENT;
        ++s->statistics[SCHED_ACK_STAT_CLASS_80];
    } else if (b & kRetried) {
        *status = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
        *kind = SCHED_ACK_KIND_SENT;
        ++s->statistics[(b & SCHED_ACK_ST_RETRY_A) ? SCHED_ACK_STAT_CLASS_01 : SCHED_ACK_STAT_CLASS_02];
    } else {
        return false;
    }
    return true;
}

// A response the scheduler cannot read for this frame: the frame fails once,
// at once (a BlockAckReq moves the peer's window past it).
void prvFailOnce(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    LOG_TRACE();
    prvLock(s);
    // Taking the frame off the list under the lock decides who finishes it. If it is no longer
    // listed, another road has already completed or dropped it, and a second completion must not
    // follow.
    const bool listed = packetQueueRemove(&s->frames, prvLink(d)) == STATUS_SUCCESS;
    if (listed) {
        // The subtraction stops at zero, because deactivation and flushing reset the totals and a
        // late frame would otherwise wrap them around to a huge value.
        s->airTime = s->airTime >= d->fragAirTime ? s->airTime - d->fragAirTime : 0;
        s->onAirLength = s->onAirLength >= d->onAirLength ? s->onAirLength - d->onAirLength : 0;
        ++s->statistics[SCHED_ACK_STAT_FINAL_FAILURES];
    }
    prvUnlock(s);
    if (!listed) return;
    // The kind has to be set before prvComplete, which derives both the status and the BlockAckReq
    // request from it.
    prvSetKind(d, SCHED_ACK_KIND_FAILED);
    prvComplete(s, flow, d, true);
}

}  // namespace

SCHED_ACK_FRAME_WORDS* mmacSchedAckWords(MMAC_FRAG_DESC* d) {
    // The words are laid over a raw byte area, so enlarging the response or adding a member must
    // still fit its size and alignment; the build stops here if it does not.
    static_assert(sizeof(SCHED_ACK_FRAME_WORDS) <= sizeof(MMAC_FRAG_DESC::schedulerArea));
    static_assert(offsetof(MMAC_FRAG_DESC, schedulerArea) % alignof(SCHED_ACK_FRAME_WORDS) == 0);
    return reinterpret_cast<SCHED_ACK_FRAME_WORDS*>(d->schedulerArea);
}

SCHED_ACK_SCHEDULER* mmacSchedAckOf(MMAC_SCHEDULER_CONTEXT* c, MMAC_FRAG_DESC* d) {
    if (c == nullptr || d == nullptr) return nullptr;
    SCHED_ACK_SCHEDULER* s = mmacSchedAckWords(d)->scheduler;
    // The pointer read from the descriptor is only compared, never followed, until it equals the
    // address of one of the context's own schedulers. A descriptor whose words hold something else
    // therefore yields null.
    for (ULONG i = 0; s != nullptr && i < c->resourceCount; ++i)
        if (s == &c->resources[i].ackScheduler) return s;
    return nullptr;
}

NTSTATUS mmacSchedAckSchedulerAllocate(SCHED_ACK_SCHEDULER* s, MMAC_SCHEDULER_CONTEXT* owner, ULONG index,
                                       TESK_CONTEXT* tesk) {
    if (s == nullptr || owner == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    std::memset(s, 0, sizeof *s);
    const ULONG base = mmacSchedUsesEdca(owner) ? SCHED_ACK_QUEUE_BASE_EDCA : SCHED_ACK_QUEUE_BASE_LEGACY;
    // The aggregation queues follow a fixed base, so index 2 becomes hardware queue 12 on an EDCA
    // device and 9 on a legacy one.
    s->hwQueue = static_cast<UCHAR>(base + index);
    s->owner = owner;
    s->tesk = tesk;
    packetQueueInit(&s->frames);
    NdisAllocateSpinLock(&s->lock);
    return STATUS_SUCCESS;
}

NTSTATUS mmacSchedAckSchedulerFree(SCHED_ACK_SCHEDULER* s) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The list must have been emptied by a flush or by CompleteAll first: listed frames point back
    // to this scheduler, and their completion would need the lock released below.
    UTIL_FATAL_CHECK(s->frames.count == 0, STATUS_UNSUCCESSFUL);
    NdisFreeSpinLock(&s->lock);
    return STATUS_SUCCESS;
}

NTSTATUS mmacSchedAckSchedulerActivate(SCHED_ACK_SCHEDULER* s, UCHAR stationIndex, const UCHAR* address,
                                       USHORT sequenceControl, UCHAR tid, UCHAR bufferSize) {
    if (s == nullptr || address == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    s->active = 1;
    std::memcpy(s->address, address, sizeof s->address);
    s->stationIndex = stationIndex;
    s->tid = tid;
    s->nextSequenceControl = sequenceControl;
    // The window starts one step behind the first frame, so that an SSN equal to the first number
    // already counts as movement: with 0x0120 the start is 0x0110, and the difference of 16 is
    // positive. For sequence control 0 the start wraps to 0xFFF0.
    s->windowStart = static_cast<USHORT>(sequenceControl - SCHED_ACK_SEQUENCE_STEP);
    s->activationSequenceControl = sequenceControl;
    s->airTime = s->onAirLength = 0;
    std::memset(s->statistics, 0, sizeof s->statistics);
    // The peer's buffer size (kept in 8 bits) as the window; the queue holds at most 64.
    const UCHAR window = bufferSize == 0 || bufferSize > SCHED_ACK_BITMAP_BITS ? SCHED_ACK_DEACTIVATED_WINDOW
                                                                              : bufferSize;
    // A buffer size of 32 is used as it is, while 0 and values above 64 have become 64. The call
    // comes last because prvConfigure reads the TID and station stored above.
    return prvConfigure(s, true, sequenceControl, window);
}

NTSTATUS mmacSchedAckSchedulerDeactivate(SCHED_ACK_SCHEDULER* s, USHORT* sequenceControl) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NTSTATUS r = STATUS_SUCCESS;
    if (s->active) {
        // The caller's variable is written only for an active scheduler, and stays as it was
        // otherwise.
        if (sequenceControl != nullptr) *sequenceControl = s->nextSequenceControl;
        r = prvConfigure(s, false, 0, SCHED_ACK_DEACTIVATED_WINDOW);
        // Only the totals are reset. Frames still listed stay there until an SSN update, a flush
        // or CompleteAll takes them out.
        s->airTime = s->onAirLength = 0;
        s->active = 0;
    }
    return r;
}

NTSTATUS mmacSchedAckSchedulerSchedule(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Only one packet per agreement may be between extraction and commit, which keeps the
    // numbering in order. A second caller returns success without doing anything. The flag
    // outlives this function: the commit clears it, or the drop if the packet does not get that
    // far.
    if (InterlockedCompareExchange(&s->schedulingInProgress, 1, 0) != 0) return STATUS_SUCCESS;
    MMAC_SCHEDULER_CONTEXT* c = s->owner;
    prvLock(s);
    // The count is taken under the lock, so a commit that has cleared the flag but not yet
    // appended its frame is waited for and counted.
    const ULONG listed = s->frames.count;
    const bool active = s->active != 0;
    prvUnlock(s);
    // This pass counts among the packets in process.
    const ULONG inProcess = static_cast<ULONG>(InterlockedIncrement(&s->inProcess));
    NTSTATUS r = STATUS_SUCCESS;
    // The pass has counted itself already: with 250 frames listed and one pass the sum is 251 and
    // a packet may be taken, with 251 listed it is 252 and the pass ends.
    if (!active || listed + inProcess > SCHED_ACK_WINDOW_FRAMES) {
        InterlockedExchange(&s->schedulingInProgress, 0);
    } else {
        MIB_LOCK_SET set{};
        // The scheduler's own lock is taken together with the station table through the lock set,
        // not by prvLock, so it must not be held when the set is acquired.
        set.extraLock = &s->lock;
        set.staTbl = c->header.staTbl;
        imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
        PVOID station = nullptr, f = nullptr;
        UCHAR index = 0;
        HTX_NODE* node = nullptr;
        SCHED_EXTRACT_PARAMS params{c->packetPool, nullptr, c->amsduEnabled, 0, 0};
        // The station is looked up afresh by address in each pass, so one that has left the table
        // simply yields no node.
        if (mibStaTblGet(c->header.staTbl, s->address, s->panFlag ? MIB_STA_PORT_PAN : 0, &station, &index) ==
                STATUS_SUCCESS &&
            station != nullptr && mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_TX, station, &f) == STATUS_SUCCESS &&
            f != nullptr)
            mmacTidContextPacketExtractToScdQ(&static_cast<MMAC_STA_TX_FIELD*>(f)->tid[s->tid], flow, &params, &node);
        imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
        // Without a packet the flag is given back at once. With one it stays set and passes to
        // prvProcess along with the packet.
        if (node == nullptr)
            InterlockedExchange(&s->schedulingInProgress, 0);
        else
            r = prvProcess(s, flow, node, params.queueEmpty);
    }
    // The pass leaves the count even though its packet may still be in the chain; the flag, still
    // set for that packet, keeps the next pass from starting.
    InterlockedDecrement(&s->inProcess);
    return r;
}

NTSTATUS mmacSchedAckSchedulerCommitFragment(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    if (s == nullptr || flow == nullptr || d == nullptr || d->node == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = s->owner;
    const ULONGLONG now = static_cast<ULONGLONG>(KeQueryInterruptTime());
    prvLock(s);
    const LONGLONG left = mTxUtilFinalProcessTtl(d, now);
    // A lifetime that has already run out becomes 0, since a negative value would turn into a very
    // long one when made unsigned.
    d->txRecord.lifetime = left < 0 ? 0 : static_cast<ULONG>(left);
    d->stationId = d->txRecord.stationId;
    // The padded QoS header is announced to the firmware, which refuses QoS data without it.
    if (d->packetFlags & MTX_PKT_HEADER_PADDED) d->txRecord.txFlags |= TX_FLAG_HEADER_PADDED;
    // The translation fills the front of the inline buffer; the sequence control is written
    // afterwards into the header behind it.
    NTSTATUS r = mhiffTranslateCmd(c->header.mib, HC_TX, MHIFF_ROW_COMMAND, &d->txRecord, d->inlineBuffer);
    if (r != STATUS_SUCCESS) {
        // The lock is released before the drop is posted. The frame was not listed and its number
        // not used, so there is nothing to undo here.
        prvUnlock(s);
        prvDrop(s, flow, d);
        return r;
    }
    const USHORT sequenceControl = s->nextSequenceControl;
    prvHeader(d)->sequenceControl = sequenceControl;
    HTX_TX_RECORD* record = prvRecord(d);
    if (record != nullptr) {
        // The record's copy of the header gets the same number as the transmitted one, provided it
        // is long enough to hold the field.
        if (record->headerLength >= sizeof(UTIL_MGMT_HEADER))
            reinterpret_cast<UTIL_MGMT_HEADER*>(record->header)->sequenceControl = sequenceControl;
        record->commitTime = now;
    }
    d->flow = flow;
    // The frame that fills the window ends the burst: the next pass takes
    // nothing (it counts itself in process), and a frame left unpushed
    // would never reach the device.
    if (s->frames.count + 1 + static_cast<ULONG>(s->inProcess) + 1 > SCHED_ACK_WINDOW_FRAMES) d->endOfBurst = 1;
    // The lock stays held from the push until the frame is listed. A response that arrives early
    // and wants to take the frame off the list has to wait, and so finds it there.
    r = teskSendFragment(prvTesk(s), s->hwQueue, reinterpret_cast<TX_FRAME_DESC*>(d), s,
                         mmacSchedAckSchedulerSendCompleteCb);
    if (r != STATUS_SUCCESS) {
        prvUnlock(s);
        prvDrop(s, flow, d);
        return r;
    }
    // Cleared before the append but still under the lock: a new pass may claim the flag now, yet
    // it waits for the lock before it reads the frame count.
    InterlockedExchange(&s->schedulingInProgress, 0);
    packetQueueAppend(&s->frames, prvLink(d));
    s->airTime += d->fragAirTime;
    s->onAirLength += d->onAirLength;
    // The number advances only after a successful push, so a frame that failed above leaves no gap
    // in the sequence. 0xFFF0 plus 16 wraps to 0, as the 12-bit number does.
    s->nextSequenceControl = static_cast<USHORT>(sequenceControl + SCHED_ACK_SEQUENCE_STEP);
    // Kind NONE marks the frame as not answered yet, which keeps HandleSsn from moving the window
    // past it on a BlockAckReq.
    if (record != nullptr) record->baRetry[0] = record->baRetry[1] = 0;
    prvUnlock(s);
    return STATUS_SUCCESS;
}

namespace {

// The frame's outcome kept with it and posted; a final one counted and, when
// the firmware's SSN is past the window, reported.
void prvMmacSchedAckSchedulerTxResponse(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d,
                                        const TX_RESPONSE& tr, ULONG status, ULONG kind, bool haveSsn, USHORT ssn) {
    SCHED_ACK_AGGREGATED_RESPONSE a{d, mmacSchedAckWords(d)->response, status};
    HTX_TX_RECORD* record = prvRecord(d);
    if (record != nullptr) {
        // Counts the responses given for this frame; the kind beside it holds only the latest
        // outcome.
        ++record->baRetry[0];
        record->releaseTrigger = 1;
        record->baRetry[1] = kind;
    }
    // The response is stored before the event is posted, because the payload only points at it.
    std::memcpy(mmacSchedAckWords(d)->response, &tr, sizeof tr);
    prvPost(s, flow, MMAC_EV_AGGREGATED_TX_RESPONSE, &a, sizeof a);
    // SENT and POSTPONED are provisional, so a member of an aggregate stops here and waits for a
    // block ack or an SSN update. Only a single frame's outcome is final.
    if (kind != SCHED_ACK_KIND_FAILED && kind != SCHED_ACK_KIND_ACKED) return;
    prvLock(s);
    ++s->statistics[kind == SCHED_ACK_KIND_ACKED ? SCHED_ACK_STAT_ACKED : SCHED_ACK_STAT_FINAL_FAILURES];
    // Only an SSN strictly ahead is reported; the window itself does not move here. The frame also
    // stays listed until HandleSsn passes its number.
    const bool moved = haveSsn && prvDiff(static_cast<USHORT>(ssn << 4), s->windowStart) > 0;
    prvUnlock(s);
    if (!moved) return;
    MSCD_SSN_INLINE info{MSCD_SSN_KIND_INLINE, ssn, s->tid, {}};
    std::memcpy(info.address, s->address, sizeof info.address);
    prvPost(s, flow, MMAC_EV_UCODE_BA_SSN, &info, sizeof info);
}

}  // namespace

void mmacSchedAckSchedulerSendCompleteCb(PVOID scheduler, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    auto* s = static_cast<SCHED_ACK_SCHEDULER*>(scheduler);
    if (s == nullptr || response == nullptr || slot == nullptr) return;
    auto* d = reinterpret_cast<MMAC_FRAG_DESC*>(slot->wordA);
    auto* flow = static_cast<CURRENT_FLOW*>(slot->wordB);
    MMAC_SCHEDULER_CONTEXT* c = s->owner;
    // On an aborted command or a pending flush the frame stays on the list untouched, for the
    // flush or CompleteAll to collect.
    if (d == nullptr || (response->flags & MSCD_RESPONSE_FLAG_ABORTED) != 0 || c->flushPending) return;
    const auto* payload = reinterpret_cast<const UCHAR*>(response + 1);
    const ULONG length = slot->responseLength;
    USHORT wire = 0;
    TX_RESPONSE tr{};
    // The wire length depends on the device family and is checked against the received length
    // before the translation reads the payload. A response that fails here has no usable status,
    // so the frame is finished as failed.
    if (mhiffGetCmdLen(c->header.mib, HC_TX, MHIFF_ROW_RESPONSE, &wire) != STATUS_SUCCESS || wire == 0 ||
        length < wire || mhiffTranslateCmd(c->header.mib, HC_TX, MHIFF_ROW_RESPONSE, payload, &tr) != STATUS_SUCCESS ||
        tr.frameCount < 1) {
        prvFailOnce(s, flow, d);
        return;
    }
    ULONG status = 0, kind = SCHED_ACK_KIND_NONE;
    // The firmware's SSN: the word behind the status words, where the response holds it.
    const ULONG at = prvStatusWordsAt(c);
    // One four-byte word per frame precedes the SSN: with the words at 20 and three frames it lies
    // at 32, and the response must be at least 34 bytes long.
    const ULONG ssnAt = at + 4 * tr.frameCount;
    const bool haveSsn = at != 0 && tr.frameCount <= SCHED_ACK_WINDOW_FRAMES && ssnAt + 2 <= length;
    // Its low 8 bits are the queue's position (all that the NIC layer reads
    // too); the rest comes from the window, which moves by less than 256.
    const USHORT base = static_cast<USHORT>(s->windowStart >> 4);
    // The forward distance is taken modulo 256 and added to the window: base 0x0FE with byte 0x03
    // gives a distance of 5 and SSN 0x103. The mask wraps the result, so base 0xFFE with byte 0x01
    // gives 0x001.
    const USHORT ssn =
        haveSsn ? static_cast<USHORT>((base + ((payload[ssnAt] - base) & 0xFF)) & 0x0FFF) : static_cast<USHORT>(0);
    if (tr.frameCount == 1) {
        const UCHAR b = static_cast<UCHAR>(tr.status);
        // Bits 4 to 6 are ignored, so 0x86 and 0xC6 both count as dropped.
        if ((b & SCHED_ACK_ST_DROP_MASK) == SCHED_ACK_ST_DROPPED) {
            prvLock(s);
            const bool listed = packetQueueRemove(&s->frames, prvLink(d)) == STATUS_SUCCESS;
            if (listed) {
                s->airTime = s->airTime >= d->fragAirTime ? s->airTime - d->fragAirTime : 0;
                s->onAirLength = s->onAirLength >= d->onAirLength ? s->onAirLength - d->onAirLength : 0;
            }
            // Compared while the lock is held, but acted on only after the drop has been posted.
            const bool moved = haveSsn && prvDiff(static_cast<USHORT>(ssn << 4), s->windowStart) > 0;
            prvUnlock(s);
            if (!listed) return;
            prvDrop(s, flow, d);
            if (moved) {
                const MSCD_SSN_INLINE info{MSCD_SSN_KIND_INLINE, ssn, s->tid, {}};
                MSCD_SSN_INLINE local = info;
                std::memcpy(local.address, s->address, sizeof local.address);
                const MSCD_SCHED_ACK_SSN p{s, 0, ssn, nullptr};
                // The information travels with the event: both in the flow's memory.
                if (flow != nullptr) {
                    auto* i = static_cast<MSCD_SSN_INLINE*>(cfAllocate(flow, sizeof local));
                    auto* e = static_cast<MSCD_SCHED_ACK_SSN*>(cfAllocate(flow, sizeof p));
                    if (i != nullptr && e != nullptr) {
                        *i = local;
                        *e = p;
                        // Redirected to the copy in the flow, since the local record disappears
                        // when the callback returns.
                        e->information = i;
                        cfCreateAndPostEvent(flow, MMAC_EV_SCHED_ACK_SSN, 0, e, sizeof *e);
                        return;
                    }
                }
                // Reached without a flow, or when its memory ran out: a new flow is started with
                // both records on the stack.
                MSCD_SCHED_ACK_SSN e = p;
                e.information = &local;
                fpStartFlowWithEvent(c->header.fp, MMAC_EV_SCHED_ACK_SSN, 0, &e, sizeof e);
            }
            return;
        }
        // A single frame succeeds with status 1 or 0x40 to 0x43; 0x44 or 0x82, for instance, is a
        // failure. Both results are final.
        status = b == 1 || (b >= 0x40 && b <= 0x43) ? 0 : static_cast<ULONG>(STATUS_UNSUCCESSFUL);
        kind = status == 0 ? SCHED_ACK_KIND_ACKED : SCHED_ACK_KIND_FAILED;
    } else {
        // Each frame of the aggregate finds its own word by its position: with the words at 32,
        // position 2 reads byte 40 and needs a response of at least 44 bytes. The bounds are
        // tested before the byte is read.
        const ULONG word = at + 4ul * d->reportPosition;
        prvLock(s);
        const bool known = at != 0 && d->reportPosition < tr.frameCount && word + 4 <= length &&
                           prvMmacSchedAckSchedulerTranslateUCodeStatus(s, payload[word], &status, &kind);
        prvUnlock(s);
        if (!known) {
            prvFailOnce(s, flow, d);
            return;
        }
    }
    prvMmacSchedAckSchedulerTxResponse(s, flow, d, tr, status, kind, haveSsn, ssn);
}

NTSTATUS mmacSchedAckSchedulerHandleBA(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW*, const SCHED_ACK_BA_INFO* info) {
    if (s == nullptr || info == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    UTIL_FATAL_CHECK((info->control & SCHED_ACK_BA_COMPRESSED) != 0, STATUS_UNSUCCESSFUL);
    prvLock(s);
    // Marks frames but removes none; they leave the list when HandleSsn moves the window.
    for (PACKET_NODE* link = packetQueueGetHead(&s->frames); link != nullptr; link = link->next) {
        MMAC_FRAG_DESC* d = prvDescriptor(link);
        // Sixteen steps of sequence control make one bitmap position. From a start of 0x0100,
        // frame 0x0190 has offset 9, which is bit 1 of byte 1. The signed 16-bit difference keeps
        // this right over the wrap: from 0xFFE0 to 0x0010 is offset 3.
        const int16_t offset = static_cast<int16_t>(prvDiff(prvSequenceControl(d), info->startingSequenceControl) / 16);
        // The bitmap says nothing about frames before its start or 64 and more past it, so their
        // kinds stay as they are.
        if (offset < 0 || offset >= static_cast<int16_t>(SCHED_ACK_BITMAP_BITS)) continue;
        const bool acked = (info->bitmap[offset / 8] >> (offset % 8)) & 1;
        const ULONG kind = prvKind(d);
        if (acked && kind != SCHED_ACK_KIND_NONE)
            prvMarkAcked(s, d);
        else if (!acked && kind != SCHED_ACK_KIND_NONE && kind != SCHED_ACK_KIND_SENT)
            logFatalCheckFailed(__func__, __LINE__);
    }
    prvUnlock(s);
    return STATUS_SUCCESS;
}

NTSTATUS mmacSchedAckSchedulerHandleSsn(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow, USHORT ssn,
                                        const void* information) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The firmware's compressed block ack, when it came with one that holds its bitmap.
    const SCHED_ACK_BA_NOTIFICATION* n = nullptr;
    // Each form of the record begins with a ULONG kind, so the tag can be read before the layout
    // is known.
    if (information != nullptr && *static_cast<const ULONG*>(information) == MSCD_SSN_KIND_NOTIFICATION) {
        const auto* r = static_cast<const MMAC_BA_SSN_RECORD*>(information);
        if (r->body != nullptr && r->length >= sizeof(SCHED_ACK_BA_NOTIFICATION))
            n = static_cast<const SCHED_ACK_BA_NOTIFICATION*>(r->body);
    }
    const bool bar = information != nullptr && *static_cast<const ULONG*>(information) == MSCD_SSN_KIND_BAR;
    PACKET_QUEUE done{};
    packetQueueInit(&done);
    prvLock(s);
    if (bar) {
        // The recipient's window moved: ours only forward, and never past a
        // frame the device has not answered for yet.
        USHORT target = static_cast<USHORT>(ssn << 4);
        for (PACKET_NODE* link = packetQueueGetHead(&s->frames); link != nullptr; link = link->next) {
            MMAC_FRAG_DESC* d = prvDescriptor(link);
            // The list is in sequence order, so the first frame of kind NONE is the oldest one
            // unanswered, and the search ends there. If the peer moved to 0x200 and that frame is
            // 0x1E0, the target becomes 0x1E0 and the SSN 0x1E.
            if (prvKind(d) != SCHED_ACK_KIND_NONE) continue;
            if (prvDiff(prvSequenceControl(d), target) < 0) target = prvSequenceControl(d);
            break;
        }
        if (prvDiff(target, s->windowStart) <= 0) {
            prvUnlock(s);
            return STATUS_SUCCESS;
        }
        ssn = static_cast<USHORT>(target >> 4);
    }
    // Any other SSN is taken as it is, without the forward check made for a BlockAckReq.
    s->windowStart = static_cast<USHORT>(ssn << 4);
    PACKET_NODE* next = nullptr;
    for (PACKET_NODE* link = packetQueueGetHead(&s->frames); link != nullptr; link = next) {
        // Fetched before the body runs, because moving the frame to the done list changes its
        // link.
        next = link->next;
        MMAC_FRAG_DESC* d = prvDescriptor(link);
        const USHORT sequenceControl = prvSequenceControl(d);
        // The bitmap is applied before the window test, so a frame that leaves in this same pass
        // completes with its acknowledgement already recorded.
        if (n != nullptr) {
            const int16_t offset = static_cast<int16_t>(prvDiff(sequenceControl, n->startingSequenceControl) / 16);
            if (offset >= 0 && offset < static_cast<int16_t>(SCHED_ACK_BITMAP_BITS)) {
                const bool acked = (n->bitmap[offset / 8] >> (offset % 8)) & 1;
                const ULONG kind = prvKind(d);
                if (acked && kind != SCHED_ACK_KIND_NONE)
                    prvMarkAcked(s, d);
                else if (!acked && kind == SCHED_ACK_KIND_POSTPONED)
                    logFatalCheckFailed(__func__, __LINE__);
            }
        }
        // The SSN names the first frame still in the window, so only earlier ones leave: 0x20
        // completes frames up to 0x1F0 and keeps 0x200.
        if (prvDiff(sequenceControl, s->windowStart) < 0) {
            packetQueueRemove(&s->frames, link);
            s->airTime = s->airTime >= d->fragAirTime ? s->airTime - d->fragAirTime : 0;
            s->onAirLength = s->onAirLength >= d->onAirLength ? s->onAirLength - d->onAirLength : 0;
            packetQueueAppend(&done, link);
        }
    }
    prvUnlock(s);
    // The completions are posted after the lock is released; the frames are on a local list by
    // then, out of reach of the other roads.
    prvCompleteList(s, flow, &done);
    return STATUS_SUCCESS;
}

NTSTATUS mmacSchedAckSchedulerFlushAllPackets(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    PACKET_QUEUE dropped{};
    packetQueueInit(&dropped);
    // All frames move to a local list under the lock, so a late response finds its frame no longer
    // listed, and the drops can be posted without the lock.
    prvLock(s);
    PACKET_NODE* link = nullptr;
    while (packetQueuePopFront(&s->frames, &link) == STATUS_SUCCESS && link != nullptr) packetQueueAppend(&dropped, link);
    s->airTime = s->onAirLength = 0;
    prvUnlock(s);
    while (packetQueuePopFront(&dropped, &link) == STATUS_SUCCESS && link != nullptr) {
        MMAC_FRAG_DESC* d = prvDescriptor(link);
        // Without a flow the station goes away: its packets leave without a release to it.
        if (flow == nullptr)
            if (HTX_TX_RECORD* r = prvRecord(d)) r->releaseToScheduler = 0;
        prvDrop(s, flow, d);
    }
    return STATUS_SUCCESS;
}

NTSTATUS mmacSchedAckSchedulerCompleteAll(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    PACKET_QUEUE done{};
    packetQueueInit(&done);
    prvLock(s);
    PACKET_NODE* link = nullptr;
    while (packetQueuePopFront(&s->frames, &link) == STATUS_SUCCESS && link != nullptr) packetQueueAppend(&done, link);
    // Reset along with the list, since the totals cover only listed frames.
    s->airTime = s->onAirLength = 0;
    prvUnlock(s);
    // No kind is changed on the way: a frame acknowledged before the reset still completes with
    // status 0, the others as unsuccessful.
    return prvCompleteList(s, flow, &done);
}

USHORT mmacSchedAckSchedulerGetSequenceControl(SCHED_ACK_SCHEDULER* s) {
    // A null scheduler gives 0, which is also a valid sequence control, so the two cannot be told
    // apart from the result.
    return s != nullptr ? s->nextSequenceControl : 0;
}

ULONG mmacSchedAckSchedulerFrameCount(SCHED_ACK_SCHEDULER* s) { return s != nullptr ? s->frames.count : 0; }

void mmacSchedAckSchedulerDropped(SCHED_ACK_SCHEDULER* s) {
    // Gives back the flag claimed in mmacSchedAckSchedulerSchedule. Null is accepted, so the
    // result of mmacSchedAckOf can be passed in directly.
    if (s != nullptr) InterlockedExchange(&s->schedulingInProgress, 0);
}
