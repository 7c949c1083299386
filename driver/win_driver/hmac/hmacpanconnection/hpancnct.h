// "PAN Connection manager": the soft access point's own network on the PAN
// port. One state machine (the BSS machine) of six states with 47 handler
// slots each; handlers run under the service's state lock and record their
// set-information requests and indications in a post-call action record that
// the dispatcher carries out once the lock is released. It configures and
// activates the lower MAC's PAN connection, fills the access point's beacons
// and probe responses, divides the beacon interval between the two contexts,
// and watches the protection environment of neighbouring networks.
#pragma once

#include <cstddef>

#include "common/fp/flowprocessor.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/samplestatistics.h"
#include "common/utilities/utilframe.h"
#include "wvx/ndis.h"

struct MGMT_FRAME_FILL_CONTEXT;

constexpr char HPAN_CNCT_SERVICE_NAME[] = "PAN Connection manager";
constexpr ULONG HPAN_CNCT_SERVICE_ID = 23;
constexpr ULONG HPAN_CNCT_CONTEXT_TAG = PoolTag("_P09");
constexpr ULONG HPAN_CNCT_BEACON_IES_TAG = PoolTag("_P0A");
constexpr ULONG HPAN_CNCT_PROBE_IES_TAG = PoolTag("_P0C");
constexpr ULONG HPAN_CNCT_PORT = 1;  // the PAN port's NDIS port number

enum HPAN_CNCT_STATE : ULONG {
    HPAN_CNCT_STATE_IDLE = 0,
    HPAN_CNCT_STATE_CONFIG = 1,
    HPAN_CNCT_STATE_ACTIVATION = 2,
    HPAN_CNCT_STATE_ACTIVATED = 3,
    HPAN_CNCT_STATE_DEACTIVATION = 4,
    HPAN_CNCT_STATE_ERROR = 5,
};
constexpr ULONG HPAN_CNCT_NUM_STATES = 6;
// The view's names of the states, in state order.
extern const char* const HPAN_CNCT_STATE_NAMES[HPAN_CNCT_NUM_STATES];

// The handler slots of a state table.
enum HPAN_CNCT_SLOT : ULONG {
    HPAN_SLOT_ATTEMPT_TO_CONNECT = 0,
    HPAN_SLOT_TERMINATE_CONNECTION = 1,
    HPAN_SLOT_BEACON_FILL_COMPLETE = 2,
    HPAN_SLOT_BSS_CLEAR_MEDIUM = 3,
    HPAN_SLOT_MEDIUM_CLEARED = 4,
    HPAN_SLOT_BSS_CONNECTION_TERMINATED = 5,
    HPAN_SLOT_RX_BEACON = 6,
    HPAN_SLOT_IBSS_MEDIUM_CLEAR = 7,
    HPAN_SLOT_IBSS_MEDIUM_BUSY = 8,
    HPAN_SLOT_QOS_ACTIVE = 9,
    HPAN_SLOT_CONFIG_DONE = 10,
    HPAN_SLOT_ACTIVATION_STATUS = 11,
    HPAN_SLOT_DEACTIVATION_DONE = 12,
    HPAN_SLOT_BEACON_TX_STATUS = 13,
    HPAN_SLOT_CLIENT_ADDED = 14,
    HPAN_SLOT_CLIENT_DELETED = 15,
    HPAN_SLOT_TX_INDICATION = 16,
    HPAN_SLOT_RESET_COMPLETE = 19,
    HPAN_SLOT_CHECK_FOR_HANG = 20,
    HPAN_SLOT_SUSPEND = 21,
    HPAN_SLOT_RADIO_OFF = 22,
    HPAN_SLOT_HALT = 23,
    HPAN_SLOT_AUTH_REQ = 24,
    HPAN_SLOT_ASSOC_REQ = 25,
    HPAN_SLOT_REASSOC_REQ = 26,
    HPAN_SLOT_ASSOC_RESP_FILL = 27,
    HPAN_SLOT_DEAUTH_REQ = 28,
    HPAN_SLOT_DISASSOC_REQ = 29,
    HPAN_SLOT_CLIENT_DAEMON = 30,
    HPAN_SLOT_TX_MGMT_COMPLETE = 31,
    HPAN_SLOT_TX_DATA_COMPLETE = 32,
    HPAN_SLOT_PROBE_REQUEST = 33,
    HPAN_SLOT_PM_STATUS_CHANGED = 34,
    HPAN_SLOT_RX_FRAME = 35,
    HPAN_SLOT_CLIENT_AUTHENTICATED = 36,
    HPAN_SLOT_CLIENT_AUTHENTICATED_2 = 37,
    HPAN_SLOT_QUERY_DEVICE_LIST = 38,
    HPAN_SLOT_DEAUTH_DEVICE = 39,
    HPAN_SLOT_ADD_TO_EXCLUDE_LIST = 40,
    HPAN_SLOT_REMOVE_FROM_EXCLUDE_LIST = 41,
    HPAN_SLOT_CLEAR_EXCLUDE_LIST = 42,
    HPAN_SLOT_QUERY_EXCLUDE_LIST = 43,
    HPAN_SLOT_MODIFY_BEACON_PROBE_IES = 44,
    HPAN_SLOT_FAILURE = 45,
};
constexpr ULONG HPAN_CNCT_NUM_SLOTS = 47;

