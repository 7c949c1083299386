// The lower MAC's PAN connection service ("PAN Connection manager"): the
// device's second MAC context (the soft access point of the PAN port): its
// RXON image, beacon timing, time-sharing parameters, beacon template and
// client stations. The upper MAC drives it with internal OIDs; it answers
// with lower-MAC statuses.
#pragma once

#include <cstddef>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "tesk/mhiff.h"
#include "tesk/tfdqueue.h"
#include "wvx/ndis.h"

constexpr char MPAN_CNCT_NAME[] = "PAN Connection manager";
constexpr ULONG MPAN_CNCT_POOL_TAG = PoolTag("_p02");
constexpr ULONG MPAN_CNCT_TEMPLATE_TAG = PoolTag("_p03");
constexpr ULONG MPAN_CNCT_RECORD_TAG = PoolTag("_p01");
constexpr ULONG MPAN_CNCT_READD_TAG = PoolTag("_G03");
constexpr ULONG MPAN_CNCT_REMOVE_TAG = PoolTag("_G05");
constexpr ULONG MPAN_CNCT_QUERY_TAG = PoolTag("_G06");

enum MPAN_CNCT_STATE : ULONG {
    MPAN_CNCT_STATE_SETUP = 0,
    MPAN_CNCT_STATE_IDLE = 1,
    MPAN_CNCT_STATE_INITIAL_ACTIVATION = 2,
    MPAN_CNCT_STATE_ACTIVATED = 3,
    MPAN_CNCT_STATE_REACTIVATION = 4,
    MPAN_CNCT_STATE_UNUSED = 5,
    MPAN_CNCT_STATE_DEACTIVATION = 6,
    MPAN_CNCT_STATE_RF_KILL = 7,
    MPAN_CNCT_STATES = 8,
};

enum MPAN_CNCT_SLOT : ULONG {
    MPAN_SLOT_PAN_RX_ON_ORD_UPDATED = 0,
    MPAN_SLOT_ADD_ALL_STATIONS = 1,
    MPAN_SLOT_PAN_CONFIGURATION = 2,
    MPAN_SLOT_PAN_BEACON_TEMPLATE = 3,
    MPAN_SLOT_PAN_DE_ACTIVATION = 4,
    MPAN_SLOT_PAN_ACTIVATION = 5,
    MPAN_SLOT_ADD_CLIENT = 6,
    MPAN_SLOT_DEL_CLIENT = 7,
    MPAN_SLOT_LQ_COMMAND_SENT = 8,
    MPAN_SLOT_MODIFY_CLIENT = 9,
    MPAN_SLOT_CB_RX_ON = 10,
    MPAN_SLOT_CB_PAN_PARAMS = 11,
    MPAN_SLOT_CB_ADD_STA = 12,
    MPAN_SLOT_SETUP = 13,
    MPAN_SLOT_RESET_INIT = 14,
    MPAN_SLOT_RESET_COMPLETE = 15,
    MPAN_SLOT_SUSPEND = 16,
    MPAN_SLOT_RADIO_OFF = 17,
    MPAN_SLOT_RADIO_ON = 18,
    MPAN_SLOT_FAILURE = 19,
    MPAN_SLOTS = 20,
};

// Device command kinds of the call record.
enum MPAN_UCODE_CMD : ULONG {
    MPAN_UCODE_CMD_RXON = 0,
    MPAN_UCODE_CMD_RXON_TIMING = 1,
    MPAN_UCODE_CMD_TX_BEACON = 2,
    MPAN_UCODE_CMD_PAN_PARAMS = 3,
    MPAN_UCODE_CMD_INIT = 4,
    MPAN_UCODE_CMD_CONFIG = 5,
    MPAN_UCODE_CMD_ADD_STA = 6,
    MPAN_UCODE_CMD_DEL_STA = 7,
    MPAN_UCODE_CMD_MODIFY_STA = 8,
};

