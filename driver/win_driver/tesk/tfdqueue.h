// Transmit queue manager: the transmit DMA rings, their slot buffers and
// records, the host-command header that numbers every command, queueing of
// host commands, in-order completion, flush, status and the stuck-queue check.
#pragma once

#include "common/utilities/osmem.h"
#include "tesk/tesk.h"
#include "wvx/nbl.h"

constexpr ULONG TFD_MAX_QUEUES = 20;
constexpr ULONG TFD_RING_ENTRIES = 256;
constexpr ULONG TFD_CMD_SLOTS = 64;
// The host-command queue: 9 on the LNQ and VLN families, else 4 (TESK_CMD_QUEUE).
constexpr ULONG TESK_CMD_QUEUE_LNQ_VLN = 9;
constexpr ULONG TESK_CMD_QUEUE_OTHERS = 4;
constexpr ULONG TFD_SLOT_BYTES = 4096;
constexpr ULONG TFD_QNL_BYTES = 64;
constexpr ULONG TFD_BYTES = 128;
constexpr ULONG CSR_TX_WRITE_PTR = 0x460;
constexpr ULONG CSR_GP_SLEEP_STATUS = 0x054;

constexpr UCHAR TFD_FLAG_PUSH = 0x01;
constexpr UCHAR TFD_FLAG_SCHEDULED = 0x02;
constexpr UCHAR TFD_FLAG_AGGREGATION = 0x04;
constexpr UCHAR TFD_FLAG_CONTIGUOUS = 0x08;
constexpr UCHAR HOST_CMD_FLAG_FLUSHED = 0x40;
// Frames mapped with 0 .. 15 scatter-gather elements, and 16 or more.
constexpr ULONG TFD_HISTOGRAM_BINS = 17;

#pragma pack(push, 1)
struct HOST_CMD_HDR {
    UCHAR id;
    UCHAR flags;
    UCHAR slot;
    UCHAR queue;  // bits 0-4 queue id; bit 7 notification
};
#pragma pack(pop)
static_assert(sizeof(HOST_CMD_HDR) == 4);
static_assert(offsetof(HOST_CMD_HDR, slot) == 2);

// The family-independent command record the lower MAC hands down.
struct HOST_CMD {
    UCHAR id;
    USHORT length;
    const void* payload;
    ULONG_PTR callerWord;  // handed back as the slot's word A: may carry a pointer
    PVOID flow;
};

// Completion: (user data, response at its header, slot record's {word A, word B, header}).
struct TFD_CMD_SLOT_WORDS {
    ULONG_PTR wordA;
    PVOID wordB;
    ULONG header;
    ULONG responseLength;  // at completion: bytes delivered behind the response's header
};
using HOST_CMD_COMPLETION_CB = void (*)(PVOID userData, const HOST_CMD_HDR* response,
                                        TFD_CMD_SLOT_WORDS* slot);

struct TFD_CMD_SLOT_INFO {
    PVOID userData;
    TFD_CMD_SLOT_WORDS words;
    HOST_CMD_COMPLETION_CB callback;
};

// What the NIC layer reads of the transmit node a frame descriptor names (the
// lower MAC's packet node): its queue links, the packet (a NET_BUFFER_LIST
// whose first NET_BUFFER holds the whole 802.11 frame, from its current MDL
// offset on: the OS packet, or the driver's own for a copied or built frame)
// and the word pointing at its scatter-gather record, whose first word is the
// packet's scatter-gather list (none: the frame is copied).
struct TX_FRAME_SG_RECORD {
    SCATTER_GATHER_LIST* sgList;
};
struct TX_FRAME_NODE {
    PVOID next;
    PVOID previous;
    NET_BUFFER_LIST* packet;
    PVOID queue;
    PVOID record;
    PVOID service;
    TX_FRAME_SG_RECORD* sgRecord;
};
#if defined(__i386__)
static_assert(offsetof(TX_FRAME_NODE, packet) == 8);
static_assert(offsetof(TX_FRAME_NODE, sgRecord) == 24);
#endif