// The events this service answers with or posts for itself (the rest are in
// hmacevents.h).
enum HPAN_CNCT_EVENT : ULONG {
    HMAC_EV_PAN_CLIENT_AUTHENTICATED = 259,
    HMAC_EV_PAN_CLIENT_AUTHENTICATED_2 = 260,
    HMAC_EV_CREATE_CP_BEACON = 261,
    HMAC_EV_PLOV_PAN_CNCT_VIEW = 338,
    HMAC_EV_PAN_ATTEMPT_TO_CONNECT = 504,
    HMAC_EV_PAN_TERMINATE_CONNECTION = 505,
    HMAC_EV_PAN_ACTIVATION_DONE = 506,
    HMAC_EV_PAN_ACTIVATION_FAILED = 507,
    HMAC_EV_PAN_DEACTIVATION_DONE = 508,
    HMAC_EV_PAN_ACTIVATED = 517,
    HMAC_EV_PAN_RADIO_OFF = 544,
    HMAC_EV_PRIVATE_ADD_CP_NETWORK = 547,
};
constexpr ULONG HPAN_CNCT_DAEMON_PERIOD_MS = 1000;

// The station side's reason (184) that lets the soft access point reconfigure.
constexpr ULONG HPAN_CNCT_TERMINATION_REASON = 14;
// Clear-medium kinds (185) after which the station connection is active.
constexpr bool hPanCnctKindActivatesStation(ULONG kind) { return kind <= 2 || kind == 5; }
// Medium bits: the station side and the IBSS side.
constexpr ULONG HPAN_MEDIUM_STATION = 0x1;
constexpr ULONG HPAN_MEDIUM_IBSS = 0x2;
constexpr ULONG HPAN_MEDIUM_BOTH = HPAN_MEDIUM_STATION | HPAN_MEDIUM_IBSS;

// ---- Records to and from the lower MAC ------------------------------------------------------
constexpr ULONG HPAN_BAND_24 = 0;
constexpr ULONG HPAN_BAND_52 = 1;
enum HPAN_MODULATION : ULONG { HPAN_MODULATION_CCK = 0, HPAN_MODULATION_OFDM = 1, HPAN_MODULATION_MIXED = 2 };
constexpr ULONG HPAN_OWNER_STATION = 0;
constexpr ULONG HPAN_OWNER_PAN = 1;
constexpr ULONG HPAN_MAX_BW_SLOTS = 10;

struct HPAN_BW_SLOT {
    ULONG owner;     // HPAN_OWNER_*
    ULONG duration;  // time units
};
static_assert(sizeof(HPAN_BW_SLOT) == 8);

