// The spectrum and scan services' records through the lower MAC's OID entry
// points, on a running adapter: the first byte picks the OID (country
// element, quiet elements, channel switch, scan request, supported channels,
// DFS channel, switch notify) and whether it is a query, the rest is the
// information buffer exactly as long as the input. The firmware model answers
// what goes out; afterwards every allocation of the request must be gone.
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "device/adapter.h"
#include "device/nvm_image.h"
#include "fuzz/fuzz_support.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "sim/sim.h"
#include "tesk/nicstate.h"

namespace {

constexpr ULONG kOrdSetupComplete = 1458;  // set by the system service when its setup is done

const ULONG kOids[] = {OID_ZWLAN_COUNTRY_IE,        OID_ZWLAN_TGH_QUIET_IE, OID_ZWLAN_CHANNEL_SWITCH,
                       OID_ZWLAN_SCAN_REQ,          OID_ZWLAN_SUPPORTED_CHANNELS, OID_ZWLAN_DFS_CHANNEL,
                       OID_ZWLAN_CHANNEL_SWITCH_NOTIFY, OID_ZWLAN_POWER_CONSTRAINTS};
constexpr size_t kOidCount = sizeof kOids / sizeof kOids[0];

struct Lower {
    std::unique_ptr<dev::Adapter> adapter;
    MDC_CONTEXT collector{};
    ADAPTER_CONTEXT context{};
    size_t baseline = 0;

    Lower() {
        fuzz::machine();
        const dev::Config config{};  // a Velnor family
        adapter = std::make_unique<dev::Adapter>(config);
        adapter->plug(sim::test_adapter_handle());
        dev::program_nvm(*adapter, dev::build_nvm_image(config.family), dev::build_nvm_second_image(config.family));
        adapter->set_switch_delay(10);
        NDIS_HANDLE h = sim::test_adapter_handle();
        NDIS_CONFIGURATION_OBJECT o{};
        o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                    NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
        o.NdisHandle = h;
        NDIS_HANDLE configuration = nullptr;
        NdisOpenConfigurationEx(&o, &configuration);
        context.adapterHandle = h;
        context.configurationHandle = configuration;
        context.upperMac = nullptr;  // no upper MAC: the up-calls do nothing
        if (mmacAlMpInitialize(&collector, &context, configuration, adapter->resources()) != STATUS_SUCCESS)
            std::abort();
        MIB_ORD_TBL* ordinals = fpGetMib(context.lowerMac)->ordTbl;
        auto up = [&] {
            ULONG done = 0;
            return mibOrdTblGet(ordinals, kOrdSetupComplete, &done) == STATUS_SUCCESS && done == 1;
        };
        if (!sim::run_until(up, 2000) || !nicIsActive(context.tesk)) std::abort();
        sim::advance_us(10000);
        baseline = fuzz::outstanding();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Lower lower;
    if (size == 0 || size > 4096) return 0;
    const ULONG oid = kOids[(data[0] & 0x7F) % kOidCount];
    const bool query = (data[0] & 0x80) != 0;
    std::vector<uint8_t> buffer(data + 1, data + size);
    ULONG done = 0, needed = 0;
    PVOID b = buffer.empty() ? nullptr : buffer.data();
    const ULONG length = static_cast<ULONG>(buffer.size());
    if (query)
        mmacAlMpQueryInformation(lower.context.lowerMac, oid, b, length, &done, &needed);
    else
        mmacAlMpSetInformation(lower.context.lowerMac, oid, b, length, &done, &needed);
    sim::advance_us(100);  // the firmware's answers and a switch's notification
    lower.adapter->clear_logs();
    if (fuzz::outstanding() != lower.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", lower.baseline, fuzz::outstanding());
        std::abort();
    }
    return 0;
}
