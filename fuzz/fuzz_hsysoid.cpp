// The upper MAC's OID entry with the system service's OIDs: any request type,
// port and buffer, exactly as long as the input gives it, must be answered
// without reading or writing past the buffer.
#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacal/hmacal.h"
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

ADAPTER_CONTEXT* upperMac() {
    static ADAPTER_CONTEXT* adapter = [] {
        auto* a = new ADAPTER_CONTEXT{};
        a->adapterHandle = sim::test_adapter_handle();
        KeInitializeSpinLock(&a->adapterLock);
        NDIS_CONFIGURATION_OBJECT o{};
        o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                    NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
        o.NdisHandle = a->adapterHandle;
        NdisOpenConfigurationEx(&o, &a->configurationHandle);
        adlInit(a);
        if (hmacAlMpInitialize(a->adapterHandle, a, a->configurationHandle) != STATUS_SUCCESS)
            std::abort();
        return a;
    }();
    return adapter;
}

void run(ADAPTER_CONTEXT* adapter, const uint8_t* data, size_t size) {
    const ULONG oid = kOids[data[0] % (sizeof(kOids) / sizeof(kOids[0]))];
    const USHORT type = static_cast<USHORT>(data[1] % 8);
    const ULONG port = (data[2] & 0x80) != 0 ? 1 : 0;
    const bool noBuffer = (data[2] & 0x40) != 0;
    std::vector<UCHAR> buffer(data + 3, data + size);
    ULONG done = 0, written = 0, needed = 0;
    OID_REQUEST_BLOCK b{};
    b.oid = oid;
    b.buffer = noBuffer || buffer.empty() ? nullptr : buffer.data();
    b.length = noBuffer ? 0 : static_cast<ULONG>(buffer.size());
    b.outputLength = b.length;
    b.bytesDone = &done;
    b.bytesWritten = &written;
    b.bytesNeeded = &needed;
    b.requestType = type;
    b.port = port;
    hmacAlMpOidRequest(adapter, &b);
    // The flows the request started (and the timers they armed) run out.
    sim::run_ready();
    if (adlIsGet(type) && done > b.length) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::machine();
    ADAPTER_CONTEXT* adapter = upperMac();
    if (size < 3) return 0;
    // The first run may fill the flow processor's lookaside lists; the second
    // must leave nothing behind.
    run(adapter, data, size);
    fuzz::LeakCheck leaks;
    run(adapter, data, size);
    return 0;
}
