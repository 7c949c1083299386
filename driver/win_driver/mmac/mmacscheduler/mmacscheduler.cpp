// MmacScheduler: the service, its start, the hand-off of fragments to the
// EDCA objects, the completions, triggers, packet release, flush, reset and
// radio, the QoS parameters and the block-ack resource pool.
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "mmac/mmacscheduler/mmacschedac.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacpanclient.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacconnection/mcnctordinals.h"

namespace {

// Setup ORs this bit into the flags of the stored RXON record when the registry row asks for it.
constexpr ULONG kPollStatisticsFlag = 0x8000;
// A reset of this level ends with scheduling on, even when it was off as the reset began: the
// completion handler overwrites savedEnabled with 1.
constexpr ULONG kResetKeepsScheduling = 3;
// Passed where a reset covers the station and the PAN interface together; 0 and 1 name one of
// them.
constexpr ULONG kInterfaceBoth = 2;

MMAC_SCHEDULER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<MMAC_SCHEDULER_CONTEXT*>(s); }

// The read status is dropped. v starts at 0, so a value the table does not write reads as 0, and
// callers cannot tell that from a stored 0.
ULONG prvOrd(MMAC_SCHEDULER_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    mibOrdTblGet(c->header.ordTbl, ordinal, &v);
    return v;
}
// As prvOrd, but the caller picks the value that stands when the row is not written.
ULONG prvReg(MMAC_SCHEDULER_CONTEXT* c, ULONG row, ULONG fallback) {
    ULONG v = fallback;
    mibRegTblGet(c->header.regTbl, row, &v);
    return v;
}

// The pending count is not touched here. The drop handler lowers it later through d->edcaObject,
// so a caller with a counted fragment must set that pointer before dropping it.
NTSTATUS prvDrop(CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    mmacTxUtilPostDropPacketEvent(flow, d, d->node);
    return STATUS_SUCCESS;
}

