/*
 * Keeps packet records in a doubly linked list that runs through the records themselves, so
 * queueing allocates nothing and a record can be in one queue at a time. Head and tail are both
 * null when the queue is empty, and the count changes with each link or unlink. No function takes
 * a lock, so callers sharing a queue must serialise their calls.
 */
#include "packetqueue.h"

#include <cstring>

#include "log.h"
#include "osmem.h"

NTSTATUS packetQueueInit(PACKET_QUEUE* queue) {
    if (queue == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(queue, 0, sizeof *queue);
    return STATUS_SUCCESS;
}

NTSTATUS packetQueueAlloc(PACKET_QUEUE** queue) {
    if (queue == nullptr) return STATUS_UNSUCCESSFUL;
    OS_MEM_ALLOC(queue, sizeof(PACKET_QUEUE), 1, PoolTag("_U35"));
    if (*queue == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return packetQueueInit(*queue);
}

// Releases only the queue record, which must come from packetQueueAlloc; nodes still linked are
// not freed.
NTSTATUS packetQueueFree(PACKET_QUEUE* queue) {
    if (queue == nullptr) return STATUS_UNSUCCESSFUL;
    OS_MEM_FREE(queue, sizeof(PACKET_QUEUE), 1);
    return STATUS_SUCCESS;
}

// The node must not be queued already, because its links are overwritten without a check.
NTSTATUS packetQueueAppend(PACKET_QUEUE* queue, PACKET_NODE* node) {
    if (queue == nullptr || node == nullptr) return STATUS_UNSUCCESSFUL;
    node->next = nullptr;
    node->prev = queue->tail;
    if (queue->tail != nullptr)
        queue->tail->next = node;
    else
        queue->head = node;
    queue->tail = node;
    ++queue->count;
    return STATUS_SUCCESS;
}

NTSTATUS packetQueuePopFront(PACKET_QUEUE* queue, PACKET_NODE** node) {
    if (queue == nullptr || node == nullptr) return STATUS_UNSUCCESSFUL;
    PACKET_NODE* head = queue->head;
    *node = head;
    if (head == nullptr) return STATUS_SUCCESS;
    queue->head = head->next;
    if (queue->head != nullptr)
        queue->head->prev = nullptr;
    else
        queue->tail = nullptr;
    --queue->count;
    // With both links null, a later packetQueueRemove of this node finds that it is neither the
    // head nor linked from a neighbour, and refuses it.
    head->next = head->prev = nullptr;
    head->words[PACKET_NODE_CLEARED_WORD] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS packetQueueRemove(PACKET_QUEUE* queue, PACKET_NODE* node) {
    if (queue == nullptr || node == nullptr) return STATUS_UNSUCCESSFUL;
    // An empty queue counts as success, and the node is left untouched.
    if (queue->head == nullptr) return STATUS_SUCCESS;
    // A node not linked here (removed already, or never queued) would cut the
    // queue: its stale links point at nodes that are still queued.
    const bool linked = node->prev != nullptr ? node->prev->next == node : queue->head == node;
    if (!linked) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        queue->head = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        queue->tail = node->prev;
    node->next = node->prev = nullptr;
    --queue->count;
    return STATUS_SUCCESS;
}

PACKET_NODE* packetQueueGetHead(PACKET_QUEUE* queue) {
    return queue == nullptr ? nullptr : queue->head;
}

// Compares addresses along the list and never reads through the given pointer, so it can be asked
// about a node that may already be gone. The cost grows with the queue's length.
PACKET_NODE* packetQueueFind(PACKET_QUEUE* queue, PACKET_NODE* node) {
    if (queue == nullptr || node == nullptr) return nullptr;
    for (PACKET_NODE* n = queue->head; n != nullptr; n = n->next)
        if (n == node) return n;
    return nullptr;
}

// Joins the lists by relinking their ends, whatever their lengths: source A, B and destination C,
// D become A, B, C, D with count 4. The two must be different queues.
NTSTATUS packetQueueMergeToFront(PACKET_QUEUE* destination, PACKET_QUEUE* source) {
    if (destination == nullptr || source == nullptr) return STATUS_UNSUCCESSFUL;
    // An empty source has a null tail, which the lines below would dereference.
    if (source->head == nullptr) return STATUS_SUCCESS;
    UTIL_ASSERT(source->tail->next == nullptr);
    source->tail->next = destination->head;
    if (destination->head != nullptr)
        destination->head->prev = source->tail;
    else
        destination->tail = source->tail;
    destination->head = source->head;
    destination->count += source->count;
    // Emptying the source keeps its old head and tail from reaching nodes that now belong to the
    // destination.
    return packetQueueInit(source);
}
