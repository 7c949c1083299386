// The block-ack exchange on the air as tshark dissects it: the ADDBA
// request and response, the A-MPDU members with radiotap's A-MPDU status,
// the BlockAcks with their bitmaps, a BlockAckReq and the DELBA; nothing
// malformed.
#include <gtest/gtest.h>

#include "ba_air_fixture.h"
#include "support/tshark.h"

using namespace baair;

TEST_F(BaAirTest, TsharkReadsTheBlockAckExchange) {
    REQUIRE_TSHARK();
    const std::string path = ::testing::TempDir() + "ba_air.pcap";
    {
        air::PcapWriter pcap(path);
        medium_.attach_capture(&pcap);
        start(dev::Family::VLN84);
        agree(5, 200, 32);
        configure(200, 64, 64, 5);
        ap_->block_ack().lose(202);
        burst(200, 4, 5);
        ASSERT_TRUE(sim::run_until([] { return notifications().size() >= 2; }, 10));
        sim::advance(1);
        medium_.send({.channel = 1, .rate_500k = 12, .bytes = block_ack_request(5, 204), .from = "test"});
        sim::advance(1);
        ASSERT_TRUE(ap_->block_ack().end(kOwn, 5));
        sim::advance(1);
        medium_.attach_capture(nullptr);
    }
    const tshark::Dissection d = tshark::dissect(path);
    EXPECT_TRUE(d.problems.empty()) << d.problems.front();
    // Every frame but the beacons, one line each (the station associates
    // first: block-ack frames are class 3): subtype, A-MPDU reference
    // and last flag, sequence number and retry, the starting sequence
    // number, the BlockAck bitmap, then the action frames' fields.
    const auto rows =
        tshark::fields(path, {"wlan.fc.type_subtype", "radiotap.ampdu.reference", "radiotap.ampdu.flags.last",
                              "wlan.seq", "wlan.fc.retry", "wlan.fixed.ssc.sequence", "wlan.ba.bm",
                              "wlan.fixed.dialog_token", "wlan.fixed.status_code", "wlan.fixed.baparams.tid",
                              "wlan.fixed.baparams.buffersize", "wlan.fixed.batimeout", "wlan.fixed.reason_code",
                              "wlan.fixed.delba.param.initiator", "wlan.fixed.delba.param.tid", "wlan.ba.control.ba_type",
                              "wlan.qos.tid"});
    std::vector<std::string> lines;
    for (const auto& r : rows) {
        if (r.empty() || r[0] == "0x0008") continue;
        std::string l;
        for (const std::string& f : r) l += f + ",";
        lines.push_back(l);
    }
    const std::string ack = "0x001d,,,,0,,,,,,,,,,,,,";
    const std::vector<std::string> want = {
        "0x000b,,,1,0,,,,0x0000,,,,,,,,,", ack,                        // authentication
        "0x000b,,,1,0,,,,0x0000,,,,,,,,,", ack,
        "0x0000,,,2,0,,,,,,,,,,,,,", ack,                              // association
        "0x0001,,,2,0,,,,0x0000,,,,,,,,,", ack,
        "0x000d,,,0,0,200,,0x07,,0x0005,32,0x0000,,,,,,", ack,        // ADDBA request
        "0x000d,,,3,0,,,0x07,0x0000,0x0005,32,0x0000,,,,,,", ack,     // ADDBA response
        "0x0028,1,0,200,0,,,,,,,,,,,,5,",                              // the A-MPDU
        "0x0028,1,0,201,0,,,,,,,,,,,,5,",
        "0x0028,1,0,202,0,,,,,,,,,,,,5,",
        "0x0028,1,1,203,0,,,,,,,,,,,,5,",
        "0x0019,,,,0,200,0b00000000000000,,,,,,,,,0x0002,,",            // 202 missing
        "0x0028,2,1,202,1,,,,,,,,,,,,5,",                              // again, alone
        "0x0019,,,,0,200,0f00000000000000,,,,,,,,,0x0002,,",
        "0x0018,,,,0,204,,,,,,,,,,0x0002,,",                            // BlockAckReq
        "0x0019,,,,0,204,0000000000000000,,,,,,,,,0x0002,,",
        "0x000d,,,4,0,,,,,,,,0x0025,0,0x0005,,,", ack,                 // DELBA, reason 37
    };
    EXPECT_EQ(lines, want);
}