// Serves both SETUP and RESUME. The table lock is released before the scheduler lock is taken:
// elsewhere the scheduler lock comes first when both are held, and nesting them the other way
// round here could deadlock.
NTSTATUS mmacSchedHandleSetup(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    if (prvReg(c, MMAC_REG_ENABLE_POLL_STAT, 0) != 0) {
        MIB_LOCK_SET set{};
        set.ordVarLenTbl = c->header.ordVarLenTbl;
        imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
        PVOID rxon = nullptr;
        // The record's length is checked before the cast, as flags is written in place inside the
        // table's own storage.
        if (mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_RXON, &rxon) == STATUS_SUCCESS && rxon != nullptr &&
            mibRecordGetLength(rxon) >= sizeof(RXON_CMD))
            static_cast<RXON_CMD*>(rxon)->flags |= kPollStatisticsFlag;
        imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    }
    mmacSchedLock(c);
    // Init leaves scheduling off; from here on triggers fetch packets. The flag is set before
    // SETUP_COMPLETE is posted, so whatever that event starts finds scheduling on.
    c->enabled = 1;
    mmacSchedUnlock(c);
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// Maps the TID to its access category and lets that category's object fetch packets. The fetch
// runs under the scheduler lock, while both orphan passes run outside it.
NTSTATUS mmacSchedHandleTriggerTidScheduling(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    auto* t = static_cast<MSCD_TRIGGER_TID*>(e->payload);
    if (t == nullptr || e->length < sizeof *t) {
        UTIL_ASSERT(false);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // Orphans first (a scheduling object waits for their drop), and those
    // this fetch makes before the flow goes on.
    mmacSchedDropOrphans(c, flow);
    mmacSchedLock(c);
    // A TID beyond the table becomes MSCD_AC_NONE and fails the test below. Such a trigger, like
    // one that arrives while scheduling is off, returns success and is not remembered;
    // prvTriggerAll makes up for the latter.
    const ULONG ac = t->tidIndex < TID_CONTEXT_COUNT ? c->tidToAc[t->tidIndex] : MSCD_AC_NONE;
    NTSTATUS r = STATUS_SUCCESS;
    if (c->enabled && ac < MSCD_AC_NONE)
        r = mmacSchedUsesEdca(c) ? mmacEDCATriggerAc(c, flow, ac, t->panInterface) : mmacSchedAcTriggerAc(c, flow, ac);
    mmacSchedUnlock(c);
    mmacSchedDropOrphans(c, flow);
    return r;
}

// Scheduling resumes (flush done, reset complete, radio on): the frames that
// were queued while it was off have had their triggers refused, so every
// access category of both interfaces is triggered once. Without a flow each
// trigger starts one of its own.
void prvTriggerAll(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow) {
    // One TID stands for each access category: 0 best effort, 1 background, 4 video, 6 voice in
    // the usual 802.1D mapping. The trigger handler turns it back into a category through tidToAc.
    static constexpr ULONG kTidOfAc[MMAC_NUM_AC] = {0, 1, 4, 6};
    // Two interfaces times four categories give eight triggers. MAC types without EDCA objects
    // ignore the interface, so there each category is triggered twice.
    for (ULONG pan = 0; pan <= 1; ++pan) {
        for (ULONG tid : kTidOfAc) {
            MSCD_TRIGGER_TID local{tid, pan};
            if (flow == nullptr) {
                if (fpStartFlowWithEvent(c->header.fp, MMAC_EV_TRIGGER_TID_SCHEDULING, 0, &local, sizeof local) !=
                    STATUS_SUCCESS)
                    LOG_TRACE();
                continue;
            }
            // A failed allocation or post is only logged and the loop goes on, so one lost trigger
            // does not hold back the other categories.
            auto* t = static_cast<MSCD_TRIGGER_TID*>(cfAllocate(flow, sizeof(MSCD_TRIGGER_TID)));
            if (t == nullptr ||
                (*t = local, cfCreateAndPostEvent(flow, MMAC_EV_TRIGGER_TID_SCHEDULING, 0, t, sizeof *t)) !=
                    STATUS_SUCCESS)
                LOG_TRACE();
        }
    }
}

// The adapter's first free TX command slots hold what each fragment needs. A
// fragment the security service marked (its key gone since the MSDU step) is
// dropped, as while scheduling is off.
NTSTATUS mmacSchedHandleMpduReadyVelnor(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    auto* list = static_cast<MMAC_FRAG_LIST*>(e->payload);
    // The count is checked before fragments[0] is read and before the list is handed to the
    // handler of the other MAC types.
    if (list == nullptr || e->length < sizeof *list || list->count == 0 || list->count > MTX_MAX_FRAGMENTS)
        return STATUS_WLAN_BAD_PARAMETER;
    mmacSchedDropOrphans(c, flow);
    if (!mmacSchedUsesEdca(c)) return mmacSchedHandleMpduReady(s, flow, e);
    // The first fragment's object serves the whole list. Without one there is no count to settle,
    // so the fragments are dropped and the event still succeeds.
    auto* o = static_cast<EDCA_OBJECT*>(list->fragments[0]->edcaObject);
    if (o == nullptr) {
        for (ULONG i = 0; i < list->count; ++i) prvDrop(flow, list->fragments[i]);
        return STATUS_SUCCESS;
    }
    // The packet is taken as counted once already, so a list of three fragments adds two. This
    // comes before the loop because drops count out one descriptor at a time; adding later could
    // let the count reach zero while fragments remain.
    if (list->count > 1) {
        NdisAcquireSpinLock(&o->lock);
        o->fragmentsPending += list->count - 1;
        NdisReleaseSpinLock(&o->lock);
    }
    NTSTATUS r = STATUS_SUCCESS;
    for (ULONG i = 0; i < list->count; ++i) {
        MMAC_FRAG_DESC* d = list->fragments[i];
        // Set before anything can fail: both the drop handler and the completion handler find the
        // object to count out through this pointer.
        d->edcaObject = o;
        if (!c->enabled || (d->packetFlags & MTX_PKT_SECURITY_DROP) != 0) {
            prvDrop(flow, d);
            continue;
        }
        const NTSTATUS st = mmacEDCAPacketReady(o, flow, d);
        // A refused fragment does not stop the ones after it. The event returns the status of the
        // last refusal.
        if (st != STATUS_SUCCESS) {
            prvDrop(flow, d);
            r = st;
        }
    }
    return r;
}

// Counts the frame out of its object and then triggers the same access category, so a completion
// is what pulls the next packets in. mmacSchedRunTxHandler can also call it directly.
NTSTATUS mmacSchedTxCompleteVelnor(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    auto* p = static_cast<MSCD_TX_COMPLETE*>(e->payload);
    if (p == nullptr || e->length < sizeof *p) return STATUS_WLAN_BAD_PARAMETER;
    // Counted out at once already: the transmit service could not post its free.
    if (p->descriptor == nullptr) return STATUS_SUCCESS;
    if (!mmacSchedUsesEdca(c)) return mmacSchedTxComplete(s, flow, e);
    MMAC_FRAG_DESC* d = p->descriptor;
    auto* o = static_cast<EDCA_OBJECT*>(d->edcaObject);
    // Without an object nothing was counted, so there is nothing to lower and no one to wake.
    if (o == nullptr) return STATUS_SUCCESS;
    // Counting out comes before the trigger, so the fetch sees the room this frame gave back. The
    // trigger's own status is ignored; the caller gets the result of the counting.
    const NTSTATUS r = mmacEDCATxComplete(o, flow, d->fragAirTime, d->onAirLength);
    mmacSchedLock(c);
    if (c->enabled && d->accessCategory < MSCD_AC_NONE) mmacEDCATriggerAc(c, flow, d->accessCategory, d->interfaceId);
    mmacSchedUnlock(c);
    return r;
}

// A descriptor dropped before it was committed is no longer pending. When
// that leaves its object scheduling with nothing pending or in flight, no
// completion will ever wake it: it goes idle and fetches again.
NTSTATUS mmacSchedHandleDropPacket(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    auto* p = static_cast<MTX_DROP_PACKET*>(e->payload);
    // A drop event without a descriptor counts as done, not as an error.
    if (p == nullptr || e->length < sizeof *p || p->descriptor == nullptr) return STATUS_SUCCESS;
    // A descriptor of a block-ack scheduler (any MAC type): its agreement may
    // take the next packet, or it would wait for good.
    if (SCHED_ACK_SCHEDULER* ack = mmacSchedAckOf(c, p->descriptor)) {
        // The agreement is updated before its trigger is posted, so the scheduler that wakes
        // already knows the descriptor is gone. If the trigger cannot be posted the drop itself
        // still stands and success is returned.
        mmacSchedAckSchedulerDropped(ack);
        // Nothing else would wake it for the packets still queued.
        auto* trigger = flow != nullptr ? static_cast<SCHED_ACK_SCHEDULER**>(cfAllocate(flow, sizeof ack)) : nullptr;
        if (trigger == nullptr ||
            (*trigger = ack, cfCreateAndPostEvent(flow, MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, 0, trigger,
                                                  sizeof *trigger)) != STATUS_SUCCESS)
            LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // These MAC types keep their counts in the per-AC objects, which are changed under the
    // scheduler lock.
    if (!mmacSchedUsesEdca(c)) {
        mmacSchedLock(c);
        const NTSTATUS r = mmacAcFragmentDropped(c, flow, p->descriptor);
        mmacSchedUnlock(c);
        return r;
    }
    auto* o = static_cast<EDCA_OBJECT*>(p->descriptor->edcaObject);
    if (o == nullptr) return STATUS_SUCCESS;
    // True only when this drop left the object idle. Otherwise something is still pending or in
    // flight and will wake it, so no trigger is needed.
    if (!mmacEDCADropPending(o)) return STATUS_SUCCESS;
    mmacSchedLock(c);
    NTSTATUS r = STATUS_SUCCESS;
    // Category and interface come from the object, not from the descriptor as in the completion
    // handler: it is this idle object that has to fetch again.
    if (c->enabled) r = mmacEDCATriggerAc(c, flow, o->accessCategory, o->panInterface);
    mmacSchedUnlock(c);
    return r;
}

// The packet left the driver's queues: its TID context counts it out.
NTSTATUS mmacSchedHandlePacketRelease(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    // Finds the station the frame was sent to, counts the packet out of its TID context under both
    // locks, and copies what the PAN steps need, so that statuses are indicated with no lock held.
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    auto* pp = static_cast<HTX_NODE**>(e->payload);
    // The payload holds a pointer to the node, not the node itself.
    HTX_NODE* node = pp != nullptr && e->length >= sizeof *pp ? *pp : nullptr;
    HTX_TX_RECORD* r = node != nullptr ? node->record : nullptr;
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const UCHAR* header = r->header;
    // Frame control is little-endian on the air: the bytes 0x50 0x00 give 0x0050, type management
    // and subtype 5, a probe response.
    const USHORT fc = static_cast<USHORT>(header[0] | header[1] << 8);
    mmacSchedLock(c);
    // Lock order: the scheduler lock first, then the station table. The write lock is needed
    // because the TID context inside the station entry changes.
    MIB_LOCK_SET set{};
    set.staTbl = c->header.staTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    PVOID station = nullptr;
    UCHAR index = 0;
    // header + 4 is address 1, the receiver. Group frames and probe responses are booked on the
    // broadcast station of the interface, though a probe response carries a unicast receiver;
    // other frames go by address.
    if (utilIsGroupAddress(header + 4) || (fc & (MTX_FC_TYPE | MTX_FC_SUBTYPE)) == MTX_FC_PROBE_RESP) {
        if (utilGetBCastByInterface(r->panFrame, c->header.ordTbl, &index) == STATUS_SUCCESS)
            mibStaTblGetByIdx(c->header.staTbl, index, &station);
    } else {
        mibStaTblGet(c->header.staTbl, header + 4, r->panFrame, &station, &index);
    }
    PVOID f = nullptr;
    bool released = false, drainWait = false;
    ULONG queued = 0, scheduled = 0;
    UCHAR address[6] = {};
    if (station != nullptr && mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_TX, station, &f) == STATUS_SUCCESS &&
        f != nullptr) {
        auto* field = static_cast<MMAC_STA_TX_FIELD*>(f);
        // The stamp kept with the packet must match the one in the field, or the counts of an
        // entry it was not queued on would be lowered. On a mismatch released stays false and the
        // TIM and drain steps are skipped.
        if (field->stationStamp == r->stationStamp) {
            ULONG tid = mTxUtilGetFrameTid(r->header, r->panFrame);
            // Frames delivered to a sleeping PAN client are counted in context 7 whatever their
            // own TID: one with TID 0 is counted out of tid[7]. Management and PAN group frames
            // keep their own contexts.
            if ((r->flags & HTX_FLAG_PAN_PS_DELIVERY) && tid != TID_CONTEXT_MGMT && tid != TID_CONTEXT_PAN_GROUP)
                tid = 7;
            if (tid < TID_CONTEXT_COUNT) mmacTidContextPacketReleased(&field->tid[tid], flow, c, node);
            released = true;
            // Read after the release, so this packet is no longer in the totals. The copies are
            // taken under the locks because the station entry may change once they are released.
            queued = mTxUtilGetTotalPacketCount(field);
            scheduled = mTxUtilGetScheduledPacketsCount(field);
            index = field->tid[0].stationIndex;
            std::memcpy(address, field->tid[0].address, sizeof address);
            PVOID m = nullptr;
            if (mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_MAIN, station, &m) == STATUS_SUCCESS && m != nullptr)
                drainWait = mmacPanClientWords(m)->drainInProgress != 0;
        }
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    mmacSchedUnlock(c);
    // Nothing was counted out, so the zero totals above mean nothing and must not clear a TIM bit
    // or end a drain.
    if (!released) return STATUS_SUCCESS;
    // A PAN client with nothing left to send loses its TIM bit.
    if (r->panFrame == 1 && !(r->flags & HTX_FLAG_PAN_PS_DELIVERY) && queued == 0 && scheduled == 0 &&
        index != MSCD_PAN_NO_TIM_STATION && index < 32) {
        // The index is below 32 here, so the shift stays within the mask: station 5 gives 0x20.
        // Testing the bit first keeps the status from being indicated again for a client whose bit
        // is already clear.
        ULONG tim = 0;
        mibOrdTblGet(c->header.ordTbl, MIB_ORD_PAN_TIM_STA_MASK, &tim);
        if (tim & (1u << index)) {
            // An interlocked clear touches this station's bit alone, so a change made to another
            // bit at the same moment is not lost.
            mibOrdTblInterlockedBitClear(c->header.ordTbl, MIB_ORD_PAN_TIM_STA_MASK, 1u << index, nullptr);
            mmacAlIndicateStatus(c->header.fp, MSCD_STATUS_PAN_NOTHING_BUFFERED, nullptr, 0);
        }
    }
    // A drain waits for the client's last scheduled packet.
    if (drainWait && scheduled == 0) mmacAlIndicateStatus(c->header.fp, MSCD_STATUS_PAN_DRAINED, address, sizeof address);
    return STATUS_SUCCESS;
}

// The caller holds the scheduler lock. The old state is saved before it is cleared, so a second
// stop with no resume between saves 0, and a resume from savedEnabled would then leave scheduling
// off.
void prvStopAndReset(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow) {
    c->savedEnabled = c->enabled;
    c->enabled = 0;
    if (mmacSchedUsesEdca(c))
        mmacEDCAResetAll(c, flow, kInterfaceBoth);
    else
        mmacAcResetInit(c, flow);
}

// First half of a reset: scheduling stops and the objects and agreements let go of their frames.
// It stays off until the reset-complete handler restores the saved state.
NTSTATUS mmacSchedHandleResetInit(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    mmacSchedLock(c);
    prvStopAndReset(c, flow);
    // The firmware forgets what its aggregation queues held: every listed frame completes.
    for (ULONG i = 0; i < c->resourceCount; ++i)
        if (c->resources[i].ackScheduler.active) mmacSchedAckSchedulerCompleteAll(&c->resources[i].ackScheduler, flow);
    mmacSchedUnlock(c);
    return STATUS_SUCCESS;
}

// After a reset the TID context of every active agreement sets it up again.
void prvMmacSchedAckResetComplete(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow) {
    // Runs under the scheduler lock of the caller. The station is looked up afresh by address and
    // port for each agreement, because the scheduler keeps no pointer into the table.
    for (ULONG i = 0; i < c->resourceCount; ++i) {
        SCHED_ACK_SCHEDULER* a = &c->resources[i].ackScheduler;
        if (!a->active) continue;
        MIB_LOCK_SET set{};
        set.staTbl = c->header.staTbl;
        imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
        PVOID station = nullptr, f = nullptr;
        UCHAR index = 0;
        // The TID indexes the station's context array below, so it is checked first. An agreement
        // whose station has left the table is passed over.
        if (a->tid < TID_CONTEXT_COUNT &&
            mibStaTblGet(c->header.staTbl, a->address, a->panFlag ? MIB_STA_PORT_PAN : MIB_STA_PORT_DEFAULT,
                         &station, &index) == STATUS_SUCCESS &&
            station != nullptr && mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_TX, station, &f) == STATUS_SUCCESS &&
            f != nullptr)
            mmacTidContextResetComplete(&static_cast<MMAC_STA_TX_FIELD*>(f)->tid[a->tid], flow, c, station);
        imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    }
}

