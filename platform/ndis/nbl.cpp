// NDIS 6 data path of the simulated host: MDLs, net buffer lists and pools,
// send completion, receive indication and return, scatter-gather DMA.
#include "sim/miniport_host.h"
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "sim/datapath.h"
#include "sim/machine.h"
#include "sim/recycler.h"

using namespace sim::detail;

namespace {

// The record behind a pool handle. `lists` counts the net buffer lists allocated and not yet
// freed, so that freeing the pool too early can be reported.
struct Pool {
    NDIS_HANDLE owner;
    ULONG tag;
    size_t lists = 0;
};

struct DmaRegistration {
    NDIS_HANDLE adapter;
    MINIPORT_PROCESS_SG_LIST handler;
    ULONG maxMapping;
};

struct SgMapping {
    void* host;
    size_t length;
};

// Copies of a list and its first net buffer, taken when the host begins to hold them. return_now
// compares them byte for byte with the live structures, so a change in between, even to Next,
// shows up. Further net buffers and the frame data are not compared.
struct Kept {
    NET_BUFFER_LIST snapshot;
    NET_BUFFER nb;
};

// The books of the data path, reached through dp(). A list the host sends moves from sent to
// completed, and back when it is sent again; a list the miniport indicates sits in kept until
// return_now. What the miniport allocated is in lists, mdls, pools and dmas, so entries left there
// at teardown are leaks. The miniport's return and scatter-gather handlers are called after the
// guard taken here is released.
struct DataPath {
    std::set<MDL*, std::less<MDL*>, Recycler<MDL*>> mdls;
    std::map<NDIS_HANDLE, Pool> pools;
    std::set<NET_BUFFER_LIST*, std::less<NET_BUFFER_LIST*>, Recycler<NET_BUFFER_LIST*>> lists;
    using ListSet = std::set<NET_BUFFER_LIST*, std::less<NET_BUFFER_LIST*>, Recycler<NET_BUFFER_LIST*>>;
    ListSet sent;       // with the miniport, not yet completed
    ListSet completed;  // completed and not sent again
    std::vector<sim::SendCompletion> completions;
    sim::ReceiveLog indications;
    std::map<NET_BUFFER_LIST*, Kept, std::less<NET_BUFFER_LIST*>, Recycler<std::pair<NET_BUFFER_LIST* const, Kept>>>
        kept;  // indicated and kept by the host
    sim::ReturnMode returnMode = sim::ReturnMode::Later;
    std::function<void(NET_BUFFER_LIST*, ULONG)> returnHandler;
    std::function<sim::ReturnMode(const sim::ReceiveIndication&)> chooser;
    std::function<void()> receiveEntry;
    sim::SgMode sgMode = sim::SgMode::Inside;
    unsigned sgRequests = 0;  // counts the requests of the mixed mode
    std::function<void(const std::function<void()>&)> sgDelivery;
    std::set<DmaRegistration*> dmas;
    // sgLists remembers which bus addresses belong to a list, so that freeing the list can also
    // drop its entries in mappings, the table dma_host searches.
    std::map<SCATTER_GATHER_LIST*, std::vector<uint64_t>> sgLists;  // list -> bus ranges
    std::map<uint64_t, SgMapping> mappings;  // bus address -> host range
    uint64_t nextBus = 0x80000000ull;
};

// Builds the books at the first call and registers the reset and teardown hooks once. The object
// is never deleted and a reset assigns fresh contents in place, so the captured pointer stays
// valid across resets.
DataPath& dp() {
    static DataPath* d = [] {
        auto* p = new DataPath();
        on_reset([p] { *p = DataPath(); });
        on_teardown_check([p] {
            if (!p->sent.empty())
                report("nbl-not-completed", std::to_string(p->sent.size()) +
                                                " sent net buffer list(s) never completed");
            if (!p->kept.empty())
                report("nbl-not-returned", std::to_string(p->kept.size()) +
                                               " indicated list(s) still held by the host");
            if (!p->lists.empty())
                report("nbl-leak", std::to_string(p->lists.size()) + " net buffer list(s) not freed");
            if (!p->pools.empty())
                report("nbl-pool-leak", std::to_string(p->pools.size()) + " pool(s) not freed");
            if (!p->mdls.empty())
                report("mdl-leak", std::to_string(p->mdls.size()) + " MDL(s) not freed");
            if (!p->dmas.empty())
                report("dma-leak", "scatter-gather DMA still registered");
            if (!p->sgLists.empty())
                report("sg-leak", std::to_string(p->sgLists.size()) +
                                      " scatter-gather list(s) not freed");
        });
        return p;
    }();
    return *d;
}

// Hands one indicated list back to the miniport: compare with the snapshot, take the list out of
// kept, clear Next, then call the return handler at DISPATCH_LEVEL. A list not in kept is skipped
// without a report, so a DPC queued for a list that return_received has already given back does
// nothing.
void return_now(NET_BUFFER_LIST* list) {
    DataPath& d = dp();
    {
        // The host's books under the state lock, the miniport's handler outside it.
        StateGuard guard;
        auto it = d.kept.find(list);
        if (it == d.kept.end()) return;
        const Kept& k = it->second;
        if (std::memcmp(&k.snapshot, list, sizeof *list) != 0 ||
            (list->FirstNetBuffer != nullptr &&
             std::memcmp(&k.nb, list->FirstNetBuffer, sizeof(NET_BUFFER)) != 0))
            report("nbl-touched-while-indicated",
                   "an indicated net buffer list was changed before NDIS returned it");
        // The list leaves kept before the handler runs, because the handler may free it or
        // indicate it again, and both are reported while kept holds it. Next is cleared after the
        // comparison, which would otherwise see the host's own change; the handler then gets a
        // chain of one.
        d.kept.erase(it);
        list->Next = nullptr;
    }
    if (d.returnHandler) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        d.returnHandler(list, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
        KeLowerIrql(old);
    }
}

// Calls the miniport's handler through run_at_dispatch, wrapped by sgDelivery when one is set; the
// wrapper gets the call as a function and makes it itself. Both closures refer to the local `a`,
// so neither may be kept beyond this function.
void deliver_sg(DmaRegistration* reg, NET_BUFFER* nb, PVOID context, SCATTER_GATHER_LIST* list) {
    (void)nb;
    // The closures hold one reference each, within std::function's own
    // storage: no heap call per delivery.
    struct {
        DmaRegistration* reg;
        SCATTER_GATHER_LIST* list;
        PVOID context;
    } const a{reg, list, context};
    run_at_dispatch("scatter-gather callback", [&a] {
        const std::function<void()> call = [&a] { a.reg->handler(nullptr, nullptr, a.list, a.context); };
        if (auto around = dp().sgDelivery) around(call);
        else call();
    });
}

}  // namespace

