// The action-frame entry points of the whole driver, loaded by the NDIS 6
// host on a Velnor adapter and associated to an HT AP with WMM on channel 6. An input is
// a list of steps: action frames of any category the driver takes (spectrum
// management, QoS and WMM: ADDTS and DELTS in the three formats, DLS, block
// ack: ADDBA and DELBA, radio measurement, public, HT, vendor), from the AP
// or relayed from another station, with any action code and a body of any
// length (in a buffer of exactly the frame's length, the firmware's wrapping
// as the adapter makes it); CCX IAPP frames (the 00-40-96 SNAP) of any type
// and body; and time. After the input the machine is let settle: every
// receive buffer must be back in the ring and nothing of the input's
// allocations left but what stays by design.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device/adapter.h"
#include "fuzz/fuzz_support.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/datapath.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/rx_host.h"
#include "tesk/rfdqueue.h"
#include "tesk/tesk.h"

namespace {

constexpr size_t kActionSteps = 16;
constexpr uint8_t kActionCategories[] = {0, 1, 2, 3, 4, 5, 7, 17, 127};
constexpr std::array<uint8_t, 6> kActionPeer{0x02, 0x57, 0x56, 0x10, 0x20, 0x30};
constexpr uint8_t kIapp[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};

// The AP: 2.4 GHz channel 6 with HT and WMM.
beacon::Spec qos_bss() {
    beacon::Spec s;
    s.ht = beacon::Ht{};
    s.wmm = true;
    return s;
}

struct ActionDriver {
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;
    beacon::Spec spec = qos_bss();
    std::array<uint8_t, 6> me{};
    ULONG lent = 0;
    size_t baseline = 0;

    ActionDriver() {
        fuzz::machine();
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
        // The host returns what is indicated to it at once.
        sim::set_receive_chooser([](const sim::ReceiveIndication&) { return sim::ReturnMode::Inside; });
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host.characteristics().ReturnNetBufferListsHandler(host.adapter_context(), l, flags);
        });
        host.run(50);
        lent = ring()->count;
        baseline = now();
    }
    RFD_QUEUE* ring() const { return ctx->tesk->rfdQueue; }
    // After an input: what the host holds returned, and every block-ack
    // agreement an input made ended by the AP's DELBA (either side's, each
    // TID): an agreement's buffers last as long as it does.
    void settle(uint16_t& sequence) {
        sim::return_received();
        for (uint8_t tid = 0; tid < 8; ++tid)
            for (uint8_t initiator : {0, 1}) {
                std::vector<uint8_t> f = header(0xD0, 0, false, ++sequence);
                const uint16_t parameters = static_cast<uint16_t>(initiator << 11 | tid << 12);
                f.insert(f.end(), {3, 2, static_cast<uint8_t>(parameters), static_cast<uint8_t>(parameters >> 8), 1, 0});
                receive(std::move(f));
                host.run(1);
            }
        host.run(200);
        sim::return_received();
        host.run(5);
    }
    size_t now() const {
        return fuzz::in_use() - fuzz::kept_by_design() - fuzz::pending_timed_events(ctx->lowerMac) -
               fuzz::pending_timed_events(ctx->upperMac);
    }
    // A frame of the AP's on its channel: management (action) or data from the DS.
    void receive(std::vector<uint8_t> frame) {
        dev::Adapter::AirRx rx;
        rx.channel = spec.channel;
        rx.frame = std::move(frame);
        adapter->air_receive(rx);
    }
    std::vector<uint8_t> header(uint8_t fc0, uint8_t fc1, bool relayed, uint16_t sequence) const {
        std::vector<uint8_t> f(24, 0);
        f[0] = fc0;
        f[1] = fc1;
        std::copy(me.begin(), me.end(), f.begin() + 4);
        const std::array<uint8_t, 6>& from = relayed && fc0 != 0xD0 ? kActionPeer : spec.bssid;
        std::copy(from.begin(), from.end(), f.begin() + 10);
        // Management: BSSID third; data from the DS: the source third.
        const std::array<uint8_t, 6>& third = fc0 == 0xD0 ? spec.bssid : relayed ? kActionPeer : spec.bssid;
        std::copy(third.begin(), third.end(), f.begin() + 16);
        f[22] = static_cast<uint8_t>(sequence << 4);
        f[23] = static_cast<uint8_t>(sequence >> 4);
        return f;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ActionDriver d;
    static uint16_t sequence = 0;
    fuzz::Reader in{data, size};
    for (size_t step = 0; step < kActionSteps && in.left > 0; ++step) {
        const uint8_t kind = in.u8();
        switch (kind % 3) {
            case 0: {  // an action frame: category, action, body of any length
                const uint8_t c = in.u8();
                const uint8_t category =
                    (c & 0x80) ? c : kActionCategories[c % (sizeof kActionCategories / sizeof kActionCategories[0])];
                std::vector<uint8_t> f = d.header(0xD0, 0, (kind & 0x08) != 0, ++sequence);
                f.push_back(category);
                if (in.left > 0) f.push_back(in.u8());
                const std::vector<uint8_t> body = in.bytes(in.u16() % 700);
                f.insert(f.end(), body.begin(), body.end());
                d.receive(std::move(f));
                break;
            }
            case 1: {  // a CCX IAPP frame from the DS: length, type, subtype, addresses, elements
                std::vector<uint8_t> f = d.header(0x08, 0x02, (kind & 0x08) != 0, ++sequence);
                f.insert(f.end(), kIapp, kIapp + sizeof kIapp);
                const std::vector<uint8_t> body = in.bytes(in.u16() % 700);
                f.insert(f.end(), body.begin(), body.end());
                d.receive(std::move(f));
                break;
            }
            default:
                d.host.run(1 + in.u8() % 64);
                break;
        }
        d.host.run(1);
    }
    d.settle(sequence);
    if (sim::receives_outstanding() != 0) {
        std::fprintf(stderr, "lists still held by the host: %zu\n", sim::receives_outstanding());
        std::abort();
    }
    if (d.ring()->count != d.lent) {
        std::fprintf(stderr, "receive buffers: %lu in the ring of %lu lent\n",
                     static_cast<unsigned long>(d.ring()->count), static_cast<unsigned long>(d.lent));
        std::abort();
    }
    const size_t now = d.now();
    if (now > d.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", d.baseline, now);
        for (const sim::Allocation& a : sim::outstanding_allocations())
            std::fprintf(stderr, "  %zu bytes %s %s\n", a.size, sim::tag_text(a.tag).c_str(), a.site.c_str());
        std::abort();
    }
    return 0;
}
