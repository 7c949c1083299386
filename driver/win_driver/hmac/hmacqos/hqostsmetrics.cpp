// Traffic-stream metrics: delay and loss statistics from the transmit
// completions, their periodic report to the operating system (0xFA05) and to
// the access point (a stream-metrics report in an IAPP frame), and the
// policing of the medium time that admission-controlled categories use.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacqos/hqosts.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacal/mmacordinals.h"
#include "wvx/ndisoid.h"

namespace {

// Upper bounds in microseconds (10, 20 and 40 ms), each inclusive. Three bounds make four buckets,
// the last one for anything slower.
constexpr ULONG kHistogramBounds[3] = {10000, 20000, 40000};
constexpr UCHAR kCcxOui[3] = {0x00, 0x40, 0x96};
constexpr UCHAR kCcxMetricsType = 7;
// The report starts 14 bytes into a zeroed buffer, leaving that space free in front of it.
// kReportBytes must match the packed TsmReport, which the assert below enforces.
constexpr ULONG kReportBuffer = 2318, kReportAt = 14, kReportBytes = 55;
// The bytes that follow the IAPP header: the header takes 24 of the 55 report bytes, leaving 31.
// Adding a field to TsmReport changes this as well as kElementTsmLength.
constexpr ULONG kIappLengthField = 31;
constexpr UCHAR kIappTypeRm = 0x32, kIappSubtypeReport = 0x81;
// The element length counts from measurementToken to the end, so the dialog token, element id and
// length itself are left out: 31 - 6 = 25.
constexpr USHORT kElementTsm = 39, kElementTsmLength = 25;
constexpr UCHAR kMeasurementTsm = 6;
constexpr ULONG kFrameFlagsIapp = 0x0C;
constexpr ULONG kAnalysisIntervalMs = 500;
// Three samples are kept, enough to compare the newest with the one before and the one before
// that. Index 4 of a sample lies after the four access categories and collects the traffic of the
// stream TIDs.
constexpr ULONG kSamples = 3, kSampleIndexes = 6, kStreamIndex = 4;
// HQOS_QOS_PARAMETERS_OID has to be exactly this long: the copy takes the size of the structure,
// while the request sends the whole buffer.
constexpr ULONG kQosParametersOidBytes = 40;

#pragma pack(push, 1)
// The stream-metrics report (the IAPP header first).
struct TsmReport {
    UCHAR iapp[UTIL_IAPP_HEADER];
    USHORT dialogToken;
    USHORT elementId;
    USHORT elementLength;
    USHORT measurementToken;
    UCHAR mode;
    UCHAR type;
    // Copied as it stands from the statistics, so the caller must have converted the average to
    // milliseconds already; avgMediaDelay below stays in microseconds.
    USHORT avgQueueDelayMs;
    USHORT histogram[4];
    ULONG avgMediaDelay;
    USHORT lost;
    USHORT count;
    UCHAR roamingCount;
    USHORT roamingDelay;
};
// HMAC_EV_TX_DATA_FRAME's internal frame request.
struct InternalFrame {
    // Points into the report buffer instead of holding the bytes, so that buffer has to outlive
    // the handling of the event. Both come from the flow's allocator.
    const UCHAR* payload;
    ULONG length;
    UCHAR destination[6];
    UCHAR reserved[2];
    ULONG reserved2[3];
    ULONG flags;
    ULONG last;
};
#pragma pack(pop)
static_assert(sizeof(TsmReport) == kReportBytes);
static_assert(offsetof(TsmReport, avgMediaDelay) == 44);
#if UINTPTR_MAX == 0xFFFFFFFFu
// Checked on 32-bit builds only, because the leading pointer changes the size: 4 + 4 + 6 + 2 + 12
// + 4 + 4 = 36.
static_assert(sizeof(InternalFrame) == 36);
#endif

// Falls back to 128 TU so that a due report can still go out, whereas prvTsSetMetricsInterval
// refuses to work without the registry value.
ULONG prvQuantum(HQOS_CONTEXT* c) { return hqosTsRegistry(c, HMAC_REG_TU_QOS_TIMER_QUANTUM, 128); }

// The first bound that is not exceeded wins, so 10000 us counts in bucket 0, 10001 us in bucket 1
// and 45000 us matches no bound and stays in bucket 3.
void prvHistogram(QOS_TS_STATISTICS& s, ULONG delay) {
    ULONG bucket = 3;
    for (ULONG i = 0; i < 3; ++i)
        if (delay <= kHistogramBounds[i]) {
            bucket = i;
            break;
        }
    ++s.delayHistogram[bucket];
}

// Building a report has a side effect: it uses up the roaming count and delay held in the context
// and the ordinal table. Call it once for each report that is really meant to be sent.
void prvBuildReport(HQOS_CONTEXT* c, const QOS_TS_STATISTICS& s, TsmReport* r) {
    std::memset(r, 0, sizeof *r);
    UCHAR own[6] = {};
    ULONG written = 0, needed = 0;
    // A failed query is only traced; the report is then built with an all-zero own address.
    if (hmacAlPtQueryInformation(c->header.fp, OID_DOT11_CURRENT_ADDRESS, own, sizeof own, &written, &needed) !=
        STATUS_SUCCESS)
        LOG_TRACE();
    const UCHAR zero[6] = {};
    utilBuildIAPPHeader(own, kIappLengthField, kIappTypeRm, kIappSubtypeReport, zero, r->iapp);
    r->elementId = kElementTsm;
    r->elementLength = kElementTsmLength;
    r->type = kMeasurementTsm;
    r->avgQueueDelayMs = s.avgQueueDelay;
    std::memcpy(r->histogram, s.delayHistogram, sizeof r->histogram);
    r->avgMediaDelay = s.avgMediaDelay;
    r->lost = s.lostCount;
    r->count = s.packetCount;
    ULONG roams = 0;
    mibOrdTblGet(c->ordTbl, MIB_ORD_ENCRYPTION_READY_COUNT, &roams);
    // With no roam since the last report, both roaming fields keep the zeros from the memset.
    if (roams > 0) {
        // Both values saturate instead of wrapping, since the fields are narrower than their
        // sources: 300 roams are reported as 255, and a delay above 65535 ms as 65535.
        r->roamingCount = static_cast<UCHAR>(roams > 0xFF ? 0xFF : roams);
        r->roamingDelay = static_cast<USHORT>(c->lastReconnectMs > 0xFFFF ? 0xFFFF : c->lastReconnectMs);
        // Reported once.
        c->linkLossTime = 0;
        c->lastReconnectMs = 0;
        mibOrdTblSet(c->ordTbl, MIB_ORD_ENCRYPTION_READY_COUNT, 0);
    }
}

NTSTATUS prvTSReportStatistics2AP(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const QOS_TS_STATISTICS& s) {
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, kReportBuffer));
    if (buffer == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(buffer, 0, kReportBuffer);
    // The report is built in a local and then copied, so the place of the report in the buffer is
    // decided only by kReportAt.
    TsmReport r;
    prvBuildReport(c, s, &r);
    std::memcpy(buffer + kReportAt, &r, sizeof r);
    auto* f = static_cast<InternalFrame*>(cfAllocate(flow, sizeof(InternalFrame)));
    if (f == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    std::memset(f, 0, sizeof *f);
    f->payload = buffer + kReportAt;
    f->length = kReportBytes;
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) == STATUS_SUCCESS) {
        PVOID field = nullptr;
        if (mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field) == STATUS_SUCCESS && field != nullptr)
            std::memcpy(f->destination, static_cast<HMAC_BSS_ENTRY*>(field)->key.bssid, 6);
        imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    }
    f->flags = kFrameFlagsIapp;
    return cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, 1, f, sizeof *f);
}

}  // namespace

