// What the transmit chain uses of two station-record fields that other
// services own: the TX field with its 18 TID contexts (the scheduler's) and
// the rate cache of the link-quality field (the rate control's).
#pragma once

#include "common/mib/mibstatbl.h"
#include "common/utilities/packetqueue.h"
#include "mmac/mmacal/mmacal.h"

struct HTX_NODE;

// TID contexts of a station: 0-15 the QoS TIDs, 16 management frames, 17 the
// group frames of the PAN interface.
constexpr ULONG TID_CONTEXT_COUNT = 18;
constexpr ULONG TID_CONTEXT_QOS_COUNT = 8;  // TIDs the schedulers serve
constexpr ULONG TID_CONTEXT_MGMT = 16;
constexpr ULONG TID_CONTEXT_PAN_GROUP = 17;

struct TID_CONTEXT;
struct TID_STATE_OBJECT;
struct HT_BACK_RESOURCE_CONTEXT;
struct MMAC_SCHEDULER_CONTEXT;
struct SCHED_EXTRACT_PARAMS;

// The block-ack states of a TID context.
enum TID_STATE_ID : ULONG {
    TID_STATE_LEGACY = 0,
    TID_STATE_ADDBA_WFP = 1,
    TID_STATE_ADDBA_REQUESTED = 2,
    TID_STATE_HT_BACK = 3,
    TID_STATE_INITIATOR_DELBA_WFP = 4,
    TID_STATE_RECIPIENT_DELBA_WFP = 5,
    TID_STATE_INVALID = 6,
    TID_STATE_COUNT = 6,
};
constexpr ULONG TID_STATE_NAME_LEN = 50;

// A state's handlers (each writes the next state id).
using TID_EVENT_FN = NTSTATUS (*)(TID_STATE_OBJECT* state, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler,
                                  ULONG* next);
using TID_PACKET_FN = NTSTATUS (*)(TID_STATE_OBJECT* state, CURRENT_FLOW* flow, HTX_NODE* node, ULONG* next);
using TID_EXTRACT_FN = NTSTATUS (*)(TID_STATE_OBJECT* state, CURRENT_FLOW* flow, SCHED_EXTRACT_PARAMS* params,
                                    HTX_NODE** out, ULONG* next);
using TID_RELEASE_FN = NTSTATUS (*)(TID_STATE_OBJECT* state, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler,
                                    HTX_NODE* node, ULONG* next);
using TID_NOTIFY_FN = NTSTATUS (*)(TID_STATE_OBJECT* state, CURRENT_FLOW* flow, const void* info, ULONG* next);
using TID_RESPONSE_FN = NTSTATUS (*)(TID_STATE_OBJECT* state, MMAC_SCHEDULER_CONTEXT* scheduler, PVOID station,
                                     CURRENT_FLOW* flow, const void* response, ULONG* next);
using TID_RESET_FN = NTSTATUS (*)(TID_STATE_OBJECT* state, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler,
                                  PVOID station, ULONG* next);

struct TID_STATE_OBJECT {
    ULONG stateId;
    char name[TID_STATE_NAME_LEN];
    TID_CONTEXT* owner;
    TID_EVENT_FN htAddba;
    TID_EVENT_FN performDelba;
    TID_EVENT_FN delbaReceived;
    TID_RELEASE_FN packetReleased;
    TID_EVENT_FN inactivityTimeout;
    TID_EVENT_FN addbaRequestTimeout;
    TID_RESPONSE_FN addbaResponse;
    TID_PACKET_FN packetInsert;
    TID_EXTRACT_FN packetExtractToAcq;
    TID_EXTRACT_FN packetExtractToScdq;
    TID_NOTIFY_FN baReceived;
    TID_NOTIFY_FN ssnNotification;
    TID_RESET_FN resetComplete;
};

struct TID_CONTEXT {
    TID_STATE_OBJECT states[TID_STATE_COUNT];
    TID_STATE_OBJECT* current;
    ULONG index;
    HT_BACK_RESOURCE_CONTEXT* resources;
    PACKET_QUEUE queue;
    ULONG totalPackets;  // inserted, not yet released: queued or scheduled
    ULONG totalBytes;
    USHORT nextSequenceControl;
    UCHAR address[6];
    UCHAR stationIndex;
    ULONG interfaceId;  // 1: the PAN interface
    UCHAR dialogToken;
    USHORT delbaReason;
    UCHAR bufferSize;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(TID_STATE_OBJECT) == 112);
