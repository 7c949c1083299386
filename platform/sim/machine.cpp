/*
 * Keeps the simulated kernel's clock, queues, pool books and verifier reports in one Machine
 * object that the rest of the simulator shares. Time is virtual, in 100-ns units: the advance and
 * run functions move the clock to the next due timer or device event, put expired timers on the
 * ready queue and let run_ready() execute them at the right IRQL. Each broken rule goes through
 * report(), which hands it to a capture, a handler or the abort. Between runs reset() rebuilds the
 * machine in place, and check_teardown() reports whatever was left allocated. The threaded build
 * adds worker threads that drain the same queues.
 */
#include "sim/machine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "sim/blockcache.h"

namespace sim {
namespace detail {

#if WVX_THREADED
// Level and held locks belong to a thread, as they belong to a processor in a real kernel. They
// are not part of the Machine object's own storage in this build.
thread_local KIRQL Machine::irql = PASSIVE_LEVEL;
thread_local std::vector<HeldLock> Machine::held;

// Recursive because functions that hold the state call report(), which takes the guard again.
std::recursive_mutex& state_lock() {
    static std::recursive_mutex* m = new std::recursive_mutex();
    return *m;
}
#endif

// Zero before any static initialiser runs: the first machine() call, from
// wherever it comes, makes the machine.
Machine* g_machine = nullptr;

Machine& make_machine() {
    static Machine* const m = [] {
        auto* made = new Machine();
        // Stored only once the object is fully built, with release order, so that a thread that
        // reads the pointer with acquire order sees a complete machine.
        __atomic_store_n(&g_machine, made, __ATOMIC_RELEASE);
        return made;
    }();
    return *m;
}

// Kept outside Machine, so that registered hooks survive the rebuilding in reset().
Hooks& hooks() {
    static Hooks* h = new Hooks();
    return *h;
}

void report(const std::string& check, const std::string& message) {
    StateGuard guard;
    Machine& m = machine();
    Report r{check, message};
    // Listed before anyone is told, so verifier_reports() also has what a capture or handler
    // received.
    m.reports.push_back(r);
    // A live capture takes the report and keeps it from the handler. With neither, the process
    // aborts, so code after a report() call runs only when somebody has asked to receive reports.
    if (m.capture != nullptr) {
        // VerifierCapture keeps its own list; it is a friend in spirit only.
        const_cast<std::vector<Report>&>(m.capture->reports()).push_back(r);
        return;
    }
    if (m.verifier_handler) {
        m.verifier_handler(r);
        return;
    }
    std::fprintf(stderr, "VERIFIER: %s: %s\n", check.c_str(), message.c_str());
    std::fflush(stderr);
    std::abort();
}

void report_ndis_at_high(const char* call) {
    report("ndis-irql", std::string(call) + " at HIGH_LEVEL, where NDIS allows no call");
}

bool should_fail(ULONG tag, size_t size) {
    StateGuard guard;
    Machine& m = machine();
    bool fail = false;
    // The countdown is used up only by allocations it matches: with count 2 and tag 0 the next two
    // fail, whatever their tag. The predicate is asked only when the countdown did not apply.
    if (m.fail_count > 0 && (m.fail_tag == 0 || m.fail_tag == tag)) {
        --m.fail_count;
        fail = true;
    } else if (m.fail_pred && m.fail_pred(tag, size)) {
        fail = true;
    }
    if (fail) ++m.injected_failures;
    return fail;
}

std::string site_text(const AllocSite& site) {
    if (site.file == nullptr) return {};
    return std::string(site.file) + ":" + std::to_string(site.line) + " " + (site.function ? site.function : "");
}

void* pool_alloc(size_t size, ULONG tag) {
    // Decided before anything is booked, so an injected failure leaves the pool statistics
    // untouched.
    if (should_fail(tag, size)) return nullptr;
    // The block is had and filled outside the books' lock (the cache has a
    // lock of its own), so that a race on it is seen by the sanitizer.
    void* p = cached_block_take(size, 0);
    // malloc(0) may return a null pointer, which the caller would take for a failed allocation, so
    // an empty block asks for one byte. The books still record size 0.
    if (p == nullptr) p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    // Pool memory is not zeroed: make reliance on that visible.
    __builtin_memset(p, 0xCD, size);
    StateGuard guard;
    Machine& m = machine();
    // The allocator may hand out an address freed earlier; it is live again and must not count as
    // freed.
    m.freed.erase(p);
    m.pool[p] = PoolBlock{size, tag, {}};
    TagStats& s = m.tag_stats[tag];
    ++s.allocations;
    ++s.outstanding_blocks;
    s.outstanding_bytes += static_cast<int64_t>(size);
    ++m.pool_allocations;
    return p;
}

// The books' side of a free: the block's size, or kNotABlock when it is not
// a pool block (reported).
constexpr size_t kNotABlock = SIZE_MAX;
static size_t pool_unbook(void* p, size_t expected_size, const char* who);

void pool_free(void* p, size_t expected_size, const char* who) {
    // The entry leaves the books before the memory is given back. In the other order another
    // thread could receive the same address and book it, and this call would then remove the new
    // owner's entry.
    const size_t size = pool_unbook(p, expected_size, who);
    if (size != kNotABlock) cached_block_give(p, size, 0);
}

static size_t pool_unbook(void* p, size_t expected_size, const char* who) {
    StateGuard guard;
    Machine& m = machine();
    auto it = m.pool.find(p);
    if (it == m.pool.end()) {
        std::ostringstream os;
        os << who << "(" << p << "): "
           << (m.freed.count(p) ? "block freed twice" : "not a pool block");
        report(m.freed.count(p) ? "pool-double-free" : "pool-bad-free", os.str());
        return kNotABlock;
    }
    // An expected size of 0 means the caller did not state one. A mismatch is reported, but the
    // free goes on with the booked size.
    if (expected_size != 0 && expected_size != it->second.size) {
        std::ostringstream os;
        os << who << "(" << p << ", " << expected_size << "): allocated with size "
           << it->second.size << " tag '" << tag_text(it->second.tag) << "'"
           << (it->second.site.file == nullptr ? "" : " at ") << site_text(it->second.site);
        report("pool-wrong-size", os.str());
    }
    TagStats& s = m.tag_stats[it->second.tag];
    ++s.frees;
    --s.outstanding_blocks;
    s.outstanding_bytes -= static_cast<int64_t>(it->second.size);
    // Copied out because the erase on the next line ends the entry's life.
    const size_t size = it->second.size;
    m.pool.erase(it);
    if (m.freed.insert(p).second) {
        m.freedOrder.push_back(p);
        constexpr size_t kRecentFrees = 1 << 16;
        // Only about the last 65536 freed addresses are remembered, to bound the memory. A double
        // free of an address that has dropped out is reported as a bad free instead.
        while (m.freedOrder.size() > kRecentFrees) {
            m.freed.erase(m.freedOrder.front());
            m.freedOrder.pop_front();
        }
    }
    return size;
}

void run_device_events() {
    Machine& m = machine();
    // The key is (due time, sequence number), so events due at the same moment run in the order
    // they were scheduled.
    while (!m.device_events.empty() && m.device_events.begin()->first.first <= m.clock) {
        auto fn = std::move(m.device_events.begin()->second);
        // Removed before it runs, since the event may schedule others. One that is due by now is
        // picked up by this same loop.
        m.device_events.erase(m.device_events.begin());
        fn();
    }
}

// Raises the level to DISPATCH_LEVEL if it is lower, runs the routine, then compares locks and
// level with what it had on entry. The caller's level is put back in the end, even after a
// mismatch.
void run_at_dispatch(const char* what, const std::function<void()>& fn) {
    Machine& m = machine();
    KIRQL before = m.irql;
    // Locks the caller already held are the baseline, so the routine is not blamed for them.
    size_t locks = m.held.size();
    if (m.irql < DISPATCH_LEVEL) m.irql = DISPATCH_LEVEL;
    KIRQL entry = m.irql;
    fn();
    if (m.held.size() != locks) {
        report("lock-held-on-return",
               std::string(what) + " returned holding " +
                   std::to_string(m.held.size() - locks) + " spin lock(s)");
        // Without this the leaked locks would stay on the held list and show up again in later
        // lock-order checks and at teardown.
        m.held.resize(locks);
    }
    if (m.irql != entry) {
        report("irql-on-return", std::string(what) + " returned at IRQL " +
                                     std::to_string(m.irql) + ", entered at " +
                                     std::to_string(entry));
    }
    m.irql = before;
}

namespace {

// A work item runs on a system thread: at passive level, whatever the level of
// the scheduling point that reached it.
void run_at_passive(const char* what, const std::function<void()>& fn) {
    Machine& m = machine();
    KIRQL before = m.irql;
    size_t locks = m.held.size();
    m.irql = PASSIVE_LEVEL;
    fn();
    if (m.held.size() != locks) {
        report("lock-held-on-return", std::string(what) + " returned holding " +
                                          std::to_string(m.held.size() - locks) +
                                          " spin lock(s)");
        m.held.resize(locks);
    }
    // A work item must come back at the level it was given, so the comparison is with passive
    // level and not with the caller's.
    if (m.irql != PASSIVE_LEVEL)
        report("irql-on-return", std::string(what) + " returned at IRQL " +
                                     std::to_string(m.irql) + ", entered at 0");
    m.irql = before;
}

// Move every timer due by now to the ready queue, in due order.
void expire_due_timers() {
    Machine& m = machine();
    // Walks the queue by due time. For example, a timer first due at 10 ms with a 10 ms period,
    // met by a clock that jumped to 35 ms, is queued for 10, 20 and 30 ms and stays armed for 40.
    while (!m.timer_queue.empty() && m.timer_queue.begin()->first.first <= m.clock) {
        SimTimer* t = m.timer_queue.begin()->second;
        m.timer_queue.erase(m.timer_queue.begin());
        t->armed = false;
        // Counts the expiries waiting in the ready queue; run_ready() takes one off for each it
        // runs.
        ++t->queued_expiries;
        m.ready.push_back(WorkItem{t, {}});
        if (t->period_ms > 0) {
            // The next due time follows from the last due time and not from the clock, so a late
            // expiry does not shift the period.
            t->due += static_cast<uint64_t>(t->period_ms) * 10000;
            // A fresh sequence number puts the timer behind others due at the same moment.
            t->seq = ++m.seq;
            t->armed = true;
            m.timer_queue.emplace(std::make_pair(t->due, t->seq), t);
        }
    }
}

}  // namespace
}  // namespace detail

using namespace detail;

void reset() {
    StateGuard guard;
    Machine& m = machine();
    // The blocks go back to the cache while the maps that list them still exist; the destructor
    // below would lose the pointers.
    for (auto& [p, b] : m.pool) cached_block_give(const_cast<void*>(p), b.size, 0);
    for (auto& [bus, b] : m.shared) cached_block_give(b.raw, b.span, 4096);
    for (SimTimer* t : m.timers) delete t;
    // The two handlers are copied out so that they outlast the rebuilding. Other settings, such as
    // failure injection and the debug echo, return to their defaults.
    auto handler = m.verifier_handler;
    auto bug = m.bugcheck_handler;
    m.~Machine();
    // Built again at the same address, so g_machine stays valid.
    new (&m) Machine();
    // In the threaded build these two are thread-local and the new Machine does not reset them.
    // This clears them for the calling thread only.
    m.irql = PASSIVE_LEVEL;
    m.held.clear();
    m.verifier_handler = handler;
    m.bugcheck_handler = bug;
    // Run last, so that the other modules' hooks meet a fresh machine.
    for (auto& fn : hooks().reset) fn();
}

uint64_t now() { return machine().clock; }

// Runs until the queue is empty, including what the routines add on the way, so a routine that
// queues itself again without end keeps this from returning. The clock does not move here. Device
// events already due run first and again after each item.
void run_ready() {
    Machine& m = machine();
    run_device_events();
    while (!m.ready.empty()) {
        WorkItem w = std::move(m.ready.front());
        m.ready.pop_front();
        if (w.timer != nullptr) {
            SimTimer* t = w.timer;
            // The pointer is only looked up, not followed, because a timer may be freed while its
            // expiry waits in the queue.
            if (m.timers.count(t) == 0) continue;  // freed meanwhile
            --t->queued_expiries;
            // Routine and context are copied first and the timer is not touched afterwards, so the
            // routine may free its own timer.
            NDIS_TIMER_FUNCTION routine = t->routine;
            PVOID ctx = t->context;
            run_at_dispatch("timer routine", [&] { routine(nullptr, ctx, nullptr, nullptr); });
        } else if (w.passive) {
            run_at_passive("work item", w.fn);
        } else {
            run_at_dispatch("DPC", w.fn);
        }
        run_device_events();
    }
}

void advance_us(uint64_t microseconds) {
    Machine& m = machine();
    // One microsecond is 10 clock units, so 5 µs moves the target by 50.
    uint64_t target = m.clock + microseconds * 10;
    for (;;) {
        run_ready();
        uint64_t next = target;
        // Stops at each due time on the way instead of jumping to the target, so that every
        // routine sees the clock at its own moment. With the target 100 units ahead and a timer
        // due after 40, the first step is 40.
        if (!m.timer_queue.empty()) next = std::min(next, m.timer_queue.begin()->first.first);
        if (!m.device_events.empty())
            next = std::min(next, m.device_events.begin()->first.first);
        // A timer can already be overdue; the clock must not run backwards for it.
        if (next > m.clock) m.clock = next;
        expire_due_timers();
        if (m.clock >= target) {
            run_ready();
            if (m.ready.empty()) break;
        }
    }
}

// Moves the clock and queues the expired timers but runs neither them nor device events. This
// leaves a timer in the state where it has expired and its routine has not yet run.
void expire_only(uint64_t milliseconds) {
    Machine& m = machine();
    m.clock += milliseconds * 10000;
    expire_due_timers();
}

// Idle means no armed timer and no device event is left. A periodic timer that stays armed
// therefore ends in false once the budget is spent. An event due exactly at the limit still runs,
// and the clock stays at the last event reached rather than at the limit.
bool run_until_idle(uint64_t budget_ms) {
    Machine& m = machine();
    uint64_t limit = m.clock + budget_ms * 10000;
    for (;;) {
        run_ready();
        uint64_t next = UINT64_MAX;
        if (!m.timer_queue.empty()) next = m.timer_queue.begin()->first.first;
        if (!m.device_events.empty())
            next = std::min(next, m.device_events.begin()->first.first);
        if (next == UINT64_MAX) return true;
        if (next > limit) return false;
        if (next > m.clock) m.clock = next;
        expire_due_timers();
    }
}

bool run_until(const std::function<bool()>& pred, uint64_t budget_ms) {
    Machine& m = machine();
    uint64_t limit = m.clock + budget_ms * 10000;
    for (;;) {
        run_ready();
        // Asked after the ready work and before the clock moves, so a condition that already holds
        // costs no virtual time.
        if (pred()) return true;
        uint64_t next = UINT64_MAX;
        if (!m.timer_queue.empty()) next = m.timer_queue.begin()->first.first;
        if (!m.device_events.empty())
            next = std::min(next, m.device_events.begin()->first.first);
        // Either nothing could change the condition any more or the next event lies beyond the
        // budget. The message tells the two apart and goes to the debug output as well as to
        // stderr.
        if (next == UINT64_MAX || next > limit) {
            std::ostringstream os;
            os << "condition not reached after " << (m.clock / 10000) << " ms: "
               << (next == UINT64_MAX ? "nothing left to run"
                                      : "virtual-time budget spent")
               << "; armed timers " << m.timer_queue.size() << ", queued work "
               << m.ready.size() << ", device events " << m.device_events.size();
            m.debug.push_back(os.str());
            std::fprintf(stderr, "SIM: %s\n", os.str().c_str());
            return false;
        }
        if (next > m.clock) m.clock = next;
        expire_due_timers();
    }
}

size_t armed_timers() {
    StateGuard guard;
    return machine().timer_queue.size();
}
size_t queued_work() {
    StateGuard guard;
    return machine().ready.size();
}

void queue_dpc(std::function<void()> fn) {
    WorkItem w{nullptr, std::move(fn)};
#if WVX_THREADED
    // Must come before the item is visible in the queue. It pairs with the sync_acquire in
    // run_one() and orders what the queueing thread wrote before what the DPC reads.
    sync_release(w.handoff.get());
#endif
    StateGuard guard;
    machine().ready.push_back(std::move(w));
}

#if WVX_THREADED
// ---- The threaded mode's processors -----------------------------------------------------
// Worker threads run queued DPCs and the routines of armed timers, each on
// its own thread at dispatch level, while the test's threads run flows.
// Timers expire in due order as soon as a worker is free: the stress is in
// the interleaving, not in the delays.
namespace {

struct Workers {
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
};
Workers& workers() {
    static Workers* w = new Workers();
    return *w;
}

// Takes one piece of work under the guard and runs it after letting the guard go, so that routines
// on several workers can overlap. Ready items go before timers, and a timer is taken without
// comparing its due time with the clock. Returns false when there was nothing to take.
bool run_one() {
    Machine& m = machine();
    WorkItem w;
    NDIS_TIMER_FUNCTION routine = nullptr;
    PVOID ctx = nullptr;
    SimTimer* armed = nullptr;
    {
        StateGuard guard;
        if (!m.ready.empty()) {
            w = std::move(m.ready.front());
            m.ready.pop_front();
        } else if (!m.timer_queue.empty()) {
            SimTimer* t = m.timer_queue.begin()->second;
            m.timer_queue.erase(m.timer_queue.begin());
            t->armed = false;
            if (t->period_ms > 0) {
                t->due += static_cast<uint64_t>(t->period_ms) * 10000;
                t->seq = ++m.seq;
                t->armed = true;
                m.timer_queue.emplace(std::make_pair(t->due, t->seq), t);
            }
            // Copied while the guard is held, since another thread may change or free the timer
            // afterwards. From here on only its address is used, as the synchronisation key.
            routine = t->routine;
            ctx = t->context;
            armed = t;
        } else {
            return false;
        }
    }
    // Arming (or queueing) came before the run.
    sync_acquire(armed);
    if (armed == nullptr) sync_acquire(w.handoff.get());
    if (routine != nullptr)
        run_at_dispatch("timer routine", [&] { routine(nullptr, ctx, nullptr, nullptr); });
    else if (w.fn)
        run_at_dispatch("DPC", w.fn);
    return true;
}

}  // namespace

void start_processors(unsigned count) {
    auto& w = workers();
    // Cleared before any thread starts; a flag left from an earlier stop_processors() would end
    // the new workers at once.
    w.stop = false;
    for (unsigned i = 0; i < count; ++i)
        w.threads.emplace_back([&w] {
            while (!w.stop.load()) {
                if (!run_one()) std::this_thread::yield();
            }
        });
}

void stop_processors() {
    auto& w = workers();
    // Each worker finishes the routine it is in and then leaves. Work still queued stays in the
    // queue.
    w.stop = true;
    for (auto& t : w.threads) t.join();
    w.threads.clear();
}
#endif


void schedule_device(uint64_t due, std::function<void()> fn) {
    Machine& m = machine();
    // The due time is absolute, not a delay. The sequence counter is the one the timers use, and
    // it keeps keys with equal due times distinct.
    m.device_events.emplace(std::make_pair(due, ++m.seq), std::move(fn));
}

TagStats pool_stats(ULONG tag) {
    auto& s = machine().tag_stats;
    // Looked up with find, so asking for an unused tag gives zeros without adding an entry.
    auto it = s.find(tag);
    return it == s.end() ? TagStats{} : it->second;
}

uint64_t pool_allocations() { return machine().pool_allocations; }

std::string tag_text(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        // The lowest byte comes first: 0x64636261 gives "abcd". A byte outside printable ASCII is
        // shown as a question mark.
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

std::vector<Allocation> outstanding_allocations() {
    std::vector<Allocation> out;
    for (auto& [p, b] : machine().pool) out.push_back(Allocation{p, b.size, b.tag, site_text(b.site)});
    return out;
}

size_t outstanding_allocation_count() {
    StateGuard guard;
    return machine().pool.size();
}

// Replaces any earlier countdown. Tag 0 matches every tag, and a count of 0 turns the countdown
// off.
void fail_pool_allocations(int count, ULONG tag) {
    machine().fail_count = count;
    machine().fail_tag = tag;
}

void fail_pool_allocations_where(std::function<bool(ULONG, size_t)> pred) {
    machine().fail_pred = std::move(pred);
}

uint64_t injected_pool_failures() { return machine().injected_failures; }

void set_next_shared_memory_offset(uint32_t offset) { machine().next_shared_offset = offset; }

void* shared_memory_host(uint64_t bus, size_t length) {
    auto& sh = machine().shared;
    // Finds the first block that starts after the address; the one before it is the only
    // candidate. For a block at 0x1000 of length 0x100, address 0x1010 with length 0x10 gives host
    // + 0x10, while length 0xF1 would end at 0x1101 and gives nullptr.
    auto it = sh.upper_bound(bus);
    if (it == sh.begin()) return nullptr;
    --it;
    const SharedBlock& b = it->second;
    if (bus < b.bus || bus + length > b.bus + b.length) return nullptr;
    return static_cast<char*>(b.host) + (bus - b.bus);
}

// The address of a static serves as a non-null handle that stays the same for the whole process.
NDIS_HANDLE test_adapter_handle() {
    static int adapter;
    return &adapter;
}

void set_verifier_handler(std::function<void(const Report&)> handler) {
    machine().verifier_handler = std::move(handler);
}

const std::vector<Report>& verifier_reports() { return machine().reports; }

// Captures nest: the newest one receives the reports, and its destructor gives the role back to
// the one before. They must end in reverse order.
VerifierCapture::VerifierCapture() : previous_(machine().capture) { machine().capture = this; }
VerifierCapture::~VerifierCapture() { machine().capture = previous_; }
bool VerifierCapture::saw(const std::string& check) const {
    for (auto& r : reports_)
        if (r.check == check) return true;
    return false;
}

void check_teardown() {
    Machine& m = machine();
    std::map<std::string, int> leaks;
    for (auto& [p, b] : m.pool) {
        std::ostringstream os;
        os << "tag '" << tag_text(b.tag) << "' " << b.size << " bytes"
           << (b.site.file == nullptr ? "" : " allocated at ") << site_text(b.site);
        // Blocks with the same tag, size and site share one text, so three alike become a single
        // report ending in (x3).
        ++leaks[os.str()];
    }
    for (auto& [what, n] : leaks)
        report("pool-leak", what + (n > 1 ? " (x" + std::to_string(n) + ")" : ""));
    if (!m.lookaside_lists.empty())
        report("lookaside-leak",
               std::to_string(m.lookaside_lists.size()) + " lookaside list(s) not deleted");
    if (!m.timers.empty())
        report("timer-leak", std::to_string(m.timers.size()) + " timer object(s) not freed");
    if (!m.shared.empty())
        report("shared-memory-leak",
               std::to_string(m.shared.size()) + " shared-memory block(s) not freed");
    if (!m.held.empty())
        report("lock-held-at-end", std::to_string(m.held.size()) + " spin lock(s) still held");
    // The other modules add their own leak checks here. With no capture or handler set, the first
    // report aborts and the later checks do not run.
    for (auto& fn : hooks().teardown) fn();
}

KIRQL current_irql() { return machine().irql; }
size_t held_spin_locks() { return machine().held.size(); }

void set_bugcheck_handler(std::function<void(const BugCheck&)> handler) {
    machine().bugcheck_handler = std::move(handler);
}
void add_bugcheck_hook(std::function<void(const BugCheck&)> hook) {
    // Hooks add up, where the handler is replaced, and reset() does not carry them over as it does
    // the handler.
    machine().bugcheck_hooks.push_back(std::move(hook));
}
const BugCheck* last_bugcheck() {
    // Points into the machine itself, so the record does not outlast a reset(); copy it if it is
    // needed longer.
    return machine().has_bugcheck ? &machine().bugcheck : nullptr;
}

const std::vector<std::string>& debug_output() { return machine().debug; }
void set_debug_echo(bool echo) { machine().debug_echo = echo; }

}  // namespace sim
