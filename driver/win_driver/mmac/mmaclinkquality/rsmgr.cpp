// The rate-scaling manager: between the link-quality service and the
// per-station search, statistics and aggregation state.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "mmac/mmaclinkquality/rsmgr.h"

namespace {

// Both completion paths strip these bits before the rate word is looked up in the table or handed
// to the statistics.
constexpr ULONG RATE_WORD_CLEARED_FLAGS = 0x80F00000;  // bits 20-23 and 31
constexpr ULONG kRateCodeSiso = 32;                    // the rate code of a fixed single-antenna HT rate
constexpr ULONG kFixedClearedFlags = 0x3600;           // bits 9, 10, 12 and 13
constexpr ULONG kCck1M = 10, kOfdm6M = 13;
constexpr UCHAR kHtMimoMinCode = 8;

// The link is null until the station's search has been set up; such a station counts as having no
// fixed rate.
bool fixedRateOn(const RS_STATION* station) {
    return station->search.link != nullptr && station->search.link->fixedRateSet != 0;
}

UCHAR stationClass(const RS_STATION* station) { return station->search.peer.last & RS_PEER_CLASS_MASK; }

// Gives 0 for a word that is no known rate. Channel width and guard interval come from the word's
// own flags, so the same rate index can yield four speeds.
ULONG speedOfWord(ULONG word) {
    const TLC_RATE rate = tlcUtilRateWordToRate(word);
    if (tlcIsNoRate(rate)) return 0;
    return utilGetPhyRateByIndex(tlcUtilRateToGlobalIndex(rate), (word & RATE_WORD_40MHZ) ? 1 : 0,
                                 (word & RATE_WORD_SGI) ? 1 : 0);
}

// Reaching any one limit is enough. The success and failure limits are tested on the totals and
// again on entry 0, the rate tried first. The time limit applies only while timeTrigger is set.
bool prvRsMgrIsTriggerDue(const RS_MANAGER* manager, RS_STATION* station) {
    const TPT_RATE_STATS& total = station->statistics[TPT_TOTAL];
    const TPT_RATE_STATS& first = station->statistics[0];
    const RS_TRIGGER_THRESHOLDS& t = station->triggers;
    const ULONG now = tlcUtilNowMs();
    const bool due = total.successes >= t.totalSuccesses || total.failures >= t.totalFailures ||
                     first.successes >= t.entry0Successes || first.failures >= t.entry0Failures ||
                     (station->triggerState.timeTrigger &&
                      now - station->triggerState.lastTriggerMs > manager->thresholds.htFlushStatsMs);
    // Stamped for count triggers too, so the time limit runs from the last step of whatever cause.
    if (due) station->triggerState.lastTriggerMs = now;
    return due;
}

// Finds the first legacy entry with the code of the search's default rate. Without a match it
// falls back to the last position, so the caller always has a valid index.
UCHAR prvRsMgrGetMgmtRateIndex(const RS_STATION* station) {
    const ULONG code = tlcUtilRateToRateWord(prvTptCalcGetDefaultRate(&station->search), FALSE, FALSE) &
                       RATE_WORD_CODE_MASK;
    for (ULONG i = 0; i < RS_RATE_TABLE_ENTRIES; ++i) {
        const ULONG w = station->table.rate[i];
        // HT entries are skipped because their codes are numbered differently and could match a
        // legacy code by chance.
        if ((w & RATE_WORD_HT) == 0 && (w & RATE_WORD_CODE_MASK) == code) return static_cast<UCHAR>(i);
    }
    LOG_TRACE();
    return TPT_LAST_POSITION;
}

// Data frames start at position 0. Both rates are copies of table words, so this has to run again
// whenever the table changes.
void prvRsMgrUpdateTxRates(RS_STATION* station) {
    RS_TX_RATES* rates = rsMgrTxRates(station);
    rates->dataIndex = 0;
    rates->dataRate = station->table.rate[0];
    rates->mgmtIndex = prvRsMgrGetMgmtRateIndex(station);
    rates->mgmtRate = station->table.rate[rates->mgmtIndex];
}

// Hands a changed table to the link-quality command cache.
void prvRsMgrSendLqIfChanged(RS_MANAGER* manager, RS_STATION* station) {
    // The flag makes the call cheap after a step that left the table alone, and prevents sending
    // the same table twice.
    if (!station->table.changed) return;
    BOOLEAN withSequence = FALSE;
    // MAC type 1 identifies a table by its first rate word, the others by a counter that wraps at
    // RS_LQ_SEQUENCES. It is set before the command goes out, since single completions are later
    // passed to the statistics along with this value.
    if (manager->accumulator.isMacType1) {
        station->lqSequence = station->table.rate[0];
    } else {
        station->lqSequence = (station->lqSequence + 1) % RS_LQ_SEQUENCES;
        withSequence = TRUE;
    }
    tlcClientSendLQCmd(manager->owner, station, withSequence);
    station->table.changed = 0;
    prvRsMgrUpdateTxRates(station);
}

void prvRsMgrUpdateAggAllowed(RS_MANAGER* manager, const RS_STATION* station) {
    // Aggregation needs an HT first rate, and either a search that has reached its time-triggered
    // phase or a fixed rate.
    manager->aggregation.aggAllowed =
        (station->triggerState.timeTrigger || fixedRateOn(station)) && (station->table.rate[0] & RATE_WORD_HT) ? 1 : 0;
}

void fillRequest(const RS_MANAGER* manager, AGG_REQUEST* request) {
    // Callers may pass no request. The two timing values are filled in whether or not an
    // aggregation action was asked for.
    if (request == nullptr) return;
    request->hysteresisMs = manager->aggregation.addbaHysteresisMs;
    request->blockAckTimeout = manager->aggregation.blockAckTimeout;
}

// One search step when due; the statistics start afresh after it.
void stepIfDue(RS_MANAGER* manager, RS_STATION* station) {
    // A station the search was never set up for (no link-quality table yet) has nothing to step.
    if (station->stationId == RS_STATION_UNUSED || station->search.thresholds == nullptr) return;
    // Below every limit the statistics keep accumulating; nothing is cleared or sent.
    if (!prvRsMgrIsTriggerDue(manager, station)) return;
    // While the search reports RUNNING no table is sent, even if its changed flag is set.
    if (tptCalcTriggerRateScaling(&station->search, station->statistics, &station->table) != TLC_RESULT_RUNNING)
        prvRsMgrSendLqIfChanged(manager, station);
    // Runs after every due step, so the next decision rests on frames completed since this one.
    tptStatsClearStatstics(station->statistics, &station->counters);
    prvRsMgrUpdateAggAllowed(manager, station);
}

// A position still to be found by rate: TPT_POSITION_BY_RATE when the table lacks it.
UCHAR positionOf(const RS_STATION* station, UCHAR position, ULONG rateWord) {
    // A known position is clamped to the last table entry, as the firmware may retry beyond it.
    // Only TPT_POSITION_BY_RATE leads to a search by rate word.
    if (position != TPT_POSITION_BY_RATE) return position > TPT_LAST_POSITION ? TPT_LAST_POSITION : position;
    return tlcUtilGetIndexForTxRate(station->table.rate, rateWord);
}

// Tests two pointers at once; a caller with a single one passes it twice.
bool checked(const void* a, const void* b) {
    if (a != nullptr && b != nullptr) return true;
    LOG_TRACE();
    return false;
}

}  // namespace

