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
void fmaDestruct(FLOW_MEMORY_ALLOCATOR* allocator);

// Zeroes 1 to 8 whole words without a call (events and small payloads).
inline void fmaZeroWords(UCHAR* block, ULONG words) {
    constexpr ULONG kWord = 8;
    switch (words) {
        case 8: __builtin_memset(block + 7 * kWord, 0, kWord); [[fallthrough]];
        case 7: __builtin_memset(block + 6 * kWord, 0, kWord); [[fallthrough]];
        case 6: __builtin_memset(block + 5 * kWord, 0, kWord); [[fallthrough]];
        case 5: __builtin_memset(block + 4 * kWord, 0, kWord); [[fallthrough]];
        case 4: __builtin_memset(block + 3 * kWord, 0, kWord); [[fallthrough]];
        case 3: __builtin_memset(block + 2 * kWord, 0, kWord); [[fallthrough]];
        case 2: __builtin_memset(block + kWord, 0, kWord); [[fallthrough]];
        case 1: __builtin_memset(block, 0, kWord); [[fallthrough]];
        default: break;
    }
}

// Every request but the usual one: the checks, a new pool, a large block.
PVOID fmaAllocateAny(FLOW_MEMORY_ALLOCATOR* allocator, ULONG length);

// Inline for the usual request, an event or a small payload (at most 64
// bytes) that fits the current pool: carved downward and zeroed in whole
// words, the rounding staying inside the room down from the previous block.
inline PVOID fmaAllocate(FLOW_MEMORY_ALLOCATOR* a, ULONG length) {
    constexpr ULONG kWord = 8, kWords = 8;
    if (a == nullptr || a->pool == nullptr || length - 1 >= kWord * kWords || a->freeBytes < length + 8)
        return fmaAllocateAny(a, length);
    UCHAR* const previousTop = a->top;
    UCHAR* const top = reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(previousTop) - length) &
                                                ~static_cast<ULONG_PTR>(kWord - 1));
    const ULONG words = (length + kWord - 1) / kWord;
    if (words * kWord > static_cast<ULONG>(previousTop - top)) return fmaAllocateAny(a, length);
    a->top = top;
    a->freeBytes = static_cast<ULONG>(top - reinterpret_cast<UCHAR*>(a->pool) - FMA_POOL_HEADER);
    fmaZeroWords(top, words);
    return top;
}
