// The receive path of the whole driver, loaded by the NDIS 6 host on a
// Velnor adapter (QNL with WVX_RXPATH_FAMILY=QNL) and associated to an AP.
// An input is a list of steps: raw receive notifications, frames of the AP
// that the firmware wraps (chosen sequence, fragment, flags, status and
// length fields), and the host's return choices (inside the call, later,
// held until asked, with the ring low). After the input every held list is
// returned: each indicated list must come back once and untouched (the
// verifier), every receive buffer must be back in the ring and nothing of
// the input's allocations left.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "device/adapter.h"
#include "device/nvm_image.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtlist.h"
#include "host/ndis6host.h"
#include "common/mib/miblock.h"
#include "common/mib/mibstatbl.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacconnection/mcnct.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "sim/datapath.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "tesk/rfdqueue.h"
#include "tesk/tesk.h"
#include "support/beacon_fixture.h"
#include "support/rx_host.h"

namespace {

constexpr size_t kMaxSteps = 24;

struct Driver {
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;
    beacon::Spec spec;
    std::array<uint8_t, 6> me{};
    sim::ReturnMode mode = sim::ReturnMode::Inside;
    ULONG lent = 0;
    size_t baseline = 0;  // blocks in use after the start, what every input is held to

    Driver() {
        fuzz::machine();
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        const char* f = std::getenv("WVX_RXPATH_FAMILY");
        adapter = rxhost::plug(f != nullptr && std::string(f) == "QNL" ? dev::Family::QNL : dev::Family::VLN84);
        // No background scan: its jobs would outlive the inputs that let time run.
        sim::registry_set_integer(sim::test_adapter_handle(), "ScanEnabled", 0);
        ctx = rxhost::start(host, *adapter);
        if (ctx == nullptr) std::abort();
        join();
        sim::set_receive_chooser([this](const sim::ReceiveIndication&) { return mode; });
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host.characteristics().ReturnNetBufferListsHandler(host.adapter_context(), l, flags);
        });
        lent = ring()->count;
        baseline = kept_in_use();
    }
    // Blocks in use less those the driver keeps by design past an input: the
    // copies of timed events waiting for their time and the element nodes of
    // the BSS table's entries (the AP's beacons and probe responses leave
    // theirs there, as many as the last one had).
    size_t kept_in_use() {
        return fuzz::left_in_use(ctx->lowerMac, ctx->upperMac) - fuzz::bss_element_nodes(ctx->upperMac);
    }
    RFD_QUEUE* ring() const { return ctx->tesk->rfdQueue; }
    // Receive buffers the AP's reassembly contexts hold (fragments of MSDUs
    // still incomplete), each counted once however many of its packets they hold.
    size_t heldBlocks = 0;  // the contexts' MPDU descriptors and copies, from the last look
    ULONG held_by_reassembly() {
        heldBlocks = 0;
        MIB* mib = fpGetMib(ctx->lowerMac);
        MIB_LOCK_SET set{};
        set.staTbl = mib->staTbl;
        std::vector<const void*> buffers;
        if (imibAquireTblLock(mib, &set, MIB_ACCESS_READ, "fuzz") != STATUS_SUCCESS) std::abort();
        PVOID record = nullptr;
        PVOID field = nullptr;
        UCHAR index = 0;
        if (mibStaTblGet(mib->staTbl, spec.bssid.data(), 0, &record, &index) == STATUS_SUCCESS &&
            mibStaTblGetFld(mib->staTbl, MIB_STA_FLD_RX, record, &field) == STATUS_SUCCESS) {
            for (const MMAC_RX_MSDU_DESC& c : static_cast<MMAC_STA_RX_FIELD*>(field)->reassembly)
                for (const MMAC_RX_MPDU_DESC* m : c.mpdu) {
                    if (m == nullptr) continue;
                    heldBlocks += m->memory.driverOwned ? 2 : 1;
                    if (!m->memory.driverOwned &&
                        std::find(buffers.begin(), buffers.end(), m->memory.buffer) == buffers.end())
                        buffers.push_back(m->memory.buffer);
                }
        }
        imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, "fuzz");
        return static_cast<ULONG>(buffers.size());
    }
    void join() {
        if (!rxhost::join(host, ctx, *adapter, spec) || !adapter->firmware().rxon) std::abort();
        me = adapter->firmware().rxon->node;
    }
};

