// The lower MAC built as the miniport builds it, on a simulated adapter of one
// family, with the stand-ins of the services not built yet and the recording
// double of the upper MAC's up-calls; halted, cleaned up and destroyed at the
// end of the test.
#pragma once

#include <memory>

#include "device/adapter.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "nicstart.h"
#include "sim/registry.h"
#include "standins.h"
#include "support/driver_test.h"
#include "support/hmacpt_upcalls_double.h"
#include "tesk/mhiff.h"
#include "tesk/tesk.h"

class LowerMacTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        standins::reset();
        hmacup::reset();
    }
    void TearDown() override {
        stop();
        if (config_ != nullptr) NdisCloseConfiguration(config_);
        config_ = nullptr;
        standins::reset();
        hmacup::reset();
        g_teskHwVariant = 0;
        DriverTest::TearDown();
        adapter_.reset();
    }

    static NDIS_HANDLE handle() { return sim::test_adapter_handle(); }

    dev::Adapter& plug(dev::Family family) {
        dev::Config c;
        c.family = family;
        return plug(c);
    }
    dev::Adapter& plug(const dev::Config& config) {
        adapter_ = std::make_unique<dev::Adapter>(config);
        adapter_->plug(handle());
        return *adapter_;
    }
    dev::Adapter& device() { return *adapter_; }
    // An adapter of the family with its factory NVM, which the system service
    // reads at start.
    dev::Adapter& board(dev::Family family, const dev::NvmParams& params = {}) {
        dev::Adapter& a = plug(family);
        nicstart::program_factory_nvm(a, params);
        return a;
    }
    // Runs until the system service tells the upper MAC that the lower MAC is
    // up (status 0x20030001).
    static bool run_until_setup_complete(uint64_t budget_ms = 2000) {
        return sim::run_until(
            [] {
                for (const auto& s : hmacup::statuses)
                    if (s.status == 0x20030001) return true;
                return false;
            },
            budget_ms);
    }

    // mmacAlMpInitialize as the miniport calls it (a configuration handle open).
    NTSTATUS init() {
        context.upperMac = &upperMac;
        context.driverBuild = DRIVER_BUILD;
        context.driverVersion = DRIVER_VERSION;
        if (config_ == nullptr) {
            EXPECT_EQ(nicstart::open_configuration(handle(), &config_), NDIS_STATUS_SUCCESS);
        }
        return nicstart::initialize(collector, context, handle(), config_, *adapter_);
    }
    // The miniport's halt of the lower MAC.
    void stop() {
        if (context.lowerMac == nullptr) return;
        mmacAlMpHalt(context.lowerMac);
        mmacAlMpCleanup(context.lowerMac);
        mmacAlMpDestruct(context.lowerMac);
        context.lowerMac = nullptr;
        context.tesk = nullptr;
    }

    FLOW_PROCESSOR* fp() { return context.lowerMac; }
    MIB* mib() { return fpGetMib(context.lowerMac); }
    ULONG ordinal(ULONG n) {
        ULONG v = 0;
        EXPECT_EQ(mibOrdTblGet(mib()->ordTbl, n, &v), STATUS_SUCCESS);
        return v;
    }

    ADAPTER_CONTEXT context{};
    FLOW_PROCESSOR upperMac{};  // only its address: the up-calls' target
    MDC_CONTEXT collector{};

private:
    std::unique_ptr<dev::Adapter> adapter_;
    NDIS_HANDLE config_ = nullptr;
};
