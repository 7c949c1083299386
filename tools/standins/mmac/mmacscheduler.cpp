// Stand-in of the transmit scheduler of the data path (driver/win_driver/mmac/mmacscheduler), until it is built:
// the service's display name and the answers of the start chain; the access-category queue map {0, 1, 2, 3};
// each TID context a FIFO whose packets it releases into the transmit chain when a packet list has been
// filed (a descriptor from the chain's lookaside list, MMAC_EV_TX_PACKET, as the EDCA scheduler would);
// every fragment list at MMAC_EV_MPDU_READY recorded, with each fragment's frame as the adapter would
// send it, and its packet completed once with control().txStatus (nothing is sent); the drop, completion
// and descriptor-free events of the completion path played.
#include <algorithm>
#include <cstring>

#include "common/utilities/osmem.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmactx/mmactx.h"
#include "standins.h"

namespace {

constexpr ULONG kMagic = 0x54494446;  // a context that was initialised

// The FIFO kept in a TID context's storage.
struct FIFO {
    ULONG magic;
    ULONG index;
    HTX_NODE* head;
    HTX_NODE* tail;
    ULONG queued;
    ULONG scheduled;
    USHORT sequence;
};
static_assert(sizeof(FIFO) <= TID_CONTEXT_SIZE);

FIFO* prvFifo(TID_CONTEXT* c) { return reinterpret_cast<FIFO*>(c->opaque); }
const FIFO* prvFifo(const TID_CONTEXT* c) { return reinterpret_cast<const FIFO*>(c->opaque); }

// Contexts holding packets not yet released.
std::vector<TID_CONTEXT*>& prvPending() {
    static std::vector<TID_CONTEXT*> v;
    return v;
}

// The access category of a TID context: the 802.1D priority map, management and PAN group as voice.
ULONG prvAccessCategory(ULONG tid) {
    static const ULONG kAc[8] = {0, 1, 1, 0, 2, 2, 3, 3};
    return tid < 8 ? kAc[tid] : 3;
}

struct COMPLETE {
    HTX_NODE* node;
    ULONG status;
};
struct FREE_DESC {
    MMAC_FRAG_DESC* descriptor;
    ULONG fromLookaside;
};

NTSTATUS prvPostComplete(CURRENT_FLOW* flow, HTX_NODE* node, ULONG status) {
    auto* p = static_cast<COMPLETE*>(cfAllocate(flow, sizeof(COMPLETE)));
    if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *p = COMPLETE{node, status};
    return cfCreateAndPostEvent(flow, MMAC_EV_INDICATE_SEND_COMPLETE, 0, p, sizeof *p);
}
NTSTATUS prvPostFree(CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, ULONG fromLookaside) {
    auto* p = static_cast<FREE_DESC*>(cfAllocate(flow, sizeof(FREE_DESC)));
    if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *p = FREE_DESC{d, fromLookaside};
    return cfCreateAndPostEvent(flow, MMAC_EV_FREE_MMAC_FRAG_DESC, 0, p, sizeof *p);
}

// The frame as the adapter sends it: the inline bytes behind the TX command
// without the header pad, then the fragment's payload from the packet.
std::vector<uint8_t> prvFrame(const MMAC_FRAG_DESC& d) {
    std::vector<uint8_t> frame;
    const UCHAR* inl = d.inlineBuffer + d.hcTxLength;
    const ULONG inlineLength = d.bufferLength - d.hcTxLength;
    const ULONG header = d.macHeaderLength;
    frame.insert(frame.end(), inl, inl + std::min(header, inlineLength));
    if (inlineLength > header + d.headerPad)
        frame.insert(frame.end(), inl + header + d.headerPad, inl + inlineLength);
    ULONG skip = static_cast<USHORT>(d.payloadOffset);
    ULONG left = static_cast<USHORT>(d.payloadLength);
    NET_BUFFER_LIST* list = d.node != nullptr ? d.node->packet : nullptr;
    NET_BUFFER* nb = list != nullptr ? list->FirstNetBuffer : nullptr;
    if (nb != nullptr) {
        skip += nb->CurrentMdlOffset;
        for (MDL* m = nb->CurrentMdl; m != nullptr && left != 0; m = m->Next) {
            if (skip >= m->ByteCount) {
                skip -= m->ByteCount;
                continue;
            }
            const ULONG n = std::min(left, m->ByteCount - skip);
            const auto* va = static_cast<const uint8_t*>(m->MappedSystemVa) + skip;
            frame.insert(frame.end(), va, va + n);
            left -= n;
            skip = 0;
        }
    }
    return frame;
}

// Releases every queued packet of the pending contexts into the chain.
NTSTATUS prvRelease(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MIB* mib = fpGetMib(service->fp);
    USHORT hcTx = 0;
    mhiffGetCmdLen(mib, HC_TX, 0, &hcTx);
    std::vector<TID_CONTEXT*> pending;
    pending.swap(prvPending());
    for (TID_CONTEXT* c : pending) {
        FIFO* q = prvFifo(c);
        while (q->head != nullptr) {
            HTX_NODE* node = q->head;
            q->head = node->next;
            if (q->head == nullptr) q->tail = nullptr;
            node->next = nullptr;
            --q->queued;
            ++q->scheduled;
            MMAC_FRAG_DESC* d = nullptr;
            OS_MEM_ALLOC(&d, sizeof(MMAC_FRAG_DESC), 1, MTX_FRAG_DESC_LOOKASIDE_TAG);
            if (d == nullptr) {
                mmacTxUtilPostDropPacketEvent(flow, nullptr, node);
                continue;
            }
            std::memset(d, 0, sizeof *d);
            d->node = node;
            d->hcTxLength = hcTx;
            d->accessCategory = prvAccessCategory(q->index);
            d->tidIndex = q->index;
            d->interfaceId = node->record != nullptr ? node->record->panFrame : 0;
            mTxUtilHandleTtl(node, flow, d);
            auto* p = static_cast<MTX_TX_PACKET*>(cfAllocate(flow, sizeof(MTX_TX_PACKET)));
            if (p == nullptr) {
                OS_MEM_FREE(d, sizeof(MMAC_FRAG_DESC), 1);
                mmacTxUtilPostDropPacketEvent(flow, nullptr, node);
                continue;
            }
            *p = MTX_TX_PACKET{d, q->index, 0};
            cfCreateAndPostEvent(flow, MMAC_EV_TX_PACKET, 0, p, sizeof *p);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS prvMpduReady(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* event) {
    auto* list = static_cast<MMAC_FRAG_LIST*>(event->payload);
    if (list == nullptr || list->count == 0 || list->count > MTX_MAX_FRAGMENTS) return STATUS_SUCCESS;
    standins::FragmentList record;
    record.interfaceId = list->interfaceId;
    for (ULONG i = 0; i < list->count; ++i) {
        const MMAC_FRAG_DESC& d = *list->fragments[i];
        record.fragments.push_back(standins::SentFragment{d, prvFrame(d)});
    }
    HTX_NODE* node = list->fragments[0]->node;
    standins::control().mpduReady.push_back(std::move(record));
    for (ULONG i = 0; i < list->count; ++i) prvPostFree(flow, list->fragments[i], i == 0 ? 1 : 0);
    if (node != nullptr && node->record != nullptr) node->record->fragmentCount = 0;
    return prvPostComplete(flow, node, static_cast<ULONG>(standins::control().txStatus));
}

NTSTATUS prvDropPacket(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* event) {
    auto* p = static_cast<MTX_DROP_PACKET*>(event->payload);
    if (p == nullptr) return STATUS_SUCCESS;
    ++standins::control().drops;
    if (p->descriptor != nullptr) prvPostFree(flow, p->descriptor, 1);
    return prvPostComplete(flow, p->node, p->status);
}

NTSTATUS prvIndicateComplete(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    auto* p = static_cast<COMPLETE*>(event->payload);
    if (p == nullptr) return STATUS_SUCCESS;
    standins::control().txCompletions.push_back({p->node, p->status});
    return mmacAlIndicateSendComplete(service->fp, p->node, p->status);
}

NTSTATUS prvFreeDescriptor(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    auto* p = static_cast<FREE_DESC*>(event->payload);
    if (p != nullptr && p->descriptor != nullptr)
        OS_MEM_FREE(p->descriptor, sizeof(MMAC_FRAG_DESC), p->fromLookaside);
    return STATUS_SUCCESS;
}

// What the scheduler writes at its start: each access category on the queue of its number.
NTSTATUS prvSetupQueues(FLOW_PROCESSOR* fp) {
    MIB* mib = fpGetMib(fp);
    if (mib == nullptr) return STATUS_SUCCESS;
    const MMAC_AC_QUEUE_MAP map{{0, 1, 2, 3}};
    return mibOrdVarLenTblSetLocked(mib, MIB_VORD_AC_QUEUE_MAP, sizeof map, &map);
}

const standins::Extra kExtras[] = {
    {MMAC_EV_SEND_PACKET_ARRAY, prvRelease},
    {MMAC_EV_MPDU_READY, prvMpduReady},
    {MMAC_EV_DROP_PACKET, prvDropPacket},
    {MMAC_EV_INDICATE_SEND_COMPLETE, prvIndicateComplete},
};
const standins::Extra kMoreExtras[] = {
    {MMAC_EV_FREE_MMAC_FRAG_DESC, prvFreeDescriptor},
};

}  // namespace

NTSTATUS mmacTidContextInit(const MIB_STA_IDENTITY*, TID_CONTEXT* context, ULONG index) {
    if (context == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(context, 0, sizeof *context);
    FIFO* q = prvFifo(context);
    q->magic = kMagic;
    q->index = index;
    ++standins::control().tidContexts;
    return STATUS_SUCCESS;
}

void mmacTidContextFree(TID_CONTEXT* context) {
    if (context == nullptr || prvFifo(context)->magic != kMagic) return;
    auto& p = prvPending();
    p.erase(std::remove(p.begin(), p.end(), context), p.end());
    prvFifo(context)->magic = 0;
    --standins::control().tidContexts;
}

NTSTATUS mmacTidContextPacketInsert(TID_CONTEXT* context, HTX_NODE* node) {
    if (context == nullptr || node == nullptr || prvFifo(context)->magic != kMagic) return STATUS_UNSUCCESSFUL;
    FIFO* q = prvFifo(context);
    node->next = nullptr;
    if (q->tail != nullptr)
        q->tail->next = node;
    else
        q->head = node;
    q->tail = node;
    ++q->queued;
    auto& p = prvPending();
    if (std::find(p.begin(), p.end(), context) == p.end()) p.push_back(context);
    return STATUS_SUCCESS;
}

USHORT mmacTidContextAdvanceSequenceNumber(TID_CONTEXT* context) {
    if (context == nullptr) return 0;
    FIFO* q = prvFifo(context);
    const USHORT s = static_cast<USHORT>(q->sequence << 4);
    q->sequence = static_cast<USHORT>((q->sequence + 1) & 0xFFF);
    return s;
}

NTSTATUS mmacTidContextFlushPackets(TID_CONTEXT* context, CURRENT_FLOW* flow) {
    if (context == nullptr || prvFifo(context)->magic != kMagic) return STATUS_UNSUCCESSFUL;
    FIFO* q = prvFifo(context);
    while (HTX_NODE* node = q->head) {
        q->head = node->next;
        node->next = nullptr;
        --q->queued;
        mmacTxUtilPostDropPacketEvent(flow, nullptr, node);
    }
    q->tail = nullptr;
    return STATUS_SUCCESS;
}

ULONG mmacTidContextGetQueuedPacketCount(const TID_CONTEXT* context) {
    if (context == nullptr) return 0;
    const auto extra = standins::control().txQueued.find(context);
    return prvFifo(context)->queued + (extra != standins::control().txQueued.end() ? extra->second : 0);
}
ULONG mmacTidContextGetScheduledPacketsCount(const TID_CONTEXT* context) {
    return context != nullptr ? prvFifo(context)->scheduled : 0;
}

NTSTATUS mscdAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    prvPending().clear();
    NTSTATUS s = standins::add(fp, serviceIndex, service, "MmacScheduler", kExtras);
    if (s != STATUS_SUCCESS) return s;
    fpRegisterEvent(fp, kMoreExtras[0].eventId, serviceIndex, kMoreExtras[0].handler);
    s = prvSetupQueues(fp);
    if (s != STATUS_SUCCESS) {  // a service that failed is not kept
        (*service)->destructor(*service);
        *service = nullptr;
    }
    return s;
}