MDL* NdisAllocateMdl(NDIS_HANDLE, PVOID va, UINT length) {
    ndis_entry("NdisAllocateMdl");
    StateGuard guard;
    if (should_fail(0x4C444D00, sizeof(MDL))) return nullptr;
    MDL* m = recycled_new<MDL>();
    m->MappedSystemVa = va;
    m->StartVa = va;
    m->ByteCount = length;
    m->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    dp().mdls.insert(m);
    return m;
}

void NdisFreeMdl(MDL* mdl) {
    ndis_entry("NdisFreeMdl");
    StateGuard guard;
    if (dp().mdls.erase(mdl) == 0) {
        report("mdl-bad-free", "NdisFreeMdl of an unknown or freed MDL");
        return;
    }
    recycled_delete(mdl);
}

PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, MM_PAGE_PRIORITY) {
    return mdl != nullptr ? mdl->MappedSystemVa : nullptr;
}

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE ndisHandle,
                                          NET_BUFFER_LIST_POOL_PARAMETERS* p) {
    ndis_entry("NdisAllocateNetBufferListPool");
    StateGuard guard;
    if (p == nullptr || p->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        p->Header.Revision != NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 ||
        p->Header.Size < NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1) {
        report("object-header", "net buffer list pool parameters with a bad header");
        return nullptr;
    }
    if (should_fail(p->PoolTag, 0)) return nullptr;
    auto* handle = new int(0);
    dp().pools[handle] = Pool{ndisHandle, p->PoolTag};
    return handle;
}

