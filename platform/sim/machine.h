// Internal state of the simulated machine, shared by the platform's kernel and
// NDIS layers. Not for the driver.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim/sim.h"
#include "wvx/ndis.h"

namespace sim::detail {

// Where the driver says it allocated a block: static strings, formatted only
// when a report or a test asks.
struct AllocSite {
    const char* file = nullptr;
    ULONG line = 0;
    const char* function = nullptr;
};
std::string site_text(const AllocSite& site);  // "" when not annotated

struct PoolBlock {
    size_t size;
    ULONG tag;
    AllocSite site;
};

struct SimTimer {
    NDIS_TIMER_FUNCTION routine = nullptr;
    PVOID context = nullptr;
    ULONG tag = 0;
    NDIS_HANDLE adapter = nullptr;
    bool armed = false;
    uint64_t due = 0;
    uint64_t seq = 0;
    LONG period_ms = 0;
    int queued_expiries = 0;  // expiries whose routine is queued, not yet run
};

struct HeldLock {
    const void* lock;
    KIRQL irql_before;
};

struct SharedBlock {
    void* host;       // what the driver got
    void* raw;        // what was allocated
    size_t span;      // its size
    uint64_t bus;
    ULONG length;
    bool cached;
};

struct WorkItem {
    SimTimer* timer = nullptr;  // a timer expiry, or
    std::function<void()> fn;   // any other DPC-level work
    bool passive = false;       // an I/O work item: runs at PASSIVE_LEVEL
#if WVX_THREADED
    // What the queuer did before orders what the routine does (sync_release
    // on queueing, sync_acquire before the run).
    std::shared_ptr<char> handoff = std::make_shared<char>();
#endif
};

struct Machine {
    uint64_t clock = 0;
    uint64_t seq = 0;

    // scheduler
    std::map<std::pair<uint64_t, uint64_t>, SimTimer*> timer_queue;
    std::deque<WorkItem> ready;
    std::multimap<std::pair<uint64_t, uint64_t>, std::function<void()>> device_events;
    std::set<SimTimer*> timers;

    // pool
    std::unordered_map<const void*, PoolBlock> pool;
    // The most recent frees not handed out again, to tell a double free from
    // a bad pointer; bounded so that long runs do not grow without end.
    std::unordered_set<const void*> freed;
    std::deque<const void*> freedOrder;
    std::map<ULONG, TagStats> tag_stats;
    uint64_t pool_allocations = 0;
    int fail_count = 0;
    ULONG fail_tag = 0;
    std::function<bool(ULONG, size_t)> fail_pred;
    uint64_t injected_failures = 0;

    // lookaside lists alive
    std::set<const void*> lookaside_lists;

    // shared memory
    std::map<uint64_t, SharedBlock> shared;  // by bus address
    uint64_t next_bus = 0x40000000ull;
    uint32_t next_shared_offset = 0;

    // IRQL and locks: per processor. In the threaded mode every thread is a
    // processor of its own.
#if WVX_THREADED
    static thread_local KIRQL irql;
    static thread_local std::vector<HeldLock> held;
#else
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<HeldLock> held;
#endif

    // verifier
    std::vector<Report> reports;
    std::function<void(const Report&)> verifier_handler;
    VerifierCapture* capture = nullptr;

    // bug check
    bool has_bugcheck = false;
    BugCheck bugcheck;
    std::function<void(const BugCheck&)> bugcheck_handler;
    std::vector<std::function<void(const BugCheck&)>> bugcheck_hooks;

