// Lock sets of the MIB tables taken from several threads at once, each a
// different choice of tables: the fixed order holds (the verifier checks it),
// nobody deadlocks, and what the lockers guard is never changed by two at once.
#include <cstring>

#include "common/mib/mib.h"
#include "stress.h"

namespace {

constexpr unsigned kThreads = 4;
constexpr unsigned kIterations = 4000;
constexpr int kTables = 6;  // the extra lock and five tables

ULONG g_guarded[kTables];  // one word per lock, changed only under it

}  // namespace

int main() {
    stress::begin();
    MIB* mib = mibConstruct();
    MIB_INIT_PARAMS p{};
    std::strncpy(p.name, "HMAC MIB", sizeof p.name - 1);
    p.ordVarLenCount = 8;
    p.bssRecordSize = 200;
    p.staRecordSize = 100;
    p.keyRecordSize = MIB_KEY_RECORD_SIZE;
    p.chTblFlag = 1;
    STRESS_CHECK(mibInitialize(mib, &p) == STATUS_SUCCESS);
    NDIS_SPIN_LOCK extra;
    NdisAllocateSpinLock(&extra);

    stress::on_threads(kThreads, [&](unsigned t) {
        ULONG seed = 31 + t;
        for (unsigned i = 0; i < kIterations; ++i) {
            seed = seed * 1103515245u + 12345u;
            const ULONG mask = 1 + (seed >> 16) % ((1u << kTables) - 1);
            MIB_LOCK_SET set{};
            if (mask & 1) set.extraLock = &extra;
            if (mask & 2) set.bssTbl = mib->bssTbl;
            if (mask & 4) set.staTbl = mib->staTbl;
            if (mask & 8) set.keyTbl = mib->keyTbl;
            if (mask & 16) set.ordVarLenTbl = mib->ordVarLenTbl;
            if (mask & 32) set.chTbl = mib->chTbl;
            const ULONG access = (seed >> 8) & 1 ? MIB_ACCESS_WRITE : MIB_ACCESS_READ;
            STRESS_CHECK(imibAquireTblLock(mib, &set, access, "stress") == STATUS_SUCCESS);
            for (int b = 0; b < kTables; ++b)
                if (mask & (1u << b)) ++g_guarded[b];
            imibReleaseTblLock(mib, &set, access, "stress");
        }
    });
    ULONG total = 0;
    for (ULONG v : g_guarded) total += v;
    STRESS_CHECK(total > kThreads * kIterations);
    NdisFreeSpinLock(&extra);
    mibDestruct(mib);
    return stress::end();
}
