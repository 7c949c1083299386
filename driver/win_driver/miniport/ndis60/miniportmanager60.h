// The NDIS 6.0 binding's per-adapter context, its miniport state and the
// send-list record its send handler hands to the upper MAC.
#pragma once

#if WVX_NDIS5
// The NDIS 5.1 driver's context instead.
#include "miniport/ndis5x/miniport5.h"
#else

#include "miniport/miniportcommon.h"
#include "wvx/ndis_miniport.h"

struct FLOW_PROCESSOR;
struct ADL_CONTEXT;
struct MIB_ORD_TBL;
struct TESK_CONTEXT;

enum MINIPORT_STATE : ULONG {
    MINIPORT_STATE_HALTED = 0,
    MINIPORT_STATE_SHUTDOWN = 1,
    MINIPORT_STATE_INITIALIZING = 2,
    MINIPORT_STATE_PAUSED = 3,
    MINIPORT_STATE_RESTARTED = 4,
    MINIPORT_STATE_RUNNING = 5,
    MINIPORT_STATE_PAUSING = 6,
};

// One per adapter. The flow processors take the first two words as the
// adapter and configuration handles.
struct ADAPTER_CONTEXT {
    NDIS_HANDLE adapterHandle;
    NDIS_HANDLE configurationHandle;
    FLOW_PROCESSOR* upperMac;  // "hmacFP"
    FLOW_PROCESSOR* lowerMac;  // "mmacFP"
    ADL_CONTEXT* adlContext;
    TESK_CONTEXT* tesk;
    ULONG driverBuild;
    ULONG driverVersion;  // major in the high 16 bits, minor in the low 16
    NDIS_PORT_NUMBER panPortNumber;  // 0 while no PAN port is allocated
    UCHAR panPortActive;
    ULONG miniportState;  // MINIPORT_STATE, under the adapter spin lock
    KSPIN_LOCK adapterLock;  // state, send admission and receive admission
    KIRQL savedIrql;         // returned by the last acquisition of adapterLock
    ULONG resetCount;
    ULONG lastResetTime;  // system time in ms, low 32 bits
    UCHAR noHang;         // the hang check never reports a hang; under adapterLock
    UCHAR reserved61[3];
    // Shared across processors, changed only with interlocked operations (the
    // pause's flag also under adapterLock, with the counters it is read with).
    LONG pausePending;  // a pause answered NDIS_STATUS_PENDING waits for the counters
    LONG resetPending;  // a reset answered NDIS_STATUS_PENDING waits for its completion
    LONG resetFailed;   // the last reset failed: the hang check reports the NIC
    UCHAR reserved[240];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ADAPTER_CONTEXT) == 316);
#endif
static_assert(offsetof(ADAPTER_CONTEXT, adapterHandle) == 0);
static_assert(offsetof(ADAPTER_CONTEXT, configurationHandle) == sizeof(PVOID));

constexpr ULONG DRIVER_BUILD = 59;
constexpr ULONG DRIVER_VERSION = 0x000C0005;

// Fixed ordinals of the upper MAC's MIB that the binding keeps.
constexpr ULONG MIB_ORD_PENDING_SENDS = 59;
constexpr ULONG MIB_ORD_PENDING_RECEIVES = 60;
constexpr ULONG MIB_ORD_PAUSE_TIMEOUT_COUNT = 61;
constexpr ULONG MIB_ORD_RETURN_BAD_STATE_COUNT = 62;

// Built on the stack by the send handler and handed to the upper MAC by value.
struct SEND_LIST_RECORD {
    NET_BUFFER_LIST* first;
    NET_BUFFER_LIST* current;
    NDIS_STATUS status;
    ULONG count;
    ULONG completed;
    UCHAR dispatchLevel;  // bit 0 of the NDIS send flags
    ULONG reserved;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(SEND_LIST_RECORD) == 28);
#endif

constexpr ULONG ADAPTER_CONTEXT_TAG = PoolTag("_u01");
constexpr ULONG MINIPORT_REG_VALUES_TAG = PoolTag("_u02");
constexpr ULONG MINIPORT_REG_STRINGS_TAG = PoolTag("_u03");
constexpr ULONG MINIPORT_REG_ATTRIBUTES_TAG = PoolTag("_u04");
constexpr ULONG MINIPORT_GEN_ATTRIBUTES_TAG = PoolTag("_u05");
constexpr ULONG MINIPORT_NATIVE_ATTRIBUTES_TAG = PoolTag("_u06");

