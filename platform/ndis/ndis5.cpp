// The NDIS 5.1 wrapper's data path and indications: packet and buffer pools,
// packets with their out-of-band block and per-packet information, send
// completion, receive indication and return, status indications, request and
// miniport timers and the system's up time.
#include "sim/ndis5.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "sim/machine.h"
#include "sim/sim.h"

using namespace sim::detail;

namespace {

// The pool handle is this record's address. live holds the packets not yet freed: its size is
// checked against capacity at each allocation and gives the number of leftovers when the pool is
// freed.
struct PacketPool {
    UINT capacity;
    UINT reserved;  // protocol-reserved bytes of each packet
    std::set<NDIS_PACKET*> live;
};

struct BufferPool {
    UINT capacity;
    std::set<MDL*> live;
};

// An indicated packet the host holds, with its private part as it was at that moment. return_kept
// compares the two, so a change to the buffer chain's ends or the flags of a held packet is
// noticed; the data and the out-of-band block are not compared.
struct Kept {
    NDIS_PACKET* packet;
    NDIS_PACKET_PRIVATE snapshot;
};

// The platform's side of a miniport timer: its routine runs through here,
// and it is on the machine's books only while armed.
// The machine deletes the timers on its books at a reset; the others are ours.
struct Timer5 {
    // Deleted by the machine at a reset while onBooks is true and by drop_timers otherwise, which
    // is why Timer5 has no destructor that deletes it.
    SimTimer* sim = new SimTimer();
    bool onBooks = false;
    NDIS_TIMER_FUNCTION routine = nullptr;
    PVOID context = nullptr;
};

// Keeps the machine's timer set and onBooks in step. Change them only together, through here:
// drop_timers trusts the flag, and a wrong one would delete a timer twice or not at all.
void book(Timer5& t, bool on) {
    if (on) machine().timers.insert(t.sim);
    else machine().timers.erase(t.sim);
    t.onBooks = on;
}

// The books of the NDIS 5 side, reached through n5(). packets and buffers map each live object
// back to its pool, so a free needs no pool handle. A packet the host sends sits in sent until
// NdisMSendComplete; an indicated one sits in kept until return_kept. The completion, receive and
// status vectors are logs in call order, handed out by reference through the functions at the end.
struct Ndis5 {
    std::map<NDIS_HANDLE, std::unique_ptr<PacketPool>> packetPools;
    std::map<NDIS_HANDLE, std::unique_ptr<BufferPool>> bufferPools;
    std::map<NDIS_PACKET*, PacketPool*> packets;
    std::map<MDL*, BufferPool*> buffers;
    std::set<NDIS_PACKET*> sent;
    std::vector<sim::Ndis5SendCompletion> completions;
    std::vector<sim::Ndis5Receive> receives;
    std::vector<Kept> kept;
    sim::Ndis5Return returnMode = sim::Ndis5Return::Later;
    std::function<void(NDIS_PACKET*)> returnPacket;
    std::vector<sim::Ndis5Status> statuses;
    std::vector<NDIS_STATUS> setCompletions;
    std::vector<NDIS_STATUS> queryCompletions;
    std::map<NDIS_MINIPORT_TIMER*, std::unique_ptr<Timer5>> timers;
    bool wrapperOpen = false;
    bool registered = false;
    std::vector<sim::Ndis5WrapperCall> wrapperCalls;
    NDIS51_MINIPORT_CHARACTERISTICS characteristics{};
    W_UNLOAD_HANDLER unload = nullptr;
    std::vector<sim::Ndis5Attributes> attributes;
    std::map<NDIS_HANDLE, NDIS_HANDLE> wrapperContexts;  // context -> adapter
    std::vector<std::unique_ptr<char>> contextStorage;
};

// After the machine's reset: the timers it did not delete.
void drop_timers(Ndis5& d) {
    // This has to run before the books are replaced: that destroys the Timer5 records, and with
    // them the last pointers to these timers.
    for (auto& [storage, t] : d.timers)
        if (!t->onBooks) delete t->sim;
}

// Creates the books once and hooks them into reset and teardown. At a reset the packets and
// buffers are freed by hand, since the maps hold plain pointers, while the pools go with their
// unique_ptrs. Assigning in place keeps the object's address, which the hooks and the wrapper
// handle depend on.
Ndis5& n5() {
    static Ndis5* d = [] {
        auto* p = new Ndis5();
        on_reset([p] {
            drop_timers(*p);
            for (auto& [pk, pool] : p->packets) ::operator delete(pk);
            for (auto& [b, pool] : p->buffers) delete b;
            *p = Ndis5();
        });
        on_teardown_check([p] {
            if (!p->sent.empty())
                report("packet-not-completed", std::to_string(p->sent.size()) + " sent packet(s) never completed");
            if (!p->kept.empty())
                report("packet-not-returned", std::to_string(p->kept.size()) + " indicated packet(s) still held");
            if (!p->packets.empty())
                report("packet-leak", std::to_string(p->packets.size()) + " packet(s) not freed");
            if (!p->buffers.empty())
                report("buffer-leak", std::to_string(p->buffers.size()) + " buffer(s) not freed");
            if (!p->packetPools.empty() || !p->bufferPools.empty())
                report("packet-pool-leak", std::to_string(p->packetPools.size() + p->bufferPools.size()) +
                                               " packet or buffer pool(s) not freed");
        });
        return p;
    }();
    return *d;
}

// The packet's bytes, buffer by buffer.
std::vector<uint8_t> chain_bytes(NDIS_PACKET* p) {
    std::vector<uint8_t> out;
    for (MDL* b = p->Private.Head; b != nullptr; b = b->Next) {
        auto* va = static_cast<const uint8_t*>(b->MappedSystemVa);
        if (va != nullptr) out.insert(out.end(), va, va + b->ByteCount);
    }
    return out;
}

// Gives one packet back to the miniport. The entry is removed and the handler copied under the
// guard; the handler then runs at DISPATCH_LEVEL after the guard is released, so it may free the
// packet or indicate it again. A packet not in kept is passed over, as when ndis5_return_received
// came before a queued DPC.
void return_kept(NDIS_PACKET* packet) {
    Ndis5& d = n5();
    std::function<void(NDIS_PACKET*)> handler;
    {
        StateGuard guard;
        auto it = d.kept.begin();
        while (it != d.kept.end() && it->packet != packet) ++it;
        if (it == d.kept.end()) return;
        if (std::memcmp(&it->snapshot, &packet->Private, sizeof(NDIS_PACKET_PRIVATE)) != 0)
            report("packet-touched-while-indicated", "an indicated packet was changed before NDIS returned it");
        d.kept.erase(it);
        handler = d.returnPacket;
    }
    if (!handler) {
        report("packet-return", "no return-packet handler for an indicated packet");
        return;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    handler(packet);
    KeLowerIrql(old);
}

void check_dispatch(const char* who) {
    if (machine().irql > DISPATCH_LEVEL)
        report("ndis-irql", std::string(who) + " at IRQL " + std::to_string(machine().irql));
}

// The common routine of the NDIS 5 timers: the Timer5 arrives as context, and the miniport's
// routine gets its own context from it. The armed test keeps a timer booked that was set again
// before this expiry ran. The guard ends before the routine is called, so the routine can set or
// cancel timers itself.
void timer_expired(PVOID, PVOID context, PVOID, PVOID) {
    auto* t = static_cast<Timer5*>(context);
    {
        StateGuard guard;
        // A fired one-shot timer is off the books until it is set again.
        if (!t->sim->armed) book(*t, false);
    }
    t->routine(nullptr, t->context, nullptr, nullptr);
}

}  // namespace

// ---- Pools, packets and buffers -------------------------------------------------------

void NdisAllocatePacketPool(NDIS_STATUS* status, NDIS_HANDLE* pool, UINT count, UINT reserved) {
    ndis_entry("NdisAllocatePacketPool");
    StateGuard guard;
    *pool = nullptr;
    if (should_fail(0x4B504E35, sizeof(PacketPool))) {
        *status = NDIS_STATUS_RESOURCES;
        return;
    }
    auto p = std::make_unique<PacketPool>();
    p->capacity = count;
    p->reserved = reserved;
    *pool = p.get();
    // *pool was set from p before this line, since p is empty once moved. The handle stays valid
    // because only the unique_ptr moves, not the pool.
    n5().packetPools.emplace(*pool, std::move(p));
    *status = NDIS_STATUS_SUCCESS;
}

void NdisFreePacketPool(NDIS_HANDLE pool) {
    ndis_entry("NdisFreePacketPool");
    StateGuard guard;
    auto it = n5().packetPools.find(pool);
    if (it == n5().packetPools.end()) {
        report("packet-pool", "NdisFreePacketPool of an unknown pool");
        return;
    }
    if (!it->second->live.empty())
        report("packet-pool", "NdisFreePacketPool with " + std::to_string(it->second->live.size()) +
                                  " packet(s) still allocated");
    n5().packetPools.erase(it);
}

void NdisAllocatePacket(NDIS_STATUS* status, NDIS_PACKET** packet, NDIS_HANDLE pool) {
    ndis_entry("NdisAllocatePacket");
    check_dispatch("NdisAllocatePacket");
    StateGuard guard;
    *packet = nullptr;
    auto it = n5().packetPools.find(pool);
    if (it == n5().packetPools.end()) {
        report("packet-pool", "NdisAllocatePacket from an unknown pool");
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    PacketPool* pp = it->second.get();
    // The capacity test comes first, so a full pool does not use up a should_fail call. Both cases
    // give NDIS_STATUS_RESOURCES without a report here, because running out of packets is an
    // ordinary answer that a miniport has to handle.
    if (pp->live.size() >= pp->capacity || should_fail(0x4B504E35, sizeof(NDIS_PACKET))) {
        *status = NDIS_STATUS_RESOURCES;
        return;
    }
    // The packet, its protocol-reserved bytes, then the out-of-band block and
    // the per-packet information (pointer-aligned).
    size_t oob = offsetof(NDIS_PACKET, ProtocolReserved) + pp->reserved;
    // Rounds up to a multiple of 8: 75 becomes (75 + 7) & ~7 = 80, and 80 stays 80. The offset
    // varies with the pool's reserved bytes, so it is stored in the packet, where the out-of-band
    // macros find it.
    oob = (oob + sizeof(ULONGLONG) - 1) & ~(sizeof(ULONGLONG) - 1);
    const size_t total = oob + sizeof(NDIS_PACKET_OOB_DATA) + sizeof(NDIS_PACKET_EXTENSION);
    // Raw storage, as the block is longer than NDIS_PACKET; it must be released with ::operator
    // delete, which NdisFreePacket and the reset hook do. The zero fill gives an empty buffer
    // chain and clear per-packet information.
    auto* p = static_cast<NDIS_PACKET*>(::operator new(total));
    std::memset(p, 0, total);
    p->Private.Pool = pool;
    p->Private.NdisPacketFlags = fPACKET_ALLOCATED_BY_NDIS;
    p->Private.NdisPacketOobOffset = static_cast<USHORT>(oob);
    pp->live.insert(p);
    n5().packets.emplace(p, pp);
    *packet = p;
    *status = NDIS_STATUS_SUCCESS;
}

void NdisFreePacket(NDIS_PACKET* packet) {
    ndis_entry("NdisFreePacket");
    StateGuard guard;
    Ndis5& d = n5();
    auto it = d.packets.find(packet);
    if (it == d.packets.end()) {
        report("packet-bad-free", "NdisFreePacket of an unknown or freed packet");
        return;
    }
    if (d.sent.count(packet) != 0) report("packet-freed-in-use", "NdisFreePacket of a packet the miniport still holds");
    for (const Kept& k : d.kept)
        if (k.packet == packet) report("packet-freed-in-use", "NdisFreePacket of a packet NDIS still holds");
    it->second->live.erase(packet);
    d.packets.erase(it);
    ::operator delete(packet);
}

void NdisAllocateBufferPool(NDIS_STATUS* status, NDIS_HANDLE* pool, UINT count) {
    ndis_entry("NdisAllocateBufferPool");
    StateGuard guard;
    *pool = nullptr;
    if (should_fail(0x4642, sizeof(BufferPool))) {
        *status = NDIS_STATUS_RESOURCES;
        return;
    }
    auto p = std::make_unique<BufferPool>();
    p->capacity = count;
    *pool = p.get();
    n5().bufferPools.emplace(*pool, std::move(p));
    *status = NDIS_STATUS_SUCCESS;
}

void NdisFreeBufferPool(NDIS_HANDLE pool) {
    ndis_entry("NdisFreeBufferPool");
    StateGuard guard;
    auto it = n5().bufferPools.find(pool);
    if (it == n5().bufferPools.end()) {
        report("buffer-pool", "NdisFreeBufferPool of an unknown pool");
        return;
    }
    if (!it->second->live.empty())
        report("buffer-pool", "NdisFreeBufferPool with " + std::to_string(it->second->live.size()) +
                                  " buffer(s) still allocated");
    n5().bufferPools.erase(it);
}

void NdisAllocateBuffer(NDIS_STATUS* status, NDIS_BUFFER** buffer, NDIS_HANDLE pool, PVOID va, UINT length) {
    ndis_entry("NdisAllocateBuffer");
    StateGuard guard;
    *buffer = nullptr;
    auto it = n5().bufferPools.find(pool);
    if (it == n5().bufferPools.end()) {
        report("buffer-pool", "NdisAllocateBuffer from an unknown pool");
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    BufferPool* bp = it->second.get();
    // Buffer pools are not limited by their count on NT; the count is a hint.
    if (should_fail(0x4642, sizeof(MDL))) {
        *status = NDIS_STATUS_RESOURCES;
        return;
    }
    auto* m = new MDL{};
    m->MappedSystemVa = va;
    m->StartVa = va;
    m->ByteCount = length;
    m->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    bp->live.insert(m);
    n5().buffers.emplace(m, bp);
    *buffer = m;
    *status = NDIS_STATUS_SUCCESS;
}

// Releases buffers made by NdisAllocateBuffer; an MDL from NdisAllocateMdl is in other books and
// is reported as unknown here. Before the free it walks the chain of every live packet, since a
// buffer still linked there would leave that packet with a dangling pointer.
void IoFreeMdl(MDL* mdl) {
    StateGuard guard;
    Ndis5& d = n5();
    auto it = d.buffers.find(mdl);
    if (it == d.buffers.end()) {
        report("buffer-bad-free", "IoFreeMdl of an unknown or freed buffer");
        return;
    }
    for (const auto& [p, pool] : d.packets)
        for (MDL* b = p->Private.Head; b != nullptr; b = b->Next)
            if (b == mdl) report("buffer-freed-in-use", "IoFreeMdl of a buffer still chained to a packet");
    it->second->live.erase(mdl);
    d.buffers.erase(it);
    delete mdl;
}

void NdisUnchainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER** buffer) {
    ndis_entry("NdisUnchainBufferAtFront");
    *buffer = packet->Private.Head;
    if (*buffer == nullptr) return;
    // Head and Tail are either both null or both set: NdisChainBufferAtBack picks its branch by
    // Tail, so taking the last buffer must clear it. Next is cleared so that the buffer can be
    // chained alone elsewhere, and ValidCounts because cached totals no longer fit the chain.
    packet->Private.Head = (*buffer)->Next;
    if (packet->Private.Head == nullptr) packet->Private.Tail = nullptr;
    (*buffer)->Next = nullptr;
    packet->Private.ValidCounts = FALSE;
}

void NdisChainBufferAtBack(NDIS_PACKET* packet, NDIS_BUFFER* buffer) {
    ndis_entry("NdisChainBufferAtBack");
    // The buffer may head a chain of its own, and Tail has to be its last member: appending B->C
    // to a packet ending in A gives A->B->C with Tail at C. The buffer must not be null.
    NDIS_BUFFER* last = buffer;
    while (last->Next != nullptr) last = last->Next;
    if (packet->Private.Tail != nullptr) packet->Private.Tail->Next = buffer;
    else packet->Private.Head = buffer;
    packet->Private.Tail = last;
    packet->Private.ValidCounts = FALSE;
}

void NdisIMCopySendPerPacketInfo(NDIS_PACKET* destination, NDIS_PACKET* source) {
    ndis_entry("NdisIMCopySendPerPacketInfo");
    // Each extension is located through its own packet's out-of-band offset, so the two packets
    // may come from pools with different reserved sizes. The destination's block is overwritten as
    // a whole.
    std::memcpy(NDIS_PACKET_EXTENSION_FROM_PACKET(destination), NDIS_PACKET_EXTENSION_FROM_PACKET(source),
                sizeof(NDIS_PACKET_EXTENSION));
}

// ---- Sends, receives, statuses, requests ---------------------------------------------------

void NdisMSendComplete(NDIS_HANDLE adapter, NDIS_PACKET* packet, NDIS_STATUS status) {
    ndis_entry("NdisMSendComplete");
    check_dispatch("NdisMSendComplete");
    StateGuard guard;
    Ndis5& d = n5();
    if (adapter == nullptr) report("ndis-handle", "NdisMSendComplete without an adapter handle");
    // Erasing is the test for an outstanding packet. One that is not in sent is reported and left
    // out of the log, unlike in the net buffer list path, which logs it as well.
    if (d.sent.erase(packet) == 0) {
        report("packet-completion", "NdisMSendComplete of a packet the host did not send, or completed twice");
        return;
    }
    d.completions.push_back({packet, status, machine().clock});
}

void NdisMIndicateReceivePacket(NDIS_HANDLE adapter, NDIS_PACKET** packets, UINT count) {
    ndis_entry("NdisMIndicateReceivePacket");
    check_dispatch("NdisMIndicateReceivePacket");
    Ndis5& d = n5();
    if (adapter == nullptr) report("ndis-handle", "NdisMIndicateReceivePacket without an adapter handle");
    std::vector<NDIS_PACKET*> inside, later;
    {
        StateGuard guard;
        for (UINT i = 0; i < count; ++i) {
            NDIS_PACKET* p = packets[i];
            if (d.packets.count(p) == 0) {
                report("packet-indication", "NdisMIndicateReceivePacket of a packet NDIS did not allocate");
                continue;
            }
            const NDIS_STATUS s = NDIS_GET_PACKET_STATUS(p);
            // The bytes are copied before the miniport can reuse its buffers. The record is made
            // before the status is examined, so packets with NDIS_STATUS_RESOURCES are logged too,
            // although this indication does not put them in kept.
            d.receives.push_back({p, s, chain_bytes(p), machine().clock});
            // With NDIS_STATUS_RESOURCES the protocols copy the data in the call.
            if (s == NDIS_STATUS_RESOURCES) continue;
            for (const Kept& k : d.kept)
                if (k.packet == p) report("packet-indication", "a packet indicated again before NDIS returned it");
            // From here the packet is the host's. A mode other than Inside and Later leaves it in
            // kept until ndis5_return_received.
            d.kept.push_back({p, p->Private});
            if (d.returnMode == sim::Ndis5Return::Inside) inside.push_back(p);
            else if (d.returnMode == sim::Ndis5Return::Later) later.push_back(p);
        }
    }
    for (NDIS_PACKET* p : inside) return_kept(p);
    if (!later.empty())
        sim::queue_dpc([later] {
            for (NDIS_PACKET* p : later) return_kept(p);
        });
}

void NdisMIndicateStatus(NDIS_HANDLE adapter, NDIS_STATUS status, PVOID buffer, UINT length) {
    ndis_entry("NdisMIndicateStatus");
    check_dispatch("NdisMIndicateStatus");
    if (adapter == nullptr) report("ndis-handle", "NdisMIndicateStatus without an adapter handle");
    if (length != 0 && buffer == nullptr) report("status-buffer", "NdisMIndicateStatus with a length and no buffer");
    StateGuard guard;
    sim::Ndis5Status s{status, {}, false, machine().clock};
    // The buffer is the caller's and may be gone after the call, so its bytes are copied. A null
    // buffer with a length is logged with no bytes.
    if (buffer != nullptr) s.buffer.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    n5().statuses.push_back(std::move(s));
}

void NdisMIndicateStatusComplete(NDIS_HANDLE adapter) {
    ndis_entry("NdisMIndicateStatusComplete");
    if (adapter == nullptr) report("ndis-handle", "NdisMIndicateStatusComplete without an adapter handle");
    StateGuard guard;
    auto& list = n5().statuses;
    // A completion belongs to the latest status: it marks that entry, and a second completion with
    // no new status in between finds the mark and is reported. Two statuses followed by one
    // completion leave the first unmarked.
    if (list.empty() || list.back().completed) {
        report("status-complete", "NdisMIndicateStatusComplete without a status indicated before it");
        return;
    }
    list.back().completed = true;
}

void NdisMSetInformationComplete(NDIS_HANDLE adapter, NDIS_STATUS status) {
    ndis_entry("NdisMSetInformationComplete");
    if (adapter == nullptr) report("ndis-handle", "NdisMSetInformationComplete without an adapter handle");
    StateGuard guard;
    n5().setCompletions.push_back(status);
}

void NdisMQueryInformationComplete(NDIS_HANDLE adapter, NDIS_STATUS status) {
    ndis_entry("NdisMQueryInformationComplete");
    if (adapter == nullptr) report("ndis-handle", "NdisMQueryInformationComplete without an adapter handle");
    StateGuard guard;
    n5().queryCompletions.push_back(status);
}

// ---- Miniport timers --------------------------------------------------------------------------

void NdisMInitializeTimer(NDIS_MINIPORT_TIMER* timer, NDIS_HANDLE adapter, NDIS_TIMER_FUNCTION routine,
                          PVOID context) {
    ndis_entry("NdisMInitializeTimer");
    StateGuard guard;
    if (timer == nullptr || adapter == nullptr || routine == nullptr) {
        report("timer-args", "NdisMInitializeTimer with a null timer, handle or routine");
        return;
    }
    Ndis5& d = n5();
    // The first initialisation makes the record and later ones reuse it, so the Timer5 address
    // kept in Reserved[0] and in the SimTimer's context does not change until a reset.
    auto& slot = d.timers[timer];
    if (!slot) slot = std::make_unique<Timer5>();
    SimTimer& t = *slot->sim;
    if (t.armed) {
        report("timer-reinitialised-armed", "NdisMInitializeTimer of an armed timer");
        machine().timer_queue.erase({t.due, t.seq});
        t.armed = false;
    }
    slot->routine = routine;
    slot->context = context;
    t.routine = timer_expired;
    t.context = slot.get();
    t.adapter = adapter;
    timer->Reserved[0] = slot.get();
}

void NdisSetTimer(NDIS_MINIPORT_TIMER* timer, UINT ms) {
    ndis_entry("NdisSetTimer");
    StateGuard guard;
    Machine& m = machine();
    auto it = n5().timers.find(timer);
    if (it == n5().timers.end()) {
        report("timer-handle", "NdisSetTimer of a timer never initialised");
        return;
    }
    SimTimer& t = *it->second->sim;
    // Setting an armed timer again moves its expiry. The queue is keyed by due time and sequence
    // number, so the old entry must be removed while both still hold the values it was queued
    // with.
    if (t.armed) m.timer_queue.erase({t.due, t.seq});
    // Converts milliseconds to the clock's 100-nanosecond units: 250 ms add 2,500,000. The cast
    // comes before the multiplication because 32 bits would overflow from 429,497 ms, about seven
    // minutes.
    t.due = m.clock + static_cast<uint64_t>(ms) * 10000;
    // A fresh number for each setting keeps the keys apart when two timers fall due at the same
    // time.
    t.seq = ++m.seq;
    t.period_ms = 0;
    t.armed = true;
    book(*it->second, true);
    m.timer_queue.emplace(std::make_pair(t.due, t.seq), &t);
}

void NdisMCancelTimer(NDIS_MINIPORT_TIMER* timer, BOOLEAN* cancelled) {
    ndis_entry("NdisMCancelTimer");
    StateGuard guard;
    Machine& m = machine();
    *cancelled = FALSE;
    auto it = n5().timers.find(timer);
    if (it == n5().timers.end()) {
        report("timer-handle", "NdisMCancelTimer of a timer never initialised");
        return;
    }
    SimTimer& t = *it->second->sim;
    // A timer that is not armed, because it fired or was never set, leaves *cancelled FALSE
    // without a report; TRUE means that a pending setting was taken back.
    if (!t.armed) return;
    m.timer_queue.erase({t.due, t.seq});
    t.armed = false;
    // An expiry already queued still runs; it takes the timer off the books.
    if (t.queued_expiries == 0) book(*it->second, false);
    *cancelled = TRUE;
}

// Checks its arguments and the IRQL and records nothing, so there is nothing to undo later. Valid
// arguments are refused only when should_fail injects a shortage.
NDIS_STATUS NdisMInitializeScatterGatherDma(NDIS_HANDLE adapter, BOOLEAN, ULONG maximumPhysicalMapping) {
    ndis_entry("NdisMInitializeScatterGatherDma");
    if (machine().irql != PASSIVE_LEVEL)
        report("ndis-irql", "NdisMInitializeScatterGatherDma at IRQL " + std::to_string(machine().irql));
    if (adapter == nullptr || maximumPhysicalMapping == 0) {
        report("sg-args", "NdisMInitializeScatterGatherDma without an adapter handle or mapping size");
        return NDIS_STATUS_FAILURE;
    }
    if (should_fail(0x44475335, 0)) return NDIS_STATUS_RESOURCES;
    return NDIS_STATUS_SUCCESS;
}

// ---- The wrapper, registration and attributes ----------------------------------------------

void NdisInitializeWrapper(NDIS_HANDLE* wrapper, PVOID driverObject, PVOID registryPath, PVOID) {
    ndis_entry("NdisInitializeWrapper");
    StateGuard guard;
    Ndis5& d = n5();
    // Opening twice is reported and then treated as a new start: registered is cleared, so
    // ndis5_registered() answers null until NdisMRegisterMiniport succeeds again.
    if (d.wrapperOpen) report("wrapper", "NdisInitializeWrapper while a wrapper is open");
    d.wrapperOpen = true;
    d.registered = false;
    d.wrapperCalls.push_back({driverObject, registryPath});
    *wrapper = &d.wrapperOpen;
}

NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE wrapper, NDIS51_MINIPORT_CHARACTERISTICS* c, UINT length) {
    ndis_entry("NdisMRegisterMiniport");
    StateGuard guard;
    Ndis5& d = n5();
    // The wrapper handle is the address of wrapperOpen, which stays the same from one wrapper to
    // the next. The comparison therefore recognises the handle, and the flag tells whether
    // NdisTerminateWrapper has closed it.
    if (wrapper != &d.wrapperOpen || !d.wrapperOpen) {
        report("wrapper", "NdisMRegisterMiniport without an open wrapper");
        return NDIS_STATUS_FAILURE;
    }
    // An NDIS 5.1 miniport: version 5.1 and the 5.1 characteristics' size.
    if (c == nullptr || c->MajorNdisVersion != 5 || c->MinorNdisVersion != 1 ||
        length != sizeof(NDIS51_MINIPORT_CHARACTERISTICS))
        return NDIS_STATUS_BAD_VERSION;
    // Required are the initialize, halt, query, set and reset handlers and at least one of the two
    // send handlers. This is tested after version and size, because a structure of another size
    // may not hold these fields.
    if (c->InitializeHandler == nullptr || c->HaltHandler == nullptr || c->QueryInformationHandler == nullptr ||
        c->SetInformationHandler == nullptr || c->ResetHandler == nullptr ||
        (c->SendHandler == nullptr && c->SendPacketsHandler == nullptr))
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    // Copied, so the miniport's structure need not outlive the call; ndis5_registered() hands out
    // the copy.
    d.characteristics = *c;
    d.registered = true;
    return NDIS_STATUS_SUCCESS;
}

void NdisMRegisterUnloadHandler(NDIS_HANDLE wrapper, W_UNLOAD_HANDLER unload) {
    ndis_entry("NdisMRegisterUnloadHandler");
    StateGuard guard;
    if (wrapper != &n5().wrapperOpen) report("wrapper", "NdisMRegisterUnloadHandler without the wrapper");
    n5().unload = unload;
}

void NdisTerminateWrapper(NDIS_HANDLE wrapper, PVOID) {
    ndis_entry("NdisTerminateWrapper");
    StateGuard guard;
    Ndis5& d = n5();
    if (wrapper != &d.wrapperOpen || !d.wrapperOpen) report("wrapper", "NdisTerminateWrapper without an open wrapper");
    // The characteristics stay in the books, but clearing registered hides them from
    // ndis5_registered().
    d.wrapperOpen = false;
    d.registered = false;
}

void NdisMSetAttributesEx(NDIS_HANDLE adapter, NDIS_HANDLE context, UINT hangSeconds, ULONG flags, ULONG type) {
    ndis_entry("NdisMSetAttributesEx");
    if (adapter == nullptr) report("ndis-handle", "NdisMSetAttributesEx without an adapter handle");
    StateGuard guard;
    n5().attributes.push_back({adapter, context, hangSeconds, flags, type});
}

void NdisOpenConfiguration(NDIS_STATUS* status, NDIS_HANDLE* handle, NDIS_HANDLE wrapperContext) {
    ndis_entry("NdisOpenConfiguration");
    *handle = nullptr;
    // The context stands for an adapter and is known only if ndis5_wrapper_context made it. The
    // lookup turns it back into the adapter handle, which NdisOpenConfigurationEx then gets in a
    // configuration object, so both ways of opening share one implementation.
    auto it = n5().wrapperContexts.find(wrapperContext);
    if (it == n5().wrapperContexts.end()) {
        report("configuration-handle", "NdisOpenConfiguration with an unknown wrapper configuration context");
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    NDIS_CONFIGURATION_OBJECT object{};
    object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                     NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
    object.NdisHandle = it->second;
    *status = NdisOpenConfigurationEx(&object, handle);
}

// Converts 100-nanosecond units to milliseconds. The result has 32 bits and starts again from 0
// after 2^32 ms, about 49.7 days; NdisGetSystemUpTimeEx gives the full value.
void NdisGetSystemUpTime(ULONG* ms) {
    ndis_entry("NdisGetSystemUpTime");
    *ms = static_cast<ULONG>(machine().clock / 10000);
}

namespace sim {

void ndis5_host_sends(NDIS_PACKET* packet) {
    StateGuard guard;
    if (!n5().sent.insert(packet).second) report("packet-send", "a packet sent again before its completion");
}
const std::vector<Ndis5SendCompletion>& ndis5_send_completions() { return n5().completions; }
size_t ndis5_sends_outstanding() { return n5().sent.size(); }

void ndis5_set_return(Ndis5Return mode, std::function<void(NDIS_PACKET*)> returnPacket) {
    n5().returnMode = mode;
    n5().returnPacket = std::move(returnPacket);
}
void ndis5_return_received() {
    // The pointers are copied first, because return_kept erases from kept and would upset a loop
    // over it.
    std::vector<NDIS_PACKET*> all;
    for (const Kept& k : n5().kept) all.push_back(k.packet);
    for (NDIS_PACKET* p : all) return_kept(p);
}
const std::vector<Ndis5Receive>& ndis5_receives() { return n5().receives; }
size_t ndis5_receives_outstanding() { return n5().kept.size(); }
const std::vector<Ndis5Status>& ndis5_statuses() { return n5().statuses; }
const std::vector<NDIS_STATUS>& ndis5_set_completions() { return n5().setCompletions; }
const std::vector<NDIS_STATUS>& ndis5_query_completions() { return n5().queryCompletions; }
size_t ndis5_packets_allocated() { return n5().packets.size(); }
const std::vector<Ndis5WrapperCall>& ndis5_wrapper_calls() { return n5().wrapperCalls; }
const NDIS51_MINIPORT_CHARACTERISTICS* ndis5_registered() { return n5().registered ? &n5().characteristics : nullptr; }
W_UNLOAD_HANDLER ndis5_unload_handler() { return n5().unload; }
const std::vector<Ndis5Attributes>& ndis5_attributes() { return n5().attributes; }
// Gives the same context for the same adapter each time, making it on the first request. The
// context is the address of a one-byte allocation, distinct from the others as long as
// contextStorage owns it. Growth of the vector moves the unique_ptrs but not the bytes, so
// contexts handed out earlier stay valid until a reset.
NDIS_HANDLE ndis5_wrapper_context(NDIS_HANDLE adapter) {
    Ndis5& d = n5();
    for (const auto& [context, a] : d.wrapperContexts)
        if (a == adapter) return context;
    d.contextStorage.push_back(std::make_unique<char>());
    NDIS_HANDLE context = d.contextStorage.back().get();
    d.wrapperContexts[context] = adapter;
    return context;
}
size_t ndis5_buffers_allocated() { return n5().buffers.size(); }

}  // namespace sim
