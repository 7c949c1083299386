// The QoS peer in an AP's BSS and the AP's forwarding of direct-link frames:
// association under the AP's state rules, data relayed through the AP, a
// DLS request forwarded and accepted or refused by whom 802.11 says, the
// direct frames, the inactivity teardown, and only receivers acknowledging.
#include <gtest/gtest.h>

#include <algorithm>

#include "air/accesspoint.h"
#include "air/medium.h"
#include "air/qospeer.h"
#include "support/sim_test.h"

namespace {

using air::AccessPoint;
using air::ApConfig;
using air::Mac;
using air::QosPeer;
using Bytes = std::vector<uint8_t>;

const Mac kBssid = ApConfig{}.bssid;
const Mac kStation{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
const Mac kPeer = QosPeer::Config{}.mac;
const Mac kAbsent{0x02, 0x57, 0x56, 0x00, 0x00, 0x09};

Mac mac_at(const Bytes& b, size_t at) {
    Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}
uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// The station that asks for the link: a QoS peer too, whose DLS request the test writes.
Bytes dls_request(const Mac& destination, uint16_t timeout, uint16_t seq = 100) {
    Bytes f(24, 0);
    f[0] = 0xD0;
    std::copy(kBssid.begin(), kBssid.end(), f.begin() + 4);
    std::copy(kStation.begin(), kStation.end(), f.begin() + 10);
    std::copy(kBssid.begin(), kBssid.end(), f.begin() + 16);
    f[22] = static_cast<uint8_t>(seq << 4);
    f[23] = static_cast<uint8_t>(seq >> 4);
    f.insert(f.end(), {2, 0});
    f.insert(f.end(), destination.begin(), destination.end());
    f.insert(f.end(), kStation.begin(), kStation.end());
    f.insert(f.end(), {0x21, 0x02, static_cast<uint8_t>(timeout), static_cast<uint8_t>(timeout >> 8)});
    f.insert(f.end(), {1, 4, 0x82, 0x84, 0x8B, 0x96});
    return f;
}

class QosPeerTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        medium = std::make_unique<air::Medium>(7);
        ApConfig c;
        c.qos = true;
        c.dls = true;
        c.dbm = -75;
        c.station_dbm[kPeer] = -50;
        c.station_dbm[kStation] = -55;
        ap_config = c;
    }
    void TearDown() override {
        peer.reset();
        station.reset();
        ap.reset();
        medium.reset();
        SimTest::TearDown();
    }
    void bring_up(QosPeer::Config peer_config = {}, bool station_qos = true) {
        ap = std::make_unique<AccessPoint>(*medium, ap_config);
        ap->start();
        peer_config.ap_dbm = -50;
        peer = std::make_unique<QosPeer>(*medium, peer_config);
        QosPeer::Config s;
        s.name = "station";
        s.mac = kStation;
        s.ap_dbm = -55;
        s.qos = station_qos;
        station = std::make_unique<QosPeer>(*medium, s);
        peer->start();
        station->start();
        sim::advance(200);
    }
    void request(const Mac& destination, uint16_t timeout) {
        air::Frame f;
        f.channel = 6;
        f.mhz = air::channel_mhz(true, 6);
        f.dbm = -55;
        f.bytes = dls_request(destination, timeout);
        f.from = "station";
        medium->send(f, station.get());
        sim::advance(50);
    }
    // The DLS frames of this action on the air from `from` to `to`.
    std::vector<Bytes> on_air(uint8_t action, const Mac& from, const Mac& to) const {
        std::vector<Bytes> out;
        for (const air::Frame& f : medium->log())
            if (f.bytes.size() > 26 && f.bytes[0] == 0xD0 && f.bytes[24] == 2 && f.bytes[25] == action &&
                mac_at(f.bytes, 10) == from && mac_at(f.bytes, 4) == to && !(f.bytes[1] & air::kFcRetry))
                out.push_back(f.bytes);
        return out;
    }

    std::unique_ptr<air::Medium> medium;
    ApConfig ap_config;
    std::unique_ptr<AccessPoint> ap;
    std::unique_ptr<QosPeer> peer, station;
};

