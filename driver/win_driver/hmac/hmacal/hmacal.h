// The upper MAC's boundary: the entry functions the binding calls, the
// functions through which its services reach the operating system, the
// pass-through functions into the lower MAC and the functions by which the
// lower MAC reports upward.
#pragma once

#include "wvx/dot11.h"
#include "common/utilities/mpdl.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacrxtypes.h"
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

// The frame flags of a sent frame (descriptor and transmit record).
constexpr ULONG HTX_FLAG_MGMT = 0x1;
constexpr ULONG HTX_FLAG_INTERNAL = 0x2;
constexpr ULONG HTX_FLAG_EAPOL = 0x10;
constexpr ULONG HTX_FLAG_POWER_MGMT = 0x20;
constexpr ULONG HTX_FLAG_NULL_DATA = 0x80;
constexpr ULONG HTX_FLAG_COPIED = 0x100;
constexpr ULONG HTX_FLAG_ENGINE_BYPASS = 0x200;
constexpr ULONG HTX_FLAG_KEEP = 0x400;        // left in the list by the lower MAC; alone: not sent
constexpr ULONG HTX_FLAG_DROP_LIST = 0x800;
constexpr ULONG HTX_FLAG_NO_SEQUENCE = 0x902;  // any of them: no per-TID sequence number
constexpr ULONG HTX_FLAG_CCX_REPORT = 0x1000;
constexpr ULONG HTX_FLAG_PAN = 0x40000;
constexpr ULONG HTX_FLAG_PAN_PS_DELIVERY = 0x200000;
constexpr ULONG HTX_FLAG_MGMT_OPTION = 0x400000;

constexpr ULONG HTX_RECORD_SIZE = 184;
constexpr ULONG HTX_HEADER_ROOM = 64;
constexpr ULONG HTX_SG_AREA = 188;

// The transmit record of a sent frame, shared with the lower MAC.
#pragma pack(push, 1)
struct HTX_TX_RECORD {
    ULONG recordSize;          // 184
    ULONG payloadOffset;       // the 802.11 header's length in the packet
    ULONG payloadLength;       // the packet's length less that header
    ULONG headerRoom;          // 64
    ULONG headerLength;        // built in `header`: 802.11 header, then LLC/SNAP
    ULONG flags;               // HTX_FLAG_*
    ULONG result;
    USHORT fragmentCount;      // outstanding fragments, kept by the lower MAC
    UCHAR fragmentBitmap;
    UCHAR fragmentsSent;
    UCHAR failedFragments;
    UCHAR retries;
    UCHAR failureFlags;
    UCHAR releaseTrigger;      // block-ack road: a release triggers the agreement's scheduler
    UCHAR scheduleNow;         // block-ack road: an insertion triggers the agreement's scheduler
    UCHAR reserved37[3];
    ULONGLONG sendTime;        // 100-ns system time when the chain started
    ULONGLONG sendTimeUs;
    ULONGLONG commitTime;
    ULONGLONG completionTimeUs;
    ULONG lifetime;            // microseconds
    ULONG stationStamp;
    UCHAR releaseToScheduler;
    UCHAR streamTid;           // the admitted stream (8-16) the QoS service put the frame in, 0 none
    UCHAR reserved82[2];
    ULONG onAirBytes;
    ULONG packetStatus;
    ULONG lastResponseStatus;
    ULONG tid;
    ULONG panFrame;            // the lower MAC's interface: 0 station, 1 PAN
    ULONG baRetry[2];          // block-ack road: responses counted, the response kind
    ULONG completed;
    UCHAR lastPacket;
    UCHAR drop;                // set by a header handler that refuses the frame
    UCHAR dispatchLevel;
    UCHAR reserved119;
    UCHAR header[HTX_HEADER_ROOM];
};
#pragma pack(pop)
static_assert(sizeof(HTX_TX_RECORD) == HTX_RECORD_SIZE);
static_assert(offsetof(HTX_TX_RECORD, fragmentCount) == 28);
static_assert(offsetof(HTX_TX_RECORD, retries) == 33);
static_assert(offsetof(HTX_TX_RECORD, sendTime) == 40);
static_assert(offsetof(HTX_TX_RECORD, lifetime) == 72);
static_assert(offsetof(HTX_TX_RECORD, panFrame) == 100);
static_assert(offsetof(HTX_TX_RECORD, lastPacket) == 116);
static_assert(offsetof(HTX_TX_RECORD, header) == 120);

