// The clock-synchronisation and statistics service: its two machines, the
// statistics cycle and report, the beacon samples and the two OIDs.
#include "mmac/mmacnmpr/mnmpr.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacrx/mmacrx.h"
#include "tesk/mhiff.h"
#include "tesk/teskrun.h"

namespace {

constexpr UCHAR kFcTypeMask = 0x0C, kFcTypeManagement = 0x00;
constexpr UCHAR kFcSubtypeMask = 0xF0, kFcSubtypeBeacon = 0x80;
constexpr UCHAR kFcToFromDs = 0x03;
constexpr ULONG kHeaderBytes = 24, kHeaderFourAddress = 30;
constexpr ULONG kMinimumBody = 12;  // timestamp, interval, capability
constexpr ULONG kAddress3 = 16;

// Lower-MAC counters of the snapshot, word 2 on: four single ordinals, then
// seven per-TID blocks, each giving TIDs 0-7 and the ninth queue (TID
// context 16), nine words a block.
constexpr ULONG kSingles[] = {MIB_ORD_TX_BACKOFF_TIME_TOTAL, MIB_ORD_RX_FRAGMENTED_BYTES,
                              MIB_ORD_RX_FLAGGED_FRAME_COUNT, MIB_ORD_RX_AIR_TIME_TOTAL};
// Words 0 and 1 come from the firmware's statistics, so the ordinals begin at word 2. The four
// singles take words 2 to 5 and the blocks begin at word 6.
constexpr ULONG kFirstBlockWord = NMPR_SNAP_ORDINALS + sizeof kSingles / sizeof kSingles[0];  // 6
// The order has to match the kBlockSent to kBlockMedium indices below, because prvRowWord and
// mNmprSnapshotOrdinal both find a block by its position here. Moving an entry without its index
// would put one counter's values under another's name in the report.
constexpr ULONG kBlockBases[] = {MIB_ORD_TX_TID_SUCCESS_BASE,  MIB_ORD_TX_TID_BYTES_BASE,
                                 MIB_ORD_TX_TID_FAILED_BYTES_BASE, MIB_ORD_TX_TID_ATTEMPTS_BASE,
                                 MIB_ORD_TX_TID_FAILED_BASE,   MIB_ORD_TX_TID_BLOCK_1296,
                                 MIB_ORD_TID_MEDIUM_TIME};
constexpr ULONG kBlocks = sizeof kBlockBases / sizeof kBlockBases[0];
// Seven blocks of nine rows after word 6 give 6 + 63 = 69 words. A block or single added on one
// side alone stops the build here instead of shifting the report.
static_assert(kFirstBlockWord + kBlocks * NMPR_ROWS == NMPR_SNAPSHOT_WORDS);
constexpr ULONG kNinthQueueRow = 8;
// The blocks lie one after another with the row as the inner index. Block 3 (attempts), row 8 is
// word 6 + 3 * 9 + 8 = 41.
constexpr ULONG prvRowWord(ULONG block, ULONG row) { return kFirstBlockWord + block * NMPR_ROWS + row; }
constexpr ULONG kBlockSent = 0, kBlockBytes = 1, kBlockFailedBytes = 2, kBlockAttempts = 3, kBlockFailed = 4,
                kBlock1296 = 5, kBlockMedium = 6;

// prvmNmprInit registers these, and neither state machine removes them, so the OIDs, RXONs and
// resets still reach the service while both machines are stopped.
const FP_EVENT_TABLE_ROW kAlways[] = {
    {MMAC_EV_SETUP, mNmprHandleSetup},
    {MMAC_EV_RESUME, mNmprHandleSetup},
    {MMAC_EV_HALT, mNmprHandleHalt},
    {MMAC_EV_SUSPEND, mNmprHandleHalt},
    {MMAC_EV_RESET_INIT, mNmprHandleResetInit},
    {MMAC_EV_RESET_COMPLETE, mNmprHandleResetComplete},
    {MMAC_EV_OID_ZELVO_NMPR_STATS_STATUS, mNmprOidsProcess},
    {MMAC_EV_OID_ZELVO_NMPR_CLOCK_SYNC_STATUS, mNmprOidsProcess},
    {MMAC_EV_RX_ON_SENT, mNmprHandleRxOnSent},
};
// Registered when the statistics machine leaves STATS_STOP and removed when it returns there. In
// STATS_TEMP_STOP only the timer row is taken out; the others stay, so that the end of an ordinal
// reset can still be heard.
const FP_EVENT_TABLE_ROW kStatsEvents[] = {
    {MMAC_EV_UCODE_STATISTICS, mNmprHandleUCodeStatistics},
    {MMAC_EV_INDICATE_STATISTICS, mNmprIndicateStatistics},
    {MMAC_EV_ORD_RESET_REQUEST, mNmprHandleOrdResetRequest},
    {MMAC_EV_ORD_RESET_COMPLETE, mNmprHandleOrdResetComplete},
    {MMAC_EV_STATS_TIMER, mNmprHandleStatsTimer},
};

// The cast needs the header to be the first member of NMPR_CONTEXT, since mNmprAddService hands
// out &c->header as the service pointer.
NMPR_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<NMPR_CONTEXT*>(s); }

bool prvArgs(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    if (s != nullptr && f != nullptr && e != nullptr) return true;
    LOG_TRACE();
    return false;
}

// Also the destructor placed in the service header, through mNmprRemoveService. The locks lie
// inside the context, so they are freed before its memory.
void prvDestruct(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    NMPR_CONTEXT* c = prvContext(service);
    NdisFreeSpinLock(&c->statsLock);
    NdisFreeSpinLock(&c->clockSyncLock);
    OS_MEM_FREE(service, sizeof(NMPR_CONTEXT), 0);
}

