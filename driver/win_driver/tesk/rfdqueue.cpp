// Receive ring and notification dispatch.
#include "tesk/rfdqueue.h"

#include <cstring>

#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/nal.h"
#include "tesk/nicstate.h"
#include "tesk/tfdqueue.h"

namespace {

constexpr ULONG kHeaderOffset = 4;  // the length word comes first
constexpr ULONG kMinPacketLength = sizeof(HOST_CMD_HDR);
constexpr LONG kAnyResponse = 0xFF;  // a polled wait for any response
// The receive ring's write pointer: TVK families (a shadow register where
// TESK_CFG_SHADOW_REGS says so) and QNL.
constexpr ULONG kRxWritePtr = 0x1BC8;
constexpr ULONG kRxWritePtrQnl = 0xC20;


bool prvIsQnl(const RFD_QUEUE* q) { return (q->config->flags & TESK_FAMILY_QNL) != 0; }

void prvPlace(RFD_QUEUE* q, ULONG entry, RFD_BUFFER* b) {
    q->entries[entry] = b;
    auto* ring = static_cast<ULONG*>(q->ring.alignedVirtualAddress);
    ring[entry] = prvIsQnl(q) ? static_cast<ULONG>(b->physicalAddress)
                              : static_cast<ULONG>(b->physicalAddress >> 8);
}

ULONGLONG prvMicroseconds(LONGLONG ticks) {
    LARGE_INTEGER f;
    KeQueryPerformanceCounter(&f);
    return f.QuadPart == 0 ? 0 : static_cast<ULONGLONG>(ticks) * 1000000ull / static_cast<ULONGLONG>(f.QuadPart);
}

void prvCallNotify(TESK_CONTEXT* tesk, PVOID packet) {
    if (tesk->callbacks.notifyCallback != nullptr)
        tesk->callbacks.notifyCallback(tesk->callbacks.context, packet);
}

// Where a packet lies in a closed buffer. Every length the adapter wrote is
// checked against the buffer before it is used.
struct RfdPacket {
    ULONG length;  // RX_PACKET_LEN of its length word
    bool fits;     // the packet lies inside the buffer
    ULONG next;    // offset of the buffer's next packet; RFD_BUFFER_BYTES after the last
};

// Takes one use of the buffer for the packet at offset and marks the buffer's
// last packet: one packet per buffer on QNL, else packets at the stride until
// the end marker or the buffer's end.
RfdPacket prvRfdLocatePacket(RFD_QUEUE* q, RFD_BUFFER* b, const UCHAR* base, ULONG offset) {
    RfdPacket p{0, false, RFD_BUFFER_BYTES};
    NdisAcquireSpinLock(&q->lock);
    ++b->use;
    const bool wordInside = offset + 8 <= RFD_BUFFER_BYTES;
    p.length = wordInside ? leRead32(base + offset) & RX_PACKET_LEN : 0;
    p.fits = wordInside && p.length >= kMinPacketLength &&
             offset + kHeaderOffset + p.length <= RFD_BUFFER_BYTES;
    if (p.fits && !prvIsQnl(q)) {
        p.next = offset + rfdPacketStride(p.length);
        if (p.next + 4 > RFD_BUFFER_BYTES || leRead32(base + p.next) == RFD_END_MARKER)
            p.next = RFD_BUFFER_BYTES;
    }
    if (p.next >= RFD_BUFFER_BYTES) b->use |= RFD_USE_END;
    NdisReleaseSpinLock(&q->lock);
    return p;
}

// A command's response: completes the command on its queue and tells a
// polled waiter (wantedId 0xFF wants any response) that it arrived.
void prvRfdCompleteCommand(RFD_QUEUE* q, TESK_CONTEXT* tesk, RFD_BUFFER* b, HOST_CMD_HDR* hdr,
                           ULONG packetLength, LONG wantedId, ULONG* matched) {
    TFD_QUEUE* tq = nullptr;
    if (tesk->tfdQueueMgr != nullptr &&
        tfdQueueMgrGetQueue(tesk->tfdQueueMgr, hdr->queue & RFD_SEQ_QUEUE_MASK, &tq) == STATUS_SUCCESS)
        tfdQueueSendComplete(tq, hdr, tesk->callbacks.currentCommandFlow, packetLength);
    if (matched != nullptr && (wantedId == kAnyResponse || (wantedId >= 0 && hdr->id == static_cast<UCHAR>(wantedId))))
        *matched = 1;
    rfdQueueReturnBuffer(q, b);
}

// A received frame goes to the lower MAC, which may keep the buffer; below
// the low-water mark (or without a receiver) the buffer comes back at once.
void prvRfdDeliverFrame(RFD_QUEUE* q, TESK_CONTEXT* tesk, RFD_BUFFER* b, HOST_CMD_HDR* hdr) {
    TESK_RX_RECORD info{};
    const ULONG ringLow = q->count < q->lowWater ? 1 : 0;
    info.ringLow = ringLow;
    info.buffer = b;
    info.packet = hdr;
    if (q->config->flags & TESK_CFG_CLK_SYNC)
        info.timeStamp = static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart);
    if (tesk->callbacks.rxCallback != nullptr)
        tesk->callbacks.rxCallback(tesk->callbacks.context, &info);
    if (ringLow == 1 || tesk->callbacks.rxCallback == nullptr) rfdQueueReturnBuffer(q, b);
}

