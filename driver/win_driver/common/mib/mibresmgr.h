// Index pool: hands out record indices first-in first-out, so that a returned
// index is reused as late as possible.
#pragma once

#include "wvx/ndis.h"

struct RESOURCE_MGR {
    USHORT* entries;        // ring of count free indices
    USHORT first;           // lowest index of the pool
    USHORT last;            // first + count - 1
    ULONG count;
    ULONG allocatedEntries;
    ULONG handedOut;        // indices out of the pool now
    USHORT head;            // ring position of the next index to hand out
    USHORT tail;            // ring position where the next returned index goes
    UCHAR* isOut;           // per index from first: 1 while handed out
};

NTSTATUS resourceMgrConstructAndInit(USHORT count, USHORT first, RESOURCE_MGR** pool);
NTSTATUS resourceMgrReset(RESOURCE_MGR* pool, USHORT first);
NTSTATUS resourceMgrAllocate(RESOURCE_MGR* pool, USHORT* index);
NTSTATUS resourceMgrFree(RESOURCE_MGR* pool, USHORT index);
void resourceMgrDestruct(RESOURCE_MGR* pool);
