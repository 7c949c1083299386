// MmacTxService, the back half: fragment completions with their statistics,
// drops of packets that never reach the adapter, the hand-back of each packet
// exactly once after its last fragment, and the release of descriptors.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/utilphy.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmactx/mmactx.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "wvx/dot11.h"
#include "wvx/ndis_miniport.h"

namespace {

constexpr ULONG kPhyBlocks = 7;
constexpr UCHAR kStatusFailedA = 0x82, kStatusFailedB = 0x83, kStatusFailedC = 0x87;
constexpr ULONG kFailureResponse = 1, kFailureAny = 2;
constexpr ULONG kMaxRetries = 254;
// Data subtypes with this bit (4-7, 12-15) carry no body.
constexpr UCHAR kSubtypeNoBody = 0x40;
// Link-test frames carry both packet flags.
constexpr ULONG kLinkTestFlags = 0x4 | 0x40;

// The translated response's word at 4: the RTS failures (byte 4), then the
// data retries (byte 5).
ULONG prvRtsFailures(const TX_RESPONSE* r) { return r->word4 & 0xFF; }
ULONG prvRetries(const TX_RESPONSE* r) { return r->word4 >> 8; }

enum : ULONG {
    PHY_TRANSMITTED,
    PHY_GROUP_TRANSMITTED,
    PHY_FAILED,
    PHY_RETRIED,
    PHY_MULTIPLE_RETRIED,
    PHY_LIFETIME_EXCEEDED,
    PHY_FRAGMENTS,
    PHY_RTS_SUCCESS,
    PHY_RTS_FAILURE,
    PHY_ACK_FAILURE,
};

MMAC_TX_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<MMAC_TX_CONTEXT*>(s); }

// An event made in the flow's memory, posted later; none when that memory is gone.
FP_EVENT* prvMakeEvent(CURRENT_FLOW* flow, ULONG id, const void* payload, ULONG length) {
    PVOID copy = flow != nullptr ? cfAllocate(flow, length) : nullptr;
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, payload, length);
    return cfCreateEvent(flow, id, 0, copy, length);
}

// The completion of a packet, run at once.
void prvCompleteNow(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, ULONG id, MTX_COMPLETE* done) {
    FP_EVENT e{id, 0, done, sizeof *done, nullptr};
    if (id == MMAC_EV_INDICATE_SEND_COMPLETE) {
        if (mmacAlIndicateSendComplete(fp, done->node, done->status) != STATUS_SUCCESS) LOG_TRACE();
    } else if (mmacSchedRunTxHandler(fp, flow, &e) != STATUS_SUCCESS) {
        LOG_TRACE();
    }
}

// The packet leaves: its release to the scheduler, the IBSS bookkeeping of
// a completed one, then its completion. The release must run before the
// completion hands the packet back, so both events are made before either is
// posted; without flow memory for them both run at once, in that order.
void prvHandBack(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, HTX_NODE* node, ULONG status, MMAC_TX_CONTEXT* c = nullptr,
                 const MSCD_TX_COMPLETE* completed = nullptr) {
    HTX_TX_RECORD* r = node->record;
    const bool release = r->releaseToScheduler == 1;
    const ULONG id = (r->flags & HTX_FLAG_DROP_LIST) ? MMAC_EV_DROP_PACKET_LIST : MMAC_EV_INDICATE_SEND_COMPLETE;
    MTX_COMPLETE done{node, status};
    FP_EVENT* releaseEvent = release ? prvMakeEvent(flow, MMAC_EV_PACKET_RELEASE, &node, sizeof node) : nullptr;
    FP_EVENT* doneEvent = prvMakeEvent(flow, id, &done, sizeof done);
    if (doneEvent != nullptr && (!release || releaseEvent != nullptr)) {
        if (releaseEvent != nullptr) cfPostEvent(flow, releaseEvent);
        if (completed != nullptr) mtxPostAtimTxComplete(c, flow, completed);
        cfPostEvent(flow, doneEvent);
        return;
    }
    LOG_TRACE();
    if (release) {
        FP_EVENT e{MMAC_EV_PACKET_RELEASE, 0, &node, sizeof node, nullptr};
        if (mmacSchedRunTxHandler(fp, flow, &e) != STATUS_SUCCESS) LOG_TRACE();
    }
    if (completed != nullptr) mtxPostAtimTxComplete(c, flow, completed);
    prvCompleteNow(fp, flow, id, &done);
}