// System time in units of 100 ns. mNmprHandleUCodeStatistics divides differences of it by 10 to
// get microseconds.
LONGLONG prvNow() {
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
}

void prvmNmprRegisterToEvents(NMPR_CONTEXT* c, const FP_EVENT_TABLE_ROW* rows, ULONG count) {
    for (ULONG i = 0; i < count; ++i)
        fpRegisterEvent(c->header.fp, rows[i].eventId, c->header.serviceIndex, rows[i].handler);
}

void prvmNmprUnRegisterToEvents(NMPR_CONTEXT* c, const FP_EVENT_TABLE_ROW* rows, ULONG count) {
    for (ULONG i = 0; i < count; ++i) fpUnregisterEvent(c->header.fp, rows[i].eventId, c->header.serviceIndex);
}

constexpr ULONG kStatsCount = sizeof kStatsEvents / sizeof kStatsEvents[0];

// The caller holds statsLock. This removes the handler as well as the pending event, so prvTimerOn
// has to run before a later timer event can be handled.
void prvTimerOff(NMPR_CONTEXT* c) {
    fpUnregisterEvent(c->header.fp, MMAC_EV_STATS_TIMER, c->header.serviceIndex);
    fpCancelDelayedEvent(c->header.fp, MMAC_EV_STATS_TIMER);
}

// Registers the handler but posts no event. The delayed event is posted by mNmprIndicateStatistics
// at the end of a report, so after a pause the cycle needs a statistics notification to get going
// again.
void prvTimerOn(NMPR_CONTEXT* c) {
    fpRegisterEvent(c->header.fp, MMAC_EV_STATS_TIMER, c->header.serviceIndex, mNmprHandleStatsTimer);
}

void prvUnregisterAll(NMPR_CONTEXT* c) {
    prvmNmprUnRegisterToEvents(c, kStatsEvents, kStatsCount);
    fpCancelDelayedEvent(c->header.fp, MMAC_EV_STATS_TIMER);
}

// The last RXON sent (a copy); false when there is none.
bool prvLastRxon(NMPR_CONTEXT* c, RXON_CMD* rxon) {
    std::memset(rxon, 0, sizeof *rxon);
    return mibOrdVarLenTblGetLocked(c->mib, MIB_VORD_RXON_SENT, sizeof *rxon, rxon) == STATUS_SUCCESS;
}

// Both conditions are needed: the associated bit on another device type does not count as an
// association here.
bool prvAssociatedInfra(const RXON_CMD& r) {
    return (r.filterFlags & NMPR_RXON_FILTER_ASSOCIATED) != 0 && r.deviceType == NMPR_DEVICE_STATION;
}

// prvmNmprGetBssAttr
NTSTATUS prvmNmprGetBssAttr(NMPR_CONTEXT* c, bool* associated, UCHAR* bssid) {
    // The status tells whether an RXON was found, not whether the station is associated; that goes
    // to *associated. bssid may be null when the caller needs the association alone.
    RXON_CMD r;
    if (!prvLastRxon(c, &r)) return STATUS_UNSUCCESSFUL;
    *associated = prvAssociatedInfra(r);
    if (bssid != nullptr) std::memcpy(bssid, r.bssid, sizeof r.bssid);
    return STATUS_SUCCESS;
}

