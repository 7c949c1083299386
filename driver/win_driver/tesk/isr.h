// The NIC layer's interrupt object: registration with NDIS, the device's
// interrupt mask, the three service routines (line, message-signalled,
// interrupt-cause table) and the two DPC-side handlers.
#pragma once

#include "common/utilities/osmem.h"
#include "tesk/tesk.h"

// NIC events the interrupt handlers feed to the NIC state machine.
constexpr ULONG NIC_EVENT_LOAD_COMPLETE = 0x8002;
constexpr ULONG NIC_EVENT_HW_ERROR = 0x8007;
constexpr ULONG NIC_EVENT_SW_ERROR = 0x8008;

// Interrupt cause bits (register 0x008 and the mask register 0x00C).
constexpr ULONG CSR_INT = 0x008;
constexpr ULONG CSR_INT_MASK = 0x00C;
constexpr ULONG CSR_FH_INT_STATUS = 0x010;
constexpr ULONG CSR_ME_INT_ENABLE = 0x080;
constexpr ULONG CSR_ICT_ADDRESS = 0x0A0;
constexpr ULONG CSR_PERIODIC_RX = 0x005;  // byte
constexpr ULONG ISR_CAUSE_RX = 0x80000000;
constexpr ULONG ISR_CAUSE_ME = 0x40000000;
constexpr ULONG ISR_CAUSE_HW_ERROR = 0x20000000;
constexpr ULONG ISR_CAUSE_PERIODIC_RX = 0x10000000;
constexpr ULONG ISR_CAUSE_LOAD_DONE = 0x08000000;
constexpr ULONG ISR_CAUSE_SW_ERROR = 0x02000000;
constexpr ULONG ISR_CAUSE_RX_QNL = 0x00000008;
constexpr ULONG ISR_CAUSE_WAKEUP = 0x00000002;

constexpr ULONG ISR_ICT_ENTRIES = 1024;
// The periodic receive interrupt's delay unit (register 0x005).
constexpr ULONG ISR_PERIODIC_RX_UNIT_US = 32;

using ISR_SERVICE_ROUTINE = BOOLEAN (*)(ISR_CONTEXT* isr, BOOLEAN* queueDpc);
using ISR_HANDLER = NTSTATUS (*)(ISR_CONTEXT* isr, TESK_CONTEXT* tesk);

struct ISR_CONTEXT {
    ULONG registered;
    ULONG armed;
    ULONG maskWritten;
    NDIS_SPIN_LOCK lock;
    ULONG inProgress;
    ULONG currentMask;
    ULONG familyMask;
    ULONG rxMask;
    ULONG pending;
    NAL_CONTEXT* nal;
    PVOID miniportContext;
    NDIS_HANDLE interruptHandle;
    ISR_SERVICE_ROUTINE serviceRoutine;
    ISR_HANDLER handler;
    ULONG interruptType;
    IO_INTERRUPT_MESSAGE_INFO* messageTable;
    OS_SHARED_MEMORY_DESC ict;
    ULONG ictReadIndex;
    TESK_CONFIG* config;
    // Families without the periodic receive cause: the timer that brings a
    // walk the DPC budget cut short back, and the NIC layer it walks for.
    NDIS_HANDLE rxTimer;
    TESK_CONTEXT* rxTimerTesk;
};

NTSTATUS isrAlloc(ISR_CONTEXT** isr, NDIS_HANDLE adapterHandle, TESK_CONFIG* config);
void isrFree(ISR_CONTEXT* isr, NDIS_HANDLE adapterHandle);
void isrInit(ISR_CONTEXT* isr, NAL_CONTEXT* nal, PVOID miniportContext, TESK_CONFIG* config);
NTSTATUS isrRegister(ISR_CONTEXT* isr, NDIS_HANDLE adapterHandle);
void isrDeregister(ISR_CONTEXT* isr);
void isrResetIct(ISR_CONTEXT* isr);
void isrEnable(ISR_CONTEXT* isr, ULONG causes);
void isrDisable(ISR_CONTEXT* isr, ULONG causes);
void isrUnmaskInterrupts(ISR_CONTEXT* isr);
void isrMaskInterrupts(ISR_CONTEXT* isr, ULONG causes);
NTSTATUS isrWaitInta(ISR_CONTEXT* isr, ULONG causes, ULONG timeoutUs);
// Claims the exclusive section; STATUS_UNSUCCESSFUL when a handler kept the
// causes in progress through every attempt.
NTSTATUS isrEnableAtomicHandler(ISR_CONTEXT* isr, ULONG causes);
void isrDisableAtomicHandler(ISR_CONTEXT* isr);
bool isrIsEnabled(TESK_CONTEXT* tesk);

// The miniport's interrupt callbacks reach these through the NIC layer.
BOOLEAN isrServiceRoutine(ISR_CONTEXT* isr, BOOLEAN* queueDpc);
NTSTATUS isrHandleInterrupt(ISR_CONTEXT* isr, TESK_CONTEXT* tesk);

// Expands an interrupt-cause table entry to cause bits.
ULONG isrIctEntryToCauses(ULONG entry);

// The receive DMA cause of the family: what polled paths wait for.
inline ULONG isrRxDmaCause(const TESK_CONFIG* config) {
    return (config->flags & TESK_FAMILY_QNL) ? ISR_CAUSE_RX_QNL : ISR_CAUSE_RX;
}
