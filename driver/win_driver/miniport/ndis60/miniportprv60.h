// What the binding's state machine shares between its files: the adapter
// lock, the locked state change and the upper MAC's pending counters.
#pragma once

#include "common/mib/mib.h"
#include "miniport/ndis60/miniportmanager60.h"

// An ordinal of the table, 0 when it cannot be read.
ULONG prvGetOrdinal(MIB_ORD_TBL* ordinals, ULONG ordinal);
void prvLock(ADAPTER_CONTEXT* c);
void prvUnlock(ADAPTER_CONTEXT* c);
// The state change with the adapter lock held.
void prvChangeStateLocked(ADAPTER_CONTEXT* c, ULONG target);