constexpr ULONG TX_FRAME_CMD_BYTES = 128;
constexpr ULONG TX_FRAME_TRAILER_BYTES = 8;

// The transmit frame descriptor the lower MAC's transmit path builds.
struct TX_FRAME_DESC {
    UCHAR txCommand[TX_FRAME_CMD_BYTES];  // HC_TX payload in the family's layout
    USHORT txCommandLength;
    UCHAR trailer[TX_FRAME_TRAILER_BYTES];  // appended behind the frame on TVK families
    USHORT trailerLength;
    TX_FRAME_NODE* node;  // the frame's transmit node
    PVOID flow;  // non-null when queued
    USHORT byteCount;
    USHORT reportPosition;  // written: the frame's entry number in its report
    USHORT skipLength;      // frame bytes already carried in the TX command
    USHORT frameLength;     // bytes to send after the skipped ones
    UCHAR frameFlags;       // bits 30-31 of a 64-byte TFD
    UCHAR reserved157;
    UCHAR copy;              // 1: copy into the slot buffer instead of mapping
    UCHAR pushWritePointer;  // 1: ring the adapter after this frame
    UCHAR stationId;
    UCHAR reserved161[3];
    USHORT responseField;  // written: (queue id << 8) | response counter, 0 for single reports
};
#if defined(__i386__)
static_assert(offsetof(TX_FRAME_DESC, txCommandLength) == 128);
static_assert(offsetof(TX_FRAME_DESC, trailer) == 130);
static_assert(offsetof(TX_FRAME_DESC, trailerLength) == 138);
static_assert(offsetof(TX_FRAME_DESC, node) == 140);
static_assert(offsetof(TX_FRAME_DESC, flow) == 144);
static_assert(offsetof(TX_FRAME_DESC, byteCount) == 148);
static_assert(offsetof(TX_FRAME_DESC, reportPosition) == 150);
static_assert(offsetof(TX_FRAME_DESC, skipLength) == 152);
static_assert(offsetof(TX_FRAME_DESC, frameLength) == 154);
static_assert(offsetof(TX_FRAME_DESC, frameFlags) == 156);
static_assert(offsetof(TX_FRAME_DESC, copy) == 158);
static_assert(offsetof(TX_FRAME_DESC, pushWritePointer) == 159);
static_assert(offsetof(TX_FRAME_DESC, stationId) == 160);
static_assert(offsetof(TX_FRAME_DESC, responseField) == 164);
#endif

struct TFD_QUEUE {
    USHORT id;
    NDIS_SPIN_LOCK lock;
    ULONG writeIndex;
    ULONG readIndex;
    ULONG count;
    ULONG fillLimit;
    ULONG slots;
    UCHAR flags;
    ULONG tfdBytes;
    OS_SHARED_MEMORY_DESC ring;
    OS_SHARED_MEMORY_DESC slotBlock;      // all slots' buffers (TFD_FLAG_CONTIGUOUS), or
    OS_SHARED_MEMORY_ARRAY slotBuffers;   // one buffer per slot when no block could be had
    TFD_CMD_SLOT_INFO* records;
    UCHAR hangCounter;
    ULONG lastReadIndex;
    ULONG stuckDetections;
    UCHAR consecutiveStuck;
    UCHAR responseCounter;  // aggregated transmit reports
    const TESK_CONFIG* config;
    USHORT* byteCountTable;  // TVK families: this queue's entries
    ULONG histogram[TFD_HISTOGRAM_BINS];
};

struct TFD_QUEUE_MGR {
    OS_SHARED_MEMORY_DESC sharedPage;  // ring addresses, one family only
    OS_SHARED_MEMORY_DESC byteCounts;  // byte-count tables of every queue
    ULONG byteCountBytes;              // per queue
    OS_SHARED_MEMORY_DESC keepWarm;
    ULONG schedulerBase;
    TFD_QUEUE* queues[TFD_MAX_QUEUES];
    ULONG queueCount;
    ULONG cmdQueue;
    NAL_CONTEXT* nal;
    TESK_CONFIG* config;
    NDIS_HANDLE adapterHandle;
};