// A descriptor allocated with its frame goes with the whole block.
void prvFreeDescriptor(MMAC_FRAG_DESC* d) {
    if (d->withFrame)
        OS_MEM_FREE(d, static_cast<USHORT>(d->payloadLength) + sizeof(MTX_FRAME_BLOCK), 0);
    else
        OS_MEM_FREE(d, sizeof(MMAC_FRAG_DESC), d->fromLookaside);
}

// The descriptor's free is posted behind the event's later handlers: the
// scheduler's handler of a drop or a completion still reads it. Without flow
// memory that handler runs now, the event stops carrying the descriptor (so
// it is not counted twice) and the descriptor goes at once.
NTSTATUS prvPostFree(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, FP_EVENT* event = nullptr,
                     MMAC_FRAG_DESC** carried = nullptr) {
    if (FP_EVENT* e = prvMakeEvent(flow, MMAC_EV_FREE_MMAC_FRAG_DESC, &d, sizeof d)) {
        cfPostEvent(flow, e);
        return STATUS_SUCCESS;
    }
    LOG_TRACE();
    if (event != nullptr && carried != nullptr && *carried == d) {
        if (mmacSchedRunTxHandler(fp, flow, event) != STATUS_SUCCESS) LOG_TRACE();
        *carried = nullptr;
    }
    prvFreeDescriptor(d);
    return STATUS_SUCCESS;
}

// The PHY block of the association; an id beyond the seven blocks counts in none.
// (Of what prvmTxGetPhyParams reads, a fragment's statistics use the PHY id
// alone: read here without the MIB lock the sent RXON would cost.)
MTX_PHY_STATS* prvPhy(MMAC_TX_CONTEXT* c) {
    ULONG id = 0;
    mibOrdTblGet(c->header.ordTbl, MIB_ORD_ASSOC_PHY_ID, &id);
    return id < kPhyBlocks ? &c->statistics.phy[id] : nullptr;
}

void prvCount(MMAC_TX_CONTEXT* c, ULONG ordinal, ULONG by = 1) {
    mibOrdTblInterlockedIncrement(c->header.ordTbl, ordinal, by, nullptr);
}

}  // namespace