#pragma pack(push, 1)
struct PAN_CONFIGURATION {
    UCHAR bssid[6];
    UCHAR reserved0[2];
    ULONG band;
    USHORT channel;
    USHORT channelHigh;  // 0
    ULONG shortPreamble;
    ULONG shortSlot;
    ULONG protection;
    UCHAR reserved1[4];
    ULONGLONG timeStamp;
    USHORT beaconInterval;
    USHORT dtimPeriod;
    ULONG numberOfSlots;
    HPAN_BW_SLOT slots[HPAN_MAX_BW_SLOTS];
    ULONG modulationType;
    UCHAR rateWord[4];  // OFDM basic, CCK basic, OFDM other, CCK other
    ULONG htRateWord;
    UCHAR reserved2[4];
};
#pragma pack(pop)
static_assert(sizeof(PAN_CONFIGURATION) == 144);
static_assert(offsetof(PAN_CONFIGURATION, band) == 8 && offsetof(PAN_CONFIGURATION, channel) == 12);
static_assert(offsetof(PAN_CONFIGURATION, shortPreamble) == 16 && offsetof(PAN_CONFIGURATION, protection) == 24);
static_assert(offsetof(PAN_CONFIGURATION, timeStamp) == 32 && offsetof(PAN_CONFIGURATION, beaconInterval) == 40);
static_assert(offsetof(PAN_CONFIGURATION, dtimPeriod) == 42 && offsetof(PAN_CONFIGURATION, numberOfSlots) == 44);
static_assert(offsetof(PAN_CONFIGURATION, slots) == 48 && offsetof(PAN_CONFIGURATION, modulationType) == 128);
static_assert(offsetof(PAN_CONFIGURATION, rateWord) == 132 && offsetof(PAN_CONFIGURATION, htRateWord) == 136);

// The beacon template's head; the frame follows it, then 2 reserved bytes.
#pragma pack(push, 1)
struct PAN_BEACON_TEMPLATE {
    USHORT timOffset;  // from the start of the frame, header included
    USHORT timLength;  // the TIM element's length byte
    UCHAR reserved[4];
    USHORT frameLength;
    UCHAR frame[1];
};
#pragma pack(pop)
constexpr ULONG PAN_BEACON_TEMPLATE_HEAD = 10;
constexpr ULONG PAN_BEACON_TEMPLATE_TAIL = 2;
static_assert(offsetof(PAN_BEACON_TEMPLATE, frameLength) == 8 && offsetof(PAN_BEACON_TEMPLATE, frame) == 10);
// The activation request: the configuration, then the template, then 4 zero bytes.
constexpr ULONG PAN_ACTIVATION_OVERHEAD = sizeof(PAN_CONFIGURATION) + PAN_BEACON_TEMPLATE_HEAD + PAN_BEACON_TEMPLATE_TAIL + 4;
static_assert(PAN_ACTIVATION_OVERHEAD == 160);

#pragma pack(push, 1)
struct PAN_MODIFY_CLIENT {
    UCHAR mac[6];
    UCHAR reserved[2];
    ULONG rateWord;  // {0, 0, OFDM rates, CCK rates}
    ULONG htRateWord;
};
#pragma pack(pop)
static_assert(sizeof(PAN_MODIFY_CLIENT) == 16 && offsetof(PAN_MODIFY_CLIENT, rateWord) == 8);

// Lower-MAC PAN statuses as the upper MAC receives them.
constexpr ULONG HPAN_STATUS_CONFIG_DONE = 0x20030015;
constexpr ULONG HPAN_STATUS_DEACTIVATION_DONE = 0x20030016;
constexpr ULONG HPAN_STATUS_CLIENT_ADDED = 0x20030018;
constexpr ULONG HPAN_STATUS_CLIENT_DELETED = 0x20030019;
constexpr ULONG HPAN_STATUS_ACTIVATION = 0x2003001B;
// Payload of the client-added status.
#pragma pack(push, 1)
struct HPAN_CLIENT_ADDED_STATUS {
    ULONG result;
    UCHAR mac[6];
    UCHAR stationId;
};
#pragma pack(pop)
static_assert(sizeof(HPAN_CLIENT_ADDED_STATUS) == 11);

