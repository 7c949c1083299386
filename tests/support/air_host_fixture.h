// The whole driver on a Velnor adapter loaded by the NDIS 6 host, joined on
// the air to one access point of the test's configuration, the air captured
// to a pcap of the test's name.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/medium.h"
#include "sim/indications.h"
#include "sim/machine.h"
#include "support/driver_test.h"
#include "support/rx_host.h"

class AirHostTest : public DriverTest {
protected:
    // `prefix` names the capture file.
    void start_air(const char* prefix) {
        sim::set_miniport_host(&host_);
        sim::clear_status_indications();
        pcap_ = (std::filesystem::temp_directory_path() /
                 (std::string(prefix) + testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap"))
                    .string();
    }
    void TearDown() override {
        if (ap_) ap_->stop();
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        medium_.attach_capture(nullptr);
        if (adapter_) adapter_->attach_air(nullptr);
        adapter_.reset();
        capture_.reset();
        std::filesystem::remove(pcap_);
        DriverTest::TearDown();
    }
    // Runs between the driver's start and the join (a 5 GHz receiver, say).
    virtual bool before_join() { return true; }
    bool connect() {
        capture_ = std::make_unique<air::PcapWriter>(pcap_);
        medium_.attach_capture(capture_.get());
        adapter_ = rxhost::plug(dev::Family::VLN84);
        adapter_->attach_air(&medium_);
        ap_ = std::make_unique<air::AccessPoint>(medium_, config_);
        ap_->start();
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr || !before_join()) return false;
        beacon::Spec spec;
        if (config_.band24) spec.channel = config_.channel;
        return rxhost::join(host_, ctx_, *adapter_, spec,
                            [](const char* what, NTSTATUS s) {
                                if (s != STATUS_SUCCESS) ADD_FAILURE() << what << ": 0x" << std::hex << s;
                                return s == STATUS_SUCCESS;
                            },
                            ap_.get());
    }
    // The capture closed, for tshark to read.
    void flush() {
        medium_.attach_capture(nullptr);
        capture_.reset();
    }

    air::Medium medium_;
    host::Ndis6Host host_;
    air::ApConfig config_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::unique_ptr<air::AccessPoint> ap_;
    std::unique_ptr<air::PcapWriter> capture_;
    std::string pcap_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};
