#include "flowmemoryallocator.h"

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"

void fmaConstruct(FLOW_MEMORY_ALLOCATOR** out, ULONG size) {
    UTIL_ASSERT(size > 16);
    if (out == nullptr) return;
    *out = nullptr;
    FLOW_MEMORY_ALLOCATOR* a = nullptr;
    OS_MEM_ALLOC(&a, FMA_RECORD_SIZE, 1, PoolTag("_U12"));
    if (a == nullptr) return;
    NdisZeroMemory(a, sizeof *a);
    if (fmaPoolInit(a, size) != STATUS_SUCCESS) {
        OS_MEM_FREE(a, FMA_RECORD_SIZE, 1);
        return;
    }
    *out = a;
}

NTSTATUS fmaPoolInit(FLOW_MEMORY_ALLOCATOR* a, ULONG size) {
    UTIL_ASSERT(size > 16);
    FLOW_MEMORY_POOL* pool = nullptr;
    OS_MEM_ALLOC(&pool, size, 1, PoolTag("_U13"));
    if (pool == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    pool->size = size;
    pool->next = nullptr;
    a->top = reinterpret_cast<UCHAR*>(pool) + size;
    a->freeBytes = size - FMA_POOL_HEADER;
    a->pool = pool;
    return STATUS_SUCCESS;
}

namespace {

// Zeroes a block of length bytes with room bytes up to the previous block:
// most blocks are events and small payloads, zeroed in whole words (the
// rounding stays inside the room) without a call.
void prvZero(UCHAR* block, ULONG length, ULONG room) {
    constexpr ULONG kWord = 8;
    const ULONG words = (length + kWord - 1) / kWord;
    if (words * kWord > room || words > 8) {
        NdisZeroMemory(block, length);
        return;
    }
    fmaZeroWords(block, words);
}

// A pool of twice the size (or more) for a block that does not fit: the
// previous pool stays linked behind it. Out of the allocation's usual path.
[[gnu::noinline]] bool prvGrow(FLOW_MEMORY_ALLOCATOR* a, ULONG length) {
    FLOW_MEMORY_POOL* previous = a->pool;
    UCHAR* previousTop = a->top;
    ULONG previousFree = a->freeBytes;
    ULONG size = previous->size;
    // Room for the header and the rounding of the block down to 8 bytes.
    while (size < length + 8 + FMA_POOL_HEADER) size *= 2;
    if (fmaPoolInit(a, size) != STATUS_SUCCESS) {
        a->pool = previous;
        a->top = previousTop;
        a->freeBytes = previousFree;
        LOG_TRACE();
        return false;
    }
    a->pool->next = previous;
    return true;
}

}  // namespace

PVOID fmaAllocateAny(FLOW_MEMORY_ALLOCATOR* a, ULONG length) {
    UTIL_ASSERT(a != nullptr && a->pool != nullptr && length > 0);
    if (a == nullptr || a->pool == nullptr || length == 0) return nullptr;
    if (length > FMA_MAX_REQUEST) {
        LOG_TRACE();
        return nullptr;
    }
    if (a->freeBytes < length + 8 && !prvGrow(a, length)) return nullptr;
    UCHAR* const previousTop = a->top;
    UCHAR* top = reinterpret_cast<UCHAR*>(
        (reinterpret_cast<ULONG_PTR>(previousTop) - length) & ~static_cast<ULONG_PTR>(7));
    a->top = top;
    a->freeBytes =
        static_cast<ULONG>(top - reinterpret_cast<UCHAR*>(a->pool) - FMA_POOL_HEADER);
    prvZero(top, length, static_cast<ULONG>(previousTop - top));
    return top;
}

void fmaDestruct(FLOW_MEMORY_ALLOCATOR* a) {
    if (a == nullptr) return;
    FLOW_MEMORY_POOL* pool = a->pool;
    while (pool != nullptr) {
        FLOW_MEMORY_POOL* next = pool->next;
        OS_MEM_FREE(pool, pool->size, 1);
        pool = next;
    }
    OS_MEM_FREE(a, FMA_RECORD_SIZE, 1);
}
