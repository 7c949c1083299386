/*
 * Wraps NDIS 6 net buffer lists, MDLs, DMA mappings, timers and configuration access in small
 * functions, so that callers need not touch the NDIS structures themselves. On the send side a
 * list is mapped with mpdlAllocateNetBufferSGList, adjusted by mpdlModifySGList, released by
 * mpdlFreeSGList and given back to NDIS by the completion functions. On the receive side
 * mpdlIndicateReceivePacket passes a list up only while the adapter is running. Both directions
 * share pending counters in the MIB ordinals, and pausing depends on them: sends are counted off
 * here, and receives that NDIS keeps are counted on.
 */
#include "mpdl.h"

#include <cstring>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "log.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "wlanstatus.h"

ULONG mpdlGetNdisVersion() { return MPDL_NDIS_VERSION; }

// ---- Buffers and packets -----------------------------------------------------------
void mpdlQueryBuffer(MDL* mdl, PVOID* address, ULONG* length) {
    if (mdl == nullptr || address == nullptr || length == nullptr) {
        LOG_TRACE();
        return;
    }
    // An MDL that already has a system address is read directly; others are mapped here. That
    // mapping can fail under low resources, so the address may come back null while the length is
    // still the MDL's byte count. Callers must test the address, not the length.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        *address = mdl->MappedSystemVa;
    else
        *address = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    *length = MmGetMdlByteCount(mdl);
}

void mpdlGetNextBuffer(MDL* mdl, MDL** next) {
    if (mdl == nullptr || next == nullptr) {
        LOG_TRACE();
        return;
    }
    *next = mdl->Next;
}