void NdisFreeNetBufferListPool(NDIS_HANDLE pool) {
    ndis_entry("NdisFreeNetBufferListPool");
    StateGuard guard;
    DataPath& d = dp();
    auto it = d.pools.find(pool);
    if (it == d.pools.end()) {
        report("nbl-pool-bad-free", "NdisFreeNetBufferListPool of an unknown pool");
        return;
    }
    // A busy pool is reported and freed all the same. Its lists can still be freed later:
    // NdisFreeNetBufferList looks the pool up again and leaves out the count when it is gone.
    if (it->second.lists != 0)
        report("nbl-pool-busy", "pool freed with " + std::to_string(it->second.lists) +
                                    " list(s) still allocated from it");
    d.pools.erase(it);
    delete static_cast<int*>(pool);
}

NET_BUFFER_LIST* NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE pool, USHORT, USHORT,
                                                       MDL* mdlChain, ULONG dataOffset,
                                                       SIZE_T dataLength) {
    ndis_entry("NdisAllocateNetBufferAndNetBufferList");
    StateGuard guard;
    DataPath& d = dp();
    auto it = d.pools.find(pool);
    if (it == d.pools.end()) {
        report("nbl-pool-unknown", "allocation from a pool that does not exist");
        return nullptr;
    }
    if (should_fail(it->second.tag, sizeof(NET_BUFFER_LIST))) return nullptr;
    auto* list = recycled_new<NET_BUFFER_LIST>();
    auto* nb = recycled_new<NET_BUFFER>();
    nb->MdlChain = mdlChain;
    // The offset is stored as given even when it lies beyond the first MDL; walk_data and the
    // receive path step over whole MDLs until it falls inside one. The MDL chain stays the
    // caller's: freeing the list does not free it.
    nb->CurrentMdl = mdlChain;
    nb->DataOffset = dataOffset;
    nb->CurrentMdlOffset = dataOffset;
    nb->DataLength = static_cast<ULONG>(dataLength);
    list->FirstNetBuffer = nb;
    list->NdisPoolHandle = pool;
    ++it->second.lists;
    d.lists.insert(list);
    return list;
}

void NdisFreeNetBufferList(NET_BUFFER_LIST* list) {
    ndis_entry("NdisFreeNetBufferList");
    StateGuard guard;
    DataPath& d = dp();
    // Erasing is test and removal in one, so a second free of the same list ends here before its
    // memory is touched.
    if (d.lists.erase(list) == 0) {
        report("nbl-bad-free", "NdisFreeNetBufferList of an unknown or freed list");
        return;
    }
    if (d.kept.count(list)) report("nbl-freed-while-indicated", "list freed while NDIS holds it");
    if (d.sent.count(list)) report("nbl-freed-while-sent", "host's list freed by the miniport");
    auto it = d.pools.find(list->NdisPoolHandle);
    if (it != d.pools.end()) --it->second.lists;
    recycled_delete(list->FirstNetBuffer);
    recycled_delete(list);
}

namespace {

// Calls fn(pointer, length) for the byte runs of a net buffer's data from `offset`.
template <typename F>
ULONG walk_data(NET_BUFFER* nb, ULONG offset, ULONG count, F fn) {
    // skip counts the bytes to pass over from the start of the current MDL. With CurrentMdlOffset
    // 4, offset 10, count 50, DataLength 40 and MDLs of 10 and 100 bytes, skip is 14 and left is
    // min(50, 30) = 30; the first MDL takes 10 off skip, and fn gets 30 bytes from byte 4 of the
    // second. An offset at or past DataLength gives left 0, and the result is 0.
    ULONG skip = nb->CurrentMdlOffset + offset;
    ULONG left = std::min(count, nb->DataLength > offset ? nb->DataLength - offset : 0);
    ULONG done = 0;
    for (MDL* m = nb->CurrentMdl; m != nullptr && left != 0; m = m->Next) {
        if (skip >= m->ByteCount) {
            skip -= m->ByteCount;
            continue;
        }
        ULONG n = std::min(left, m->ByteCount - skip);
        fn(static_cast<uint8_t*>(m->MappedSystemVa) + skip, n);
        left -= n;
        done += n;
        skip = 0;
    }
    return done;
}

}  // namespace

