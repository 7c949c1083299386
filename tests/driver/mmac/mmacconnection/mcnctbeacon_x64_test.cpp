// The beacons the tests build dissect in tshark as the elements they carry.
#include <unistd.h>
#include <cstdio>
#include <string>

#include "air/capture.h"
#include "support/beacon_fixture.h"
#include "support/tshark.h"
#include "support/driver_test.h"

namespace {

// Builds two beacon frames, writes them to a capture file and lets tshark dissect it, so that an
// independent parser checks the beacon builder. The first frame keeps the default rates and adds
// an ERP element; the second is a 5 GHz beacon with OFDM rates only, HT and WMM. The rows are read
// in the order of writing: row 0 is the ERP beacon, row 1 the HT one.
TEST(BeaconFixtureTshark, ErpAndHtBeaconsDissectAsBuilt) {
    REQUIRE_TSHARK();
    // The process id in the name keeps test processes running side by side off each other's file.
    const std::string path = ::testing::TempDir() + "beacons_" + std::to_string(getpid()) + ".pcap";
    beacon::Spec g;
    g.erp = 0x02;
    beacon::Spec n;
    n.channel = 36;
    n.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    n.extended_rates.clear();
    n.ht = beacon::Ht{};
    n.ht->secondary = 3;
    n.wmm = true;
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        air::RadioInfo r24;
        r24.frequency_mhz = 2437;
        w.write(0, r24, beacon::frame(g));
        air::RadioInfo r5;
        r5.frequency_mhz = 5180;
        r5.rate_500k = 12;
        w.write(1000000, r5, beacon::frame(n));
    }
    const tshark::Dissection d = tshark::dissect(path);
    // The streamed front() is evaluated only when the check fails, that is when the list has an
    // entry.
    EXPECT_TRUE(d.problems.empty()) << d.problems.front();
    const auto rows = tshark::fields(path, {"wlan.bssid", "wlan.supported_rates", "wlan.erp_info.use_protection",
                                            "wlan.ht.info.primarychannel", "wlan.ht.info.secchanoffset",
                                            "wlan.ht.capabilities.width", "wlan.wfa.ie.type"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(rows[0][1], "0x82,0x84,0x8b,0x96,0x0c,0x12,0x18,0x24");
    EXPECT_EQ(rows[0][2], "1");
    EXPECT_EQ(rows[0][3], "");
    EXPECT_EQ(rows[1][1], "0x8c,0x12,0x98,0x24,0xb0,0x48,0x60,0x6c");
    EXPECT_EQ(rows[1][3], "36");
    EXPECT_EQ(rows[1][4], "0x03");
    EXPECT_EQ(rows[1][5], "1");
    EXPECT_EQ(rows[1][6], "0x02");
    std::remove(path.c_str());
}

}  // namespace