// Statuses to the upper MAC.
constexpr ULONG MMAC_STATUS_PAN_CONFIG_DONE = 0x20030015;
constexpr ULONG MMAC_STATUS_PAN_DEACTIVATION_DONE = 0x20030016;
constexpr ULONG MMAC_STATUS_PAN_REACTIVATION_FAILURE = 0x20030017;
constexpr ULONG MMAC_STATUS_PAN_CLIENT_ADDED = 0x20030018;
constexpr ULONG MMAC_STATUS_PAN_CLIENT_DELETED = 0x20030019;
constexpr ULONG MMAC_STATUS_PAN_ACTIVATION_STATUS = 0x2003001B;
constexpr ULONG MPAN_STATUS_FAILED = 0xC0000001;

// Ordinals of the PAN.
constexpr ULONG MIB_ORD_PAN_SECURITY_ENABLED = 1344;
constexpr ULONG MPAN_RATE_WORD_1_INIT = 0x0FFF0000;

// Host commands of the PAN context.
constexpr UCHAR HC_PAN_PARAMS = 0xB2;
constexpr UCHAR HC_PAN_RXON_TIMING = 0xB4;
constexpr ULONG MPAN_CONTEXT_INDEX = 1;

// The PAN RXON image's own values.
constexpr UCHAR MPAN_DEVICE_TYPE_AP = 7;
constexpr USHORT MPAN_RX_CHAIN_INIT = 0x3F1;
constexpr UCHAR MPAN_OFDM_INIT = 0xFF;
constexpr UCHAR MPAN_CCK_INIT = 0x0F;
constexpr ULONG MPAN_FLAG_8000 = 0x8000;
constexpr ULONG MPAN_FLAG_STATION_CARRIED = 0x1000000;  // taken over from an associated station port

// Beacon transmit flags; the rate code's flag; the default codes.
constexpr ULONG MPAN_BEACON_TX_FLAGS = 0x12000;
constexpr ULONG MPAN_BEACON_RATE_FLAG = 0x8000;
constexpr ULONG MPAN_BEACON_LIFE_TIME = 0xFFFFFFFF;
constexpr ULONG MPAN_BEACON_CODE_1M = 10;
constexpr ULONG MPAN_BEACON_CODE_6M = 13;
constexpr ULONG MPAN_FRAME_MAX = 2312;

// The add-station response's status byte; the client's flag in the image.
constexpr UCHAR MPAN_ADD_STA_SUCCESS = 1;
constexpr ULONG MPAN_PAN_CLIENT = 1;

#pragma pack(push, 1)
struct MPAN_RXON_TIMING_CMD {
    ULONGLONG timeStamp;
    USHORT beaconInterval;
    USHORT reserved1;
    ULONG nextBeacon;  // microseconds
    USHORT reserved2;
    UCHAR dtimPeriod;
    UCHAR halfInterval;
};
static_assert(sizeof(MPAN_RXON_TIMING_CMD) == 20);
static_assert(offsetof(MPAN_RXON_TIMING_CMD, nextBeacon) == 12 && offsetof(MPAN_RXON_TIMING_CMD, dtimPeriod) == 18);

struct MPAN_PARAMS_SLOT {
    USHORT duration;
    UCHAR owner;  // 0 station, 1 PAN
    UCHAR reserved;
};
struct MPAN_PARAMS_CMD {
    USHORT mode;  // 8 with two slots or more
    UCHAR reserved;
    UCHAR slotCount;
    MPAN_PARAMS_SLOT slots[HPAN_MAX_BW_SLOTS];
};
static_assert(sizeof(MPAN_PARAMS_CMD) == 44);
static_assert(offsetof(MPAN_PARAMS_CMD, slotCount) == 3 && offsetof(MPAN_PARAMS_CMD, slots) == 4);
constexpr USHORT MPAN_PARAMS_SHARED = 8;

