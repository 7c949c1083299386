// Access points on the air: beacons at their target beacon transmission
// times, probe responses to the probes they hear, the configuration checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "air/accesspoint.h"
#include "air/medium.h"
#include "support/sim_test.h"

namespace {

using air::AccessPoint;
using air::ApConfig;
using Bytes = std::vector<uint8_t>;

const air::Mac kStation{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};

// A receiver that keeps what it hears; on a medium it is the station that
// probes and acknowledges what is sent to it.
struct Ear : air::Station {
    air::Medium* medium = nullptr;
    std::vector<air::Frame> frames;
    void hear(const air::Frame& f) override {
        frames.push_back(f);
        if (medium != nullptr && air::wants_ack(f.bytes) && std::equal(kStation.begin(), kStation.end(), f.bytes.begin() + 4))
            medium->send_at(air::ack_for(f, -50, "station").time, air::ack_for(f, -50, "station"), this);
    }
};
const air::Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

uint64_t le64(const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

// The body of the first element with this id after the fixed fields (36 bytes in).
std::optional<Bytes> element(const Bytes& f, uint8_t id) {
    for (size_t at = 36; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2 + f[at + 1])
        if (f[at] == id) return Bytes(f.begin() + static_cast<long>(at + 2), f.begin() + static_cast<long>(at + 2 + f[at + 1]));
    return std::nullopt;
}

Bytes probe(const std::string& ssid, const air::Mac& da = kBroadcast, const air::Mac& bssid = kBroadcast) {
    Bytes f(24, 0);
    f[0] = 0x40;
    std::copy(da.begin(), da.end(), f.begin() + 4);
    std::copy(kStation.begin(), kStation.end(), f.begin() + 10);
    std::copy(bssid.begin(), bssid.end(), f.begin() + 16);
    f.push_back(0);
    f.push_back(static_cast<uint8_t>(ssid.size()));
    f.insert(f.end(), ssid.begin(), ssid.end());
    for (uint8_t b : {0x01, 0x04, 0x02, 0x04, 0x0B, 0x16}) f.push_back(b);
    return f;
}

Bytes cut(Bytes f, size_t n) {
    f.resize(f.size() - n);
    return f;
}

class AccessPointTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ear_.medium = &medium_;
        medium_.join(ear_);
    }
    void TearDown() override {
        aps_.clear();
        medium_.leave(ear_);
        SimTest::TearDown();
    }
    AccessPoint& ap(ApConfig c) {
        aps_.push_back(std::make_unique<AccessPoint>(medium_, std::move(c)));
        aps_.back()->start();
        return *aps_.back();
    }
    void send_probe(Bytes f, uint16_t channel = 6) {
        air::Frame fr;
        fr.channel = channel;
        fr.mhz = air::channel_mhz(true, channel);
        fr.bytes = std::move(f);
        medium_.send(std::move(fr), &me_);
    }
    std::vector<air::Frame> heard(uint8_t subtype) const {
        std::vector<air::Frame> v;
        for (const air::Frame& f : ear_.frames)
            if (!f.bytes.empty() && f.bytes[0] == subtype) v.push_back(f);
        return v;
    }

    air::Medium medium_{3};
    Ear ear_, me_;
    std::vector<std::unique_ptr<AccessPoint>> aps_;
};

// Beacons at every TBTT of the access point's TSF (not of the clock): the
// timestamp is the TSF then, the TIM counts down to each DTIM; a hidden
// network beacons an empty SSID.
TEST_F(AccessPointTest, BeaconsAtEachTargetTimeOfItsTsf) {
    ApConfig c;
    c.beacon_interval = 50;
    c.dtim_period = 3;
    c.tsf_offset_us = 1000000 + 12345;
    c.hidden = true;
    c.channel = 11;
    ap(c);
    sim::advance(520);
    const auto beacons = heard(0x80);
    ASSERT_EQ(beacons.size(), 10u);  // 520 ms of 51.2 ms intervals
    const uint64_t interval = 50 * 1024;
    for (const air::Frame& b : beacons) {
        const uint64_t tsf = b.time / 10 + 1012345;
        EXPECT_EQ(tsf % interval, 0u);
        EXPECT_EQ(le64(b.bytes, 24), tsf);
        EXPECT_EQ(b.mhz, 2462);
        EXPECT_EQ(b.rate_500k, 2);  // the lowest basic rate
        EXPECT_EQ(element(b.bytes, 0), Bytes{});
        const auto tim = element(b.bytes, 5);
        ASSERT_TRUE(tim.has_value());
        EXPECT_EQ((*tim)[1], 3);
        EXPECT_EQ((*tim)[0], (3 - (tsf / interval) % 3) % 3);
        EXPECT_EQ(element(b.bytes, 3), Bytes{11});
    }
    aps_[0]->stop();
    sim::advance(200);
    EXPECT_EQ(heard(0x80).size(), 10u);
}

