// The adapter power manager: clocks up after power-on, reset, release of the
// processor and low power, as a small state machine of the NIC state machine.
#pragma once

#include "wvx/ndis.h"

struct NAL_CONTEXT;
struct APM_CONTEXT;

constexpr ULONG APM_EVENT_INIT = 0x4000;
constexpr ULONG APM_EVENT_RESET = 0x4001;
constexpr ULONG APM_EVENT_START = 0x4002;
constexpr ULONG APM_EVENT_SUSPEND = 0x4003;
constexpr ULONG APM_EVENT_RESUME = 0x4004;

using APM_STATE = NTSTATUS (*)(APM_CONTEXT* apm, ULONG event);

struct APM_CONTEXT {
    NDIS_HANDLE adapterHandle;
    ULONG familyFlags;
    NAL_CONTEXT* nal;
    APM_STATE state;
    USHORT linkControl;  // PCI Express link control (configuration offset 0xF0)
};

enum APM_STATE_ID : ULONG { APM_STATE_DEVU, APM_STATE_DEVHLT, APM_STATE_DEVRUN };

NTSTATUS apmAlloc(APM_CONTEXT** apm);
void apmFree(APM_CONTEXT* apm);
NTSTATUS apmInit(APM_CONTEXT* apm, NDIS_HANDLE adapterHandle, NAL_CONTEXT* nal, ULONG familyFlags);
NTSTATUS apmHandleEvent(APM_CONTEXT* apm, ULONG event);
APM_STATE_ID apmGetStateId(const APM_CONTEXT* apm);
