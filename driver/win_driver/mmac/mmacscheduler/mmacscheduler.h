// The lower MAC's transmit scheduler "MmacScheduler": the TID contexts of
// every station, the EDCA objects that move their packets to the adapter's
// transmit queues, the EDCA parameters, the block-ack resource pool, and the
// stops and restarts of scheduling across resets, radio off/on and flushes.
#pragma once

#include "common/fp/flowprocessor.h"
#include "mmac/mmacscheduler/mmacac.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmactxfield.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmactx/mmactx.h"
#include "mmac/mmacscheduler/mmacschedack.h"
#include "tesk/teskrun.h"

constexpr char MSCD_SERVICE_NAME[] = "MmacScheduler";
constexpr ULONG MSCD_CONTEXT_TAG = PoolTag("_s0C");
constexpr ULONG MSCD_POOL_TAG = PoolTag("WMTx");
constexpr ULONG MSCD_POOL_PACKETS = 512;
constexpr ULONG MSCD_AMSDU_BUFFER_TAG = PoolTag("ZelM");
constexpr ULONG MSCD_AMSDU_BUFFER_BYTES = 4096;
constexpr ULONG MSCD_AMSDU_PACKET_TAG = PoolTag("ZelN");
constexpr ULONG MSCD_AMSDU_PACKET_BYTES = 190;
constexpr ULONG MSCD_LOOKASIDE_DEPTH = 32;
constexpr ULONG MSCD_ITERATOR_TAG = PoolTag("_G4A");

constexpr ULONG MSCD_EDCA_OBJECTS = 9;
constexpr ULONG MSCD_EDCA_PAN_GROUP = 8;
constexpr ULONG MSCD_AC_NONE = 4;
constexpr ULONG MSCD_BA_RESOURCES_EDCA = 10;
constexpr ULONG MSCD_BA_RESOURCES_LEGACY = 7;
constexpr ULONG MSCD_PER_TID_LIMIT = 16;
constexpr ULONG MSCD_PER_CALL_LIMIT = 64;
constexpr ULONG MSCD_QUEUE_SLOTS = 254;
constexpr ULONG MSCD_QUEUE_RESERVE = 16;

// Host commands of the scheduler.
constexpr UCHAR HC_QOS_PARAMS = 0x13;
constexpr UCHAR HC_TX_FLUSH = 0x1E;
constexpr UCHAR HC_PAN_QOS_PARAMS = 0xB7;
constexpr USHORT MSCD_FLUSH_MASK_STATION = 15;
constexpr USHORT MSCD_FLUSH_MASK_PAN = 53;
constexpr USHORT MSCD_FLUSH_MASK_ALL = 63;
constexpr USHORT MSCD_FLUSH_KIND = 2;
#pragma pack(push, 1)
struct HC_TX_FLUSH_CMD {
    USHORT queueMask;
    USHORT kind;
};
#pragma pack(pop)
static_assert(sizeof(HC_TX_FLUSH_CMD) == 4);
static_assert(sizeof(MMAC_QOS_PARAMS) == 36);

// Statuses the scheduler passes up.
constexpr ULONG MSCD_STATUS_ADDBA_SEND = 0x60030053;
constexpr ULONG MSCD_STATUS_DELBA = 0x60030052;
constexpr ULONG MSCD_STATUS_FLUSH_COMPLETE = 0x60030071;
constexpr ULONG MSCD_STATUS_PAN_DRAINED = 0x60030072;
constexpr ULONG MSCD_STATUS_PAN_NOTHING_BUFFERED = 0x2003001A;
// The PAN station index whose TIM bit the release leaves alone.
constexpr UCHAR MSCD_PAN_NO_TIM_STATION = 14;
// A TX response the adapter flagged (header flag 0x40).
constexpr ULONG MSCD_STATUS_TX_ABORTED = 0xC001000C;
constexpr UCHAR MSCD_RESPONSE_FLAG_ABORTED = 0x40;
constexpr USHORT MSCD_DELBA_REASON_END = 37;
constexpr USHORT MSCD_DELBA_REASON_TIMEOUT = 39;
constexpr ULONG MSCD_BA_STATUS_NOT_STARTED = 1;
constexpr ULONG MSCD_HT_BACK_INACTIVITY_EVENT = 252;
constexpr ULONG MSCD_HT_BACK_ADDBA_REQ_EVENT = 262;

