// The two long-message rings in shared memory (the host fills the
// host-to-engine ring, the engine the engine-to-host ring) and the
// long-message object between them and the control machine.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmachap/mmachap.h"

namespace {

// The shared head and tail words hold byte offsets, while the code computes with entry indexes.
// This size converts between the two.
constexpr ULONG kHapEntrySize = sizeof(HAP_QUEUE_ENTRY);

// The engine writes these words while the host runs: read each once, as a whole.
ULONG prvQueueReadShared(const ULONG* word) { return *static_cast<const volatile ULONG*>(word); }
// The volatile access keeps the compiler from dropping the store or merging it with another one to
// the same word.
void prvQueueWriteShared(ULONG* word, ULONG value) { *static_cast<volatile ULONG*>(word) = value; }

// Accepts only the start of an entry inside the array. One entry size passes, one and a half does
// not, and neither does the array size itself, because a wrapped offset is 0.
bool prvQueueOffsetValid(ULONG offset) { return offset % kHapEntrySize == 0 && offset < HAP_QUEUE_ARRAY_SIZE; }

HAP_QUEUE_ENTRY* prvQueueEntries(HAP_CYCLIC_QUEUE* q) {
    return static_cast<HAP_QUEUE_ENTRY*>(q->entryDesc.alignedVirtualAddress);
}

// Gate for the ring operations. The count check matters because loops and indexes run up to
// HAP_QUEUE_ENTRIES and would otherwise leave the descriptor array.
bool prvQueueReady(const HAP_CYCLIC_QUEUE* q) {
    return q != nullptr && q->control != nullptr && q->entryDesc.alignedVirtualAddress != nullptr &&
           q->buffers.descriptors != nullptr && q->buffers.count == HAP_QUEUE_ENTRIES;
}

// The previous IRQL is kept in the queue itself, which works because only the lock's holder uses
// that field. The spin lock is not recursive, so code holding it must not call another function
// here that takes it.
void prvQueueLock(HAP_CYCLIC_QUEUE* q) { KeAcquireSpinLock(&q->lock, &q->irql); }
void prvQueueUnlock(HAP_CYCLIC_QUEUE* q) { KeReleaseSpinLock(&q->lock, q->irql); }

}  // namespace

// Steps to the next entry and wraps by masking: in the ring of 16, index 15 becomes 16 and then 0.
ULONG prvmhapCyclicQueuePromotePtr(ULONG index) { return (index + 1) & HAP_QUEUE_INDEX_MASK; }

// Counts the steps forward from a to b. From 14 to 2 it is 2 - 14 + 16 = 4, with the unsigned wrap
// cancelling out. Equal indexes give 0, so a full ring could not be told from an empty one if all
// entries were used.
ULONG prvmhapCyclicQueueGetDiff(ULONG a, ULONG b) { return b >= a ? b - a : b - a + HAP_QUEUE_ENTRIES; }

// The mask keeps the index inside the ring whatever the shared word holds, but it also hides a bad
// offset. Callers that must notice one check the raw word with prvQueueOffsetValid.
static ULONG prvmhapCyclicQueueCtrlGetHead(HAP_CYCLIC_QUEUE* q) {
    return (prvQueueReadShared(&q->control->head) / kHapEntrySize) & HAP_QUEUE_INDEX_MASK;
}
static ULONG prvmhapCyclicQueueCtrlGetTail(HAP_CYCLIC_QUEUE* q) {
    return (prvQueueReadShared(&q->control->tail) / kHapEntrySize) & HAP_QUEUE_INDEX_MASK;
}
static void prvmhapCyclicQueueCtrlSetHead(HAP_CYCLIC_QUEUE* q, ULONG index) {
    prvQueueWriteShared(&q->control->head, index * kHapEntrySize);
}

