// The whole driver as the action and tunnel targets run it: loaded by the
// NDIS 6 host on a Velnor adapter, associated to an HT AP with WMM on
// channel 6 (its frames played to the adapter's receiver), the host
// returning what is indicated at once, no background scan.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "device/adapter.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacscan/hmacscan.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacrx/mmacrxmon.h"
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
    std::map<ULONG, size_t> baselineTags;  // blocks by tag after the start, for a failure's report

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
        baselineTags = tags();
    }
    static std::map<ULONG, size_t> tags() {
        std::map<ULONG, size_t> m;
        for (const sim::Allocation& a : sim::outstanding_allocations()) ++m[a.tag];
        return m;
    }
    RFD_QUEUE* ring() const { return ctx->tesk->rfdQueue; }
    // Blocks in use less what stays by design, the timed events waiting,
    // the jobs of a scan an input started (a legacy list scan, a roam: the
    // scan service's, freed when that scan ends), the values of the MIB's
    // variable-length table (a setting a set stored stays until replaced),
    // the receive service's ISV copy buffers (made at the first ISV
    // promiscuous mode, kept until the service is freed) and the element
    // nodes of the BSS table's entries (an IBSS an input had the station
    // start keeps an entry of its own).
    size_t now() const {
        size_t later = 0;
        for (ULONG tag : {HSCN_JOB_TAG_ROAMING, HSCN_JOB_TAG_NORMAL, HSCN_JOB_TAG_FRAGMENT, PoolTag("_U1B"),
                          MRX_ISV_BUFFER_TAG, MRX_ISV_DESCRIPTOR_TAG})
            later += static_cast<size_t>(sim::pool_stats(tag).outstanding_blocks);
        return left_in_use(ctx->lowerMac, ctx->upperMac) - bss_element_nodes(ctx->upperMac) - later;
    }
    // A frame of the AP's on its channel, as the firmware wraps it.
    void receive(std::vector<uint8_t> frame) {
        dev::Adapter::AirRx rx;
        rx.channel = spec.channel;
        rx.frame = std::move(frame);
        adapter->air_receive(rx);
    }
    // A frame of the AP's: management (the BSSID third) or data from the DS
    // (the source third: the AP's own, or another station's it relays).
    std::vector<uint8_t> header(uint8_t fc0, uint8_t fc1, const std::array<uint8_t, 6>& third,
                                uint16_t sequence) const {
        std::vector<uint8_t> f(24, 0);
        f[0] = fc0;
        f[1] = fc1;
        std::copy(me.begin(), me.end(), f.begin() + 4);
        std::copy(spec.bssid.begin(), spec.bssid.end(), f.begin() + 10);
        std::copy(third.begin(), third.end(), f.begin() + 16);
        f[22] = static_cast<uint8_t>(sequence << 4);
        f[23] = static_cast<uint8_t>(sequence >> 4);
        return f;
    }
    // A CCX IAPP frame from the DS (the 00-40-96 SNAP, then the input's
    // bytes: length, type, subtype, addresses, elements), up to 700 bytes.
    void receive_iapp(const std::array<uint8_t, 6>& source, uint16_t sequence, Reader& in) {
        static constexpr uint8_t kIapp[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
        std::vector<uint8_t> f = header(0x08, 0x02, source, sequence);
        f.insert(f.end(), kIapp, kIapp + sizeof kIapp);
        const std::vector<uint8_t> body = in.bytes(in.u16() % 700);
        f.insert(f.end(), body.begin(), body.end());
        receive(std::move(f));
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
            std::fprintf(stderr, "driver allocations left behind: %zu -> %zu; the tags that grew:\n", baseline, n);
            const std::map<ULONG, size_t> start = baselineTags;
            for (const auto& [tag, count] : tags()) {
                const auto it = start.find(tag);
                const size_t before = it == start.end() ? 0 : it->second;
                if (count > before) std::fprintf(stderr, "  %s: %zu -> %zu\n", sim::tag_text(tag).c_str(), before, count);
            }
            for (const sim::Allocation& a : sim::outstanding_allocations())
                if (const auto it = start.find(a.tag); it == start.end())
                    std::fprintf(stderr, "  %zu bytes %s %s\n", a.size, sim::tag_text(a.tag).c_str(), a.site.c_str());
            std::abort();
        }
    }
};

}  // namespace fuzz
