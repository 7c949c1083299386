// The (re)association requests the connection manager had sent, as tshark
// dissects them from a capture of the adapter's frames: nothing malformed,
// the capability, listen interval, SSID, rates and HT element the rules give.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "air/capture.h"
#include "mac/hcnct_fixture.h"
#include "support/tshark.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "tesk/mhiff.h"

namespace {

using namespace cnct;

class CnctDissectTest : public CnctHostTest {
protected:
    // The frames of this frame-control byte the adapter fetched, into a capture.
    std::string capture(uint8_t fc) {
        const std::string path = ::testing::TempDir() + "cnct_" + std::to_string(getpid()) + "_" +
                                 std::to_string(++captures_) + ".pcap";
        air::PcapWriter w(path);
        EXPECT_TRUE(w.ok());
        air::RadioInfo radio;
        radio.frequency_mhz = 2437;
        for (const auto& f : adapter_->frame_log())
            if (!f.frame.empty() && f.frame[0] == fc) w.write(f.time, radio, f.frame);
        return path;
    }
    std::vector<std::string> row(const std::string& path, const std::vector<std::string>& names) {
        const tshark::Dissection d = tshark::dissect(path);
        EXPECT_TRUE(d.problems.empty()) << (d.problems.empty() ? "" : d.problems.front());
        const auto rows = tshark::fields(path, names);
        std::remove(path.c_str());
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? std::vector<std::string>(names.size()) : rows[0];
    }
    int captures_ = 0;
};

// Capability (entry | field) & 0x263D, short preamble cleared with preamble
// mode 1; listen interval 10; the SSID and the rates; no HT element for a
// BSS without HT.
TEST_F(CnctDissectTest, TheAssociationRequestOfALegacyBss) {
    REQUIRE_TSHARK();
    for (ULONG preamble : {0u, 1u}) {
        SCOPED_TRACE(preamble);
        start();
        ULONG v = preamble;
        ASSERT_EQ(hmacAlPtSetOrdinal(ctx_->upperMac, MIB_ORD_PREAMBLE_MODE, 0, &v, sizeof v), STATUS_SUCCESS);
        authenticate();
        ASSERT_NE(sent(0x00), nullptr);
        const auto r = row(capture(0x00), {"wlan.fixed.capabilities", "wlan.fixed.listen_ival", "wlan.ssid",
                                           "wlan.supported_rates", "wlan.tag.number"});
        const unsigned want = (spec_.capability & 0x263D) & (preamble == 1 ? ~0x20u : ~0u);
        EXPECT_EQ(std::stoul(r[0], nullptr, 16), want);
        EXPECT_EQ(r[1], "0x000a");
        std::string hex;
        for (unsigned char ch : spec_.ssid) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", ch);
            hex += two;
        }
        EXPECT_TRUE(r[2] == spec_.ssid || r[2] == hex) << r[2];
        EXPECT_FALSE(r[3].empty());
        EXPECT_EQ(r[4].find("45"), std::string::npos);
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        DriverTest::SetUp();
    }
}

// An HT BSS on channel 6: the HT capabilities element, 40 MHz only for a
// 40 MHz BSS with a secondary channel while the lower MAC's 2.4 GHz channel
// mode and its 2.4 GHz 40 MHz capability are on; or with SendVendorSpecificHtIe
// only its vendor wrapper of length 31.
TEST_F(CnctDissectTest, TheHtElementPlainOrWrapped) {
    REQUIRE_TSHARK();
    struct Case {
        uint32_t vendor;
        bool fortyBss;  // the BSS: 40 MHz capable, secondary channel above
        ULONG channelMode24;
        ULONG cap24;    // the adapter's 40 MHz capability on 2.4 GHz
        const char* width;  // tshark's width field; nullptr: no element 45
    };
    const Case cases[] = {
        {0, false, 0, 0, "0"}, {0, false, 1, 1, "0"}, {0, true, 0, 1, "0"},
        {0, true, 1, 0, "0"},  {0, true, 1, 1, "1"},  {1, false, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "vendor " << c.vendor << " forty " << c.fortyBss << " mode24 "
                                        << c.channelMode24 << " cap24 " << c.cap24);
        beacon::Ht ht;
        ht.primary = 6;
        ht.secondary = c.fortyBss ? 1 : 0;
        ht.capability = c.fortyBss ? 0x000E : 0x000C;
        spec_.ht = ht;
        spec_.wmm = true;
        start(dev::Family::VLN84, {{"SendVendorSpecificHtIe", c.vendor}});
        // The 11n mode on and the adapter's MCS set, as the policy manager would set them.
        ULONG on = 1, rates = 0x00FFFF;
        ASSERT_EQ(hmacAlPtSetOrdinal(ctx_->upperMac, MIB_ORD_HT_MODE, 0, &on, sizeof on), STATUS_SUCCESS);
        ASSERT_EQ(hmacAlPtSetOrdinal(ctx_->upperMac, MIB_ORD_HT_RATES, 0, &rates, sizeof rates), STATUS_SUCCESS);
        ULONG mode24 = c.channelMode24, cap24 = c.cap24;
        ASSERT_EQ(hmacAlPtSetOrdinal(ctx_->upperMac, MIB_ORD_HT_CHANNEL_MODE_24, 0, &mode24, sizeof mode24),
                  STATUS_SUCCESS);
        ASSERT_EQ(hmacAlPtSetOrdinal(ctx_->upperMac, MIB_ORD_HT_CAP_1416, 0, &cap24, sizeof cap24), STATUS_SUCCESS);
        authenticate();
        ASSERT_NE(sent(0x00), nullptr);
        const auto r = row(capture(0x00), {"wlan.tag.number", "wlan.tag.length", "wlan.ht.capabilities.width"});
        if (c.width != nullptr) {
            EXPECT_NE(r[0].find("45"), std::string::npos) << r[0];
            EXPECT_EQ(r[2], c.width);
        } else {
            EXPECT_EQ(r[0].find("45"), std::string::npos) << r[0];
            EXPECT_NE(r[0].find("221"), std::string::npos) << r[0];
            EXPECT_NE(r[1].find("31"), std::string::npos) << r[1];
        }
        EXPECT_EQ(ordinal(MIB_ORD_HT_ASSOCIATION), 1u);
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        spec_ = beacon::Spec();
        DriverTest::SetUp();
    }
}

// An attempt to the active BSS is a reassociation: the request names the
// AP it leaves.
TEST_F(CnctDissectTest, AReassociationNamesTheOldAp) {
    REQUIRE_TSHARK();
    start();
    associate();
    ASSERT_EQ(attempt(), STATUS_SUCCESS);
    ASSERT_NE(sent(0xB0), nullptr);
    ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
    ASSERT_NE(sent(0x20), nullptr);
    const auto r = row(capture(0x20), {"wlan.fixed.current_ap", "wlan.fixed.listen_ival"});
    char bssid[18];
    std::snprintf(bssid, sizeof bssid, "%02x:%02x:%02x:%02x:%02x:%02x", spec_.bssid[0], spec_.bssid[1],
                  spec_.bssid[2], spec_.bssid[3], spec_.bssid[4], spec_.bssid[5]);
    EXPECT_EQ(r[0], bssid);
    EXPECT_EQ(r[1], "0x000a");
}

}  // namespace