    std::vector<std::string> debug;
    bool debug_echo = false;
};

// Inline: the platform's primitives ask for it on every call, so the usual
// path is one load; the machine is made on the first call (out of line).
extern Machine* g_machine;
[[gnu::cold, gnu::noinline]] Machine& make_machine();
inline Machine& machine() {
    Machine* m = __atomic_load_n(&g_machine, __ATOMIC_ACQUIRE);
    if (__builtin_expect(m == nullptr, 0)) return make_machine();
    return *m;
}

// The threaded mode (WVX_THREADED, the tsan preset) runs driver code on several
// threads at once: the machine's shared state (pool, timers, lists, reports)
// is then changed only under this lock. In the deterministic mode it is a no-op.
//
// Under ThreadSanitizer the lock is taken with its ordering ignored (and the
// books it guards unwatched): taken on every spin lock, pool and timer call,
// it would order each thread behind every other and hide the driver's own
// races. What a kernel does order gets an edge of its own on the object
// handed over (sync_release by the giver, sync_acquire by the taker, each
// outside the lock): a timer armed and its routine, a DPC or work item
// queued and run, a pool or lookaside block freed and handed out again.
#if defined(__SANITIZE_THREAD__)
#define WVX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WVX_TSAN 1
#endif
#endif
#if WVX_THREADED && defined(WVX_TSAN)
}  // namespace sim::detail
extern "C" {
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
namespace sim::detail {
inline void sync_release(const void* object) {
    if (object != nullptr) __tsan_release(const_cast<void*>(object));
}
inline void sync_acquire(const void* object) {
    if (object != nullptr) __tsan_acquire(const_cast<void*>(object));
}
// Between these the thread's synchronisation and accesses are not watched.
inline void unwatched_begin() {
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
}
inline void unwatched_end() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
}
#else
inline void sync_release(const void*) {}
inline void sync_acquire(const void*) {}
inline void unwatched_begin() {}
inline void unwatched_end() {}
#endif

#if WVX_THREADED
std::recursive_mutex& state_lock();
struct StateGuard {
    StateGuard() {
        unwatched_begin();
        state_lock().lock();
    }
    ~StateGuard() {
        state_lock().unlock();
        unwatched_end();
    }
    StateGuard(const StateGuard&) = delete;
    StateGuard& operator=(const StateGuard&) = delete;
};
#else
struct StateGuard {
    StateGuard() {}
    ~StateGuard() {}
};
#endif

// Report a failed verifier check.
void report(const std::string& check, const std::string& message);

// Every NDIS library call passes here: at HIGH_LEVEL (a bug check's
// shutdown) NDIS allows none, and the verifier reports it.
[[gnu::cold, gnu::noinline]] void report_ndis_at_high(const char* call);
inline void ndis_entry(const char* call) {
    if (machine().irql >= HIGH_LEVEL) report_ndis_at_high(call);
}

// Failure injection: true when this allocation is to fail.
bool should_fail(ULONG tag, size_t size);
// Pool primitives used by both the kernel and the NDIS layer.
void* pool_alloc(size_t size, ULONG tag);
// expected_size 0: not checked.
void pool_free(void* p, size_t expected_size, const char* who);

// Parts of the platform with state of their own register here (from a static
// initialiser): reset hooks run at sim::reset(), teardown checks at
// sim::check_teardown() and report through report().
struct Hooks {
    std::vector<std::function<void()>> reset;
    std::vector<std::function<void()>> teardown;
};
Hooks& hooks();
inline bool on_reset(std::function<void()> fn) {
    hooks().reset.push_back(std::move(fn));
    return true;
}
inline bool on_teardown_check(std::function<void()> fn) {
    hooks().teardown.push_back(std::move(fn));
    return true;
}

// The MIB lock-order check (lock_order.cpp), called by the kernel's spin-lock
// acquire before the lock is held and by its release while it still is.
void ranked_lock_acquiring(const void* lock);
void ranked_lock_releasing(const void* lock);

// Run device events that are due.
void run_device_events();
// Run one routine at DISPATCH_LEVEL and check that it returned cleanly.
void run_at_dispatch(const char* what, const std::function<void()>& fn);

// Run the registered bug-check reason callbacks (platform/kernel/bugcheck_callbacks.cpp).
void run_bugcheck_reason_callbacks();

}  // namespace sim::detail
