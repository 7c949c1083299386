// An independent BSS on the air: the adapter model beacons at the target
// times of the TSF the driver set, each beacon reported back to the IBSS
// service; the firmware's awake-state report; a peer station beaconing on
// the air, learnt through the receive path and forgotten when it falls silent.
#include "support/ibss_fixture.h"

#include "device/ibsspeer.h"
#include "mmac/mmacrx/mmacrx.h"

#include "common/utilities/wlanstatus.h"

namespace {

uint64_t timestamp(const std::vector<uint8_t>& f) {
    uint64_t t = 0;
    for (int i = 7; i >= 0; --i) t = t << 8 | f[24 + i];
    return t;
}

}  // namespace

TEST_F(IbssTest, TheFirmwareBeaconsAtEachTargetTimeUntilTheBssIsLeft) {
    start(dev::Family::VLN84);
    setup();
    start_ibss(250000, 100);
    hmacup::reset();
    const std::vector<uint8_t> beacon = device().firmware().beacon->frame;
    EXPECT_TRUE(device().air_log().empty());
    // TSF 250000 us, 102400 us apart: 307200, 409600 and 512000 in the next 300 ms.
    sim::advance_us(300000);
    const auto& air = device().air_log();
    ASSERT_EQ(air.size(), 3u);
    const auto statuses = indicated(MICNCT_IND_BEACON_TX_STATUS);
    ASSERT_EQ(statuses.size(), 3u);
    for (size_t i = 0; i < air.size(); ++i) {
        SCOPED_TRACE(i);
        const uint64_t tsf = 307200 + 102400 * i;
        EXPECT_EQ(timestamp(air[i].frame), tsf);
        EXPECT_EQ(air[i].mhz, 2437);
        EXPECT_EQ(air[i].rate_500k, 2);  // the lowest basic rate
        if (i > 0) {
            EXPECT_EQ(air[i].time - air[i - 1].time, 1024000u);
        }
        // The template as it was handed down, its timestamp aside; the IBSS capability bit.
        std::vector<uint8_t> f = air[i].frame;
        std::fill(f.begin() + 24, f.begin() + 32, 0);
        std::vector<uint8_t> t = beacon;
        std::fill(t.begin() + 24, t.begin() + 32, 0);
        EXPECT_EQ(f, t);
        EXPECT_NE(f[24 + 10] & 0x02, 0);
        // {this station sent it, 0, TSF low, TSF high}
        ASSERT_EQ(statuses[i].bytes.size(), 16u);
        ULONG words[4];
        std::memcpy(words, statuses[i].bytes.data(), sizeof words);
        EXPECT_EQ(words[0], 1u);
        EXPECT_EQ(words[2], static_cast<ULONG>(tsf));
        EXPECT_EQ(words[3], static_cast<ULONG>(tsf >> 32));
    }
    EXPECT_EQ(device().beacons_sent(), 3u);

    ASSERT_EQ(ConnectionTest::set(OID_ZWLAN_TERMINATION_REQ, nullptr, 0), STATUS_SUCCESS);
    sim::advance_us(300000);
    EXPECT_EQ(device().beacons_sent(), 3u);
}

TEST_F(IbssTest, ANewTimingMovesTheTargetTimes) {
    start(dev::Family::TVK);
    setup();
    start_ibss(250000, 100);
    sim::advance_us(100000);
    ASSERT_EQ(device().beacons_sent(), 1u);
    // A reset of the TSF: the next beacon at the new TSF's next target time.
    start_ibss(1000, 50);
    hmacup::reset();
    device().clear_logs();
    sim::advance_us(60000);
    const auto& air = device().air_log();
    ASSERT_EQ(air.size(), 1u);
    EXPECT_EQ(timestamp(air[0].frame), 51200u);
    const auto statuses = indicated(MICNCT_IND_BEACON_TX_STATUS);
    ASSERT_EQ(statuses.size(), 1u);
    ULONG words[4];
    std::memcpy(words, statuses[0].bytes.data(), sizeof words);
    EXPECT_EQ(words[2], 51200u);
}

