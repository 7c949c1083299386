// "PAN policy manager": decides when the soft access point on the PAN port
// (port 1) is on the air. One state machine of eleven states, driven by the
// life-cycle events, the operating system's connect and disconnect requests on
// the PAN port, the radio arbiter's answers and the PAN connection service's
// results; it steps aside for the station port's scans and connections
// (temporal deactivation) and reports every step on the PAN port through
// indication requests (event 501) that run once the state function is done.
#pragma once

#include <cstddef>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mibbsstbl.h"
#include "wvx/dot11.h"
#include "wvx/ndis.h"

constexpr char HPAN_POLICY_SERVICE_NAME[] = "PAN policy manager";
constexpr ULONG HPAN_POLICY_SERVICE_ID = 22;
constexpr ULONG HPAN_POLICY_TAG = PoolTag("_P0B");
constexpr ULONG HPAN_POLICY_SELECT_ITERATOR_TAG = PoolTag("_G08");
constexpr ULONG HPAN_POLICY_UNIQUE_ITERATOR_TAG = PoolTag("_G07");
constexpr ULONG HPAN_POLICY_PORT = 1;
constexpr ULONG HPAN_POLICY_DUMP_SLOT = 21;
constexpr ULONG HPAN_POLICY_DUMP_STATE_AT = 14;

enum HPAN_POLICY_STATE : ULONG {
    HPAN_POLICY_STATE_SETUP = 0,
    HPAN_POLICY_STATE_IDLE = 1,
    HPAN_POLICY_STATE_IDLE_MEDIUM_BUSY = 2,
    HPAN_POLICY_STATE_REQUEST_RF = 3,
    HPAN_POLICY_STATE_ACTIVATION = 4,
    HPAN_POLICY_STATE_ACTIVATED = 5,
    HPAN_POLICY_STATE_TD_DISCONNECT = 6,
    HPAN_POLICY_STATE_TD_WAIT_FOR_REACTIVATE = 7,
    HPAN_POLICY_STATE_TD_ACTIVATION = 8,
    HPAN_POLICY_STATE_DEACTIVATION = 9,
    HPAN_POLICY_STATE_RF_KILL = 10,
};
constexpr ULONG HPAN_POLICY_NUM_STATES = 11;
constexpr ULONG HPAN_POLICY_NO_STATE = 11;
// The view's names in state order, then "UNKNOWN".
extern const char* const HPAN_POLICY_STATE_NAMES[HPAN_POLICY_NUM_STATES + 1];

// Reasons of a temporal deactivation (bit n for reason n).
enum HPAN_POLICY_TD_REASON : ULONG {
    HPAN_POLICY_TD_REASON_PERIODIC_SCAN = 0,
    HPAN_POLICY_TD_REASON_CONNECT = 1,
    HPAN_POLICY_TD_REASON_FORCED_SCAN = 2,
    HPAN_POLICY_TD_REASON_BSS_UPDATED = 3,
};
constexpr ULONG HPAN_POLICY_TD_NUM_REASONS = 4;
constexpr ULONG HPAN_POLICY_TD_REFUSED = 0;
constexpr ULONG HPAN_POLICY_TD_GRANTED = 1;

// The events this service posts or answers that hmacevents.h does not name.
enum HPAN_POLICY_EVENT : ULONG {
    HMAC_EV_PLOV_PAN_POLICY_VIEW = 341,
    HMAC_EV_INDICATE = 501,
    HMAC_EV_SET_INFORMATION = 545,
    HMAC_EV_PRIVATE_ADD_CP_NETWORK_COMPLETE = 548,
};

