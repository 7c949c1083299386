// The Native 802.11 lists the connection OIDs exchange with the operating
// system, and the length rule every Native 802.11 handler of the policy follows.
#pragma once

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "wvx/dot11.h"
#include "wvx/ndis.h"

#pragma pack(push, 1)
struct POLICY_LIST_HEAD {
    NDIS_OBJECT_HEADER header;
    ULONG numOfEntries;
    ULONG totalNumOfEntries;
};
struct POLICY_DOT11_SSID_LIST {
    POLICY_LIST_HEAD head;
    DOT11_SSID ssid;
};
struct POLICY_DOT11_IBSS_PARAMS {
    NDIS_OBJECT_HEADER header;
    UCHAR joinOnly;
    UCHAR reserved[3];
    ULONG ieOffset;
    ULONG ieLength;
};
#pragma pack(pop)
static_assert(sizeof(POLICY_LIST_HEAD) == 12);
static_assert(sizeof(POLICY_DOT11_SSID_LIST) == 48);
static_assert(sizeof(POLICY_DOT11_IBSS_PARAMS) == 16);
static_assert(offsetof(POLICY_DOT11_IBSS_PARAMS, ieOffset) == 8);
// The views read the operating system's records as published.
static_assert(sizeof(POLICY_DOT11_SSID_LIST) == sizeof(DOT11_SSID_LIST));
static_assert(offsetof(POLICY_DOT11_SSID_LIST, ssid) == offsetof(DOT11_SSID_LIST, SSIDs));
static_assert(sizeof(POLICY_LIST_HEAD) == offsetof(DOT11_BSSID_LIST, BSSIDs));
static_assert(sizeof(POLICY_LIST_HEAD) == offsetof(DOT11_MAC_ADDRESS_LIST, MacAddrs));
static_assert(sizeof(POLICY_DOT11_IBSS_PARAMS) == sizeof(DOT11_IBSS_PARAMS));
static_assert(offsetof(POLICY_DOT11_IBSS_PARAMS, ieOffset) == offsetof(DOT11_IBSS_PARAMS, uIEsOffset));
static_assert(offsetof(POLICY_DOT11_IBSS_PARAMS, ieLength) == offsetof(DOT11_IBSS_PARAMS, uIEsLength));

constexpr ULONG POLICY_MAC_BYTES = 6;
constexpr ULONG POLICY_SSID_LIST_BYTES = sizeof(POLICY_DOT11_SSID_LIST);
constexpr ULONG POLICY_BSSID_LIST_MIN = sizeof(POLICY_LIST_HEAD) + POLICY_MAC_BYTES;  // 18
constexpr USHORT POLICY_BSSID_LIST_HEADER_SIZE = 20;
constexpr ULONG POLICY_EXCLUDED_MAX = 16;
constexpr ULONG POLICY_EXCLUDED_MAX_BYTES = sizeof(POLICY_LIST_HEAD) + POLICY_EXCLUDED_MAX * POLICY_MAC_BYTES;  // 108
constexpr ULONG POLICY_ASSOC_INFO_ENTRY = 328;
constexpr ULONG POLICY_ASSOC_INFO_FIRST = 16;
constexpr ULONG POLICY_ASSOC_INFO_LIST_MIN = POLICY_ASSOC_INFO_FIRST + POLICY_ASSOC_INFO_ENTRY;  // 344
constexpr ULONG POLICY_IBSS_PARAMS_BYTES = sizeof(POLICY_DOT11_IBSS_PARAMS);

// The length rule: validates a request against the minimum length L, before
// the handler's work; STATUS_SUCCESS lets the work run.
NTSTATUS hPolicyDot11LengthRule(OID_REQUEST_BLOCK* r, ULONG minimum);
// The request an OID event carries, if the event is `id`'s; else the failure to return.
NTSTATUS hPolicyOidRequest(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e, ULONG id, OID_REQUEST_BLOCK** out);
// Completes the counts for the result with the length N.
void hPolicyDot11Complete(OID_REQUEST_BLOCK* r, NTSTATUS result, ULONG length);
// The request's counts (those it has a pointer for).
void prvhPolicyOidCounts(OID_REQUEST_BLOCK* r, ULONG done, ULONG needed);
// A length failure: nothing done, `needed` bytes needed.
NTSTATUS prvhPolicyOidTooShort(OID_REQUEST_BLOCK* r, ULONG needed);

// The accumulated desired-SSID list of a policy kept as an SSID record and a
// flags word (POLICY_FLAG_NO_SSID, POLICY_FLAG_DUMMY_SSID): the set takes a
// list of at most one entry, the query writes it back.
NTSTATUS hUtilPolicySetAccumulatedDesiredSsidList(DOT11_SSID* record, ULONG* flags, const POLICY_DOT11_SSID_LIST* list);
NTSTATUS hUtilPolicyQueryAccumulatedDesiredSsidList(const DOT11_SSID* record, ULONG flags, POLICY_DOT11_SSID_LIST* list);