// Must come before the other calls on the manager. Thresholds and controls are copied, so the
// caller's blocks may go away. The lost block-ack policy is set after tptStatsInit has prepared
// the accumulator that holds it.
void rsMgrInit(RS_MANAGER* manager, PVOID owner, UCHAR isMacType1, UCHAR notMacType1,
               const RS_THRESHOLDS* thresholds, const RS_AGG_CONTROLS* aggregation) {
    if (!checked(manager, thresholds) || !checked(aggregation, aggregation)) return;
    manager->owner = owner;
    tptStatsInit(&manager->accumulator, isMacType1, notMacType1);
    manager->thresholds = *thresholds;
    manager->aggregation = *aggregation;
    tptStatsSetLostBackPolicy(&manager->accumulator, thresholds->lostBackPolicy);
}

// Returns RS_CHANGED only when the station was really set up. A station already in use is left
// alone, so a repeated call doesn't throw away its search state.
ULONG rsMgrInitStation(RS_MANAGER* manager, const RS_PEER_CONTROLS* peer, ULONG interfaceId, UCHAR index,
                       RS_STATION* station) {
    if (!checked(manager, peer) || !checked(station, station)) return 0;
    if (interfaceId >= RS_INTERFACES) {
        LOG_TRACE();
        // An interface out of range is traced and treated as interface 0 instead of failing the
        // station.
        interfaceId = 0;
    }
    // The PAN port's broadcast station is set up afresh on every RXON.
    if (station->stationId != RS_STATION_UNUSED && !(interfaceId == 1 && index == 14)) return 0;
    // Storing the index also marks the station as used, which the guard above and the speed
    // queries rely on.
    station->stationId = index;
    // The search works with the manager's own thresholds and link parameters through pointers, so
    // later changes reach the station without a new setup, and neither structure may move while
    // the station is in use.
    tptCalcInit(&station->search, &manager->thresholds, &manager->link[interfaceId], &station->triggers,
                &station->triggerState, peer);
    aggMgrInitStation(&station->aggregation, &manager->aggregation, manager->owner);
    return RS_CHANGED;
}

