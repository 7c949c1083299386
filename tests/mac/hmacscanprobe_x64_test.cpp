// The probe requests of an operating-system scan's jobs, as tshark dissects
// them: one per band, no malformed frame, the wildcard SSID, and no CCK rate
// in the 5.2 GHz one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "air/capture.h"
#include "mac/hscn_scan_fixture.h"
#include "support/tshark.h"

namespace {

TEST_F(ScanJobTest, ProbeRequestsOfBothBandsDissectCleanly) {
    REQUIRE_TSHARK();
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 2);
    Bytes r = osRequest({"net"}, {dot11_phy_type_any});
    ASSERT_EQ(buildNormal(&r, true), STATUS_SUCCESS);
    const auto js = jobs();
    ASSERT_EQ(js.size(), 2u);
    const std::string path = testing::TempDir() + "scanprobe_" + std::to_string(getpid()) + ".pcap";
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        for (HSCN_SCAN_JOB* j : js) {
            air::RadioInfo info;
            info.frequency_mhz = j->request.band == HSCN_BAND_24 ? 2412 : 5180;
            info.rate_500k = j->request.band == HSCN_BAND_24 ? 2 : 12;
            w.write(0, info, j->probe, j->request.probeLength);
        }
    }
    const tshark::Dissection d = tshark::dissect(path);
    EXPECT_TRUE(d.problems.empty()) << d.verbose.substr(0, 6000);
    const auto rows = tshark::fields(path, {"wlan.fc.type_subtype", "wlan.ssid", "wlan.supported_rates",
                                            "wlan.extended_supported_rates"});
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(js[i]->request.band);
        ASSERT_EQ(rows[i].size(), 4u);
        EXPECT_EQ(rows[i][0], "0x0004");
        EXPECT_TRUE(rows[i][1].empty() || rows[i][1] == "<MISSING>") << rows[i][1];
        // Supported rates, then the extended ones: the CCK rates (basic) only at 2.4 GHz.
        const std::string rates = rows[i][2] + "," + rows[i][3];
        const std::string ofdm = "0x0c,0x12,0x18,0x24,0x30,0x48,0x60,0x6c";
        EXPECT_EQ(rates, js[i]->request.band == HSCN_BAND_24 ? "0x82,0x84,0x8b,0x96," + ofdm : ofdm + ",");
    }
    unlink(path.c_str());
}

}  // namespace
