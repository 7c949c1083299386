// The policy's diagnostic views and its structured reply over a full BSS
// table (512 entries, one of them active): each holds the BSS table's lock
// (the roaming view the policy's and the variable-length ordinals' too) for
// nearly all of its run, so the time per call is the time the lock is held.
// The roaming view once with a usable policy (the top ten collected and
// sorted) and once without (every entry printed).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_machine.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/util.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "sim/sim.h"

namespace {

constexpr ULONG kEntries = 512;
constexpr ULONG kPage = 256 * 1024;
// 2193 + 512 * 243 = 126609 bytes; BM_PolicyReplyOf512 expects exactly this count, so it must
// follow any change in kEntries or in the reply's layout.
constexpr ULONG kReply = 2193 + kEntries * 243;

struct World {
    ADAPTER_CONTEXT adapter{};
    FLOW_PROCESSOR* fp = nullptr;
    MIB* mib = nullptr;
    std::vector<char> page = std::vector<char>(kPage);
    std::vector<UCHAR> reply = std::vector<UCHAR>(kReply);
    World() {
        benchmachine::start();
        benchmachine::upper_mac(adapter);
        fp = adapter.upperMac;
        mib = fpGetMib(fp);
        if (fpGetServiceByName(fp, HPOLICY_SERVICE_NAME) == nullptr) std::abort();
        MIB_LOCK_SET set{};
        set.bssTbl = mib->bssTbl;
        // The write lock is held across the whole fill, because the entries are written in place
        // through pointers into the table.
        if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) std::abort();
        for (ULONG n = 0; n < kEntries; ++n) {
            MIB_BSS_KEY key{};
            const UCHAR bssid[6] = {0x02, 0x10, 0x20, 0x30, static_cast<UCHAR>(n >> 8), static_cast<UCHAR>(n)};
            std::memcpy(key.bssid, bssid, sizeof bssid);
            key.ssidLength = 4;
            std::memcpy(key.ssid, "home", 4);
            UCHAR isNew = 0;
            PVOID record = nullptr, field = nullptr;
            if (mibBssTblAdd(mib->bssTbl, &key, 0, MIB_BSS_PORT_DEFAULT, &isNew, &record) != STATUS_SUCCESS ||
                mibBssTblGetFld(mib->bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS)
                std::abort();
            auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
            e->key = key;
            e->mode = HMAC_BSS_MODE_ESS;
            // Channels cycle through 1 to 11: n = 10 gives 11 and n = 11 gives 1 again.
            e->channel = static_cast<UCHAR>(1 + n % 11);
            // Runs from -40 down to -89 and repeats every 50 entries; the MATCHING_RSSI value
            // below falls in step from 60 to 11.
            e->linkRssi = -40 - static_cast<LONG>(n % 50);
            HPOLICY_MATCH_BLOCK* m = hPolicyMatchBlock(e);
            m->values[MATCHING_ESTIMATED_TX_RATE] = 54;
            m->values[MATCHING_RSSI] = 60 - static_cast<LONG>(n % 50);
            // 7919 shares no factor with 1000, so all 512 priorities differ and come in scattered
            // order: 0, 919, 838 for n = 0, 1, 2. The roaming view's sort therefore gets neither
            // ties nor presorted input.
            m->priority = static_cast<LONG>((n * 7919) % 1000);
            if (n == 0) mibBssTblSetActive(mib->bssTbl, &key);
        }
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        // A shortfall here would mean two keys had fallen on one record, and the benchmarks would
        // measure a smaller table than their names say.
        if (mibBssTblGetNumOfRecords(mib->bssTbl, MIB_BSS_PORT_DEFAULT) != kEntries) std::abort();
    }
    // The World outlives each benchmark, so the policy set by one would still be active in the
    // next; view() therefore sets its own before timing.
    void policy(ULONG flags) {
        CONNECTION_POLICY p{};
        p.flags = flags;
        p.infrastructureMode = HMAC_BSS_MODE_ESS;
        if (mibOrdVarLenTblSetLocked(mib, MIB_VORD_ACTIVE_POLICY, sizeof p, &p) != STATUS_SUCCESS) std::abort();
    }
};

// Built on the first call, which each benchmark makes before its timed loop, so filling the table
// is not measured. Later runs reuse the same table.
World& world() {
    static World w;
    return w;
}

void view(benchmark::State& state, ULONG index, ULONG flags) {
    World& w = world();
    w.policy(flags);
    uint64_t bytes = 0;
    for (auto _ : state) {
        // The page is set up anew for each pass, so text starts at the front of the shared buffer
        // again instead of piling up behind the previous pass's output.
        PLOV_PAGE page{{w.page.data(), 0, kPage}, index, nullptr};
        // The event's payload is the pointer itself, not the page, hence sizeof pointer. The flow
        // is synchronous, so the page on the stack outlives its use and text.used can be read
        // right after.
        PLOV_PAGE* pointer = &page;
        benchmark::DoNotOptimize(fpStartFlowWithEvent(w.fp, HMAC_EV_PLOV_TEST_VIEW, FP_EVENT_SYNC, &pointer, sizeof pointer));
        bytes = page.text.used;
        benchmark::ClobberMemory();
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_BssTableViewOf512(benchmark::State& state) { view(state, 1, 0); }
BENCHMARK(BM_BssTableViewOf512);

void BM_RoamingViewOf512Candidates(benchmark::State& state) { view(state, 10, 0); }
BENCHMARK(BM_RoamingViewOf512Candidates);

void BM_RoamingViewOf512Networks(benchmark::State& state) { view(state, 10, POLICY_FLAG_UNDEFINED); }
BENCHMARK(BM_RoamingViewOf512Networks);

void BM_PolicyReplyOf512(benchmark::State& state) {
    World& w = world();
    ULONG done = 0, needed = 0;
    for (auto _ : state) {
        OID_REQUEST_BLOCK r{OID_SV_BSS_TBL_FLD_POLICY, w.reply.data(), kReply, 0, &done, nullptr, &needed, 0, 0};
        benchmark::DoNotOptimize(
            fpStartFlowWithEvent(w.fp, HMAC_EV_OID_SV_BSS_TBL_FLD_POLICY, FP_EVENT_SYNC, &r, sizeof r));
        benchmark::ClobberMemory();
    }
    // Checked once after the loop, outside the timing; done then holds the count left by the last
    // pass.
    if (done != kReply) state.SkipWithError("the reply did not hold every record");
    state.counters["reply_bytes"] = static_cast<double>(done);
}
BENCHMARK(BM_PolicyReplyOf512);

}  // namespace

BENCHMARK_MAIN();
