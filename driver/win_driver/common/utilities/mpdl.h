// The NDIS-version layer (NDIS 6.0): what the MAC layers use of NDIS packets,
// buffers, scatter-gather DMA, timers and system access. A "packet" is a net
// buffer list carrying one net buffer; a "buffer" is an MDL.
#pragma once

#include "wvx/dot11.h"
#include "wvx/nbl.h"
#include "wvx/ndis_hw.h"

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
// What the parser learns of a packet's MAC header.
struct MPDL_MAC_HDR_INFO {
    UCHAR* header;
    ULONG headerLength;
    UCHAR* payload;  // null when none was found
    ULONG llcLength;
    ULONG totalLength;
};

// Frame-control bits.
constexpr USHORT FC_TYPE_MASK = 0x000C;
constexpr USHORT FC_TYPE_CONTROL = 0x0004;
constexpr USHORT FC_TYPE_DATA = 0x0008;
constexpr USHORT FC_SUBTYPE_MASK = 0x00F0;
constexpr USHORT FC_QOS_SUBTYPE = 0x0080;
constexpr USHORT FC_NO_DATA_SUBTYPE = 0x0040;
constexpr USHORT FC_TO_DS = 0x0100;
constexpr USHORT FC_FROM_DS = 0x0200;
constexpr USHORT FC_DS_BITS = FC_TO_DS | FC_FROM_DS;
constexpr USHORT FC_MORE_FRAGMENTS = 0x0400;
constexpr USHORT FC_SUBTYPE_BAR = 0x0080;  // of a control frame

// QoS-control bits.
constexpr USHORT QOS_TID_MASK = 0x000F;
constexpr ULONG QOS_ACK_POLICY_SHIFT = 5;
constexpr USHORT QOS_ACK_POLICY_MASK = 0x3;
constexpr USHORT QOS_ACK_POLICY_NORMAL = 0;
constexpr USHORT QOS_ACK_POLICY_BLOCK = 3;
constexpr USHORT FC_POWER_MGMT = 0x1000;
constexpr USHORT FC_ORDER = 0x8000;

// Transmit flags of the upper MAC's packets.
constexpr ULONG MPDL_TXF_INTERNAL = 0x02;
constexpr ULONG MPDL_TXF_POWER_MGMT = 0x20;
constexpr ULONG MPDL_TXF_NULL_DATA = 0x80;
constexpr ULONG MPDL_TXF_NO_LLC = 0x40000;
constexpr ULONG MPDL_TXF_OWN_SNAP = 0x200000;

// The driver's own organisation code in SNAP headers.
constexpr UCHAR MPDL_OWN_OUI[3] = {0x00, 0x1B, 0xD8};

constexpr ULONG MPDL_MAX_MPDU = 2346;
constexpr ULONG MPDL_AMSDU_BUFFER = 4096;
constexpr ULONG MPDL_AMSDU_HEADER = 26;
constexpr ULONG MPDL_SNIFFER_WRAP = 32;

// The header area of a transmit record: header bytes followed by room.
struct MPDL_TX_HEADER_RECORD {
    UCHAR* area;
    ULONG areaSize;
    ULONG headerLength;
    ULONG totalLength;
    ULONG remainingLength;
};

struct MPDL_LLC_RECORD {
    const UCHAR* bytes;
    ULONG length;
};

NTSTATUS mpdlParseMacHeader(NET_BUFFER_LIST* list, MDL** mdl, MPDL_MAC_HDR_INFO* info,
                            ULONG* flags);
NTSTATUS mpdlParseMacHeaderNdis60(NET_BUFFER_LIST* list, MDL** mdl, MPDL_MAC_HDR_INFO* info,
                                  ULONG* flags);
// 802.11 header length for a frame control (no header: 24).
ULONG mpdlMacHeaderLength(const UCHAR* header);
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
