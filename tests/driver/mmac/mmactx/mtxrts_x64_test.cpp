// The exchanges on the air as tshark dissects the capture: an RTS from the
// adapter to the AP, the AP's CTS back, the frame; a CTS-to-self before a
// frame the diagnostic parameter protects so. Nothing malformed; each
// control frame's gap to the next is its air time at its radiotap rate and
// SIFS, and the Duration fields reserve the rest of the exchange.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

#include "air/capture.h"
#include "air/medium.h"
#include "mtxrts_fixture.h"
#include "support/ap_receiver.h"
#include "support/tshark.h"

namespace {

// 802.11 OFDM/ERP-OFDM air time of `bytes` (FCS included) at `mbps`, 2.4 GHz.
double ofdm_us(double mbps, size_t bytes) {
    return 20 + 4 * std::ceil((16 + 8.0 * bytes + 6) / (4 * mbps)) + 6;
}

}  // namespace

TEST_F(RtsTest, TsharkReadsTheExchangesOnTheAir) {
    REQUIRE_TSHARK();
    associate_with_threshold();
    const std::string path = ::testing::TempDir() + "rts_" + std::to_string(getpid()) + ".pcap";
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        air::Medium medium;
        medium.attach_capture(&w);
        ApReceiver ap(txf::kBssid, 6, true);  // the AP, on the RXON's channel, answers
        medium.join(ap);
        device().attach_air(&medium);
        auto& protectedByRts = packet(txf::Header{}, 200);
        ASSERT_EQ(send_one(protectedByRts), STATUS_SUCCESS);
        settle(20000);
        set_ordinal(MIB_ORD_SV_TX_PARAM_1, 2);  // CTS-to-self only
        auto& protectedByCts = packet(txf::Header{}, 30);
        ASSERT_EQ(send_one(protectedByCts), STATUS_SUCCESS);
        settle(20000);
        device().attach_air(nullptr);
        medium.leave(ap);
        EXPECT_EQ(completions(protectedByRts), std::vector<ULONG>{0u});
        EXPECT_EQ(completions(protectedByCts), std::vector<ULONG>{0u});
    }
    const auto d = tshark::dissect(path);
    for (const auto& p : d.problems) ADD_FAILURE() << p;
    const auto rows = tshark::fields(path, {"wlan.fc.type_subtype", "wlan.ra", "wlan.ta", "wlan.duration",
                                            "frame.time_relative", "radiotap.datarate", "radiotap.channel.freq",
                                            "frame.len", "radiotap.length"});
    std::vector<std::vector<std::string>> exchange;
    for (const auto& r : rows)
        if (r[0] == "0x001b" || r[0] == "0x001c" || r[0] == "0x0028" || r[0] == "0x0020") exchange.push_back(r);
    ASSERT_EQ(exchange.size(), 5u);
    const std::string ap = "00:1a:2b:3c:4d:5e", own = "02:57:56:00:00:01";
    // RTS, CTS, data; CTS-to-self, data.
    const char* kinds[] = {"0x001b", "0x001c", nullptr, "0x001c", nullptr};
    for (size_t i = 0; i < exchange.size(); ++i) {
        SCOPED_TRACE(i);
        if (kinds[i] != nullptr) {
            EXPECT_EQ(exchange[i][0], kinds[i]);
        }
        EXPECT_EQ(exchange[i][6], "2437");  // the RXON's channel
    }
    EXPECT_EQ(exchange[0][1], ap);
    EXPECT_EQ(exchange[0][2], own);
    EXPECT_EQ(exchange[1][1], own);
    EXPECT_EQ(exchange[3][1], own);  // to itself
    auto at = [&](size_t i) { return std::stod(exchange[i][4]) * 1e6; };
    auto rate = [&](size_t i) { return std::stod(exchange[i][5]); };
    auto duration = [&](size_t i) { return std::stoi(exchange[i][3]); };
    constexpr double kSifs = 10;
    // The next frame starts SIFS after the control frame ends.
    for (size_t i : {0u, 1u, 3u}) {
        SCOPED_TRACE(i);
        const size_t bytes = exchange[i][0] == "0x001b" ? 20 : 14;
        EXPECT_NEAR(at(i + 1) - at(i), ofdm_us(rate(i), bytes) + kSifs, 1.0);
    }
    // The CTS reserves what the RTS did, less SIFS and itself; both end with
    // the acknowledgement after the frame.
    EXPECT_EQ(duration(1), duration(0) - kSifs - ofdm_us(rate(1), 14));
    const size_t dataBytes = std::stoul(exchange[2][7]) - std::stoul(exchange[2][8]) + 4;
    const double ack = ofdm_us(rate(1), 14);  // at the CTS's (control response) rate
    EXPECT_EQ(duration(1), kSifs + ofdm_us(rate(2), dataBytes) + kSifs + ack);
    const size_t selfData = std::stoul(exchange[4][7]) - std::stoul(exchange[4][8]) + 4;
    EXPECT_EQ(duration(3), kSifs + ofdm_us(rate(4), selfData) + kSifs + ofdm_us(rate(3), 14));
    std::remove(path.c_str());
}
