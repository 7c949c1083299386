// Direct links of the QoS service (802.11e DLS with up to four peers of the
// BSS) and the selection of their path (direct or through the AP): the
// records they keep on the QoS context and the operations the service calls.
#pragma once

#include "wvx/types.h"

constexpr ULONG HQOS_DLS_ENTRIES = 4;
constexpr ULONG HQOS_MAC_BYTES = 6;

// dlsState.
struct DLS_STATE {
    static constexpr ULONG INITIALIZED = 0, ENABLED = 1, ALLOWED = 2;
};
// DLS_REQUEST state (SUSPENDED only named by the view).
struct DLS_REQUEST_STATE {
    static constexpr ULONG UNREGISTERED = 0, WAITING_FOR_REGISTRATION = 1, REGISTERED = 2, SUSPENDED = 3;
};
// DLS_LINK state.
struct DLS_LINK_STATE {
    static constexpr ULONG INACTIVE = 0, WAITING_FOR_RESPONSE = 1, ESTABLISHED = 2;
};
// SLS_LINK state.
struct SLS_STATE {
    static constexpr ULONG INITIAL = 0, WAITING_STATS = 1, WORKING = 2, TMP_INDIRECT = 3, TMP_DIRECT = 4;
};

// A link the application asked for.
struct DLS_REQUEST {
    UCHAR peer[HQOS_MAC_BYTES];  // zero: a free entry
    UCHAR reserved[2];
    ULONG state;
    ULONG timeout;  // DLS timeout, seconds
};
static_assert(sizeof(DLS_REQUEST) == 16);

// A direct link in any state.
struct DLS_LINK {
    UCHAR peer[HQOS_MAC_BYTES];  // zero: a free entry
    UCHAR reserved[2];
    ULONG responseTimeout;    // TU, 0 none
    ULONG inactivityTimeout;  // seconds, 0 none
    ULONG state;
    ULONG inactivityCountdown;
    ULONG timerEvent;  // 401 + the entry's index
    ULONG spare;
    ULONGLONG lastUpdate;  // system time of the last timer update
};
static_assert(sizeof(DLS_LINK) == 40);
static_assert(offsetof(DLS_LINK, lastUpdate) == 32);

// The path choice of an established link.
struct SLS_LINK {
    UCHAR inUse;
    UCHAR direct;
    UCHAR forced;
    UCHAR spare;
    ULONG state;
    ULONG apPathCost;  // 0: not known
    ULONG directCost;  // 0: not known
    ULONG directProbeCountdown;
    ULONG apProbeCountdown;
    UCHAR peer[HQOS_MAC_BYTES];
    UCHAR reserved[2];
};
static_assert(sizeof(SLS_LINK) == 32);
static_assert(offsetof(SLS_LINK, peer) == 24);

// Private indications of the direct links (12 bytes: peer, 2 unused, u32 value).
struct HQOS_VOW_INDICATION {
    UCHAR peer[HQOS_MAC_BYTES];
    UCHAR reserved[2];
    ULONG value;
};
static_assert(sizeof(HQOS_VOW_INDICATION) == 12);

// The application's OIDs: the request, auto-refuse and test answer (12
// bytes), the teardown (6).
struct HQOS_DLS_OID {
    UCHAR peer[HQOS_MAC_BYTES];
    UCHAR reserved[2];
    ULONG value;  // DLS timeout (seconds), enable, or (u16) DLS timeout
};
static_assert(sizeof(HQOS_DLS_OID) == 12);
constexpr ULONG HQOS_DLS_OID_BYTES = 12, HQOS_DLS_TEARDOWN_OID_BYTES = 6, HQOS_VOW_FEATURES_BYTES = 4;
constexpr ULONG HQOS_VOW_FEATURES = 14;

// Internal event payloads.
struct HQOS_DLS_INDICATION_EVENT {  // 397, 140 bytes
    UCHAR peer[HQOS_MAC_BYTES];
    UCHAR reserved[2];
    ULONG timeout;
    UCHAR spare[128];
};
static_assert(sizeof(HQOS_DLS_INDICATION_EVENT) == 140);
struct HQOS_DLS_CONFIRM_EVENT {  // 398, 148 bytes
    UCHAR peer[HQOS_MAC_BYTES];
    UCHAR reserved[2];
    ULONG result;
    UCHAR spare[136];
};
static_assert(sizeof(HQOS_DLS_CONFIRM_EVENT) == 148);
struct HQOS_DLS_TEARDOWN_EVENT {  // 399 (kind), 400 (1: the frame could not be sent)
    UCHAR peer[HQOS_MAC_BYTES];
    UCHAR reserved[2];
    ULONG value;
};
static_assert(sizeof(HQOS_DLS_TEARDOWN_EVENT) == 12);

