// 802.11h through the whole driver, joined to a 5 GHz access point with
// spectrum management on the air: what the association request offers (as
// tshark decodes it and as the AP checks it), the power constraint, the AP's
// measurement and TPC requests with the reports the AP decodes, the error
// echo, radar on the AP's channel followed by the switch, and an announcement
// to a channel the station cannot use ending the connection on time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/medium.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmactgh/hmactgh.h"
#include "host/vowevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "sim/indications.h"
#include "sim/machine.h"
#include "support/air_host_fixture.h"
#include "support/driver_test.h"
#include "support/rx_host.h"
#include "support/tshark.h"

namespace {

using Mac = std::array<uint8_t, 6>;
using Measure = air::ApConfig::Event::Measure;
using Start = air::ApConfig::Event::Start;
using Kind = air::ApConfig::Event::Kind;
constexpr uint16_t kApChannel = 52;

class TghHostTest : public AirHostTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        start_air("wvx_tgh_");
        config_.name = "dfs-52";
        config_.ssid = "wavrex-dfs";
        config_.channel = kApChannel;
        config_.band24 = false;
        config_.ds = false;
        config_.rates = {0x80 | 12, 18, 0x80 | 24, 36, 0x80 | 48, 72, 96, 108};
        config_.spectrum = air::ApConfig::Spectrum{};
    }
    bool before_join() override {
        if (config_.band24) return true;
        // The station's receiver on the AP's channel (5 GHz) from its first RXON on.
        MIB* mib = fpGetMib(ctx_->lowerMac);
        MIB_LOCK_SET set{};
        set.ordVarLenTbl = mib->ordVarLenTbl;
        if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, "test") != STATUS_SUCCESS) return false;
        PVOID value = nullptr;
        if (mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_RXON, &value) == STATUS_SUCCESS)
            static_cast<RXON_CMD*>(value)->flags &= ~RXON_FLG_BAND_24G;
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, "test");
        mibOrdTblSet(mib->ordTbl, MIB_ORD_DOT11_CURRENT_FREQUENCY, config_.channel);
        return true;
    }
    // An event of the AP's time line, played now to this station.
    void play(air::ApConfig::Event e, uint64_t runMs) {
        e.station = me();
        ap_->play(e);
        host_.run(runMs);
    }
    Mac me() const { return adapter_->firmware().rxon->node; }
    ULONG lowerOrdinal(ULONG n) {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->lowerMac)->ordTbl, n, &v);
        return v;
    }
    ULONG upperOrdinal(ULONG n) {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->upperMac)->ordTbl, n, &v);
        return v;
    }
    std::vector<std::vector<uint8_t>> privateIndications(uint16_t code) const {
        std::vector<std::vector<uint8_t>> v;
        for (const auto& s : sim::status_indications()) {
            if (s.code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) continue;
            const auto c = host::vow_code(s.buffer);
            if (c && *c == code) v.push_back(s.buffer);
        }
        return v;
    }
};

TEST_F(TghHostTest, AssociationOffersSpectrumManagementAndThePowerConstraintApplies) {
    ASSERT_TRUE(connect());
    ASSERT_EQ(ap_->state(me()), air::AccessPoint::State::Associated);
    ASSERT_EQ(ap_->capability_log().size(), 1u);
    const auto& cap = ap_->capability_log()[0];
    EXPECT_EQ(cap.status, 0);
    EXPECT_LE(cap.min, cap.max);
    ASSERT_FALSE(cap.channels.empty());
    bool has52 = false;
    for (const auto& [first, count] : cap.channels) {
        EXPECT_EQ(count, 1);
        has52 |= first == 52;
    }
    EXPECT_TRUE(has52);
    // Ordinal 63: a 5 GHz connection keeps channel switches to the 802.11h service.
    EXPECT_EQ(upperOrdinal(MIB_ORD_TGH_CHANNEL_SWITCH_BY_BCS), 0u);
    // The AP's 3 dB, then 6 dB from its next beacon on.
    EXPECT_EQ(lowerOrdinal(MIB_ORD_POWER_CONSTRAINT), 3u);
    ap_->config().spectrum->power_constraint = 6;
    host_.run(250);
    EXPECT_EQ(lowerOrdinal(MIB_ORD_POWER_CONSTRAINT), 6u);
    flush();
    REQUIRE_TSHARK();
    const auto rows = tshark::fields(pcap_, {"wlan.supchan.first", "wlan.powercap.max", "wlan.powercap.min",
                                             "wlan.fixed.capabilities.spec_man"},
                                     "-Y wlan.fc.type_subtype==0");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0][0].find("52"), std::string::npos) << rows[0][0];
    EXPECT_EQ(rows[0][1], std::to_string(cap.max));
    EXPECT_EQ(rows[0][2], std::to_string(cap.min));
    EXPECT_EQ(rows[0][3], "1");
}