// Payload of the terminate-connection event (505).
struct HPAN_TERMINATE_REQUEST {
    ULONG temporal;
    ULONG radioBusy;
};
// Payload of the station side's clear-medium request (185).
struct HPAN_BSS_CLEAR_MEDIUM {
    ULONG kind;
    ULONG band;
    ULONG channel;
};
// OID_ZWLAN_PAN_DE_ACTIVATION's values.
constexpr ULONG HPAN_DEACTIVATE_TEMPORAL = 0;
constexpr ULONG HPAN_DEACTIVATE_END = 1;

// ---- Post-call actions -----------------------------------------------------------------------
constexpr ULONG HPAN_CNCT_MAX_ACTIONS = 13;
struct HPAN_SET_INFO_ROW {
    ULONG code;
    PVOID data;
    ULONG length;
};
struct HPAN_EVENT_ROW {
    ULONG eventId;
    ULONG flags;
    PVOID data;
    ULONG length;
};
struct HPAN_INDICATION_ROW {
    ULONG status;
    PVOID data;
    ULONG length;
};
struct HPAN_CNCT_POST_CALL_ACTIONS {
    ULONG setCount;
    HPAN_SET_INFO_ROW set[HPAN_CNCT_MAX_ACTIONS];
    ULONG eventCount;
    HPAN_EVENT_ROW events[HPAN_CNCT_MAX_ACTIONS];
    ULONG indicationCount;
    HPAN_INDICATION_ROW indications[HPAN_CNCT_MAX_ACTIONS];
};

struct HPAN_CNCT_CONTEXT;
using HPAN_CNCT_STATE_HANDLER = NTSTATUS (*)(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, PVOID data,
                                             HPAN_CNCT_POST_CALL_ACTIONS* actions);
struct HPAN_CNCT_STATE_TABLE {
    HPAN_CNCT_STATE_HANDLER slots[HPAN_CNCT_NUM_SLOTS];
};

// ---- Bandwidth measurement -------------------------------------------------------------------
constexpr ULONG HPAN_NUM_AC = 4;  // BE, BK, VI, VO
constexpr ULONG HPAN_AC_BE = 0, HPAN_AC_BK = 1, HPAN_AC_VI = 2, HPAN_AC_VO = 3;
constexpr ULONG HPAN_NUM_CONTEXTS = 2;
struct HPAN_BWA_COUNTERS {
    ULONG received[HPAN_NUM_AC];
    ULONG transmitted[HPAN_NUM_AC];
    ULONG weight;  // of the last sample period
};
struct HPAN_BWA {
    ULONG aifsn[HPAN_NUM_AC];
    ULONG cwMin[HPAN_NUM_AC];
    ULONG factor[HPAN_NUM_AC];
    HPAN_BWA_COUNTERS counters[HPAN_NUM_CONTEXTS];
    SAMPLE_STATISTICS weights[HPAN_NUM_CONTEXTS];
    ULONG sampleTimeMs;
    ULONGLONG lastSampleMs;
};

// ---- Protection environment --------------------------------------------------------------------
enum HPAN_ENV_CHANNEL : ULONG { HPAN_ENV_BELOW = 0, HPAN_ENV_CURRENT = 1, HPAN_ENV_ABOVE = 2 };
constexpr ULONG HPAN_ENV_RECORDS = 3;
constexpr LONG HPAN_ENV_RSSI_OFFSET = 110;
struct HPAN_ENV_RECORD {
    ULONG bOnlyAverage;  // (dBm + 110) * 256
    ULONG gProtectionAverage;
    ULONG bOnlyBeacons;
    ULONG gProtectionBeacons;
    ULONG totalCount;
    LONG lastRssi;  // dBm
    ULONGLONG lastBeaconTime;  // system time, 100 ns; 0: none yet
    ULONG samples;
    LONG threshold;  // dBm
};
struct HPAN_ENV {
    HPAN_ENV_RECORD records[HPAN_ENV_RECORDS];
    ULONG numOfSamples;
    ULONG sampleTimeoutS;
};

// A saved element blob (beacon or probe response).
struct HPAN_IE_BLOB {
    ULONG length;
    UCHAR* data;
};

