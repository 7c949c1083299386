// The connection indications of a successful association built: the
// indication machine in its association block takes the association's
// success under the policy and MIB locks and queues the association
// completion (header, PHY list, the request and response frames, the
// beacon's elements), the link state and the connection completion on the
// action list, read against the 1500-byte copy of the same run. Only the
// build is timed: not the flow it is queued in, not the indication to the
// host. The pool allocations counted.
#include <benchmark/benchmark.h>

#include <cstring>

#include "baseline.h"
#include "bench_machine.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/linkedListUtil.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/sim.h"

namespace {

// An association request and response of the sizes a connection has.
void setFrame(MIB* mib, ULONG ordinal, ULONG bodyLength, UCHAR seed) {
    UCHAR record[4 + 128] = {};
    std::memcpy(record, &bodyLength, 4);
    for (ULONG i = 0; i < bodyLength; ++i) record[4 + i] = static_cast<UCHAR>(seed + i);
    mibOrdVarLenTblSetLocked(mib, ordinal, 4 + bodyLength, record);
}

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
        // The candidate the attempt went to, heard at -50 dBm.
        MIB_BSS_KEY key{};
        const UCHAR bssid[6] = {0x02, 0x57, 0x56, 0xA0, 0x00, 0x11};
        std::memcpy(key.bssid, bssid, sizeof bssid);
        key.ssidLength = 11;
        std::memcpy(key.ssid, "wavrex-home", 11);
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
        e->linkRssi = -50;
        e->channel = 1;
        std::memcpy(e->sourceAddress, bssid, sizeof bssid);
        mibBssTblSetCandidate(mib->bssTbl, &key);
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        setFrame(mib, MIB_VORD_ASSOC_REQ_FRAME, 60, 0x10);
        setFrame(mib, MIB_VORD_ASSOC_RESP_FRAME, 30, 0x40);
        mibOrdTblSet(mib->ordTbl, MIB_ORD_EXTSTA_STATE, 1);
        policy->candidateKey = key;
        policy->associatedBssKey = key;
    }
};

World& world() {
    static World w;
    return w;
}

void BM_AssociationCompletionBuilt(benchmark::State& state) {
    World& w = world();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ASSOCIATION_SUCCESS_RECORD success{};
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state) {
        CURRENT_FLOW* flow = cfConstruct(w.fp);
        if (flow == nullptr) {
            state.SkipWithError("no flow");
            break;
        }
        w.policy->cradState = CRAD_STATE_ASSOC_BLOCK;
        w.policy->roamingIndications = 0;
        w.policy->attemptConcluded = 1;
        prvhPolicySetOrd(w.policy, MIB_ORD_CONNECTION_STATUS, 0);
        LINKED_LIST list{};
        MIB_LOCK_SET set{};
        set.bssTbl = w.policy->bssTbl;
        set.ordVarLenTbl = w.policy->ordVarLenTbl;
        const auto from = benchmachine::Clock::now();
        if (prvhPolicyAquireMibAndPolicyLock(w.policy, &set, TRUE, __func__) != STATUS_SUCCESS) {
            state.SkipWithError("no lock");
            cfDestruct(flow);
            break;
        }
        prvhPolicyCradIndicationEventHandler(w.policy, flow, CRAD_EVENT_ASSOCIATION_SUCCESS, &success, &list);
        prvhPolicyReleaseMibAndPolicyLock(w.policy, &set, __func__);
        const auto to = benchmachine::Clock::now();
        state.SetIterationTime(benchmachine::seconds(from, to));
        if (w.policy->cradState != CRAD_STATE_CONNECTED) {
            state.SkipWithError("the completion was not built");
            cfDestruct(flow);
            break;
        }
        cfDestruct(flow);
    }
    state.counters["pool_allocations"] = static_cast<double>(sim::pool_allocations() - allocations);
    KeLowerIrql(old);
}
BENCHMARK(BM_AssociationCompletionBuilt)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
