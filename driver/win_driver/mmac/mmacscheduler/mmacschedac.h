// MmacScheduler's handlers and steps of MAC types 0 and 1 (per-AC objects).
#pragma once

#include "mmac/mmacscheduler/mmacscheduler.h"

// MMAC_EV_MPDU_READY: each fragment of the list to its per-AC object.
NTSTATUS mmacSchedHandleMpduReady(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
// MMAC_EV_TX_COMPLETE: out of its object's in-flight counts, the queue triggered again.
NTSTATUS mmacSchedTxComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
// The transmit service's BlockAckReq into the voice object's ring while scheduling is enabled.
NTSTATUS mmacSchedAcGenerateBackReq(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d);
// Triggers the per-AC object of an access category (through the AC-to-queue map).
NTSTATUS mmacSchedAcTriggerAc(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG accessCategory);
