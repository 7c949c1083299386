// The CCX service ("HMAC_CCXService"): the CCX version and Aironet elements of
// (re)association requests, the CCX version every access point announces, the
// access point's cell power limit at connection start, the CCX information
// OIDs, the CCX part of legacy BSSID-list entries; and the traffic half:
// IAPP frames handed to their consumers, link tests answered, the keep-alive
// null frames, and an SDK application's packets.
#pragma once

#include <cstddef>

#include "common/fp/flowprocessor.h"
#include "common/mib/miblock.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacrx/hmacrx.h"

constexpr char CCX_SERVICE_NAME[] = "HMAC_CCXService";
constexpr ULONG CCX_CONTEXT_TAG = PoolTag("_C01");

// The events of this service beyond the upper MAC's common ones.
constexpr ULONG HMAC_EV_KEEP_ALIVE = 112;
constexpr ULONG HMAC_EV_S62_SDK_OVERRIDE_WATCHDOG = 158;

// CCXv4FeatureSet and CCXv4SDKOverride bits.
constexpr ULONG CCX_FEATURE_NO_BSSID_GROUPS = 0x200;
constexpr ULONG CCX_FEATURE_NO_KEEP_ALIVE = 0x800;
constexpr ULONG CCX_FEATURE_NO_LINK_TEST = 0x1000;
constexpr ULONG CCX_FEATURE_NO_VERSION_ELEMENTS = 8191;
constexpr ULONG CCX_SDK_OVERRIDE_LINK_TEST = 0x1000;
constexpr ULONG CCX_SDK_OVERRIDE_RADIO_MEASUREMENT = 0x2000;

// The BSS entry's CCX field.
constexpr UCHAR CCX_UNKNOWN = 0xFF;
constexpr UCHAR CCX_MIN_VERSION_FOR_ELEVEN = 4;
struct HCCX_BSS_FIELD {
    UCHAR version;  // announced by the access point, CCX_UNKNOWN none
    UCHAR eleven;   // its type-11 element's value, CCX_UNKNOWN none
};

// CCX vendor elements {221, 5, 00-40-96, type, value}.
constexpr UCHAR CCX_OUI[3] = {0x00, 0x40, 0x96};
constexpr UCHAR CCX_TYPE_VERSION = 3;
constexpr UCHAR CCX_TYPE_ELEVEN = 11;
constexpr UCHAR CCX_OWN_VERSION = 4;
constexpr UCHAR CCX_ELEVEN_VALUE = 0x01;
constexpr UCHAR CCX_ELEVEN_HD_BITS = 0x0C;
constexpr ULONG CCX_VERSION_ELEMENT_LENGTH = 7;
constexpr ULONG CCX_VERSION_SLOT = 39;
constexpr ULONG CCX_VENDOR_VALUE_AT = 6;

// The Aironet element (133): the keep-alive byte, the client name's place.
constexpr ULONG CCX_AIRONET_KEEP_ALIVE_AT = 5;
constexpr ULONG CCX_AIRONET_CKIP_AT = 10;
constexpr ULONG CCX_AIRONET_NAME_AT = 12;
constexpr ULONG CCX_AIRONET_NAME_MIN_LENGTH = 28;
constexpr UCHAR CCX_AIRONET_CKIP = 0x10;
constexpr ULONG CCX_CLIENT_NAME_BYTES = 18;
constexpr ULONG MIB_VORD_CCX_CLIENT_NAME = 6;
// Element 149 (its u32 at bytes 6..9) and the cell power element 150
// {150, 6, 00-40-96, 00, limit, spare}.
constexpr UCHAR CCX_IE_149 = 149;
constexpr ULONG CCX_IE_149_VALUE_AT = 6;
constexpr UCHAR CCX_IE_CELL_POWER = 150;
constexpr UCHAR CCX_CELL_POWER_LENGTH = 6;
constexpr ULONG CCX_CELL_POWER_AT = 6;
constexpr UCHAR CCX_CELL_POWER_NEGATIVE = 0x80;
constexpr UCHAR CCX_NO_POWER_LIMIT = 255;
constexpr UCHAR CCX_POWER_KIND = 0;
// The application's association record (MIB_VORD_ASSOC_EXTRA_IES): its power limit.
constexpr ULONG CCX_APP_RECORD_POWER_AT = 12;

// Information OIDs.
constexpr ULONG CCX_POWER_LEVEL_BYTES = 12;
constexpr ULONG CCX_POWER_LEVEL_KIND = 2;
constexpr ULONG CCX_POWER_LEVEL_MIN_DEFAULT = 0;
constexpr ULONG CCX_POWER_LEVEL_MAX_DEFAULT = 17;
constexpr ULONG CCX_VERSION_ANSWER_BYTES = 3;
constexpr ULONG CCX_CURRENT_POWER_CAP = 16;  // above: answered as 17
constexpr ULONG CCX_ACU_BYTES = 50;
constexpr ULONG CCX_ACU_149_AT = 18;
constexpr ULONG CCX_ACU_NOISE_AT = 38;
constexpr ULONG CCX_ACU_RSSI_AT = 40;
constexpr ULONG CCX_TIME_BYTES = 8;
constexpr ULONG MIB_ORD_LINK_SNR = 36;

