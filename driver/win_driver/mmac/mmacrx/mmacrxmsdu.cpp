// MmacRxService: reassembly per station and TID, MSDU construction, the
// indication to the upper MAC and the return of kept MSDUs.
#include <cstring>

#include "common/mib/miblock.h"
#include "common/mib/mibstatbl.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/packetqueue.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacrx/mmacrxmon.h"

namespace {

constexpr ULONG kKeyTypeStation = 0;
constexpr ULONG kKeyTypePan = 1;
constexpr UCHAR kRateCode5_5 = 55;
constexpr UCHAR kRate5_5In500k = 11;
constexpr ULONG kLastChannel24 = 14;

bool prvMoreFragments(const MMAC_RX_MPDU_DESC* m) { return (mrxFc(m->frame) & MRX_FC_MORE_FRAGMENTS) != 0; }

void prvFreeMpduNow(MMAC_RX_CONTEXT* c, MMAC_RX_MPDU_DESC* m) {
    prvmRxFreeMemoryDescriptor(c, &m->memory);
    mrxFreeMpdu(m);
}

// A held MPDU leaves its slot: dropped in the flow, or at once outside one.
void prvDropHeld(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MPDU_DESC* m) {
    if (flow != nullptr) prvmRxDropMpdu(flow, m);
    else prvFreeMpduNow(c, m);
}

MMAC_RX_MSDU* prvAllocMsdu() { return mrxAllocMsdu(); }

}  // namespace

MMAC_RX_MSDU* mrxAllocMsdu() {
    MMAC_RX_MSDU* m = nullptr;
    OS_MEM_ALLOC(&m, sizeof(MMAC_RX_MSDU), 1, MRX_MSDU_TAG);
    if (m != nullptr) std::memset(m, 0, sizeof *m);
    return m;
}

