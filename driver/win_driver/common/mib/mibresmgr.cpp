/*
 * Hands out USHORT indexes from a fixed range and takes them back through a ring. Allocation reads
 * at head and freeing writes at tail, so the index that has been free longest goes out first. Head
 * and tail are equal both when the ring is full and when it is empty; handedOut tells the two
 * apart. No lock is taken here, so callers must serialise their use of a pool.
 */
#include "mibresmgr.h"

#include "mibprv.h"

namespace {

// The ring and the handed-out marks share one block.
ULONG prvBlockBytes(ULONG count) { return count * (sizeof(USHORT) + sizeof(UCHAR)); }

}  // namespace

NTSTATUS resourceMgrConstructAndInit(USHORT count, USHORT first, RESOURCE_MGR** pool) {
    MIB_REFUSE_IF(pool == nullptr, STATUS_UNSUCCESSFUL);
    *pool = nullptr;
    // The last index must be a USHORT too.
    MIB_REFUSE_IF(count == 0 || static_cast<ULONG>(first) + count - 1 > 0xFFFF,
                  STATUS_UNSUCCESSFUL);
    RESOURCE_MGR* p = nullptr;
    MIB_ALLOC_ZEROED(&p, sizeof(RESOURCE_MGR), PoolTag("_U29"));
    if (p == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR* block = nullptr;
    MIB_ALLOC_ZEROED(&block, prvBlockBytes(count), PoolTag("_U2A"));
    if (block == nullptr) {
        LOG_TRACE();
        OS_MEM_FREE(p, sizeof(RESOURCE_MGR), 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The USHORT ring comes first, which keeps it aligned, and the byte marks follow. For 32
    // indexes the ring takes bytes 0 to 63 and the marks 64 to 95.
    p->entries = reinterpret_cast<USHORT*>(block);
    p->isOut = block + count * sizeof(USHORT);
    p->count = count;
    p->allocatedEntries = count;
    resourceMgrReset(p, first);
    *pool = p;
    return STATUS_SUCCESS;
}

// Puts every index back in the pool, even those still out, so no holder may go on using one
// afterwards.
NTSTATUS resourceMgrReset(RESOURCE_MGR* pool, USHORT first) {
    if (pool == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(pool != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    MIB_REFUSE_IF(static_cast<ULONG>(first) + pool->count - 1 > 0xFFFF, STATUS_UNSUCCESSFUL);
    pool->first = first;
    pool->last = static_cast<USHORT>(first + pool->count - 1);
    for (ULONG i = 0; i < pool->count; ++i) {
        pool->entries[i] = static_cast<USHORT>(first + i);
        pool->isOut[i] = 0;
    }
    pool->handedOut = 0;
    pool->head = 0;
    pool->tail = 0;
    return STATUS_SUCCESS;
}

NTSTATUS resourceMgrAllocate(RESOURCE_MGR* pool, USHORT* index) {
    MIB_REFUSE_IF(pool == nullptr || index == nullptr, STATUS_UNSUCCESSFUL);
    // An exhausted pool is an ordinary result, reported without an assertion.
    if (pool->handedOut >= pool->count) return STATUS_INSUFFICIENT_RESOURCES;
    const USHORT i = pool->entries[pool->head];
    pool->head = static_cast<USHORT>((pool->head + 1u) % pool->count);
    ++pool->handedOut;
    pool->isOut[i - pool->first] = 1;
    *index = i;
    return STATUS_SUCCESS;
}

NTSTATUS resourceMgrFree(RESOURCE_MGR* pool, USHORT index) {
    MIB_REFUSE_IF(pool == nullptr, STATUS_UNSUCCESSFUL);
    // Nothing out, an index outside the pool, or one already back in it: a
    // second copy in the ring would later be handed out twice.
    MIB_REFUSE_IF(pool->handedOut == 0 || index < pool->first || index > pool->last ||
                      pool->isOut[index - pool->first] == 0,
                  STATUS_UNSUCCESSFUL);
    // An earlier allocation emptied this entry, so no free index is lost. With indexes 1 to 3,
    // after 1 and 2 go out, freeing 1 writes entry 0; the next allocations give 3, then 1.
    pool->entries[pool->tail] = index;
    pool->tail = static_cast<USHORT>((pool->tail + 1u) % pool->count);
    --pool->handedOut;
    pool->isOut[index - pool->first] = 0;
    return STATUS_SUCCESS;
}

void resourceMgrDestruct(RESOURCE_MGR* pool) {
    if (pool == nullptr) return;
    // This frees the marks too, since entries points to the start of the shared block.
    OS_MEM_FREE(pool->entries, prvBlockBytes(pool->allocatedEntries), 0);
    OS_MEM_FREE(pool, sizeof(RESOURCE_MGR), 0);
}
