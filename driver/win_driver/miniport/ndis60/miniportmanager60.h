// The NDIS 6.0 binding's per-adapter context, its miniport state and the
// send-list record its send handler hands to the upper MAC.
#pragma once

#include "wvx/nbl.h"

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
    UCHAR noHang;         // the hang check never reports a hang
};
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
