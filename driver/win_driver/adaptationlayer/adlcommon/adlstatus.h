// Status indications to NDIS: Native 802.11 and link-state statuses go out as
// they are, private statuses wrapped into a media-specific indication (the
// diagnostic ones copied), every other code is dropped.
#pragma once

#include "wvx/ndis.h"

constexpr ULONG ADL_NAME_LEN = 64;

// A row of a status table; a table ends at the first row whose key is 0.
struct ADL_STATUS_ENTRY {
    ULONG code;  // indicated to NDIS
    ULONG key;   // the driver's status
    char name[ADL_NAME_LEN];
};
static_assert(sizeof(ADL_STATUS_ENTRY) == 72);

constexpr ULONG ADL_STATUS_KEY_NOT_FOUND = 0xFFFFFFFF;

// The wrapped private status, handed to NDIS as the buffer of
// NDIS_STATUS_MEDIA_SPECIFIC_INDICATION: {u16 code, u16 length n, n bytes}.
struct PROPRIETARY_INDICATION {
    USHORT code;
    USHORT length;
    // n payload bytes follow.
};
constexpr ULONG PROPRIETARY_INDICATION_HEAD = sizeof(PROPRIETARY_INDICATION);
static_assert(PROPRIETARY_INDICATION_HEAD == 4);
constexpr ULONG PROPRIETARY_INDICATION_MAX_PAYLOAD = 0xFFFF;

// Private statuses.
constexpr ULONG ZELVO_EVENT_RBS_STATE_IDLE = 0x01;
constexpr ULONG ZELVO_EVENT_HARDWARE_RADIO_SWITCH = 0x08;
constexpr ULONG ZELVO_EVENT_SOFTWARE_RADIO_SWITCH = 0x09;
constexpr ULONG ZELVO_EVENT_EXCLUDE_LIST_CHANGED = 0x10;
constexpr ULONG ZELVO_EVENT_IBSS_NETWORK_CREATED = 0x11;
constexpr ULONG ZELVO_EVENT_SCANNING_COMPLETE = 0x12;
constexpr ULONG ZELVO_EVENT_TGH_RADAR_CHECK = 0x13;
constexpr ULONG ZELVO_EVENT_TGH_RADAR_CHANNEL_SWITCH = 0x15;
constexpr ULONG ZELVO_EVENT_TGK_REPORT_NOTIFICATION = 0x16;
constexpr ULONG ZELVO_EVENT_AD_HOC_STATUS = 0x17;
constexpr ULONG ZELVO_EVENT_AD_HOC_NOT_ALLOWED_BY_SKU = 0x18;
constexpr ULONG ZELVO_EVENT_NMPR_STATISTICS = 0x19;
constexpr ULONG ZELVO_EVENT_NMPR_CLOCK_SYNC = 0x20;
constexpr ULONG ZELVO_EVENT_SNIFFER_STATS_STATS = 0x21;
constexpr ULONG ZELVO_EVENT_DLS_CONFIRM = 0x22;
constexpr ULONG ZELVO_EVENT_DLS_TEARDOWN_CONFIRM = 0x23;
constexpr ULONG ZELVO_EVENT_DLS_DIRECT = 0x24;
constexpr ULONG ZELVO_EVENT_ROAMING = 0x25;
constexpr ULONG ZELVO_EVENT_THERMAL_THROTTLING = 0x26;
constexpr ULONG ZELVO_EVENT_APP_ASSOCIATION_START = 0x27;
constexpr ULONG ADL_STATUS_APP_ASSOCIATION_COMPLETE = 0x28;
constexpr ULONG ZELVO_EVENT_CCX_SDK_SEND_PACKET_COMPLETE = 0x29;
constexpr ULONG ZELVO_EVENT_CCX_SDK_IAPP_PACKET_RECEIVED = 0x30;
constexpr ULONG ZELVO_EVENT_APP_ROAM_START = 0x31;
constexpr ULONG ZELVO_EVENT_APP_ROAM_COMPLETE = 0x32;
constexpr ULONG ZELVO_EVENT_CCX_SDK_RM_REPORT = 0x33;
constexpr ULONG ZELVO_EVENT_APP_DISASSOCIATION = 0x34;
constexpr ULONG ADL_STATUS_WEV_LOG = 0x35;
constexpr ULONG ZELVO_EVENT_COEX_SWITCH_SYSTEM_MODE = 0x50;
constexpr ULONG ZELVO_EVENT_PAN_PROBE_REQ_RECEIVED = 0x60;
constexpr ULONG ZELVO_EVENT_PAN_CLIENT_JOINED = 0x61;
constexpr ULONG ZELVO_EVENT_PAN_CLIENT_LEFT = 0x62;
constexpr ULONG ZELVO_EVENT_PAN_IBSS_REJECTION_BY_PAN = 0x65;
constexpr ULONG ZELVO_EVENT_PAN_PAN_REJECTION_BY_IBSS = 0x66;
constexpr ULONG ZELVO_EVENT_NDIS_WLAN_OIDS_USED = 0x80;
constexpr ULONG OID_ZELVO_QOS_API_IND = 0xFA00;
// Diagnostic statuses: indicated with their own code and a copy of the buffer.
constexpr ULONG ADL_SV_STATUS_AUTH_FAILURE = 0x60050001;
constexpr ULONG ADL_SV_STATUS_ASSOC_FAILURE = 0x60050002;
constexpr ULONG ADL_SV_STATUS_AUTH_TIMER_EXPIRED = 0x60050003;
constexpr ULONG ADL_SV_STATUS_ASSOC_TIMER_EXPIRED = 0x60050004;
constexpr ULONG ADL_SV_STATUS_ASSOCIATED = 0x60050005;
constexpr ULONG ADL_SV_STATUS_QOS_PARAMS_UPDATED = 0x60050010;
constexpr ULONG ADL_SV_STATUS_QOS_CONFIG_UPDATED = 0x60050011;
constexpr ULONG ADL_SV_STATUS_SCAN_REQ = 0x60050020;
constexpr ULONG ADL_SV_STATUS_SCAN_COMPLETE = 0x60050021;
constexpr ULONG ADL_SV_STATUS_SET_STA_SUCCESS = 0x60050030;
constexpr ULONG ADL_SV_STATUS_CALIB_SUCCESS = 0x60050031;
constexpr ULONG ADL_SV_STATUS_SV_RXON_SUCCESS = 0x60050032;
constexpr ULONG ADL_SV_STATUS_SV_TX_SUCCESS = 0x60050033;
constexpr ULONG ADL_SV_STATUS_SV_TX_FAILURE = 0x60050034;
constexpr ULONG ADL_SV_STATUS_SET_LED_BLINK = 0x60050040;
constexpr ULONG ADL_SV_STATUS_SET_LED_OFF = 0x60050041;
constexpr ULONG ADL_SV_STATUS_TXPWR_CALIB_SUCSESS = 0x60050042;
constexpr ULONG ADL_SV_STATUS_TXPWR_CALIB_FAILURE = 0x60050043;
// Any of these bits in a private status marks a diagnostic one.
constexpr ULONG ADL_SV_STATUS_BITS = 0x00050000;