// Stores the block in any case and returns RS_CHANGED when a compared field differs. It rebuilds
// no station table itself.
ULONG rsMgrSetAlgorithmThresholds(RS_MANAGER* manager, const RS_THRESHOLDS* block) {
    if (!checked(manager, block)) return 0;
    const RS_THRESHOLDS& o = manager->thresholds;
    // Compares everything in front of lostBackPolicy bytewise, then three later fields one by one.
    // A new lost block-ack policy alone therefore takes effect but returns 0. The comparison has
    // to precede the assignment, because o refers to the stored block.
    const bool changed = std::memcmp(&o, block, offsetof(RS_THRESHOLDS, lostBackPolicy)) != 0 ||
                         o.aggShortLimit != block->aggShortLimit || o.aggLongLimit != block->aggLongLimit ||
                         o.aggMode != block->aggMode;
    manager->thresholds = *block;
    // The accumulator has its own setting for the policy, so storing the block alone wouldn't
    // reach it.
    tptStatsSetLostBackPolicy(&manager->accumulator, block->lostBackPolicy);
    return changed ? RS_CHANGED : 0;
}

void rsMgrGetAlgorithmThresholds(const RS_MANAGER* manager, RS_THRESHOLDS* out) {
    if (checked(manager, out)) *out = manager->thresholds;
}

// Always returns 0, as no rate table depends on these values; the aggregation calls are handed the
// stored block each time.
ULONG rsMgrSetAggregationControls(RS_MANAGER* manager, const RS_AGG_CONTROLS* block) {
    if (checked(manager, block)) manager->aggregation = *block;
    return 0;
}

ULONG rsMgrGetAggregationControls(const RS_MANAGER* manager, RS_AGG_CONTROLS* out) {
    if (checked(manager, out)) *out = manager->aggregation;
    return 0;
}

ULONG rsMgrSetPeerControlParams(RS_MANAGER* manager, const RS_PEER_CONTROLS* peer, RS_STATION* station) {
    if (!checked(manager, peer) || !checked(station, station)) return 0;
    return tptCalcUpdateControlParams(&station->search, peer);
}

void rsMgrGetPeerControlParams(const RS_MANAGER* manager, const RS_STATION* station, RS_PEER_CONTROLS* out) {
    if (checked(manager, station) && checked(out, out)) *out = station->search.peer;
}

// Every field is stored, but only the antenna mask and the two fixed-rate fields decide the
// result, being the ones a rate table is built from.
ULONG rsMgrSetConnectionParams(RS_MANAGER* manager, ULONG interfaceId, const RS_LINK_PARAMS* link) {
    if (!checked(manager, link)) return 0;
    if (interfaceId >= RS_INTERFACES) {
        LOG_TRACE();
        return 0;
    }
    RS_LINK_PARAMS& o = manager->link[interfaceId];
    const bool changed =
        o.validTxAnt != link->validTxAnt || o.fixedRate != link->fixedRate || o.fixedRateSet != link->fixedRateSet;
    // Overwrites the entry o refers to, so the comparison above must come first.
    o = *link;
    return changed ? RS_CHANGED : 0;
}

