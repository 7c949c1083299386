// The NDIS-version layer (NDIS 6.0): what the MAC layers use of NDIS packets,
// buffers, scatter-gather DMA, timers and system access. A "packet" is a net
// buffer list carrying one net buffer; a "buffer" is an MDL.
#pragma once

#include "wvx/nbl.h"

constexpr ULONG MPDL_NDIS_VERSION = 0x0600;

// The driver's scatter-gather record of a transmit packet descriptor.
struct MPDL_SG_RECORD {
    SCATTER_GATHER_LIST* sgList;
    NDIS_HANDLE dmaHandle;
    NET_BUFFER_LIST* list;
    ULONG listBufferSize;
    UCHAR* listBuffer;
};

// The list buffer follows the record in the caller's memory.
constexpr ULONG MPDL_SG_RECORD_HEADER = sizeof(MPDL_SG_RECORD);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(MPDL_SG_RECORD_HEADER == 20);
#endif

// The miniport's scatter-gather process handler.
void MiniportProcessSGList(PVOID deviceObject, PVOID reserved, SCATTER_GATHER_LIST* list,
                           PVOID context);

ULONG mpdlGetNdisVersion();

// ---- Buffers and packets -----------------------------------------------------------
void mpdlQueryBuffer(MDL* mdl, PVOID* address, ULONG* length);
void mpdlGetNextBuffer(MDL* mdl, MDL** next);
NTSTATUS mpdlGetFirstBuffer(NET_BUFFER_LIST* list, MDL** mdl);
void mpdlGetFirstBufferFromNetBufferSafe(NET_BUFFER_LIST* list, MDL** mdl, PVOID* address,
                                         ULONG* length, ULONG* dataLength);
void mpdlGetFirstBufferFromPacket(NET_BUFFER_LIST* list, MDL** mdl, PVOID* address,
                                  ULONG* length, ULONG* dataLength);
void mpdlSetPacketLength(NET_BUFFER_LIST* list, ULONG length);
NTSTATUS mpdlAllocateBuffer(MDL** mdl, NDIS_HANDLE ndisHandle, PVOID address, ULONG length);
void mpdlFreeBuffer(MDL* mdl);
NTSTATUS mpdlAllocatePacket(NET_BUFFER_LIST** list, NDIS_HANDLE pool, MDL* mdl, ULONG dataLength);
void mpdlFreePacket(NET_BUFFER_LIST* list, ULONG withBuffer);
NTSTATUS mpdlSetPacketContext(NET_BUFFER_LIST* list, PVOID packet);
PVOID mpdlGetPacketContext(NET_BUFFER_LIST* list);
NTSTATUS mpdlAllocateBufferAndPacketPools(NDIS_HANDLE adapterHandle, NDIS_HANDLE* poolOwner,
                                          NDIS_HANDLE* pool, ULONG ignored1, ULONG ignored2,
                                          ULONG poolTag);
void mpdlFreePacketPool(NDIS_HANDLE pool, ULONG flag);
void mpdlWlanPacketListHeadCreate(PVOID context, NET_BUFFER_LIST* list, NET_BUFFER_LIST** head);
void mpdlWlanPacketListTerminate(NET_BUFFER_LIST* list);
NTSTATUS mpdlSetPacketPriority(NET_BUFFER_LIST* list, ULONG tid, ULONG flag);
ULONG mpdlGetPacketTid(NET_BUFFER_LIST* list);
constexpr ULONG DOT11_EXTSTA_SEND_CONTEXT_SIZE = 24;
NTSTATUS mpdlGetDot11SendContext(NET_BUFFER_LIST* list, UCHAR* out /* 24 bytes */);

// ---- Scatter-gather DMA --------------------------------------------------------------
NTSTATUS mpdlInitiateSGL(NDIS_HANDLE adapterHandle, NDIS_HANDLE* dmaHandle, ULONG* listSize);
void mpdlTerminateSGL(NDIS_HANDLE dmaHandle);
// `record` is followed by its list buffer; recordSize covers both. The
// descriptor that owns the record is the callback's context.
NTSTATUS mpdlAllocateNetBufferSGList(NDIS_HANDLE dmaHandle, PVOID descriptor,
                                     MPDL_SG_RECORD* record, NET_BUFFER_LIST* list,
                                     ULONG recordSize, ULONG atDispatch);
void mpdlModifySGList(MPDL_SG_RECORD* record, SCATTER_GATHER_LIST* list);
NTSTATUS mpdlFreeSGList(MPDL_SG_RECORD* record);

// ---- Timers (one-shot, milliseconds) ---------------------------------------------------
NDIS_STATUS mpdlAllocateAndInitTimerObject(NDIS_HANDLE* timer, NDIS_HANDLE adapterHandle,
                                           NDIS_TIMER_FUNCTION callback, PVOID context);
// Arms the timer once, ms from now. Returns whether it was already pending.
BOOLEAN mpdlSetTimerObject(NDIS_HANDLE timer, ULONG ms);
// TRUE when the timer was pending and is now cancelled.
BOOLEAN mpdlCancelTimerObject(NDIS_HANDLE timer);
void mpdlFreeTimerObject(NDIS_HANDLE timer);

// ---- System access ------------------------------------------------------------------
void mpdlGetSystemUpTime(ULONG* ms);
BOOLEAN mpdlIsEitherFlagSet(ULONG a, ULONG b);
ULONG mpdlAndMask(ULONG a, ULONG b);