struct MPAN_REMOVE_STA_CMD {
    UCHAR count;
    UCHAR reserved1[3];
    UCHAR mac[6];
    UCHAR reserved2[2];
};
static_assert(sizeof(MPAN_REMOVE_STA_CMD) == 12);

#pragma pack(pop)
// A PAN client's station record: the connection service's part (the
// add-station image, then the two rate words), then the client marker.
struct MPAN_STA_MAIN {
    MCNCT_STA_MAIN station;
    ULONG panClient;  // 1: a client this service added
};
static_assert(offsetof(MPAN_STA_MAIN, station) == 0 && offsetof(MCNCT_STA_MAIN, legacyRates) == 92);
static_assert(sizeof(MPAN_STA_MAIN) <= 2464);
#pragma pack(push, 1)

// The payloads of 0x20030018 and 0x20030019.
struct MPAN_CLIENT_STATUS {
    ULONG status;
    UCHAR mac[6];
    UCHAR index;
};
static_assert(sizeof(MPAN_CLIENT_STATUS) == 11);
// The payload of 159 and 160, as link quality and security read it.
struct MPAN_STATION_EVENT {
    UCHAR mac[6];
    UCHAR reserved[2];
    ULONG keyType;
};
static_assert(sizeof(MPAN_STATION_EVENT) == 12 && offsetof(MPAN_STATION_EVENT, keyType) == 8);
#pragma pack(pop)

// The call record: what a slot asks for, done after the service lock.
constexpr ULONG MPAN_ROW_DATA = 12;
struct MPAN_EVENT_ROW {
    ULONG id;
    ULONG flags;
    UCHAR data[MPAN_ROW_DATA];
    ULONG length;
};
struct MPAN_STATUS_ROW {
    ULONG status;
    UCHAR data[MPAN_ROW_DATA];
    ULONG length;
};
struct MPAN_CMD_ROW {
    ULONG kind;
    UCHAR args[MPAN_ROW_DATA];
};
// The RXON row's arguments: the completion callbacks as choices (a pointer
// pair does not fit the row on 64-bit), then the three bytes.
struct MPAN_RXON_ARGS {
    UCHAR rxonCallback;       // 1: mPanCnctCbRxOnCmd
    UCHAR broadcastCallback;  // 0: none
    UCHAR associatedForm;
    UCHAR deleteStations;
    UCHAR setAssociation;
};
static_assert(sizeof(MPAN_RXON_ARGS) <= MPAN_ROW_DATA);
constexpr ULONG MPAN_MAX_EVENTS = 5, MPAN_MAX_STATUSES = 5, MPAN_MAX_COMMANDS = 15;
struct MPAN_CNCT_POST_CALL_ACTIONS {
    ULONG eventCount;
    MPAN_EVENT_ROW events[MPAN_MAX_EVENTS];
    ULONG statusCount;
    MPAN_STATUS_ROW statuses[MPAN_MAX_STATUSES];
    ULONG commandCount;
    MPAN_CMD_ROW commands[MPAN_MAX_COMMANDS];
};

struct MPAN_CNCT_CONTEXT;
using MPAN_CNCT_SLOT_FN = NTSTATUS (*)(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, ULONG length,
                                       MPAN_CNCT_POST_CALL_ACTIONS* record);
struct MPAN_CNCT_STATE_TABLE {
    MPAN_CNCT_SLOT_FN slots[MPAN_SLOTS];
};

// What the add-station completion hands its slot.
struct MPAN_ADD_STA_DONE {
    const HOST_CMD_HDR* response;
    TFD_CMD_SLOT_WORDS* slot;  // its word A: the station's add-station image
    ULONG responseLength;      // bytes behind the response's header
};

// RXONs with the completion out, oldest first: whether each carried the
// association bit (completions come back in sending order).
constexpr ULONG MPAN_RXON_QUEUE = 16;