// Second half of a reset: the objects and agreements are made ready first, then scheduling takes
// its saved state, and only then are triggers sent.
NTSTATUS mmacSchedHandleResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    const ULONG kind = mTxUtilGetResetLevel(&c->header);
    mmacSchedLock(c);
    // Written before savedEnabled is copied to enabled, so this reset level turns scheduling on
    // whatever the first half saved.
    if (kind == kResetKeepsScheduling) c->savedEnabled = 1;
    const NTSTATUS r =
        mmacSchedUsesEdca(c) ? mmacEDCAResetCompleteAll(c, flow, kInterfaceBoth) : mmacAcResetComplete(c, flow);
    prvMmacSchedAckResetComplete(c, flow);
    c->enabled = c->savedEnabled;
    const bool resumed = c->enabled != 0;
    mmacSchedUnlock(c);
    // After the unlock, since the trigger handler takes the scheduler lock itself and a spin lock
    // cannot be taken twice.
    if (resumed) prvTriggerAll(c, flow);
    // On a failure the triggers have already gone out, but SETUP_COMPLETE is withheld and the
    // caller gets the status.
    if (r != STATUS_SUCCESS) return r;
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// Does both halves of a reset in one go but leaves enabled at 0: the objects are ready again, yet
// nothing is fetched until scheduling is turned back on.
NTSTATUS mmacSchedHandleRadioOff(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    mmacSchedLock(c);
    prvStopAndReset(c, flow);
    if (mmacSchedUsesEdca(c))
        mmacEDCAResetCompleteAll(c, flow, kInterfaceBoth);
    else
        mmacAcResetComplete(c, flow);
    mmacSchedUnlock(c);
    return STATUS_SUCCESS;
}

// Turns scheduling on without looking at savedEnabled, so the state before the radio went off
// plays no part.
NTSTATUS mmacSchedHandleRadioOn(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    if (c->macType == MAC_TYPE_TVK) {
        // The block-ack queues of the family: window and frame limit 64, FIFO 1, inactive.
        TX_QUEUE_CONFIG q{};
        q.windowSize = 64;
        q.frameLimit = 64;
        q.fifo = 1;
        q.active = 0;
        // Seven queues, 7 to 13, where the queue of agreement i is 7 + i. They are configured
        // before scheduling is enabled, so no frame is fetched for them first.
        for (ULONG i = 7; i <= 13; ++i) teskQueueConfig(fpGetTesk(c->header.fp), i, &q);
    }
    mmacSchedLock(c);
    c->enabled = 1;
    mmacSchedUnlock(c);
    prvTriggerAll(c, flow);
    return STATUS_SUCCESS;
}

// ---- Flush --------------------------------------------------------------------------------------
void prvFlushDone(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow) {
    // Ends a flush whose command completed: scheduling takes back its saved state, and the objects
    // of the flushed interface are completed a second time, after the firmware has emptied its
    // queues.
    mmacSchedLock(c);
    c->enabled = c->savedEnabled;
    c->flushPending = 0;
    if (mmacSchedUsesEdca(c)) {
        mibOrdTblSet(c->header.ordTbl, MIB_ORD_PS_POLL_PENDING, 0);
        mmacEDCAResetCompleteAll(c, flow, c->flushInterface);
    } else {
        mmacAcFlushDone(c);
    }
    // Copied under the lock, because enabled may change between the unlock and the triggers.
    const bool resumed = c->enabled != 0;
    mmacSchedUnlock(c);
    mmacAlIndicateStatus(c->header.fp, MSCD_STATUS_FLUSH_COMPLETE, nullptr, 0);
    if (resumed) prvTriggerAll(c, flow);
}

// The flow travels in the command slot. Without a slot it is null, and prvTriggerAll then starts a
// flow for each trigger.
void mmacScheTxFlushCb(PVOID userData, const HOST_CMD_HDR*, TFD_CMD_SLOT_WORDS* slot) {
    auto* c = static_cast<MMAC_SCHEDULER_CONTEXT*>(userData);
    if (c != nullptr) prvFlushDone(c, slot != nullptr ? static_cast<CURRENT_FLOW*>(slot->wordB) : nullptr);
}

// Empties the driver's own queues, then has the firmware flush its queues if scheduling is on.
// FLUSH_COMPLETE is indicated by prvFlushDone when the command completes, or here when no command
// went out.
NTSTATUS prvmSchedHandleFlushRequest(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG interfaceId) {
    HC_TX_FLUSH_CMD cmd{};
    bool send = false;
    mmacSchedDropOrphans(c, flow);
    mmacSchedLock(c);
    if (mmacSchedUsesEdca(c)) {
        mmacEDCAResetAll(c, flow, interfaceId);
        mmacEDCAResetCompleteAll(c, flow, interfaceId);
    } else {
        mmacAcResetInit(c, flow);
        mmacAcResetComplete(c, flow);
    }
    // With scheduling already off no command is sent: the state belongs to whoever stopped it, and
    // the flush ends with the driver's queues emptied.
    if (c->enabled) {
        c->enabled = 0;
        c->savedEnabled = 1;
        // With the radio off no command is sent, so the stop is taken back at once: enabled
        // returns to 1, and the flush is reported complete below.
        if (prvOrd(c, MIB_ORD_RADIO_OFF) != 0) {
            c->enabled = 1;
            c->savedEnabled = 0;
        } else {
            cmd.queueMask = interfaceId == 0   ? MSCD_FLUSH_MASK_STATION
                            : interfaceId == 1 ? MSCD_FLUSH_MASK_PAN
                                               : MSCD_FLUSH_MASK_ALL;
            cmd.kind = MSCD_FLUSH_KIND;
            // Recorded under the lock before the send, because prvFlushDone reads savedEnabled and
            // flushInterface and may run as soon as the command is out.
            c->flushPending = 1;
            c->flushInterface = interfaceId;
            send = true;
        }
    }
    mmacSchedUnlock(c);
    // Sent after the unlock: the completion callback takes the scheduler lock itself.
    if (send) {
        HOST_CMD h{HC_TX_FLUSH, sizeof cmd, &cmd, 0, flow};
        if (mmacAlSendCommandEx(c->header.fp, &h, nullptr, c, mmacScheTxFlushCb, __func__) == STATUS_SUCCESS)
            return STATUS_SUCCESS;
        // The send failed, so the stop is undone here; otherwise scheduling would stay off with a
        // flush marked as pending.
        mmacSchedLock(c);
        c->enabled = c->savedEnabled;
        c->flushPending = 0;
        mmacSchedUnlock(c);
    }
    mmacAlIndicateStatus(c->header.fp, MSCD_STATUS_FLUSH_COMPLETE, nullptr, 0);
    return STATUS_SUCCESS;
}

