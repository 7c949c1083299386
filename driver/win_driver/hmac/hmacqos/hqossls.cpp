// The path of each established direct link: forced direct, or measured by
// the lower MAC's smart sniffer (own station to peer, own station to AP, AP
// to peer) and chosen by air time per byte; the marking of transmitted
// frames to the peer and the selection's page of the direct-link view.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacqos/hmacqos.h"
#include "hmac/hmactx/hmactx.h"

namespace {

// The sniffer's statistics indication: a 16-byte head, then 76-byte link reports.
constexpr ULONG kStatsHead = 16, kStatsClientAt = 0, kStatsCountAt = 13;
#pragma pack(push, 1)
// Reports are copied raw from the indication, so field order and packing are the wire layout. The
// suffix AB means from address a to address b, BA the reverse. Sixteen ULONGs take 64 bytes and
// the two addresses 12, which gives 76.
struct LinkReport {
    ULONG measurementTime;
    ULONG framesAB, retriesAB, framesBA, retriesBA;
    ULONG missedAB, missedBA;
    ULONG bytesAB, bytesBA;
    ULONG airAB, airBA;
    ULONG rateAB, rateBA;
    ULONG rssiAB, rssiBA;
    ULONG qos;
    UCHAR a[HQOS_MAC_BYTES];
    UCHAR b[HQOS_MAC_BYTES];
};
struct StatsCommand {  // OID_ZWLAN_SNIFFER_STATS_START / _STOP
    ULONG client;
    UCHAR a[HQOS_MAC_BYTES];
    UCHAR b[HQOS_MAC_BYTES];
};
#pragma pack(pop)
// These checks break the build if a field is added, moved or padded, since otherwise counters
// would silently be read from the wrong offsets.
static_assert(sizeof(LinkReport) == 76);
static_assert(offsetof(LinkReport, bytesAB) == 28);
static_assert(offsetof(LinkReport, airAB) == 36);
static_assert(offsetof(LinkReport, a) == 64);
static_assert(sizeof(StatsCommand) == 16);

// One direction of a pair as the evaluation reads it.
struct PairFlow {
    ULONG bytes;    // first -> second address
    ULONG back;     // second -> first
    ULONG airTime;  // first -> second
};

bool prvSame(const UCHAR* a, const UCHAR* b) { return std::memcmp(a, b, HQOS_MAC_BYTES) == 0; }

// The result points into the shared table, so it may only be used while the context lock is held.
SLS_LINK* prvFind(HQOS_CONTEXT* c, const UCHAR* peer) {
    for (SLS_LINK& l : c->slsLinks)
        if (l.inUse && prvSame(l.peer, peer)) return &l;
    return nullptr;
}

// Forced links are counted in both counters, so the difference is the number of measured links and
// cannot go below zero.
ULONG prvMeasured(const HQOS_CONTEXT* c) { return c->slsLinkCount - c->slsForcedCount; }

// Zeroing also drops inUse, forced and the stored costs, so a cleared slot is free. The countdowns
// must start at the full probe count because the evaluation decrements them before testing for
// zero.
void prvClear(SLS_LINK* l) {
    std::memset(l, 0, sizeof *l);
    l->state = SLS_STATE::INITIAL;
    l->directProbeCountdown = l->apProbeCountdown = HQOS_SLS_PROBE_REPORTS;
}

// Callers hold the context lock.
NTSTATUS prvUpdateDLSLink(HQOS_CONTEXT* c, const UCHAR* peer, bool remove, UCHAR direct, UCHAR forced) {
    SLS_LINK* l = prvFind(c, peer);
    if (l != nullptr) {
        if (!remove) {
            // A known peer only gets a new direct value; its forced mark, its costs and both
            // counters stay as they were.
            l->direct = direct;
            return STATUS_SUCCESS;
        }
        // The forced mark has to be read before prvClear wipes it, or the forced counter would
        // drift from the table.
        if (l->forced) --c->slsForcedCount;
        --c->slsLinkCount;
        prvClear(l);
        return STATUS_SUCCESS;
    }
    // Removing an unknown peer counts as success and changes nothing.
    if (remove) return STATUS_SUCCESS;
    // Free slots are taken from the highest index down. The test decrements i before the body, so
    // the unsigned index ends at 0 without wrapping.
    for (ULONG i = HQOS_DLS_ENTRIES; i-- > 0;) {
        SLS_LINK& e = c->slsLinks[i];
        if (e.inUse) continue;
        prvClear(&e);
        e.inUse = 1;
        e.direct = direct;
        e.forced = forced;
        std::memcpy(e.peer, peer, HQOS_MAC_BYTES);
        if (forced) ++c->slsForcedCount;
        ++c->slsLinkCount;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

void prvSendCommandToStats(HQOS_CONTEXT* c, ULONG oid, const UCHAR* a, const UCHAR* b) {
    StatsCommand cmd{HQOS_SNIFFER_CLIENT_SLS, {}, {}};
    std::memcpy(cmd.a, a, HQOS_MAC_BYTES);
    std::memcpy(cmd.b, b, HQOS_MAC_BYTES);
    ULONG read = 0, needed = 0;
    if (hmacAlPtSetInformation(c->header.fp, oid, &cmd, sizeof cmd, &read, &needed) == STATUS_SUCCESS) LOG_TRACE();
}

// Starts or stops statistics for the three pairs the evaluation needs. It takes the context lock
// itself to copy the addresses and sends the commands after releasing it, so callers must not hold
// the lock.
void prvQosSLSControlStats(HQOS_CONTEXT* c, const UCHAR* peer, bool stop) {
    UCHAR own[HQOS_MAC_BYTES], ap[HQOS_MAC_BYTES];
    hqosLock(c);
    std::memcpy(own, c->ownAddress, sizeof own);
    std::memcpy(ap, c->apAddress, sizeof ap);
    hqosUnlock(c);
    const ULONG oid = stop ? OID_ZWLAN_SNIFFER_STATS_STOP : OID_ZWLAN_SNIFFER_STATS_START;
    prvSendCommandToStats(c, oid, own, peer);
    prvSendCommandToStats(c, oid, own, ap);
    prvSendCommandToStats(c, oid, ap, peer);
}

// Both handlers are in place before the delayed event is posted, so its first firing finds a
// receiver. The period is multiplied by 1000 for the event, so 5 is posted as 5000.
void prvRegisterMeasuring(HQOS_CONTEXT* c, CURRENT_FLOW* flow, ULONG periodS) {
    fpRegisterEvent(c->header.fp, HMAC_EV_LINK_STATISTICS, c->header.serviceIndex, hQosSLSHandleLinkStatistics);
    fpRegisterEvent(c->header.fp, HMAC_EV_QOS_SLS_TIMER, c->header.serviceIndex, hQosSLSHandleTimer);
    if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_QOS_SLS_TIMER, 0, nullptr, 0, periodS * 1000, 1) != STATUS_SUCCESS)
        LOG_TRACE();
}

// Undoes prvRegisterMeasuring; called when the last measured link goes.
void prvUnregisterMeasuring(HQOS_CONTEXT* c, CURRENT_FLOW* flow) {
    fpUnregisterEvent(c->header.fp, HMAC_EV_QOS_SLS_TIMER, c->header.serviceIndex);
    cfCancelDelayedEvent(flow, HMAC_EV_QOS_SLS_TIMER);
    fpUnregisterEvent(c->header.fp, HMAC_EV_LINK_STATISTICS, c->header.serviceIndex);
}

// The pair (first, second) of the report, in that direction.
bool prvPair(const UCHAR* reports, ULONG n, const UCHAR* first, const UCHAR* second, PairFlow* out) {
    for (ULONG i = 0; i < n; ++i) {
        // The copy avoids reading ULONGs through a pointer that may be unaligned in the byte
        // buffer.
        LinkReport r;
        std::memcpy(&r, reports + i * sizeof r, sizeof r);
        if (prvSame(r.a, first) && prvSame(r.b, second)) {
            *out = PairFlow{r.bytesAB, r.bytesBA, r.airAB};
            return true;
        }
        // A report may list the pair the other way round, so its directions are swapped. With a =
        // second, bytesAB = 100 and bytesBA = 900, the result has bytes = 900 and back = 100.
        if (prvSame(r.a, second) && prvSame(r.b, first)) {
            *out = PairFlow{r.bytesBA, r.bytesAB, r.airBA};
            return true;
        }
    }
    return false;
}

// Air time per byte (x 100) of X; 0 when it carried nothing or less than half of R.
ULONG prvCost(const PairFlow& x, const PairFlow& r) {
    // With 400 bytes against 1000 in the reference flow, 800 < 1000 and the sample is rejected as
    // too thin. The 64-bit product keeps large byte counts from wrapping.
    if (x.bytes == 0 || static_cast<ULONGLONG>(x.bytes) * 2 < r.bytes) return 0;
    // An air time of 3000 for 2000 bytes gives 150. The factor 100 keeps two decimals in integer
    // arithmetic, and the 64-bit step prevents overflow.
    return static_cast<ULONG>(static_cast<ULONGLONG>(x.airTime) * 100 / x.bytes);
}

// One report for the entry (callers hold the context lock); true with a decision.
bool prvQosSLSEvaluateLink(SLS_LINK* l, const UCHAR* own, const UCHAR* ap, const UCHAR* reports, ULONG n) {
    // All three pairs must be in the same report; otherwise the link keeps its state and
    // countdowns and waits for the next one.
    PairFlow d{}, u{}, w{};
    if (!prvPair(reports, n, own, l->peer, &d) || !prvPair(reports, n, own, ap, &u) ||
        !prvPair(reports, n, ap, l->peer, &w))
        return false;
    // The direct path is weighed against the uplink to the AP, and both AP hops against the direct
    // path. A path thus gets a cost only if it carried at least half of the other's bytes.
    const ULONG uD = prvCost(d, u), uU = prvCost(u, d), uW = prvCost(w, d);
    if (l->state == SLS_STATE::INITIAL) {
        // A new link stays undecided until its traffic with the AP, both ways together, exceeds
        // the minimum. The report that passes it is evaluated at once.
        if (static_cast<ULONGLONG>(u.bytes) + u.back <= HQOS_SLS_AP_BYTES_MIN) return false;
        l->state = SLS_STATE::WAITING_STATS;
    } else if (l->state == SLS_STATE::WORKING) {
        // The first complete report after a decision only restarts the cycle; its numbers are not
        // used.
        l->state = SLS_STATE::WAITING_STATS;
        return false;
    }
    // No direct cost is known yet, so traffic is moved to the direct path to get one. Every report
    // that still brings none uses up one countdown step; with a count of 3, the third settles on
    // the AP path.
    if (uD == 0 && l->directCost == 0) {
        if (!l->direct) {
            l->direct = 1;
            l->state = SLS_STATE::TMP_DIRECT;
        }
        if (--l->directProbeCountdown != 0) return false;
        l->direct = 0;
        return true;
    }
    // The last usable direct cost is kept, so it survives reports taken while traffic goes through
    // the AP.
    if (uD != 0) l->directCost = uD;
    if ((uU != 0 && uW != 0) || l->apPathCost != 0) {
        if (uU + uW != 0) l->apPathCost = uU + uW;
        // The AP path costs the sum of its two hops. Direct 150 against 80 + 90 = 170 chooses
        // direct; on a tie the AP path wins.
        l->direct = l->directCost < l->apPathCost ? 1 : 0;
        return true;
    }
    // The direct cost is known but the AP path's is not, so traffic is moved to the AP for
    // measuring. If the countdown runs out first, the link settles on direct.
    if (l->direct) {
        l->direct = 0;
        l->state = SLS_STATE::TMP_INDIRECT;
    }
    if (--l->apProbeCountdown != 0) return false;
    l->direct = 1;
    return true;
}

void prvQosSLSProcessStatistics(HQOS_CONTEXT* c, const UCHAR* buffer, ULONG length) {
    if (buffer == nullptr || length < kStatsHead) return;
    ULONG client = 0;
    std::memcpy(&client, buffer + kStatsClientAt, sizeof client);
    if (client != HQOS_SNIFFER_CLIENT_SLS) return;
    // The count is one byte from the indication and is capped by the length: 168 bytes leave 152
    // after the head, room for two reports, so a count of 5 becomes 2.
    ULONG n = buffer[kStatsCountAt];
    // Only the reports the buffer holds.
    if (n > (length - kStatsHead) / sizeof(LinkReport)) n = (length - kStatsHead) / sizeof(LinkReport);
    const UCHAR* reports = buffer + kStatsHead;
    UCHAR decided[HQOS_DLS_ENTRIES][HQOS_MAC_BYTES];
    UCHAR direct[HQOS_DLS_ENTRIES];
    ULONG count = 0;
    hqosLock(c);
    for (SLS_LINK& l : c->slsLinks) {
        if (!l.inUse || l.forced) continue;
        if (!prvQosSLSEvaluateLink(&l, c->ownAddress, c->apAddress, reports, n)) continue;
        // A decision ends the round: costs and countdowns start afresh, and WORKING makes the
        // evaluation skip the next complete report. The chosen direct value stays in the entry.
        l.apPathCost = l.directCost = 0;
        l.state = SLS_STATE::WORKING;
        l.directProbeCountdown = l.apProbeCountdown = HQOS_SLS_PROBE_REPORTS;
        std::memcpy(decided[count], l.peer, HQOS_MAC_BYTES);
        direct[count++] = l.direct;
    }
    hqosUnlock(c);
    // Decisions were copied under the lock and are acted on after its release, because
    // prvQosSLSControlStats takes the lock itself. Statistics stay stopped for the pairs until
    // hQosSLSHandleTimer or a registration starts them again.
    for (ULONG i = 0; i < count; ++i) {
        prvQosSLSControlStats(c, decided[i], true);
        prvhVowIndicate(c, ZELVO_EVENT_DLS_DIRECT, decided[i], direct[i]);
    }
}

// The order of the names must follow the numeric values of SLS_STATE; values from 5 up print as
// UNKNOWN.
const char* prvStateName(ULONG s) {
    static constexpr const char* kNames[] = {"INITIAL", "WAITING_STATS", "WORKING", "TMP_INDIRECT", "TMP_DIRECT"};
    return s < 5 ? kNames[s] : "UNKNOWN";
}

}  // namespace

