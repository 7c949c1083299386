// The NDIS 5.1 miniport interface the NDIS 5.1 driver compiles against:
// packets and buffers with their pools, the out-of-band block and per-packet
// information, send completion, receive indication, status indication,
// request completion, miniport timers and system access. Our own
// declarations, written from the public NDIS 5.1 interface as the driver
// uses it.
#pragma once

#include "wvx/nbl.h"
#include "wvx/ndis.h"
#include "wvx/ndis_miniport.h"

extern "C++" {

// A buffer is an MDL (wvx/nbl.h).
using NDIS_BUFFER = MDL;

struct NDIS_PACKET_PRIVATE {
    UINT PhysicalCount;  // pages spanned by the buffers, cached
    UINT TotalLength;    // bytes of the chain, cached
    NDIS_BUFFER* Head;
    NDIS_BUFFER* Tail;
    NDIS_HANDLE Pool;
    UINT Count;          // buffers of the chain, cached
    ULONG Flags;
    BOOLEAN ValidCounts;  // the three cached values hold
    UCHAR NdisPacketFlags;
    USHORT NdisPacketOobOffset;  // from the packet's start to its out-of-band block
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NDIS_PACKET_PRIVATE) == 32);
static_assert(offsetof(NDIS_PACKET_PRIVATE, NdisPacketFlags) == 29);
#endif

constexpr UCHAR fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO = 0x40;
constexpr UCHAR fPACKET_ALLOCATED_BY_NDIS = 0x80;

struct NDIS_PACKET {
    NDIS_PACKET_PRIVATE Private;
    UCHAR MiniportReserved[2 * sizeof(PVOID)];
    UCHAR WrapperReserved[2 * sizeof(PVOID)];
    ULONG_PTR Reserved[2];
    UCHAR ProtocolReserved[1];  // as long as the pool's protocol-reserved length
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(NDIS_PACKET, MiniportReserved) == 32);
static_assert(offsetof(NDIS_PACKET, ProtocolReserved) == 56);
#endif

// The out-of-band block, at Private.NdisPacketOobOffset, followed by the
// per-packet information array.
struct NDIS_PACKET_OOB_DATA {
    ULONGLONG TimeToSend;
    ULONGLONG TimeReceived;
    UINT HeaderSize;
    UINT SizeMediaSpecificInfo;
    PVOID MediaSpecificInformation;
    NDIS_STATUS Status;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NDIS_PACKET_OOB_DATA) == 32);
static_assert(offsetof(NDIS_PACKET_OOB_DATA, Status) == 28);
#endif

enum NDIS_PER_PACKET_INFO : int {
    TcpIpChecksumPacketInfo = 0,
    IpSecPacketInfo = 1,
    TcpLargeSendPacketInfo = 2,
    ClassificationHandlePacketInfo = 3,
    NdisReserved = 4,
    ScatterGatherListPacketInfo = 5,
    Ieee8021QInfo = 6,
    OriginalPacketInfo = 7,
    PacketCancelId = 8,
    OriginalNetBufferList = 9,
    CachedNetBufferList = 10,
    ShortPacketPaddingInfo = 11,
    MaxPerPacketInfo = 12,
};

struct NDIS_PACKET_EXTENSION {
    PVOID NdisPacketInfo[MaxPerPacketInfo];
};

inline NDIS_PACKET_OOB_DATA* NDIS_OOB_DATA_FROM_PACKET(NDIS_PACKET* p) {
    return reinterpret_cast<NDIS_PACKET_OOB_DATA*>(reinterpret_cast<UCHAR*>(p) +
                                                   p->Private.NdisPacketOobOffset);
}
inline NDIS_PACKET_EXTENSION* NDIS_PACKET_EXTENSION_FROM_PACKET(NDIS_PACKET* p) {
    return reinterpret_cast<NDIS_PACKET_EXTENSION*>(reinterpret_cast<UCHAR*>(p) +
                                                    p->Private.NdisPacketOobOffset +
                                                    sizeof(NDIS_PACKET_OOB_DATA));
}
inline PVOID& NDIS_PER_PACKET_INFO_FROM_PACKET(NDIS_PACKET* p, NDIS_PER_PACKET_INFO id) {
    return NDIS_PACKET_EXTENSION_FROM_PACKET(p)->NdisPacketInfo[id];
}
inline void NDIS_SET_PACKET_STATUS(NDIS_PACKET* p, NDIS_STATUS s) { NDIS_OOB_DATA_FROM_PACKET(p)->Status = s; }
inline NDIS_STATUS NDIS_GET_PACKET_STATUS(NDIS_PACKET* p) { return NDIS_OOB_DATA_FROM_PACKET(p)->Status; }