NTSTATUS mmacSchedHandleTxFlushOid(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    return prvmSchedHandleFlushRequest(prvContext(s), flow, 0);
}
NTSTATUS mmacSchedHandlePanTxFlushOid(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    return prvmSchedHandleFlushRequest(prvContext(s), flow, 1);
}

// ---- Block-ack agreements ------------------------------------------------------------------------
NTSTATUS mmacSchedHandleHTAddba(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    // Asks the TID context of the station to start a block-ack agreement. The resource limit, the
    // state of scheduling and the TID are tested under the same lock that guards activeAgreements,
    // so two requests cannot both take the last place.
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    auto* q = static_cast<MSCD_ADDBA_REQUEST*>(e->payload);
    if (q == nullptr || e->length < sizeof *q) return STATUS_WLAN_BAD_PARAMETER;
    // The TID sits in bits 2 to 5 of the block-ack parameter set: 0x100A shifted right by 2 is
    // 0x402, whose low nibble gives TID 2.
    const ULONG tid = (q->parameterSet >> 2) & 0xF;
    mmacSchedLock(c);
    // TIDs 8 to 15 are never scheduled: an agreement there would carry nothing.
    // MAC type 0 has no aggregation queue (none of its six transmit queues is
    // 7 + i) and its block-ack chain ends unsent: an agreement the peer
    // accepted could carry no frame, so none is asked for.
    if (c->activeAgreements >= c->resourceCount || !c->enabled || tid >= TID_CONTEXT_QOS_COUNT ||
        c->macType == MAC_TYPE_QNL) {
        mmacSchedUnlock(c);
        return STATUS_UNSUCCESSFUL;
    }
    MIB_LOCK_SET set{};
    set.staTbl = c->header.staTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    PVOID station = nullptr, f = nullptr;
    UCHAR index = 0;
    // Stays in force when the station is not found; in that case no BA_STATUS event is posted
    // either.
    NTSTATUS r = STATUS_UNSUCCESSFUL;
    if (mibStaTblGet(c->header.staTbl, q->address, MIB_STA_PORT_ANY, &station, &index) == STATUS_SUCCESS &&
        station != nullptr && mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_TX, station, &f) == STATUS_SUCCESS &&
        f != nullptr) {
        r = mmacTidContextHTAddba(&static_cast<MMAC_STA_TX_FIELD*>(f)->tid[tid], flow, c);
        if (r == STATUS_SUCCESS) {
            // Only a start that succeeded takes a place; a refused one leaves the count alone and
            // is reported as not started.
            ++c->activeAgreements;
        } else {
            MSCD_BA_STATUS b{};
            std::memcpy(b.address, q->address, sizeof b.address);
            b.tidIndex = tid;
            b.status = MSCD_BA_STATUS_NOT_STARTED;
            // The notice is best effort: without memory it is left out, and the failure still
            // reaches the caller through r.
            auto* p = static_cast<MSCD_BA_STATUS*>(cfAllocate(flow, sizeof b));
            if (p != nullptr) {
                *p = b;
                cfCreateAndPostEvent(flow, MMAC_EV_BA_STATUS, 0, p, sizeof *p);
            }
        }
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    mmacSchedUnlock(c);
    return r;
}

NTSTATUS mmacSchedHandleIndicateDelba(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(MSCD_DELBA_INDICATION)) {
        UTIL_ASSERT(false);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The length given on is that of the structure, so bytes beyond it in a longer payload are not
    // passed up.
    return mmacAlIndicateStatus(s->fp, MSCD_STATUS_DELBA, e->payload, sizeof(MSCD_DELBA_INDICATION));
}

// ---- EDCA parameters ------------------------------------------------------------------------------
// The OID's records come as BK, BE, VI, VO; the objects are BE, BK, VI, VO.
#pragma pack(push, 1)
struct QOS_PARAMETERS_OID {
    // 1 selects the PAN interface; any other value is taken as the station interface.
    ULONG interfaceId;
    EDCA_AC_PARAMS ac[MMAC_NUM_AC];
    UCHAR qosFlags;
    UCHAR htFlag;
};
#pragma pack(pop)
// 4 bytes of interface, four records of 8 and two flag bytes make 38. Packing keeps that layout
// fixed, since the buffer is copied straight over the structure.
static_assert(sizeof(QOS_PARAMETERS_OID) == 38);
// Indexed by object, giving the record to read: object 0 (BE) takes record 1 and object 1 (BK)
// takes record 0.
const ULONG kOidRecordOfAc[MMAC_NUM_AC] = {1, 0, 2, 3};

