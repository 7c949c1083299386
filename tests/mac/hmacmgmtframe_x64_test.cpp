// A frame built through the fill chain with its elements added out of slot
// order dissects in tshark as a sound frame with the elements in order.
#include <unistd.h>
#include <cstdio>
#include <string>

#include "air/capture.h"
#include "mac/mgmtframe_fixture.h"
#include "support/tshark.h"

namespace {

TEST_F(MgmtFrameTest, ProbeResponseFromFillHandlersDissects) {
    REQUIRE_TSHARK();
    keepSent();
    fillOn(HMAC_EV_PROBE_RESP_FILL);
    const UCHAR bssid[6] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    // An HT capabilities element: id and length, then 26 bytes. The capability word starts at
    // index 2, the A-MPDU byte is at 4 and the MCS set starts at 5.
    std::vector<UCHAR> ht(28, 0);
    ht[0] = 45;
    ht[1] = 26;
    ht[2] = 0x02;  // 20/40
    ht[5] = 0xFF;  // MCS 0-7
    // Listed almost backwards, so the order found by tshark can come only from the slots.
    const std::vector<UCHAR> elements[] = {
        ht,
        {221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0},  // WMM information
        {3, 1, 6},
        {1, 4, 0x82, 0x84, 0x8B, 0x96},
        {0, 5, 'p', 'r', 'o', 'b', 'e'},
    };
    fill = [&](CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* c) {
        // Offsets 10 and 16 are addresses 2 and 3, the transmitter and the BSSID. Address 1 is
        // left to the request's destination.
        std::memcpy(c->frame.header + 10, bssid, 6);
        std::memcpy(c->frame.header + 16, bssid, 6);
        UCHAR* fixed = c->frame.fixedFields;
        // Bytes 0 to 7 are the timestamp and stay as they are. The interval is little-endian in
        // bytes 8 and 9, the capability in 10 and 11.
        fixed[8] = 100;   // beacon interval
        fixed[10] = 0x01;  // ESS
        for (const auto& e : elements) EXPECT_EQ(hmfmAddIeToFill(flow, c, e.data()), STATUS_SUCCESS);
    };
    auto r = req(0x50);
    std::memset(r.destination, 0x66, 6);
    ASSERT_EQ(request(r), STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    const std::string path = ::testing::TempDir() + "mgmtframe_" + std::to_string(getpid()) + ".pcap";
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        air::RadioInfo radio;
        radio.frequency_mhz = 2437;
        w.write(0, radio, sent[0]);
    }
    const tshark::Dissection d = tshark::dissect(path);
    EXPECT_TRUE(d.problems.empty()) << d.problems.front();
    const auto rows = tshark::fields(path, {"wlan.fc.type_subtype", "wlan.ssid", "wlan.ds.current_channel",
                                            "wlan.tag.number", "wlan.fixed.beacon"});
    ASSERT_EQ(rows.size(), 1u);
    // Type 0 and subtype 5 in one number, which is the 0x50 of the request.
    EXPECT_EQ(rows[0][0], "0x0005");
    EXPECT_EQ(rows[0][1], "70726f6265");  // "probe"
    EXPECT_EQ(rows[0][2], "6");
    EXPECT_EQ(rows[0][3], "0,1,3,221,45");  // WMM (slot 38) before HT (56)
    std::remove(path.c_str());
}

}  // namespace
