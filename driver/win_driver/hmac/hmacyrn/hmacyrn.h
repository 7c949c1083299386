// The upper MAC's management-engine service ("HMAC_YrnService", service 19)
// and its control machine: the handshake with the engine, the address phase,
// who owns the radio, the two watchdogs. Messages reach the engine through
// the lower MAC's message channel (the OID_YRN_* pass-through sets) and come
// back as its statuses (events 439 to 441).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fp/flowprocessor.h"
#include "mmac/mmachap/mmachap.h"
#include "wvx/kernel.h"

struct MIB;
struct MIB_REG_TBL;
struct MIB_BSS_TBL;
struct MIB_ORD_TBL;
struct YRN_CNTRL_CTX;

// ---- messages ------------------------------------------------------------------
// Short-message opcodes (byte 1 of the 2-byte message); those the channel
// uses itself are in mmachap.h.
constexpr UCHAR YRN_SHORT_MSG_UX_ALIVE = 1;
constexpr UCHAR YRN_SHORT_MSG_OWNERSHIP_REQUEST = 13;
constexpr UCHAR YRN_SHORT_MSG_OWNERSHIP_DENIED = 15;
constexpr UCHAR YRN_SHORT_MSG_OWNERSHIP_ASKED = 16;
constexpr UCHAR YRN_SHORT_MSG_OWNERSHIP_RELEASED = 18;
constexpr UCHAR YRN_SHORT_MSG_UX_GOES_DOWN = 20;
constexpr UCHAR YRN_SHORT_MSG_U2H_WD = 22;
constexpr UCHAR YRN_SHORT_MSG_HOST_ALIVE = 23;
constexpr UCHAR YRN_SHORT_MSG_HOST_ALIVE_ACK = 24;
constexpr UCHAR YRN_SHORT_MSG_UX_ALIVE_ACK = 25;
constexpr UCHAR YRN_SHORT_MSG_RF_KILL_STATE = 32;
constexpr UCHAR YRN_SHORT_MSG_IP_REFRESH = 33;
constexpr UCHAR YRN_SHORT_MSG_UX_PARAM = 34;
constexpr UCHAR YRN_SHORT_MSG_HOST_ACTIVE = 35;
constexpr UCHAR YRN_SHORT_MSG_ADAPTER_SETTINGS = 36;

// Long-message types and their lengths.
constexpr ULONG YRN_LONG_MSG_UX_OP_PARAMS = 3;
constexpr ULONG YRN_LONG_MSG_CONNECTION_INFO = 8;
constexpr ULONG YRN_LONG_MSG_CONNECTION_TERMINATED = 12;
constexpr ULONG YRN_LONG_MSG_PACKET = 36;
constexpr ULONG YRN_LONG_MSG_CB_ACTION_DATA = 48;
constexpr ULONG YRN_LONG_MSG_CB_STATUS_QUERY = 49;
constexpr ULONG YRN_LONG_MSG_CB_STATUS_ACTION = 50;
constexpr ULONG YRN_LONG_MSG_CB_STATUS = 51;
constexpr ULONG YRN_LONG_MSG_HOST_ADDRESSES = 52;
constexpr ULONG YRN_LONG_MSG_HOST_BLOCK = 53;
constexpr ULONG YRN_LONG_MSG_UX_OP_PARAMS_64 = 64;
constexpr ULONG YRN_LONG_MSG_UX_OP_PARAMS_65 = 65;
constexpr ULONG YRN_OP_PARAMS_LENGTH = 1056;
constexpr ULONG YRN_OP_PARAMS_64_LENGTH = 1800;
constexpr ULONG YRN_OP_PARAMS_65_LENGTH = 1896;
constexpr ULONG YRN_PACKET_MAX_LENGTH = 2342;
constexpr ULONG YRN_CB_STATUS_ACTION_LENGTH = 12;
constexpr ULONG YRN_HOST_BLOCK_LENGTH = 256;
constexpr ULONG YRN_HOST_ADDRESSES_LENGTH = 12;
// Where the filter configurations sit in the operation parameters.
constexpr ULONG YRN_OP_PARAMS_CB_OFFSET = 12;
constexpr ULONG YRN_OP_PARAMS_OOB_OFFSET = 996;
constexpr ULONG YRN_OP_PARAMS_64_OOB_OFFSET = 1740;

