/*
 * Runs event flows: builds a flow, queues a first event and drains the queue until the handlers
 * post nothing more. fpStartFlowWithEvent does this from construction to cleanup and hands back
 * the pump's status. Queue, events and payload copies come from the flow's own allocator, so they
 * are released together in cfDestruct and not one by one. Handlers receive the flow and append to
 * the queue while cfPumpTheEventQueue is draining it. The queue takes no lock, so a flow belongs
 * to the thread that runs it.
 */
#include "currentflow.h"

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "eventmap.h"
#include "flowmemoryallocator.h"
#include "servicecontainer.h"

// ---- Event queue --------------------------------------------------------------
void eqConstruct(EVENT_QUEUE** out, FLOW_MEMORY_ALLOCATOR* allocator) {
    *out = static_cast<EVENT_QUEUE*>(fmaAllocate(allocator, sizeof(EVENT_QUEUE)));
}

// Frees nothing: the queue record lies in the flow's pools and goes with fmaDestruct.
void eqDestruct(EVENT_QUEUE* queue, FLOW_MEMORY_ALLOCATOR* allocator) {
    UTIL_ASSERT(queue != nullptr && allocator != nullptr);
}

// Links through the event's own next field, so an event can wait in one queue at a time; pushing
// one that is still queued would cut off those behind it.
void eqPushBack(EVENT_QUEUE* q, FP_EVENT* e) {
    e->next = nullptr;
    if (q->tail == nullptr)
        q->head = e;
    else
        q->tail->next = e;
    q->tail = e;
    ++q->count;
}

FP_EVENT* eqFront(EVENT_QUEUE* q) { return q->head; }

void eqPopFront(EVENT_QUEUE* q) {
    FP_EVENT* e = q->head;
    if (e == nullptr) return;
    q->head = e->next;
    // Without this reset the next push would link behind the removed event and head would stay
    // null.
    if (q->head == nullptr) q->tail = nullptr;
    --q->count;
}

// ---- Flows ------------------------------------------------------------------------
CURRENT_FLOW* cfConstruct(FLOW_PROCESSOR* fp) {
    CURRENT_FLOW* flow = nullptr;
    // The block size can exceed the struct: four 4-byte pointers take 16 bytes, the block 20. Each
    // free has to name the same size.
    OS_MEM_ALLOC(&flow, FP_FLOW_RECORD_SIZE, 1, PoolTag("_U09"));
    if (flow == nullptr) {
        LOG_TRACE();
        return nullptr;
    }
    NdisZeroMemory(flow, sizeof *flow);
    flow->fp = fp;
    fmaConstruct(&flow->memory, FP_FLOW_MEMORY_POOL_SIZE);
    if (flow->memory != nullptr) eqConstruct(&flow->queue, flow->memory);
    // The record was zeroed, so queue is still null if the allocator could not be built;
    // fmaDestruct accepts null.
    if (flow->memory == nullptr || flow->queue == nullptr) {
        LOG_TRACE();
        fmaDestruct(flow->memory);
        OS_MEM_FREE(flow, FP_FLOW_RECORD_SIZE, 1);
        return nullptr;
    }
    return flow;
}

void cfDestruct(CURRENT_FLOW* flow) {
    if (flow == nullptr) return;
    eqDestruct(flow->queue, flow->memory);
    fmaDestruct(flow->memory);
    OS_MEM_FREE(flow, FP_FLOW_RECORD_SIZE, 1);
}

