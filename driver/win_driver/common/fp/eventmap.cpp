#include "eventmap.h"

#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "flowmemoryallocator.h"

namespace {

// The registrations' lookaside list is found by block size: a size another
// framework record already has would share that list and lose this one's
// reserve (on x86-64 the record is as large as the flow-memory allocator).
// Its block size is therefore the first one at or above the record's size
// that no other framework list uses (16 in the 32-bit build).
constexpr ULONG prvRegistrationSize() {
    ULONG size = sizeof(EVENT_REGISTRATION) <= 16 ? 16 : sizeof(EVENT_REGISTRATION);
    while (size == FMA_RECORD_SIZE || size == FP_FLOW_RECORD_SIZE || size == UTIL_LOOKASIDE_SIZE)
        size += sizeof(PVOID);
    return size;
}
constexpr ULONG kRegistrationSize = prvRegistrationSize();
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(kRegistrationSize == 16);
#endif

EVENT_REGISTRATION* prvNewRegistration(ULONG tag, FP_EVENT_HANDLER handler, ULONG service,
                                       EVENT_REGISTRATION* next) {
    EVENT_REGISTRATION* r = nullptr;
    OS_MEM_ALLOC(&r, kRegistrationSize, 1, tag);
    if (r == nullptr) {
        // The handler would silently never run: make it visible.
        LOG_TRACE();
        UTIL_ASSERT(r != nullptr);
        return nullptr;
    }
    r->handler = handler;
    r->serviceIndex = service;
    r->enabled = 1;
    r->next = next;
    return r;
}

bool prvValidId(EVENT_MAP* map, ULONG id) {
    if (map == nullptr || id == 0 || id >= map->numEvents) {
        LOG_TRACE();
        UTIL_ASSERT(map != nullptr && id != 0 && map != nullptr && id < map->numEvents);
        return false;
    }
    return true;
}

// A registration taken again: flows on other processors walk the list
// without a lock, so one already as asked is left unwritten (a service
// registers its handler again each time its state comes back).
void prvEnable(EVENT_REGISTRATION* r, FP_EVENT_HANDLER handler) {
    if (r->handler == handler && r->enabled) return;
    r->handler = handler;
    r->enabled = 1;
}

}  // namespace

EVENT_MAP* emConstruct(FLOW_PROCESSOR* fp, ULONG numEvents, ULONG numServices) {
    UTIL_ASSERT(fp != nullptr && numEvents != 0 && numServices != 0);
    if (fp == nullptr || numEvents == 0 || numServices == 0) return nullptr;
    EVENT_MAP* map = nullptr;
    OS_MEM_ALLOC(&map, sizeof(EVENT_MAP), 0, PoolTag("_U40"));
    if (map == nullptr) {
        LOG_TRACE();
        return nullptr;
    }
    NdisZeroMemory(map, sizeof *map);
    map->fp = fp;
    map->numEvents = numEvents;
    map->numServices = numServices;
    const ULONG listBytes = numEvents * static_cast<ULONG>(sizeof(EVENT_REGISTRATION*));
    const ULONG slotBytes = (numEvents + 1) * static_cast<ULONG>(sizeof(EVENT_TIMER_SLOT*));
    OS_MEM_ALLOC(&map->lists, listBytes, 0, PoolTag("_U0A"));
    OS_MEM_ALLOC(&map->slots, slotBytes, 0, PoolTag("_U0B"));
    if (map->lists == nullptr || map->slots == nullptr) {
        OS_MEM_FREE(map->lists, listBytes, 0);
        OS_MEM_FREE(map->slots, slotBytes, 0);
        OS_MEM_FREE(map, sizeof(EVENT_MAP), 0);
        LOG_TRACE();
        return nullptr;
    }
    NdisZeroMemory(map->lists, listBytes);
    NdisZeroMemory(map->slots, slotBytes);
    NdisAllocateSpinLock(&map->lock);
    map->pendingCancels = 0;
    OsInitLookasideList(kRegistrationSize, PoolTag("ZelD"), numEvents * (numServices + 1) / 16);
    return map;
}

void emDestruct(EVENT_MAP* map) {
    if (map == nullptr) return;
    for (ULONG id = 1; id <= map->numEvents; ++id) {
        EVENT_TIMER_SLOT* slot = map->slots[id];
        if (slot == nullptr) continue;
        if (slot->timer != nullptr) mpdlFreeTimerObject(slot->timer);
        evDestruct(slot->pending);
        OS_MEM_FREE(slot, sizeof(EVENT_TIMER_SLOT), 0);
    }
    OS_MEM_FREE(map->slots, (map->numEvents + 1) * static_cast<ULONG>(sizeof(EVENT_TIMER_SLOT*)), 0);
    for (ULONG id = 0; id < map->numEvents; ++id) {
        EVENT_REGISTRATION* r = map->lists[id];
        while (r != nullptr) {
            EVENT_REGISTRATION* next = r->next;
            OS_MEM_FREE(r, kRegistrationSize, 1);
            r = next;
        }
    }
    OS_MEM_FREE(map->lists, map->numEvents * static_cast<ULONG>(sizeof(EVENT_REGISTRATION*)), 0);
    NdisFreeSpinLock(&map->lock);
    OS_MEM_FREE(map, sizeof(EVENT_MAP), 0);
}