NTSTATUS mmacSchedHandleOidZwlanQosParameters(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    if (b == nullptr || e->length < sizeof *b) return STATUS_WLAN_BAD_PARAMETER;
    // The buffer is the upper MAC's: its length is checked before it is read.
    if (b->buffer == nullptr || b->length < sizeof(QOS_PARAMETERS_OID)) {
        // The size is reported for a missing buffer as well, so the requester can ask again with
        // enough room.
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = sizeof(QOS_PARAMETERS_OID);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    QOS_PARAMETERS_OID q;
    // Everything below works on this copy, so a later change to the requester's buffer cannot
    // alter values between their uses.
    std::memcpy(&q, b->buffer, sizeof q);
    const ULONG iface = q.interfaceId == 1 ? 1 : 0;
    mmacSchedLock(c);
    // With the flag cleared, the next RXON does not overwrite these parameters with computed
    // defaults.
    c->qosDefault = 0;
    c->qosActive = 1;
    for (ULONG ac = 0; ac < MMAC_NUM_AC; ++ac) mmacEDCASetAcParams(c, ac, iface, &q.ac[kOidRecordOfAc[ac]]);
    c->htFlag = q.htFlag;
    if (!mmacSchedUsesEdca(c)) {
        c->legacyQosFlags = q.qosFlags;
        // Returns with the scheduler lock released: prvSendAndKeepQos lets it go on every path
        // when told it is held, so an unlock here would be one too many.
        return prvmSchedSendQoSParams(c, flow, true);
    }
    c->qosFlags[iface] = q.qosFlags;
    // The EDCA variant is called without the scheduler lock and takes each object's lock in turn.
    mmacSchedUnlock(c);
    return mmacEDCASendQoSParams(c, flow, iface);
}

// The defaults of the EDCA parameters from the RXON that was sent.
constexpr UCHAR kDeviceTypeIbss = 4, kDeviceTypePanA = 7, kDeviceTypePanB = 8;
// The registry TXOP values are read only at this connection priority.
constexpr ULONG kConnectionPriorityPibss = 4;
// The TXOP field has 16 bits, so a computed burst is clamped to this.
constexpr USHORT kCwMax = 1023, kTxopMax = 0xFFFF;
// In microseconds: the 802.11 default TXOP limits, the long values for DSSS/CCK rates and the
// short ones for OFDM. The contention window decides which pair is used.
constexpr USHORT kViTxopLong = 6016, kViTxopShort = 3008, kVoTxopLong = 3264, kVoTxopShort = 1504;

// Computes contention windows, AIFSN and TXOP per access category and stores them in the objects;
// sending is left to the caller. It runs under the scheduler lock and reads qosActive, which must
// be up to date beforehand.
void prvInitQosParams(MMAC_SCHEDULER_CONTEXT* c, const RXON_CMD& rxon, ULONG interfaceId) {
    USHORT pibss[MMAC_NUM_AC] = {};  // BE, BK, VI, VO; 0 = not set
    // The registry TXOPs count only in HT mode 1. A value of 0 means not set, and video and voice
    // then fall back to the standard limits.
    if (prvOrd(c, MIB_ORD_HT_MODE) == 1) {
        c->htFlag = 1;
        if (prvReg(c, MMAC_REG_CONNECTION_PRIORITY, 2) == kConnectionPriorityPibss) {
            pibss[0] = static_cast<USHORT>(prvReg(c, MMAC_REG_PIBSS_BEST_EFFORT_TXOP, 0));
            pibss[1] = static_cast<USHORT>(prvReg(c, MMAC_REG_PIBSS_BK_TXOP, 0));
            pibss[2] = static_cast<USHORT>(prvReg(c, MMAC_REG_PIBSS_VIDEO_TXOP, 0));
            pibss[3] = static_cast<USHORT>(prvReg(c, MMAC_REG_PIBSS_VOICE_TXOP, 0));
        }
    }
    USHORT cw = 31;
    if (rxon.deviceType == kDeviceTypeIbss) {
        // An IBSS has no access point to announce QoS, so two registry rows decide and both must
        // allow it.
        c->qosActive = (prvReg(c, MMAC_REG_T_GE_ENABLE_BITS, 0) & 1) != 0 &&
                       (prvReg(c, MMAC_REG_IBSS_QOS_ENABLED, 0) & 3) != 0;
        const ULONG rates = prvOrd(c, MIB_ORD_BSS_RATES);
        // Protection forces the long window of 31; without it any rate in the masked groups brings
        // 15, and an empty rate set stays at 31.
        cw = (rxon.flags & RXON_FLG_TGG_PROTECT) ? 31 : ((rates & 0xFF) != 0 || (rates & 0xFF0000) != 0) ? 15 : 31;
    } else {
        cw = (rxon.flags & RXON_FLG_SHORT_SLOT) ? 15 : 31;
    }
    const bool longSlot = cw == 31;
    ULONG burst = 0;
    // Bursting is for an associated link without QoS, where one TXOP covers a beacon interval. An
    // interval of 100 gives 100000, clamped to 65535; an interval of 50 gives 50000.
    if ((rxon.filterFlags & RXON_FILTER_ASSOCIATED) && prvOrd(c, MIB_ORD_PACKET_BURST) != 0 && !c->qosActive) {
        burst = prvOrd(c, MIB_ORD_BEACON_INTERVAL) * 1000;
        if (burst > kTxopMax) burst = kTxopMax;
    }
    EDCA_AC_PARAMS p[MMAC_NUM_AC] = {};
    if (c->qosActive) {
        // A window of 15 gives 7 and 3, one of 31 gives 15 and 7. With 15, video contends in 7 to
        // 15 and voice in 3 to 7, which puts voice ahead.
        const USHORT half = static_cast<USHORT>((cw + 1) / 2 - 1), quarter = static_cast<USHORT>((cw + 1) / 4 - 1);
        p[0] = {cw, kCwMax, 3, 0, pibss[0]};
        p[1] = {cw, kCwMax, 7, 0, pibss[1]};
        p[2] = {half, cw, 2, 0, pibss[2] != 0 ? pibss[2] : (longSlot ? kViTxopLong : kViTxopShort)};
        p[3] = {quarter, half, 2, 0, pibss[3] != 0 ? pibss[3] : (longSlot ? kVoTxopLong : kVoTxopShort)};
    } else {
        // MAC types 0 and 1 burst on every access category.
        p[0] = {cw, kCwMax, 2, 0, mmacSchedUsesEdca(c) ? pibss[0] : static_cast<USHORT>(burst)};
        // With EDCA objects the burst applies to these three only: best effort keeps the registry
        // value, or 0 when none is set.
        for (ULONG ac = 1; ac < MMAC_NUM_AC; ++ac) p[ac] = {cw, kCwMax, 2, 0, static_cast<USHORT>(burst)};
    }
    for (ULONG ac = 0; ac < MMAC_NUM_AC; ++ac) mmacEDCASetAcParams(c, ac, interfaceId, &p[ac]);
}

// An RXON went out: without association the QoS state and the objects of
// its interface are reset; the defaults are recomputed when asked for, and
// the parameters go to the firmware.
NTSTATUS mmacSchedHandleRxonSent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    // Takes the RXON from the event, or from the MIB when the event has none. QoS state is cleared
    // before the defaults are computed, and the parameters are sent last.
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    RXON_CMD rxon{};
    if (e->payload != nullptr && e->length >= sizeof rxon) {
        std::memcpy(&rxon, e->payload, sizeof rxon);
    } else {
        // Without the record: the station port's sent copy.
        MIB_LOCK_SET set{};
        set.ordVarLenTbl = c->header.ordVarLenTbl;
        imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
        PVOID sent = nullptr;
        const bool have = mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_RXON_SENT, &sent) == STATUS_SUCCESS &&
                          sent != nullptr && mibRecordGetLength(sent) >= sizeof rxon;
        if (have) std::memcpy(&rxon, sent, sizeof rxon);
        imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
        // No RXON is known to have been sent, so there is nothing to derive parameters from.
        if (!have) return STATUS_SUCCESS;
    }
    // The device type alone tells which interface the RXON belongs to.
    const ULONG iface = rxon.deviceType == kDeviceTypePanA || rxon.deviceType == kDeviceTypePanB ? 1 : 0;
    mmacSchedLock(c);
    if ((rxon.filterFlags & RXON_FILTER_ASSOCIATED) == 0) {
        // Both reset halves run back to back, so the objects are ready again at once. While
        // scheduling is off this is skipped; the reset, flush or radio step that stopped it deals
        // with the objects.
        if (c->enabled && mmacSchedUsesEdca(c)) {
            mmacEDCAResetAll(c, flow, iface);
            mmacEDCAResetCompleteAll(c, flow, iface);
        } else if (c->enabled) {
            mmacAcResetInit(c, flow);
            mmacAcResetComplete(c, flow);
        }
        c->qosActive = 0;
        c->htFlag = 0;
    }
    c->preamble = (rxon.flags & RXON_FLG_SHORT_PREAMBLE) ? 1 : 0;
    // After the association test on purpose: qosActive and htFlag were cleared there, and the
    // computation reads the first and may set the second.
    if (c->qosDefault) prvInitQosParams(c, rxon, iface);
    // The lock passes to the send, which releases it; the EDCA path below has to unlock for
    // itself.
    if (!mmacSchedUsesEdca(c)) return prvmSchedSendQoSParams(c, flow, true);
    mmacSchedUnlock(c);
    return mmacEDCASendQoSParams(c, flow, iface);
}

// The air time of a frame of n bytes at the current rate, with the
// protection the settings give it: {u32 0, u32 microseconds}.
constexpr ULONG kProtectionRts = 2, kProtectionCts = 4, kProtectionAlways = 8;
constexpr ULONG kRateCodeOfdm6 = 13, kRateCodeCck1 = 10;
constexpr ULONG kHtRateFlag = 0x100;
struct FRAME_DURATION_ANSWER {
    ULONG reserved;
    ULONG microseconds;
};

