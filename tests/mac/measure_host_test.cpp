// Measurements end to end: a test hook passes two 802.11h
// requests through the pass-through, the lower MAC runs them as one firmware
// command, the adapter listens on 36 (an access point beacons there) and on
// 40 (silent), and the reports reach the upper MAC as events (an observer keeps them).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "air/accesspoint.h"
#include "air/medium.h"
#include "mmac/mmacmeasurements/mmeasure.h"
#include "standins/hmacstandins.h"
#include "support/driver_test.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"

namespace {

constexpr ULONG kMeasHostTghReport = 97, kMeasHostStarted = 100;

class MeasureHostTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        hmacStandinMeasureReports().clear();
        sim::set_miniport_host(&host_);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        adapter_->attach_air(&medium_);
        air::ApConfig c = apfile::connect_aps().front();
        c.timeline.clear();
        c.name = "home-5";
        c.channel = 36;
        c.band24 = false;
        c.ds = false;
        c.rates = {0x80 | 12, 18, 0x80 | 24, 36, 0x80 | 48, 72, 96, 108};
        c.dbm = -60;
        ap_ = std::make_unique<air::AccessPoint>(medium_, c);
        ap_->start();
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        if (ap_) ap_->stop();
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        adapter_->attach_air(nullptr);
        adapter_.reset();
        DriverTest::TearDown();
    }
    static MEASUREMENT_REQUEST request(UCHAR channel, ULONGLONG start, USHORT duration, USHORT token) {
        MEASUREMENT_REQUEST r{};
        r.kind = MMEAS_KIND_TGH;
        r.channel = channel;
        r.startTime = start;
        r.duration = duration;
        r.token = token;
        return r;
    }

    air::Medium medium_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::unique_ptr<air::AccessPoint> ap_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

TEST_F(MeasureHostTest, TwoBasicRequestsAreMeasuredAndReported) {
    // 36 for 250 TU (two beacons at least), then 40 right after it.
    MEASUREMENT_REQUEST a = request(36, 0, 250, 1), b = request(40, 250 * 1024, 20, 2);
    ASSERT_EQ(hmacStandinMeasureRequest(ctx_->upperMac, &a, sizeof a), STATUS_SUCCESS);
    ASSERT_EQ(hmacStandinMeasureRequest(ctx_->upperMac, &b, sizeof b), STATUS_SUCCESS);
    MEASUREMENT_REQUEST go{};
    go.action = MMEAS_ACTION_START;
    ASSERT_EQ(hmacStandinMeasureRequest(ctx_->upperMac, &go, sizeof go), STATUS_SUCCESS);
    host_.run(400);
    std::vector<MEASURE_TGH_REPORT> done;
    unsigned started = 0;
    for (const HmacMeasureReport& r : hmacStandinMeasureReports()) {
        if (r.event == kMeasHostStarted) ++started;
        if (r.event != kMeasHostTghReport) continue;
        EXPECT_EQ(r.status, MMEAS_IND_TGH_REPORT);
        ASSERT_EQ(r.bytes.size(), sizeof(MEASURE_TGH_REPORT));
        MEASURE_TGH_REPORT t;
        std::memcpy(&t, r.bytes.data(), sizeof t);
        done.push_back(t);
    }
    EXPECT_EQ(started, 1u);
    ASSERT_EQ(done.size(), 2u);
    // On 36 the AP's beacons: another BSS, busy time and frames heard.
    EXPECT_EQ(done[0].entry.request.channel, 36);
    EXPECT_NE(done[0].notification.basicMap & 0x01, 0);
    EXPECT_GE(done[0].notification.framesHeard, 2u);
    EXPECT_GT(done[0].notification.ccaBusyUs, 0u);
    EXPECT_EQ(done[0].notification.earlyEnd, 0u);
    // 40 is silent: nothing heard, all its time in the lowest power range.
    EXPECT_EQ(done[1].entry.request.channel, 40);
    EXPECT_EQ(done[1].notification.basicMap, 0);
    EXPECT_EQ(done[1].notification.framesHeard, 0u);
    EXPECT_EQ(done[1].notification.rpiDensity[0], 255);
    // One firmware command of two channels.
    unsigned commands = 0;
    for (const auto& c : adapter_->command_log())
        if (c.id == HC_MEASURE) ++commands;
    EXPECT_EQ(commands, 1u);
}

// What the air holds but no BSS frame says: an OFDM control frame (no BSSID)
// sets the OFDM-preamble bit; a frame failing its CRC keeps the channel busy
// as energy, an unidentified signal and no frame heard. The busy fraction is
// the busy time's share of 255 rounded up.
TEST_F(MeasureHostTest, EnergyAndPreamblesWithoutABss) {
    MEASUREMENT_REQUEST a = request(36, 0, 250, 1);
    ASSERT_EQ(hmacStandinMeasureRequest(ctx_->upperMac, &a, sizeof a), STATUS_SUCCESS);
    MEASUREMENT_REQUEST go{};
    go.action = MMEAS_ACTION_START;
    ASSERT_EQ(hmacStandinMeasureRequest(ctx_->upperMac, &go, sizeof go), STATUS_SUCCESS);
    host_.run(60);
    ASSERT_TRUE(adapter_->measuring());
    dev::Adapter::AirRx cts;
    cts.frame = {0xC4, 0x00, 0x00, 0x01, 0x02, 0x33, 0x44, 0x55, 0x66, 0x77};
    cts.channel = 36;
    cts.band24 = false;
    cts.dbm = -70;
    cts.rate_code = 13;  // 6 Mbit/s
    adapter_->air_receive(cts);
    dev::Adapter::AirRx ruined = cts;
    ruined.frame.assign(400, 0x5A);
    ruined.frame[0] = 0x08;
    ruined.bad_crc = true;
    adapter_->air_receive(ruined);
    host_.run(400);
    const MEASURE_NOTIFICATION* n = nullptr;
    MEASURE_TGH_REPORT t{};
    for (const HmacMeasureReport& r : hmacStandinMeasureReports()) {
        if (r.event != kMeasHostTghReport || r.bytes.size() != sizeof t) continue;
        std::memcpy(&t, r.bytes.data(), sizeof t);
        n = &t.notification;
    }
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->basicMap & 0x07, 0x07) << "another BSS, an OFDM preamble, an unidentified signal";
    // The AP's beacons and the CTS; not the ruined frame.
    const ULONG beacons = n->framesHeard - 1;
    EXPECT_GE(beacons, 2u);
    const ULONG listened = 250 * 1024;
    EXPECT_GT(n->ccaBusyUs, 0u);
    EXPECT_EQ(n->ccaBusyFraction, (n->ccaBusyUs * 255 + listened - 1) / listened);
    EXPECT_NE((n->ccaBusyUs * 255) % listened, 0u) << "a fraction whose rounding shows";
}

}  // namespace
