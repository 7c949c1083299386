// MmacRxService: the receive counters and the receive part of the Native
// 802.11 statistics, the association information and OID_GEN_STATISTICS.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/miblock.h"
#include "common/mib/mibstatbl.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilphy.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacibssconnection/micnct.h"
#include "mmac/mmacrx/mmacrx.h"
#include "wvx/ndis_miniport.h"

namespace {

// Keeps the receive counters up to date and turns them into answers for statistics requests. The
// update functions run per frame and raise either the counters of the PHY slot that mrxPhySlot
// picks or the context-wide "seen" counters. The request handlers check the request block and the
// buffer length first, then copy or sum those counters under the context's spin lock. Failure
// figures are not counted directly: they are the difference between frames seen and frames built.
// The reset handler clears the whole set at once, so both sides of each difference start again
// together.
constexpr USHORT kRequestQuery = 1, kRequestQueryStatistics = 4;
constexpr ULONG kGenStatisticsBits = NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_RCV |
                                     NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_RCV |
                                     NDIS_STATISTICS_FLAGS_VALID_BYTES_RCV | NDIS_STATISTICS_FLAGS_VALID_RCV_DISCARDS |
                                     NDIS_STATISTICS_FLAGS_VALID_RCV_ERROR;
// Pins the sum of the five receive flags: 0x01 + 0x02 + 0x08 + 0x10 + 0x20 = 0x3B. Bit 0x04,
// received broadcast frames, is absent because no broadcast count is filled in below.
static_assert(kGenStatisticsBits == 0x3B);

bool prvIsQuery(USHORT t) { return t == kRequestQuery || t == kRequestQueryStatistics; }

// Returns null for a null event as well as for a missing payload, so a caller that tests the
// result first may then read event->id.
OID_REQUEST_BLOCK* prvRequest(FP_EVENT* e) {
    return e != nullptr && e->payload != nullptr ? static_cast<OID_REQUEST_BLOCK*>(e->payload) : nullptr;
}

// A buffer shorter than the answer: the length needed, nothing written.
NTSTATUS prvShort(OID_REQUEST_BLOCK* r, ULONG needed) {
    // Both result pointers are optional and must be tested before each write.
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = needed;
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    return STATUS_WLAN_LENGTH_MISMATCH;
}

// The counters of one PHY type of the attribute list (none above slot 6).
const MRX_PHY_COUNTERS* prvCounters(const MMAC_RX_CONTEXT* c, ULONG phyType) {
    // The result points into the live counters, not at a copy, so the handlers call this and read
    // through it while holding c->lock.
    return phyType < MRX_PHY_SLOTS ? &c->stats.phy[phyType] : nullptr;
}

// The counters are unsigned, so a plain subtraction would wrap to a huge number when built is
// ahead of seen. With seen 10 and built 7 the result is 3; with seen 7 and built 10 it is 0.
ULONGLONG prvFloor(ULONGLONG seen, ULONGLONG built) { return seen > built ? seen - built : 0; }

}  // namespace

// ---- Counting --------------------------------------------------------------------------------
void prvmRxUpdateDot11StatsOnNotifyRcvFrame(MMAC_RX_CONTEXT* c, bool crcFailed, const UCHAR* h, UCHAR listed,
                                            ULONG panPort) {
    // A frame with a bad checksum is not dropped from the counting here: it raises fcsErrors and
    // then goes through the "seen" counts below like the others.
    if (crcFailed) {
        if (MRX_PHY_COUNTERS* p = mrxPhySlot(c)) ++p->fcsErrors;
    }
    MIB_LOCK_SET set;
    // ACK and CTS name no transmitter to look up.
    if (mrxHasAddress2(mrxFc(h)) && mrxLock(c, &set, TRUE, FALSE) == STATUS_SUCCESS) {
        PVOID record = nullptr;
        UCHAR index = 0;
        // Offset 10 of the 802.11 header is address 2, the transmitter. A station missing from the
        // table just leaves seenKnown alone; it is not an error.
        if (mibStaTblGet(c->header.staTbl, h + 10, panPort ? 1 : 0, &record, &index) == STATUS_SUCCESS) {
            ++c->stats.seenKnown;
            if (MRX_STA_STATS* st = mrxStationStats(c, record)) ++st->seen;
        }
        // The unlock sits inside the branch because it must run only when mrxLock succeeded,
        // whether or not the station was found.
        mrxUnlock(c, &set);
    }
    // The low four bits at offset 22 are the fragment number, so only the first fragment counts
    // and a frame sent in three parts is seen once. Control frames must be ruled out first, since
    // they carry no sequence control field there.
    if ((mrxFc(h) & MRX_FC_TYPE) == MRX_FC_TYPE_CTRL || (h[22] & 0x0F) != 0) return;
    // A group frame whose address is not listed raises neither counter, so it cannot appear later
    // as a multicast failure.
    if (listed) ++c->stats.multicastSeen;
    else if (!utilIsGroupAddress(h + 4)) ++c->stats.unicastSeen;
}

