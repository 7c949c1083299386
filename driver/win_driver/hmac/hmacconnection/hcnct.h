// "Connection manager": the station port's infrastructure connection, from
// the chosen BSS through medium clearing, join, link, authentication and
// (re)association to media connect, and back through termination or link loss.
#pragma once

#include "common/fp/flowprocessor.h"
#include "common/mib/mibbsstbl.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "wvx/ndis.h"

constexpr char HCNCT_SERVICE_NAME[] = "Connection manager";
constexpr ULONG HCNCT_CONTEXT_TAG = PoolTag("_C07");

// Progress of join and authentication.
enum HCNCT_AUTH_STATE : ULONG {
    HCNCT_AUTH_IDLE = 0,
    HCNCT_AUTH_WAIT_MEDIUM = 1,
    HCNCT_AUTH_WAIT_JOIN = 2,
    HCNCT_AUTH_WAIT_ADD_LINK = 3,
    HCNCT_AUTH_SEQ1_QUEUED = 4,
    HCNCT_AUTH_WAIT_SEQ2 = 5,
    HCNCT_AUTH_SEQ3_QUEUED = 6,
    HCNCT_AUTH_WAIT_SEQ4 = 7,
    HCNCT_AUTH_AUTHENTICATED = 8,
    HCNCT_AUTH_LINK_LOST = 9,
    HCNCT_AUTH_TERMINATING = 10,
    HCNCT_AUTH_SUSPENDED = 11,
};

// Progress of association and of the link.
enum HCNCT_LINK_STATE : ULONG {
    HCNCT_LINK_IDLE = 0,
    HCNCT_LINK_ASSOC_QUEUED = 1,
    HCNCT_LINK_WAIT_ASSOC_RESP = 2,
    HCNCT_LINK_WAIT_POST_JOIN = 3,
    HCNCT_LINK_ASSOCIATED = 4,
    HCNCT_LINK_FAILING = 5,
    HCNCT_LINK_CLEARING = 6,
    HCNCT_LINK_TERMINATING = 7,
    HCNCT_LINK_SUSPENDED = 8,
    HCNCT_LINK_RESETTING = 9,
    HCNCT_LINK_RESTORING = 10,
    HCNCT_LINK_SUSPEND_DEAUTH = 11,
};

enum HCNCT_MODE : ULONG {
    HCNCT_MODE_INFRASTRUCTURE = 1,
    HCNCT_MODE_PIBSS = 2,
    HCNCT_MODE_NONE = 5,
};

// Termination reasons with a meaning here.
constexpr ULONG CNCT_REASON_NONE = 12;
constexpr ULONG CNCT_REASON_NO_PENALTY = 13;
constexpr ULONG CNCT_REASON_KEEP_STATE = 11;
constexpr ULONG CNCT_REASON_LINK_LOST = 18;

// Payload of 131, 132, 183 and 184.
#pragma pack(push, 1)
struct CNCT_TERMINATION_RECORD {
    ULONG reason;
    MIB_BSS_KEY key;
};
static_assert(sizeof(CNCT_TERMINATION_RECORD) == 52);

enum CLEAR_MEDIUM_KIND : ULONG {
    CLEAR_MEDIUM_CONNECT = 0,
    CLEAR_MEDIUM_IBSS_CONNECT = 1,
    CLEAR_MEDIUM_REASSOCIATE = 2,
    CLEAR_MEDIUM_TERMINATE = 3,
    CLEAR_MEDIUM_IBSS_TERMINATE = 4,
};
// Payload of 185.
struct CLEAR_MEDIUM_REQUEST {
    ULONG kind;
    ULONG band;
    UCHAR channel;
    UCHAR reserved[3];
    ULONG zero;
};
static_assert(sizeof(CLEAR_MEDIUM_REQUEST) == 16);
static_assert(offsetof(CLEAR_MEDIUM_REQUEST, channel) == 8);

// The buffer of the status that 186 carries.
struct PHY_CONFIG_RESPONSE {
    ULONG status;  // 0 success
    ULONG kind;    // 0 configured for the BSS, 1 unassociated, 2 re-indicate
};
static_assert(sizeof(PHY_CONFIG_RESPONSE) == 8);
constexpr ULONG PHY_CONFIG_REINDICATE = 2;

// Payload of 190.
struct ASSOCIATION_SUCCESS_RECORD {
    UCHAR reassociation;
    UCHAR reserved[7];
};
static_assert(sizeof(ASSOCIATION_SUCCESS_RECORD) == 8);

// Payload of 191.
struct ASSOCIATION_FAILURE_RECORD {
    UCHAR activeBss;
    UCHAR reserved[3];
    ULONG reason;
};
static_assert(sizeof(ASSOCIATION_FAILURE_RECORD) == 8);
static_assert(offsetof(ASSOCIATION_FAILURE_RECORD, reason) == 4);

