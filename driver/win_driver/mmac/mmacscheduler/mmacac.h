// The per-AC objects of MAC types 0 and 1: one ring of fragment descriptors
// per access category, filled by queue evaluations, completed with
// next-frame and burst information and committed to the adapter in
// TXOP-limited bursts; and the fragmentation threshold of every MAC type.
#pragma once

#include "common/utilities/cyclicqueue.h"
#include "mmac/mmactx/mmactx.h"

struct MMAC_SCHEDULER_CONTEXT;

constexpr ULONG MMAC_AC_OBJECTS = 4;
constexpr ULONG MMAC_AC_RING_SLOTS = 512;
constexpr ULONG MMAC_AC_FACTOR_DEFAULT = 2;
constexpr ULONG MMAC_AC_FACTOR_MAX = 100;
constexpr ULONG MMAC_AC_EVALUATE_BELOW = 33;    // queued fragments before more packets are asked for
constexpr ULONG MMAC_AC_FEW_FRAGMENTS = 3;      // below this the TXOP limit does not hold a queue back
constexpr ULONG MMAC_AC_BT_DURATION = 625;      // microseconds, when the registry has none
constexpr ULONG MMAC_AC_MAX_FRAGMENTS = 16;
constexpr USHORT MMAC_AC_BURST_MAX = 0xFFFF;
// The descriptor's scheduler flag: handed to its object; its wire command written for the pass.
constexpr UCHAR MMAC_AC_DESC_QUEUED = 0x01;
constexpr UCHAR MMAC_AC_DESC_PREPARED = 0x02;

enum MMAC_AC_STATE : ULONG {
    MMAC_AC_IDLE = 0,
    MMAC_AC_EVALUATING = 1,
    MMAC_AC_RESET = 2,
    MMAC_AC_FLUSHING = 3,
};

// The EDCA parameters of an access category.
#pragma pack(push, 1)
struct EDCA_AC_PARAMS {
    USHORT cwMin;
    USHORT cwMax;
    UCHAR aifsn;  // low nibble
    UCHAR reserved;
    USHORT txopLimit;  // microseconds, 0 = no limit
};
#pragma pack(pop)
static_assert(sizeof(EDCA_AC_PARAMS) == 8);

// What precedes the lock is the object's record in the access-category view.
struct MMAC_AC_OBJECT {
    ULONG state;
    ULONG savedState;
    EDCA_AC_PARAMS params;
    USHORT factor;
    USHORT reserved18;
    ULONG lastCompleted;  // ring index of the last fragment given next-frame and burst information
    ULONG airTimeQueued;
    ULONG bytesQueued;
    USHORT fragmentsQueued;
    USHORT reserved34;
    ULONG airTimeInFlight;
    ULONG bytesInFlight;
    USHORT fragmentsInFlight;
    USHORT reserved46;
    ULONG packetsOut;  // released into the transmit chain, not yet back in the ring or dropped
    NDIS_SPIN_LOCK lock;
    KIRQL savedIrql;
    CYCLIC_QUEUE* ring;  // readIndex: the oldest queued; writeIndex: the slot after the newest
    MMAC_FRAG_DESC* slots[MMAC_AC_RING_SLOTS];
};
constexpr ULONG MMAC_AC_VIEW_BYTES = 52;
static_assert(offsetof(MMAC_AC_OBJECT, lock) >= MMAC_AC_VIEW_BYTES);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(MMAC_AC_OBJECT, lock) == MMAC_AC_VIEW_BYTES);
static_assert(offsetof(MMAC_AC_OBJECT, ring) == 64);
static_assert(sizeof(MMAC_AC_OBJECT) == 2116);
#endif

NTSTATUS mmacAcAllocate(MMAC_SCHEDULER_CONTEXT* c);
void mmacAcFree(MMAC_SCHEDULER_CONTEXT* c);
USHORT mmacAcGettxOpLimit(MMAC_AC_OBJECT* objects, ULONG index);
NTSTATUS mmacAcResetInit(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS mmacAcReset(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS mmacAcResetComplete(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS mmacAcAddFragment(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, ULONG evaluate);
NTSTATUS mmacAcTriggerScheduling(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG index);
// A fragment of the object `index` completed: out of the in-flight counts.
NTSTATUS mmacAcTxComplete(MMAC_SCHEDULER_CONTEXT* c, ULONG index, ULONG airTime, ULONG bytes);
// A packet dropped on its way to the ring: its object no longer waits for
// it; the last one back lets an evaluating object go on.
NTSTATUS mmacAcFragmentDropped(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_FRAG_DESC* d);
// The flush is done: what was in flight is no longer counted.
void mmacAcFlushDone(MMAC_SCHEDULER_CONTEXT* c);
// The EDCA parameters of an access category, into the object of its queue.
void mmacAcSetParams(MMAC_SCHEDULER_CONTEXT* c, ULONG accessCategory, const EDCA_AC_PARAMS* params);
void mmacAcGetParams(MMAC_SCHEDULER_CONTEXT* c, ULONG accessCategory, EDCA_AC_PARAMS* params);
// Lowers the threshold so that a fragment fits the TXOP limit of its access
// category or the Bluetooth window (every MAC type).
NTSTATUS mmacAcCalcFragThreshold(MMAC_SCHEDULER_CONTEXT* c, MMAC_FRAG_DESC* d, ULONG* threshold);
// Releases packets of the TID contexts of queue `index` into the transmit
// chain (the last with the chain flag): 0 when any was released.
NTSTATUS mmacTidExtractPackets(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG index);
