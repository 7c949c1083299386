// The security service's receive filter (upper-MAC event 238) on the whole
// driver, associated to the tests' AP: a 1500-byte protected unicast frame,
// its ether type in none of four exemption entries (the whole list walked),
// exclude-unencrypted on. A pool allocation in the measured work aborts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "baseline.h"
#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/rx_host.h"
#include "wvx/ndisoid.h"

namespace {

struct World {
    std::unique_ptr<dev::Adapter> adapter;
    host::Ndis6Host host;
    ADAPTER_CONTEXT* context = nullptr;
    beacon::Spec spec;
    HSEC_CONTEXT* security = nullptr;
    CURRENT_FLOW* flow = nullptr;
    std::vector<uint8_t> frame;

    World() {
        sim::reset();
        sim::set_miniport_host(&host);
        adapter = rxhost::plug(dev::Family::VLN84);
        context = rxhost::start(host, *adapter);
        if (context == nullptr || !rxhost::join(host, context, *adapter, spec)) std::abort();
        security = reinterpret_cast<HSEC_CONTEXT*>(fpGetServiceByName(context->upperMac, HSEC_SERVICE_NAME));
        if (security == nullptr) std::abort();
        // Four entries, none of the frame's type.
        std::vector<uint8_t> list{0x80, 1, 20, 0, 4, 0, 0, 0, 4, 0, 0, 0};
        for (uint16_t type : {0x888E, 0x88C7, 0x86DD, 0x0806})
            for (uint16_t w : {type, uint16_t{2}, uint16_t{3}})
                list.push_back(static_cast<uint8_t>(w)), list.push_back(static_cast<uint8_t>(w >> 8));
        if (host.set(OID_DOT11_PRIVACY_EXEMPTION_LIST, list.data(), static_cast<ULONG>(list.size())) !=
            NDIS_STATUS_SUCCESS)
            std::abort();
        UCHAR exclude = 1;
        if (host.set(OID_DOT11_EXCLUDE_UNENCRYPTED, &exclude, 1) != NDIS_STATUS_SUCCESS) std::abort();
        SA_DISPATCH_RECORD r;
        if (hSecOpenRecord(security, nullptr, nullptr, 0, &r) != STATUS_SUCCESS) std::abort();
        r.security->saMode = SA_MODE_RSNA;
        r.security->saState = SA_STATE_ENCR_READY;
        hSecReleaseRecord(&r);
        flow = cfConstruct(context->upperMac);
        if (flow == nullptr) std::abort();
        frame.assign(24, 0);
        frame[0] = 0x08;
        frame[1] = 0x42;  // from the DS, protected
        std::memcpy(frame.data() + 4, adapter->firmware().rxon->node.data(), 6);
        std::memcpy(frame.data() + 10, spec.bssid.data(), 6);
        const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
        frame.insert(frame.end(), snap, snap + 8);
        frame.resize(24 + 1500, 0x5A);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_RxPrivacyFilter(benchmark::State& state) {
    World& w = world();
    HMAC_RX_INDICATION ind{};
    ind.frame = w.frame.data();
    ind.length = static_cast<ULONG>(w.frame.size());
    HRX_FRAME_RECORD record{&ind, w.frame.data(), ind.length};
    FP_EVENT event{HMAC_EV_RX_DATA, 0, &record, sizeof record, nullptr};
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state) {
        ind.notForIndication = 0;
        benchmark::DoNotOptimize(hSecHandleEvtRxData(&w.security->header, w.flow, &event));
        benchmark::DoNotOptimize(ind.notForIndication);
    }
    if (ind.notForIndication != 0) std::abort();
    if (sim::pool_allocations() != allocations) {
        std::fprintf(stderr, "pool allocations in the receive filter: %llu\n",
                     static_cast<unsigned long long>(sim::pool_allocations() - allocations));
        std::abort();
    }
}
BENCHMARK(BM_RxPrivacyFilter);

}  // namespace

BENCHMARK_MAIN();
