// The NDIS 5.1 miniport interface the NDIS 5.1 driver compiles against:
// packets and buffers with their pools, the out-of-band block and per-packet
// information, send completion, receive indication, status indication,
// request completion, miniport timers and system access. Our own
// declarations, written from the public NDIS 5.1 interface as the driver
// uses it.
#pragma once

#include "wvx/nbl.h"
#include "wvx/ndis.h"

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

}  // extern "C++"
