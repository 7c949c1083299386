// The adapter's receive FIFO is finite: a burst of frames faster than the
// receive DMA can place them loses what does not fit (each loss an overrun),
// and what was taken reaches the host whole, once each.
#include <gtest/gtest.h>

#include <set>

#include "support/rx_fixture.h"

TEST_F(RxTest, ABurstBeyondTheReceiveFifoIsLostAsOverruns) {
    constexpr unsigned kFrames = 60;
    unsigned taken = 0;
    std::set<uint16_t> takenSequences;
    for (unsigned i = 0; i < kFrames; ++i) {
        rx::Frame f = from_ap();
        f.sequence = static_cast<uint16_t>(0x500 + i);
        f.body.resize(1000, static_cast<uint8_t>(i));
        dev::Adapter::AirRx a;
        a.frame = f.bytes();
        a.channel = spec_.channel;
        // All in the same instant: the DMA has placed none of them yet.
        if (device().air_receive(a)) {
            ++taken;
            takenSequences.insert(f.sequence);
        }
    }
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(device().rx_overruns(), kFrames - taken);
    EXPECT_GT(device().rx_overruns(), 0u);
    settle();
    std::set<uint16_t> got;
    for (const auto& d : indicated_)
        if (d.data.size() >= 24) got.insert(static_cast<uint16_t>((d.data[22] | d.data[23] << 8) >> 4));
    EXPECT_EQ(got, takenSequences);
    EXPECT_EQ(indicated_.size(), taken);
    EXPECT_EQ(device().rx_backlog(), 0u);
    // The FIFO has room again once the DMA placed the burst.
    EXPECT_TRUE(radio(from_ap().bytes()));
}
