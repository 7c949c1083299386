// The scan service's jobs on their way: the probe request the management
// frame service builds for each, the hand-over to the lower MAC with its
// watchdog, the lower MAC's channel and completion notifications, and the
// statistics, traffic load and freshness rules that steer the next scans.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacscan/hmacscanjob.h"
#include "hmac/hmacscan/hmacscanprv.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacal/mmacordinals.h"

namespace {

// Steps back from the embedded request to the job around it, so it holds only for a request that
// lives inside a HSCN_SCAN_JOB.
HSCN_SCAN_JOB* prvJobOf(HSCN_SCAN_REQUEST* r) {
    return reinterpret_cast<HSCN_SCAN_JOB*>(reinterpret_cast<UCHAR*>(r) - offsetof(HSCN_SCAN_JOB, request));
}

bool prvFillIdInWindow(const HSCN_CONTEXT* c, ULONG id) {
    // The window may wrap around.
    return c->firstFillId <= c->lastFillId ? id >= c->firstFillId && id <= c->lastFillId
                                           : id >= c->firstFillId || id <= c->lastFillId;
}

// The notification body of events 117, 118 and 121 into a zeroed copy of
// `length` bytes (missing bytes stay 0); false without a body.
bool prvBody(const FP_EVENT* e, UCHAR* out, ULONG length) {
    // Cleared before the checks, so callers that ignore the result still read zeros and not stack
    // contents.
    std::memset(out, 0, length);
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return false;
    HMAC_STATUS_INDICATION ind;
    std::memcpy(&ind, e->payload, sizeof ind);
    if (ind.buffer == nullptr || ind.length <= HSCN_NTFY_HEADER) return false;
    const ULONG body = ind.length - HSCN_NTFY_HEADER;
    // The shorter of the two lengths is copied: a long body is cut and a short one keeps its zero
    // tail.
    std::memcpy(out, static_cast<const UCHAR*>(ind.buffer) + HSCN_NTFY_HEADER, body < length ? body : length);
    return true;
}

// Gives the real length of the body, which the zero-filled copy from prvBody no longer shows, so
// that a sent 0 can be told from a missing byte.
ULONG prvBodyLength(const FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return 0;
    HMAC_STATUS_INDICATION ind;
    std::memcpy(&ind, e->payload, sizeof ind);
    return ind.buffer == nullptr || ind.length <= HSCN_NTFY_HEADER ? 0 : ind.length - HSCN_NTFY_HEADER;
}

void prvWev(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* data, ULONG length, ULONG code) {
    utilIndicateWev(c->header.fp, flow, c->header.ordTbl, data, length, code, HSCN_WEV_VERSION);
}

// The diagnostic records of a channel's start, a channel's result and the scan's end, from the notification bodies.
void prvHScanWevScanStart(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* b) {
    // Bytes 12 and 13 of the body lead the record and bytes 0 to 11 follow in their own order, so
    // the body copy must hold all 14.
    const UCHAR record[14] = {b[12], b[13], b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]};
    prvWev(c, flow, record, sizeof record, HSCN_WEV_SCAN_START);
}
void prvHScanWevScanResult(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* b) {
    // The channel and band bytes come first; bytes 2 and 3 of the body are left out.
    const UCHAR record[10] = {b[0], b[1], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]};
    prvWev(c, flow, record, sizeof record, HSCN_WEV_SCAN_RESULT);
}
void prvHScanWevScanComplete(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* b) {
    // The status byte 1 leads, followed by byte 3, byte 0 and the rest from 4 on; byte 2 is left
    // out.
    const UCHAR record[11] = {b[1], b[3], b[0], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]};
    prvWev(c, flow, record, sizeof record, HSCN_WEV_SCAN_COMPLETE);
}

}  // namespace

