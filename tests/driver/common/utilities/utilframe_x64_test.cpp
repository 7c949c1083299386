// Frames built by the frame utilities and the NDIS-version layer, written to a
// pcap with radiotap headers and dissected by tshark.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "air/capture.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/utilframe.h"
#include "driver/common/utilities/mgmt_service_fixture.h"
#include "support/tshark.h"

namespace {

using Bytes = std::vector<UCHAR>;

const UCHAR kOwn[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kBssid[6] = {0x02, 0xBB, 0xBB, 0xBB, 0xBB, 0x01};
const UCHAR kPeer[6] = {0x02, 0xDD, 0xDD, 0xDD, 0xDD, 0x02};

Bytes ie(UCHAR id, Bytes body) {
    Bytes e = {id, static_cast<UCHAR>(body.size())};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

// A probe request as the scan service builds it in its flow: the SSID ahead
// of the element slots, the rates and HT capabilities in theirs.
Bytes probeRequest(CURRENT_FLOW* flow) {
    UCHAR build[256];
    MGMT_FRAME d{};
    d.header[0] = 0x40;
    std::memcpy(d.header + 4, kBssid, 6);  // the broadcast flag replaces these
    std::memcpy(d.header + 10, kOwn, 6);
    std::memcpy(d.header + 16, kBssid, 6);
    d.header[22] = 0x70;  // sequence 7
    DOT11_SSID ssid{};
    ssid.uSSIDLength = 11;
    std::memcpy(ssid.ucSSID, "wavrex-test", 11);
    UTIL_SSID_IE ssidIe;
    utilDot11SsidToSsid(&ssid, &ssidIe);
    std::memcpy(build, &ssidIe, ssidIe.length + 2u);
    d.fixedFields = build;
    d.fixedFieldsLength = ssidIe.length + 2u;
    d.bodyEnd = build + d.fixedFieldsLength;
    Bytes ht(26, 0);
    ht[0] = 0x2C;  // SM power save disabled, short GI in 20 MHz
    ht[2] = 0x1B;  // A-MPDU parameters
    ht[3] = 0xFF;  // MCS 0-7
    ht[15] = 0x01;  // TX MCS set defined
    const Bytes htIe = ie(UTIL_IE_ID_HT_CAPABILITIES, ht);
    // Added out of order: the slots decide the order on the air.
    EXPECT_EQ(utilAddIe(flow, &d.bodyEnd, htIe.data(), &d.ieTable[UTIL_IE_SLOT_HT_CAPABILITIES]), 0);
    // 1, 2, 5.5 and 11 Mbit/s basic, the eight OFDM rates not: eight in the
    // supported rates, four in the extended.
    EXPECT_EQ(utilAddRatesIe(flow, &d, 0x00FF0F00, 0, 1), 0);
    Bytes out(512);
    EXPECT_EQ(utilOrderMgmtFrame(&d, out.data(), static_cast<ULONG>(out.size()), 1), 0);
    out.resize(d.bodyEnd - out.data());
    return out;
}

// A QoS data frame to the access point: the packet's own header taken over,
// addressed to the DS, with its LLC header appended.
Bytes qosData() {
    Bytes own(26, 0);
    own[0] = 0x88;  // QoS data
    std::memcpy(&own[4], kPeer, 6);
    std::memcpy(&own[10], kOwn, 6);
    std::memcpy(&own[16], kBssid, 6);
    own[24] = 0x05;  // TID 5
    MPDL_MAC_HDR_INFO packet{};
    packet.header = own.data();
    packet.headerLength = 26;
    UCHAR area[64] = {};
    UCHAR destination[6] = {};
    ULONG headerLength = 0;
    EXPECT_EQ(mpdlCreateTxMacHdrPhase1(area, sizeof area, 0, &packet, 0, destination, &headerLength), 0);
    EXPECT_EQ(std::memcmp(destination, kPeer, 6), 0);
    EXPECT_EQ(mpdlTxSetDsAddresses(area, kBssid, destination, 0, 1), 0);
    const UCHAR llc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    MPDL_TX_HEADER_RECORD record{area, sizeof area, headerLength, headerLength + 28, 28 + 8};
    MPDL_LLC_RECORD snap{llc, 8};
    EXPECT_EQ(mpdlTxHandleLLCHeader(1, &record, &snap), 0);
    Bytes frame(area, area + record.headerLength);
    const Bytes ipUdp = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
                         0x30, 0x39, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00};
    frame.insert(frame.end(), ipUdp.begin(), ipUdp.end());
    return frame;
}

class UtilFrameTshark : public MgmtServiceTest {};

TEST_F(UtilFrameTshark, ProbeRequestActionAndQosDataDissectCleanly) {
    REQUIRE_TSHARK();
    Bytes probe;
    ASSERT_EQ(runInFlow([&](CURRENT_FLOW* flow) {
                  probe = probeRequest(flow);
                  return STATUS_SUCCESS;
              }),
              STATUS_SUCCESS);
    // The action frame: the request posted by the frame utilities, serialised
    // by the stand-in of the management-frame service.
    const UCHAR addba[] = {0x03, 0x00, 0x01, 0x02, 0x10, 0x00, 0x00, 0x10, 0x00};
    ASSERT_EQ(runInFlow([&](CURRENT_FLOW* flow) {
                  return utilPostActionFrame(flow, 3, kPeer, 0, addba, sizeof addba, 1);
              }),
              STATUS_SUCCESS);
    ASSERT_EQ(frames.size(), 1u);
    const Bytes action = frames[0];
    const Bytes data = qosData();

    std::string path = testing::TempDir() + "utilframe_" + std::to_string(getpid()) + ".pcap";
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        air::RadioInfo ri;
        w.write(10000, ri, probe);
        w.write(20000, ri, action);
        w.write(30000, ri, data);
    }
    auto d = tshark::dissect(path);
    for (auto& p : d.problems) ADD_FAILURE() << p;
    auto rows = tshark::fields(
        path, {"wlan.fc.type_subtype", "wlan.da", "wlan.bssid", "wlan.ssid", "wlan.supported_rates",
               "wlan.extended_supported_rates", "wlan.ht.capabilities", "wlan.fixed.category_code",
               "wlan.fixed.action_code", "wlan.fixed.baparams.buffersize", "wlan.qos.tid",
               "wlan.fc.ds", "ip.dst", "udp.dstport"});
    ASSERT_EQ(rows.size(), 3u);
    // tshark shows numbers in decimal or hex depending on its version.
    auto numbers = [](const std::string& v) {
        std::vector<long> out;
        size_t start = 0;
        while (start < v.size()) {
            size_t comma = v.find(',', start);
            out.push_back(std::stol(v.substr(start, comma - start), nullptr, 0));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return out;
    };
    auto subtype = [&](const std::string& v, long n) { return numbers(v) == std::vector<long>{n}; };
    // Probe request: broadcast, the SSID, eight rates, four more, HT capabilities.
    EXPECT_TRUE(subtype(rows[0][0], 0x04)) << rows[0][0];
    EXPECT_EQ(rows[0][1], "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(rows[0][2], "ff:ff:ff:ff:ff:ff");
    EXPECT_TRUE(rows[0][3] == "wavrex-test" || rows[0][3] == "7761767265782d74657374") << rows[0][3];
    EXPECT_EQ(numbers(rows[0][4]), (std::vector<long>{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}));
    EXPECT_EQ(numbers(rows[0][5]), (std::vector<long>{0x30, 0x48, 0x60, 0x6C}));
    EXPECT_TRUE(subtype(rows[0][6], 0x2C)) << rows[0][6];
    // Action: block ack, ADDBA request, a 64-frame buffer.
    EXPECT_TRUE(subtype(rows[1][0], 0x0D)) << rows[1][0];
    EXPECT_EQ(rows[1][1], "02:dd:dd:dd:dd:02");
    EXPECT_TRUE(subtype(rows[1][7], 3)) << rows[1][7];
    EXPECT_TRUE(subtype(rows[1][8], 0)) << rows[1][8];
    EXPECT_TRUE(subtype(rows[1][9], 64)) << rows[1][9];
    // QoS data to the DS: TID 5, the access point as BSSID, the peer behind it.
    EXPECT_TRUE(subtype(rows[2][0], 0x28)) << rows[2][0];
    EXPECT_EQ(rows[2][1], "02:dd:dd:dd:dd:02");
    EXPECT_EQ(rows[2][2], "02:bb:bb:bb:bb:01");
    EXPECT_TRUE(subtype(rows[2][10], 5)) << rows[2][10];
    EXPECT_TRUE(subtype(rows[2][11], 1)) << rows[2][11];
    EXPECT_EQ(rows[2][12], "10.0.0.1");
    EXPECT_EQ(rows[2][13], "53");
    unlink(path.c_str());
}

}  // namespace
