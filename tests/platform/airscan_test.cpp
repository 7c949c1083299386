// The firmware's run of a scan command the lower MAC built: the channel
// entries one after the other in device time, the probes on the air, what
// the radio hears while it dwells, the notifications the upper MAC gets, and
// the aborts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "support/airscan_fixture.h"

namespace {

using namespace airscan;

class ScanRun : public AirScanTest, public ::testing::WithParamInterface<dev::Family> {};

// Each entry: tuned, started, probed when active (one probe per SSID bit,
// the template when none), dwelt on for its dwell, reported; then back to
// the RXON channel and complete.
TEST_P(ScanRun, EntriesInDeviceTimeWithTheirProbes) {
    start(GetParam());
    const uint16_t home = *device().radio_channel();
    const std::vector<Entry> entries{{1, 0x1 | 0x2 | 0x4, 1, 20, 50}, {6, 0x0, 1, 20, 40}, {11, 0x1, 1, 25, 50}};
    ASSERT_EQ(request(entries, {"alpha", "beta"}), STATUS_SUCCESS);
    const uint64_t asked = sim::now();
    const std::vector<Seen> seen = follow();
    ASSERT_EQ(statuses(seen), (std::vector<ULONG>{kStart, kResult, kStart, kResult, kStart, kResult, kComplete}));
    const uint16_t dwell[] = {20, 40, 25};
    const uint8_t channel[] = {1, 6, 11};
    EXPECT_GE(seen[0].time - asked, Adapter::kScanTuneTime);
    for (size_t i = 0; i < 3; ++i) {
        const Seen& s = seen[2 * i];
        const Seen& r = seen[2 * i + 1];
        SCOPED_TRACE(i);
        ASSERT_GE(s.body.size(), 14u);
        ASSERT_GE(r.body.size(), 2u);
        EXPECT_EQ(s.body[0], channel[i]);
        EXPECT_EQ(s.body[1], 1);  // 2.4 GHz
        EXPECT_EQ(r.body[0], channel[i]);
        EXPECT_EQ(r.body[1], 1);
        // The dwell from start to result; the tune between an entry's result and the next start.
        EXPECT_EQ(r.time - s.time, dwell[i] * kTuTicks);
        EXPECT_EQ(seen[2 * i + 2].time - r.time, Adapter::kScanTuneTime);
    }
    ASSERT_GE(seen.back().body.size(), 2u);
    EXPECT_EQ(seen.back().body[1], Adapter::kScanDone);
    EXPECT_EQ(device().radio_channel(), home);

    // The probes: on channel 1 one per SSID bit, its SSID in place of the
    // template's; on channel 11 the template itself; none on the passive entry.
    std::vector<std::pair<uint16_t, std::string>> probes;
    std::vector<uint16_t> numbers;  // their sequence numbers
    for (const air::Frame& f : medium_.log()) {
        if (f.bytes.empty() || f.bytes[0] != 0x40) continue;
        probes.emplace_back(f.mhz, ssid_of(f.bytes, 24));
        numbers.push_back(static_cast<uint16_t>((f.bytes[22] | f.bytes[23] << 8) >> 4));
        const size_t entry = f.mhz == 2412 ? 0 : f.mhz == 2462 ? 2 : 1;
        EXPECT_GT(f.time, seen[2 * entry].time - 100);  // after its entry's start, within its dwell
        EXPECT_LT(f.time, seen[2 * entry + 1].time);
        // The rest of the template follows the SSID: the rates element.
        const std::vector<uint8_t> tail{0x01, 0x04, 0x02, 0x04, 0x0B, 0x16};
        EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), f.bytes.rbegin()));
    }
    EXPECT_EQ(probes, (std::vector<std::pair<uint16_t, std::string>>{{2412, "alpha"}, {2412, "beta"}, {2462, ""}}));
    // Numbered one after the other from the station's one counter.
    ASSERT_EQ(numbers.size(), 3u);
    EXPECT_NE(numbers[0], 0);
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], (numbers[i - 1] + 1) & 0xFFF);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ScanRun, ::testing::Values(dev::Family::QNL, dev::Family::TVK, dev::Family::VLN84),
                         [](const auto& i) { return std::string(dev::family_info(i.param).name); });