void emRegisterEvent(EVENT_MAP* map, ULONG id, ULONG service, FP_EVENT_HANDLER handler) {
    if (!prvValidId(map, id)) return;
    EVENT_REGISTRATION* head = map->lists[id];
    if (head == nullptr) {
        if (EVENT_REGISTRATION* r = prvNewRegistration(PoolTag("_U0E"), handler, service, nullptr))
            map->lists[id] = r;
        return;
    }
    if (head->serviceIndex == service) {
        prvEnable(head, handler);
        return;
    }
    if (head->serviceIndex > service) {
        if (EVENT_REGISTRATION* r = prvNewRegistration(PoolTag("_U0D"), handler, service, head))
            map->lists[id] = r;
        return;
    }
    EVENT_REGISTRATION* prev = head;
    for (EVENT_REGISTRATION* cur = head->next; cur != nullptr; prev = cur, cur = cur->next) {
        if (cur->serviceIndex == service) {
            prvEnable(cur, handler);
            return;
        }
        if (cur->serviceIndex > service) {
            if (EVENT_REGISTRATION* r = prvNewRegistration(PoolTag("_U0C"), handler, service, cur))
                prev->next = r;
            return;
        }
    }
    if (EVENT_REGISTRATION* r = prvNewRegistration(PoolTag("_U0C"), handler, service, nullptr))
        prev->next = r;
}

void emUnregisterEvent(EVENT_MAP* map, ULONG id, ULONG service) {
    if (!prvValidId(map, id)) return;
    for (EVENT_REGISTRATION* r = map->lists[id]; r != nullptr; r = r->next) {
        if (r->serviceIndex >= service) {
            if (r->serviceIndex == service) r->enabled = 0;
            return;
        }
    }
}

