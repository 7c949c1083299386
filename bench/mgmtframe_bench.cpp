// The management-frame service's BSS table with 100 records: a beacon of an
// unchanged BSS from its receive event to the updated record (with the
// policy's aging of the exclusion list, and without it; with the soft access
// point's protection environment taking it too), and the Native
// 802.11 BSS list of all 100, each beside the flow alone (an event no
// service handles), so that the service's share is the difference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "baseline.h"
#include "bench_machine.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacrx/hmacrx.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/sim.h"

namespace {

constexpr int kRecords = 100;
constexpr ULONG kUnhandledEvent = HMAC_EV_LINK_STATISTICS;

// A beacon as an HT access point on channel 6 sends it: SSID, rates, DS, TIM,
// ERP, extended rates, HT capabilities and information, WMM.
std::vector<UCHAR> beaconFrame(int n) {
    std::vector<UCHAR> f(24, 0);
    f[0] = 0x80;
    for (int i = 0; i < 6; ++i) f[4 + i] = 0xFF;
    const UCHAR bssid[6] = {0x02, 0x10, 0x20, 0x30, static_cast<UCHAR>(n >> 8), static_cast<UCHAR>(n)};
    std::memcpy(f.data() + 10, bssid, 6);
    std::memcpy(f.data() + 16, bssid, 6);
    const UCHAR fixed[12] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x01, 0x04};
    f.insert(f.end(), fixed, fixed + 12);
    const std::string ssid = "bench-network-" + std::to_string(n);
    f.push_back(0);
    f.push_back(static_cast<UCHAR>(ssid.size()));
    f.insert(f.end(), ssid.begin(), ssid.end());
    const std::vector<UCHAR> rest = {
        1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24,  // rates
        3, 1, 6,                                               // DS
        5, 4, 0, 1, 0, 0,                                      // TIM
        42, 1, 0,                                              // ERP
        50, 4, 0x30, 0x48, 0x60, 0x6C,                         // extended rates
        45, 26, 0x6E, 0x01, 0x17, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        61, 22, 6, 0x05, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        221, 24, 0x00, 0x50, 0xF2, 2, 1, 1, 0x80, 0, 3, 0xA4, 0, 0, 0x27, 0xA4, 0, 0, 0x42, 0x43, 0x5E, 0, 0x62, 0x32,
        0x2F, 0};
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

struct World {
    ADAPTER_CONTEXT adapter{};
    FLOW_PROCESSOR* fp = nullptr;
    std::vector<std::vector<UCHAR>> frames;
    HMAC_RX_INDICATION ind{};
    World() {
        benchmachine::start();
        benchmachine::upper_mac(adapter);
        fp = adapter.upperMac;
        ind.phyInfo.channel = 6;
        ind.phyInfo.phyFlags = 1;
        ind.phyInfo.signal = 60;
        for (int n = 0; n < kRecords; ++n) {
            frames.push_back(beaconFrame(n));
            if (receive(frames.back()) != STATUS_SUCCESS) std::abort();
        }
        if (mibBssTblGetNumOfRecords(fpGetMib(fp)->bssTbl, MIB_BSS_PORT_DEFAULT) != kRecords) std::abort();
    }
    NTSTATUS receive(std::vector<UCHAR>& f) {
        ind.frame = f.data();
        ind.length = static_cast<ULONG>(f.size());
        HRX_FRAME_RECORD r{&ind, f.data(), static_cast<ULONG>(f.size())};
        return fpStartFlowWithEvent(fp, HMAC_EV_RX_MGMT_FRAME, FP_EVENT_SYNC, &r, sizeof r);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_BeaconOfAnUnchangedBss(benchmark::State& state) {
    World& w = world();
    std::vector<UCHAR>& f = w.frames[kRecords / 2];
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state) benchmark::DoNotOptimize(w.receive(f));
    state.counters["pool_allocations"] = static_cast<double>(sim::pool_allocations() - allocations);
    KeLowerIrql(old);
}
BENCHMARK(BM_BeaconOfAnUnchangedBss);

// The same beacon with the policy's handler of the heard beacon taken away.
void BM_BeaconWithoutPolicyAging(benchmark::State& state) {
    World& w = world();
    SERVICE_HEADER* policy = fpGetServiceByName(w.fp, HPOLICY_SERVICE_NAME);
    if (policy == nullptr) {
        state.SkipWithError("no policy service");
        return;
    }
    std::vector<UCHAR>& f = w.frames[kRecords / 2];
    fpUnregisterEvent(w.fp, HMAC_EV_RX_BEACON, policy->serviceIndex);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state) benchmark::DoNotOptimize(w.receive(f));
    state.counters["pool_allocations"] = static_cast<double>(sim::pool_allocations() - allocations);
    KeLowerIrql(old);
    fpRegisterEvent(w.fp, HMAC_EV_RX_BEACON, policy->serviceIndex, hPolicyBeaconProbeReceivedEvent);
}
BENCHMARK(BM_BeaconWithoutPolicyAging);

// The same beacon while the soft access point runs on its channel: its
// protection environment takes every neighbour's beacon as well.
void BM_BeaconOfAnUnchangedBssWithPanEnvironment(benchmark::State& state) {
    World& w = world();
    auto* pan = reinterpret_cast<HPAN_CNCT_CONTEXT*>(fpGetServiceByName(w.fp, HPAN_CNCT_SERVICE_NAME));
    if (pan == nullptr) {
        state.SkipWithError("no PAN connection service");
        return;
    }
    std::vector<UCHAR>& f = w.frames[kRecords / 2];
    pan->state = HPAN_CNCT_STATE_ACTIVATED;
    pan->band = HPAN_BAND_24;
    pan->channel = 6;
    fpRegisterEvent(w.fp, HMAC_EV_RX_BEACON, pan->header.serviceIndex, hPanCnctEvBeaconReceived);
    const ULONG before = pan->env.records[HPAN_ENV_CURRENT].totalCount;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state) benchmark::DoNotOptimize(w.receive(f));
    state.counters["pool_allocations"] = static_cast<double>(sim::pool_allocations() - allocations);
    KeLowerIrql(old);
    if (pan->env.records[HPAN_ENV_CURRENT].totalCount == before) state.SkipWithError("the environment saw nothing");
    fpUnregisterEvent(w.fp, HMAC_EV_RX_BEACON, pan->header.serviceIndex);
    pan->state = HPAN_CNCT_STATE_IDLE;
}
BENCHMARK(BM_BeaconOfAnUnchangedBssWithPanEnvironment);