NTSTATUS prvQosSLSInit(HQOS_CONTEXT* c) {
    ULONG period = 0;
    if (mibRegTblGet(c->regTbl, HMAC_REG_SLS_DECISION_PERIOD, &period) != STATUS_SUCCESS) LOG_TRACE();
    hqosLock(c);
    c->slsLinkCount = 0;
    c->slsForcedCount = 0;
    c->slsDecisionPeriod = period;
    for (SLS_LINK& l : c->slsLinks) prvClear(&l);
    hqosUnlock(c);
    // This handler is registered at start-up, independent of the measuring handlers, because
    // forced links need their frames marked too.
    fpRegisterEvent(c->header.fp, HMAC_EV_TX_PACKET_HEADER_CONFIG, c->header.serviceIndex,
                    hQosSLSTxPacketHeaderConfigurationHandler);
    if (fpInitializeTimerForEvent(c->header.fp, HMAC_EV_QOS_SLS_TIMER) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS prvQosSLSRegister(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, ULONG forced) {
    UCHAR who[HQOS_MAC_BYTES];
    std::memcpy(who, peer, sizeof who);
    hqosLock(c);
    const ULONG before = prvMeasured(c);
    // A forced link starts direct, a measured one starts through the AP until probing or a
    // decision changes it.
    const NTSTATUS s = prvUpdateDLSLink(c, who, false, forced ? 1 : 0, forced ? 1 : 0);
    const ULONG after = prvMeasured(c), period = c->slsDecisionPeriod;
    hqosUnlock(c);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    if (forced) return prvhVowIndicate(c, ZELVO_EVENT_DLS_DIRECT, who, 1);
    prvQosSLSControlStats(c, who, false);
    // Only the step from no measured link to the first installs the handlers and the timer;
    // further links share them.
    if (before == 0 && after == 1) prvRegisterMeasuring(c, flow, period);
    return s;
}

NTSTATUS prvQosSLSUnregister(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer) {
    UCHAR who[HQOS_MAC_BYTES];
    std::memcpy(who, peer, sizeof who);
    hqosLock(c);
    const SLS_LINK* l = prvFind(c, who);
    // Both facts are taken before the removal, which clears the entry that l points to.
    const bool known = l != nullptr, measured = known && !l->forced;
    prvUpdateDLSLink(c, who, true, 0, 0);
    const ULONG left = prvMeasured(c);
    hqosUnlock(c);
    if (!known) return STATUS_SUCCESS;
    if (measured) prvQosSLSControlStats(c, who, true);
    prvhVowIndicate(c, ZELVO_EVENT_DLS_DIRECT, who, 0);
    // The shared handlers and timer go only with the last measured link; removing a forced one
    // never touches them.
    if (measured && left == 0) prvUnregisterMeasuring(c, flow);
    return STATUS_SUCCESS;
}

HQOS_HANDLER(hQosSLSHandleLinkStatistics) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(HMAC_STATUS_INDICATION)) return STATUS_WLAN_BAD_PARAMETER;
    HMAC_STATUS_INDICATION indication;
    std::memcpy(&indication, event->payload, sizeof indication);
    prvQosSLSProcessStatistics(hqosContext(service), static_cast<const UCHAR*>(indication.buffer), indication.length);
    return STATUS_SUCCESS;
}