// ---- Queue and probe request ----------------------------------------------------------------------
NTSTATUS prvhScnStoreAndPostScanReq(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job) {
    auto* request = static_cast<MGMT_FRAME_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_REQUEST)));
    auto* fill = static_cast<HSCN_PROBE_FILL_CONTEXT*>(cfAllocate(flow, sizeof(HSCN_PROBE_FILL_CONTEXT)));
    // Checked before the push, so on this failure the job has not entered the queue.
    if (request == nullptr || fill == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    hscnQueuePush(c, job);
    // Each request gets the next id, which also widens the window of accepted answers up to it.
    const ULONG id = ++c->lastFillId;
    ++c->pendingFills;
    std::memset(fill, 0, sizeof *fill);
    // This pointer travels with the frame request and leads prvStoreProbe back to the job. It may
    // be followed only while the id is inside the window, because the job can be gone by then.
    fill->request = &job->request;
    fill->fillId = id;
    fill->ssidCount = job->request.ssidCount;
    std::memcpy(fill->ssids, job->request.ssids, sizeof fill->ssids);
    fill->fromOs = job->request.fromOs;
    fill->forced = job->request.forced;
    fill->roaming = job->request.roaming;
    std::memset(request, 0, sizeof *request);
    request->frameControl = HMFM_PROBE_REQ;
    // The option tells the band. The answer is later recognised by the scan bit in its option,
    // together with the size of the fill context.
    request->option = job->request.band == HSCN_BAND_24 ? HSCN_PROBE_OPTION_24 : HSCN_PROBE_OPTION_52;
    request->body = reinterpret_cast<const UCHAR*>(fill);
    request->bodyLength = sizeof *fill;
    if (cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, request, sizeof *request) != STATUS_SUCCESS) {
        // No answer will come for this request. Left counted, it would keep the number of pending
        // fills above 0, and the medium would never be requested.
        --c->pendingFills;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

namespace {

// Stored; not a probe request of a job (or none pending: ignored); of a dropped job.
enum class Fill { Stored, NotOurs, Stale };

Fill prvStoreProbe(HSCN_CONTEXT* c, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(MGMT_FRAME_TX_REQUEST)) return Fill::NotOurs;
    MGMT_FRAME_TX_REQUEST tx;
    std::memcpy(&tx, e->payload, sizeof tx);
    const HMFM_REQUEST_WORD word = hmfmRequestWord(tx.requestWord);
    // Cheap tests come first: the scan bit, then the size of the requester's data, and only then
    // is that data read as a fill context.
    if ((word.option & HSCN_PROBE_OPTION_SCAN) == 0) return Fill::NotOurs;
    // Another requester's frame with the scan option: not ours.
    if (tx.requesterDataLength != sizeof(HSCN_PROBE_FILL_CONTEXT) || tx.requesterData == nullptr) return Fill::NotOurs;
    HSCN_PROBE_FILL_CONTEXT fill;
    std::memcpy(&fill, tx.requesterData, sizeof fill);
    // None pending: nothing to store it for.
    if (c->pendingFills <= 0) return Fill::NotOurs;
    // The window is checked before the job pointer is used, since a stale answer may point to a
    // job already freed. A stale answer does not lower the pending count either.
    if (!prvFillIdInWindow(c, fill.fillId)) return Fill::Stale;
    // With the last answer in, both ends of the window jump ahead. After ids 5 to 7 they stand at
    // 7 plus the step, so a late or repeated answer with an old id falls outside.
    if (--c->pendingFills == 0) c->firstFillId = c->lastFillId = c->lastFillId + HSCN_FILL_WINDOW_STEP;
    HSCN_SCAN_JOB* job = prvJobOf(fill.request);
    if (tx.frame == nullptr || tx.length > HSCN_PROBE_MAX) {
        // The frame does not fit the job: the job goes.
        LOG_TRACE();
        // A channel count of 0 is the mark by which prvDropEmptyJobs finds the job. The result is
        // still Stored, because the callers run that clean-up only then.
        job->request.channelCount = 0;
        job->request.probeLength = 0;
        return Fill::Stored;
    }
    std::memcpy(job->probe, tx.frame, tx.length);
    // The length also decides how many bytes the hand-over passes to the lower MAC.
    job->request.probeLength = static_cast<USHORT>(tx.length);
    return Fill::Stored;
}

// A job whose probe request did not fit leaves the queue; when it was the one
// to confirm an operating-system request, the last one left confirms, or the
// confirm is indicated now.
void prvDropEmptyJobs(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    HSCN_SCAN_JOB* kept = nullptr;
    HSCN_SCAN_JOB** tail = &kept;
    // The whole queue is first moved to a private list in its order, so that the second loop can
    // push the survivors back without meeting them again.
    while (HSCN_SCAN_JOB* job = hscnQueuePop(c)) {
        job->link = nullptr;
        *tail = job;
        tail = &job->link;
    }
    bool confirmLost = false;
    HSCN_SCAN_JOB* last = nullptr;
    while (HSCN_SCAN_JOB* job = kept) {
        kept = job->link;
        if (job->request.channelCount != 0) {
            hscnQueuePush(c, job);
            last = job;
            continue;
        }
        // Of the jobs built for one system request, the one with noConfirm at 0 carries the
        // confirm, and dropping it would leave the system waiting.
        if (job->request.fromOs != 0 && job->request.noConfirm == 0) confirmLost = true;
        hscnFreeJob(job);
    }
    if (!confirmLost) return;
    // If the third of three system jobs was to confirm and is dropped, the second gets noConfirm 0
    // and confirms when it completes. If the last job left is not the system's, none is given that
    // duty and the confirm goes out now.
    if (last != nullptr && last->request.fromOs != 0)
        last->request.noConfirm = 0;
    else
        prvHscnIndicateScanConfirm(c, flow);
}

}  // namespace

// Stores the answer and tidies the queue without asking for the medium; a stale or foreign answer
// also counts as success here.
NTSTATUS prvHscnProbeRequestFillCompleteEventNoProcess(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    const Fill f = prvStoreProbe(c, e);
    if (f == Fill::Stored) prvDropEmptyJobs(c, flow);
    return STATUS_SUCCESS;
}

