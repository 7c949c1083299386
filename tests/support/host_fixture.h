// The whole driver running under the NDIS 6 host on a VLN84 adapter (or the
// family a fixture names), joined to the beacon fixture's AP; halted and
// unloaded after the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/driver_test.h"
#include "support/rx_host.h"

class HostedDriverTest : public DriverTest {
protected:
    std::unique_ptr<dev::Adapter> adapter_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    beacon::Spec spec_;

    void SetUp() override {
        DriverTest::SetUp();
        sim::set_miniport_host(&host_);
        configure();
        adapter_ = rxhost::plug(family());
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_TRUE(rxhost::join(host_, ctx_, *adapter_, spec_));
    }
    // Registry values and the like, before the driver loads.
    virtual void configure() {}
    virtual dev::Family family() const { return dev::Family::VLN84; }
    void TearDown() override {
        host_.halt();
        host_.unload();
        adapter_.reset();
        DriverTest::TearDown();
    }
};