// The transmit node (the WLAN_PACKET of a sent frame), from the lookaside list
// of the transmit service; it begins with the links of its PACKET_QUEUE.
struct HTX_NODE {
    HTX_NODE* next;
    HTX_NODE* previous;
    NET_BUFFER_LIST* packet;  // the OS packet, or the driver's own
    PACKET_QUEUE* queue;      // 0 once removed
    HTX_TX_RECORD* record;
    SERVICE_HEADER* service;  // the transmit service, set when a list is requested
    UCHAR* sgStorage;         // the scatter-gather area below
    HTX_TX_RECORD txRecord;
    alignas(sizeof(void*)) UCHAR sgArea[HTX_SG_AREA];
    UCHAR reserved[16];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HTX_NODE) == 416);
static_assert(offsetof(HTX_NODE, txRecord) == 28);
#endif

// Events 217 and 218's payload. The first seven fields are the binding's
// send-list record; event 217 carries them with the packet set.
struct HTX_PACKET_DESCRIPTOR {
    SEND_LIST_RECORD sendList;
    PACKET_QUEUE* queue;      // event 218: the list's queue
    HTX_NODE* node;           // event 218: the packet's node
    ULONG flags;              // HTX_FLAG_*
    UCHAR lastPacket;
    NET_BUFFER_LIST* packet;
    UCHAR packetInfoValid;
    ULONG packetInfo[6];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HTX_PACKET_DESCRIPTOR) == 76);
static_assert(offsetof(HTX_PACKET_DESCRIPTOR, packet) == 44);
static_assert(offsetof(HTX_PACKET_DESCRIPTOR, packetInfo) == 52);
#endif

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

// A received frame: the lower MAC's MSDU node (its packet head serves as the
// WLAN_PACKET of the OS packets built on it) and its indication block.
using HMAC_RX_INDICATION = MMAC_RX_INDICATION;
using HMAC_RX_PACKET = MMAC_RX_PACKET_HEAD;

// Flags of the indication block.
constexpr ULONG HMAC_RX_FLAG_DRIVER_MEMORY = MMAC_RX_IND_DRIVER_MEMORY;
constexpr ULONG HMAC_RX_FLAG_STATIC = MMAC_RX_IND_STATIC;
constexpr ULONG HMAC_RX_FLAG_AMSDU = MMAC_RX_IND_AMSDU;
constexpr ULONG HMAC_RX_LOW_RESOURCES = MMAC_RX_IND_LOW_RESOURCES;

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
NTSTATUS hmacAlMpReturnPacket(FLOW_PROCESSOR* upperMac, MPDL_PACKET* packet);
BOOLEAN hmacAlMpCheckForHang(FLOW_PROCESSOR* upperMac);
NTSTATUS hmacAlMpReset(FLOW_PROCESSOR* upperMac);
void hmacAlPostResetWD(FLOW_PROCESSOR* upperMac);
NTSTATUS hmacAlMpRestart(FLOW_PROCESSOR* upperMac);
void hmacAlMpHalt(FLOW_PROCESSOR* upperMac);
NTSTATUS hmacAlMpCleanup(FLOW_PROCESSOR* upperMac);
void hmacAlMpDestruct(FLOW_PROCESSOR* upperMac);

// ---- The services' road to the operating system ----------------------------------------
void hmacAlMpResetComplete(FLOW_PROCESSOR* upperMac, NDIS_STATUS status);
// As above with the addressing-reset flag NDIS is given.
void hmacAlMpResetCompleteEx(FLOW_PROCESSOR* upperMac, NDIS_STATUS status, BOOLEAN addressingReset);
// Hands a status to the adaptation layer for the adapter of the upper MAC's
// flow processor; a null processor only traces.
NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FLOW_PROCESSOR* upperMac, ULONG statusCode,
                                             PVOID buffer, ULONG length, const char* callerName,
                                             ULONG callerLine, ULONG port);
// 1 when the packet was consumed (freed) here, 0 when the OS holds it.
UCHAR hmacAlMpIndicateReceivePacket(FLOW_PROCESSOR* upperMac, MPDL_PACKET* packet);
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