// A notification: received frames, the alive response, block-ack sequence
// changes, and every other one to the lower MAC.
void prvRfdNotification(RFD_QUEUE* q, TESK_CONTEXT* tesk, RFD_BUFFER* b, HOST_CMD_HDR* hdr,
                        ULONG packetLength) {
    switch (hdr->id) {
        case NTFY_QNL_RX_FRAME:
        case NTFY_RX_PHY:
        case NTFY_RX_MPDU:
        case NTFY_RX_FRAME:
            prvRfdDeliverFrame(q, tesk, b, hdr);
            return;
        case NTFY_ALIVE:
            nicHandleAliveResponse(tesk, hdr, packetLength);
            prvCallNotify(tesk, hdr);
            break;
        case NTFY_BA_SSN:
            if (tesk->tfdQueueMgr != nullptr)
                tfdQueueMgrHandleSsnChange(tesk->tfdQueueMgr, hdr, packetLength);
            if (tesk->callbacks.baSequenceCallback != nullptr)
                tesk->callbacks.baSequenceCallback(tesk->callbacks.context, hdr, packetLength);
            break;
        default:
            prvCallNotify(tesk, hdr);
            break;
    }
    rfdQueueReturnBuffer(q, b);
}

// The packets of one closed buffer; a packet that does not fit ends the
// buffer's walk and is dropped. In polled mode only the alive response of the
// notifications is handled.
NTSTATUS prvRfdQueueDispatch(RFD_QUEUE* q, TESK_CONTEXT* tesk, ULONG entry, LONG wantedId,
                             ULONG* matched) {
    RFD_BUFFER* b = q->entries[entry];
    if (b == nullptr || b->virtualAddress == nullptr) return STATUS_UNSUCCESSFUL;
    auto* base = static_cast<UCHAR*>(b->virtualAddress);
    b->use = 0;
    for (ULONG offset = 0;;) {
        const RfdPacket p = prvRfdLocatePacket(q, b, base, offset);
        if (!p.fits) {
            LOG_TRACE();
            rfdQueueReturnBuffer(q, b);
            return STATUS_SUCCESS;
        }
        auto* hdr = reinterpret_cast<HOST_CMD_HDR*>(base + offset + kHeaderOffset);
        if ((hdr->queue & RFD_SEQ_NOTIFICATION) == 0)
            prvRfdCompleteCommand(q, tesk, b, hdr, p.length, wantedId, matched);
        else if ((q->config->flags & TESK_CFG_POLLED) && hdr->id != NTFY_ALIVE)
            rfdQueueReturnBuffer(q, b);
        else
            prvRfdNotification(q, tesk, b, hdr, p.length);
        if (p.next >= RFD_BUFFER_BYTES) return STATUS_SUCCESS;
        offset = p.next;
    }
}

}  // namespace

