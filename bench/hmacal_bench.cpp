// The upper MAC's upward paths: a lower-MAC status through the status table
// to its event and the adaptation layer, and a received packet indicated to
// NDIS. Each is measured beside what it calls (the flow it starts, the
// adaptation layer, the NDIS-version layer's indication), so that the upper
// MAC's own share is the difference.
#include <benchmark/benchmark.h>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "bench_machine.h"
#include "common/fp/flowprocessor.h"
#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/datapath.h"
#include "sim/sim.h"

namespace {

// A status in the table whose event no service handles (link statistics).
constexpr ULONG kStatus = 0x60030090;

struct World {
    ADAPTER_CONTEXT adapter{};
    NDIS_HANDLE owner = nullptr, pool = nullptr;
    World() {
        benchmachine::start();
        benchmachine::upper_mac(adapter);
        adapter.miniportState = MINIPORT_STATE_RUNNING;
        mpdlAllocateBufferAndPacketPools(adapter.adapterHandle, &owner, &pool, 0, 0,
                                         PoolTag("ZelB"));
        sim::set_receive_return(sim::ReturnMode::Never, {});
    }
};

World& world() {
    static World w;
    return w;
}

void BM_IndicateStatus(benchmark::State& state) {
    World& w = world();
    ULONG body[4] = {};
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state) benchmark::DoNotOptimize(hmacAlPtIndicateStatus(w.adapter.upperMac, kStatus, body, 16));
    state.counters["pool_allocations"] = static_cast<double>(sim::pool_allocations() - allocations);
}
BENCHMARK(BM_IndicateStatus);

// What it calls: the event's flow and the adaptation layer.
void BM_IndicateStatusBaseline(benchmark::State& state) {
    World& w = world();
    ULONG body[4] = {};
    for (auto _ : state) {
        HMAC_STATUS_INDICATION ind{kStatus, body, 16};
        benchmark::DoNotOptimize(fpStartFlowWithEvent(w.adapter.upperMac, HMAC_EV_LINK_STATISTICS,
                                                      0, &ind, sizeof(ind)));
        benchmark::DoNotOptimize(adlIndicateStatusWithPort(w.adapter.adapterHandle, kStatus, body,
                                                           16, "bench", 1, 0));
    }
}
BENCHMARK(BM_IndicateStatusBaseline);

struct RxPacket {
    std::vector<UCHAR> data = std::vector<UCHAR>(64, 0x11);
    HMAC_RX_INDICATION ind{};
    HMAC_RX_PACKET node{};
    DOT11_EXTSTA_RECV_CONTEXT rx{};
    MMAC_RX_RESULT result{};
    NET_BUFFER_LIST* list = nullptr;
    explicit RxPacket(World& w) {
        MDL* mdl = nullptr;
        mpdlAllocateBuffer(&mdl, w.adapter.adapterHandle, data.data(), 64);
        mpdlAllocatePacket(&list, w.pool, mdl, 64);
        node.indication = &ind;
        node.result = &result;
        node.receiveContext = &rx;
        mpdlSetPacketContext(list, &node);
    }
};

// The OS keeps the packet (the common case): indicated, state word moved.
void BM_IndicateReceivePacket(benchmark::State& state) {
    World& w = world();
    RxPacket p(w);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state) {
        p.node.state = 0;
        benchmark::DoNotOptimize(hmacAlMpIndicateReceivePacket(w.adapter.upperMac, p.list));
    }
    state.counters["pool_allocations"] = static_cast<double>(sim::pool_allocations() - allocations);
    KeLowerIrql(old);
}
BENCHMARK(BM_IndicateReceivePacket)->Iterations(200000);

void BM_IndicateReceivePacketBaseline(benchmark::State& state) {
    World& w = world();
    RxPacket p(w);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (auto _ : state) {
        p.node.state = 0;
        benchmark::DoNotOptimize(mpdlIndicateReceivePacket(w.adapter.upperMac, p.list, &p.rx, 0));
    }
    KeLowerIrql(old);
}
BENCHMARK(BM_IndicateReceivePacketBaseline)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
