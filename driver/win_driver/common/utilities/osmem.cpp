/*
 * Serves driver memory from the tagged pool or from lookaside lists that each hold one exact block
 * size, and allocates aligned shared memory for DMA. A size map leads from a requested length to
 * its list entry, and both allocation and free consult it, so a block must be freed with the
 * length and lookaside flag it was allocated with. Each entry pairs a kernel list with a reserve
 * that is used when the kernel list yields nothing and is refilled first by later frees.
 * OsMemInitialize comes before any other lookaside call, and sizes are registered before blocks of
 * that size are requested.
 */
#include "osmem.h"

#include "log.h"
#include "wlanstatus.h"
#include "wvx/verifier.h"

namespace {

// Driver-wide state, shared by every adapter.
OS_LOOKASIDE_ENTRY g_entries[OS_LOOKASIDE_MAX_ENTRIES];
// Entries below this count are set up; the one at this index is the next to be used.
ULONG g_entryCount;
UCHAR g_sizeMap[OS_LOOKASIDE_MAX_BLOCK + 1];  // 0: none, else 1-based entry position
// A size whose list could not be set up: its blocks come from the pool for
// good, so a later registration of the size never receives them at a free.
constexpr UCHAR SIZE_POOL_ONLY = 0xFF;
// Positions are stored in a byte, so the highest one must stay below the 0xFF marker.
static_assert(OS_LOOKASIDE_MAX_ENTRIES < SIZE_POOL_ONLY);
NDIS_SPIN_LOCK g_registryLock;
volatile LONG g_refCount;

// Matches the exact size only: with 4096 registered, a request for 4095 finds no entry. Null tells
// the caller to use the pool.
OS_LOOKASIDE_ENTRY* prvEntryFor(ULONG length) {
    if (length > OS_LOOKASIDE_MAX_BLOCK) return nullptr;
    UCHAR pos = g_sizeMap[length];
    return pos == 0 || pos == SIZE_POOL_ONLY ? nullptr : &g_entries[pos - 1];
}

// A block on the reserve is freed memory for the driver, as one on the
// kernel's list is: all but its link is poisoned where addresses are checked.
void prvKeep(OS_LOOKASIDE_ENTRY* entry, PVOID block) {
    VfAnnotateBlockKept(block, entry->blockSize + OS_LOOKASIDE_HEAD, sizeof(SLIST_ENTRY));
    InterlockedPushEntrySList(&entry->reserve, static_cast<SLIST_ENTRY*>(block));
}

// The block is unpoisoned only after it has left the list, before anyone writes to it.
PVOID prvTakeKept(OS_LOOKASIDE_ENTRY* entry) {
    PVOID block = InterlockedPopEntrySList(&entry->reserve);
    if (block != nullptr) VfAnnotateBlockReused(block, entry->blockSize + OS_LOOKASIDE_HEAD);
    return block;
}

// Tries the kernel list first and falls back to the reserve. The caller gets the address 16 bytes
// into the block, past the head.
PVOID prvMemAllocFromLookasideEntry(OS_LOOKASIDE_ENTRY* entry) {
    PVOID block = nullptr;
    NdisAcquireSpinLock(&entry->lock);
    for (int i = 0; i < OS_MEM_ALLOC_TRIES && block == nullptr; ++i)
        block = ExAllocateFromNPagedLookasideList(&entry->list);
    NdisReleaseSpinLock(&entry->lock);
    if (block != nullptr) return static_cast<UCHAR*>(block) + OS_LOOKASIDE_HEAD;

    LOG_TRACE();
    block = prvTakeKept(entry);
    if (block == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(block != nullptr);
        return nullptr;
    }
    // The count drops after the block is out. Until then a concurrent free sees the reserve as
    // fuller than it is and uses the kernel list, so the reserve cannot grow past its size.
    NdisAcquireSpinLock(&entry->lock);
    --entry->reserveCount;
    NdisReleaseSpinLock(&entry->lock);
    return static_cast<UCHAR*>(block) + OS_LOOKASIDE_HEAD;
}

// Both callers hold the entry's lock here.
void prvGiveToKernelList(OS_LOOKASIDE_ENTRY* entry, PVOID block) {
    ExFreeToNPagedLookasideList(&entry->list, block);
}

// Refills the reserve before anything goes back to the kernel list. With a reserve size of 2 and a
// count of 1, the first free is kept and the next goes to the kernel.
void prvMemFreeToLookasideEntry(OS_LOOKASIDE_ENTRY* entry, PVOID p) {
    PVOID block = static_cast<UCHAR*>(p) - OS_LOOKASIDE_HEAD;
    NdisAcquireSpinLock(&entry->lock);
    if (entry->reserveCount < entry->reserveSize) {
        // The place is claimed under the lock, so two frees cannot both take the last one. The
        // push itself is interlocked and can follow after the release.
        ++entry->reserveCount;
        NdisReleaseSpinLock(&entry->lock);
        prvKeep(entry, block);
        LOG_TRACE();
        return;
    }
    prvGiveToKernelList(entry, block);
    NdisReleaseSpinLock(&entry->lock);
}

// Hands the kept blocks back to the kernel list before that list is deleted; deleting it does not
// reach blocks on the reserve.
void prvMemDeleteLookasideEntry(OS_LOOKASIDE_ENTRY* entry) {
    while (PVOID block = prvTakeKept(entry)) {
        NdisAcquireSpinLock(&entry->lock);
        prvGiveToKernelList(entry, block);
        NdisReleaseSpinLock(&entry->lock);
    }
    entry->reserveCount = 0;
    ExDeleteNPagedLookasideList(&entry->list);
}

bool prvMemInitializeLookasideEntry(OS_LOOKASIDE_ENTRY* entry, ULONG size, ULONG tag,
                                    ULONG reserve) {
    NdisZeroMemory(entry, sizeof *entry);
    NdisAllocateSpinLock(&entry->lock);
    InitializeSListHead(&entry->reserve);
    // Blocks are larger than the registered size by the head: 4096 becomes 4112.
    ExInitializeNPagedLookasideList(&entry->list, nullptr, nullptr, 0, size + OS_LOOKASIDE_HEAD,
                                    tag, 0);
    // Set before the loop, because prvKeep works out the poisoned range from it.
    entry->blockSize = size;
    for (ULONG i = 0; i < reserve; ++i) {
        NdisAcquireSpinLock(&entry->lock);
        PVOID block = ExAllocateFromNPagedLookasideList(&entry->list);
        NdisReleaseSpinLock(&entry->lock);
        if (block == nullptr) {
            LOG_TRACE();
            UTIL_ASSERT(block != nullptr);
            // Returns the blocks gathered so far and deletes the list. The caller does not raise
            // g_entryCount, so the slot can be used again.
            prvMemDeleteLookasideEntry(entry);
            return false;
        }
        prvKeep(entry, block);
    }
    entry->reserveCount = reserve;
    entry->reserveSize = reserve;
    return true;
}

}  // namespace

