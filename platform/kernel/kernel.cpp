// The kernel services of the simulated machine.
#include "wvx/kernel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <sstream>

#include "sim/bugcheck.h"
#include "sim/machine.h"
#include "sim/spinlock.h"
#include "wvx/verifier.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WVX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WVX_ASAN 1
#endif
#if WVX_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace sim::detail;

namespace {

// A block kept on a lookaside list is freed memory for the driver: under
// AddressSanitizer everything but the list link is poisoned until the block
// is handed out again, so a use after free of a recycled block is reported.
void lookaside_poison([[maybe_unused]] const NPAGED_LOOKASIDE_LIST* list, [[maybe_unused]] void* block) {
#if WVX_ASAN
    if (list->Size > sizeof(SLIST_ENTRY))
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + sizeof(SLIST_ENTRY), list->Size - sizeof(SLIST_ENTRY));
#endif
}

void lookaside_unpoison([[maybe_unused]] const NPAGED_LOOKASIDE_LIST* list, [[maybe_unused]] void* block) {
#if WVX_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, list->Size);
#endif
}

[[maybe_unused]] std::string lock_name(const void* lock) {
    std::ostringstream os;
    os << lock;
    return os.str();
}

#if !WVX_LEAN
// Interlocked lists are shared with the device model; one lock guards them all.
std::mutex& slist_mutex() {
    static std::mutex m;
    return m;
}
#endif

// The verifier's IRQL reports, out of line: the checks stay on every call,
// the string building only on the failing one.
[[gnu::cold, gnu::noinline]] void report_irql(const char* check, const char* what, KIRQL irql) {
    report(check, what + std::to_string(irql));
}

[[gnu::cold, gnu::noinline]] void report_irql_change(const char* check, const char* what, KIRQL to,
                                                     KIRQL from) {
    report(check, what + std::to_string(to) + " from " + std::to_string(from));
}

// System time at boot: 2026-01-01 00:00:00 UTC in 100-ns units since 1601.
constexpr int64_t kBootSystemTime = 134116992000000000LL;
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms per tick

}  // namespace

KIRQL KeGetCurrentIrql() { return machine().irql; }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
    Machine& m = machine();
    if (newIrql < m.irql) report_irql_change("irql-raise-lower", "KeRaiseIrql to ", newIrql, m.irql);
    *oldIrql = m.irql;
    m.irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    Machine& m = machine();
    if (newIrql > m.irql) report_irql_change("irql-lower-raise", "KeLowerIrql to ", newIrql, m.irql);
    m.irql = newIrql;
}

void KeInitializeSpinLock(KSPIN_LOCK* lock) { *lock = 0; }

// The release build's lock is sim/spinlock.h's atomic exchange, with the IRQL
// bookkeeping of its callers; the verifier's tracking of held locks and lock
// ranks is the debug builds' (which every test runs).
#if !WVX_LEAN
void sim::detail::spin_acquire(KSPIN_LOCK* lock, KIRQL before) {
    Machine& m = machine();
    for (const HeldLock& h : m.held) {
        if (h.lock == lock) {
            report("spinlock-reacquire",
                   "spin lock " + lock_name(lock) + " acquired again while held (deadlock)");
            return;
        }
    }
    ranked_lock_acquiring(lock);
#if WVX_THREADED
    // A real lock: other processors spin until it is free.
    while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
#else
    *lock = 1;
#endif
    m.held.push_back(HeldLock{lock, before});
}

void sim::detail::spin_release(KSPIN_LOCK* lock) {
    Machine& m = machine();
    ranked_lock_releasing(lock);
    for (size_t i = m.held.size(); i-- > 0;) {
        if (m.held[i].lock == lock) {
            if (i + 1 != m.held.size())
                report("spinlock-release-order",
                       "spin lock " + lock_name(lock) + " released before " +
                           lock_name(m.held.back().lock) + ", which was acquired after it");
            m.held.erase(m.held.begin() + static_cast<long>(i));
            __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
            return;
        }
    }
    report("spinlock-not-held", "spin lock " + lock_name(lock) + " released but not held");
}
#endif

void sim::detail::report_spin_lock_irql(KIRQL irql) {
    report_irql("spinlock-irql", "KeAcquireSpinLock at IRQL ", irql);
}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) { spin_lock_raise(lock, oldIrql); }

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql) { spin_lock_lower(lock, oldIrql); }

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
    Machine& m = machine();
    if (m.irql < DISPATCH_LEVEL)
        report_irql("spinlock-irql", "KeAcquireSpinLockAtDpcLevel at IRQL ", m.irql);
    spin_acquire(lock, m.irql);
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) { spin_release(lock); }