// ---- Pools, packets and buffers -------------------------------------------------------
void NdisAllocatePacketPool(NDIS_STATUS* status, NDIS_HANDLE* poolHandle, UINT numberOfDescriptors,
                            UINT protocolReservedLength);
void NdisFreePacketPool(NDIS_HANDLE poolHandle);
void NdisAllocatePacket(NDIS_STATUS* status, NDIS_PACKET** packet, NDIS_HANDLE poolHandle);
// The packet's buffers stay the caller's.
void NdisFreePacket(NDIS_PACKET* packet);
void NdisAllocateBufferPool(NDIS_STATUS* status, NDIS_HANDLE* poolHandle, UINT numberOfDescriptors);
void NdisFreeBufferPool(NDIS_HANDLE poolHandle);
void NdisAllocateBuffer(NDIS_STATUS* status, NDIS_BUFFER** buffer, NDIS_HANDLE poolHandle,
                        PVOID virtualAddress, UINT length);
// Frees a buffer of NdisAllocateBuffer.
void IoFreeMdl(MDL* mdl);
// Takes the first buffer off the chain (null when there is none).
void NdisUnchainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER** buffer);
void NdisChainBufferAtBack(NDIS_PACKET* packet, NDIS_BUFFER* buffer);
// Copies the per-packet information array of a send packet.
void NdisIMCopySendPerPacketInfo(NDIS_PACKET* destination, NDIS_PACKET* source);

// ---- Sends, receives, statuses, requests ---------------------------------------------------
void NdisMSendComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_PACKET* packet, NDIS_STATUS status);
// A packet indicated with NDIS_STATUS_RESOURCES is copied in the call and is the
// miniport's again at return; one with NDIS_STATUS_SUCCESS comes back through
// the return-packet handler, later or before the call returns.
void NdisMIndicateReceivePacket(NDIS_HANDLE miniportAdapterHandle, NDIS_PACKET** packetArray,
                                UINT numberOfPackets);
void NdisMIndicateStatus(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS generalStatus,
                         PVOID statusBuffer, UINT statusBufferSize);
void NdisMIndicateStatusComplete(NDIS_HANDLE miniportAdapterHandle);
void NdisMSetInformationComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status);
void NdisMQueryInformationComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status);
// NdisMResetComplete: wvx/ndis.h, the same in both.

// ---- Miniport timers (one-shot) --------------------------------------------------------------
// The driver's storage; the platform keeps its state behind Reserved.
struct NDIS_MINIPORT_TIMER {
    PVOID Reserved[8];
};
void NdisMInitializeTimer(NDIS_MINIPORT_TIMER* timer, NDIS_HANDLE miniportAdapterHandle,
                          NDIS_TIMER_FUNCTION timerFunction, PVOID functionContext);
void NdisSetTimer(NDIS_MINIPORT_TIMER* timer, UINT milliseconds);
void NdisMCancelTimer(NDIS_MINIPORT_TIMER* timer, BOOLEAN* timerCancelled);

// ---- Scatter-gather DMA ------------------------------------------------------------------
// The lists come with each send packet (ScatterGatherListPacketInfo).
NDIS_STATUS NdisMInitializeScatterGatherDma(NDIS_HANDLE miniportAdapterHandle, BOOLEAN dma64BitAddresses,
                                            ULONG maximumPhysicalMapping);

// ---- System access ----------------------------------------------------------------------------
void NdisGetSystemUpTime(ULONG* milliseconds);


// ---- The wrapper and the miniport's registration ------------------------------------------
enum NDIS_MEDIUM : int {
    NdisMedium802_3 = 0,
    NdisMedium802_5 = 1,
    NdisMediumFddi = 2,
    NdisMediumWan = 3,
    NdisMediumNative802_11 = 16,
};

// Device PnP events: the values of wvx/ndis_miniport.h.
using NDIS_DEVICE_PNP_EVENT = ULONG;

using W_CHECK_FOR_HANG_HANDLER = BOOLEAN (*)(NDIS_HANDLE miniportAdapterContext);
using W_HALT_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext);
using W_HANDLE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext);
using W_INITIALIZE_HANDLER = NDIS_STATUS (*)(NDIS_STATUS* openErrorStatus, UINT* selectedMediumIndex,
                                             NDIS_MEDIUM* mediumArray, UINT mediumArraySize,
                                             NDIS_HANDLE miniportAdapterHandle,
                                             NDIS_HANDLE wrapperConfigurationContext);
using W_ISR_HANDLER = void (*)(BOOLEAN* interruptRecognized, BOOLEAN* queueMiniportHandleInterrupt,
                               NDIS_HANDLE miniportAdapterContext);
