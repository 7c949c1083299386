// A generic doubly linked list whose nodes are the first words of the
// caller's records.
#pragma once

#include "wvx/types.h"

struct LINKED_LIST_NODE {
    LINKED_LIST_NODE* next;
    LINKED_LIST_NODE* prev;
};

struct LINKED_LIST {
    LINKED_LIST_NODE* head;
    LINKED_LIST_NODE* tail;
    ULONG count;
};

void linkedListUtilAddNode(LINKED_LIST* list, LINKED_LIST_NODE* node);
// Unlinks the node and returns its successor; a node not linked in the list
// is refused (null, the list unchanged).
LINKED_LIST_NODE* linkedListUtilRemoveNode(LINKED_LIST* list, LINKED_LIST_NODE* node);