NTSTATUS mhapCyclicQueueAlloc(HAP_CYCLIC_QUEUE* queue, NDIS_HANDLE adapter) {
    if (queue == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Clearing first leaves known values in the fields not yet reached if an allocation below
    // fails. It also forgets earlier pointers, so a queue that still holds memory must not be
    // passed in.
    std::memset(queue, 0, sizeof *queue);
    KeInitializeSpinLock(&queue->lock);
    if (OsAllocSharedMemoryArray(adapter, HAP_QUEUE_BUFFER_SIZE, HAP_QUEUE_ENTRIES, HAP_SHARED_ALIGNMENT, 0,
                                 &queue->buffers) != STATUS_SUCCESS) {
        // Neither this failure nor the two below undo earlier allocations. They stay recorded in
        // the queue for mhapCyclicQueueFree.
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    OsAllocSharedMemoryAligned(adapter, HAP_QUEUE_ARRAY_SIZE, HAP_SHARED_ALIGNMENT, 0, &queue->entryDesc);
    if (queue->entryDesc.virtualAddress == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    OsAllocSharedMemoryAligned(adapter, sizeof(HAP_QUEUE_CONTROL), HAP_SHARED_ALIGNMENT, 0, &queue->controlDesc);
    if (queue->controlDesc.virtualAddress == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Set last, so prvQueueReady refuses the queue until all three allocations have succeeded.
    queue->control = static_cast<HAP_QUEUE_CONTROL*>(queue->controlDesc.alignedVirtualAddress);
    queue->readIndex = 0;
    return STATUS_SUCCESS;
}

NTSTATUS mhapCyclicQueueFree(HAP_CYCLIC_QUEUE* queue, NDIS_HANDLE adapter) {
    if (queue == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OsFreeSharedMemoryArray(adapter, &queue->buffers);
    OsFreeSharedMemory(adapter, &queue->entryDesc);
    OsFreeSharedMemory(adapter, &queue->controlDesc);
    // Makes prvQueueReady fail from now on, so later ring calls are rejected instead of touching
    // freed memory.
    queue->control = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS mhapCyclicQueueInit(HAP_CYCLIC_QUEUE* queue) {
    if (!prvQueueReady(queue)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The engine gets physical addresses, the host works through the virtual ones of the same
    // aligned memory. The entry-to-buffer links are written only here; push and reset leave them
    // alone, so this has to run before the ring is used.
    queue->control->base = queue->entryDesc.alignedPhysicalAddress;
    queue->control->size = HAP_QUEUE_ARRAY_SIZE;
    HAP_QUEUE_ENTRY* entries = prvQueueEntries(queue);
    for (ULONG k = 0; k < HAP_QUEUE_ENTRIES; ++k)
        entries[k].buffer = queue->buffers.descriptors[k].alignedPhysicalAddress;
    return STATUS_SUCCESS;
}

NTSTATUS mhapCyclicQueueReset(HAP_CYCLIC_QUEUE* queue) {
    if (!prvQueueReady(queue)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The three positions change under the lock so that a push or a read on the host never sees
    // only some of them cleared. Equal head and tail mean empty; old entry contents stay but are
    // no longer counted.
    prvQueueLock(queue);
    prvQueueWriteShared(&queue->control->head, 0);
    prvQueueWriteShared(&queue->control->tail, 0);
    queue->readIndex = 0;
    prvQueueUnlock(queue);
    return STATUS_SUCCESS;
}

// Yields the physical address of the control words, not of the entry array, whose address is found
// in the control's base field.
NTSTATUS mhapCyclicQueueGetAddr(HAP_CYCLIC_QUEUE* queue, ULONGLONG* address) {
    if (queue == nullptr || queue->control == nullptr || address == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    *address = queue->controlDesc.alignedPhysicalAddress;
    return STATUS_SUCCESS;
}

// The entry and its data are complete before head moves; a full ring (15
// pending, one entry always free) is no error: pushed = 0, nothing written.
NTSTATUS mhapCyclicQueuePush(HAP_CYCLIC_QUEUE* queue, const HAP_LONG_MSG_REQUEST* request, ULONG* pushed) {
    if (!prvQueueReady(queue) || request == nullptr || pushed == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    *pushed = 0;
    // Checked before the ring is touched, so a refused request leaves no half-written entry. Null
    // data is fine when the length is 0.
    if (request->length > HAP_QUEUE_BUFFER_SIZE || (request->length != 0 && request->data == nullptr)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    prvQueueLock(queue);
    // The raw word is checked because the masked getter would turn a broken offset into a
    // plausible index, and the fullness test would then rest on it.
    const ULONG tailOffset = prvQueueReadShared(&queue->control->tail);
    if (!prvQueueOffsetValid(tailOffset)) {
        prvQueueUnlock(queue);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG head = prvmhapCyclicQueueCtrlGetHead(queue);
    const ULONG tail = prvmhapCyclicQueueCtrlGetTail(queue);
    // With tail 3 and head 2 the distance is 2 - 3 + 16 = 15, which is full. Advancing head once
    // more would make it equal to tail and the ring would look empty.
    if (prvmhapCyclicQueueGetDiff(tail, head) == HAP_QUEUE_MAX_PENDING) {
        prvQueueUnlock(queue);
        return STATUS_SUCCESS;
    }
    HAP_QUEUE_ENTRY* entry = &prvQueueEntries(queue)[head];
    // Only the lowest bit of the request's flag counts, and the type is cut to its mask. The kept
    // bits are taken over from what the entry already holds, so the word must not simply be
    // overwritten.
    entry->typeAndFlag = (request->flag & 1 ? HAP_LONG_MSG_FLAG_BIT : 0) | (entry->typeAndFlag & HAP_LONG_MSG_KEPT_BITS) |
                         (request->type & HAP_LONG_MSG_TYPE_MASK);
    entry->parameter = request->parameter;
    entry->length = request->length;
    if (request->length != 0)
        std::memcpy(queue->buffers.descriptors[head].alignedVirtualAddress, request->data, request->length);
    prvmhapCyclicQueueCtrlSetHead(queue, prvmhapCyclicQueuePromotePtr(head));
    prvQueueUnlock(queue);
    *pushed = 1;
    return STATUS_SUCCESS;
}

// The engine's head is checked: an offset that is no entry's makes the ring unreadable.
NTSTATUS mhapCyclicQueueGetMsgsNumber(HAP_CYCLIC_QUEUE* queue, ULONG* count) {
    if (!prvQueueReady(queue) || count == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    *count = 0;
    // Counting starts at the read index and not at tail, so entries handed up but not yet
    // completed are not counted twice. With read index 14 and head at entry 1, the count is 1 - 14
    // + 16 = 3.
    const ULONG head = prvQueueReadShared(&queue->control->head);
    if (!prvQueueOffsetValid(head)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *count = prvmhapCyclicQueueGetDiff(queue->readIndex, head / kHapEntrySize);
    return STATUS_SUCCESS;
}

// The entry at the read index as a record whose data stays in the entry's
// buffer; a length beyond the buffer is refused and the read index kept.
NTSTATUS mhapCyclicQueueGetNext(HAP_CYCLIC_QUEUE* queue, HAP_LONG_MSG_REQUEST* record) {
    if (!prvQueueReady(queue) || record == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    prvQueueLock(queue);
    // There is no test for an empty ring here. The caller must have learned from
    // mhapCyclicQueueGetMsgsNumber that an entry is pending, or it gets stale contents.
    const ULONG index = queue->readIndex;
    const HAP_QUEUE_ENTRY* entry = &prvQueueEntries(queue)[index];
    const ULONG word0 = prvQueueReadShared(&entry->typeAndFlag);
    // The engine can rewrite the word at any time, so the checked copy is also the one stored in
    // the record.
    const ULONG length = prvQueueReadShared(&entry->length);
    if (length > HAP_QUEUE_BUFFER_SIZE) {
        prvQueueUnlock(queue);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    record->type = word0 & HAP_LONG_MSG_TYPE_MASK;
    record->flag = (word0 & HAP_LONG_MSG_FLAG_BIT) ? 1 : 0;
    record->parameter = prvQueueReadShared(&entry->parameter);
    record->length = length;
    // The pointer refers to shared memory that the engine may fill again once tail has passed this
    // entry, so the data must be used or copied before mhapCyclicQueueIncTail.
    record->data = queue->buffers.descriptors[index].alignedVirtualAddress;
    // Only the host's private position moves. Tail stays behind until the entry is completed, so
    // the engine does not see it as free yet.
    queue->readIndex = prvmhapCyclicQueuePromotePtr(index);
    prvQueueUnlock(queue);
    return STATUS_SUCCESS;
}

// Gives the oldest unreleased entry back to the engine. Tail is not compared with the read index,
// so this must be called exactly once for each entry handed up; an extra call would release one
// still in use.
NTSTATUS mhapCyclicQueueIncTail(HAP_CYCLIC_QUEUE* queue) {
    if (!prvQueueReady(queue)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    prvQueueLock(queue);
    const ULONG tail = prvmhapCyclicQueueCtrlGetTail(queue);
    prvQueueWriteShared(&queue->control->tail, prvmhapCyclicQueuePromotePtr(tail) * kHapEntrySize);
    prvQueueUnlock(queue);
    return STATUS_SUCCESS;
}

// Whether the next `count` entries from the read index are whole: checked
// before any of them goes up, so that a channel reset never meets entries
// already handed up.
static bool prvmhapCyclicQueuePendingValid(HAP_CYCLIC_QUEUE* queue, ULONG count) {
    prvQueueLock(queue);
    bool valid = true;
    // Walks a private copy of the index, so the read index stays put for mhapCyclicQueueGetNext.
    // The loop stops at the first bad length, and a count of 0 is valid.
    for (ULONG i = 0, k = queue->readIndex; i < count && valid; ++i, k = prvmhapCyclicQueuePromotePtr(k))
        valid = prvQueueReadShared(&prvQueueEntries(queue)[k].length) <= HAP_QUEUE_BUFFER_SIZE;
    prvQueueUnlock(queue);
    return valid;
}

// ---- the long-message object -----------------------------------------------------------------

NTSTATUS mlongMsgAlloc(HAP_LONG_MSG_CTX** out, NDIS_HANDLE adapter) {
    const NTSTATUS allocated = mhapAllocObject(out, MHAP_LONG_MSG_TAG);
    if (allocated != STATUS_SUCCESS) return allocated;
    // *out is already set when a queue allocation fails, so mlongMsgFree can still be given the
    // partly built object.
    HAP_LONG_MSG_CTX* l = *out;
    if (mhapCyclicQueueAlloc(&l->h2u, adapter) != STATUS_SUCCESS ||
        mhapCyclicQueueAlloc(&l->u2h, adapter) != STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}

void mlongMsgFree(HAP_LONG_MSG_CTX* longMsg, NDIS_HANDLE adapter) {
    if (longMsg == nullptr) return;
    // Both queues are embedded in the object, so their memory has to be released before the object
    // itself.
    mhapCyclicQueueFree(&longMsg->h2u, adapter);
    mhapCyclicQueueFree(&longMsg->u2h, adapter);
    OS_MEM_FREE(longMsg, sizeof(HAP_LONG_MSG_CTX), 0);
}

NTSTATUS mlongMsgInit(HAP_LONG_MSG_CTX* longMsg, HAP_CNTRL_CTX* control, HAP_MSG_HAL_CTX* hal) {
    if (longMsg == nullptr || control == nullptr || hal == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    longMsg->control = control;
    longMsg->hal = hal;
    // Each ring's addresses are set up before the reset puts both at empty. Queues that were not
    // fully allocated make this fail.
    if (mhapCyclicQueueInit(&longMsg->h2u) != STATUS_SUCCESS || mhapCyclicQueueInit(&longMsg->u2h) != STATUS_SUCCESS ||
        mlongMsgReset(longMsg) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mlongMsgReset(HAP_LONG_MSG_CTX* longMsg) {
    if (longMsg == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // Both rings are reset even if the first fails, and only then are the results combined.
    const NTSTATUS h2u = mhapCyclicQueueReset(&longMsg->h2u);
    const NTSTATUS u2h = mhapCyclicQueueReset(&longMsg->u2h);
    return h2u == STATUS_SUCCESS && u2h == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS mlongMsgSendMsg(HAP_LONG_MSG_CTX* longMsg, const HAP_LONG_MSG_REQUEST* request, ULONG* sent) {
    if (longMsg == nullptr || request == nullptr || sent == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    *sent = 0;
    ULONG pushed = 0;
    if (mhapCyclicQueuePush(&longMsg->h2u, request, &pushed) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // A full ring returns success with *sent at 0 and rings no doorbell, so the caller must look
    // at *sent and not only at the status.
    if (pushed == 0) return STATUS_SUCCESS;
    // The doorbell follows the push so that the engine finds the entry when it looks. If the
    // doorbell fails, the entry remains in the ring although *sent is 0.
    if (mmsgHalSendLongMsgSentNotification(longMsg->hal) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *sent = 1;
    return STATUS_SUCCESS;
}

// Hands every pending engine entry to the control machine, the last one
// marked. Engine-written values that no entry can have (a head between
// entries or beyond the array, a length beyond the buffer) drop the entries
// and reset the channel: the engine's service starts it again.
NTSTATUS mlongMsgMsgsReceivedInit(HAP_LONG_MSG_CTX* longMsg, CURRENT_FLOW* flow, FLOW_PROCESSOR* fp) {
    if (longMsg == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    ULONG count = 0;
    if (mhapCyclicQueueGetMsgsNumber(&longMsg->u2h, &count) != STATUS_SUCCESS ||
        !prvmhapCyclicQueuePendingValid(&longMsg->u2h, count)) {
        LOG_TRACE();
        // The reset comes before the start, and failure is still returned although the channel was
        // restarted. No entry of this batch has gone up at this point.
        mhapCntrlHapResetHandler(longMsg->control);
        mhapCntrlStartHandler(longMsg->control);
        return STATUS_UNSUCCESSFUL;
    }
    // The count is fixed before the loop, so entries added meanwhile wait for a later call. With a
    // count of 0 the control machine is not called and nothing is marked as last.
    for (ULONG i = 0; i < count; ++i) {
        HAP_LONG_MSG_REQUEST record{};
        // With three entries the last-mark is 0, 0, 1. GetNext checks the length again because the
        // engine could have changed it since the first check. If the handler fails, the read index
        // has already passed that entry.
        if (mhapCyclicQueueGetNext(&longMsg->u2h, &record) != STATUS_SUCCESS ||
            mhapCntrlLongMsgReceivedHandler(longMsg->control, &record, i + 1 == count ? 1 : 0, flow, fp) !=
                STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// Separate from the hand-up so that the control machine can keep using a record's data after its
// handler returns and release the entry later.
NTSTATUS mlongMsgMsgReceivedComplete(HAP_LONG_MSG_CTX* longMsg) {
    if (longMsg == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    return mhapCyclicQueueIncTail(&longMsg->u2h);
}

NTSTATUS mlongMsgGetH2UCyclicQueueAddr(HAP_LONG_MSG_CTX* longMsg, ULONGLONG* address) {
    if (longMsg == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mhapCyclicQueueGetAddr(&longMsg->h2u, address);
}

NTSTATUS mlongMsgGetU2HCyclicQueueAddr(HAP_LONG_MSG_CTX* longMsg, ULONGLONG* address) {
    if (longMsg == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mhapCyclicQueueGetAddr(&longMsg->u2h, address);
}
