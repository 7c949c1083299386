// NIC layer hot paths on the adapter model: one host-command round trip
// (queue, the model's DMA and response, ISR, DPC, receive walk, completion
// callback), the same without the model's work (queueing, then the walk that
// completes the response already in the ring), and the dispatch of one
// received packet from the ring.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_machine.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "device/adapter.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "nicstart.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "tesk/isr.h"
#include "tesk/nicstate.h"
#include "tesk/teskrun.h"
#include "tesk/nal.h"
#include "tesk/rfdqueue.h"
#include "tesk/tfdqueue.h"

namespace {

int g_completions = 0;
void OnDone(PVOID, const HOST_CMD_HDR*, TFD_CMD_SLOT_WORDS*) { ++g_completions; }
int g_frames = 0;
void OnRx(PVOID, TESK_RX_RECORD*) { ++g_frames; }

// A NIC layer on a TVK adapter brought up to Active; without interrupts the
// family mask is off and the ring is walked by the caller.
struct Nic {
    std::unique_ptr<dev::Adapter> adapter;
    TESK_CONTEXT* tesk = nullptr;
    MDC_CONTEXT collector{};
    ADAPTER_CONTEXT miniport{};  // the interrupt context
    explicit Nic(bool interrupts) {
        benchmachine::start();
        adapter = benchmachine::plug(dev::Family::TVK);
        NDIS_HANDLE h = sim::test_adapter_handle();
        NDIS_HANDLE config = nullptr;
        nicstart::open_configuration(h, &config);
        TESK_CALLBACKS cb{};
        cb.rxCallback = OnRx;
        if (teskInitialize(&tesk, h, &miniport, config, adapter->resources(), &cb, &collector) !=
            STATUS_SUCCESS)
            std::abort();
        miniport.tesk = tesk;
        NdisCloseConfiguration(config);
        if (teskNicConfig(tesk, NIC_CFG_D0, NIC_CONFIG_INIT) != STATUS_SUCCESS || !nicIsActive(tesk))
            std::abort();
        if (!interrupts) teskDisableInterrupt(tesk);
    }
    ~Nic() {
        teskHalt(tesk);
        logFree();
        OsMemRelease();
        adapter.reset();
        sim::reset();
    }
};

void BM_HostCommandRoundTrip(benchmark::State& state) {
    Nic nic(true);
    const UCHAR payload[16] = {};
    int flow = 0;
    for (auto _ : state) {
        const int before = g_completions;
        HOST_CMD cmd{0x10, sizeof payload, payload, 0, &flow};
        teskSendCommand(nic.tesk, &cmd, nullptr, OnDone);
        while (g_completions == before) sim::advance_us(10);
    }
}
BENCHMARK(BM_HostCommandRoundTrip);

void BM_HostCommandDriverCost(benchmark::State& state) {
    Nic nic(false);
    const UCHAR payload[16] = {};
    int flow = 0;
    for (auto _ : state) {
        const int before = g_completions;
        HOST_CMD cmd{0x10, sizeof payload, payload, 0, &flow};
        teskSendCommand(nic.tesk, &cmd, nullptr, OnDone);
        state.PauseTiming();
        NdisStallExecution(50);  // the model fetches and answers
        state.ResumeTiming();
        ULONG matched = 0;
        rfdQueueProcessFragments(nic.tesk->rfdQueue, nic.tesk, 0x10, true, &matched, nullptr);
        if (g_completions == before) std::abort();
    }
}
BENCHMARK(BM_HostCommandDriverCost);

void BM_ReceivedPacketDispatch(benchmark::State& state) {
    Nic nic(false);
    const std::vector<uint8_t> frame(1500, 0x5A);
    for (auto _ : state) {
        state.PauseTiming();
        nic.adapter->notify(NTFY_RX_FRAME, frame);
        state.ResumeTiming();
        rfdQueueProcessFragments(nic.tesk->rfdQueue, nic.tesk, -1, true, nullptr, nullptr);
    }
    if (g_frames == 0) std::abort();
}
BENCHMARK(BM_ReceivedPacketDispatch);

}  // namespace

BENCHMARK_MAIN();