NTSTATUS prvHscnProbeRequestFillCompleteEventProcess(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    const Fill f = prvStoreProbe(c, e);
    if (f == Fill::NotOurs) return STATUS_SUCCESS;
    if (f == Fill::Stale) return STATUS_UNSUCCESSFUL;
    prvDropEmptyJobs(c, flow);
    // The medium is requested once, after the last outstanding answer, and only if a job has
    // survived; otherwise there is nothing to scan.
    if (c->pendingFills != 0 || hscnQueueIsEmpty(c)) return STATUS_SUCCESS;
    HSCN_SCAN_JOB* first = hscnQueueFirst(c);
    // The first job in the queue decides for all of them whether the medium is requested as
    // forced.
    return prvHscnRequestMedium(c, flow, first != nullptr && first->request.forced != 0);
}

// ---- Hand-over ---------------------------------------------------------------------------------------
NTSTATUS prvHscnIssueScanReq(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    // A job that is already current is handed over again; only without one is the next taken from
    // the queue.
    if (c->currentJob == nullptr) c->currentJob = hscnQueuePop(c);
    HSCN_SCAN_JOB* job = c->currentJob;
    if (job == nullptr) return STATUS_UNSUCCESSFUL;
    HSCN_SCAN_REQUEST& r = job->request;
    ULONG measurement = 0;
    // A measurement time that cannot be read counts as 0 and does not stop the scan.
    if (hscnMmacOrdinal(c, MIB_ORD_MEASURE_CHANNEL_LOAD, &measurement) != STATUS_SUCCESS) measurement = 0;
    job->measurementTime = measurement;
    ULONG timeout = hscnScanWatchdogMs(measurement + job->totalTime);
    const ULONG limit = hscnOrdinal(c, MIB_ORD_SCAN_TIMEOUT_LIMIT);
    // The limit shortens the watchdog only for a system scan while not associated, and a limit of
    // 0 means none. With a limit of 4000, a timeout of 6000 becomes 4000 and one of 3000 stays.
    if (limit != 0 && c->associated == 0 && r.fromOs != 0 && timeout >= limit) timeout = limit;
    UCHAR power[8] = {};
    ULONG written = 0, needed = 0;
    if (hmacAlPtQueryInformation(c->header.fp, OID_ZWLAN_POWER_MGMT_STATE, power, sizeof power, &written, &needed) !=
        STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // Both mode fields have to be final before the request is copied into the record below, so
    // that the record shows what the lower MAC was given.
    r.rxChainMode = c->chainModeAllowed != 0 && power[0] != 0 ? 1 : 0;
    r.activeAllowed = (c->scanMode & HSCN_MODE_FORCE_PASSIVE) != 0 ? 0 : 1;
    HSCN_LAST_SCAN_RECORD& record = c->lastScan[hscnRecordIndex(&r)];
    std::memcpy(record.request, &r, sizeof record.request);
    record.watchdogMs = timeout;
    const ULONGLONG now = hscnNow();
    // The first hand-over has no predecessor, so no interval is noted; a 0 in handoverTime marks
    // that case.
    if (record.handoverTime != 0) {
        record.intervals[record.ringIndex % HSCN_INTERVAL_RING] = now - record.handoverTime;
        // The index wraps, so the newest interval overwrites the oldest once the ring is full.
        record.ringIndex = (record.ringIndex + 1) % HSCN_INTERVAL_RING;
    }
    record.handoverTime = now;
    ULONG read = 0;
    // The size is the fixed base plus the stored probe request, so the unused rest of the probe
    // buffer is not sent.
    if (hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_SCAN_REQ, &r, r.probeLength + HSCN_SCAN_REQ_OID_BASE, &read,
                               &needed) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // The watchdog starts only after the lower MAC has accepted the request; on the failures above
    // none is left running for a scan that never began.
    return cfCreateAndPostDelayedEvent(flow, HMAC_EV_SCAN_WATCHDOG, 0, nullptr, 0, timeout, 0);
}

NTSTATUS prvHscnIssueScanAbort(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    ULONG read = 0, needed = 0;
    // The abort carries no data; the OID itself is the command.
    const NTSTATUS s = hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_SCAN_ABORT, nullptr, 0, &read, &needed);
    // The watchdog runs either way: an abort that went nowhere still ends in recovery.
    cfCreateAndPostDelayedEvent(flow, HMAC_EV_SCAN_WATCHDOG, 0, nullptr, 0, hscnAbortWatchdogMs(), 0);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- Notifications ------------------------------------------------------------------------------------
NTSTATUS prvHscnNicChannelStart(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    UCHAR b[14];
    // The result is ignored on purpose of the record: without a body it is still written, filled
    // with zeros.
    prvBody(e, b, sizeof b);
    prvHScanWevScanStart(c, flow, b);
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS prvPublish(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    auto* info = static_cast<HSCN_CHANNEL_RESULT_INFO*>(cfAllocate(flow, sizeof(HSCN_CHANNEL_RESULT_INFO)));
    if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(info, 0, sizeof *info);
    // What goes out is the stored result and not the one just received, so the caller must replace
    // the stored bytes only afterwards.
    info->channel = c->lastChannelResult[0];
    info->band = c->lastChannelResult[1] == HSCN_NTFY_BAND_24 ? HSCN_BAND_24 : HSCN_BAND_52;
    // The roaming flag comes from the current job, so publishing has to happen before that job is
    // freed.
    info->noCleanUp = c->currentJob != nullptr ? c->currentJob->request.roaming : 0;
    return cfCreateAndPostEvent(flow, HMAC_EV_SCAN_CHANNEL_RESULT, 0, info, sizeof *info);
}

// The stored channel result published at the scan's end.
NTSTATUS hscnPrvNicScanCompletePublish(HSCN_CONTEXT* c, CURRENT_FLOW* flow) { return prvPublish(c, flow); }

// The statistics of a channel result (band byte 1: 2.4 GHz, 0: 5.2 GHz).
NTSTATUS prvCountResult(HSCN_CONTEXT* c, UCHAR channel, UCHAR bandByte) {
    return hscnWithChannelStats(c, MIB_ACCESS_WRITE, [&](HSCN_CHANNEL_STATS& stats) {
        // A band byte above 1 is not counted, whereas prvPublish takes any value other than the
        // 2.4 GHz one as 5.2 GHz.
        if (bandByte > HSCN_NTFY_BAND_24) return;
        const ULONG band = bandByte == HSCN_NTFY_BAND_24 ? HSCN_BAND_24 : HSCN_BAND_52;
        const int i = hscnChannelIndex(band, channel);
        // A channel outside the table of its band has no entry to count in.
        if (i < 0) return;
        HSCN_CHANNEL_STATS_ENTRY& entry = band == HSCN_BAND_24 ? stats.entries24[i] : stats.entries52[i];
        ++entry.results;
        entry.lastResultTime = hscnNow();
    });
}

}  // namespace

NTSTATUS prvHscnEvNicChannelResultPublish(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR body[16]) {
    // Channel 0 means that nothing is stored. Each result is held back until one for another
    // channel arrives or the scan ends: after results for 1, 1 and 6, the second is dropped, the
    // third publishes 1, and the end of the scan publishes 6.
    if (c->lastChannelResult[0] == 0) {
        std::memcpy(c->lastChannelResult, body, HSCN_CHANNEL_RESULT_BYTES);
        return STATUS_SUCCESS;
    }
    if (c->lastChannelResult[0] == body[0] && c->lastChannelResult[1] == body[1]) return STATUS_SUCCESS;
    const NTSTATUS s = prvPublish(c, flow);
    // The new result replaces the old one even if publishing failed, so a lost event costs one
    // channel and does not block the following ones.
    std::memcpy(c->lastChannelResult, body, HSCN_CHANNEL_RESULT_BYTES);
    return s;
}

NTSTATUS prvHscnNicChannelResult(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    UCHAR b[HSCN_CHANNEL_RESULT_BYTES];
    prvBody(e, b, sizeof b);
    prvHScanWevScanResult(c, flow, b);
    // A result without its channel and band tells nothing.
    if (prvBodyLength(e) < 2 || b[0] == 0) return STATUS_SUCCESS;
    const NTSTATUS s = prvCountResult(c, b[0], b[1]);
    if (c->currentJob != nullptr) {
        // The outcome of publishing is dropped; the value returned tells only whether the
        // statistics could be updated.
        prvHscnEvNicChannelResultPublish(c, flow, b);
        HSCN_SCAN_REQUEST& r = c->currentJob->request;
        // The count is limited to the size of the array before it drives the loop.
        const ULONG n = r.channelCount <= HSCN_MAX_CHANNELS ? r.channelCount : HSCN_MAX_CHANNELS;
        for (ULONG i = 0; i < n; ++i)
            if (r.channels[i].channel == b[0]) r.channels[i].valid = 0;
    }
    return s;
}

// Returns the lower MAC's status byte and not an NTSTATUS; a notification without a body gives 0.
ULONG prvHscnNicScanComplete(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    UCHAR b[12];
    prvBody(e, b, sizeof b);
    ULONG read = 0, needed = 0;
    hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_SCAN_COMPLETE, nullptr, 0, &read, &needed);
    // The freshness rules can choose other times for a scan, so the defaults are put back when it
    // ends.
    prvHscnInitScanTimesOrds(c);
    prvHScanWevScanComplete(c, flow, b);
    const ULONG status = b[1];
    if (status == HSCN_NIC_STATUS_COEX_ABORT) {
        // Stays 0 if the read leaves it alone, which selects the branch that takes the radio as no
        // longer requested.
        ULONG coex = 0;
        hscnMmacOrdinal(c, MIB_ORD_COEX_1524, &coex);
        if (coex == 0) {
            c->coexState = HSCN_COEX_RF_NOT_REQUESTED;
            cfCancelDelayedEvent(flow, HMAC_EV_COEX_SCAN_TIMEOUT);
        } else if (coex == 1) {
            c->coexState = HSCN_COEX_RF_BUSY;
            prvHscnCoexReopenEnvelope(c, flow);
        } else {
            LOG_TRACE();
        }
    }
    // Cleared whether or not a job is current, since prvServe refuses system requests in its
    // states other than idle while any bit is set.
    if (c->header.ordTbl != nullptr)
        mibOrdTblInterlockedBitClear(c->header.ordTbl, MIB_ORD_MEDIA_IN_USE, HSCN_MEDIA_IN_USE_OS_SCAN, nullptr);
    HSCN_SCAN_JOB* job = c->currentJob;
    if (job != nullptr && job->request.fromOs != 0 && job->request.noConfirm == 0) {
        // Cleared before the confirm goes out, so the same job cannot confirm a second time.
        job->request.fromOs = 0;
        prvHscnIndicateScanConfirm(c, flow);
    }
    if (job != nullptr) {
        // The last channel had no successor to push it out, so it is published here, while the job
        // is still current and can supply its roaming flag.
        if (c->lastChannelResult[0] != 0) hscnPrvNicScanCompletePublish(c, flow);
        // Emptied so that the first result of the next job is not compared with a channel of this
        // one.
        std::memset(c->lastChannelResult, 0, sizeof c->lastChannelResult);
        hscnFreeJob(job);
        c->currentJob = nullptr;
    }
    return status;
}

