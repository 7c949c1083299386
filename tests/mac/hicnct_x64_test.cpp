// The IBSS beacons the adapter sent, as tshark dissects them from a capture
// of the air: nothing malformed; created, the IBSS bit, short slot clear,
// the capped ATIM window, ERP 0, the DS parameter set; joined, the peer's
// 16-bit ATIM window and its basic rates.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "air/capture.h"
#include "mac/hicnct_fixture.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "support/tshark.h"

namespace {

using namespace icnct;

class IcnctDissectTest : public IcnctHostTest {
protected:
    // Our beacons on the air, into a capture; one row per beacon.
    std::vector<std::vector<std::string>> beacons(const std::vector<std::string>& names) {
        const std::string path = ::testing::TempDir() + "icnct_" + std::to_string(getpid()) + ".pcap";
        {
            air::PcapWriter w(path);
            EXPECT_TRUE(w.ok());
            for (const auto& f : adapter_->air_log()) {
                if (f.frame.empty() || f.frame[0] != 0x80) continue;
                air::RadioInfo r;
                r.frequency_mhz = f.mhz;
                r.rate_500k = f.rate_500k;
                w.write(f.time, r, f.frame);
            }
        }
        const tshark::Dissection d = tshark::dissect(path);
        EXPECT_TRUE(d.problems.empty()) << (d.problems.empty() ? "" : d.problems.front());
        auto rows = tshark::fields(path, names);
        std::remove(path.c_str());
        return rows;
    }
};

const std::vector<std::string> kFields{"wlan.fixed.capabilities.ibss", "wlan.fixed.capabilities.short_slot_time",
                                       "wlan.ibss.atim_windows",        "wlan.erp_info",
                                       "wlan.ds.current_channel",       "wlan.ssid",
                                       "wlan.supported_rates",          "wlan.bssid",
                                       "wlan.fixed.timestamp"};

TEST_F(IcnctDissectTest, TheCreatedIbssBeaconsOnTheAir) {
    REQUIRE_TSHARK();
    boot();
    const MIB_BSS_KEY key = create(80);
    host_.run(300);
    const auto rows = beacons(kFields);
    ASSERT_GE(rows.size(), 2u);
    char bssid[18];
    std::snprintf(bssid, sizeof bssid, "%02x:%02x:%02x:%02x:%02x:%02x", key.bssid[0], key.bssid[1], key.bssid[2],
                  key.bssid[3], key.bssid[4], key.bssid[5]);
    for (const auto& r : rows) {
        EXPECT_EQ(r[0], "1");
        EXPECT_EQ(r[1], "0");
        EXPECT_EQ(r[2], "0x0032");
        EXPECT_EQ(r[3], "0x00");
        EXPECT_EQ(r[4], "6");
        EXPECT_TRUE(r[5] == kSsid || r[5] == "7761767265782d6164686f63") << r[5];
        EXPECT_EQ(r[7], bssid);
    }
    // The firmware keeps the time: the timestamps go up.
    EXPECT_LT(std::stoull(rows.front()[8]), std::stoull(rows.back()[8]));
}

TEST_F(IcnctDissectTest, AJoinedIbssBeaconsWithThePeersAtimAndBasicRates) {
    REQUIRE_TSHARK();
    boot();
    auto p = peer(kOther);
    dev::IbssPeer::Config config = p->config();
    config.rates = {0x82, 0x84, 0x0B, 0x16};
    config.extended = {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    config.atim_tu = 0x0102;
    p = std::make_unique<dev::IbssPeer>(*adapter_, config);
    ASSERT_TRUE(heard(*p, 0x1234567));
    createEntry();
    ASSERT_EQ(connect(keyOf(kOther)), STATUS_SUCCESS);
    ASSERT_EQ(ibss()->state, HMAC_ICNCT_STATE_ASSOCIATED);
    host_.run(300);
    const auto rows = beacons(kFields);
    ASSERT_GE(rows.size(), 1u);
    for (const auto& r : rows) {
        EXPECT_EQ(r[0], "1");
        EXPECT_EQ(r[2], "0x0102");
        EXPECT_EQ(r[4], "6");
        // 1 and 2 Mbit/s basic (as the peer's), the rest of ours supported.
        EXPECT_EQ(r[6], "0x82,0x84,0x0b,0x16");
        EXPECT_EQ(r[7], "02:0e:55:00:00:09");
    }
}

}  // namespace