TEST_F(TghHostTest, A24GhzBssLeavesChannelSwitchesToTheBcsServiceAndOffersNothing) {
    config_.channel = 6;
    config_.band24 = true;
    config_.ds = true;
    config_.rates = air::ApConfig{}.rates;
    config_.spectrum.reset();
    ASSERT_TRUE(connect());
    EXPECT_EQ(upperOrdinal(MIB_ORD_TGH_CHANNEL_SWITCH_BY_BCS), 1u);
    flush();
    REQUIRE_TSHARK();
    const auto rows = tshark::fields(pcap_, {"wlan.supchan.first", "wlan.powercap.max", "wlan.fixed.capabilities.spec_man"},
                                     "-Y wlan.fc.type_subtype==0");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "");
    EXPECT_EQ(rows[0][1], "");
    EXPECT_EQ(rows[0][2], "0");
}

// The reports of the station's measurement-report frames, in order.
std::vector<air::AccessPoint::SpectrumRecord::Report> reportsOf(const air::AccessPoint& ap) {
    std::vector<air::AccessPoint::SpectrumRecord::Report> v;
    for (const auto& r : ap.spectrum_log()) {
        EXPECT_TRUE(r.problem.empty()) << r.problem;
        if (r.category == 0 && r.action == 1) v.insert(v.end(), r.reports.begin(), r.reports.end());
    }
    return v;
}

TEST_F(TghHostTest, MeasurementRequestsAreMeasuredOrRefusedAsTheApReadsThem) {
    config_.dbm = -60;
    ASSERT_TRUE(connect());
    // Measured: basic, CCA and RPI on the AP's channel, at once or soon.
    air::ApConfig::Event e;
    e.kind = Kind::Measure;
    e.measures = {Measure{0, 0, Start::Now, 30}, Measure{1, 0, Start::Soon, 30}, Measure{2, 0, Start::Now, 30}};
    play(e, 600);
    auto reports = reportsOf(*ap_);
    ASSERT_EQ(reports.size(), 3u);
    const auto& asked = ap_->spectrum_requests().back().elements;
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = reports[i];
        EXPECT_EQ(r.mode, 0);
        EXPECT_EQ(r.channel, kApChannel);
        EXPECT_EQ(r.duration, 30);
        EXPECT_NE(std::find(asked.begin(), asked.end(), std::make_pair(r.token, r.type)), asked.end());
        if (r.type == 2) EXPECT_EQ(r.result.size(), 8u);
        if (r.type == 0 && !r.result.empty()) EXPECT_EQ(r.result[0] & 0x08, 0) << "no radar on the air yet";
    }
    // Not measured: started already (late), too far ahead, a long one elsewhere (incapable).
    struct Row {
        Measure m;
        uint8_t mode;
    };
    const std::vector<Row> rows{{Measure{0, 0, Start::Late, 30}, 0x01},
                                {Measure{0, 0, Start::Far, 30}, 0x02},
                                {Measure{0, 36, Start::Now, 900}, 0x02},
                                {Measure{1, 38, Start::Now, 30}, 0x02}};
    e.measures.clear();
    for (const Row& r : rows) e.measures.push_back(r.m);
    play(e, 300);
    reports = reportsOf(*ap_);
    ASSERT_EQ(reports.size(), 3u + rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[3 + i].mode, rows[i].mode);
        EXPECT_EQ(reports[3 + i].length, 3);
        EXPECT_EQ(reports[3 + i].type, rows[i].m.type);
    }
    // tshark's reading of the same reports, element by element.
    flush();
    REQUIRE_TSHARK();
    const Mac m = me();
    char sa[32];
    std::snprintf(sa, sizeof sa, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    const auto frames = tshark::fields(pcap_, {"wlan.measure.rep.reptype", "wlan.measure.rep.repmode.late",
                                               "wlan.measure.rep.repmode.incapable"},
                                       std::string("-Y \"wlan.fixed.action_code==1 && wlan.sa==") + sa + "\"");
    std::string types, late, incapable, expectTypes, expectLate, expectIncapable;
    for (const auto& f : frames) {
        types += f[0] + ",";
        late += f[1] + ",";
        incapable += f[2] + ",";
    }
    for (const auto& r : reports) {
        expectTypes += "0x0" + std::to_string(r.type) + ",";
        expectLate += std::to_string(r.mode & 1) + ",";
        expectIncapable += std::to_string((r.mode >> 1) & 1) + ",";
    }
    EXPECT_EQ(types, expectTypes);
    EXPECT_EQ(late, expectLate);
    EXPECT_EQ(incapable, expectIncapable);
}