void prvmRxUpdatePhyStatsOnForward(MMAC_RX_CONTEXT* c, const MMAC_RX_MPDU_DESC* m) {
    MRX_PHY_COUNTERS* p = mrxPhySlot(c);
    if (p == nullptr) return;
    const USHORT fc = mrxFc(m->frame);
    // A clear More Fragments bit marks the last or only fragment, which makes this the
    // once-per-frame count. A frame in three fragments adds 1 to received and 3 to fragments.
    if ((fc & MRX_FC_MORE_FRAGMENTS) == 0) {
        ++p->received;
        if (utilIsGroupAddress(m->frame + 4)) ++p->multicastReceived;
    }
    if ((fc & MRX_FC_TYPE) != MRX_FC_TYPE_CTRL) ++p->fragments;
}

void prvmRxUpdatePhyStatsOnImmediate(MMAC_RX_CONTEXT* c, const MMAC_RX_MPDU_DESC* m) {
    MRX_PHY_COUNTERS* p = mrxPhySlot(c);
    if (p == nullptr) return;
    // Same split as on the forward path: whole frames are counted at their last fragment, and
    // every fragment is counted below. Control frames are not left out here.
    if ((mrxFc(m->frame) & MRX_FC_MORE_FRAGMENTS) == 0) ++p->promiscuousReceived;
    ++p->promiscuousFragments;
}

void prvmRxUpdateDuplicateOrdinals(MMAC_RX_CONTEXT* c) {
    if (MRX_PHY_COUNTERS* p = mrxPhySlot(c)) ++p->duplicates;
}

// ---- Requests ---------------------------------------------------------------------------------
NTSTATUS mrxHandleDot11Statistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    UTIL_FATAL_CHECK(service != nullptr && flow != nullptr, STATUS_WLAN_BAD_PARAMETER);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (r == nullptr || event->id != MMAC_EV_DOT11_STATISTICS_QUERY || !prvIsQuery(r->requestType))
        return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    MMAC_RX_CONTEXT* c = mrxContext(service);
    // The cap keeps the loop inside the attribute list, and the same value sizes the buffer check
    // and bounds the writes, so the three must stay together.
    const ULONG phys = utilPhyTable.count <= UTIL_MAX_PHYS ? utilPhyTable.count : UTIL_MAX_PHYS;
    // The answer reaches to the last PHY entry: the buffer must hold it.
    const ULONG needed = static_cast<ULONG>(offsetof(DOT11_STATISTICS, PhyCounters) +
                                            phys * sizeof(DOT11_PHY_FRAME_STATISTICS));
    if (r->length < needed) return prvShort(r, needed);
    auto* out = static_cast<DOT11_STATISTICS*>(r->buffer);
    // Held across the whole copy so that a reset cannot clear the counters halfway through an
    // answer.
    NdisAcquireSpinLock(&c->lock);
    for (ULONG i = 0; i < phys; ++i) {
        DOT11_PHY_FRAME_STATISTICS& d = out->PhyCounters[i];
        const MRX_PHY_COUNTERS* p = prvCounters(c, utilPhyTable.attributes[i].PhyType);
        // A PHY type without a counter slot still gets its entry written, as zeros, so the caller
        // does not read old buffer contents there.
        const MRX_PHY_COUNTERS zero{};
        if (p == nullptr) p = &zero;
        d.ullReceivedFrameCount = p->received;
        d.ullMulticastReceivedFrameCount = p->multicastReceived;
        d.ullPromiscuousReceivedFrameCount = p->promiscuousReceived;
        d.ullMaxRXLifetimeExceededCount = p->lostToReassembly;
        d.ullFrameDuplicateCount = p->duplicates;
        d.ullReceivedFragmentCount = p->fragments;
        d.ullPromiscuousReceivedFragmentCount = p->promiscuousFragments;
        d.ullFCSErrorCount = p->fcsErrors;
    }
    out->MacUcastCounters.ullReceivedFrameCount = c->stats.unicastBuilt;
    out->MacMcastCounters.ullReceivedFrameCount = c->stats.multicastBuilt;
    // With 100 unicast frames seen and 96 built, the answer is 4 failures.
    out->MacUcastCounters.ullReceivedFailureFrameCount = prvFloor(c->stats.unicastSeen, c->stats.unicastBuilt);
    out->MacMcastCounters.ullReceivedFailureFrameCount = prvFloor(c->stats.multicastSeen, c->stats.multicastBuilt);
    NdisReleaseSpinLock(&c->lock);
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    if (r->bytesWritten != nullptr) *r->bytesWritten = 0;
    return STATUS_SUCCESS;
}

