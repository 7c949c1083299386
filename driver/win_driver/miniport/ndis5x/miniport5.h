// The NDIS 5.1 binding's per-adapter context and miniport state.
#pragma once

#include "miniport/miniportcommon.h"
#include "wvx/ndis5.h"
#include "wvx/ndis_miniport.h"

struct FLOW_PROCESSOR;
struct ADL_CONTEXT;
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

// One per adapter (pool tag "_Min", zero-filled). The flow processors take the
// first two words as the adapter and configuration handles.
struct ADAPTER_CONTEXT {
    NDIS_HANDLE adapterHandle;
    NDIS_HANDLE configurationHandle;  // the wrapper configuration context
    FLOW_PROCESSOR* upperMac;         // "hmacFP"
    FLOW_PROCESSOR* lowerMac;         // "mmacFP"
    ADL_CONTEXT* adlContext;
    TESK_CONTEXT* tesk;
    ULONG driverBuild;
    ULONG driverVersion;
    ULONG miniportState;  // MINIPORT_STATE, under the adapter spin lock
    KSPIN_LOCK adapterLock;
    KIRQL savedIrql;
    // The upper MAC left a set request pending: its completion goes to NDIS.
    // Cleared by a reset.
    UCHAR oidPending;
    UCHAR noHang;  // set by the upper MAC; the NDIS 5 hang check does not read it
    ULONG resetCount;
    ULONG lastResetTime;  // system time in ms, low 32 bits
};
static_assert(offsetof(ADAPTER_CONTEXT, adapterHandle) == 0);
static_assert(offsetof(ADAPTER_CONTEXT, configurationHandle) == sizeof(PVOID));

constexpr ULONG DRIVER_BUILD = 57;
constexpr ULONG DRIVER_VERSION = 0x000C0005;

// Pool tag of the adapter context.
constexpr ULONG ADAPTER_CONTEXT_TAG = PoolTag("_Min");
constexpr ULONG MINIPORT5_ATTRIBUTES =
    NDIS_ATTRIBUTE_BUS_MASTER | NDIS_ATTRIBUTE_DESERIALIZE | NDIS_ATTRIBUTE_USES_SAFE_BUFFER_APIS;
// The selected-medium index written when the array has no 802.3.
constexpr UINT MINIPORT5_NO_MEDIUM = 15;

// ---- Entry points ------------------------------------------------------------------------
NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
NDIS_STATUS MiniportInitialize(NDIS_STATUS* openErrorStatus, UINT* selectedMediumIndex, NDIS_MEDIUM* mediumArray,
                               UINT mediumArraySize, NDIS_HANDLE miniportAdapterHandle,
                               NDIS_HANDLE wrapperConfigurationContext);
void MiniportHalt(NDIS_HANDLE context);
void MiniportShutdown(NDIS_HANDLE context);
BOOLEAN MiniportCheckForHang(NDIS_HANDLE context);
NDIS_STATUS MiniportReset(BOOLEAN* addressingReset, NDIS_HANDLE context);
void MiniportIsr(BOOLEAN* interruptRecognised, BOOLEAN* queueHandleInterrupt, NDIS_HANDLE context);
void MiniportHandleInterrupt(NDIS_HANDLE context);
NDIS_STATUS MiniportQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                     ULONG* bytesWritten, ULONG* bytesNeeded);
NDIS_STATUS MiniportSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* bytesRead,
                                   ULONG* bytesNeeded);
void MiniportSendPackets(NDIS_HANDLE context, NDIS_PACKET** packets, UINT count);
void MiniportReturnPacket(NDIS_HANDLE context, NDIS_PACKET* packet);
void MiniportCancelSendPackets(NDIS_HANDLE context, PVOID cancelId);
void MiniportPnPEventNotify(NDIS_HANDLE context, NDIS_DEVICE_PNP_EVENT event, PVOID buffer, ULONG length);
