// What the system service's own files share.
#pragma once

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"

// The identifier read of the statistics OID: the caller's buffer holds a u16
// count and that many {u16 identifier, u16 length} entries; the data follow
// the entries, in entry order.
NTSTATUS prvHsysReadOrdinal(SERVICE_HEADER* s, OID_REQUEST_BLOCK* b);
// The upper MAC's statistics set to 0: every fixed upper-MAC ordinal that an
// identifier of the statistics ranges names.
NTSTATUS prvHsysClearExtOrdinals(SERVICE_HEADER* s);

// The Native 802.11 reset request of a port (events 75, 86, 80, 84 and 85).
NTSTATUS hsysHandleEvOidDot11ResetRequest(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hsysHandleEvOidDot11ResetRequestStart(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hsysHandleEvDot11ResetCompleted(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hsysHandleEvDot11ResetTimeOut(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
