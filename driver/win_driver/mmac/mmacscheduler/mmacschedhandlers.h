// The scheduler's handlers of the diagnostic and QoS OIDs, the triggers, the
// status pass-throughs and the block-ack agreement events, with their
// payloads, and the TID-context entries those events reach.
#pragma once

#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacscheduler/mmacscheduler.h"

// ---- Payloads ---------------------------------------------------------------------------------------
// OID_SV_AC_QUEUE: a count, then one record per access category of the
// station port (BE, BK, VI, VO): its scheduling object's state, EDCA
// parameters and counters, copied under the object's lock.
struct MSCD_AC_VIEW {
    ULONG state;
    ULONG accessCategory;
    EDCA_AC_PARAMS params;
    ULONG hwQueue;
    ULONG panInterface;
    ULONG airTimeInFlight;
    ULONG bytesInFlight;
    ULONG fragmentsInFlight;
    ULONG fragmentsPending;
    ULONG tidBitmap;
    ULONG nextTid;
    USHORT committedCounter;
    USHORT reserved;
};
static_assert(sizeof(MSCD_AC_VIEW) == 52);
struct MSCD_AC_QUEUE_VIEW {
    ULONG count;  // 4
    MSCD_AC_VIEW ac[MMAC_NUM_AC];
};
static_assert(sizeof(MSCD_AC_QUEUE_VIEW) == 212);

// MMAC_EV_INDICATE_STATUS: a status and the bytes that go up with it.
struct MSCD_INDICATE_STATUS {
    ULONG status;
    ULONG length;  // bytes of data that follow
};
static_assert(sizeof(MSCD_INDICATE_STATUS) == 8);

// MMAC_EV_INDICATE_HT_ADDBA_SEND (14 bytes).
#pragma pack(push, 1)
struct MSCD_ADDBA_SEND_INDICATION {
    USHORT parameterSet;  // bit 1, TID in bits 2-5
    USHORT reserved;
    USHORT sequenceControl;
    UCHAR address[6];
    UCHAR dialogToken;
    UCHAR pad;
};
#pragma pack(pop)
constexpr ULONG MSCD_ADDBA_SEND_BYTES = 14;
static_assert(sizeof(MSCD_ADDBA_SEND_INDICATION) == MSCD_ADDBA_SEND_BYTES);
static_assert(offsetof(MSCD_ADDBA_SEND_INDICATION, dialogToken) == 12);

// The peer's ADDBA response (the buffer of MMAC_EV_ADDBA_RESP's OID request).
#pragma pack(push, 1)
struct MSCD_ADDBA_RESPONSE {
    USHORT status;
    USHORT parameterSet;  // TID in bits 2-5, buffer size in bits 6-15
    USHORT timeout;       // block-ack timeout, milliseconds
    UCHAR dialogToken;
    UCHAR address[6];
};
#pragma pack(pop)
static_assert(sizeof(MSCD_ADDBA_RESPONSE) == 13);

// A DELBA (the buffer of MMAC_EV_RECIPIENT_DELBA_RECEIVED's OID request, the
// payload of MMAC_EV_INITIATOR_DELBA_REQ).
#pragma pack(push, 1)
struct MSCD_DELBA_RECORD {
    USHORT parameterSet;  // TID in bits 12-15, bit 11 initiator
    USHORT reserved;
    UCHAR address[6];
};
#pragma pack(pop)
static_assert(sizeof(MSCD_DELBA_RECORD) == 10);

// A received BlockAck frame as it came over the air.
#pragma pack(push, 1)
struct MSCD_BLOCK_ACK_FRAME {
    USHORT frameControl;
    USHORT duration;
    UCHAR receiver[6];
    UCHAR transmitter[6];
    USHORT control;  // TID in bits 12-15
    USHORT startingSequenceControl;
    UCHAR bitmap[8];
};
#pragma pack(pop)
static_assert(offsetof(MSCD_BLOCK_ACK_FRAME, control) == 16);
static_assert(sizeof(MSCD_BLOCK_ACK_FRAME) == 28);

