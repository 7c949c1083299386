// The data path's packet queue: doubly linked packet records, linked through
// the two words every queued packet record begins with.
#pragma once

#include "wvx/types.h"

// The start of every packet record that is queued: the links and the words
// behind them; the fifth word is cleared when the packet leaves the queue.
struct PACKET_NODE {
    PACKET_NODE* next;
    PACKET_NODE* prev;
    ULONG_PTR words[3];
};
constexpr ULONG PACKET_NODE_CLEARED_WORD = 2;  // index into words: the record's fifth word

struct PACKET_QUEUE {
    PACKET_NODE* head;
    PACKET_NODE* tail;
    ULONG count;
    ULONG reserved[2];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(PACKET_QUEUE) == 20);
#endif

// Each returns STATUS_UNSUCCESSFUL for a null queue or node, else 0.
NTSTATUS packetQueueInit(PACKET_QUEUE* queue);
NTSTATUS packetQueueAlloc(PACKET_QUEUE** queue);
NTSTATUS packetQueueFree(PACKET_QUEUE* queue);
NTSTATUS packetQueueAppend(PACKET_QUEUE* queue, PACKET_NODE* node);
// out := the head, or null when the queue is empty (still 0).
NTSTATUS packetQueuePopFront(PACKET_QUEUE* queue, PACKET_NODE** node);
// STATUS_UNSUCCESSFUL for a node not linked in the queue (the queue unchanged).
NTSTATUS packetQueueRemove(PACKET_QUEUE* queue, PACKET_NODE* node);
PACKET_NODE* packetQueueGetHead(PACKET_QUEUE* queue);
// The node when it is linked in the queue, else null.
PACKET_NODE* packetQueueFind(PACKET_QUEUE* queue, PACKET_NODE* node);
// Moves every node of source, in order, in front of destination's nodes.
NTSTATUS packetQueueMergeToFront(PACKET_QUEUE* destination, PACKET_QUEUE* source);
