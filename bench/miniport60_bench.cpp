// The NDIS 6.0 binding's data-path handlers on the whole driver, loaded by the
// NDIS 6 host on a QNL adapter and running: sends (chains of 1 and 16), which
// the upper MAC's transmit service hands to the lower MAC, whose scheduler
// stand-in completes each packet at once, and returns of indicated lists. Each is measured beside what
// it calls (the upper MAC's send and return entries), so that the binding's
// own share is the difference. The simulated NDIS tracks and records every
// list sent and completed (in both variants alike), hence the fixed
// iteration counts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "baseline.h"
#include "common/utilities/mpdl.h"
#include "device/adapter.h"
#include "hmac/hmacal/hmacal.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "nicstart.h"
#include "sim/datapath.h"
#include "sim/sim.h"

namespace {

constexpr int kIterations = 200000;

struct World {
    std::unique_ptr<dev::Adapter> adapter;
    host::Ndis6Host host;
    ADAPTER_CONTEXT* context = nullptr;
    World() {
        sim::reset();
        sim::set_miniport_host(&host);
        dev::Config c;
        c.family = dev::Family::QNL;
        adapter = std::make_unique<dev::Adapter>(c);
        adapter->plug(sim::test_adapter_handle());
        nicstart::program_factory_nvm(*adapter);
        if (host.load(DriverEntry) != STATUS_SUCCESS ||
            host.initialize(sim::test_adapter_handle(), adapter->resources()) != NDIS_STATUS_SUCCESS ||
            host.restart() != NDIS_STATUS_SUCCESS)
            std::abort();
        context = static_cast<ADAPTER_CONTEXT*>(host.adapter_context());
        sim::set_receive_return(sim::ReturnMode::Never, {});
    }
};

World& world() {
    static World w;
    return w;
}

struct Lists {
    NET_BUFFER_LIST lists[16] = {};
    NET_BUFFER_LIST* chain(int n) {
        for (int i = 0; i < n; ++i) {
            lists[i] = NET_BUFFER_LIST{};
            lists[i].Next = i + 1 < n ? &lists[i + 1] : nullptr;
        }
        return &lists[0];
    }
};

void BM_SendNetBufferList(benchmark::State& state) {
    World& w = world();
    Lists l;
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        NET_BUFFER_LIST* c = l.chain(n);
        sim::host_sends(c);
        MiniportSendNetBufferList(w.context, c, 0, 0);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SendNetBufferList)->Arg(1)->Arg(16)->Iterations(kIterations);

// What it calls: the upper MAC's send entry with the same record.
void BM_SendNetBufferListBaseline(benchmark::State& state) {
    World& w = world();
    Lists l;
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        SEND_LIST_RECORD r{};
        r.first = r.current = l.chain(n);
        sim::host_sends(r.first);
        r.count = static_cast<ULONG>(n);
        hmacAlMpSendPackets(w.context->upperMac, r);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SendNetBufferListBaseline)->Arg(1)->Arg(16)->Iterations(kIterations);

// A list whose indication is over: it goes back through the upper MAC.
struct Returned {
    HMAC_RX_PACKET node{};
    NET_BUFFER_LIST list{};
    Returned() {
        node.state = HMAC_RX_STATE_INDICATED;
        mpdlSetPacketContext(&list, &node);
    }
};

void BM_ReturnNetBufferLists(benchmark::State& state) {
    World& w = world();
    Returned r;
    for (auto _ : state) MiniportReturnNetBufferLists(w.context, &r.list, 0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReturnNetBufferLists);

void BM_ReturnNetBufferListsBaseline(benchmark::State& state) {
    World& w = world();
    Returned r;
    for (auto _ : state) benchmark::DoNotOptimize(hmacAlMpReturnPacket(w.context->upperMac, &r.list));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReturnNetBufferListsBaseline);

}  // namespace

BENCHMARK_MAIN();
