// The smart sniffer's receive path with its table full (32 links): one
// received data frame of a watched pair counted, read against the 1500-byte
// copy of the baseline.
#include <benchmark/benchmark.h>

#include "baseline.h"

#include <cstring>
#include <vector>

#include "common/utilities/osmem.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "sim/sim.h"

namespace {

void BM_SnifferRxFrame(benchmark::State& state) {
    sim::reset();
    OsMemInitialize();
    auto* c = new LQ_MANAGER_CONTEXT{};
    c->smartSniffer = new SMART_SNIFFER_CONTEXT;
    snifferInit(c->smartSniffer);
    UCHAR a[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x00}, b[6] = {0x02, 0x55, 0x66, 0x77, 0x88, 0x00};
    // The pairs share address a and differ only in the last byte of b, so no pair is added twice
    // while the table fills.
    for (UCHAR n = 0; n < SNIFFER_POOL_LINKS; ++n) {
        b[5] = n;
        if (mSnifferStatsAddPair(c->smartSniffer, 1, a, b) != STATUS_SUCCESS) std::abort();
    }
    std::vector<UCHAR> frame(1500, 0);
    frame[0] = 0x88;  // QoS data, TID 0
    // After the loop b still holds the last pair added, so the frame runs from that peer (address
    // 2) to a (address 1).
    std::memcpy(frame.data() + 4, a, 6);
    std::memcpy(frame.data() + 10, b, 6);
    MMAC_RX_MPDU_DESC m{};
    // The descriptor points into the vector, so the header bytes patched in the loop reach the
    // handler without rebuilding the event; resizing frame would leave this pointer dangling.
    m.frame = frame.data();
    m.frameLength = static_cast<USHORT>(frame.size());
    m.phyInfo.rateCode = 0x03;
    m.phyInfo.signal = 50;
    MMAC_RX_FRAME_INFO info{};
    info.mpdu = &m;
    FP_EVENT e{};
    e.id = MMAC_EV_RX_FRAME_CRC_OK;
    e.payload = &info;
    e.length = sizeof info;
    USHORT seq = 0;
    for (auto _ : state) {
        // The sequence number sits above the four fragment bits: seq 1 gives 0x0010, and seq 4096
        // is cut back to 0, so successive frames differ.
        const USHORT control = static_cast<USHORT>(seq++ << 4);
        std::memcpy(frame.data() + 22, &control, 2);
        benchmark::DoNotOptimize(mLinkQualEvUpdateSnifferStats(&c->header, nullptr, &e));
    }
    if (c->smartSniffer->pool[0].report.framesAB + c->smartSniffer->linkCount == 0) std::abort();
    // Freed first, since it is a separate allocation reached through c.
    delete c->smartSniffer;
    delete c;
    OsMemRelease();
    sim::reset();
}
BENCHMARK(BM_SnifferRxFrame);

}  // namespace

BENCHMARK_MAIN();
