// The receive service's packet filter, multicast lists and statistics
// requests, and how the filter marks group frames.
#include <gtest/gtest.h>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/utilphy.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacsys/mmacsys.h"
#include "support/rx_fixture.h"
#include "wvx/ndis_miniport.h"

namespace {

constexpr std::array<uint8_t, 6> kGroup{0x01, 0x00, 0x5E, 0x00, 0x00, 0x07};

class RxFilterTest : public RxTest {
protected:
    NTSTATUS query(ULONG oid, void* buffer, ULONG length, ULONG* written = nullptr, ULONG* needed = nullptr) {
        ULONG w = 0, n = 0;
        const NTSTATUS s = mmacAlMpQueryInformation(fp(), oid, buffer, length, &w, &n);
        if (written != nullptr) *written = w;
        if (needed != nullptr) *needed = n;
        return s;
    }
    ULONG packet_filter() {
        ULONG f = 0;
        EXPECT_EQ(query(OID_GEN_CURRENT_PACKET_FILTER, &f, sizeof f), STATUS_SUCCESS);
        return f;
    }
    NTSTATUS set_filter(ULONG f) { return set(OID_GEN_CURRENT_PACKET_FILTER, &f, sizeof f); }
    NTSTATUS set_list(ULONG oid, const std::vector<std::array<uint8_t, 6>>& list) {
        std::vector<uint8_t> b;
        for (const auto& a : list) b.insert(b.end(), a.begin(), a.end());
        return set(oid, b.data(), static_cast<ULONG>(b.size()));
    }
    ULONG list_bytes(ULONG oid) {
        std::vector<uint8_t> b(6 * 32);
        ULONG written = 0;
        EXPECT_EQ(query(oid, b.data(), static_cast<ULONG>(b.size()), &written), STATUS_SUCCESS);
        return written;
    }
};

TEST_F(RxFilterTest, ThePacketFilterIsFourBytesAndLosesItsPromiscuousBitsInExtSta) {
    EXPECT_EQ(packet_filter(), 11u);
    ULONG f = 0x21;
    EXPECT_EQ(set(OID_GEN_CURRENT_PACKET_FILTER, &f, 3), STATUS_WLAN_LENGTH_MISMATCH);
    const ULONG rxonBefore = stored().filterFlags;
    ASSERT_EQ(set_filter(0x00200021), STATUS_SUCCESS);
    EXPECT_EQ(packet_filter(), 0x1u);
    EXPECT_EQ(stored().filterFlags & MRX_FILTER_PROMISCUOUS, rxonBefore & MRX_FILTER_PROMISCUOUS);
    // In network-monitor operation the bits stay and the RXON gains promiscuous reception.
    set_ordinal(MIB_ORD_DOT11_CURRENT_OPERATION_MODE, 0x80000000);
    ASSERT_EQ(set_filter(0x00200021), STATUS_SUCCESS);
    EXPECT_EQ(packet_filter(), 0x00200021u);
    EXPECT_NE(stored().filterFlags & MRX_FILTER_PROMISCUOUS, 0u);
}

TEST_F(RxFilterTest, MulticastListsAreBoundedAndADot11SetEmptiesThe8023List) {
    std::vector<std::array<uint8_t, 6>> many(33, kGroup);
    EXPECT_EQ(set_list(OID_802_3_MULTICAST_LIST, many), NDIS_STATUS_MULTICAST_FULL);
    std::vector<uint8_t> seven(7, 1);
    EXPECT_EQ(set(OID_802_3_MULTICAST_LIST, seven.data(), 7), STATUS_WLAN_LENGTH_MISMATCH);
    ASSERT_EQ(set_list(OID_802_3_MULTICAST_LIST, {kGroup}), STATUS_SUCCESS);
    EXPECT_EQ(list_bytes(OID_802_3_MULTICAST_LIST), 6u);
    ASSERT_EQ(set_list(OID_DOT11_MULTICAST_LIST, {kGroup, kGroup}), STATUS_SUCCESS);
    EXPECT_EQ(list_bytes(OID_802_3_MULTICAST_LIST), 0u);
    EXPECT_EQ(list_bytes(OID_DOT11_MULTICAST_LIST), 12u);
    // A query buffer too short for the list: the bytes needed.
    UCHAR shortBuffer[6];
    ULONG needed = 0;
    EXPECT_EQ(query(OID_DOT11_MULTICAST_LIST, shortBuffer, 6, nullptr, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 12u);
}

// A group data frame is for the OS only when its address is listed and the
// filter has the multicast bit, or the filter has the all-multicast bit.
TEST_F(RxFilterTest, AGroupFrameIsMarkedRejectedUnlessTheFilterTakesIt) {
    struct Row {
        const char* what;
        ULONG filter;
        bool listed;
        bool rejected;
    };
    const Row rows[] = {
        {"listed, multicast bit", 0x0B, true, false},
        {"not listed, multicast bit", 0x0B, false, true},
        {"listed, directed and broadcast only", 0x09, true, true},
        {"not listed, all-multicast bit", 0x0D, false, false},
    };
    uint16_t sequence = 300;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(set_list(OID_DOT11_MULTICAST_LIST, r.listed ? std::vector<std::array<uint8_t, 6>>{kGroup}
                                                              : std::vector<std::array<uint8_t, 6>>{}),
                  STATUS_SUCCESS);
        ASSERT_EQ(set_filter(r.filter), STATUS_SUCCESS);
        indicated_.clear();
        keep_ = true;
        rx::Frame f = from_ap();
        f.a1 = kGroup;
        f.sequence = sequence++;
        air(f.bytes());
        ASSERT_EQ(kept_.size(), 1u);
        EXPECT_EQ(kept_[0]->descriptor->multicastRejected, r.rejected ? 1u : 0u);
        EXPECT_EQ(indicated_[0].block.multicastListed, r.listed ? 1u : 0u);
        give_back();
    }
}

// A frame of another BSS is not processed; a frame from the station itself is not for the OS.
TEST_F(RxFilterTest, ClassificationTakesTheBssAndTheSender) {
    rx::Frame other = from_ap();
    other.a2 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    air(other.bytes());
    EXPECT_TRUE(indicated_.empty());
    rx::Frame mine = from_ap();
    mine.a3 = me_;  // FromDS: address 3 is the source
    mine.sequence = 400;
    air(mine.bytes());
    ASSERT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(indicated_[0].block.notForIndication, 1u);
}

class RxStatisticsTest : public RxFilterTest {
protected:
    UTIL_PHY_TABLE saved_ = utilPhyTable;
    void SetUp() override {
        RxFilterTest::SetUp();
        utilPhyTable.count = 1;
        utilPhyTable.attributes[0].PhyType = dot11_phy_type_erp;
        set_ordinal(MIB_ORD_CURRENT_PHY_ID, dot11_phy_type_erp);
    }
    void TearDown() override {
        utilPhyTable = saved_;
        RxFilterTest::TearDown();
    }
};

TEST_F(RxStatisticsTest, StatisticsCountDuplicatesAsErrorsAndDiscardsAndResetToZero) {
    rx::Frame f = from_ap();
    f.sequence = 500;
    air(f.bytes());
    f.fc1 |= 0x08;  // the retry of it
    air(f.bytes());
    air(from_ap().bytes(), {}, 0x1);  // bad CRC
    NDIS_STATISTICS_INFO gen{};
    EXPECT_EQ(query(OID_GEN_STATISTICS, &gen, 100), STATUS_WLAN_LENGTH_MISMATCH);
    ASSERT_EQ(query(OID_GEN_STATISTICS, &gen, sizeof gen), STATUS_SUCCESS);
    EXPECT_EQ(gen.SupportedStatistics & 0x3B, 0x3Bu);
    EXPECT_EQ(gen.ifInErrors, 2u);    // FCS error and duplicate
    EXPECT_EQ(gen.ifInDiscards, 2u);  // the same two
    EXPECT_EQ(gen.ifHCInUcastPkts, 1u);
    EXPECT_GT(gen.ifHCInOctets, 0u);

    std::vector<uint8_t> buffer(sizeof(DOT11_STATISTICS));
    ULONG needed = 0;
    EXPECT_EQ(query(OID_ZWLAN_DOT11_STATISTICS_QUERY, buffer.data(), 300, nullptr, &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, sizeof(DOT11_STATISTICS));
    ASSERT_EQ(query(OID_ZWLAN_DOT11_STATISTICS_QUERY, buffer.data(), static_cast<ULONG>(buffer.size())),
              STATUS_SUCCESS);
    DOT11_STATISTICS s;
    std::memcpy(&s, buffer.data(), sizeof s);
    EXPECT_EQ(s.PhyCounters[0].ullFrameDuplicateCount, 1u);
    EXPECT_EQ(s.PhyCounters[0].ullFCSErrorCount, 1u);
    EXPECT_EQ(s.MacUcastCounters.ullReceivedFrameCount, 1u);
    EXPECT_EQ(s.MacUcastCounters.ullReceivedFailureFrameCount, 2u);  // the duplicate and the bad one

    ULONG none = 0;
    ASSERT_EQ(set(OID_ZWLAN_DOT11_STATISTICS_RESET, &none, sizeof none), STATUS_SUCCESS);
    ASSERT_EQ(query(OID_ZWLAN_DOT11_STATISTICS_QUERY, buffer.data(), static_cast<ULONG>(buffer.size())),
              STATUS_SUCCESS);
    std::memcpy(&s, buffer.data(), sizeof s);
    EXPECT_EQ(s.PhyCounters[0].ullFrameDuplicateCount, 0u);
    EXPECT_EQ(s.MacUcastCounters.ullReceivedFrameCount, 0u);
}

}  // namespace

namespace {

// Frames of the PAN context, with the PAN's RXON sent: management frames are
// processed for the PAN port; data from a station that is no PAN client is
// dropped (only class-1 frames of unknown senders go on).
TEST_F(RxFilterTest, PanContextFramesAreClassifiedForThePanPort) {
    RXON_CMD pan = stored(MIB_VORD_RXON_SENT);
    std::memcpy(pan.bssid, me_.data(), 6);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_PAN_RXON_SENT, sizeof pan, &pan), STATUS_SUCCESS);
    device().notify(NTFY_RX_PHY, rx::rx_phy_notification({}));
    rx::Frame probe = from_ap();
    probe.fc0 = 0x40;  // probe request
    probe.fc1 = 0;
    probe.tid = -1;
    probe.body = {0, 0};
    keep_ = true;
    constexpr uint32_t kPanContext = 2u << 22;
    device().notify(NTFY_RX_MPDU, rx::rx_mpdu_notification(probe.bytes(), 0x3 | kPanContext));
    rx::Frame data = from_ap();
    data.fc1 = 0x01;  // to the DS, as a PAN client sends
    data.a1 = me_;    // the PAN's BSSID
    device().notify(NTFY_RX_MPDU, rx::rx_mpdu_notification(data.bytes(), 0x3 | kPanContext));
    settle();
    ASSERT_EQ(kept_.size(), 1u);
    EXPECT_EQ(indicated_[0].block.panPort, 1u);
    EXPECT_EQ(indicated_[0].data, probe.bytes());
}

}  // namespace