// Only the first of several callers sets up the shared state; each call is to be paired with one
// OsMemRelease.
void OsMemInitialize() {
    if (InterlockedIncrement(&g_refCount) == 1) {
        NdisZeroMemory(g_entries, sizeof g_entries);
        NdisZeroMemory(g_sizeMap, sizeof g_sizeMap);
        g_entryCount = 0;
        NdisAllocateSpinLock(&g_registryLock);
    }
}

// The last caller tears down the lists. Lookaside blocks must have been freed by then: once the
// map is cleared, a free would send the inner address to the pool.
void OsMemRelease() {
    if (InterlockedDecrement(&g_refCount) != 0) return;
    for (ULONG i = 0; i < g_entryCount; ++i) prvMemDeleteLookasideEntry(&g_entries[i]);
    g_entryCount = 0;
    NdisZeroMemory(g_sizeMap, sizeof g_sizeMap);
}

// Sets up the list for one size. Register a size before allocating it with the lookaside flag;
// otherwise a block that came from the pool would be freed to the list, 16 bytes before its start.
void OsInitLookasideList(ULONG size, ULONG tag, ULONG reserve) {
    if (g_entryCount >= OS_LOOKASIDE_MAX_ENTRIES) {
        UTIL_ASSERT(g_entryCount < OS_LOOKASIDE_MAX_ENTRIES);
        return;
    }
    NdisAcquireSpinLock(&g_registryLock);
    // Tested first, since the size indexes the map in the branches that follow.
    if (size > OS_LOOKASIDE_MAX_BLOCK) {
        LOG_TRACE();
    } else if (g_sizeMap[size] == SIZE_POOL_ONLY) {
        LOG_TRACE();
    } else if (g_sizeMap[size] != 0) {
        // The first registration of a size wins; say so when a reserve is dropped.
        const OS_LOOKASIDE_ENTRY& kept = g_entries[g_sizeMap[size] - 1];
        if (kept.list.Tag != tag && reserve != 0) {
            LOG_TRACE();
            DbgPrint("lookaside size %u is kept by tag 0x%08X: reserve %u of tag 0x%08X dropped",
                     size, kept.list.Tag, reserve, tag);
        }
    } else {
        OS_LOOKASIDE_ENTRY* entry = &g_entries[g_entryCount];
        if (prvMemInitializeLookasideEntry(entry, size, tag, reserve)) {
            // The map is written last, so the size leads to the entry only once it is ready.
            // Raising the count first gives the 1-based position: the first entry is stored as 1
            // and found at index 0.
            ++g_entryCount;
            g_sizeMap[size] = static_cast<UCHAR>(g_entryCount);
        } else {
            g_sizeMap[size] = SIZE_POOL_ONLY;
        }
    }
    NdisReleaseSpinLock(&g_registryLock);
}