// ---- The service object -----------------------------------------------------------------------
struct HPAN_CNCT_CONTEXT {
    SERVICE_HEADER header;
    MIB* mib;
    MIB_BSS_TBL* bssTbl;
    MIB_STA_TBL* staTbl;
    MIB_ORD_TBL* ordTbl;
    MIB_ORD_VAR_LEN_TBL* ordVarLenTbl;
    MIB_REG_TBL* regTbl;
    // The network.
    UCHAR bssid[6];
    ULONG band;
    ULONG modulationType;
    USHORT channel;
    ULONGLONG timeStamp;
    ULONG beaconInterval;  // time units
    USHORT dtimPeriod;
    // Bandwidth slots.
    ULONG numberOfSlots;
    HPAN_BW_SLOT slots[HPAN_MAX_BW_SLOTS];
    // Capabilities: the network's and the registry's, then the clients'.
    ULONG baseShortPreamble;
    ULONG baseShortSlot;
    ULONG baseGProtection;
    ULONG shortPreamble;
    ULONG shortSlot;
    ULONG protection;
    UCHAR rateWord[4];
    ULONG htRateWord;
    ULONG ssidLength;
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
    ULONG maxLinkSpeed;  // 100 bit/s
    // Beacon bookkeeping.
    ULONGLONG previousBeaconTsf;
    ULONGLONG tsfSeen;
    SAMPLE_STATISTICS beaconInterval_us;
    ULONG state;
    ULONG previousState;
    HPAN_CNCT_STATE_TABLE tables[HPAN_CNCT_NUM_STATES];
    NDIS_SPIN_LOCK stateLock;
    KIRQL savedIrql;
    ULONG configCompletePending;
    ULONG stationConnectionActive;
    ULONG bandwidthChanged;
    ULONG mediumClear;
    ULONG mediumAnswer;
    ULONG activeEventsRegistered;
    HPAN_BWA bwa;
    HPAN_ENV env;
    HPAN_IE_BLOB beaconIes;
    HPAN_IE_BLOB probeIes;
    // The clients' part (the client machine, its limits, the deauthentication
    // history) is the client machine's: hpancnctclientrec.h.
    PVOID clients;
};

constexpr ULONG HPAN_CNCT_BEACON_SAMPLES = 20;
constexpr ULONG HPAN_CNCT_SPEED_OFDM = 540000;
constexpr ULONG HPAN_CNCT_SPEED_CCK = 110000;

// ---- Service group ----------------------------------------------------------------------------
NTSTATUS hPanCnctAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hPanCnctInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
void hPanCnctInitStateMachine(HPAN_CNCT_CONTEXT* service);
void hPanCnctRemoveService(SERVICE_HEADER* service);
BOOLEAN hPanCnctIsPanEnabled(HPAN_CNCT_CONTEXT* service);

// ---- State operations ---------------------------------------------------------------------------
NTSTATUS hPanCnctGetStateContext(HPAN_CNCT_CONTEXT* service, ULONG state, HPAN_CNCT_STATE_TABLE** table);
void hPanCnctSetState(HPAN_CNCT_CONTEXT* service, ULONG state);
void hPanCnctSetStateUnlocked(HPAN_CNCT_CONTEXT* service, ULONG state);
NTSTATUS hPanCnctDefaultStateHandler(HPAN_CNCT_CONTEXT*, CURRENT_FLOW*, PVOID, HPAN_CNCT_POST_CALL_ACTIONS*);

// ---- Post-call actions --------------------------------------------------------------------------
NTSTATUS hPanCnctSetInformationnData(ULONG code, PVOID data, ULONG length, HPAN_CNCT_POST_CALL_ACTIONS* actions);
NTSTATUS hPanCnctSetIndicationData(ULONG status, PVOID data, ULONG length, HPAN_CNCT_POST_CALL_ACTIONS* actions);
NTSTATUS hPanCnctRunPostCallActions(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow,
                                    HPAN_CNCT_POST_CALL_ACTIONS* actions);

