// The upper MAC's OID entry with the system service's OIDs, in the whole
// driver loaded by the NDIS 6 host on a Velnor adapter, so that what the
// service passes down reaches the lower MAC and its NIC: any request type,
// port and buffer, exactly as long as the input gives it, must be answered
// without reading or writing past the buffer. Each input runs twice; the
// second must leave nothing behind. After an input the NIC is brought back
// to its start (powered, extensible-station mode) for the next.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacal/hmacal.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/registry.h"
#include "support/rx_host.h"

namespace {

const ULONG kOids[] = {
    OID_GEN_SUPPORTED_LIST,           OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK,                   OID_GEN_XMIT_ERROR,
    OID_802_11_RSSI,                  OID_PNP_QUERY_POWER,
    OID_PNP_SET_POWER,                OID_802_11_TEST,
    OID_ZELVO_ADAPTER_STATISTICS,     OID_ZELVO_FEATURES_SUPPORTED,
    OID_ZELVO_IS_ZELVO_CARD,          OID_ZELVO_GET_OKF_VERSION,
    OID_ZELVO_CURR_RSSI,              OID_ZELVO_CURR_RSSI_ACTIVE_AP,
    OID_ZELVO_APP_DRV_INTERFACE_VERSION, OID_ZELVO_ISV_ASSOCIATION_STATUS,
    OID_ZELVO_ISV_PMODE_PACKET_SLICE, OID_ZELVO_ISV_CURRENT_BAND_CHANNEL,
    OID_ZELVO_ISV_CURRENT_BAND_CHANNEL_EX, OID_ZELVO_ISV_PMODE_ENABLE,
    OID_ZELVO_ISV_PMODE_DISABLE,      OID_DOT11_CURRENT_OPERATION_MODE,
    OID_ZELVO_WEV_ENABLED,            OID_DOT11_RESET_REQUEST,
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_hsysoid: %s\n", what);
    std::abort();
}

struct Driver {
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;

    Driver() {
        fuzz::machine();
        // Any report ends the run.
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        sim::set_miniport_host(&host);
        adapter = rxhost::plug(dev::Family::VLN84);
        // No background scan: its jobs would outlive an input.
        sim::registry_set_integer(sim::test_adapter_handle(), "ScanEnabled", 0);
        ctx = rxhost::start(host, *adapter);
        if (ctx == nullptr) fail("the driver did not start");
        host.run(200);
        if (hmacAlIsNicSetupComplete(ctx->upperMac) == 0) fail("the NIC did not start");
        // What a first request of each kind sets up once (lookaside blocks,
        // timers) is not an input's.
        for (const ULONG oid : kOids) {
            std::vector<UCHAR> buffer(64, 0);
            request(oid, ZELVO_NDIS_GET, 0, buffer.data(), static_cast<ULONG>(buffer.size()));
        }
        rest();
    }
    size_t now() const {
        return fuzz::in_use() - fuzz::kept_by_design() - fuzz::pending_timed_events(ctx->lowerMac) -
               fuzz::pending_timed_events(ctx->upperMac);
    }
    ULONG request(ULONG oid, USHORT type, ULONG port, UCHAR* buffer, ULONG length) {
        ULONG done = 0, written = 0, needed = 0;
        OID_REQUEST_BLOCK b{};
        b.oid = oid;
        b.buffer = buffer;
        b.length = length;
        b.outputLength = length;
        b.bytesDone = &done;
        b.bytesWritten = &written;
        b.bytesNeeded = &needed;
        b.requestType = type;
        b.port = port;
        hmacAlMpOidRequest(ctx, &b);
        // The flows the request started, the NIC's answers and the timers
        // they armed run out.
        host.run(20);
        return done;
    }
    // Back to the start: powered (D0) and in extensible-station mode.
    void rest() {
        adapter->clear_logs();  // the model's records of what it was sent, not the driver's state
        ULONG d0 = 1;  // NdisDeviceStateD0
        request(OID_PNP_SET_POWER, ZELVO_NDIS_SET, 0, reinterpret_cast<UCHAR*>(&d0), sizeof d0);
        ULONG mode[2] = {0, 0x80000000u};  // DOT11_OPERATION_MODE_EXTENSIBLE_STATION
        request(OID_DOT11_CURRENT_OPERATION_MODE, ZELVO_NDIS_SET, 0, reinterpret_cast<UCHAR*>(mode),
                sizeof mode);
    }
};

Driver& driver() {
    static Driver* d = new Driver();
    return *d;
}

void run(Driver& d, const uint8_t* data, size_t size) {
    const ULONG oid = kOids[data[0] % (sizeof(kOids) / sizeof(kOids[0]))];
    const USHORT type = static_cast<USHORT>(data[1] % 8);
    const ULONG port = (data[2] & 0x80) != 0 ? 1 : 0;
    const bool noBuffer = (data[2] & 0x40) != 0;
    std::vector<UCHAR> buffer(data + 3, data + size);
    const ULONG length = noBuffer ? 0 : static_cast<ULONG>(buffer.size());
    const ULONG done = d.request(oid, type, port, noBuffer || buffer.empty() ? nullptr : buffer.data(), length);
    if (adlIsGet(type) && done > length) fail("more written than the buffer holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Driver& d = driver();
    if (size < 3) return 0;
    // The first run may fill the flow processors' lookaside lists; the
    // second must leave nothing behind.
    run(d, data, size);
    d.rest();
    const size_t before = d.now();
    run(d, data, size);
    d.rest();
    if (d.now() != before) {
        std::fprintf(stderr, "fuzz_hsysoid: %zu block(s) in use before the input's second run, %zu after\n", before,
                     d.now());
        std::abort();
    }
    return 0;
}