std::vector<uint8_t> ap_frame(const Driver& d, fuzz::Reader& in) {
    const uint8_t flags = in.u8();
    const uint8_t kind = in.u8();
    const uint16_t sc = in.u16();
    const size_t body = in.u8();
    std::vector<uint8_t> f(24, 0);
    f[0] = (flags & 0x01) ? 0x88 : (flags & 0x02) ? 0xC8 : (flags & 0x04) ? 0x80 : 0x08;
    f[1] = static_cast<uint8_t>(0x02 | (flags & 0x0C) | ((flags & 0x10) ? 0x40 : 0));  // more, retry, protected
    const std::array<uint8_t, 6> group{0x01, 0x00, 0x5E, 0x00, 0x00, kind};
    const std::array<uint8_t, 6>& to = (kind & 3) == 0 ? d.me : (kind & 3) == 1 ? group : d.spec.bssid;
    std::memcpy(f.data() + 4, (kind & 3) == 3 ? std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}.data()
                                              : to.data(),
                6);
    std::memcpy(f.data() + 10, d.spec.bssid.data(), 6);
    f[16] = 0x02;
    f[22] = static_cast<uint8_t>(sc);
    f[23] = static_cast<uint8_t>(sc >> 8);
    if (f[0] & 0x80) {
        f.push_back(in.u8());  // QoS control: TID, ack policy, A-MSDU
        f.push_back(0);
    }
    std::vector<uint8_t> b = in.bytes(body);
    f.insert(f.end(), b.begin(), b.end());
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver d;
    fuzz::Reader in{data, size};
    for (size_t step = 0; step < kMaxSteps && in.left > 0; ++step) {
        switch (in.u8() % 6) {
            case 0: {  // a raw notification
                static constexpr uint8_t kIds[] = {0x1B, 0xC0, 0xC1, 0xC3};
                const uint8_t id = kIds[in.u8() % 4];
                d.adapter->notify(id, in.bytes(in.u16() % 512));
                break;
            }
            case 1: {  // a frame of the AP, wrapped by the firmware
                dev::Adapter::AirRx rx;
                rx.channel = d.spec.channel;
                const uint8_t o = in.u8();
                rx.bad_crc = (o & 1) != 0;
                rx.claim_extra = (o & 2) ? in.u8() : 0;
                rx.frame = ap_frame(d, in);
                if (o & 4) rx.aggregate.push_back(ap_frame(d, in));
                d.adapter->air_receive(rx);
                break;
            }
            case 2:
                d.mode = static_cast<sim::ReturnMode>(in.u8() % 4);
                if (d.mode == sim::ReturnMode::Never) d.mode = sim::ReturnMode::OnDemand;
                break;
            case 3:
                sim::return_received();
                break;
            case 4:  // the ring low: every buffer comes with the ring-low flag
                d.ring()->lowWater = (in.u8() & 1) ? d.ring()->capacity : d.ring()->capacity / 4;
                break;
            default:
                d.host.run(1 + in.u8() % 4);
                break;
        }
        d.host.run(1);
    }
    // The flush: every held list back, the machine settled.
    sim::return_received();
    d.ring()->lowWater = d.ring()->capacity / 4;
    d.mode = sim::ReturnMode::Inside;
    d.host.run(5);
    if (sim::receives_outstanding() != 0) {
        std::fprintf(stderr, "lists still held by the host: %zu\n", sim::receives_outstanding());
        std::abort();
    }
    const ULONG held = d.held_by_reassembly();
    if (d.ring()->count + held != d.lent) {
        std::fprintf(stderr, "receive buffers: %lu in the ring, %lu held by reassembly, %lu lent\n",
                     static_cast<unsigned long>(d.ring()->count), static_cast<unsigned long>(held),
                     static_cast<unsigned long>(d.lent));
        std::abort();
    }
    // Blocks the start held may have gone since; none may have come but the
    // held fragments' descriptors and copies (one page each) and what the
    // driver keeps by design. Held to the start's count, not the last
    // input's: an input's verdict does not depend on the inputs before it.
    const size_t now = d.kept_in_use() - d.heldBlocks;
    if (now > d.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", d.baseline, now);
        std::abort();
    }
    return 0;
}