void InitializeSListHead(SLIST_HEADER* head) {
    head->First = nullptr;
    head->Depth = 0;
    head->Sequence = 0;
}

#if WVX_LEAN
// The release build: the head's first entry and sequence are replaced
// together by one double-width compare-exchange, lock-free as a kernel's
// S-list; the sequence makes a pop fail on a head that was popped and pushed
// again meanwhile. The head is read whole and atomically (a torn read could
// pair one entry with another's sequence). As with a kernel's, a pop may read
// the next pointer of an entry another processor has just taken. The depth is
// a count kept beside, for the lookaside lists' statistics.
namespace {

#if defined(__x86_64__)
using SListWord = unsigned __int128;
#else
using SListWord = unsigned long long;
#endif
static_assert(offsetof(SLIST_HEADER, Sequence) + sizeof(ULONG) <= sizeof(SListWord) &&
              alignof(SLIST_HEADER) >= sizeof(SListWord));

struct SListPair {
    SLIST_ENTRY* first;
    ULONG sequence;
};

SListWord* slist_word_of(SLIST_HEADER* head) { return reinterpret_cast<SListWord*>(head); }

SListWord slist_pack(const SListPair& p, SListWord current) {
    SLIST_HEADER h{};
    __builtin_memcpy(&h, &current, sizeof current < sizeof h ? sizeof current : sizeof h);
    h.First = p.first;
    h.Sequence = p.sequence;
    SListWord w = current;
    __builtin_memcpy(&w, &h, sizeof w < sizeof h ? sizeof w : sizeof h);
    return w;
}

SListPair slist_unpack(SListWord w) {
    SLIST_HEADER h{};
    __builtin_memcpy(&h, &w, sizeof w < sizeof h ? sizeof w : sizeof h);
    return SListPair{h.First, h.Sequence};
}

// The head as the swap will compare it. On 64-bit it is read in two halves,
// as a kernel reads it, without a locked instruction: a torn read (one
// entry with another's sequence) is not the head any more, so the swap that
// follows fails and the operation is tried again.
SListWord slist_load(SLIST_HEADER* head) {
#if defined(__x86_64__)
    auto* halves = reinterpret_cast<unsigned long long*>(head);
    const unsigned long long low = __atomic_load_n(&halves[0], __ATOMIC_ACQUIRE);
    const unsigned long long high = __atomic_load_n(&halves[1], __ATOMIC_RELAXED);
    return static_cast<SListWord>(high) << 64 | low;
#else
    return __atomic_load_n(slist_word_of(head), __ATOMIC_ACQUIRE);
#endif
}

bool slist_swap(SLIST_HEADER* head, SListWord seen, SListWord next) {
    return __sync_bool_compare_and_swap(slist_word_of(head), seen, next);
}

// The depth: inside the word on 64-bit (moved with the swap), beside it on 32-bit.
constexpr bool kDepthInWord = offsetof(SLIST_HEADER, Depth) + sizeof(USHORT) <= sizeof(SListWord);

SListWord slist_with_depth(SListWord w, int delta, bool reset) {
    if constexpr (kDepthInWord) {
        SLIST_HEADER h{};
        __builtin_memcpy(&h, &w, sizeof w < sizeof h ? sizeof w : sizeof h);
        h.Depth = reset ? 0 : static_cast<USHORT>(h.Depth + delta);
        __builtin_memcpy(&w, &h, sizeof w < sizeof h ? sizeof w : sizeof h);
    }
    return w;
}
void slist_depth_beside(SLIST_HEADER* head, int delta, bool reset) {
    if constexpr (!kDepthInWord) {
        if (reset)
            __atomic_store_n(&head->Depth, static_cast<USHORT>(0), __ATOMIC_RELAXED);
        else
            __atomic_fetch_add(&head->Depth, static_cast<USHORT>(delta), __ATOMIC_RELAXED);
    }
}

}  // namespace

SLIST_ENTRY* InterlockedPushEntrySList(SLIST_HEADER* head, SLIST_ENTRY* entry) {
    for (;;) {
        const SListWord seen = slist_load(head);
        const SListPair p = slist_unpack(seen);
        entry->Next = p.first;
        const SListWord next = slist_with_depth(slist_pack({entry, p.sequence + 1}, seen), 1, false);
        if (slist_swap(head, seen, next)) {
            slist_depth_beside(head, 1, false);
            return p.first;
        }
    }
}