// prvmNmprUpdateRawData: words 2..68 from the ordinals.
NTSTATUS prvmNmprUpdateRawData(NMPR_STATS_SNAPSHOT* snapshot, NMPR_CONTEXT* c) {
    // Words 0 and 1 are left as they were. On a failed read the words before it already hold new
    // values, so a snapshot with an error status mixes old and new counters and must not be
    // reported.
    for (ULONG w = NMPR_SNAP_ORDINALS; w < NMPR_SNAPSHOT_WORDS; ++w) {
        ULONG v = 0;
        if (mibOrdTblGet(c->ordTbl, mNmprSnapshotOrdinal(w), &v) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        snapshot->word[w] = v;
    }
    return STATUS_SUCCESS;
}

// prvmNmprUpdateUCodeRelatedStats: words 0 and 1 from the translated
// statistics, or from the last ones stored.
NTSTATUS prvmNmprUpdateUCodeRelatedStats(NMPR_CONTEXT* c, NMPR_STATS_SNAPSHOT* snapshot,
                                         const NMPR_UCODE_STATS* stats) {
    NMPR_UCODE_STATS stored;
    // The start of the statistics has no notification at hand and passes null. The last stored
    // record then supplies the values, or zeros if there is none.
    if (stats == nullptr) {
        std::memset(&stored, 0, sizeof stored);
        if (mibOrdVarLenTblGetLocked(c->mib, MIB_VORD_UCODE_STATS, sizeof stored, &stored) != STATUS_SUCCESS)
            LOG_TRACE();  // none stored yet: zeros
        stats = &stored;
    }
    RXON_CMD r;
    const bool shortSlot = prvLastRxon(c, &r) && (r.flags & NMPR_RXON_SHORT_SLOT) != 0;
    // The firmware counts busy time in slots, so the slot length of the last RXON turns it into
    // microseconds. Without an RXON the long slot is taken.
    snapshot->word[NMPR_SNAP_BUSY] = stats->busySlots * (shortSlot ? NMPR_SLOT_SHORT_US : NMPR_SLOT_LONG_US);
    snapshot->word[NMPR_SNAP_FIRMWARE_RX] = stats->rxCounterB + stats->rxCounterA;
    return STATUS_SUCCESS;
}

// prvmNmprResetStats (statsLock held).
NTSTATUS prvmNmprResetStats(NMPR_CONTEXT* c, bool clearReport, bool clearComputed) {
    // Makes the present counters the start of a new period. The time is restarted even when an
    // ordinal could not be read, and the caller gets that status.
    const NTSTATUS s = prvmNmprUpdateRawData(&c->baseline, c);
    // For a firmware that has cleared its own counters: with a zero baseline the next difference
    // is the whole new count. When only the driver's ordinals were reset these two words must
    // stay, because the firmware has gone on counting.
    if (clearComputed) c->baseline.word[NMPR_SNAP_BUSY] = c->baseline.word[NMPR_SNAP_FIRMWARE_RX] = 0;
    if (clearReport) std::memset(&c->report, 0, sizeof c->report);
    c->lastStatsTime = prvNow();
    return s;
}

// The counters are running totals, and the unsigned difference stays right across one 32-bit wrap:
// from 0xFFFFFFF0 to 0x10 gives 0x20. A counter set back to zero in between would instead give a
// huge value, which is why resets take a new baseline.
ULONG prvD(const NMPR_CONTEXT* c, ULONG w) { return c->current.word[w] - c->baseline.word[w]; }

void prvAdd(NMPR_PERIOD_VALUES* t, const NMPR_PERIOD_VALUES& p) {
    t->rxFlagged += p.rxFlagged;
    t->firmwareRx += p.firmwareRx;
    t->rxFragmentedBytes += p.rxFragmentedBytes;
    t->rxAirTimeUs += p.rxAirTimeUs;
    t->backoffUs += p.backoffUs;
    t->busyUs += p.busyUs;
    t->periodUs += p.periodUs;
}

void prvAdd(NMPR_STATS_ROW* t, const NMPR_STATS_ROW& r) {
    t->framesSent += r.framesSent;
    t->bytes += r.bytes;
    t->block1296 += r.block1296;
    t->framesFailed += r.framesFailed;
    t->attempts += r.attempts;
    t->mediumTimeUs += r.mediumTimeUs;
}

// The period's values and rows from current and baseline; the busy time
// lowered so that the period's busy times fit its length. The totals take
// the values as reported.
void prvComputeReport(NMPR_CONTEXT* c) {
    NMPR_STATS_REPORT& r = c->report;
    r.period.rxFlagged = prvD(c, NMPR_SNAP_RX_FLAGGED);
    r.period.firmwareRx = prvD(c, NMPR_SNAP_FIRMWARE_RX);
    r.period.rxFragmentedBytes = prvD(c, NMPR_SNAP_RX_FRAGMENTED_BYTES);
    r.period.rxAirTimeUs = prvD(c, NMPR_SNAP_RX_AIR_TIME);
    r.period.backoffUs = prvD(c, NMPR_SNAP_BACKOFF);
    r.period.busyUs = prvD(c, NMPR_SNAP_BUSY);
    // Summed in 64 bits, because the 32-bit microsecond values of the period and its nine rows
    // could wrap when added together.
    ULONGLONG busy = static_cast<ULONGLONG>(r.period.busyUs) + r.period.backoffUs + r.period.rxAirTimeUs;
    for (ULONG j = 0; j < NMPR_ROWS; ++j) {
        NMPR_STATS_ROW& row = r.rows[j];
        row.framesSent = prvD(c, prvRowWord(kBlockSent, j));
        // Bytes of successful and failed transmissions together, whereas framesSent and
        // framesFailed stay apart.
        row.bytes = prvD(c, prvRowWord(kBlockBytes, j)) + prvD(c, prvRowWord(kBlockFailedBytes, j));
        row.block1296 = prvD(c, prvRowWord(kBlock1296, j));
        row.framesFailed = prvD(c, prvRowWord(kBlockFailed, j));
        row.attempts = prvD(c, prvRowWord(kBlockAttempts, j));
        row.mediumTimeUs = prvD(c, prvRowWord(kBlockMedium, j));
        busy += row.mediumTimeUs;
    }
    const ULONGLONG length = r.period.periodUs;
    // With a period of 100000 us, busy 30000, backoff 20000, receive 40000 and medium time 20000,
    // the sum is 110000. The excess of 10000 is below the busy time, so busyUs becomes 20000 and
    // the parts add up to the period. periodUs must already be set; mNmprHandleUCodeStatistics
    // does that before the report is asked for.
    if (busy > length) {
        if (busy - length < r.period.busyUs) r.period.busyUs -= static_cast<ULONG>(busy - length);
        else LOG_TRACE();  // more excess than busy time: sent as it is
    }
    // Added after the correction above, so the totals equal the sum of the periods that were
    // indicated.
    prvAdd(&r.totals, r.period);
    for (ULONG j = 0; j < NMPR_ROWS; ++j) prvAdd(&r.rowTotals[j], r.rows[j]);
}

// The OID request an event carries.
OID_REQUEST_BLOCK* prvRequest(FP_EVENT* event) {
    // The payload is the request block itself, unlike the statistics event, whose payload is a
    // pointer to the notification.
    if (event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(event->payload);
}

void prvCounts(OID_REQUEST_BLOCK* r, ULONG done, ULONG needed) {
    if (r->bytesDone != nullptr) *r->bytesDone = done;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = needed;
}

// The family's statistics body; a shorter one is not taken (its missing
// counters would read as zeros and the period's differences wrap).
bool prvFullStatistics(NMPR_CONTEXT* c, ULONG delivered) {
    USHORT length = 0;
    if (mhiffGetCmdLen(c->mib, NTFY_STATISTICS, MHIFF_ROW_RESPONSE, &length) != STATUS_SUCCESS)
        return false;
    // delivered includes the command header. The first test keeps the unsigned subtraction from
    // wrapping for an answer shorter than its header, which would otherwise pass as long enough.
    return delivered >= sizeof(HOST_CMD_HDR) && delivered - sizeof(HOST_CMD_HDR) >= length;
}

// The answer to HC_STATISTICS: its statistics run as a firmware notification would.
void mNmprStatsCmdCb(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    auto* c = static_cast<NMPR_CONTEXT*>(userData);
    if (c == nullptr || response == nullptr) return;
    NdisAcquireSpinLock(&c->statsLock);
    // resetPending is 1 from a notification that says the firmware cleared its counters until the
    // next one without that flag. Answers arriving in that time are dropped, as are those that
    // come after the statistics were stopped or paused.
    const bool take = c->resetPending != 1 && c->statsState == STATS_START;
    // Must be released before the flow below is started: mNmprHandleUCodeStatistics runs inside
    // that call and takes the same lock, and a spin lock cannot be taken twice by one thread.
    NdisReleaseSpinLock(&c->statsLock);
    if (!take) return;
    if (response->id != HC_STATISTICS) {
        LOG_TRACE();
        return;
    }
    if ((response->flags & NMPR_RSP_FAILED) != 0) {
        LOG_TRACE();
        return;
    }
    // An answer without the statistics (this firmware's: its notification follows) is not run.
    if (!prvFullStatistics(c, mUtilDeliveredLength(response))) return;
    // The flow runs within this call, while the response is still there.
    const HOST_CMD_HDR* notification = response;
    // The event carries the address of the pointer, not the response bytes. The handler copies the
    // pointer out, as it does for a notification from the firmware.
    if (fpStartFlowWithEvent(c->header.fp, MMAC_EV_UCODE_STATISTICS, 0, &notification, sizeof notification) !=
        STATUS_SUCCESS)
        LOG_TRACE();
}

// Baseline, period and state change under one hold of the lock, so a notification handler cannot
// see the started state with an old baseline. A start while already running leaves the state alone
// but still takes the new period, clears the report with its totals and begins a new period.
NTSTATUS prvmNmprStatsStart(NMPR_CONTEXT* c, ULONG period, CURRENT_FLOW* flow) {
    NdisAcquireSpinLock(&c->statsLock);
    // Shorter periods are raised to the minimum rather than refused, so a later query may return a
    // longer period than the one set.
    c->statsPeriodMs = period > NMPR_MIN_PERIOD_MS ? period : NMPR_MIN_PERIOD_MS;
    NTSTATUS s = prvmNmprResetStats(c, true, false);
    // prvmNmprResetStats filled the ordinal words. The two firmware words come from the last
    // stored statistics, so that the first report does not count what the firmware had gathered
    // before the start.
    prvmNmprUpdateUCodeRelatedStats(c, &c->baseline, nullptr);
    const NTSTATUS t = prvmNmprSetStatsState(c, STATS_TRANS_OID_STATS_START, flow);
    NdisReleaseSpinLock(&c->statsLock);
    return s != STATUS_SUCCESS ? s : t;
}

// Reports success in every case: a stop when already stopped does nothing, and a failed transition
// is only traced.
NTSTATUS prvmNmprStatsStop(NMPR_CONTEXT* c, ULONG transition, CURRENT_FLOW* flow) {
    NdisAcquireSpinLock(&c->statsLock);
    if (c->statsState != STATS_STOP && prvmNmprSetStatsState(c, transition, flow) != STATUS_SUCCESS) LOG_TRACE();
    NdisReleaseSpinLock(&c->statsLock);
    return STATUS_SUCCESS;
}

NTSTATUS prvmNmprClkSynStop(NMPR_CONTEXT* c, ULONG transition) {
    NdisAcquireSpinLock(&c->clockSyncLock);
    NTSTATUS s = STATUS_SUCCESS;
    if (c->clockSyncState != CLK_SYN_STOP) s = prvmNmprSetClkSyncState(c, transition);
    NdisReleaseSpinLock(&c->clockSyncLock);
    return s;
}

// This and prvStatsTransition take the lock that the state functions expect to be held. Code that
// already holds it calls the state function directly.
NTSTATUS prvClockTransition(NMPR_CONTEXT* c, ULONG transition) {
    NdisAcquireSpinLock(&c->clockSyncLock);
    const NTSTATUS s = prvmNmprSetClkSyncState(c, transition);
    NdisReleaseSpinLock(&c->clockSyncLock);
    return s;
}

NTSTATUS prvStatsTransition(NMPR_CONTEXT* c, ULONG transition, CURRENT_FLOW* flow) {
    NdisAcquireSpinLock(&c->statsLock);
    const NTSTATUS s = prvmNmprSetStatsState(c, transition, flow);
    NdisReleaseSpinLock(&c->statsLock);
    return s;
}

// The common part of the two OIDs: the registry gate, the query of the
// record, a set's length and its enabled word (1 or 0, else refused).
enum class NmprSet { Start, Stop, None };
// Checks a request and moves the record, but leaves the state change to the caller, which learns
// of it through *set. After a query or an error *set is None and the caller returns this status.
// fill takes the service's lock itself, so it must not be held here.
template <typename Record, typename Fill>
NTSTATUS prvOid(ULONG registry, OID_REQUEST_BLOCK* r, NmprSet* set, Record* record, Fill fill) {
    *set = NmprSet::None;
    if (registry != 1) return NDIS_STATUS_NOT_SUPPORTED;
    const bool query = adlIsGet(r->requestType);
    if (!query && !adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_DATA;
    // Tested before either copy, for queries and sets alike. The caller learns the size needed.
    if (r->length < sizeof(Record)) {
        prvCounts(r, 0, sizeof(Record));
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (query) {
        fill(record);
        std::memcpy(r->buffer, record, sizeof *record);
        prvCounts(r, sizeof *record, 0);
        return STATUS_SUCCESS;
    }
    // Copied out before it is checked, so the word that was checked is the one the caller acts on
    // even if the buffer changes.
    std::memcpy(record, r->buffer, sizeof *record);
    if (record->enabled > 1) return NDIS_STATUS_INVALID_DATA;
    prvCounts(r, sizeof *record, sizeof *record);
    *set = record->enabled == 1 ? NmprSet::Start : NmprSet::Stop;
    return STATUS_SUCCESS;
}

// mNmprStatsStatus
NTSTATUS mNmprStatsStatus(NMPR_CONTEXT* c, OID_REQUEST_BLOCK* r, CURRENT_FLOW* flow) {
    NmprSet set;
    NMPR_STATS_STATUS q;
    // A paused machine (STATS_TEMP_STOP) is reported as enabled, because it goes on by itself once
    // the reset is over.
    const NTSTATUS s = prvOid(c->statsEnabledByRegistry, r, &set, &q, [c](NMPR_STATS_STATUS* out) {
        NdisAcquireSpinLock(&c->statsLock);
        *out = {c->statsState != STATS_STOP ? 1u : 0u, NMPR_STATS_FORMAT, c->statsPeriodMs};
        NdisReleaseSpinLock(&c->statsLock);
    });
    // q holds the caller's record only when set is Start or Stop; after an error it may be
    // uninitialised, so periodMs must not be read outside this branch.
    if (set == NmprSet::Start) return prvmNmprStatsStart(c, q.periodMs, flow);
    if (set == NmprSet::Stop) return prvmNmprStatsStop(c, STATS_TRANS_OID_STATS_STOP, flow);
    return s;
}

// mNmprClkSyncStatus
NTSTATUS mNmprClkSyncStatus(NMPR_CONTEXT* c, OID_REQUEST_BLOCK* r) {
    NmprSet set;
    NMPR_CLOCK_SYNC_STATUS q;
    const NTSTATUS s = prvOid(c->clockSyncEnabledByRegistry, r, &set, &q, [c](NMPR_CLOCK_SYNC_STATUS* out) {
        NdisAcquireSpinLock(&c->clockSyncLock);
        *out = {c->clockSyncState != CLK_SYN_STOP ? 1u : 0u, NMPR_CLOCK_SYNC_FORMAT};
        NdisReleaseSpinLock(&c->clockSyncLock);
    });
    if (set == NmprSet::Start) return prvClockTransition(c, CLK_SYNC_TRANS_OID_CLK_SYNC_START);
    if (set == NmprSet::Stop) return prvmNmprClkSynStop(c, CLK_SYNC_TRANS_OID_CLK_SYNC_STOP);
    return s;
}

}  // namespace

ULONG mNmprSnapshotOrdinal(ULONG word) {
    // Maps a snapshot word to its ordinal, 0 for the firmware words and beyond the end. Word 40 is
    // 34 words into the blocks, so block 3, row 7, and gives the attempts base plus 7. Word 41 is
    // row 8, the ninth queue, and gives the base plus TID_CONTEXT_MGMT instead of plus 8.
    if (word < NMPR_SNAP_ORDINALS || word >= NMPR_SNAPSHOT_WORDS) return 0;
    if (word < kFirstBlockWord) return kSingles[word - NMPR_SNAP_ORDINALS];
    const ULONG block = (word - kFirstBlockWord) / NMPR_ROWS, row = (word - kFirstBlockWord) % NMPR_ROWS;
    return kBlockBases[block] + (row == kNinthQueueRow ? TID_CONTEXT_MGMT : row);
}

NTSTATUS mNmprAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(NMPR_CONTEXT), 0, MNMPR_POOL_TAG);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(c, 0, sizeof *c);
    c->header.serviceIndex = serviceIndex;
    c->header.fp = fp;
    // The context was zeroed above, so copying one byte less than the field leaves the name
    // terminated.
    std::strncpy(c->header.name, MNMPR_NAME, sizeof c->header.name - 1);
    c->header.destructor = mNmprRemoveService;
    NdisAllocateSpinLock(&c->statsLock);
    NdisAllocateSpinLock(&c->clockSyncLock);
    c->statsPeriodMs = NMPR_MIN_PERIOD_MS;
    // Init alone is registered at this point, because the other handlers use the MIB pointers that
    // prvmNmprInit looks up.
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, prvmNmprInit);
    *service = &c->header;
    return STATUS_SUCCESS;
}