// Legacy BSSID-list elements.
constexpr ULONG CCX_BSSID_LIST_LIMIT = 2311;
constexpr ULONG CCX_BSSID_LIST_ITEM_MAX = 2312;

// Link test, keep-alive, SDK packets.
constexpr UCHAR CCX_IAPP_LINK_TEST = 0x41;
constexpr UCHAR CCX_IAPP_REQUEST = 0x01;
constexpr UCHAR CCX_IAPP_RESPONSE = 0x81;
constexpr ULONG CCX_IAPP_TYPE_AT = 10;
constexpr ULONG CCX_IAPP_SUBTYPE_AT = 11;
constexpr ULONG CCX_IAPP_DESTINATION_AT = 12;
constexpr ULONG CCX_IAPP_SOURCE_AT = 18;
constexpr ULONG CCX_LINK_TEST_MIN = 36;  // a request of 35 bytes or less is ignored
constexpr ULONG CCX_LINK_TEST_MAX = 2304;
constexpr ULONG CCX_LINK_TEST_BUFFER = 2318;
constexpr ULONG CCX_LINK_TEST_PAYLOAD_MAX = 2280;
constexpr ULONG CCX_LINK_TEST_RETRIES_AT = 8;
constexpr ULONG CCX_LINK_TEST_SIGNAL_AT = 9;
constexpr UCHAR CCX_RSSI_BIAS = 95;
constexpr ULONG CCX_LINK_TEST_FLAGS = 0x4C;
constexpr ULONG CCX_SDK_FLAGS = 0x1008;
constexpr ULONG CCX_SDK_LINK_TEST_FLAGS = 0x44;
constexpr ULONG CCX_SDK_TID_SHIFT = 13;
constexpr ULONG CCX_SDK_TID_MASK = 0xF;
constexpr ULONG CCX_SDK_WATCHDOG_MS = 1000;
constexpr ULONG CCX_KEEP_ALIVE_TICK_MS = 1000;
constexpr UCHAR CCX_REFRESH_MAX = 255;
constexpr ULONG CCX_DEFERRED_REQUEST_BYTES = 36;
constexpr ULONG CCX_SDK_FORWARD_EXTRA = 55;
constexpr ULONG CCX_SDK_FORWARD_FRAME_AT = 48;
constexpr ULONG CCX_SDK_MORE_FRAGMENTS = 8191;
constexpr ULONG CCX_SDK_WHOLE_FRAME = 8704;
constexpr ULONG CCX_SEND_COMPLETE_BYTES = 48;
constexpr ULONG STATUS_CCX_SDK_SHORT_FRAME = 0xC0010015;

#pragma pack(push, 1)
// The deferred link test (the watchdog's payload).
struct CCX_DEFERRED_LINK_TEST {
    ULONG length;  // 36
    UCHAR rssi;    // of the request, dBm + 95
    UCHAR request[CCX_DEFERRED_REQUEST_BYTES];
    UCHAR reserved[3];
};
static_assert(sizeof(CCX_DEFERRED_LINK_TEST) == 44);

// The set buffer of OID_ZELVO_CCX_SDK_SEND_PACKET: the 802.11 frame from byte 12.
struct CCX_SDK_PACKET {
    ULONG priority;  // low 4 bits: the TID
    ULONG reserved;
    ULONG length;    // MAC header and payload
};
static_assert(sizeof(CCX_SDK_PACKET) == 12);

// An IAPP frame forwarded to the SDK (ZELVO_EVENT_CCX_SDK_IAPP_PACKET_RECEIVED), the frame from byte 48.
struct CCX_SDK_FORWARDED_FRAME {
    ULONG info[5];
    ULONG zero20;
    ULONG tsfLow;
    ULONG tsfHigh;
    LONG rssi;  // dBm
    ULONG zero36;
    ULONG fragment;  // 8191 with More Fragments, else 8704
    ULONG length;
};
static_assert(sizeof(CCX_SDK_FORWARDED_FRAME) == CCX_SDK_FORWARD_FRAME_AT);
static_assert(offsetof(CCX_SDK_FORWARDED_FRAME, rssi) == 32 && offsetof(CCX_SDK_FORWARDED_FRAME, fragment) == 40);
#pragma pack(pop)

