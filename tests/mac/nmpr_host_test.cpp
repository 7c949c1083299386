// Clock sync and statistics end to end: the platform application sets both
// OIDs through the vendor tunnel while the driver is associated with an AP on
// the air whose TSF runs ahead of the virtual clock; its own decoders read
// the reports and the beacon samples the operating system gets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "air/accesspoint.h"
#include "air/medium.h"
#include "host/nmprclient.h"
#include "host/wlanservice.h"
#include "sim/indications.h"
#include "support/driver_test.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"

namespace {

constexpr int64_t kNmprHostTsfOffsetUs = 7654321;
constexpr int16_t kNmprHostDriftPpm = 100;

class NmprHostTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        sim::set_miniport_host(&host_);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        adapter_->attach_air(&medium_);
        air::ApConfig c = apfile::connect_aps().front();
        c.timeline.clear();
        c.tsf_offset_us = kNmprHostTsfOffsetUs;
        c.tsf_drift_ppm = kNmprHostDriftPpm;
        ap_ = std::make_unique<air::AccessPoint>(medium_, c);
        ap_->start();
        sim::registry_set_integer(sim::test_adapter_handle(), "EnableNmprStats", 1);
        sim::registry_set_integer(sim::test_adapter_handle(), "EnableNmprClkSyn", 1);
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
    // The private indications of a code from the index `from` on (the host
    // reads the indications by index: they are never cleared here).
    std::vector<host::NmprPrivate> privates(uint16_t code, size_t from) {
        std::vector<host::NmprPrivate> v;
        const auto& all = sim::status_indications();
        for (size_t k = from; k < all.size(); ++k) {
            const sim::StatusIndication& i = all[k];
            if (i.code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) continue;
            if (auto p = host::nmpr_unwrap(i.buffer); p && p->code == code) v.push_back(*p);
        }
        return v;
    }

    air::Medium medium_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::unique_ptr<air::AccessPoint> ap_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

TEST_F(NmprHostTest, ReportsAndSamplesThroughTheTunnel) {
    host::AppClient app(host_);
    // Not associated yet: the driver refuses.
    EXPECT_NE(host::nmpr_set_stats(app, true, 300).status, NDIS_STATUS_SUCCESS);
    host::WlanService os(host_);
    ASSERT_EQ(os.set_extsta(), NDIS_STATUS_SUCCESS);
    host::ConnectRequest request;
    request.ssid = ap_->config().ssid;
    ASSERT_EQ(os.connect(request).status, NDIS_STATUS_SUCCESS);
    for (int t = 0; t < 3000 && !rxhost::media_connected(ctx_); ++t) host_.run(10);
    ASSERT_TRUE(rxhost::media_connected(ctx_));
    host_.run(200);
    const size_t from = sim::status_indications().size();
    ASSERT_EQ(host::nmpr_set_stats(app, true, 300).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host::nmpr_set_clock_sync(app, true).status, NDIS_STATUS_SUCCESS);
    const auto stats = host::nmpr_query_stats(app);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->enabled, 1u);
    EXPECT_EQ(stats->format, 0xA003u);
    EXPECT_EQ(stats->periodMs, 300u);
    const auto clock = host::nmpr_query_clock_sync(app);
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(clock->format, 0xC003u);
    host_.run(1500);

    const auto reports = privates(host::kNmprEventStatistics, from);
    ASSERT_GE(reports.size(), 3u);
    uint32_t lengthTotal = 0;
    for (const auto& p : reports) {
        std::string fault;
        const auto r = host::nmpr_decode_report(p.bytes, &fault);
        ASSERT_TRUE(r.has_value()) << fault;
        // Each period at least the period less 10 ms; the busy times within it.
        EXPECT_GE(r->period[6], 290000u);
        uint64_t busy = static_cast<uint64_t>(r->period[5]) + r->period[4] + r->period[3];
        for (const auto& row : r->rows) busy += row[5];
        EXPECT_LE(busy, r->period[6] + 0ull);
        lengthTotal += r->period[6];
        EXPECT_EQ(r->totals[6], lengthTotal);
    }
    // The firmware heard the AP's beacons: its receive counters moved.
    const auto last = host::nmpr_decode_report(reports.back().bytes);
    EXPECT_GT(last->totals[1], 0u);

    const auto samples = privates(host::kNmprEventClockSync, from);
    ASSERT_GE(samples.size(), 10u);  // a beacon every 102.4 ms
    // The AP's TSF against the host's clock: the AP's own offset, plus what
    // its crystal gained by then, less the receive latency; from sample to
    // sample the offset drifts at the crystal's rate.
    std::vector<std::pair<int64_t, int64_t>> offsets;  // {host µs, offset}
    for (const auto& p : samples) {
        const auto s = host::nmpr_decode_sample(p.bytes);
        ASSERT_TRUE(s.has_value());
        const int64_t at = static_cast<int64_t>(s->receiveStamp / 10);
        const int64_t offset = static_cast<int64_t>(s->timestamp) - at;
        const int64_t gained = at * kNmprHostDriftPpm / 1000000;
        EXPECT_LE(offset - gained, kNmprHostTsfOffsetUs);
        EXPECT_GT(offset - gained, kNmprHostTsfOffsetUs - 2000);
        offsets.emplace_back(at, offset);
    }
    const auto& [t0, o0] = offsets.front();
    const auto& [t1, o1] = offsets.back();
    const double ppm = static_cast<double>(o1 - o0) * 1e6 / static_cast<double>(t1 - t0);
    EXPECT_NEAR(ppm, kNmprHostDriftPpm, 10);
    // Stopped, nothing more.
    ASSERT_EQ(host::nmpr_set_clock_sync(app, false).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host::nmpr_set_stats(app, false, 0).status, NDIS_STATUS_SUCCESS);
    const size_t stopped = sim::status_indications().size();
    host_.run(700);
    EXPECT_TRUE(privates(host::kNmprEventStatistics, stopped).empty());
    EXPECT_TRUE(privates(host::kNmprEventClockSync, stopped).empty());
    EXPECT_EQ(os.disconnect(), NDIS_STATUS_SUCCESS);
    host_.run(200);
}

}  // namespace
