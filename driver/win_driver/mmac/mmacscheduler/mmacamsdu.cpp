// A-MSDU aggregation: the head packets of a TID context, while they fit below
// 1600 bytes, become one QoS data frame of subframes in a driver buffer. The
// packets it carries complete when it does, with its outcome.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacscheduler/mmacscheduler.h"

namespace {

constexpr ULONG kNodeTag = PoolTag("_s0A");
constexpr ULONG kBufferTag = PoolTag("_s0B");
constexpr ULONG kSubframeHeader = 14;  // destination, source, big-endian length
constexpr ULONG kAddressBytes = 6;
constexpr USHORT kQosAmsduPresent = 0x0080;

// The QoS data header the aggregate and its packets carry.
#pragma pack(push, 1)
struct AMSDU_QOS_HEADER {
    UTIL_MGMT_HEADER mac;
    USHORT qosControl;
};
#pragma pack(pop)
static_assert(sizeof(AMSDU_QOS_HEADER) == MSCD_AMSDU_HEADER);
static_assert(offsetof(AMSDU_QOS_HEADER, qosControl) == 24);
constexpr USHORT kFcNoData = 0x0040;  // the data subtypes without a body
constexpr ULONG kNoLifetime = 0xFFFFFFFF;

USHORT prvFc(const UCHAR* header) { return reinterpret_cast<const UTIL_MGMT_HEADER*>(header)->frameControl; }

// The bytes a packet's subframe carries (its LLC/SNAP and payload); 0 for a
// packet that cannot be a subframe: only QoS data with a body and the plain
// 26-byte header, whose whole header is in its record.
ULONG prvSubframeBody(const HTX_NODE* node) {
    const HTX_TX_RECORD* r = node->record;
    if (r == nullptr || r->headerLength < MSCD_AMSDU_HEADER || r->headerLength > HTX_HEADER_ROOM) return 0;
    const USHORT fc = prvFc(r->header);
    if ((fc & MTX_FC_TYPE) != MTX_FC_TYPE_DATA || (fc & kFcNoData) != 0 || mTxMacHeaderLength(fc) != MTX_QOS_HEADER)
        return 0;
    return r->headerLength - MSCD_AMSDU_HEADER + (r->payloadLength & 0xFFFF);
}

// Zero bytes after a subframe whose body has `length` bytes, so that the next one starts on 4 bytes.
ULONG prvPad(ULONG length) { return (2u - length) & 3u; }

HTX_NODE* prvTakeHead(PACKET_QUEUE* q) {
    PACKET_NODE* head = packetQueueGetHead(q);
    if (head == nullptr || packetQueueRemove(q, head) != STATUS_SUCCESS) return nullptr;
    return reinterpret_cast<HTX_NODE*>(head);
}

// Copies `length` bytes of the packet from `offset` on; what the packet lacks is zeroed.
void prvCopyPayload(const HTX_NODE* node, ULONG offset, ULONG length, UCHAR* out) {
    ULONG done = 0;
    NET_BUFFER* nb = node->packet != nullptr ? NET_BUFFER_LIST_FIRST_NB(node->packet) : nullptr;
    if (nb != nullptr) {
        ULONG skip = NET_BUFFER_CURRENT_MDL_OFFSET(nb) + offset;
        for (MDL* m = NET_BUFFER_CURRENT_MDL(nb); m != nullptr && done < length; mpdlGetNextBuffer(m, &m)) {
            PVOID va = nullptr;
            ULONG n = 0;
            mpdlQueryBuffer(m, &va, &n);
            if (va == nullptr) break;
            if (skip >= n) {
                skip -= n;
                continue;
            }
            n -= skip;
            if (n > length - done) n = length - done;
            std::memcpy(out + done, static_cast<const UCHAR*>(va) + skip, n);
            done += n;
            skip = 0;
        }
    }
    if (done < length) {
        LOG_TRACE();
        std::memset(out + done, 0, length - done);
    }
}

// The addresses of a subframe: the MSDU's destination and source in the frame's address form.
void prvSubframeAddresses(const UCHAR* header, UCHAR* out) {
    const auto* h = reinterpret_cast<const UTIL_MGMT_HEADER*>(header);
    const USHORT fc = h->frameControl;
    std::memcpy(out, (fc & MTX_FC_TO_DS) ? h->address3 : h->address1, kAddressBytes);
    std::memcpy(out + kAddressBytes, (fc & MTX_FC_FROM_DS) ? h->address3 : h->address2, kAddressBytes);
}

// Fewer than two packets leave as they are; otherwise the aggregate, or none
// (the packets back at the head of the queue) when it cannot be allocated.
HTX_NODE* prvMmacTidContextCreateMSDUAggreationPacket(TID_CONTEXT* c, SCHED_EXTRACT_PARAMS* params,
                                                       PACKET_QUEUE* taken) {
    if (taken->count < 2) return prvTakeHead(taken);
    MSCD_AMSDU_NODE* a = nullptr;
    UCHAR* buffer = nullptr;
    MDL* mdl = nullptr;
    NET_BUFFER_LIST* list = nullptr;
    OS_MEM_ALLOC(&a, MSCD_AMSDU_NODE_BYTES, 1, kNodeTag);
    OS_MEM_ALLOC(&buffer, MSCD_AMSDU_BUFFER_BYTES, 1, kBufferTag);
    if (a != nullptr && buffer != nullptr &&
        mpdlAllocateBuffer(&mdl, params->bufferPool, buffer, MSCD_AMSDU_BUFFER_BYTES) == STATUS_SUCCESS &&
        mpdlAllocatePacket(&list, params->packetPool, mdl, MSCD_AMSDU_BUFFER_BYTES) != STATUS_SUCCESS)
        list = nullptr;
    if (list == nullptr) {
        LOG_TRACE();
        if (mdl != nullptr) mpdlFreeBuffer(mdl);
        OS_MEM_FREE(buffer, MSCD_AMSDU_BUFFER_BYTES, 1);
        OS_MEM_FREE(a, MSCD_AMSDU_NODE_BYTES, 1);
        packetQueueMergeToFront(&c->queue, taken);
        return nullptr;
    }
    std::memset(a, 0, MSCD_AMSDU_NODE_BYTES);
    auto* r = reinterpret_cast<HTX_TX_RECORD*>(a->txRecord);
    a->record = r;
    a->packet = list;
    a->buffer = buffer;
    const HTX_TX_RECORD* first = reinterpret_cast<HTX_NODE*>(taken->head)->record;
    r->recordSize = MSCD_AMSDU_RECORD_BYTES;
    r->payloadOffset = 0;
    r->flags = HTX_FLAG_DROP_LIST;
    r->headerRoom = MSCD_AMSDU_HEADER;
    r->headerLength = MSCD_AMSDU_HEADER;
    r->fragmentCount = 1;
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    r->sendTime = static_cast<ULONGLONG>(now.QuadPart);
    r->lifetime = kNoLifetime;
    // It is released to the context its packets came from, on their interface.
    r->stationStamp = first->stationStamp;
    r->releaseToScheduler = first->releaseToScheduler;
    r->panFrame = first->panFrame;
    std::memcpy(r->header, first->header, MSCD_AMSDU_HEADER);
    auto* h = reinterpret_cast<AMSDU_QOS_HEADER*>(r->header);
    // Address 3 is the BSSID in an A-MSDU sent to or from the DS.
    if (h->mac.frameControl & MTX_FC_TO_DS)
        std::memcpy(h->mac.address3, h->mac.address1, kAddressBytes);
    else if (h->mac.frameControl & MTX_FC_FROM_DS)
        std::memcpy(h->mac.address3, h->mac.address2, kAddressBytes);
    h->qosControl |= kQosAmsduPresent;

    ULONG at = 0, lengths = 0;
    for (auto* n = reinterpret_cast<HTX_NODE*>(taken->head); n != nullptr; n = n->next) {
        HTX_TX_RECORD* pr = n->record;
        const ULONG body = prvSubframeBody(n);
        UCHAR* sub = buffer + at;
        prvSubframeAddresses(pr->header, sub);
        sub[12] = static_cast<UCHAR>(body >> 8);
        sub[13] = static_cast<UCHAR>(body);
        const ULONG inlineBytes = pr->headerLength - MSCD_AMSDU_HEADER;
        std::memcpy(sub + kSubframeHeader, pr->header + MSCD_AMSDU_HEADER, inlineBytes);
        prvCopyPayload(n, pr->payloadOffset, pr->payloadLength & 0xFFFF, sub + kSubframeHeader + inlineBytes);
        at += kSubframeHeader + body;
        if (n->next != nullptr) {
            const ULONG pad = prvPad(body);
            std::memset(buffer + at, 0, pad);
            at += pad;
        }
        lengths += pr->headerLength + pr->payloadLength;
        // It leaves the context now and completes with the aggregate.
        pr->releaseToScheduler = 0;
    }
    a->constituents = reinterpret_cast<HTX_NODE*>(taken->head);
    a->constituentCount = taken->count;
    c->totalPackets = c->totalPackets >= taken->count ? c->totalPackets - taken->count : 0;
    c->totalBytes = c->totalBytes >= lengths ? c->totalBytes - lengths : 0;
    packetQueueInit(taken);
    r->payloadLength = at;
    mpdlSetPacketLength(list, at);
    ++c->totalPackets;
    c->totalBytes += MSCD_AMSDU_HEADER + at;
    return reinterpret_cast<HTX_NODE*>(a);
}

}  // namespace