TEST_F(TghHostTest, TpcRequestGetsTheChannelPowerAndTheMarginOfTheLink) {
    config_.dbm = -60;
    ASSERT_TRUE(connect());
    air::ApConfig::Event e;
    e.kind = Kind::TpcRequest;
    play(e, 50);
    ASSERT_EQ(ap_->spectrum_log().size(), 1u);
    const auto& r = ap_->spectrum_log()[0];
    EXPECT_TRUE(r.problem.empty()) << r.problem;
    EXPECT_EQ(r.action, 3);
    EXPECT_EQ(r.dialog, ap_->spectrum_requests().back().dialog);
    // -60 dBm heard, -82 dBm the least it can use.
    EXPECT_NEAR(r.link_margin, 22, 3);
    EXPECT_GT(r.tpc_power, 0);
    flush();
    REQUIRE_TSHARK();
    const auto rows = tshark::fields(pcap_, {"wlan.tcprep.trsmt_pow", "wlan.tcprep.link_mrg"},
                                     "-Y wlan.fixed.action_code==3");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::to_string(r.tpc_power));
    EXPECT_EQ(rows[0][1], std::to_string(r.link_margin));
}

TEST_F(TghHostTest, ElementsAreWalkedByTheirOwnLength) {
    ASSERT_TRUE(connect());
    // A request element without measurement fields (5 bytes) before a full
    // basic one (token 12): only the full one is measured and reported.
    const std::vector<uint8_t> body{0, 0, 0x42, 38, 3, 11, 0, 0, 38, 14, 12, 0, 0, 52, 0, 0, 0, 0, 0, 0, 0, 0, 30, 0};
    air::ApConfig::Event e;
    e.kind = Kind::SpectrumRaw;
    e.raw = body;
    play(e, 300);
    ASSERT_EQ(ap_->spectrum_log().size(), 1u);
    const auto& r = ap_->spectrum_log()[0];
    EXPECT_EQ(r.action, 1);
    EXPECT_EQ(r.dialog, 0x42);
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].token, 12);
    EXPECT_EQ(r.reports[0].mode, 0);
    EXPECT_EQ(r.reports[0].channel, kApChannel);
    EXPECT_EQ(r.reports[0].duration, 30);
}

TEST_F(TghHostTest, NothingIsSentInsideTheApsQuietInterval) {
    // A 40 TU interval 10 TU past every second TBTT.
    config_.quiet = air::ApConfig::Quiet{2, 2, 40, 10};
    ASSERT_TRUE(connect());
    host_.run(500);
    const auto& intervals = ap_->quiet_intervals();
    ASSERT_FALSE(intervals.empty());
    // The next interval to come; a TPC request 5 ms into it is answered after it.
    auto next = [&] {
        for (const auto& i : intervals)
            if (i.first > sim::now() + 20000) return i;
        return intervals.back();
    };
    host_.run(300);
    const auto interval = next();
    ASSERT_GT(interval.first, sim::now());
    host_.run((interval.first - sim::now()) / 10000 + 5);
    air::ApConfig::Event e;
    e.kind = Kind::TpcRequest;
    play(e, 100);
    ASSERT_EQ(ap_->spectrum_log().size(), 1u);
    EXPECT_GE(ap_->spectrum_log()[0].time, interval.second);
    EXPECT_LT(ap_->spectrum_log()[0].time, interval.second + 100000) << "sent soon after the interval";
}