// A hidden network's other form: the SSID's length in zero bytes; its probe
// responses name it either way.
TEST_F(AccessPointTest, AHiddenNetworkMayBeaconAZeroFilledSsid) {
    ApConfig c;
    c.ssid = "secret";
    c.hidden = c.hidden_zeroed = true;
    c.beacon_interval = 50;
    ap(c);
    sim::advance(120);
    const auto beacons = heard(0x80);
    ASSERT_FALSE(beacons.empty());
    for (const air::Frame& b : beacons) EXPECT_EQ(element(b.bytes, 0), Bytes(6, 0));
    const auto response = aps_[0]->probe_response(air::Mac{0x02, 0, 0, 0, 0, 1}, 0);
    EXPECT_EQ(element(response, 0), Bytes(c.ssid.begin(), c.ssid.end()));
}

struct ProbeCase {
    const char* name;
    Bytes probe;
    uint16_t channel;  // of the probe
    bool hidden;
    int8_t dbm;        // the access point's link
    bool answered;
};

class ProbeAnswer : public AccessPointTest, public ::testing::WithParamInterface<ProbeCase> {};

const air::Mac kBssid = ApConfig{}.bssid;

// Answered a delay after the request's end, to the prober, with the real SSID and no TIM.
TEST_P(ProbeAnswer, AnsweredOnlyWhenItIsAsked) {
    const ProbeCase& k = GetParam();
    ApConfig c;
    c.hidden = k.hidden;
    c.dbm = k.dbm;
    c.noise_dbm = -110;  // a clean channel: only the sensitivity decides
    c.beacon_interval = 1000;
    ap(c);
    send_probe(k.probe, k.channel);
    const uint64_t asked = air::frame_end(medium_.log().back());  // it answers what it has received whole
    sim::advance(5);
    const auto responses = heard(0x50);
    ASSERT_EQ(responses.size(), k.answered ? 1u : 0u);
    EXPECT_EQ(aps_[0]->probe_responses(), responses.size());
    if (!k.answered) return;
    const air::Frame& r = responses[0];
    EXPECT_GE(r.time - asked, AccessPoint::kProbeDelayMin);
    EXPECT_LT(r.time - asked, AccessPoint::kProbeDelayMin + AccessPoint::kProbeDelaySpread);
    EXPECT_TRUE(std::equal(kStation.begin(), kStation.end(), r.bytes.begin() + 4));
    EXPECT_TRUE(std::equal(kBssid.begin(), kBssid.end(), r.bytes.begin() + 16));
    const std::string ssid = c.ssid;
    EXPECT_EQ(element(r.bytes, 0), Bytes(ssid.begin(), ssid.end()));
    EXPECT_FALSE(element(r.bytes, 5).has_value());
    EXPECT_EQ(r.dbm, k.dbm);
}

const air::Mac kOther{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeAnswer,
    ::testing::Values(ProbeCase{"Wildcard", probe(""), 6, false, -50, true},
                      ProbeCase{"WildcardToHidden", probe(""), 6, true, -50, false},
                      ProbeCase{"NamedToHidden", probe("wavrex"), 6, true, -50, true},
                      ProbeCase{"OtherSsid", probe("other"), 6, false, -50, false},
                      ProbeCase{"DirectedBssid", probe("", kBssid, kBssid), 6, false, -50, true},
                      ProbeCase{"OtherBssid", probe("", kBroadcast, kOther), 6, false, -50, false},
                      ProbeCase{"OtherDestination", probe("", kOther), 6, false, -50, false},
                      // A probe from a nearby channel is heard 2 dB weaker per the first channel.
                      ProbeCase{"OneChannelAway", probe(""), 5, false, -50, true},
                      ProbeCase{"OneChannelAwayBelowTheSensitivity", probe(""), 5, false, -91, false},
                      ProbeCase{"FiveChannelsAway", probe(""), 1, false, -50, false},
                      ProbeCase{"AtTheSensitivity", probe(""), 6, false, -92, true},
                      ProbeCase{"BelowTheSensitivity", probe(""), 6, false, -93, false},
                      ProbeCase{"CutElement", cut(probe("wavrex"), 8), 6, false, -50, false}),
    [](const auto& i) { return std::string(i.param.name); });