// Estimates data, protection and response time from the current rate and the flags of the last
// sent RXON. The byte count is read from the same buffer that receives the answer.
NTSTATUS mmacSchedHandleCalcFrameDurationOid(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    auto* b = e->length >= sizeof(OID_REQUEST_BLOCK) ? static_cast<OID_REQUEST_BLOCK*>(e->payload) : nullptr;
    if (b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The upper MAC's buffer: the length in, the answer out, both checked.
    const ULONG room = adlIsMethod(b->requestType) ? b->outputLength : b->length;
    // A buffer too short for the input asks for 4 bytes; once the input fits, the 8 bytes of the
    // answer are asked for.
    const ULONG need = b->length < sizeof(ULONG) ? sizeof(ULONG) : sizeof(FRAME_DURATION_ANSWER);
    if (b->buffer == nullptr || b->length < sizeof(ULONG) || room < sizeof(FRAME_DURATION_ANSWER)) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = need;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ULONG n = 0;
    std::memcpy(&n, b->buffer, sizeof n);
    // Stays 0 when no sent RXON is stored, which makes the calculation run without TGG protection.
    ULONG rxonFlags = 0;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    PVOID sent = nullptr;
    if (mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_RXON_SENT, &sent) == STATUS_SUCCESS && sent != nullptr &&
        mibRecordGetLength(sent) >= sizeof(RXON_CMD))
        rxonFlags = static_cast<const RXON_CMD*>(sent)->flags;
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    const bool tgg = (rxonFlags & RXON_FLG_TGG_PROTECT) != 0;
    const ULONG ctsToSelf = prvOrd(c, MIB_ORD_CTS_TO_SELF);
    const ULONG rate = prvOrd(c, MIB_ORD_CURRENT_TX_RATE);
    ULONG protection = 0;
    // The check sequence counts toward the threshold: with a threshold of 2347, a frame of 2343
    // bytes plus 4 reaches it and gets RTS. Below the threshold only the registry setting 1 adds
    // protection.
    if (n + MTX_FCS_BYTES >= prvOrd(c, MIB_ORD_RTS_THRESHOLD))
        protection = kProtectionRts;
    else if (prvReg(c, MMAC_REG_FIXED_PROTECTION, 0) == 1)
        protection = !tgg ? (ctsToSelf != 0 ? kProtectionCts : kProtectionRts) : (ctsToSelf == 1 ? kProtectionCts : 0);
    protection |= kProtectionAlways;
    // CCK 1 Mbit/s is the starting point for both control rates; an HT or OFDM data rate raises
    // the response to OFDM 6. Under TGG protection the control frame stays at CCK, which stations
    // without OFDM can decode.
    ULONG response = kRateCodeCck1, control = kRateCodeCck1;
    if ((rate & kHtRateFlag) || utilIsOfdmUCodeRate(rate & 0xFF)) {
        response = kRateCodeOfdm6;
        control = tgg ? kRateCodeCck1 : kRateCodeOfdm6;
    }
    ULONG data = 0, prot = 0, resp = 0;
    const NTSTATUS st =
        mTxUtilCalcFragDuration(n + MTX_FCS_BYTES, rate, control, response, protection, c->preamble, &data, &prot, &resp);
    if (st != STATUS_SUCCESS) return st;
    const FRAME_DURATION_ANSWER a{0, data + prot + resp};
    // The count was copied to n first, so overwriting the buffer loses nothing.
    std::memcpy(b->buffer, &a, sizeof a);
    if (b->bytesDone != nullptr) *b->bytesDone = sizeof a;
    if (b->bytesWritten != nullptr) *b->bytesWritten = sizeof a;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = 0;
    return STATUS_SUCCESS;
}

// Only marks the defaults as wanted; they are computed and sent by the handler of the next RXON
// that goes out.
NTSTATUS mmacSchedHandleOidZwlanQosDefault(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    prvContext(s)->qosDefault = 1;
    return STATUS_SUCCESS;
}

NTSTATUS mmacSchedUCodeStat(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    // Ensures that the header can be subtracted from the length below without wrapping to a huge
    // value.
    if (e->payload == nullptr || e->length < sizeof(HOST_CMD_HDR)) return STATUS_WLAN_BAD_PARAMETER;
    UCHAR record[STATISTICS_RECORD_SIZE] = {};
    const auto* payload = static_cast<const UCHAR*>(e->payload) + sizeof(HOST_CMD_HDR);
    // Statistics that cannot be translated leave the earlier time origin in place and are not
    // reported as an error.
    if (mhiffTranslateNotification(c->header.mib, NTFY_STATISTICS, payload, e->length - sizeof(HOST_CMD_HDR),
                                   record) != STATUS_SUCCESS)
        return STATUS_SUCCESS;
    ULONG t = 0;
    std::memcpy(&t, record, sizeof t);
    // The origin is the host time at which the firmware clock stood at 0. Interrupt time counts
    // 100 ns units and t microseconds, so t = 2000000 takes off 20000000 units, two seconds. The
    // 10ull widens the product, which would overflow 32 bits for a large t.
    c->firmwareTimeOrigin = static_cast<ULONGLONG>(KeQueryInterruptTime()) - 10ull * t;
    return STATUS_SUCCESS;
}

// Registered during init. SETUP and RESUME share one handler; several others choose between the
// EDCA and the per-AC code themselves, so one table serves the MAC types alike.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_SETUP, mmacSchedHandleSetup},
    {MMAC_EV_RESUME, mmacSchedHandleSetup},
    {MMAC_EV_TRIGGER_TID_SCHEDULING, mmacSchedHandleTriggerTidScheduling},
    {MMAC_EV_MPDU_READY, mmacSchedHandleMpduReadyVelnor},
    {MMAC_EV_TX_COMPLETE, mmacSchedTxCompleteVelnor},
    {MMAC_EV_DROP_PACKET, mmacSchedHandleDropPacket},
    {MMAC_EV_PACKET_RELEASE, mmacSchedHandlePacketRelease},
    {MMAC_EV_DROP_PACKET_LIST, mmacSchedHandleDropPacketList},
    {MMAC_EV_RESET_INIT, mmacSchedHandleResetInit},
    {MMAC_EV_RESET_COMPLETE, mmacSchedHandleResetComplete},
    {MMAC_EV_RADIO_OFF, mmacSchedHandleRadioOff},
    {MMAC_EV_RADIO_ON, mmacSchedHandleRadioOn},
    {MMAC_EV_TX_FLUSH_OID, mmacSchedHandleTxFlushOid},
    {MMAC_EV_PAN_TX_FLUSH_OID, mmacSchedHandlePanTxFlushOid},
    {MMAC_EV_HT_ADDBA, mmacSchedHandleHTAddba},
    {MMAC_EV_INDICATE_DELBA, mmacSchedHandleIndicateDelba},
    {MMAC_EV_OID_ZWLAN_QOS_PARAMETERS, mmacSchedHandleOidZwlanQosParameters},
    {MMAC_EV_OID_ZWLAN_QOS_DEFAULT, mmacSchedHandleOidZwlanQosDefault},
    {MMAC_EV_RX_ON_SENT, mmacSchedHandleRxonSent},
    {MMAC_EV_OID_ZWLAN_CALC_FRAME_DURATION, mmacSchedHandleCalcFrameDurationOid},
    {MMAC_EV_UCODE_STATISTICS, mmacSchedUCodeStat},
    {MMAC_EV_OID_ZELVO_ZELVO_PACKET_BURST, mmacSchedHandleZelvoBurstOid},
    {MMAC_EV_ADD_TS_OID, mmacSchedHandleAddTsOid},
    {MMAC_EV_DEL_TS_OID, mmacSchedHandleDelTsOid},
    {MMAC_EV_OID_SV_AC_QUEUE, mmacSchedHandleSvOids},
    {MMAC_EV_ATIM_AWAKE_UPDATE, mmacSchedHandleAtimAwakeUpdate},
    {MMAC_EV_PAN_PS_POLL, mmacSchedHandlePanPsPoll},
    {MMAC_EV_TRIGGER_AC_SCHEDULING, mmacSchedHandleTriggerAcScheduling},
    {MMAC_EV_INDICATE_STATUS, mmacSchedHandleIndicateStatus},
    {MMAC_EV_RAW_FRAME_READY, mmacSchedHandleRawFrameReady},
    {MMAC_EV_INDICATE_HT_ADDBA_SEND, mmacSchedHandleIndicateHTAddbaSend},
    {MMAC_EV_ADDBA_RESP, mmacSchedHandleAddbaResp},
    {MMAC_EV_RECIPIENT_DELBA_RECEIVED, mmacSchedHandleRecipientDelbaReceived},
    {MMAC_EV_INITIATOR_DELBA_REQ, mmacSchedHandleInitiatorDelbaReq},
    {MMAC_EV_BACK_RESPONSE, mmacSchedBackResponse},
    {MMAC_EV_UCODE_BA_SSN, mmacSchedHandleHwSsn},
    {MMAC_EV_TID_PERFORM_DELBA_OPERATION, mmacSchedHandleTidPerformDelbaOperation},
    {MMAC_EV_FRAGMENTATION_THRESHOLD, mmacSchedHandleFragThreshold},
    {MMAC_EV_SCHED_ACK_MPDU_READY, mmacSchedHandleSchedAckMpduReady},
    {MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, mmacSchedHandleTriggerSchedAckScheduler},
    {MMAC_EV_SCHED_ACK_BA, mmacSchedHandleSchedAckHandleBAEvent},
    {MMAC_EV_SCHED_ACK_SSN, mmacSchedHandleSchedAckSsnEvent},
    {MMAC_EV_TX_GENERATE_BACK_REQ, mmacSchedHandleTxGenerateBackReq},
};

}  // namespace

