// The whole driver as the action and tunnel targets run it: loaded by the
// NDIS 6 host on a Velnor adapter, associated to an HT AP with WMM on
// channel 6 (its frames played to the adapter's receiver), the host
// returning what is indicated at once, no background scan.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "device/adapter.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacscan/hmacscan.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/datapath.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/rx_host.h"
#include "tesk/rfdqueue.h"
#include "tesk/tesk.h"

namespace fuzz {

struct JoinedDriver {
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;
    beacon::Spec spec = qos_bss();
    std::array<uint8_t, 6> me{};
    ULONG lent = 0;
    size_t baseline = 0;

    static beacon::Spec qos_bss() {
        beacon::Spec s;
        s.ht = beacon::Ht{};
        s.wmm = true;
        return s;
    }
    JoinedDriver() {
        machine();
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        adapter = rxhost::plug(dev::Family::VLN84);
        // No background scan: its jobs would outlive the inputs that let time run.
        sim::registry_set_integer(sim::test_adapter_handle(), "ScanEnabled", 0);
        ctx = rxhost::start(host, *adapter);
        if (ctx == nullptr) std::abort();
        if (!rxhost::join(host, ctx, *adapter, spec) || !adapter->firmware().rxon) std::abort();
        me = adapter->firmware().rxon->node;
        sim::set_receive_chooser([](const sim::ReceiveIndication&) { return sim::ReturnMode::Inside; });
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host.characteristics().ReturnNetBufferListsHandler(host.adapter_context(), l, flags);
        });
        host.run(50);
        lent = ring()->count;
        baseline = now();
    }
    RFD_QUEUE* ring() const { return ctx->tesk->rfdQueue; }
    // Blocks in use less what stays by design, the timed events waiting,
    // the jobs of a scan an input started (a legacy list scan, a roam: the
    // scan service's, freed when that scan ends) and the values of the MIB's
    // variable-length table (a setting a set stored stays until replaced).
    size_t now() const {
        size_t later = 0;
        for (ULONG tag : {HSCN_JOB_TAG_ROAMING, HSCN_JOB_TAG_NORMAL, HSCN_JOB_TAG_FRAGMENT, PoolTag("_U1B")})
            later += static_cast<size_t>(sim::pool_stats(tag).outstanding_blocks);
        return in_use() - kept_by_design() - pending_timed_events(ctx->lowerMac) -
               pending_timed_events(ctx->upperMac) - later;
    }
    // A frame of the AP's on its channel, as the firmware wraps it.
    void receive(std::vector<uint8_t> frame) {
        dev::Adapter::AirRx rx;
        rx.channel = spec.channel;
        rx.frame = std::move(frame);
        adapter->air_receive(rx);
    }
    // After an input: nothing held by the host, every receive buffer back
    // in the ring, nothing of the input's allocations left.
    void check() const {
        if (sim::receives_outstanding() != 0) {
            std::fprintf(stderr, "lists still held by the host: %zu\n", sim::receives_outstanding());
            std::abort();
        }
        if (ring()->count != lent) {
            std::fprintf(stderr, "receive buffers: %lu in the ring of %lu lent\n",
                         static_cast<unsigned long>(ring()->count), static_cast<unsigned long>(lent));
            std::abort();
        }
        const size_t n = now();
        if (n > baseline) {
            std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", baseline, n);
            for (const sim::Allocation& a : sim::outstanding_allocations())
                std::fprintf(stderr, "  %zu bytes %s %s\n", a.size, sim::tag_text(a.tag).c_str(), a.site.c_str());
            std::abort();
        }
    }
};

}  // namespace fuzz
