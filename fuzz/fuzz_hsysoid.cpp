// The upper MAC's OID entry with the system service's OIDs, in the whole
// driver loaded by the NDIS 6 host on a Velnor adapter, so that what the
// service passes down reaches the lower MAC and its NIC: any request type,
// port and buffer, exactly as long as the input gives it, must be answered
// without reading or writing past the buffer. Each input runs twice; the
// second must leave nothing behind. After an input the NIC is brought back
// to its start (powered, extensible-station mode) for the next.
#include "common/fp/flowprocessor.h"
#include "fuzz/fuzz_oid.h"
#include "miniport/ndis60/miniportmanager60.h"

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

struct Driver : fuzz::OidDriver {
    Driver() : OidDriver("fuzz_hsysoid") { warm_up(kOids, false); }
    // Back to the start: powered (D0) and in extensible-station mode.
    void rest() override {
        adapter->clear_logs();  // the model's records of what it was sent, not the driver's state
        ULONG d0 = 1;  // NdisDeviceStateD0
        request(OID_PNP_SET_POWER, ZELVO_NDIS_SET, 0, reinterpret_cast<UCHAR*>(&d0), sizeof d0);
        ULONG mode[2] = {0, 0x80000000u};  // DOT11_OPERATION_MODE_EXTENSIBLE_STATION
        request(OID_DOT11_CURRENT_OPERATION_MODE, ZELVO_NDIS_SET, 0, reinterpret_cast<UCHAR*>(mode),
                sizeof mode);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver* d = new Driver();
    return d->input(kOids, true, data, size);
}
