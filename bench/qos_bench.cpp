// The QoS service's classification of a transmitted frame (event 222): a
// 1500-byte IPv4 frame of the operating system on a WMM link, its user
// priority from the default classifiers (DSCP 46) and its QoS header, read
// against the 1500-byte copy and against the flow that carries the event.
#include <benchmark/benchmark.h>

#include <vector>

#include "baseline.h"
#include "bench_machine.h"
#include "common/fp/flowprocessor.h"
#include "hmac/hmacqos/hmacqos.h"
#include "hmac/hmactx/hmactx.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/sim.h"

namespace {

struct World {
    ADAPTER_CONTEXT adapter{};
    std::vector<UCHAR> frame = std::vector<UCHAR>(1500, 0);
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    World() {
        benchmachine::start();
        benchmachine::upper_mac(adapter);
        auto* qos = reinterpret_cast<HQOS_CONTEXT*>(fpGetServiceByName(adapter.upperMac, HQOS_SERVICE_NAME));
        qos->qosState = HQOS_STATE_ACTIVE;
        qos->linkKind = HQOS_LINK_INFRA;
        // A data header to the DS, LLC/SNAP, IPv4 with DSCP 46.
        frame[0] = 0x08;
        frame[1] = 0x01;
        const UCHAR llc[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 46 << 2};
        std::copy(std::begin(llc), std::end(llc), frame.begin() + 24);
        const ULONG n = static_cast<ULONG>(frame.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, frame.data(), frame.data(), n, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
    }
};

World& world() {
    static World w;
    return w;
}

void BM_TxClassify(benchmark::State& state) {
    World& w = world();
    HTX_TX_RECORD r{};
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state) {
        r.header[0] = 0x08;
        r.header[1] = 0x01;
        r.headerLength = 24;
        HTX_QOS_CLASSIFICATION q{r.header, HTX_HEADER_ROOM, &r.headerLength, &w.list, &r.drop, &r};
        benchmark::DoNotOptimize(fpStartFlowWithEvent(w.adapter.upperMac, HMAC_EV_TX_QOS_CLASSIFICATION, 0, &q, sizeof q));
        benchmark::DoNotOptimize(r.header[24]);
    }
    state.counters["pool_allocations"] = static_cast<double>(sim::pool_allocations() - allocations);
    if (r.header[24] != 5) state.SkipWithError("the frame was not classified as TID 5");
}
BENCHMARK(BM_TxClassify);

// What it runs in: the flow of the event, with no handler of the service.
void BM_TxClassifyFlowBaseline(benchmark::State& state) {
    World& w = world();
    HTX_TX_RECORD r{};
    for (auto _ : state) {
        HTX_QOS_CLASSIFICATION q{r.header, HTX_HEADER_ROOM, &r.headerLength, &w.list, &r.drop, &r};
        benchmark::DoNotOptimize(fpStartFlowWithEvent(w.adapter.upperMac, HMAC_EV_PAN_QOS_ACTIVE, 0, &q, sizeof q));
    }
}
BENCHMARK(BM_TxClassifyFlowBaseline);

}  // namespace

BENCHMARK_MAIN();