namespace {

// Control frames are read only as far as they go: a 16-byte block ack has no
// sequence control, a 10-byte ACK or CTS no address 2 (each frame here is a
// heap block of its own length, so a read past it is caught).
TEST_F(RxFilterTest, ControlFramesAreNotReadPastTheirLength) {
    ASSERT_EQ(set_filter(0x0B | 0x00800000 | 0x00010000), STATUS_SUCCESS);  // directed control, raw data
    settle();
    auto control = [&](UCHAR fc0, size_t length, const std::array<uint8_t, 6>& a1) {
        std::vector<UCHAR> f(length, 0);
        f[0] = fc0;
        std::memcpy(f.data() + 4, a1.data(), 6);
        if (length >= 16) std::memcpy(f.data() + 10, from_ap().a2.data(), 6);
        return f;
    };
    MMAC_RX_CONTEXT* c = rxService();
    UCHAR indicate = 0, listed = 0, rejected = 0, forward = 0;
    ULONG result = 0;
    const std::vector<UCHAR> blockAck = control(0x94, 16, me_);
    prvmRXClassifyPacket(c, blockAck.data(), &indicate, &result, &listed, &rejected);
    EXPECT_EQ(result, MRX_RESULT_PROCESS);
    for (UCHAR fc0 : {UCHAR{0xD4}, UCHAR{0xC4}}) {  // ACK, CTS
        SCOPED_TRACE(int(fc0));
        const std::vector<UCHAR> f = control(fc0, 10, me_);
        prvmRXClassifyPacket(c, f.data(), &indicate, &result, &listed, &rejected);
        prvmRxUpdateDot11StatsOnNotifyRcvFrame(c, false, f.data(), 0, 0);
        prvmRxUpdateDot11StatsOnNotifyRcvFrame(c, false, f.data(), 0, 1);
    }
    // The PAN port: an ACK to its BSSID names no client.
    RXON_CMD pan = stored(MIB_VORD_RXON_SENT);
    std::memcpy(pan.bssid, me_.data(), 6);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_PAN_RXON_SENT, sizeof pan, &pan), STATUS_SUCCESS);
    const std::vector<UCHAR> ack = control(0xD4, 10, me_);
    prvmRXClassifyPacketPan(c, ack.data(), &indicate, &result, &forward, &listed);
    EXPECT_EQ(result, MRX_RESULT_DROP);
}

}  // namespace