// ---- Dispatchers ----------------------------------------------------------------------------------
NTSTATUS hPanCnctHandleStandardEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS hPanCnctHandleMmacIndicationEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS hPanCnctEvMgmtFrmReqReceived(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// A neighbour's beacon (270) while the network is active.
NTSTATUS hPanCnctEvBeaconReceived(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

// ---- Records (the requests to the lower MAC) --------------------------------------------------------
NTSTATUS hPanCnctBuildConfigOid(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, ULONG* length,
                                PAN_CONFIGURATION** record);
NTSTATUS hPanCnctSendConfigOid(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, HPAN_CNCT_POST_CALL_ACTIONS* actions);
NTSTATUS hPanCnctBuildBeaconOid(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* frame,
                                ULONG* length, UCHAR** record);
NTSTATUS hPanCnctBuildActivationOid(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* frame,
                                    ULONG* length, UCHAR** record);
NTSTATUS prvhPanCnctSendClientOid(HPAN_CNCT_CONTEXT* service, const UCHAR* clientMac, ULONG code, CURRENT_FLOW* flow,
                                  HPAN_CNCT_POST_CALL_ACTIONS* actions);
NTSTATUS prvhPanCnctSendModifyClientOid(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, const PAN_MODIFY_CLIENT* client,
                                        HPAN_CNCT_POST_CALL_ACTIONS* actions);
NTSTATUS prvhPanCnctGenerateMgmtFrameEx(UCHAR frameControl, const UCHAR* destination, const UCHAR* body,
                                        ULONG bodyLength, ULONG txOption, CURRENT_FLOW* flow,
                                        HPAN_CNCT_POST_CALL_ACTIONS* actions);
NTSTATUS prvhPanCnctRequestBeacon(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow);
// The TIM element of a built beacon: its offset in the frame and its length
// byte; STATUS_UNSUCCESSFUL unless the frame holds exactly one.
NTSTATUS prvhPanCnctFindTim(const UCHAR* frame, ULONG length, USHORT* offset, USHORT* timLength);

// ---- Beacon and probe-response content -------------------------------------------------------------
NTSTATUS hPanCnctEvBeaconProbeFill(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS hPanCnctEvMgmtAddressFill(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS hPanCnctEvAuthRespFill(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// The reason code of the client machine's deauthentication frames.
NTSTATUS hPanCnctEvDeauthFill(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS hPanCnctEvPrivateAddCpNetwork(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS hPanCnctEvCreateCpBeacon(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
USHORT prvhPanCnctSetCapability(const HPAN_CNCT_CONTEXT* service);
NTSTATUS hPanCnctFillWmmIe(HPAN_CNCT_CONTEXT* service, UCHAR* element);
constexpr ULONG HPAN_WMM_IE_LENGTH = 26;
void prvhPanCnctFillPanCapabilityIe(UCHAR* element);
constexpr ULONG HPAN_CAPABILITY_IE_LENGTH = 13;
NTSTATUS hPanCnctAddPanCapabilityIe(CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* frame);
// Whether an element table carries the maker's capability element with the
// PAN-capable bit (the element at least 11 bytes long).
BOOLEAN hPanCnctIsPanCapable(IE_DESC* table);
void prvhPanCnctUpdateModulationType(HPAN_CNCT_CONTEXT* service);
void prvhPanCnctInitSupportedRates(HPAN_CNCT_CONTEXT* service);
NTSTATUS prvhPanCnctUpdateClientCapabilities(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow,
                                             HPAN_CNCT_POST_CALL_ACTIONS* actions);
NTSTATUS hPanCnctSetBeaconProbeIeData(HPAN_CNCT_CONTEXT* service, ULONG beaconLength, ULONG probeLength,
                                      ULONG probeOffset, const UCHAR* data);
NTSTATUS hPanCnctIfOnOidModifyBeaconProbeIEs(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, PVOID data,
                                             HPAN_CNCT_POST_CALL_ACTIONS* actions);
NTSTATUS hPanCnctProbeRequestReceived(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, PVOID data,
                                      HPAN_CNCT_POST_CALL_ACTIONS* actions);
NTSTATUS hPanCnctActivatedOnStaPmStatusChanged(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, PVOID data,
                                               HPAN_CNCT_POST_CALL_ACTIONS* actions);
NTSTATUS hPanCnctActivatedOnTxBeaconStatus(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, PVOID data,
                                           HPAN_CNCT_POST_CALL_ACTIONS* actions);
void prvhPanCnctResetBeaconStatistics(HPAN_CNCT_CONTEXT* service);
void prvhPanCnctFreeBlobs(HPAN_CNCT_CONTEXT* service);
// The modify-beacon-probe-IEs buffer: lengths and offset at 40, 44 and 48,
// the data from 52.
constexpr ULONG HPAN_MODIFY_IES_BEACON_LENGTH_AT = 40;
constexpr ULONG HPAN_MODIFY_IES_PROBE_OFFSET_AT = 44;
constexpr ULONG HPAN_MODIFY_IES_PROBE_LENGTH_AT = 48;
constexpr ULONG HPAN_MODIFY_IES_DATA_AT = 52;
// The CP network record as the add-CP-network event (547) carries it, after
// its u32 status: the name, the extra-elements flag and blocks A and B
// {u32 offset, u32 length} into the element data from byte 320.
constexpr ULONG HPAN_CP_ELEMENT_DATA = 1024;  // the most blocks A and B hold together
#pragma pack(push, 1)
struct HPAN_CP_NETWORK_RECORD {
    ULONG ssidLength;
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
    UCHAR reserved0[264];
    UCHAR extraElements;
    UCHAR reserved1[3];
    ULONG blockAOffset;
    ULONG blockALength;
    ULONG blockBOffset;
    ULONG blockBLength;
    UCHAR elementData[4];
};
struct HPAN_CP_NETWORK_EVENT {
    ULONG status;
    HPAN_CP_NETWORK_RECORD record;
};
#pragma pack(pop)
static_assert(offsetof(HPAN_CP_NETWORK_RECORD, extraElements) == 300);
static_assert(offsetof(HPAN_CP_NETWORK_RECORD, blockAOffset) == 304 && offsetof(HPAN_CP_NETWORK_RECORD, blockBLength) == 316);
static_assert(offsetof(HPAN_CP_NETWORK_RECORD, elementData) == 320 && sizeof(HPAN_CP_NETWORK_RECORD) == 324);
constexpr ULONG HPAN_CP_DATA_AT = offsetof(HPAN_CP_NETWORK_EVENT, record) + offsetof(HPAN_CP_NETWORK_RECORD, elementData);

// ---- Bandwidth allocation ------------------------------------------------------------------------
void hPanCnctUpdateStaticBandwidthAllocation(HPAN_CNCT_CONTEXT* service);
void hPanCnctBwaInit(HPAN_CNCT_CONTEXT* service);
NTSTATUS hPanCnctBwaOnEvQosParamsUpdated(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, PVOID data,
                                         HPAN_CNCT_POST_CALL_ACTIONS* actions);
void hPanCnctBwaProcessRxFrame(HPAN_CNCT_CONTEXT* service, ULONG context, const UCHAR* header, ULONG length);
void hPanCnctBwaHandleTxComplete(HPAN_CNCT_CONTEXT* service, ULONG panPort, ULONG tid);
void hPanCnctBwaReset(HPAN_CNCT_CONTEXT* service);
void hPanCnctBwaDestruct(HPAN_CNCT_CONTEXT* service);
void prvhPanCnctBwaCalcFactors(HPAN_BWA* bwa);
ULONG hPanCnctBwaAcOfTid(ULONG tid);

// ---- Protection environment ------------------------------------------------------------------------
void hPanCnctEnvInit(HPAN_CNCT_CONTEXT* service);
NTSTATUS hPanCnctActivatedOnBeaconReceived(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, PVOID data,
                                           HPAN_CNCT_POST_CALL_ACTIONS* actions);
// One neighbour's beacon: its band, channel, signal (dBm), whether it is
// B-only and whether it asks for protection.
void hPanCnctEnvProcess(HPAN_CNCT_CONTEXT* service, ULONG band, ULONG channel, LONG rssi, bool bOnly,
                        bool gProtection);
NTSTATUS hPanCnctProcessFrameEnvironmentInfo(HPAN_CNCT_CONTEXT* service, PVOID bssEntry);
void prvhPanCnctEnvAge(HPAN_CNCT_CONTEXT* service);