TEST_F(TghHostTest, MalformedRequestComesBackWithTheErrorBit) {
    ASSERT_TRUE(connect());
    // A request element of type 3: not one a station measures.
    const std::vector<uint8_t> body{0, 0, 0x41, 38, 14, 9, 0, 3, 52, 0, 0, 0, 0, 0, 0, 0, 0, 30, 0};
    air::ApConfig::Event e;
    e.kind = Kind::SpectrumRaw;
    e.raw = body;
    play(e, 50);
    ASSERT_EQ(ap_->spectrum_log().size(), 1u);
    const auto& r = ap_->spectrum_log()[0];
    EXPECT_TRUE(r.problem.empty()) << r.problem;
    EXPECT_EQ(r.category, 0x80);
    EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + 1, r.body.end()),
              std::vector<uint8_t>(body.begin() + 1, body.end()));
}

TEST_F(TghHostTest, RadarOnTheApChannelMovesTheStationWithIt) {
    ASSERT_TRUE(connect());
    medium_.add_radar(air::Medium::Radar{kApChannel, sim::now_ms() + 20, 3, 50});
    const uint64_t bi = config_.beacon_interval;
    host_.run(static_cast<uint64_t>(config_.spectrum->switch_count + 3) * bi * 1024 / 1000);
    ASSERT_NE(ap_->radar_found(), 0u);
    EXPECT_EQ(ap_->config().channel, 100);
    EXPECT_EQ(adapter_->firmware().rxon->channel, 100);
    EXPECT_TRUE(rxhost::media_connected(ctx_));
    const auto switched = privateIndications(ZELVO_EVENT_TGH_RADAR_CHANNEL_SWITCH);
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0][4], 100);
    // The link works on the new channel: a TPC request answered there.
    air::ApConfig::Event e;
    e.kind = Kind::TpcRequest;
    play(e, 50);
    ASSERT_EQ(ap_->spectrum_log().size(), 1u);
    EXPECT_EQ(ap_->spectrum_log()[0].action, 3);
    flush();
    REQUIRE_TSHARK();
    const auto rows = tshark::fields(pcap_, {"radiotap.channel.freq"}, "-Y wlan.fixed.action_code==3");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "5500");
}

TEST_F(TghHostTest, AnnouncementToAChannelItCannotUseEndsTheConnectionWhenTheApLeaves) {
    ASSERT_TRUE(connect());
    auto deauths = [this] {
        size_t n = 0;
        for (const auto& f : adapter_->frame_log()) n += f.frame.size() >= 24 && f.frame[0] == 0xC0;
        return n;
    };
    air::ApConfig::Event e;
    e.kind = Kind::Announce;
    e.channel = 38;  // not one of the adapter's channels
    const uint64_t bi = config_.beacon_interval;
    const uint64_t due = config_.spectrum->switch_count * bi * 1024 / 1000;
    // The connection lasts until the switch, marked as ending, then the
    // connection manager ends it with a deauthentication (the media state
    // after it is the policy manager's, which this fixture gives no policy).
    play(e, due - 60);
    EXPECT_TRUE(rxhost::media_connected(ctx_));
    EXPECT_EQ(upperOrdinal(MIB_ORD_CONNECTION_STATUS), 0x80000005u);
    EXPECT_EQ(deauths(), 0u);
    host_.run(120);
    EXPECT_EQ(deauths(), 1u);
    host_.run(1000);
    EXPECT_EQ(deauths(), 1u) << "one termination however many beacons repeat the announcement";
    EXPECT_EQ(lowerOrdinal(MIB_ORD_POWER_CONSTRAINT), 0u) << "no constraint once the connection has ended";
    EXPECT_TRUE(privateIndications(ZELVO_EVENT_TGH_RADAR_CHANNEL_SWITCH).empty());
}

}  // namespace
