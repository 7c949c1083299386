// The upper MAC's part of a scan with N networks heard, on the whole driver
// loaded by the NDIS 6 host on a Velnor adapter: for every network a beacon
// and a probe response handed up as the receive service hands management
// frames up, the scan's per-channel result for each channel scanned (the
// table's clean-up of the channel), and the operating system's BSS list read
// through the upper MAC's OID entry. The adapter model does not run inside the
// measured work (manual time covers the driver's calls only); the table is
// flushed between iterations, outside it. Every network is protected (RSN
// and WPA elements). Reported: time per scan and per network (counter
// "per_bss_ns").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "device/adapter.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacmgmtframe/hmacmgmtlist.h"
#include "hmac/hmacrx/hmacrx.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/rx_host.h"
#include "wvx/ndisoid.h"

namespace {

using Clock = std::chrono::steady_clock;
const UCHAR kChannels[] = {1, 6, 11};

struct World {
    std::unique_ptr<dev::Adapter> adapter;
    host::Ndis6Host host;
    ADAPTER_CONTEXT* context = nullptr;
    FLOW_PROCESSOR* fp = nullptr;
    std::vector<std::vector<UCHAR>> frames;  // per network: beacon, probe response
    std::vector<UCHAR> list = std::vector<UCHAR>(256 << 10);
    MMAC_RX_INDICATION rx{};

    World() {
        sim::reset();
        sim::set_miniport_host(&host);
        adapter = rxhost::plug(dev::Family::VLN84);
        // The scan service stays out of the way: only the results are measured.
        sim::registry_set_integer(sim::test_adapter_handle(), "ScanEnabled", 0);
        context = rxhost::start(host, *adapter);
        if (context == nullptr) std::abort();
        fp = context->upperMac;
    }
    static std::vector<UCHAR> frame(UCHAR subtype, ULONG n, UCHAR channel) {
        std::vector<UCHAR> f(24, 0);
        f[0] = subtype;
        std::memset(f.data() + 4, 0xFF, 6);
        const UCHAR bssid[6] = {0x02, 0x5C, static_cast<UCHAR>(n >> 16), static_cast<UCHAR>(n >> 8),
                                static_cast<UCHAR>(n), 0x01};
        std::memcpy(f.data() + 10, bssid, 6);
        std::memcpy(f.data() + 16, bssid, 6);
        std::vector<UCHAR> body(12, 0);
        body[8] = 100;
        body[10] = 0x11;  // ESS, privacy
        f.insert(f.end(), body.begin(), body.end());
        const std::string ssid = "net-" + std::to_string(n);
        f.push_back(0);
        f.push_back(static_cast<UCHAR>(ssid.size()));
        f.insert(f.end(), ssid.begin(), ssid.end());
        for (UCHAR b : {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}) f.push_back(b);
        for (UCHAR b : {UCHAR{3}, UCHAR{1}, channel}) f.push_back(b);
        for (UCHAR b : {5, 4, 0, 1, 0, 0}) f.push_back(b);
        for (UCHAR b : {50, 4, 0x30, 0x48, 0x60, 0x6C}) f.push_back(b);
        // RSN (CCMP, PSK) and WPA (TKIP, PSK): the security service parses and
        // matches both on every change of the entry.
        for (UCHAR b : {0x30, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2,
                        0x0C, 0x00})
            f.push_back(b);
        for (UCHAR b : {0xDD, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0,
                        0x00, 0x50, 0xF2, 2})
            f.push_back(b);
        return f;
    }
    void networks(ULONG n) {
        frames.clear();
        for (ULONG i = 0; i < n; ++i) {
            const UCHAR ch = kChannels[i % 3];
            frames.push_back(frame(0x80, i, ch));
            frames.push_back(frame(0x50, i, ch));
        }
    }
    void hear(std::vector<UCHAR>& f, UCHAR channel) {
        rx = MMAC_RX_INDICATION{};
        rx.frame = f.data();
        rx.length = static_cast<ULONG>(f.size());
        rx.phyInfo.channel = channel;
        rx.phyInfo.phyFlags = 1;
        rx.phyInfo.signal = 40;
        HRX_FRAME_RECORD r{&rx, f.data(), static_cast<ULONG>(f.size())};
        if (fpStartFlowWithEvent(fp, HMAC_EV_RX_MGMT_FRAME, FP_EVENT_SYNC, &r, sizeof r) != STATUS_SUCCESS)
            std::abort();
    }
    void channelResult(UCHAR channel) {
        HMFM_SCAN_CHANNEL_RESULT r{channel, {}, 0, 0};
        fpStartFlowWithEvent(fp, HMAC_EV_SCAN_CHANNEL_RESULT, 0, &r, sizeof r);
    }
    ULONG readList() {
        OID_REQUEST_BLOCK b{};
        ULONG done = 0, written = 0, needed = 0;
        b.oid = OID_DOT11_ENUM_BSS_LIST;
        b.buffer = list.data();
        b.length = b.outputLength = static_cast<ULONG>(list.size());
        b.bytesDone = &done;
        b.bytesWritten = &written;
        b.bytesNeeded = &needed;
        b.requestType = ZELVO_NDIS_METHOD;
        if (hmacAlMpOidRequest(context, &b) != NDIS_STATUS_SUCCESS) std::abort();
        return written;
    }
    void flush() {
        OID_REQUEST_BLOCK b{};
        ULONG done = 0, written = 0, needed = 0;
        b.oid = OID_DOT11_FLUSH_BSS_LIST;
        b.bytesDone = &done;
        b.bytesWritten = &written;
        b.bytesNeeded = &needed;
        b.requestType = ZELVO_NDIS_SET;
        fpStartFlowWithEvent(fp, HMAC_EV_OID_DOT11_FLUSH_BSS_LIST, FP_EVENT_SYNC, &b, sizeof b);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_ScanResults(benchmark::State& state) {
    World& w = world();
    const ULONG n = static_cast<ULONG>(state.range(0));
    w.networks(n);
    double total = 0;
    for (auto _ : state) {
        w.flush();
        const auto start = Clock::now();
        for (ULONG i = 0; i < n; ++i) {
            const UCHAR ch = kChannels[i % 3];
            w.hear(w.frames[2 * i], ch);
            w.hear(w.frames[2 * i + 1], ch);
        }
        for (UCHAR ch : kChannels) w.channelResult(ch);
        benchmark::DoNotOptimize(w.readList());
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        total += s;
        state.SetIterationTime(s);
    }
    if (mibBssTblGetNumOfRecords(fpGetMib(w.fp)->bssTbl, MIB_BSS_PORT_DEFAULT) != n) std::abort();
    state.counters["per_bss_ns"] =
        n == 0 ? 0.0 : total * 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(n));
}
BENCHMARK(BM_ScanResults)->Arg(0)->Arg(10)->Arg(100)->Arg(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
