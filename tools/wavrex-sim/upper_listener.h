// The upper MAC of the scenarios that run the lower MAC alone: a flow
// processor whose one service takes the events the scenario chooses (the
// statuses its map turns into events), put in as the adapter's upper MAC.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "hmac/hmacal/hmacal.h"
#include "miniport/ndis60/miniportmanager60.h"

using UpperHandler = NTSTATUS (*)(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);

// nullptr when it could not be built. With `takeFrames`, frames the lower
// MAC indicates are done with at once.
FLOW_PROCESSOR* upper_listener_start(ADAPTER_CONTEXT& context, const char* name,
                                     const STATUS_EVENT_MAP_ENTRY* statuses,
                                     std::vector<std::pair<ULONG, UpperHandler>> handlers, bool takeFrames = false);
void upper_listener_stop(ADAPTER_CONTEXT& context, FLOW_PROCESSOR* upper);
// A status's bytes as "01 02 ...".
std::string upper_status_bytes(const HMAC_STATUS_INDICATION& ind);
