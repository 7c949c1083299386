// A flow's event queue, kept in the flow's memory.
#pragma once

#include "flowprocessor.h"

struct EVENT_QUEUE {
    FP_EVENT* head;
    FP_EVENT* tail;
    ULONG count;
};

void eqConstruct(EVENT_QUEUE** out, FLOW_MEMORY_ALLOCATOR* allocator);
void eqDestruct(EVENT_QUEUE* queue, FLOW_MEMORY_ALLOCATOR* allocator);
void eqPushBack(EVENT_QUEUE* queue, FP_EVENT* event);
FP_EVENT* eqFront(EVENT_QUEUE* queue);
void eqPopFront(EVENT_QUEUE* queue);
