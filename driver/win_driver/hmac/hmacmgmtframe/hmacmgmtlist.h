// The BSS lists, the BSS table's flush, clean-up and emptying.
#pragma once

#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "wvx/dot11.h"

constexpr ULONG HMFM_LEGACY_ITEM_SCRATCH = 2407;  // where one legacy list item is built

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
// Deletes every record of the owner (MIB_BSS_PORT_ANY: both ports).
NTSTATUS hmfmBssTableDeleteAll(HMFM_CONTEXT* c, ULONG owner);
NTSTATUS hmfmEvResetInit(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hmfmEvResumeInit(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hmfmEvPhyStateChanged(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hmfmEvOidDot11EnumBssList(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hmfmEvOidBssidList(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hmfmEvtWzcMasteringStatus(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hmfmEvt_802_11_Capability(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);

// The CCX service's: the elements of a legacy list item for one SSID of a
// multiple-SSID element, written at item + *length within `room` bytes of the
// item (*length grows by what it wrote); it sets or clears the item's Privacy.
NTSTATUS hCcxFillBssidListIes(const HMAC_BSS_ENTRY* entry, NDIS_WLAN_BSSID_EX* item, const UCHAR* subEntry,
                              ULONG* length, ULONG room);
