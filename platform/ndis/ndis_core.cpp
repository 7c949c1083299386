// NDIS library: memory, shared memory, spin locks, time, sleep and timer objects.
#include <thread>
#include <cstdlib>
#include <sstream>

#include "sim/blockcache.h"
#include "sim/machine.h"
#include "sim/spinlock.h"
#include "wvx/ndis.h"

using namespace sim::detail;

// Backs the driver's memory, shared memory, lock, sleep and timer calls with the state of one
// simulated machine, and passes misuse to report(). Shared blocks are recorded in m.shared under
// their bus address, and freeing finds them there. A timer sits in m.timers for as long as it
// exists, which is how a handle is validated, and also in m.timer_queue while it is armed. Set,
// cancel and free must therefore keep the queue, the armed flag and the due and seq fields in
// agreement.
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtualAddress, UINT length, ULONG tag) {
    ndis_entry("NdisAllocateMemoryWithTag");
    // DISPATCH_LEVEL itself is allowed. Above it the call is reported, and the allocation is then
    // tried as usual.
    if (machine().irql > DISPATCH_LEVEL)
        report("ndis-irql", "NdisAllocateMemoryWithTag at IRQL " + std::to_string(machine().irql));
    *virtualAddress = pool_alloc(length, tag);
    return *virtualAddress != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

void NdisFreeMemory(PVOID virtualAddress, UINT length, UINT) {
    ndis_entry("NdisFreeMemory");
    if (virtualAddress == nullptr) {
        report("pool-bad-free", "NdisFreeMemory(nullptr)");
        return;
    }
    pool_free(virtualAddress, length, "NdisFreeMemory");
}

// Nothing is returned, so a caller learns of failure only from the null virtual address and zero
// bus address, which are stored before the first check.
void NdisMAllocateSharedMemory(NDIS_HANDLE adapter, ULONG length, BOOLEAN cached,
                               PVOID* virtualAddress, NDIS_PHYSICAL_ADDRESS* physicalAddress) {
    ndis_entry("NdisMAllocateSharedMemory");
    Machine& m = machine();
    *virtualAddress = nullptr;
    physicalAddress->QuadPart = 0;
    if (adapter == nullptr) {
        report("ndis-handle", "NdisMAllocateSharedMemory without an adapter handle");
        return;
    }
    if (m.irql != PASSIVE_LEVEL)
        report("ndis-irql", "NdisMAllocateSharedMemory at IRQL " + std::to_string(m.irql));
    // Shared memory counts against the pool's failure injection too (tag 0).
    if (should_fail(0, length)) return;

    // The offset serves one allocation and is then cleared. It is taken after the injected-failure
    // test, so a call that fails there leaves it for the next one.
    uint32_t offset = m.next_shared_offset;
    m.next_shared_offset = 0;
    // Rounds up to whole pages with the offset included: offset 64 and length 4096 need 4160
    // bytes, so span becomes 8192.
    size_t span = ((offset + length + 4095) / 4096) * 4096;
    // Zero length at offset zero rounds to nothing; one page still gives the block an address of
    // its own.
    if (span == 0) span = 4096;
    // A recycled block is tried first. The fallback, aligned_alloc, needs a size that is a
    // multiple of the alignment, which the rounding above provides.
    void* raw = cached_block_take(span, 4096);
    if (raw == nullptr) raw = std::aligned_alloc(4096, span);
    if (raw == nullptr) return;
    // Fresh and recycled memory both start with the same non-zero bytes, so a caller cannot count
    // on zeroed memory.
    __builtin_memset(raw, 0xA5, span);
    // The same offset goes into the bus and the host address, so a given byte of the block is
    // equally far from both.
    uint64_t bus = m.next_bus + offset;
    // A one-page block moves next_bus on by 8192. Freeing does not wind it back, so recycled host
    // memory gets a new bus address.
    m.next_bus += span + 4096;  // a gap page between blocks
    void* host = static_cast<char*>(raw) + offset;
    // Raw and span are kept for giving the block back, host and length for checking the caller's
    // arguments when it is freed.
    m.shared[bus] = SharedBlock{host, raw, span, bus, length, cached != 0};
    *virtualAddress = host;
    physicalAddress->QuadPart = static_cast<int64_t>(bus);
}

void NdisMFreeSharedMemory(NDIS_HANDLE, ULONG length, BOOLEAN, PVOID virtualAddress,
                           NDIS_PHYSICAL_ADDRESS physicalAddress) {
    ndis_entry("NdisMFreeSharedMemory");
    Machine& m = machine();
    // The bus address finds the block, and the host address must then match as well; on a mismatch
    // nothing is freed.
    auto it = m.shared.find(static_cast<uint64_t>(physicalAddress.QuadPart));
    if (it == m.shared.end() || it->second.host != virtualAddress) {
        report("shared-memory-bad-free", "NdisMFreeSharedMemory of an unknown block");
        return;
    }
    // A wrong length is reported but the block is still released, using the recorded span and not
    // the caller's length.
    if (it->second.length != length) {
        report("shared-memory-wrong-size", "NdisMFreeSharedMemory with length " +
                                               std::to_string(length) + ", allocated " +
                                               std::to_string(it->second.length));
    }
    // Must come before the erase, which destroys the record that raw and span are read from.
    cached_block_give(it->second.raw, it->second.span, 4096);
    m.shared.erase(it);
}

void NdisAllocateSpinLock(NDIS_SPIN_LOCK* lock) {
    ndis_entry("NdisAllocateSpinLock");
    KeInitializeSpinLock(&lock->SpinLock);
    lock->OldIrql = PASSIVE_LEVEL;
}
void NdisFreeSpinLock(NDIS_SPIN_LOCK*) { ndis_entry("NdisFreeSpinLock"); }
// NDIS's spin lock is the kernel's (KeAcquireSpinLock, KeReleaseSpinLock).
void NdisAcquireSpinLock(NDIS_SPIN_LOCK* lock) {
    ndis_entry("NdisAcquireSpinLock");
    KIRQL old;
    // The old IRQL goes into a local first and reaches the lock only once it is held, so a waiting
    // caller cannot overwrite the holder's saved level.
    spin_lock_raise(&lock->SpinLock, &old);
    lock->OldIrql = old;
}
void NdisReleaseSpinLock(NDIS_SPIN_LOCK* lock) {
    ndis_entry("NdisReleaseSpinLock");
    // Goes back to the level saved by the matching acquire, so the two calls must be paired on the
    // same lock.
    spin_lock_lower(&lock->SpinLock, lock->OldIrql);
}
// The Dpr pair neither changes the IRQL nor touches OldIrql. The caller must already be at
// DISPATCH_LEVEL, and must not mix this pair with the ordinary one on a single acquisition.
void NdisDprAcquireSpinLock(NDIS_SPIN_LOCK* lock) { ndis_entry("NdisDprAcquireSpinLock"); KeAcquireSpinLockAtDpcLevel(&lock->SpinLock); }
void NdisDprReleaseSpinLock(NDIS_SPIN_LOCK* lock) { ndis_entry("NdisDprReleaseSpinLock"); KeReleaseSpinLockFromDpcLevel(&lock->SpinLock); }

void NdisGetCurrentSystemTime(LARGE_INTEGER* systemTime) { ndis_entry("NdisGetCurrentSystemTime"); KeQuerySystemTime(systemTime); }

void NdisStallExecution(UINT microseconds) { KeStallExecutionProcessor(microseconds); }

void NdisMSleep(ULONG microseconds) {
    ndis_entry("NdisMSleep");
    Machine& m = machine();
#if WVX_THREADED
    // The worker threads run timers and DPCs: a sleep only lets them.
    if (m.irql == PASSIVE_LEVEL) {
        // In this build the requested duration is not used; the thread just gives up its turn.
        std::this_thread::yield();
        return;
    }
#endif
    if (m.irql != PASSIVE_LEVEL) {
        report("sleep-above-passive",
               "NdisMSleep at IRQL " + std::to_string(m.irql) + " (with " +
                   std::to_string(m.held.size()) + " spin lock(s) held)");
        // Keep time moving so that the caller's wait ends.
        KeStallExecutionProcessor(microseconds);
        return;
    }
    // Without worker threads the sleep itself moves simulated time on by the requested amount.
    sim::advance_us(microseconds);
}

// ---- Timer objects ---------------------------------------------------------------
namespace {

// The pointer is only compared with the known timers, not dereferenced, so a null or stale handle
// can be looked up. Callers take the StateGuard first, because the set is shared.
SimTimer* as_timer(NDIS_HANDLE h, const char* who) {
    auto* t = static_cast<SimTimer*>(h);
    if (machine().timers.count(t) == 0) {
        report("timer-handle", std::string(who) + " with a timer that does not exist");
        return nullptr;
    }
    return t;
}

}  // namespace

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE ndisHandle, NDIS_TIMER_CHARACTERISTICS* c,
                                    NDIS_HANDLE* timerObject) {
    ndis_entry("NdisAllocateTimerObject");
    StateGuard guard;
    Machine& m = machine();
    *timerObject = nullptr;
    if (ndisHandle == nullptr || c == nullptr || c->TimerFunction == nullptr) {
        report("timer-args", "NdisAllocateTimerObject with a null handle or routine");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // Type and revision must match exactly, while a larger size is accepted.
    if (c->Header.Type != NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS ||
        c->Header.Revision != NDIS_TIMER_CHARACTERISTICS_REVISION_1 ||
        c->Header.Size < NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1) {
        std::ostringstream os;
        // The casts to int make the byte-sized fields print as numbers, not characters. std::hex
        // stays in force until std::dec switches it off.
        os << "timer characteristics header {0x" << std::hex << int(c->Header.Type) << ", "
           << std::dec << int(c->Header.Revision) << ", " << c->Header.Size << "}";
        report("object-header", os.str());
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The timer object comes from the pool like any other allocation.
    if (should_fail(c->AllocationTag, sizeof(SimTimer))) return NDIS_STATUS_RESOURCES;

    auto* t = new SimTimer();
    t->routine = c->TimerFunction;
    t->context = c->FunctionContext;
    t->tag = c->AllocationTag;
    t->adapter = ndisHandle;
    // From here on the handle passes as_timer; until then the other timer calls would reject it.
    m.timers.insert(t);
    *timerObject = t;
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN NdisSetTimerObject(NDIS_HANDLE timerObject, LARGE_INTEGER dueTime, LONG period,
                           PVOID functionContext) {
    ndis_entry("NdisSetTimerObject");
    sync_release(timerObject);
    StateGuard guard;
    Machine& m = machine();
    SimTimer* t = as_timer(timerObject, "NdisSetTimerObject");
    if (t == nullptr) return FALSE;
    BOOLEAN was = t->armed ? TRUE : FALSE;
    // The old entry has to go while due and seq still hold its key. Once they change, it could not
    // be found and would stay queued.
    if (t->armed) m.timer_queue.erase({t->due, t->seq});
    // A negative due time is relative to the clock, any other is absolute: at clock 5000, both
    // -2000 and 7000 give 7000.
    uint64_t due = dueTime.QuadPart < 0
                       ? m.clock + static_cast<uint64_t>(-dueTime.QuadPart)
                       : static_cast<uint64_t>(dueTime.QuadPart);
    // Null keeps the context from allocation or from an earlier set; a new one replaces it for
    // later sets too.
    if (functionContext != nullptr) t->context = functionContext;
    t->due = due;
    // A fresh number keeps queue keys distinct, so two timers both due at 7000 can be queued
    // together.
    t->seq = ++m.seq;
    t->period_ms = period;
    t->armed = true;
    m.timer_queue.emplace(std::make_pair(t->due, t->seq), t);
    return was;
}

BOOLEAN NdisCancelTimerObject(NDIS_HANDLE timerObject) {
    ndis_entry("NdisCancelTimerObject");
    StateGuard guard;
    Machine& m = machine();
    SimTimer* t = as_timer(timerObject, "NdisCancelTimerObject");
    // FALSE covers both an unknown handle and a timer that is not pending; TRUE means a queued
    // entry was removed.
    if (t == nullptr || !t->armed) return FALSE;
    m.timer_queue.erase({t->due, t->seq});
    t->armed = false;
    return TRUE;
}

void NdisFreeTimerObject(NDIS_HANDLE timerObject) {
    ndis_entry("NdisFreeTimerObject");
    StateGuard guard;
    Machine& m = machine();
    SimTimer* t = as_timer(timerObject, "NdisFreeTimerObject");
    if (t == nullptr) return;
#if WVX_THREADED
    // Another processor may be about to run it: the driver cancels first.
    if (t->armed) report("timer-freed-armed", "NdisFreeTimerObject of an armed timer");
#endif
    // The queue holds a plain pointer to the timer, so its entry must be gone before the delete.
    if (t->armed) m.timer_queue.erase({t->due, t->seq});
    m.timers.erase(t);
    delete t;
}