// ---- Transmit statistics ---------------------------------------------------------------------------------
HQOS_HANDLER(hqosHandleTxCompleteData) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(HTX_DATA_COMPLETE))
        return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    HTX_DATA_COMPLETE d;
    // Works on a local copy, so the payload needs no particular alignment.
    std::memcpy(&d, event->payload, sizeof d);
    // Statistics exist only for the stream TIDs 8 to 15; completions of other traffic are normal
    // and are ignored without an error.
    if (d.tid < HQOS_TSID_FIRST || d.tid > HQOS_TSID_LAST) return STATUS_SUCCESS;
    UCHAR bssid[6];
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    // The table lock is taken just to copy the address of the active BSS and is released before
    // hqosLock, so this path does not hold both locks at once. Without the lock or an active BSS
    // the completion is dropped.
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_SUCCESS;
    PVOID field = nullptr;
    const bool active = mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field) == STATUS_SUCCESS && field != nullptr;
    if (active) std::memcpy(bssid, static_cast<HMAC_BSS_ENTRY*>(field)->key.bssid, 6);
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    if (!active) return STATUS_SUCCESS;
    hqosLock(c);
    QOS_STA_RECORD* station = prvhqosFindSta(c, bssid);
    if (station == nullptr) {
        hqosUnlock(c);
        return STATUS_SUCCESS;
    }
    // Completions are of frames this station sent, so they go to the uplink slot whatever the
    // direction of the stream is.
    QOS_TS_RECORD& r = station->tid[d.tid].ts[HQOS_SLOT_UP];
    QOS_TS_STATISTICS& s = r.statistics;
    // Counts lost frames too, which is why the number of delivered frames is found by subtraction
    // further down.
    ++s.packetCount;
    if (d.status != 0) {
        ++s.lostCount;
        hqosUnlock(c);
        return STATUS_SUCCESS;
    }
    // A zero time means that a stage was not stamped, and a difference from it would be a huge
    // false delay. The frame stays in packetCount but does not enter the averages or the
    // histogram.
    if (d.enqueueTimeUs == 0 || d.txStartTimeUs == 0 || d.completionTimeUs == 0) {
        hqosUnlock(c);
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    const ULONG delay = static_cast<ULONG>(d.completionTimeUs - d.enqueueTimeUs);
    // Delivered frames including this one: with 10 counted and 2 lost, n is 8 and this delay
    // enters the average as the eighth value. Frames without time stamps are still part of n.
    const ULONG n = static_cast<ULONG>(s.packetCount) - s.lostCount;
    s.avgQueueDelay = static_cast<USHORT>(n == 0 ? 0 : utilRunningAverage(s.avgQueueDelay, n, delay));
    prvHistogram(s, delay);
    // Time from the start of transmission to completion, while the queue delay above runs from the
    // enqueue and so contains this span as well.
    const ULONG media = static_cast<ULONG>(d.completionTimeUs - d.txStartTimeUs);
    s.avgMediaDelay = n == 0 ? 0 : utilRunningAverage(s.avgMediaDelay, n, media);
    // Only the first stamped completion after the stream was re-established is measured; clearing
    // the flag keeps later frames from overwriting the result.
    if (r.reestablished) {
        ULONG gap = static_cast<ULONG>(d.completionTimeUs - r.lastMatchTime);
        const ULONG interval = hqosTspec(&r)->maxServiceInterval;
        // Takes off the service interval the stream would have waited anyway, and the test keeps
        // the unsigned subtraction from wrapping. A gap of 70000 us with an interval of 20000 us
        // gives 50 ms; a gap of 15000 us is kept whole and gives 15 ms.
        if (gap > interval) gap -= interval;
        r.accessDelay = gap / 1000;
        r.reestablished = 0;
    }
    hqosUnlock(c);
    return STATUS_SUCCESS;
}