namespace {

void prvPhyFields(MMAC_RX_CONTEXT* c, MMAC_RX_MSDU_DESC* d, const MMAC_RX_MPDU_DESC* first) {
    MMAC_RX_INDICATION& ind = d->indication;
    ind.phyInfo = first->phyInfo;
    const MMAC_RX_PHY_INFO& p = first->phyInfo;
    // Channels 1 to 14 carry the channel's noise average.
    if (p.channel >= 1 && p.channel <= kLastChannel24) ind.phyInfo.noiseAverage = mrxChannelNoiseAverage(c, p);
    ind.mpduCount = d->fragmentCount;
    ind.signal = p.signal;
    ind.centerFrequency = utilChannelToFrequency(p.channel) / 1000;
    if (p.phyFlags & MMAC_RX_PHY_FLAG_24GHZ)
        ind.phyType = (p.phyFlags & MMAC_RX_PHY_FLAG_CCK) ? dot11_phy_type_hrdsss : dot11_phy_type_erp;
    else
        ind.phyType = dot11_phy_type_ofdm;
    ind.dataRate = p.rateCode == kRateCode5_5 ? kRate5_5In500k
                                               : static_cast<UCHAR>(2 * utilUCodeRateToMbps(p.rateCode));
}

// Moves the MAC header over the security header the first MPDU carries.
void prvmRxAdjustMsduHeader(MMAC_RX_MSDU_DESC* d, const MMAC_RX_MPDU_DESC* m) {
    d->securityWord = m->securityWord;
    if (m->frontStrip == 0) return;
    const ULONG h = mrxHeaderLength(mrxFc(d->data));
    std::memmove(d->data + m->frontStrip, d->data, h);
    d->data += m->frontStrip;
    d->length = static_cast<USHORT>(d->length - m->frontStrip - m->tailStrip);
}

// Fragments that would not fit the block fail the MSDU (counted as lost to
// reassembly). A copy goes into the memory the MSDU brings (the static
// copy buffer) and leaves the MPDU to its caller.
NTSTATUS prvmRxConstructMsduFromFragments(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MSDU_DESC* d,
                                          bool immediate, bool copy) {
    const ULONG count = d->fragmentCount;
    MMAC_RX_MPDU_DESC* first = d->mpdu[0];
    const ULONG h = mrxHeaderLength(mrxFc(first->frame));
    // Every later fragment must hold the header and its strips.
    ULONG total = first->frameLength;
    for (ULONG i = 1; i < count; ++i) {
        const MMAC_RX_MPDU_DESC* m = d->mpdu[i];
        const ULONG cut = h + m->frontStrip + m->tailStrip;
        if (m->frameLength < cut) {
            LOG_TRACE();
            mrxCountReceiveError(c);
            return STATUS_UNSUCCESSFUL;
        }
        total += m->frameLength - cut;
    }
    if (first->frameLength < h + first->frontStrip + first->tailStrip) return STATUS_UNSUCCESSFUL;
    const bool block = count > 1 || copy;
    if (block && first->frameLength > MMAC_RX_BLOCK_DATA) return STATUS_UNSUCCESSFUL;
    if (count > 1 && total > MMAC_RX_BLOCK_DATA) {
        LOG_TRACE();
        if (MRX_PHY_COUNTERS* p = mrxPhySlot(c)) ++p->lostToReassembly;
        return STATUS_UNSUCCESSFUL;
    }
    if (copy && (count != 1 || d->memory.buffer == nullptr)) return STATUS_UNSUCCESSFUL;
    if (block && !copy && prvmRxAllocateMemoryDescriptor(&d->memory, 1) != STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    d->mpdu[0] = nullptr;
    if (block) {
        d->data = mrxBlockData(&d->memory);
        std::memcpy(d->data, first->frame, first->frameLength);
    } else {
        d->memory = first->memory;
        first->memory = {};
        d->data = first->frame;
    }
    d->length = first->frameLength;
    prvmRxAdjustMsduHeader(d, first);
    ULONG bytes = first->frameLength;
    MMAC_RX_MPDU_DESC* previous = first;
    for (ULONG i = 1; i < count; ++i) {
        MMAC_RX_MPDU_DESC* m = d->mpdu[i];
        d->mpdu[i] = nullptr;
        prvDropHeld(c, flow, previous);
        const ULONG body = m->frameLength - h - m->frontStrip - m->tailStrip;
        std::memcpy(d->data + d->length, m->frame + h + m->frontStrip, body);
        d->length = static_cast<USHORT>(d->length + body);
        bytes += m->frameLength;
        previous = m;
    }
    if (count > 1) {
        prvDropHeld(c, flow, previous);
    } else if (!copy) {
        // Its buffer now belongs to the MSDU.
        if (cfCreateAndPostEvent(flow, MMAC_EV_FREE_MPDU_DESC, 0, first, sizeof *first) != STATUS_SUCCESS)
            mrxFreeMpdu(first);
    }
    d->fragmentMask = 0;
    if (immediate || copy) return STATUS_SUCCESS;
    mibOrdTblUnlockedIncrement(c->header.ordTbl, MIB_ORD_RX_FRAGMENTED_BYTES, bytes, nullptr);
    if (d->indication.multicastListed) ++c->stats.multicastBuilt;
    else if (!utilIsGroupAddress(d->data + 4)) ++c->stats.unicastBuilt;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS prvmRxConstructMsdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MSDU_DESC* d, bool immediate,
                             bool copy) {
    MMAC_RX_MPDU_DESC* first = d->mpdu[0];
    UTIL_FATAL_CHECK(d->fragmentCount != 0 && first != nullptr, STATUS_UNSUCCESSFUL);
    d->panPort = first->panPort;
    d->multicastRejected = 0;
    MMAC_RX_INDICATION& ind = d->indication;
    if (first->multicastRejected) {
        ind.notForIndication = 0;
        d->multicastRejected = 1;
    } else {
        ind.notForIndication = first->indicate ? 0 : 1;
    }
    ind.panForward = first->panForward;
    ind.status = first->status;
    ind.multicastListed = first->multicastListed;
    ind.panPort = first->panPort;
    prvPhyFields(c, d, first);
    return prvmRxConstructMsduFromFragments(c, flow, d, immediate, copy);
}

// The head the upper MAC sees, then the MSDU events on one payload: 126
// for a reassembled MSDU, 127 when asked, 128 always. All are made before
// any is posted (128 ends the MSDU; 126 decrypts it): without room for them
// the MSDU is freed and STATUS_INSUFFICIENT_RESOURCES returned, for the
// caller to count once it holds no lock.
NTSTATUS mrxPostMsdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MSDU* msdu, bool reassembled, bool ready) {
    MMAC_RX_MSDU_DESC* d = &msdu->desc;
    std::memset(&d->head, 0, sizeof d->head);
    d->head.indication = &d->indication;
    d->head.descriptor = d;
    d->head.receiveContext = &msdu->receiveContext;
    auto* e = static_cast<MMAC_RX_MSDU_EVENT*>(cfAllocate(flow, sizeof(MMAC_RX_MSDU_EVENT)));
    if (e == nullptr) {
        LOG_TRACE();
        logFatalCheckFailed("prvmRxPrepareMsduIndicateEvData", __LINE__);
        if ((d->indication.flags & MMAC_RX_IND_STATIC) == 0) mrxFreeMsdu(c, flow, d);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *e = {d, 0};
    FP_EVENT* built = reassembled ? cfCreateEvent(flow, MMAC_EV_RX_MSDU, 0, e, sizeof *e) : nullptr;
    FP_EVENT* asked = ready ? cfCreateEvent(flow, MMAC_EV_RX_MSDU_READY, 0, e, sizeof *e) : nullptr;
    FP_EVENT* indicate = cfCreateEvent(flow, MMAC_EV_RX_MSDU_INDICATE, 0, e, sizeof *e);
    if ((reassembled && built == nullptr) || (ready && asked == nullptr) || indicate == nullptr) {
        LOG_TRACE();
        if ((d->indication.flags & MMAC_RX_IND_STATIC) == 0) mrxFreeMsdu(c, flow, d);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (built != nullptr) cfPostEvent(flow, built);
    if (asked != nullptr) cfPostEvent(flow, asked);
    cfPostEvent(flow, indicate);
    return STATUS_SUCCESS;
}

namespace {

// A complete context becomes an MSDU of its own.
NTSTATUS prvmRxChkMsduDesc(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MSDU_DESC* ctx) {
    if (ctx->fragmentMask != static_cast<USHORT>((1u << ctx->fragmentCount) - 1)) {
        LOG_TRACE();
        prvmRxClearMsduDesc(c, flow, ctx);
        return STATUS_UNSUCCESSFUL;
    }
    MMAC_RX_MSDU* msdu = prvAllocMsdu();
    if (msdu == nullptr) {
        LOG_TRACE();
        prvmRxClearMsduDesc(c, flow, ctx);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    msdu->desc = *ctx;
    std::memset(ctx, 0, sizeof *ctx);
    const NTSTATUS built = prvmRxConstructMsdu(c, flow, &msdu->desc, false, false);
    if (built != STATUS_SUCCESS) {
        mrxFreeMsdu(c, flow, &msdu->desc);
        return built == STATUS_INSUFFICIENT_RESOURCES ? built : STATUS_UNSUCCESSFUL;
    }
    return mrxPostMsdu(c, flow, msdu, true, true);
}

MMAC_RX_MSDU* prvMsduOf(MMAC_RX_MSDU_DESC* d) { return reinterpret_cast<MMAC_RX_MSDU*>(d); }
static_assert(offsetof(MMAC_RX_MSDU, desc) == 0);

}  // namespace

void mrxDropHeldMpdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MPDU_DESC* m) { prvDropHeld(c, flow, m); }

void prvmRxClearMsduDesc(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MSDU_DESC* d) {
    for (ULONG i = 0; i < MMAC_RX_MAX_FRAGMENTS; ++i) {
        if (d->mpdu[i] != nullptr) prvDropHeld(c, flow, d->mpdu[i]);
    }
    prvmRxFreeMemoryDescriptor(c, &d->memory);
    std::memset(d, 0, sizeof *d);
}

void mrxFreeMsdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MSDU_DESC* d) {
    prvmRxClearMsduDesc(c, flow, d);
    OS_MEM_FREE(prvMsduOf(d), sizeof(MMAC_RX_MSDU), 1);
}

NTSTATUS prvmRxProcessMpduAux(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MPDU_DESC* m, bool msduReady) {
    NdisAcquireSpinLock(&c->lock);
    prvmRxUpdatePhyStatsOnForward(c, m);
    NdisReleaseSpinLock(&c->lock);
    MMAC_RX_MSDU* msdu = prvAllocMsdu();
    if (msdu == nullptr) {
        LOG_TRACE();
        mrxCountResourceDrop(c);
        prvmRxDropMpdu(flow, m);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MMAC_RX_MSDU_DESC* d = &msdu->desc;
    d->mpdu[0] = m;
    d->fragmentMask = 1;
    d->fragmentCount = 1;
    d->copied = m->copied;
    d->panPort = m->panPort;
    NTSTATUS s = prvmRxConstructMsdu(c, flow, d, false, false);
    if (s != STATUS_SUCCESS) {
        mrxFreeMsdu(c, flow, d);
    } else {
        s = mrxPostMsdu(c, flow, msdu, false, msduReady);
    }
    // No lock is held here: a frame given up for want of memory is counted.
    if (s == STATUS_INSUFFICIENT_RESOURCES) mrxCountResourceDrop(c);
    return s;
}

// Under the station-table lock (the reassembly path takes no service lock).
void prvmRxUpdateDot11StatsOnMpduReady(MMAC_RX_CONTEXT* c, PVOID record, bool stale) {
    if (MRX_STA_STATS* st = mrxStationStats(c, record)) ++st->mpduReady;
    ++c->stats.mpduReadyKnown;
    if (stale) {
        if (MRX_PHY_COUNTERS* p = mrxPhySlot(c)) ++p->lostToReassembly;
    }
}

// ---- Reassembly (event 124) -----------------------------------------------------------------
NTSTATUS mrxHandleMpduReady(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MMAC_RX_MPDU_EVENT))
        return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    const auto* e = static_cast<const MMAC_RX_MPDU_EVENT*>(event->payload);
    MMAC_RX_MPDU_DESC* m = e->mpdu;
    if (m == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG oneEach = mrxOrd(c, MIB_ORD_SEC_MODE_1522);
    if (e->drop) {
        prvmRxDropMpdu(flow, m);
        return STATUS_SUCCESS;
    }
    MIB_LOCK_SET set;
    NTSTATUS s = mrxLock(c, &set, TRUE, FALSE);
    if (s != STATUS_SUCCESS) {
        prvmRxDropMpdu(flow, m);
        return s;
    }
    PVOID record = nullptr;
    UCHAR index = 0;
    s = mibStaTblGet(c->header.staTbl, m->frame + 10, m->panPort ? kKeyTypePan : kKeyTypeStation, &record, &index);
    MMAC_STA_RX_FIELD* field = s == STATUS_SUCCESS ? mrxStationField(c, record) : nullptr;
    if (field == nullptr) {
        mrxUnlock(c, &set);
        LOG_TRACE();
        prvmRxDropMpdu(flow, m);
        return s != STATUS_SUCCESS ? s : STATUS_UNSUCCESSFUL;
    }
    MMAC_RX_MSDU_DESC* ctx = &field->reassembly[mrxRecordIndex(m)];
    const bool stale = ctx->inUse && ctx->sequenceNumber != m->sequenceNumber;
    prvmRxUpdateDot11StatsOnMpduReady(c, record, stale);
    if (!ctx->inUse || stale) {
        prvmRxClearMsduDesc(c, flow, ctx);
        ctx->inUse = 1;
        ctx->sequenceNumber = m->sequenceNumber;
        ctx->firstFragmentTime = m->receiveTime;
    }
    ctx->panPort = m->panPort;
    const bool single = oneEach != 0 && !m->panPort;
    if (single) {
        // This MPDU alone: whatever the context held goes.
        for (ULONG i = 0; i < MMAC_RX_MAX_FRAGMENTS; ++i)
            if (ctx->mpdu[i] != nullptr) prvDropHeld(c, flow, ctx->mpdu[i]);
        std::memset(ctx->mpdu, 0, sizeof ctx->mpdu);
        ctx->mpdu[0] = m;
        ctx->fragmentMask = 1;
        ctx->fragmentCount = 1;
    } else {
        const ULONG f = m->fragmentNumber & 0xF;
        // A fragment number already held: the older MPDU is dropped first.
        if (ctx->mpdu[f] != nullptr) {
            prvDropHeld(c, flow, ctx->mpdu[f]);
            --ctx->fragmentCount;
        }
        ctx->mpdu[f] = m;
        ctx->fragmentMask = static_cast<USHORT>(ctx->fragmentMask | 1u << f);
        ++ctx->fragmentCount;
    }
    ctx->copied |= m->copied;
    if (!prvMoreFragments(m) || (oneEach == 1 && !m->panPort)) {
        ctx->receiveStamp[0] = m->receiveStamp[0];
        ctx->receiveStamp[1] = m->receiveStamp[1];
        s = prvmRxChkMsduDesc(c, flow, ctx);
    }
    mrxUnlock(c, &set);
    // Counted outside the station-table lock (the service lock comes first).
    if (s == STATUS_INSUFFICIENT_RESOURCES) mrxCountResourceDrop(c);
    return STATUS_SUCCESS;
}

// ---- Indication and return (events 128, 130) ------------------------------------------------
NTSTATUS mrxHandleMsduIndicate(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    UTIL_FATAL_CHECK(service != nullptr && flow != nullptr && event != nullptr && event->payload != nullptr &&
                         event->length >= sizeof(MMAC_RX_MSDU_EVENT),
                     STATUS_WLAN_BAD_PARAMETER);
    MMAC_RX_CONTEXT* c = mrxContext(service);
    const auto* e = static_cast<const MMAC_RX_MSDU_EVENT*>(event->payload);
    MMAC_RX_MSDU_DESC* d = e->msdu;
    if (d == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_INDICATION& ind = d->indication;
    // The static descriptor and its buffer belong to the service.
    const bool owned = (ind.flags & MMAC_RX_IND_STATIC) == 0;
    if (e->drop) {
        if (owned) mrxFreeMsdu(c, flow, d);
        return STATUS_SUCCESS;
    }
    ind.frame = d->data;
    ind.length = d->length;
    if (d->copied || d->memory.driverOwned) ind.flags |= MMAC_RX_IND_DRIVER_MEMORY;
    auto* queue = static_cast<PACKET_QUEUE*>(cfAllocate(flow, sizeof(PACKET_QUEUE)));
    if (queue == nullptr) {
        logFatalCheckFailed(__func__, __LINE__);
        mrxCountResourceDrop(c);
        if (owned) mrxFreeMsdu(c, flow, d);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    packetQueueInit(queue);
    packetQueueAppend(queue, reinterpret_cast<PACKET_NODE*>(&d->head));
    mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_RX_MSDU_INDICATED_COUNT, 1, nullptr);
    MMAC_RX_RESULT result{0, 0};
    d->head.result = &result;
    const NTSTATUS handed = mmacAlIndicateReceivePacket(service->fp, queue);
    // The pair lives only for this call. A return inside the call (event 130
    // while the pair is set) only answered done: the MSDU is still ours here.
    d->head.result = nullptr;
    // The upper MAC took nothing (its flow did not start), or gave the frame
    // back unseen for want of memory: dropped here, counted.
    if (handed != STATUS_SUCCESS && result.done == 0) result.done = 1;
    const bool dropped = handed != STATUS_SUCCESS || result.status != STATUS_SUCCESS;
    if (dropped) {
        LOG_TRACE();
        mrxCountResourceDrop(c);
    }
    if (result.done == 1 && owned) mrxFreeMsdu(c, flow, d);
    return dropped ? STATUS_SUCCESS : result.status;
}

NTSTATUS mrxHandleReturnPacket(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    UTIL_FATAL_CHECK(service != nullptr && flow != nullptr && event != nullptr && event->payload != nullptr &&
                         event->length >= sizeof(PVOID),
                     STATUS_WLAN_BAD_PARAMETER);
    MMAC_RX_PACKET_HEAD* head = nullptr;
    std::memcpy(&head, event->payload, sizeof head);
    if (head == nullptr || head->descriptor == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_MSDU_DESC* d = head->descriptor;
    if (d->indication.flags & MMAC_RX_IND_STATIC) return STATUS_SUCCESS;
    if (head->result != nullptr) {
        // Returned inside its own indication: the indicate handler frees it
        // when the call ends, after its last use of the descriptor.
        head->result->done = 1;
        return STATUS_SUCCESS;
    }
    mrxFreeMsdu(mrxContext(service), flow, d);
    return STATUS_SUCCESS;
}
