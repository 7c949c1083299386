// The simulated machine as the host, the tests and the simulator drive it:
// the virtual clock, the scheduler, pool accounting, failure injection, the
// verifier and bug checks. Deterministic and single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wvx/types.h"

namespace sim {

// A fresh machine: clock at boot, no timers, no allocations, no reports.
// Call it before a test; whatever the previous run left is discarded.
void reset();

// ---- Clock and scheduler ---------------------------------------------------------
// Virtual time since boot in 100-ns units.
uint64_t now();
inline uint64_t now_ms() { return now() / 10000; }

// Advance the clock, running due timer routines (due-time order, ties in
// arming order), queued DPCs and work at every step.
void advance_us(uint64_t microseconds);
inline void advance(uint64_t milliseconds) { advance_us(milliseconds * 1000); }

// Advance the clock and let due timers expire (their routines are queued as
// DPCs) without running anything: leaves timers "expired, routine not yet run".
void expire_only(uint64_t milliseconds);

// Run queued work now (a scheduling point without advancing the clock).
void run_ready();

// Run until no work and no armed timer is left, jumping the clock to the next
// due timer. Returns false when the budget of virtual time is spent first.
bool run_until_idle(uint64_t budget_ms = 600000);

// Run until pred() holds. Returns false (and reports what is pending) when the
// budget of virtual time is spent or nothing is left that could change it.
bool run_until(const std::function<bool()>& pred, uint64_t budget_ms);

// Number of armed timers and of queued DPCs.
size_t armed_timers();
size_t queued_work();

// Queue a DPC-level work item (runs at the next scheduling point).
void queue_dpc(std::function<void()> fn);

#if WVX_THREADED
// The threaded mode: `count` worker threads run queued DPCs and the routines
// of armed timers (in due order, as soon as one is free) until stopped.
void start_processors(unsigned count);
void stop_processors();
#endif

// Device-model work due at a virtual time: runs during stalls and at
// scheduling points once its time has come, before driver work.
void schedule_device(uint64_t due, std::function<void()> fn);

// Processor signature (identification function 1, EAX) the machine reports.
void set_cpu_signature(uint32_t eax);

// Directory the NDIS file interface opens the driver's files from.
void set_file_directory(const std::string& directory);
// Names the driver opened since reset, in order (found or not).
const std::vector<std::string>& opened_files();

// ---- Pool --------------------------------------------------------------------------
struct TagStats {
    uint64_t allocations = 0;
    uint64_t frees = 0;
    int64_t outstanding_blocks = 0;
    int64_t outstanding_bytes = 0;
};
TagStats pool_stats(ULONG tag);
// Pool allocations made since reset (all tags).
uint64_t pool_allocations();

struct Allocation {
    const void* block;
    size_t size;
    ULONG tag;
    std::string site;  // "file:line function" when the driver annotated it
};
std::vector<Allocation> outstanding_allocations();
// How many there are (what a check per fuzz input asks: no records built).
size_t outstanding_allocation_count();
std::string tag_text(ULONG tag);

// The next `count` pool allocations (of `tag` when given, else any) fail.
void fail_pool_allocations(int count, ULONG tag = 0);
// Every pool allocation for which `pred(tag, size)` is true fails; an empty
// function ends it.
void fail_pool_allocations_where(std::function<bool(ULONG tag, size_t size)> pred);
// Pool allocations refused by injection since reset.
uint64_t injected_pool_failures();

// Bus address of the next shared-memory allocation: offset from a page start.
void set_next_shared_memory_offset(uint32_t offset);
// Host address behind a bus address of shared memory, or nullptr.
void* shared_memory_host(uint64_t bus_address, size_t length);

// An adapter handle for unit tests that run driver code without a host.
NDIS_HANDLE test_adapter_handle();

// ---- Verifier -------------------------------------------------------------------
struct Report {
    std::string check;    // short name of the rule, e.g. "spinlock-reacquire"
    std::string message;  // what happened, where
};
// Every failed check goes to the handler; the default prints and aborts.
void set_verifier_handler(std::function<void(const Report&)> handler);
// Reports seen since reset.
const std::vector<Report>& verifier_reports();
// Capture reports instead of passing them to the handler while alive.
class VerifierCapture {
public:
    VerifierCapture();
    ~VerifierCapture();
    const std::vector<Report>& reports() const { return reports_; }
    bool saw(const std::string& check) const;

private:
    std::vector<Report> reports_;
    VerifierCapture* previous_;
};
// End-of-run checks: every tracked resource still outstanding is reported
// (pool blocks with tag and site, lookaside lists, timers, shared memory).
void check_teardown();

// ---- IRQL and locks ------------------------------------------------------------
KIRQL current_irql();
size_t held_spin_locks();

// ---- Bug check -----------------------------------------------------------------
struct BugCheck {
    ULONG code = 0;
    ULONG_PTR parameters[4] = {};
};
// Called (at HIGH_LEVEL) when the driver stops the system, after the record is
// kept. Must not return; if it does the process aborts. The default prints
// "*** STOP: 0x%08X (...)" to standard error and aborts, which death tests
// match on.
void set_bugcheck_handler(std::function<void(const BugCheck&)> handler);
// Hooks that run when a bug check happens, before the handler (the kernel's
// bug-check callbacks are driven from here).
void add_bugcheck_hook(std::function<void(const BugCheck&)> hook);
const BugCheck* last_bugcheck();

// ---- Debug output -----------------------------------------------------------------
const std::vector<std::string>& debug_output();
void set_debug_echo(bool echo);

}  // namespace sim