// Gives other source files access to the computation; the caller must hold the scheduler lock, as
// the RXON handler does.
void prvmSchedulerInitQoSParams(MMAC_SCHEDULER_CONTEXT* c, const RXON_CMD& rxon, ULONG interfaceId) {
    prvInitQosParams(c, rxon, interfaceId);
}

// Runs one of four transmit handlers directly in the caller's context, so the result is known on
// return. These handlers take the scheduler lock, so the caller must not hold it.
NTSTATUS mmacSchedRunTxHandler(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, FP_EVENT* event) {
    SERVICE_HEADER* s = fp != nullptr ? fpGetServiceByName(fp, MSCD_SERVICE_NAME) : nullptr;
    if (s == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    switch (event->id) {
        case MMAC_EV_DROP_PACKET: return mmacSchedHandleDropPacket(s, flow, event);
        case MMAC_EV_TX_COMPLETE: return mmacSchedTxCompleteVelnor(s, flow, event);
        case MMAC_EV_PACKET_RELEASE: return mmacSchedHandlePacketRelease(s, flow, event);
        case MMAC_EV_DROP_PACKET_LIST: return mmacSchedHandleDropPacketList(s, flow, event);
        default: return STATUS_WLAN_BAD_PARAMETER;
    }
}

// Not recursive, and it raises the IRQL to DISPATCH_LEVEL while held. Where a MIB table lock is
// needed as well, this one is taken first.
void mmacSchedLock(MMAC_SCHEDULER_CONTEXT* c) { NdisAcquireSpinLock(&c->lock); }
void mmacSchedUnlock(MMAC_SCHEDULER_CONTEXT* c) { NdisReleaseSpinLock(&c->lock); }

// The index is added to both timer event bases, so each context gets event ids of its own and a
// timer event can be traced back to its agreement.
NTSTATUS mmacHTBackResourceContextAllocate(HT_BACK_RESOURCE_CONTEXT* r, MMAC_SCHEDULER_CONTEXT* c, ULONG index,
                                           TESK_CONTEXT* tesk) {
    std::memset(r, 0, sizeof *r);
    r->index = static_cast<UCHAR>(index);
    r->inactivity.eventId = MSCD_HT_BACK_INACTIVITY_EVENT + index;
    r->addbaRequest.eventId = MSCD_HT_BACK_ADDBA_REQ_EVENT + index;
    return mmacSchedAckSchedulerAllocate(&r->ackScheduler, c, index, tesk);
}

NTSTATUS mmacHTBackResourceContextFree(HT_BACK_RESOURCE_CONTEXT* r) { return mmacSchedAckSchedulerFree(&r->ackScheduler); }

// The HT-back resource pool; the free list runs 0, 1, 2, ...
void prvMmacAllocateHTBackResourceContexts(MMAC_SCHEDULER_CONTEXT* c) {
    // The MAC type must be known by now, as it sets the size of the pool.
    c->resourceCount = mmacSchedUsesEdca(c) ? MSCD_BA_RESOURCES_EDCA : MSCD_BA_RESOURCES_LEGACY;
    c->freeResources = nullptr;
    // Built from the last context to the first, each pushed at the head: with three contexts the
    // pushes 2, 1, 0 leave the list as 0, 1, 2.
    for (ULONG n = c->resourceCount; n-- > 0;) {
        HT_BACK_RESOURCE_CONTEXT* r = &c->resources[n];
        mmacHTBackResourceContextAllocate(r, c, n, fpGetTesk(c->header.fp));
        r->next = c->freeResources;
        c->freeResources = r;
    }
}

// Every context's block-ack scheduler; each one still holding packets gives an error, ORed.
NTSTATUS mmacSchedFreeHTBackResourceContexts(MMAC_SCHEDULER_CONTEXT* c) {
    // The ORed value tells only whether some context failed; it may match no real status code, so
    // compare it with STATUS_SUCCESS and nothing else.
    NTSTATUS freed = STATUS_SUCCESS;
    for (ULONG i = 0; i < c->resourceCount; ++i) freed |= mmacHTBackResourceContextFree(&c->resources[i]);
    return freed;
}

void prvmSchedulerRegisterToEvents(SERVICE_HEADER* service) {
    utilRegisterEventTable(service, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
}

// Builds the context in steps that depend on each other: packet pool, MAC type, locks, TID state,
// queue objects, agreement pool. A failure in the first two frees what was allocated before it.
NTSTATUS mscdAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(MMAC_SCHEDULER_CONTEXT), 0, MSCD_CONTEXT_TAG);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The zeroed memory is relied on later: scheduling starts off, the lists start empty and the
    // service name stays terminated.
    std::memset(c, 0, sizeof *c);
    const NTSTATUS pools = mpdlAllocateBufferAndPacketPools(fpGetMiniportAdapterHandle(fp), &c->poolOwner,
                                                            &c->packetPool, MSCD_POOL_PACKETS, MSCD_POOL_PACKETS,
                                                            MSCD_POOL_TAG);
    if (pools != STATUS_SUCCESS) {
        OS_MEM_FREE(c, sizeof(MMAC_SCHEDULER_CONTEXT), 0);
        return pools;
    }
    c->macType = MAC_TYPE_UNKNOWN;
    // Must come before the objects are created, since the MAC type decides between EDCA objects
    // and per-AC objects.
    if (mhiffGetMacType(fpGetMib(fp), &c->macType) != STATUS_SUCCESS) {
        LOG_TRACE();
        mpdlFreePacketPool(c->packetPool, 1);
        OS_MEM_FREE(c, sizeof(MMAC_SCHEDULER_CONTEXT), 0);
        return STATUS_UNSUCCESSFUL;
    }
    std::strncpy(c->header.name, MSCD_SERVICE_NAME, sizeof c->header.name - 1);
    c->header.destructor = mmacSchedRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = serviceIndex;
    NdisAllocateSpinLock(&c->lock);
    NdisAllocateSpinLock(&c->tidLock);
    NdisAllocateSpinLock(&c->orphanLock);
    mmacTidAllocate(c);
    if (mmacSchedUsesEdca(c) ? mmacEDCACreateAll(c) != STATUS_SUCCESS : mmacAcAllocate(c) != STATUS_SUCCESS)
        UTIL_ASSERT(false);
    prvMmacAllocateHTBackResourceContexts(c);
    // The identity map, one queue for each category, is kept here and also stored in the MIB
    // below.
    for (ULONG i = 0; i < MMAC_NUM_AC; ++i) c->savedAcQueueMap[i] = i;
    const MMAC_AC_QUEUE_MAP map{{0, 1, 2, 3}};
    mibOrdVarLenTblSetLocked(fpGetMib(fp), MIB_VORD_AC_QUEUE_MAP, sizeof map, &map);
    // Only INIT is registered now. The other handlers need the table handles that init caches, so
    // they are registered there.
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mmacSchedHandleInit);
    OsInitLookasideList(MSCD_AMSDU_BUFFER_BYTES, MSCD_AMSDU_BUFFER_TAG, MSCD_LOOKASIDE_DEPTH);
    OsInitLookasideList(MSCD_AMSDU_NODE_BYTES, MSCD_AMSDU_PACKET_TAG, MSCD_LOOKASIDE_DEPTH);
    // Published last, when the context is fully built, because the TID code can use the scheduler
    // from this point on.
    mmacTidSetScheduler(c);
    *service = &c->header;
    return STATUS_SUCCESS;
}