// ---- Report intervals -------------------------------------------------------------------------------------
NTSTATUS prvTsSetMetricsInterval(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station, ULONG index,
                                 ULONG direction, ULONG interval, bool enable) {
    ULONG quantum = 0;
    // Read before the lock is taken; without a quantum the interval cannot be turned into ticks,
    // so the stream is left as it was.
    if (!hqosTsRegistryRead(c, HMAC_REG_TU_QOS_TIMER_QUANTUM, &quantum)) return STATUS_UNSUCCESSFUL;
    if (index >= HQOS_NUM_TIDS) return STATUS_UNSUCCESSFUL;
    // The lock is taken here, so callers must not hold it. They also have to pass a valid station,
    // which is used without a check.
    hqosLock(c);
    QOS_TS_RECORD& r = station->tid[index].ts[prvhqosDirToSlot(direction)];
    bool arm = false;
    // Zeroing both values turns off the periodic report of this stream and leaves the shared timer
    // alone, since other streams may depend on it.
    if (!enable) {
        r.metricsInterval = 0;
        r.metricsCountdown = 0;
    } else {
        r.metricsInterval = interval;
        r.metricsCountdown = static_cast<LONG>(hqosCeilTicks(interval, quantum));
        // A running timer is already part of the way through a tick, which would shorten the first
        // period, so one tick is added. An interval of 1000 TU at 128 counts 8 ticks from a fresh
        // timer and 9 from a running one.
        if (c->qosTimerRunning) ++r.metricsCountdown;
        else arm = true;
    }
    hqosUnlock(c);
    // The timer is started after the lock is released, with the decision carried out of the locked
    // part in arm.
    if (arm) hqosSetQosTimer(c, flow, quantum, 1);
    return STATUS_SUCCESS;
}

