// The lower MAC's system service ("MMAC SYS SERVICE", service 1): start-up,
// firmware bring-up and setup of the other services, hang checks, NIC errors,
// resets, suspend and resume, halt, NIC ownership with the management engine,
// the general OIDs, the MAC addresses, the registry write-back and the OEM
// customisation.
#pragma once

#include "common/fp/flowprocessor.h"
#include "common/utilities/utilframe.h"
#include "mmac/mmacal/mmacordinals.h"
#include "tesk/tfdqueue.h"
#include "wvx/kernel.h"

constexpr ULONG MSYS_CONTEXT_TAG = PoolTag("_s01");

enum MSYS_STATE : ULONG {
    MSYS_STATE_START = 0,
    MSYS_STATE_RUNNING = 1,
    MSYS_STATE_RESET = 2,
    MSYS_STATE_NO_NIC = 3,
    MSYS_STATE_RESUME = 4,
};

constexpr ULONG MSYS_NIC_ERROR_WORDS = 5;
struct MSYS_NIC_ERROR_RECORD {
    ULONG words[MSYS_NIC_ERROR_WORDS];  // the NTFY_NIC_ERROR body
    ULONG timeMs;
};
static_assert(sizeof(MSYS_NIC_ERROR_RECORD) == 24);

struct MSYS_CONTEXT {
    SERVICE_HEADER header;
    ULONG outstandingSetupAnswers;
    ULONG lastNicActivity;
    ULONGLONG lastActivitySample;  // system time
    ULONG state;                   // MSYS_STATE
    KSPIN_LOCK cardStateLock;
    KIRQL cardStateIrql;
    UCHAR cardStateConfirmed;
    UCHAR resumeReason;
    UCHAR suspendWithWake;
    ULONG radioOff;
    UCHAR nicOwned;
    MIB_REG_TBL* regTbl;
    UCHAR engineAlive;
    ULONG aliveImageType;
    MSYS_NIC_ERROR_RECORD nicErrors[2];
    ULONG nicErrorCount;
    ULONG hangCount;
    ULONG lastHangCheckMs;
    ULONG lastSuspendMs;
    ULONG lastResumeMs;
    // A reset without a NIC stops it only once the firmware answered the
    // disable command (or the reset's watchdog fired): the NIC configuration
    // waiting for it.
    UCHAR suspendAfterDisable;
    ULONG suspendFlags;
    UCHAR reserved[256];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MSYS_CONTEXT) == 464);
#endif

// MMAC_EV_INIT_NIC payload and status 0x60030095: the engine-start record.
struct MSYS_ENGINE_START {
    UCHAR enginePresent;
    UCHAR hostOwnsNic;
    UCHAR restart;
};
static_assert(sizeof(MSYS_ENGINE_START) == 3);

// Display names of the levels and kinds, for the diagnostic views.
extern const char* const g_msysResetLevelNames[4];
extern const char* const g_msysResetKindNames[8];

// Suspend record: payload of MMAC_EV_SUSPEND and MMAC_EV_SUSPEND_NIC.
struct MSYS_SUSPEND_RECORD {
    ULONG wake;     // 1: suspend with wake-on-wireless
    ULONG release;  // 1: hand the NIC to the management engine
};
static_assert(sizeof(MSYS_SUSPEND_RECORD) == 8);

// Statuses of the system service to the upper MAC.
constexpr ULONG MSYS_STATUS_SETUP_COMPLETE = 0x20030001;
constexpr ULONG MSYS_STATUS_RESUME_DONE = 0x20030002;
constexpr ULONG MSYS_STATUS_ENGINE_START = 0x60030095;
constexpr NTSTATUS STATUS_WLAN_NIC_OWNED_BY_ENGINE = static_cast<NTSTATUS>(0x60030096u);
constexpr NTSTATUS STATUS_WLAN_BAD_ALIVE = static_cast<NTSTATUS>(0xC0010007u);
constexpr NTSTATUS STATUS_WLAN_DEVICE_FAILURE = static_cast<NTSTATUS>(0xC0010008u);
// A reset given up on (no alive came): the NIC is gone. Not 0xC0010018, which
// the upper MAC reads as a reset that needed no hardware reset.
constexpr NTSTATUS STATUS_WLAN_RESET_FAILED = STATUS_WLAN_DEVICE_FAILURE;
constexpr NTSTATUS STATUS_WLAN_NO_MAC_ADDRESS = static_cast<NTSTATUS>(0xC0010022u);

