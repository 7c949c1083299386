// The probe requests of the scan's jobs, as tshark dissects them: an
// operating-system scan's one per band with the wildcard SSID and no CCK rate
// in the 5.2 GHz one; a directed job's with its SSID. No malformed frame.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "air/capture.h"
#include "mac/hscn_scan_fixture.h"
#include "support/tshark.h"

namespace {

// The jobs' probe requests as tshark dissects them (none malformed): the
// fields of each, in the jobs' order.
std::vector<std::vector<std::string>> dissectProbes(const std::vector<HSCN_SCAN_JOB*>& js, const char* name,
                                                    const std::vector<std::string>& fields) {
    const std::string path = testing::TempDir() + name + std::to_string(getpid()) + ".pcap";
    {
        air::PcapWriter w(path);
        EXPECT_TRUE(w.ok());
        for (HSCN_SCAN_JOB* j : js) {
            air::RadioInfo info;
            info.frequency_mhz = j->request.band == HSCN_BAND_24 ? 2412 : 5180;
            info.rate_500k = j->request.band == HSCN_BAND_24 ? 2 : 12;
            w.write(0, info, j->probe, j->request.probeLength);
        }
    }
    const tshark::Dissection d = tshark::dissect(path);
    EXPECT_TRUE(d.problems.empty()) << d.verbose.substr(0, 6000);
    auto rows = tshark::fields(path, fields);
    unlink(path.c_str());
    return rows;
}

TEST_F(ScanJobTest, ProbeRequestsOfBothBandsDissectCleanly) {
    REQUIRE_TSHARK();
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 2);
    Bytes r = osRequest({"net"}, {dot11_phy_type_any});
    ASSERT_EQ(buildNormal(&r, true), STATUS_SUCCESS);
    const auto js = jobs();
    ASSERT_EQ(js.size(), 2u);
    const auto rows = dissectProbes(js, "scanprobe_", {"wlan.fc.type_subtype", "wlan.ssid", "wlan.supported_rates",
                                                       "wlan.extended_supported_rates"});
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(js[i]->request.band);
        ASSERT_EQ(rows[i].size(), 4u);
        EXPECT_EQ(rows[i][0], "0x0004");
        EXPECT_TRUE(rows[i][1].empty() || rows[i][1] == "<MISSING>") << rows[i][1];
        // Supported rates, then the extended ones, as the lower MAC's operational
        // word has them (no basic rate): the CCK rates only at 2.4 GHz.
        const std::string rates = rows[i][2] + "," + rows[i][3];
        const std::string ofdm = "0x0c,0x12,0x18,0x24,0x30,0x48,0x60,0x6c";
        EXPECT_EQ(rates, js[i]->request.band == HSCN_BAND_24 ? "0x02,0x04,0x0b,0x16," + ofdm : ofdm + ",");
    }
}

// A roaming job probes for the policy's SSID alone: directed, its probe
// request carries that SSID, on either band.
TEST_F(ScanJobTest, ADirectedJobsProbeRequestCarriesItsSsid) {
    REQUIRE_TSHARK();
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 2);
    setAccumulated("home-lab1");
    Bytes t = trigger(HSCN_TRIGGER_POLICY, {{HSCN_BAND_24, 6}, {HSCN_BAND_52, 36}});
    ASSERT_EQ(call([&] { return prvHscnBuildScanReqRoaming(c, flow, t.data(), static_cast<ULONG>(t.size())); }),
              STATUS_SUCCESS);
    pump();
    const auto js = jobs();
    ASSERT_EQ(js.size(), 2u);
    const auto rows =
        dissectProbes(js, "scanprobe_directed_", {"wlan.fc.type_subtype", "wlan.ssid", "wlan.supported_rates"});
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(js[i]->request.band);
        ASSERT_EQ(rows[i].size(), 3u);
        EXPECT_EQ(rows[i][0], "0x0004");
        EXPECT_EQ(rows[i][1], "686f6d652d6c616231");  // tshark shows the SSID's bytes: "home-lab1"
        EXPECT_EQ(rows[i][2].rfind("0x02,", 0) == 0, js[i]->request.band == HSCN_BAND_24) << rows[i][2];
    }
}

}  // namespace
