// The policy's 200-ms roam-trigger tick while the link is good (no trigger:
// the roaming machine is told to remove one, which it ignores when idle),
// the roaming machine's dispatch of that ignored event alone, and the
// re-matching of a table of 512 entries of one network against the active
// policy, each read against the 1500-byte copy of the same run; the pool
// allocations counted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "baseline.h"
#include "bench_machine.h"
#include "common/fp/eventmap.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacibssconnection/hicnct.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacrx/hmacrx.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "tesk/mhiff.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/sim.h"

namespace {

struct World {
    ADAPTER_CONTEXT adapter{};
    FLOW_PROCESSOR* fp = nullptr;
    POLICY_MANAGER_CONTEXT* policy = nullptr;
    World() {
        benchmachine::start();
        benchmachine::upper_mac(adapter);
        fp = adapter.upperMac;
        policy = reinterpret_cast<POLICY_MANAGER_CONTEXT*>(fpGetServiceByName(fp, HPOLICY_SERVICE_NAME));
        if (policy == nullptr) std::abort();
        // An associated BSS heard at -40 dBm, its estimated rate above every threshold.
        MIB_BSS_KEY key{};
        const UCHAR bssid[6] = {0x02, 0x57, 0x56, 0xB0, 0x00, 0x01};
        std::memcpy(key.bssid, bssid, sizeof bssid);
        key.ssidLength = 4;
        std::memcpy(key.ssid, "home", 4);
        MIB* mib = fpGetMib(fp);
        MIB_LOCK_SET set{};
        set.bssTbl = mib->bssTbl;
        if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) std::abort();
        UCHAR isNew = 0;
        PVOID record = nullptr, field = nullptr;
        if (mibBssTblAdd(mib->bssTbl, &key, 0, MIB_BSS_PORT_DEFAULT, &isNew, &record) != STATUS_SUCCESS ||
            mibBssTblGetFld(mib->bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS)
            std::abort();
        auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
        e->key = key;
        e->mode = HMAC_BSS_MODE_ESS;
        e->linkRssi = -40;
        hPolicyMatchBlock(e)->values[MATCHING_ESTIMATED_TX_RATE] = 54;
        mibBssTblSetActive(mib->bssTbl, &key);
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        policy->perFirstSample = 0;
        policy->roamState = ROAM_STATE_IDLE;
        fpRegisterEvent(fp, HMAC_EV_ROAM_TRIGGER_TIMER, policy->header.serviceIndex, hPolicyRoamTriggerTimerEvent);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_RoamTickWithoutTrigger(benchmark::State& state) {
    World& w = world();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fpStartFlowWithEvent(w.fp, HMAC_EV_ROAM_TRIGGER_TIMER, FP_EVENT_SYNC, nullptr, 0));
        // The tick posts; the machine stays idle.
        if (w.policy->roamState != ROAM_STATE_IDLE || w.policy->activeRoamTriggers != 0) {
            state.SkipWithError("the tick triggered a roam");
            break;
        }
    }
    state.counters["pool_allocations"] = static_cast<double>(sim::pool_allocations() - allocations);
    KeLowerIrql(old);
}
BENCHMARK(BM_RoamTickWithoutTrigger);

void BM_IgnoredRemoveRoamTrigger(benchmark::State& state) {
    World& w = world();
    CURRENT_FLOW* flow = cfConstruct(w.fp);
    if (flow == nullptr) {
        state.SkipWithError("no flow");
        return;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state)
        benchmark::DoNotOptimize(hPolicySetRoamEvent(ROAM_EVENT_REMOVE_ROAM_TRIGGER, w.policy, flow, nullptr));
    state.counters["pool_allocations"] = static_cast<double>(sim::pool_allocations() - allocations);
    KeLowerIrql(old);
    cfDestruct(flow);
}
BENCHMARK(BM_IgnoredRemoveRoamTrigger);

// A beacon of one of the network's access points on channel 6: SSID, rates,
// DS, TIM, ERP, extended rates.
std::vector<UCHAR> homeBeacon(int n) {
    std::vector<UCHAR> f(24, 0);
    f[0] = 0x80;
    for (int i = 0; i < 6; ++i) f[4 + i] = 0xFF;
    const UCHAR bssid[6] = {0x02, 0x10, 0x20, 0x30, static_cast<UCHAR>(n >> 8), static_cast<UCHAR>(n)};
    std::memcpy(f.data() + 10, bssid, 6);
    std::memcpy(f.data() + 16, bssid, 6);
    const UCHAR fixed[12] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x01, 0x04};
    f.insert(f.end(), fixed, fixed + 12);
    const std::vector<UCHAR> rest = {
        0, 4, 'h', 'o', 'm', 'e',                              // SSID
        1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24,  // rates
        3, 1, 6,                                               // DS
        5, 4, 0, 1, 0, 0,                                      // TIM
        42, 1, 0,                                              // ERP
        50, 4, 0x30, 0x48, 0x60, 0x6C};                        // extended rates
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

constexpr ULONG kMatchEntries = 512;

// The lower MAC's fixed ordinals the matching reads (the adapter's
// operational rates: every legacy rate; no HT), in a MIB of the lower MAC's
// size behind a flow processor of its own: the upper MAC runs alone here.
FLOW_PROCESSOR* lowerOrdinals() {
    static FLOW_PROCESSOR lower{};
    if (lower.mib != nullptr) return &lower;
    MIB* mib = mibConstruct();
    MIB_INIT_PARAMS p{};
    std::strncpy(p.name, "BENCH LOWER MIB", sizeof p.name - 1);
    p.ordCount = MMAC_MIB_ORD_COUNT;
    if (mib == nullptr || mibInitialize(mib, &p) != STATUS_SUCCESS) return nullptr;
    mibOrdTblSet(mib->ordTbl, MIB_ORD_OPERATIONAL_RATES, 0xFFFFFFFF);
    mibOrdTblSet(mib->ordTbl, MIB_ORD_HT_RATES, 0);
    mibOrdTblSet(mib->ordTbl, MIB_ORD_HT_CAP_1416, 0);
    lower.mib = mib;
    return &lower;
}

// The table grown to 512 entries of the network "home" (the associated one
// and 511 heard by their beacons), the active policy asking for it and the
// lower MAC's ordinals there: every entry goes the whole way through the
// matching. Built on first use, after the roam-tick benchmarks, which read
// the one-entry table of an upper MAC without a lower one.
bool growTable(World& w) {
    static bool grown = false;
    if (grown) return true;
    HMAC_RX_INDICATION ind{};
    ind.phyInfo.channel = 6;
    ind.phyInfo.phyFlags = 1;
    ind.phyInfo.signal = 60;
    for (ULONG n = 1; n < kMatchEntries; ++n) {
        std::vector<UCHAR> f = homeBeacon(static_cast<int>(n));
        ind.frame = f.data();
        ind.length = static_cast<ULONG>(f.size());
        HRX_FRAME_RECORD r{&ind, f.data(), static_cast<ULONG>(f.size())};
        if (fpStartFlowWithEvent(w.fp, HMAC_EV_RX_MGMT_FRAME, FP_EVENT_SYNC, &r, sizeof r) != STATUS_SUCCESS)
            return false;
    }
    MIB* mib = fpGetMib(w.fp);
    if (mibBssTblGetNumOfRecords(mib->bssTbl, MIB_BSS_PORT_DEFAULT) != kMatchEntries) return false;
    CONNECTION_POLICY p{};
    prvhPolicyInitUndefPolicy(&p);
    p.flags = 0;
    p.infrastructureMode = HMAC_BSS_MODE_ESS;
    p.ssid.uSSIDLength = 4;
    std::memcpy(p.ssid.ucSSID, "home", 4);
    if (mibOrdVarLenTblSetLocked(mib, MIB_VORD_ACTIVE_POLICY, sizeof p, &p) != STATUS_SUCCESS) return false;
    w.adapter.lowerMac = lowerOrdinals();
    if (w.adapter.lowerMac == nullptr) return false;
    grown = true;
    return true;
}

// Entries the re-matching left without a failure bit the selection counts.
double matched(World& w) {
    MIB* mib = fpGetMib(w.fp);
    MIB_RECORD_ITERATOR* it = nullptr;
    ULONG n = 0;
    if (mibBssTblGetAllRecords(mib->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, PoolTag("_bnc")) != STATUS_SUCCESS) return 0;
    PVOID record = nullptr;
    for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
         m = mibRecordIteratorMoveNext(it, &record)) {
        PVOID field = nullptr;
        if (mibBssTblGetFld(mib->bssTbl, MIB_BSS_FLD_POLICY, record, &field) == STATUS_SUCCESS &&
            (static_cast<HMAC_BSS_ENTRY*>(field)->noMatch & w.policy->apSelectionMask) == 0)
            ++n;
    }
    mibRecordIteratorFree(it);
    return n;
}