NTSTATUS mrxHandleDot11StatisticsReset(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    UTIL_FATAL_CHECK(service != nullptr && flow != nullptr, STATUS_WLAN_BAD_PARAMETER);
    MMAC_RX_CONTEXT* c = mrxContext(service);
    NdisAcquireSpinLock(&c->lock);
    std::memset(&c->stats, 0, sizeof c->stats);
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS mrxHandleDot11EnumAssocInfo(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    UTIL_FATAL_CHECK(service != nullptr && flow != nullptr, STATUS_WLAN_BAD_PARAMETER);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (r == nullptr || event->id != MMAC_EV_DOT11_ENUM_ASSOC_INFO || !prvIsQuery(r->requestType))
        return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (r->length < sizeof(ICNCT_ASSOC_INFO)) return prvShort(r, sizeof(ICNCT_ASSOC_INFO));
    MMAC_RX_CONTEXT* c = mrxContext(service);
    auto* out = static_cast<ICNCT_ASSOC_INFO*>(r->buffer);
    NdisAcquireSpinLock(&c->lock);
    // Only the two receive fields are written; the rest of the structure stays as it was in the
    // buffer. With 50 frames seen from known stations and 48 made ready, this gives 48 successes
    // and 2 failures.
    out->rxSuccesses = c->stats.mpduReadyKnown;
    out->rxFailures = prvFloor(c->stats.seenKnown, c->stats.mpduReadyKnown);
    NdisReleaseSpinLock(&c->lock);
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    return STATUS_SUCCESS;
}

NTSTATUS mrxHandleGenStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    UTIL_FATAL_CHECK(service != nullptr && flow != nullptr, STATUS_WLAN_BAD_PARAMETER);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (r == nullptr || r->buffer == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (r->length < sizeof(NDIS_STATISTICS_INFO)) return prvShort(r, sizeof(NDIS_STATISTICS_INFO));
    MMAC_RX_CONTEXT* c = mrxContext(service);
    auto* out = static_cast<NDIS_STATISTICS_INFO*>(r->buffer);
    // The bits are added with OR, so flags already set in the buffer survive.
    out->SupportedStatistics |= kGenStatisticsBits;
    // The loop adds into these fields in place, so they must start from zero whatever the buffer
    // held.
    out->ifInErrors = out->ifInDiscards = out->ifHCInUcastPkts = out->ifHCInMulticastPkts = 0;
    const ULONG phys = utilPhyTable.count <= UTIL_MAX_PHYS ? utilPhyTable.count : UTIL_MAX_PHYS;
    NdisAcquireSpinLock(&c->lock);
    for (ULONG i = 0; i < phys; ++i) {
        const MRX_PHY_COUNTERS* p = prvCounters(c, utilPhyTable.attributes[i].PhyType);
        if (p == nullptr) continue;
        out->ifInErrors += p->fcsErrors + p->duplicates;
        // Checksum errors and duplicates count both as errors and as discards. With 5 checksum
        // errors, 2 duplicates and 1 frame lost to reassembly on one PHY, errors grow by 7 and
        // discards by 8.
        out->ifInDiscards += p->fcsErrors + p->lostToReassembly + p->duplicates;
        out->ifHCInUcastPkts += p->fragments;
        out->ifHCInMulticastPkts += p->multicastReceived;
    }
    // This drop count is kept once for the context, not per PHY, so it is added after the loop;
    // inside, it would be counted once per entry.
    out->ifInDiscards += c->stats.droppedNoResources;
    out->ifHCInOctets = c->stats.dataBytes;
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}
