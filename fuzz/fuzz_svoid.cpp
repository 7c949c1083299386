// The diagnostic service's requests through the lower MAC's OID entry points,
// the diagnostic OIDs opened by the administrator's setting, on a running
// adapter: the first byte picks the OID (station configuration, own and
// linked address, station flags, receiver state, frame quality, test frame,
// priority switch, ordinal reads, raw command and response, channel power,
// set data) and whether it is a query, the rest is the information buffer exactly
// as long as the input. Requests that write the adapter's registers, memories
// or NVM as they are told are left out. The firmware model answers what goes
// out; afterwards every allocation of the request must be gone.
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "device/adapter.h"
#include "device/nvm_image.h"
#include "fuzz/fuzz_support.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "tesk/nicstate.h"

namespace {

constexpr ULONG kOrdSetupComplete = 1458;  // set by the system service when its setup is done

// What the driver holds, less the framework's lookaside lists ("Zel" tags):
// they keep the blocks given back to them, as many as the deepest nesting of
// flows so far needed, and event registrations once made stay (an
// unregistered handler is only disabled).
size_t held() {
    size_t n = 0;
    for (const sim::Allocation& a : sim::outstanding_allocations()) n += sim::tag_text(a.tag).starts_with("Zel") ? 0 : 1;
    return n;
}

const ULONG kOids[] = {OID_SV_STA_CONFIGURATION, OID_SV_SET_STA,       OID_SV_SET_STA_FLAGS,
                       OID_SV_RX_ON_STATE,       OID_SV_SNR,           OID_SV_TX_CMD,
                       OID_SV_CONNECTION_PRIORITY_SWITCH, OID_SV_ORDINAL, OID_SV_COMMAND,
                       OID_SV_RESPONSE,          OID_SV_EEPROM_MAX_TX_POWER, OID_SV_SET_DATA};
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
        NDIS_HANDLE h = sim::test_adapter_handle();
        sim::registry_set_integer(h, "DiagnosticOidsEnabled", 1);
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
        if (adlInit(&context) != NDIS_STATUS_SUCCESS || !context.adlContext->diagnosticsEnabled) std::abort();
        sim::advance_us(10000);
        baseline = held();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Lower lower;
    if (size == 0 || size > 4096) return 0;
    const ULONG oid = kOids[(data[0] & 0x7F) % kOidCount];
    // Ordinals are only read: a written one would change what every later input finds.
    const bool query = (data[0] & 0x80) != 0 || oid == OID_SV_ORDINAL;
    std::vector<uint8_t> buffer(data + 1, data + size);
    ULONG done = 0, needed = 0;
    PVOID b = buffer.empty() ? nullptr : buffer.data();
    const ULONG length = static_cast<ULONG>(buffer.size());
    if (query)
        mmacAlMpQueryInformation(lower.context.lowerMac, oid, b, length, &done, &needed);
    else
        mmacAlMpSetInformation(lower.context.lowerMac, oid, b, length, &done, &needed);
    sim::advance_us(1000);  // the firmware's answers and the test frame's report
    lower.adapter->clear_logs();
    if (held() != lower.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", lower.baseline, held());
        std::abort();
    }
    return 0;
}
