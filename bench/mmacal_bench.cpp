// The lower MAC's own cost on its two hot crossings: a host command through
// mmacAlSendCommandEx (family translation, flow memory) against the NIC
// layer's teskSendCommand alone, and a received frame from the NIC layer's
// callback to its lower-MAC handler (event map, flow, event).
// The two send loops do the same work around the send (a flow built and
// destroyed, the model's answer, the ring walk), all of it timed: the lower
// MAC's share of a command is BM_MmacAlSendCommandEx - BM_TeskSendCommand.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_machine.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "device/adapter.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "nicstart.h"
#include "sim/sim.h"
#include "tesk/nicstate.h"
#include "tesk/teskrun.h"

namespace {

int g_completions = 0;
void OnDone(PVOID, const HOST_CMD_HDR*, TFD_CMD_SLOT_WORDS*) { ++g_completions; }
int g_frames = 0;
NTSTATUS OnFrame(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
    ++g_frames;
    return STATUS_SUCCESS;
}

// The lower MAC on a TVK adapter with its firmware running; without
// interrupts the ring is walked by the caller.
struct LowerMac {
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT context{};
    FLOW_PROCESSOR upperMac{};
    MDC_CONTEXT collector{};
    NDIS_HANDLE config = nullptr;
    LowerMac() {
        benchmachine::start();
        adapter = benchmachine::plug(dev::Family::TVK);
        // The system service reads the factory NVM when it starts the firmware.
        nicstart::program_factory_nvm(*adapter);
        NDIS_HANDLE h = sim::test_adapter_handle();
        nicstart::open_configuration(h, &config);
        context.upperMac = &upperMac;
        if (nicstart::initialize(collector, context, h, config, *adapter) != STATUS_SUCCESS) std::abort();
        if (!nicstart::run_until_setup_complete(context.lowerMac) || !nicIsActive(context.tesk)) std::abort();
        sim::advance_us(10000);  // the setup's answers settle
        teskDisableInterrupt(context.tesk);
    }
    ~LowerMac() {
        mmacAlMpHalt(context.lowerMac);
        mmacAlMpCleanup(context.lowerMac);
        mmacAlMpDestruct(context.lowerMac);
        NdisCloseConfiguration(config);
        logFree();
        OsMemRelease();
        adapter.reset();
        sim::reset();
    }
    // The model answers, the walk completes; timed in both send loops alike.
    void complete(int before) {
        NdisStallExecution(50);
        ULONG matched = 0;
        rfdQueueProcessFragments(context.tesk->rfdQueue, context.tesk, 0x10, true, &matched, nullptr);
        if (g_completions == before) std::abort();
    }
};

UCHAR g_rxon[RXON_CMD_SIZE] = {0x02, 0x57, 0x56, 0, 0, 1};

// The baseline: the family's RXON already translated, handed to the NIC layer,
// with a flow built and destroyed as the lower MAC's path needs one.
void BM_TeskSendCommand(benchmark::State& state) {
    LowerMac m;
    UCHAR wire[RXON_CMD_SIZE] = {};
    for (auto _ : state) {
        CURRENT_FLOW* flow = cfConstruct(m.context.lowerMac);
        if (flow == nullptr) std::abort();
        const int before = g_completions;
        HOST_CMD cmd{static_cast<UCHAR>(HC_RXON), 44, wire, 0, flow};
        teskSendCommand(m.context.tesk, &cmd, nullptr, OnDone);
        m.complete(before);
        cfDestruct(flow);
    }
}
BENCHMARK(BM_TeskSendCommand);

// The same RXON in the driver's layout through the lower MAC's send path; the
// translated copy comes from the iteration's own flow.
void BM_MmacAlSendCommandEx(benchmark::State& state) {
    LowerMac m;
    for (auto _ : state) {
        CURRENT_FLOW* flow = cfConstruct(m.context.lowerMac);
        if (flow == nullptr) std::abort();
        const int before = g_completions;
        HOST_CMD cmd{static_cast<UCHAR>(HC_RXON), 0, g_rxon, 0, flow};
        mmacAlSendCommandEx(m.context.lowerMac, &cmd, nullptr, nullptr, OnDone, __func__);
        m.complete(before);
        cfDestruct(flow);
    }
}
BENCHMARK(BM_MmacAlSendCommandEx);

// A received frame from the NIC layer's callback to the receive handler.
void BM_ReceiveCompleteToHandler(benchmark::State& state) {
    LowerMac m;
    fpRegisterEvent(m.context.lowerMac, MMAC_EV_RX_NOTIFY_FRAME, 10, OnFrame);
    UCHAR packet[64] = {NTFY_RX_FRAME};
    for (auto _ : state) {
        TESK_RX_RECORD info{};
        info.packet = packet;
        mmacAlCbReceiveComplete(m.context.lowerMac, &info);
    }
    if (g_frames == 0) std::abort();
}
BENCHMARK(BM_ReceiveCompleteToHandler);

}  // namespace

BENCHMARK_MAIN();