// YRN_RESET_REQUEST bits.
constexpr UCHAR YRN_RESET_SM = 1;
constexpr UCHAR YRN_RESET_HAP = 2;
constexpr UCHAR YRN_RESET_HANDSHAKE = 4;
constexpr UCHAR YRN_RESET_ALL = YRN_RESET_SM | YRN_RESET_HAP | YRN_RESET_HANDSHAKE;

// Delays (ms).
constexpr ULONG YRN_UX_ALIVE_TIMEOUT_MS = 5000;
constexpr ULONG YRN_WD_PERIOD_MS = 180000;
constexpr ULONG YRN_WD_SILENCE_MS = 175000;
constexpr ULONG YRN_RETRY_MS = 500;
constexpr ULONG YRN_SHRD_ADDRESS_AFTER_ACK_MS = 1000;
constexpr ULONG YRN_SHRD_ADDRESS_GUARD_MS = 90000;
constexpr ULONG YRN_RING_FULL_RESET_COUNT = 5;
constexpr ULONG YRN_RING_FULL_RESET_MS = 5000;

// Ownership values of HMAC_EV_CHANGE_OWNERSHIP.
constexpr ULONG YRN_OWNERSHIP_TO_ENGINE = 3;
// Ownership-transition kinds (the value when the host takes the radio).
constexpr ULONG YRN_TRANSITION_RESTART = 0;
constexpr ULONG YRN_TRANSITION_RESUME = 1;
constexpr ULONG YRN_TRANSITION_REGAIN = 2;

// The 3-byte start record (status 0x60030095).
struct YRN_START_RECORD {
    UCHAR linkEnabled;
    UCHAR hostActive;
    UCHAR restart;
};
static_assert(sizeof(YRN_START_RECORD) == 3);

// Long message 8: what the engine is told of the association.
#pragma pack(push, 1)
struct YRN_CONNECTION_INFO {
    ULONG ssidLength;
    UCHAR ssid[32];
    ULONG security[2];
    UCHAR resent;  // 1: sent again because operation parameters came while connected
    UCHAR reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(YRN_CONNECTION_INFO) == 48);
static_assert(offsetof(YRN_CONNECTION_INFO, ssid) == 4 && offsetof(YRN_CONNECTION_INFO, security) == 36 &&
              offsetof(YRN_CONNECTION_INFO, resent) == 44);

// The packet filters' and the out-of-band filters' state (kept by their own
// parts of the service).
struct YRN_CB_FILTERS {
    UCHAR enabled;
    UCHAR generation;  // 0 first, 1 second, 2 second with programmable out-of-band filters
};
struct YRN_OOB_FILTERS {
    ULONG kind;  // 0 fixed, 1 programmable
    UCHAR fixed[60];
    UCHAR programmable[156];
};
constexpr ULONG YRN_OOB_FIXED_LENGTH = 60;
constexpr ULONG YRN_OOB_PROGRAMMABLE_LENGTH = 156;

// The service object (pool tag "_A02").
struct HYRN_SERVICE {
    SERVICE_HEADER header;
    UCHAR started;
    MIB* mib;
    MIB_REG_TBL* regTbl;
    MIB_BSS_TBL* bssTbl;
    MIB_ORD_TBL* ordTbl;
    YRN_CNTRL_CTX* control;
    UCHAR connected;
    UCHAR hostActive;
    YRN_CONNECTION_INFO connectionInfo;
    UCHAR currentAddress[6];
    UCHAR permanentAddress[6];
    UCHAR bssid[6];
    YRN_CB_FILTERS cbFilters;
    YRN_OOB_FILTERS oobFilters;
    UCHAR radioState;  // bit 0: software radio switch, 1 = off
    ULONGLONG lastEngineMessage;  // 100-ns system time
    ULONG transitionKind;
    ULONG ringFullCount;
    ULONGLONG ringFullFirst;  // 100-ns system time
    UCHAR settingsCode;
};
constexpr UCHAR YRN_RADIO_OFF = 1;

