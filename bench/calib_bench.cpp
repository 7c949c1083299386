// The calibration manager's two costs: a transmit completion (event 208)
// forwarded to the TX-power operations' CheckResponse, an empty one here,
// against the yardstick's three indirect calls; and a whole calibration cycle
// of every slot the family's framework runs, each slot one read through the
// access layer with the model's answer, per slot against
// BM_MmacAlSendCommandEx (mmacal_bench) of the same run.
// And one statistics record through chain noise and sensitivity with the
// table unchanged (BM_CalibStatistics), against BM_Memcpy1500.
// The cycle is the reset's recalibration (reset kind 3, image 4): it runs the
// slots as the start-up cycle does, the RF asked for and given back, on an
// adapter already up. BM_CalibEngineTxIqRun is the cycle of the TX IQ slot
// alone, its items the commands the run sends, so its time per item stands
// against BM_MmacAlSendCommandEx.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "baseline.h"
#include "bench_machine.h"
#include "common/mib/mibchtbl.h"
#include "heap_count.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "mmac/mmaccalibration/mmaccaltxpower.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "mmac/mmaccalibration/mmaccalibrx.h"
#include "nicstart.h"
#include "sim/registry.h"
#include "sim/sim.h"

namespace {

constexpr ULONG kAllSlots = 0x7FFF;

int g_responses = 0;
NTSTATUS EmptyCheckResponse(MCALIB_SLOT*, PVOID, CURRENT_FLOW*) {
    ++g_responses;
    return STATUS_SUCCESS;
}

// The lower MAC of a family up with every slot asked for.
struct Calibrated {
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT context{};
    FLOW_PROCESSOR upperMac{};
    MDC_CONTEXT collector{};
    NDIS_HANDLE config = nullptr;
    MCALIB_MANAGER_CONTEXT* manager = nullptr;
    explicit Calibrated(dev::Family family, ULONG active = kAllSlots) {
        benchmachine::start();
        adapter = benchmachine::plug(family);
        nicstart::program_factory_nvm(*adapter);
        NDIS_HANDLE h = sim::test_adapter_handle();
        sim::registry_set_integer(h, "CalibrationActive", active);
        nicstart::open_configuration(h, &config);
        context.upperMac = &upperMac;
        if (nicstart::initialize(collector, context, h, config, *adapter) != STATUS_SUCCESS) std::abort();
        if (!nicstart::run_until_setup_complete(context.lowerMac)) std::abort();
        sim::advance_us(10000);
        manager = reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(context.lowerMac, MCALIB_NAME));
        if (manager == nullptr || manager->state != MCALIB_STATE_DONE) std::abort();
    }
    ~Calibrated() {
        mmacAlMpHalt(context.lowerMac);
        mmacAlMpCleanup(context.lowerMac);
        mmacAlMpDestruct(context.lowerMac);
        NdisCloseConfiguration(config);
        logFree();
        OsMemRelease();
        adapter.reset();
        sim::reset();
    }
    ULONG slots() const {
        ULONG n = 0;
        for (ULONG s = 0; s < manager->slotCount; ++s) n += manager->enabled[s] && manager->slots[s] != nullptr;
        return n;
    }
    // One recalibration, from the reset's start to the manager's end.
    void cycle() {
        if (fpStartFlowWithEvent(context.lowerMac, MMAC_EV_RESET_INIT, FP_EVENT_SYNC, nullptr, 0) != STATUS_SUCCESS)
            std::abort();
        const MMAC_RESET_INFO reset{3, 4, 0};
        mibOrdVarLenTblSetLocked(fpGetMib(context.lowerMac), MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset);
        fpStartFlowWithEvent(context.lowerMac, MMAC_EV_NIC_CALIBRATION_RF_ACTIVE, FP_EVENT_SYNC, nullptr, 0);
        MCALIB_MANAGER_CONTEXT* m = manager;
        if (!sim::run_until([m] { return m->state == MCALIB_STATE_DONE; }, 1000)) std::abort();
    }
};

