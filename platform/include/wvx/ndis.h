// The NDIS library subset the driver calls.
#pragma once

#include "wvx/kernel.h"

extern "C++" {

struct NDIS_OBJECT_HEADER {
    UCHAR Type;
    UCHAR Revision;
    USHORT Size;
};
static_assert(sizeof(NDIS_OBJECT_HEADER) == 4);

// ---- Memory -------------------------------------------------------------------
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtualAddress, UINT length, ULONG tag);
void NdisFreeMemory(PVOID virtualAddress, UINT length, UINT memoryFlags);

inline void NdisZeroMemory(PVOID p, SIZE_T n) { __builtin_memset(p, 0, n); }
inline void NdisMoveMemory(PVOID d, const void* s, SIZE_T n) { __builtin_memmove(d, s, n); }

// Shared memory for the adapter's DMA: a host address and the bus address the
// adapter uses for it (never equal to the host pointer).
void NdisMAllocateSharedMemory(NDIS_HANDLE miniportAdapterHandle, ULONG length, BOOLEAN cached,
                               PVOID* virtualAddress, NDIS_PHYSICAL_ADDRESS* physicalAddress);
void NdisMFreeSharedMemory(NDIS_HANDLE miniportAdapterHandle, ULONG length, BOOLEAN cached,
                           PVOID virtualAddress, NDIS_PHYSICAL_ADDRESS physicalAddress);

// ---- Spin locks ------------------------------------------------------------------
struct NDIS_SPIN_LOCK {
    KSPIN_LOCK SpinLock;
    KIRQL OldIrql;
};

void NdisAllocateSpinLock(NDIS_SPIN_LOCK* lock);
void NdisFreeSpinLock(NDIS_SPIN_LOCK* lock);
void NdisAcquireSpinLock(NDIS_SPIN_LOCK* lock);
void NdisReleaseSpinLock(NDIS_SPIN_LOCK* lock);
void NdisDprAcquireSpinLock(NDIS_SPIN_LOCK* lock);
void NdisDprReleaseSpinLock(NDIS_SPIN_LOCK* lock);

// ---- Time, stall and sleep ----------------------------------------------------------
void NdisGetCurrentSystemTime(LARGE_INTEGER* systemTime);
void NdisStallExecution(UINT microseconds);
// Passive-level wait: a scheduling point.
void NdisMSleep(ULONG microseconds);

// ---- Timer objects ------------------------------------------------------------------
using NDIS_TIMER_FUNCTION = void (*)(PVOID systemSpecific1, PVOID functionContext,
                                     PVOID systemSpecific2, PVOID systemSpecific3);

constexpr UCHAR NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS = 0x97;
constexpr UCHAR NDIS_TIMER_CHARACTERISTICS_REVISION_1 = 1;

struct NDIS_TIMER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    ULONG AllocationTag;
    NDIS_TIMER_FUNCTION TimerFunction;
    PVOID FunctionContext;
};
constexpr USHORT NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 =
    static_cast<USHORT>(offsetof(NDIS_TIMER_CHARACTERISTICS, FunctionContext) + sizeof(PVOID));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 == 16);
#endif

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE ndisHandle,
                                    NDIS_TIMER_CHARACTERISTICS* timerCharacteristics,
                                    NDIS_HANDLE* timerObject);
// dueTime < 0: relative, in 100-ns units; > 0: absolute system time.
// Returns TRUE when the timer was already queued (it is restarted).
BOOLEAN NdisSetTimerObject(NDIS_HANDLE timerObject, LARGE_INTEGER dueTime,
                           LONG millisecondsPeriod, PVOID functionContext);
// Returns TRUE when the timer was still queued and has been removed.
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE timerObject);
void NdisFreeTimerObject(NDIS_HANDLE timerObject);

}  // extern "C++"
