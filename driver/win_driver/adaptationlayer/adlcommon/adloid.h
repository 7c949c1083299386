// The OID adaptation layer: every OID request enters through adl60OidRequest,
// becomes the driver's own request block and takes one of three roads: the
// NDIS 6 table to the upper MAC, the private and diagnostic path, or the
// tunnel that carries every other private and legacy 802.11 request.
#pragma once

#include "adloids.h"
#include "wvx/dot11.h"

struct ADAPTER_CONTEXT;

// One per adapter.
struct ADL_CONTEXT {
    // The request being answered, else the one pended (the services read it).
    NDIS_OID_REQUEST* request;
    ULONG unicastCipher;         // chosen by the last legacy encryption-status set
    ULONGLONG lastScanTime;      // of the last legacy scan request, 100-ns units
    // The request NDIS pended, kept for its completion; the driver's own
    // requests, answered synchronously, never take its place.
    NDIS_OID_REQUEST* pended;
    NDIS_OID_REQUEST* outer;     // the outermost request being answered
    UCHAR completedInCall;       // ... and completed before its answer returned
    UCHAR diagnosticsEnabled;    // the restricted diagnostic OIDs are answered
};
static_assert(offsetof(ADL_CONTEXT, request) == 0);

// The driver's own request; the pointers point into the request it came from,
// so whoever answers writes the counts straight back.
struct OID_REQUEST_BLOCK {
    ULONG oid;
    PVOID buffer;
    ULONG length;        // method: the input length
    ULONG outputLength;  // method only
    ULONG* bytesDone;    // query: written; set and method: read
    ULONG* bytesWritten; // method only
    ULONG* bytesNeeded;
    USHORT requestType;
    ULONG port;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(OID_REQUEST_BLOCK) == 36);
static_assert(offsetof(OID_REQUEST_BLOCK, requestType) == 28);
#endif

// Request types.
constexpr USHORT OPCODE_NAME_INVALID = 0;
constexpr USHORT ZELVO_DEC_GET = 1;
constexpr USHORT ZELVO_DEC_SET = 2;
constexpr USHORT ZELVO_DEC_EXECUTE = 3;
constexpr USHORT ZELVO_NDIS_GET = 4;
constexpr USHORT ZELVO_NDIS_SET = 5;
constexpr USHORT ZELVO_NDIS_METHOD = 6;
constexpr USHORT ZELVO_DEC_METHOD = 7;

inline bool adlIsGet(USHORT t) { return t == ZELVO_DEC_GET || t == ZELVO_NDIS_GET; }
inline bool adlIsSet(USHORT t) { return t == ZELVO_DEC_SET || t == ZELVO_NDIS_SET; }
inline bool adlIsMethod(USHORT t) { return t == ZELVO_NDIS_METHOD || t == ZELVO_DEC_METHOD; }

constexpr ULONG ADL_OID_NAME_LEN = 64;
constexpr ULONG ADL_OID_NOT_FOUND = 0xFFFFFFFF;

// A row of an OID table; a table ends at the first row whose OID is 0.
struct ADL_OID_ENTRY {
    ULONG oid;
    ULONG target;  // the OID handed on
    char name[ADL_OID_NAME_LEN];
};
static_assert(sizeof(ADL_OID_ENTRY) == 72);

// A row of the diagnostic table.
struct ADL_SV_OID_ENTRY {
    ADL_OID_ENTRY entry;
    ULONG restricted;  // answered only while diagnostics are enabled
};
static_assert(sizeof(ADL_SV_OID_ENTRY) == 76);

// A row of a transform table: the handler answers the OID itself.
using ADL_TRANSFORM_HANDLER = NTSTATUS (*)(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
struct ADL_TRANSFORM_ENTRY {
    ULONG oid;
    ADL_TRANSFORM_HANDLER handler;
    char name[ADL_OID_NAME_LEN];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ADL_TRANSFORM_ENTRY) == 72);
#endif