TEST_F(QosPeerTest, AssociatesAsAQosStationAndTakesDataThroughTheAp) {
    bring_up();
    ASSERT_EQ(ap->state(kPeer), AccessPoint::State::Associated);
    EXPECT_TRUE(peer->associated());
    EXPECT_TRUE(ap->qos_station(kPeer));
    // Station to peer: To-DS to the AP, From-DS on to the peer, address 3 the source.
    station->send_data(kPeer, Bytes(40, 0x5A));
    sim::advance(50);
    ASSERT_EQ(peer->data().size(), 1u);
    const Bytes& d = peer->data()[0].bytes;
    EXPECT_EQ(d[1] & 3, air::kFcFromDs);
    EXPECT_EQ(mac_at(d, 10), kBssid);
    EXPECT_EQ(mac_at(d, 16), kStation);
    EXPECT_EQ(peer->failed_frames() + station->failed_frames(), 0u);
}

TEST_F(QosPeerTest, ClassThreeFramesBeforeAssociationAreRefused) {
    ap = std::make_unique<AccessPoint>(*medium, ap_config);
    ap->start();
    peer = std::make_unique<QosPeer>(*medium, QosPeer::Config{});
    // Not started: a DLS teardown from it in state 1 gets the deauthentication 7.
    air::Frame f;
    f.mhz = air::channel_mhz(true, 6);
    f.channel = 6;
    Bytes b(24, 0);
    b[0] = 0xD0;
    std::copy(kBssid.begin(), kBssid.end(), b.begin() + 4);
    std::copy(kPeer.begin(), kPeer.end(), b.begin() + 10);
    std::copy(kBssid.begin(), kBssid.end(), b.begin() + 16);
    b.insert(b.end(), {2, 2});
    b.insert(b.end(), kStation.begin(), kStation.end());
    b.insert(b.end(), kPeer.begin(), kPeer.end());
    b.insert(b.end(), {39, 0});
    f.bytes = b;
    medium->send(f);
    sim::advance(50);
    const auto deauth = std::find_if(medium->log().begin(), medium->log().end(), [](const air::Frame& x) {
        return x.bytes.size() >= 26 && x.bytes[0] == 0xC0 && mac_at(x.bytes, 4) == kPeer;
    });
    ASSERT_NE(deauth, medium->log().end());
    EXPECT_EQ(le16(deauth->bytes, 24), 7);
}

TEST_F(QosPeerTest, ForwardedRequestAcceptedThenDirectFramesThenTeardownOnTimeout) {
    QosPeer::Config pc;
    pc.direct_frames = 3;
    bring_up(pc);
    request(kPeer, 2);
    // The request goes on from the AP to the peer, its body unchanged.
    const auto forwarded = on_air(0, kBssid, kPeer);
    ASSERT_EQ(forwarded.size(), 1u);
    const Bytes asked = dls_request(kPeer, 2);
    EXPECT_EQ(Bytes(forwarded[0].begin() + 24, forwarded[0].end()), Bytes(asked.begin() + 24, asked.end()));
    // The peer's response (status 0, destination itself, source the station,
    // capability and rates) goes to the AP, which forwards it to the station.
    const auto answered = on_air(1, kPeer, kBssid);
    ASSERT_EQ(answered.size(), 1u);
    const Bytes& r = answered[0];
    EXPECT_EQ(le16(r, 26), 0);
    EXPECT_EQ(mac_at(r, 28), kPeer);
    EXPECT_EQ(mac_at(r, 34), kStation);
    EXPECT_NE(le16(r, 40) & 0x0200, 0);
    EXPECT_EQ(r[42], 1);  // supported rates
    const auto relayed = on_air(1, kBssid, kStation);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(Bytes(relayed[0].begin() + 24, relayed[0].end()), Bytes(r.begin() + 24, r.end()));
    ASSERT_EQ(peer->links().count(kStation), 1u);
    // Direct frames: no DS bits, straight to the station, address 3 the BSSID, acknowledged by it alone.
    sim::advance(400);
    unsigned direct = 0;
    const auto& log = medium->log();
    for (size_t i = 0; i < log.size(); ++i) {
        const Bytes& b = log[i].bytes;
        if (b.size() < 24 || (b[0] & 0x0C) != 0x08 || mac_at(b, 10) != kPeer || mac_at(b, 4) != kStation) continue;
        ++direct;
        EXPECT_EQ(b[1] & 3, 0);
        EXPECT_EQ(mac_at(b, 16), kBssid);
        ASSERT_LT(i + 1, log.size());
        EXPECT_TRUE(air::is_ack_to(log[i + 1], kPeer));
        EXPECT_EQ(log[i + 1].from, "station");
    }
    EXPECT_EQ(direct, 3u);
    // Quiet for the request's 2 s: the teardown 39 through the AP.
    sim::advance(1500);
    EXPECT_TRUE(on_air(2, kPeer, kBssid).empty());
    sim::advance(600);
    const auto torn = on_air(2, kBssid, kStation);
    ASSERT_EQ(torn.size(), 1u);
    EXPECT_EQ(mac_at(torn[0], 26), kStation);
    EXPECT_EQ(mac_at(torn[0], 32), kPeer);
    EXPECT_EQ(le16(torn[0], 38), 39);
    EXPECT_TRUE(peer->links().empty());
}

