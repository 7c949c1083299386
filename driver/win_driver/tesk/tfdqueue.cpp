// Transmit queue manager and the host-command queue.
#include "tesk/tfdqueue.h"

#include <cstring>

#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/mhiff.h"
#include "tesk/nal.h"

namespace {


// The QNL test selects a separate TFD format (up to 4 buffers of 8 bytes instead of 20 of 6) and a
// separate register set. Code that builds a TFD and code that reads it back must use the same
// answer, or counts and lengths come out of the wrong bits.
bool prvIsQnl(const TESK_CONFIG* config) { return (config->flags & TESK_FAMILY_QNL) != 0; }
bool prvIsTvk(const TESK_CONFIG* config) { return (config->flags & TESK_FAMILY_TVK) != 0; }
bool prvIsVln(const TESK_CONFIG* config) { return (config->flags & TESK_FAMILY_VLN) != 0; }
// LNQ and VLN share one set of scheduler register addresses and the 640-byte byte-count tables;
// the remaining non-QNL families use the other set and 1024 bytes per table.
bool prvWideLayout(const TESK_CONFIG* config) {
    return (config->flags & (TESK_FAMILY_LNQ | TESK_FAMILY_VLN)) != 0;
}

// Also cleans up after a half-finished prvTfdQueueAlloc: the structure was zeroed there, so a
// member that was not obtained yet is still null and is passed over. The lock is freed
// unconditionally, so it has to exist before the first failure path can lead here.
void prvTfdQueueFree(NDIS_HANDLE adapterHandle, TFD_QUEUE* q) {
    if (q == nullptr) return;
    if (q->records != nullptr) OS_MEM_FREE(q->records, q->slots * sizeof(TFD_CMD_SLOT_INFO), 0);
    if (q->slotBlock.virtualAddress != nullptr) OsFreeSharedMemory(adapterHandle, &q->slotBlock);
    OsFreeSharedMemoryArray(adapterHandle, &q->slotBuffers);
    if (q->ring.virtualAddress != nullptr) OsFreeSharedMemory(adapterHandle, &q->ring);
    NdisFreeSpinLock(&q->lock);
    OS_MEM_FREE(q, sizeof(TFD_QUEUE), 0);
}

// Builds one queue from a ring of TFDs with a fixed number of entries, plus a possibly smaller
// number of slots, each with a buffer and a record. Returns null with everything released when a
// part cannot be had. Indices, fill limit and config are left for prvTfdQueueInit.
TFD_QUEUE* prvTfdQueueAlloc(NDIS_HANDLE adapterHandle, ULONG slots, ULONG tfdBytes) {
    TFD_QUEUE* q = nullptr;
    OS_MEM_ALLOC(&q, sizeof(TFD_QUEUE), 0, PoolTag("_U51"));
    if (q == nullptr) return nullptr;
    // The zeroing has to come before the allocations, because prvTfdQueueFree decides by null
    // pointers what there is to release.
    std::memset(q, 0, sizeof(*q));
    NdisAllocateSpinLock(&q->lock);
    q->slots = slots;
    q->tfdBytes = tfdBytes;
    OsAllocSharedMemoryAligned(adapterHandle, TFD_RING_ENTRIES * tfdBytes, 0x4000, 0, &q->ring);
    OsAllocSharedMemoryAligned(adapterHandle, slots * TFD_SLOT_BYTES, 4096, 0, &q->slotBlock);
    // The slots' buffers one by one when one block for all of them cannot be had.
    const bool contiguous = q->slotBlock.alignedVirtualAddress != nullptr;
    if (!contiguous &&
        OsAllocSharedMemoryArray(adapterHandle, TFD_SLOT_BYTES, slots, 4096, 0, &q->slotBuffers) !=
            STATUS_SUCCESS) {
        prvTfdQueueFree(adapterHandle, q);
        return nullptr;
    }
    OS_MEM_ALLOC(&q->records, slots * sizeof(TFD_CMD_SLOT_INFO), 0, PoolTag("_U52"));
    if (q->ring.alignedVirtualAddress == nullptr || q->records == nullptr) {
        prvTfdQueueFree(adapterHandle, q);
        return nullptr;
    }
    // The flag tells tfdQueueSlotBuffer and tfdQueueSlotPhysical which of the two allocations
    // holds the slots, so it must be set before either is called.
    q->flags = contiguous ? TFD_FLAG_CONTIGUOUS : 0;
    std::memset(q->records, 0, slots * sizeof(TFD_CMD_SLOT_INFO));
    std::memset(q->ring.alignedVirtualAddress, 0, TFD_RING_ENTRIES * tfdBytes);
    return q;
}

// Adds one buffer to a TFD; nothing when the length is 0 or the TFD is full.
bool prvTfdAddBuffer(bool qnl, UCHAR* tfd, ULONGLONG physical, ULONG length) {
    if (length == 0) return true;
    if (qnl) {
        // The buffer count sits in bits 24 to 26 of the first word. Only those bits are replaced,
        // so padding and frame flags already stored in the upper bits of that byte survive later
        // additions.
        ULONG first = leRead32(tfd);
        const ULONG n = (first >> 24) & 0x7;
        if (n >= 4) return false;
        leWrite32(tfd + 4 + 8 * n, static_cast<ULONG>(physical));
        leWrite32(tfd + 8 + 8 * n, length);
        first = (first & ~0x07000000u) | ((n + 1) << 24);
        leWrite32(tfd, first);
    } else {
        const ULONG n = tfd[3] & 0x1F;
        if (n >= 20) return false;
        leWrite32(tfd + 4 + 6 * n, static_cast<ULONG>(physical));
        // Six bytes per buffer: the low 32 address bits, then a 16-bit word with address bits 32
        // to 35 at the bottom and the length in the upper 12 bits. Address 0x312345000 with length
        // 0x100 gives 0x12345000 and 0x1003. Longer lengths would be cut by the mask, which is why
        // prvTfdQueueMap checks them first.
        leWrite16(tfd + 8 + 6 * n, static_cast<USHORT>(((physical >> 32) & 0xF) | ((length & 0xFFF) << 4)));
        tfd[3] = static_cast<UCHAR>((tfd[3] & ~0x1F) | (n + 1));
    }
    return true;
}

// Takes the queue lock and writes the header of the next slot; a full queue
// gives false with the lock released.
bool prvTfdQueueBegin(TFD_QUEUE* q, UCHAR id, ULONG* slot, HOST_CMD_HDR* hdr) {
    NdisAcquireSpinLock(&q->lock);
    // The limit lies two below the slot count, so a full queue can be told from an empty one and
    // the slot of the oldest pending entry is not overwritten.
    if (q->count >= q->fillLimit) {
        NdisReleaseSpinLock(&q->lock);
        return false;
    }
    *slot = q->writeIndex % q->slots;
    *hdr = HOST_CMD_HDR{id, 0, static_cast<UCHAR>(*slot), static_cast<UCHAR>(q->id & 0x1F)};
    // On success the lock stays held, so that the slot and the write index cannot be taken by
    // another sender while the caller fills them in. The caller must release it on each of its
    // paths.
    std::memcpy(tfdQueueSlotBuffer(q, *slot), hdr, sizeof *hdr);
    return true;
}

// Called whenever an entry completes, so that tfdQueueMgrCheckForHang counts only the checks made
// since the last progress.
void prvTfdQueueResetHang(TFD_QUEUE* q) {
    q->hangCounter = 0;
    q->consecutiveStuck = 0;
}

// Byte-count entry of a TFD index (the scheduler reads the table by TFD
// index, whatever the slot count); the first 64 have a copy 256 entries on,
// which the scheduler reads when it looks past the end of the ring.
void prvSetByteCount(TFD_QUEUE* q, ULONG tfdIndex, USHORT value) {
    if (q->byteCountTable == nullptr) return;
    // A table therefore needs 256 + 64 = 320 entries of two bytes, which is exactly the 640 bytes
    // reserved for the wide layout.
    q->byteCountTable[tfdIndex] = value;
    if (tfdIndex < 64) q->byteCountTable[tfdIndex + TFD_RING_ENTRIES] = value;
}

void prvResetByteCount(TFD_QUEUE* q, ULONG tfdIndex) {
    if (!prvIsVln(q->config) || q->byteCountTable == nullptr) return;
    // Keeps the top four bits, where tfdQueueSendFragment put the station id, and brings the byte
    // count down to 1. An entry of 0x3123 becomes 0x3001.
    prvSetByteCount(q, tfdIndex, static_cast<USHORT>((q->byteCountTable[tfdIndex] & 0xF001) | 1));
}

// Byte 3 is the top byte of the little-endian first word, so these are the same count bits that
// prvTfdAddBuffer maintains.
ULONG prvTfdBufferCount(bool qnl, const UCHAR* tfd) { return qnl ? (tfd[3] & 0x7) : (tfd[3] & 0x1F); }

// Reads back what prvTfdAddBuffer stored: the low 24 bits of the length word for QNL, otherwise
// the upper 12 bits of the 16-bit word. A stored 0x1003 yields 0x100.
ULONG prvTfdBufferLength(bool qnl, const UCHAR* tfd, ULONG n) {
    if (qnl) return static_cast<ULONG>(tfd[8 + 8 * n]) | tfd[9 + 8 * n] << 8 | tfd[10 + 8 * n] << 16;
    return static_cast<ULONG>(tfd[8 + 6 * n] | tfd[9 + 6 * n] << 8) >> 4;
}

// The bytes a frame copy may use: everything behind buffer 0 but the trailer.
ULONG prvCopyRoom(const UCHAR* tfd, bool qnl, ULONG trailerLength) {
    const ULONG used = prvTfdBufferLength(qnl, tfd, 0) + trailerLength;
    // Gives 0 instead of wrapping round when command and trailer already fill the slot, since a
    // wrapped difference would let a frame of nearly any length through.
    return used < TFD_SLOT_BYTES ? TFD_SLOT_BYTES - used : 0;
}

// The NET_BUFFER holding a descriptor's frame, and its scatter-gather list.
const NET_BUFFER* prvFrameBuffer(const TX_FRAME_DESC* desc) {
    const TX_FRAME_NODE* node = desc->node;
    return node != nullptr && node->packet != nullptr ? node->packet->FirstNetBuffer : nullptr;
}
const SCATTER_GATHER_LIST* prvFrameSgList(const TX_FRAME_DESC* desc) {
    const TX_FRAME_NODE* node = desc->node;
    return node != nullptr && node->sgRecord != nullptr ? node->sgRecord->sgList : nullptr;
}

// Copies the frame (after the skip bytes, frame-length bytes) from the
// packet's MDL chain into the slot buffer behind buffer 0's bytes and
// adds one buffer for them. A frame that does not fit is refused.
NTSTATUS prvTfdQueueCopy(TFD_QUEUE* q, UCHAR* tfd, ULONG slot, const TX_FRAME_DESC* desc,
                         ULONG trailerLength, ULONG* copied) {
    const bool qnl = prvIsQnl(q->config);
    *copied = 0;
    // Checked before a byte is moved, because the copy loop below is bounded by the frame length
    // and not by the slot size.
    if (desc->frameLength > prvCopyRoom(tfd, qnl, trailerLength)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG first = prvTfdBufferLength(qnl, tfd, 0);
    UCHAR* dest = tfdQueueSlotBuffer(q, slot) + first;
    const NET_BUFFER* nb = prvFrameBuffer(desc);
    ULONG done = 0;
    if (nb != nullptr) {
        // Both offsets are counted from the start of the current MDL and may reach past it. With
        // 14 + 24 = 38 bytes to skip and a first MDL of 30 bytes, that MDL is passed over whole
        // and copying starts 8 bytes into the next.
        ULONG skip = nb->CurrentMdlOffset + desc->skipLength;
        for (MDL* m = nb->CurrentMdl; m != nullptr && done < desc->frameLength; m = m->Next) {
            const ULONG length = MmGetMdlByteCount(m);
            if (skip >= length) {
                skip -= length;
                continue;
            }
            // The chain describes physical pages, so each MDL needs a system address before the
            // processor can read it; the mapping can fail and return null.
            const auto* va = static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(m, NormalPagePriority));
            if (va == nullptr) break;
            ULONG n = length - skip;
            if (n > desc->frameLength - done) n = desc->frameLength - done;
            std::memcpy(dest + done, va + skip, n);
            done += n;
            skip = 0;
        }
    }
    // The copied bytes directly follow buffer 0 in the slot, so a single further TFD buffer covers
    // them however many MDLs they came from.
    if (done != 0) prvTfdAddBuffer(qnl, tfd, tfdQueueSlotPhysical(q, slot) + first, done);
    *copied = done;
    return STATUS_SUCCESS;
}

// Maps the frame's scatter-gather elements to TFD buffers; a frame with more
// elements than the TFD has room for is copied instead.
NTSTATUS prvTfdQueueMap(TFD_QUEUE* q, UCHAR* tfd, ULONG slot, const TX_FRAME_DESC* desc,
                        ULONG trailerLength, ULONG* copied) {
    const bool qnl = prvIsQnl(q->config);
    *copied = 0;
    const SCATTER_GATHER_LIST* sg = prvFrameSgList(desc);
    if (sg == nullptr) return prvTfdQueueCopy(q, tfd, slot, desc, trailerLength, copied);
    const ULONG n = sg->NumberOfElements;
    // Counts frames by their number of elements; the last bin collects all frames with at least
    // TFD_HISTOGRAM_BINS - 1 of them.
    ++q->histogram[n < TFD_HISTOGRAM_BINS - 1 ? n : TFD_HISTOGRAM_BINS - 1];
    ULONG i = 0;
    // Finds the element where the frame begins behind the skipped bytes. With elements of 64 and
    // 1500 bytes and 80 to skip, it ends with i = 1 and offset = 16.
    ULONG offset = desc->skipLength;
    while (i < n && offset >= sg->Elements[i].Length) offset -= sg->Elements[i++].Length;
    if (desc->frameLength == 0) return STATUS_SUCCESS;
    if (i >= n) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    // Buffer 0 already holds the header and the command, which leaves 3 of 4 buffers on QNL and 19
    // of 20 elsewhere. A trailer takes one more, hence 18; without that reserve, adding the
    // trailer later would find the TFD full.
    const ULONG capacity = qnl ? 3 : (trailerLength != 0 ? 18 : 19);
    if (n - i > capacity) return prvTfdQueueCopy(q, tfd, slot, desc, trailerLength, copied);
    ULONG left = desc->frameLength;
    // The offset applies to the first mapped element alone and is reset for those after it. A
    // failure inside the loop leaves a partly filled TFD behind, which tfdQueueSendFragment
    // clears.
    for (; i < n && left != 0; ++i, offset = 0) {
        const SCATTER_GATHER_ELEMENT& e = sg->Elements[i];
        ULONG length = e.Length - offset;
        if (length > left) length = left;
        // A full TFD, or a length its 12-bit field cannot hold.
        if (prvTfdBufferCount(qnl, tfd) >= (qnl ? 4u : 20u) || (!qnl && length > 0xFFF))
            return STATUS_UNSUCCESSFUL;
        prvTfdAddBuffer(qnl, tfd, static_cast<ULONGLONG>(e.Address.QuadPart) + offset, length);
        left -= length;
    }
    // The elements end before the frame does: a short frame is not sent.
    if (left != 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Whether a slot holds a pending entry: its TFD lies between the read and
// the write index, and its record was not completed yet.
bool prvSlotPending(const TFD_QUEUE* q, ULONG slot) {
    if (slot >= q->slots) return false;
    // Distance of the slot from the oldest entry, going round the slots. With 64 slots and a read
    // index of 130 the oldest entry is in slot 2; slot 5 is then 3 away and lies inside the window
    // once at least 4 entries are pending.
    const ULONG distance = (slot + q->slots - q->readIndex % q->slots) % q->slots;
    return distance < q->count && q->records[slot].words.header != 0;
}

// Moves the read index on to a position the adapter reported, one TFD at a
// time; a position outside the pending entries is ignored.
void prvAdvanceTo(TFD_QUEUE* q, ULONG position) {
    // Distance round the ring, which also works when the position has wrapped: from read index 250
    // to position 4 it is (4 + 256 - 250) % 256 = 10. The caller must hold the queue lock.
    const ULONG steps = (position % TFD_RING_ENTRIES + TFD_RING_ENTRIES - q->readIndex) % TFD_RING_ENTRIES;
    if (steps > q->count) {
        LOG_TRACE();
        return;
    }
    for (ULONG i = 0; i < steps; ++i) {
        // The byte-count entry is reset while the read index still points at it, so this must come
        // before the increment.
        prvResetByteCount(q, q->readIndex);
        q->readIndex = (q->readIndex + 1) % TFD_RING_ENTRIES;
        --q->count;
        prvTfdQueueResetHang(q);
    }
}

}  // namespace

ULONG TESK_CMD_QUEUE(const TESK_CONFIG* config) {
    return (config->flags & (TESK_FAMILY_LNQ | TESK_FAMILY_VLN)) ? TESK_CMD_QUEUE_LNQ_VLN
                                                                : TESK_CMD_QUEUE_OTHERS;
}

// Indexed by ring position, whereas records and buffers are indexed by that position modulo the
// slot count. With 32 slots, TFD 40 uses slot 8.
UCHAR* tfdQueueTfd(TFD_QUEUE* q, ULONG index) {
    return static_cast<UCHAR*>(q->ring.alignedVirtualAddress) + (index % TFD_RING_ENTRIES) * q->tfdBytes;
}
// The slot must be below the queue's slot count; no check is made here. The processor address
// returned and the address from tfdQueueSlotPhysical refer to the same buffer and must be used
// with the same slot number.
UCHAR* tfdQueueSlotBuffer(TFD_QUEUE* q, ULONG slot) {
    if (!(q->flags & TFD_FLAG_CONTIGUOUS))
        return static_cast<UCHAR*>(q->slotBuffers.descriptors[slot].alignedVirtualAddress);
    return static_cast<UCHAR*>(q->slotBlock.alignedVirtualAddress) + slot * TFD_SLOT_BYTES;
}
ULONGLONG tfdQueueSlotPhysical(TFD_QUEUE* q, ULONG slot) {
    if (!(q->flags & TFD_FLAG_CONTIGUOUS)) return q->slotBuffers.descriptors[slot].alignedPhysicalAddress;
    return q->slotBlock.alignedPhysicalAddress + static_cast<ULONGLONG>(slot) * TFD_SLOT_BYTES;
}

// Hands out a manager only when everything was obtained; otherwise the output stays null and the
// parts are released through tfdQueueMgrFree. The result still needs tfdQueueMgrInit, which
// supplies the register access object and the queues' config pointers.
NTSTATUS tfdQueueMgrAlloc(TFD_QUEUE_MGR** out, NDIS_HANDLE adapterHandle, TESK_CONFIG* config) {
    *out = nullptr;
    TFD_QUEUE_MGR* mgr = nullptr;
    OS_MEM_ALLOC(&mgr, sizeof(TFD_QUEUE_MGR), 0, PoolTag("_U4F"));
    if (mgr == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Null queue pointers and descriptors let tfdQueueMgrFree run from any failure point below.
    std::memset(mgr, 0, sizeof(*mgr));
    mgr->adapterHandle = adapterHandle;
    mgr->config = config;
    mgr->queueCount = config->numTxQueues < TFD_MAX_QUEUES ? config->numTxQueues : TFD_MAX_QUEUES;
    mgr->cmdQueue = TESK_CMD_QUEUE(config);
    const ULONG tfdBytes = prvIsQnl(config) ? TFD_QNL_BYTES : TFD_BYTES;
    bool pages = true;
    if (prvIsQnl(config)) {
        OsAllocSharedMemoryAligned(adapterHandle, 4096, 4096, 0, &mgr->sharedPage);
        pages = mgr->sharedPage.alignedVirtualAddress != nullptr;
    } else {
        mgr->byteCountBytes = prvWideLayout(config) ? 640 : 1024;
        OsAllocSharedMemoryAligned(adapterHandle, mgr->byteCountBytes * mgr->queueCount, 4096, 0,
                                   &mgr->byteCounts);
        OsAllocSharedMemoryAligned(adapterHandle, 4096, 4096, 0, &mgr->keepWarm);
        pages = mgr->byteCounts.alignedVirtualAddress != nullptr &&
                mgr->keepWarm.alignedVirtualAddress != nullptr;
        if (pages) std::memset(mgr->byteCounts.alignedVirtualAddress, 0, mgr->byteCountBytes * mgr->queueCount);
    }
    if (!pages) {
        LOG_TRACE();
        tfdQueueMgrFree(mgr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The setting is an exponent held between 3 and 8, giving 8 to 256 slots; a setting of 5 gives
    // 32. A power of two divides the 256-entry ring evenly, so slot numbers stay in sequence when
    // the ring index wraps, and with at most 256 slots the number fits the header's single byte.
    ULONG dataSlots = 1u << (config->tfdQueueSize < 3 ? 3 : (config->tfdQueueSize > 8 ? 8 : config->tfdQueueSize));
    for (ULONG i = 0; i < mgr->queueCount; ++i) {
        mgr->queues[i] = prvTfdQueueAlloc(adapterHandle, i == mgr->cmdQueue ? TFD_CMD_SLOTS : dataSlots,
                                          tfdBytes);
        if (mgr->queues[i] == nullptr) {
            LOG_TRACE();
            tfdQueueMgrFree(mgr);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    *out = mgr;
    return STATUS_SUCCESS;
}

// Releases memory only: no callbacks run, so pending entries must be flushed beforehand, and the
// adapter must have stopped using the rings and buffers. Accepts null and a partly built manager.
void tfdQueueMgrFree(TFD_QUEUE_MGR* mgr) {
    if (mgr == nullptr) return;
    for (ULONG i = 0; i < TFD_MAX_QUEUES; ++i) prvTfdQueueFree(mgr->adapterHandle, mgr->queues[i]);
    OS_SHARED_MEMORY_DESC* pages[] = {&mgr->sharedPage, &mgr->byteCounts, &mgr->keepWarm};
    for (OS_SHARED_MEMORY_DESC* d : pages)
        if (d->virtualAddress != nullptr) OsFreeSharedMemory(mgr->adapterHandle, d);
    OS_MEM_FREE(mgr, sizeof(TFD_QUEUE_MGR), 0);
}

namespace {

void prvTfdQueueInit(TFD_QUEUE_MGR* mgr, TFD_QUEUE* q, ULONG i) {
    q->id = static_cast<USHORT>(i);
    q->writeIndex = q->readIndex = q->count = 0;
    // Of 32 slots at most 30 are in use at once.
    q->fillLimit = q->slots - 2;
    q->config = mgr->config;
    q->byteCountTable = nullptr;
    // Each queue gets its own stretch of the shared block, in queue order. On other families the
    // pointer stays null, and prvSetByteCount and prvResetByteCount then do nothing.
    if (prvIsTvk(mgr->config) && mgr->byteCounts.alignedVirtualAddress != nullptr)
        q->byteCountTable = reinterpret_cast<USHORT*>(
            static_cast<UCHAR*>(mgr->byteCounts.alignedVirtualAddress) + i * mgr->byteCountBytes);
}

}  // namespace

// Must run before a queue is used, since sending and completing depend on the config and fill
// limit set here. It resets the indices without completing anything, so the queues should hold no
// pending entries at that point.
void tfdQueueMgrInit(TFD_QUEUE_MGR* mgr, NAL_CONTEXT* nal) {
    mgr->nal = nal;
    for (ULONG i = 0; i < mgr->queueCount; ++i) prvTfdQueueInit(mgr, mgr->queues[i], i);
}

// Queue numbers may come straight from an adapter notification, so the range check protects the
// array access. On failure the output is left as it was.
NTSTATUS tfdQueueMgrGetQueue(TFD_QUEUE_MGR* mgr, ULONG index, TFD_QUEUE** queue) {
    if (index >= mgr->queueCount) return STATUS_WLAN_BAD_REQUEST;
    *queue = mgr->queues[index];
    return STATUS_SUCCESS;
}

// Copies the payload into a slot, so the caller's buffer is free again on return. The callback
// runs later, from tfdQueueSendComplete or tfdQueueFlush; when this function returns an error,
// nothing was queued and the callback does not run.
NTSTATUS tfdQueueSendCommand(TFD_QUEUE_MGR* mgr, TFD_QUEUE* q, const HOST_CMD* cmd, PVOID userData,
                             HOST_CMD_COMPLETION_CB callback) {
    const ULONG length = cmd->payload != nullptr ? cmd->length : 0;
    // The header and the payload must fit the slot buffer.
    if (length + sizeof(HOST_CMD_HDR) > TFD_SLOT_BYTES) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    ULONG slot;
    HOST_CMD_HDR hdr;
    if (!prvTfdQueueBegin(q, cmd->id, &slot, &hdr)) return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR* buffer = tfdQueueSlotBuffer(q, slot);
    if (length != 0) std::memcpy(buffer + sizeof hdr, cmd->payload, length);
    const bool qnl = prvIsQnl(mgr->config);
    UCHAR* tfd = tfdQueueTfd(q, q->writeIndex);
    std::memset(tfd, 0, q->tfdBytes);
    prvTfdAddBuffer(qnl, tfd, tfdQueueSlotPhysical(q, slot), length + 4);
    // Bits 4 and 5 hold the number of bytes that round the total up to a multiple of four. A
    // payload of 9 bytes makes 13 with the header, so the field is 3.
    if (qnl) tfd[3] = static_cast<UCHAR>((tfd[3] & ~0x30) | (((0u - (length + 4)) & 3) << 4));
    ULONG headerWord;
    std::memcpy(&headerWord, &hdr, sizeof headerWord);
    // The record keeps a copy of the header, because completion compares its low byte with the
    // command id of the answer and a flush rebuilds a header from it. It must be in place before
    // the write index reaches the adapter, as the answer can arrive at once.
    q->records[slot] = TFD_CMD_SLOT_INFO{userData, {cmd->callerWord, cmd->flow, headerWord, 0}, callback};
    q->writeIndex = (q->writeIndex + 1) % TFD_RING_ENTRIES;
    ++q->count;
    q->flags |= TFD_FLAG_PUSH;
    // tfdQueueUpdateNicPtrs takes this lock itself, and NDIS spin locks cannot be taken twice by
    // one holder.
    NdisReleaseSpinLock(&q->lock);
    return tfdQueueUpdateNicPtrs(mgr, q);
}

// Tells the adapter about new entries when a push is due. The push flag is cleared only where the
// register was really written; while the adapter sleeps it stays set, so that a later call still
// does the write.
NTSTATUS tfdQueueUpdateNicPtrs(TFD_QUEUE_MGR* mgr, TFD_QUEUE* q) {
    NdisAcquireSpinLock(&q->lock);
    if (q->flags & TFD_FLAG_PUSH) {
        // Queue number above the low byte and write index in it: queue 4 at index 0x12 gives
        // 0x412.
        const ULONG value = static_cast<ULONG>(q->id) << 8 | q->writeIndex;
        const ULONG flags = mgr->config->flags;
        if (flags & TESK_CFG_SHADOW_REGS) {
            nalWriteShadowReg(mgr->nal, CSR_TX_WRITE_PTR, value);  // asleep too, no wake needed
            q->flags &= static_cast<UCHAR>(~TFD_FLAG_PUSH);
        } else if ((flags & TESK_CFG_NIC_PM) && (nalReadReg(mgr->nal, CSR_GP_SLEEP_STATUS) & 1)) {
            nalRequestWake(mgr->nal);  // the wake-up pushes
        } else {
            nalDirectWriteReg(mgr->nal, CSR_TX_WRITE_PTR, value);
            q->flags &= static_cast<UCHAR>(~TFD_FLAG_PUSH);
        }
    }
    NdisReleaseSpinLock(&q->lock);
    return STATUS_SUCCESS;
}

// Queues one frame: buffer 0 carries header and command, then come the frame, copied or mapped,
// and the optional trailer. The descriptor is kept in the record by address, so it must stay valid
// until the callback has run. On an error nothing is queued and it remains with the caller.
NTSTATUS tfdQueueSendFragment(TFD_QUEUE_MGR* mgr, TFD_QUEUE* q, TX_FRAME_DESC* desc, PVOID userData,
                              HOST_CMD_COMPLETION_CB callback) {
    const TESK_CONFIG* c = mgr->config;
    const ULONG commandLength = desc->txCommandLength;
    // The trailer travels on TVK families only.
    const ULONG trailerLength = prvIsTvk(c) ? desc->trailerLength : 0;
    // Checked before the lock is taken, so this path has nothing to undo, and before the copies
    // below, which rely on these limits.
    if (commandLength > TX_FRAME_CMD_BYTES || trailerLength > TX_FRAME_TRAILER_BYTES) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const bool qnl = prvIsQnl(c);
    ULONG slot;
    HOST_CMD_HDR hdr;
    if (!prvTfdQueueBegin(q, HC_TX, &slot, &hdr)) return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR* buffer = tfdQueueSlotBuffer(q, slot);
    const ULONGLONG physical = tfdQueueSlotPhysical(q, slot);
    std::memcpy(buffer + sizeof hdr, desc->txCommand, commandLength);
    const bool scheduled = (q->flags & TFD_FLAG_SCHEDULED) != 0;
    if (scheduled) {
        // Where the adapter writes back into the command: 12 bytes into the slot.
        const ULONGLONG scratch = physical + 12;
        // The address goes in after the command was copied, otherwise the copy would overwrite it.
        // It is split like a TFD address: 0x20001F00C is stored as 0x0001F00C and a high part of
        // 2.
        leWrite32(buffer + sizeof hdr + 44, static_cast<ULONG>(scratch));
        buffer[sizeof hdr + 48] = static_cast<UCHAR>((scratch >> 32) & 0xF);
    }
    UCHAR* tfd = tfdQueueTfd(q, q->writeIndex);
    std::memset(tfd, 0, q->tfdBytes);
    prvTfdAddBuffer(qnl, tfd, physical, commandLength + 4);
    if (qnl) {
        // Padding up to a multiple of four over everything sent. A frame of 101 bytes with a
        // 60-byte command, no trailer and the 4-byte header makes 165, so the padding is 3. The
        // mask 0x0F keeps the buffer count just written by prvTfdAddBuffer.
        const ULONG pad = (0u - (desc->frameLength + commandLength + trailerLength + 4)) & 3;
        tfd[3] = static_cast<UCHAR>((tfd[3] & 0x0F) | pad << 4 | (desc->frameFlags & 3) << 6);
    }
    // A copy that does not fit the slot buffer goes out mapped when it can.
    bool copy = desc->copy == 1;
    // Switching to mapping needs a scatter-gather list. Without one the copy is still attempted
    // and refused, and the frame fails below.
    if (copy && desc->frameLength > prvCopyRoom(tfd, qnl, trailerLength) && prvFrameSgList(desc) != nullptr)
        copy = false;
    ULONG copied = 0;
    const NTSTATUS status = copy ? prvTfdQueueCopy(q, tfd, slot, desc, trailerLength, &copied)
                                 : prvTfdQueueMap(q, tfd, slot, desc, trailerLength, &copied);
    if (status != STATUS_SUCCESS) {
        LOG_TRACE();
        // The write index has not moved, so the slot and TFD are simply used again by the next
        // send. Clearing the TFD removes buffers that the failed attempt had already added.
        std::memset(tfd, 0, q->tfdBytes);
        NdisReleaseSpinLock(&q->lock);
        return STATUS_UNSUCCESSFUL;
    }
    if (trailerLength != 0) {
        // Behind the copied frame, or right behind the command when it was mapped.
        const ULONG at = static_cast<ULONG>(sizeof hdr) + commandLength + copied;
        std::memcpy(buffer + at, desc->trailer, trailerLength);
        prvTfdAddBuffer(qnl, tfd, physical + at, trailerLength);
    }
    if (scheduled) {
        // Twelve bits of byte count, and on VLN the station id above them: count 0x123 for station
        // 3 gives 0x3123. This has to be written before the write index moves on, because the
        // index names the entry.
        USHORT entry = static_cast<USHORT>(desc->byteCount & 0xFFF);
        if (prvIsVln(c)) entry = static_cast<USHORT>(entry | (desc->stationId & 0xF) << 12);
        prvSetByteCount(q, q->writeIndex, entry);
    }
    ULONG headerWord;
    std::memcpy(&headerWord, &hdr, sizeof headerWord);
    // The first word holds the descriptor's address, which prvListSlot uses to write the report's
    // position into the descriptor.
    q->records[slot] = TFD_CMD_SLOT_INFO{
        userData, {reinterpret_cast<ULONG_PTR>(desc), desc->flow, headerWord, 0}, callback};
    q->writeIndex = (q->writeIndex + 1) % TFD_RING_ENTRIES;
    ++q->count;
    // A caller sending several frames can leave the push to the last one. Until then the entries
    // count as pending in the queue, but the adapter has not been told of them unless an earlier
    // push was still due.
    if (desc->pushWritePointer == 1) q->flags |= TFD_FLAG_PUSH;
    NdisReleaseSpinLock(&q->lock);
    return tfdQueueUpdateNicPtrs(mgr, q);
}

namespace {

// Responses and the reports of queues without aggregation: in order.
ULONG prvResponseLength(ULONG packetLength) {
    // A packet no longer than its header has a response length of 0 instead of a wrapped, huge
    // one.
    return packetLength > sizeof(HOST_CMD_HDR) ? packetLength - static_cast<ULONG>(sizeof(HOST_CMD_HDR)) : 0;
}

// Completes the oldest entry, relying on answers arriving in sending order. The command id must
// match that entry; if it does not, the queue stays unchanged and no callback runs.
NTSTATUS prvTfdQueueSendComplete(TFD_QUEUE* q, const HOST_CMD_HDR* packet, PVOID currentFlow, ULONG packetLength) {
    NdisAcquireSpinLock(&q->lock);
    if (q->count == 0) {
        NdisReleaseSpinLock(&q->lock);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG slot = q->readIndex % q->slots;
    TFD_CMD_SLOT_INFO record = q->records[slot];
    if ((record.words.header & 0xFF) != packet->id) {
        NdisReleaseSpinLock(&q->lock);
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    prvResetByteCount(q, q->readIndex);
    q->readIndex = (q->readIndex + 1) % TFD_RING_ENTRIES;
    --q->count;
    prvTfdQueueResetHang(q);
    std::memset(&q->records[slot], 0, sizeof(TFD_CMD_SLOT_INFO));
    // The record was copied and the entry retired first, so the callback runs without the lock and
    // can itself send on this queue, even into the slot just freed.
    NdisReleaseSpinLock(&q->lock);
    record.words.wordB = currentFlow;
    record.words.responseLength = prvResponseLength(packetLength);
    if (record.callback != nullptr) record.callback(record.userData, packet, &record.words);
    return STATUS_SUCCESS;
}

// Takes a report's slot into the completion list: the flow, the frame's
// position and response fields; the record is spent.
void prvListSlot(TFD_QUEUE* q, ULONG slot, PVOID currentFlow, USHORT position, USHORT response,
                 TFD_CMD_SLOT_INFO* list, ULONG* listed, ULONG responseLength) {
    // Works on a copy, because the slot's record is cleared below. The clearing makes
    // prvSlotPending false for this slot, so a second entry naming it in the same report is passed
    // over. The read index and count are left to prvAdvanceTo.
    TFD_CMD_SLOT_INFO record = q->records[slot];
    record.words.wordB = currentFlow;
    record.words.responseLength = responseLength;
    auto* desc = reinterpret_cast<TX_FRAME_DESC*>(record.words.wordA);
    if (desc != nullptr) {
        desc->reportPosition = position;
        desc->responseField = response;
    }
    list[(*listed)++] = record;
    std::memset(&q->records[slot], 0, sizeof(TFD_CMD_SLOT_INFO));
}

// Transmit reports of aggregation queues: one frame by the header's slot,
// or several by their status entries; then the read index moves on to the
// scheduler's sequence position. Nothing past the delivered bytes is read.
NTSTATUS prvTfdQueueSendCompleteEx(TFD_QUEUE* q, const HOST_CMD_HDR* packet, PVOID currentFlow,
                                   ULONG packetLength) {
    const auto* report = reinterpret_cast<const UCHAR*>(packet) + sizeof(HOST_CMD_HDR);
    const ULONG length = packetLength > sizeof(HOST_CMD_HDR) ? packetLength - sizeof(HOST_CMD_HDR) : 0;
    if (length == 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    TFD_CMD_SLOT_INFO* list = nullptr;
    // One place per slot is enough: a listed slot is no longer pending and cannot be listed again.
    // The list exists so that the callbacks can run after the lock is released.
    OS_MEM_ALLOC(&list, q->slots * sizeof(TFD_CMD_SLOT_INFO), 0, PoolTag("_U53"));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG listed = 0;
    NdisAcquireSpinLock(&q->lock);
    if (q->count == 0) {
        NdisReleaseSpinLock(&q->lock);
        OS_MEM_FREE(list, q->slots * sizeof(TFD_CMD_SLOT_INFO), 0);
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG entriesAt = prvIsVln(q->config) ? 32 : 20;
    const ULONG frames = report[0];
    // Number of whole status entries actually present. With entries from byte 20, a claimed 3
    // frames and 30 bytes delivered, 2 entries fit and are read; the position would begin at byte
    // 32 and is treated as missing.
    const ULONG fit = length > entriesAt ? (length - entriesAt) / 4 : 0;
    const ULONG positionAt = entriesAt + 4 * frames;
    const bool hasPosition = positionAt + 4 <= length;
    if (frames == 1) {
        if (!prvSlotPending(q, packet->slot)) {
            LOG_TRACE();
        } else if ((q->records[packet->slot].words.header & 0xFF) != packet->id) {
            NdisReleaseSpinLock(&q->lock);
            OS_MEM_FREE(list, q->slots * sizeof(TFD_CMD_SLOT_INFO), 0);
            UTIL_ASSERT(false);
            return STATUS_UNSUCCESSFUL;
        } else {
            prvListSlot(q, packet->slot, currentFlow, 0, 0, list, &listed, length);
        }
    } else if (frames > 1) {
        if (frames > fit) LOG_TRACE();
        ++q->responseCounter;
        // All frames of one report receive the same response value, made of queue number and
        // running counter, while their position is the entry's place in the report.
        const USHORT response = static_cast<USHORT>(q->id << 8 | q->responseCounter);
        for (ULONG e = 0; e < frames && e < fit; ++e) {
            const UCHAR* entry = report + entriesAt + 4 * e;
            // Entries with any of these bits set are passed over. Their records stay in place, so
            // a later report can still complete them.
            if (entry[0] & 0x8C) continue;
            const ULONG slot = entry[2];
            if (!prvSlotPending(q, slot)) {
                LOG_TRACE();
                continue;
            }
            // Ends the evaluation at the first entry whose record belongs to another command.
            // Frames listed before it still get their callbacks below, although the function then
            // returns a failure.
            if ((q->records[slot].words.header & 0xFF) != packet->id) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            prvListSlot(q, slot, currentFlow, static_cast<USHORT>(e), response, list, &listed, length);
        }
    }
    // Must follow the listing: prvSlotPending measures from the read index, so moving it first
    // would put the reported slots outside the window and their callbacks would be lost.
    if ((q->flags & TFD_FLAG_SCHEDULED) && q->count != 0 && hasPosition) prvAdvanceTo(q, report[positionAt]);
    NdisReleaseSpinLock(&q->lock);
    for (ULONG i = 0; i < listed; ++i)
        if (list[i].callback != nullptr) list[i].callback(list[i].userData, packet, &list[i].words);
    OS_MEM_FREE(list, q->slots * sizeof(TFD_CMD_SLOT_INFO), 0);
    return status;
}

}  // namespace

NTSTATUS tfdQueueSendComplete(TFD_QUEUE* q, const HOST_CMD_HDR* packet, PVOID currentFlow,
                              ULONG packetLength) {
    // The command queue is kept out even when flagged, because its records hold the caller's own
    // word where prvListSlot expects a descriptor address.
    if ((q->flags & TFD_FLAG_AGGREGATION) && q->id != TESK_CMD_QUEUE(q->config))
        return prvTfdQueueSendCompleteEx(q, packet, currentFlow, packetLength);
    return prvTfdQueueSendComplete(q, packet, currentFlow, packetLength);
}

NTSTATUS tfdQueueMgrHandleSsnChange(TFD_QUEUE_MGR* mgr, const HOST_CMD_HDR* notification,
                                    ULONG packetLength) {
    // Queue id at 24-25 and the position at 26, counted from the header.
    if (packetLength < 27) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const auto* p = reinterpret_cast<const UCHAR*>(notification);
    TFD_QUEUE* q = nullptr;
    if (tfdQueueMgrGetQueue(mgr, static_cast<ULONG>(p[24] | p[25] << 8), &q) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    NdisAcquireSpinLock(&q->lock);
    // Only moves the read index, which frees room in the queue; no callbacks run from here. Queues
    // that are not scheduled retire their entries through their completions instead.
    if ((q->flags & TFD_FLAG_SCHEDULED) && q->count != 0) prvAdvanceTo(q, p[26]);
    NdisReleaseSpinLock(&q->lock);
    return STATUS_SUCCESS;
}

// Retires all pending entries and runs their callbacks with the flushed flag set in the header,
// which lets a callback tell a cancelled entry from an answered one. If the list cannot be
// allocated, the queue is left untouched and an error is returned.
NTSTATUS tfdQueueFlush(TFD_QUEUE* q, PVOID flow) {
    TFD_CMD_SLOT_INFO* list = nullptr;
    OS_MEM_ALLOC(&list, q->slots * sizeof(TFD_CMD_SLOT_INFO), 0, PoolTag("_U50"));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG n = 0;
    NdisAcquireSpinLock(&q->lock);
    while (q->count != 0) {
        TFD_CMD_SLOT_INFO& r = q->records[q->readIndex % q->slots];
        // Records already completed by a report were zeroed and have no callback, so they are
        // retired here without a second call.
        if (r.callback != nullptr) {
            r.words.header |= static_cast<ULONG>(HOST_CMD_FLAG_FLUSHED) << 8;
            r.words.wordB = flow;
            // The list cannot overflow, since the fill limit keeps the pending entries below the
            // slot count.
            list[n++] = r;
        }
        std::memset(&r, 0, sizeof r);
        q->readIndex = (q->readIndex + 1) % TFD_RING_ENTRIES;
        --q->count;
    }
    prvTfdQueueResetHang(q);
    NdisReleaseSpinLock(&q->lock);
    for (ULONG i = 0; i < n; ++i) {
        // There is no packet from the adapter, so the callback gets a header rebuilt from the
        // record, flushed flag included.
        HOST_CMD_HDR hdr;
        std::memcpy(&hdr, &list[i].words.header, sizeof hdr);
        list[i].callback(list[i].userData, &hdr, &list[i].words);
    }
    OS_MEM_FREE(list, q->slots * sizeof(TFD_CMD_SLOT_INFO), 0);
    return STATUS_SUCCESS;
}

// Reports free entries first and pending entries second. Free counts up to the fill limit and not
// up to the slot count; for the largest data queue that is 254, which still fits a byte.
void tfdQueueStatus(TFD_QUEUE* q, UCHAR status[2]) {
    NdisAcquireSpinLock(&q->lock);
    status[0] = static_cast<UCHAR>(q->count >= q->fillLimit ? 0 : q->fillLimit - q->count);
    status[1] = static_cast<UCHAR>(q->count);
    NdisReleaseSpinLock(&q->lock);
}

// Meant to be called repeatedly: each call that finds entries pending on a queue without
// aggregation raises its counter, and each completion resets it. Starting from 0, three such calls
// bring it to 3, and the fourth finds the queue stuck if the read index has not moved. The report
// is filled only when 1 is returned.
ULONG tfdQueueMgrCheckForHang(TFD_QUEUE_MGR* mgr, TFD_HANG_REPORT* report) {
    for (ULONG i = 0; i < mgr->queueCount; ++i) {
        TFD_QUEUE* q = mgr->queues[i];
        NdisAcquireSpinLock(&q->lock);
        if (q->hangCounter > 2 && q->readIndex == q->lastReadIndex) {
            ++q->stuckDetections;
            ++q->consecutiveStuck;
            // A sleeping adapter gets one more chance: on the first detection it is accessed below
            // to wake it, and the queue is reported only if the next check finds it still stuck.
            // When the sleep bit is clear, the first detection is enough.
            if (q->consecutiveStuck > 1 || !(nalReadReg(mgr->nal, CSR_GP_SLEEP_STATUS) & 1)) {
                report->queue = static_cast<UCHAR>(i);
                report->header = q->records[q->readIndex % q->slots].words.header;
                NdisReleaseSpinLock(&q->lock);
                return 1;
            }
            nalSetConstMacAccess(mgr->nal);
            nalReleaseConstMacAccess(mgr->nal);
        }
        if (q->count != 0 && !(q->flags & TFD_FLAG_AGGREGATION)) ++q->hangCounter;
        q->lastReadIndex = q->readIndex;
        NdisReleaseSpinLock(&q->lock);
    }
    return 0;
}

// ---- scheduler programming ---------------------------------------------------------

namespace {

// Addresses that differ between the layouts. The context and translate members are offsets into
// scheduler memory, to be added to the base read in tfdQueueMgrReset; the others are register
// addresses used as they stand.
struct SCHED_LAYOUT {
    ULONG status, readPtr, intMask, context, translate, byteCountAddr, activation;
};
constexpr SCHED_LAYOUT kWide{0x2D0C, 0x2C68, 0x2D08, 0x600, 0x7E0, 0x2C08, 0x2C10};
constexpr SCHED_LAYOUT kNarrow{0x2D04, 0x2C64, 0x2CE4, 0x380, 0x500, 0x2C10, 0x2C1C};

const SCHED_LAYOUT& prvLayout(const TESK_CONFIG* c) { return prvWideLayout(c) ? kWide : kNarrow; }

ULONG prvAggregationSelect(const TESK_CONFIG* c, bool aggregation) {
    if ((c->flags & TESK_FAMILY_VLN) && aggregation) return 0x2E48;
    return prvWideLayout(c) ? 0x2CE8 : 0x2CD0;
}

// Applies the per-queue part of a configuration to the software state and the scheduler. The
// caller must already hold constant access to the adapter, as tfdQueueMgrConfig does, and the
// scheduler base must be known.
void tfdQueueConfig(TFD_QUEUE_MGR* mgr, TFD_QUEUE* q, const TX_QUEUE_CONFIG* r) {
    const TESK_CONFIG* c = mgr->config;
    const SCHED_LAYOUT& l = prvLayout(c);
    const ULONG id = q->id;
    NdisAcquireSpinLock(&q->lock);
    // A start index of 0xFFFF keeps the current position. Any other value empties the queue
    // without callbacks, and both sides have to move together: read and write index here, write
    // pointer and scheduler read pointer in the adapter.
    if (r->startIndex != 0xFFFF) {
        q->count = 0;
        q->readIndex = q->writeIndex = r->startIndex & 0xFF;
        nalDirectWriteReg(mgr->nal, CSR_TX_WRITE_PTR, id << 8 | (r->startIndex & 0xFF));
        nalWritePrph(mgr->nal, l.readPtr + 4 * id, r->startIndex);
    }
    if (!(c->flags & TESK_FAMILY_VLN) && r->scheduled != 1) {
        q->flags &= static_cast<UCHAR>(~(TFD_FLAG_SCHEDULED | TFD_FLAG_AGGREGATION));
        nalClearPrphBits(mgr->nal, l.intMask, 1u << id);
    } else {
        q->flags |= TFD_FLAG_SCHEDULED;
        if (r->aggregation == 1) q->flags |= TFD_FLAG_AGGREGATION;
        ULONG ctx[2];
        if (c->flags & TESK_FAMILY_VLN) {
            // VLN packs the window into the second word, with 0 standing for 64, which gives
            // 0x400040. The other families put the window in the first word and the frame limit in
            // bits 16 to 22 of the second, so 64 and 64 give 0x40 and 0x400000.
            const ULONG window = r->windowSize == 0 ? 64 : (r->windowSize & 0x7F);
            ctx[0] = 0;
            ctx[1] = window | 0x400000;
        } else {
            ctx[0] = r->windowSize & 0x7Fu;
            ctx[1] = (static_cast<ULONG>(r->frameLimit) << 16) & 0x7F0000;
        }
        // Each queue has 8 bytes of context. They are written before the queue's bit is set in the
        // mask register below.
        nalWriteMemBlock(mgr->nal, mgr->schedulerBase + l.context + 8 * id, ctx, sizeof ctx);
        nalSetPrphBits(mgr->nal, l.intMask, 1u << id);
    }
    NdisReleaseSpinLock(&q->lock);
}

}  // namespace

// Reconfigures one queue in a fixed order: deactivate, change mapping and context, then write the
// full status word. tfdQueueMgrReset must have read the scheduler base first. An index out of
// range is refused before the adapter is touched.
NTSTATUS tfdQueueMgrConfig(TFD_QUEUE_MGR* mgr, ULONG index, const TX_QUEUE_CONFIG* r) {
    if (index >= mgr->queueCount) return STATUS_WLAN_BAD_REQUEST;
    const TESK_CONFIG* c = mgr->config;
    const bool wide = prvWideLayout(c);
    const SCHED_LAYOUT& l = prvLayout(c);
    nalSetConstMacAccess(mgr->nal);
    // This word leaves the active bit clear (bit 3 in the wide layout, bit 0 otherwise), so the
    // settings below change on an inactive queue; the last register write sets the bit again if
    // requested.
    nalWritePrph(mgr->nal, l.status + 4 * index, wide ? 1u << 19 : 1u << 10);
    if ((c->flags & TESK_FAMILY_VLN) && index != 9) nalSetPrphBits(mgr->nal, 0x2CE8, 1u << index);
    if (r->scheduled != 1 || index == mgr->cmdQueue) {
        nalClearPrphBits(mgr->nal, prvAggregationSelect(c, (c->flags & TESK_FAMILY_VLN) != 0),
                         1u << index);
    } else {
        // Two queues share a 32-bit word, and the memory is accessed by whole words. For queue 5
        // the offset is 10, so the word at offset 8 is read and its upper half changed, leaving
        // queue 4's half as it was.
        const ULONG address = mgr->schedulerBase + l.translate + 2 * index;
        ULONG word = nalReadMem(mgr->nal, address & ~3u);
        const ULONG shift = (index & 1) ? 16 : 0;
        word = (word & ~(0x1FFu << shift)) | (static_cast<ULONG>(r->receiverTid & 0x1FF) << shift);
        nalWriteMemBlock(mgr->nal, address & ~3u, &word, 4);
        nalSetPrphBits(mgr->nal, prvAggregationSelect(c, r->aggregation == 1), 1u << index);
    }
    tfdQueueConfig(mgr, mgr->queues[index], r);
    ULONG status;
    if (wide) {
        // FIFO 7, active and scheduled give 7 + 8 + 16 = 0x1F in the low bits, so the word is
        // 0x17F001F.
        status = r->fifo | static_cast<ULONG>(r->active) << 3 | static_cast<ULONG>(r->scheduled) << 4 |
                 0x17F0000;
    } else {
        // The extra bit 8 is set for a scheduled queue only when the family is TVK alone. An
        // active, unscheduled queue on FIFO 4 gives 8 + 1, so the word is 0x7FC09.
        const ULONG s = (r->scheduled && (c->flags & TESK_FAMILY_MASK) == TESK_FAMILY_TVK) ? 1 : 0;
        status = static_cast<ULONG>(r->fifo) << 1 | r->active | static_cast<ULONG>(r->scheduled) << 5 |
                 s << 8 | 0x7FC00;
    }
    nalWritePrph(mgr->nal, l.status + 4 * index, status);
    nalReleaseConstMacAccess(mgr->nal);
    return STATUS_SUCCESS;
}

// Brings all queues back to empty and programs the adapter from the start. Pending entries are
// completed as flushed with the given flow before the indices are zeroed. Needs tfdQueueMgrInit to
// have run, and on non-QNL families also configures the command queue; the other queues are not
// configured here.
void tfdQueueMgrReset(PVOID currentFlow, TFD_QUEUE_MGR* mgr) {
    const TESK_CONFIG* c = mgr->config;
    const bool qnl = prvIsQnl(c);
    for (ULONG i = 0; i < mgr->queueCount; ++i) {
        TFD_QUEUE* q = mgr->queues[i];
        const ULONGLONG ring = q->ring.alignedPhysicalAddress;
        // QNL reads the ring addresses from a table in the shared page, whose own address is given
        // to the adapter further down, after the table is filled. The others take each address in
        // a register in units of 256 bytes, which the ring's 0x4000 alignment allows.
        if (qnl)
            static_cast<ULONG*>(mgr->sharedPage.alignedVirtualAddress)[i] = static_cast<ULONG>(ring);
        else
            nalDirectWriteReg(mgr->nal, 0x19D0 + 4 * i, static_cast<ULONG>(ring >> 8));
        tfdQueueFlush(q, currentFlow);
        NdisAcquireSpinLock(&q->lock);
        q->readIndex = q->writeIndex = q->count = 0;
        q->responseCounter = 0;
        NdisReleaseSpinLock(&q->lock);
    }
    if (!qnl) {
        const bool wide = prvWideLayout(c);
        nalDirectWriteReg(mgr->nal, 0x197C, static_cast<ULONG>(mgr->keepWarm.alignedPhysicalAddress >> 4));
        nalSetConstMacAccess(mgr->nal);
        // Has to be read before tfdQueueMgrConfig is called, as all context and translate
        // addresses are built on it.
        mgr->schedulerBase = nalReadPrph(mgr->nal, 0x2C00);
        nalReleaseConstMacAccess(mgr->nal);
        TX_QUEUE_CONFIG cmd{0, 0, 64, 0, static_cast<UCHAR>(wide ? 7 : 4),
                            static_cast<UCHAR>((c->flags & TESK_FAMILY_VLN) ? 1 : 0), 1, 0};
        tfdQueueMgrConfig(mgr, mgr->cmdQueue, &cmd);
        const SCHED_LAYOUT& l = prvLayout(c);
        nalSetConstMacAccess(mgr->nal);
        // The register takes units of 1024 bytes, so the low ten address bits must be zero; the
        // block's 4096-byte alignment ensures that.
        nalWritePrph(mgr->nal, l.byteCountAddr, static_cast<ULONG>(mgr->byteCounts.alignedPhysicalAddress >> 10));
        // One bit for each channel enabled in the loop below: eight in the wide layout, seven
        // otherwise.
        nalWritePrph(mgr->nal, l.activation, wide ? 0xFF : 0x7F);
        for (ULONG ch = 0; ch < (wide ? 8u : 7u); ++ch) nalDirectWriteReg(mgr->nal, 0x1D00 + 32 * ch, 0x80000008);
        nalDirectSetRegBits(mgr->nal, 0x1E98, 0x2);
        nalReleaseConstMacAccess(mgr->nal);
    } else {
        nalSetConstMacAccess(mgr->nal);
        const ULONG prph[][2] = {{0x2E00, 2}, {0x2E04, 1}, {0x2E2C, 0x10000}, {0x2E30, 0x30002},
                                 {0x2E14, 4}, {0x2E20, 5}, {0x2E10, 0x3F}};
        for (const auto& p : prph) nalWritePrph(mgr->nal, p[0], p[1]);
        nalDirectWriteReg(mgr->nal, 0xE80, static_cast<ULONG>(mgr->sharedPage.alignedPhysicalAddress));
        nalDirectWriteReg(mgr->nal, 0xE88, 0xFFFF05A5);
        for (ULONG ch = 0; ch < 6; ++ch) {
            nalDirectWriteReg(mgr->nal, 0x940 + 8 * ch, 0);
            nalDirectWriteReg(mgr->nal, 0x944 + 8 * ch, 0);
            nalDirectWriteReg(mgr->nal, 0xD00 + 32 * ch, 0x80000008);
        }
        nalReleaseConstMacAccess(mgr->nal);
    }
}

namespace {

// Turns off one channel and waits for the adapter to finish with it. The lock is held throughout,
// so no sender can add to this queue meanwhile.
void prvTfdQueueStop(TFD_QUEUE_MGR* mgr, TFD_QUEUE* q, ULONG i, bool qnl) {
    NdisAcquireSpinLock(&q->lock);
    nalDirectWriteReg(mgr->nal, (qnl ? 0xD00 : 0x1D00) + 32 * i, 0);
    // Channel status has idle bits for eight channels only: queues beyond
    // them have no channel to wait for.
    const ULONG bits = i < 8 ? (1u << (16 + i)) | (1u << (24 + i)) : 0;
    // Polls every 10 microseconds for at most about a millisecond. Running out of time is not
    // reported, and the stop goes on with the next queue.
    for (ULONG waited = 0; bits != 0 && waited < 1000; waited += 10) {
        if ((nalDirectReadReg(mgr->nal, qnl ? 0xE90 : 0x1EB0) & bits) == bits) break;
        NdisStallExecution(10);
    }
    NdisReleaseSpinLock(&q->lock);
}

}  // namespace

// Switches off the scheduler first so that it feeds no more frames to the channels while they are
// being drained. Pending entries keep their records; a later tfdQueueMgrReset or tfdQueueFlush
// completes them.
void tfdQueueMgrStop(TFD_QUEUE_MGR* mgr) {
    const bool qnl = prvIsQnl(mgr->config);
    nalSetConstMacAccess(mgr->nal);
    if (qnl) {
        nalWritePrph(mgr->nal, 0x2E00, 0);
        nalWritePrph(mgr->nal, 0x2E10, 0);
    } else {
        nalWritePrph(mgr->nal, prvLayout(mgr->config).activation, 0);
    }
    for (ULONG i = 0; i < mgr->queueCount; ++i) prvTfdQueueStop(mgr, mgr->queues[i], i, qnl);
    nalReleaseConstMacAccess(mgr->nal);
}