struct EDCA_STATE_OBJECT;
struct EDCA_OBJECT;

enum EDCA_STATE_ID : ULONG {
    EDCA_IDLE = 0,
    EDCA_SCHED = 1,
    EDCA_FLUSH = 2,
    EDCA_RESET = 3,
    EDCA_INVALID = 4,
    EDCA_STATE_COUNT = 4,
};
constexpr ULONG EDCA_STATE_NAME_LEN = 50;

using EDCA_STATE_FN = NTSTATUS (*)(EDCA_STATE_OBJECT* state, CURRENT_FLOW* flow, ULONG* next);
using EDCA_TX_COMPLETE_FN = NTSTATUS (*)(EDCA_STATE_OBJECT* state, CURRENT_FLOW* flow, ULONG airTime,
                                         ULONG bytes, ULONG* next);
using EDCA_PACKET_READY_FN = NTSTATUS (*)(EDCA_STATE_OBJECT* state, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d,
                                          ULONG* next);

struct EDCA_STATE_OBJECT {
    ULONG stateId;
    char name[EDCA_STATE_NAME_LEN];
    EDCA_OBJECT* owner;
    EDCA_STATE_FN triggerScheduling;
    EDCA_STATE_FN flush;
    EDCA_STATE_FN reset;
    EDCA_STATE_FN resetComplete;
    EDCA_TX_COMPLETE_FN txComplete;
    EDCA_PACKET_READY_FN packetReady;
};

struct EDCA_OBJECT {
    MMAC_SCHEDULER_CONTEXT* owner;
    ULONG index;
    ULONG accessCategory;
    EDCA_AC_PARAMS params;
    UCHAR panInterface;
    UCHAR hwQueue;
    ULONG airTimeInFlight;
    ULONG bytesInFlight;
    ULONG fragmentsInFlight;
    USHORT committedCounter;
    ULONG tidBitmap;
    ULONG nextTid;
    MIB_RECORD_ITERATOR* iterator;
    PVOID currentRecord;
    ULONG tidLimit;
    ULONG reserve;
    ULONG fragmentsPending;
    EDCA_STATE_OBJECT states[EDCA_STATE_COUNT];
    EDCA_STATE_OBJECT* current;
    NDIS_SPIN_LOCK lock;
    KIRQL savedIrql;
    // Fragments ready while the ring had no free slot, in order (linked
    // through their descriptors' scheduler words): they wait for room.
    MMAC_FRAG_DESC* waitHead;
    MMAC_FRAG_DESC* waitTail;
    UCHAR reserved[244];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(EDCA_STATE_OBJECT) == 84);
static_assert(offsetof(EDCA_OBJECT, states) == 68);
static_assert(sizeof(EDCA_OBJECT) == 672);
#endif

// A block-ack agreement's timer record.
struct HT_BACK_TIMER_RECORD {
    ULONG eventId;
    ULONG tid;
    UCHAR address[6];
    ULONG armed;
    USHORT timeoutMs;
};
struct HT_BACK_RESOURCE_CONTEXT {
    UCHAR index;
    HT_BACK_TIMER_RECORD inactivity;
    HT_BACK_TIMER_RECORD addbaRequest;
    SCHED_ACK_SCHEDULER ackScheduler;
    UCHAR freePending;
    HT_BACK_RESOURCE_CONTEXT* next;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HT_BACK_TIMER_RECORD) == 24);
static_assert(offsetof(HT_BACK_RESOURCE_CONTEXT, ackScheduler) == 52);
static_assert(sizeof(HT_BACK_RESOURCE_CONTEXT) == 432);
#endif

struct SCHED_EXTRACT_PARAMS {
    NDIS_HANDLE packetPool;
    NDIS_HANDLE bufferPool;
    ULONG amsduEnabled;
    ULONG queueEmpty;
    ULONG taken;
};