extern const ADL_STATUS_ENTRY ADL_STANDARD_STATUS_TABLE[];
extern const ADL_STATUS_ENTRY ADL_PRIVATE_STATUS_TABLE[];

// Copies the first row with that key, or {STATUS_NOT_SUPPORTED, 0xFFFFFFFF,
// "STATUS_NAME_NOT_FOUND"}.
void adlGetStatusEntry(ULONG status, const ADL_STATUS_ENTRY* table, ADL_STATUS_ENTRY* row);

#if !WVX_NDIS5  // the NDIS 5.1 driver's edge: miniport/ndis5x/adl5.h
NDIS_STATUS adlIndicateStatusWithPort(NDIS_HANDLE adapterHandle, ULONG status, PVOID buffer,
                                      ULONG length, const char* callerName, ULONG callerLine,
                                      NDIS_PORT_NUMBER port);
NDIS_STATUS adlNdisIndicateStatus(NDIS_HANDLE adapterHandle, ULONG code, PVOID buffer,
                                  ULONG length, const char* name, const char* callerName,
                                  ULONG callerLine, NDIS_PORT_NUMBER port);
#endif

// Zeroed n + 4 bytes (pool tag "_U02"), or null.
PVOID adlAllocateProprietaryIndication(ULONG payloadLength, ULONG* totalLength);
// A copy of the buffer (pool tag "_U03"), 4 zero bytes for length 0, or null.
PVOID adlAllocateSVProprietaryIndication(ULONG length, const void* buffer, ULONG* totalLength);
void adlWrapProprietaryIndication(ULONG status, const void* buffer, ULONG length,
                                  PVOID indication);
void adlFreeProprietaryIndication(PVOID buffer, ULONG totalLength);
BOOLEAN adlIsPmkidCandidateListStatus(ULONG status);
