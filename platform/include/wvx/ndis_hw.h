// What the driver uses to reach its adapter: the resource list NDIS hands to
// the miniport, mapping of the register window, register accessors and PCI
// configuration space.
#pragma once

#include "wvx/ndis.h"

extern "C++" {

// ---- Resource list ------------------------------------------------------------------
constexpr UCHAR CmResourceTypeNull = 0;
constexpr UCHAR CmResourceTypePort = 1;
constexpr UCHAR CmResourceTypeInterrupt = 2;
constexpr UCHAR CmResourceTypeMemory = 3;

// Packed to 4 as the OS declares it: the union starts at 4 on both ABIs.
#pragma pack(push, 4)
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            NDIS_PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            NDIS_PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level;
            ULONG Vector;
            ULONG_PTR Affinity;
        } Interrupt;
    } u;
};

// Count descriptors follow the header; the array is declared with one.
struct CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};
#pragma pack(pop)
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == (sizeof(void*) == 8 ? 20 : 16));
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, Flags) == 2);
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u) == 4);
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Memory.Length) == 12);
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Interrupt.Vector) == 8);
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Interrupt.Affinity) == 12);
static_assert(offsetof(CM_PARTIAL_RESOURCE_LIST, Count) == 4);
static_assert(offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) == 8);
using NDIS_RESOURCE_LIST = CM_PARTIAL_RESOURCE_LIST;

// ---- Register window --------------------------------------------------------------------
// Maps `length` bytes of device memory at `physicalAddress` for register access.
NDIS_STATUS NdisMMapIoSpace(PVOID* virtualAddress, NDIS_HANDLE miniportAdapterHandle,
                            NDIS_PHYSICAL_ADDRESS physicalAddress, UINT length);
void NdisMUnmapIoSpace(NDIS_HANDLE miniportAdapterHandle, PVOID virtualAddress, UINT length);

// Register accessors on a mapped window (never plain loads and stores).
ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);

// ---- PCI configuration space ---------------------------------------------------------------
constexpr ULONG PCI_WHICHSPACE_CONFIG = 0;

// Both return the number of bytes transferred.
ULONG NdisMGetBusData(NDIS_HANDLE miniportAdapterHandle, ULONG whichSpace, ULONG offset,
                      PVOID buffer, ULONG length);
ULONG NdisMSetBusData(NDIS_HANDLE miniportAdapterHandle, ULONG whichSpace, ULONG offset,
                      PVOID buffer, ULONG length);

}  // extern "C++"

// ---- Interrupts -------------------------------------------------------------------------------
extern "C++" {

constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT = 0x84;
constexpr UCHAR NDIS_MINIPORT_INTERRUPT_REVISION_1 = 1;

// How NDIS connected the interrupt.
constexpr ULONG NDIS_CONNECT_LINE_BASED = 1;
constexpr ULONG NDIS_CONNECT_MESSAGE_BASED = 2;

using MINIPORT_ISR_HANDLER = BOOLEAN (*)(NDIS_HANDLE miniportInterruptContext,
                                         BOOLEAN* queueDefaultInterruptDpc,
                                         ULONG* targetProcessors);
using MINIPORT_INTERRUPT_DPC_HANDLER = void (*)(NDIS_HANDLE miniportInterruptContext,
                                                PVOID miniportDpcContext, PVOID reserved1,
                                                PVOID reserved2);
using MINIPORT_DISABLE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE miniportInterruptContext);
using MINIPORT_ENABLE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE miniportInterruptContext);
using MINIPORT_MESSAGE_INTERRUPT_HANDLER = BOOLEAN (*)(NDIS_HANDLE miniportInterruptContext,
                                                       ULONG messageId,
                                                       BOOLEAN* queueDefaultInterruptDpc,
                                                       ULONG* targetProcessors);
using MINIPORT_MESSAGE_INTERRUPT_DPC_HANDLER = void (*)(NDIS_HANDLE miniportInterruptContext,
                                                        ULONG messageId, PVOID miniportDpcContext,
                                                        PVOID reserved1, PVOID reserved2);
using MINIPORT_DISABLE_MESSAGE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE miniportInterruptContext,
                                                            ULONG messageId);
using MINIPORT_ENABLE_MESSAGE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE miniportInterruptContext,
                                                           ULONG messageId);
using MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER = BOOLEAN (*)(PVOID synchronizeContext);

struct IO_INTERRUPT_MESSAGE_INFO_ENTRY {
    NDIS_PHYSICAL_ADDRESS MessageAddress;
    ULONG MessageData;
    ULONG Vector;
};
struct IO_INTERRUPT_MESSAGE_INFO {
    ULONG UnifiedIrql;
    ULONG MessageCount;
    IO_INTERRUPT_MESSAGE_INFO_ENTRY MessageInfo[1];
};

struct NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    MINIPORT_ISR_HANDLER InterruptHandler;
    MINIPORT_INTERRUPT_DPC_HANDLER InterruptDpcHandler;
    MINIPORT_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
    MINIPORT_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
    BOOLEAN MsiSupported;
    BOOLEAN MsiSyncWithAllMessages;
    MINIPORT_MESSAGE_INTERRUPT_HANDLER MessageInterruptHandler;
    MINIPORT_MESSAGE_INTERRUPT_DPC_HANDLER MessageInterruptDpcHandler;
    MINIPORT_DISABLE_MESSAGE_INTERRUPT_HANDLER DisableMessageInterruptHandler;
    MINIPORT_ENABLE_MESSAGE_INTERRUPT_HANDLER EnableMessageInterruptHandler;
    // Out: set by NDIS.
    ULONG InterruptType;
    IO_INTERRUPT_MESSAGE_INFO* MessageInfoTable;
};
// Revision 1 ends with the message table: the whole record on both ABIs.
constexpr USHORT NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1 =
    static_cast<USHORT>(offsetof(NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS, MessageInfoTable) +
                        sizeof(IO_INTERRUPT_MESSAGE_INFO*));
static_assert(NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1 == (sizeof(void*) == 8 ? 96 : 48));
static_assert(offsetof(NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS, MessageInfoTable) ==
              (sizeof(void*) == 8 ? 88 : 44));

// Connects the adapter's interrupt; the service routine runs at DEVICE_LEVEL
// and the DPC it asks for at DISPATCH_LEVEL.
NDIS_STATUS NdisMRegisterInterruptEx(NDIS_HANDLE miniportAdapterHandle,
                                     NDIS_HANDLE miniportInterruptContext,
                                     NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS* characteristics,
                                     NDIS_HANDLE* ndisInterruptHandle);
void NdisMDeregisterInterruptEx(NDIS_HANDLE ndisInterruptHandle);
// Runs `routine(context)` at DEVICE_LEVEL with the interrupt held off.
BOOLEAN NdisMSynchronizeWithInterruptEx(NDIS_HANDLE ndisInterruptHandle, ULONG messageId,
                                        MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER routine,
                                        PVOID synchronizeContext);

}  // extern "C++"
