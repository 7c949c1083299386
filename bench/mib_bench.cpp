// MIB hot paths: find by key in a full BSS table, and a three-locker lock set.
#include <benchmark/benchmark.h>

#include "baseline.h"

#include <cstring>
#include <vector>

#include "common/mib/mib.h"
#include "common/utilities/osmem.h"
#include "sim/sim.h"

namespace {

// An upper-MAC MIB on a fresh simulated machine, for the life of a benchmark.
struct UpperMib {
    MIB* mib = nullptr;
    // The simulator and the memory layer must be up before mibConstruct. The destructor undoes
    // this in reverse, so the MIB is gone before OsMemRelease and each benchmark starts from a
    // reset machine.
    UpperMib() {
        sim::reset();
        OsMemInitialize();
        mib = mibConstruct();
        MIB_INIT_PARAMS p{};
        std::strcpy(p.name, "HMAC MIB");
        p.ordVarLenCount = 16;
        p.bssRecordSize = 6360;
        p.staRecordSize = 376;
        p.keyRecordSize = 136;
        if (mib == nullptr || mibInitialize(mib, &p) != STATUS_SUCCESS) std::abort();
    }
    ~UpperMib() {
        mibDestruct(mib);
        OsMemRelease();
        sim::reset();
    }
};

// The last two BSSID bytes carry n and the band alternates with its parity: n = 300 gives 0x01,
// 0x2C on band 0. The SSID is the same for every key, so entries differ only in BSSID and band.
MIB_BSS_KEY bssKey(unsigned n) {
    MIB_BSS_KEY k{};
    const UCHAR bssid[6] = {0x02, 0x1B, 0x2C, 0x00, static_cast<UCHAR>(n >> 8),
                            static_cast<UCHAR>(n)};
    std::memcpy(k.bssid, bssid, 6);
    k.band = n % 2;
    k.ssidLength = 8;
    std::memcpy(k.ssid, "corp-net", 8);
    return k;
}

void BM_BssFindByKeyFullTable(benchmark::State& state) {
    UpperMib m;
    std::vector<MIB_BSS_KEY> keys;
    for (unsigned n = 0; n < MIB_BSS_NUM_RECORDS; ++n) {
        keys.push_back(bssKey(n));
        UCHAR isNew;
        PVOID r;
        if (mibBssTblAdd(m.mib->bssTbl, &keys.back(), 1, 0, &isNew, &r) != STATUS_SUCCESS)
            std::abort();
    }
    // Misses: the same BSSIDs under another SSID.
    const bool miss = state.range(0) != 0;
    // The SSIDs change only after the table is filled, so the lookups ask for "Xorp-net" while the
    // records were added under "corp-net". BSSID and band still agree with a record.
    if (miss)
        for (auto& k : keys) k.ssid[0] = 'X';
    // Lookups cycle through the keys in insertion order, so the time is an average over the whole
    // table and not one entry's position.
    size_t i = 0;
    for (auto _ : state) {
        PVOID r = nullptr;
        const NTSTATUS s = mibBssTblGetByBssKey(m.mib->bssTbl, &keys[i], nullptr, &r);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(r);
        if (++i == keys.size()) i = 0;
    }
    state.SetLabel(miss ? "absent keys" : "present keys");
}
BENCHMARK(BM_BssFindByKeyFullTable)->Arg(0)->Arg(1);

void BM_LockSetThreeLockers(benchmark::State& state) {
    UpperMib m;
    // Tables not named here stay null from the zero initialisation; release gets the same set and
    // access mode as acquire.
    MIB_LOCK_SET set{};
    set.bssTbl = m.mib->bssTbl;
    set.staTbl = m.mib->staTbl;
    set.keyTbl = m.mib->keyTbl;
    for (auto _ : state) {
        imibAquireTblLock(m.mib, &set, MIB_ACCESS_WRITE, __func__);
        imibReleaseTblLock(m.mib, &set, MIB_ACCESS_WRITE, __func__);
    }
}
BENCHMARK(BM_LockSetThreeLockers);

}  // namespace

BENCHMARK_MAIN();