NDIS_STATUS NdisCopyFromNetBufferToNetBuffer(NET_BUFFER* dst, ULONG dstOffset, ULONG bytes,
                                             NET_BUFFER* src, ULONG srcOffset, ULONG* copied) {
    ndis_entry("NdisCopyFromNetBufferToNetBuffer");
    *copied = 0;
    if (dst == nullptr || src == nullptr) return NDIS_STATUS_FAILURE;
    // The bytes go through tmp because source and destination may split their data at different
    // places. A short source or destination shortens the copy: the status is still success, and
    // *copied holds the number of bytes written.
    std::vector<uint8_t> tmp;
    walk_data(src, srcOffset, bytes, [&](uint8_t* p, ULONG n) { tmp.insert(tmp.end(), p, p + n); });
    size_t at = 0;
    *copied = walk_data(dst, dstOffset, static_cast<ULONG>(tmp.size()), [&](uint8_t* p, ULONG n) {
        std::memcpy(p, tmp.data() + at, n);
        at += n;
    });
    return NDIS_STATUS_SUCCESS;
}

void NdisMSendNetBufferListsComplete(NDIS_HANDLE adapter, NET_BUFFER_LIST* lists, ULONG flags) {
    ndis_entry("NdisMSendNetBufferListsComplete");
    StateGuard guard;
    DataPath& d = dp();
    if (adapter == nullptr) report("ndis-handle", "send completion without an adapter handle");
    if (sim::MiniportHost* h = sim::miniport_host())
        for (NET_BUFFER_LIST* l = lists; l != nullptr; l = l->Next) h->send_completed(adapter, l);
    const bool dispatch = (flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0;
    // The flag must agree with the IRQL both ways: it may be neither set below DISPATCH_LEVEL nor
    // missing at it.
    if (dispatch != (machine().irql >= DISPATCH_LEVEL))
        report("ndis-irql", "send-complete dispatch flag does not match the IRQL");
    for (NET_BUFFER_LIST* l = lists; l != nullptr;) {
        NET_BUFFER_LIST* next = l->Next;
        // A list not in sent was either completed before, and is then in completed, or is unknown;
        // host_sends takes a list out of completed when it goes out again. The completion is
        // logged in both cases, so the log can hold more entries than there were sends.
        if (d.sent.erase(l) == 0) {
            report(d.completed.count(l) ? "nbl-completed-twice" : "nbl-completed-unknown",
                   "a net buffer list was completed that the host did not have outstanding");
        } else {
            d.completed.insert(l);
        }
        d.completions.push_back(sim::SendCompletion{l, l->Status, flags, machine().clock});
        l = next;
    }
}

void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE adapter, NET_BUFFER_LIST* lists,
                                        NDIS_PORT_NUMBER port, ULONG count, ULONG flags) {
    ndis_entry("NdisMIndicateReceiveNetBufferLists");
    DataPath& d = dp();
    if (d.receiveEntry) d.receiveEntry();
    if (adapter == nullptr) report("ndis-handle", "receive indication without an adapter handle");
    if (sim::MiniportHost* h = sim::miniport_host()) h->receive_indicated(adapter);
    if (machine().irql > DISPATCH_LEVEL) report("ndis-irql", "receive indication above dispatch");
    const bool dispatch = (flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) != 0;
    if (dispatch != (machine().irql >= DISPATCH_LEVEL))
        report("ndis-irql", "receive dispatch flag does not match the IRQL");
    ULONG seen = 0;
    // Vectors of one list (the usual indication) take a recycled block.
    std::vector<NET_BUFFER_LIST*, Recycler<NET_BUFFER_LIST*>> keep, inside, later;
    std::vector<sim::ReturnMode, Recycler<sim::ReturnMode>> modes;
    {
        // The host's books under the state lock (returns may run on other
        // processors), the returns inside the call outside it.
        StateGuard guard;
        for (NET_BUFFER_LIST* l = lists; l != nullptr; l = l->Next) {
            ++seen;
            if (d.kept.count(l)) report("nbl-indicated-twice", "list indicated while NDIS holds it");
            sim::ReceiveIndication& r = d.indications.add();
            r.list = l;
            r.port = port;
            r.flags = flags;
            r.time = machine().clock;
            r.mediaSpecific = l->NetBufferListInfo[MediaSpecificInformation];
            NET_BUFFER* nb = l->FirstNetBuffer;
            if (nb != nullptr) {
                // Copies the frame out of the MDL chain, so the record does not depend on the
                // miniport's buffers afterwards. With MDLs of 60 and 40 bytes, offset 14 and
                // DataLength 86, it takes 46 and then 40 bytes and left ends at 0; with DataLength
                // 90, left ends at 4 and the list is reported as short.
                ULONG offset = nb->CurrentMdlOffset, left = nb->DataLength;
                for (MDL* m = nb->CurrentMdl; m != nullptr && left != 0; m = m->Next) {
                    if (offset >= m->ByteCount) {
                        offset -= m->ByteCount;
                        continue;
                    }
                    ULONG n = std::min(left, m->ByteCount - offset);
                    auto* p = static_cast<const uint8_t*>(m->MappedSystemVa) + offset;
                    r.frame.insert(r.frame.end(), p, p + n);
                    left -= n;
                    offset = 0;
                }
                if (left != 0) report("nbl-short", "net buffer data length beyond its MDL chain");
            }
            keep.push_back(l);
            // The chooser sees the record just filled in, so it can decide by the frame's
            // contents. It is also asked for an indication with the resources flag, where the
            // answer is not used.
            modes.push_back(d.chooser ? d.chooser(d.indications.back()) : d.returnMode);
        }
        if (seen != count)
            report("nbl-count", "indicated " + std::to_string(seen) + " lists, said " +
                                    std::to_string(count));
        // With the resources flag NDIS keeps nothing: the lists are the miniport's again.
        if ((flags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0) return;
        for (size_t i = 0; i < keep.size(); ++i) {
            NET_BUFFER_LIST* l = keep[i];
            if (modes[i] == sim::ReturnMode::Never) continue;
            Kept k{*l, l->FirstNetBuffer ? *l->FirstNetBuffer : NET_BUFFER{}};
            // The snapshot must be in kept before a return starts, since return_now ignores lists
            // it does not find there. A mode that reaches this line and is neither Inside nor
            // Later leaves the list in kept until return_received.
            d.kept[l] = k;
            if (modes[i] == sim::ReturnMode::Inside) inside.push_back(l);
            else if (modes[i] == sim::ReturnMode::Later) later.push_back(l);
        }
    }
    // Inside returns happen before this call ends, so the miniport's return handler is entered
    // from within its own indication. The later ones get a DPC with its own copy of the vector,
    // since the local one is gone by then.
    for (NET_BUFFER_LIST* l : inside) return_now(l);
    if (!later.empty())
        sim::queue_dpc([later] {
            for (NET_BUFFER_LIST* l : later) return_now(l);
        });
}

NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE adapter, NDIS_SG_DMA_DESCRIPTION* desc,
                                          NDIS_HANDLE* dmaHandle) {
    ndis_entry("NdisMRegisterScatterGatherDma");
    *dmaHandle = nullptr;
    if (desc == nullptr || desc->Header.Type != NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION ||
        desc->Header.Revision != NDIS_SG_DMA_DESCRIPTION_REVISION_1 ||
        desc->Header.Size < NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1 ||
        desc->ProcessSGListHandler == nullptr) {
        report("object-header", "scatter-gather DMA description with a bad header or no handler");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (should_fail(0x414D4400, 0)) return NDIS_STATUS_RESOURCES;
    auto* reg = new DmaRegistration{adapter, desc->ProcessSGListHandler, desc->MaximumPhysicalMapping};
    dp().dmas.insert(reg);
    // Room for a list of 32 elements.
    desc->ScatterGatherListSize =
        static_cast<ULONG>(sizeof(SCATTER_GATHER_LIST) + 31 * sizeof(SCATTER_GATHER_ELEMENT));
    *dmaHandle = reg;
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterScatterGatherDma(NDIS_HANDLE dmaHandle) {
    ndis_entry("NdisMDeregisterScatterGatherDma");
    auto* reg = static_cast<DmaRegistration*>(dmaHandle);
    if (dp().dmas.erase(reg) == 0) {
        report("dma-bad-deregister", "deregistration of unknown scatter-gather DMA");
        return;
    }
    delete reg;
}

NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE dmaHandle, NET_BUFFER* nb, PVOID context,
                                         ULONG, PVOID buffer, ULONG bufferSize) {
    ndis_entry("NdisMAllocateNetBufferSGList");
    DataPath& d = dp();
    auto* reg = static_cast<DmaRegistration*>(dmaHandle);
    if (d.dmas.count(reg) == 0 || nb == nullptr) {
        report("dma-handle", "NdisMAllocateNetBufferSGList without a registration or buffer");
        return NDIS_STATUS_FAILURE;
    }
    if (machine().irql != DISPATCH_LEVEL)
        report("ndis-irql", "NdisMAllocateNetBufferSGList below dispatch level");
    // The list covers the current MDL from its start: the miniport skips the
    // data offset itself.
    std::vector<std::pair<void*, ULONG>> segments;
    ULONG left = nb->CurrentMdlOffset + nb->DataLength;
    for (MDL* m = nb->CurrentMdl; m != nullptr && left != 0; m = m->Next) {
        ULONG n = std::min(left, m->ByteCount);
        auto* p = static_cast<uint8_t*>(m->MappedSystemVa);
        for (ULONG done = 0; done < n;) {
            // Splits a run by the registered limit: 5000 bytes with a limit of 4096 become
            // elements of 4096 and 904 bytes. A limit of 0 takes the run whole. Each MDL with data
            // starts a new element, even if its memory follows on from the one before.
            ULONG chunk = std::min<ULONG>(n - done, reg->maxMapping ? reg->maxMapping : n);
            segments.emplace_back(p + done, chunk);
            done += chunk;
        }
        left -= n;
    }
    // The list type already holds one element, so three segments need its size plus two elements.
    // A buffer that is too small ends the call before anything is booked: there is no callback and
    // no list to free.
    const size_t need = sizeof(SCATTER_GATHER_LIST) +
                        (segments.empty() ? 0 : segments.size() - 1) * sizeof(SCATTER_GATHER_ELEMENT);
    if (buffer == nullptr || bufferSize < need) return NDIS_STATUS_RESOURCES;
    if (should_fail(0x4C475300, need)) return NDIS_STATUS_RESOURCES;
    auto* list = static_cast<SCATTER_GATHER_LIST*>(buffer);
    list->NumberOfElements = static_cast<ULONG>(segments.size());
    list->Reserved = 0;
    bool inside = false;
    {
        // The books are shared by every processor; the callback runs outside them.
        StateGuard guard;
        std::vector<uint64_t> ranges;
        for (size_t i = 0; i < segments.size(); ++i) {
            uint64_t bus = d.nextBus;
            // Each range is rounded up to whole 4096-byte pages plus one page left unmapped: 1500
            // bytes give (1500 + 4095) / 4096 = 1, plus 1, so the next address is 8192 further on.
            // An address just past a segment thus never belongs to the next one.
            d.nextBus += ((segments[i].second + 4095) / 4096 + 1) * 4096;
            d.mappings[bus] = SgMapping{segments[i].first, segments[i].second};
            ranges.push_back(bus);
            list->Elements[i].Address.QuadPart = static_cast<int64_t>(bus);
            list->Elements[i].Length = segments[i].second;
            list->Elements[i].Reserved = 0;
        }
        d.sgLists[list] = ranges;
        // Mixed mode alternates: requests 0, 2 and 4 are delivered inside the call, 1, 3 and 5
        // from a DPC. The counter moves only in that mode. The list is booked before delivery
        // because an inside callback may free it at once.
        inside = d.sgMode == sim::SgMode::Inside || (d.sgMode == sim::SgMode::Mixed && d.sgRequests++ % 2 == 0);
    }
    if (inside) {
        deliver_sg(reg, nb, context, list);
    } else {
        // By the time the DPC runs the registration may be gone and its memory deleted, so reg is
        // first looked up in dmas by address. If it is missing, the callback is dropped, while the
        // list stays in sgLists until it is freed.
        sim::queue_dpc([reg, nb, context, list] {
            bool registered = false;
            {
                StateGuard guard;
                registered = dp().dmas.count(reg) != 0;
            }
            if (registered) deliver_sg(reg, nb, context, list);
        });
    }
    return NDIS_STATUS_SUCCESS;
}

void NdisMFreeNetBufferSGList(NDIS_HANDLE, SCATTER_GATHER_LIST* list, NET_BUFFER*) {
    ndis_entry("NdisMFreeNetBufferSGList");
    DataPath& d = dp();
    StateGuard guard;
    auto it = d.sgLists.find(list);
    if (it == d.sgLists.end()) {
        report("sg-bad-free", "NdisMFreeNetBufferSGList of an unknown or freed list");
        return;
    }
    if (machine().irql != DISPATCH_LEVEL)
        report("ndis-irql", "NdisMFreeNetBufferSGList below dispatch level");
    // With the ranges gone from mappings, dma_host no longer finds them. The list's buffer came
    // from the miniport and is not released here.
    for (uint64_t bus : it->second) d.mappings.erase(bus);
    d.sgLists.erase(it);
}

void NdisGetSystemUpTimeEx(LARGE_INTEGER* t) {
    ndis_entry("NdisGetSystemUpTimeEx");
    t->QuadPart = static_cast<int64_t>(machine().clock / 10000);
}

namespace sim {

void host_sends(NET_BUFFER_LIST* chain) {
    StateGuard guard;
    DataPath& d = dp();
    for (NET_BUFFER_LIST* l = chain; l != nullptr; l = l->Next) {
        if (!d.sent.insert(l).second) report("nbl-sent-twice", "list sent while outstanding");
        d.completed.erase(l);
    }
}
const std::vector<SendCompletion>& send_completions() { return dp().completions; }
size_t sends_outstanding() {
    StateGuard guard;
    return dp().sent.size();
}
// i counts indications from the first one logged, not ring slots. An index outside the kept range
// gives a report and a reference to an empty static record, so the caller has something to read.
const ReceiveIndication& ReceiveLog::operator[](size_t i) const {
    if (i >= count_ || i < first()) {
        static const ReceiveIndication none{};
        report("indication-released", "receive indication " + std::to_string(i) + " read, " +
                                          (i >= count_ ? "never made" : "older than the host keeps"));
        return none;
    }
    return ring_[i % kKept];
}

ReceiveIndication& ReceiveLog::add() {
    // Until the ring is full, each call appends the slot that count_ is about to name; afterwards
    // the oldest slot is overwritten. References into the log do not outlive later calls, as
    // growth may move the slots and a full ring reuses them. Only frame is emptied, so the caller
    // must set the other fields.
    if (ring_.size() < kKept) ring_.emplace_back();
    ReceiveIndication& r = ring_[count_++ % kKept];
    r.frame.clear();
    return r;
}

const ReceiveLog& receive_indications() { return dp().indications; }
size_t receives_outstanding() { return dp().kept.size(); }

void set_receive_return(ReturnMode mode, std::function<void(NET_BUFFER_LIST*, ULONG)> handler) {
    dp().returnMode = mode;
    dp().returnHandler = std::move(handler);
}

void set_receive_chooser(std::function<ReturnMode(const ReceiveIndication&)> chooser) {
    dp().chooser = std::move(chooser);
}

void set_receive_entry(std::function<void()> entry) { dp().receiveEntry = std::move(entry); }

void return_received() {
    // return_now erases from kept and the handler may add to it, so the keys are copied before the
    // first return. Lists still waiting for a DPC are returned here as well.
    std::vector<NET_BUFFER_LIST*, Recycler<NET_BUFFER_LIST*>> all;
    for (auto& [l, k] : dp().kept) all.push_back(l);
    for (NET_BUFFER_LIST* l : all) return_now(l);
}

void set_sg_mode(SgMode mode) {
    dp().sgMode = mode;
    // Restarting the count makes mixed mode begin with an inside delivery.
    dp().sgRequests = 0;
}
void set_sg_delivery(std::function<void(const std::function<void()>& call)> around) {
    dp().sgDelivery = std::move(around);
}
size_t sg_lists_outstanding() {
    StateGuard guard;
    return dp().sgLists.size();
}
size_t lists_allocated() { return dp().lists.size(); }
size_t mdls_allocated() { return dp().mdls.size(); }

void* dma_host(uint64_t bus, size_t length) {
    if (void* p = shared_memory_host(bus, length)) return p;
    auto& m = dp().mappings;
    // upper_bound finds the first mapping that starts above bus, so the one before it is the only
    // candidate. For a mapping at 0x80000000 of 1500 bytes, bus 0x80000010 with length 100 ends at
    // offset 116 and gives host + 16; length 1500 would end at 1516 and gives null. A request that
    // spans two mappings is null too.
    auto it = m.upper_bound(bus);
    if (it == m.begin()) return nullptr;
    --it;
    if (bus < it->first || bus + length > it->first + it->second.length) return nullptr;
    return static_cast<uint8_t*>(it->second.host) + (bus - it->first);
}

}  // namespace sim
