// The air capture: pcap with radiotap, read back by tshark.
#include <gtest/gtest.h>

#include <unistd.h>

#include "air/capture.h"
#include "support/tshark.h"

namespace {

// A 53-byte beacon without its FCS: 24 bytes of header, 12 of fixed fields, then the SSID (8),
// rates (6) and DS (3) elements. The truncation test relies on this order and these sizes.
std::vector<uint8_t> beacon() {
    std::vector<uint8_t> f = {0x80, 0x00, 0x00, 0x00,                    // beacon, duration
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff,        // DA
                              0x02, 0x11, 0x22, 0x33, 0x44, 0x55,        // SA
                              0x02, 0x11, 0x22, 0x33, 0x44, 0x55,        // BSSID
                              0x10, 0x00,                                // sequence 1
                              1, 2, 3, 4, 5, 6, 7, 8,                    // timestamp
                              0x64, 0x00, 0x01, 0x04};                   // interval, ESS|short preamble
    const char ssid[] = "wavrex";
    f.push_back(0);
    f.push_back(6);
    // Six letters without the terminating zero, matching the length byte just pushed.
    f.insert(f.end(), ssid, ssid + 6);
    for (uint8_t b : {1, 4, 0x82, 0x84, 0x8b, 0x96}) f.push_back(b);  // supported rates
    f.push_back(3);                                                     // DS parameter set
    f.push_back(1);
    f.push_back(6);
    return f;
}

TEST(Capture, TsharkReadsRadiotapAndFrame) {
    REQUIRE_TSHARK();
    // The process id keeps test processes running at once from writing the same file.
    std::string path = testing::TempDir() + "capture_" + std::to_string(getpid()) + ".pcap";
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        air::RadioInfo cck;
        cck.frequency_mhz = 2437;
        cck.rate_500k = 2;
        cck.signal_dbm = -55;
        // Times are in units of 100 ns: 15000000 is the 1.5 s expected below. This frame carries
        // no FCS, and its RadioInfo doesn't claim one.
        w.write(15000000, cck, beacon());
        air::RadioInfo ht;
        ht.frequency_mhz = 5180;
        ht.has_mcs = true;
        ht.mcs = 7;
        ht.short_gi = true;
        ht.fcs_included = true;
        std::vector<uint8_t> f = beacon();
        // Computed before the four bytes are appended, which go low byte first. fcs_included must
        // agree with them, or a reader would take the FCS for elements.
        uint32_t fcs = air::fcs32(f.data(), f.size());
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
        w.write(25000000, ht, f);
    }
    auto d = tshark::dissect(path);
    for (auto& p : d.problems) ADD_FAILURE() << p;
    auto rows = tshark::fields(path, {"frame.time_epoch", "radiotap.channel.freq", "radiotap.dbm_antsignal",
                                      "wlan.fc.type_subtype", "wlan.ssid", "wlan.ds.current_channel",
                                      "radiotap.mcs.index"});
    // Fatal, because the checks below index both rows; a column's number is its place in the field
    // list above.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].substr(0, 13), "1.500000000");
    EXPECT_EQ(rows[0][1], "2437");
    EXPECT_EQ(rows[0][2], "-55");
    // tshark may print the subtype in hex or decimal, and the SSID as text or as the hex of its
    // bytes, so either form passes.
    EXPECT_TRUE(rows[0][3] == "0x0008" || rows[0][3] == "8") << rows[0][3];
    EXPECT_TRUE(rows[0][4] == "wavrex" || rows[0][4] == "776176726578") << rows[0][4];
    EXPECT_EQ(rows[0][5], "6");
    EXPECT_EQ(rows[1][1], "5180");
    EXPECT_EQ(rows[1][6], "7");
    unlink(path.c_str());
}

// Pins polynomial, bit order and final inversion without needing tshark. The length 9 leaves out
// the string's terminating zero.
TEST(Capture, Fcs32MatchesTheCrc32CheckValue) {
    const char* s = "123456789";
    EXPECT_EQ(air::fcs32(reinterpret_cast<const uint8_t*>(s), 9), 0xCBF43926u);
}

}  // namespace

namespace {

// Shows that an empty problem list means something: tshark has to complain here. 53 - 12 leaves 41
// bytes; the SSID's letters start at 38, so three of the six promised remain.
TEST(Capture, TsharkFlagsATruncatedElement) {
    REQUIRE_TSHARK();
    std::string path = testing::TempDir() + "capture_bad_" + std::to_string(getpid()) + ".pcap";
    {
        air::PcapWriter w(path);
        std::vector<uint8_t> f = beacon();
        f.resize(f.size() - 12);  // cut inside the SSID element
        w.write(0, air::RadioInfo{}, f);
    }
    EXPECT_FALSE(tshark::dissect(path).problems.empty());
    unlink(path.c_str());
}

}  // namespace
