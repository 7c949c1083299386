// The simulated AP's receiver: what it keeps of the frames it hears.
#include "support/ap_receiver.h"

#include <gtest/gtest.h>

namespace {

const air::Mac kBssid{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const air::Mac kStation{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
const air::Mac kDestination{0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};

// A To-DS data frame of `body`, with its sequence control and flags byte.
air::Frame data(uint16_t sequence, uint8_t fragment, bool more, bool retry, std::vector<uint8_t> body,
                uint16_t channel = 6) {
    air::Frame f;
    f.channel = channel;
    f.bytes.assign(24, 0);
    f.bytes[0] = 0x08;
    f.bytes[1] = static_cast<uint8_t>(0x01 | (more ? 0x04 : 0) | (retry ? 0x08 : 0));
    std::copy(kBssid.begin(), kBssid.end(), f.bytes.begin() + 4);
    std::copy(kStation.begin(), kStation.end(), f.bytes.begin() + 10);
    std::copy(kDestination.begin(), kDestination.end(), f.bytes.begin() + 16);
    const uint16_t control = static_cast<uint16_t>(sequence << 4 | fragment);
    f.bytes[22] = static_cast<uint8_t>(control);
    f.bytes[23] = static_cast<uint8_t>(control >> 8);
    f.bytes.insert(f.bytes.end(), body.begin(), body.end());
    return f;
}

TEST(ApReceiverTest, FragmentsMakeOneMsduAndARetransmissionIsKeptOnce) {
    ApReceiver ap(kBssid, 6, true);
    ap.hear(data(7, 0, true, false, {1, 2}));
    ap.hear(data(7, 0, true, true, {1, 2}));  // its ACK was lost: sent again
    ap.hear(data(7, 1, true, false, {3}));
    ap.hear(data(7, 2, false, false, {4, 5}));
    ap.hear(data(8, 0, false, false, {9}));
    ap.hear(data(8, 0, false, true, {9}));
    ASSERT_EQ(ap.msdus().size(), 2u);
    EXPECT_EQ(ap.msdus()[0].body, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ap.msdus()[0].source, kStation);
    EXPECT_EQ(ap.msdus()[0].destination, kDestination);
    EXPECT_EQ(ap.msdus()[0].tid, -1);
    EXPECT_EQ(ap.msdus()[1].body, (std::vector<uint8_t>{9}));
}

TEST(ApReceiverTest, WhatItDoesNotKeep) {
    ApReceiver ap(kBssid, 6, true);
    ap.hear(data(1, 0, true, false, {1}));
    ap.hear(data(1, 2, false, false, {3}));  // fragment 1 missing: the MSDU is lost
    ap.hear(data(2, 0, false, false, {1}, 11));  // another channel
    air::Frame other = data(3, 0, false, false, {1});
    other.bytes[4] = 0x02;  // to someone else
    ap.hear(other);
    ap.set_silent(true);
    ap.hear(data(4, 0, false, false, {1}));
    EXPECT_TRUE(ap.msdus().empty());
}

}  // namespace

namespace {

// A QoS data frame (TID 5) whose body is an A-MSDU of these subframes, laid
// out by hand: destination, source, big-endian length, MSDU, padding to 4
// bytes between subframes.
air::Frame amsdu(const std::vector<std::pair<air::Mac, std::vector<uint8_t>>>& subframes, size_t cut = 0) {
    air::Frame f = data(9, 0, false, false, {});
    f.bytes[0] = 0x88;
    f.bytes.insert(f.bytes.begin() + 24, {0x85, 0x00});  // TID 5, A-MSDU present
    for (size_t i = 0; i < subframes.size(); ++i) {
        const auto& [da, msdu] = subframes[i];
        f.bytes.insert(f.bytes.end(), da.begin(), da.end());
        f.bytes.insert(f.bytes.end(), kStation.begin(), kStation.end());
        f.bytes.push_back(static_cast<uint8_t>(msdu.size() >> 8));
        f.bytes.push_back(static_cast<uint8_t>(msdu.size()));
        f.bytes.insert(f.bytes.end(), msdu.begin(), msdu.end());
        if (i + 1 < subframes.size()) f.bytes.resize(f.bytes.size() + ((2 - msdu.size()) & 3), 0);
    }
    f.bytes.resize(f.bytes.size() - cut);
    return f;
}

}  // namespace

TEST(ApReceiverTest, AnAmsduGivesItsSubframesAsMsdus) {
    ApReceiver ap(kBssid, 6, true);
    const air::Mac other{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ap.hear(amsdu({{kDestination, {1, 2, 3, 4, 5}}, {other, {6, 7}}, {kDestination, {8, 9, 10}}}));
    ASSERT_EQ(ap.msdus().size(), 3u);
    const std::vector<std::vector<uint8_t>> bodies{{1, 2, 3, 4, 5}, {6, 7}, {8, 9, 10}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ap.msdus()[i].body, bodies[i]);
        EXPECT_EQ(ap.msdus()[i].source, kStation);
        EXPECT_EQ(ap.msdus()[i].tid, 5);
    }
    EXPECT_EQ(ap.msdus()[1].destination, other);
    // A last subframe cut short is not an MSDU; those before it are.
    ApReceiver cut(kBssid, 6, true);
    cut.hear(amsdu({{kDestination, {1, 2, 3, 4, 5}}, {other, {6, 7, 8}}}, 1));
    ASSERT_EQ(cut.msdus().size(), 1u);
    EXPECT_EQ(cut.msdus()[0].body, bodies[0]);
}
