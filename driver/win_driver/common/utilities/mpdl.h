// The NDIS-version layer: what the MAC layers use of NDIS packets, buffers,
// scatter-gather DMA, timers and system access. Below its NDIS 6.0 form, where
// a "packet" is a net buffer list carrying one net buffer and a "buffer" an
// MDL; the NDIS 5.1 driver's form is miniport/ndis5x/mpdl5.h.
#pragma once

#include "common/utilities/mpdldefs.h"
#include "wvx/dot11.h"
#include "wvx/nbl.h"
#include "wvx/ndis_hw.h"

#if WVX_NDIS5
#include "miniport/ndis5x/mpdl5.h"
#else

// What the MAC layers hand NDIS as a packet.
using MPDL_PACKET = NET_BUFFER_LIST;

struct FLOW_PROCESSOR;
struct SEND_LIST_RECORD;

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
// The 802.1Q VLAN ids that mark a packet's port: the PAN port, the station.
constexpr ULONG MPDL_VLAN_ID_PAN = 2;
constexpr ULONG MPDL_VLAN_ID_STATION = 1;
NTSTATUS mpdlSetPacketPriority(NET_BUFFER_LIST* list, ULONG tid, ULONG flag);
// The user priority and the VLAN id of a packet's 802.1Q information.
ULONG mpdlGetPacketTid(NET_BUFFER_LIST* list);
ULONG mpdlGetPacketVlanId(NET_BUFFER_LIST* list);
constexpr ULONG DOT11_EXTSTA_SEND_CONTEXT_SIZE = 24;
NTSTATUS mpdlGetDot11SendContext(NET_BUFFER_LIST* list, UCHAR* out /* 24 bytes */);

// ---- Send completion and receive indication -------------------------------------------
// Completes one list to NDIS and counts it off the upper MAC's pending sends.
void mpdlMpPacketSendComplete(FLOW_PROCESSOR* upperMac, NET_BUFFER_LIST* list, NDIS_STATUS status,
                              ULONG dispatchLevel);
// Completes every list of the record's chain, one at a time. Returns 0.
NTSTATUS mpdlMpListSendComplete(FLOW_PROCESSOR* upperMac, SEND_LIST_RECORD* record);
// Indicates one received list while the miniport runs; STATUS_UNSUCCESSFUL
// otherwise (the caller keeps the list). The receive context is the one kept
// in the packet's receive information; its RSSI is turned into dBm.
NTSTATUS mpdlIndicateReceivePacket(FLOW_PROCESSOR* upperMac, NET_BUFFER_LIST* list,
                                   DOT11_EXTSTA_RECV_CONTEXT* receiveContext,
                                   ULONG lowResources);
constexpr LONG MPDL_RSSI_OFFSET = 95;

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
// The caller closes the handle.
NDIS_STATUS mpdlOpenConfiguration(FLOW_PROCESSOR* fp, NDIS_HANDLE* configurationHandle);

BOOLEAN mpdlIsEitherFlagSet(ULONG a, ULONG b);
ULONG mpdlAndMask(ULONG a, ULONG b);
// PCI configuration space of the adapter; both return the bytes transferred.
ULONG mpdlReadPciConfig(NDIS_HANDLE adapterHandle, ULONG offset, PVOID buffer, ULONG length);
ULONG mpdlWritePciConfig(NDIS_HANDLE adapterHandle, ULONG offset, PVOID buffer, ULONG length);

// ---- 802.11 frame and header routines ---------------------------------------------

NTSTATUS mpdlParseMacHeader(NET_BUFFER_LIST* list, MDL** mdl, MPDL_MAC_HDR_INFO* info,
                            ULONG* flags);
NTSTATUS mpdlParseMacHeaderNdis60(NET_BUFFER_LIST* list, MDL** mdl, MPDL_MAC_HDR_INFO* info,
                                  ULONG* flags);
NTSTATUS mpdlCreateTxMacHdrPhase1(UCHAR* header, ULONG headerSize, ULONG txFlags,
                                  const MPDL_MAC_HDR_INFO* packet, ULONG ibss,
                                  UCHAR* destination, ULONG* headerLength);
NTSTATUS mpdlTxSetDsAddresses(UCHAR* header, const UCHAR* bssid, const UCHAR* destination,
                              ULONG ibss, ULONG infrastructure);
NTSTATUS mpdlTxSetIbssAddresses(UCHAR* header, const UCHAR* bssid, const UCHAR* destination,
                                ULONG flag);
NTSTATUS mpdlTxSetFromDsAddresses(UCHAR* header, const UCHAR* newAddress2,
                                  const UCHAR* newAddress1);
NTSTATUS mpdlRxSwapToFromDsAddresses(UCHAR* header, ULONG flag);
NTSTATUS mpdlConstructInternalDataPacket(const UCHAR* source, const UCHAR* destination,
                                         const UCHAR* payload, ULONG length, ULONG txFlags,
                                         UCHAR** buffer, ULONG* bufferLength);
void mpdlFreeInternalDataPacket(UCHAR* buffer, ULONG bufferLength);
NTSTATUS mpdlTxHandleLLCHeader(ULONG flag, MPDL_TX_HEADER_RECORD* header,
                               const MPDL_LLC_RECORD* llc);
NTSTATUS mpdlCopyWlanPacketToTxInternal(NDIS_HANDLE ndisHandle, NDIS_HANDLE pool,
                                        NET_BUFFER_LIST* source, NET_BUFFER_LIST** copy);
NTSTATUS mpdlFreeCopiedOrInternalWlanPacket(NET_BUFFER_LIST* list);
NTSTATUS mpdlCreatePayloadFromAMSDU(const UCHAR* subframeHeader, const UCHAR* mpduHeader,
                                    const UCHAR* body, ULONG bodyLength, UCHAR** buffer,
                                    ULONG* length);
void mpdlFreePayloadOfAMSDU(NET_BUFFER_LIST* list, ULONG withBuffer);
NTSTATUS mpdlCreateISVPmodeWrap(UCHAR* frame, ULONG ignored, ULONG* headerLength);

#endif  // WVX_NDIS5