// The flow alone, with the same payload.
void BM_FlowBaseline(benchmark::State& state) {
    World& w = world();
    std::vector<UCHAR>& f = w.frames[kRecords / 2];
    HRX_FRAME_RECORD r{&w.ind, f.data(), static_cast<ULONG>(f.size())};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (auto _ : state)
        benchmark::DoNotOptimize(fpStartFlowWithEvent(w.fp, kUnhandledEvent, FP_EVENT_SYNC, &r, sizeof r));
    KeLowerIrql(old);
}
BENCHMARK(BM_FlowBaseline);

void BM_EnumBssListOf100(benchmark::State& state) {
    World& w = world();
    std::vector<UCHAR> buffer(64 * 1024);
    ULONG done = 0, written = 0, needed = 0;
    OID_REQUEST_BLOCK b{};
    b.oid = OID_DOT11_ENUM_BSS_LIST;
    b.buffer = buffer.data();
    b.length = b.outputLength = static_cast<ULONG>(buffer.size());
    b.bytesDone = &done;
    b.bytesWritten = &written;
    b.bytesNeeded = &needed;
    b.requestType = ZELVO_NDIS_METHOD;
    for (auto _ : state) {
        if (fpStartFlowWithEvent(w.fp, HMAC_EV_OID_DOT11_ENUM_BSS_LIST, FP_EVENT_SYNC, &b, sizeof b) != STATUS_SUCCESS)
            state.SkipWithError("enum list failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["bytes"] = written;
}
BENCHMARK(BM_EnumBssListOf100);

}  // namespace

BENCHMARK_MAIN();