static_assert(sizeof(TID_CONTEXT) == 736);
static_assert(offsetof(TID_CONTEXT, queue) == 684);
#endif

struct MMAC_STA_TX_FIELD {
    TID_CONTEXT tid[TID_CONTEXT_COUNT];
    ULONG stationStamp;  // counted up by every destruction of the field
    // IBSS power save: ATIM generations announced and those the peer has
    // answered by being awake (equal after each awake notification).
    ULONG atimGenerations[2];
};
static_assert(offsetof(MMAC_STA_TX_FIELD, stationStamp) == TID_CONTEXT_COUNT * sizeof(TID_CONTEXT));
static_assert(sizeof(MMAC_STA_TX_FIELD) <= MMAC_STA_FLD_RX_OFFSET - MMAC_STA_FLD_TX_OFFSET);
// 13260 bytes on i386, 19740 on x86-64 (a TID context of 736 and of 1096 bytes).
constexpr ULONG MMAC_STA_TX_FIELD_BYTES = offsetof(MMAC_STA_TX_FIELD, atimGenerations) + 2 * sizeof(ULONG);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(MMAC_STA_TX_FIELD_BYTES == 13260);
#else
static_assert(sizeof(TID_CONTEXT) == 1096 && MMAC_STA_TX_FIELD_BYTES == 19740);
#endif

// The scheduler's TID contexts (callers hold the station-table lock set).
NTSTATUS mmacTidContextInit(TID_CONTEXT* context, ULONG index, const UCHAR* address, UCHAR stationIndex,
                            ULONG interfaceId);
// Drops what the context queues, in the flow (none: the packets go in a flow of their own).
void mmacTidContextFree(TID_CONTEXT* context, CURRENT_FLOW* flow);
NTSTATUS mmacTidContextPacketInsert(TID_CONTEXT* context, CURRENT_FLOW* flow, HTX_NODE* node);
// The context's next sequence control (number in bits 4-15); the number advances.
USHORT mmacTidContextAdvanceSequenceNumber(TID_CONTEXT* context);
// Drops every packet the context still queues, in the flow.
NTSTATUS mmacTidContextFlushPackets(TID_CONTEXT* context, CURRENT_FLOW* flow);
inline ULONG mmacTidContextGetQueuedPacketCount(const TID_CONTEXT* c) { return c != nullptr ? c->queue.count : 0; }
inline bool mmacTidContextIsQueueEmpty(const TID_CONTEXT* c) { return mmacTidContextGetQueuedPacketCount(c) == 0; }
inline ULONG mmacTidContextGetTid(const TID_CONTEXT* c) { return c != nullptr ? c->index : 0; }
ULONG mmacTidContextGetScheduledPacketsCount(const TID_CONTEXT* context);
ULONG mmacTidContextGetTotalPacketCount(const TID_CONTEXT* context);
ULONG mmacTidContextGetTotalByteCount(const TID_CONTEXT* context);

// The rate cache of the link-quality field, read for every frame.
struct RS_TX_RATES {
    UCHAR dataIndex;  // rate-table byte of the data rate
    UCHAR mgmtIndex;  // rate-table byte of the management rate
    UCHAR reserved[2];
    ULONG dataRate;
    ULONG mgmtRate;
};
static_assert(sizeof(RS_TX_RATES) == 12);
constexpr ULONG MMAC_STA_FLD_LINK_QUALITY_BYTES = MMAC_STA_RECORD_SIZE - MMAC_STA_FLD_LINK_QUALITY_OFFSET;
// The cache ends the field; the rate control's own state lies before it.
constexpr ULONG RS_STATION_TX_RATES_OFFSET = MMAC_STA_FLD_LINK_QUALITY_BYTES - sizeof(RS_TX_RATES);
inline RS_TX_RATES* rsStationTxRates(PVOID linkQualityField) {
    return reinterpret_cast<RS_TX_RATES*>(static_cast<UCHAR*>(linkQualityField) +
                                          RS_STATION_TX_RATES_OFFSET);
}