NTSTATUS mpdlGetFirstBuffer(NET_BUFFER_LIST* list, MDL** mdl) {
    // A list without a net buffer still returns success, with a null MDL, so the status alone does
    // not tell the caller that there is data.
    if (list == nullptr || mdl == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(list);
    *mdl = nb != nullptr ? NET_BUFFER_CURRENT_MDL(nb) : nullptr;
    return STATUS_SUCCESS;
}

namespace {

// Shared body of the two public getters below. Every output pointer is optional, and when there is
// no list, net buffer or current MDL each supplied output is cleared, so callers never read stale
// values.
void prvFirstBuffer(NET_BUFFER_LIST* list, MDL** mdl, PVOID* address, ULONG* length,
                    ULONG* dataLength) {
    NET_BUFFER* nb = list != nullptr ? NET_BUFFER_LIST_FIRST_NB(list) : nullptr;
    if (nb == nullptr || NET_BUFFER_CURRENT_MDL(nb) == nullptr) {
        LOG_TRACE();
        if (mdl) *mdl = nullptr;
        if (address) *address = nullptr;
        if (length) *length = 0;
        if (dataLength) *dataLength = 0;
        return;
    }
    MDL* m = NET_BUFFER_CURRENT_MDL(nb);
    PVOID va = nullptr;
    ULONG count = 0;
    mpdlQueryBuffer(m, &va, &count);
    // Data starts at the current MDL offset, not at the start of the MDL. With a byte count of
    // 1500 and an offset of 24, the address moves up by 24 and the length is 1476.
    const ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    if (mdl) *mdl = m;
    if (address) *address = va != nullptr ? static_cast<UCHAR*>(va) + offset : nullptr;
    // An offset beyond the MDL leaves nothing rather than a wrapped length, and
    // a buffer that could not be mapped holds nothing to read.
    if (length) *length = va != nullptr && count > offset ? count - offset : 0;
    // This is the length of the whole net buffer, while `length` covers its first MDL only. With
    // 24 bytes in the first MDL and 1476 in the next, `length` is 24 and `dataLength` is 1500.
    if (dataLength) *dataLength = NET_BUFFER_DATA_LENGTH(nb);
}

}  // namespace

void mpdlGetFirstBufferFromNetBufferSafe(NET_BUFFER_LIST* list, MDL** mdl, PVOID* address,
                                         ULONG* length, ULONG* dataLength) {
    // Only the first net buffer is looked at, so a list carrying a second one would have its
    // remaining data ignored; the assertion catches that. mpdlGetFirstBufferFromPacket does the
    // same work without the check.
    if (list != nullptr && NET_BUFFER_LIST_FIRST_NB(list) != nullptr)
        UTIL_ASSERT(NET_BUFFER_NEXT_NB(NET_BUFFER_LIST_FIRST_NB(list)) == nullptr);
    prvFirstBuffer(list, mdl, address, length, dataLength);
}

void mpdlGetFirstBufferFromPacket(NET_BUFFER_LIST* list, MDL** mdl, PVOID* address,
                                  ULONG* length, ULONG* dataLength) {
    prvFirstBuffer(list, mdl, address, length, dataLength);
}

void mpdlSetPacketLength(NET_BUFFER_LIST* list, ULONG length) {
    NET_BUFFER* nb = list != nullptr ? NET_BUFFER_LIST_FIRST_NB(list) : nullptr;
    if (nb == nullptr) {
        LOG_TRACE();
        return;
    }
    // The length is written in two places: the net buffer's data length, and the byte count of the
    // current MDL, which mpdlQueryBuffer reports afterwards. Later MDLs in the chain keep their
    // counts.
    NET_BUFFER_DATA_LENGTH(nb) = length;
    if (NET_BUFFER_CURRENT_MDL(nb) != nullptr) NET_BUFFER_CURRENT_MDL(nb)->ByteCount = length;
}

// The MDL only describes the caller's memory. mpdlFreeBuffer releases the description and leaves
// the memory at `address` to its owner.
NTSTATUS mpdlAllocateBuffer(MDL** mdl, NDIS_HANDLE handle, PVOID address, ULONG length) {
    if (mdl == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *mdl = NdisAllocateMdl(handle, address, length);
    return *mdl != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void mpdlFreeBuffer(MDL* mdl) {
    if (mdl != nullptr) NdisFreeMdl(mdl);
}

// The MDL is attached at offset 0 with no backfill and stays a separate allocation: freeing the
// list does not free it unless mpdlFreePacket is told to. Failure here is STATUS_UNSUCCESSFUL, not
// the resource status that mpdlAllocateBuffer returns.
NTSTATUS mpdlAllocatePacket(NET_BUFFER_LIST** list, NDIS_HANDLE pool, MDL* mdl, ULONG dataLength) {
    if (list == nullptr || mdl == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *list = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, dataLength);
    return *list != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void mpdlFreePacket(NET_BUFFER_LIST* list, ULONG withBuffer) {
    if (list == nullptr) {
        LOG_TRACE();
        return;
    }
    NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(list);
    // Only the value 1 frees the MDL, and only the current one, not a chain behind it. It has to
    // go before the list, because the net buffer that points to it is released together with the
    // list. Both MDL pointers are cleared so that neither refers to freed memory.
    if (withBuffer == 1 && nb != nullptr && NET_BUFFER_CURRENT_MDL(nb) != nullptr) {
        NdisFreeMdl(NET_BUFFER_CURRENT_MDL(nb));
        NET_BUFFER_CURRENT_MDL(nb) = nullptr;
        nb->MdlChain = nullptr;
    }
    NdisFreeNetBufferList(list);
}

NTSTATUS mpdlSetPacketContext(NET_BUFFER_LIST* list, PVOID packet) {
    if (list == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The first miniport-reserved slot of the list carries the pointer that mpdlGetPacketContext
    // reads back. Only the pointer is stored, so the object behind it must outlive its use through
    // the list.
    list->MiniportReserved[0] = packet;
    return STATUS_SUCCESS;
}

PVOID mpdlGetPacketContext(NET_BUFFER_LIST* list) {
    return list != nullptr ? list->MiniportReserved[0] : nullptr;
}

// No buffer pool is created: `owner` simply receives the adapter handle, and the two unnamed
// counts are ignored. Only the list pool is a real allocation to be freed.
NTSTATUS mpdlAllocateBufferAndPacketPools(NDIS_HANDLE adapterHandle, NDIS_HANDLE* owner,
                                          NDIS_HANDLE* pool, ULONG, ULONG, ULONG tag) {
    if (owner == nullptr || pool == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NET_BUFFER_LIST_POOL_PARAMETERS p;
    NdisZeroMemory(&p, sizeof p);
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    p.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    p.ProtocolId = 0;
    // NdisAllocateNetBufferAndNetBufferList, used by mpdlAllocatePacket, needs a pool whose lists
    // come with a net buffer and whose data size is zero. Changing this or DataSize would break
    // that call.
    p.fAllocateNetBuffer = TRUE;
    p.ContextSize = 0;
    p.PoolTag = tag;
    p.DataSize = 0;
    *owner = adapterHandle;
    *pool = NdisAllocateNetBufferListPool(adapterHandle, &p);
    return *pool != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void mpdlFreePacketPool(NDIS_HANDLE pool, ULONG flag) {
    // A flag other than 1 leaves the pool allocated, so the caller decides here whether it is
    // really released.
    if (flag == 1 && pool != nullptr) NdisFreeNetBufferListPool(pool);
}

void mpdlWlanPacketListHeadCreate(PVOID, NET_BUFFER_LIST* list, NET_BUFFER_LIST** head) {
    if (head != nullptr) *head = list;
}

void mpdlWlanPacketListTerminate(NET_BUFFER_LIST* list) {
    if (list != nullptr) NET_BUFFER_LIST_NEXT_NBL(list) = nullptr;
}

NTSTATUS mpdlSetPacketPriority(NET_BUFFER_LIST* list, ULONG tid, ULONG flag) {
    if (list == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NDIS_NET_BUFFER_LIST_8021Q_INFO q;
    // The existing value is loaded first so that the tag fields not set below keep their contents
    // when it is written back.
    q.Value = NET_BUFFER_LIST_INFO(list, Ieee8021QNetBufferListInfo);
    // The user priority field has three bits, so higher TIDs fold onto 0 to 7: TID 13 is stored as
    // 5, and mpdlGetPacketTid then returns 5.
    q.TagHeader.UserPriority = tid & 7;
    q.TagHeader.VlanId = flag == 1 ? MPDL_VLAN_ID_PAN : MPDL_VLAN_ID_STATION;
    NET_BUFFER_LIST_INFO(list, Ieee8021QNetBufferListInfo) = q.Value;
    return STATUS_SUCCESS;
}

ULONG mpdlGetPacketTid(NET_BUFFER_LIST* list) {
    if (list == nullptr) return 0;
    NDIS_NET_BUFFER_LIST_8021Q_INFO q;
    q.Value = NET_BUFFER_LIST_INFO(list, Ieee8021QNetBufferListInfo);
    return q.TagHeader.UserPriority;
}

ULONG mpdlGetPacketVlanId(NET_BUFFER_LIST* list) {
    if (list == nullptr) return 0;
    NDIS_NET_BUFFER_LIST_8021Q_INFO q;
    q.Value = NET_BUFFER_LIST_INFO(list, Ieee8021QNetBufferListInfo);
    return q.TagHeader.VlanId;
}

NTSTATUS mpdlGetDot11SendContext(NET_BUFFER_LIST* list, UCHAR* out) {
    if (list == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    PVOID ctx = NET_BUFFER_LIST_INFO(list, MediaSpecificInformation);
    // A list without media-specific information is reported as a failure and `out` is left
    // untouched. Otherwise `out` must have room for the full 24 bytes.
    if (ctx == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(out, ctx, DOT11_EXTSTA_SEND_CONTEXT_SIZE);
    return STATUS_SUCCESS;
}

// ---- Send completion and receive indication -------------------------------------------
void mpdlMpPacketSendComplete(FLOW_PROCESSOR* fp, NET_BUFFER_LIST* list, NDIS_STATUS status,
                              ULONG dispatchLevel) {
    if (list == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(list != nullptr);
        return;
    }
    // The status must be set before the completion call, since NDIS owns the list from then on and
    // it may not be touched again.
    NET_BUFFER_LIST_STATUS(list) = status;
    NdisMSendNetBufferListsComplete(fpGetMiniportAdapterHandle(fp), list,
                                    dispatchLevel ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
    // Completions run on several processors at once: the counter never wraps.
    mibOrdTblInterlockedDecrementIfNonZero(MiniportUpperOrdinals(fp), MIB_ORD_PENDING_SENDS, nullptr);
    // This check comes after the decrement so that a pause waiting for the last pending send can
    // see the lowered count.
    MiniportCheckPauseComplete(static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(fp)));
}

NTSTATUS mpdlMpListSendComplete(FLOW_PROCESSOR* fp, SEND_LIST_RECORD* record) {
    if (fp == nullptr || record == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(fp != nullptr && record != nullptr);
        return STATUS_SUCCESS;
    }
    NET_BUFFER_LIST* list = record->first;
    while (list != nullptr) {
        // The successor is read and the link cut before completion. NDIS would otherwise treat the
        // rest of the chain as completed too, and the link could not be read once the list has
        // been given up.
        NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(list);
        NET_BUFFER_LIST_NEXT_NBL(list) = nullptr;
        ++record->completed;
        mpdlMpPacketSendComplete(fp, list, record->status, record->dispatchLevel);
        list = next;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mpdlIndicateReceivePacket(FLOW_PROCESSOR* fp, NET_BUFFER_LIST* list,
                                   DOT11_EXTSTA_RECV_CONTEXT* rx, ULONG lowResources) {
    auto* adapter =
        fp != nullptr ? static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(fp)) : nullptr;
    if (adapter == nullptr || list == nullptr || rx == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG flags = NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL;
    // With the resources flag NDIS hands the list back as soon as the indication returns, so no
    // later return follows. That is why such a list is left out of the pending receive count
    // below.
    if (lowResources == 1) flags |= NDIS_RECEIVE_FLAGS_RESOURCES;

    // The state test and the count are one step with respect to pause. The
    // saved IRQL stays on this stack: another processor may take the lock.
    KIRQL irql;
    KeAcquireSpinLock(&adapter->adapterLock, &irql);
    const bool running = adapter->miniportState == MINIPORT_STATE_RUNNING;
    // Counting under the adapter lock means that a pause taking the same lock sees either a state
    // that refuses the list or a count that includes it.
    if (running && lowResources != 1)
        mibOrdTblInterlockedIncrement(MiniportUpperOrdinals(fp), MIB_ORD_PENDING_RECEIVES, 1, nullptr);
    KeReleaseSpinLock(&adapter->adapterLock, irql);

    // A refused list goes back to the caller with its receive context as it
    // was: converted only for the indication, so a retry converts it once.
    if (!running) return STATUS_UNSUCCESSFUL;
    list->SourceHandle = adapter->adapterHandle;
    // The list stores a pointer to the context, not a copy, so `rx` must stay valid for as long as
    // the indicated list is in use.
    NET_BUFFER_LIST_INFO(list, MediaSpecificInformation) = rx;
    rx->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    rx->Header.Revision = DOT11_EXTSTA_RECV_CONTEXT_REVISION_1;
    rx->Header.Size = DOT11_SIZEOF_EXTSTA_RECV_CONTEXT_REVISION_1;
    // Converted in place: a raw value of 45 becomes -50. Running it twice on the same context
    // would subtract the offset twice.
    rx->lRSSI -= MPDL_RSSI_OFFSET;
    rx->uSizeMediaSpecificInfo = 0;
    rx->pvMediaSpecificInfo = nullptr;
    rx->ullTimestamp = 0;
    NdisMIndicateReceiveNetBufferLists(adapter->adapterHandle, list, 0, 1, flags);
    return STATUS_SUCCESS;
}

// ---- Scatter-gather DMA --------------------------------------------------------------
NTSTATUS mpdlInitiateSGL(NDIS_HANDLE adapterHandle, NDIS_HANDLE* dmaHandle, ULONG* listSize) {
    if (dmaHandle == nullptr || listSize == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NDIS_SG_DMA_DESCRIPTION d;
    NdisZeroMemory(&d, sizeof d);
    d.Header.Type = NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION;
    d.Header.Revision = NDIS_SG_DMA_DESCRIPTION_REVISION_1;
    d.Header.Size = NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1;
    d.Flags = 0;  // 32-bit addresses
    d.MaximumPhysicalMapping = 4096;
    d.ProcessSGListHandler = MiniportProcessSGList;
    d.SharedMemAllocateCompleteHandler = nullptr;
    NDIS_STATUS s = NdisMRegisterScatterGatherDma(adapterHandle, &d, dmaHandle);
    // NDIS fills in the size of the buffer that a scatter-gather list needs. It is passed on only
    // on success; after a failure `listSize` keeps its old value.
    if (s == NDIS_STATUS_SUCCESS) *listSize = d.ScatterGatherListSize;
    return s;
}

void mpdlTerminateSGL(NDIS_HANDLE dmaHandle) {
    if (dmaHandle != nullptr) NdisMDeregisterScatterGatherDma(dmaHandle);
}

NTSTATUS mpdlAllocateNetBufferSGList(NDIS_HANDLE dmaHandle, PVOID descriptor,
                                     MPDL_SG_RECORD* record, NET_BUFFER_LIST* list,
                                     ULONG recordSize, ULONG atDispatch) {
    if (descriptor == nullptr || record == nullptr || list == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    // The record and its list buffer share one block, so a size that covers just the record leaves
    // no room for a list. On a 32-bit build, where the header is 20 bytes, a recordSize of 220
    // gives a 200-byte buffer.
    if (recordSize <= MPDL_SG_RECORD_HEADER) return STATUS_WLAN_BAD_PARAMETER;
    // The record is filled before the NDIS call because the process handler can run before that
    // call returns. Clearing `sgList` afterwards could wipe out a list that the handler had
    // already stored.
    record->dmaHandle = dmaHandle;
    record->list = list;
    record->sgList = nullptr;
    record->listBufferSize = recordSize - MPDL_SG_RECORD_HEADER;
    record->listBuffer = reinterpret_cast<UCHAR*>(record) + MPDL_SG_RECORD_HEADER;
    KIRQL old = DISPATCH_LEVEL;
    const bool raise = atDispatch == 0;
    // NDIS requires this call at DISPATCH_LEVEL. A caller already there passes a nonzero
    // `atDispatch`, and the IRQL is then left alone.
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
    NDIS_STATUS s = NdisMAllocateNetBufferSGList(dmaHandle, NET_BUFFER_LIST_FIRST_NB(list),
                                                 descriptor, NDIS_SG_LIST_WRITE_TO_DEVICE,
                                                 record->listBuffer, record->listBufferSize);
    if (raise) KeLowerIrql(old);
    return s;
}

void mpdlModifySGList(MPDL_SG_RECORD* record, SCATTER_GATHER_LIST* sgl) {
    if (record == nullptr || sgl == nullptr) {
        LOG_TRACE();
        return;
    }
    // Stored before the checks below, so that mpdlFreeSGList can release the list even when its
    // first element is not adjusted.
    record->sgList = sgl;
    NET_BUFFER* nb = record->list != nullptr ? NET_BUFFER_LIST_FIRST_NB(record->list) : nullptr;
    const ULONG offset = nb != nullptr ? NET_BUFFER_CURRENT_MDL_OFFSET(nb) : 0;
    if (sgl->NumberOfElements == 0 || sgl->Elements[0].Length <= offset) {
        // An element that does not reach past the offset cannot be shortened.
        UTIL_ASSERT(sgl->NumberOfElements != 0 && sgl->Elements[0].Length > offset);
        return;
    }
    // NDIS maps from the start of the current MDL, so the unused bytes before the data are cut off
    // here. With an offset of 14, an element of 200 bytes at 0x1000 becomes 186 bytes at 0x100E.
    sgl->Elements[0].Length -= offset;
    sgl->Elements[0].Address.QuadPart += offset;
}

NTSTATUS mpdlFreeSGList(MPDL_SG_RECORD* record) {
    if (record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // `sgList` is null until mpdlModifySGList has stored a list, and it is cleared after the free,
    // so a record without a mapping or one already released passes through with success.
    if (record->sgList != nullptr && record->dmaHandle != nullptr && record->list != nullptr) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NdisMFreeNetBufferSGList(record->dmaHandle, record->sgList,
                                 NET_BUFFER_LIST_FIRST_NB(record->list));
        KeLowerIrql(old);
        record->sgList = nullptr;
    }
    return STATUS_SUCCESS;
}

// ---- Timers -----------------------------------------------------------------------
NDIS_STATUS mpdlAllocateAndInitTimerObject(NDIS_HANDLE* timer, NDIS_HANDLE adapterHandle,
                                           NDIS_TIMER_FUNCTION callback, PVOID context) {
    NDIS_TIMER_CHARACTERISTICS c;
    NdisZeroMemory(&c, sizeof c);
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    c.AllocationTag = PoolTag("ZelO");
    c.TimerFunction = callback;
    c.FunctionContext = context;
    return NdisAllocateTimerObject(adapterHandle, &c, timer);
}

BOOLEAN mpdlSetTimerObject(NDIS_HANDLE timer, ULONG ms) {
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: 50 ms becomes -500000. The cast comes
    // before the multiplication because 32 bits would overflow above about 429 seconds. The zero
    // period below makes the timer fire once.
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    return NdisSetTimerObject(timer, due, 0, nullptr);
}

BOOLEAN mpdlCancelTimerObject(NDIS_HANDLE timer) { return NdisCancelTimerObject(timer); }

void mpdlFreeTimerObject(NDIS_HANDLE timer) { NdisFreeTimerObject(timer); }

// ---- System access ------------------------------------------------------------------
void mpdlGetSystemUpTime(ULONG* ms) {
    if (ms == nullptr) return;
    LARGE_INTEGER t;
    NdisGetSystemUpTimeEx(&t);
    *ms = static_cast<ULONG>(t.QuadPart);
}

NDIS_STATUS mpdlOpenConfiguration(FLOW_PROCESSOR* fp, NDIS_HANDLE* configurationHandle) {
    if (configurationHandle == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *configurationHandle = nullptr;
    NDIS_CONFIGURATION_OBJECT object;
    NdisZeroMemory(&object, sizeof object);
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = fp != nullptr ? fpGetMiniportAdapterHandle(fp) : nullptr;
    object.Flags = 0;
    // A failed open is logged and its status returned; the caller then has no handle to close.
    const NDIS_STATUS s = NdisOpenConfigurationEx(&object, configurationHandle);
    if (s != NDIS_STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// Only the exact value 1 counts as set: 2 and 0 give FALSE.
BOOLEAN mpdlIsEitherFlagSet(ULONG a, ULONG b) { return a == 1 || b == 1; }

// The result never goes beyond the low byte, whatever `b` holds: 0x1F3 with 0xFF0 gives 0xF0.
ULONG mpdlAndMask(ULONG a, ULONG b) { return a & 0xFF & b; }

ULONG mpdlReadPciConfig(NDIS_HANDLE adapterHandle, ULONG offset, PVOID buffer, ULONG length) {
    return NdisMGetBusData(adapterHandle, PCI_WHICHSPACE_CONFIG, offset, buffer, length);
}

ULONG mpdlWritePciConfig(NDIS_HANDLE adapterHandle, ULONG offset, PVOID buffer, ULONG length) {
    return NdisMSetBusData(adapterHandle, PCI_WHICHSPACE_CONFIG, offset, buffer, length);
}
