// The NDIS-version layer over NDIS 5 packets: buffers, packets and pools, send
// completion and receive indication, miniport timers.
#include "miniport/ndis5x/mpdl5.h"

#include <cstring>

#include "common/fp/flowprocessor.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"

namespace {

// Gives the layers above one set of calls over NDIS 5 packets, MDL chains, pools and timers. It
// keeps no state of its own: a packet carries its buffer chain, cached totals, owner pointer and
// priority, and a timer handle is a pointer to an allocated timer. Pools come first, then buffers
// describing existing memory, then packets that chain them. Received packets go up through
// mpdlIndicateReceivePacket, sends finish through the completion calls, and a copied send packet
// has its own memory, which mpdlFreeCopiedOrInternalWlanPacket gives back.
constexpr ULONG kPageSize = 4096;
constexpr ULONG kSgMaxPhysicalMapping = 4096;
constexpr ULONG kOobCopied = 32;  // the out-of-band block's fields that a copy takes

// Uses the existing system address if the MDL has one and otherwise maps it. Mapping can fail when
// system address space is short, so the result may be null.
PVOID prvMapped(MDL* b) {
    if (b->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return b->MappedSystemVa;
    return MmGetSystemAddressForMdlSafe(b, NormalPagePriority);
}

ULONG prvPagesSpanned(MDL* b) {
    // Handled apart because the subtraction below would step back to the byte before the buffer.
    if (b->ByteCount == 0) return 1;
    const uintptr_t start = reinterpret_cast<uintptr_t>(b->MappedSystemVa);
    const uintptr_t first = start / kPageSize;
    // The last byte decides, not the one after it. A start of 0x1F00 with 0x200 bytes ends at
    // 0x20FF: first is 1, last is 2, so two pages. With 0x100 bytes it ends at 0x1FFF and one page
    // is enough.
    const uintptr_t last = (start + b->ByteCount - 1) / kPageSize;
    return static_cast<ULONG>(last - first + 1);
}

}  // namespace

ULONG mpdlGetNdisVersion() { return MPDL_NDIS_VERSION; }

// ---- Buffers and packets -----------------------------------------------------------

void mpdlQueryBuffer(MDL* buffer, PVOID* address, ULONG* length) {
    if (address != nullptr) *address = buffer != nullptr ? prvMapped(buffer) : nullptr;
    if (length != nullptr) *length = buffer != nullptr ? buffer->ByteCount : 0;
}

void mpdlGetNextBuffer(MDL* buffer, MDL** next) {
    if (next != nullptr) *next = buffer != nullptr ? buffer->Next : nullptr;
}

NTSTATUS mpdlGetFirstBuffer(NDIS_PACKET* packet, MDL** buffer) {
    if (packet == nullptr || buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *buffer = packet->Private.Head;
    return STATUS_SUCCESS;
}

// Each output is optional. A null packet leaves them all unwritten, while a packet without buffers
// gives null and zeros. The total is summed from the chain, not taken from the counts that
// mpdlQueryPacket caches.
void mpdlGetFirstBufferFromPacket(NDIS_PACKET* packet, MDL** buffer, PVOID* address, ULONG* length,
                                  ULONG* totalLength) {
    if (packet == nullptr) {
        LOG_TRACE();
        return;
    }
    MDL* first = packet->Private.Head;
    if (buffer != nullptr) *buffer = first;
    PVOID va = nullptr;
    ULONG n = 0, total = 0;
    if (first != nullptr) {
        va = prvMapped(first);
        n = first->ByteCount;
        for (MDL* b = first; b != nullptr; b = b->Next) total += b->ByteCount;
    }
    if (address != nullptr) *address = va;
    if (length != nullptr) *length = n;
    if (totalLength != nullptr) *totalLength = total;
}

// The MDL only describes the memory at address, which stays the caller's and must outlive the MDL.
// Any failure is reported as insufficient resources.
NTSTATUS mpdlAllocateBuffer(MDL** buffer, NDIS_HANDLE bufferPool, PVOID address, ULONG length) {
    if (buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisAllocateBuffer(&status, buffer, bufferPool, address, length);
    if (status != NDIS_STATUS_SUCCESS) {
        *buffer = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Frees the MDL alone, not the memory it describes.
void mpdlFreeBuffer(MDL* buffer) {
    if (buffer != nullptr) IoFreeMdl(buffer);
}

// On failure the chain still belongs to the caller, who has to free it;
// mpdlCopyWlanPacketToTxInternal does so.
NTSTATUS mpdlAllocatePacket(NDIS_PACKET** packet, NDIS_HANDLE packetPool, MDL* chain) {
    if (packet == nullptr || chain == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisAllocatePacket(&status, packet, packetPool);
    if (status != NDIS_STATUS_SUCCESS) {
        LOG_TRACE();
        *packet = nullptr;
        return status;
    }
    // The totals are marked invalid after chaining, so the next mpdlQueryPacket counts the new
    // chain.
    NdisChainBufferAtBack(*packet, chain);
    (*packet)->Private.ValidCounts = FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS mpdlSetPacketContext(NDIS_PACKET* packet, PVOID descriptor) {
    if (packet == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // MiniportReserved is a byte array, so the pointer is copied in as bytes; mpdlGetPacketContext
    // reads it back the same way.
    std::memcpy(packet->MiniportReserved, &descriptor, sizeof descriptor);
    return STATUS_SUCCESS;
}

PVOID mpdlGetPacketContext(NDIS_PACKET* packet) {
    if (packet == nullptr) return nullptr;
    PVOID descriptor = nullptr;
    std::memcpy(&descriptor, packet->MiniportReserved, sizeof descriptor);
    return descriptor;
}

// Walks the chain only when the cached counts are invalid. Buffers of 14 and 1500 bytes give Count
// 2 and TotalLength 1514, which later calls return without a walk. A null packet returns 0 and
// leaves totalLength unwritten.
ULONG mpdlQueryPacket(NDIS_PACKET* packet, ULONG* totalLength) {
    if (packet == nullptr) return 0;
    NDIS_PACKET_PRIVATE& p = packet->Private;
    if (!p.ValidCounts) {
        UINT pages = 0, count = 0, total = 0;
        for (MDL* b = p.Head; b != nullptr; b = b->Next) {
            pages += prvPagesSpanned(b);
            ++count;
            total += b->ByteCount;
        }
        p.PhysicalCount = pages;
        p.Count = count;
        p.TotalLength = total;
        p.ValidCounts = TRUE;
    }
    if (totalLength != nullptr) *totalLength = p.TotalLength;
    return p.TotalLength;
}

// Changes the MDL only. Totals already cached by mpdlQueryPacket are not recomputed, so set the
// length before the first query.
void mpdlSetPacketLength(NDIS_PACKET*, MDL* buffer, ULONG length) {
    if (buffer != nullptr) buffer->ByteCount = length;
}

NTSTATUS mpdlSetPacketPriority(NDIS_PACKET* packet, ULONG tid, ULONG) {
    if (packet == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    PVOID& info = NDIS_PER_PACKET_INFO_FROM_PACKET(packet, Ieee8021QInfo);
    // The priority sits in the low three bits and the other bits are kept. With info 0x28 and tid
    // 13, 13 & 7 is 5 and the result is 0x2D; mpdlGetPacketTid then reads 5.
    const uintptr_t v = (reinterpret_cast<uintptr_t>(info) & ~uintptr_t{7}) | (tid & 7);
    info = reinterpret_cast<PVOID>(v);
    NDIS_OOB_DATA_FROM_PACKET(packet)->HeaderSize = ETH_HEADER_LEN;
    return STATUS_SUCCESS;
}

ULONG mpdlGetPacketTid(NDIS_PACKET* packet) {
    if (packet == nullptr) return 0;
    return static_cast<ULONG>(reinterpret_cast<uintptr_t>(NDIS_PER_PACKET_INFO_FROM_PACKET(packet, Ieee8021QInfo)) & 7);
}

NTSTATUS mpdlGetDot11SendContext(NDIS_PACKET*, UCHAR*) { return STATUS_UNSUCCESSFUL; }

BOOLEAN mpdlIsEitherFlagSet(ULONG, ULONG) { return TRUE; }

// If the packet pool fails, the buffer pool made before it stays allocated in *bufferPool, and the
// caller has to free it. If the buffer pool fails, *packetPool is not written.
NTSTATUS mpdlAllocateBufferAndPacketPools(NDIS_HANDLE, NDIS_HANDLE* bufferPool, NDIS_HANDLE* packetPool,
                                          ULONG bufferCount, ULONG packetCount) {
    if (bufferPool == nullptr || packetPool == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisAllocateBufferPool(&status, bufferPool, bufferCount);
    if (status != NDIS_STATUS_SUCCESS) {
        LOG_TRACE();
        *bufferPool = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    NdisAllocatePacketPool(&status, packetPool, packetCount, MPDL_PROTOCOL_RESERVED);
    if (status != NDIS_STATUS_SUCCESS) {
        LOG_TRACE();
        *packetPool = nullptr;
        return status;
    }
    return STATUS_SUCCESS;
}

// Only a flag of exactly 1 frees the pool; other values leave it alone.
void mpdlFreeBufferPool(NDIS_HANDLE bufferPool, ULONG flag) {
    if (flag == 1 && bufferPool != nullptr) NdisFreeBufferPool(bufferPool);
}

void mpdlFreePacketPool(NDIS_HANDLE packetPool, ULONG flag) {
    if (flag == 1 && packetPool != nullptr) NdisFreePacketPool(packetPool);
}

// Builds an array of one packet in memory taken from the flow, the form in which a packet list is
// passed on. Nothing here frees it.
NTSTATUS mpdlWlanPacketListHeadCreate(CURRENT_FLOW* flow, NDIS_PACKET* packet, NDIS_PACKET*** list) {
    if (list == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* array = static_cast<NDIS_PACKET**>(cfAllocate(flow, sizeof(NDIS_PACKET*)));
    if (array == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    array[0] = packet;
    *list = array;
    return STATUS_SUCCESS;
}

// ---- Scatter-gather ---------------------------------------------------------------------

NTSTATUS mpdlInitiateSGL(NDIS_HANDLE adapterHandle, NDIS_HANDLE* dmaHandle) {
    if (dmaHandle == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // FALSE asks for 32-bit DMA addresses. Once this has succeeded, NDIS maps send packets itself,
    // and the adapter handle serves as the DMA handle.
    if (NdisMInitializeScatterGatherDma(adapterHandle, FALSE, kSgMaxPhysicalMapping) != NDIS_STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *dmaHandle = adapterHandle;
    return STATUS_SUCCESS;
}

// Only picks up the list NDIS has already attached to the packet. With a valid record the
// unsuccessful status is the normal answer, so a caller must not take it as a failed mapping.
NTSTATUS mpdlAllocateNetBufferSGList(NDIS_HANDLE, PVOID, MPDL_SG_RECORD* record, NDIS_PACKET* packet, ULONG,
                                     ULONG) {
    if (record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    record->packet = packet;
    record->sgList = packet != nullptr ? static_cast<SCATTER_GATHER_LIST*>(
                                             NDIS_PER_PACKET_INFO_FROM_PACKET(packet, ScatterGatherListPacketInfo))
                                       : nullptr;
    // Ready now: no callback follows.
    return STATUS_UNSUCCESSFUL;
}

void mpdlModifySGList(MPDL_SG_RECORD*, SCATTER_GATHER_LIST*) {}

// The list belongs to NDIS, so there is nothing to free.
NTSTATUS mpdlFreeSGList(MPDL_SG_RECORD*) { return STATUS_SUCCESS; }

// ---- Send completion and receive indication -------------------------------------------

void mpdlMpPacketSendComplete(FLOW_PROCESSOR* upperMac, NDIS_PACKET* packet, NDIS_STATUS status, ULONG) {
    UTIL_ASSERT(upperMac != nullptr && packet != nullptr);
    if (upperMac == nullptr || packet == nullptr) return;
    // The packet's own outcome: a send that failed is said to have failed.
    NdisMSendComplete(fpGetMiniportAdapterHandle(upperMac), packet, status);
}

// Completes the packets in order, all with the list's one status. A null entry ends the walk
// early, and completed then tells how many were handed back.
NTSTATUS mpdlMpListSendComplete(FLOW_PROCESSOR* upperMac, SEND_LIST_RECORD* list) {
    UTIL_ASSERT(upperMac != nullptr && list != nullptr);
    if (upperMac == nullptr || list == nullptr || list->packets == nullptr) return STATUS_SUCCESS;
    list->completed = 0;
    list->current = list->count != 0 ? list->packets[0] : nullptr;
    while (list->current != nullptr) {
        NDIS_PACKET* packet = list->current;
        // The record moves on before the packet is completed, because NDIS owns the packet from
        // then on. With count 3, next runs 1, 2, 3; at 3 current becomes null and the loop ends
        // after the third packet.
        const ULONG next = list->completed + 1;
        list->current = next < list->count ? list->packets[next] : nullptr;
        ++list->completed;
        mpdlMpPacketSendComplete(upperMac, packet, list->status, list->dispatchLevel);
    }
    return STATUS_SUCCESS;
}

NTSTATUS mpdlIndicateReceivePacket(FLOW_PROCESSOR* upperMac, NDIS_PACKET* packet, PVOID, ULONG lowResources) {
    if (upperMac == nullptr || packet == nullptr || fpGetMiniportAdapterContext(upperMac) == nullptr)
        return STATUS_UNSUCCESSFUL;
    // Must be set before the indication. RESOURCES makes the protocols copy the data, and the
    // packet is the miniport's again when the call returns; with SUCCESS they may keep it until
    // MiniportReturnPacket.
    NDIS_SET_PACKET_STATUS(packet, lowResources != 0 ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS);
    NDIS_PACKET* array[1] = {packet};
    NdisMIndicateReceivePacket(fpGetMiniportAdapterHandle(upperMac), array, 1);
    return STATUS_SUCCESS;
}

// ---- Timers -----------------------------------------------------------------------------

NDIS_STATUS mpdlAllocateAndInitTimerObject(NDIS_HANDLE* timer, NDIS_HANDLE adapterHandle,
                                           NDIS_TIMER_FUNCTION callback, PVOID context) {
    if (timer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NDIS_MINIPORT_TIMER* t = nullptr;
    OS_MEM_ALLOC(&t, sizeof(NDIS_MINIPORT_TIMER), 0, PoolTag("_U34"));
    if (t == nullptr) {
        *timer = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The timer is cleared before NDIS sets it up, and the block must stay in place while the
    // timer can fire, because the handle is its address.
    std::memset(t, 0, sizeof *t);
    NdisMInitializeTimer(t, adapterHandle, callback, context);
    *timer = t;
    return NDIS_STATUS_SUCCESS;
}

// The result is FALSE in every case, so it does not tell whether the timer was already set.
BOOLEAN mpdlSetTimerObject(NDIS_HANDLE timer, ULONG ms) {
    if (timer == nullptr) return FALSE;
    NdisSetTimer(static_cast<NDIS_MINIPORT_TIMER*>(timer), ms);
    return FALSE;
}

// TRUE means the timer was still queued and will not fire. FALSE also covers a timer that had
// already expired, whose callback may be running.
BOOLEAN mpdlCancelTimerObject(NDIS_HANDLE timer) {
    if (timer == nullptr) return FALSE;
    BOOLEAN cancelled = FALSE;
    NdisMCancelTimer(static_cast<NDIS_MINIPORT_TIMER*>(timer), &cancelled);
    return cancelled;
}

void mpdlFreeTimerObject(NDIS_HANDLE timer) {
    if (timer == nullptr) return;
    // A timer still set would fire into freed memory.
    mpdlCancelTimerObject(timer);
    OS_MEM_FREE(timer, sizeof(NDIS_MINIPORT_TIMER), 0);
}

void mpdlGetSystemUpTime(ULONG* ms) {
    if (ms != nullptr) NdisGetSystemUpTime(ms);
}

// ---- Copies of send packets -----------------------------------------------------------------

NTSTATUS mpdlCopyWlanPacketToTxInternal(NDIS_HANDLE bufferPool, NDIS_HANDLE packetPool, NDIS_PACKET* source,
                                        NDIS_PACKET** copy) {
    if (source == nullptr || copy == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *copy = nullptr;
    const ULONG total = mpdlQueryPacket(source, nullptr);
    UTIL_ASSERT(total != 0);
    // A packet without data is refused, since there would be nothing to allocate or describe.
    if (total == 0) return STATUS_UNSUCCESSFUL;
    UCHAR* block = nullptr;
    OS_MEM_ALLOC(&block, total, 0, PoolTag("_U33"));
    if (block == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MDL* buffer = nullptr;
    NDIS_PACKET* packet = nullptr;
    if (mpdlAllocateBuffer(&buffer, bufferPool, block, total) != STATUS_SUCCESS) {
        LOG_TRACE();
        OS_MEM_FREE(block, total, 0);
        return STATUS_UNSUCCESSFUL;
    }
    if (mpdlAllocatePacket(&packet, packetPool, buffer) != STATUS_SUCCESS) {
        LOG_TRACE();
        mpdlFreeBuffer(buffer);
        OS_MEM_FREE(block, total, 0);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG done = 0;
    for (MDL* b = source->Private.Head; b != nullptr && done < total; b = b->Next) {
        const auto* va = static_cast<const UCHAR*>(prvMapped(b));
        ULONG n = b->ByteCount;
        // Keeps the copy inside the block, because total may come from cached counts rather than
        // this walk. For 14 and 1500 bytes, done goes 0, 14, 1514.
        if (n > total - done) n = total - done;
        if (va != nullptr && n != 0) std::memcpy(block + done, va, n);
        done += n;
    }
    std::memcpy(NDIS_OOB_DATA_FROM_PACKET(packet), NDIS_OOB_DATA_FROM_PACKET(source), kOobCopied);
    NdisIMCopySendPerPacketInfo(packet, source);
    NDIS_PACKET_OOB_DATA* from = NDIS_OOB_DATA_FROM_PACKET(source);
    const UCHAR both = fPACKET_ALLOCATED_BY_NDIS | fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO;
    // The media-specific fields count only when both flags are set on the source. The pointer is
    // shared, not duplicated, so that data must outlive the copy.
    if ((source->Private.NdisPacketFlags & both) == both &&
        (from->MediaSpecificInformation != nullptr || from->SizeMediaSpecificInfo != 0) &&
        (packet->Private.NdisPacketFlags & fPACKET_ALLOCATED_BY_NDIS)) {
        packet->Private.NdisPacketFlags |= fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO;
        NDIS_OOB_DATA_FROM_PACKET(packet)->MediaSpecificInformation = from->MediaSpecificInformation;
        NDIS_OOB_DATA_FROM_PACKET(packet)->SizeMediaSpecificInfo = from->SizeMediaSpecificInfo;
    }
    *copy = packet;
    return STATUS_SUCCESS;
}

// Takes off only the first buffer, which is enough because a copy has exactly one.
NTSTATUS mpdlFreeCopiedOrInternalWlanPacket(NDIS_PACKET* packet) {
    if (packet == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MDL* first = nullptr;
    NdisUnchainBufferAtFront(packet, &first);
    if (first != nullptr) {
        // The block's address and size are read from the MDL, so it is freed before the MDL.
        // ByteCount must still equal the size allocated.
        if (first->MappedSystemVa != nullptr && first->ByteCount != 0)
            OS_MEM_FREE(first->MappedSystemVa, first->ByteCount, 0);
        mpdlFreeBuffer(first);
    }
    NdisFreePacket(packet);
    return STATUS_SUCCESS;
}

// Releases the packet and, when withBuffer is 1, its first MDL, but never the memory behind it,
// unlike mpdlFreeCopiedOrInternalWlanPacket. With another value the caller must still hold the MDL
// to free it.
void mpdlFreePayloadOfAMSDU(NDIS_PACKET* packet, ULONG withBuffer) {
    if (packet == nullptr) return;
    if (withBuffer == 1) {
        MDL* first = nullptr;
        NdisUnchainBufferAtFront(packet, &first);
        mpdlFreeBuffer(first);
    }
    NdisFreePacket(packet);
}
