// The BSS table's flush and clean-up.
#pragma once

#include "hmac/hmacmgmtframe/hmacmgmtframe.h"

// Payload of event 119 (the scan service's).
struct HMFM_SCAN_CHANNEL_RESULT {
    UCHAR channel;
    UCHAR reserved[3];
    ULONG band;
    ULONG noCleanUp;
};
static_assert(sizeof(HMFM_SCAN_CHANNEL_RESULT) == 12);

// Deletes every record, or with keep every one but the active and the candidate.
NTSTATUS pHmfmFlushBssTable(HMFM_CONTEXT* c, bool keep);
// After a scanned channel: its station records age by one scan, or leave.
NTSTATUS hmfmEvBssTableCleanUp(HMFM_CONTEXT* c, ULONG band, UCHAR channel);

NTSTATUS hmfmDot11FlushBssListEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hmfmEvResetWdExpired(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hmfmEvHmacScanChannelResult(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hmfmEvPhyStateChanged(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hmfmEvOidDot11EnumBssList(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