// Starts a new measuring round for every link that is not forced. Peers are collected under the
// lock and the commands sent after it, as in the statistics path.
HQOS_HANDLER(hQosSLSHandleTimer) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    UCHAR peers[HQOS_DLS_ENTRIES][HQOS_MAC_BYTES];
    ULONG n = 0;
    hqosLock(c);
    for (const SLS_LINK& l : c->slsLinks)
        if (l.inUse && !l.forced) std::memcpy(peers[n++], l.peer, HQOS_MAC_BYTES);
    hqosUnlock(c);
    if (n == 0) return STATUS_SUCCESS;
    for (ULONG i = 0; i < n; ++i) prvQosSLSControlStats(c, peers[i], false);
    fpRegisterEvent(c->header.fp, HMAC_EV_LINK_STATISTICS, c->header.serviceIndex, hQosSLSHandleLinkStatistics);
    return STATUS_SUCCESS;
}

HQOS_HANDLER(hQosSLSTxPacketHeaderConfigurationHandler) {
    if (service == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(HTX_HEADER_CONFIG))
        return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    auto* h = static_cast<HTX_HEADER_CONFIG*>(event->payload);
    // Frames to a destination without a link entry keep this default and are not marked direct.
    h->directLink = 0;
    hqosLock(c);
    if (c->slsLinkCount != 0) {
        const SLS_LINK* l = prvFind(c, h->destination);
        if (l != nullptr) {
            // Each frame to a linked peer restarts its inactivity supervision, whichever path it
            // takes; the call is made with the context lock held.
            prvhDlsRestartInactivity(c, h->destination);
            // The current value is used even in the middle of a probe. This is how TMP_DIRECT and
            // TMP_INDIRECT actually move traffic onto the path to be measured.
            h->directLink = l->direct;
        }
    }
    hqosUnlock(c);
    return STATUS_SUCCESS;
}