// Event 208 as the event map hands it to the manager's handler.
void BM_CalibTxCompleteForward(benchmark::State& state) {
    Calibrated c(dev::Family::VLN84);
    c.manager->txPowerOps.CheckResponse = EmptyCheckResponse;
    NTSTATUS (*volatile handler)(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) = mcalibHandleTxResponse;
    UCHAR response[16] = {};
    FP_EVENT event{};
    event.id = MMAC_EV_TX_COMPLETE;
    event.payload = response;
    event.length = sizeof response;
    for (auto _ : state) {
        benchmark::DoNotOptimize(event);
        benchmark::DoNotOptimize(handler(&c.manager->header, nullptr, &event));
    }
    if (g_responses == 0) std::abort();  // the forward reached the operations
}
BENCHMARK(BM_CalibTxCompleteForward);

// The Velnor family's own CheckResponse behind the same forward, while no
// power table is awaited (the state between detector cycles).
void BM_CalibTxCompleteVelnor(benchmark::State& state) {
    Calibrated c(dev::Family::VLN84);
    VLN_TX_POWER_CONTEXT* x = vlnContextOf(c.manager->slots[CALIB_SLOT_TX_POWER]);
    if (x == nullptr) std::abort();
    x->controlFlags &= ~TXPWR_FLAG_TABLE_SENT;
    NTSTATUS (*volatile handler)(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) = mcalibHandleTxResponse;
    UCHAR response[48] = {};
    MSCD_TX_COMPLETE done{};
    done.response = response;
    FP_EVENT event{};
    event.id = MMAC_EV_TX_COMPLETE;
    event.payload = &done;
    event.length = sizeof done;
    const uint64_t heap = heapcount::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(event);
        benchmark::DoNotOptimize(handler(&c.manager->header, nullptr, &event));
    }
    if (heapcount::allocations() != heap) std::abort();  // nothing allocated per frame
}
BENCHMARK(BM_CalibTxCompleteVelnor);

// Every channel record of both bands and both lists recomputed from the
// generation-2 data; items are records (per channel, chain and rate
// position), the label gives the channels.
void BM_VlnUpdateChannels(benchmark::State& state) {
    Calibrated c(dev::Family::VLN84);
    MCALIB_SLOT* slot = c.manager->slots[CALIB_SLOT_TX_POWER];
    int64_t channels = 0;
    PVOID list[255] = {};
    for (ULONG band = 0; band < MIB_CH_NUM_BANDS; ++band)
        for (ULONG type : {MIB_CH_SEL_USABLE, MIB_CH_SEL_USABLE_40}) {
            UCHAR n = 0;
            if (mibChTlbGetChannelsByType(c.manager->chTbl, band, type, &n, list) == STATUS_SUCCESS) channels += n;
        }
    const VLN_TX_POWER_CONTEXT* x = vlnContextOf(slot);
    const int64_t records = channels * (x->lastChain - x->firstChain + 1) * VLN_POSITIONS;
    for (auto _ : state)
        if (vlnVlnTxPowerCalibUpdateChannels(slot) != STATUS_SUCCESS) std::abort();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
    state.SetLabel(std::to_string(channels) + " channels");
}
BENCHMARK(BM_VlnUpdateChannels);

// A cycle of every slot on a family (the argument: its place in the family
// list); items are slots, so the time per item is the time per slot.
void BM_CalibCycle(benchmark::State& state) {
    const dev::Family family = dev::kAllFamilies[state.range(0)];
    Calibrated c(family);
    const ULONG slots = c.slots();
    for (auto _ : state) c.cycle();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * slots);
    state.SetLabel(dev::family_info(family).name);
}
BENCHMARK(BM_CalibCycle)->DenseRange(0, sizeof dev::kAllFamilies / sizeof dev::kAllFamilies[0] - 1);

