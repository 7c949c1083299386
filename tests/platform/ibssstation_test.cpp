// An IBSS station on the air judges a frame by its own link level to the
// sender (links are symmetric), not by the level the sender wrote on it: out
// of reach it neither acknowledges, keeps, nor answers what the adapter sends.
// Its beacons wait a random delay after each target time, one heard first
// cancels them; it adopts a later TSF and merges into an older IBSS.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "air/ibssstation.h"
#include "air/medium.h"
#include "support/sim_test.h"

namespace {

constexpr air::Mac kIbssPeer{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr air::Mac kIbssOwn{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr air::Mac kIbssCell{0x02, 0x99, 0x99, 0x99, 0x99, 0x99};

air::Frame ibssTestFrame(std::vector<uint8_t> bytes) {
    air::Frame f;
    f.channel = 6;
    f.band24 = true;
    f.mhz = air::channel_mhz(true, 6);
    f.rate_500k = 22;
    f.dbm = -40;  // the sender's own level, as the adapter writes it
    f.bytes = std::move(bytes);
    return f;
}

std::vector<uint8_t> ibssTestHeader(uint8_t fc, const air::Mac& to) {
    std::vector<uint8_t> b(24, 0);
    b[0] = fc;
    std::copy(to.begin(), to.end(), b.begin() + 4);
    std::copy(kIbssOwn.begin(), kIbssOwn.end(), b.begin() + 10);
    std::copy(kIbssCell.begin(), kIbssCell.end(), b.begin() + 16);
    return b;
}

class IbssStationTest : public SimTest {};

TEST_F(IbssStationTest, ItHearsOnlyWithinReachOfItsOwnLink) {
    struct Case {
        int8_t dbm;
        bool reached;
    } const kCases[] = {{-60, true}, {-92, true}, {-93, false}, {-100, false}};
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.dbm);
        air::Medium medium;
        air::IbssStation::Config c;
        c.mac = kIbssPeer;
        c.bssid = kIbssCell;
        c.channel = 6;
        c.dbm = k.dbm;
        air::IbssStation peer(medium, c);
        peer.start();
        std::vector<uint8_t> data = ibssTestHeader(0x08, kIbssPeer);
        data.insert(data.end(), {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 1, 2});
        EXPECT_EQ(medium.acknowledged(ibssTestFrame(data)), k.reached);
        medium.send(ibssTestFrame(data));
        std::vector<uint8_t> probe = ibssTestHeader(0x40, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        std::fill(probe.begin() + 16, probe.begin() + 22, 0xFF);
        probe.insert(probe.end(), {0, 0, 1, 1, 0x82});
        medium.send(ibssTestFrame(probe));
        sim::advance(5);
        EXPECT_EQ(peer.data().size(), k.reached ? 1u : 0u);
        EXPECT_EQ(peer.probe_responses(), k.reached ? 1u : 0u);
        size_t acks = 0;
        for (const air::Frame& f : medium.log()) acks += air::is_ack_to(f, kIbssOwn);
        EXPECT_EQ(acks, k.reached ? 1u : 0u);
        peer.leave();
    }
}

// Two stations of one IBSS: at each target time one beacon goes on the air,
// the other's is cancelled; the delays stay within 2 x 31 slots of 20 us.
TEST_F(IbssStationTest, OneBeaconPerTargetTimeAfterARandomDelay) {
    air::Medium medium(7);
    air::IbssStation::Config c;
    c.bssid = kIbssCell;
    c.tsf = 1000000;
    c.mac = kIbssPeer;
    air::IbssStation a(medium, c);
    c.mac = kIbssOwn;
    air::IbssStation b(medium, c);
    a.start();
    b.start();
    sim::advance_us(102400 * 20 + 5000);  // 20 target times
    EXPECT_EQ(a.beacons() + b.beacons(), 20u);
    EXPECT_EQ(a.cancelled() + b.cancelled(), 20u);
    EXPECT_GT(a.beacons(), 0u);
    EXPECT_GT(b.beacons(), 0u);
    std::set<uint64_t> delays;
    for (const air::Frame& f : medium.log()) {
        if (f.bytes.size() < 32 || f.bytes[0] != 0x80) continue;
        uint64_t stamp = 0;
        for (int i = 7; i >= 0; --i) stamp = stamp << 8 | f.bytes[24 + static_cast<size_t>(i)];
        const uint64_t delay = stamp % 102400;
        EXPECT_LE(delay, 1240u);
        delays.insert(delay);
    }
    EXPECT_GT(delays.size(), 10u);
    a.leave();
    b.leave();
}

// A station hearing an IBSS of its SSID with a later TSF takes that BSSID and
// TSF; a younger one (an earlier TSF) it leaves alone, as it does another SSID.
TEST_F(IbssStationTest, ItMergesIntoAnOlderIbssOfItsSsid) {
    struct Case {
        const char* name;
        uint64_t other_tsf;
        std::string other_ssid;
        bool merged;
    } const kCases[] = {{"older", 90000000, "wavrex-adhoc", true},
                        {"younger", 1000, "wavrex-adhoc", false},
                        {"other SSID", 90000000, "elsewhere", false}};
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        air::Medium medium(3);
        air::IbssStation::Config c;
        c.mac = kIbssPeer;
        c.bssid = kIbssCell;
        c.tsf = 5000000;
        air::IbssStation ours(medium, c);
        const uint64_t joined = sim::now();
        c.mac = kIbssOwn;
        c.bssid = {0x02, 0x44, 0, 0, 0, 1};
        c.tsf = k.other_tsf;
        c.ssid = k.other_ssid;
        c.merges = false;
        air::IbssStation other(medium, c);
        ours.start();
        other.start();
        sim::advance_us(102400 * 3);
        EXPECT_EQ(ours.config().bssid == c.bssid, k.merged);
        if (k.merged) {
            EXPECT_GE(ours.tsf(), other.tsf() - 2);
            EXPECT_LE(ours.tsf(), other.tsf() + 2);
        } else {
            EXPECT_EQ(ours.tsf(), 5000000u + (sim::now() - joined) / 10);
        }
        ours.leave();
        other.leave();
    }
}

}  // namespace