void rsMgrGetConnectionParams(const RS_MANAGER* manager, ULONG interfaceId, RS_LINK_PARAMS* out) {
    if (!checked(manager, out)) return;
    if (interfaceId >= RS_INTERFACES) {
        LOG_TRACE();
        return;
    }
    *out = manager->link[interfaceId];
}

ULONG rsMgrSetFixedRate(RS_MANAGER* manager, ULONG rateWord, ULONG interfaceId) {
    if (!checked(manager, manager) || interfaceId >= RS_INTERFACES) {
        LOG_TRACE();
        return 0;
    }
    RS_LINK_PARAMS& l = manager->link[interfaceId];
    // Setting the rate already in force returns 0, which spares the caller a needless table
    // rebuild.
    if (l.fixedRateSet && l.fixedRate == rateWord) return 0;
    l.fixedRate = rateWord;
    l.fixedRateSet = 1;
    return RS_CHANGED;
}

ULONG rsMgrUnsetFixedRate(RS_MANAGER* manager, ULONG interfaceId) {
    if (!checked(manager, manager) || interfaceId >= RS_INTERFACES) {
        LOG_TRACE();
        return 0;
    }
    RS_LINK_PARAMS& l = manager->link[interfaceId];
    // Remembered before clearing, so only a fixed rate that was really on reports a change.
    const bool was = l.fixedRateSet != 0;
    l.fixedRate = 0;
    l.fixedRateSet = 0;
    return was ? RS_CHANGED : 0;
}

void rsMgrSetForcedControlParams(RS_MANAGER* manager, const RS_FORCED_CONTROLS* block) {
    if (checked(manager, block)) manager->forced = *block;
}

void rsMgrGetForcedControlParams(const RS_MANAGER* manager, RS_FORCED_CONTROLS* out) {
    if (checked(manager, out)) *out = manager->forced;
}

// Changes the long limit only, so rsMgrGetAggTimeLimit shows the new value only while aggMode is
// not 1.
BOOLEAN rsMgrSetAggTimeLong(RS_MANAGER* manager, USHORT microseconds) {
    if (!checked(manager, manager)) return FALSE;
    const bool changed = manager->thresholds.aggLongLimit != microseconds;
    manager->thresholds.aggLongLimit = microseconds;
    return changed ? TRUE : FALSE;
}

USHORT rsMgrGetAggTimeLimit(const RS_MANAGER* manager) {
    if (!checked(manager, manager)) return 0;
    // Mode 1 selects the short limit; any other value falls to the long one.
    return manager->thresholds.aggMode == 1 ? manager->thresholds.aggShortLimit : manager->thresholds.aggLongLimit;
}

// A fixed rate bypasses the search, so there is no measured throughput to report and the answer is
// 0.
ULONG rsMgrGetPeerTpt(const RS_MANAGER* manager, const RS_STATION* station) {
    if (!checked(manager, station) || fixedRateOn(station)) return 0;
    return tptCalcGetCurrTPT(&station->search);
}

ULONG rsMgrGetPeerRate(const RS_MANAGER* manager, const RS_STATION* station) {
    if (!checked(manager, station)) return 0;
    return station->table.rate[0] & RATE_WORD_CODE_MASK;
}

// The best speed the peer and the current settings allow, whatever rate is in use.
// rsMgrGetLinkSpeed instead reads the first entry of the present table.
ULONG rsMgrGetMaxLinkSpeed(const RS_MANAGER* manager, const RS_STATION* station) {
    if (!checked(manager, station) || station->stationId == RS_STATION_UNUSED) return 0;
    BOOLEAN wide = FALSE;
    const TLC_RATE rate = tptCalcGetMaxValidRate(&station->search, &wide);
    // A legacy peer's best rate has no antenna bits, so its column reads as none: only the index tells.
    if (tlcRateIndex(rate) >= TLC_NO_INDEX) return 0;
    return utilGetPhyRateByIndex(tlcUtilRateToGlobalIndex(rate), wide ? 1 : 0,
                                 (tlcRateColumn(rate) & TLC_COLUMN_SGI) ? 1 : 0);
}

