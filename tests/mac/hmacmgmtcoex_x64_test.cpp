// The coexistence report as sent dissects in tshark: a public action of the
// 20/40 coexistence kind with its two elements in order.
#include <unistd.h>
#include <cstdio>
#include <string>

#include "air/capture.h"
#include "mac/mgmtcoex_fixture.h"
#include "support/tshark.h"

namespace {

TEST_F(CoexTest, ReportFrameDissects) {
    REQUIRE_TSHARK();
    associate({ht(), kExtCapCoex});
    neighbour("leg", 6, {});
    neighbour("int", 1, {ht(0x4002)});
    const Bytes f = report();
    ASSERT_FALSE(f.empty());
    const std::string path = ::testing::TempDir() + "coexreport_" + std::to_string(getpid()) + ".pcap";
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        air::RadioInfo radio;
        radio.frequency_mhz = 2412;
        w.write(0, radio, f);
    }
    const tshark::Dissection d = tshark::dissect(path);
    EXPECT_TRUE(d.problems.empty()) << d.problems.front();
    const auto rows = tshark::fields(path, {"wlan.fc.type_subtype", "wlan.fixed.category_code",
                                            "wlan.fixed.publicact", "wlan.tag.number"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "0x000d");
    EXPECT_EQ(rows[0][1], "4");
    EXPECT_EQ(rows[0][2], "0x00");  // 20/40 coexistence management
    EXPECT_EQ(rows[0][3], "72,73");
    std::remove(path.c_str());
}

}  // namespace
