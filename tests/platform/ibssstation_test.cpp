// An IBSS station on the air judges a frame by its own link level to the
// sender (links are symmetric), not by the level the sender wrote on it: out
// of reach it neither acknowledges, keeps, nor answers what the adapter sends.
#include <gtest/gtest.h>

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

}  // namespace