void mmacSchedRemoveService(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(service);
    // Withdrawn first, so the TID code has no pointer to a context that is being taken apart.
    mmacTidSetScheduler(nullptr);
    mpdlFreePacketPool(c->packetPool, 1);
    if (mmacSchedFreeHTBackResourceContexts(c) != STATUS_SUCCESS) LOG_TRACE();
    // Packets left in an agreement are merely logged above, but an EDCA object that cannot be
    // released is reported as a failed fatal check.
    if (mmacSchedUsesEdca(c) && mmacEDCAReleaseAll(c) != STATUS_SUCCESS) logFatalCheckFailed(__func__, __LINE__);
    if (!mmacSchedUsesEdca(c)) mmacAcFree(c);
    mmacTidFree(c);
    // The locks go after everything they guard, and the context that holds them goes last.
    NdisFreeSpinLock(&c->lock);
    NdisFreeSpinLock(&c->tidLock);
    NdisFreeSpinLock(&c->orphanLock);
    OS_MEM_FREE(c, sizeof(MMAC_SCHEDULER_CONTEXT), 0);
}

NTSTATUS mmacSchedHandleInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SCHEDULER_CONTEXT* c = prvContext(service);
    SERVICE_HEADER& h = c->header;
    // The cached handles come first: prvReg below and the handlers about to be registered read the
    // tables through them.
    if (mTxUtilCacheMibHandles(&h) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB* mib = h.mib;
    prvmSchedulerRegisterToEvents(service);
    const NTSTATUS timers = prvMmacInitHTBackTimers(c);
    const MMAC_QOS_PARAMS zero{};
    mibOrdVarLenTblSetLocked(mib, MIB_VORD_QOS_PARAMS, sizeof zero, &zero);
    c->amsduEnabled = prvReg(c, MMAC_REG_AMSDU_ENABLED, 0);
    mibOrdTblSet(h.ordTbl, MIB_ORD_PACKET_BURST, prvReg(c, MMAC_REG_PROP_PACKET_BURST_ENABLED, 0));
    // Stays off until SETUP arrives. A timer failure is returned only after the rest of the init
    // is done.
    c->enabled = 0;
    return timers;
}

// Contexts held back while the radio was off return once their schedulers hold nothing.
void mmacSchedFreeUnusedHTBackResourceContexts(MMAC_SCHEDULER_CONTEXT* c) {
    // A context marked freePending goes back only when its scheduler's frame count is 0; until
    // then frames still refer to it and it must not serve a new agreement.
    for (ULONG i = 0; i < c->resourceCount; ++i) {
        HT_BACK_RESOURCE_CONTEXT* r = &c->resources[i];
        if (!r->freePending || mmacSchedAckSchedulerFrameCount(&r->ackScheduler) != 0) continue;
        // Cleared before the return, so the next pass does not put the same context on the list
        // again.
        r->freePending = 0;
        mmacSchedReturnHTBackResourceContext(c, r);
    }
}

// Takes back contexts that have emptied in the meantime before looking at the list. The caller
// must handle null, which means the pool is used up.
HT_BACK_RESOURCE_CONTEXT* mmacSchedGetFreeHTBackResourceContext(MMAC_SCHEDULER_CONTEXT* c) {
    mmacSchedFreeUnusedHTBackResourceContexts(c);
    HT_BACK_RESOURCE_CONTEXT* r = c->freeResources;
    if (r == nullptr) {
        UTIL_ASSERT(false);
        return nullptr;
    }
    c->freeResources = r->next;
    r->next = nullptr;
    return r;
}

// Pushes at the head, so the context returned last is handed out next. It must not be on the list
// already: a second push would link it to itself.
void mmacSchedReturnHTBackResourceContext(MMAC_SCHEDULER_CONTEXT* c, HT_BACK_RESOURCE_CONTEXT* r) {
    if (r == nullptr) return;
    r->next = c->freeResources;
    c->freeResources = r;
}

namespace {

// One access category's record as the firmware takes it (the AIFSN's low nibble only).
void prvFillQosAc(MMAC_QOS_AC_PARAMS* out, const EDCA_AC_PARAMS& p) {
    out->cwMin = p.cwMin;
    out->cwMax = p.cwMax;
    // The high nibble of this byte is left clear.
    out->rest[0] = p.aifsn & 0xF;
    out->rest[1] = 0;
    // Low byte first: a limit of 6016 is 0x1780, stored as 0x80 and then 0x17.
    out->rest[2] = static_cast<UCHAR>(p.txopLimit);
    out->rest[3] = static_cast<UCHAR>(p.txopLimit >> 8);
}

// Bit 4 of the command: the QoS flags ask for it (bit 5 set, bit 6 clear).
constexpr UCHAR kQosFlagsBit5 = 0x20, kQosFlagsBit6 = 0x40;
constexpr ULONG kQosWordActive = 0x1, kQosWordHt = 0x2, kQosWordFlags = 0x10;
// With QoS and HT active, flags of 0x20 give 0x13, while 0x60 has bit 6 set as well and gives 0x3.
// Without withHt only the active bit can be set.
ULONG prvQosWord(const MMAC_SCHEDULER_CONTEXT* c, bool withHt, UCHAR flags) {
    ULONG w = c->qosActive ? kQosWordActive : 0;
    if (withHt && c->htFlag) w |= kQosWordHt;
    if (withHt && (flags & kQosFlagsBit5) && !(flags & kQosFlagsBit6)) w |= kQosWordFlags;
    return w;
}

// Sends the command unless the radio is off, then keeps it in the MIB. A
// caller holding the scheduler lock has it released around the send and
// at the end, whatever the outcome.
NTSTATUS prvSendAndKeepQos(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, UCHAR command, MMAC_QOS_PARAMS* q,
                           bool lockHeld) {
    // With the radio off the send is skipped but the MIB is still updated, so the parameters are
    // kept.
    if (prvOrd(c, MIB_ORD_RADIO_OFF) == 0) {
        if (lockHeld) mmacSchedUnlock(c);
        HOST_CMD h{command, sizeof *q, q, 0, flow};
        const NTSTATUS s = mmacAlSendCommandEx(c->header.fp, &h, nullptr, nullptr, nullptr, __func__);
        // The MIB keeps its earlier record, so it does not claim parameters that were not sent.
        // The lock was released before the send, so nothing has to be unlocked here.
        if (s != STATUS_SUCCESS) {
            LOG_TRACE();
            return s;
        }
        // Taken again so that both paths reach the common unlock below. Scheduler state may have
        // changed meanwhile, but the command is in the caller's own copy.
        if (lockHeld) mmacSchedLock(c);
    }
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    const NTSTATUS s = mUtilSetQoSParams(c->header.ordVarLenTbl, q);
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    if (lockHeld) mmacSchedUnlock(c);
    return s;
}

}  // namespace

// Collects the parameters of one interface's objects and sends them. To be called without the
// scheduler lock, as the send is told that none is held.
NTSTATUS mmacEDCASendQoSParams(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG interfaceId) {
    MMAC_QOS_PARAMS q{};
    for (ULONG ac = 0; ac < MMAC_NUM_AC; ++ac) {
        EDCA_OBJECT* o = mmacEDCAGetByAc(ac, interfaceId == 1, c);
        // A category without an object keeps its zeroed record in the command.
        if (o == nullptr) continue;
        // The parameters are copied as a whole under the object's lock, so the command cannot mix
        // old and new values of one category.
        NdisAcquireSpinLock(&o->lock);
        const EDCA_AC_PARAMS params = o->params;
        NdisReleaseSpinLock(&o->lock);
        prvFillQosAc(&q.ac[ac], params);
    }
    // The PAN interface's command carries QoS-active alone.
    q.word = prvQosWord(c, interfaceId != 1, c->qosFlags[0]);
    return prvSendAndKeepQos(c, flow, interfaceId == 1 ? HC_PAN_QOS_PARAMS : HC_QOS_PARAMS, &q, false);
}

// MAC types 0 and 1: the command from the four per-AC objects (BE, BK, VI, VO).
NTSTATUS prvmSchedSendQoSParams(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, bool lockHeld) {
    MMAC_QOS_PARAMS q{};
    for (ULONG ac = 0; ac < MMAC_NUM_AC; ++ac) {
        // Zeroed first, so a category whose parameters are not filled in is sent as zeros and not
        // as stack contents.
        EDCA_AC_PARAMS params{};
        mmacAcGetParams(c, ac, &params);
        prvFillQosAc(&q.ac[ac], params);
    }
    q.word = prvQosWord(c, true, c->legacyQosFlags);
    // lockHeld goes through unchanged: a caller that passes true gets its scheduler lock back
    // released.
    return prvSendAndKeepQos(c, flow, HC_QOS_PARAMS, &q, lockHeld);
}