TEST_F(QosPeerTest, DirectFramesKeepTheLinkAliveAndAnAskedTeardownGoesAtOnce) {
    bring_up();
    request(kPeer, 1);
    ASSERT_EQ(peer->links().count(kStation), 1u);
    for (int i = 0; i < 4; ++i) {
        sim::advance(600);
        ASSERT_TRUE(peer->send_direct(kStation, Bytes(20, 1)));
    }
    EXPECT_TRUE(on_air(2, kPeer, kBssid).empty());
    peer->teardown(kStation, 36);
    sim::advance(50);
    const auto torn = on_air(2, kBssid, kStation);
    ASSERT_EQ(torn.size(), 1u);
    EXPECT_EQ(le16(torn[0], 38), 36);
    EXPECT_FALSE(peer->send_direct(kStation, Bytes(20, 1)));
}

// Refusals: by the AP (dls off, destination absent or not QoS) or by the peer.
TEST_F(QosPeerTest, RefusalsComeFromWhom80211Says) {
    struct Case {
        const char* name;
        bool dls, peer_qos, refuse;
        Mac destination;
        uint16_t status;
        bool from_peer;
    };
    const Case cases[] = {
        {"dls off", false, true, false, kPeer, 48, false},
        {"absent", true, true, false, kAbsent, 49, false},
        {"requester itself", true, true, false, kStation, 49, false},
        {"not a QoS station", true, false, false, kPeer, 50, false},
        {"peer refuses", true, true, true, kPeer, 37, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ap_config.dls = c.dls;
        QosPeer::Config pc;
        pc.qos = c.peer_qos;
        pc.dls_refuse = c.refuse;
        bring_up(pc);
        request(c.destination, 10);
        EXPECT_EQ(on_air(0, kBssid, kPeer).size(), c.from_peer ? 1u : 0u);
        const auto to_station = on_air(1, kBssid, kStation);
        ASSERT_EQ(to_station.size(), 1u);
        const Bytes& r = to_station[0];
        // Status, the request's two addresses, and nothing more (9.6.4.3).
        ASSERT_EQ(r.size(), 24u + 2 + 2 + 12);
        EXPECT_EQ(le16(r, 26), c.status);
        EXPECT_EQ(mac_at(r, 28), c.destination);
        EXPECT_EQ(mac_at(r, 34), kStation);
        EXPECT_TRUE(peer->links().empty());
    }
}

// A request naming another station as its source is not the sender's to make: dropped.
TEST_F(QosPeerTest, RequestForgedForAnotherSourceIsDropped) {
    bring_up();
    Bytes f = dls_request(kPeer, 10);
    std::copy(kAbsent.begin(), kAbsent.end(), f.begin() + 32);
    air::Frame fr;
    fr.channel = 6;
    fr.mhz = air::channel_mhz(true, 6);
    fr.bytes = f;
    medium->send(fr);
    sim::advance(50);
    EXPECT_TRUE(on_air(0, kBssid, kPeer).empty());
    EXPECT_TRUE(on_air(1, kBssid, kStation).empty());
}

// An AP that knows no direct links returns the request, its category's top bit set.
TEST_F(QosPeerTest, AnApWithoutDirectLinksReturnsTheFrame) {
    ap_config.dls.reset();
    bring_up();
    request(kPeer, 10);
    EXPECT_TRUE(on_air(0, kBssid, kPeer).empty());
    const auto back = std::find_if(medium->log().begin(), medium->log().end(), [](const air::Frame& x) {
        return x.bytes.size() > 26 && x.bytes[0] == 0xD0 && mac_at(x.bytes, 4) == kStation && x.bytes[24] == 0x82;
    });
    ASSERT_NE(back, medium->log().end());
    const Bytes sent = dls_request(kPeer, 10);
    EXPECT_EQ(Bytes(back->bytes.begin() + 25, back->bytes.end()), Bytes(sent.begin() + 25, sent.end()));
}

}  // namespace
