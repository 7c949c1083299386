/*
 * Allocates a zeroed index record, frees it while nulling the caller's pointer, and rewinds it. A
 * new record has capacity 0, so the owner must fill that in.
 */
#include "cyclicqueue.h"

#include "osmem.h"
#include "wlanstatus.h"

NTSTATUS cyclicQueueAlloc(CYCLIC_QUEUE** out) {
    if (out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OS_MEM_ALLOC(out, sizeof(CYCLIC_QUEUE), 0, PoolTag("_U2E"));
    if (*out == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NdisZeroMemory(*out, sizeof(CYCLIC_QUEUE));
    return STATUS_SUCCESS;
}

NTSTATUS cyclicQueueFree(CYCLIC_QUEUE** queue) {
    if (queue == nullptr || *queue == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OS_MEM_FREE(*queue, sizeof(CYCLIC_QUEUE), 0);
    *queue = nullptr;
    return STATUS_SUCCESS;
}

// Leaves capacity alone, so the ring can be used again without setting it up anew.
NTSTATUS cyclicQueueReset(CYCLIC_QUEUE* queue) {
    if (queue == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    queue->writeIndex = 0;
    queue->readIndex = 0;
    queue->count = 0;
    return STATUS_SUCCESS;
}
