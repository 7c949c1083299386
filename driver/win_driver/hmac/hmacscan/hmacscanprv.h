// What the scan service's own files share: the operations of the states, the
// operating system's scan request, and small readers of event payloads.
#pragma once

#include "hmac/hmacscan/hmacscan.h"

struct OID_REQUEST_BLOCK;

struct CONNECTION_POLICY;

// The reschedule's reason that asks for 500 ms.
constexpr ULONG HSCN_RESCHEDULE_QUICK = 1;

// The service lock's owner runs everything below.
// The active policy (undefined = 1 when there is none); false when unreadable.
bool prvHscnReadPolicy(HSCN_CONTEXT* context, CONNECTION_POLICY* policy);
NTSTATUS prvHscnReschedule(HSCN_CONTEXT* context, CURRENT_FLOW* flow, ULONG reason);
void prvHscnRadioOff(HSCN_CONTEXT* context, CURRENT_FLOW* flow, bool resetQueue);
void prvHscnRadioOn(HSCN_CONTEXT* context, CURRENT_FLOW* flow);
NTSTATUS prvHscnCoexReleaseRF(HSCN_CONTEXT* context, CURRENT_FLOW* flow);
NTSTATUS prvHmacScanPostMediumCleared(HSCN_CONTEXT* context, CURRENT_FLOW* flow);
NTSTATUS prvHscnNotifyResetRequest(HSCN_CONTEXT* context, CURRENT_FLOW* flow);
void prvHscnIndicateMediaDisconnect(HSCN_CONTEXT* context);
// After a normal build for an operating-system request: the last queued job
// of the request confirms it (also when the job of the band meant to confirm
// was not built, and of the fragments of a split job only the last), every
// other one does not.
void prvHscnMarkConfirmingJob(HSCN_CONTEXT* context);
// Ends a scan that cannot go on (a hand-over that failed, a scan the firmware
// refused): the queue is dropped (its request confirmed), scan complete with
// `result`, the RF released, the next background scan armed, IDLE (or, with a
// clear-medium request waiting, its answer and STAND BY).
void prvHscnEndScanRefused(HSCN_CONTEXT* context, CURRENT_FLOW* flow, ULONG result);
// Hands over the next job; a failed hand-over ends the scan as refused.
NTSTATUS prvHscnIssueNextJob(HSCN_CONTEXT* context, CURRENT_FLOW* flow);

// The operating system's scan request (event 423).
NTSTATUS prvHscnDot11ScanRequestEvent(HSCN_CONTEXT* context, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvHscnProcessDeferredScanRequest(HSCN_CONTEXT* context, CURRENT_FLOW* flow);
// The deferred request's length, 0 when none is pending.
ULONG prvHscnDeferredLength(HSCN_CONTEXT* context);
// Forgets the deferred request; true when one was pending.
bool prvHscnForgetDeferred(HSCN_CONTEXT* context);

// The u32 / byte of an event payload at `offset`; missing bytes read 0.
ULONG prvHscnPayloadWord(const FP_EVENT* event, ULONG offset);
UCHAR prvHscnPayloadByte(const FP_EVENT* event, ULONG offset);
