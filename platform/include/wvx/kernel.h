// Kernel and HAL services the driver uses: IRQL, spin locks, interlocked
// operations and lists, pool, lookaside lists, time, stall and bug check.
#pragma once

#include <cstdarg>

#include "wvx/types.h"

extern "C++" {

// ---- IRQL -----------------------------------------------------------------
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);

// ---- Spin locks -------------------------------------------------------------
using KSPIN_LOCK = ULONG_PTR;

void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);

// ---- Interlocked operations ---------------------------------------------------
inline LONG InterlockedIncrement(volatile LONG* p) {
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* p) {
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* p, LONG v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG InterlockedOr(volatile LONG* p, LONG v) {
    return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(volatile LONG* p, LONG v) {
    return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange,
                                               PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}

// ---- Interlocked singly linked lists ----------------------------------------
struct SLIST_ENTRY {
    SLIST_ENTRY* Next;
};

// The release build swaps the first entry and the sequence together by a
// double-width compare-exchange. The sequence has 32 bits: a 16-bit one comes
// round again after 65536 operations, within reach of a preempted pop.
#if WVX_LEAN
struct alignas(2 * sizeof(void*)) SLIST_HEADER {
#else
struct SLIST_HEADER {
#endif
    SLIST_ENTRY* First;
    ULONG Sequence;
    USHORT Depth;  // inside the swapped word on 64-bit, beside it on 32-bit
};

void InitializeSListHead(SLIST_HEADER* head);
SLIST_ENTRY* InterlockedPushEntrySList(SLIST_HEADER* head, SLIST_ENTRY* entry);
SLIST_ENTRY* InterlockedPopEntrySList(SLIST_HEADER* head);
SLIST_ENTRY* InterlockedFlushSList(SLIST_HEADER* head);
USHORT QueryDepthSList(SLIST_HEADER* head);

// ---- Pool ------------------------------------------------------------------
enum POOL_TYPE : int { NonPagedPool = 0, PagedPool = 1 };

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
void ExFreePoolWithTag(PVOID p, ULONG tag);

// ---- Non-paged lookaside lists -------------------------------------------------
using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE type, SIZE_T bytes, ULONG tag);
using PFREE_FUNCTION = void (*)(PVOID buffer);

struct NPAGED_LOOKASIDE_LIST {
    SLIST_HEADER ListHead;
    USHORT Depth;
    USHORT MaximumDepth;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    KSPIN_LOCK Lock;
};

// Default depth of a lookaside list (blocks kept on its free list).
constexpr USHORT LOOKASIDE_DEFAULT_DEPTH = 256;

void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth);
void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list);
PVOID ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list);
void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PVOID entry);

// ---- Time --------------------------------------------------------------------
// System time: 100-ns units since 1601-01-01.
void KeQuerySystemTime(LARGE_INTEGER* time);
// Ticks since boot; one tick is KeQueryTimeIncrement() 100-ns units.
void KeQueryTickCount(LARGE_INTEGER* ticks);
ULONG KeQueryTimeIncrement();
// Time since boot in 100-ns units.
ULONGLONG KeQueryInterruptTime();
LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency);

// Busy wait: time passes and the hardware works, but no other driver code runs.
void KeStallExecutionProcessor(ULONG microseconds);

// ---- Counted strings ------------------------------------------------------------
// Length and MaximumLength are in bytes; the text need not be terminated.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    WCHAR* Buffer;
};

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    char* Buffer;
};

// Converts to the system's ANSI code page into the caller's buffer
// (allocateDestination FALSE; the platform has no allocating form).
// STATUS_BUFFER_OVERFLOW when the text and its terminator do not fit.
NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* destination, const UNICODE_STRING* source,
                                      BOOLEAN allocateDestination);

// The kernel's bounded formatter: writes at most `count` characters. Returns
// the text's length; when text and terminator do not fit, `count` characters
// are written without a terminator and the result is -1 (or `count` when the
// text is exactly `count` characters long).
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);

// ---- Processor identification ---------------------------------------------------
// The processor's identification instruction: EAX, EBX, ECX, EDX for `function`.
void KeQueryCpuId(ULONG function, ULONG registers[4]);

// ---- Bug check ----------------------------------------------------------------
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3,
                               ULONG_PTR p4);

// ---- Bug-check reason callbacks ----------------------------------------------------
enum KBUGCHECK_CALLBACK_REASON : int {
    KbCallbackInvalid = 0,
    KbCallbackSecondaryDumpData = 1,
};

struct KBUGCHECK_REASON_CALLBACK_RECORD;
using PKBUGCHECK_REASON_CALLBACK_ROUTINE = void (*)(KBUGCHECK_CALLBACK_REASON reason,
                                                    KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                                    PVOID reasonSpecificData,
                                                    ULONG reasonSpecificDataLength);

// Owned by the caller, kept by the kernel while registered.
struct KBUGCHECK_REASON_CALLBACK_RECORD {
    KBUGCHECK_REASON_CALLBACK_RECORD* Next;
    PKBUGCHECK_REASON_CALLBACK_ROUTINE CallbackRoutine;
    const UCHAR* Component;
    KBUGCHECK_CALLBACK_REASON Reason;
    UCHAR State;
};

// What a secondary-dump-data callback is handed. The callback may point
// OutBuffer at InBuffer or at memory of its own, at most MaximumAllowed bytes.
struct KBUGCHECK_SECONDARY_DUMP_DATA {
    PVOID InBuffer;
    ULONG InBufferLength;
    ULONG MaximumAllowed;
    GUID Guid;
    PVOID OutBuffer;
    ULONG OutBufferLength;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(KBUGCHECK_SECONDARY_DUMP_DATA) == 36);
#endif

BOOLEAN KeRegisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                         PKBUGCHECK_REASON_CALLBACK_ROUTINE routine,
                                         KBUGCHECK_CALLBACK_REASON reason,
                                         const UCHAR* component);
BOOLEAN KeDeregisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record);

// ---- I/O space -------------------------------------------------------------------
using PHYSICAL_ADDRESS = LARGE_INTEGER;
enum MEMORY_CACHING_TYPE : int { MmNonCached = 0, MmCached = 1 };
// A system-space view of physical memory, or nullptr; at most dispatch level.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes,
                   MEMORY_CACHING_TYPE cacheType);
void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes);

// Debug output (kept by the platform, printed only when asked for).
void DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // extern "C++"