// ---- Statistics -------------------------------------------------------------------------------------------
NTSTATUS prvHscnInitScanTimesOrds(HSCN_CONTEXT* c) {
    if (c->header.ordTbl == nullptr) return STATUS_UNSUCCESSFUL;
    mibOrdTblSet(c->header.ordTbl, MIB_ORD_SCAN_MAX_OUT_OF_CHANNEL, HSCN_MAX_OUT_OF_CHANNEL_DEFAULT);
    mibOrdTblSet(c->header.ordTbl, MIB_ORD_SCAN_SUSPEND_TIME, HSCN_SUSPEND_TIME_DEFAULT);
    return STATUS_SUCCESS;
}

namespace {

template <typename Entry>
void prvClearPart(Entry* entries, ULONG n) {
    // Clearing leaves each entry unlinked. With the heads at 0, a cleared list shows only its
    // first channel until prvSort links the rest.
    std::memset(entries, 0, n * sizeof(Entry));
    for (ULONG i = 0; i < n; ++i) entries[i].next = HSCN_LIST_END;
}

void prvClearMap(HSCN_CHANNEL_MAP& m) {
    m.head24 = m.head52 = 0;
    prvClearPart(m.entries24, HSCN_CHANNELS_24);
    prvClearPart(m.entries52, HSCN_CHANNELS_52);
}

ULONG prvSlots(const HSCN_CONTEXT* c) {
    // The length comes from the registry, so it is limited to the array; 0 is possible and means
    // that no SSID is remembered.
    return c->ssidStatsLength <= HSCN_MAX_SSIDS ? c->ssidStatsLength : HSCN_MAX_SSIDS;
}

}  // namespace

