// The miniport's interrupt callbacks, registered with NDIS by the NIC layer
// with the adapter context as the interrupt context; each forwards to the NIC
// layer object the context holds.
#pragma once

#include "wvx/ndis_hw.h"
#include "wvx/types.h"

BOOLEAN MiniportInterrupt(NDIS_HANDLE interruptContext, BOOLEAN* queueDpc, ULONG* targetProcessors);
void MiniportInterruptDpc(NDIS_HANDLE interruptContext, PVOID dpcContext, PVOID reserved1, PVOID reserved2);
void MiniportDisableInterrupt(NDIS_HANDLE interruptContext);
void MiniportEnableInterrupt(NDIS_HANDLE interruptContext);
BOOLEAN MiniportMessageInterrupt(NDIS_HANDLE interruptContext, ULONG messageId, BOOLEAN* queueDpc,
                                 ULONG* targetProcessors);
void MiniportMessageInterruptDpc(NDIS_HANDLE interruptContext, ULONG messageId, PVOID dpcContext, PVOID reserved1,
                                 PVOID reserved2);
void MiniportDisableMessageInterrupt(NDIS_HANDLE interruptContext, ULONG messageId);
void MiniportEnableMessageInterrupt(NDIS_HANDLE interruptContext, ULONG messageId);