struct HCCX_CONTEXT {
    SERVICE_HEADER header;
    MIB* mib;
    MIB_REG_TBL* regTbl;
    MIB_ORD_TBL* ordTbl;
    MIB_BSS_TBL* bssTbl;
    MIB_ORD_VAR_LEN_TBL* varLenTbl;
    USHORT linkTestCount;
    USHORT idleSeconds;
    ULONG featureSet;   // CCXv4FeatureSet
    ULONG sdkOverride;  // CCXv4SDKOverride
    ULONG sdkActive;    // CcxSdkActive
    ULONG element149;   // of the last association response
    UCHAR elevenValue;  // the type-11 element's value byte sent
    UCHAR appElements;  // the application supplied this association's elements
    UCHAR txFilterMode;
    UCHAR reserved;
};

inline HCCX_CONTEXT* ccxContext(SERVICE_HEADER* s) { return reinterpret_cast<HCCX_CONTEXT*>(s); }

// ---- The service, its elements and information OIDs (hmacccx.cpp) ----------------------------
NTSTATUS hccxAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
void hccxRemoveService(SERVICE_HEADER* service);
void hccxBssFieldCtor(PVOID field, PVOID context);
#define HCCX_HANDLER(name) NTSTATUS name(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event)
HCCX_HANDLER(hccxHandleInitEvent);
HCCX_HANDLER(hccxHandleResetComplete);
HCCX_HANDLER(hCcxHandleAssocReqFill);
HCCX_HANDLER(hccxHandleBssEntryChange);
HCCX_HANDLER(hccxHandleAssocResp);
HCCX_HANDLER(hCcxHandleAttemptToConnect);
HCCX_HANDLER(hccxHandleGetCiscoVersion);
HCCX_HANDLER(hccxHandleCcxSet);
HCCX_HANDLER(hccxHandleGetTxPower);
HCCX_HANDLER(hccxHandleGetPowerLevel);
HCCX_HANDLER(hccxHandleMachineNameSet);
HCCX_HANDLER(hccxHandleGetCiscoAcuParams);
HCCX_HANDLER(hCcxHandleGetLastBeaconTimeEvent);
HCCX_HANDLER(hCcxHandleGetSdkTsfEvent);
// The version and type-11 bytes from an entry's CCX version slot.
void prvhCcxSetVersionSupportedByAp(const HMAC_BSS_ENTRY* entry, HCCX_BSS_FIELD* field);
// The power limit of an entry's cell power element (255 without one).
UCHAR hccxCellPowerLimit(HMAC_BSS_ENTRY* entry);
// Appends an element at *position while position + length + 2 stays within 2311.
NTSTATUS prvhCcxCopyIe(UCHAR* buffer, ULONG* position, const UCHAR* element);
// The profile's RSN and WPA elements at *position; *privacy and the Aironet
// element's CKIP byte as the profile's ciphers give them.
NTSTATUS prvhCcxRsnaAndWpaIeAdd(const UCHAR* profile, UCHAR* buffer, ULONG* position, ULONG* privacy,
                                UCHAR* ckip);

// ---- Link test, keep-alive and SDK packets (hccxlinktest.cpp) ---------------------------------
HCCX_HANDLER(hccxHandleSetupComplete);
HCCX_HANDLER(hccxHandleRxDataFrame);
HCCX_HANDLER(hccxHandleCcxFrameData);
HCCX_HANDLER(hCcxHandleS62SdkOverrideWatchdog);
HCCX_HANDLER(hccxHandleKeepAlive);
HCCX_HANDLER(hccxHandleConnectionTerminated);
HCCX_HANDLER(hccxHandleCcxKeepAliveRefreshEvent);
HCCX_HANDLER(hCcxHandleOidSvTxFilterMode);
HCCX_HANDLER(hccxHandleCcxPacketSendComplete);
NTSTATUS hccxHandleOidCcxSdkSendPacket(HCCX_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* buffer, ULONG length);
NTSTATUS prvhCcxSendLinkTestResponse(HCCX_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* request, ULONG length,
                                     UCHAR rssi);
NTSTATUS prvhCcxSendNullDataPkt(HCCX_CONTEXT* c, CURRENT_FLOW* flow);
// The MAC header's length: 24, 30 with both DS bits, + 2 QoS, + 4 more with Order.
ULONG hccxMacHeaderLength(USHORT frameControl);
// A received frame forwarded to the SDK application (ZELVO_EVENT_CCX_SDK_IAPP_PACKET_RECEIVED): the
// receive words, the time stamp and the signal, the fragment word, then the frame.
NTSTATUS hccxSdkForwardFrame(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, const HRX_FRAME_RECORD& in, ULONG fragment);
// Whether a received data frame is the associated access point's own: From
// the DS, its transmitter and source the active BSSID, protected when the link is.
bool hccxFromAssociatedAp(MIB* mib, MIB_BSS_TBL* bssTbl, const UCHAR* header);