// MMAC_EV_UCODE_BA_SSN: kind 2 points at the firmware's notification, kind 1
// carries its fields inline; kind 3 (inline too) is the starting sequence
// number of a BlockAckReq the recipient answered.
constexpr ULONG MSCD_SSN_KIND_INLINE = 1;
constexpr ULONG MSCD_SSN_KIND_NOTIFICATION = 2;
constexpr ULONG MSCD_SSN_KIND_BAR = 3;
struct MSCD_SSN_INLINE {
    ULONG kind;
    USHORT ssn;
    ULONG tid;
    UCHAR address[6];
};
static_assert(sizeof(MSCD_SSN_INLINE) == 20);
#pragma pack(push, 1)
struct MSCD_BA_SSN_NOTIFICATION {
    UCHAR address[6];
    UCHAR reserved6[3];
    UCHAR tid;
    UCHAR reserved10[12];
    USHORT ssn;
};
#pragma pack(pop)
static_assert(offsetof(MSCD_BA_SSN_NOTIFICATION, tid) == 9);
static_assert(offsetof(MSCD_BA_SSN_NOTIFICATION, ssn) == 22);
// What a TID context's SsnNotification slot gets.
struct MSCD_SSN_INFO {
    USHORT ssn;
    const void* information;
};

// MMAC_EV_SCHED_ACK_BA, MMAC_EV_SCHED_ACK_SSN: the agreement's block-ack
// scheduler and what the TID context passes on.
struct MSCD_SCHED_ACK_BA {
    PVOID scheduler;
    const void* information;
};
struct MSCD_SCHED_ACK_SSN {
    PVOID scheduler;
    ULONG reserved;
    ULONG ssn;
    const void* information;
};

// ---- Handlers -----------------------------------------------------------------------------------------
NTSTATUS mmacSchedHandleZelvoBurstOid(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleAddTsOid(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleDelTsOid(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleSvOids(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleAtimAwakeUpdate(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandlePanPsPoll(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleTriggerAcScheduling(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleIndicateStatus(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleRawFrameReady(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleIndicateHTAddbaSend(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);

NTSTATUS mmacSchedHandleAddbaResp(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleRecipientDelbaReceived(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleInitiatorDelbaReq(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedBackResponse(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleHwSsn(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleTidPerformDelbaOperation(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleFragThreshold(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleSchedAckMpduReady(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleTriggerSchedAckScheduler(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleSchedAckHandleBAEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleSchedAckSsnEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleHTBackInactivityTimeout(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS mmacSchedHandleHTBackAddbaReqTimeout(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
// Declares the agreement timers (252 + i, 262 + i for each resource
// context) with their handlers; the failures are ORed.
NTSTATUS prvMmacInitHTBackTimers(MMAC_SCHEDULER_CONTEXT* c);

// ---- Shared steps -----------------------------------------------------------------------------------
// The defaults of the EDCA parameters from an RXON (the QoS-default path).
void prvmSchedulerInitQoSParams(MMAC_SCHEDULER_CONTEXT* c, const RXON_CMD& rxon, ULONG interfaceId);
// MAC types 0-1: HC_QOS_PARAMS from the per-AC objects, sent and kept; with
// lockHeld the caller's scheduler lock is released around the send and at the end.
NTSTATUS prvmSchedSendQoSParams(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, bool lockHeld);
// The TX command and committed lengths of a fragment before it is queued.
void prvmSchedCalcByteCount(MMAC_FRAG_DESC* d);
// A frame built inside the lower MAC, to an EDCA object.
NTSTATUS mmacEDCAAddRawFrame(EDCA_OBJECT* o, MMAC_FRAG_DESC* d, CURRENT_FLOW* flow);
// A frame built inside the lower MAC to its EDCA object while scheduling is
// enabled; one the object does not take is dropped, counted in no object.
NTSTATUS mmacSchedCommitRawFrame(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, EDCA_OBJECT* o);
// A frame sent in answer to a PAN client's PS-Poll completed.
void prvPSPollComplete(MMAC_SCHEDULER_CONTEXT* c, const UCHAR* address);

// ---- TID-context entries of the agreement events -----------------------------------------------------
NTSTATUS mmacTidContextPerformDelba(TID_CONTEXT* t, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler);
NTSTATUS mmacTidContextDelbaReceived(TID_CONTEXT* t, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler);
NTSTATUS mmacTidContextInactivityTimeout(TID_CONTEXT* t, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler);
NTSTATUS mmacTidContextAddbaRequestTimeout(TID_CONTEXT* t, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler);
// A response whose dialog token is not the context's is ignored (0x20020001).
NTSTATUS mmacTidContextAddbaResponse(TID_CONTEXT* t, MMAC_SCHEDULER_CONTEXT* scheduler, PVOID station, MIB* mib,
                                     CURRENT_FLOW* flow, const MSCD_ADDBA_RESPONSE* response);
NTSTATUS mmacTidContextBAReceived(TID_CONTEXT* t, CURRENT_FLOW* flow, const void* information);
NTSTATUS mmacTidContextSsnNotification(TID_CONTEXT* t, CURRENT_FLOW* flow, USHORT ssn, const void* information);
