// The block-ack (aggregation) scheduler of one agreement: it owns a firmware
// aggregation queue for (station, TID), takes the TID's packets one at a
// time into the transmit chain, numbers and commits each MPDU while the
// window has room, keeps the committed frames in sequence order and
// completes them from transmit responses, block acks and the firmware's
// starting-sequence-number updates.
#pragma once

#include "common/fp/flowprocessor.h"
#include "common/utilities/packetqueue.h"
#include "tesk/mhiff.h"
#include "tesk/tfdqueue.h"

struct MMAC_SCHEDULER_CONTEXT;
struct MMAC_FRAG_DESC;
struct TESK_CONTEXT;

// The window: frames listed plus frames in the chain may not exceed this.
constexpr ULONG SCHED_ACK_WINDOW_FRAMES = 251;
constexpr USHORT SCHED_ACK_SEQUENCE_STEP = 16;  // one sequence number in sequence-control form
constexpr ULONG SCHED_ACK_BITMAP_BITS = 64;
constexpr UCHAR SCHED_ACK_DEACTIVATED_WINDOW = 64;
constexpr ULONG SCHED_ACK_QUEUE_BASE_EDCA = 10;
constexpr ULONG SCHED_ACK_QUEUE_BASE_LEGACY = 7;

// Response kinds of a listed frame (kept in its packet record).
enum SCHED_ACK_KIND : ULONG {
    SCHED_ACK_KIND_NONE = 0,
    SCHED_ACK_KIND_SENT = 1,        // aggregate member, no error
    SCHED_ACK_KIND_POSTPONED = 2,   // aggregate member with a postponement flag
    SCHED_ACK_KIND_FAILED = 3,      // single frame failed
    SCHED_ACK_KIND_ACKED = 4,
};

// Status bits of a per-frame status word in an aggregate's response.
constexpr UCHAR SCHED_ACK_ST_RETRY_A = 0x01;
constexpr UCHAR SCHED_ACK_ST_RETRY_B = 0x02;
constexpr UCHAR SCHED_ACK_ST_POSTPONE_A = 0x10;
constexpr UCHAR SCHED_ACK_ST_POSTPONE_B = 0x20;
constexpr UCHAR SCHED_ACK_ST_POSTPONE_C = 0x40;
constexpr UCHAR SCHED_ACK_ST_FAILED = 0x80;
// A single frame's status whose bits 0-3 and 7 read 0x86: the firmware
// dropped it from the window.
constexpr UCHAR SCHED_ACK_ST_DROP_MASK = 0x8F;
constexpr UCHAR SCHED_ACK_ST_DROPPED = 0x86;
// Where the per-frame status words begin in a response payload.
constexpr ULONG SCHED_ACK_STATUS_AT_TVK = 20;
constexpr ULONG SCHED_ACK_STATUS_AT_VLN = 32;
// A block ack's control word: the compressed bitmap.
constexpr USHORT SCHED_ACK_BA_COMPRESSED = 0x0004;

// Statistics counters (one per status class, then the outcomes).
enum SCHED_ACK_STAT : ULONG {
    SCHED_ACK_STAT_FINAL_FAILURES = 0,
    SCHED_ACK_STAT_ACKED,
    SCHED_ACK_STAT_SENT,
    SCHED_ACK_STAT_CLASS_01,
    SCHED_ACK_STAT_CLASS_02,
    SCHED_ACK_STAT_CLASS_80,
    SCHED_ACK_STAT_CLASS_10,
    SCHED_ACK_STAT_CLASS_20,
    SCHED_ACK_STAT_CLASS_40,
    SCHED_ACK_STAT_COUNT,
};

struct SCHED_ACK_SCHEDULER {
    UCHAR hwQueue;
    UCHAR tid;
    UCHAR stationIndex;
    UCHAR reserved3;
    ULONG panFlag;
    ULONG active;
    UCHAR address[6];
    UCHAR reserved18[2];
    PACKET_QUEUE frames;  // committed, not completed, in sequence order (links in the descriptors)
    ULONG airTime;
    ULONG onAirLength;
    MMAC_SCHEDULER_CONTEXT* owner;
    USHORT nextSequenceControl;
    USHORT windowStart;
    volatile LONG inProcess;
    USHORT activationSequenceControl;
    USHORT reserved62;
    ULONG statistics[SCHED_ACK_STAT_COUNT];
    NDIS_SPIN_LOCK lock;
    KIRQL savedIrql;
    TESK_CONTEXT* tesk;
    volatile LONG schedulingInProgress;
    UCHAR reserved[372 - 120];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(SCHED_ACK_SCHEDULER, frames) == 20);