SLIST_ENTRY* InterlockedPopEntrySList(SLIST_HEADER* head) {
    for (;;) {
        const SListWord seen = slist_load(head);
        const SListPair p = slist_unpack(seen);
        if (p.first == nullptr) return nullptr;
        SLIST_ENTRY* after = __atomic_load_n(&p.first->Next, __ATOMIC_RELAXED);
        const SListWord next = slist_with_depth(slist_pack({after, p.sequence + 1}, seen), -1, false);
        if (slist_swap(head, seen, next)) {
            slist_depth_beside(head, -1, false);
            return p.first;
        }
    }
}

SLIST_ENTRY* InterlockedFlushSList(SLIST_HEADER* head) {
    for (;;) {
        const SListWord seen = slist_load(head);
        const SListPair p = slist_unpack(seen);
        const SListWord next = slist_with_depth(slist_pack({nullptr, p.sequence + 1}, seen), 0, true);
        if (slist_swap(head, seen, next)) {
            slist_depth_beside(head, 0, true);
            return p.first;
        }
    }
}
#else
namespace {
// The heads share one mutex here; a kernel's S-list is a compare-exchange on
// its own head. Under ThreadSanitizer the mutex orders nothing and each
// operation orders its head alone, as that exchange would.
struct SListGuard {
    explicit SListGuard(SLIST_HEADER* head) : head_(head) {
        sync_release(head_);
        unwatched_begin();
        slist_mutex().lock();
    }
    ~SListGuard() {
        slist_mutex().unlock();
        unwatched_end();
        sync_acquire(head_);
    }
    SListGuard(const SListGuard&) = delete;
    SListGuard& operator=(const SListGuard&) = delete;
    SLIST_HEADER* head_;
};
}  // namespace

SLIST_ENTRY* InterlockedPushEntrySList(SLIST_HEADER* head, SLIST_ENTRY* entry) {
    SListGuard g(head);
    SLIST_ENTRY* old = head->First;
    entry->Next = old;
    head->First = entry;
    ++head->Depth;
    ++head->Sequence;
    return old;
}

SLIST_ENTRY* InterlockedPopEntrySList(SLIST_HEADER* head) {
    SListGuard g(head);
    SLIST_ENTRY* e = head->First;
    if (e != nullptr) {
        head->First = e->Next;
        --head->Depth;
        ++head->Sequence;
    }
    return e;
}

SLIST_ENTRY* InterlockedFlushSList(SLIST_HEADER* head) {
    SListGuard g(head);
    SLIST_ENTRY* e = head->First;
    head->First = nullptr;
    head->Depth = 0;
    ++head->Sequence;
    return e;
}
#endif

USHORT QueryDepthSList(SLIST_HEADER* head) { return head->Depth; }

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG tag) {
    if (machine().irql > DISPATCH_LEVEL)
        report("pool-irql", "pool allocation at IRQL " + std::to_string(machine().irql));
    return pool_alloc(bytes, tag);
}

void ExFreePoolWithTag(PVOID p, ULONG) {
    if (p == nullptr) {
        report("pool-bad-free", "ExFreePoolWithTag(nullptr)");
        return;
    }
    pool_free(p, 0, "ExFreePoolWithTag");
}

static void default_lookaside_free(PVOID p) { ExFreePoolWithTag(p, 0); }

void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG, SIZE_T size, ULONG tag,
                                     USHORT depth) {
    InitializeSListHead(&list->ListHead);
    list->Depth = depth != 0 ? depth : LOOKASIDE_DEFAULT_DEPTH;
    list->MaximumDepth = list->Depth;
    list->TotalAllocates = list->AllocateMisses = list->TotalFrees = list->FreeMisses = 0;
    list->Type = NonPagedPool;
    list->Tag = tag;
    list->Size = static_cast<ULONG>(size);
    list->Allocate = allocate != nullptr ? allocate : ExAllocatePoolWithTag;
    list->Free = free != nullptr ? free : default_lookaside_free;
    list->Lock = 0;
    StateGuard guard;
    machine().lookaside_lists.insert(list);
}

void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list) {
    StateGuard guard;
    if (machine().lookaside_lists.erase(list) == 0) {
        report("lookaside-bad-delete", "lookaside list deleted twice or never initialised");
        return;
    }
    while (SLIST_ENTRY* e = InterlockedPopEntrySList(&list->ListHead)) {
        lookaside_unpoison(list, e);
        list->Free(e);
    }
}