// What a failed send hands the control machine.
struct YRN_ACTION_FAILED_INFO {
    FP_EVENT* event;
    ULONG length;
    ULONG delayMs;
};

// The control machine's record for long messages 49 and 50.
struct YRN_CB_STATUS_ACTION_RECORD {
    UCHAR answer;
    const void* request;  // the received HAP_LONG_MSG_REQUEST
};

// ---- the control machine ---------------------------------------------------------
enum YRN_STATE : ULONG {
    YRN_STATE_IDLE = 0,
    YRN_STATE_SENDING_ADDRESS = 1,
    YRN_STATE_WAITING_FOR_OWNERSHIP = 2,
    YRN_STATE_PIPING_ENABLED = 3,
    YRN_STATE_HOST_PASSIVE = 4,
    YRN_STATE_STAND_ALONE = 5,
    YRN_NUM_STATES = 6,
};
constexpr ULONG YRN_NUM_SLOTS = 26;

using YRN_SLOT_HANDLER = NTSTATUS (*)(HYRN_SERVICE* service, CURRENT_FLOW* flow, PVOID data, ULONG* next);

struct YRN_CNTRL_STATE_TABLE {
    ULONG id;
    ULONG step;  // the address-phase step (YRN_STATE_SENDING_ADDRESS)
    YRN_SLOT_HANDLER slots[YRN_NUM_SLOTS];
};

struct YRN_CNTRL_CTX {
    KSPIN_LOCK lock;
    KIRQL irql;
    YRN_CNTRL_STATE_TABLE* current;
    YRN_CNTRL_STATE_TABLE states[YRN_NUM_STATES];
};

// Slots, 0-based (slot n of the table is index n - 1).
enum YRN_SLOT : ULONG {
    YRN_SLOT_UX_ALIVE, YRN_SLOT_HOST_ALIVE_ACK, YRN_SLOT_UX_ALIVE_TIMEOUT, YRN_SLOT_SHARED_DATA_ACK,
    YRN_SLOT_OWNERSHIP_DENIED, YRN_SLOT_OWNERSHIP_RELEASED, YRN_SLOT_OWNERSHIP_ASKED, YRN_SLOT_UX_GOES_DOWN,
    YRN_SLOT_HOST2UX_WD, YRN_SLOT_UX2HOST_WD_TIMEOUT, YRN_SLOT_UX2HOST_WD, YRN_SLOT_ASSOCIATION_SUCCESS,
    YRN_SLOT_CONNECTION_TERMINATION, YRN_SLOT_HANDSHAKE, YRN_SLOT_RX_PACKET, YRN_SLOT_TX_PACKET,
    YRN_SLOT_UX_TX_PACKET, YRN_SLOT_OP_PARAMS, YRN_SLOT_CB_STATUS_ACTION, YRN_SLOT_RF_KILL,
    YRN_SLOT_ADAPTER_SETTINGS, YRN_SLOT_SUSPEND, YRN_SLOT_RESET, YRN_SLOT_ACTION_FAILED, YRN_SLOT_IP_REFRESH,
    YRN_SLOT_SHORT_MSG_ACK,
};
static_assert(YRN_SLOT_SHORT_MSG_ACK + 1 == YRN_NUM_SLOTS);

extern const char* const g_hyrnStateNames[YRN_NUM_STATES];

NTSTATUS hYrnCntrlAlloc(YRN_CNTRL_CTX** out);
NTSTATUS hYrnCntrlInit(YRN_CNTRL_CTX* control);
void hYrnCntrlFree(YRN_CNTRL_CTX* control);
// The control lock around the service's own fields that flows on several
// processors write (time stamps, counters, connection information, flags).
void hYrnCntrlLock(YRN_CNTRL_CTX* control);
void hYrnCntrlUnlock(YRN_CNTRL_CTX* control);
// The current state's id (under the lock), for tests and the dump.
ULONG hYrnCntrlGetState(YRN_CNTRL_CTX* control);
void hStateIdleInit(YRN_CNTRL_STATE_TABLE* table);
void hStateSndAddrInit(YRN_CNTRL_STATE_TABLE* table);
void hStateWaitForOwnershipInit(YRN_CNTRL_STATE_TABLE* table);
void hStatePipingEnabledInit(YRN_CNTRL_STATE_TABLE* table);
void hStateHostPassiveInit(YRN_CNTRL_STATE_TABLE* table);
void hStateStandAloneInit(YRN_CNTRL_STATE_TABLE* table);