// Without a flow (run at once) every later step runs at once too.
NTSTATUS mtxHandleDropPacket(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    auto* p = static_cast<MTX_DROP_PACKET*>(event->payload);
    if (p == nullptr || event->length < sizeof *p) return STATUS_WLAN_BAD_PARAMETER;
    HTX_NODE* node = p->node;
    // A frame built here has no packet to complete: only its block goes.
    FLOW_PROCESSOR* fp = c->header.fp;
    if (mTxIsInternalFrame(node))
        return p->descriptor != nullptr ? prvPostFree(fp, flow, p->descriptor, event, &p->descriptor) : STATUS_SUCCESS;
    HTX_TX_RECORD* r = node != nullptr ? node->record : nullptr;
    if (r == nullptr || node->packet == nullptr) {
        UTIL_ASSERT(false);
        if (p->descriptor != nullptr) prvPostFree(fp, flow, p->descriptor, event, &p->descriptor);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    NdisAcquireSpinLock(&c->lock);
    bool last = false;
    if (r->fragmentCount == 0) {
        UTIL_ASSERT(false);
    } else {
        last = --r->fragmentCount == 0;
    }
    r->completed = 1;
    if (r->packetStatus == 0) r->packetStatus = p->status;
    const ULONG status = r->packetStatus;
    NdisReleaseSpinLock(&c->lock);
    if (last) {
        prvCount(c, MIB_ORD_TX_ABORTED_COUNT);
        prvHandBack(fp, flow, node, status);
    }
    if (p->descriptor != nullptr) prvPostFree(fp, flow, p->descriptor, event, &p->descriptor);
    return STATUS_SUCCESS;
}

namespace {

bool prvFailedStatus(UCHAR b) { return b == kStatusFailedA || b == kStatusFailedB || b == kStatusFailedC; }

// The TID-context index of a descriptor as the per-TID ordinals count it.
ULONG prvTidOrdinal(ULONG base, const MMAC_FRAG_DESC* d) {
    return base + (d->tidIndex < MIB_ORD_TID_BLOCK_LENGTH ? d->tidIndex : TID_CONTEXT_MGMT);
}

// The medium time of a TID 0-16 is the one counter the upper MAC polices;
// the management context keeps its own.
ULONG prvAirTimeOrdinal(const MMAC_FRAG_DESC* d) {
    if (d->tidIndex < MIB_ORD_TID_MEDIUM_TIME_COUNT) return MIB_ORD_TID_MEDIUM_TIME + d->tidIndex;
    return prvTidOrdinal(MIB_ORD_TX_TID_AIR_TIME_BASE, d);
}

// The mean back-off of the response's attempts on the access category.
void prvmTxUpdateBackoffOrdinal(MMAC_TX_CONTEXT* c, ULONG retries, ULONG accessCategory) {
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    ULONG time = 0, row = 0;
    const NTSTATUS s = mUtilGetBackoffTime(c->header.ordVarLenTbl, retries, accessCategory, &time, &row);
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    if (s == STATUS_SUCCESS) prvCount(c, MIB_ORD_TX_BACKOFF_TIME_TOTAL, time);
}

// One fragment's share of the statistics (under the service lock).
void prvmTxUpdatePerFragStats(MMAC_TX_CONTEXT* c, MTX_PHY_STATS* phy, HTX_TX_RECORD* r, const MMAC_FRAG_DESC* d,
                              const TX_RESPONSE* response, bool group, ULONG status) {
    const ULONG retries = prvRetries(response);
    const ULONG rtsFailures = prvRtsFailures(response);
    if (status == 0) {
        prvCount(c, MIB_ORD_TX_FRAGMENT_STAT);
        if (!group && phy != nullptr) ++phy->counters[PHY_FRAGMENTS];
        ++r->fragmentsSent;
    }
    if ((d->txRecord.txFlags & TX_FLAG_RTS) && phy != nullptr) {
        if (rtsFailures < d->txRecord.rtsRetryLimit || status == 0) ++phy->counters[PHY_RTS_SUCCESS];
        if (rtsFailures != 0) ++phy->counters[PHY_RTS_FAILURE];
    }
    if (retries > kMaxRetries) UTIL_ASSERT(false);
    r->retries = static_cast<UCHAR>(r->retries + retries);
    if (phy != nullptr) phy->counters[PHY_ACK_FAILURE] += retries;
}

// The packet's statistics once its last fragment is done (under the service lock).
void prvmTxUpdateStatOrdinals(MMAC_TX_CONTEXT* c, MTX_PHY_STATS* phy, HTX_TX_RECORD* r, const MMAC_FRAG_DESC* d,
                              const UCHAR* header, bool group, ULONG responseRetries) {
    const ULONG status = r->packetStatus;
    if (status == MSCD_STATUS_TX_ABORTED) return;
    const ULONG baRetry = r->baRetry[0];
    const bool multipleRetry = (baRetry != 0 && baRetry >= 3) || responseRetries >= 2;
    if (status != 0) {
        prvCount(c, MIB_ORD_DOT11_FAILED_COUNT);
        prvCount(c, prvTidOrdinal(MIB_ORD_TX_TID_FAILED_BASE, d));
        ++(group ? c->statistics.groupFailed : c->statistics.unicastFailed);
        // A frame the adapter gave up has both failure flags: it is one failed frame.
        if (phy != nullptr && (r->failureFlags & (kFailureResponse | kFailureAny)) != 0) ++phy->counters[PHY_FAILED];
    } else {
        prvCount(c, MIB_ORD_DOT11_TRANSMITTED_FRAME_COUNT);
        prvCount(c, prvTidOrdinal(MIB_ORD_TX_TID_SUCCESS_BASE, d));
        // Kept as it stands: the retry total grows by the packet's on-air bytes.
        prvCount(c, MIB_ORD_TX_RETRY_TOTAL, r->onAirBytes);
        prvCount(c, prvTidOrdinal(MIB_ORD_TX_TID_BYTES_BASE, d), r->onAirBytes);
        ++c->statistics.totals[0];
        ++(group ? c->statistics.group : c->statistics.unicast);
        if (phy != nullptr) {
            ++phy->counters[PHY_TRANSMITTED];
            if (group) ++phy->counters[PHY_GROUP_TRANSMITTED];
            if (r->retries > 0) ++phy->counters[PHY_RETRIED];
            if (r->retries > 1) ++phy->counters[PHY_MULTIPLE_RETRIED];
        }
        prvCount(c, MIB_ORD_TX_BYTE_COUNT, d->txRecord.length);
        if ((header[0] & MTX_FC_TYPE) == MTX_FC_TYPE_DATA) c->statistics.totals[2] += d->txRecord.length;
        if (multipleRetry) prvCount(c, MIB_ORD_DOT11_MULTIPLE_RETRY_COUNT);
    }
    ULONG retried = 0, sent = 0;
    mibOrdTblGet(c->header.ordTbl, MIB_ORD_DOT11_RETRY_COUNT, &retried);
    mibOrdTblGet(c->header.ordTbl, MIB_ORD_DOT11_TRANSMITTED_FRAME_COUNT, &sent);
    if (sent + retried != 0)
        mibOrdTblSet(c->header.ordTbl, MIB_ORD_TX_RETRY_PERCENT,
                     static_cast<ULONG>(static_cast<ULONGLONG>(retried) * 100 / (static_cast<ULONGLONG>(sent) + retried)));
    // Data frames that carry a body: subtypes 0-3 and 8-11.
    if ((header[0] & MTX_FC_TYPE) == MTX_FC_TYPE_DATA && (header[0] & kSubtypeNoBody) == 0)
        prvCount(c, MIB_ORD_LED_TRAFFIC_COUNT, d->txRecord.length);
    if ((r->flags & kLinkTestFlags) == kLinkTestFlags) {
        mibOrdTblSet(c->header.ordTbl, MIB_ORD_LINK_TEST_RETRIES, r->retries);
        prvCount(c, MIB_ORD_LINK_TEST_COUNT);
    }
}

// A BlockAckReq is done. Answered (the recipient's BlockAck): the agreement's
// window moves to its starting sequence number. Unanswered: it goes again, a
// bounded number of times, then the TID's agreement ends.
void prvBarDone(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, const MTX_BAR_FRAME* bar, ULONG status) {
    const ULONG tid = bar->control >> 12;
    if (status == STATUS_SUCCESS) {
        auto* info = static_cast<MSCD_SSN_INLINE*>(cfAllocate(flow, sizeof(MSCD_SSN_INLINE)));
        if (info == nullptr) return;
        *info = MSCD_SSN_INLINE{MSCD_SSN_KIND_BAR, static_cast<USHORT>(bar->startingSequence >> 4), tid, {}};
        std::memcpy(info->address, bar->receiver, sizeof info->address);
        cfCreateAndPostEvent(flow, MMAC_EV_UCODE_BA_SSN, 0, info, sizeof *info);
        return;
    }
    if (status != static_cast<ULONG>(STATUS_UNSUCCESSFUL)) return;
    const auto* stub = reinterpret_cast<const MTX_NODE_STUB*>(d->node);
    if (stub->sendCount < MTX_BAR_RESEND_LIMIT &&
        prvmTxGenerateBackReq(c, flow, bar->receiver, static_cast<USHORT>(bar->startingSequence - MTX_BAR_SEQUENCE_STEP),
                              tid, d->txRecord.stationId, stub->sendCount + 1) == STATUS_SUCCESS)
        return;
    auto* delba = static_cast<MTX_DELBA_REQUEST*>(cfAllocate(flow, sizeof(MTX_DELBA_REQUEST)));
    if (delba != nullptr) {
        *delba = MTX_DELBA_REQUEST{};
        delba->parameterSet = static_cast<USHORT>((bar->control & 0xF000) | MSCD_DELBA_INITIATOR);
        delba->reason = MSCD_DELBA_REASON_END;
        std::memcpy(delba->address, bar->receiver, sizeof delba->address);
        cfCreateAndPostEvent(flow, MMAC_EV_INITIATOR_DELBA_REQ, 0, delba, sizeof *delba);
    }
    prvCount(c, MIB_ORD_BAR_FAILED_COUNT);
}

// A frame built here is done (a BlockAckReq: its outcome above); the block
// goes with the descriptor.
NTSTATUS prvInternalFrameDone(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, ULONG status,
                              FP_EVENT* event = nullptr, MMAC_FRAG_DESC** carried = nullptr) {
    const auto* bar = reinterpret_cast<const MTX_BAR_FRAME*>(d->inlineBuffer + d->hcTxLength);
    if ((bar->frameControl & 0xFF) == MTX_FC_BAR_PLAIN) prvBarDone(c, flow, d, bar, status);
    prvCount(c, MIB_ORD_TX_INTERNAL_FRAME_COUNT);
    d->withFrame = 1;
    return prvPostFree(c->header.fp, flow, d, event, carried);
}

}  // namespace

NTSTATUS mtxHandleTxCompleteEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    auto* p = static_cast<MSCD_TX_COMPLETE*>(event->payload);
    if (p == nullptr || event->length < sizeof *p || p->descriptor == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_FRAG_DESC* d = p->descriptor;
    HTX_NODE* node = d->node;
    if (mTxIsInternalFrame(node)) return prvInternalFrameDone(c, flow, d, p->status, event, &p->descriptor);
    HTX_TX_RECORD* r = node != nullptr ? node->record : nullptr;
    if (r == nullptr || node->packet == nullptr) {
        UTIL_ASSERT(false);
        prvPostFree(c->header.fp, flow, d, event, &p->descriptor);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    const auto* response = p->status == MSCD_STATUS_TX_ABORTED ? nullptr
                                                               : reinterpret_cast<const TX_RESPONSE*>(p->response);
    const UCHAR statusByte = response != nullptr ? static_cast<UCHAR>(response->status) : 0;
    const ULONG retries = response != nullptr ? prvRetries(response) : 0;
    const bool group = utilIsGroupAddress(p->receiver);
    const UCHAR* header = d->inlineBuffer + d->hcTxLength;
    if (response != nullptr) {
        prvmTxUpdateBackoffOrdinal(c, retries, d->accessCategory);
        if (prvFailedStatus(statusByte)) {
            r->failureFlags |= kFailureAny;
            prvCount(c, MIB_ORD_TX_FAILED_BYTES, d->onAirLength);
            prvCount(c, prvTidOrdinal(MIB_ORD_TX_TID_FAILED_BYTES_BASE, d), d->onAirLength);
        }
        prvCount(c, MIB_ORD_TX_AIR_TIME_TOTAL, response->dword20);
        prvCount(c, prvAirTimeOrdinal(d), response->dword20);
        prvCount(c, MIB_ORD_TX_ATTEMPT_COUNT, retries + 1);
        prvCount(c, prvTidOrdinal(MIB_ORD_TX_TID_ATTEMPTS_BASE, d), retries + 1);
    }
    NdisAcquireSpinLock(&c->lock);
    bool last = false;
    if (r->fragmentCount == 0) {
        UTIL_ASSERT(false);
    } else {
        last = --r->fragmentCount == 0;
    }
    const ULONG fragment = reinterpret_cast<const UTIL_MGMT_HEADER*>(header)->sequenceControl & 0xF;
    if (fragment < 8) r->fragmentBitmap = static_cast<UCHAR>(r->fragmentBitmap & ~(1u << fragment));
    r->onAirBytes += d->onAirLength;
    r->completed = 1;
    if (p->status != 0) {
        r->packetStatus = p->status;
        ++c->statistics.totals[1];
        ++r->failedFragments;
    }
    MTX_PHY_STATS* phy = prvPhy(c);
    if (response != nullptr) {
        r->lastResponseStatus = statusByte;
        // The upper MAC reports the adapter's verdict with the completion.
        r->result = statusByte;
        if (statusByte == kStatusFailedA || statusByte == kStatusFailedB) r->failureFlags |= kFailureResponse;
        prvmTxUpdatePerFragStats(c, phy, r, d, response, group, p->status);
    }
    const ULONG status = r->packetStatus;
    if (last) prvmTxUpdateStatOrdinals(c, phy, r, d, header, group, retries);
    NdisReleaseSpinLock(&c->lock);
    if (last) prvHandBack(c->header.fp, flow, node, status, c, p);
    return prvPostFree(c->header.fp, flow, d, event, &p->descriptor);
}

void mtxDropPacketNow(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, HTX_NODE* node) {
    SERVICE_HEADER* self = fp != nullptr ? fpGetServiceByName(fp, MTX_SERVICE_NAME) : nullptr;
    if (self == nullptr) return;
    MTX_DROP_PACKET drop{node, d, static_cast<ULONG>(STATUS_UNSUCCESSFUL)};
    FP_EVENT e{MMAC_EV_DROP_PACKET, 0, &drop, sizeof drop, nullptr};
    mtxHandleDropPacket(self, flow, &e);
    if (drop.descriptor != nullptr) mmacSchedRunTxHandler(fp, flow, &e);
}

void mtxTxCompleteNow(FLOW_PROCESSOR* fp, MSCD_TX_COMPLETE* done) {
    SERVICE_HEADER* self = fp != nullptr ? fpGetServiceByName(fp, MTX_SERVICE_NAME) : nullptr;
    if (self == nullptr || done == nullptr) return;
    FP_EVENT e{MMAC_EV_TX_COMPLETE, 0, done, sizeof *done, nullptr};
    mtxHandleTxCompleteEvent(self, nullptr, &e);
    // The descriptor's free ran the scheduler's handler already, unless the
    // transmit service refused the event.
    if (done->descriptor != nullptr) mmacSchedRunTxHandler(fp, nullptr, &e);
}

NTSTATUS mtxHandleSchedAckTxCompleteEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    auto* p = static_cast<MTX_SCHED_ACK_TX_COMPLETE*>(event->payload);
    if (p == nullptr || event->length < sizeof *p || p->descriptor == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_FRAG_DESC* d = p->descriptor;
    const auto* response = reinterpret_cast<const TX_RESPONSE*>(p->response);
    if (response == nullptr) {
        // Freed here: a refused event may end its flow before a posted free runs.
        UTIL_ASSERT(false);
        prvFreeDescriptor(d);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    const UCHAR* header = d->inlineBuffer + d->hcTxLength;
    if (p->barRequest == MTX_SEND_BAR_REQUESTED) {
        USHORT sequenceControl = 0;
        if (d->macHeaderLength >= sizeof(UTIL_MGMT_HEADER))
            sequenceControl = reinterpret_cast<const UTIL_MGMT_HEADER*>(header)->sequenceControl;
        // The BlockAckReq names the sequence number after the frame given
        // up: the recipient lets go of it and of nothing the device still holds.
        prvmTxGenerateBackReq(c, flow, p->receiver, sequenceControl, p->tid, p->stationId);
    }
    if (response->frameCount == 1) {
        if ((response->status & 0xFF00) != 0 && prvFailedStatus(static_cast<UCHAR>(response->status)))
            prvCount(c, MIB_ORD_TX_FAILED_BYTES, d->onAirLength);
        prvCount(c, MIB_ORD_TX_AIR_TIME_TOTAL, response->dword20);
        prvCount(c, MIB_ORD_TX_FRAGMENT_STAT);
    }
    HTX_NODE* node = d->node;
    if (mTxIsInternalFrame(node)) {
        prvCount(c, MIB_ORD_TX_INTERNAL_FRAME_COUNT);
        d->withFrame = 1;
        prvFreeDescriptor(d);
        return STATUS_SUCCESS;
    }
    HTX_TX_RECORD* r = node != nullptr ? node->record : nullptr;
    if (r == nullptr || node->packet == nullptr) {
        UTIL_ASSERT(false);
        prvPostFree(c->header.fp, flow, d);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    const bool group = utilIsGroupAddress(p->receiver);
    NdisAcquireSpinLock(&c->lock);
    r->lastResponseStatus = static_cast<UCHAR>(response->status);
    r->result = r->lastResponseStatus;
    if (r->fragmentCount != 1) UTIL_ASSERT(false);
    const bool last = r->fragmentCount <= 1;
    if (r->fragmentCount != 0) --r->fragmentCount;
    const ULONG fragment = d->macHeaderLength >= sizeof(UTIL_MGMT_HEADER)
                               ? reinterpret_cast<const UTIL_MGMT_HEADER*>(header)->sequenceControl & 0xF
                               : 0;
    if (fragment < 8) r->fragmentBitmap = static_cast<UCHAR>(r->fragmentBitmap & ~(1u << fragment));
    r->onAirBytes += d->onAirLength;
    r->completed = 1;
    if (p->status != 0) r->packetStatus = p->status;
    const ULONG status = r->packetStatus;
    if (last) {
        if (status != 0) {
            if (status == MSCD_STATUS_TX_ABORTED) prvCount(c, MIB_ORD_TX_ABORTED_COUNT);
            else prvCount(c, MIB_ORD_DOT11_FAILED_COUNT);
        } else {
            // The packet's statistics count the frame and its bytes (once).
            prvmTxUpdateStatOrdinals(c, prvPhy(c), r, d, header, group, prvRetries(response));
        }
    }
    NdisReleaseSpinLock(&c->lock);
    if (last) prvHandBack(c->header.fp, flow, node, status);
    return prvPostFree(c->header.fp, flow, d);
}

NTSTATUS mtxHandleIndicateSendCompleteEvent(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* p = static_cast<MTX_COMPLETE*>(event->payload);
    if (p == nullptr || event->length < sizeof *p || p->node == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The upper MAC's refusal is its own: it must not end this flow, whose
    // later events complete other packets (a send list's flow is synchronous).
    if (mmacAlIndicateSendComplete(service->fp, p->node, p->status) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS mtxHandleFreeMmacFragDescEvent(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* p = static_cast<MMAC_FRAG_DESC**>(event->payload);
    MMAC_FRAG_DESC* d = p != nullptr && event->length >= sizeof *p ? *p : nullptr;
    if (d == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    prvFreeDescriptor(d);
    return STATUS_SUCCESS;
}

namespace {

constexpr ULONG kKeyStation = 0, kKeyPan = 1;
constexpr ULONG kDeviceStateD0 = 1, kDeviceStateD3 = 4;

// The TID queues of an interface emptied with the gate shut meanwhile.
NTSTATUS prvFlushInterface(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, ULONG keyType) {
    NdisAcquireSpinLock(&c->lock);
    const ULONG mode = c->gateMode;
    const UCHAR pan = c->panOpen, sta = c->staOpen;
    c->gateMode = MTX_GATE_CLOSED;
    NdisReleaseSpinLock(&c->lock);
    const NTSTATUS s = prvmTxFlushQueues(c, flow, keyType);
    NdisAcquireSpinLock(&c->lock);
    c->gateMode = mode;
    c->panOpen = pan;
    c->staOpen = sta;
    NdisReleaseSpinLock(&c->lock);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

}  // namespace

NTSTATUS mtxHandleTxFlushOid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvFlushInterface(prvContext(service), flow, kKeyStation);
}

NTSTATUS mtxHandlePanTxFlushOid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvFlushInterface(prvContext(service), flow, kKeyPan);
}

NTSTATUS mTxEvOidPnpSetPower(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (b == nullptr || event->length < sizeof *b || !adlIsSet(b->requestType)) return STATUS_SUCCESS;
    if (b->buffer == nullptr || b->length != sizeof(ULONG)) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ULONG state = 0;
    std::memcpy(&state, b->buffer, sizeof state);
    MMAC_TX_CONTEXT* c = prvContext(service);
    if (state == kDeviceStateD0) c->lowPower = 0;
    if (state == kDeviceStateD3) c->lowPower = 1;
    return STATUS_SUCCESS;
}

// ---- Statistics OIDs -------------------------------------------------------------------------
namespace {

constexpr USHORT kRequestQuery = 1, kRequestQueryStatistics = 4;
constexpr ULONG kGenStatisticsBits = NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_XMIT |
                                     NDIS_STATISTICS_FLAGS_VALID_BYTES_XMIT | NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR;
static_assert(kGenStatisticsBits == 0x680);

bool prvIsQuery(USHORT t) { return t == kRequestQuery || t == kRequestQueryStatistics; }

// The request of a statistics event, when it is a query with a buffer.
OID_REQUEST_BLOCK* prvQuery(FP_EVENT* e, ULONG expected) {
    auto* r = e != nullptr && e->id == expected && e->length >= sizeof(OID_REQUEST_BLOCK)
                  ? static_cast<OID_REQUEST_BLOCK*>(e->payload)
                  : nullptr;
    return r != nullptr && prvIsQuery(r->requestType) ? r : nullptr;
}

// A buffer shorter than the answer: the length needed, nothing written.
NTSTATUS prvShort(OID_REQUEST_BLOCK* r, ULONG needed) {
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = needed;
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    return STATUS_WLAN_LENGTH_MISMATCH;
}

ULONG prvPhyCount() { return utilPhyTable.count <= UTIL_MAX_PHYS ? utilPhyTable.count : UTIL_MAX_PHYS; }

// The block of a PHY type of the attribute list; none beyond the seven.
const MTX_PHY_STATS* prvPhyOfType(const MMAC_TX_CONTEXT* c, ULONG phyType) {
    return phyType < kPhyBlocks ? &c->statistics.phy[phyType] : nullptr;
}

}  // namespace

NTSTATUS mtxHandleDot11Statistics(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = prvQuery(event, MMAC_EV_DOT11_STATISTICS_QUERY);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The answer reaches to the last PHY's entry: the buffer must hold it.
    const ULONG phys = prvPhyCount();
    const ULONG needed =
        static_cast<ULONG>(offsetof(DOT11_STATISTICS, PhyCounters) + phys * sizeof(DOT11_PHY_FRAME_STATISTICS));
    if (r->length < needed) return prvShort(r, needed);
    MMAC_TX_CONTEXT* c = prvContext(service);
    auto* out = static_cast<DOT11_STATISTICS*>(r->buffer);
    NdisAcquireSpinLock(&c->lock);
    out->MacUcastCounters.ullTransmittedFrameCount = c->statistics.unicast;
    out->MacUcastCounters.ullTransmittedFailureFrameCount = c->statistics.unicastFailed;
    out->MacMcastCounters.ullTransmittedFrameCount = c->statistics.group;
    out->MacMcastCounters.ullTransmittedFailureFrameCount = c->statistics.groupFailed;
    for (ULONG i = 0; i < phys; ++i) {
        const MTX_PHY_STATS* p = prvPhyOfType(c, utilPhyTable.attributes[i].PhyType);
        const MTX_PHY_STATS zero{};
        if (p == nullptr) p = &zero;
        DOT11_PHY_FRAME_STATISTICS& d = out->PhyCounters[i];
        d.ullTransmittedFrameCount = p->counters[PHY_TRANSMITTED];
        d.ullMulticastTransmittedFrameCount = p->counters[PHY_GROUP_TRANSMITTED];
        d.ullFailedCount = p->counters[PHY_FAILED];
        d.ullRetryCount = p->counters[PHY_RETRIED];
        d.ullMultipleRetryCount = p->counters[PHY_MULTIPLE_RETRIED];
        d.ullMaxTXLifetimeExceededCount = p->counters[PHY_LIFETIME_EXCEEDED];
        d.ullTransmittedFragmentCount = p->counters[PHY_FRAGMENTS];
        d.ullRTSSuccessCount = p->counters[PHY_RTS_SUCCESS];
        d.ullRTSFailureCount = p->counters[PHY_RTS_FAILURE];
        d.ullACKFailureCount = p->counters[PHY_ACK_FAILURE];
    }
    NdisReleaseSpinLock(&c->lock);
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    return STATUS_SUCCESS;
}

NTSTATUS mtxHandleDot11StatisticsReset(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    NdisAcquireSpinLock(&c->lock);
    std::memset(&c->statistics, 0, sizeof c->statistics);
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS mtxHandleGenStatistics(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* r = event != nullptr && event->length >= sizeof(OID_REQUEST_BLOCK)
                  ? static_cast<OID_REQUEST_BLOCK*>(event->payload)
                  : nullptr;
    if (r == nullptr || r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->length < sizeof(NDIS_STATISTICS_INFO)) return prvShort(r, sizeof(NDIS_STATISTICS_INFO));
    MMAC_TX_CONTEXT* c = prvContext(service);
    auto* out = static_cast<NDIS_STATISTICS_INFO*>(r->buffer);
    out->SupportedStatistics |= kGenStatisticsBits;
    out->ifOutErrors = out->ifHCOutUcastPkts = out->ifHCOutMulticastPkts = 0;
    const ULONG phys = prvPhyCount();
    NdisAcquireSpinLock(&c->lock);
    for (ULONG i = 0; i < phys; ++i) {
        const MTX_PHY_STATS* p = prvPhyOfType(c, utilPhyTable.attributes[i].PhyType);
        if (p == nullptr) continue;
        out->ifOutErrors += p->counters[PHY_FAILED];
        out->ifHCOutUcastPkts += p->counters[PHY_FRAGMENTS];
        out->ifHCOutMulticastPkts += p->counters[PHY_GROUP_TRANSMITTED];
    }
    out->ifHCOutOctets = c->statistics.totals[2];
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}
