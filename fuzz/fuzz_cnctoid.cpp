// The connection and key OIDs of the upper MAC (connect request, desired SSID
// and BSSID lists, excluded MACs, PMKID and privacy exemption lists, default
// and key-mapping keys) in the whole driver loaded by the NDIS 6 host on a
// Velnor adapter: any request type and buffer, exactly as long as the input
// gives it, must be answered without reading or writing past the buffer or
// writing more than it holds. Each input runs twice, a disconnection after
// each run; the second must leave nothing behind.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacal/hmacal.h"
#include "host/ndis6host.h"
#include "sim/registry.h"
#include "support/rx_host.h"

namespace {

const ULONG kOids[] = {
    OID_DOT11_CONNECT_REQUEST,          OID_DOT11_DESIRED_SSID_LIST,   OID_DOT11_DESIRED_BSSID_LIST,
    OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, OID_DOT11_PMKID_LIST,          OID_DOT11_PRIVACY_EXEMPTION_LIST,
    OID_DOT11_CIPHER_DEFAULT_KEY,       OID_DOT11_CIPHER_KEY_MAPPING_KEY,
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_cnctoid: %s\n", what);
    std::abort();
}

struct Driver {
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;

    Driver() {
        fuzz::machine();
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
        // What a first request of each kind sets up once is not an input's.
        for (const ULONG oid : kOids) {
            std::vector<UCHAR> buffer(64, 0);
            request(oid, ZELVO_NDIS_GET, buffer.data(), static_cast<ULONG>(buffer.size()));
            request(oid, ZELVO_NDIS_SET, buffer.data(), static_cast<ULONG>(buffer.size()));
        }
        rest();
    }
    size_t now() const {
        return fuzz::in_use() - fuzz::pending_timed_events(ctx->lowerMac) - fuzz::pending_timed_events(ctx->upperMac);
    }
    ULONG request(ULONG oid, USHORT type, UCHAR* buffer, ULONG length) {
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
        hmacAlMpOidRequest(ctx, &b);
        host.run(20);
        return adlIsGet(type) ? done : 0;
    }
    // A connection the input started ends; its attempt's timers run out.
    void rest() {
        adapter->clear_logs();
        request(OID_DOT11_DISCONNECT_REQUEST, ZELVO_NDIS_SET, nullptr, 0);
        host.run(1200);
    }
};

Driver& driver() {
    static Driver* d = new Driver();
    return *d;
}

void run(Driver& d, const uint8_t* data, size_t size) {
    const ULONG oid = kOids[data[0] % (sizeof(kOids) / sizeof(kOids[0]))];
    const USHORT type = static_cast<USHORT>(data[1] % 8);
    const bool noBuffer = (data[2] & 0x40) != 0;
    // The buffer exactly as long as the input gives it: a read or write past
    // it is the sanitizer's.
    std::vector<UCHAR> buffer(data + 3, data + size);
    const ULONG length = noBuffer ? 0 : static_cast<ULONG>(buffer.size());
    const ULONG done = d.request(oid, type, noBuffer || buffer.empty() ? nullptr : buffer.data(), length);
    if (done > length) fail("more written than the buffer holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Driver& d = driver();
    if (size < 3) return 0;
    run(d, data, size);
    d.rest();
    const size_t before = d.now();
    run(d, data, size);
    d.rest();
    if (d.now() != before) {
        std::fprintf(stderr, "fuzz_cnctoid: %zu block(s) in use before the input's second run, %zu after\n", before,
                     d.now());
        std::abort();
    }
    return 0;
}
