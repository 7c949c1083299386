// The upper MAC's boundary: the entry functions the binding calls, the
// functions through which its services reach the operating system, the
// pass-through functions into the lower MAC and the functions by which the
// lower MAC reports upward.
#pragma once

#include "wvx/dot11.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "wvx/nbl.h"

struct FLOW_PROCESSOR;
struct ADAPTER_CONTEXT;
struct OID_REQUEST_BLOCK;
struct SCATTER_GATHER_LIST;
struct PACKET_QUEUE;
struct SERVICE_HEADER;
struct MDC_CONTEXT;

// Payload of an upper-MAC event started for a lower-MAC status.
struct HMAC_STATUS_INDICATION {
    ULONG status;
    PVOID buffer;
    ULONG length;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HMAC_STATUS_INDICATION) == 12);
#endif

// The Native 802.11 PHY-state parameters the PHY-state statuses become.
#pragma pack(push, 1)
struct HMAC_PHY_STATE_BLOCK {
    NDIS_OBJECT_HEADER header;  // {0x80, 1, 12}
    ULONG phyId;
    UCHAR hardwareState;
    UCHAR softwareState;
    USHORT reserved;
};
#pragma pack(pop)
static_assert(sizeof(HMAC_PHY_STATE_BLOCK) == 12);
static_assert(offsetof(HMAC_PHY_STATE_BLOCK, hardwareState) == 8);

// Event 217's payload: the binding's send-list record, then the list's current
// packet; the rest belongs to the transmit service.
struct HTX_PACKET_DESCRIPTOR {
    SEND_LIST_RECORD sendList;  // as the binding handed it
    NET_BUFFER_LIST* packet;
    ULONG reserved[11];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HTX_PACKET_DESCRIPTOR) == 76);
#endif

// The head of a transmit node: only the fields the boundary reads.
struct HTX_NODE {
    HTX_NODE* next;
    HTX_NODE* previous;
    NET_BUFFER_LIST* packet;
    PACKET_QUEUE* queue;
    PVOID record;
    SERVICE_HEADER* service;  // the transmit service, set when a list is requested
    PVOID sgStorage;
    UCHAR drop;               // set by the header events to drop the frame
};

// Event 226's payload.
struct HTX_RECONSTRUCT_RECORD {
    HTX_NODE* node;
    SCATTER_GATHER_LIST* sgList;
    UCHAR fromCallback;
    UCHAR* drop;
};

// Event 227's payload.
struct HTX_COMPLETE_RECORD {
    HTX_NODE* node;
    ULONG status;
    ULONG reserved;
};

// The lower MAC's indication block of a received frame: the fields read here.
struct HMAC_RX_INDICATION {
    PVOID frame;
    ULONG length;
    ULONG flags;
    UCHAR handled;
    UCHAR repeat;
    ULONG panFrame;
    volatile LONG packetsOutstanding;  // OS packets built on the frame, not yet returned
    UCHAR notCounted;
};

// Flags of the indication block.
constexpr ULONG HMAC_RX_FLAG_DRIVER_MEMORY = 0x08;  // data in driver memory
constexpr ULONG HMAC_RX_FLAG_STATIC = 0x20;         // static descriptor
constexpr ULONG HMAC_RX_FLAG_AMSDU = 0x40;          // one packet of an A-MSDU
constexpr ULONG HMAC_RX_LOW_RESOURCES = HMAC_RX_FLAG_DRIVER_MEMORY | HMAC_RX_FLAG_STATIC;

// The WLAN_PACKET of a received frame (the lower MAC's MSDU node): the fields
// read here.
struct HMAC_RX_PACKET {
    HMAC_RX_PACKET* next;
    HMAC_RX_PACKET* previous;
    NET_BUFFER_LIST* packet;
    HMAC_RX_INDICATION* indication;
    volatile LONG* done;    // the lower MAC's done word of its indication call
    volatile LONG state;    // indication against return, below
    DOT11_EXTSTA_RECV_CONTEXT* receiveContext;
};

// State word of a received packet: the binding's return moves 0 to 2; the
// indication moves 0 to 1 once it is over; 3 always returns through the upper MAC.
constexpr LONG HMAC_RX_STATE_INDICATING = 0;
constexpr LONG HMAC_RX_STATE_INDICATED = 1;
constexpr LONG HMAC_RX_STATE_RETURNED = 2;
constexpr LONG HMAC_RX_STATE_UPPER_RETURN = 3;

// Event 246's payload.
struct HMAC_RETURN_RECORD {
    PVOID node;
    NET_BUFFER_LIST* packet;
    ULONG status;
    UCHAR fromOs;
};

// Event 13's payload and the lower MAC's suspend request.
struct HMAC_SUSPEND_RECORD {
    ULONG wowlanArmed;
    ULONG confirmRelease;
};
static_assert(sizeof(HMAC_SUSPEND_RECORD) == 8);

