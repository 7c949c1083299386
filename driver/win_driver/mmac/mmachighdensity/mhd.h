// The high-density service ("MMAC_HdService"): the upper MAC's sensitivity
// thresholds and transmit-power limit applied on the adapter (through the
// calibration service, or HC_HD_TX_POWER on MAC type 0) and reported back,
// and the hidden-node measurement: the weakest frame of a named BSS.
#pragma once

#include "common/mib/mib.h"
#include "mmac/mmacal/mmacal.h"

constexpr char MHD_NAME[] = "MMAC_HdService";
constexpr ULONG MHD_POOL_TAG = PoolTag("_h01");
constexpr UCHAR HC_HD_TX_POWER = 0xA6;
constexpr ULONG MHD_MODE_ENDED = 4;
constexpr LONG MHD_RSSI_NONE = 0x7FFFFFFF;
constexpr ULONG MHD_IND_CURRENT_SETTINGS = 0x60030110;
constexpr ULONG MHD_IND_HIDDEN_NODE_RSSI = 0x60030120;
constexpr ULONG MHD_HIDDEN_NODE_ENABLE = 1;
constexpr ULONG MHD_FILTER_REQUESTER = 2;
constexpr ULONG MHD_FILTER_OTHERS = 1;  // pass frames addressed to other stations
constexpr UCHAR MHD_RSP_FAILED = 0x40;  // response flags

#pragma pack(push, 1)
struct HD_PARAMS {
    ULONG hdMode;
    LONG thresholdA;
    LONG thresholdB;
    ULONG txPower;
    ULONG word4;
    ULONG word5;
    ULONG sensitivitySets;
    ULONG word7;
};
static_assert(sizeof(HD_PARAMS) == 32);

struct HD_TX_POWER_CONSTRAINT {
    ULONG apply;
    ULONG txPower;
    ULONG a;  // word 5
    ULONG b;  // word 4
};
static_assert(sizeof(HD_TX_POWER_CONSTRAINT) == 16);

struct HIDDEN_NODE_STATE {
    ULONG enable;
    UCHAR bssid[6];
    UCHAR reserved[2];
};
static_assert(sizeof(HIDDEN_NODE_STATE) == 12);

struct HD_TX_POWER_CMD {
    UCHAR hdMode;
    UCHAR thresholdA;
    UCHAR thresholdB;
    UCHAR reserved;
};
static_assert(sizeof(HD_TX_POWER_CMD) == 4);

struct HD_TX_POWER_RSP {
    int8_t thresholdA;
    int8_t thresholdB;
};

// MMAC_EV_SET_RX_FILTER's request.
struct MHD_RX_FILTER_REQUEST {
    ULONG requester;
    ULONG filter;
    UCHAR applyNow;
    UCHAR reserved[3];
};
static_assert(sizeof(MHD_RX_FILTER_REQUEST) == 12);
#pragma pack(pop)

struct HD_CONTEXT {
    SERVICE_HEADER header;
    MIB* mib;
    MIB_ORD_TBL* ordTbl;
    LONG thresholdA;
    LONG thresholdB;
    ULONG lastTxPower;
    LONG minBssRssi;
    UCHAR trackedBssid[6];
};

NTSTATUS mHighDensityHandleInitEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHighDensityHandleSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHighDensityHandleResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHighDensityHandleHaltEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHighDensityHandleCleanup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHighDensityHandleSetHdParams(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvmHDHandleTxPowerCompleteEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHighDensityHandleSensitivityParamsChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHighDensityHandleSetHiddenNodeState(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHighDensityUpdateMinBssRssi(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
void mHighDensityRemoveService(SERVICE_HEADER* service);
NTSTATUS prvmSendCurrentHdValsToHmac(HD_CONTEXT* c, const HD_PARAMS* params);
// The BSS address the hidden-node tracking reads from a frame; false when
// the frame counts for no BSS (control, data without or with both DS bits).
BOOLEAN mHighDensityBssAddress(const UCHAR* frame, ULONG length, const UCHAR** bssid);
