// What every fuzz target shares: one simulated machine with the driver's
// memory and log up, and a check after each input that nothing it allocated
// was left behind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/fp/eventmap.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacmib.h"
#include "mmac/mmacpnc/mpnc.h"
#include "sim/sim.h"

namespace fuzz {

// An input read step by step; past its end every read gives 0 (or nothing).
struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t u8() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    std::vector<uint8_t> bytes(size_t n) {
        n = std::min(n, left);
        std::vector<uint8_t> v(p, p + n);
        p += n;
        left -= n;
        return v;
    }
};

// Copies of timed events waiting for their time: kept by design past an
// input (a reset's retry, a CT-kill exit, a report's period).
inline size_t pending_timed_events(const FLOW_PROCESSOR* fp) {
    size_t n = 0;
    const EVENT_MAP* map = fp != nullptr ? fp->eventMap : nullptr;
    for (ULONG id = 0; map != nullptr && id <= map->numEvents; ++id)
        if (map->slots[id] != nullptr && map->slots[id]->pending != nullptr)
            n += map->slots[id]->pending->payload != nullptr ? 2 : 1;  // the copy and its payload
    return n;
}

inline size_t outstanding() { return sim::outstanding_allocation_count(); }

// Pool blocks in use: the outstanding ones less those resting in the
// lookaside lists (a list keeps a block it once had to take from the pool).
inline size_t in_use() {
    size_t cached = 0;
    const OS_LOOKASIDE_ENTRY* last = nullptr;
    for (ULONG size = 1; size <= OS_LOOKASIDE_MAX_BLOCK; ++size) {
        auto* e = const_cast<OS_LOOKASIDE_ENTRY*>(OsMemLookasideEntryForSize(size));
        if (e == nullptr || e == last) continue;
        last = e;
        cached += QueryDepthSList(&e->list.ListHead) + QueryDepthSList(&e->reserve);
    }
    return outstanding() - cached;
}

// Blocks that stay by design once made, whatever an input did: the flow
// processors' event registrations (unregistering only disables one) and the
// PNC capture buffer, kept until its service is freed. Registrations resting
// on their lookaside list are not in use already.
inline size_t kept_by_design() {
    const ULONG registration = PoolTag("ZelD");
    size_t n = static_cast<size_t>(sim::pool_stats(registration).outstanding_blocks +
                                   sim::pool_stats(MPNC_DATA_TAG).outstanding_blocks);
    const OS_LOOKASIDE_ENTRY* last = nullptr;
    for (ULONG size = 1; size <= OS_LOOKASIDE_MAX_BLOCK; ++size) {
        auto* e = const_cast<OS_LOOKASIDE_ENTRY*>(OsMemLookasideEntryForSize(size));
        if (e == nullptr || e == last) continue;
        last = e;
        if (e->list.Tag == registration) n -= QueryDepthSList(&e->list.ListHead) + QueryDepthSList(&e->reserve);
    }
    return n;
}

// The element nodes of the BSS table's entries: kept past an input by design,
// as many as the entry's last frame had (the AP's beacons and probe
// responses, the IBSS the station started itself).
inline size_t bss_element_nodes(FLOW_PROCESSOR* upper) {
    MIB* mib = fpGetMib(upper);
    MIB_LOCK_SET set{};
    set.bssTbl = mib->bssTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_READ, "fuzz") != STATUS_SUCCESS) std::abort();
    size_t n = 0;
    MIB_RECORD_ITERATOR* it = nullptr;
    mibBssTblGetAllRecords(mib->bssTbl, 0, MIB_BSS_PORT_ANY, &it, PoolTag("fuzz"));
    if (it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            PVOID field = nullptr;
            if (mibBssTblGetFld(mib->bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS) continue;
            for (const IE_DESC& slot : static_cast<const HMAC_BSS_ENTRY*>(field)->ieMap)
                for (const IE_DESC_NODE* node = slot.head; node != nullptr; node = node->next)
                    n += node->fromFlowMemory ? 0 : 1;
        }
        mibRecordIteratorFree(it);
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, "fuzz");
    return n;
}

// Blocks in use that an input may not leave behind: less what stays by
// design and the timed events of both flow processors waiting for their time.
inline size_t left_in_use(const FLOW_PROCESSOR* lower, const FLOW_PROCESSOR* upper) {
    return in_use() - kept_by_design() - pending_timed_events(lower) - pending_timed_events(upper);
}

inline void machine() {
    static const bool up = [] {
        sim::reset();
        DbgFlags = DBG_FLAGS_DEFAULT;
        OsMemInitialize();
        logAlloc();
        return true;
    }();
    (void)up;
}

// Every block the input allocated is freed again.
class LeakCheck {
public:
    LeakCheck() : before_(outstanding()) {}
    ~LeakCheck() {
        if (outstanding() != before_) {
            std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", before_, outstanding());
            std::abort();
        }
    }

private:
    size_t before_;
};

}  // namespace fuzz