void mNmprRemoveService(SERVICE_HEADER* service) { prvDestruct(service); }

NTSTATUS prvmNmprInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = prvContext(service);
    c->mib = fpGetMib(service->fp);
    if (c->mib == nullptr || mibGetOrdTbl(c->mib, &c->ordTbl) != STATUS_SUCCESS || c->ordTbl == nullptr ||
        mibGetOrdVarLenTbl(c->mib, &c->ordVarLenTbl) != STATUS_SUCCESS || c->ordVarLenTbl == nullptr ||
        mibGetRegTbl(c->mib, &c->regTbl) != STATUS_SUCCESS || c->regTbl == nullptr)
        return STATUS_UNSUCCESSFUL;
    // Read once, at init. A change of either registry value therefore has no effect on the OIDs
    // until the service is initialised again.
    if (mibRegTblGet(c->regTbl, MMAC_REG_ENABLE_NMPR_STATS, &c->statsEnabledByRegistry) != STATUS_SUCCESS ||
        mibRegTblGet(c->regTbl, MMAC_REG_ENABLE_NMPR_CLK_SYN, &c->clockSyncEnabledByRegistry) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // Done after the lookups succeeded, so no handler of the table can run with a null MIB or
    // ordinal table.
    prvmNmprRegisterToEvents(c, kAlways, sizeof kAlways / sizeof kAlways[0]);
    NTSTATUS s = fpInitializeTimerForEvent(service->fp, MMAC_EV_STATS_TIMER);
    s |= prvStatsTransition(c, STATS_TRANS_NMPR_SERVICE_INIT, flow);
    s |= prvClockTransition(c, CLK_SYNC_TRANS_NMPR_SERVICE_INIT);
    // The combined value is merely tested for success. Status codes ORed together form no
    // meaningful code, so a plain failure is returned.
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The caller holds statsLock. A transition that does not apply to the present state is ignored and
// counts as success; an unknown state alone is an error.
NTSTATUS prvmNmprSetStatsState(NMPR_CONTEXT* c, ULONG transition, CURRENT_FLOW*) {
    switch (c->statsState) {
        case STATS_STOP:
            // Nothing but the OID leaves the stopped state. Once an unassociated RXON or a halt
            // has stopped the statistics, a new association does not bring them back and they must
            // be started again.
            if (transition == STATS_TRANS_OID_STATS_START) {
                prvmNmprRegisterToEvents(c, kStatsEvents, kStatsCount);
                c->statsState = STATS_START;
            }
            return STATUS_SUCCESS;
        case STATS_START:
            switch (transition) {
                // The ordinals are about to change under the running period. The timer goes, and
                // since the notification handler works only in STATS_START, no report is made from
                // them until a new start of the period.
                case STATS_TRANS_ORDINAL_RESET_REQUEST:
                case STATS_TRANS_MINIPORT_RESET_INIT:
                    prvTimerOff(c);
                    c->statsState = STATS_TEMP_STOP;
                    break;
                case STATS_TRANS_ORDINAL_RESET_COMPLETE:
                case STATS_TRANS_RXON_SENT_ASSOC_BSS:
                    prvTimerOn(c);
                    break;
                case STATS_TRANS_RXON_SENT_UNASSOC:
                case STATS_TRANS_MINIPORT_HALT:
                case STATS_TRANS_NMPR_SERVICE_INIT:
                case STATS_TRANS_OID_STATS_STOP:
                    prvUnregisterAll(c);
                    c->statsState = STATS_STOP;
                    break;
                default:
                    break;
            }
            return STATUS_SUCCESS;
        case STATS_TEMP_STOP:
            switch (transition) {
                case STATS_TRANS_ORDINAL_RESET_COMPLETE:
                case STATS_TRANS_RXON_SENT_ASSOC_BSS:
                    prvTimerOn(c);
                    c->statsState = STATS_START;
                    break;
                case STATS_TRANS_RXON_SENT_UNASSOC:
                case STATS_TRANS_MINIPORT_HALT:
                case STATS_TRANS_NMPR_SERVICE_INIT:
                case STATS_TRANS_OID_STATS_STOP:
                    prvUnregisterAll(c);
                    c->statsState = STATS_STOP;
                    break;
                default:
                    break;
            }
            return STATUS_SUCCESS;
        default:
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
    }
}

// The caller holds clockSyncLock. As with the statistics, only the OID leaves the stopped state,
// and a reset pauses a running machine until the next associated RXON.
NTSTATUS prvmNmprSetClkSyncState(NMPR_CONTEXT* c, ULONG transition) {
    const ULONG was = c->clockSyncState;
    const bool stop = transition == CLK_SYNC_TRANS_RXON_SENT_UNASSOC || transition == CLK_SYNC_TRANS_MINIPORT_HALT ||
                      transition == CLK_SYNC_TRANS_NMPR_SERVICE_INIT || transition == CLK_SYNC_TRANS_OID_CLK_SYNC_STOP;
    switch (was) {
        case CLK_SYN_STOP:
            if (transition == CLK_SYNC_TRANS_OID_CLK_SYNC_START) {
                fpRegisterEvent(c->header.fp, MMAC_EV_RX_MSDU_READY, c->header.serviceIndex, mNmprHandleMsduReady);
                c->clockSyncState = CLK_SYN_START;
            }
            break;
        case CLK_SYN_START:
        case CLK_SYN_TEMP_STOP:
            if (stop) {
                fpUnregisterEvent(c->header.fp, MMAC_EV_RX_MSDU_READY, c->header.serviceIndex);
                c->clockSyncState = CLK_SYN_STOP;
            } else if (was == CLK_SYN_START && transition == CLK_SYNC_TRANS_MINIPORT_RESET_INIT) {
                c->clockSyncState = CLK_SYN_TEMP_STOP;  // the frame handler stays, idle
            } else if (was == CLK_SYN_TEMP_STOP && transition == CLK_SYNC_TRANS_RXON_SENT_ASSOC_BSS) {
                c->clockSyncState = CLK_SYN_START;
            }
            break;
        default:
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
    }
    // The mode is sent only on a change of state, with 1 for started and 0 for both paused and
    // stopped. A reset while running sends 0 and the associated RXON after it sends 1; a further
    // RXON of the same association sends nothing.
    if (c->clockSyncState == was) return STATUS_SUCCESS;
    return teskExSetClkSyncMode(fpGetTesk(c->header.fp), c->clockSyncState == CLK_SYN_START ? 1 : 0);
}

// Serves setup and resume. It changes no state, but posts the completion event for this service.
NTSTATUS mNmprHandleSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mNmprHandleHalt(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = prvContext(service);
    ULONG setup = 0;
    // Halt and suspend do nothing before setup has completed, and an unreadable ordinal is treated
    // the same way.
    if (mibOrdTblGet(c->ordTbl, MIB_ORD_SETUP_COMPLETE, &setup) != STATUS_SUCCESS || setup == 0)
        return STATUS_SUCCESS;
    prvmNmprStatsStop(c, STATS_TRANS_MINIPORT_HALT, flow);
    return prvmNmprClkSynStop(c, CLK_SYNC_TRANS_MINIPORT_HALT);
}

NTSTATUS mNmprHandleResetInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = prvContext(service);
    NTSTATUS s = prvStatsTransition(c, STATS_TRANS_MINIPORT_RESET_INIT, flow);
    s |= prvClockTransition(c, CLK_SYNC_TRANS_MINIPORT_RESET_INIT);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS mNmprHandleResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = prvContext(service);
    NdisAcquireSpinLock(&c->statsLock);
    // Clears the report, its totals and the firmware words of the baseline. The state is left as
    // it is: a paused machine goes on with the next associated RXON or the end of an ordinal
    // reset.
    if (prvmNmprResetStats(c, true, true) != STATUS_SUCCESS) LOG_TRACE();
    NdisReleaseSpinLock(&c->statsLock);
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mNmprHandleRxOnSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event) || event->payload == nullptr || event->length < sizeof(RXON_CMD))
        return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = prvContext(service);
    RXON_CMD r;
    std::memcpy(&r, event->payload, sizeof r);
    // The RXONs of the PAN devices say nothing about the station's association. Without this test
    // they would count as unassociated and stop both machines.
    if (r.deviceType == NMPR_DEVICE_PAN_A || r.deviceType == NMPR_DEVICE_PAN_B) return STATUS_SUCCESS;
    const bool associated = prvAssociatedInfra(r);
    // Both machines get the same verdict. The first RXON after a reset decides for a paused
    // machine: an associated one resumes it, an unassociated one stops it for good until the OID
    // starts it again.
    NTSTATUS s = prvStatsTransition(c, associated ? STATS_TRANS_RXON_SENT_ASSOC_BSS : STATS_TRANS_RXON_SENT_UNASSOC,
                                    flow);
    s |= prvClockTransition(c, associated ? CLK_SYNC_TRANS_RXON_SENT_ASSOC_BSS : CLK_SYNC_TRANS_RXON_SENT_UNASSOC);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS mNmprHandleOrdResetRequest(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = prvContext(service);
    NdisAcquireSpinLock(&c->statsLock);
    NTSTATUS s = STATUS_SUCCESS;
    if (c->statsState != STATS_STOP) s = prvmNmprSetStatsState(c, STATS_TRANS_ORDINAL_RESET_REQUEST, flow);
    NdisReleaseSpinLock(&c->statsLock);
    return s;
}