// Rows of the tables: an OID handed on as it is or renamed, a handler.
#define ADL_OID_ROW(oid) {oid, oid, #oid}
#define ADL_OID_RENAMED(oid, target) {oid, target, #oid}
#define ADL_SV_ROW(oid, restricted) {{oid, oid, #oid}, restricted}
#define ADL_TRANSFORM_ROW(oid, handler) {oid, handler, #oid}

// The general, 802.3 and PnP rows that the NDIS 6 table and the private
// path's general table share, in their order.
#define ADL_GENERAL_OID_ROWS \
    ADL_OID_ROW(OID_GEN_SUPPORTED_LIST), \
    ADL_OID_ROW(OID_GEN_MEDIA_CONNECT_STATUS), \
    ADL_OID_ROW(OID_GEN_SUPPORTED_GUIDS), \
    ADL_OID_ROW(OID_GEN_XMIT_OK), \
    ADL_OID_ROW(OID_GEN_RCV_OK), \
    ADL_OID_ROW(OID_GEN_XMIT_ERROR), \
    ADL_OID_ROW(OID_GEN_HARDWARE_STATUS), \
    ADL_OID_ROW(OID_GEN_MEDIA_SUPPORTED), \
    ADL_OID_ROW(OID_GEN_MEDIA_IN_USE), \
    ADL_OID_ROW(OID_GEN_MAXIMUM_LOOKAHEAD), \
    ADL_OID_ROW(OID_GEN_MAXIMUM_FRAME_SIZE), \
    ADL_OID_ROW(OID_GEN_LINK_SPEED), \
    ADL_OID_ROW(OID_GEN_TRANSMIT_BUFFER_SPACE), \
    ADL_OID_ROW(OID_GEN_RECEIVE_BUFFER_SPACE), \
    ADL_OID_ROW(OID_GEN_TRANSMIT_BLOCK_SIZE), \
    ADL_OID_ROW(OID_GEN_RECEIVE_BLOCK_SIZE), \
    ADL_OID_ROW(OID_GEN_VENDOR_ID), \
    ADL_OID_ROW(OID_GEN_VENDOR_DESCRIPTION), \
    ADL_OID_ROW(OID_GEN_CURRENT_PACKET_FILTER), \
    ADL_OID_ROW(OID_GEN_CURRENT_LOOKAHEAD), \
    ADL_OID_ROW(OID_GEN_DRIVER_VERSION), \
    ADL_OID_ROW(OID_GEN_MAXIMUM_TOTAL_SIZE), \
    ADL_OID_ROW(OID_GEN_MAC_OPTIONS), \
    ADL_OID_ROW(OID_GEN_MAXIMUM_SEND_PACKETS), \
    ADL_OID_ROW(OID_GEN_VENDOR_DRIVER_VERSION), \
    ADL_OID_ROW(OID_GEN_PHYSICAL_MEDIUM), \
    ADL_OID_ROW(OID_GEN_RCV_ERROR), \
    ADL_OID_ROW(OID_GEN_RCV_NO_BUFFER), \
    ADL_OID_ROW(OID_GEN_STATISTICS), \
    ADL_OID_RENAMED(OID_802_3_PERMANENT_ADDRESS, OID_DOT11_PERMANENT_ADDRESS), \
    ADL_OID_RENAMED(OID_802_3_CURRENT_ADDRESS, OID_DOT11_CURRENT_ADDRESS), \
    ADL_OID_ROW(OID_802_3_MAXIMUM_LIST_SIZE), \
    ADL_OID_ROW(OID_802_3_MULTICAST_LIST), \
    ADL_OID_ROW(OID_802_3_RCV_ERROR_ALIGNMENT), \
    ADL_OID_ROW(OID_802_3_XMIT_ONE_COLLISION), \
    ADL_OID_ROW(OID_802_3_XMIT_MORE_COLLISIONS), \
    ADL_OID_ROW(OID_PNP_CAPABILITIES), \
    ADL_OID_ROW(OID_PNP_ADD_WAKE_UP_PATTERN), \
    ADL_OID_ROW(OID_PNP_REMOVE_WAKE_UP_PATTERN), \
    ADL_OID_ROW(OID_PNP_WAKE_UP_PATTERN_LIST), \
    ADL_OID_ROW(OID_PNP_ENABLE_WAKE_UP), \
    ADL_OID_ROW(OID_PNP_SET_POWER), \
    ADL_OID_ROW(OID_PNP_QUERY_POWER),