// The miniport's registry rows (value array index).
constexpr ULONG MINIPORT_EVENT_START_POINT = 180;

// ---- Entry points ------------------------------------------------------------------------
NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
void MiniportUnload(DRIVER_OBJECT* driverObject);
NDIS_STATUS MiniportInitializeEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE driverContext,
                                 NDIS_MINIPORT_INIT_PARAMETERS* parameters);
void MiniportHaltEx(NDIS_HANDLE adapterContext, NDIS_HALT_ACTION action);
NDIS_STATUS MiniportPause(NDIS_HANDLE adapterContext, NDIS_MINIPORT_PAUSE_PARAMETERS* parameters);
NDIS_STATUS MiniportRestart(NDIS_HANDLE adapterContext,
                            NDIS_MINIPORT_RESTART_PARAMETERS* parameters);
NDIS_STATUS MiniportOidRequest(NDIS_HANDLE adapterContext, NDIS_OID_REQUEST* request);
void MiniportSendNetBufferList(NDIS_HANDLE adapterContext, NET_BUFFER_LIST* lists,
                               NDIS_PORT_NUMBER port, ULONG sendFlags);
void MiniportReturnNetBufferLists(NDIS_HANDLE adapterContext, NET_BUFFER_LIST* lists,
                                  ULONG returnFlags);
void MiniportCancelSend(NDIS_HANDLE adapterContext, PVOID cancelId);
BOOLEAN MiniportCheckForHangEx(NDIS_HANDLE adapterContext);
NDIS_STATUS MiniportResetEx(NDIS_HANDLE adapterContext, BOOLEAN* addressingReset);
void MiniportDevicePnPEventNotify(NDIS_HANDLE adapterContext, NET_DEVICE_PNP_EVENT* event);
void MiniportShutdownEx(NDIS_HANDLE adapterContext, NDIS_SHUTDOWN_ACTION action);
void MiniportCancelOidRequest(NDIS_HANDLE adapterContext, PVOID requestId);
void MiniportProcessSGList(PVOID deviceObject, PVOID reserved, SCATTER_GATHER_LIST* list,
                           PVOID context);
void MiniportGetNicBufferCounts(ADAPTER_CONTEXT* context, ULONG* transmitCount,
                                ULONG* receiveCount);

// The guarded state change; the adapter lock is taken here.
void MiniportChangeState(ADAPTER_CONTEXT* context, ULONG target);
const char* MiniportStateName(ULONG state);
// Completes a pending pause once nothing is outstanding; called after every
// send completion and every returned receive.
void MiniportCheckPauseComplete(ADAPTER_CONTEXT* context);
// The reset watchdog's verdict: the hang check never reports a hang again.
void MiniportSetNoHang(ADAPTER_CONTEXT* context);
// Takes the pending NDIS reset for its completion: TRUE once per reset that
// was answered NDIS_STATUS_PENDING (or is being started); `status` is the one
// it completes with, and a failure makes the hang check report the adapter.
BOOLEAN MiniportTakeResetForCompletion(ADAPTER_CONTEXT* context, NDIS_STATUS status);
// The upper MAC's fixed ordinals, which hold the binding's pending counters;
// null while it has no MIB.
MIB_ORD_TBL* MiniportUpperOrdinals(FLOW_PROCESSOR* upperMac);

// PAN port.
NDIS_STATUS prvAllocatePanPort(NDIS_PORT* port, ADAPTER_CONTEXT* context);
NDIS_STATUS prvActivatePanPort(NDIS_PORT* port, NET_PNP_EVENT_NOTIFICATION* notification,
                               ADAPTER_CONTEXT* context);
NDIS_STATUS prvDeActivatePanPort(ADAPTER_CONTEXT* context);
NDIS_STATUS prvFreePanPort(ADAPTER_CONTEXT* context);

// The driver's registration with NDIS (the handle is null before DriverEntry).
extern NDIS_HANDLE g_miniportDriverHandle;

#endif  // WVX_NDIS5