namespace {

// The CCX elements after the response's fixed fields: the type-7 element gives the stream's report interval.
NTSTATUS prvHqosParseCcxV4S54IeInAddTsResponce(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* e, ULONG length,
                                               QOS_STA_RECORD* station, ULONG index, ULONG direction, bool* set) {
    NTSTATUS s = STATUS_SUCCESS;
    // Walks id, length and body. The loop condition guarantees the two header bytes, and the check
    // inside guarantees the body, so a truncated last element ends the walk without being read.
    // The step also runs on continue, so a skipped element is passed over correctly.
    for (ULONG at = 0; at + 2 <= length; at += 2 + e[at + 1]) {
        const ULONG l = e[at + 1];
        if (at + 2 + l > length) break;
        // Four body bytes are the minimum: three for the OUI and one for the type read next.
        if (e[at] != UTIL_IE_ID_VENDOR || l < 4 || std::memcmp(e + at + 2, kCcxOui, sizeof kCcxOui) != 0) continue;
        const UCHAR type = e[at + 5];
        if (type == kCcxMetricsType) {
            // state byte 7, interval u16 at 8: the element's body holds them.
            if (l < 8) continue;
            // The last byte read is at + 9, the eighth of the body, hence the length test before
            // it. The interval is little-endian: F4 01 is 500.
            const ULONG interval = static_cast<ULONG>(e[at + 8] | e[at + 9] << 8);
            // Only a state of 1 turns reporting on; other values turn it off. The caller is told
            // that an element was found in both cases, so an access point that switches metrics
            // off is not overruled by the registry fallback. If the element is repeated, the last
            // one decides.
            s = prvTsSetMetricsInterval(c, flow, station, index, direction, interval, e[at + 7] == 1);
            *set = true;
        } else if (type != 8 && type != 9 && type != 10) {
            // Types 8, 9 and 10 are passed over silently. An unknown type is traced but does not
            // fail the response.
            LOG_TRACE();
        }
    }
    return s;
}

}  // namespace

