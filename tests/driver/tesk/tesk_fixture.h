// A simulated adapter of one family plugged into the machine, and the
// register access object of the NIC layer mapped onto its window.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "device/adapter.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "nicstart.h"
#include "support/driver_test.h"
#include "tesk/isr.h"
#include "tesk/mhiff.h"
#include "tesk/nal.h"
#include "tesk/rfdqueue.h"
#include "tesk/tesk.h"
#include "tesk/tfdqueue.h"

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
        miniport_.tesk = nullptr;
        g_teskHwVariant = 0;
        AdapterTest::TearDown();
    }

    // Initialises as the miniport does: with a configuration handle open.
    NTSTATUS init() { return init_with(adapter().resources()); }
    NTSTATUS init_with(NDIS_RESOURCE_LIST* resources) {
        TESK_CALLBACKS cb{};
        NDIS_HANDLE config = nullptr;
        EXPECT_EQ(nicstart::open_configuration(handle(), &config), NDIS_STATUS_SUCCESS);
        // The miniport's context is the interrupt context: its callbacks
        // reach the NIC layer through it.
        NTSTATUS s = teskInitialize(&tesk_, handle(), &miniport_, config, resources, &cb, &collector_);
        NdisCloseConfiguration(config);
        miniport_.tesk = tesk_;
        return s;
    }
    void halt() {
        EXPECT_EQ(teskHalt(tesk_), STATUS_SUCCESS);
        tesk_ = nullptr;
        miniport_.tesk = nullptr;
    }
    // Clocked, rings programmed and causes enabled, as a firmware start leaves them.
    void start_rings() {
        nalSetRegBits(tesk_->nal, 0x024, 0x4);
        ASSERT_EQ(nalCsrWaitRegBits(tesk_->nal, 0x024, 0x1, 0x1, 25000), STATUS_SUCCESS);
        isrResetIct(tesk_->isr);
        rfdQueueReset(tesk_->rfdQueue);
        tfdQueueMgrReset(nullptr, tesk_->tfdQueueMgr);
        isrEnable(tesk_->isr, tesk_->isr->familyMask);
    }

    // An adapter of the family plugged in, the NIC layer on it and its rings started.
    void plug_and_start(dev::Family family, bool msi) {
        dev::Config c;
        c.family = family;
        c.msi = msi;
        plug(c);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        start_rings();
    }

    // What the lower MAC does before it sends frames: data queues 0 to 3 run
    // in the scheduler, and the firmware holds the frames' station (a raw
    // add-station command, alike in every dialect for what it sets: mode 0
    // (add), the address at 4, the station id at 12).
    void ready_to_send(UCHAR station) {
        TFD_QUEUE_MGR* mgr = tesk_->tfdQueueMgr;
        for (ULONG q = 0; q < 4; ++q) {
            TX_QUEUE_CONFIG c{0xFFFF, 64, 64, 0, static_cast<UCHAR>(q), 0, 1, 0};
            ASSERT_EQ(tfdQueueMgrConfig(mgr, q, &c), STATUS_SUCCESS);
        }
        const uint8_t macType = adapter().info().mac_type;
        addSta_.assign(macType == 0 ? 64 : macType == 1 ? 68 : 92, 0);
        const UCHAR address[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(&addSta_[4], address, sizeof address);
        addSta_[12] = station;
        static int flow;
        HOST_CMD cmd{static_cast<UCHAR>(HC_ADD_STA), static_cast<USHORT>(addSta_.size()), addSta_.data(), 0, &flow};
        TFD_QUEUE* q = mgr->queues[adapter().command_queue()];
        ASSERT_EQ(tfdQueueSendCommand(mgr, q, &cmd, nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_TRUE(sim::run_until([&] { return adapter().firmware().stations.contains(station) && q->count == 0; }, 100));
    }

    TESK_CONTEXT* tesk_ = nullptr;
    std::vector<UCHAR> addSta_;
    MDC_CONTEXT collector_{};
    ADAPTER_CONTEXT miniport_{};
};

// The ways interrupts reach the driver: a line, messages, the cause table,
// and the oldest family's own causes.
struct InterruptMode {
    const char* name;
    dev::Family family;
    bool msi;
};
inline constexpr InterruptMode kInterruptModes[] = {{"line", dev::Family::TVK, false},
                                                    {"msi", dev::Family::TVK, true},
                                                    {"table", dev::Family::VLN84, false},
                                                    {"own format", dev::Family::QNL, false}};