NTSTATUS prvHscnResetStats(HSCN_CONTEXT* c, CURRENT_FLOW*) {
    std::memset(c->ssidStats, 0, sizeof c->ssidStats);
    // The order holds slot numbers, and 0 is a valid one, so empty places need a marker of their
    // own.
    std::memset(c->ssidOrder, HSCN_ORDER_EMPTY, sizeof c->ssidOrder);
    prvClearMap(c->mapA);
    prvClearMap(c->mapB);
    HSCN_CHANNEL_STATS zero{};
    if (c->header.ordVarLenTbl == nullptr) return STATUS_UNSUCCESSFUL;
    // Uses the set call without a lock of its own, as prvHscnConfig calls this with the write lock
    // on that table held.
    return mibOrdVarLenTblSet(c->header.ordVarLenTbl, MIB_VORD_CHANNEL_SCAN_STATS, sizeof zero, &zero);
}

NTSTATUS prvHscnUpdateSsidStats(HSCN_CONTEXT* c, const HSCN_SSID_STATS_ENTRY* record) {
    const ULONG slots = prvSlots(c);
    auto toFront = [&](UCHAR slot) {
        // A slot not yet in the order is treated as if it stood last, so the last place falls out.
        // With three slots, moving 1 forward turns 2, 0, 1 into 1, 2, 0. This needs at least one
        // slot, which holds because it is called only after a slot was found.
        ULONG at = slots - 1;
        for (ULONG i = 0; i < slots; ++i)
            if (c->ssidOrder[i] == slot) at = i;
        for (ULONG i = at; i > 0; --i) c->ssidOrder[i] = c->ssidOrder[i - 1];
        c->ssidOrder[0] = slot;
    };
    for (ULONG i = 0; i < slots; ++i) {
        HSCN_SSID_STATS_ENTRY& e = c->ssidStats[i];
        // A record with an empty SSID matches no entry and goes on to the search for a slot.
        if (e.valid == 0 || record->ssid.uSSIDLength == 0 || !hscnSsidEqual(e.ssid, record->ssid)) continue;
        e.lastAssociation = record->lastAssociation;
        e.band = record->band;
        e.channel = record->channel;
        // Only a match counts up; a new entry takes over the count that the record brings.
        ++e.associationCount;
        toFront(static_cast<UCHAR>(i));
        return STATUS_SUCCESS;
    }
    int freeSlot = -1, oldest = -1;
    // The loop does not stop at a free slot, so the highest free one is used. Otherwise the oldest
    // entry gives way, if it is older than the record: with times 50, 30 and 40 and a record of
    // 60, slot 1 is replaced.
    for (ULONG i = 0; i < slots; ++i) {
        const HSCN_SSID_STATS_ENTRY& e = c->ssidStats[i];
        if (e.valid == 0) {
            freeSlot = static_cast<int>(i);
        } else if (e.lastAssociation < record->lastAssociation &&
                   (oldest < 0 || e.lastAssociation < c->ssidStats[oldest].lastAssociation)) {
            oldest = static_cast<int>(i);
        }
    }
    const int slot = freeSlot >= 0 ? freeSlot : oldest;
    // No free slot and none older (the clock went back): the record is dropped.
    if (slot < 0) return STATUS_UNSUCCESSFUL;
    c->ssidStats[slot] = *record;
    toFront(static_cast<UCHAR>(slot));
    return STATUS_SUCCESS;
}