// ---- Entry functions (the binding) ---------------------------------------------------
NTSTATUS hmacAlMpInitialize(NDIS_HANDLE adapterHandle, ADAPTER_CONTEXT* context,
                            NDIS_HANDLE configurationHandle);
NDIS_STATUS hmacAlMpOidRequest(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
void hmacAlMpSendPackets(FLOW_PROCESSOR* upperMac, SEND_LIST_RECORD record);
void hmacTxProcessSGList(PVOID deviceObject, PVOID reserved, SCATTER_GATHER_LIST* list,
                         PVOID context);
NTSTATUS hmacAlMpReturnPacket(FLOW_PROCESSOR* upperMac, NET_BUFFER_LIST* packet);
BOOLEAN hmacAlMpCheckForHang(FLOW_PROCESSOR* upperMac);
NTSTATUS hmacAlMpReset(FLOW_PROCESSOR* upperMac);
void hmacAlPostResetWD(FLOW_PROCESSOR* upperMac);
NTSTATUS hmacAlMpRestart(FLOW_PROCESSOR* upperMac);
void hmacAlMpHalt(FLOW_PROCESSOR* upperMac);
NTSTATUS hmacAlMpCleanup(FLOW_PROCESSOR* upperMac);
void hmacAlMpDestruct(FLOW_PROCESSOR* upperMac);

// ---- The services' road to the operating system ----------------------------------------
void hmacAlMpResetComplete(FLOW_PROCESSOR* upperMac, NDIS_STATUS status);
// Hands a status to the adaptation layer for the adapter of the upper MAC's
// flow processor; a null processor only traces.
NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FLOW_PROCESSOR* upperMac, ULONG statusCode,
                                             PVOID buffer, ULONG length, const char* callerName,
                                             ULONG callerLine, ULONG port);
// 1 when the packet was consumed (freed) here, 0 when the OS holds it.
UCHAR hmacAlMpIndicateReceivePacket(FLOW_PROCESSOR* upperMac, NET_BUFFER_LIST* packet);
ULONG hmacAlIsNicSetupComplete(FLOW_PROCESSOR* upperMac);

// ---- Pass-through into the lower MAC (a processor of either layer) ------------------------
NTSTATUS hmacAlPtQueryInformation(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer, ULONG length,
                                  ULONG* bytesWritten, ULONG* bytesNeeded);
NTSTATUS hmacAlPtSetInformation(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer, ULONG length,
                                ULONG* bytesRead, ULONG* bytesNeeded);
NTSTATUS hmacAlPtQueryInformationWithPort(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer,
                                          ULONG length, ULONG* bytesWritten, ULONG* bytesNeeded,
                                          ULONG port);
NTSTATUS hmacAlPtSetInformationWithPort(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer,
                                        ULONG length, ULONG* bytesRead, ULONG* bytesNeeded,
                                        ULONG port);
NTSTATUS hmacAlPtMethodInformationWithPort(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer,
                                           ULONG inputLength, ULONG* bytesRead,
                                           ULONG* bytesNeeded, ULONG outputLength,
                                           ULONG* bytesWritten, ULONG port);
void hmacAlPtSendPackets(FLOW_PROCESSOR* fp, PACKET_QUEUE* queue, ULONG count);
void hmacAlPtReturnPacket(FLOW_PROCESSOR* fp, PVOID node);
// Reads a lower-MAC ordinal (kind 0: fixed u32) for a flow processor of either
// layer; length is the buffer's size in and the bytes written out.
NTSTATUS hmacAlPtQueryOrdinal(FLOW_PROCESSOR* fp, ULONG ordinal, ULONG kind, PVOID buffer,
                              USHORT* length);
NTSTATUS hmacAlPtSetOrdinal(FLOW_PROCESSOR* fp, ULONG ordinal, ULONG kind, PVOID buffer,
                            USHORT length);

// ---- Upward, from the lower MAC ----------------------------------------------------------
// (The upper MAC's flow processor first; a null processor does nothing and
// returns 0.) Statuses 0x6004xxxx (firmware notifications) take their length
// from the low 14 bits of the word in front of the buffer.
NTSTATUS hmacAlPtIndicateStatus(FLOW_PROCESSOR* upperMac, ULONG status, PVOID buffer,
                                ULONG length);
NTSTATUS hmacAlPtResetComplete(FLOW_PROCESSOR* upperMac, ULONG status);
NTSTATUS hmacAlPtSendComplete(FLOW_PROCESSOR* upperMac, PVOID packet, ULONG status);
NTSTATUS hmacAlPtIndicateReceivePacket(FLOW_PROCESSOR* upperMac, PVOID packetArray);
