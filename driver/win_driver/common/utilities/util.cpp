/*
 * Provides a delay that suits the current IRQL, a singly linked list guarded by the caller's spin
 * lock, and byte-wise routines to sort, move and swap records. Append and pop on one list must be
 * given the same lock, because the list does not store it.
 */
#include "util.h"

#include <cstring>

#include "log.h"
#include "osmem.h"

void utilInitialize() { OsInitLookasideList(UTIL_LOOKASIDE_SIZE, PoolTag("ZelH"), 32); }

void utilDelayUSec(ULONG microseconds) {
    // NdisMSleep may block and is allowed only at passive level, so higher levels busy-wait.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        NdisStallExecution(microseconds);
    else
        NdisMSleep(microseconds);
}

// ---- Locked list ----------------------------------------------------------------------

void utilListInit(UTIL_LIST* list) {
    if (list != nullptr) std::memset(list, 0, sizeof *list);
}

// Read without the lock, so the count may be out of date once it is returned.
USHORT utilListGetCount(const UTIL_LIST* list) { return list == nullptr ? 0 : list->count; }

void utilListAppendLocked(UTIL_LIST* list, UTIL_LIST_NODE* node, NDIS_SPIN_LOCK* lock) {
    if (list == nullptr || node == nullptr || lock == nullptr) {
        UTIL_ASSERT(false);
        return;
    }
    NdisAcquireSpinLock(lock);
    node->next = nullptr;
    if (list->tail != nullptr)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    ++list->count;
    NdisReleaseSpinLock(lock);
}

UTIL_LIST_NODE* utilListPopFrontLocked(UTIL_LIST* list, NDIS_SPIN_LOCK* lock) {
    if (list == nullptr || lock == nullptr) {
        UTIL_ASSERT(false);
        return nullptr;
    }
    NdisAcquireSpinLock(lock);
    UTIL_LIST_NODE* node = list->head;
    if (node != nullptr) {
        list->head = node->next;
        // Without this, the next append would link its node behind the one just popped and leave
        // the head null.
        if (list->head == nullptr) list->tail = nullptr;
        --list->count;
        node->next = nullptr;
    }
    NdisReleaseSpinLock(lock);
    return node;
}

// ---- Record routines -------------------------------------------------------------------

void utilBubbleSort(UCHAR ascending, ULONG count, void* array, ULONG recordSize,
                    UTIL_COMPARE_FN compare, UTIL_SWAP_FN swap) {
    if (array == nullptr || compare == nullptr || swap == nullptr || count < 2) return;
    auto* records = static_cast<UCHAR*>(array);
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (ULONG i = 0; i + 1 < count; ++i) {
            UCHAR* a = records + i * recordSize;
            UCHAR* b = a + recordSize;
            const LONG c = compare(a, b);
            // Equal records are not swapped, which keeps their order and lets the loop end.
            // Ascending 3, 1, 2 becomes 1, 2, 3 in the first pass, and the second swaps nothing.
            if (ascending ? c > 0 : c < 0) {
                swap(a, b);
                swapped = true;
            }
        }
    }
}

void utilMemMove(void* destination, const void* source, ULONG length) {
    auto* d = static_cast<UCHAR*>(destination);
    auto* s = static_cast<const UCHAR*>(source);
    if (d == nullptr || s == nullptr || d == s) return;
    // The direction ensures that overlapping source bytes are read before they are overwritten:
    // upwards for a lower destination, downwards for a higher one.
    if (d < s) {
        for (ULONG i = 0; i < length; ++i) d[i] = s[i];
    } else {
        // Testing before the decrement reaches index 0 without wrapping the unsigned counter, and
        // a length of 0 copies nothing.
        for (ULONG i = length; i-- > 0;) d[i] = s[i];
    }
}

void utilSwapBuffers(void* a, void* b, ULONG length) {
    auto* x = static_cast<UCHAR*>(a);
    auto* y = static_cast<UCHAR*>(b);
    if (x == nullptr || y == nullptr) return;
    for (ULONG i = 0; i < length; ++i) {
        UCHAR t = x[i];
        x[i] = y[i];
        y[i] = t;
    }
}