// Reports failure only by leaving a null in out, so callers must test the pointer.
void OsMemAlloc(PVOID* out, ULONG length, UCHAR useLookaside, ULONG tag, const char* file,
                ULONG line, const char* function) {
    if (out == nullptr) return;
    if (useLookaside) {
        // When the size has an entry, its result is final even if null. A pool block given out
        // instead would go to the wrong place at its free, which sees only the length and flag.
        if (OS_LOOKASIDE_ENTRY* entry = prvEntryFor(length)) {
            *out = prvMemAllocFromLookasideEntry(entry);
            return;
        }
    }
    *out = nullptr;
    for (int i = 0; i < OS_MEM_ALLOC_TRIES; ++i) {
        if (NdisAllocateMemoryWithTag(out, length, tag) == NDIS_STATUS_SUCCESS &&
            *out != nullptr) {
            VfAnnotateAllocation(*out, file, line, function);
            return;
        }
        *out = nullptr;
    }
}

// Repeats the choice made in OsMemAlloc from the same length and flag. Nothing in the block is
// checked, so a different value would return it to the wrong allocator.
void OsMemFree(PVOID p, ULONG length, UCHAR useLookaside, const char*, ULONG, const char*) {
    if (p == nullptr) return;
    if (useLookaside) {
        if (OS_LOOKASIDE_ENTRY* entry = prvEntryFor(length)) {
            prvMemFreeToLookasideEntry(entry, p);
            return;
        }
    }
    NdisFreeMemory(p, length, 0);
}

// Alignments up to 4096 are first tried at the plain length, and only a misaligned result is
// replaced by a padded allocation; larger ones are padded at once. Failure shows as a null
// virtualAddress, in which case the aligned addresses are not set.
void OsAllocSharedMemoryAligned(NDIS_HANDLE handle, ULONG length, ULONGLONG alignment,
                                UCHAR cached, OS_SHARED_MEMORY_DESC* desc) {
    if (desc == nullptr) return;
    desc->requestedLength = length;
    desc->cached = cached;
    desc->virtualAddress = nullptr;
    const bool overAllocate = alignment > 4096;
    // An over-allocation (length + alignment) must fit the 32-bit length NDIS
    // takes: one that does not is refused rather than cut short.
    const ULONGLONG padded = static_cast<ULONGLONG>(length) + alignment;
    // The first comparison catches a wrapped 64-bit sum, the second a sum too large for a ULONG.
    const bool paddedFits = padded >= alignment && padded <= 0xFFFFFFFFull;
    desc->allocatedLength = 0;
    if (overAllocate && !paddedFits) {
        LOG_TRACE();
        return;
    }
    ULONG allocLength = overAllocate ? static_cast<ULONG>(padded) : length;
    NDIS_PHYSICAL_ADDRESS pa;
    desc->allocatedLength = allocLength;
    NdisMAllocateSharedMemory(handle, allocLength, cached, &desc->virtualAddress, &pa);
    desc->physicalAddress = static_cast<ULONGLONG>(pa.QuadPart);
    if (desc->virtualAddress == nullptr) return;

    if (!overAllocate) {
        const ULONG low = static_cast<ULONG>(desc->physicalAddress);
        // Alignment 0 means no requirement and returns here, so the divisions below never see a
        // zero. For a power of two up to 4096 the low 32 bits are enough to decide.
        if (alignment == 0 || low % alignment == 0) {
            desc->alignedVirtualAddress = desc->virtualAddress;
            desc->alignedPhysicalAddress = desc->physicalAddress;
            NdisZeroMemory(desc->virtualAddress, desc->allocatedLength);
            return;
        }
        DbgPrint("Tavu - freed memory of size 0x%X", desc->allocatedLength);
        // The free needs the same length, caching and addresses as the allocation, so it precedes
        // the update of allocatedLength.
        NdisMFreeSharedMemory(handle, desc->allocatedLength, cached, desc->virtualAddress, pa);
        desc->virtualAddress = nullptr;
        if (!paddedFits) {
            LOG_TRACE();
            desc->allocatedLength = 0;
            return;
        }
        allocLength = static_cast<ULONG>(padded);
        desc->allocatedLength = allocLength;
        desc->virtualAddress = nullptr;
        NdisMAllocateSharedMemory(handle, allocLength, cached, &desc->virtualAddress, &pa);
        desc->physicalAddress = static_cast<ULONGLONG>(pa.QuadPart);
        if (desc->virtualAddress == nullptr) return;
    }
    // Rounds the physical address up and moves the virtual one by the same distance. With
    // alignment 0x1000, 0x12345100 becomes 0x12346000, a shift of 0xF00. The shift is always less
    // than the alignment, so the padding covers it.
    desc->alignedPhysicalAddress =
        ((desc->physicalAddress + alignment - 1) / alignment) * alignment;
    desc->alignedVirtualAddress = static_cast<UCHAR*>(desc->virtualAddress) +
                                  (desc->alignedPhysicalAddress - desc->physicalAddress);
    NdisZeroMemory(desc->virtualAddress, desc->allocatedLength);
}

