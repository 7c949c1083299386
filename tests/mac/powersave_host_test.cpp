// Power save on the whole driver under the NDIS 6 host, joined: the
// operating system's power mode reaches the firmware as a power table, the
// adapter sleeps between beacons and between frames, and the LED's traffic
// blink goes out after the firmware's next statistics notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "device/adapter.h"
#include "sim/datapath.h"
#include "sim/sim.h"
#include "support/host_fixture.h"

namespace {

constexpr uint8_t kLedsOfTheTrafficBlink = 133;  // the slowest row, 167 x 51 / 64 on VLN84

class PowerSaveHostTest : public HostedDriverTest {
protected:
    void SetUp() override {
        HostedDriverTest::SetUp();
        if (HasFatalFailure()) return;
        sim::set_receive_return(sim::ReturnMode::OnDemand, [this](NET_BUFFER_LIST* l, ULONG f) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, f);
        });
    }
    void TearDown() override {
        sim::return_received();
        HostedDriverTest::TearDown();
    }
    // A data frame of the AP to us with a 1500-byte IPv4 body.
    void air_data(uint16_t sequence) {
        std::vector<uint8_t> f(24, 0);
        f[0] = 0x08;
        f[1] = 0x02;
        std::memcpy(f.data() + 4, adapter_->firmware().rxon->node.data(), 6);
        std::memcpy(f.data() + 10, spec_.bssid.data(), 6);
        f[16] = 0x02;
        f[22] = static_cast<uint8_t>(sequence << 4);
        f[23] = static_cast<uint8_t>(sequence >> 4);
        for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}) f.push_back(b);
        f.resize(f.size() + 1500, 0x45);
        dev::Adapter::AirRx rx;
        rx.frame = f;
        rx.channel = spec_.channel;
        adapter_->air_receive(rx);
    }
    // The time goes by with the AP's beacons, one a 100 ms (the firmware's
    // watch would otherwise end the link).
    void run(uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += 100) {
            host_.run(std::min<uint64_t>(100, ms - t));
            dev::Adapter::AirRx rx;
            rx.frame = beacon::frame(spec_);
            rx.channel = spec_.channel;
            adapter_->air_receive(rx);
        }
    }
    bool traffic_blink_sent() const {
        for (const auto& s : adapter_->led_timeline())
            if (s.command && s.on == kLedsOfTheTrafficBlink && s.off == kLedsOfTheTrafficBlink) return true;
        return false;
    }
};

TEST_F(PowerSaveHostTest, TheAdapterSleepsBetweenBeaconsAndTheLedFollowsTheTraffic) {
    // No power mode from the operating system: the adapter stays awake.
    run(500);
    EXPECT_FALSE(adapter_->power_save());
    EXPECT_EQ(adapter_->sleeps(), 0u);

    ULONG mode = 24;  // maximum power saving
    ASSERT_EQ(host_.set(OID_DOT11_POWER_MGMT_REQUEST, &mode, sizeof mode), NDIS_STATUS_SUCCESS);
    run(20);
    ASSERT_TRUE(adapter_->power_table().has_value());
    EXPECT_EQ(adapter_->power_table()->flags & 1u, 1u);
    EXPECT_TRUE(adapter_->power_save());
    // No beacon heard for 600 ms (fewer than the firmware's missed-beacon
    // threshold): it wakes by itself at the target times it listens to.
    host_.run(600);
    EXPECT_GT(adapter_->sleeps(), 0u);
    EXPECT_GT(adapter_->beacon_wakes(), 0u) << "asleep, it wakes for the beacons it listens to";

    // Traffic: two frames every 100 ms (about 30 KB a second: the blink
    // table's slowest row), past a hang check of the LED.
    const unsigned sleepsBefore = adapter_->sleeps();
    uint16_t sequence = 1;
    for (int i = 0; i < 60 && !traffic_blink_sent(); ++i) {
        for (int k = 0; k < 2; ++k) air_data(sequence++);
        run(100);
        sim::return_received();
    }
    EXPECT_TRUE(traffic_blink_sent());
    EXPECT_GT(adapter_->sleeps(), sleepsBefore) << "asleep between the frames, after the receive time-out";
    EXPECT_EQ(adapter_->mac_access_violations(), 0u);

    // Back to no power saving: awake from the level-0 table on.
    mode = 0;
    ASSERT_EQ(host_.set(OID_DOT11_POWER_MGMT_REQUEST, &mode, sizeof mode), NDIS_STATUS_SUCCESS);
    run(20);
    EXPECT_FALSE(adapter_->power_save());
    const unsigned sleeps = adapter_->sleeps();
    run(500);
    EXPECT_EQ(adapter_->sleeps(), sleeps);
}

}  // namespace