void rematch(benchmark::State& state, World& w) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    fpStartFlowWithEvent(w.fp, HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY, FP_EVENT_SYNC, nullptr, 0);  // warm
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            fpStartFlowWithEvent(w.fp, HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY, FP_EVENT_SYNC, nullptr, 0));
    state.counters["pool_allocations"] = static_cast<double>(sim::pool_allocations() - allocations);
    // Time per entry: the iteration's time over the entries it matched.
    state.counters["per_entry"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMatchEntries,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    KeLowerIrql(old);
    state.counters["entries_matched"] = matched(w);
}

// The policy's re-matching alone: the IBSS connection manager's handler of
// the same event (its own walk of the table) taken away meanwhile.
void BM_RematchTableOf512(benchmark::State& state) {
    World& w = world();
    if (!growTable(w)) {
        state.SkipWithError("the table did not grow to 512 entries");
        return;
    }
    SERVICE_HEADER* ibss = fpGetServiceByName(w.fp, HICNCT_SERVICE_NAME);
    FP_EVENT_HANDLER taken = nullptr;
    for (EVENT_REGISTRATION* r = emGetRegistrations(w.fp->eventMap, HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY); r != nullptr;
         r = r->next)
        if (ibss != nullptr && r->serviceIndex == ibss->serviceIndex) taken = r->handler;
    if (taken != nullptr) fpUnregisterEvent(w.fp, HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY, ibss->serviceIndex);
    rematch(state, w);
    if (taken != nullptr) fpRegisterEvent(w.fp, HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY, ibss->serviceIndex, taken);
}
BENCHMARK(BM_RematchTableOf512);

// The whole event, both services' walks.
void BM_RematchEventOf512(benchmark::State& state) {
    World& w = world();
    if (!growTable(w)) {
        state.SkipWithError("the table did not grow to 512 entries");
        return;
    }
    rematch(state, w);
}
BENCHMARK(BM_RematchEventOf512);

}  // namespace

BENCHMARK_MAIN();