// Frees by the original address and length, not the aligned ones. Clearing virtualAddress makes a
// second call harmless.
void OsFreeSharedMemory(NDIS_HANDLE handle, OS_SHARED_MEMORY_DESC* desc) {
    if (desc == nullptr || desc->virtualAddress == nullptr) return;
    NDIS_PHYSICAL_ADDRESS pa;
    pa.QuadPart = static_cast<LONGLONG>(desc->physicalAddress);
    NdisMFreeSharedMemory(handle, desc->allocatedLength, desc->cached, desc->virtualAddress, pa);
    desc->virtualAddress = nullptr;
}

// If one block fails, those already allocated stay in the array. The caller must then call
// OsFreeSharedMemoryArray, as after a success.
NTSTATUS OsAllocSharedMemoryArray(NDIS_HANDLE handle, ULONG length, ULONG count,
                                  ULONGLONG alignment, UCHAR cached,
                                  OS_SHARED_MEMORY_ARRAY* array) {
    if (array == nullptr || length == 0 || count == 0) return STATUS_UNSUCCESSFUL;
    array->descriptors = nullptr;
    array->count = 0;
    OS_SHARED_MEMORY_DESC* descs = nullptr;
    const ULONG bytes = count * static_cast<ULONG>(sizeof(OS_SHARED_MEMORY_DESC));
    OS_MEM_ALLOC(&descs, bytes, 0, PoolTag("_U00"));
    if (descs == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed descriptors have a null virtualAddress, so freeing a partly filled array skips the
    // blocks never reached.
    NdisZeroMemory(descs, bytes);
    array->descriptors = descs;
    array->count = count;
    for (ULONG i = 0; i < count; ++i) {
        OsAllocSharedMemoryAligned(handle, length, alignment, cached, &descs[i]);
        if (descs[i].virtualAddress == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void OsFreeSharedMemoryArray(NDIS_HANDLE handle, OS_SHARED_MEMORY_ARRAY* array) {
    if (array == nullptr || array->descriptors == nullptr) return;
    for (ULONG i = 0; i < array->count; ++i) OsFreeSharedMemory(handle, &array->descriptors[i]);
    OS_MEM_FREE(array->descriptors, array->count * static_cast<ULONG>(sizeof(OS_SHARED_MEMORY_DESC)),
                0);
    array->descriptors = nullptr;
    array->count = 0;
}

void OsAdvanceAddress(ULONG* address, ULONG offset) {
    if (address != nullptr) *address += offset;
}

ULONG OsMemLookasideCount() { return g_entryCount; }

// Returns null for an unregistered size and equally for one marked SIZE_POOL_ONLY.
const OS_LOOKASIDE_ENTRY* OsMemLookasideEntryForSize(ULONG blockSize) {
    return prvEntryFor(blockSize);
}
