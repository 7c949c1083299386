// What a scan among access points puts on the air, as tshark dissects the
// capture: no malformed frame, each beacon at its DS channel's frequency,
// the probes carrying the SSIDs the scan asked for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>

#include "air/capture.h"
#include "support/airscan_fixture.h"
#include "support/tshark.h"

namespace {

using namespace airscan;

// tshark shows an SSID as text or as hex bytes, depending on its version; an empty one as missing.
std::string ssid_text(const std::string& field) {
    // A wildcard or hidden SSID then compares equal to the "" in the expected sets below.
    if (field == "<MISSING>") return "";
    // An odd length or a character outside 0-9a-f marks plain text, so an SSID used here needs one
    // or the other; a name like "cafe" would be decoded as two bytes.
    if (field.size() % 2 != 0 || field.find_first_not_of("0123456789abcdef") != std::string::npos) return field;
    std::string s;
    // Two hex digits make one character: "6874" gives 0x68 and 0x74, "ht".
    for (size_t i = 0; i < field.size(); i += 2) s.push_back(static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16)));
    return s;
}

TEST_F(AirScanTest, TsharkReadsTheAirOfAScan) {
    REQUIRE_TSHARK();
    // The process id keeps test processes running at the same time from writing to one file.
    const std::string path = testing::TempDir() + "airscan_" + std::to_string(getpid()) + ".pcap";
    {
        // The writer lives only in this block, so it is destroyed before tshark opens the path.
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        medium_.attach_capture(&w);
        start(dev::Family::VLN84);
        const auto cfg = [](const char* name, uint8_t last, uint16_t channel, bool band24 = true) {
            air::ApConfig c;
            c.name = name;
            c.ssid = name;
            c.bssid = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, last};
            c.channel = channel;
            c.band24 = band24;
            c.beacon_interval = 20;
            return c;
        };
        // The access points differ in their optional features, so that tshark gets varied elements
        // to dissect.
        air::ApConfig ht = cfg("ht", 1, 1);
        ht.ht = air::ApConfig::Ht{};
        ht.ht->width40 = true;
        ht.ht->vendor = true;
        ht.coexistence_management = true;
        ht.obss_scan = air::ApConfig::ObssScan{};
        ht.wmm = true;
        ht.security = air::Security::Wpa2;
        ht.wps = true;
        ht.erp = 0x02;
        ap(ht);
        air::ApConfig legacy = cfg("legacy", 2, 6);
        legacy.rates = {0x82, 0x84, 0x8B, 0x96};
        legacy.security = air::Security::Wpa;
        legacy.quiet = air::ApConfig::Quiet{};
        legacy.csa = air::ApConfig::ChannelSwitch{};
        legacy.ssid_list = {"guest", "iot"};
        ap(legacy);
        air::ApConfig hidden = cfg("hidden-net", 3, 11);
        hidden.hidden = true;
        hidden.security = air::Security::Wep;
        hidden.dtim_period = 3;
        ap(hidden);
        // No scan entry visits channel 36; this AP's beacons are captured because the capture
        // hangs on the medium, not on the radio.
        air::ApConfig five = cfg("five", 4, 36, false);
        five.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
        ap(five);
        // In 0x7, bit 0 makes the entry active and bits 1 and 2 pick the two SSIDs, so each
        // channel gets a wildcard probe and one naming the hidden network.
        ASSERT_EQ(request({{1, 0x7, 1, 30, 50}, {6, 0x7, 1, 30, 50}, {11, 0x7, 1, 30, 50}}, {"", "hidden-net"}),
                  STATUS_SUCCESS);
        follow();
        // The medium outlives the writer and must not keep its address.
        medium_.attach_capture(nullptr);
    }
    const tshark::Dissection d = tshark::dissect(path);
    for (const std::string& p : d.problems) ADD_FAILURE() << p;
    const auto rows = tshark::fields(path, {"wlan.fc.type_subtype", "radiotap.channel.freq",
                                            "wlan.ds.current_channel", "wlan.ssid", "wlan.sa"});
    std::map<std::string, std::set<std::string>> probed;  // frequency -> SSIDs
    std::set<std::string> beaconed, answered;
    const std::string node = [this] {
        char b[18];
        std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", node_[0], node_[1], node_[2], node_[3], node_[4],
                      node_[5]);
        return std::string(b);
    }();
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 5u);
        // Base 0 accepts both "8" and "0x0008".
        const int subtype = std::stoi(r[0], nullptr, 0);
        if (subtype == 8) {
            const int ds = std::stoi(r[2]);
            // Channel 6 gives 2407 + 30 = 2437 MHz, channel 36 gives 5000 + 180 = 5180 MHz.
            EXPECT_EQ(std::stoi(r[1]), ds <= 14 ? 2407 + 5 * ds : 5000 + 5 * ds) << r[4];
            beaconed.insert(r[4]);
        } else if (subtype == 4) {
            EXPECT_EQ(r[4], node);
            probed[r[1]].insert(ssid_text(r[3]));
        } else if (subtype == 5) {
            answered.insert(ssid_text(r[3]));
        }
    }
    // Counted by address, as a hidden network's beacon does not name it.
    EXPECT_EQ(beaconed.size(), 4u);
    const std::set<std::string> asked{"", "hidden-net"};
    EXPECT_EQ(probed, (std::map<std::string, std::set<std::string>>{{"2412", asked}, {"2437", asked}, {"2462", asked}}));
    // "five" is absent because no probe goes out on its channel; "hidden-net" appears because a
    // probe named it.
    EXPECT_EQ(answered, (std::set<std::string>{"ht", "legacy", "hidden-net"}));
    unlink(path.c_str());
}

}  // namespace