// What the hang check reports for a stuck queue.
struct TFD_HANG_REPORT {
    UCHAR queue;
    ULONG header;
};

NTSTATUS tfdQueueMgrAlloc(TFD_QUEUE_MGR** mgr, NDIS_HANDLE adapterHandle, TESK_CONFIG* config);
void tfdQueueMgrFree(TFD_QUEUE_MGR* mgr);
void tfdQueueMgrInit(TFD_QUEUE_MGR* mgr, NAL_CONTEXT* nal);
NTSTATUS tfdQueueMgrGetQueue(TFD_QUEUE_MGR* mgr, ULONG index, TFD_QUEUE** queue);
ULONG TESK_CMD_QUEUE(const TESK_CONFIG* config);

NTSTATUS tfdQueueSendCommand(TFD_QUEUE_MGR* mgr, TFD_QUEUE* queue, const HOST_CMD* cmd,
                             PVOID userData, HOST_CMD_COMPLETION_CB callback);
NTSTATUS tfdQueueSendFragment(TFD_QUEUE_MGR* mgr, TFD_QUEUE* queue, TX_FRAME_DESC* desc,
                              PVOID userData, HOST_CMD_COMPLETION_CB callback);
// packetLength: bytes delivered from the header on (the receive length word);
// nothing of a report beyond them is read.
NTSTATUS tfdQueueSendComplete(TFD_QUEUE* queue, const HOST_CMD_HDR* packet, PVOID currentFlow,
                              ULONG packetLength = sizeof(HOST_CMD_HDR));
// Block-ack sequence notification: the queue's read index moves to the
// position it names, without callbacks.
NTSTATUS tfdQueueMgrHandleSsnChange(TFD_QUEUE_MGR* mgr, const HOST_CMD_HDR* notification,
                                    ULONG packetLength);
NTSTATUS tfdQueueFlush(TFD_QUEUE* queue, PVOID flow);
void tfdQueueStatus(TFD_QUEUE* queue, UCHAR status[2]);
ULONG tfdQueueMgrCheckForHang(TFD_QUEUE_MGR* mgr, TFD_HANG_REPORT* report);
NTSTATUS tfdQueueUpdateNicPtrs(TFD_QUEUE_MGR* mgr, TFD_QUEUE* queue);

// A queue's part in the adapter's transmit scheduler (10 bytes).
#pragma pack(push, 1)
struct TX_QUEUE_CONFIG {
    USHORT startIndex;  // 0xFFFF: leave the ring position
    UCHAR windowSize;
    UCHAR frameLimit;
    USHORT receiverTid;  // bits 0-8
    UCHAR fifo;
    UCHAR scheduled;
    UCHAR active;
    UCHAR aggregation;
};
#pragma pack(pop)
static_assert(sizeof(TX_QUEUE_CONFIG) == 10);
static_assert(offsetof(TX_QUEUE_CONFIG, fifo) == 6);

NTSTATUS tfdQueueMgrConfig(TFD_QUEUE_MGR* mgr, ULONG index, const TX_QUEUE_CONFIG* config);
void tfdQueueMgrReset(PVOID currentFlow, TFD_QUEUE_MGR* mgr);
void tfdQueueMgrStop(TFD_QUEUE_MGR* mgr);

// The TFD at a ring index and the slot buffer of a slot.
UCHAR* tfdQueueTfd(TFD_QUEUE* queue, ULONG index);
UCHAR* tfdQueueSlotBuffer(TFD_QUEUE* queue, ULONG slot);
ULONGLONG tfdQueueSlotPhysical(TFD_QUEUE* queue, ULONG slot);
