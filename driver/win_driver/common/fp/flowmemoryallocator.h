// Flow memory: a chain of pools handed out downward, released with the flow.
#pragma once

#include "wvx/ndis.h"

struct FLOW_MEMORY_POOL {
    ULONG size;  // including this header
    FLOW_MEMORY_POOL* next;  // the previously current pool
};

struct FLOW_MEMORY_ALLOCATOR {
    UCHAR* top;  // lowest address handed out so far in the current pool
    FLOW_MEMORY_POOL* pool;
    ULONG freeBytes;
};

constexpr ULONG FMA_RECORD_SIZE =
    sizeof(FLOW_MEMORY_ALLOCATOR) <= 12 ? 12 : sizeof(FLOW_MEMORY_ALLOCATOR);
constexpr ULONG FMA_POOL_HEADER = sizeof(FLOW_MEMORY_POOL);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(FMA_RECORD_SIZE == 12 && FMA_POOL_HEADER == 8);
#endif
// Largest single request: keeps the pool-size arithmetic in 32 bits.
constexpr ULONG FMA_MAX_REQUEST = 0x40000000;

void fmaConstruct(FLOW_MEMORY_ALLOCATOR** out, ULONG firstPoolSize);
NTSTATUS fmaPoolInit(FLOW_MEMORY_ALLOCATOR* allocator, ULONG size);
PVOID fmaAllocate(FLOW_MEMORY_ALLOCATOR* allocator, ULONG length);
void fmaDestruct(FLOW_MEMORY_ALLOCATOR* allocator);