// The interval given by the access point comes first, and the registry value is used only if the
// response had no usable metrics element. A registry value of zero, also the default, leaves
// reporting unset. Call it without the context lock, since prvTsSetMetricsInterval takes it.
NTSTATUS prvAddtsResponseAdditionalIe(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* e, ULONG length,
                                      QOS_STA_RECORD* station, ULONG index, ULONG direction) {
    bool set = false;
    NTSTATUS s = prvHqosParseCcxV4S54IeInAddTsResponce(c, flow, e, length, station, index, direction, &set);
    const ULONG fallback = hqosTsRegistry(c, HMAC_REG_TU_TS_STATISTICS_REPORT, 0);
    if (!set && fallback != 0) s = prvTsSetMetricsInterval(c, flow, station, index, direction, fallback, true);
    return s;
}

// ---- Periodic report ---------------------------------------------------------------------------------------
namespace {

// The 44-byte record of a stream to the operating system (0xFA05).
NTSTATUS prvTSReportStatisticsIndicationSend(HQOS_CONTEXT* c, CURRENT_FLOW* flow,
                                             const QOS_TS_STATISTICS_INDICATION* report) {
    return hqosTsIndicate(c, flow, HQOS_IND_STATISTICS, report, sizeof *report);
}

}  // namespace

