// The soft access point's OIDs in the whole driver loaded by the NDIS 6 host
// on a Velnor adapter with the access point enabled: the operating system's
// requests on the PAN port (desired SSID, BSS type, operation mode, the
// algorithm and exemption lists, scan, connect, the interface type and the
// attributes) and the maker's network records, deletions and band/channel,
// any request type, either port and any buffer, exactly as long as the input
// gives it, through the OID entry. Nothing may be read or written past the
// buffer or more written than it holds. Each input runs twice, the access
// point stopped and the input's network deleted after each; the second run
// must leave nothing behind.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "device/nvm_image.h"
#include "fuzz/fuzz_oid.h"
#include "hmac/hmacpanpolicy/hpanpolicy.h"

namespace {

const ULONG kOids[] = {
    OID_DOT11_DESIRED_SSID_LIST,
    OID_DOT11_DESIRED_BSS_TYPE,
    OID_DOT11_CURRENT_OPERATION_MODE,
    OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
    OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
    OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
    OID_DOT11_PRIVACY_EXEMPTION_LIST,
    OID_DOT11_EXCLUDE_UNENCRYPTED,
    OID_DOT11_SCAN_REQUEST,
    OID_DOT11_CONNECT_REQUEST,
    OID_ZELVO_ADD_CP_NETWORK,
    OID_ZELVO_DEL_CP_NETWORK,
    OID_ZELVO_PAN_SET_BAND_CHANNEL,
    OID_ZELVO_PAN_INTERFACE,
    OID_ZELVO_ZPAN_GET_80211ATTRIBUTES,
};

// The NVM allows an access point on 2.4 GHz channels 1, 6 and 11.
dev::NvmParams apChannels() {
    dev::NvmParams p;
    constexpr uint8_t kAp = dev::NVM_CHANNEL_VALID | dev::NVM_CHANNEL_ACTIVE | dev::NVM_CHANNEL_AP | 0x02;
    for (uint8_t ch : {1, 6, 11}) dev::nvm_set_channel_flags(p, 0, ch, kAp);
    return p;
}

struct Driver : fuzz::OidDriver {
    explicit Driver(const dev::NvmParams& nvm) : OidDriver("fuzz_pan_oids", {{"PanEnabled", 1}}, &nvm) {
        if (policy() == nullptr || policy()->state != HPAN_POLICY_STATE_IDLE) fail("the access point is not idle");
        // A network of the maker's and the access point on the air once:
        // what a first activation sets up is not an input's.
        std::vector<UCHAR> record(HPAN_CP_RECORD_MIN, 0);
        const ULONG n = 4, pairs = 1, open = 1;
        std::memcpy(record.data(), &n, 4);
        std::memcpy(record.data() + 4, "fuzz", 4);
        std::memcpy(record.data() + HPAN_CP_PAIRS_COUNT_AT, &pairs, 4);
        std::memcpy(record.data() + HPAN_CP_PAIRS_AT, &open, 4);
        request(OID_ZELVO_ADD_CP_NETWORK, ZELVO_NDIS_SET, 0, record.data(), static_cast<ULONG>(record.size()));
        std::vector<UCHAR> list(48, 0);
        const NDIS_OBJECT_HEADER h{NDIS_OBJECT_TYPE_DEFAULT, 1, 48};
        std::memcpy(list.data(), &h, 4);
        list[4] = list[8] = 1;
        std::memcpy(list.data() + 12, record.data(), 36);
        request(OID_DOT11_DESIRED_SSID_LIST, ZELVO_NDIS_SET, 1, list.data(), 48);
        request(OID_DOT11_CONNECT_REQUEST, ZELVO_NDIS_SET, 1, nullptr, 0);
        host.run(200);
        if (policy()->state != HPAN_POLICY_STATE_ACTIVATED) fail("the access point did not start");
        for (const ULONG oid : kOids) {
            std::vector<UCHAR> buffer(64, 0);
            for (ULONG port : {0u, 1u}) request(oid, ZELVO_NDIS_GET, port, buffer.data(), 64);
        }
        rest();
    }
    HPAN_POLICY_SERVICE* policy() const {
        return reinterpret_cast<HPAN_POLICY_SERVICE*>(fpGetServiceByName(ctx->upperMac, HPAN_POLICY_SERVICE_NAME));
    }
    // The access point stopped, the OS's port back to its defaults, the
    // network an input may have added deleted.
    void rest() override {
        adapter->clear_logs();
        request(OID_DOT11_DISCONNECT_REQUEST, ZELVO_NDIS_SET, 1, nullptr, 0);
        host.run(300);
        DOT11_SSID ssid{};
        ssid.uSSIDLength = policy()->cpNetworkKey.ssidLength <= 32 ? policy()->cpNetworkKey.ssidLength : 32;
        std::memcpy(ssid.ucSSID, policy()->cpNetworkKey.ssid, ssid.uSSIDLength);
        request(OID_ZELVO_DEL_CP_NETWORK, ZELVO_NDIS_SET, 0, reinterpret_cast<UCHAR*>(&ssid), sizeof ssid);
        host.run(50);
        if (policy()->state != HPAN_POLICY_STATE_IDLE) fail("the access point did not stop");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const dev::NvmParams nvm = apChannels();
    static Driver* d = new Driver(nvm);
    return d->input(kOids, true, data, size);
}