#if WVX_LEAN
// The list's counters are statistics: moved without a locked instruction, as
// a kernel's (an increment another processor races with may be lost).
static void lookaside_count(ULONG* counter) {
    __atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}
#else
// The list's counters move by interlocked adds (lists are shared by processors).
static void lookaside_count(ULONG* counter) { __atomic_fetch_add(counter, 1u, __ATOMIC_RELAXED); }
#endif

PVOID ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list) {
#if !WVX_LEAN
    {
        StateGuard guard;
        if (machine().lookaside_lists.count(list) == 0)
            report("lookaside-unknown", "allocation from a lookaside list that does not exist");
    }
#endif
    lookaside_count(&list->TotalAllocates);
    if (SLIST_ENTRY* e = InterlockedPopEntrySList(&list->ListHead)) {
        lookaside_unpoison(list, e);
        return e;
    }
    lookaside_count(&list->AllocateMisses);
    return list->Allocate(list->Type, list->Size, list->Tag);
}

void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PVOID entry) {
#if !WVX_LEAN
    {
        StateGuard guard;
        if (machine().lookaside_lists.count(list) == 0)
            report("lookaside-unknown", "free to a lookaside list that does not exist");
    }
#endif
    lookaside_count(&list->TotalFrees);
    if (QueryDepthSList(&list->ListHead) < list->Depth) {
        lookaside_poison(list, entry);
        InterlockedPushEntrySList(&list->ListHead, static_cast<SLIST_ENTRY*>(entry));
        return;
    }
    lookaside_count(&list->FreeMisses);
    list->Free(entry);
}

void KeQuerySystemTime(LARGE_INTEGER* time) {
    time->QuadPart = kBootSystemTime + static_cast<int64_t>(machine().clock);
}

void KeQueryTickCount(LARGE_INTEGER* ticks) {
    ticks->QuadPart = static_cast<int64_t>(machine().clock / kTimeIncrement);
}

ULONG KeQueryTimeIncrement() { return kTimeIncrement; }

ULONGLONG KeQueryInterruptTime() { return machine().clock; }

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency) {
    if (frequency != nullptr) frequency->QuadPart = 10000000;  // one count per 100 ns
    LARGE_INTEGER v;
    v.QuadPart = static_cast<int64_t>(machine().clock);
    return v;
}

void KeStallExecutionProcessor(ULONG microseconds) {
#if WVX_THREADED
    // The threaded mode keeps one time: a stall only lets the others run.
    (void)microseconds;
    std::this_thread::yield();
    return;
#endif
    Machine& m = machine();
    m.clock += static_cast<uint64_t>(microseconds) * 10;
    run_device_events();
}

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    Machine& m = machine();
    m.irql = HIGH_LEVEL;
    m.has_bugcheck = true;
    m.bugcheck.code = code;
    m.bugcheck.parameters[0] = p1;
    m.bugcheck.parameters[1] = p2;
    m.bugcheck.parameters[2] = p3;
    m.bugcheck.parameters[3] = p4;
    run_bugcheck_reason_callbacks();
    for (auto& hook : m.bugcheck_hooks) hook(m.bugcheck);
    if (m.bugcheck_handler) m.bugcheck_handler(m.bugcheck);
    std::fprintf(stderr, "*** STOP: 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)\n", code,
                 static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2),
                 static_cast<unsigned long long>(p3), static_cast<unsigned long long>(p4));
    for (const sim::SecondaryDump& d : sim::secondary_dumps())
        std::fprintf(stderr, "*** DUMP DATA: %s, %zu bytes\n", d.component.c_str(), d.data.size());
    std::fflush(stderr);
    std::abort();
}

void DbgPrint(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    StateGuard guard;
    machine().debug.emplace_back(buf);
    if (machine().debug_echo) std::fprintf(stderr, "%s\n", buf);
}

void VfAnnotateBlockKept([[maybe_unused]] const void* block, [[maybe_unused]] ULONG length,
                         [[maybe_unused]] ULONG kept) {
#if WVX_ASAN
    if (length > kept) ASAN_POISON_MEMORY_REGION(static_cast<const char*>(block) + kept, length - kept);
#endif
}

void VfAnnotateBlockReused([[maybe_unused]] const void* block, [[maybe_unused]] ULONG length) {
#if WVX_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, length);
#endif
}

void VfAnnotateAllocation(const void* block, const char* file, ULONG line, const char* function) {
    StateGuard guard;
    auto& pool = machine().pool;
    auto it = pool.find(block);
    if (it == pool.end()) return;
    it->second.site = AllocSite{file ? file : "?", line, function};
}