extern const ADL_OID_ENTRY ADL_NDIS6_OID_TABLE[];
extern const ADL_TRANSFORM_ENTRY ADL_NDIS6_TRANSFORM_TABLE[];
extern const ADL_SV_OID_ENTRY ADL_SV_OID_TABLE[];
extern const ADL_OID_ENTRY ADL_PRIVATE_OID_TABLE[];
extern const ADL_OID_ENTRY ADL_GEN_OID_TABLE[];
extern const ADL_TRANSFORM_ENTRY ADL_PRIVATE_TRANSFORM_TABLE[];
extern const ADL_TRANSFORM_ENTRY ADL_LEGACY_TRANSFORM_TABLE[];

// The OIDs reported to NDIS as supported.
extern const NDIS_OID ADL_SUPPORTED_OID_LIST[];
constexpr ULONG ADL_SUPPORTED_OID_COUNT = 226;

// ---- Tables --------------------------------------------------------------------------
// The first row with the OID, or {0, 0xFFFFFFFF, "OID_NAME_NOT_FOUND"}.
void adlGetOidEntry(ULONG oid, const ADL_OID_ENTRY* table, ADL_OID_ENTRY* row);
void adlGetSvOidEntry(ULONG oid, const ADL_SV_OID_ENTRY* table, ADL_SV_OID_ENTRY* row);
// The first row with the OID and a handler, or {0, null, "OID_NAME_NOT_FOUND"}.
void adlIsOidTransformRequired(ULONG oid, const ADL_TRANSFORM_ENTRY* table,
                               ADL_TRANSFORM_ENTRY* row);

struct REGISTRY_PARAM_ENTRY;
extern const REGISTRY_PARAM_ENTRY ADL_REGISTRY_TABLE[];

// ---- Entry and dispatch ------------------------------------------------------------------
// Reads the diagnostics setting through the context's configuration handle,
// open while the adapter initialises.
NDIS_STATUS adlInit(ADAPTER_CONTEXT* context);
NDIS_STATUS adlFree(ADAPTER_CONTEXT* context);
NDIS_STATUS adl60OidRequest(ADAPTER_CONTEXT* context, NDIS_OID_REQUEST* request);
NDIS_STATUS adlDispatchOidByTable(OID_REQUEST_BLOCK* block, const ADL_TRANSFORM_ENTRY* transforms,
                                  const ADL_OID_ENTRY* table, ADAPTER_CONTEXT* context);
NDIS_STATUS adlOidRequestCompleteWithPort(ADAPTER_CONTEXT* context, ULONG statusType,
                                          NDIS_STATUS status, NDIS_PORT_NUMBER port);
NDIS_STATUS adlOidRequestComplete(ADAPTER_CONTEXT* context, ULONG statusType, NDIS_STATUS status);

// ---- Private and diagnostic path ------------------------------------------------------
// The tunnel's header at the start of its information buffer.
struct OID_TUNNEL_HEADER {
    ULONG oid;
    USHORT requestType;
    USHORT reserved;
};
constexpr ULONG OID_TUNNEL_HEADER_SIZE = sizeof(OID_TUNNEL_HEADER);
static_assert(OID_TUNNEL_HEADER_SIZE == 8);
// The header some private OIDs carry at the start of their data.
struct PRIVATE_OID_HEADER {
    ULONG totalLength;
    USHORT requestType;
    USHORT reserved;
    ULONG result;
};
constexpr ULONG PRIVATE_OID_HEADER_SIZE = sizeof(PRIVATE_OID_HEADER);
static_assert(PRIVATE_OID_HEADER_SIZE == 12);
constexpr NTSTATUS STATUS_WLAN_PRIVATE_HEADER_MISSING = static_cast<NTSTATUS>(0xC0010016u);