ULONG rsMgrGetLinkSpeed(const RS_MANAGER* manager, const RS_STATION* station) {
    if (!checked(manager, station) || station->stationId == RS_STATION_UNUSED) return 0;
    return speedOfWord(station->table.rate[0]);
}

// Feeds one completion to the statistics, steps the search if a limit is reached, then adds the
// frame to its TID's load, which may fill in an aggregation request.
NTSTATUS rsMgrSingleTxComplete(RS_MANAGER* manager, const RS_TX_INFO* info, RS_STATION* station,
                               AGG_REQUEST* request) {
    if (!checked(manager, info) || !checked(station, station)) return STATUS_UNSUCCESSFUL;
    // A fixed rate skips statistics and search, but the frame still counts towards the TID load
    // below.
    if (!fixedRateOn(station)) {
        // Works on a copy, since the caller's record is const and both the rate word and the
        // position are adjusted.
        RS_TX_INFO at = *info;
        at.rateWord &= ~RATE_WORD_CLEARED_FLAGS;
        at.tablePosition = positionOf(station, info->tablePosition, at.rateWord);
        // The rate may stem from a table that has since been replaced. Counting it would credit
        // the wrong entry, so the frame is ignored, TID load included.
        if (at.tablePosition == TPT_POSITION_BY_RATE) return STATUS_SUCCESS;  // not a rate of this table
        tptStatsCollectSingleTXComplete(&manager->accumulator, &at, station->lqSequence, station->statistics,
                                        &station->counters);
        stepIfDue(manager, station);
    }
    // A frame without a valid TID has been counted for the rate search but has no load to add to.
    if (info->tid >= AGG_TIDS) return STATUS_SUCCESS;
    prvRsMgrUpdateAggAllowed(manager, station);
    fillRequest(manager, request);
    return aggMgrAddPacketToTidLoad(&station->aggregation, &manager->aggregation, info->tid, request) == 0
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// Follows the single-frame path, except that a fixed rate ends it at once, before any TID load is
// counted.
NTSTATUS rsMgrAggregatedTxComplete(RS_MANAGER* manager, const RS_AGG_TX_INFO* info, RS_STATION* station,
                                   AGG_REQUEST* request) {
    if (!checked(manager, info) || !checked(station, station)) return STATUS_UNSUCCESSFUL;
    if (fixedRateOn(station)) return STATUS_SUCCESS;
    RS_AGG_TX_INFO at = *info;
    at.rateWord &= ~RATE_WORD_CLEARED_FLAGS;
    at.tablePosition = positionOf(station, info->tablePosition, at.rateWord);
    if (at.tablePosition == TPT_POSITION_BY_RATE) {
        // The collector is skipped for this aggregate, so the accumulator's aggregate state is
        // reset instead of being left from an earlier one.
        tptStatsAggReset(&manager->accumulator);
        return STATUS_SUCCESS;
    }
    tptStatsCollectAggTXResponse(&manager->accumulator, &at, station->statistics, &station->counters);
    stepIfDue(manager, station);
    if (info->tid >= AGG_TIDS) return STATUS_SUCCESS;
    fillRequest(manager, request);
    return aggMgrAddPacketToTidLoad(&station->aggregation, &manager->aggregation, info->tid, request) == 0
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// Completes the aggregate path: the block-ack response is collected into the same statistics and
// may trigger a step in the same way.
NTSTATUS rsMgrBackResponse(RS_MANAGER* manager, const RS_BA_INFO* info, RS_STATION* station) {
    if (!checked(manager, info) || !checked(station, station)) return STATUS_UNSUCCESSFUL;
    if (fixedRateOn(station)) return STATUS_SUCCESS;
    tptStatsCollectBackResponse(&manager->accumulator, info, station->statistics, &station->counters);
    stepIfDue(manager, station);
    return STATUS_SUCCESS;
}

NTSTATUS rsMgrBAStatus(RS_MANAGER* manager, UCHAR tid, RS_STATION* station, ULONG status, AGG_REQUEST* request) {
    if (!checked(manager, station)) return STATUS_UNSUCCESSFUL;
    // Preset so that a call that sets no event ends in the no-change case.
    ULONG event = AGG_EV_NO_CHANGE;
    const ULONG r = aggMgrBaStatus(&station->aggregation, &manager->aggregation, tid, status, request, &event);
    fillRequest(manager, request);
    // The aggregation state is already updated here. The rate search is told only when the update
    // succeeded and the station isn't held at a fixed rate; broadcast stations ignore the fixed
    // rate, as in rsMgrResetStation.
    if ((fixedRateOn(station) && stationClass(station) != RS_CLASS_BROADCAST) || r != 0) return STATUS_SUCCESS;
    ULONG result;
    switch (event) {
        // Only the first agreement to be established and the loss of the last one reach the
        // search; a second TID joining changes nothing for it.
        case AGG_EV_FIRST_ESTABLISHED: result = tptCalcChangeAggregationState(&station->search, TRUE, &station->table); break;
        case AGG_EV_NONE_ESTABLISHED: result = tptCalcChangeAggregationState(&station->search, FALSE, &station->table); break;
        case AGG_EV_NO_CHANGE: return STATUS_SUCCESS;
        default: LOG_TRACE(); return STATUS_SUCCESS;
    }
    // The new table is sent before the statistics are cleared, so what is collected next belongs
    // to it. While the search is still running, both stay as they are.
    if (result != TLC_RESULT_RUNNING) {
        prvRsMgrSendLqIfChanged(manager, station);
        tptStatsClearStatstics(station->statistics, &station->counters);
        prvRsMgrUpdateAggAllowed(manager, station);
    }
    return STATUS_SUCCESS;
}

// Returns 1 for a missing pointer or a TID out of range, before the request is touched; otherwise
// the result of aggMgrADDBA.
ULONG rsMgrOidAddBa(RS_MANAGER* manager, UCHAR tid, RS_STATION* station, AGG_REQUEST* request) {
    if (!checked(manager, station) || tid >= AGG_TIDS) return 1;
    const ULONG r = aggMgrADDBA(&station->aggregation, &manager->aggregation, tid, request);
    fillRequest(manager, request);
    return r;
}

ULONG rsMgrOidDelba(RS_MANAGER* manager, UCHAR tid, RS_STATION* station, AGG_REQUEST* request) {
    if (!checked(manager, station) || tid >= AGG_TIDS) return 1;
    const ULONG r = aggMgrDELBA(&station->aggregation, &manager->aggregation, tid, request);
    fillRequest(manager, request);
    return r;
}

ULONG rsMgrOidRemotAddBAStatus(RS_MANAGER* manager, UCHAR tid, RS_STATION* station) {
    if (!checked(manager, station) || tid >= AGG_TIDS) return 1;
    return aggMgrUpdateHistoryRemoteADDBA(&station->aggregation, &manager->aggregation, tid);
}

ULONG rsMgrOidRemotDelBAStatus(RS_MANAGER* manager, UCHAR tid, RS_STATION* station) {
    if (!checked(manager, station) || tid >= AGG_TIDS) return 1;
    return aggMgrUpdateHistoryRemoteDELBA(&station->aggregation, &manager->aggregation, tid);
}

// On a bad argument the history buffer is left as it was.
void rsMgrGetHistory(const RS_MANAGER* manager, UCHAR tid, const RS_STATION* station, UCHAR* history) {
    if (!checked(manager, station) || !checked(history, history) || tid >= AGG_TIDS) return;
    aggMgrGetHistory(&station->aggregation, &manager->aggregation, tid, history);
}

UCHAR prvRsMgrGetBestAntenna(UCHAR validTxAnt, const RS_RSSI_DATA* rssi) {
    // Stands for a chain that is masked out or has no measurement, so it loses to any stronger
    // reading.
    constexpr LONG kNone = -100;
    const LONG a = (validTxAnt & TLC_ANT_A) && rssi ? rssi->chainA : kNone;
    const LONG b = (validTxAnt & TLC_ANT_B) && rssi ? rssi->chainB : kNone;
    const LONG c = (validTxAnt & TLC_ANT_C) && rssi ? rssi->chainC : kNone;
    // Picks the strongest chain, ties going to the earlier letter. With A -60, B -70 and C -50 the
    // first test fails, the second finds A not below B, and C is chosen.
    if (a >= b && a >= c) return TLC_ANT_A;
    if (a >= b) return TLC_ANT_C;
    if (b >= c) return TLC_ANT_B;
    return TLC_ANT_C;
}

// Fills the table so that every attempt but the last uses the fixed rate. It only builds; the
// caller has to send the result.
void prvRsMgrBuildFixedRateTable(const RS_LINK_PARAMS* link, RS_RATE_TABLE* out) {
    if (!checked(link, out)) return;
    ULONG w = link->fixedRate;
    if ((w & RATE_WORD_CODE_MASK) == kRateCodeSiso) {
        UCHAR mask = static_cast<UCHAR>((w & RATE_WORD_ANT_MASK) >> RATE_WORD_ANT_SHIFT);
        // A word without antenna bits gets antenna A, so the search for the first antenna has a
        // bit to find.
        if (mask == 0) mask = TLC_ANT_A;
        // This rate goes out on a single antenna: a mask of A and B is reduced to the first of
        // them, and the conflicting flag bits are dropped.
        w = (w & ~(RATE_WORD_ANT_MASK | kFixedClearedFlags)) |
            static_cast<ULONG>(tlcUtilGetFirstAntennaOn(mask)) << RATE_WORD_ANT_SHIFT;
    }
    for (ULONG i = 0; i < TPT_LAST_POSITION; ++i) out->rate[i] = w;
    const bool mimo = (w & RATE_WORD_HT) && (w & RATE_WORD_CODE_MASK) >= kHtMimoMinCode;
    out->mimoEnd = mimo ? TPT_LAST_POSITION : 0;
    UCHAR antennas = static_cast<UCHAR>((w & RATE_WORD_ANT_MASK) >> RATE_WORD_ANT_SHIFT);
    const UCHAR first = tlcUtilGetFirstAntennaOn(antennas == 0 ? TLC_ANT_A : antennas);
    // The last entry drops to the lowest rate of the same family, CCK or OFDM, on the first
    // antenna, so a frame that fails at the fixed rate gets one more robust attempt.
    out->rate[TPT_LAST_POSITION] = ((w & RATE_WORD_CCK) ? (kCck1M | RATE_WORD_CCK) : kOfdm6M) |
                                   static_cast<ULONG>(first) << RATE_WORD_ANT_SHIFT;
    out->singleStreamAnt = first;
    out->dualStreamAnt = tlcUtilGetDualStreamAnt(link->validTxAnt);
    // Without this flag prvRsMgrSendLqIfChanged would return without sending the table.
    out->changed = 1;
}

// Rebuilds the station's table from the current link parameters and sends it. An unused station is
// a success with nothing to do, whereas a used one without link parameters is an error.
NTSTATUS rsMgrResetStation(RS_MANAGER* manager, RS_STATION* station, const RS_RSSI_DATA* rssi) {
    if (!checked(manager, station)) return STATUS_UNSUCCESSFUL;
    if (station->stationId == RS_STATION_UNUSED) return STATUS_SUCCESS;
    const RS_LINK_PARAMS* link = station->search.link;
    if (link == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Broadcast stations keep the normal path even when the interface has a fixed rate.
    if (link->fixedRateSet && stationClass(station) != RS_CLASS_BROADCAST) {
        prvRsMgrBuildFixedRateTable(link, &station->table);
        prvRsMgrSendLqIfChanged(manager, station);
        return STATUS_SUCCESS;
    }
    // The search restarts on the antenna with the best reading among those the link allows.
    const UCHAR antenna = prvRsMgrGetBestAntenna(link->validTxAnt, rssi);
    if (tptCalcResetRateScaling(&station->search, 0, antenna, &station->table) != TLC_RESULT_RUNNING)
        prvRsMgrSendLqIfChanged(manager, station);
    // Counts gathered under the old table would otherwise trigger or mislead the first step of the
    // restarted search.
    tptStatsClearStatstics(station->statistics, &station->counters);
    return STATUS_SUCCESS;
}
