// A simulated adapter of one family plugged into the machine, and the
// register access object of the NIC layer mapped onto its window.
#pragma once

#include <memory>

#include "device/adapter.h"
#include "support/driver_test.h"
#include "tesk/nal.h"
#include "tesk/tesk.h"

class AdapterTest : public DriverTest {
protected:
    void TearDown() override {
        if (nal_ != nullptr) {
            nalUnmapResources(nal_, handle());
            nalFree(nal_);
            nal_ = nullptr;
        }
        DriverTest::TearDown();
        adapter_.reset();
    }

    static NDIS_HANDLE handle() { return sim::test_adapter_handle(); }
    static const char* adapter_name(dev::Family f) { return dev::family_info(f).name; }

    dev::Adapter& plug(const dev::Config& config) {
        adapter_ = std::make_unique<dev::Adapter>(config);
        adapter_->plug(handle());
        return *adapter_;
    }
    dev::Adapter& plug(dev::Family family) {
        dev::Config c;
        c.family = family;
        return plug(c);
    }

    // Maps the whole register window through the register access object.
    NAL_CONTEXT* map() {
        EXPECT_EQ(nalAlloc(&nal_), STATUS_SUCCESS);
        EXPECT_EQ(nalMapResources(nal_, handle(), dev::Adapter::kBar0, 0, dev::Adapter::kBar0Length),
                  STATUS_SUCCESS);
        return nal_;
    }

    // Clocks up: what the power manager does first at initialisation.
    void clock_up() {
        nalSetRegBits(nal_, 0x024, 0x4);
        ASSERT_EQ(nalCsrWaitRegBits(nal_, 0x024, 0x1, 0x1, 25000), STATUS_SUCCESS);
    }

    // A Tesk object with only what the extended register interface needs.
    TESK_CONTEXT* tesk_for(ULONG familyFlags) {
        tesk_ = TESK_CONTEXT{};
        tesk_.adapterHandle = handle();
        tesk_.nal = nal_;
        tesk_.config.flags = familyFlags;
        return &tesk_;
    }

    dev::Adapter& adapter() { return *adapter_; }
    NAL_CONTEXT* nal() { return nal_; }

private:
    std::unique_ptr<dev::Adapter> adapter_;
    NAL_CONTEXT* nal_ = nullptr;
    TESK_CONTEXT tesk_{};
};

// A whole NIC layer object on the adapter, halted at the end of the test.
class TeskTest : public AdapterTest {
protected:
    void TearDown() override {
        if (tesk_ != nullptr) {
            EXPECT_EQ(teskHalt(tesk_), STATUS_SUCCESS);
        }
        tesk_ = nullptr;
        g_teskHwVariant = 0;
        AdapterTest::TearDown();
    }

    NTSTATUS init() {
        TESK_CALLBACKS cb{};
        return teskInitialize(&tesk_, handle(), nullptr, nullptr, adapter().resources(), &cb,
                              &collector_);
    }
    void halt() {
        EXPECT_EQ(teskHalt(tesk_), STATUS_SUCCESS);
        tesk_ = nullptr;
    }

    TESK_CONTEXT* tesk_ = nullptr;
    MDC_CONTEXT collector_{};
};
