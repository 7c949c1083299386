// OS memory: the driver's one allocator pair (pool with tags and retries, or
// exact-size lookaside lists with a reserve) and DMA-capable shared memory.
#pragma once

#include "wvx/ndis.h"

// Largest block size served by an exact-size lookaside list.
constexpr ULONG OS_LOOKASIDE_MAX_BLOCK = 8192;
constexpr ULONG OS_LOOKASIDE_MAX_ENTRIES = 16;
// Every lookaside block carries this head in front of the caller's memory.
constexpr ULONG OS_LOOKASIDE_HEAD = 16;
// Pool allocations are tried this many times.
constexpr int OS_MEM_ALLOC_TRIES = 7;

struct OS_LOOKASIDE_ENTRY {
    ULONG blockSize;
    NPAGED_LOOKASIDE_LIST list;
    NDIS_SPIN_LOCK lock;
    SLIST_HEADER reserve;
    ULONG reserveCount;
    ULONG reserveSize;
};

struct OS_SHARED_MEMORY_DESC {
    PVOID virtualAddress;
    ULONGLONG physicalAddress;
    ULONG allocatedLength;
    PVOID alignedVirtualAddress;
    ULONGLONG alignedPhysicalAddress;
    ULONG requestedLength;
    UCHAR cached;
};

struct OS_SHARED_MEMORY_ARRAY {
    OS_SHARED_MEMORY_DESC* descriptors;
    ULONG count;
};

void OsMemInitialize();
void OsMemRelease();
void OsInitLookasideList(ULONG blockSize, ULONG poolTag, ULONG reserveSize);

void OsMemAlloc(PVOID* out, ULONG length, UCHAR useLookaside, ULONG poolTag, const char* file,
                ULONG line, const char* function);
void OsMemFree(PVOID p, ULONG length, UCHAR useLookaside, const char* file, ULONG line,
               const char* function);

// The caller's site goes with every allocation and free.
#define OS_MEM_ALLOC(out, length, useLookaside, tag)                                  \
    OsMemAlloc(reinterpret_cast<PVOID*>(out), (length), (useLookaside), (tag), __FILE__, \
               __LINE__, __func__)
#define OS_MEM_FREE(p, length, useLookaside) \
    OsMemFree((p), (length), (useLookaside), __FILE__, __LINE__, __func__)

void OsAllocSharedMemoryAligned(NDIS_HANDLE adapterHandle, ULONG length, ULONGLONG alignment,
                                UCHAR cached, OS_SHARED_MEMORY_DESC* desc);
void OsFreeSharedMemory(NDIS_HANDLE adapterHandle, OS_SHARED_MEMORY_DESC* desc);
NTSTATUS OsAllocSharedMemoryArray(NDIS_HANDLE adapterHandle, ULONG length, ULONG count,
                                  ULONGLONG alignment, UCHAR cached,
                                  OS_SHARED_MEMORY_ARRAY* array);
void OsFreeSharedMemoryArray(NDIS_HANDLE adapterHandle, OS_SHARED_MEMORY_ARRAY* array);
void OsAdvanceAddress(ULONG* address, ULONG offset);

// Diagnostics for tests: the registered entries.
ULONG OsMemLookasideCount();
const OS_LOOKASIDE_ENTRY* OsMemLookasideEntryForSize(ULONG blockSize);
