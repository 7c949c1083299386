/*
 * Appends and unlinks nodes embedded in the callers' records, keeping head, tail and count in
 * step. Nothing is allocated, freed or locked here, so the caller owns the nodes and serialises
 * access.
 */
#include "linkedListUtil.h"

#include "log.h"

void linkedListUtilAddNode(LINKED_LIST* list, LINKED_LIST_NODE* node) {
    UTIL_ASSERT(list != nullptr && node != nullptr);
    if (list == nullptr || node == nullptr) return;
    node->next = nullptr;
    node->prev = list->tail;
    if (list->tail != nullptr)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    ++list->count;
}

// Returning the successor lets a caller remove nodes while walking the list.
LINKED_LIST_NODE* linkedListUtilRemoveNode(LINKED_LIST* list, LINKED_LIST_NODE* node) {
    UTIL_ASSERT(list != nullptr && node != nullptr);
    if (list == nullptr || node == nullptr) return nullptr;
    // A node not linked here leaves the list as it is.
    const bool linked = node->prev != nullptr ? node->prev->next == node : list->head == node;
    if (!linked) {
        LOG_TRACE();
        return nullptr;
    }
    LINKED_LIST_NODE* next = node->next;
    if (node->prev != nullptr)
        node->prev->next = next;
    else
        list->head = next;
    if (next != nullptr)
        next->prev = node->prev;
    else
        list->tail = node->prev;
    // With both links cleared, a second removal finds prev null and head pointing elsewhere, and
    // is refused.
    node->next = node->prev = nullptr;
    --list->count;
    return next;
}
