// TID contexts: the per-station per-TID transmit queues, their counters and
// sequence numbers, and the entries of their block-ack state machine (the
// states themselves: mmactidstates.cpp).
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacscheduler/mmacscheduler.h"

namespace {

// Used when a post has no flow to go into, and by the block-ack timers to reach the flow
// processor. While it is null such posts and timer starts return STATUS_UNSUCCESSFUL.
MMAC_SCHEDULER_CONTEXT* g_scheduler = nullptr;

// mmacTidContextFree zeroes the context and so clears current, which makes a second free, or a
// late insert or extract, stop at this check.
bool prvValid(const TID_CONTEXT* c) { return c != nullptr && c->current != nullptr; }

// The move happens whatever status the slot returned. The bound keeps current inside the context's
// own states array.
void prvMove(TID_CONTEXT* c, ULONG next) {
    if (next < TID_STATE_COUNT) c->current = &c->states[next];
}

// Used both when a packet is added and when it leaves, so totalBytes balances only if the two
// lengths in the record stay unchanged in between. A node without a record counts as 0 bytes.
ULONG prvLengths(const HTX_NODE* node) {
    const HTX_TX_RECORD* r = node->record;
    return r != nullptr ? r->headerLength + r->payloadLength : 0;
}

}  // namespace

// Posts in the flow, or in a flow of its own.
NTSTATUS mmacTidPost(CURRENT_FLOW* flow, ULONG event, const void* payload, ULONG length) {
    if (payload == nullptr || length == 0) {
        if (flow != nullptr) return cfCreateAndPostEvent(flow, event, 0, nullptr, 0);
        return g_scheduler != nullptr ? fpStartFlowWithEvent(g_scheduler->header.fp, event, 0, nullptr, 0)
                                      : STATUS_UNSUCCESSFUL;
    }
    if (flow != nullptr) {
        // Callers in these files pass the address of a local variable, so the payload is copied
        // into memory of the flow before the caller's frame is gone.
        PVOID p = cfAllocate(flow, length);
        if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memcpy(p, payload, length);
        return cfCreateAndPostEvent(flow, event, 0, p, length);
    }
    if (g_scheduler == nullptr) return STATUS_UNSUCCESSFUL;
    return fpStartFlowWithEvent(g_scheduler->header.fp, event, 0, const_cast<void*>(payload), length);
}

namespace {

// Empties the context's own queue only. With totalPackets 5 and 3 queued it leaves 2, the packets
// already handed to a scheduler, which are counted down later by mmacTidContextPacketReleased.
void prvDropQueued(TID_CONTEXT* c, CURRENT_FLOW* flow) {
    while (PACKET_NODE* head = packetQueueGetHead(&c->queue)) {
        // A head that cannot be unlinked would be returned again forever, so the loop stops here.
        if (packetQueueRemove(&c->queue, head) != STATUS_SUCCESS) break;
        auto* node = reinterpret_cast<HTX_NODE*>(head);
        if (c->totalPackets != 0) --c->totalPackets;
        // The lengths are read before the drop is posted, because the node then belongs to the
        // drop path.
        const ULONG bytes = prvLengths(node);
        // The counters are unsigned: taking 200 from 150 gives 0 here instead of wrapping to a
        // huge count.
        c->totalBytes = c->totalBytes >= bytes ? c->totalBytes - bytes : 0;
        HTX_TX_RECORD* r = node->record;
        if (flow != nullptr) {
            mmacTxUtilPostDropPacketEvent(flow, nullptr, node);
            continue;
        }
        // The station goes away: the packet leaves without a release to it.
        if (r != nullptr) r->releaseToScheduler = 0;
        const MTX_DROP_PACKET drop{node, nullptr, static_cast<ULONG>(STATUS_UNSUCCESSFUL)};
        mmacTidPost(nullptr, MMAC_EV_DROP_PACKET, &drop, sizeof drop);
    }
}

}  // namespace

void mmacTidSetScheduler(MMAC_SCHEDULER_CONTEXT* c) { g_scheduler = c; }
MMAC_SCHEDULER_CONTEXT* mmacTidGetScheduler() { return g_scheduler; }

