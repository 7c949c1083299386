// The MIB lock-order check of the verifier. The driver ranks each table
// locker when it creates it; every spin-lock acquire and release is checked
// against the ranked locks currently held.
#include "sim/lock_order.h"

#include <sstream>
#include <string>
#include <unordered_map>

#include "sim/machine.h"
#include "wvx/verifier.h"

namespace sim {
namespace {

struct State {
    std::unordered_map<const void*, ULONG> ranks;
    RankedLockRecorder* recorder = nullptr;
};

// Registered on first use: a static initialiser here could be dropped by the
// linker.
State& state() {
    static State* s = [] {
        auto* st = new State();
        // The recorder is dropped along with the ranks, so a recorder still alive across a reset
        // receives no more events.
        detail::on_reset([st] {
            st->ranks.clear();
            st->recorder = nullptr;
        });
        detail::on_teardown_check([st] {
            if (!st->ranks.empty())
                detail::report("mib-lock-rank-leak",
                               std::to_string(st->ranks.size()) +
                                   " ranked spin lock(s) still known at the end (a locker "
                                   "not freed, or freed without forgetting its rank)");
        });
        return st;
    }();
    return *s;
}

const char* rank_name(ULONG rank) {
    static const char* const names[] = {"none",         "extra spin lock",
                                        "BSS table",    "station table",
                                        "key table",    "variable-length ordinal table",
                                        "channel table"};
    // Ranks 0 to 6 index the table, for instance 2 gives "BSS table"; from 7 on the fallback text
    // is used, so a wrong rank from the driver cannot read past the end.
    return rank < sizeof names / sizeof names[0] ? names[rank] : "beyond the channel table";
}

std::string describe(const void* lock, ULONG rank) {
    std::ostringstream os;
    os << rank_name(rank) << " locker (rank " << rank << ", " << lock << ")";
    return os.str();
}

// Returns 0 for a lock without a rank, which is why 0 cannot serve as a real rank.
ULONG rank_of(const State& s, const void* lock) {
    auto it = s.ranks.find(lock);
    return it == s.ranks.end() ? 0 : it->second;
}

}  // namespace

void record_ranked_lock_event(ULONG rank, bool acquired) {
    State& s = state();
    // Only the innermost live recorder gets the event; an outer one misses what happens meanwhile.
    if (s.recorder != nullptr) s.recorder->events_.push_back(RankedLockEvent{rank, acquired});
}

ULONG mib_lock_rank(const void* lock) { return rank_of(state(), lock); }
size_t ranked_locks() { return state().ranks.size(); }

// Recorders nest like a stack: each remembers the one it displaced and puts it back, so they must
// be destroyed in reverse order of creation.
RankedLockRecorder::RankedLockRecorder() : previous_(state().recorder) {
    state().recorder = this;
}
RankedLockRecorder::~RankedLockRecorder() { state().recorder = previous_; }

namespace detail {

void ranked_lock_acquiring(const void* lock) {
    StateGuard guard;
    State& s = state();
    if (s.ranks.empty()) return;
    const ULONG rank = rank_of(s, lock);
    if (rank == 0) return;
    for (const HeldLock& h : machine().held) {
        const ULONG heldRank = rank_of(s, h.lock);
        // Ranks must not fall. Taking rank 2 while holding rank 4 is reported; taking 4 while
        // holding 2 is not. Equal ranks pass, and an unranked held lock counts as 0 and so does
        // not trigger this.
        if (heldRank > rank)
            report("mib-lock-order", describe(lock, rank) + " taken while the " +
                                         describe(h.lock, heldRank) +
                                         " is held: the MIB order is broken");
    }
    record_ranked_lock_event(rank, true);
}

void ranked_lock_releasing(const void* lock) {
    StateGuard guard;
    State& s = state();
    if (s.ranks.empty()) return;
    const ULONG rank = rank_of(s, lock);
    if (rank == 0) return;
    const auto& held = machine().held;
    // Searches from the newest lock backwards and leaves i one past the match. With A, B, C held
    // and A released, i ends at 1, so the loop below looks at B and C, the locks taken after A.
    size_t i = held.size();
    while (i > 0 && held[i - 1].lock != lock) --i;
    if (i == 0) return;  // not held: the kernel reports that
    for (size_t j = i; j < held.size(); ++j) {
        const ULONG laterRank = rank_of(s, held[j].lock);
        if (laterRank != 0)
            report("mib-lock-release-order",
                   describe(lock, rank) + " released while the " +
                       describe(held[j].lock, laterRank) +
                       ", taken after it, is still held: not the reverse order");
    }
    record_ranked_lock_event(rank, false);
}

}  // namespace detail
}  // namespace sim

void VfAnnotateMibLockRank(const void* lock, ULONG rank) {
    sim::detail::StateGuard guard;
    auto& ranks = sim::state().ranks;
    // Rank 0 forgets the lock. The driver has to do this before it frees a locker, or the teardown
    // check counts the entry as a leak.
    if (rank == 0)
        ranks.erase(lock);
    else
        ranks[lock] = rank;
}
