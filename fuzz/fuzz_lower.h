// The lower MAC alone on a running simulated adapter of a Velnor family, set
// up by the system service, for the targets that send it OIDs.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>

#include "device/adapter.h"
#include "fuzz/fuzz_support.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "nicstart.h"
#include "sim/sim.h"
#include "tesk/nicstate.h"

namespace fuzz {

struct LowerMac {
    std::unique_ptr<dev::Adapter> adapter;
    MDC_CONTEXT collector{};
    ADAPTER_CONTEXT context{};

    // `prepare` runs on the plugged adapter before the lower MAC starts.
    explicit LowerMac(const std::function<void(dev::Adapter&, NDIS_HANDLE)>& prepare = {},
                      dev::Family family = dev::Family::VLN84) {
        machine();
        dev::Config config{};
        config.family = family;
        adapter = std::make_unique<dev::Adapter>(config);
        adapter->plug(sim::test_adapter_handle());
        nicstart::program_factory_nvm(*adapter);
        NDIS_HANDLE h = sim::test_adapter_handle();
        if (prepare) prepare(*adapter, h);
        NDIS_HANDLE configuration = nullptr;
        nicstart::open_configuration(h, &configuration);
        context.upperMac = nullptr;  // no upper MAC: the up-calls do nothing
        if (nicstart::initialize(collector, context, h, configuration, *adapter) != STATUS_SUCCESS) std::abort();
        if (!nicstart::run_until_setup_complete(context.lowerMac) || !nicIsActive(context.tesk)) std::abort();
    }
};

}  // namespace fuzz
