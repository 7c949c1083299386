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