NTSTATUS prvHscnUpdateLastConnInfo(HSCN_CONTEXT* c, CURRENT_FLOW*) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->header.bssTbl;
    if (set.bssTbl == nullptr || imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    HSCN_SSID_STATS_ENTRY record{};
    PVOID r = nullptr, field = nullptr;
    NTSTATUS s = mibBssTblGetActive(set.bssTbl, &r);
    // A successful status with a null record or field still leads to the failure branch, so the
    // statistics never see a record that was not filled.
    if (s == STATUS_SUCCESS && r != nullptr && mibBssTblGetFld(set.bssTbl, MIB_BSS_FLD_POLICY, r, &field) == STATUS_SUCCESS &&
        field != nullptr) {
        const auto* e = static_cast<const HMAC_BSS_ENTRY*>(field);
        record.valid = 1;
        // An overlong SSID is recorded as empty, which also keeps the copy below within its array.
        record.ssid.uSSIDLength = e->key.ssidLength <= DOT11_SSID_MAX_LENGTH ? e->key.ssidLength : 0;
        std::memcpy(record.ssid.ucSSID, e->key.ssid, record.ssid.uSSIDLength);
        record.lastAssociation = hscnNow();
        record.band = e->key.band;
        record.channel = e->channel;
        record.associationCount = 1;
    } else {
        s = STATUS_UNSUCCESSFUL;
    }
    // All that is needed has been copied into the local record, so the lock is released before the
    // statistics are changed; the entry pointer must not be used after this.
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    return s == STATUS_SUCCESS ? prvHscnUpdateSsidStats(c, &record) : s;
}