// Ordinals owned here (HMAC MIB, fixed u32).
constexpr ULONG MIB_ORD_PAN_BAND = 74;
constexpr ULONG MIB_ORD_PAN_CHANNEL = 75;
// DOT11 association statuses of a stop (MIB_ORD_PAN_CONNECTION_STATUS).
constexpr ULONG HPAN_POLICY_STOP_FAILURE = 1;
constexpr ULONG HPAN_POLICY_STOP_RADIO_OFF = 3;
constexpr ULONG HPAN_POLICY_STOP_BY_OS = 7;
constexpr ULONG HPAN_POLICY_STOP_BY_RESET = 9;
// Disassociation reasons of the next indication.
constexpr ULONG HPAN_POLICY_DISASSOC_REQUESTED = 1;
constexpr ULONG HPAN_POLICY_DISASSOC_SUSPEND = 3;
constexpr ULONG HPAN_POLICY_DISASSOC_RADIO_OFF = 4;
// Origin types of a network record.
constexpr ULONG HPAN_POLICY_ORIGIN_DOT11 = 3;
constexpr ULONG HPAN_POLICY_ORIGIN_CP = 4;
// The desired SSID's flags word.
constexpr ULONG HPAN_POLICY_SSID_NONE = 0x20;
constexpr ULONG HPAN_POLICY_SSID_DUMMY = 0x10;

// Radio arbiter requests (OID_ZWLAN_COEX_REQUEST_RF / _RELEASE_RF, kinds 11 and 12).
constexpr ULONG HPAN_POLICY_COEX_REQUEST_RF = 0xFF000F01;
constexpr ULONG HPAN_POLICY_COEX_RELEASE_RF = 0xFF000F02;
constexpr UCHAR HPAN_POLICY_COEX_REQ_PAN = 11;
constexpr UCHAR HPAN_POLICY_COEX_REL_PAN = 12;
// The Dot11-reset coordinator's notice: the policy's share is done.
constexpr ULONG HPAN_POLICY_RESET_SERVICE_BIT = 4;
constexpr ULONG HPAN_POLICY_RESET_STEP = 0;

// Indication codes of the policy's own (no buffer; not passed to the OS).
constexpr ULONG HPAN_POLICY_IND_TEMPORAL_DISCONNECT = 99;
constexpr ULONG HPAN_POLICY_IND_REACTIVATED = 100;
constexpr ULONG HPAN_POLICY_LINK_DISCONNECTED = 2;
constexpr ULONG HPAN_POLICY_LINK_CONNECTED = 1;

// Payloads.
struct HPAN_POLICY_SET_INFO {  // event 545
    ULONG code;
    ULONG length;
    UCHAR data[4];
};
static_assert(sizeof(HPAN_POLICY_SET_INFO) == 12);
struct HPAN_POLICY_INDICATION_REQUEST {  // event 501
    ULONG code;
    ULONG parameter[3];
};
static_assert(sizeof(HPAN_POLICY_INDICATION_REQUEST) == 16);
struct HPAN_POLICY_RESET_NOTICE {  // event 80
    ULONG serviceBit;
    ULONG step;
    ULONG port;
};
struct HPAN_POLICY_SCAN_MEDIUM_REQUEST {  // event 127
    ULONG kind;  // 0 forced, 1 roaming, 2 periodic
    ULONG scanId;
};
constexpr ULONG HPAN_POLICY_SCAN_COMPLETE_MIN = 8;  // event 113: the scan id in the second word
// Clear-medium kinds (event 185).
constexpr ULONG HPAN_POLICY_CLEAR_STA_CONNECT = 0;
constexpr ULONG HPAN_POLICY_CLEAR_IBSS_CONNECT = 1;
constexpr ULONG HPAN_POLICY_CLEAR_STA_REASSOC = 2;
constexpr ULONG HPAN_POLICY_CLEAR_KIND_5 = 5;

// Band and channel (OID_ZELVO_PAN_SET_BAND_CHANNEL): 12 bytes, the third word untouched.
struct HPAN_POLICY_BAND_CHANNEL {
    ULONG band;
    ULONG channel;
    ULONG reserved;
};
static_assert(sizeof(HPAN_POLICY_BAND_CHANNEL) == 12);
constexpr ULONG HPAN_POLICY_INVALID_BAND = 3;