// Gathers the statistics of the active streams that share the access category of tid, restarts
// their countdowns and clears their counters under the lock, then sends from the private copies
// after the unlock. The caller provides handled with HQOS_NUM_TIDS entries and keeps it through
// one tick, so a stream already reported with another one is not reported again.
NTSTATUS prvTSTimerActionReportStatistics(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, ULONG tid,
                                          UCHAR* handled) {
    if (tid >= HQOS_NUM_TIDS || handled[tid]) return STATUS_SUCCESS;
    const ULONG quantum = prvQuantum(c);
    // Allocated before the lock and sized for the worst case, one entry per TID, so the loop needs
    // no bounds check on n.
    auto* reports = static_cast<QOS_TS_STATISTICS_INDICATION*>(
        cfAllocate(flow, HQOS_NUM_TIDS * sizeof(QOS_TS_STATISTICS_INDICATION)));
    if (reports == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG n = 0;
    hqosLock(c);
    QOS_STA_RECORD* station = prvhqosFindSta(c, peer);
    ULONG slot = 0;
    // The station or stream may have been removed by the time the tick is handled; that is not an
    // error.
    if (station == nullptr || prvhqosGetStreamDirection(station, tid, &slot) != STATUS_SUCCESS) {
        hqosUnlock(c);
        return STATUS_SUCCESS;
    }
    const ULONG ac = hqosAcOfUp(station->tid[tid].ts[slot].userPriority);
    if (ac >= HQOS_NUM_AC) {
        hqosUnlock(c);
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG t = HQOS_TSID_FIRST; t < HQOS_NUM_TIDS; ++t) {
        QOS_TID_DATA& data = station->tid[t];
        QOS_TS_RECORD& r = data.ts[slot];
        // The slot found for tid is used for the other TIDs too, so a stream is included only if
        // it is active in that same slot.
        if (handled[t] || r.state != QOS_TS_STATE_ACTIVE || hqosAcOfUp(r.userPriority) != ac) continue;
        handled[t] = 1;
        // Streams that were not yet due restart as well, which brings the whole category onto the
        // same tick from now on.
        r.metricsCountdown = static_cast<LONG>(hqosCeilTicks(r.metricsInterval, quantum));
        QOS_TS_STATISTICS_INDICATION& x = reports[n++];
        x.tid = t;
        x.intervalMs = static_cast<ULONG>(r.metricsCountdown) * quantum * 1000 >> 10;
        QOS_TS_STATISTICS& up = data.ts[HQOS_SLOT_UP].statistics;
        const ULONG ms = up.avgQueueDelay / 1000;
        up.avgQueueDelay = static_cast<USHORT>(ms + (ms * 1000 < up.avgMediaDelay ? 1 : 0));
        // Taken after avgQueueDelay of the uplink was rewritten in milliseconds, so the indication
        // and the access point's report both carry that unit.
        x.uplink = up;
        x.downlink = data.ts[HQOS_SLOT_DOWN].statistics;
        // Cleared under the same lock as the copy, so a completion falls either in this period or
        // in the next and is not lost between them.
        std::memset(&data.ts[0].statistics, 0, sizeof(QOS_TS_STATISTICS));
        std::memset(&data.ts[1].statistics, 0, sizeof(QOS_TS_STATISTICS));
    }
    hqosUnlock(c);
    for (ULONG i = 0; i < n; ++i) prvTSReportStatisticsIndicationSend(c, flow, &reports[i]);
    if (n == 0) return STATUS_SUCCESS;
    // The access point gets one report for the category, built from the uplink of the last stream
    // collected, which is the one with the highest TID. Its status becomes the result; failures of
    // the indications are not passed on.
    return prvTSReportStatistics2AP(c, flow, reports[n - 1].uplink);
}

// ---- Medium-time policing ---------------------------------------------------------------------------------
void prvHqosResetWirelessMediaTimeData(HQOS_CONTEXT* c) {
    c->mediumTimeRing = 0;
    c->mediumTimeSampleCount = 0;
    std::memset(c->mediumTimeSamples, 0, sizeof c->mediumTimeSamples);
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    c->lastMediumTimeAnalysis = static_cast<ULONGLONG>(now.QuadPart);
    for (UCHAR& h : c->acParamsHeld) h = 0;
}

namespace {

// Admitted medium time (us per second) per access category of the AP's streams.
void prvHqosCalculateAdmittedTimePerAc(HQOS_CONTEXT* c, ULONG* admitted) {
    hqosLock(c);
    QOS_STA_RECORD* station = prvhqosFindSta(c, c->apAddress);
    // The station test sits in the loop condition, so an unknown access point leaves the sums at
    // zero and still reaches the unlock.
    for (ULONG t = 0; station != nullptr && t < HQOS_NUM_TIDS; ++t) {
        ULONG slot = 0;
        if (prvhqosGetStreamDirection(station, t, &slot) != STATUS_SUCCESS) continue;
        const QOS_TS_RECORD& r = station->tid[t].ts[slot];
        if (r.state != QOS_TS_STATE_ACTIVE) continue;
        const ULONG ac = hqosAcOfUp(r.userPriority);
        if (ac >= HQOS_NUM_AC) {
            LOG_TRACE();
            continue;
        }
        // Streams of the same category add up: medium times of 3125 and 625 give 100000 + 20000 =
        // 120000 us per second.
        admitted[ac] += static_cast<ULONG>(hqosTspec(&r)->mediumTime) * 32;
    }
    hqosUnlock(c);
}

void prvHqosCalculateWirelessMediaTimePerAc(HQOS_CONTEXT* c, ULONG* sample) {
    for (ULONG t = 0; t < HQOS_NUM_TIDS; ++t) {
        ULONG v = 0;
        // Set again for each TID because the query receives it by address and may change it.
        USHORT length = sizeof v;
        if (hmacAlPtQueryOrdinal(c->header.fp, MIB_ORD_TID_MEDIUM_TIME + t, 0, &v, &length) != STATUS_SUCCESS) {
            LOG_TRACE();
            v = 0;
        }
        // TIDs 0 to 7 are user priorities and go to their access category. Stream TIDs are put
        // together at index 4, which the analysis does not compare with the admitted time, so
        // admitted streams do not count against their own category.
        sample[t >= HQOS_TSID_FIRST ? kStreamIndex : g_hqosUpToAc[t]] += v;
    }
}

bool prvEntryAc(HQOS_CONTEXT* c, HMAC_BSS_ENTRY* e, HQOS_AC_PARAMS* ac) {
    ULONG count = 0;
    UCHAR info = 0;
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    if (c->qosMode == HQOS_MODE_TGE) {
        s = prvhqosParseEdcaParamSet(e->ieMap, &info, ac);
    } else {
        s = hQosWmmIsWmmType(e, &count, ac);
        // In WMM mode every result other than STATUS_UNSUCCESSFUL counts as parameters found, so
        // it is folded into success for the common test below.
        if (s != STATUS_UNSUCCESSFUL) s = STATUS_SUCCESS;
    }
    return s == STATUS_SUCCESS;
}

// The medium time used per access category against the admitted time: an ACI that uses more than half of what
// was admitted to it in the last sample takes the parameters of start until its window falls back.
bool prvHqosAnalyzeAcMediumTime(HQOS_CONTEXT* c, const ULONG* admitted, const ULONG* sample,
                                const HQOS_AC_PARAMS* advertised, bool known) {
    bool changed = false;
    // The category whose parameters an overusing one takes: the index just below VI if VI requires
    // admission (bit 0x10), otherwise the one below VO. With neither it stays at -1.
    LONG start = -1;
    if (c->acParams[HQOS_AC_VI].aciAifsn & 0x10) start = HQOS_AC_VI - 1;
    else if (c->acParams[HQOS_AC_VO].aciAifsn & 0x10) start = HQOS_AC_VO - 1;
    if (start < 0) {
        // Old samples would give false differences if admission control came back later, so the
        // history is dropped. The count test avoids clearing it again on every pass.
        if (c->mediumTimeSampleCount != 0) {
            c->mediumTimeRing = 0;
            c->mediumTimeSampleCount = 0;
            std::memset(c->mediumTimeSamples, 0, sizeof c->mediumTimeSamples);
            for (UCHAR& h : c->acParamsHeld) h = 0;
        }
        return false;
    }
    const ULONG current = c->mediumTimeRing;
    // The copy takes the size of the ring row, so the caller's sample has to be at least as long
    // as that.
    std::memcpy(c->mediumTimeSamples[current], sample, sizeof c->mediumTimeSamples[current]);
    c->mediumTimeRing = (current + 1) % kSamples;
    ++c->mediumTimeSampleCount;
    // The first two samples only fill the ring; before the third there is no complete window to
    // compare.
    if (c->mediumTimeSampleCount >= kSamples) {
        const ULONG* now3 = c->mediumTimeSamples[current];
        // Ring positions relative to the newest: with current = 0, the previous sample is (0 + 2)
        // % 3 = 2 and the oldest is (0 + 1) % 3 = 1, the slot that will be overwritten next.
        const ULONG* previous = c->mediumTimeSamples[(current + kSamples - 1) % kSamples];
        const ULONG* oldest = c->mediumTimeSamples[(current + 1) % kSamples];
        for (ULONG aci = static_cast<ULONG>(start); aci < HQOS_NUM_AC; ++aci) {
            // The ordinals are running totals, so usage is a difference: recent covers one
            // sampling interval and window covers two, about a second at 500 ms each. Unsigned
            // subtraction stays right across one wrap of a counter.
            const ULONG recent = now3[aci] - previous[aci], window = now3[aci] - oldest[aci];
            if (!c->acParamsHeld[aci]) {
                // Admitted time is per second while recent covers about half a second, hence the
                // division by two. With 100000 us admitted, a rise of 60000 us exceeds 50000 and
                // the category is held. One with nothing admitted is left alone.
                if ((c->acParams[aci].aciAifsn & 0x10) && admitted[aci] > 0 && recent > admitted[aci] / 2) {
                    c->acParamsHeld[aci] = 1;
                    c->acParams[aci] = c->acParams[start];
                    changed = true;
                }
            } else if (window <= admitted[aci] && known) {
                c->acParamsHeld[aci] = 0;
                c->acParams[aci] = advertised[aci];
                changed = true;
            }
        }
    }
    return changed;
}

// Under the MIB lock set: the advertised parameters of the active BSS, the analysis, and the changed parameters
// set in the lower MAC after the lock.
NTSTATUS prvHqosAnalyzeAndUpdateQueuePriority(HQOS_CONTEXT* c, const ULONG* admitted, const ULONG* sample) {
    MIB_LOCK_SET set{};
    // Adds the context lock to the set, so the analysis may change acParams and the ring without
    // calling hqosLock.
    set.extraLock = &c->lock;
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    if (mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS || field == nullptr) {
        imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    auto* entry = static_cast<HMAC_BSS_ENTRY*>(field);
    HQOS_AC_PARAMS advertised[HQOS_NUM_AC] = {};
    // If the entry has no readable parameters, advertised may hold only zeros; known keeps those
    // from being taken into acParams.
    const bool known = prvEntryAc(c, entry, advertised);
    const bool changed = prvHqosAnalyzeAcMediumTime(c, admitted, sample, advertised, known);
    UCHAR buffer[kQosParametersOidBytes];
    if (changed) {
        // As the service sets its parameters: the lower MAC reads BK, BE, VI, VO.
        constexpr ULONG kRecordOfAc[HQOS_NUM_AC] = {1, 0, 2, 3};
        HQOS_QOS_PARAMETERS_OID o{};
        // Our index order differs from the lower MAC's only in the first two places: index 0 goes
        // to record 1 and index 1 to record 0, while 2 and 3 keep theirs.
        for (ULONG ac = 0; ac < HQOS_NUM_AC; ++ac) o.ac[kRecordOfAc[ac]] = c->acParams[ac];
        o.qosInfo = c->qosInfo;
        std::memcpy(buffer, &o, sizeof o);
    }
    // The parameters are now in the local buffer, so the locks can be dropped before the request
    // to the lower MAC.
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    if (!changed) return STATUS_SUCCESS;
    return hqosTsSetLower(c, OID_ZWLAN_QOS_PARAMETERS, buffer, sizeof buffer);
}

NTSTATUS prvHqosAnalyzeWirelessMediaTime(HQOS_CONTEXT* c) {
    static const UCHAR kZero[6] = {};
    // Policing makes sense only on an active infrastructure link with a known access point and at
    // least one admitted stream; otherwise nothing is sampled.
    if (c->linkKind != HQOS_LINK_INFRA || c->qosState != HQOS_STATE_ACTIVE ||
        std::memcmp(c->apAddress, kZero, 6) == 0 || c->numTspecs == 0)
        return STATUS_SUCCESS;
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    const ULONGLONG t = static_cast<ULONGLONG>(now.QuadPart);
    // System time counts in 100 ns units, so dividing by 10000 gives milliseconds: a difference of
    // 4999999 is 499 and is skipped, 5000000 is 500 and runs. The first test keeps the unsigned
    // subtraction from wrapping if the clock was set back.
    if (t < c->lastMediumTimeAnalysis || (t - c->lastMediumTimeAnalysis) / 10000 < kAnalysisIntervalMs)
        return STATUS_SUCCESS;
    // Stamped before the work, so a pass that fails also waits for the next interval.
    c->lastMediumTimeAnalysis = t;
    ULONG admitted[HQOS_NUM_AC] = {};
    prvHqosCalculateAdmittedTimePerAc(c, admitted);
    // The sample is read before the lock set: the ordinals come from the lower MAC.
    ULONG sample[kSampleIndexes] = {};
    prvHqosCalculateWirelessMediaTimePerAc(c, sample);
    return prvHqosAnalyzeAndUpdateQueuePriority(c, admitted, sample);
}

}  // namespace

// The event serves only as a clock: its payload is not read, and events that arrive closer than
// 500 ms to the last analysis return at once with success.
HQOS_HANDLER(hqosHandleEvUcodeStatistics) {
    if (service == nullptr || flow == nullptr || event == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    return prvHqosAnalyzeWirelessMediaTime(hqosContext(service));
}