// The delays come from the medium's seed: the same seed, the same air.
TEST_F(AccessPointTest, ResponseDelaysRepeatWithTheSeed) {
    const auto delays = [&](uint64_t seed) {
        air::Medium m(seed);
        Ear ear;
        ear.medium = &m;
        m.join(ear);
        ApConfig c;
        c.beacon_interval = 1000;
        AccessPoint a(m, c);
        a.start();
        std::vector<uint64_t> d;
        for (int i = 0; i < 4; ++i) {
            const uint64_t at = sim::now();
            air::Frame f;
            f.channel = 6;
            f.mhz = 2437;
            f.bytes = probe("");
            m.send(f, &me_);
            sim::advance(3);
            for (const air::Frame& r : ear.frames)
                if (r.bytes[0] == 0x50 && r.time >= at) d.push_back(r.time - at);
        }
        m.leave(ear);
        return d;
    };
    const auto first = delays(11);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(delays(11), first);
}

// The elements a configuration asks for, as the 802.11 element formats
// have them (tshark reads them in the air capture test).
TEST_F(AccessPointTest, ElementsOfTheConfiguration) {
    ApConfig c;
    c.security = air::Security::Wpa2;
    c.rates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48};
    c.erp = 0x02;
    c.ht = ApConfig::Ht{};
    c.ht->width40 = true;
    c.ht->vendor = true;
    c.coexistence_management = true;
    c.obss_scan = ApConfig::ObssScan{};
    c.obss_scan->trigger_interval = 10;
    c.ssid_list = {"one", "two"};
    c.raw = {{221, {0x00, 0x11, 0x22, 0x01}, air::Carry::ProbeResponseOnly}};
    AccessPoint& a = ap(c);
    const Bytes b = a.beacon(0), r = a.probe_response(kStation, 0);
    EXPECT_EQ(b[34] | b[35] << 8, 0x0031);  // ESS, privacy, short preamble
    EXPECT_EQ(element(b, 1)->size(), 8u);
    EXPECT_EQ(element(b, 50), (Bytes{0x30, 0x48}));
    EXPECT_EQ(element(b, 42), Bytes{0x02});
    EXPECT_EQ(element(b, 48)->size(), 20u);
    const Bytes ht = *element(b, 45);
    EXPECT_EQ(ht.size(), 26u);
    EXPECT_EQ(ht[0] & 0x02, 0x02);
    EXPECT_EQ(element(b, 61)->size(), 22u);
    EXPECT_EQ((*element(b, 61))[1] & 0x07, 0x05);  // secondary above, any width
    EXPECT_EQ(element(b, 127), Bytes{0x01});
    EXPECT_EQ((*element(b, 74))[4], 10);
    // The vendor elements, in order: HT capabilities and operation wrapped, the SSID list.
    std::vector<Bytes> vendor;
    for (size_t at = 36; at + 2 <= b.size(); at += 2 + b[at + 1])
        if (b[at] == 221) vendor.emplace_back(b.begin() + static_cast<long>(at + 2), b.begin() + static_cast<long>(at + 2 + b[at + 1]));
    ASSERT_EQ(vendor.size(), 3u);
    EXPECT_EQ(vendor[0].size(), 26u + 5);
    EXPECT_EQ(Bytes(vendor[0].begin() + 3, vendor[0].begin() + 5), (Bytes{45, 26}));
    EXPECT_EQ(Bytes(vendor[0].begin() + 5, vendor[0].end()), ht);
    EXPECT_EQ(Bytes(vendor[1].begin() + 3, vendor[1].begin() + 5), (Bytes{61, 22}));
    EXPECT_EQ(Bytes(vendor[2].begin(), vendor[2].begin() + 6), (Bytes{0x00, 0x50, 0xF2, 5, 1, 2}));
    EXPECT_EQ(vendor[2][6 + 5], 3);  // five bytes, then the first SSID's length
    // The raw element only in the probe response.
    EXPECT_EQ(r.size(), b.size() - 6 + 6);  // no TIM (6 bytes), the raw element (6 bytes)
    EXPECT_EQ(Bytes(r.end() - 6, r.end()), (Bytes{221, 4, 0x00, 0x11, 0x22, 0x01}));
}