NTSTATUS mNmprHandleOrdResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = prvContext(service);
    NdisAcquireSpinLock(&c->statsLock);
    // The new baseline is taken before the state goes back to started, under the same hold of the
    // lock, so no period spans the reset. The report with its totals is kept, and so are the
    // firmware words, which an ordinal reset does not touch.
    NTSTATUS s = prvmNmprResetStats(c, false, false);
    s |= prvmNmprSetStatsState(c, STATS_TRANS_ORDINAL_RESET_COMPLETE, flow);
    NdisReleaseSpinLock(&c->statsLock);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS mNmprHandleStatsTimer(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = prvContext(service);
    NdisAcquireSpinLock(&c->statsLock);
    const bool paused = c->resetPending == 1;
    NdisReleaseSpinLock(&c->statsLock);
    // No request is sent and no new timer posted while a cleared count is pending. The cycle goes
    // on when a later firmware notification leads to a report.
    if (paused) return STATUS_SUCCESS;
    // The context is passed along as the callback's user data. The timer is not posted again here;
    // that happens in mNmprIndicateStatistics once the answer has become a report.
    HOST_CMD cmd{static_cast<UCHAR>(HC_STATISTICS), sizeof c->statsRequestWord, &c->statsRequestWord, 0, flow};
    const NTSTATUS s = mmacAlSendCommandEx(service->fp, &cmd, nullptr, c, mNmprStatsCmdCb, __func__);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NTSTATUS mNmprHandleUCodeStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = prvContext(service);
    // The payload points to the notification (or the command's answer) at its header.
    if (event->payload == nullptr || event->length < sizeof(PVOID)) return STATUS_WLAN_BAD_PARAMETER;
    NdisAcquireSpinLock(&c->statsLock);
    const bool running = c->statsState == STATS_START;
    NdisReleaseSpinLock(&c->statsLock);
    // A paused machine ignores notifications as well, so nothing touches the baseline between the
    // request and the end of an ordinal reset.
    if (!running) return STATUS_SUCCESS;
    const UCHAR* notification = nullptr;
    std::memcpy(&notification, event->payload, sizeof notification);
    if (notification == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG length = mUtilDeliveredLength(notification);
    if (!prvFullStatistics(c, length)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    NMPR_UCODE_STATS stats;
    std::memset(&stats, 0, sizeof stats);
    if (mhiffTranslateNotification(c->mib, static_cast<UCHAR>(NTFY_STATISTICS), notification + sizeof(HOST_CMD_HDR),
                                   length - sizeof(HOST_CMD_HDR), &stats) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS s = STATUS_SUCCESS;
    bool post = false;
    NdisAcquireSpinLock(&c->statsLock);
    // The firmware's counters were set back, so a difference across this point would wrap. A new
    // period starts here with zero firmware words, and no report is made from this notification.
    if ((stats.flags & NMPR_UCODE_STATS_CLEARED) != 0) {
        s = prvmNmprResetStats(c, false, true);
        c->resetPending = 1;
    } else {
        c->resetPending = 0;
        const LONGLONG now = prvNow();
        // 20050000 units of 100 ns give 2005000 us, compared below as 2005 ms.
        const ULONGLONG elapsedUs = static_cast<ULONGLONG>(now - c->lastStatsTime) / 10;
        // Notifications may come sooner than the period asks. An early one changes neither the
        // time nor the current snapshot, so its counts go into the next report. The subtraction is
        // unsigned, so the minimum period has to stay above the slack.
        if (elapsedUs / 1000 >= static_cast<ULONGLONG>(c->statsPeriodMs) - NMPR_PERIOD_SLACK_MS) {
            c->lastStatsTime = now;
            c->report.period.periodUs = static_cast<ULONG>(elapsedUs);
            prvmNmprUpdateUCodeRelatedStats(c, &c->current, &stats);
            s = prvmNmprUpdateRawData(&c->current, c);
            post = s == STATUS_SUCCESS;
        }
    }
    NdisReleaseSpinLock(&c->statsLock);
    // Posted after the lock is released. The report is completed in mNmprIndicateStatistics, when
    // the queue statistics arrive with their own event.
    if (post) s = cfCreateAndPostEvent(flow, MMAC_EV_QUEUES_STATS, 0, nullptr, 0);
    return s;
}

NTSTATUS mNmprIndicateStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = prvContext(service);
    if (event->payload == nullptr || event->length < sizeof(MTX_QUEUE_STATISTICS)) return STATUS_WLAN_BAD_PARAMETER;
    // Allocated from the flow before the lock is taken, so that the report can be copied under the
    // lock and used after it.
    auto* copy = static_cast<NMPR_STATS_REPORT*>(cfAllocate(flow, sizeof(NMPR_STATS_REPORT)));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NdisAcquireSpinLock(&c->statsLock);
    // Tested again because the statistics may have been stopped between the snapshot and this
    // event. Returning here also ends the cycle, as no timer is posted.
    if (c->statsState == STATS_STOP) {
        NdisReleaseSpinLock(&c->statsLock);
        return STATUS_SUCCESS;
    }
    std::memcpy(&c->report.queues, event->payload, sizeof c->report.queues);
    prvComputeReport(c);
    // The next period starts from the very snapshot this one ended with, so what was counted since
    // then falls into the next report and is not lost.
    c->baseline = c->current;
    c->report.time = static_cast<ULONGLONG>(prvNow());
    *copy = c->report;
    // The timer runs one slack longer than the period while the check in
    // mNmprHandleUCodeStatistics accepts one slack less, so an answer to the timer's request is
    // not turned away as too early.
    const ULONG delay = c->statsPeriodMs + NMPR_PERIOD_SLACK_MS;
    NdisReleaseSpinLock(&c->statsLock);
    // Indicated from a copy once the lock is released: the operating
    // system's side may ask for the OIDs of this service from its handler.
    mmacAlIndicateStatus(service->fp, ZELVO_EVENT_NMPR_STATISTICS, copy, sizeof *copy);
    return fpPostDelayedEventEx(service->fp, MMAC_EV_STATS_TIMER, 0, nullptr, 0, delay, 0);
}

NTSTATUS mNmprHandleMsduReady(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event) || event->payload == nullptr || event->length < sizeof(MMAC_RX_MSDU_EVENT))
        return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = prvContext(service);
    if (c->clockSyncState != CLK_SYN_START) return STATUS_SUCCESS;  // read unlocked: a hint on the fast path
    MMAC_RX_MSDU_EVENT ready;
    std::memcpy(&ready, event->payload, sizeof ready);
    if (ready.drop == 1 || ready.msdu == nullptr || ready.msdu->data == nullptr) return STATUS_SUCCESS;
    const UCHAR* h = ready.msdu->data;
    const ULONG length = ready.msdu->length;
    if (length < kHeaderBytes) return STATUS_SUCCESS;
    // Beacons only: management type, beacon subtype (a QoS data frame has the same subtype bits).
    if ((h[0] & kFcTypeMask) != kFcTypeManagement || (h[0] & kFcSubtypeMask) != kFcSubtypeBeacon)
        return STATUS_SUCCESS;
    // (A management frame has no QoS or HT control field.)
    const ULONG header = (h[1] & kFcToFromDs) == kFcToFromDs ? kHeaderFourAddress : kHeaderBytes;
    // Needs at least one byte beyond the fixed fields: with a 24-byte header a beacon of 36 bytes
    // is refused and one of 37 is taken. This also covers the eight timestamp bytes read below.
    if (length <= header + kMinimumBody) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->clockSyncLock);
    // The unlocked test above saves the lock for most frames; this one under the lock decides.
    const bool running = c->clockSyncState == CLK_SYN_START;
    NdisReleaseSpinLock(&c->clockSyncLock);
    if (!running) return STATUS_SUCCESS;
    bool associated = false;
    UCHAR bssid[6];
    if (prvmNmprGetBssAttr(c, &associated, bssid) != STATUS_SUCCESS) return STATUS_SUCCESS;
    // Address 3 of a beacon is its BSSID. Beacons of other networks carry other clocks and are
    // passed over.
    if (std::memcmp(h + kAddress3, bssid, sizeof bssid) != 0) return STATUS_SUCCESS;
    NMPR_CLOCK_SYNC_SAMPLE sample;
    // The stamp comes as two words, low word first: 0x10 and 0x2 become 0x200000010.
    sample.receiveStamp = static_cast<ULONGLONG>(ready.msdu->receiveStamp[1]) << 32 | ready.msdu->receiveStamp[0];
    // The timestamp is the first field of the beacon body, eight bytes in little-endian order. It
    // is copied because the frame gives no promise of alignment.
    std::memcpy(&sample.timestamp, h + header, sizeof sample.timestamp);
    return mmacAlIndicateStatus(service->fp, ZELVO_EVENT_NMPR_CLOCK_SYNC, &sample, sizeof sample);
}

NTSTATUS mNmprOidsProcess(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    NMPR_CONTEXT* c = prvContext(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (r == nullptr || r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    bool associated = false;
    // Applies to queries and to stops as well as starts. Without an RXON or an association the
    // request fails before the OID is looked at.
    if (prvmNmprGetBssAttr(c, &associated, nullptr) != STATUS_SUCCESS || !associated) return STATUS_UNSUCCESSFUL;
    switch (r->oid) {
        case OID_ZELVO_NMPR_STATS_STATUS:
            return mNmprStatsStatus(c, r, flow);
        case OID_ZELVO_NMPR_CLOCK_SYNC_STATUS:
            return mNmprClkSyncStatus(c, r);
        default:
            return NDIS_STATUS_INVALID_OID;
    }
}