// The channel query to the lower MAC (OID_ZWLAN_SUPPORTED_CHANNELS, kind 6):
// the channel's EEPROM word comes back at byte 16.
#pragma pack(push, 1)
struct HPAN_POLICY_CHANNEL_QUERY {
    ULONG band;
    ULONG kind;
    UCHAR count;
    UCHAR channel;
    UCHAR reserved[2];
    ULONG length;
    ULONG eeprom;
    ULONG reserved2;
};
#pragma pack(pop)
static_assert(sizeof(HPAN_POLICY_CHANNEL_QUERY) == 24);
static_assert(offsetof(HPAN_POLICY_CHANNEL_QUERY, channel) == 9 && offsetof(HPAN_POLICY_CHANNEL_QUERY, length) == 12 &&
              offsetof(HPAN_POLICY_CHANNEL_QUERY, eeprom) == 16);
constexpr ULONG HPAN_POLICY_CHANNEL_KIND_EEPROM = 6;
constexpr ULONG HPAN_POLICY_EEPROM_VALID = 0x01;
constexpr ULONG HPAN_POLICY_EEPROM_ACTIVE = 0x08;
constexpr ULONG HPAN_POLICY_EEPROM_AP = 0x40;

// The CP network record of OID_ZELVO_ADD_CP_NETWORK (the PAN connection
// service's view, hpancnct.h, names the blocks; the pairs are read here).
constexpr ULONG HPAN_CP_RECORD_MIN = 324;
constexpr ULONG HPAN_CP_PAIRS_COUNT_AT = 40;
constexpr ULONG HPAN_CP_PAIRS_AT = 44;
constexpr ULONG HPAN_CP_PAIRS_END = 300;
constexpr ULONG HPAN_CP_MAX_PAIRS = (HPAN_CP_PAIRS_END - HPAN_CP_PAIRS_AT) / 8;  // 32
constexpr ULONG HPAN_CP_BLOCKS_MAX = 1024;
constexpr ULONG HPAN_CP_DEL_LENGTH = sizeof(DOT11_SSID);  // 36

// The adapter attributes record of OID_ZELVO_ZPAN_GET_80211ATTRIBUTES: the
// counts, no references (the lists are not carried).
#pragma pack(push, 1)
struct HPAN_POLICY_80211_ATTRIBUTES {
    NDIS_OBJECT_HEADER header;  // {0xA1, 1, 32}
    ULONG opModeCapability;
    ULONG numOfTxBuffers;
    ULONG numOfRxBuffers;
    UCHAR multiDomainCapabilityImplemented;
    UCHAR reserved[3];
    ULONG numSupportedPhys;
    ULONG supportedPhyAttributes;  // 0: not carried
    ULONG extStaAttributes;        // 0: not carried
};
#pragma pack(pop)
static_assert(sizeof(HPAN_POLICY_80211_ATTRIBUTES) == 32);
static_assert(offsetof(HPAN_POLICY_80211_ATTRIBUTES, numSupportedPhys) == 20);
constexpr UCHAR HPAN_POLICY_ATTRIBUTES_TYPE = 0xA1;
constexpr ULONG HPAN_POLICY_OPMODE_CAPABILITY = 0x80000004;

constexpr ULONG HPAN_POLICY_ASSOC_BUFFER = 9340;

