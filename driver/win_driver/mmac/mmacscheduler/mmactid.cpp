// TID contexts: the per-station per-TID transmit queues, their counters and
// sequence numbers, and their block-ack state machine. Only the state without
// an agreement (LEGACY) acts: an agreement cannot be started yet, so the other
// five states are never entered and their slots refuse every event.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacscheduler/mmacscheduler.h"

namespace {

MMAC_SCHEDULER_CONTEXT* g_scheduler = nullptr;

const char* const kStateNames[TID_STATE_COUNT + 1] = {
    "LEGACY", "ADDBA_WFP", "ADDBA_REQUESTED", "HT_BACK", "INITIATOR_DELBA_WFP", "RECIPIENT_DELBA_WFP",
    "TID_INVALID_STATE",
};

ULONG prvStay(const TID_STATE_OBJECT* s, ULONG* next) { return *next = s->stateId; }

// LEGACY: no agreement; packets go to the per-AC schedulers.
NTSTATUS prvLegacyNothing(TID_STATE_OBJECT* s, CURRENT_FLOW*, MMAC_SCHEDULER_CONTEXT*, ULONG* next) {
    prvStay(s, next);
    return STATUS_SUCCESS;
}
NTSTATUS prvFails(TID_STATE_OBJECT* s, CURRENT_FLOW*, MMAC_SCHEDULER_CONTEXT*, ULONG* next) {
    LOG_TRACE();
    prvStay(s, next);
    return STATUS_UNSUCCESSFUL;
}
// Starting an agreement needs the block-ack scheduler, which is not built: refused.
NTSTATUS prvLegacyHtAddba(TID_STATE_OBJECT* s, CURRENT_FLOW*, MMAC_SCHEDULER_CONTEXT*, ULONG* next) {
    prvStay(s, next);
    return STATUS_UNSUCCESSFUL;
}
NTSTATUS prvLegacyReleased(TID_STATE_OBJECT* s, CURRENT_FLOW*, MMAC_SCHEDULER_CONTEXT*, HTX_NODE*, ULONG* next) {
    prvStay(s, next);
    return STATUS_SUCCESS;
}
NTSTATUS prvReleasedFails(TID_STATE_OBJECT* s, CURRENT_FLOW*, MMAC_SCHEDULER_CONTEXT*, HTX_NODE*, ULONG* next) {
    LOG_TRACE();
    prvStay(s, next);
    return STATUS_UNSUCCESSFUL;
}
NTSTATUS prvResponseFails(TID_STATE_OBJECT* s, MMAC_SCHEDULER_CONTEXT*, PVOID, CURRENT_FLOW*, const void*,
                          ULONG* next) {
    prvStay(s, next);
    return STATUS_UNSUCCESSFUL;
}
NTSTATUS prvLegacyInsert(TID_STATE_OBJECT* s, CURRENT_FLOW* flow, HTX_NODE*, ULONG* next) {
    prvStay(s, next);
    return mmacTidContextTriggerAcScheduler(s->owner, flow);
}
NTSTATUS prvInsertFails(TID_STATE_OBJECT* s, CURRENT_FLOW*, HTX_NODE*, ULONG* next) {
    LOG_TRACE();
    prvStay(s, next);
    return STATUS_UNSUCCESSFUL;
}
// The next packet, aggregated when A-MSDU is on.
NTSTATUS prvLegacyExtract(TID_STATE_OBJECT* s, CURRENT_FLOW* flow, SCHED_EXTRACT_PARAMS* params, HTX_NODE** out,
                          ULONG* next) {
    prvStay(s, next);
    TID_CONTEXT* c = s->owner;
    const NTSTATUS st = mmacTidContextExtractPacket(c, flow, params, out);
    if (params != nullptr) params->queueEmpty = c->queue.count == 0 ? 1 : 0;
    return st;
}
NTSTATUS prvExtractFails(TID_STATE_OBJECT* s, CURRENT_FLOW*, SCHED_EXTRACT_PARAMS* params, HTX_NODE** out,
                         ULONG* next) {
    prvStay(s, next);
    *out = nullptr;
    if (params != nullptr) params->queueEmpty = 1;
    return STATUS_UNSUCCESSFUL;
}
NTSTATUS prvNotifyFails(TID_STATE_OBJECT* s, CURRENT_FLOW*, const void*, ULONG* next) {
    LOG_TRACE();
    prvStay(s, next);
    return STATUS_UNSUCCESSFUL;
}

void prvInitState(TID_CONTEXT* c, ULONG id) {
    TID_STATE_OBJECT* s = &c->states[id];
    std::memset(s, 0, sizeof *s);
    s->stateId = id;
    std::strncpy(s->name, kStateNames[id], TID_STATE_NAME_LEN - 1);
    s->owner = c;
    const bool legacy = id == TID_STATE_LEGACY;
    s->htAddba = legacy ? prvLegacyHtAddba : prvFails;
    s->performDelba = legacy ? prvLegacyNothing : prvFails;
    s->delbaReceived = legacy ? prvLegacyNothing : prvFails;
    s->packetReleased = legacy ? prvLegacyReleased : prvReleasedFails;
    s->inactivityTimeout = prvFails;
    s->addbaRequestTimeout = prvFails;
    s->addbaResponse = prvResponseFails;
    s->packetInsert = legacy ? prvLegacyInsert : prvInsertFails;
    s->packetExtractToAcq = legacy ? prvLegacyExtract : prvExtractFails;
    s->packetExtractToScdq = prvExtractFails;
    s->baReceived = prvNotifyFails;
    s->ssnNotification = prvNotifyFails;
    s->resetComplete = legacy ? prvLegacyNothing : prvFails;
}

bool prvValid(const TID_CONTEXT* c) { return c != nullptr && c->current != nullptr; }

void prvMove(TID_CONTEXT* c, ULONG next) {
    if (next < TID_STATE_COUNT) c->current = &c->states[next];
}

ULONG prvLengths(const HTX_NODE* node) {
    const HTX_TX_RECORD* r = node->record;
    return r != nullptr ? r->headerLength + r->payloadLength : 0;
}

// Posts in the flow, or in a flow of its own.
NTSTATUS prvPost(CURRENT_FLOW* flow, ULONG event, const void* payload, ULONG length) {
    if (flow != nullptr) {
        PVOID p = cfAllocate(flow, length);
        if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memcpy(p, payload, length);
        return cfCreateAndPostEvent(flow, event, 0, p, length);
    }
    if (g_scheduler == nullptr) return STATUS_UNSUCCESSFUL;
    return fpStartFlowWithEvent(g_scheduler->header.fp, event, 0, const_cast<void*>(payload), length);
}

void prvDropQueued(TID_CONTEXT* c, CURRENT_FLOW* flow) {
    while (PACKET_NODE* head = packetQueueGetHead(&c->queue)) {
        if (packetQueueRemove(&c->queue, head) != STATUS_SUCCESS) break;
        auto* node = reinterpret_cast<HTX_NODE*>(head);
        if (c->totalPackets != 0) --c->totalPackets;
        const ULONG bytes = prvLengths(node);
        c->totalBytes = c->totalBytes >= bytes ? c->totalBytes - bytes : 0;
        HTX_TX_RECORD* r = node->record;
        if (flow != nullptr) {
            mmacTxUtilPostDropPacketEvent(flow, nullptr, node);
            continue;
        }
        // The station goes away: the packet leaves without a release to it.
        if (r != nullptr) r->releaseToScheduler = 0;
        const MTX_DROP_PACKET drop{node, nullptr, static_cast<ULONG>(STATUS_UNSUCCESSFUL)};
        prvPost(nullptr, MMAC_EV_DROP_PACKET, &drop, sizeof drop);
    }
}

}  // namespace