NTSTATUS hyrnControlRcvUxAlive(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvHostAliveAck(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlUxAliveTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvSharedDataAck(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvOwnershipDenied(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvOwnershipReleased(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvOwnershipAsked(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvUxGoesDown(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlHost2UxWdTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlUx2HostWdTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvUx2HostWd(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlAssociationSuccess(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlConnectionTermination(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hYrnCntrlInitiateHandshake(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRxPacketRcv(HYRN_SERVICE* s, PVOID packet, CURRENT_FLOW* flow);
NTSTATUS hyrnControlTxPacketRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID descriptor);
NTSTATUS hyrnControlUxTxPacket(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID request);
NTSTATUS hyrnControlRcvUxOpParams(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID request);
NTSTATUS hyrnControlRcvCbStatusAction(HYRN_SERVICE* s, CURRENT_FLOW* flow, YRN_CB_STATUS_ACTION_RECORD* record);
NTSTATUS hyrnControlRfKillStateChange(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID radioState);
NTSTATUS hyrnControlAdapterSettingsUpdated(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hYrnCntrlSuspend(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hYrnCntrlResetSM(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hYrnCntrlActionFailed(HYRN_SERVICE* s, CURRENT_FLOW* flow, YRN_ACTION_FAILED_INFO* info);
NTSTATUS hyrnControlIpRefresh(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlShortMsgRcvAck(HYRN_SERVICE* s, CURRENT_FLOW* flow);

// ---- the service -------------------------------------------------------------------
NTSTATUS hYrnAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
void hYrnRemoveService(SERVICE_HEADER* service);

// What the service shares with its machine.
// The adapter-settings code of band b, protocol p (the old code for other pairs).
UCHAR hYrnSettingsCode(ULONG band, ULONG protocol, UCHAR old);
// Recomputes the code from the upper MAC's two wireless-mode ordinals.
void hYrnUpdateSettingsCode(HYRN_SERVICE* s);
ULONGLONG hYrnNow();
// A pass-through set to the lower MAC.
NTSTATUS hYrnSetLower(HYRN_SERVICE* s, ULONG oid, PVOID buffer, ULONG length);
// Posts event `id` with a copy of `data` in flow memory.
NTSTATUS hYrnPost(CURRENT_FLOW* flow, ULONG id, ULONG flags, const void* data, ULONG length);
// Posts HMAC_EV_YRN_SND_SHORT_MSG with {parameter, opcode}.
NTSTATUS hYrnPostShort(CURRENT_FLOW* flow, UCHAR parameter, UCHAR opcode);
// Posts HMAC_EV_YRN_SND_LONG_MSG: the request and its data travel in one
// payload, so that a delayed retry carries the data along.
NTSTATUS hYrnPostLong(CURRENT_FLOW* flow, ULONG type, const void* data, ULONG length);

// ---- the packet and filter parts (their own issues) ------------------------------------
void hYrnCbFiltersInit(YRN_CB_FILTERS* filters);
NTSTATUS hYrnCbFiltersSetup(const UCHAR* configuration, YRN_CB_FILTERS* filters);
NTSTATUS hYrnCbFiltersSetupV40(const UCHAR* configuration, YRN_CB_FILTERS* filters);
void hYrnOobFiltersDisable(YRN_OOB_FILTERS* filters);
void hYrnOobFiltersLoad(const UCHAR* configuration, YRN_OOB_FILTERS* filters);
void hYrnOobFiltersLoadProgrammable(const UCHAR* configuration, YRN_OOB_FILTERS* filters);
UCHAR hYrnDontSendPacketToNdis(PVOID packet);
NTSTATUS hYrnDropRxPacket(PVOID packet, CURRENT_FLOW* flow);
