// The NDIS-version layer of the NDIS 5.1 driver: packets are NDIS_PACKETs
// with NDIS_BUFFER (MDL) chains, timers are miniport timers, scatter-gather
// lists come with the packet. NDIS exchanges Ethernet frames with this driver,
// so the layer also turns them into 802.11 frames and back (802.1H).
#pragma once

#include "common/utilities/mpdldefs.h"
#include "wvx/ndis5.h"
#include "wvx/ndis_hw.h"

// What the MAC layers hand NDIS as a packet.
using MPDL_PACKET = NDIS_PACKET;

struct FLOW_PROCESSOR;
struct CURRENT_FLOW;

constexpr ULONG MPDL_NDIS_VERSION = 0x0501;
ULONG mpdlGetNdisVersion();

// Ethernet and LLC/SNAP layouts (network order).
constexpr ULONG ETH_HEADER_LEN = 14;
constexpr ULONG ETH_TYPE_OFFSET = 12;
constexpr ULONG SNAP_HEADER_LEN = 8;
constexpr ULONG DOT11_DATA_HEADER_LEN = 24;
constexpr UCHAR SNAP_RFC1042[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr UCHAR SNAP_BRIDGE_TUNNEL[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0xF8};
// Types below this are 802.3 length fields.
constexpr USHORT ETH_TYPE_MIN = 0x0200;
// The EtherTypes carried with the bridge-tunnel SNAP header.
constexpr USHORT ETH_TYPE_IPX = 0x8137;
constexpr USHORT ETH_TYPE_AARP = 0x80F3;
constexpr UCHAR MPDL_PROMISCUOUS_ADDRESS[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Per-packet flags of the header parse (the upper MAC's transmit flags).
constexpr ULONG MPDL_PKF_OWN_LLC = 0x20000;  // the frame carries its own LLC/SNAP header
constexpr ULONG MPDL_PKF_LLC_A = 0x04;       // with MPDL_PKF_LLC_B: the LLC is taken as given
constexpr ULONG MPDL_PKF_LLC_B = 0x02;

// The protocol-reserved bytes of the driver's packets.
constexpr UINT MPDL_PROTOCOL_RESERVED = 16;

// ---- Buffers and packets -----------------------------------------------------------
void mpdlQueryBuffer(MDL* buffer, PVOID* address, ULONG* length);
void mpdlGetNextBuffer(MDL* buffer, MDL** next);
NTSTATUS mpdlGetFirstBuffer(NDIS_PACKET* packet, MDL** buffer);
// The first buffer, its readable address and byte count, and the chain's total.
void mpdlGetFirstBufferFromPacket(NDIS_PACKET* packet, MDL** buffer, PVOID* address, ULONG* length,
                                  ULONG* totalLength);
NTSTATUS mpdlAllocateBuffer(MDL** buffer, NDIS_HANDLE bufferPool, PVOID address, ULONG length);
void mpdlFreeBuffer(MDL* buffer);
// A packet holding the whole chain.
NTSTATUS mpdlAllocatePacket(NDIS_PACKET** packet, NDIS_HANDLE packetPool, MDL* chain);
NTSTATUS mpdlSetPacketContext(NDIS_PACKET* packet, PVOID descriptor);
PVOID mpdlGetPacketContext(NDIS_PACKET* packet);
// The chain's total length (its counts cached in the packet).
ULONG mpdlQueryPacket(NDIS_PACKET* packet, ULONG* totalLength);
void mpdlSetPacketLength(NDIS_PACKET* packet, MDL* buffer, ULONG length);
NTSTATUS mpdlSetPacketPriority(NDIS_PACKET* packet, ULONG tid, ULONG flag);
ULONG mpdlGetPacketTid(NDIS_PACKET* packet);
NTSTATUS mpdlGetDot11SendContext(NDIS_PACKET* packet, UCHAR* out);
BOOLEAN mpdlIsEitherFlagSet(ULONG a, ULONG b);
NTSTATUS mpdlAllocateBufferAndPacketPools(NDIS_HANDLE adapterHandle, NDIS_HANDLE* bufferPool,
                                          NDIS_HANDLE* packetPool, ULONG bufferCount, ULONG packetCount);
// Each frees its pool when the flag is 1 and the pool exists.
void mpdlFreeBufferPool(NDIS_HANDLE bufferPool, ULONG flag);
void mpdlFreePacketPool(NDIS_HANDLE packetPool, ULONG flag);
// A one-element packet array from the flow's memory.
NTSTATUS mpdlWlanPacketListHeadCreate(CURRENT_FLOW* flow, NDIS_PACKET* packet, NDIS_PACKET*** list);

// ---- Scatter-gather ---------------------------------------------------------------------
struct MPDL_SG_RECORD {
    SCATTER_GATHER_LIST* sgList;
    NDIS_HANDLE dmaHandle;
    NDIS_PACKET* packet;
    ULONG listBufferSize;
    UCHAR* listBuffer;
};
NTSTATUS mpdlInitiateSGL(NDIS_HANDLE adapterHandle, NDIS_HANDLE* dmaHandle);
// The list comes with the packet: ready at return (STATUS_UNSUCCESSFUL: no callback follows).
NTSTATUS mpdlAllocateNetBufferSGList(NDIS_HANDLE dmaHandle, PVOID descriptor, MPDL_SG_RECORD* record,
                                     NDIS_PACKET* packet, ULONG recordSize, ULONG atDispatch);
void mpdlModifySGList(MPDL_SG_RECORD* record, SCATTER_GATHER_LIST* list);
NTSTATUS mpdlFreeSGList(MPDL_SG_RECORD* record);

// ---- Send completion and receive indication -------------------------------------------
// The 28-byte send list handed to the upper MAC (i386).
struct SEND_LIST_RECORD {
    NDIS_PACKET** packets;
    NDIS_PACKET* current;
    NDIS_STATUS status;
    ULONG count;
    ULONG completed;
    UCHAR dispatchLevel;
    ULONG reserved;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(SEND_LIST_RECORD) == 28);
#endif

void mpdlMpPacketSendComplete(FLOW_PROCESSOR* upperMac, NDIS_PACKET* packet, NDIS_STATUS status,
                              ULONG dispatchLevel);
NTSTATUS mpdlMpListSendComplete(FLOW_PROCESSOR* upperMac, SEND_LIST_RECORD* list);
NTSTATUS mpdlIndicateReceivePacket(FLOW_PROCESSOR* upperMac, NDIS_PACKET* packet, PVOID receiveRecord,
                                   ULONG lowResources);

// ---- Timers (one-shot, milliseconds) ---------------------------------------------------
NDIS_STATUS mpdlAllocateAndInitTimerObject(NDIS_HANDLE* timer, NDIS_HANDLE adapterHandle,
                                           NDIS_TIMER_FUNCTION callback, PVOID context);
BOOLEAN mpdlSetTimerObject(NDIS_HANDLE timer, ULONG ms);
BOOLEAN mpdlCancelTimerObject(NDIS_HANDLE timer);
void mpdlFreeTimerObject(NDIS_HANDLE timer);

void mpdlGetSystemUpTime(ULONG* ms);

// ---- Ethernet and 802.11 frames -------------------------------------------------------
// Parses an outgoing Ethernet packet: header, and its LLC/SNAP when it has one.
NTSTATUS mpdlParseMacHeader(NDIS_PACKET* packet, MDL** buffer, MPDL_MAC_HDR_INFO* info, ULONG* flags);
NTSTATUS mpdlParseMacHeaderNdis50(NDIS_PACKET* packet, MDL** buffer, MPDL_MAC_HDR_INFO* info, ULONG* flags);
// The data header's address 2, type and power bits from the Ethernet header.
NTSTATUS mpdlCreateTxMacHdrPhase1(UCHAR* header, ULONG headerSize, ULONG txFlags,
                                  const MPDL_MAC_HDR_INFO* packet, ULONG ibss, UCHAR* destination,
                                  ULONG* headerLength);
NTSTATUS mpdlTxSetDsAddresses(UCHAR* header, const UCHAR* bssid, const UCHAR* destination, ULONG ibss,
                              ULONG infrastructure);
NTSTATUS mpdlTxSetIbssAddresses(UCHAR* header, const UCHAR* bssid, const UCHAR* destination, ULONG flag);
// Appends the frame's LLC/SNAP header to the 802.11 header being built.
NTSTATUS mpdlTxHandleLLCHeader(CURRENT_FLOW* flow, MPDL_TX_HEADER_RECORD* header,
                               const MPDL_MAC_HDR_INFO* packet, ULONG txFlags);
// Turns a received data MSDU (payload after its 802.11 header) into an
// Ethernet frame in place: the start moves back over the header's end.
NTSTATUS mpdlRxSwapToFromDsAddresses(UCHAR** payload, USHORT* payloadLength, const UCHAR* header,
                                     ULONG flag);
// Turns one A-MSDU subframe {DA, SA, length, body} of `available` bytes into
// an Ethernet frame in place.
NTSTATUS mpdlCreatePayloadFromAMSDU(UCHAR* subframe, ULONG available, UCHAR** frame, ULONG* frameLength);
NTSTATUS mpdlConstructInternalDataPacket(const UCHAR* source, const UCHAR* destination,
                                         const UCHAR* payload, ULONG length, ULONG txFlags,
                                         UCHAR** buffer, ULONG* bufferLength);
void mpdlFreeInternalDataPacket(UCHAR* buffer, ULONG bufferLength);
NTSTATUS mpdlCopyWlanPacketToTxInternal(NDIS_HANDLE bufferPool, NDIS_HANDLE packetPool, NDIS_PACKET* source,
                                        NDIS_PACKET** copy);
NTSTATUS mpdlFreeCopiedOrInternalWlanPacket(NDIS_PACKET* packet);
void mpdlFreePayloadOfAMSDU(NDIS_PACKET* packet, ULONG withBuffer);

// The sniffer's view of a received frame (the upper MAC's receive record).
struct MPDL_SNIFFER_RECORD {
    UCHAR* frame;          // the 802.11 frame; becomes the wrapped frame
    ULONG length;
    UCHAR* bufferStart;    // the buffer around the frame: room before and after it
    ULONG bufferLength;
    ULONG radioWord;       // leading radio word
    ULONG noise;           // 0x7FFFFFFF: unknown
    ULONG rateCode;
    ULONG radioFlags;
    UCHAR signal;          // 0: unknown; dBm + 95
    UCHAR signalB;
    UCHAR mode;
    UCHAR channel;
};
constexpr ULONG MPDL_PMODE_HEADER = 14;
constexpr ULONG MPDL_PMODE_STRIP = 18;
constexpr ULONG MPDL_SNIFF_WRAP = 20;
constexpr ULONG MPDL_SNIFF_TRAILER = 40;
constexpr ULONG MPDL_SNIFF_KEEP_HEADER = 0x10;
constexpr ULONG MPDL_SNIFF_KEEP_PAYLOAD = 0x100;
constexpr ULONG MPDL_SNIFF_RADIO = 0x01;
NTSTATUS mpdlCreateISVPmode8023Header(UCHAR** frame, ULONG* frameLength, ULONG* headerSize);
NTSTATUS mpdlCreateISVPmodeWrap(MPDL_SNIFFER_RECORD* record, ULONG copyLimit, ULONG flags, ULONG kind,
                                ULONG* headerSize);
