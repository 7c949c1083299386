// The connection and key OIDs of the upper MAC (connect request, desired SSID
// and BSSID lists, excluded MACs, PMKID and privacy exemption lists, default
// and key-mapping keys) in the whole driver loaded by the NDIS 6 host on a
// Velnor adapter: any request type and buffer, exactly as long as the input
// gives it, must be answered without reading or writing past the buffer or
// writing more than it holds. Each input runs twice, a disconnection after
// each run; the second must leave nothing behind.
#include "fuzz/fuzz_oid.h"

namespace {

const ULONG kOids[] = {
    OID_DOT11_CONNECT_REQUEST,          OID_DOT11_DESIRED_SSID_LIST,   OID_DOT11_DESIRED_BSSID_LIST,
    OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, OID_DOT11_PMKID_LIST,          OID_DOT11_PRIVACY_EXEMPTION_LIST,
    OID_DOT11_CIPHER_DEFAULT_KEY,       OID_DOT11_CIPHER_KEY_MAPPING_KEY,
};

struct Driver : fuzz::OidDriver {
    Driver() : OidDriver("fuzz_cnctoid") { warm_up(kOids, true); }
    // A connection the input started ends; its attempt's timers run out.
    void rest() override {
        adapter->clear_logs();
        request(OID_DOT11_DISCONNECT_REQUEST, ZELVO_NDIS_SET, 0, nullptr, 0);
        host.run(1200);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver* d = new Driver();
    return d->input(kOids, false, data, size);
}
