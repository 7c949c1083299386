// The smart sniffer: its link table (a fixed pool of 32 records in 64 hash
// chains), the clients' start and stop requests, the counting of received
// and transmitted frames, the 200 ms indications and the band/channel OID.
#include "mmac/mmaclinkquality/mmacsniffer.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmaclinkquality/mmactxrxstat.h"

namespace {

constexpr ULONG kMacBytes = 6;
// The type and QoS masks apply to byte 0 of the frame control field, the From DS and retry bits to
// byte 1.
constexpr UCHAR kFcTypeMask = 0x0C, kFcTypeControl = 0x04, kFcTypeData = 0x08, kFcQosSubtype = 0x80;
constexpr UCHAR kFcFromDs = 0x02, kFcRetry = 0x08;
// Offsets into an 802.11 header. A data frame with both DS bits set carries a fourth address after
// the 24 bytes, which moves its QoS control field from offset 24 to 30.
constexpr ULONG kReceiverAt = 4, kTransmitterAt = 10, kSequenceAt = 22, kHeaderBytes = 24, kAddress4Bytes = 6;
constexpr UCHAR kQosAckPolicyMask = 0x60, kQosAckPolicyBlockAck = 0x60, kQosTidMask = 0x0F;
// TIDs run from 0 to 15, so slot 16 keeps the sequence of frames without a TID; lastSeq needs at
// least 17 slots per direction.
constexpr ULONG kSeqNoTid = 16;
constexpr USHORT kSequenceModulo = 4096;
constexpr ULONG kRxonAssociated = 0x20;  // of the filter flags
constexpr ULONG kRxonBand5Set = 0x10;
constexpr ULONG kBand5 = 1;
constexpr ULONG kRequestSetPublic = 5, kRequestSetPrivate = 2;
constexpr NTSTATUS kInvalidOid = static_cast<NTSTATUS>(0xC0010017u);

// Registering and unregistering both walk this list, so an event added here is hooked and released
// together.
constexpr ULONG kRxEvents[] = {MMAC_EV_RX_FRAME_CRC_OK, MMAC_EV_RX_FRAME_MIN_BSS_RSSI, MMAC_EV_RX_FRAME_MPDU_CRC};

// Payload of the filter event, allocated from the flow in prvPostRxFilter; its layout is shared
// with whoever handles that event.
struct MMAC_SNIFFER_RX_FILTER {  // MMAC_EV_SET_RX_FILTER
    ULONG requester;
    ULONG filter;
    UCHAR applyNow;
};

// Null when the manager is absent or has no sniffer; the event handlers test for that before they
// take the lock.
SMART_SNIFFER_CONTEXT* prvSniffer(LQ_MANAGER_CONTEXT* c) { return c != nullptr ? c->smartSniffer : nullptr; }
void prvLock(SMART_SNIFFER_CONTEXT* s, KIRQL* irql) { KeAcquireSpinLock(&s->lock, irql); }
void prvUnlock(SMART_SNIFFER_CONTEXT* s, KIRQL irql) { KeReleaseSpinLock(&s->lock, irql); }

// System time in units of 100 ns, so 200 ms is 2,000,000.
ULONGLONG prvNow() {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// Byte-wise: > 0 when a is the larger.
int snifferCompareAddress(const UCHAR* a, const UCHAR* b) { return std::memcmp(a, b, kMacBytes); }

// The larger address goes first, so A to B and B to A give the same 12-byte key and both
// directions land in one link. The direction is recovered later from report.addressA, not from the
// key.
void prvKey(const UCHAR* a, const UCHAR* b, UCHAR* key) {
    const bool aFirst = snifferCompareAddress(a, b) >= 0;
    std::memcpy(key, aFirst ? a : b, kMacBytes);
    std::memcpy(key + kMacBytes, aFirst ? b : a, kMacBytes);
}

// The final mask works as a modulo only while SNIFFER_BUCKETS is a power of two. The shifts fold
// higher bits of the hash into the few that the mask keeps.
ULONG prvBucket(const UCHAR* key) {
    ULONG h = 0;
    for (ULONG i = 0; i < 2 * kMacBytes; ++i) h = (h * 31) ^ key[i];
    return (h ^ (h >> 6) ^ (h >> 12)) & (SNIFFER_BUCKETS - 1);
}

// ---- Pool and table (callers hold the lock) ----------------------------------------------------------
SNIFFER_LINK* snifferLinkAlloc(SMART_SNIFFER_CONTEXT* s) {
    // freeCount must equal the number of records with inUse clear; it lets a full pool be refused
    // without a scan.
    if (s->freeCount == 0) return nullptr;
    for (SNIFFER_LINK& l : s->pool)
        if (!l.inUse) {
            // A reused record starts from zero, so its owners, counters and histories are empty
            // before the caller fills in the key.
            std::memset(&l, 0, sizeof l);
            l.inUse = 1;
            --s->freeCount;
            return &l;
        }
    return nullptr;
}
// Clearing the record also clears inUse, which is what returns it to the pool. It must already be
// out of its chain, because its next pointer is wiped too.
void snifferLinkFree(SMART_SNIFFER_CONTEXT* s, SNIFFER_LINK* l) {
    std::memset(l, 0, sizeof *l);
    ++s->freeCount;
}
SNIFFER_LINK* snifferLinkFind(SMART_SNIFFER_CONTEXT* s, const UCHAR* key) {
    for (SNIFFER_LINK* l = s->buckets[prvBucket(key)]; l != nullptr; l = l->next)
        if (std::memcmp(l->key, key, sizeof l->key) == 0) return l;
    return nullptr;
}
// The key must be set beforehand, since it selects the chain. Duplicates are not looked for here:
// mSnifferStatsAddPair searches first. The link goes to the tail of its chain.
void snifferLinkInsert(SMART_SNIFFER_CONTEXT* s, SNIFFER_LINK* l) {
    SNIFFER_LINK** at = &s->buckets[prvBucket(l->key)];
    while (*at != nullptr) at = &(*at)->next;
    *at = l;
    l->next = nullptr;
    ++s->linkCount;
}
// Walks pointers to the links rather than the links, so removing the head of a chain needs no
// special case. The record goes back to the pool, so the caller must not touch it afterwards.
void snifferLinkUnlink(SMART_SNIFFER_CONTEXT* s, SNIFFER_LINK* l) {
    for (SNIFFER_LINK** at = &s->buckets[prvBucket(l->key)]; *at != nullptr; at = &(*at)->next)
        if (*at == l) {
            *at = l->next;
            --s->linkCount;
            snifferLinkFree(s, l);
            return;
        }
}

// A link lives as long as at least one client owns it. The call may free the link, and it leaves
// linksPerClient alone, so callers have to adjust that count themselves.
void prvDropOwner(SMART_SNIFFER_CONTEXT* s, SNIFFER_LINK* l, ULONG bit) {
    l->owners &= ~bit;
    if (l->owners == 0) snifferLinkUnlink(s, l);
}

// The oldest link the client bit owns loses that owner; false when it owns none.
bool snifferLinkRemoveEarliestOwned(SMART_SNIFFER_CONTEXT* s, ULONG bit) {
    // linkId is handed out in rising order when a link is created, so the smallest one marks the
    // oldest link, whichever bucket it sits in.
    SNIFFER_LINK* earliest = nullptr;
    for (SNIFFER_LINK* head : s->buckets)
        for (SNIFFER_LINK* l = head; l != nullptr; l = l->next)
            if ((l->owners & bit) && (earliest == nullptr || l->linkId < earliest->linkId)) earliest = l;
    if (earliest == nullptr) return false;
    prvDropOwner(s, earliest, bit);
    return true;
}

// Every link loses the client bit as an owner.
void snifferLinkRemoveOwnerAll(SMART_SNIFFER_CONTEXT* s, ULONG bit) {
    for (SNIFFER_LINK*& head : s->buckets)
        for (SNIFFER_LINK* l = head; l != nullptr;) {
            // The successor is read first because dropping the last owner wipes the link,
            // including its next pointer.
            SNIFFER_LINK* next = l->next;
            if (l->owners & bit) prvDropOwner(s, l, bit);
            l = next;
        }
}

// Every link's report is cleared but for its addresses and QoS kind; its period starts now.
void snifferLinkClearAll(SMART_SNIFFER_CONTEXT* s, ULONGLONG now) {
    for (SNIFFER_LINK* head : s->buckets)
        for (SNIFFER_LINK* l = head; l != nullptr; l = l->next) {
            SNIFFER_LINK_REPORT& r = l->report;
            // These fields describe the link and not the period: prvCount compares addressA to
            // tell the direction, so losing it would turn the counts round. lastSeq lies outside
            // the report and is kept as well, so a gap that spans two periods is still noticed.
            const ULONG qos = r.qos;
            UCHAR a[kMacBytes], b[kMacBytes];
            std::memcpy(a, r.addressA, sizeof a);
            std::memcpy(b, r.addressB, sizeof b);
            std::memset(&r, 0, sizeof r);
            r.qos = qos;
            std::memcpy(r.addressA, a, sizeof a);
            std::memcpy(r.addressB, b, sizeof b);
            // The averages were just zeroed, so the histories must restart with them; otherwise
            // the next sample would be averaged against entries of the old period.
            l->historyCount[0] = l->historyCount[1] = 0;
            l->periodStart = now;
        }
}

// The reports of the links the client bit owns, in bucket order, at most `owned`; their count.
ULONG snifferLinkFillReports(SMART_SNIFFER_CONTEXT* s, ULONG bit, ULONG owned, ULONGLONG now, UCHAR* out) {
    ULONG n = 0;
    // The limit protects the output buffer, which the caller sized from a count read under an
    // earlier hold of the lock. Links added since then are left out.
    for (SNIFFER_LINK* bucket : s->buckets)
        for (SNIFFER_LINK* l = bucket; l != nullptr && n < owned; l = l->next) {
            if ((l->owners & bit) == 0) continue;
            // Stays in 100 ns units and runs from the link's own start, so a link added in the
            // middle of a period reports a shorter time than its neighbours.
            l->report.measurementTime = static_cast<ULONG>(now - l->periodStart);
            std::memcpy(out + n * sizeof(SNIFFER_LINK_REPORT), &l->report, sizeof(SNIFFER_LINK_REPORT));
            ++n;
        }
    return n;
}

// Serves client 0, whose owner bit is 1 (1 shifted by 0), and keeps that client's link count in
// step with the table.
NTSTATUS mSnifferStatsRemoveEarliest(SMART_SNIFFER_CONTEXT* s) {
    if (!snifferLinkRemoveEarliestOwned(s, 1)) return STATUS_UNSUCCESSFUL;
    --s->linksPerClient[0];
    return STATUS_SUCCESS;
}


// The order of the two addresses does not matter, as the key is sorted. A link that exists but
// belongs to the other client counts as not found, and the other client's ownership survives a
// successful removal.
NTSTATUS mSnifferStatsRemovePair(SMART_SNIFFER_CONTEXT* s, ULONG client, const UCHAR* a, const UCHAR* b) {
    const ULONG bit = 1u << client;
    UCHAR key[12];
    prvKey(a, b, key);
    SNIFFER_LINK* l = snifferLinkFind(s, key);
    if (l == nullptr || (l->owners & bit) == 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    prvDropOwner(s, l, bit);
    --s->linksPerClient[client];
    return STATUS_SUCCESS;
}

// Succeeds even when the client owns nothing. Links shared with the other client stay in the
// table.
NTSTATUS mSnifferStatsRemoveAllPairs(SMART_SNIFFER_CONTEXT* s, ULONG client) {
    snifferLinkRemoveOwnerAll(s, 1u << client);
    s->linksPerClient[client] = 0;
    return STATUS_SUCCESS;
}

bool mSnifferStatsIsEmpty(const SMART_SNIFFER_CONTEXT* s) { return s->linkCount == 0; }

// Restarts the sniffer's own period along with those of the links, since idle time is the time
// since periodStart less busyTime and the two must cover the same span.
void mSnifferClearStats(SMART_SNIFFER_CONTEXT* s, ULONGLONG now) {
    snifferLinkClearAll(s, now);
    s->busyTime = 0;
    s->periodStart = now;
}

// ---- Counting ----------------------------------------------------------------------------------------
// The missed frames of a sequence-control value against the slot's last one.
ULONG prvMissed(USHORT last, USHORT control, bool retry) {
    // The first frame of a slot has nothing to be compared with, so it reports no loss.
    if (last == SNIFFER_SEQ_NONE) return 0;
    const ULONG s = control >> 4, f = control & 0xF, s0 = last >> 4, f0 = last & 0xF;
    if (s == s0 && f != f0) return f0 < f ? f - f0 : 0;
    // Adding the modulus before subtracting handles the wrap: from 4095 to 1 gives (1 + 4096 -
    // 4095) % 4096 = 2, so one frame was missed.
    ULONG gap = (s + kSequenceModulo - s0) % kSequenceModulo;
    // A retry means that an earlier transmission of the same frame went out. If that one was
    // heard, the gap is 0, becomes 1 and yields no loss.
    if (retry) ++gap;
    // A step of 1 is the normal successor, hence the subtraction: from 100 to 103 with fragment 0
    // gives 3 - 1 = 2 missed. A fragment number above 0 adds the fragments that should have come
    // before it. The sum is signed because a repeated frame gives -1, which is returned as 0.
    const LONG missed = static_cast<LONG>(gap) - 1 + static_cast<LONG>(f);
    return missed < 0 ? 0 : static_cast<ULONG>(missed);
}

// The running average over the direction's 20-entry history.
ULONG prvAverage(UCHAR* history, UCHAR count, ULONG average, UCHAR sample) {
    const ULONG n = count & ~SNIFFER_HISTORY_FULL;
    // While the history is filling, n is the number of samples so far: an average of 50 over 3
    // samples and a new 54 give (54 + 150) / 4 = 51.
    if ((count & SNIFFER_HISTORY_FULL) == 0) return (sample + average * n) / (n + 1);
    // Once the history is full, n is the position about to be overwritten, which holds the oldest
    // sample. With an average of 50, an oldest of 40 and a new 60, the result is (1000 + 60 - 40)
    // / 20 = 51.
    const ULONG oldest = history[n];
    const ULONGLONG total = static_cast<ULONGLONG>(average) * SNIFFER_HISTORY + sample;
    // The average is rounded down, so the rebuilt total can fall below the oldest sample; the test
    // keeps the unsigned subtraction from wrapping.
    return total >= oldest ? static_cast<ULONG>((total - oldest) / SNIFFER_HISTORY) : 0;
}
// Both averages are taken before the histories are written, because prvAverage still needs the
// oldest entry that this sample replaces. Rate and signal share one count per direction, so they
// must be sampled together.
void prvSample(SNIFFER_LINK* l, ULONG d, ULONG* rateAverage, ULONG* rssiAverage, UCHAR rate, UCHAR rssi) {
    UCHAR& count = l->historyCount[d];
    *rateAverage = prvAverage(l->rateHistory[d], count, *rateAverage, rate);
    *rssiAverage = prvAverage(l->rssiHistory[d], count, *rssiAverage, rssi);
    const ULONG n = count & ~SNIFFER_HISTORY_FULL;
    l->rateHistory[d][n] = rate;
    l->rssiHistory[d][n] = rssi;
    const ULONG next = n + 1;
    // The count byte holds the write position in its low bits and the full flag above them. After
    // the 20th sample the position returns to 0 and the flag stays set until the period is
    // cleared.
    count = next == SNIFFER_HISTORY ? SNIFFER_HISTORY_FULL : static_cast<UCHAR>((count & SNIFFER_HISTORY_FULL) | next);
}

// The address pointers lead into the frame that was parsed, so the facts must not outlive that
// frame's buffer.
struct FrameFacts {
    const UCHAR* receiver;
    const UCHAR* transmitter;
    bool retry, qosData, gapsCounted;
    ULONG tidSlot;
    USHORT sequence;
};

// The header's facts; false for a control frame or one too short to read.
bool prvFacts(const UCHAR* h, ULONG length, FrameFacts* f) {
    if (h == nullptr || length < kHeaderBytes) return false;
    // Control frames are refused because they lack the sequence control field that the gap check
    // reads.
    if ((h[0] & kFcTypeMask) == kFcTypeControl) return false;
    f->receiver = h + kReceiverAt;
    f->transmitter = h + kTransmitterAt;
    f->retry = (h[1] & kFcRetry) != 0;
    f->qosData = (h[0] & kFcTypeMask) == kFcTypeData && (h[0] & kFcQosSubtype) != 0;
    // Copied bytewise because the frame buffer need not be aligned for a 16-bit read.
    std::memcpy(&f->sequence, h + kSequenceAt, sizeof f->sequence);
    f->tidSlot = kSeqNoTid;
    // This default holds for frames without QoS; for a QoS data frame it is replaced below by the
    // test of the ACK policy.
    f->gapsCounted = (h[1] & kFcFromDs) == 0;
    if (f->qosData) {
        const ULONG at = kHeaderBytes + ((h[1] & 0x03) == 0x03 ? kAddress4Bytes : 0);
        // The QoS control field takes 2 bytes, so such a frame needs at least 26 bytes, or 32 with
        // the fourth address.
        if (length < at + 2) return false;
        f->tidSlot = h[at] & kQosTidMask;
        // Frames under the block ACK policy do not add to the missed count, though prvCount still
        // records their sequence.
        f->gapsCounted = (h[at] & kQosAckPolicyMask) != kQosAckPolicyBlockAck;
    }
    return true;
}

// The link of the frame and its direction (0: A->B), with the sequence
// check done (callers hold the lock).
SNIFFER_LINK* prvCount(SMART_SNIFFER_CONTEXT* s, const FrameFacts& f, ULONG* direction) {
    UCHAR key[12];
    prvKey(f.receiver, f.transmitter, key);
    SNIFFER_LINK* l = snifferLinkFind(s, key);
    if (l == nullptr) return nullptr;
    // If the receiver is not addressA, then A sent the frame, and the direction is 0.
    const ULONG d = std::memcmp(f.receiver, l->report.addressA, kMacBytes) != 0 ? 0 : 1;
    USHORT& slot = l->lastSeq[d][f.tidSlot];
    const ULONG missed = prvMissed(slot, f.sequence, f.retry);
    // Stored even when the gap is not counted, so the next counted frame is compared with the
    // latest one and not with an old value.
    slot = f.sequence;
    if (f.gapsCounted) (d == 0 ? l->report.missedAB : l->report.missedBA) += missed;
    if (f.qosData) l->report.qos = 1;
    *direction = d;
    return l;
}

// A heard frame's air time: its fragment duration (and the ACK of a unicast
// one) plus the inter-frame overhead of its modulation.
ULONG prvmSnifferStatsCalcChannelTime(LQ_MANAGER_CONTEXT* c, ULONG length, ULONG rate, bool unicast, bool cck) {
    ULONG data = 0, protection = 0, response = 0;
    // A length this short, like a failed calculation below, yields no air time; the caller still
    // counts the frame itself.
    if (length <= 4) return 0;
    if (mTxUtilCalcFragDuration(length, rate, rate, rate, unicast ? TX_FLAG_ACK : 0, 0, &data, &protection,
                                &response) != STATUS_SUCCESS)
        return 0;
    // Multicast and broadcast frames are not acknowledged, so their response time is left out. The
    // protection time is fetched but is not part of the sum.
    return data + (unicast ? response : 0) + c->trafficCounters[cck ? LQ_TRAFFIC_CCK_OVERHEAD : LQ_TRAFFIC_OFDM_OVERHEAD];
}

// The filter value is 1 to switch reception on and 0 to switch it off.
NTSTATUS prvPostRxFilter(CURRENT_FLOW* flow, ULONG filter) {
    auto* q = static_cast<MMAC_SNIFFER_RX_FILTER*>(cfAllocate(flow, sizeof(MMAC_SNIFFER_RX_FILTER)));
    if (q == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *q = MMAC_SNIFFER_RX_FILTER{SNIFFER_RX_FILTER_REQUESTER, filter, 1};
    return cfCreateAndPostEvent(flow, MMAC_EV_SET_RX_FILTER, 0, q, sizeof *q);
}

// The received frames counted, the periodic indication and the receive filter on.
NTSTATUS prvmSmartSnifferRegisterSSniffer(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    // The handlers are in place before the filter is opened, so the frames it lets through find a
    // receiver.
    for (ULONG e : kRxEvents) fpRegisterEvent(c->header.fp, e, c->header.serviceIndex, mLinkQualEvUpdateSnifferStats);
    NTSTATUS p = cfCreateAndPostDelayedEvent(flow, MMAC_EV_SNIFFER_INDICATE, 0, nullptr, 0, SNIFFER_INDICATE_MS, 1);
    if (p == STATUS_SUCCESS) p = prvPostRxFilter(flow, 1);
    return p;
}

// Undoes the registration in the opposite order of importance: the timer is stopped and the filter
// closed before the frame handlers go. The status returned is that of the filter event.
NTSTATUS prvmSmartSnifferUnRegisterSSniffer(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    cfCancelDelayedEvent(flow, MMAC_EV_SNIFFER_INDICATE);
    const NTSTATUS p = prvPostRxFilter(flow, 0);
    for (ULONG e : kRxEvents) fpUnregisterEvent(c->header.fp, e, c->header.serviceIndex);
    return p;
}

// Collection on with the first link, off after the last.
NTSTATUS prvmSmartSnifferUpdateCollection(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, NTSTATUS result) {
    SMART_SNIFFER_CONTEXT* s = prvSniffer(c);
    KIRQL irql;
    prvLock(s, &irql);
    const bool running = (s->flags & SNIFFER_FLAG_RUNNING) != 0, links = !mSnifferStatsIsEmpty(s);
    if (!running && links) {
        // The first period starts with the collection, not at construction.
        s->flags |= SNIFFER_FLAG_RUNNING;
        // Air time and start time are reset together, or the first report would count the span
        // since snifferInit as idle.
        s->busyTime = 0;
        s->periodStart = prvNow();
    }
    if (running && !links) s->flags &= ~SNIFFER_FLAG_RUNNING;
    prvUnlock(s, irql);
    if (!running && links) return prvmSmartSnifferRegisterSSniffer(c, flow);
    if (running && !links) return prvmSmartSnifferUnRegisterSSniffer(c, flow);
    return result;
}

// Returns the request block, or null with the reason in *s. It checks the pointers to the two byte
// counts but not the data buffer or its length, which the callers check against their own layout.
OID_REQUEST_BLOCK* prvSetRequest(FP_EVENT* e, NTSTATUS* s) {
    auto* r = e != nullptr && e->payload != nullptr && e->length >= sizeof(OID_REQUEST_BLOCK)
                  ? static_cast<OID_REQUEST_BLOCK*>(e->payload)
                  : nullptr;
    if (r == nullptr || r->bytesDone == nullptr || r->bytesNeeded == nullptr) {
        LOG_TRACE();
        *s = STATUS_WLAN_BAD_PARAMETER;
        return nullptr;
    }
    if (r->requestType != kRequestSetPublic && r->requestType != kRequestSetPrivate) {
        *s = kInvalidOid;
        return nullptr;
    }
    return r;
}

}  // namespace

// Callers hold the context lock.
NTSTATUS mSnifferStatsAddPair(SMART_SNIFFER_CONTEXT* s, ULONG client, const UCHAR* a, const UCHAR* b) {
    const ULONG bit = 1u << client;
    UCHAR key[12];
    prvKey(a, b, key);
    SNIFFER_LINK* l = snifferLinkFind(s, key);
    if (l != nullptr) {
        if (l->owners & bit) return STATUS_WLAN_NOT_HANDLED;
        // A shared link keeps the address order of the client that created it, so A to B means the
        // same direction in both clients' reports.
        l->owners |= bit;
    } else {
        l = snifferLinkAlloc(s);
        if (l == nullptr) return STATUS_UNSUCCESSFUL;
        l->owners = bit;
        std::memcpy(l->key, key, sizeof l->key);
        std::memcpy(l->report.addressA, a, kMacBytes);
        std::memcpy(l->report.addressB, b, kMacBytes);
        l->periodStart = prvNow();
        l->linkId = s->nextLinkId++;
        // Zero is a valid sequence value, so the cleared record needs an explicit marker; without
        // it the first frame would be compared with sequence 0 and could report a large loss.
        for (auto& direction : l->lastSeq)
            for (USHORT& slot : direction) slot = SNIFFER_SEQ_NONE;
        snifferLinkInsert(s, l);
    }
    ++s->linksPerClient[client];
    // Client 0 is not refused at its limit: the new link is counted first, then its oldest link
    // gives way. Other clients have no such cap here.
    if (client == 0 && s->linksPerClient[0] > SNIFFER_CLIENT0_MAX_LINKS) mSnifferStatsRemoveEarliest(s);
    return STATUS_SUCCESS;
}

// Leaves an empty table with collection stopped. The lock is initialised after the memset, which
// would otherwise wipe it.
void snifferInit(SMART_SNIFFER_CONTEXT* s) {
    std::memset(s, 0, sizeof *s);
    s->freeCount = SNIFFER_POOL_LINKS;
    KeInitializeSpinLock(&s->lock);
    s->periodStart = prvNow();
}

// Adds a pair, removes a pair or removes all of a client's pairs, depending on the event id, then
// starts or stops collection to match the table.
NTSTATUS mSmartSnifferEvOidSSnifferManageLinks(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* event) {
    SMART_SNIFFER_CONTEXT* s = prvSniffer(c);
    NTSTATUS status = STATUS_SUCCESS;
    OID_REQUEST_BLOCK* r = s != nullptr ? prvSetRequest(event, &status) : nullptr;
    // Tested before r, because without a sniffer r is null while status still reads success.
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r == nullptr) return status;
    if (r->length < sizeof(SNIFFER_LINK_REQUEST)) {
        *r->bytesDone = 0;
        *r->bytesNeeded = sizeof(SNIFFER_LINK_REQUEST);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The request is copied out before the spin lock is taken, so the caller's buffer is not read
    // while it is held.
    SNIFFER_LINK_REQUEST q;
    std::memcpy(&q, r->buffer, sizeof q);
    *r->bytesDone = *r->bytesNeeded = sizeof q;
    // The client number becomes a shift count and an index into linksPerClient, so it must be in
    // range before the table is touched.
    if (q.client >= SNIFFER_CLIENTS) return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    prvLock(s, &irql);
    switch (event->id) {
    case MMAC_EV_OID_SNIFFER_MANAGE_LINKS: status = mSnifferStatsAddPair(s, q.client, q.addressA, q.addressB); break;
    case MMAC_EV_OID_SNIFFER_MANAGE_LINKS_2: status = mSnifferStatsRemovePair(s, q.client, q.addressA, q.addressB); break;
    case MMAC_EV_OID_SNIFFER_MANAGE_LINKS_3: status = mSnifferStatsRemoveAllPairs(s, q.client); break;
    default: LOG_TRACE(); break;
    }
    prvUnlock(s, irql);
    // Must follow the release: the function takes the same spin lock, which cannot be acquired
    // twice by its holder.
    return prvmSmartSnifferUpdateCollection(c, flow, status);
}

// Writes the band and channel into the pending RXON record and announces the change with an event.
// It is refused while the RXON last sent has the associated bit set, so a live connection is not
// moved to another channel.
NTSTATUS mSmartSnifferEvOidSSnifferBandChannel(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* event) {
    SMART_SNIFFER_CONTEXT* s = prvSniffer(c);
    NTSTATUS status = STATUS_SUCCESS;
    OID_REQUEST_BLOCK* r = s != nullptr ? prvSetRequest(event, &status) : nullptr;
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r == nullptr) return status;
    // Both the band word and the channel byte must be there.
    if (r->length > SNIFFER_BAND_CHANNEL_MAX || r->length < SNIFFER_BAND_CHANNEL_BYTES) {
        *r->bytesDone = 0;
        *r->bytesNeeded = SNIFFER_BAND_CHANNEL_BYTES;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG band = 0;
    std::memcpy(&band, r->buffer, sizeof band);
    // The channel byte follows the 4-byte band: the bytes 01 00 00 00 24 mean band 1 and channel
    // 36.
    const UCHAR channel = static_cast<const UCHAR*>(r->buffer)[sizeof band];
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = mib->ordVarLenTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID sent = nullptr, next = nullptr;
    // From here on failures are kept in result instead of returned, so every path reaches the
    // release of the table lock.
    NTSTATUS result = STATUS_SUCCESS;
    if (mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_RXON_SENT, &sent) == STATUS_SUCCESS && sent != nullptr &&
        mibRecordGetLength(sent) >= sizeof(RXON_CMD) &&
        (static_cast<const RXON_CMD*>(sent)->filterFlags & kRxonAssociated) != 0) {
        result = STATUS_INVALID_DEVICE_STATE;
    } else if (mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_RXON, &next) != STATUS_SUCCESS || next == nullptr ||
               mibRecordGetLength(next) < sizeof(RXON_CMD)) {
        result = STATUS_UNSUCCESSFUL;
    } else {
        auto* rxon = static_cast<RXON_CMD*>(next);
        if (band == kBand5)
            rxon->flags = (rxon->flags & ~(RXON_FLG_BAND_24G | RXON_FLG_CCK_ONLY)) | kRxonBand5Set;
        else
            rxon->flags |= RXON_FLG_BAND_24G;
        rxon->channel = channel;
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    if (result != STATUS_SUCCESS) return result;
    *r->bytesDone = *r->bytesNeeded = r->length;
    result = cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0);
    if (result == STATUS_SUCCESS) {
        KIRQL irql;
        prvLock(s, &irql);
        // The flags change once the update event has been posted; a failed post leaves them as
        // they were.
        s->flags = (s->flags | SNIFFER_FLAG_BAND_SET) & ~SNIFFER_FLAG_BAND_CLEARED;
        prvUnlock(s, irql);
    }
    return result;
}

// Counts one heard frame. A malformed event is an error, but a frame that cannot be parsed is
// skipped with success.
NTSTATUS mSmartSnifferEvUpdateSnifferStats(LQ_MANAGER_CONTEXT* c, FP_EVENT* event) {
    SMART_SNIFFER_CONTEXT* s = prvSniffer(c);
    if (s == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(MMAC_RX_FRAME_INFO))
        return STATUS_WLAN_BAD_PARAMETER;
    const auto* info = static_cast<const MMAC_RX_FRAME_INFO*>(event->payload);
    const MMAC_RX_MPDU_DESC* m = info->mpdu;
    if (m == nullptr || m->frame == nullptr) return STATUS_SUCCESS;
    FrameFacts f{};
    if (!prvFacts(m->frame, m->frameLength, &f)) return STATUS_SUCCESS;
    const ULONG rate = m->phyInfo.rateCode;
    const bool cck = (m->phyInfo.phyFlags & MMAC_RX_PHY_FLAG_CCK) != 0;
    // Worked out before the lock is taken to keep the hold short. The lowest bit of the first
    // address byte marks a group address, which gets no ACK.
    const ULONG air = prvmSnifferStatsCalcChannelTime(c, m->frameLength, rate, (f.receiver[0] & 1) == 0, cck);
    const UCHAR mbps = static_cast<UCHAR>(utilUCodeRateToMbps(rate));
    KIRQL irql;
    prvLock(s, &irql);
    // Added before the link lookup: frames of unwatched stations occupy the channel too and must
    // lower the idle time.
    s->busyTime += air;
    ULONG d = 0;
    if (SNIFFER_LINK* l = prvCount(s, f, &d)) {
        SNIFFER_LINK_REPORT& r = l->report;
        prvSample(l, d, d == 0 ? &r.rateAB : &r.rateBA, d == 0 ? &r.rssiAB : &r.rssiBA, mbps, m->phyInfo.signal);
        // A retry raises the retry count but not the frame and byte counts, so a repeated frame is
        // not counted as new data. Its air time and its samples are included either way.
        if (!f.retry) {
            ++(d == 0 ? r.framesAB : r.framesBA);
            (d == 0 ? r.bytesAB : r.bytesBA) += m->frameLength;
        } else {
            ++(d == 0 ? r.retriesAB : r.retriesBA);
        }
        (d == 0 ? r.airTimeAB : r.airTimeBA) += air;
    }
    prvUnlock(s, irql);
    return STATUS_SUCCESS;
}

// The transmit side of the counting: our own frames are taken from the descriptor and the outcome
// from the device's response.
void mSmartSnifferUpdate(LQ_MANAGER_CONTEXT* c, const MMAC_FRAG_DESC* descriptor, const TX_RESPONSE* response,
                         ULONG mediumTime) {
    SMART_SNIFFER_CONTEXT* s = prvSniffer(c);
    if (s == nullptr || descriptor == nullptr || response == nullptr) return;
    const UCHAR* header = descriptor->inlineBuffer + descriptor->hcTxLength;
    FrameFacts f{};
    // The first test also keeps the subtraction in the second from wrapping. The header follows
    // the command in the inline buffer, so what remains of that buffer is the length that can be
    // read.
    if (descriptor->hcTxLength + kHeaderBytes > MTX_INLINE_BYTES || !prvFacts(header, MTX_INLINE_BYTES - descriptor->hcTxLength, &f))
        return;
    const UCHAR mbps = static_cast<UCHAR>(utilUCodeRateToMbps(descriptor->txRecord.rate));
    // Bits 8 to 15 hold the retry count: a word4 of 0x0300 means 3 retries.
    const ULONG retries = (response->word4 >> 8) & 0xFF;
    const bool success = (response->status & 0xFF) == 1;
    KIRQL irql;
    prvLock(s, &irql);
    // With no links there is no collection, so transmitted air time is not gathered either.
    if (s->linkCount == 0) {
        prvUnlock(s, irql);
        return;
    }
    s->busyTime += mediumTime;
    ULONG d = 0;
    if (SNIFFER_LINK* l = prvCount(s, f, &d)) {
        SNIFFER_LINK_REPORT& r = l->report;
        ULONG* rssi = d == 0 ? &r.rssiAB : &r.rssiBA;
        // A frame we sent has no received signal. The 0 keeps the shared history position moving,
        // and the average is then forced to 0.
        prvSample(l, d, d == 0 ? &r.rateAB : &r.rateBA, rssi, mbps, 0);
        *rssi = 0;
        (d == 0 ? r.retriesAB : r.retriesBA) += retries;
        // A failed transmission still adds its retries and air time, as it used the channel, but
        // no frame or bytes.
        if (success) {
            ++(d == 0 ? r.framesAB : r.framesBA);
            (d == 0 ? r.bytesAB : r.bytesBA) += descriptor->txRecord.length;
        }
        (d == 0 ? r.airTimeAB : r.airTimeBA) += mediumTime;
    }
    prvUnlock(s, irql);
}

// The client's reports after the head, the head's count and idle time, then the head in front.
void mSnifferFillIndicationBuffer(SMART_SNIFFER_CONTEXT* s, ULONG client, ULONG owned, SNIFFER_INDICATION_HEAD* head,
                                  UCHAR* buffer) {
    const ULONGLONG now = prvNow();
    KIRQL irql;
    prvLock(s, &irql);
    const ULONG n = snifferLinkFillReports(s, 1u << client, owned, now, buffer + sizeof *head);
    head->count = static_cast<UCHAR>(n);
    // Both in microseconds: the elapsed system time is in 100 ns.
    const ULONGLONG elapsedUs = (now - s->periodStart) / 10;
    // For example, 2,000,000 units elapsed are 200,000 us; with 150,000 us busy, 50,000 us were
    // idle. Summed air time can exceed the elapsed time, in which case the result is 0 instead of
    // a wrapped value.
    head->idleTime = elapsedUs > s->busyTime ? static_cast<ULONG>(elapsedUs - s->busyTime) : 0;
    prvUnlock(s, irql);
    std::memcpy(buffer, head, sizeof *head);
}

// Sends one indication to each client that owns links, then starts a new period.
NTSTATUS mSmartSnifferEvSSnifferIndicate(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW*) {
    SMART_SNIFFER_CONTEXT* s = prvSniffer(c);
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS result = STATUS_SUCCESS;
    bool indicated = false;
    for (ULONG client = 0; client < SNIFFER_CLIENTS; ++client) {
        KIRQL irql;
        prvLock(s, &irql);
        // Read under the lock, which is released again so that the allocation and the table lock
        // below are not taken inside a spin lock.
        const ULONG owned = s->linksPerClient[client];
        prvUnlock(s, irql);
        if (owned == 0) continue;
        const ULONG length = owned * sizeof(SNIFFER_LINK_REPORT) + sizeof(SNIFFER_INDICATION_HEAD);
        UCHAR* buffer = nullptr;
        OS_MEM_ALLOC(&buffer, length, 0, SNIFFER_BUFFER_TAG);
        if (buffer == nullptr) return STATUS_UNSUCCESSFUL;  // the statistics keep accumulating
        // If fewer than `owned` reports are written, the rest of the indicated length reads as
        // zeros.
        std::memset(buffer, 0, length);
        SNIFFER_INDICATION_HEAD head{};
        head.client = client;
        MIB_LOCK_SET set{};
        set.ordVarLenTbl = mib->ordVarLenTbl;
        PVOID sent = nullptr;
        // Band and channel come from the RXON last sent, not from the pending one. If the lock or
        // the record is unavailable they stay 0, and the statistics are still indicated.
        if (imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__) == STATUS_SUCCESS) {
            if (mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_RXON_SENT, &sent) == STATUS_SUCCESS && sent != nullptr &&
                mibRecordGetLength(sent) >= sizeof(RXON_CMD)) {
                const auto* rxon = static_cast<const RXON_CMD*>(sent);
                head.band = (rxon->flags & RXON_FLG_BAND_24G) == 0 ? 1 : 0;
                head.channel = static_cast<UCHAR>(rxon->channel);
            } else {
                LOG_TRACE();
                result = STATUS_UNSUCCESSFUL;
            }
            imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
        }
        mSnifferFillIndicationBuffer(s, client, owned, &head, buffer);
        mmacAlIndicateStatus(c->header.fp, SNIFFER_STATUS_STATISTICS, buffer, length);
        // Freed right after the indication, so the data is valid for the length of that call.
        OS_MEM_FREE(buffer, length, 0);
        indicated = true;
    }
    // Once after both clients: each report covers the whole period.
    if (indicated) {
        KIRQL irql;
        prvLock(s, &irql);
        mSnifferClearStats(s, prvNow());
        prvUnlock(s, irql);
    }
    return result;
}

// ---- The link-quality service's handlers ----------------------------------------------------------
NTSTATUS mLinkQualEvOidSSnifferManageLinks(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    // These handlers unwrap the service header and forward. The cast relies on the header being
    // the first member of LQ_MANAGER_CONTEXT.
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mSmartSnifferEvOidSSnifferManageLinks(reinterpret_cast<LQ_MANAGER_CONTEXT*>(service), flow, event);
}
NTSTATUS mLinkQualEvOidSSnifferBandChannel(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mSmartSnifferEvOidSSnifferBandChannel(reinterpret_cast<LQ_MANAGER_CONTEXT*>(service), flow, event);
}
NTSTATUS mLinkQualEvUpdateSnifferStats(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    // The event is not tested here because the function called checks it together with its payload
    // and length.
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mSmartSnifferEvUpdateSnifferStats(reinterpret_cast<LQ_MANAGER_CONTEXT*>(service), event);
}
NTSTATUS mLinkQualEvSSnifferIndicate(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mSmartSnifferEvSSnifferIndicate(reinterpret_cast<LQ_MANAGER_CONTEXT*>(service), flow);
}
