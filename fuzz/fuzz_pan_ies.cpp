// The soft access point's element blobs and probe requests in the whole
// driver (NDIS 6 host, Velnor adapter, the network activated once): an input
// is a list of steps, each the operating system's modify-beacon-probe-IEs
// buffer, an add-CP-network record (547) or a probe request's elements, any
// bytes and any length; after each step the beacon is built again, filled
// and serialised into its template. Nothing may be read or written past a
// buffer, and the input leaves no allocation behind (the blobs it replaces
// are the ones it frees).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/utilhang.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "host/ndis6host.h"
#include "sim/indications.h"
#include "sim/sim.h"
#include "support/pan_lower_double.h"
#include "support/pan_network.h"
#include "support/rx_host.h"

namespace {

constexpr size_t kMaxSteps = 8;
constexpr ULONG kStepEvent = 1;
constexpr ULONG kStepService = HMAC_NUM_SERVICES;
std::vector<UCHAR> g_probe;

// A probe request of the input's elements, heard on the network's channel.
NTSTATUS probeStep(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    const ULONG n = static_cast<ULONG>(g_probe.size());
    auto* ind = static_cast<HMAC_RX_INDICATION*>(cfAllocate(flow, sizeof(HMAC_RX_INDICATION)));
    auto* frame = static_cast<UCHAR*>(cfAllocate(flow, 24 + n));
    auto* rx = static_cast<MGMT_FRAME_RX_RECORD*>(cfAllocate(flow, sizeof(MGMT_FRAME_RX_RECORD)));
    if (ind == nullptr || frame == nullptr || rx == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(ind, 0, sizeof *ind);
    std::memset(rx, 0, sizeof *rx);
    std::memset(frame, 0xFF, 24);
    frame[0] = 0x40;
    frame[10] = 0x02;
    if (n != 0) std::memcpy(frame + 24, g_probe.data(), n);
    ind->phyInfo.channel = 6;
    rx->indication = ind;
    rx->frame = frame;
    rx->body = frame + 24;
    rx->bodyLength = n;
    hmfmFillIeMapFromFrame(flow, rx->ieTable, frame + 24, n);
    return cfCreateAndPostEvent(flow, HMAC_EV_PROBE_REQUEST_RECEIVED, 0, rx, sizeof *rx);
}

struct Driver {
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;
    HPAN_CNCT_CONTEXT* pan = nullptr;
    size_t baseline = 0;

    Driver() {
        fuzz::machine();
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        sim::set_miniport_host(&host);
        adapter = rxhost::plug(dev::Family::VLN84);
        ctx = rxhost::start(host, *adapter);
        if (ctx == nullptr) std::abort();
        host.run(200);
        pan = reinterpret_cast<HPAN_CNCT_CONTEXT*>(fpGetServiceByName(ctx->upperMac, HPAN_CNCT_SERVICE_NAME));
        if (pan == nullptr) std::abort();
        mibOrdTblSet(fpGetMib(ctx->lowerMac)->ordTbl, MIB_ORD_PAN_ENABLED, 1);
        // The lower MAC's side answers at once (the adapter model has no
        // access-point context): the inputs are the upper MAC's.
        panlower::install(ctx->lowerMac);
        for (ULONG s : {6u, 7u, 8u}) fpUnregisterEvent(ctx->upperMac, HMAC_EV_PAN_CLEAR_MEDIUM, s);
        fpRegisterEvent(ctx->upperMac, kStepEvent, kStepService, probeStep);
        const MIB_BSS_KEY key = network();
        post(HMAC_EV_PAN_ATTEMPT_TO_CONNECT, &key, sizeof key);
        const ULONG cleared = 0;
        post(HMAC_EV_MEDIUM_CLEARED, &cleared, sizeof cleared);
        post(HMAC_EV_ICNCT_MEDIUM_CLEAR_FOR_PAN, nullptr, 0);
        if (pan->state != HPAN_CNCT_STATE_ACTIVATED) {
            std::fprintf(stderr, "fuzz_pan_ies: the network is not activated (state %d)\n", static_cast<int>(pan->state));
            std::abort();
        }
        // Both blobs once, so that an input only replaces them; a probe
        // request's first answer sets up what it sets up once.
        std::vector<UCHAR> buffer(HPAN_MODIFY_IES_DATA_AT + 6, 0);
        const ULONG three = 3;
        std::memcpy(buffer.data() + 40, &three, 4);
        std::memcpy(buffer.data() + 44, &three, 4);
        std::memcpy(buffer.data() + 48, &three, 4);
        const UCHAR ds[6] = {3, 1, 6, 3, 1, 6};
        std::memcpy(buffer.data() + HPAN_MODIFY_IES_DATA_AT, ds, sizeof ds);
        modify(buffer);
        g_probe.clear();
        fpStartFlowWithEvent(ctx->upperMac, kStepEvent, 0, nullptr, 0);
        rest();
        baseline = now();
    }
    MIB_BSS_KEY network() {
        MIB_BSS_KEY k{};
        const UCHAR bssid[6] = {0x02, 0x50, 0x41, 0x4E, 0x00, 0x01};
        std::memcpy(k.bssid, bssid, 6);
        k.ssidLength = 4;
        std::memcpy(k.ssid, "fuzz", 4);
        if (pannet::writeNetwork(fpGetMib(ctx->upperMac), k, 100, 0x0421, 6) == nullptr) std::abort();
        return k;
    }
    size_t now() const {
        return fuzz::in_use() - fuzz::pending_timed_events(ctx->lowerMac) - fuzz::pending_timed_events(ctx->upperMac);
    }
    void post(ULONG event, const void* payload, ULONG length) {
        fpStartFlowWithEvent(ctx->upperMac, event, 0, const_cast<void*>(payload), length);
    }
    void modify(std::vector<UCHAR>& buffer) {
        OID_REQUEST_BLOCK r{};
        r.buffer = buffer.empty() ? nullptr : buffer.data();
        r.length = static_cast<ULONG>(buffer.size());
        fpStartFlowWithEvent(ctx->upperMac, HMAC_EV_OID_ZELVO_PAN_MODIFY_BEACON_PROBE_IES, FP_EVENT_SYNC, &r, sizeof r);
    }
    // The beacon again, and what the host kept of it dropped.
    void rest() {
        post(HMAC_EV_CREATE_CP_BEACON, nullptr, 0);
        sim::clear_status_indications();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver* d = new Driver();
    fuzz::Reader in{data, size};
    for (size_t step = 0; step < kMaxSteps && in.left != 0; ++step) {
        const uint8_t kind = in.u8() % 3;
        const size_t length = in.u16() % 1400;
        std::vector<UCHAR> bytes = in.bytes(length);
        if (kind == 0) {
            d->modify(bytes);
        } else if (kind == 1) {
            // {u32 status, the record}: whatever length the input gives.
            d->post(HMAC_EV_PRIVATE_ADD_CP_NETWORK, bytes.empty() ? nullptr : bytes.data(),
                    static_cast<ULONG>(bytes.size()));
        } else {
            g_probe = std::move(bytes);
            fpStartFlowWithEvent(d->ctx->upperMac, kStepEvent, 0, nullptr, 0);
        }
        d->rest();
    }
    if (d->pan->state != HPAN_CNCT_STATE_ACTIVATED || d->now() != d->baseline) {
        std::fprintf(stderr, "state %u, %zu blocks in use, %zu before\n", d->pan->state, d->now(), d->baseline);
        std::abort();
    }
    return 0;
}