void mmacTidSetScheduler(MMAC_SCHEDULER_CONTEXT* c) { g_scheduler = c; }

NTSTATUS mmacTidAllocate(MMAC_SCHEDULER_CONTEXT* c) {
    if (c == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    c->perTidLimit = MSCD_PER_TID_LIMIT;
    c->perCallLimit = MSCD_PER_CALL_LIMIT;
    static constexpr ULONG kTidToAc[TID_CONTEXT_COUNT] = {0, 1, 1, 0, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 3, 0};
    std::memcpy(c->tidToAc, kTidToAc, sizeof c->tidToAc);
    return STATUS_SUCCESS;
}

NTSTATUS mmacTidFree(MMAC_SCHEDULER_CONTEXT* c) { return c != nullptr ? STATUS_SUCCESS : STATUS_WLAN_BAD_PARAMETER; }

NTSTATUS mmacTidContextInit(TID_CONTEXT* c, ULONG index, const UCHAR* address, UCHAR stationIndex,
                            ULONG interfaceId) {
    if (c == nullptr || address == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(c, 0, sizeof *c);
    c->index = index;
    std::memcpy(c->address, address, sizeof c->address);
    c->stationIndex = stationIndex;
    c->interfaceId = interfaceId;
    packetQueueInit(&c->queue);
    for (ULONG i = 0; i < TID_STATE_COUNT; ++i) prvInitState(c, i);
    c->resources = nullptr;
    c->current = &c->states[TID_STATE_LEGACY];
    return STATUS_SUCCESS;
}

void mmacTidContextFree(TID_CONTEXT* c, CURRENT_FLOW* flow) {
    if (!prvValid(c)) return;
    prvDropQueued(c, flow);
    // No agreement can exist yet: established and local are 0.
    mmacTidContextSendDelbaIndicationStatus(c, flow, MSCD_DELBA_REASON_END, 0, 0);
    std::memset(c, 0, sizeof *c);
}

NTSTATUS mmacTidContextFlushPackets(TID_CONTEXT* c, CURRENT_FLOW* flow) {
    if (!prvValid(c) || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvDropQueued(c, flow);
    return STATUS_SUCCESS;
}

NTSTATUS mmacTidContextPacketInsert(TID_CONTEXT* c, CURRENT_FLOW* flow, HTX_NODE* node) {
    if (!prvValid(c) || node == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    if (packetQueueAppend(&c->queue, reinterpret_cast<PACKET_NODE*>(node)) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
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
    if (out != nullptr) *out = nullptr;
    if (!prvValid(c) || out == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG next = TID_STATE_INVALID;
    const NTSTATUS s = c->current->packetExtractToAcq(c->current, flow, params, out, &next);
    prvMove(c, next);
    return s;
}

NTSTATUS mmacTidContextPacketReleased(TID_CONTEXT* c, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler,
                                      HTX_NODE* node) {
    if (!prvValid(c) || node == nullptr) return STATUS_UNSUCCESSFUL;
    if (c->totalPackets == 0) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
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
    const NTSTATUS s = c->current->htAddba(c->current, flow, scheduler, &next);
    prvMove(c, next);
    return s;
}

NTSTATUS mmacTidContextResetComplete(TID_CONTEXT* c, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler) {
    if (!prvValid(c)) return STATUS_UNSUCCESSFUL;
    ULONG next = TID_STATE_INVALID;
    const NTSTATUS s = c->current->resetComplete(c->current, flow, scheduler, &next);
    prvMove(c, next);
    return s;
}

USHORT mmacTidContextAdvanceSequenceNumber(TID_CONTEXT* c) {
    if (c == nullptr) return 0;
    const USHORT s = c->nextSequenceControl;
    c->nextSequenceControl = static_cast<USHORT>(s + 16);
    return s;
}

ULONG mmacTidContextGetQueuedPacketCount(const TID_CONTEXT* c) { return c != nullptr ? c->queue.count : 0; }
ULONG mmacTidContextGetTotalPacketCount(const TID_CONTEXT* c) { return c != nullptr ? c->totalPackets : 0; }
ULONG mmacTidContextGetTotalByteCount(const TID_CONTEXT* c) { return c != nullptr ? c->totalBytes : 0; }
ULONG mmacTidContextGetScheduledPacketsCount(const TID_CONTEXT* c) {
    return c != nullptr && c->totalPackets > c->queue.count ? c->totalPackets - c->queue.count : 0;
}

NTSTATUS mmacTidContextTriggerAcScheduler(TID_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    const MSCD_TRIGGER_TID t{c->index, c->interfaceId == 1 ? 1u : 0u};
    return prvPost(flow, MMAC_EV_TRIGGER_TID_SCHEDULING, &t, sizeof t);
}

NTSTATUS mmacTidContextSendDelbaIndicationStatus(TID_CONTEXT* c, CURRENT_FLOW* flow, USHORT reason,
                                                 ULONG established, ULONG local) {
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    MSCD_DELBA_INDICATION d{};
    d.parameterSet = static_cast<USHORT>(MSCD_DELBA_INITIATOR | (c->index & 0xF) << 12);
    d.reason = reason;
    std::memcpy(d.address, c->address, sizeof d.address);
    d.established = established;
    d.local = local;
    return prvPost(flow, MMAC_EV_INDICATE_DELBA, &d, sizeof d);
}