static_assert(offsetof(SCHED_ACK_SCHEDULER, inProcess) == 56);
static_assert(offsetof(SCHED_ACK_SCHEDULER, statistics) == 64);
static_assert(offsetof(SCHED_ACK_SCHEDULER, lock) == 100);
static_assert(offsetof(SCHED_ACK_SCHEDULER, reserved) == 120);
static_assert(sizeof(SCHED_ACK_SCHEDULER) == 372);
#endif

// What a block-ack scheduler keeps in a committed descriptor's scheduler
// words: its link in the frame list, its scheduler and its translated
// transmit response.
struct SCHED_ACK_FRAME_WORDS {
    PACKET_NODE link;
    SCHED_ACK_SCHEDULER* scheduler;
    UCHAR response[TX_RESPONSE_SIZE];
};

// The block-ack information of a received BlockAck frame.
#pragma pack(push, 1)
struct SCHED_ACK_BA_INFO {
    USHORT control;
    USHORT startingSequenceControl;
    UCHAR bitmap[8];
};
// The firmware's compressed block-ack notification.
struct SCHED_ACK_BA_NOTIFICATION {
    UCHAR address[6];
    UCHAR reserved6[2];
    UCHAR stationIndex;
    UCHAR tid;
    USHORT startingSequenceControl;
    UCHAR bitmap[8];
    USHORT queue;
    USHORT ssn;
};
#pragma pack(pop)
static_assert(sizeof(SCHED_ACK_BA_INFO) == 12);
static_assert(offsetof(SCHED_ACK_BA_NOTIFICATION, stationIndex) == 8);
static_assert(offsetof(SCHED_ACK_BA_NOTIFICATION, startingSequenceControl) == 10);
static_assert(offsetof(SCHED_ACK_BA_NOTIFICATION, bitmap) == 12);
static_assert(offsetof(SCHED_ACK_BA_NOTIFICATION, queue) == 20);
static_assert(offsetof(SCHED_ACK_BA_NOTIFICATION, ssn) == 22);
static_assert(sizeof(SCHED_ACK_BA_NOTIFICATION) == 24);

// The words of the block-ack road, in a descriptor's scheduler area.
SCHED_ACK_FRAME_WORDS* mmacSchedAckWords(MMAC_FRAG_DESC* d);
// The block-ack scheduler a descriptor belongs to (one of the context's), or none.
SCHED_ACK_SCHEDULER* mmacSchedAckOf(MMAC_SCHEDULER_CONTEXT* c, MMAC_FRAG_DESC* d);

NTSTATUS mmacSchedAckSchedulerAllocate(SCHED_ACK_SCHEDULER* s, MMAC_SCHEDULER_CONTEXT* owner, ULONG index,
                                       TESK_CONTEXT* tesk);
NTSTATUS mmacSchedAckSchedulerFree(SCHED_ACK_SCHEDULER* s);
// Activation, deactivation and the two reads below run under the scheduler
// context's lock (which every commit holds too), with or without this
// scheduler's own lock: the TID contexts reach them holding the station
// table, which ranks after it, or with it as the lock set's extra lock.
NTSTATUS mmacSchedAckSchedulerActivate(SCHED_ACK_SCHEDULER* s, UCHAR stationIndex, const UCHAR* address,
                                       USHORT sequenceControl, UCHAR tid, UCHAR bufferSize);
NTSTATUS mmacSchedAckSchedulerDeactivate(SCHED_ACK_SCHEDULER* s, USHORT* sequenceControl);
NTSTATUS mmacSchedAckSchedulerSchedule(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow);
// The caller holds the scheduler context's lock.
NTSTATUS mmacSchedAckSchedulerCommitFragment(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d);
void mmacSchedAckSchedulerSendCompleteCb(PVOID scheduler, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);
NTSTATUS mmacSchedAckSchedulerHandleBA(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow, const SCHED_ACK_BA_INFO* info);
// `information`: the inline record of kind 1, or the MMAC_BA_SSN_RECORD of kind 2.
NTSTATUS mmacSchedAckSchedulerHandleSsn(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow, USHORT ssn,
                                        const void* information);
NTSTATUS mmacSchedAckSchedulerFlushAllPackets(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow);
// Reset start: every listed frame completes (status by its kind).
NTSTATUS mmacSchedAckSchedulerCompleteAll(SCHED_ACK_SCHEDULER* s, CURRENT_FLOW* flow);
USHORT mmacSchedAckSchedulerGetSequenceControl(SCHED_ACK_SCHEDULER* s);
ULONG mmacSchedAckSchedulerFrameCount(SCHED_ACK_SCHEDULER* s);
// A descriptor of the scheduler was dropped in the chain: scheduling may start again.
void mmacSchedAckSchedulerDropped(SCHED_ACK_SCHEDULER* s);
