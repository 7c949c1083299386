// The OID adaptation layer's NDIS 5 edge: the OID entry of the NDIS 5.1
// query and set handlers, the status entry of the upper MAC, the transforms
// of Native 802.11 statuses into their NDIS 5.1 802.11 forms, and the
// completion of a set request the upper MAC left pending.
#pragma once

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adlstatus.h"

// OIDs from here on take the private path.
constexpr NDIS_OID OID_ZELVO_FIRST_PRIVATE = 0xFF000000;

// Private statuses reach NDIS 5 wrapped under this code.
constexpr NDIS_STATUS ADL_NDIS5_PROPRIETARY_STATUS = 0x400100FE;
constexpr ULONG ADL_STATUS_AUTHENTICATION_EVENT = 0x60060001;
constexpr ULONG ADL_STATUS_RSSI_TRIGGER = 0x60060002;

// The 802.11 status records of NDIS 5.1 (every field little-endian).
constexpr ULONG NDIS_802_11_STATUS_TYPE_AUTHENTICATION = 0;
constexpr ULONG NDIS_802_11_STATUS_TYPE_PMKID_CANDIDATE_LIST = 2;
constexpr ULONG NDIS_802_11_PMKID_CANDIDATE_MAX = 17;
constexpr ULONG NDIS_802_11_PMKID_PREAUTH_ENABLED = 1;
constexpr ULONG NDIS_802_11_AUTH_REQUEST_PAIRWISE_ERROR = 0x06;
constexpr ULONG NDIS_802_11_AUTH_REQUEST_GROUP_ERROR = 0x0E;

struct ADL5_PMKID_CANDIDATE {
    UCHAR bssid[6];
    UCHAR reserved[2];
    ULONG flags;
};
static_assert(sizeof(ADL5_PMKID_CANDIDATE) == 12);
struct ADL5_PMKID_CANDIDATE_STATUS {
    ULONG statusType;
    ULONG version;
    ULONG numCandidates;
    ADL5_PMKID_CANDIDATE candidates[NDIS_802_11_PMKID_CANDIDATE_MAX];
};
static_assert(sizeof(ADL5_PMKID_CANDIDATE_STATUS) == 216);
struct ADL5_AUTHENTICATION_STATUS {
    ULONG statusType;
    ULONG length;  // of the request after the status type: 16
    UCHAR bssid[6];
    UCHAR reserved[2];
    ULONG flags;
};
static_assert(sizeof(ADL5_AUTHENTICATION_STATUS) == 20);
static_assert(offsetof(ADL5_AUTHENTICATION_STATUS, flags) == 16);

// A row of the indication transform table; a table ends at the row with status 0.
using ADL_INDICATION_TRANSFORM = NDIS_STATUS (*)(NDIS_HANDLE adapterHandle, const struct ADL_STATUS_TRANSFORM_ENTRY* row,
                                                 PVOID buffer, ULONG length, ULONG word1, ULONG word2);
struct ADL_STATUS_TRANSFORM_ENTRY {
    ULONG status;
    ADL_INDICATION_TRANSFORM transform;
    char name[ADL_NAME_LEN];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ADL_STATUS_TRANSFORM_ENTRY) == 72);
#endif

extern const ADL_STATUS_ENTRY ADL_NDIS5_STANDARD_STATUS_TABLE[];
extern const ADL_STATUS_TRANSFORM_ENTRY ADL_NDIS5_TRANSFORM_TABLE[];

NDIS_STATUS adlOidRequest(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* request);
NDIS_STATUS adlIndicateStatus(NDIS_HANDLE adapterHandle, ULONG status, PVOID buffer, ULONG length, ULONG word1,
                              ULONG word2);
// Presets the row to {-1, none, "STATUS_NAME_NOT_FOUND"}; copies the row of a
// status that has a transform.
void adlIsIndicationTransformRequired(ULONG status, const ADL_STATUS_TRANSFORM_ENTRY* table,
                                      ADL_STATUS_TRANSFORM_ENTRY* row);
// NdisMIndicateStatus, then NdisMIndicateStatusComplete.
NDIS_STATUS adlNdisIndicateStatus(NDIS_HANDLE adapterHandle, ULONG code, PVOID buffer, ULONG length,
                                  const char* name);
NDIS_STATUS prvAdlTransformPmkidCandidateList(NDIS_HANDLE adapterHandle, const ADL_STATUS_TRANSFORM_ENTRY* row,
                                              PVOID buffer, ULONG length, ULONG word1, ULONG word2);
NDIS_STATUS prvAdlTransformTkipMicFailure(NDIS_HANDLE adapterHandle, const ADL_STATUS_TRANSFORM_ENTRY* row,
                                          PVOID buffer, ULONG length, ULONG word1, ULONG word2);