// An A-MSDU the scheduler builds from the packets of one TID context: a
// transmit node whose record ends with the 26-byte MAC header, the buffer of
// its subframes and the packets it carries (linked through their next words,
// completed with its outcome).
constexpr ULONG MSCD_AMSDU_HEADER = 26;
constexpr ULONG MSCD_AMSDU_RECORD_BYTES = 146;
constexpr ULONG MSCD_AMSDU_LIMIT = 1600;
struct MSCD_AMSDU_NODE {
    HTX_NODE* next;
    HTX_NODE* previous;
    NET_BUFFER_LIST* packet;
    PACKET_QUEUE* queue;
    HTX_TX_RECORD* record;
    SERVICE_HEADER* service;
    UCHAR* sgStorage;
    UCHAR txRecord[MSCD_AMSDU_RECORD_BYTES];
    UCHAR* buffer;
    HTX_NODE* constituents;
    ULONG constituentCount;
};
static_assert(offsetof(MSCD_AMSDU_NODE, txRecord) == offsetof(HTX_NODE, txRecord));
static_assert(offsetof(MSCD_AMSDU_NODE, record) == offsetof(HTX_NODE, record));
static_assert(MSCD_AMSDU_RECORD_BYTES == offsetof(HTX_TX_RECORD, header) + MSCD_AMSDU_HEADER);
// The lookaside block of an aggregate's node: 190 bytes on i386.
constexpr ULONG MSCD_AMSDU_NODE_BYTES =
    sizeof(MSCD_AMSDU_NODE) > MSCD_AMSDU_PACKET_BYTES ? sizeof(MSCD_AMSDU_NODE) : MSCD_AMSDU_PACKET_BYTES;
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(MSCD_AMSDU_NODE_BYTES == 190);
#endif

struct MMAC_SCHEDULER_CONTEXT {
    SERVICE_HEADER header;
    ULONG macType;
    ULONG enabled;
    ULONG savedEnabled;
    NDIS_SPIN_LOCK lock;
    KIRQL savedIrql;
    EDCA_OBJECT edca[MSCD_EDCA_OBJECTS];
    // MAC types 0 and 1: the hardware queue of each access category, then the per-AC objects.
    USHORT acHwQueue[MMAC_AC_OBJECTS];
    MMAC_AC_OBJECT ac[MMAC_AC_OBJECTS];
    UCHAR legacyQosFlags;
    UCHAR qosFlags[2];  // station port, PAN port
    NDIS_SPIN_LOCK tidLock;
    KIRQL tidIrql;
    ULONG tidToAc[TID_CONTEXT_COUNT];
    ULONG flushState;
    ULONG perTidLimit;
    ULONG perCallLimit;
    UCHAR preamble;
    UCHAR qosDefault;
    UCHAR qosActive;
    UCHAR htFlag;
    UCHAR flushPending;
    ULONG flushInterface;
    ULONG savedAcQueueMap[MMAC_NUM_AC];
    ULONGLONG firmwareTimeOrigin;
    ULONG activeAgreements;
    ULONG resourceCount;
    HT_BACK_RESOURCE_CONTEXT resources[MSCD_BA_RESOURCES_EDCA];
    HT_BACK_RESOURCE_CONTEXT* freeResources;
    ULONG amsduEnabled;
    NDIS_HANDLE poolOwner;
    NDIS_HANDLE packetPool;
    ULONGLONG passTime;  // system time of the current fetch pass
    // Descriptors whose drop found no flow memory under an object's lock,
    // linked through their scheduler words; dropped where no lock is held.
    MMAC_FRAG_DESC* orphans;
    NDIS_SPIN_LOCK orphanLock;
};

// MAC types 2 to 6 schedule through EDCA objects, the others through per-AC objects.
inline bool mmacSchedUsesEdca(const MMAC_SCHEDULER_CONTEXT* c) {
    return c->macType >= MAC_TYPE_VLN && c->macType < MAC_TYPE_UNKNOWN;
}

// Payload of MMAC_EV_TX_COMPLETE (40 bytes on i386).
struct MSCD_TX_COMPLETE {
    MMAC_FRAG_DESC* descriptor;
    const UCHAR* response;  // the translated TX response (TX_RESPONSE_SIZE bytes), or none
    ULONG status;
    UCHAR receiver[6];
    UCHAR reserved[22];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MSCD_TX_COMPLETE) == 40);