struct MPAN_CNCT_CONTEXT {
    SERVICE_HEADER header;
    MIB* mib;
    MIB_STA_TBL* staTbl;
    MIB_ORD_VAR_LEN_TBL* varLenTbl;
    MIB_ORD_TBL* ordTbl;
    MIB_REG_TBL* regTbl;
    ULONG state;
    ULONG previousState;
    MPAN_CNCT_STATE_TABLE tables[MPAN_CNCT_STATES];
    NDIS_SPIN_LOCK lock;
    PAN_CONFIGURATION config;
    PAN_BEACON_TEMPLATE* beaconTemplate;
    ULONG templateSize;
    ULONG panEnabled;
    PVOID nic;
    UCHAR rxonAssociated[MPAN_RXON_QUEUE];
    ULONG rxonFirst;
    ULONG rxonCount;
    BOOLEAN completedAssociated;  // of the RXON whose completion is being dispatched
};

inline MPAN_CNCT_CONTEXT* mpancnctContext(SERVICE_HEADER* s) { return reinterpret_cast<MPAN_CNCT_CONTEXT*>(s); }

NTSTATUS mPanCnctAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
void mPanCnctRemoveService(SERVICE_HEADER* service);
NTSTATUS mPanCnctEvInit(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
void mPanCnctInitPanConfig(MPAN_CNCT_CONTEXT* c);
void mPanCnctSetStateUnlocked(MPAN_CNCT_CONTEXT* c, ULONG state);

// The call record's rows.
void mPanCnctSetEventData(MPAN_CNCT_POST_CALL_ACTIONS* r, ULONG id, ULONG flags, const void* data, ULONG length);
void mPanCnctSetIndicationData(MPAN_CNCT_POST_CALL_ACTIONS* r, ULONG status, const void* data, ULONG length);
void mPanCnctSetUcodeCommandData(MPAN_CNCT_POST_CALL_ACTIONS* r, ULONG kind, const void* args, ULONG length);
void mPanCnctRunPostCallActions(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MPAN_CNCT_POST_CALL_ACTIONS* r);

// Activation and clients.
NTSTATUS mPanCnctTriggerActivation(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MPAN_CNCT_POST_CALL_ACTIONS* r);
NTSTATUS mPanCnctRemovePanMibStations(MPAN_CNCT_CONTEXT* c);

// Firmware commands.
NTSTATUS mPanCnctSendUcodeCommands(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, const MPAN_CMD_ROW* row);
NTSTATUS mPanCnctPrvInitRxOnOrdinals(MPAN_CNCT_CONTEXT* c);
NTSTATUS mPanCnctInitFirstRxOn(MPAN_CNCT_CONTEXT* c, RXON_CMD* image);
NTSTATUS mPanCnctUpdateRxOnCandFromPanConfig(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, BOOLEAN associated);
void mPanCnctUpdateAssociationBit(MPAN_CNCT_CONTEXT* c, BOOLEAN set);
BOOLEAN mPanCnctIsAssociated(MPAN_CNCT_CONTEXT* c);
void prvmPanCnctAssembleRxOnTimingCmd(MPAN_CNCT_CONTEXT* c, MPAN_RXON_TIMING_CMD* out);
void prvmPanCnctAssemblePanParamsCmd(MPAN_CNCT_CONTEXT* c, MPAN_PARAMS_CMD* out);
NTSTATUS prvmPanCnctAssembleTxBeaconCmd(MPAN_CNCT_CONTEXT* c, TX_BEACON_CMD* out, MHIFF_TX_CHECK_ARG* check);
NTSTATUS mPanCnctSendUcodeDelStation(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* mac);
void mPanCnctCbRxOnCmd(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);
void mPanCnctCbPanParamsCmd(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);
void mPanCnctCbAddStaCmd(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);
BOOLEAN prvCompletedAssociated(MPAN_CNCT_CONTEXT* c);
// Dispatch of a completion without a flow (the callbacks' common part).
NTSTATUS mPanCnctDispatch(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG slot, PVOID data, ULONG length);