NTSTATUS fpStartFlowWithEvent(FLOW_PROCESSOR* fp, ULONG id, ULONG flags, PVOID payload,
                              ULONG length) {
    UTIL_ASSERT(fp != nullptr);
    if (fp == nullptr || !fp->acceptingFlows) {
        LOG_TRACE();
        return STATUS_WLAN_NOT_HANDLED;
    }
    CURRENT_FLOW* flow = cfConstruct(fp);
    if (flow == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    InterlockedIncrement(&fp->activeFlows);
    // Handlers work on a copy in flow memory, so what they write to the payload does not reach the
    // caller's buffer.
    PVOID copy = nullptr;
    if (payload != nullptr && length != 0) {
        copy = cfAllocate(flow, length);
        if (copy == nullptr) {
            cfDestruct(flow);
            InterlockedDecrement(&fp->activeFlows);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NdisMoveMemory(copy, payload, length);
    } else {
        // A null payload with a nonzero length becomes an empty event.
        length = 0;
    }
    FP_EVENT* event = cfCreateEvent(flow, id, flags, copy, length);
    if (event == nullptr) {
        cfDestruct(flow);
        InterlockedDecrement(&fp->activeFlows);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = cfStartFlowWithEvent(flow, event);
    // Destroyed before the count drops, so a flow that is no longer counted holds no memory.
    cfDestruct(flow);
    InterlockedDecrement(&fp->activeFlows);
    return status;
}

NTSTATUS cfStartFlowWithEvent(CURRENT_FLOW* flow, FP_EVENT* event) {
    cfPostEvent(flow, event);
    return cfPumpTheEventQueue(flow);
}

NTSTATUS cfPumpTheEventQueue(CURRENT_FLOW* flow) {
    UTIL_ASSERT(flow != nullptr && flow->fp != nullptr && flow->fp->eventMap != nullptr &&
                flow->fp->services != nullptr && flow->queue != nullptr);
    if (flow == nullptr || flow->fp == nullptr || flow->fp->eventMap == nullptr ||
        flow->fp->services == nullptr || flow->queue == nullptr)
        return STATUS_UNSUCCESSFUL;
    EVENT_MAP* map = flow->fp->eventMap;
    SERVICE_CONTAINER* services = flow->fp->services;
    bool stopOnError = false;
    // The event stays at the front while its handlers run, and their posts line up behind it. If A
    // posts B and C, and B posts D, the order is A, B, C, D.
    while (FP_EVENT* event = eqFront(flow->queue)) {
        // An exact comparison, not a bit test: flags of 3 do not count. Once set, it also holds
        // for later events in this flow whose flags are 0.
        if (event->flags == FP_EVENT_SYNC) stopOnError = true;
        EVENT_REGISTRATION* r = emGetRegistrations(map, event->id);
        while (r != nullptr) {
            // Read before the call: a registration the handler inserts directly behind this one is
            // not reached for the current event.
            EVENT_REGISTRATION* next = r->next;
            if (r->enabled) {
                SERVICE_HEADER* service = scGetService(services, r->serviceIndex);
                UTIL_ASSERT(service != nullptr);
                if (service != nullptr) {
                    flow->runningService = service;
                    NTSTATUS result = r->handler(service, flow, event);
                    flow->runningService = nullptr;
                    // The remaining handlers and queued events are dropped; their memory goes with
                    // the flow. Without a sync event, handler results are ignored and the flow
                    // ends in STATUS_SUCCESS.
                    if (stopOnError && result != STATUS_SUCCESS) return result;
                }
            }
            r = next;
        }
        eqPopFront(flow->queue);
    }
    return STATUS_SUCCESS;
}

void cfPostEvent(CURRENT_FLOW* flow, FP_EVENT* event) {
    UTIL_ASSERT(flow != nullptr && event != nullptr);
    if (flow == nullptr || event == nullptr) return;
    eqPushBack(flow->queue, event);
}

FP_EVENT* cfCreateEvent(CURRENT_FLOW* flow, ULONG id, ULONG flags, PVOID payload, ULONG length) {
    // The range is only asserted. An event with id 0 or one past the end is still created, but
    // finds no registrations in the pump.
    UTIL_ASSERT(flow != nullptr && id != 0 && id < flow->fp->numEvents);
    if (flow == nullptr) return nullptr;
    auto* e = static_cast<FP_EVENT*>(fmaAllocate(flow->memory, sizeof(FP_EVENT)));
    if (e == nullptr) return nullptr;
    e->id = id;
    e->flags = flags;
    // Stored by pointer, not copied. The event runs after the posting handler has returned, so the
    // payload must not be a local of that handler; cfAllocate gives memory that lasts long enough.
    e->payload = payload;
    e->length = length;
    e->next = nullptr;
    return e;
}

NTSTATUS cfCreateAndPostEvent(CURRENT_FLOW* flow, ULONG id, ULONG flags, PVOID payload,
                              ULONG length) {
    FP_EVENT* e = cfCreateEvent(flow, id, flags, payload, length);
    if (e == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    cfPostEvent(flow, e);
    return STATUS_SUCCESS;
}

// Deep copy into the flow's memory. The timer routine uses it to take the pending event while
// holding the map lock, then runs the flow after releasing it.
NTSTATUS cfCloneEvent(CURRENT_FLOW* flow, FP_EVENT** out, const FP_EVENT* source) {
    *out = nullptr;
    FP_EVENT* e = cfCreateEvent(flow, source->id, source->flags, nullptr, source->length);
    if (e == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (source->length != 0) {
        e->payload = cfAllocate(flow, source->length);
        // The event record already made is not freed here; it stays in the pools until cfDestruct.
        if (e->payload == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // With a length but no payload, the clone gets a zeroed buffer of that length.
        if (source->payload != nullptr)
            NdisMoveMemory(e->payload, source->payload, source->length);
    }
    *out = e;
    return STATUS_SUCCESS;
}

// The block comes back zeroed and 8-byte aligned, and cannot be freed singly.
PVOID cfAllocate(CURRENT_FLOW* flow, ULONG length) {
    if (flow == nullptr || length == 0) return nullptr;
    return fmaAllocate(flow->memory, length);
}

FLOW_PROCESSOR* cfGetFlowProcessor(CURRENT_FLOW* flow) {
    UTIL_ASSERT(flow != nullptr);
    return flow != nullptr ? flow->fp : nullptr;
}

// Does not touch this flow's queue. The event map's timer slot keeps a heap copy, as flow memory
// is gone once the flow ends.
NTSTATUS cfPostDelayedEvent(CURRENT_FLOW* flow, FP_EVENT* event, ULONG delayMs, ULONG periodic) {
    if (flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return fpPostDelayedEvent(flow->fp, event, delayMs, periodic);
}

NTSTATUS cfCreateAndPostDelayedEvent(CURRENT_FLOW* flow, ULONG id, ULONG flags, PVOID payload,
                                     ULONG length, ULONG delayMs, ULONG periodic) {
    FP_EVENT* e = cfCreateEvent(flow, id, flags, payload, length);
    if (e == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    return cfPostDelayedEvent(flow, e, delayMs, periodic);
}

// Goes by id, not by event: a slot holds one pending copy per id, whichever flow posted it.
void cfCancelDelayedEvent(CURRENT_FLOW* flow, ULONG id) {
    if (flow == nullptr) return;
    fpCancelDelayedEvent(flow->fp, id);
}