// On 5 GHz the notifications name band 0 and the probe goes at 6 Mbit/s
// at the channel's centre; an access point there answers.
TEST_F(AirScanTest, FiveGigahertzEntries) {
    start(dev::Family::VLN84);
    air::ApConfig c;
    c.band24 = false;
    c.channel = 36;
    c.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    ap(c);
    ASSERT_EQ(request({{36, 0x1, 1, 20, 50}}, {}, 1), STATUS_SUCCESS);
    const std::vector<Seen> seen = follow();
    ASSERT_EQ(statuses(seen), (std::vector<ULONG>{kStart, kResult, kComplete}));
    EXPECT_EQ(seen[0].body[0], 36);
    EXPECT_EQ(seen[0].body[1], 0);
    EXPECT_EQ(seen[1].body[1], 0);
    std::vector<std::pair<uint16_t, uint8_t>> sent;  // (MHz, rate) of the probes and responses
    for (const air::Frame& f : medium_.log())
        if (f.bytes[0] == 0x40 || f.bytes[0] == 0x50) sent.emplace_back(f.mhz, f.rate_500k);
    EXPECT_EQ(sent, (std::vector<std::pair<uint16_t, uint8_t>>{{5180, 12}, {5180, 12}}));
    bool answered = false;
    for (const auto& f : received_) answered = answered || (f.size() > 24 && f[0] == 0x50);
    EXPECT_TRUE(answered);
}

// A channel is heard by its band as well as its number: while the radio
// dwells on 2.4 GHz channel 11, an AP on 5 GHz channel 11 (5055 MHz) is
// not heard, one on 2.4 GHz channel 11 is.
TEST_F(AirScanTest, ChannelsOfTheOtherBandWithTheSameNumberAreNotHeard) {
    start(dev::Family::VLN84);
    for (uint16_t channel : {7, 8, 11, 12}) {
        air::ApConfig c;
        c.name = "japan-" + std::to_string(channel);
        c.bssid = {0x00, 0x1A, 0x2B, 0x3C, 0x5D, static_cast<uint8_t>(channel)};
        c.band24 = false;
        c.ds = false;
        c.channel = channel;
        c.beacon_interval = 10;
        c.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
        ap(c);
    }
    air::ApConfig near;
    near.name = "near";
    near.channel = 11;
    near.beacon_interval = 10;
    ap(near);
    ASSERT_EQ(request({{7, 0x0, 1, 20, 40}, {8, 0x0, 1, 20, 40}, {11, 0x0, 1, 20, 40}, {12, 0x0, 1, 20, 40}}),
              STATUS_SUCCESS);
    follow();
    std::set<uint8_t> heard;  // the last byte of the beacons' BSSIDs
    for (const auto& f : received_)
        if (f.size() >= 24 && f[0] == 0x80) heard.insert(f[21]);
    EXPECT_EQ(heard, (std::set<uint8_t>{near.bssid[5]}));
    for (size_t i = 0; i < 4; ++i) EXPECT_GT(aps_[i]->beacons(), 0u);
}

// What the radio hears: the channel it dwells on and, weakened, those up to
// four channels away, only above -92 dBm, probe responses to its own probes
// (a hidden network only to the probe naming it).
TEST_F(AirScanTest, HearsTheChannelItDwellsOnAboveTheSensitivity) {
    start(dev::Family::VLN84);
    const auto cfg = [](const char* name, uint8_t last, uint16_t channel, int8_t dbm, uint16_t interval = 100) {
        air::ApConfig c;
        c.name = name;
        c.bssid = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, last};
        c.ssid = name;
        c.channel = channel;
        c.dbm = dbm;
        c.beacon_interval = interval;
        return c;
    };
    ap(cfg("near", 1, 1, -50));
    air::ApConfig edge = cfg("edge", 2, 1, -92);
    edge.noise_dbm = -110;  // a clean channel: only the sensitivity decides
    ap(edge);
    ap(cfg("far", 3, 1, -93, 10));  // beacons the radio would hear but for its level
    ap(cfg("beacons", 4, 6, -60, 10));  // beacons while the passive entry dwells
    ap(cfg("nearby", 5, 3, -40, 10));      // two channels from 1: heard 6 dB weaker
    ap(cfg("elsewhere", 8, 14, -40, 10));  // 12 MHz from 13, 22 from 11: never heard
    air::ApConfig hidden = cfg("secret", 6, 11, -60);
    hidden.hidden = true;
    ap(hidden);
    air::ApConfig shy = cfg("shy", 7, 11, -60);
    shy.hidden = true;
    ap(shy);
    ASSERT_EQ(request({{1, 0x1 | 0x2, 1, 20, 50}, {6, 0x0, 1, 20, 40}, {11, 0x1 | 0x2 | 0x4, 1, 20, 50}},
                      {"", "secret"}),
              STATUS_SUCCESS);
    follow();
    std::set<std::pair<uint8_t, uint8_t>> got;  // (BSSID's last byte, frame type)
    for (const auto& f : received_) {
        if (f.size() < 24 || (f[0] != 0x80 && f[0] != 0x50)) continue;
        got.insert({f[21], f[0]});
        if (f[0] != 0x50) continue;
        EXPECT_TRUE(std::equal(node_.begin(), node_.end(), f.begin() + 4));
        if (f[21] == 6) {
            EXPECT_EQ(ssid_of(f, 36), "secret");
        }
    }
    EXPECT_TRUE(got.contains({1, 0x50}));
    EXPECT_TRUE(got.contains({2, 0x50}));
    EXPECT_TRUE(got.contains({4, 0x80}));
    EXPECT_TRUE(got.contains({6, 0x50}));
    EXPECT_TRUE(got.contains({5, 0x80}));
    for (uint8_t b : {3, 7, 8})
        for (uint8_t t : {0x80, 0x50}) EXPECT_FALSE(got.contains({b, t})) << int(b) << " " << int(t);
    // The access points did answer on the air what the radio was away from or could not hear.
    EXPECT_EQ(aps_[2]->probe_responses(), 0u);  // it does not hear the probes either
    EXPECT_GT(aps_[5]->beacons(), 0u);
}