NTSTATUS mmacTidContextExtractPacket(TID_CONTEXT* c, CURRENT_FLOW*, SCHED_EXTRACT_PARAMS* params, HTX_NODE** out) {
    if (out == nullptr) return STATUS_UNSUCCESSFUL;
    *out = nullptr;
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    if (params == nullptr || params->amsduEnabled == 0) {
        *out = prvTakeHead(&c->queue);
        return STATUS_SUCCESS;
    }
    // The head packet always leaves; the next ones join it while the frame
    // (header, subframes and the padding between them) stays below 1600 bytes.
    PACKET_QUEUE taken;
    packetQueueInit(&taken);
    ULONG total = MSCD_AMSDU_HEADER, last = 0;
    while (PACKET_NODE* head = packetQueueGetHead(&c->queue)) {
        const ULONG body = prvSubframeBody(reinterpret_cast<HTX_NODE*>(head));
        const ULONG grows = (taken.count != 0 ? prvPad(last) : 0) + kSubframeHeader + body;
        if (taken.count != 0 && (body == 0 || total + grows >= MSCD_AMSDU_LIMIT)) break;
        if (packetQueueRemove(&c->queue, head) != STATUS_SUCCESS) break;
        packetQueueAppend(&taken, head);
        if (body == 0) break;  // it goes alone
        total += grows;
        last = body;
    }
    *out = prvMmacTidContextCreateMSDUAggreationPacket(c, params, &taken);
    return STATUS_SUCCESS;
}

