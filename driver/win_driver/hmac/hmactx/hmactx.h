// The upper MAC's transmit service "HmacTxService": send lists of the
// operating system, management and internal frames into transmit nodes, the
// per-packet event chain that completes their headers, the scatter-gather
// lists or copies, the hand-over of each list to the lower MAC, the
// completions, and the transmit state (closed, open, diagnostic filter).
#pragma once

#include "common/fp/flowprocessor.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/packetqueue.h"
#include "hmac/hmacal/hmacal.h"

constexpr char HTX_SERVICE_NAME[] = "HmacTxService";
constexpr ULONG HTX_CONTEXT_TAG = PoolTag("_T03");
constexpr ULONG HTX_BODY_TAG = PoolTag("_T04");
constexpr ULONG HTX_NODE_TAG = PoolTag("ZelE");
constexpr ULONG HTX_NODE_PREALLOCATED = 64;
constexpr ULONG HTX_LIST_TAG = PoolTag("_T06");
constexpr ULONG HTX_POOL_TAG = PoolTag("W3Tx");

// Transmit states.
constexpr ULONG HTX_STATE_CLOSED = 0;
constexpr ULONG HTX_STATE_OPEN = 1;
constexpr ULONG HTX_STATE_DIAG_FILTER = 2;

constexpr ULONG HTX_QUIET_MODE_FLUSH = 2;
constexpr USHORT HTX_ETHERTYPE_EAPOL = 0x888E;

// A send list on its way down: the nodes' queue, and the packets whose
// hand-over is still to come (the list goes down once every one has come).
struct HTX_LIST {
    PACKET_QUEUE queue;
    volatile LONG pending;
};

struct HTX_CONTEXT {
    SERVICE_HEADER header;
    volatile ULONG state;
    NDIS_HANDLE poolOwner;
    NDIS_HANDLE packetPool;
    NDIS_HANDLE dmaHandle;
    volatile LONG outstandingOs;
    NDIS_SPIN_LOCK lock;
    KIRQL savedIrql;
    UCHAR copyMode;
    ULONG copyRun;
    UCHAR suspended;
    ULONG lowerWatermark;
    ULONG upperWatermark;
    ULONG changeThreshold;
    volatile LONG inService;
    ULONG defaultTtl;
    volatile LONG outstandingDriver;
    ULONG flushInProgress;
    ULONG panClients;
    ULONG stationAssociated;
    ULONG quietMode;
    UCHAR panAddress[6];
    UCHAR stationAddress[6];
};

// Payloads of the header events.
struct HTX_HEADER_CONFIG {   // 220, 221
    UCHAR* header;
    ULONG room;
    ULONG* headerLength;
    UCHAR destination[6];
    UCHAR reserved[2];
    ULONG panFrame;
    UCHAR* drop;
    UCHAR internal;
    UCHAR directLink;  // 1: straight to the destination, a direct-link peer (set at 220)
};
struct HTX_QOS_CLASSIFICATION {  // 222
    UCHAR* header;
    ULONG room;
    ULONG* headerLength;
    NET_BUFFER_LIST* packet;
    UCHAR* drop;
    HTX_TX_RECORD* record;
};
struct HTX_MSDU {  // 223, 262
    UCHAR* header;
    ULONG room;
    ULONG* headerLength;
    NET_BUFFER_LIST* packet;
    UCHAR* drop;
    ULONG* flags;
    ULONG panFrame;
    ULONG* packetInfo;
};
struct HTX_LLC {  // 224
    PACKET_QUEUE* queue;
    HTX_TX_RECORD* record;
    UCHAR* drop;
    HTX_NODE* node;
    MPDL_MAC_HDR_INFO parsed;
};
struct HTX_ALLOC_SGL {  // 225
    PACKET_QUEUE* queue;
    HTX_NODE* node;
    UCHAR dispatchLevel;
};
struct HTX_DATA_FRAME_REQUEST {  // 231
    const UCHAR* payload;
    ULONG payloadLength;
    UCHAR destination[6];
    UCHAR source[6];
    ULONG flags;
    ULONG portKind;
    ULONG tid;
    ULONG tidValid;
};
struct HTX_NULL_DATA_REQUEST {  // 233
    UCHAR destination[6];
    UCHAR reserved[2];
    ULONG portKind;
    ULONG flags;
};
struct MGMT_FRAME_TX_REQUEST {  // 230 (and 292)
    const UCHAR* frame;
    ULONG length;
    ULONG requestWord;  // frame-control byte, category, option of the creating request
    const UCHAR* requesterData;
    ULONG requesterDataLength;
    ULONG port;
    ULONG option;
};
// Completion reports. 228: a management frame's outcome with a copy of its
// body behind the fixed part (the event's length covers the copy).
#pragma pack(push, 1)
struct HTX_MGMT_COMPLETE {
    ULONG subtype;         // first frame-control byte & 0xF0
    ULONG result;          // the record's result word
    UCHAR receiver[6];     // header bytes 4 to 9
    UCHAR reserved[2];
    ULONG panFrame;
    UCHAR spare[4];
    // the body follows from byte 20 on (the block is body length + 24)
};
constexpr ULONG HTX_MGMT_COMPLETE_BODY = 20;
static_assert(sizeof(HTX_MGMT_COMPLETE) == 24);
static_assert(offsetof(HTX_MGMT_COMPLETE, panFrame) == 16);

