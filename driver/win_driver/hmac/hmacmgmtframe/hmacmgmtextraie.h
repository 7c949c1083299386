// The management-frame service's outside elements and raw frames.
#pragma once

#include "common/fp/flowprocessor.h"

struct HMFM_CONTEXT;
struct MGMT_FRAME_FILL_CONTEXT;

// Frame kinds of the extra-element store (bit n of an entry's mask).
constexpr ULONG HMFM_EXTRA_IE_BEACON = 0;
constexpr ULONG HMFM_EXTRA_IE_PROBE_REQ = 1;
constexpr ULONG HMFM_EXTRA_IE_PROBE_RESP = 2;
constexpr ULONG HMFM_EXTRA_IE_KINDS = 3;

struct HMFM_EXTRA_IE_ENTRY {
    UCHAR* element;  // into the store's allocation; null once removed
    UCHAR kindMask;
};

NTSTATUS prvHmfmAddIEsToMgmtFrameFill(MGMT_FRAME_FILL_CONTEXT* fill, const UCHAR* bytes, CURRENT_FLOW* flow,
                                      ULONG length);
NTSTATUS prvHmfmUpdateScanParams(SERVICE_HEADER* s, MGMT_FRAME_FILL_CONTEXT* fill, CURRENT_FLOW* flow);
NTSTATUS prvHmfmEvBeaconProbeFillEx(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS prvHmfmEvUpdateIe(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hmfmEvOidSendMgmtFrame(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS prvHmfmEvFillCustomMgmtFrame(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);

void hmfmExtraIeInit(HMFM_CONTEXT* c);
void hmfmExtraIeFree(HMFM_CONTEXT* c);
void hmfmRegisterExtraIeEvents(SERVICE_HEADER* s);
