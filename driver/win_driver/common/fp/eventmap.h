// The event map: per event id the services' handlers in ascending service
// index, and for timed events one timer slot holding the pending copy.
#pragma once

#include "flowprocessor.h"

struct EVENT_REGISTRATION {
    FP_EVENT_HANDLER handler;
    ULONG serviceIndex;
    ULONG enabled;
    EVENT_REGISTRATION* next;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(EVENT_REGISTRATION) == 16);
#endif

struct EVENT_TIMER_SLOT {
    NDIS_HANDLE timer;
    ULONG cancelPending;
    FP_EVENT* pending;  // heap copy of the posted event
    ULONG periodic;
    EVENT_MAP* map;
    ULONG delayMs;
};

struct EVENT_MAP {
    EVENT_REGISTRATION** lists;  // indexed by event id
    EVENT_TIMER_SLOT** slots;    // indexed by event id, 0 .. numEvents
    ULONG numEvents;
    ULONG numServices;
    ULONG pendingCancels;  // guarded by the lock; polled without it
    NDIS_SPIN_LOCK lock;
    FLOW_PROCESSOR* fp;
};

// Size of the heap copy of an event (the 32-bit size where it fits).
constexpr ULONG EV_COPY_SIZE = sizeof(FP_EVENT) <= 28 ? 28 : sizeof(FP_EVENT);

EVENT_MAP* emConstruct(FLOW_PROCESSOR* fp, ULONG numEvents, ULONG numServices);
void emDestruct(EVENT_MAP* map);
void emRegisterEvent(EVENT_MAP* map, ULONG eventId, ULONG serviceIndex, FP_EVENT_HANDLER handler);
void emUnregisterEvent(EVENT_MAP* map, ULONG eventId, ULONG serviceIndex);
// Inline: every event of every flow looks its list up.
inline EVENT_REGISTRATION* emGetRegistrations(EVENT_MAP* map, ULONG eventId) {
    if (map == nullptr || eventId >= map->numEvents) return nullptr;
    return map->lists[eventId];
}
NTSTATUS emInitializeTimerForEvent(EVENT_MAP* map, ULONG eventId);
// Both with the map's spin lock held.
NTSTATUS emSetTimerForEvent(EVENT_MAP* map, const FP_EVENT* event, ULONG delayMs, ULONG periodic);
void emCancelTimerForEvent(EVENT_MAP* map, ULONG eventId);
NTSTATUS emCancelAllTimersSync(EVENT_MAP* map);
void emDelayedEventRoutine(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2,
                           PVOID systemSpecific3);

NTSTATUS evCopyContruct(FP_EVENT** out, const FP_EVENT* source);
void evDestruct(FP_EVENT* event);
