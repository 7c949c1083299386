// Data frames built by the NDIS-version layer, dissected by tshark.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "air/capture.h"
#include "common/utilities/mpdl.h"
#include "support/driver_test.h"
#include "support/tshark.h"

namespace {

// Has an independent decoder judge the frames: one is built from an A-MSDU subframe, the other is
// an internal null data frame. Both go into a capture file, and the fields tshark reads back are
// compared with the input bytes.
class Mpdl80211Tshark : public DriverTest {};

TEST_F(Mpdl80211Tshark, AmsduSubframeAndInternalFrameDissectCleanly) {
    REQUIRE_TSHARK();
    // The A-MSDU's own header: QoS data from the DS, TID 6.
    std::vector<UCHAR> mpdu(26, 0);
    mpdu[0] = 0x88;
    mpdu[1] = 0x02;
    const UCHAR da[6] = {0x02, 0xDD, 0xDD, 0xDD, 0xDD, 0x01}, bssid[6] = {0x02, 0xBB, 0xBB, 0xBB, 0xBB, 0x01};
    std::memcpy(&mpdu[4], da, 6);
    std::memcpy(&mpdu[10], bssid, 6);
    mpdu[22] = 0x30;  // sequence 3
    mpdu[24] = 0x06;
    // The length field, 36, is the 8-byte LLC header plus the 28-byte ARP message.
    const UCHAR sub[14] = {0x02, 0xDD, 0xDD, 0xDD, 0xDD, 0x01, 0x02, 0x55, 0x55, 0x55, 0x55, 0x09, 0, 36};
    std::vector<UCHAR> body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06};  // ARP
    const UCHAR arp[28] = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0x55, 0x55, 0x55, 0x55, 9, 10, 0, 0, 9,
                           0, 0, 0, 0, 0, 0, 10, 0, 0, 1};
    body.insert(body.end(), arp, arp + 28);
    UCHAR* frame = nullptr;
    ULONG len = 0;
    ASSERT_EQ(mpdlCreatePayloadFromAMSDU(sub, mpdu.data(), body.data(), static_cast<ULONG>(body.size()),
                                         &frame, &len),
              0);
    UCHAR* internal = nullptr;
    ULONG ilen = 0;
    const UCHAR src[6] = {0x02, 0x11, 0x11, 0x11, 0x11, 0x01};
    // With no payload the result is just a header, and the null data flag gives it subtype 4.
    ASSERT_EQ(mpdlConstructInternalDataPacket(src, da, nullptr, 0, MPDL_TXF_NULL_DATA, &internal, &ilen), 0);

    // The process id in the name keeps test processes running in parallel from overwriting each
    // other's capture.
    std::string path = testing::TempDir() + "mpdl_" + std::to_string(getpid()) + ".pcap";
    {
        // The inner scope destroys the writer before tshark opens the file. The frames are freed
        // only after both have been written.
        air::PcapWriter w(path);
        air::RadioInfo ri;
        ri.frequency_mhz = 5180;
        ri.has_mcs = true;
        ri.mcs = 7;
        w.write(10000, ri, frame, len);
        w.write(20000, ri, internal, ilen);
    }
    OS_MEM_FREE(frame, MPDL_AMSDU_BUFFER, 1);
    mpdlFreeInternalDataPacket(internal, ilen);

    auto d = tshark::dissect(path);
    for (auto& p : d.problems) ADD_FAILURE() << p;
    auto rows = tshark::fields(path, {"wlan.fc.type_subtype", "wlan.qos.tid", "wlan.sa", "wlan.da",
                                      "arp.src.proto_ipv4", "wlan.fc.ds"});
    ASSERT_EQ(rows.size(), 2u);
    // The value combines type and subtype: data is type 2 and QoS subtype 8, so 0x28, or 40. Both
    // notations are accepted because the output may be hexadecimal or decimal.
    EXPECT_TRUE(rows[0][0] == "0x0028" || rows[0][0] == "40") << rows[0][0];  // QoS data
    EXPECT_EQ(rows[0][1], "6");
    EXPECT_EQ(rows[0][2], "02:55:55:55:55:09");  // the subframe's source, as address 3
    EXPECT_EQ(rows[0][3], "02:dd:dd:dd:dd:01");
    EXPECT_EQ(rows[0][4], "10.0.0.9");
    EXPECT_TRUE(rows[1][0] == "0x0024" || rows[1][0] == "36") << rows[1][0];  // null data
    EXPECT_TRUE(rows[1][5] == "0x00" || rows[1][5] == "0") << rows[1][5];
    unlink(path.c_str());
}

}  // namespace