// The TX IQ slot's cycle on a family: the engine's whole run, each of its
// commands (tunes, reads, writes, calibration commands) one item.
void BM_CalibEngineTxIqRun(benchmark::State& state) {
    const dev::Family family = dev::kAllFamilies[state.range(0)];
    Calibrated c(family, 1u << CALIB_SLOT_TX_IQ);
    if (c.slots() != 1) std::abort();
    int64_t commands = 0;
    const uint64_t pool = sim::pool_allocations();
    for (auto _ : state) {
        state.PauseTiming();
        c.adapter->clear_logs();
        state.ResumeTiming();
        c.cycle();
        commands += static_cast<int64_t>(c.adapter->command_log().size());
    }
    if (commands == 0) std::abort();
    state.SetItemsProcessed(commands);
    // The pool allocations per command, the command layer's and the flows' included.
    state.counters["pool_allocs"] = static_cast<double>(sim::pool_allocations() - pool) / static_cast<double>(commands);
    state.SetLabel(dev::family_info(family).name);
}
// The engine families only (the first two run no engine).
BENCHMARK(BM_CalibEngineTxIqRun)->DenseRange(2, sizeof dev::kAllFamilies / sizeof dev::kAllFamilies[0] - 1);
// A statistics record as the firmware's translation gives it: associated,
// a beacon heard in a 102.4 ms period, false-alarm counters that stay, so
// that once the thresholds have settled the table no longer changes.
void statisticsRecord(ULONG* record) {
    for (ULONG i = 0; i < MCALIB_STATS_WORDS; ++i) record[i] = 0;
    record[MCALIB_STAT_VALID] = 1;
    record[MCALIB_STAT_PERIOD] = 102400;
    for (ULONG c = 0; c < 3; ++c) {
        record[MCALIB_STAT_SILENCE + c] = 40 + 2 * c;
        record[MCALIB_STAT_SIGNAL + c] = 180 + c;
        record[MCALIB_STAT_ENERGY + c] = 60 + c;
    }
    record[MCALIB_STAT_TEMPERATURE] = 40;
    record[MCALIB_STAT_VOLTAGE] = 3300;
}

struct StatisticsRun {
    MCALIB_MANAGER_CONTEXT* manager;
    const ULONG* record;
    benchmark::State* state = nullptr;
};
StatisticsRun* g_statistics = nullptr;

// The record handled in a flow of the lower MAC; only the handling is timed.
NTSTATUS TimedStatistics(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    StatisticsRun& r = *g_statistics;
    const auto from = benchmachine::Clock::now();
    const NTSTATUS s = mcalibHandleStatisticsRecord(r.manager, flow, r.record);
    const auto to = benchmachine::Clock::now();
    if (r.state != nullptr) r.state->SetIterationTime(benchmachine::seconds(from, to));
    return s;
}

// The argument: the family's place in the family list (those with chain
// noise and sensitivity).
void BM_CalibStatistics(benchmark::State& state) {
    const dev::Family family = dev::kAllFamilies[state.range(0)];
    Calibrated c(family, 1u << 2 | 1u << 10 | 1u << 14);
    UCHAR rxon[MCALIB_RXON_SENT_BYTES] = {};
    const ULONG flags = MCALIB_RXON_FLAG_BAND24, filter = MCALIB_RXON_FILTER_ASSOCIATED;
    const USHORT channel = 6;
    std::memcpy(rxon + MCALIB_RXON_FLAGS_AT, &flags, 4);
    std::memcpy(rxon + MCALIB_RXON_FILTER_AT, &filter, 4);
    std::memcpy(rxon + MCALIB_RXON_CHANNEL_AT, &channel, 2);
    mibOrdVarLenTblSetLocked(fpGetMib(c.context.lowerMac), MIB_VORD_RXON_SENT, sizeof rxon, rxon);
    ULONG record[MCALIB_STATS_WORDS];
    statisticsRecord(record);
    StatisticsRun run{c.manager, record};
    g_statistics = &run;
    constexpr ULONG kEvent = MMAC_EV_OID_UCODE_NMI;
    fpRegisterEvent(c.context.lowerMac, kEvent, 1, TimedStatistics);
    auto one = [&] {
        if (fpStartFlowWithEvent(c.context.lowerMac, kEvent, FP_EVENT_SYNC, nullptr, 0) != STATUS_SUCCESS) std::abort();
    };
    // Chain noise collects and decides; the thresholds settle at their bounds.
    for (int i = 0; i < 400; ++i) {
        one();
        sim::advance(2);
    }
    const SENSITIVITY_STATE* sens = mcalibSensitivityState(c.manager);
    if (sens == nullptr) std::abort();
    UCHAR table[SENS_TABLE_BYTES];
    std::memcpy(table, sens->lastSentTable, sizeof table);
    run.state = &state;
    {
        benchmachine::NoPoolAllocation guard("statistics path", state);
        for (auto _ : state) one();
    }
    run.state = nullptr;
    if (std::memcmp(table, sens->lastSentTable, sizeof table) != 0) std::abort();  // the table changed after all
    fpUnregisterEvent(c.context.lowerMac, kEvent, 1);
    g_statistics = nullptr;
    state.SetLabel(dev::family_info(family).name);
}
BENCHMARK(BM_CalibStatistics)->DenseRange(1, 7)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