#endif
// Payload of MMAC_EV_TRIGGER_TID_SCHEDULING.
struct MSCD_TRIGGER_TID {
    ULONG tidIndex;
    ULONG panInterface;
};
// Payload of MMAC_EV_INDICATE_DELBA (20 bytes).
struct MSCD_DELBA_INDICATION {
    USHORT parameterSet;  // bit 11 initiator, TID in bits 12-15
    USHORT reason;
    UCHAR address[6];
    ULONG established;
    ULONG local;
};
// Payload of MMAC_EV_BA_STATUS (16 bytes).
struct MSCD_BA_STATUS {
    UCHAR address[6];
    UCHAR reserved[2];
    ULONG tidIndex;
    ULONG status;
};
// Request of MMAC_EV_HT_ADDBA.
struct MSCD_ADDBA_REQUEST {
    USHORT parameterSet;  // TID in bits 2-5
    USHORT words[2];
    UCHAR address[6];
};
static_assert(sizeof(MSCD_DELBA_INDICATION) == 20);
static_assert(sizeof(MSCD_BA_STATUS) == 16);
constexpr USHORT MSCD_DELBA_INITIATOR = 0x0800;

// ---- Service ---------------------------------------------------------------------------------
NTSTATUS mscdAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
void mmacSchedRemoveService(SERVICE_HEADER* service);
NTSTATUS mmacSchedHandleInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
void mmacSchedLock(MMAC_SCHEDULER_CONTEXT* c);
void mmacSchedUnlock(MMAC_SCHEDULER_CONTEXT* c);
HT_BACK_RESOURCE_CONTEXT* mmacSchedGetFreeHTBackResourceContext(MMAC_SCHEDULER_CONTEXT* c);
void mmacSchedReturnHTBackResourceContext(MMAC_SCHEDULER_CONTEXT* c, HT_BACK_RESOURCE_CONTEXT* r);
// One HT-back resource context: its index, its two timer records and its block-ack scheduler.
NTSTATUS mmacHTBackResourceContextAllocate(HT_BACK_RESOURCE_CONTEXT* r, MMAC_SCHEDULER_CONTEXT* c, ULONG index,
                                           TESK_CONTEXT* tesk);
NTSTATUS mmacHTBackResourceContextFree(HT_BACK_RESOURCE_CONTEXT* r);
NTSTATUS mmacSchedFreeHTBackResourceContexts(MMAC_SCHEDULER_CONTEXT* c);
// Its parts, inline: the transmit path asks for the scheduler per packet.
inline SCHED_ACK_SCHEDULER* mmacHTBackResourceContextGetScheduler(HT_BACK_RESOURCE_CONTEXT* r) {
    return &r->ackScheduler;
}
inline HT_BACK_TIMER_RECORD* mmacHTBackResourceContextGetAddbaReqTimer(HT_BACK_RESOURCE_CONTEXT* r) {
    return &r->addbaRequest;
}
inline HT_BACK_TIMER_RECORD* mmacHTBackResourceContextGetInactivityTimer(HT_BACK_RESOURCE_CONTEXT* r) {
    return &r->inactivity;
}
// Sends HC_QOS_PARAMS from the per-AC parameters of an interface and keeps it.
NTSTATUS mmacEDCASendQoSParams(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG interfaceId);

// ---- EDCA objects --------------------------------------------------------------------------------
NTSTATUS mmacEDCAAllocate(EDCA_OBJECT* o, MMAC_SCHEDULER_CONTEXT* owner, ULONG accessCategory, ULONG hwQueue,
                          ULONG tidBitmap, ULONG index);
NTSTATUS mmacEDCACreateAll(MMAC_SCHEDULER_CONTEXT* c);
EDCA_OBJECT* mmacEDCAGetByAc(ULONG accessCategory, ULONG pan, MMAC_SCHEDULER_CONTEXT* c);
EDCA_OBJECT* mmacEDCAGetByTid(ULONG tidIndex, ULONG interfaceId, MMAC_SCHEDULER_CONTEXT* c);
void mmacEDCASetAcParams(MMAC_SCHEDULER_CONTEXT* c, ULONG accessCategory, ULONG interfaceId,
                         const EDCA_AC_PARAMS* params);