NDIS_STATUS prvAdlProprietaryOidRequest(NDIS_OID_REQUEST* request, ADAPTER_CONTEXT* context);
NDIS_STATUS adlProprietaryOidRequest(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
bool adlIsDiagnosticOid(ULONG oid);

// ---- Legacy 802.11 translation ----------------------------------------------------------
NTSTATUS adlOidHandler_Dot11HWPhyState(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211PowerMode(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211Bssid(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211EncryptionStatus(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211AuthenticationMode(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211InfrastructureMode(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211Ssid(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211Disassociate(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211BssidListScan(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211PMKId(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211AddWep(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211RemoveWep(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211AddKey(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
NTSTATUS adlOidHandler_80211RemoveKey(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);

// Value maps; each returns 0 or the failure the map gives.
NTSTATUS prvAdlDot11PowerLevelToLegacy(ULONG level, ULONG* mode);
NTSTATUS prvAdlLegacyPowerModeToDot11(ULONG mode, ULONG* level);
NTSTATUS prvAdlDot11BssTypeToLegacy(ULONG type, ULONG* mode);
NTSTATUS prvAdlLegacyInfrastructureToDot11(ULONG mode, ULONG* type);
NTSTATUS prvAdlDot11AuthAlgorithmToNDIS80211AuthenticationMode(ULONG algorithm, ULONG* mode);
NTSTATUS prvAdlNDIS80211AuthenticationModeToDot11AuthAlgorithm(ULONG mode, ULONG* algorithm);
NTSTATUS hSecDot11CipherAlgorithmToZelvoEncryptionTypeMap(ULONG cipher, UCHAR keyAbsent,
                                                         ULONG* status);
NTSTATUS prvAdlEncryptionStatusToDot11Cipher(ULONG status, ULONG* cipher);

// The key material of a legacy key in its Native 802.11 form.
constexpr ULONG ADL_MAX_DOT11_KEY = 48;
ULONG prvAdlSecConvertKeyMaterialToDot11(const UCHAR* key, ULONG keyLength, ULONG keyIndex,
                                         ULONGLONG receiveSequence, ULONG storedCipher,
                                         UCHAR* out /* ADL_MAX_DOT11_KEY */);

// Native 802.11 values the translation uses.
constexpr ULONG DOT11_CIPHER_ALGO_NONE = 0;
constexpr ULONG DOT11_CIPHER_ALGO_WEP40 = 1;
constexpr ULONG DOT11_CIPHER_ALGO_TKIP = 2;
constexpr ULONG DOT11_CIPHER_ALGO_CCMP = 4;
constexpr ULONG DOT11_CIPHER_ALGO_WEP104 = 5;
constexpr ULONG DOT11_CIPHER_ALGO_WEP = 0x101;
constexpr ULONG DOT11_CIPHER_ALGO_VENDOR = 0x80010000;
constexpr ULONG DOT11_AUTH_ALGO_VENDOR = 0x80000000;
// Legacy key-index bits.
constexpr ULONG ADL_KEY_TRANSMIT = 0x80000000;
constexpr ULONG ADL_KEY_PAIRWISE = 0x40000000;
constexpr ULONG ADL_KEY_RSC_VALID = 0x20000000;
constexpr ULONG ADL_KEY_AUTHENTICATOR = 0x10000000;
// The time window in which a legacy scan counts as the system's periodic one.
constexpr ULONGLONG ADL_PERIODIC_SCAN_MIN = 627200000;  // 62.72 s
constexpr ULONGLONG ADL_PERIODIC_SCAN_MAX = 652800000;  // 65.28 s
constexpr ULONG ADL_SCAN_REQUEST_SIZE = 124;