NTSTATUS mmacSchedHandleDropPacketList(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* p = static_cast<MTX_COMPLETE*>(event->payload);
    if (p == nullptr || event->length < sizeof *p || p->node == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* a = reinterpret_cast<MSCD_AMSDU_NODE*>(p->node);
    const HTX_TX_RECORD* r = a->record;
    if (r == nullptr || r->recordSize != MSCD_AMSDU_RECORD_BYTES || (r->flags & HTX_FLAG_DROP_LIST) == 0) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    HTX_NODE* n = a->constituents;
    for (ULONG i = 0; n != nullptr && i < a->constituentCount; ++i) {
        HTX_NODE* next = n->next;
        n->next = nullptr;
        n->previous = nullptr;
        auto* done = static_cast<MTX_COMPLETE*>(cfAllocate(flow, sizeof(MTX_COMPLETE)));
        if (done != nullptr) *done = MTX_COMPLETE{n, p->status};
        if (done == nullptr ||
            cfCreateAndPostEvent(flow, MMAC_EV_INDICATE_SEND_COMPLETE, 0, done, sizeof *done) != STATUS_SUCCESS)
            mmacAlIndicateSendComplete(service->fp, n, p->status);
        n = next;
    }
    mpdlFreePacket(a->packet, 1);
    OS_MEM_FREE(a->buffer, MSCD_AMSDU_BUFFER_BYTES, 1);
    OS_MEM_FREE(a, MSCD_AMSDU_NODE_BYTES, 1);
    return STATUS_SUCCESS;
}
