// The lower MAC alone on a running simulated adapter of a Velnor family, set
// up by the system service, for the targets that send it OIDs.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>

#include "device/adapter.h"
#include "device/nvm_image.h"
#include "fuzz/fuzz_support.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "sim/sim.h"
#include "tesk/nicstate.h"

namespace fuzz {

struct LowerMac {
    std::unique_ptr<dev::Adapter> adapter;
    MDC_CONTEXT collector{};
    ADAPTER_CONTEXT context{};

    // `prepare` runs on the plugged adapter before the lower MAC starts.
    explicit LowerMac(const std::function<void(dev::Adapter&, NDIS_HANDLE)>& prepare = {}) {
        static constexpr ULONG kOrdSetupComplete = 1458;  // set by the system service when its setup is done
        machine();
        const dev::Config config{};
        adapter = std::make_unique<dev::Adapter>(config);
        adapter->plug(sim::test_adapter_handle());
        dev::program_nvm(*adapter, dev::build_nvm_image(config.family), dev::build_nvm_second_image(config.family));
        NDIS_HANDLE h = sim::test_adapter_handle();
        if (prepare) prepare(*adapter, h);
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
    }
};

}  // namespace fuzz