NTSTATUS emInitializeTimerForEvent(EVENT_MAP* map, ULONG id) {
    if (!prvValidId(map, id)) return STATUS_WLAN_BAD_PARAMETER;
    EVENT_TIMER_SLOT* slot = map->slots[id];
    bool fresh = false;
    if (slot == nullptr) {
        OS_MEM_ALLOC(&slot, sizeof(EVENT_TIMER_SLOT), 0, PoolTag("_U0F"));
        if (slot == nullptr) {
            LOG_TRACE();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NdisZeroMemory(slot, sizeof *slot);
        slot->map = map;
        fresh = true;
    }
    if (slot->timer == nullptr) {
        NDIS_STATUS s = mpdlAllocateAndInitTimerObject(
            &slot->timer, fpGetMiniportAdapterHandle(map->fp), emDelayedEventRoutine, slot);
        if (s != NDIS_STATUS_SUCCESS || slot->timer == nullptr) {
            if (fresh) OS_MEM_FREE(slot, sizeof(EVENT_TIMER_SLOT), 0);
            LOG_TRACE();
            return s != NDIS_STATUS_SUCCESS ? s : STATUS_UNSUCCESSFUL;
        }
    }
    map->slots[id] = slot;
    return STATUS_SUCCESS;
}

NTSTATUS emSetTimerForEvent(EVENT_MAP* map, const FP_EVENT* event, ULONG delayMs, ULONG periodic) {
    FP_EVENT* copy = nullptr;
    if (evCopyContruct(&copy, event) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    EVENT_TIMER_SLOT* slot = copy->id <= map->numEvents ? map->slots[copy->id] : nullptr;
    if (slot == nullptr || slot->timer == nullptr) {
        // Posting an event whose timer was never initialised.
        UTIL_ASSERT(slot != nullptr && slot->timer != nullptr);
        evDestruct(copy);
        return STATUS_UNSUCCESSFUL;
    }
    if (slot->cancelPending == 1) {
        evDestruct(copy);
        return STATUS_UNSUCCESSFUL;
    }
    evDestruct(slot->pending);
    slot->cancelPending = 0;
    slot->pending = copy;
    slot->periodic = periodic;
    slot->delayMs = delayMs;
    mpdlSetTimerObject(slot->timer, delayMs);
    return STATUS_SUCCESS;
}

void emCancelTimerForEvent(EVENT_MAP* map, ULONG id) {
    if (map == nullptr || id > map->numEvents) return;
    EVENT_TIMER_SLOT* slot = map->slots[id];
    if (slot == nullptr) return;
    UTIL_ASSERT(slot->timer != nullptr);
    if (slot->timer == nullptr) return;
    const BOOLEAN dequeued = mpdlCancelTimerObject(slot->timer);
    if (slot->pending == nullptr) return;
    if (dequeued) {
        evDestruct(slot->pending);
        slot->pending = nullptr;
        slot->cancelPending = 0;
        return;
    }
    // The timer fired and its routine waits for the lock: it discards the copy.
    // A second cancel in that window must not count the slot twice.
    if (slot->cancelPending != 1) {
        slot->cancelPending = 1;
        ++map->pendingCancels;
    }
}

NTSTATUS emCancelAllTimersSync(EVENT_MAP* map) {
    if (map == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    NdisAcquireSpinLock(&map->lock);
    map->pendingCancels = 0;
    for (ULONG id = 1; id <= map->numEvents; ++id) {
        if (map->slots[id] != nullptr) map->slots[id]->cancelPending = 0;
        emCancelTimerForEvent(map, id);
    }
    NdisReleaseSpinLock(&map->lock);
    utilDelayUSec(10000);
    // The count is read under the lock: a routine that discards its copy
    // decrements it and releases the lock in one critical section, so a 0 seen
    // here means no routine still touches the map.
    for (ULONG checks = 1;; ++checks) {
        NdisAcquireSpinLock(&map->lock);
        if (map->pendingCancels == 0) {
            NdisReleaseSpinLock(&map->lock);
            break;
        }
        if (checks % 1000 == 0) LOG_TRACE();
        if (checks == 10000) {
            LOG_TRACE();
            map->pendingCancels = 0;
        }
        NdisReleaseSpinLock(&map->lock);
        utilDelayUSec(10000);
    }
    return STATUS_SUCCESS;
}

void emDelayedEventRoutine(PVOID, PVOID context, PVOID, PVOID) {
    auto* slot = static_cast<EVENT_TIMER_SLOT*>(context);
    // The pending copy is read only under the map lock: a post or a cancel on
    // another processor may be replacing it.
    if (slot == nullptr || slot->map == nullptr) {
        LOG_TRACE();
        return;
    }
    EVENT_MAP* map = slot->map;
    FLOW_PROCESSOR* fp = map->fp;
    NdisAcquireSpinLock(&map->lock);
    if (slot->cancelPending == 1) {
        UTIL_ASSERT(map->pendingCancels > 0);
        if (map->pendingCancels > 0) --map->pendingCancels;
        evDestruct(slot->pending);
        slot->pending = nullptr;
        slot->cancelPending = 0;
        NdisReleaseSpinLock(&map->lock);
        return;
    }
    if (slot->pending == nullptr) {  // cancelled meanwhile through a dequeue
        NdisReleaseSpinLock(&map->lock);
        return;
    }
    InterlockedIncrement(&fp->activeFlows);
    CURRENT_FLOW* flow = cfConstruct(fp);
    FP_EVENT* clone = nullptr;
    if (flow == nullptr || cfCloneEvent(flow, &clone, slot->pending) != STATUS_SUCCESS) {
        // The expiry is lost; the slot goes back to idle so that later posts
        // and cancels see a consistent state.
        evDestruct(slot->pending);
        slot->pending = nullptr;
        NdisReleaseSpinLock(&map->lock);
        if (flow != nullptr) cfDestruct(flow);
        InterlockedDecrement(&fp->activeFlows);
        LOG_TRACE();
        return;
    }
    if (!slot->periodic || emSetTimerForEvent(map, slot->pending, slot->delayMs, 1) != STATUS_SUCCESS) {
        // One-shot, or a periodic event that could not be re-armed: now idle.
        if (slot->periodic) LOG_TRACE();
        evDestruct(slot->pending);
        slot->pending = nullptr;
    }
    NdisReleaseSpinLock(&map->lock);
    cfStartFlowWithEvent(flow, clone);
    cfDestruct(flow);
    InterlockedDecrement(&fp->activeFlows);
}

NTSTATUS evCopyContruct(FP_EVENT** out, const FP_EVENT* source) {
    *out = nullptr;
    FP_EVENT* e = nullptr;
    OS_MEM_ALLOC(&e, EV_COPY_SIZE, 1, PoolTag("_U10"));
    if (e == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    e->id = source->id;
    e->flags = source->flags;
    e->length = source->length;
    e->payload = nullptr;
    e->next = nullptr;
    if (source->length != 0 && source->payload != nullptr) {
        OS_MEM_ALLOC(&e->payload, source->length, 1, PoolTag("_U11"));
        if (e->payload == nullptr) {
            OS_MEM_FREE(e, EV_COPY_SIZE, 1);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NdisMoveMemory(e->payload, source->payload, source->length);
    } else {
        e->length = 0;
    }
    *out = e;
    return STATUS_SUCCESS;
}

void evDestruct(FP_EVENT* event) {
    if (event == nullptr) return;
    if (event->payload != nullptr) OS_MEM_FREE(event->payload, event->length, 1);
    OS_MEM_FREE(event, EV_COPY_SIZE, 1);
}