NTSTATUS prvHscnUpdateChannelMaps(HSCN_CONTEXT* c) {
    // Cleared before the lock is tried, so a failure leaves empty maps and not the counts of an
    // earlier scan.
    prvClearMap(c->mapA);
    prvClearMap(c->mapB);
    MIB_LOCK_SET set{};
    set.bssTbl = c->header.bssTbl;
    if (set.bssTbl == nullptr || imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    MIB_RECORD_ITERATOR* it = nullptr;
    NTSTATUS s = mibBssTblGetAllRecords(set.bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, HSCN_POOL_TAG_BSS_ITERATOR);
    const ULONG slots = prvSlots(c);
    if (s == STATUS_SUCCESS && it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            PVOID field = nullptr;
            if (mibBssTblGetFld(set.bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS || field == nullptr)
                continue;
            const auto* e = static_cast<const HMAC_BSS_ENTRY*>(field);
            // Checked before the copy, which would otherwise run past the local SSID.
            if (e->key.ssidLength > DOT11_SSID_MAX_LENGTH) continue;
            DOT11_SSID ssid{};
            ssid.uSSIDLength = e->key.ssidLength;
            std::memcpy(ssid.ucSSID, e->key.ssid, ssid.uSSIDLength);
            // Hidden networks (empty, zero-filled or one-space SSIDs) are not counted.
            if (utilIsNullSsid(&ssid)) continue;
            bool known = false;
            for (ULONG i = 0; i < slots && !known; ++i) {
                const UCHAR slot = c->ssidOrder[i];
                // The first test skips an order byte that names no usable slot before it serves as
                // an index.
                if (slot < slots && c->ssidStats[slot].valid != 0 && hscnSsidEqual(c->ssidStats[slot].ssid, ssid))
                    known = true;
            }
            // Networks whose SSID is among the remembered ones count in mapA, the others in mapB,
            // so each counted network appears in one map only.
            HSCN_CHANNEL_MAP& map = known ? c->mapA : c->mapB;
            const ULONG band = e->key.band == HSCN_BAND_24 ? HSCN_BAND_24 : HSCN_BAND_52;
            const int i = hscnChannelIndex(band, e->channel);
            if (i < 0) continue;
            // Only the counts change here; the order of the channels is still that of the cleared
            // map until prvHscnSortAllChannels runs.
            ++(band == HSCN_BAND_24 ? map.entries24[i] : map.entries52[i]).bssCount;
        }
        mibRecordIteratorFree(it);
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    return STATUS_SUCCESS;
}

namespace {

// Bubble sort over the indices, passes comparing positions 1..k for k from
// n - 1 down to 1; `swap(a, b)` tells whether a (earlier) and b trade places.
template <typename Entry, typename Swap, typename Head>
void prvSort(Entry* entries, ULONG n, Head* head, Swap swap) {
    // One array serves both bands, so n may not exceed the number of 5.2 GHz channels, and it must
    // be at least 1 for the loops below.
    USHORT order[HSCN_CHANNELS_52];
    for (ULONG i = 0; i < n; ++i) order[i] = static_cast<USHORT>(i);
    for (ULONG k = n - 1; k >= 1; --k)
        for (ULONG j = 0; j < k; ++j)
            if (swap(entries[order[j]], entries[order[j + 1]])) {
                const USHORT t = order[j];
                order[j] = order[j + 1];
                order[j + 1] = t;
            }
    *head = order[0];
    // The entries stay in place, because their position stands for the channel, and only the links
    // change. Counts of 1, 3 and 2 sorted with the highest first give the order 1, 2, 0: the head
    // is 1, entry 1 points to 2, entry 2 to 0, and entry 0 ends the list.
    for (ULONG i = 0; i + 1 < n; ++i) entries[order[i]].next = static_cast<int16_t>(order[i + 1]);
    entries[order[n - 1]].next = HSCN_LIST_END;
}

void prvSortMap(HSCN_CHANNEL_MAP& m) {
    // The strict comparison keeps channels with equal counts in their table order.
    auto byCount = [](const HSCN_CHANNEL_MAP_ENTRY& a, const HSCN_CHANNEL_MAP_ENTRY& b) { return a.bssCount < b.bssCount; };
    prvSort(m.entries24, HSCN_CHANNELS_24, &m.head24, byCount);
    prvSort(m.entries52, HSCN_CHANNELS_52, &m.head52, byCount);
}

}  // namespace

NTSTATUS prvHscnSortAllChannels(HSCN_CONTEXT* c) {
    prvSortMap(c->mapA);
    prvSortMap(c->mapB);
    // The links are stored in the shared statistics record itself, so even sorting needs write
    // access.
    return hscnWithChannelStats(c, MIB_ACCESS_WRITE, [](HSCN_CHANNEL_STATS& stats) {
        auto leastRecent = [](const HSCN_CHANNEL_STATS_ENTRY& a, const HSCN_CHANNEL_STATS_ENTRY& b) {
            // The longest unheard channel comes first, and one never heard has time 0 and leads.
            // Equal times trade places whenever they are compared, so their order is not fixed;
            // the sort still ends because its number of passes is.
            return b.lastResultTime <= a.lastResultTime;
        };
        prvSort(stats.entries24, HSCN_CHANNELS_24, &stats.head24, leastRecent);
        prvSort(stats.entries52, HSCN_CHANNELS_52, &stats.head52, leastRecent);
    });
}

// ---- Traffic and freshness -----------------------------------------------------------------------------------
ULONG prvHscnGetTrafficLoad(HSCN_CONTEXT* c, CURRENT_FLOW*) {
    ULONG t = 0, apsdMode = 0;
    if (c->header.regTbl != nullptr) {
        mibRegTblGet(c->header.regTbl, HMAC_REG_TRAFFIC, &t);
        mibRegTblGet(c->header.regTbl, HMAC_REG_APSD_TRIGGER_MODE, &apsdMode);
    }
    // A nonzero registry value replaces the measured load and also skips the QoS test.
    if (t == 0) {
        hscnMmacOrdinal(c, MIB_ORD_TRAFFIC_LOAD, &t);
        ULONG qos = 0;
        if (isQosActivity(c->header.mib, HSCN_QOS_WINDOW_MS, &qos) == STATUS_SUCCESS && c->header.ordTbl != nullptr) {
            ULONG apsd = 0;
            hscnMmacOrdinal(c, MIB_ORD_APSD_ENABLED, &apsd);
            // Any one sign of time-critical traffic is enough: recent QoS activity, an admitted
            // traffic stream, or APSD enabled with trigger mode 1 or 3.
            if (qos != 0 || hscnOrdinal(c, MIB_ORD_NUM_OF_TSPECS) != 0 ||
                (apsd != 0 && (apsdMode == 1 || apsdMode == 3))) {
                return HSCN_LOAD_QOS;
            }
        }
    }
    // A load of 9 gives 0, 10 and 49 give 1, and 50 gives 2.
    return t < 10 ? 0 : t < 50 ? 1 : 2;
}

namespace {
bool prvFreshness(ULONG freshness, ULONG load, bool fromOs, bool infrastructure, ULONG* maxOutOfChannel,
                  ULONG* suspend);
}  // namespace

void prvHscnLookupFreshnessControlTbl(ULONG freshness, ULONG load, bool fromOs, bool infrastructure, bool* allowed,
                                      ULONG* maxOutOfChannel, ULONG* suspend) {
    *allowed = prvFreshness(freshness, load, fromOs, infrastructure, maxOutOfChannel, suspend);
}

namespace {

bool prvFreshness(ULONG freshness, ULONG load, bool fromOs, bool infrastructure, ULONG* maxOutOfChannel,
                  ULONG* suspend) {
    *maxOutOfChannel = HSCN_MAX_OUT_OF_CHANNEL_DEFAULT;
    *suspend = HSCN_SUSPEND_TIME_DEFAULT;
    // Cells: 'A' allowed, 'R' refused, 'S' short and allowed unless from the
    // operating system, 'M' medium and the same, 'a' allowed as it stands.
    static const char kTable[4][4] = {
        // L = 0, 1, 2, 5
        {'A', 'S', 'R', 'R'},  // infrastructure, F = 0 (and not infrastructure)
        {'A', 'M', 'S', 'S'},  // F = 1
        {'A', 'A', 'A', 'S'},  // F = 2
    };
    // Loads 0 to 2 are their own column and the QoS load takes the fourth; any other value has no
    // column and is refused.
    int column = load <= 2 ? static_cast<int>(load) : load == HSCN_LOAD_QOS ? 3 : -1;
    // Outside infrastructure the freshness is ignored and the first row applies. There a load of 2
    // is refused, while a load of 0 is allowed with the default times.
    int row = infrastructure ? (freshness <= 2 ? static_cast<int>(freshness) : -1) : 0;
    if (row < 0 || column < 0) return false;
    switch (kTable[row][column]) {
        case 'A': return true;
        case 'S':
            *maxOutOfChannel = HSCN_SHORT_OUT_OF_CHANNEL;
            *suspend = HSCN_SHORT_SUSPEND;
            // The shorter times are written even when the scan is refused. In an infrastructure
            // network with freshness 1, load 2 lets the driver's own scan run with them and
            // refuses one from the operating system.
            return !fromOs;
        case 'M':
            *maxOutOfChannel = HSCN_MEDIUM_OUT_OF_CHANNEL;
            *suspend = HSCN_MEDIUM_SUSPEND;
            return !fromOs;
        default: return false;
    }
}

}  // namespace

// ---- Configuration ------------------------------------------------------------------------------------------------
NTSTATUS prvHscnConfig(HSCN_CONTEXT* c, CURRENT_FLOW*) {
    MIB_REG_TBL* reg = c->header.regTbl;
    if (reg == nullptr) return STATUS_UNSUCCESSFUL;
    // Gives 0 for a value that the read leaves untouched, so a missing setting acts like one set
    // to 0.
    auto get = [reg](ULONG index) {
        ULONG v = 0;
        mibRegTblGet(reg, index, &v);
        return v;
    };
    // The connection priority can switch scanning off regardless of the scan setting itself.
    c->scanEnabled = get(HMAC_REG_CONNECTION_PRIORITY) == HSCN_CONNECTION_PRIORITY_NO_SCAN ? 0 : get(HMAC_REG_SCAN_ENABLED);
    c->scanMode = get(HMAC_REG_SCAN_MODE);
    c->scanWhenAssociated = get(HMAC_REG_SCAN_WHEN_ASSOCIATED);
    c->ccxFeatureSet = get(HMAC_REG_CCX_V4_FEATURE_SET);
    c->freshness = get(HMAC_REG_SCAN_WHEN_ASSOCIATED_FRESHNESS);
    c->fixPassiveDwellBase = static_cast<USHORT>(get(HMAC_REG_FIX_PASSIVE_DWELL_TIME_BASE));
    c->fixAssociatedScanFreq = get(HMAC_REG_FIX_ASSOCIATED_SCAN_FREQ);
    c->fixDisassociatedScanFreq = get(HMAC_REG_FIX_DISASSOCIATED_SCAN_FREQ);
    c->fragScan = get(HMAC_REG_FRAG_SCAN);
    // Cut to 8 bits before prvSlots limits it, so a setting of 260 arrives as 4.
    c->ssidStatsLength = static_cast<UCHAR>(get(HMAC_REG_SSID_STATS_LENGTH));
    c->lastChannelGroupLength = static_cast<UCHAR>(get(HMAC_REG_LAST_CHANNEL_GROUP_LENGTH));
    c->mediaStreaming = 0;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    // The settings above are already in force when this fails; only the reset handling below is
    // left out.
    if (set.ordVarLenTbl == nullptr || imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    PVOID value = nullptr;
    // Without readable reset information this value stands, and it leads to a full reset of the
    // statistics.
    ULONG type = HSCN_RESET_TYPE_NONE;
    if (mibOrdVarLenTblGet(set.ordVarLenTbl, MIB_VORD_HMAC_RESET_INFO, &value) == STATUS_SUCCESS && value != nullptr &&
        mibRecordGetLength(value) >= sizeof(ULONG))
        std::memcpy(&type, value, sizeof type);
    NTSTATUS s = STATUS_SUCCESS;
    // The keep type leaves both the reset times and the statistics as they were.
    if (type != HSCN_RESET_TYPE_KEEP) {
        c->resetTimes[0] = c->resetTimes[1] = 0;
        bool reset = type != HSCN_RESET_TYPE_PRIORITY;
        // A priority reset clears the statistics only when the switch ordinal is 1, while the
        // other types that get here always do.
        if (type == HSCN_RESET_TYPE_PRIORITY && hscnOrdinal(c, MIB_ORD_CONN_PRIORITY_SWITCH) == 1) {
            // Overrides the value read from the registry above, so this has to come after it.
            c->scanWhenAssociated = 0;
            c->radioOff = 0;
            reset = true;
        }
        // Runs inside the write lock taken above, which covers the table it writes; the flow can
        // be null because it is not used there.
        if (reset) s = prvHscnResetStats(c, nullptr);
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    return s;
}