TEST_F(IbssTest, TheAwakeStateReachesTheServiceOnlyInTheBss) {
    start(dev::Family::VLN84);
    setup();
    device().who_is_awake(0x5);
    settle();
    EXPECT_EQ(ordinal(MIB_ORD_IBSS_PS_STATE), 0xFFFFFFFFu);
    start_ibss();
    device().who_is_awake(0x5);
    settle();
    EXPECT_EQ(ordinal(MIB_ORD_IBSS_PS_STATE), 0x5u);
}

// The peer's beacons pass the firmware's filter and the receive service up
// to the IBSS service: added once; a data frame keeps it; silent, it goes at
// the twelfth daemon run after its last frame.
TEST_F(IbssTest, APeerOnTheAirJoinsAndIsRemovedWhenSilent) {
    for (dev::Family family : {dev::Family::VLN84, dev::Family::TVK, dev::Family::QNL}) {
        SCOPED_TRACE(static_cast<int>(family));
        start(family);
        setup();
        // The receive service takes the station's address as the RXON has it.
        ASSERT_EQ(post(MMAC_EV_GET_MAC_ADDRESS), STATUS_SUCCESS);
        start_ibss(250000, 100);
        hmacup::reset();
        // The upper MAC is done with every frame at once.
        hmacup::onReceive = [](PVOID array) {
            for (PACKET_NODE* n = packetQueueGetHead(static_cast<PACKET_QUEUE*>(array)); n != nullptr; n = n->next)
                reinterpret_cast<MMAC_RX_PACKET_HEAD*>(n)->result->done = 1;
        };
        device().clear_logs();
        dev::IbssPeer::Config config;
        config.mac = kPeerA;
        config.bssid = kBssid;
        dev::IbssPeer peer(device(), config);
        // A station of another BSS on the same channel is never learnt.
        config.mac = kPeerB;
        config.bssid = {0x02, 0x99, 0, 0, 0, 9};
        dev::IbssPeer stranger(device(), config);
        peer.start();
        stranger.start();
        sim::advance(300);
        settle();
        ASSERT_GE(peer.beacons(), 2u);
        EXPECT_TRUE(peer.sent().front().taken);
        EXPECT_NE(peer.sent().front().air.frame[34] & 0x02, 0);  // IBSS capability
        const auto adds = commands(HC_ADD_STA);
        ASSERT_EQ(adds.size(), 1u);
        const auto sta = dev::read_add_sta(*dev::dialect_of_mac_type(device().info().mac_type), adds[0]->payload);
        ASSERT_TRUE(sta.has_value());
        EXPECT_TRUE(std::equal(kPeerA.begin(), kPeerA.end(), sta->address_block.begin()));
        EXPECT_TRUE(device().firmware().stations.contains(sta->address_block[8]));
        EXPECT_TRUE(has_record(kPeerA));
        EXPECT_FALSE(has_record(kPeerB));
        auto c = changes();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].peers, 1u);
        EXPECT_EQ(c[0].removed, 0u);
        EXPECT_TRUE(std::equal(kPeerA.begin(), kPeerA.end(), c[0].mac));
        // The body as the peer sent it, behind the header.
        const std::vector<uint8_t>& first = peer.sent().front().air.frame;
        ASSERT_EQ(c[0].bodyLength, first.size() - 24);
        EXPECT_EQ(std::memcmp(c[0].body, first.data() + 24, first.size() - 24), 0);

        peer.silence();
        stranger.silence();
        sim::advance(3000);
        ASSERT_TRUE(peer.send_data(kAddress));
        settle();
        const uint64_t last = peer.sent().back().air.time;
        const uint64_t ms = 10000;
        sim::advance(13 * 500);
        settle();
        EXPECT_FALSE(has_record(kPeerA));
        const auto removes = commands(HC_REMOVE_STA);
        ASSERT_EQ(removes.size(), 1u);
        // Eleven runs after the last frame leave it, the twelfth removes it.
        EXPECT_GT(removes[0]->time - last, 11 * 500 * ms);
        EXPECT_LE(removes[0]->time - last, 12 * 500 * ms);
        c = changes();
        ASSERT_EQ(c.size(), 2u);
        EXPECT_EQ(c[1].removed, 1u);
        EXPECT_EQ(c[1].peers, 0u);
        EXPECT_TRUE(std::equal(kPeerA.begin(), kPeerA.end(), c[1].mac));
        EXPECT_EQ(ibss()->peers, 0u);
        EXPECT_EQ(commands(HC_ADD_STA).size(), 1u);
        stop();
    }
}
