// One 1500-byte frame of the operating system sent through the whole driver,
// loaded by the NDIS 6 host on a Velnor adapter and associated through the
// connection manager: from the binding's send handler until the frame's TX
// command is in the ring (the queue held, so the model reads nothing
// meanwhile). The connection manager addresses every data frame on the way
// (its handler of the transmit header event); the second benchmark takes
// that handler out, so that its cost is the difference. Manual time covers
// the driver's call only: the completions and the host's records stay
// outside.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench_machine.h"
#include "device/adapter.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacconnection/hcnct.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/datapath.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/rx_host.h"

namespace {

using benchmachine::Clock;
using benchmachine::seconds;

constexpr int kIterations = 20000;
constexpr int kDataQueue = 1;  // best effort: the AP has no QoS
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
constexpr std::array<uint8_t, 6> kDestination{0x02, 0x57, 0x56, 0xEE, 0x00, 0x01};

struct World {
    std::unique_ptr<dev::Adapter> adapter;
    host::Ndis6Host host;
    ADAPTER_CONTEXT* context = nullptr;
    beacon::Spec spec;
    std::vector<uint8_t> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};

    World() {
        sim::reset();
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier: %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        sim::set_miniport_host(&host);
        adapter = rxhost::plug(dev::Family::VLN84);
        context = rxhost::start(host, *adapter);
        if (context == nullptr || !rxhost::join(host, context, *adapter, spec)) std::abort();
        // To-DS, to a host behind the AP, as the operating system hands it down.
        bytes.assign(24, 0);
        bytes[0] = 0x08;
        bytes[1] = 0x01;
        std::memcpy(&bytes[4], spec.bssid.data(), 6);
        std::memcpy(&bytes[10], adapter->firmware().rxon->node.data(), 6);
        std::memcpy(&bytes[16], kDestination.data(), 6);
        bytes.insert(bytes.end(), kLlc, kLlc + sizeof kLlc);
        bytes.resize(bytes.size() + 1500, 0x5A);
    }
    // A fresh list of the frame, as NDIS passes one.
    NET_BUFFER_LIST* fresh() {
        const ULONG n = static_cast<ULONG>(bytes.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), n, 0};
        nb = NET_BUFFER{};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list = NET_BUFFER_LIST{};
        list.FirstNetBuffer = &nb;
        return &list;
    }
    // The frame sent, timed; then on the air and completed.
    double send() {
        adapter->set_queue_stuck(kDataQueue);
        NET_BUFFER_LIST* l = fresh();
        sim::host_sends(l);
        const Clock::time_point start = Clock::now();
        MiniportSendNetBufferList(context, l, 0, 0);
        const double spent = seconds(start, Clock::now());
        adapter->release_queue();
        for (int i = 0; i < 20 && sim::sends_outstanding() != 0; ++i) host.run(1);
        if (sim::sends_outstanding() != 0) std::abort();
        adapter->clear_logs();
        return spent;
    }
};

World& world() {
    static World w;
    return w;
}

void run(benchmark::State& state) {
    World& w = world();
    for (int i = 0; i < 64; ++i) w.send();
    for (auto _ : state) state.SetIterationTime(w.send());
    state.SetItemsProcessed(state.iterations());
}

void BM_SendToRing(benchmark::State& state) { run(state); }
BENCHMARK(BM_SendToRing)->Arg(1)->UseManualTime()->Iterations(kIterations);

// The same without the connection manager's addressing (last: it stays out).
void BM_SendToRingWithoutAddressing(benchmark::State& state) {
    World& w = world();
    SERVICE_HEADER* cnct = fpGetServiceByName(w.context->upperMac, HCNCT_SERVICE_NAME);
    if (cnct == nullptr) std::abort();
    fpUnregisterEvent(w.context->upperMac, HMAC_EV_TX_PACKET_HDR, cnct->serviceIndex);
    run(state);
}
BENCHMARK(BM_SendToRingWithoutAddressing)->Arg(1)->UseManualTime()->Iterations(kIterations);

}  // namespace

BENCHMARK_MAIN();
