// What the transmit chain uses of two station-record fields that other
// services own: the TX field with its 18 TID contexts (the scheduler's) and
// the rate cache of the link-quality field (the rate control's).
#pragma once

#include "common/mib/mibstatbl.h"
#include "mmac/mmacal/mmacal.h"

struct HTX_NODE;

// TID contexts of a station: 0-15 the QoS TIDs, 16 management frames, 17 the
// group frames of the PAN interface.
constexpr ULONG TID_CONTEXT_COUNT = 18;
constexpr ULONG TID_CONTEXT_QOS_COUNT = 8;  // TIDs the schedulers serve
constexpr ULONG TID_CONTEXT_MGMT = 16;
constexpr ULONG TID_CONTEXT_PAN_GROUP = 17;
constexpr ULONG TID_CONTEXT_SIZE = 736;

struct TID_CONTEXT {
    alignas(8) UCHAR opaque[TID_CONTEXT_SIZE];
};

struct MMAC_STA_TX_FIELD {
    TID_CONTEXT tid[TID_CONTEXT_COUNT];
    ULONG stationStamp;  // counted up by every destruction of the field
    ULONG words[2];
};
static_assert(offsetof(MMAC_STA_TX_FIELD, stationStamp) == TID_CONTEXT_COUNT * TID_CONTEXT_SIZE);
static_assert(sizeof(MMAC_STA_TX_FIELD) <= MMAC_STA_FLD_RX_OFFSET - MMAC_STA_FLD_TX_OFFSET);
constexpr ULONG MMAC_STA_TX_FIELD_BYTES = offsetof(MMAC_STA_TX_FIELD, words) + 2 * sizeof(ULONG);
static_assert(MMAC_STA_TX_FIELD_BYTES == 13260);

// The scheduler's TID contexts (callers hold the station-table lock set).
NTSTATUS mmacTidContextInit(const MIB_STA_IDENTITY* station, TID_CONTEXT* context, ULONG index);
void mmacTidContextFree(TID_CONTEXT* context);
NTSTATUS mmacTidContextPacketInsert(TID_CONTEXT* context, HTX_NODE* node);
// The context's next sequence number, already shifted into sequence-control place.
USHORT mmacTidContextAdvanceSequenceNumber(TID_CONTEXT* context);
// Drops every packet the context still queues, in the flow.
NTSTATUS mmacTidContextFlushPackets(TID_CONTEXT* context, CURRENT_FLOW* flow);
ULONG mmacTidContextGetQueuedPacketCount(const TID_CONTEXT* context);
ULONG mmacTidContextGetScheduledPacketsCount(const TID_CONTEXT* context);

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