using W_QUERY_INFORMATION_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniportAdapterContext, NDIS_OID oid,
                                                    PVOID informationBuffer, ULONG informationBufferLength,
                                                    ULONG* bytesWritten, ULONG* bytesNeeded);
using W_RESET_HANDLER = NDIS_STATUS (*)(BOOLEAN* addressingReset, NDIS_HANDLE miniportAdapterContext);
using W_SET_INFORMATION_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniportAdapterContext, NDIS_OID oid,
                                                  PVOID informationBuffer, ULONG informationBufferLength,
                                                  ULONG* bytesRead, ULONG* bytesNeeded);
using W_RETURN_PACKET_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext, NDIS_PACKET* packet);
using W_SEND_PACKETS_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext, NDIS_PACKET** packetArray,
                                        UINT numberOfPackets);
using W_CANCEL_SEND_PACKETS_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext, PVOID cancelId);
using W_PNP_EVENT_NOTIFY_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext, NDIS_DEVICE_PNP_EVENT pnpEvent,
                                            PVOID informationBuffer, ULONG informationBufferLength);
using W_MINIPORT_SHUTDOWN_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext);

// The NDIS 5.1 characteristics: the NDIS 3.0, 4.0 and 5.0 slots, then 5.1's.
struct NDIS51_MINIPORT_CHARACTERISTICS {
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    USHORT Filler;
    UINT Reserved;
    W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
    PVOID DisableInterruptHandler;
    PVOID EnableInterruptHandler;
    W_HALT_HANDLER HaltHandler;
    W_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
    W_INITIALIZE_HANDLER InitializeHandler;
    W_ISR_HANDLER ISRHandler;
    W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
    PVOID ReconfigureHandler;
    W_RESET_HANDLER ResetHandler;
    PVOID SendHandler;
    W_SET_INFORMATION_HANDLER SetInformationHandler;
    PVOID TransferDataHandler;
    W_RETURN_PACKET_HANDLER ReturnPacketHandler;
    W_SEND_PACKETS_HANDLER SendPacketsHandler;
    PVOID AllocateCompleteHandler;
    PVOID CoCreateVcHandler;
    PVOID CoDeleteVcHandler;
    PVOID CoActivateVcHandler;
    PVOID CoDeactivateVcHandler;
    PVOID CoSendPacketsHandler;
    PVOID CoRequestHandler;
    W_CANCEL_SEND_PACKETS_HANDLER CancelSendPacketsHandler;
    W_PNP_EVENT_NOTIFY_HANDLER PnPEventNotifyHandler;
    W_MINIPORT_SHUTDOWN_HANDLER AdapterShutdownHandler;
    PVOID Reserved1;
    PVOID Reserved2;
    PVOID Reserved3;
    PVOID Reserved4;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NDIS51_MINIPORT_CHARACTERISTICS) == 124);
static_assert(offsetof(NDIS51_MINIPORT_CHARACTERISTICS, ReturnPacketHandler) == 60);
static_assert(offsetof(NDIS51_MINIPORT_CHARACTERISTICS, CancelSendPacketsHandler) == 96);
#endif

// Attribute flags of NdisMSetAttributesEx.
constexpr ULONG NDIS_ATTRIBUTE_BUS_MASTER = 0x08;
constexpr ULONG NDIS_ATTRIBUTE_DESERIALIZE = 0x20;
constexpr ULONG NDIS_ATTRIBUTE_USES_SAFE_BUFFER_APIS = 0x200;

using W_UNLOAD_HANDLER = void (*)(PVOID driverObject);

constexpr NDIS_STATUS NDIS_STATUS_BAD_VERSION = static_cast<NDIS_STATUS>(0xC0010004u);
constexpr NDIS_STATUS NDIS_STATUS_BAD_CHARACTERISTICS = static_cast<NDIS_STATUS>(0xC0010005u);

void NdisInitializeWrapper(NDIS_HANDLE* wrapperHandle, PVOID systemSpecific1, PVOID systemSpecific2,
                           PVOID systemSpecific3);
NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE wrapperHandle, NDIS51_MINIPORT_CHARACTERISTICS* characteristics,
                                  UINT characteristicsLength);
void NdisMRegisterUnloadHandler(NDIS_HANDLE wrapperHandle, W_UNLOAD_HANDLER unloadHandler);
void NdisTerminateWrapper(NDIS_HANDLE wrapperHandle, PVOID systemSpecific);
void NdisMSetAttributesEx(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE miniportAdapterContext,
                          UINT checkForHangTimeInSeconds, ULONG attributeFlags, ULONG adapterType);
// The configuration of the adapter behind the context given to initialisation.
void NdisOpenConfiguration(NDIS_STATUS* status, NDIS_HANDLE* configurationHandle,
                           NDIS_HANDLE wrapperConfigurationContext);

}  // extern "C++"