// Lower-MAC ordinals the system service writes or reads.
constexpr ULONG MIB_ORD_ALIVE_STATUS_FLAG = 969;
constexpr ULONG MIB_ORD_SNIFFER_BAND = 1370;
constexpr ULONG MIB_ORD_SNIFFER_CHANNEL = 1371;
constexpr ULONG MIB_ORD_SNIFFER_EXT_CHANNEL = 1373;
constexpr ULONG MIB_ORD_ALIVE_WORD_1406 = 1406;
constexpr ULONG MIB_ORD_WATCHDOG_ENABLED = 1457;
constexpr ULONG MIB_ORD_NETMON_CHANNEL_HRDSSS = 1459;
constexpr ULONG MIB_ORD_NETMON_FREQUENCY = 1460;
constexpr ULONG MIB_ORD_NETMON_CHANNEL = 1461;
constexpr ULONG MIB_ORD_DOT11_CURRENT_OPERATION_MODE = 1462;
constexpr ULONG MIB_ORD_RESET_NVM_FLAG = 1526;
// Var-len ordinals.
constexpr ULONG MIB_VORD_FW_TIMESTAMP = 2;
constexpr ULONG MIB_VORD_PERMANENT_ADDRESS = 3;
// MIB_VORD_CURRENT_ADDRESS (4) comes from common/utilities/utilframe.h.
constexpr ULONG MIB_VORD_ALIVE_BODY = 18;
constexpr ULONG MIB_VORD_PAN_ADDRESS = 47;

// Hang reasons.
constexpr ULONG MMAC_HANG_NIC_FAILURE = 0x20;

NTSTATUS msysAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS msysInit(MSYS_CONTEXT* sys);
MSYS_CONTEXT* msysAlloc();
void msysFree(SERVICE_HEADER* service);

// Shared between the parts of the service.
NTSTATUS prvMsysClearStatus(MSYS_CONTEXT* sys);
NTSTATUS prvMsysResetRequest(MSYS_CONTEXT* sys, CURRENT_FLOW* flow);
NTSTATUS prvMsysAcquireOwnership(UCHAR* owned, MSYS_CONTEXT* sys);
NTSTATUS prvMsysReleaseOwnership(MSYS_CONTEXT* sys);
NTSTATUS prvMsysWakeUX(TESK_CONTEXT* tesk, MSYS_CONTEXT* sys, UCHAR* owned);
NTSTATUS prvMsysEnableEngineInterrupt(MSYS_CONTEXT* sys);
NTSTATUS prvMsysResumeWithNic(MSYS_CONTEXT* sys, CURRENT_FLOW* flow);
NTSTATUS prvMsysInitMacAddr(MSYS_CONTEXT* sys);
NTSTATUS prvMsysGetNicInfo(MSYS_CONTEXT* sys);
NTSTATUS prvMsysOemSpecificInitialization(MSYS_CONTEXT* sys);
NTSTATUS prvmSysAuthenticateBiosStruct(UCHAR structureType, const char* pattern, ULONG patternLength,
                                       const char* pattern2, ULONG pattern2Length, UCHAR* found);
NTSTATUS msysSendCommand(MSYS_CONTEXT* sys, CURRENT_FLOW* flow, UCHAR id, const void* payload,
                         USHORT length, PVOID userData, HOST_CMD_COMPLETION_CB callback);
ULONG msysNowMs();

// Handlers of the parts.
extern const FP_EVENT_TABLE_ROW g_msysHangTable[];
extern const ULONG g_msysHangTableRows;
extern const FP_EVENT_TABLE_ROW g_msysOidTable[];
extern const ULONG g_msysOidTableRows;
