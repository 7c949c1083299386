// Test doubles of the two MAC layers' entry points that the NDIS 6.0 binding
// calls, until the MAC layers are built: each records its call and answers
// what the test sets. The upper MAC's double owns a real flow processor with
// a small MIB, so that the binding's pending counters live where they will.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "miniport/ndis60/miniportmanager60.h"

namespace macs {
extern std::vector<std::string> calls;  // entry names in call order
extern NTSTATUS upperInit, lowerInit, upperReset, lowerReset, upperRestart;
extern BOOLEAN upperHang, lowerHang;
// The NIC layer object the lower MAC's initialise leaves in the context.
extern TESK_CONTEXT* tesk;
// Sends handed on; with completeSends every list completes at once.
extern std::vector<SEND_LIST_RECORD> sends;
extern bool completeSends;
extern std::vector<NET_BUFFER_LIST*> returned;
extern std::vector<ULONG> pnpEvents;
extern ADAPTER_CONTEXT* lastContext;
// Runs inside the lower MAC's initialise (e.g. to fail an allocation there).
extern std::function<void(ADAPTER_CONTEXT*)> onLowerInit;
void reset();
// Pending-counter ordinal of the upper MAC's MIB.
ULONG ordinal(ADAPTER_CONTEXT* c, ULONG ordinal);
void set_ordinal(ADAPTER_CONTEXT* c, ULONG ordinal, ULONG value);
}  // namespace macs
