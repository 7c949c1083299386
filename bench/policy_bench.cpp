// The policy's 200-ms roam-trigger tick while the link is good (no trigger:
// the roaming machine is told to remove one, which it ignores when idle),
// and the roaming machine's dispatch of that ignored event alone, each read
// against the 1500-byte copy of the same run; the pool allocations counted.
#include <benchmark/benchmark.h>

#include <cstring>

#include "baseline.h"
#include "bench_machine.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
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
            mibBssTblGetFld(mib->bssTbl, HMAC_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS)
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

}  // namespace

BENCHMARK_MAIN();
