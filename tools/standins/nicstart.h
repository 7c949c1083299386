// The lower MAC's start on a plugged simulated adapter, as the miniport does
// it, for the programs that run the NIC layer on the simulator (the tests, the
// fuzz targets, the benchmarks, the simulator): the factory NVM, the
// configuration handle, mmacAlMpInitialize and the wait for the system
// service's first setup.
#pragma once

#include <cstdint>

#include "device/adapter.h"
#include "device/nvm_image.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"
#include "sim/sim.h"

namespace nicstart {

// The family's factory NVM (both images), which the system service reads at start.
// The Velnor and Sorik units get the factory's TX power calibration of their
// own transmitter (generation 2) unless the parameters bring blocks.
inline void program_factory_nvm(dev::Adapter& adapter, const dev::NvmParams& params = {}) {
    const dev::Family family = adapter.config().family;
    dev::NvmParams p = params;
    const int macType = dev::family_info(family).mac_type;
    if ((macType == 2 || macType == 3) && p.txpower_block.empty()) p.txpower_block = adapter.tx_power().factory_block(2);
    if ((macType == 2 || macType == 3) && p.band_edge.empty()) p.band_edge = adapter.tx_power().band_edge_block();
    if (macType == 2 || macType == 3)
        adapter.tx_power().set_detector_selectors(p.txpower_block.size() > 1 && p.txpower_block[0] >= 4 ? p.txpower_block[1] : 0);
    dev::program_nvm(adapter, dev::build_nvm_image(family, p), dev::build_nvm_second_image(family));
}

// The adapter's configuration handle, opened as the miniport opens it.
inline NDIS_STATUS open_configuration(NDIS_HANDLE adapterHandle, NDIS_HANDLE* configuration) {
    NDIS_CONFIGURATION_OBJECT o{};
    o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
    o.NdisHandle = adapterHandle;
    return NdisOpenConfigurationEx(&o, configuration);
}

// mmacAlMpInitialize on the adapter with the context's adapter and
// configuration handles filled in; the caller sets the rest of the context.
inline NTSTATUS initialize(MDC_CONTEXT& collector, ADAPTER_CONTEXT& context, NDIS_HANDLE adapterHandle,
                           NDIS_HANDLE configuration, dev::Adapter& adapter) {
    context.adapterHandle = adapterHandle;
    context.configurationHandle = configuration;
    return mmacAlMpInitialize(&collector, &context, configuration, adapter.resources());
}

// The system service's mark that its first setup is done.
inline bool setup_complete(FLOW_PROCESSOR* lowerMac) {
    ULONG done = 0;
    return lowerMac != nullptr && mibOrdTblGet(fpGetMib(lowerMac)->ordTbl, MIB_ORD_SETUP_COMPLETE, &done) == STATUS_SUCCESS &&
           done == 1;
}

// Runs the simulator until that mark, at most `budget_ms` of virtual time.
inline bool run_until_setup_complete(FLOW_PROCESSOR* lowerMac, uint64_t budget_ms = 2000) {
    return sim::run_until([lowerMac] { return setup_complete(lowerMac); }, budget_ms);
}

}  // namespace nicstart
