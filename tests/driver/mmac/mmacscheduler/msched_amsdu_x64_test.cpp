// Three QoS packets whose subframes stay below 1600 bytes leave as one
// A-MSDU, as tshark dissects it; a fourth that would reach 1600 waits for the
// next extraction and leaves on its own.
#include <unistd.h>

#include <string>

#include "air/capture.h"
#include "support/amsdu_fixture.h"
#include "support/tshark.h"

namespace {

// 471 bytes behind the LLC header: subframes of 14 + 479 bytes, 3 bytes of
// padding after each but the last: 26 + 3 x 493 + 2 x 3 = 1511; a fourth
// subframe would make 2007.
constexpr ULONG kPayload = 471;

}  // namespace

TEST_F(AmsduTest, ThreePacketsMakeOneAmsduAndAFourthWaits) {
    REQUIRE_TSHARK();
    associate_amsdu();
    std::vector<txf::Packet*> list;
    for (int i = 0; i < 4; ++i) list.push_back(&packet(txf::qos(0), kPayload));
    ASSERT_EQ(send(list), STATUS_SUCCESS);
    settle(20000);
    const auto f = data_frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_TRUE(is_amsdu(f[0]));
    EXPECT_EQ(f[0].frame.size(), 1511u);
    EXPECT_FALSE(is_amsdu(f[1]));
    EXPECT_EQ(f[1].frame.size(), list[3]->frame.size());
    for (txf::Packet* p : list) EXPECT_EQ(completions(*p), std::vector<ULONG>{0u});
    // Both numbered by the TID, one after the other.
    auto seq = [](const dev::Adapter::Frame& x) { return x.frame[22] | x.frame[23] << 8; };
    EXPECT_EQ(seq(f[1]), seq(f[0]) + 0x10);

    const std::string path = ::testing::TempDir() + "amsdu_" + std::to_string(getpid()) + ".pcap";
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        uint64_t t = 0;
        for (const auto& x : f) w.write(t += 10000, air::RadioInfo{}, x.frame);
    }
    const tshark::Dissection d = tshark::dissect(path);
    EXPECT_TRUE(d.problems.empty()) << (d.problems.empty() ? "" : d.problems.front());
    const auto rows = tshark::fields(path, {"wlan.qos.amsdupresent", "wlan.ra", "wlan.ta",
                                            "wlan_aggregate.a_mdsu.subframe", "wlan_aggregate.a_mdsu.length",
                                            "data.len"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_EQ(rows[0][1], "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(rows[0][2], "02:57:56:00:00:01");
    // Three subframes, each found where the padding after the one before
    // puts it; no padding after the last (1511 = 26 + 3 x 493 + 2 x 3).
    EXPECT_EQ(rows[0][3], "1,1,1");
    EXPECT_EQ(rows[0][4], "479,479,479");
    EXPECT_EQ(rows[0][5], "471,471,471");
    EXPECT_EQ(rows[1][0], "0");
    EXPECT_EQ(rows[1][3], "");
    EXPECT_EQ(rows[1][5], "471");
    EXPECT_NE(d.verbose.find("Destination address: 02:66:77:88:99:aa"), std::string::npos);
    // Address 3 of an A-MSDU sent to the DS is the BSSID.
    EXPECT_TRUE(std::equal(txf::kBssid.begin(), txf::kBssid.end(), f[0].frame.begin() + 16));
    // The AP gets the four MSDUs.
    const auto got = ap_msdus();
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].body, list[i]->msdu()) << i;
    unlink(path.c_str());
}