TEST(ApConfigProblem, NamesTheFirstUnsendableField) {
    const auto with = [](auto change) {
        ApConfig c;
        change(c);
        return air::ap_config_problem(c);
    };
    EXPECT_EQ(with([](ApConfig&) {}), "");
    EXPECT_EQ(with([](ApConfig& c) { c.ssid = std::string(33, 'x'); }), "ssid");
    EXPECT_EQ(with([](ApConfig& c) { c.ssid = std::string(32, 'x'); }), "");
    EXPECT_EQ(with([](ApConfig& c) { c.channel = 15; }), "channel");
    EXPECT_EQ(with([](ApConfig& c) { c.channel = 36; }), "channel");
    EXPECT_EQ(with([](ApConfig& c) { c.band24 = false, c.channel = 36, c.rates = {0x8C, 0x12}; }), "");
    EXPECT_EQ(with([](ApConfig& c) { c.band24 = false, c.channel = 6; }), "channel");
    EXPECT_EQ(with([](ApConfig& c) { c.band24 = false, c.channel = 35; }), "channel");
    for (uint16_t japan : {7, 8, 11, 12, 16, 184})
        EXPECT_EQ(with([&](ApConfig& c) { c.band24 = false, c.channel = japan, c.rates = {0x8C, 0x12}; }), "")
            << japan;
    // The default rates hold CCK ones: fine on 2.4 GHz, never on 5 GHz.
    EXPECT_EQ(with([](ApConfig& c) { c.band24 = false, c.channel = 36, c.rates = {0x8C, 0x96}; }), "rates");
    EXPECT_EQ(with([](ApConfig& c) { c.tsf_offset_us = INT64_MAX; }), "tsf_offset_us");
    EXPECT_EQ(with([](ApConfig& c) { c.tsf_offset_us = INT64_MIN; }), "tsf_offset_us");
    EXPECT_EQ(with([](ApConfig& c) { c.tsf_offset_us = -5000; }), "");
    EXPECT_EQ(with([](ApConfig& c) { c.beacon_interval = 0; }), "beacon_interval");
    EXPECT_EQ(with([](ApConfig& c) { c.dtim_period = 0; }), "dtim_period");
    EXPECT_EQ(with([](ApConfig& c) { c.bssid[0] = 0x01; }), "bssid");
    EXPECT_EQ(with([](ApConfig& c) { c.rates.clear(); }), "rates");
    EXPECT_EQ(with([](ApConfig& c) { c.raw = {{221, Bytes(256, 0)}}; }), "raw");
    EXPECT_EQ(with([](ApConfig& c) { c.ssid_list = {std::string(33, 'y')}; }), "ssid_list");
    EXPECT_EQ(with([](ApConfig& c) { c.ssid_list = std::vector<std::string>(8, std::string(32, 'y')); }), "ssid_list");
}

// The channel from each station to the AP draws on its own: which of one
// station's frames at 54 Mbit/s the AP loses (at a level where it loses
// about half) is the same whether or not a second station sends between them.
TEST_F(AccessPointTest, AnotherStationLeavesAStationsLossesAlone) {
    const air::Mac other{0x02, 0x57, 0x56, 0x00, 0x00, 0x02};
    const auto kept = [&](bool second) {
        ApConfig c;
        c.beacon_interval = 1000;
        c.dbm = -64;
        AccessPoint& a = ap(c);
        const auto data = [&](const air::Mac& from, uint16_t sequence) {
            air::Frame f;
            f.channel = c.channel;
            f.mhz = air::channel_mhz(true, c.channel);
            f.rate_500k = 108;
            f.bytes.assign(24 + 1500, 0x5A);
            f.bytes[0] = 0x08;
            f.bytes[1] = 0x01;
            std::copy(c.bssid.begin(), c.bssid.end(), f.bytes.begin() + 4);
            std::copy(from.begin(), from.end(), f.bytes.begin() + 10);
            f.bytes[22] = static_cast<uint8_t>(sequence << 4);
            f.bytes[23] = static_cast<uint8_t>(sequence >> 4);
            a.hear(f);
        };
        for (uint16_t i = 0; i < 200; ++i) {
            data(kStation, i);
            if (second) data(other, i);
        }
        std::vector<uint16_t> v;
        for (const air::Frame& f : a.heard())
            if (std::equal(kStation.begin(), kStation.end(), f.bytes.begin() + 10)) v.push_back(f.bytes[22] >> 4 | f.bytes[23] << 4);
        aps_.clear();
        return v;
    };
    const std::vector<uint16_t> alone = kept(false);
    EXPECT_GT(alone.size(), 40u);
    EXPECT_LT(alone.size(), 160u);
    EXPECT_EQ(kept(true), alone);
}

}  // namespace