// Body of an authentication frame's fixed fields.
struct HCNCT_AUTH_BODY {
    USHORT algorithm;
    USHORT sequence;
};
static_assert(sizeof(HCNCT_AUTH_BODY) == 4);
struct HCNCT_AUTH_FIXED {
    USHORT algorithm;
    USHORT sequence;
    USHORT status;
};
static_assert(sizeof(HCNCT_AUTH_FIXED) == 6);

// The fixed fields of an association response body.
struct HCNCT_ASSOC_RESP_FIXED {
    USHORT capability;
    USHORT status;
    USHORT aid;
};
static_assert(sizeof(HCNCT_ASSOC_RESP_FIXED) == 6);

// The 44-byte diagnostic records of an attempt and of a failure.
struct HCNCT_WEV_ATTEMPT {
    UCHAR bssid[6];
    UCHAR ssid[32];
    USHORT channel;
    LONG rssi;
};
static_assert(sizeof(HCNCT_WEV_ATTEMPT) == 44);
struct HCNCT_WEV_FAILURE {
    UCHAR bssid[6];
    UCHAR ssid[32];
    USHORT channel;
    ULONG kind;  // 0 other, 1 timed out, 2 rejected
};
static_assert(sizeof(HCNCT_WEV_FAILURE) == 44);
// A received deauthentication or disassociation, for the event log.
struct HCNCT_WEV_LINK_LOST {
    UCHAR bssid[6];
    USHORT reason;
};
static_assert(sizeof(HCNCT_WEV_LINK_LOST) == 8);

// The HT capabilities element, as built for probe and association requests.
struct HCNCT_HT_IE {
    UCHAR id;
    UCHAR length;
    USHORT capability;
    UCHAR ampdu;
    UCHAR mcs[16];
    USHORT extended;
    ULONG beamforming;
    UCHAR asel;
};
static_assert(sizeof(HCNCT_HT_IE) == 28);
static_assert(offsetof(HCNCT_HT_IE, mcs) == 5);
struct HCNCT_HT_VENDOR_IE {
    UCHAR id;
    UCHAR length;
    UCHAR oui[3];
    HCNCT_HT_IE ht;
};
static_assert(sizeof(HCNCT_HT_VENDOR_IE) == 33);

// The association-information answer's fixed part (NDIS_802_11_ASSOCIATION_INFORMATION).
struct HCNCT_ASSOC_INFO {
    ULONG length;
    USHORT availableRequestFixedIes;
    USHORT requestCapabilities;
    USHORT requestListenInterval;
    UCHAR currentApAddress[6];
    ULONG requestIeLength;
    ULONG offsetRequestIes;
    USHORT availableResponseFixedIes;
    USHORT responseCapabilities;
    USHORT responseStatusCode;
    USHORT responseAssociationId;
    ULONG responseIeLength;
    ULONG offsetResponseIes;
};
#pragma pack(pop)
static_assert(sizeof(HCNCT_ASSOC_INFO) == 40);
static_assert(offsetof(HCNCT_ASSOC_INFO, requestIeLength) == 16);
static_assert(offsetof(HCNCT_ASSOC_INFO, offsetResponseIes) == 36);

// Payload of 193: the association response's record and the BSS.
struct HCNCT_ACTION_ON_ASSOC {
    PVOID response;
    MIB_BSS_KEY key;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HCNCT_ACTION_ON_ASSOC) == 52);
#endif

// HT capability bits.
constexpr USHORT HCNCT_HT_CAP_40MHZ = 0x0002;
constexpr USHORT HCNCT_HT_CAP_SM_PS_MASK = 0x000C;
constexpr ULONG HCNCT_HT_CAP_SM_PS_SHIFT = 2;
constexpr USHORT HCNCT_HT_CAP_GREENFIELD = 0x0010;
constexpr USHORT HCNCT_HT_CAP_SGI_20 = 0x0020;
constexpr USHORT HCNCT_HT_CAP_SGI_40 = 0x0040;
constexpr ULONG HCNCT_HT_CAP_RX_STBC_SHIFT = 8;
constexpr USHORT HCNCT_HT_CAP_AMSDU_7935 = 0x0800;
constexpr USHORT HCNCT_HT_CAP_DSSS_CCK_40 = 0x1000;
constexpr USHORT HCNCT_HT_CAP_40_INTOLERANT = 0x4000;
constexpr ULONG HCNCT_HT_AMPDU_DENSITY_SHIFT = 2;
constexpr UCHAR HCNCT_HT_IE_LENGTH = 26;
// Probe-request option word bits and the registry element's flags.
constexpr USHORT HCNCT_PROBE_OPTION_HT = 0x1;
constexpr ULONG HCNCT_HT_FLAG_24GHZ = 0x4;
constexpr ULONG HCNCT_HT_FLAG_40MHZ = 0x2;

