// The cyclic-queue record: where a ring's indexes live. The owner moves them.
#pragma once

#include "wvx/types.h"

struct CYCLIC_QUEUE {
    ULONG writeIndex;
    ULONG readIndex;
    ULONG count;
    ULONG capacity;
};

NTSTATUS cyclicQueueAlloc(CYCLIC_QUEUE** out);
NTSTATUS cyclicQueueFree(CYCLIC_QUEUE** queue);
NTSTATUS cyclicQueueReset(CYCLIC_QUEUE* queue);