struct HPAN_POLICY_SERVICE;
using HPAN_POLICY_STATE_HANDLER = NTSTATUS (*)(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, FP_EVENT* event);
using HPAN_POLICY_ACTION = NTSTATUS (*)(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
struct HPAN_POLICY_TRANSITION_ACTIONS {
    const HPAN_POLICY_ACTION* actions;
    ULONG count;
};

struct HPAN_POLICY_SERVICE {
    SERVICE_HEADER header;
    MIB* mib;
    HPAN_POLICY_STATE_HANDLER current;
    NDIS_SPIN_LOCK lock;
    ULONG state;
    ULONG stopPending;
    UCHAR excludeUnencrypted;
    DOT11_SSID desiredSsid;
    ULONG desiredSsidFlags;
    ULONG originType;
    ULONG authType;
    ULONG unicastCipher;
    ULONG multicastCipher;
    UCHAR panAddress[6];
    MIB_BSS_KEY selectedKey;
    ULONG disassocReason;
    UCHAR assocCompletion[HPAN_POLICY_ASSOC_BUFFER];
    // Temporal deactivation.
    ULONG tdEnabled;
    ULONG tdReasons;
    ULONG connectPending;
    ULONG scanId;
    DOT11_PHY_STATE_PARAMETERS phyState;
    MIB_BSS_KEY cpNetworkKey;
};

// ---- Service group ------------------------------------------------------------------------------
NTSTATUS hPanPolicyAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
void hPanPolicyRemoveService(SERVICE_HEADER* service);
NTSTATUS prvhPanPolicyDataCollectorCb(PVOID user, PVOID buffer, ULONG room, USHORT* written, ULONG flags);
NTSTATUS hPanPolicyHandleEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS hPanPolicyHandleDot11StateDependentEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS hPanPolicySetStateEx(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, ULONG state, const char* caller);
NTSTATUS hPanPolicySetInformation(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvhPanPolicyPlov(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// The (old, new) transition entries: all empty.
extern const HPAN_POLICY_TRANSITION_ACTIONS HPAN_POLICY_TRANSITIONS[HPAN_POLICY_NUM_STATES][HPAN_POLICY_NUM_STATES];

// ---- Actions ----------------------------------------------------------------------------------------
NTSTATUS hPanPolicyRequestRf(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
NTSTATUS hPanPolicyReleaseRf(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
NTSTATUS hPanPolicyDisconnectRequestEv(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, ULONG radioBusy);
NTSTATUS hPanPolicyNotifyResetRequest(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, ULONG bit, ULONG step);
NTSTATUS hPanPolicyPostTerminateConnection(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, ULONG temporal,
                                           ULONG radioBusy);
NTSTATUS hPanPolicyOnEvActivationSuccess(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
NTSTATUS hPanPolicyOnEvDeactivationComplete(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
NTSTATUS hPanPolicySuspendEv(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
NTSTATUS prvhPanPolicyNICSetUpCompleteEv(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
NTSTATUS prvhPanPolicyConnectRequestEv(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
NTSTATUS prvhPanPolicyPostDiscnctIndicateEv(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
NTSTATUS prvhPanPolicyPostCnctStartIndEv(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
NTSTATUS prvhPanPolicyPostCnctCompleteIndEv(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, ULONG failure);
void prvhPanPolicySetExtStaOpState(HPAN_POLICY_SERVICE* service, ULONG state, ULONG status);
NTSTATUS prvhPanPolicyPostIndication(CURRENT_FLOW* flow, ULONG code, const void* parameters, ULONG length);
ULONG prvhPanPolicyOrdinal(HPAN_POLICY_SERVICE* service, ULONG ordinal);
void prvhPanPolicySetOrdinal(HPAN_POLICY_SERVICE* service, ULONG ordinal, ULONG value);

// ---- Temporal deactivation -----------------------------------------------------------------------
void hPanPolicyResetTemporalDisconnectContext(HPAN_POLICY_SERVICE* service);
void hPanPolicyAddTemporalDisconnectReason(HPAN_POLICY_SERVICE* service, ULONG reason);
void hPanPolicyRemoveTemporalDisconnectReason(HPAN_POLICY_SERVICE* service, ULONG reason);
ULONG hPanPolicyTdReasonsExist(const HPAN_POLICY_SERVICE* service);
NTSTATUS hPanPolicyPostTemporalDisconnectResponses(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, ULONG granted);
void hPanPolicyRemoveTemporalDisconnectScanReasons(HPAN_POLICY_SERVICE* service, FP_EVENT* scanComplete);
ULONG hPanPolicyTdIsClearMediumReasonRelevant(HPAN_POLICY_SERVICE* service, FP_EVENT* clearMedium);
NTSTATUS hPanPolicyTdOnEvConnectionClearMedium(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS hPanPolicyTdOnEvScanRequestForMedium(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS hPanPolicyTdDefaultOnEvScanRequestForMedium(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, ULONG answer,
                                                     FP_EVENT* event);
NTSTATUS hPanPolicyAttemptToTemporalyDisconnect(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
NTSTATUS hPanPolicyAttemptToReactivate(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
NTSTATUS hPanPolicyAttemptToLeaveIdleBusy(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);

// ---- OIDs of the PAN port -------------------------------------------------------------------------
// The request frame around a handler's body: form checks, then the body,
// then the counts for the record size N (a body may change N: a record that
// says its own length).
using HPAN_POLICY_OID_BODY = NTSTATUS (*)(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, OID_REQUEST_BLOCK* r,
                                          ULONG* n);
NTSTATUS hPanPolicyOidFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event, ULONG id, ULONG n,
                            HPAN_POLICY_OID_BODY body);
NTSTATUS hPanPolicyDot11DesiredSsIdEv(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyDot11DesiredBssTypeEv(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyDot11CurrOpModeEv(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyDot11ExcludeUnencryptedEv(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyDot11PrivacyExempListEv(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyDot11EnableAuthAlgoEv(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyDot11EnableUnicastCipherAlgoEv(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyDot11EnableMulticastCipherAlgoEv(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyDot11ScanRequestEv(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyDot11FlushBssListEv(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyEvOidInterfaceType(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPolicyPanGet80211Attr(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);

// ---- Network record ---------------------------------------------------------------------------------
NTSTATUS prvhPanPolicyInitBandChannelDefaults(HPAN_POLICY_SERVICE* service);
ULONG hPanPolicyIsValidPanChannel(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, ULONG band, ULONG channel,
                                  ULONG stationConnected);
NTSTATUS hPanPolicySelectBandAndChannel(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, PVOID stationRecord,
                                        ULONG* band, ULONG* channel, ULONG* valid);
NTSTATUS prvhPanPolicyCreateBssEntry(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow, const DOT11_SSID* ssid);
// 311 (not registered: the service's state functions take it when it is).
NTSTATUS hPanPolicyActiveBssEntryChangedEv(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
NTSTATUS prvhPanPolicyBssEntrySelection(HPAN_POLICY_SERVICE* service);
NTSTATUS prvhPanPolicyBssUpdateEntry(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
void prvhPanPolicySsidInit(DOT11_SSID* ssid, const UCHAR* address);
NTSTATUS prvhPanPolicyCreateSyntheticCpEntry(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
ULONG isValidPanSsid(ULONG length);
ULONG isUniquePanSsid(HPAN_POLICY_SERVICE* service, const DOT11_SSID* ssid);
ULONG prvhPanPolicyVerifyChannel(HPAN_POLICY_SERVICE* service, CURRENT_FLOW* flow);
ULONG prvhPanPolicyIsBssEntryExists(HPAN_POLICY_SERVICE* service, const DOT11_SSID* ssid, MIB_BSS_KEY* key);
// The whole record checked before any service takes it: 0 or STATUS_WLAN_LENGTH_MISMATCH
// with the length the record claims in *needed (0 when it cannot be reckoned).
NTSTATUS prvhPanPolicyCpNetworkLength(const UCHAR* record, ULONG length, ULONG* needed);
NTSTATUS hPanPolicyAddCPNetwork(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyPrivateAddCPNetwork(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyPrivateAddCPNetworkComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyDelCPNetwork(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyEvOidSetBandChannel(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyEvBandModulationChanged(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hPanPolicyEvBeaconFillComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);

// ---- Indications ----------------------------------------------------------------------------------
NTSTATUS hPanPolicyIndicate(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvPanPolicyAssocCompleteInd(HPAN_POLICY_SERVICE* service, ULONG failure);
