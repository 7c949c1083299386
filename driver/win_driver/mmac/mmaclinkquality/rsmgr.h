// The rate-scaling manager: configuration blocks, the per-station record of
// the rate control in the station table, when a search step is due, the
// fixed-rate alternative and the hand-over of changed tables.
#pragma once

#include "mmac/mmacal/mmactxfield.h"
#include "mmac/mmaclinkquality/aggmgr.h"
#include "mmac/mmaclinkquality/tlcrates.h"

constexpr ULONG RS_INTERFACES = 2;  // 0 the station port, 1 the PAN port

struct RS_MANAGER {
    PVOID owner;  // the link-quality service
    TPT_AGG_ACCUMULATOR accumulator;
    RS_LINK_PARAMS link[RS_INTERFACES];
    RS_THRESHOLDS thresholds;
    RS_AGG_CONTROLS aggregation;
    RS_FORCED_CONTROLS forced;
};

// The content of the station-table field MIB_STA_FLD_LINK_QUALITY; the field
// ends with the transmit path's rate cache (rsStationTxRates).
struct RS_STATION {
    UCHAR stationId;  // RS_STATION_UNUSED until initialised
    TLC_SEARCH_CONTEXT search;
    AGG_STA aggregation;
    TPT_RATE_STATS statistics[TPT_STATS_ENTRIES];
    TPT_STATION_COUNTERS counters;
    RS_TRIGGER_THRESHOLDS triggers;
    RS_RATE_TABLE table;
    ULONG lqSequence;  // MAC types 2-6: 0..7; MAC type 1: the first rate word handed over
    RS_TRIGGER_STATE triggerState;
};
static_assert(sizeof(RS_STATION) <= RS_STATION_TX_RATES_OFFSET);

constexpr UCHAR RS_STATION_UNUSED = 0xFF;
constexpr ULONG RS_LQ_SEQUENCES = 8;
constexpr UCHAR RS_CLASS_UNICAST = 0;
constexpr UCHAR RS_CLASS_BROADCAST = 1;
constexpr UCHAR RS_CLASS_BROADCAST_TEST = 2;

// The four RSSI values of a reset, in dBm.
struct RS_RSSI_DATA {
    LONG chainA;
    LONG chainB;
    LONG chainC;
    LONG bss;
};

inline RS_TX_RATES* rsMgrTxRates(RS_STATION* station) { return rsStationTxRates(station); }

void rsMgrInit(RS_MANAGER* manager, PVOID owner, UCHAR isMacType1, UCHAR notMacType1,
               const RS_THRESHOLDS* thresholds, const RS_AGG_CONTROLS* aggregation);
ULONG rsMgrInitStation(RS_MANAGER* manager, const RS_PEER_CONTROLS* peer, ULONG interfaceId, UCHAR index,
                       RS_STATION* station);
ULONG rsMgrSetAlgorithmThresholds(RS_MANAGER* manager, const RS_THRESHOLDS* block);
void rsMgrGetAlgorithmThresholds(const RS_MANAGER* manager, RS_THRESHOLDS* out);
ULONG rsMgrSetAggregationControls(RS_MANAGER* manager, const RS_AGG_CONTROLS* block);
ULONG rsMgrGetAggregationControls(const RS_MANAGER* manager, RS_AGG_CONTROLS* out);
ULONG rsMgrSetPeerControlParams(RS_MANAGER* manager, const RS_PEER_CONTROLS* peer, RS_STATION* station);
void rsMgrGetPeerControlParams(const RS_MANAGER* manager, const RS_STATION* station, RS_PEER_CONTROLS* out);
ULONG rsMgrSetConnectionParams(RS_MANAGER* manager, ULONG interfaceId, const RS_LINK_PARAMS* link);
void rsMgrGetConnectionParams(const RS_MANAGER* manager, ULONG interfaceId, RS_LINK_PARAMS* out);
ULONG rsMgrSetFixedRate(RS_MANAGER* manager, ULONG rateWord, ULONG interfaceId);
ULONG rsMgrUnsetFixedRate(RS_MANAGER* manager, ULONG interfaceId);
void rsMgrSetForcedControlParams(RS_MANAGER* manager, const RS_FORCED_CONTROLS* block);
void rsMgrGetForcedControlParams(const RS_MANAGER* manager, RS_FORCED_CONTROLS* out);
BOOLEAN rsMgrSetAggTimeLong(RS_MANAGER* manager, USHORT microseconds);
USHORT rsMgrGetAggTimeLimit(const RS_MANAGER* manager);

ULONG rsMgrGetPeerTpt(const RS_MANAGER* manager, const RS_STATION* station);
ULONG rsMgrGetPeerRate(const RS_MANAGER* manager, const RS_STATION* station);
ULONG rsMgrGetMaxLinkSpeed(const RS_MANAGER* manager, const RS_STATION* station);
ULONG rsMgrGetLinkSpeed(const RS_MANAGER* manager, const RS_STATION* station);

NTSTATUS rsMgrSingleTxComplete(RS_MANAGER* manager, const RS_TX_INFO* info, RS_STATION* station,
                               AGG_REQUEST* request);
NTSTATUS rsMgrAggregatedTxComplete(RS_MANAGER* manager, const RS_AGG_TX_INFO* info, RS_STATION* station,
                                   AGG_REQUEST* request);
NTSTATUS rsMgrBackResponse(RS_MANAGER* manager, const RS_BA_INFO* info, RS_STATION* station);
NTSTATUS rsMgrBAStatus(RS_MANAGER* manager, UCHAR tid, RS_STATION* station, ULONG status, AGG_REQUEST* request);
// The upper MAC's block-ack requests and reports (TID 0..7).
ULONG rsMgrOidAddBa(RS_MANAGER* manager, UCHAR tid, RS_STATION* station, AGG_REQUEST* request);
ULONG rsMgrOidDelba(RS_MANAGER* manager, UCHAR tid, RS_STATION* station, AGG_REQUEST* request);
ULONG rsMgrOidRemotAddBAStatus(RS_MANAGER* manager, UCHAR tid, RS_STATION* station);
ULONG rsMgrOidRemotDelBAStatus(RS_MANAGER* manager, UCHAR tid, RS_STATION* station);
void rsMgrGetHistory(const RS_MANAGER* manager, UCHAR tid, const RS_STATION* station, UCHAR* history);
NTSTATUS rsMgrResetStation(RS_MANAGER* manager, RS_STATION* station, const RS_RSSI_DATA* rssi);

// Builds the table a fixed rate pins.
void prvRsMgrBuildFixedRateTable(const RS_LINK_PARAMS* link, RS_RATE_TABLE* out);
UCHAR prvRsMgrGetBestAntenna(UCHAR validTxAnt, const RS_RSSI_DATA* rssi);

// The link-quality service's side: caches the station's changed table for sending.
void tlcClientSendLQCmd(PVOID owner, RS_STATION* station, BOOLEAN withSequence);