NTSTATUS mmacEDCATriggerScheduling(EDCA_OBJECT* o, CURRENT_FLOW* flow);
NTSTATUS mmacEDCAFlush(EDCA_OBJECT* o, CURRENT_FLOW* flow);
NTSTATUS mmacEDCAReset(EDCA_OBJECT* o, CURRENT_FLOW* flow);
NTSTATUS mmacEDCAResetComplete(EDCA_OBJECT* o, CURRENT_FLOW* flow, ULONG interfaceId);
NTSTATUS mmacEDCATxComplete(EDCA_OBJECT* o, CURRENT_FLOW* flow, ULONG airTime, ULONG bytes);
NTSTATUS mmacEDCAPacketReady(EDCA_OBJECT* o, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d);
NTSTATUS mmacEDCAResetAll(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG interfaceId);
// A descriptor of the object dropped before its commit: one fragment less
// pending; true when that took a scheduling object with nothing pending or in
// flight back to IDLE (the caller triggers it again).
bool mmacEDCADropPending(EDCA_OBJECT* o);
NTSTATUS mmacEDCAReleaseAll(MMAC_SCHEDULER_CONTEXT* c);
void mmacEDCAIdleStateInit(EDCA_OBJECT* o);
void mmacEDCASchedulingStateInit(EDCA_OBJECT* o);
void mmacEDCAResetStateInit(EDCA_OBJECT* o);
void mmacEDCAFlushStateInit(EDCA_OBJECT* o);
// The scheduler's TID limits and TID-to-AC table; freeing has nothing to do.
NTSTATUS mmacTidAllocate(MMAC_SCHEDULER_CONTEXT* c);
NTSTATUS mmacTidFree(MMAC_SCHEDULER_CONTEXT* c);
NTSTATUS mmacEDCAResetCompleteAll(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG interfaceId);
NTSTATUS mmacEDCATriggerAc(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG accessCategory, ULONG pan);
NTSTATUS mmacSchedHandleTxGenerateBackReq(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// The NIC layer's completion of a fragment committed by an EDCA object.
void mmacSchedEDCASendCompleteCb(PVOID scheduler, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);
// The legacy path's completion callback: the same completion record as the EDCA objects'.
void mmacSchedSendCompleteCb(PVOID scheduler, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);

// ---- TID contexts ------------------------------------------------------------------------------------
NTSTATUS mmacTidContextPacketExtractToACQ(TID_CONTEXT* context, CURRENT_FLOW* flow, SCHED_EXTRACT_PARAMS* params,
                                          HTX_NODE** out);
NTSTATUS mmacTidContextPacketReleased(TID_CONTEXT* context, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler,
                                      HTX_NODE* node);
NTSTATUS mmacTidContextHTAddba(TID_CONTEXT* context, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler);
// `station`: the context's station record (the caller holds the station-table lock set).
NTSTATUS mmacTidContextResetComplete(TID_CONTEXT* context, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler,
                                     PVOID station);
NTSTATUS mmacTidContextPacketExtractToScdQ(TID_CONTEXT* context, CURRENT_FLOW* flow, SCHED_EXTRACT_PARAMS* params,
                                           HTX_NODE** out);
// The six state objects of a context.
void mmacTidStatesInit(TID_CONTEXT* context);
// Posts in the flow, or in a new flow with the payload on the caller's stack.
NTSTATUS mmacTidPost(CURRENT_FLOW* flow, ULONG event, const void* payload, ULONG length);
MMAC_SCHEDULER_CONTEXT* mmacTidGetScheduler();
// Helpers of the block-ack states.
bool mmacTidContextArePacketsScheduled(const TID_CONTEXT* context);
NTSTATUS mmacTidContextSendHTAddbaSendIndicationStatus(TID_CONTEXT* context, CURRENT_FLOW* flow);
UCHAR mmacTidContextIncrementDialogToken(TID_CONTEXT* context);
void mmacTidContextSetDelbaReason(TID_CONTEXT* context, USHORT reason);
USHORT mmacTidContextGetDelbaReason(const TID_CONTEXT* context);
NTSTATUS mmacTidContextPostBlockAckStatusEvent(TID_CONTEXT* context, CURRENT_FLOW* flow, ULONG status);
NTSTATUS mmacTidContextStartAddbaReqTimer(TID_CONTEXT* context, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler);
NTSTATUS mmacTidContextCancelAddbaReqTimer(TID_CONTEXT* context);
NTSTATUS mmacTidContextStartInactivityTimer(TID_CONTEXT* context, ULONG timeoutMs, CURRENT_FLOW* flow);
NTSTATUS mmacTidContextSetInactivityTimer(TID_CONTEXT* context);
NTSTATUS mmacTidContextCancelInactivityTimer(TID_CONTEXT* context);
NTSTATUS mmacTidContextAllocateHTBackResourceContext(TID_CONTEXT* context, MMAC_SCHEDULER_CONTEXT* scheduler);
NTSTATUS mmacTidContextFreeHTBackResourceContext(TID_CONTEXT* context);
NTSTATUS mmacTidContextActivateSchedAckScheduler(TID_CONTEXT* context, CURRENT_FLOW* flow, ULONG pan);
NTSTATUS mmacTidContextDeactivateSchedAckScheduler(TID_CONTEXT* context);
NTSTATUS mmacTidContextRestoreSeqCtrl(TID_CONTEXT* context);
NTSTATUS mmacTidContextTriggerSchedAckScheduler(TID_CONTEXT* context, CURRENT_FLOW* flow);
NTSTATUS mmacTidContextPerformDelbaOperation(TID_CONTEXT* context, CURRENT_FLOW* flow,
                                             MMAC_SCHEDULER_CONTEXT* scheduler, USHORT reason, ULONG established,
                                             ULONG local, bool deactivate);
NTSTATUS mmacTidContextPostHandleBAEvent(TID_CONTEXT* context, CURRENT_FLOW* flow, const void* information);
NTSTATUS mmacTidContextPostHandleSsnEvent(TID_CONTEXT* context, CURRENT_FLOW* flow, USHORT ssn,
                                          const void* information);
// Transmission of the TID allowed again in the firmware's station entry.
NTSTATUS mmacTidContextEnableTxForTid(TID_CONTEXT* context, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler,
                                      PVOID station);
NTSTATUS mmacTidContextSendDelbaIndicationStatus(TID_CONTEXT* context, CURRENT_FLOW* flow, USHORT reason,
                                                 ULONG established, ULONG local);
NTSTATUS mmacTidContextTriggerAcScheduler(TID_CONTEXT* context, CURRENT_FLOW* flow);
// The head packet of a context, or (A-MSDU on in the parameters) an A-MSDU of
// its head packets; none when nothing is queued or an A-MSDU could not be built.
NTSTATUS mmacTidContextExtractPacket(TID_CONTEXT* context, CURRENT_FLOW* flow, SCHED_EXTRACT_PARAMS* params,
                                     HTX_NODE** out);
// MMAC_EV_DROP_PACKET_LIST: an aggregate is done; its packets complete with its status.
NTSTATUS mmacSchedHandleDropPacketList(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// The scheduler's handler of a transmit event whose post found no flow memory,
// run at once by the transmit service (MMAC_EV_DROP_PACKET, MMAC_EV_TX_COMPLETE,
// MMAC_EV_PACKET_RELEASE, MMAC_EV_DROP_PACKET_LIST; others are refused). The
// caller holds none of the scheduler's locks.
NTSTATUS mmacSchedRunTxHandler(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, FP_EVENT* event);
// Drops the descriptors kept by mmacSchedKeepOrphan: posted in the flow, or
// at once without one. The caller holds none of the scheduler's locks.
void mmacSchedDropOrphans(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow);
void mmacSchedKeepOrphan(MMAC_SCHEDULER_CONTEXT* c, MMAC_FRAG_DESC* d);
// The scheduler of the adapter the TID contexts belong to (one per driver).
void mmacTidSetScheduler(MMAC_SCHEDULER_CONTEXT* c);