constexpr USHORT HCNCT_CAPABILITY_MASK = 0x263D;
constexpr USHORT HCNCT_CAPABILITY_SHORT_PREAMBLE = 0x0020;
constexpr USHORT HCNCT_LISTEN_INTERVAL = 10;
constexpr USHORT HCNCT_AID_MASK = 0x3FFF;
constexpr USHORT HCNCT_AID_MIN = 1;     // the smallest association id a station can have
constexpr USHORT HCNCT_AID_MAX = 2007;  // the largest association id a station can have
constexpr ULONG HCNCT_IE_COPY_ROOM = 2312;
constexpr ULONG HCNCT_FRAME_RECORD_ROOM = 2316;  // {u32 body length, body}

// Timers (ms).
constexpr ULONG HCNCT_AUTH_TIMEOUT_MS = 200;
constexpr ULONG HCNCT_ASSOC_TIMEOUT_MS = 1000;
constexpr ULONG HCNCT_CONNECT_TIMEOUT_MS = 10000;
constexpr ULONG HCNCT_DEAUTH_WATCHDOG_MS = 100;
constexpr ULONG HCNCT_INDICATE_DISCONNECT_MS = 500;

// Failure reasons of 191.
enum HCNCT_FAILURE : ULONG {
    HCNCT_FAIL_PAN_BUSY = 1,
    HCNCT_FAIL_ADD_LINK = 2,
    HCNCT_FAIL_CONNECT_TIMEOUT = 3,
    HCNCT_FAIL_AUTH_STATUS = 5,
    HCNCT_FAIL_AUTH_NO_ACK = 6,
    HCNCT_FAIL_AUTH_TX = 7,
    HCNCT_FAIL_AUTH_TIMEOUT = 8,
    HCNCT_FAIL_ASSOC_STATUS = 9,
    HCNCT_FAIL_ASSOC_TX = 10,
    HCNCT_FAIL_ASSOC_TIMEOUT = 11,
    HCNCT_FAIL_REASSOC_TX = 12,
};
// MIB_ORD_CONNECTION_STATUS values.
constexpr ULONG HCNCT_STATUS_OK = 0;
constexpr ULONG HCNCT_STATUS_ADD_LINK = 1;
constexpr ULONG HCNCT_STATUS_FAILED = 2;
constexpr ULONG HCNCT_STATUS_PREAMBLE = 4;
constexpr ULONG HCNCT_STATUS_SUSPENDED = 5;
constexpr ULONG HCNCT_STATUS_SUSPEND = 7;
constexpr ULONG HCNCT_STATUS_PEER = 0x30000;  // + the peer's status code
constexpr ULONG HCNCT_SOURCE_DEAUTH = 0x10000;
constexpr ULONG HCNCT_SOURCE_DISASSOC = 0x20000;
constexpr ULONG HCNCT_SOURCE_LOCAL = 2;
constexpr ULONG HCNCT_LINK_DEAD_MISSED_BEACONS = 36;
constexpr ULONG HCNCT_LINK_DEAD_HT_CHANNEL_MODE = 46;

// Transmit results of a completed management frame.
constexpr ULONG HCNCT_TX_ACKED = 1;
constexpr ULONG HCNCT_TX_NO_ACK = 131;  // the adapter's 0x83

// The PIBSS peer when the registry gives none.
constexpr UCHAR HCNCT_PIBSS_DEFAULT_PEER[6] = {0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0x00};

struct HCNCT_CONTEXT {
    SERVICE_HEADER header;
    ULONG authState;
    ULONG linkState;
    MIB* mib;
    MIB_BSS_TBL* bssTable;
    MIB_ORD_TBL* ordTable;
    MIB_ORD_VAR_LEN_TBL* varLenTable;
    MIB_REG_TBL* regTable;
    MIB_BSS_KEY currentKey;
    MIB_BSS_KEY previousKey;
    ULONG connectionMode;
    USHORT associationId;
    USHORT requestCapability;
    USHORT requestListenInterval;
    UCHAR requestIes[HCNCT_IE_COPY_ROOM];
    UCHAR responseIes[HCNCT_IE_COPY_ROOM];
    ULONG requestIesLength;
    ULONG responseIesLength;
    UCHAR scanMediumCleared;
    UCHAR txFlushed;
    UCHAR panMediumCleared;
    ULONG savedLinkState;
    CNCT_TERMINATION_RECORD pendingTermination;
    UCHAR terminationPending;
    ULONGLONG associationTime;
    NDIS_SPIN_LOCK lock;
    UCHAR reassociation;
    UCHAR activeEntryHeld;
    ULONG clearForLinkLoss;
    ULONG pendingFailureReason;
    UCHAR channel;            // the chosen entry's, for the clear-medium request
    UCHAR initConnectedMode;  // the initialisation registered the mode-1-or-2 handlers
};

NTSTATUS hcnctAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
void hcnctRemoveService(SERVICE_HEADER* service);
// Whether a termination may run now: idle, or associated.
bool hcnctIsStableStateForTermination(const HCNCT_CONTEXT* c);