// 232: a data frame's outcome.
constexpr ULONG HTX_DATA_COMPLETE_RECORD_BYTES = 120;
struct HTX_DATA_COMPLETE {
    ULONG status;
    ULONG result;
    UCHAR record[HTX_DATA_COMPLETE_RECORD_BYTES];  // the transmit record's first bytes
    UCHAR addresses[8];                            // header bytes 4 to 11
    // The frame's times on one clock (us of system time): taken by the upper
    // MAC, handed to the adapter, completed; the TID is that of the admitted
    // stream the frame went in, else the frame's own.
    ULONGLONG enqueueTimeUs;
    ULONGLONG txStartTimeUs;
    ULONGLONG completionTimeUs;
    ULONG tid;
    ULONG reserved;
};
static_assert(sizeof(HTX_DATA_COMPLETE) == 168);
static_assert(offsetof(HTX_DATA_COMPLETE, addresses) == 128);
static_assert(offsetof(HTX_DATA_COMPLETE, enqueueTimeUs) == 136);

// 478: the outcome of a frame the CCX service asked to hear of.
struct HTX_CCX_COMPLETE {
    ULONG packetId;        // frame-flag bits 13 to 16
    UCHAR reserved[36];
    UCHAR retries;         // the record's byte 33
    UCHAR reserved41[7];
};
static_assert(sizeof(HTX_CCX_COMPLETE) == 48);
static_assert(offsetof(HTX_CCX_COMPLETE, retries) == 40);
#pragma pack(pop)
constexpr ULONG HTX_CCX_PACKET_ID_SHIFT = 13;
constexpr ULONG HTX_CCX_PACKET_ID_MASK = 0xF;

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HTX_HEADER_CONFIG) == 32);
static_assert(offsetof(HTX_HEADER_CONFIG, directLink) == 29);
static_assert(sizeof(HTX_QOS_CLASSIFICATION) == 24);
static_assert(sizeof(HTX_MSDU) == 32);
static_assert(sizeof(HTX_LLC) == 36);
static_assert(sizeof(HTX_ALLOC_SGL) == 12);
static_assert(sizeof(HTX_DATA_FRAME_REQUEST) == 36);
static_assert(sizeof(MGMT_FRAME_TX_REQUEST) == 28);
#endif

NTSTATUS htxAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
void htxRemoveService(SERVICE_HEADER* service);
// The 802.11 header length of a frame for the diagnostic filter.
ULONG htxFilterHeaderLength(USHORT fc);
// Whether the copy hysteresis copies the next packet (`posted` of its list so far).
bool prvhTxCopyDecision(HTX_CONTEXT* c, ULONG posted);
// Whether every packet of a send list is an EAPOL frame.
bool prvhTxSvFilter(const SEND_LIST_RECORD* list);
// The scatter-gather callback's failure entry, without a flow (the callback's
// own could not start): the node leaves its list and completes failed, with
// the list it was given, and the list is resolved.
void htxFailSgPacket(HTX_NODE* node, SCATTER_GATHER_LIST* sgList);
// Halt: scatter-gather DMA deregistered, then (at passive level) a bounded
// wait until no driver packet is outstanding.
NTSTATUS htxHandleHalt(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