NTSTATUS mmacTidAllocate(MMAC_SCHEDULER_CONTEXT* c) {
    if (c == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    c->perTidLimit = MSCD_PER_TID_LIMIT;
    c->perCallLimit = MSCD_PER_CALL_LIMIT;
    // Indexed by TID. The first eight entries pair the 802.11 user priorities: 0 with 3, 1 with 2,
    // 4 with 5 and 6 with 7.
    static constexpr ULONG kTidToAc[TID_CONTEXT_COUNT] = {0, 1, 1, 0, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 3, 0};
    // The copy is sized by the destination, so tidToAc must keep the element type and length of
    // this table.
    std::memcpy(c->tidToAc, kTidToAc, sizeof c->tidToAc);
    return STATUS_SUCCESS;
}

// mmacTidAllocate takes no memory, so there is nothing to give back beyond checking the pointer.
NTSTATUS mmacTidFree(MMAC_SCHEDULER_CONTEXT* c) { return c != nullptr ? STATUS_SUCCESS : STATUS_WLAN_BAD_PARAMETER; }

NTSTATUS mmacTidContextInit(TID_CONTEXT* c, ULONG index, const UCHAR* address, UCHAR stationIndex,
                            ULONG interfaceId) {
    if (c == nullptr || address == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    // Must come first, since it would wipe the queue head and the state objects set up below.
    std::memset(c, 0, sizeof *c);
    c->index = index;
    std::memcpy(c->address, address, sizeof c->address);
    c->stationIndex = stationIndex;
    c->interfaceId = interfaceId;
    packetQueueInit(&c->queue);
    // Each state object stores a pointer back to this context, and current points into the context
    // as well, so an initialised context must not be copied or moved in memory.
    mmacTidStatesInit(c);
    c->resources = nullptr;
    c->current = &c->states[TID_STATE_LEGACY];
    return STATUS_SUCCESS;
}

void mmacTidContextFree(TID_CONTEXT* c, CURRENT_FLOW* flow) {
    if (!prvValid(c)) return;
    prvDropQueued(c, flow);
    mmacTidContextCancelInactivityTimer(c);
    // The cancel treats an idle request timer as a fatal check, hence the test for armed. Both
    // timers stop before the resource context that holds their records is handed back.
    if (c->resources != nullptr && c->resources->addbaRequest.armed) mmacTidContextCancelAddbaReqTimer(c);
    // Read before the block-ack scheduler is deactivated further down.
    const ULONG established = c->resources != nullptr ? c->resources->ackScheduler.active : 0;
    // Sent from every state, even without an agreement, and before the memset because the message
    // takes its address and TID from the context.
    mmacTidContextSendDelbaIndicationStatus(c, flow, MSCD_DELBA_REASON_END, established, 0);
    // The resource context goes back through the end of the agreement, which
    // deactivates its block-ack scheduler and drops what that still holds.
    if (c->resources != nullptr) {
        // The event's payload is this pointer itself, not the resource context, and the local copy
        // survives the clearing of the context.
        HT_BACK_RESOURCE_CONTEXT* r = c->resources;
        // Without a flow the station table is being emptied under its lock:
        // what the scheduler holds leaves here, without a release to the station.
        if (flow == nullptr) {
            mmacSchedAckSchedulerDeactivate(&r->ackScheduler, nullptr);
            mmacSchedAckSchedulerFlushAllPackets(&r->ackScheduler, nullptr);
        }
        mmacTidPost(flow, MMAC_EV_TID_PERFORM_DELBA_OPERATION, &r, sizeof r);
    }
    std::memset(c, 0, sizeof *c);
}

NTSTATUS mmacTidContextFlushPackets(TID_CONTEXT* c, CURRENT_FLOW* flow) {
    // A flow is required here, unlike in mmacTidContextFree. The block-ack state and the packets
    // already scheduled are left alone.
    if (!prvValid(c) || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvDropQueued(c, flow);
    return STATUS_SUCCESS;
}

NTSTATUS mmacTidContextPacketInsert(TID_CONTEXT* c, CURRENT_FLOW* flow, HTX_NODE* node) {
    if (!prvValid(c) || node == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    // On failure nothing has been counted and the state has not been told, so the packet still
    // belongs to the caller.
    if (packetQueueAppend(&c->queue, reinterpret_cast<PACKET_NODE*>(node)) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // Counted before the slot runs. The packet stays in totalPackets after it leaves the queue and
    // until it is released or dropped.
    ++c->totalPackets;
    c->totalBytes += prvLengths(node);
    ULONG next = TID_STATE_INVALID;
    // Once queued the packet belongs to the queue: a trigger that could not be
    // posted leaves it for the next one, the caller must not drop it.
    if (c->current->packetInsert(c->current, flow, node, &next) != STATUS_SUCCESS) LOG_TRACE();
    prvMove(c, next);
    return STATUS_SUCCESS;
}

NTSTATUS mmacTidContextPacketExtractToACQ(TID_CONTEXT* c, CURRENT_FLOW* flow, SCHED_EXTRACT_PARAMS* params,
                                          HTX_NODE** out) {
    // Cleared before the checks, so the caller finds a null packet on the early failure too.
    if (out != nullptr) *out = nullptr;
    if (!prvValid(c) || out == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG next = TID_STATE_INVALID;
    // Only LEGACY hands out packets here. The other states answer with success, no packet and
    // queueEmpty set.
    const NTSTATUS s = c->current->packetExtractToAcq(c->current, flow, params, out, &next);
    prvMove(c, next);
    return s;
}

NTSTATUS mmacTidContextPacketExtractToScdQ(TID_CONTEXT* c, CURRENT_FLOW* flow, SCHED_EXTRACT_PARAMS* params,
                                           HTX_NODE** out) {
    if (out != nullptr) *out = nullptr;
    if (!prvValid(c) || out == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG next = TID_STATE_INVALID;
    // HT_BACK is the state that hands out packets here. The two teardown states report an empty
    // queue, and the three states before an agreement treat the call as a fatal check.
    const NTSTATUS s = c->current->packetExtractToScdq(c->current, flow, params, out, &next);
    prvMove(c, next);
    return s;
}

NTSTATUS mmacTidContextPacketReleased(TID_CONTEXT* c, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler,
                                      HTX_NODE* node) {
    if (!prvValid(c) || node == nullptr) return STATUS_UNSUCCESSFUL;
    // Without this test the decrement below would wrap from 0.
    if (c->totalPackets == 0) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    // Lowered before the slot runs, because the waiting states compare totalPackets with the queue
    // count. With 1 packet outstanding and 4 queued, 5 becomes 4, equals the queue count, and the
    // slot sees the TID as drained.
    --c->totalPackets;
    const ULONG bytes = prvLengths(node);
    c->totalBytes = c->totalBytes >= bytes ? c->totalBytes - bytes : 0;
    ULONG next = TID_STATE_INVALID;
    const NTSTATUS s = c->current->packetReleased(c->current, flow, scheduler, node, &next);
    prvMove(c, next);
    return s;
}

NTSTATUS mmacTidContextHTAddba(TID_CONTEXT* c, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler) {
    if (!prvValid(c)) return STATUS_UNSUCCESSFUL;
    ULONG next = TID_STATE_INVALID;
    // Only LEGACY starts a request; the other states refuse it and stay as they are.
    const NTSTATUS s = c->current->htAddba(c->current, flow, scheduler, &next);
    prvMove(c, next);
    return s;
}

NTSTATUS mmacTidContextResetComplete(TID_CONTEXT* c, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler,
                                     PVOID station) {
    if (!prvValid(c)) return STATUS_UNSUCCESSFUL;
    ULONG next = TID_STATE_INVALID;
    const NTSTATUS s = c->current->resetComplete(c->current, flow, scheduler, station, &next);
    prvMove(c, next);
    return s;
}

USHORT mmacTidContextAdvanceSequenceNumber(TID_CONTEXT* c) {
    if (c == nullptr) return 0;
    const USHORT s = c->nextSequenceControl;
    // The low 4 bits of an 802.11 sequence control field are the fragment number, so 16 is one
    // sequence number. The cast wraps the 12-bit number: 0xFFF0 is followed by 0. The caller gets
    // the value before the step.
    c->nextSequenceControl = static_cast<USHORT>(s + 16);
    return s;
}

ULONG mmacTidContextGetTotalPacketCount(const TID_CONTEXT* c) { return c != nullptr ? c->totalPackets : 0; }
ULONG mmacTidContextGetTotalByteCount(const TID_CONTEXT* c) { return c != nullptr ? c->totalBytes : 0; }
ULONG mmacTidContextGetScheduledPacketsCount(const TID_CONTEXT* c) {
    // With 7 packets in total and 4 still queued, 3 are with a scheduler. The comparison keeps the
    // unsigned subtraction from wrapping.
    return c != nullptr && c->totalPackets > c->queue.count ? c->totalPackets - c->queue.count : 0;
}

NTSTATUS mmacTidContextTriggerAcScheduler(TID_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    // Interface 1 gives flag 1 and any other interface 0, the same mapping the block-ack scheduler
    // receives as its panFlag.
    const MSCD_TRIGGER_TID t{mmacTidContextGetTid(c), c->interfaceId == 1 ? 1u : 0u};
    return mmacTidPost(flow, MMAC_EV_TRIGGER_TID_SCHEDULING, &t, sizeof t);
}

NTSTATUS mmacTidContextSendDelbaIndicationStatus(TID_CONTEXT* c, CURRENT_FLOW* flow, USHORT reason,
                                                 ULONG established, ULONG local) {
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    MSCD_DELBA_INDICATION d{};
    // The TID fills the top four bits, as in the 802.11 DELBA parameter set: index 5 contributes
    // 0x5000. The mask keeps an index of 16 or more from shifting out of the field.
    d.parameterSet = static_cast<USHORT>(MSCD_DELBA_INITIATOR | (c->index & 0xF) << 12);
    d.reason = reason;
    std::memcpy(d.address, c->address, sizeof d.address);
    d.established = established;
    d.local = local;
    return mmacTidPost(flow, MMAC_EV_INDICATE_DELBA, &d, sizeof d);
}