// Results of 398.
constexpr ULONG HQOS_DLS_RESULT_SUCCESS = 0, HQOS_DLS_RESULT_NO_RESPONSE = 1, HQOS_DLS_RESULT_38 = 2,
                HQOS_DLS_RESULT_48 = 3, HQOS_DLS_RESULT_49 = 4, HQOS_DLS_RESULT_50 = 5, HQOS_DLS_RESULT_37 = 6,
                HQOS_DLS_RESULT_OTHER = 7;
// Teardown kinds (reason 36 + kind for 0..3) and the 399 kind of reason 45.
constexpr ULONG HQOS_DLS_KIND_36 = 0, HQOS_DLS_KIND_37 = 1, HQOS_DLS_KIND_38 = 2, HQOS_DLS_KIND_39 = 3,
                HQOS_DLS_KIND_45 = 4;
// 0x22 values.
constexpr ULONG HQOS_DLS_CONFIRM_OK = 0, HQOS_DLS_CONFIRM_EXISTS = 1, HQOS_DLS_CONFIRM_NOT_MADE = 2,
                HQOS_DLS_CONFIRM_INVALID = 5;

// DLS action frames (category 2).
constexpr UCHAR HQOS_DLS_CATEGORY = 2;
constexpr UCHAR HQOS_DLS_ACTION_REQUEST = 0, HQOS_DLS_ACTION_RESPONSE = 1, HQOS_DLS_ACTION_TEARDOWN = 2;
#pragma pack(push, 1)
struct HQOS_DLS_REQUEST_BODY {  // as built: 16 bytes and the timeout at 14; after the fill 18
    UCHAR category;
    UCHAR action;
    UCHAR destination[HQOS_MAC_BYTES];
    UCHAR source[HQOS_MAC_BYTES];
    USHORT capability;  // the timeout before the fill
    USHORT timeout;
};
struct HQOS_DLS_RESPONSE_BODY {
    UCHAR category;
    UCHAR action;
    USHORT status;
    UCHAR destination[HQOS_MAC_BYTES];  // the responding station
    UCHAR source[HQOS_MAC_BYTES];       // the requesting one
    USHORT capability;                  // status 0 only, after the fill
};
struct HQOS_DLS_TEARDOWN_BODY {
    UCHAR category;
    UCHAR action;
    UCHAR destination[HQOS_MAC_BYTES];
    UCHAR source[HQOS_MAC_BYTES];
    USHORT reason;
};
#pragma pack(pop)
static_assert(sizeof(HQOS_DLS_REQUEST_BODY) == 18);
static_assert(offsetof(HQOS_DLS_REQUEST_BODY, timeout) == 16);
static_assert(sizeof(HQOS_DLS_RESPONSE_BODY) == 18);
static_assert(offsetof(HQOS_DLS_RESPONSE_BODY, source) == 10);
static_assert(sizeof(HQOS_DLS_TEARDOWN_BODY) == 16);
constexpr ULONG HQOS_DLS_BUILT_BYTES = 18;          // request and response as built
constexpr ULONG HQOS_DLS_RESPONSE_FAIL_BYTES = 16;  // a response with a status other than 0
constexpr ULONG HQOS_DLS_RATES_AT = 18;
constexpr ULONG HQOS_DLS_RESPONSE_OK_MIN = 21;  // a status-0 response holds a rates element

// 802.11 status and reason codes of DLS.
constexpr USHORT HQOS_STATUS_REFUSED = 37, HQOS_STATUS_INVALID_PARAMETERS = 38, HQOS_STATUS_DLS_NOT_ALLOWED = 48,
                 HQOS_STATUS_NOT_PRESENT = 49, HQOS_STATUS_NOT_QOS = 50;
constexpr USHORT HQOS_REASON_DLS_BASE = 36, HQOS_REASON_TIMEOUT = 39, HQOS_REASON_PEER_UNREACHABLE = 45;

// The requester of the direct links' power-save vote.
constexpr ULONG HQOS_DLS_POWER_REQUESTER = 5;
// The SLS defaults.
constexpr ULONG HQOS_SLS_PROBE_REPORTS = 10;
constexpr ULONG HQOS_SLS_AP_BYTES_MIN = 8000;
constexpr ULONG HQOS_SNIFFER_CLIENT_SLS = 1;