struct AbortCase {
    const char* name;
    bool ignore;      // the firmware misses the host's abort
    bool coexistence; // coexistence takes the radio instead
    std::vector<ULONG> expect;
    uint8_t status;
};

class ScanAbort : public AirScanTest, public ::testing::WithParamInterface<AbortCase> {};

// Stopped while the second entry dwells: no result for it, the tune back,
// the complete with the reason; an ignored abort lets the scan run out.
TEST_P(ScanAbort, EndsTheRunWhereItIs) {
    const AbortCase& k = GetParam();
    start(dev::Family::TVK);
    device().set_scan_abort_ignored(k.ignore);
    ASSERT_EQ(request({{1, 0x1, 1, 20, 50}, {6, 0x1, 1, 20, 50}, {11, 0x1, 1, 20, 50}}), STATUS_SUCCESS);
    int starts = 0;
    uint64_t stopped = 0;
    const std::vector<Seen> seen = follow(1000, [&](const Seen& s) {
        if (s.status != kStart || ++starts != 2) return;
        sim::advance_us(5000);
        stopped = sim::now();
        if (k.coexistence)
            EXPECT_TRUE(device().coexistence_abort_scan());
        else
            EXPECT_EQ(set(OID_ZWLAN_SCAN_ABORT, nullptr, 0), STATUS_SUCCESS);
    });
    EXPECT_EQ(statuses(seen), k.expect);
    ASSERT_GE(seen.back().body.size(), 2u);
    EXPECT_EQ(seen.back().body[1], k.status);
    if (!k.ignore) {
        EXPECT_LT(seen.back().time - stopped, 2 * Adapter::kScanTuneTime);
    }
    EXPECT_FALSE(device().scanning());
    EXPECT_FALSE(device().coexistence_abort_scan());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ScanAbort,
    ::testing::Values(AbortCase{"Host", false, false, {kStart, kResult, kStart, kComplete}, Adapter::kScanAborted},
                      AbortCase{"Ignored", true, false,
                                {kStart, kResult, kStart, kResult, kStart, kResult, kComplete}, Adapter::kScanDone},
                      AbortCase{"Coexistence", true, true, {kStart, kResult, kStart, kComplete},
                                Adapter::kScanCoexAborted}),
    [](const auto& i) { return std::string(i.param.name); });

// One scan at a time: a second command while one runs is refused and the
// first goes on to its end.
TEST_F(AirScanTest, ASecondScanWhileOneRunsIsRefused) {
    start(dev::Family::VLN84);
    ASSERT_EQ(request({{1, 0x1, 1, 20, 50}, {6, 0x1, 1, 20, 50}}), STATUS_SUCCESS);
    bool again = false;
    const std::vector<Seen> seen = follow(1000, [&](const Seen& s) {
        if (s.status == kStart && !again) {
            again = true;
            EXPECT_EQ(request({{11, 0x1, 1, 20, 50}}), STATUS_SUCCESS);
        }
    });
    EXPECT_EQ(statuses(seen), (std::vector<ULONG>{kStart, kRefused, kResult, kStart, kResult, kComplete}));
    EXPECT_EQ(seen.back().body[0], 2);  // both entries scanned
}

}  // namespace
