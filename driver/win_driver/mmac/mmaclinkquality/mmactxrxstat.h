// The link-quality service's transmit and receive statistics: the Dot11
// counter block the upper MAC enables, reads and clears
// (OID_ZWLAN_DOT11_LINK_QUALITY_STATISTICS), the medium time of transmissions,
// the air time of receptions, the FCS-error deltas, the traffic load, the
// transmit completions per second that set the daemon's period and the record
// of the diagnostic statistics view.
#pragma once

#include "common/fp/flowprocessor.h"
#include "mmac/mmactx/mmactx.h"

struct OID_REQUEST_BLOCK;
struct UTIL_LINEAR_BUFFER;

// The counter block's words, in the order they are reported.
enum DOT11_LQ_COUNTER : ULONG {
    DOT11_LQ_TX_BYTES = 0,
    DOT11_LQ_TX_MEDIUM_TIME,
    DOT11_LQ_TX_FRAMES,
    DOT11_LQ_TX_BACKOFF_TIME,
    DOT11_LQ_LAST_SEQUENCE,  // not a counter: the sequence control of the last completion timed
    DOT11_LQ_RX_BYTES,
    DOT11_LQ_RX_AIR_TIME,
    DOT11_LQ_RX_FRAMES,
    DOT11_LQ_RX_FCS_ERRORS,
    DOT11_LQ_COUNTERS
};
constexpr ULONG DOT11_LQ_COUNTER_BYTES = DOT11_LQ_COUNTERS * sizeof(ULONG);  // 36

struct DOT11_LQ_COLLECTOR {
    ULONG enabled;
    ULONG counters[DOT11_LQ_COUNTERS];
    KSPIN_LOCK lock;
    KIRQL irql;
    volatile LONG txPacketCount;  // completions since the last daemon run
};

// Words of the link-quality service's TRAFFIC_COUNTERS.
constexpr ULONG LQ_TRAFFIC_TX_ALL = 0, LQ_TRAFFIC_RX_ALL = 1, LQ_TRAFFIC_TX_DATA = 2, LQ_TRAFFIC_RX_DATA = 3,
                LQ_TRAFFIC_OFDM_OVERHEAD = 4, LQ_TRAFFIC_CCK_OVERHEAD = 5, LQ_TRAFFIC_PERIOD_S = 6,
                LQ_TRAFFIC_RX_SINCE_DELTA = 7;
constexpr ULONG LQ_RX_FRAMES_PER_DELTA = 10;  // the deltas follow every eleventh received frame

// The diagnostic statistics record: 522 words, by ordinal.
constexpr ULONG LQ_STATISTICS_VIEW_WORDS = 522;
constexpr ULONG LQ_STATISTICS_VIEW_BYTES = LQ_STATISTICS_VIEW_WORDS * sizeof(ULONG);  // 2088
static_assert(LQ_STATISTICS_VIEW_BYTES == 2088);

void mTxRxStatDot11LqCollectorInit(DOT11_LQ_COLLECTOR* collector);
void mTxRxStatDot11LqCollectorFree(DOT11_LQ_COLLECTOR* collector);
NTSTATUS mTxRxStatDot11Statistics(DOT11_LQ_COLLECTOR* collector, CURRENT_FLOW* flow, OID_REQUEST_BLOCK* request);
void mTxRxStatCountPacket(DOT11_LQ_COLLECTOR* collector);
// A transmit completion: `response` the translated firmware response, `airTime` the caller's
// (microseconds), `varLen` the lower MAC's variable-length ordinals (the back-off table).
NTSTATUS mTxRxStatTxComplete(DOT11_LQ_COLLECTOR* collector, MIB* mib, const TX_RESPONSE* response, ULONG airTime,
                             ULONG* trafficCounters, const MMAC_FRAG_DESC* descriptor, ULONG* mediumTime);
// A received frame (MMAC_EV_RX_FRAME_CRC_OK or _MPDU_CRC, payload MMAC_RX_FRAME_INFO): its air
// time, the RX counters, the FCS deltas; `lastRssiDbm` is written for a data frame only.
NTSTATUS mTxRxStatRxFrame(DOT11_LQ_COLLECTOR* collector, MIB* mib, const FP_EVENT* event, ULONG* trafficCounters,
                          LONG* lastRssiDbm);
// The 2088-byte record of the statistics view, reserved in `view`.
NTSTATUS mTxRxStatHandlePlovStatisticsView(DOT11_LQ_COLLECTOR* collector, MIB* mib, UTIL_LINEAR_BUFFER* view);
NTSTATUS mTxRxStatCalcTraffic(DOT11_LQ_COLLECTOR* collector, MIB* mib, ULONG* trafficCounters);
NTSTATUS mTxRxStatAvgTxPacketPerSec(DOT11_LQ_COLLECTOR* collector, MIB* mib, ULONG periodMs, ULONG* perSecond);