NTSTATUS rfdQueueAlloc(RFD_QUEUE** out, NDIS_HANDLE adapterHandle, ULONG n) {
    *out = nullptr;
    RFD_QUEUE* q = nullptr;
    OS_MEM_ALLOC(&q, sizeof(RFD_QUEUE), 0, PoolTag("_U4C"));
    if (q == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(q, 0, sizeof(*q));
    NdisAllocateSpinLock(&q->lock);
    q->adapterHandle = adapterHandle;
    q->capacity = n;
    bool ok = OsAllocSharedMemoryArray(adapterHandle, RFD_BUFFER_BYTES, n - 2, 4096, 0, &q->buffers) ==
              STATUS_SUCCESS;
    if (ok) {
        OS_MEM_ALLOC(&q->records, (n - 2) * sizeof(RFD_BUFFER), 0, PoolTag("_U4C"));
        ok = q->records != nullptr;
    }
    if (ok) {
        OsAllocSharedMemoryAligned(adapterHandle, n * 4, 4096, 0, &q->ring);
        OsAllocSharedMemoryAligned(adapterHandle, 4096, 4096, 0, &q->statusPage);
        OS_MEM_ALLOC(&q->entries, n * sizeof(RFD_BUFFER*), 0, PoolTag("_U4D"));
        OS_MEM_ALLOC(&q->spare, n * sizeof(RFD_BUFFER*), 0, PoolTag("_U4E"));
        ok = q->ring.alignedVirtualAddress != nullptr && q->statusPage.alignedVirtualAddress != nullptr &&
             q->entries != nullptr && q->spare != nullptr;
    }
    if (!ok) {
        rfdQueueFree(q);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(q->entries, 0, n * sizeof(RFD_BUFFER*));
    std::memset(q->spare, 0, n * sizeof(RFD_BUFFER*));
    std::memset(q->statusPage.alignedVirtualAddress, 0, 4096);
    for (ULONG i = 0; i < n - 2; ++i) {
        const OS_SHARED_MEMORY_DESC& d = q->buffers.descriptors[i];
        q->records[i] = RFD_BUFFER{d.alignedVirtualAddress, d.alignedPhysicalAddress, RFD_BUFFER_BYTES, 0};
    }
    *out = q;
    return STATUS_SUCCESS;
}

void rfdQueueFree(RFD_QUEUE* q) {
    if (q == nullptr) return;
    const ULONG n = q->capacity;
    if (q->spare != nullptr) OS_MEM_FREE(q->spare, n * sizeof(RFD_BUFFER*), 0);
    if (q->entries != nullptr) OS_MEM_FREE(q->entries, n * sizeof(RFD_BUFFER*), 0);
    if (q->statusPage.virtualAddress != nullptr) OsFreeSharedMemory(q->adapterHandle, &q->statusPage);
    if (q->ring.virtualAddress != nullptr) OsFreeSharedMemory(q->adapterHandle, &q->ring);
    if (q->records != nullptr) OS_MEM_FREE(q->records, (n - 2) * sizeof(RFD_BUFFER), 0);
    if (q->buffers.descriptors != nullptr) OsFreeSharedMemoryArray(q->adapterHandle, &q->buffers);
    NdisFreeSpinLock(&q->lock);
    OS_MEM_FREE(q, sizeof(RFD_QUEUE), 0);
}

void rfdQueueInit(RFD_QUEUE* q, NAL_CONTEXT* nal, TESK_CONFIG* config) {
    q->nal = nal;
    q->config = config;
    q->lowWater = q->capacity / 4;
    q->fillLimit = q->capacity - 2;
    for (ULONG i = 0; i < q->capacity - 2; ++i) prvPlace(q, i, &q->records[i]);
    q->readIndex = 0;
    q->writeIndex = q->count = q->capacity - 2;
}

void rfdQueueReset(RFD_QUEUE* q) {
    NdisAcquireSpinLock(&q->lock);
    const ULONG n = q->capacity;
    std::memcpy(q->spare, q->entries, n * sizeof(RFD_BUFFER*));
    const ULONG oldRead = q->readIndex, oldWrite = q->writeIndex;
    q->readIndex = q->writeIndex = q->count = 0;
    static_cast<ULONG*>(q->statusPage.alignedVirtualAddress)[0] = 0;
    for (ULONG i = oldRead; i != oldWrite; i = (i + 1) % n) {
        prvPlace(q, q->writeIndex, q->spare[i]);
        ++q->writeIndex;
        ++q->count;
    }
    const ULONG sizeLog = q->config->rfdQueueSize;
    nalEndWake(q->nal);  // a wake asked of the adapter before its reset is void
    q->nicWriteIndex = q->writeIndex & ~7u;
    if (!prvIsQnl(q)) {
        nalDirectWriteReg(q->nal, kRxWritePtr, q->writeIndex & ~7u);
        nalDirectWriteReg(q->nal, 0x1BC4, static_cast<ULONG>(q->ring.alignedPhysicalAddress >> 8));
        nalDirectWriteReg(q->nal, 0x1BC0, static_cast<ULONG>(q->statusPage.alignedPhysicalAddress >> 4));
        nalDirectWriteReg(q->nal, 0x1C00, sizeLog << 20 | q->config->rbTimeout << 4 | 0x80011004);
        nalWriteReg(q->nal, CSR_INT_COALESCING, q->config->hostIntTimeout);
    } else {
        nalDirectWriteReg(q->nal, kRxWritePtrQnl, q->writeIndex & ~7u);
        nalDirectWriteReg(q->nal, 0xC04, static_cast<ULONG>(q->ring.alignedPhysicalAddress));
        nalDirectWriteReg(q->nal, 0xC24, static_cast<ULONG>(q->statusPage.alignedPhysicalAddress));
        nalDirectWriteReg(q->nal, 0xC00, sizeLog << 20 | 0xA9001010);
    }
    NdisReleaseSpinLock(&q->lock);
}

void rfdQueueStop(RFD_QUEUE* q) {
    const bool qnl = prvIsQnl(q);
    NdisAcquireSpinLock(&q->lock);
    nalSetConstMacAccess(q->nal);
    nalDirectWriteReg(q->nal, qnl ? 0xC00 : 0x1C00, 0);
    // Until the receive DMA reports idle; the outcome is not used.
    (void)nalDirectWaitRegBits(q->nal, qnl ? 0xCC4 : 0x1C44, 1u << 24, 1u << 24, 1000);
    nalReleaseConstMacAccess(q->nal);
    NdisReleaseSpinLock(&q->lock);
}

void rfdQueueUpdateNicPtrs(RFD_QUEUE* q) {
    NdisAcquireSpinLock(&q->lock);
    if (q->pushPending) {
        const ULONG flags = q->config->flags;
        const ULONG value = q->writeIndex & ~7u;
        const ULONG reg = prvIsQnl(q) ? kRxWritePtrQnl : kRxWritePtr;
        if (flags & TESK_CFG_SHADOW_REGS) {
            nalWriteShadowReg(q->nal, kRxWritePtr, value);  // asleep too, no wake needed
            q->nicWriteIndex = value;
            q->pushPending = 0;
        } else if ((flags & TESK_CFG_NIC_PM) && (nalReadReg(q->nal, 0x054) & 1)) {
            nalRequestWake(q->nal);
        } else {
            nalDirectWriteReg(q->nal, reg, value);
            q->nicWriteIndex = value;
            q->pushPending = 0;
        }
    }
    NdisReleaseSpinLock(&q->lock);
}

void rfdQueueReturnBuffer(RFD_QUEUE* q, RFD_BUFFER* b) {
    NdisAcquireSpinLock(&q->lock);
    if ((b->use & RFD_USE_COUNT_MASK) == 0) {
        NdisReleaseSpinLock(&q->lock);
        UTIL_ASSERT(false);
        return;
    }
    --b->use;
    if (b->use == RFD_USE_END) {
        b->use = 0;
        prvPlace(q, q->writeIndex, b);
        q->writeIndex = (q->writeIndex + 1) % q->capacity;
        ++q->count;
        if (q->writeIndex % 8 == 0) q->pushPending = 1;
    }
    NdisReleaseSpinLock(&q->lock);
    rfdQueueUpdateNicPtrs(q);
}

NTSTATUS rfdQueueProcessFragments(RFD_QUEUE* q, TESK_CONTEXT* tesk, LONG wantedId, bool rxOnly,
                                  ULONG* matched, ULONG* more) {
    const LONGLONG t0 = KeQueryPerformanceCounter(nullptr).QuadPart;
    const LONGLONG deadline = t0 + static_cast<LONGLONG>(q->config->maxDpcTime);
    bool processed = false;
    if (more != nullptr) *more = 0;
    for (;;) {
        NdisAcquireSpinLock(&q->lock);
        ULONG r = q->readIndex;
        // The closed index comes from the adapter: it may only close buffers
        // it was told of, else a buffer returned since its walk (or one held
        // by a consumer) would be handed out again with its old packets.
        ULONG c = (static_cast<volatile ULONG*>(q->statusPage.alignedVirtualAddress)[0] & 0xFFF) % q->capacity;
        const ULONG lent = (q->nicWriteIndex + q->capacity - r) % q->capacity;
        if ((c + q->capacity - r) % q->capacity > lent) {
            LOG_TRACE();
            c = r;
        }
        const bool fresh = r != c;
        q->readIndex = c;
        NdisReleaseSpinLock(&q->lock);
        for (; r != c;) {
            if (prvRfdQueueDispatch(q, tesk, r, wantedId, matched) != STATUS_SUCCESS)
                return STATUS_UNSUCCESSFUL;
            NdisAcquireSpinLock(&q->lock);
            --q->count;
            r = (r + 1) % q->capacity;
            NdisReleaseSpinLock(&q->lock);
            processed = true;
            if (more != nullptr && KeQueryPerformanceCounter(nullptr).QuadPart > deadline && r != c) {
                NdisAcquireSpinLock(&q->lock);
                q->readIndex = r;
                NdisReleaseSpinLock(&q->lock);
                *more = 1;
                return STATUS_SUCCESS;
            }
        }
        const ULONGLONG elapsed = prvMicroseconds(KeQueryPerformanceCounter(nullptr).QuadPart - t0);
        if (elapsed >= 10 && !fresh && (rxOnly || elapsed >= 50 || processed)) return STATUS_SUCCESS;
        NdisStallExecution(10);
    }
}
