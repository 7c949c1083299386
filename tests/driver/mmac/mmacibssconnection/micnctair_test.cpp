// An independent BSS on the air: the adapter model beacons at the target
// times of the TSF the driver set, each beacon reported back to the IBSS
// service; the firmware's awake-state report; a peer station beaconing on
// the air, learnt through the receive path and forgotten when it falls silent.
#include "support/ibss_fixture.h"

#include <set>

#include "air/medium.h"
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
    // TSF 250000 us, 102400 us apart: 307200, 409600 and 512000 in the next
    // 300 ms, each after a random delay of at most 2 x 31 slots of 20 us
    // (a DSSS beacon), not always the same.
    sim::advance_us(300000);
    const auto& air = device().air_log();
    ASSERT_EQ(air.size(), 3u);
    const auto statuses = indicated(MICNCT_IND_BEACON_TX_STATUS);
    ASSERT_EQ(statuses.size(), 3u);
    std::set<uint64_t> delays;
    for (size_t i = 0; i < air.size(); ++i) {
        SCOPED_TRACE(i);
        const uint64_t tbtt = 307200 + 102400 * i, tsf = timestamp(air[i].frame);
        EXPECT_GE(tsf, tbtt);
        EXPECT_LE(tsf, tbtt + 1240);
        delays.insert(tsf - tbtt);
        EXPECT_EQ(air[i].mhz, 2437);
        EXPECT_EQ(air[i].rate_500k, 2);  // the lowest basic rate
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
    EXPECT_GT(delays.size(), 1u);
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
    const uint64_t tsf = timestamp(air[0].frame);
    EXPECT_GE(tsf, 51200u);
    EXPECT_LE(tsf, 51200u + 1240);
    const auto statuses = indicated(MICNCT_IND_BEACON_TX_STATUS);
    ASSERT_EQ(statuses.size(), 1u);
    ULONG words[4];
    std::memcpy(words, statuses[0].bytes.data(), sizeof words);
    EXPECT_EQ(words[2], static_cast<ULONG>(tsf));
}

// Another station's beacon of the IBSS at the target time, heard before our
// delay ends, cancels ours (the report says another sent it); a later TSF
// in it is adopted, an earlier one is not.
TEST_F(IbssTest, ABeaconHeardInTheDelayCancelsOursAndALaterTsfIsAdopted) {
    start(dev::Family::VLN84);
    setup();
    air::Medium medium(3);
    struct Other : air::Station {
        void hear(const air::Frame&) override {}
    } other;
    medium.join(other);
    device().attach_air(&medium);
    start_ibss(250000, 100);
    hmacup::reset();
    // The upper MAC is done with every frame at once.
    hmacup::onReceive = [](PVOID array) {
        for (PACKET_NODE* n = packetQueueGetHead(static_cast<PACKET_QUEUE*>(array)); n != nullptr; n = n->next)
            reinterpret_cast<MMAC_RX_PACKET_HEAD*>(n)->result->done = 1;
    };
    device().clear_logs();
    const std::vector<uint8_t> ours = device().firmware().beacon->frame;
    // Its beacon at the target time: ours with another sender and a timestamp.
    auto beacon_at_tbtt = [&](uint64_t tbtt, uint64_t stamp) {
        std::vector<uint8_t> f = ours;
        f[15] ^= 0x01;  // address 2: another station
        for (size_t i = 0; i < 8; ++i) f[24 + i] = static_cast<uint8_t>(stamp >> (8 * i));
        air::Frame fr;
        fr.channel = 6;
        fr.mhz = 2437;
        fr.rate_500k = 2;
        fr.dbm = -50;
        fr.bytes = std::move(f);
        medium.send_at(sim::now() + (tbtt - device().tsf()) * 10, std::move(fr), &other);
    };
    const uint64_t later = 40000000;
    beacon_at_tbtt(307200, later);
    sim::advance_us(60000);
    // None of ours on the air; the report: not sent, not ours.
    EXPECT_TRUE(device().air_log().empty());
    auto statuses = indicated(MICNCT_IND_BEACON_TX_STATUS);
    ASSERT_EQ(statuses.size(), 1u);
    ULONG words[4];
    std::memcpy(words, statuses[0].bytes.data(), sizeof words);
    EXPECT_EQ(words[0], 0u);
    // The TSF runs on from the later timestamp (the 3 ms since the target time).
    EXPECT_GE(device().tsf(), later);
    EXPECT_LT(device().tsf(), later + 5000);
    // The next target time is the adopted TSF's; an earlier TSF heard there is not adopted.
    const uint64_t before = device().tsf();
    const uint64_t tbtt = (before / 102400 + 1) * 102400;
    beacon_at_tbtt(tbtt, 1000);
    sim::advance_us(102400);
    EXPECT_TRUE(device().air_log().empty());
    EXPECT_EQ(device().tsf(), before + 102400);
    // Alone again: ours at the adopted TSF's next target time.
    sim::advance_us(102400);
    ASSERT_EQ(device().air_log().size(), 1u);
    const uint64_t stamp = timestamp(device().air_log()[0].frame);
    EXPECT_GE(stamp, tbtt + 102400);
    EXPECT_LE(stamp, tbtt + 102400 + 1240);
    device().attach_air(nullptr);
    medium.leave(other);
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
