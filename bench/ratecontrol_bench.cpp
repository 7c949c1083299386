// The rate control's search step: the completion that makes a step due (its
// statistics folded, the step taken, the new table filled and cached for the
// firmware), on a legacy station restarted before each step; beside bench/'s
// 1500-byte copy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "baseline.h"
#include "bench_machine.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "support/rs_thresholds.h"

void rsMgrStaFldConstructor(PVOID field, PVOID context);

namespace {

constexpr int kSuccessesToStep = 8;  // the registry's minimum of passes (srMinPass)

struct Manager {
    LQ_MANAGER_CONTEXT owner{};
    std::vector<ULONGLONG> field = std::vector<ULONGLONG>(MMAC_STA_FLD_LINK_QUALITY_BYTES / 8 + 1);
    RS_STATION* station = reinterpret_cast<RS_STATION*>(field.data());
    RS_MANAGER& m = owner.rsManager;

    Manager() {
        const RS_THRESHOLDS t = rsfix::default_thresholds();
        const RS_AGG_CONTROLS a{};
        owner.aggFrameLimit = 31;
        rsMgrInit(&m, &owner, 0, 1, &t, &a);
        RS_LINK_PARAMS link{};
        link.validTxAnt = TLC_ANT_A | TLC_ANT_B;
        rsMgrSetConnectionParams(&m, 0, &link);
        rsMgrStaFldConstructor(station, nullptr);
        RS_PEER_CONTROLS peer{};
        peer.legacyRates = TLC_LEGACY_MASK;
        if (rsMgrInitStation(&m, &peer, 0, 3, station) != RS_CHANGED) std::abort();
    }
    void reset() {
        const RS_RSSI_DATA rssi{-50, -60, -70, -50};
        if (rsMgrResetStation(&m, station, &rssi) != STATUS_SUCCESS) std::abort();
    }
    void complete() {
        RS_TX_INFO info{};
        info.transmissions = 1;
        info.rateWord = station->table.rate[0];
        info.tablePosition = 0;
        info.lqSequence = static_cast<UCHAR>(station->lqSequence);
        AGG_REQUEST request{};
        if (rsMgrSingleTxComplete(&m, &info, station, &request) != STATUS_SUCCESS) std::abort();
    }
};

void BM_RateSearchStep(benchmark::State& state) {
    Manager x;
    benchmachine::NoPoolAllocation guard("rate search step");
    for (auto _ : state) {
        x.reset();
        x.owner.lqCmdCache[3].pending = 0;
        for (int i = 0; i + 1 < kSuccessesToStep; ++i) x.complete();
        const auto start = std::chrono::steady_clock::now();
        x.complete();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (x.owner.lqCmdCache[3].pending != 1) std::abort();  // the step's table was cached
    }
}
BENCHMARK(BM_RateSearchStep)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
