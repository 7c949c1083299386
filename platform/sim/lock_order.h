// What the verifier knows of the MIB lock order: the ranks the driver gave its
// table lockers, and, for tests, the ranked acquisitions and releases it saw.
#pragma once

#include <cstddef>
#include <vector>

#include "wvx/types.h"

namespace sim {

// Rank of a spin lock in the MIB order, 0 when the driver gave it none.
ULONG mib_lock_rank(const void* lock);
// Spin locks that currently carry a rank.
size_t ranked_locks();

struct RankedLockEvent {
    ULONG rank;
    bool acquired;  // false: released
    bool operator==(const RankedLockEvent&) const = default;
};

// Records every acquisition and release of a ranked lock while alive.
class RankedLockRecorder {
public:
    RankedLockRecorder();
    ~RankedLockRecorder();
    RankedLockRecorder(const RankedLockRecorder&) = delete;
    RankedLockRecorder& operator=(const RankedLockRecorder&) = delete;
    const std::vector<RankedLockEvent>& events() const { return events_; }
    void clear() { events_.clear(); }

private:
    friend void record_ranked_lock_event(ULONG, bool);
    std::vector<RankedLockEvent> events_;
    RankedLockRecorder* previous_;
};

}  // namespace sim