void prvQosSLSPrintPage(HQOS_CONTEXT* c, TEXT_BUFFER* t) {
    hqosLock(c);
    // The table is copied under the lock so that the slower formatting works on a consistent
    // snapshot without holding up transmission.
    SLS_LINK links[HQOS_DLS_ENTRIES];
    std::memcpy(links, c->slsLinks, sizeof links);
    const ULONG enabled = c->slsEnabled, recipient = c->slsOnRecipient, count = c->slsLinkCount;
    const ULONG forced = c->slsForcedCount;
    hqosUnlock(c);
    utilBufferPrintf(t, "SLS: Enabled=%s Enabled-on-Recipient=%s (DLS links=%u forced=%u)\n", enabled ? "TRUE" : "FALSE",
                     recipient ? "TRUE" : "FALSE", count, forced);
    utilBufferPrintf(t, "\n");
    utilBufferPrintf(t, "SLS decisions\n");
    utilBufferPrintf(t, "#        Peer      %15s           %10s  %10s %15s %10s %10s\n", "Where", "Mode", "Activity",
                     "State", "STA1->AP", "STA1->STA2");
    utilBufferPrintf(t, "==============================================================================\n");
    // Free slots are printed too, with a zero address and as Inactive, so the row number equals
    // the table index.
    for (ULONG i = 0; i < HQOS_DLS_ENTRIES; ++i) {
        const SLS_LINK& l = links[i];
        const UCHAR* a = l.peer;
        utilBufferPrintf(t, "%u  %02X:%02X:%02X:%02X:%02X:%02X %15s %10s %10s %15s %10u %10u\n", i, a[0], a[1], a[2],
                         a[3], a[4], a[5], l.direct ? "Direct" : "Indirect", l.forced ? "Forced" : "Smart",
                         l.inUse ? "Active" : "Inactive", prvStateName(l.state), l.apPathCost, l.directCost);
    }
}
