// Every family's frame notification carries when the frame came: the
// adapter's TSF at its reception (low word, high word) and its beacon time
// (beacons since TSF 0 above the microseconds into the interval), in the PHY
// information the receive path hands up.
#include <gtest/gtest.h>

#include "support/rx_fixture.h"

namespace {

class RxStampTest : public RxTest, public testing::WithParamInterface<dev::Family> {
protected:
    dev::Family family() const override { return GetParam(); }
};

}  // namespace

TEST_P(RxStampTest, TheNotificationCarriesTheTsfOfTheReception) {
    settle(1234);  // a TSF that is not a round number
    const uint64_t at = device().tsf();
    ASSERT_TRUE(radio(from_ap().bytes()));
    ASSERT_EQ(indicated_.size(), 1u);
    const MMAC_RX_PHY_INFO& p = indicated_[0].block.phyInfo;
    EXPECT_EQ(p.timeStamp[0], static_cast<ULONG>(at));
    EXPECT_EQ(p.timeStamp[1], static_cast<ULONG>(at >> 32));
    const auto& timing = device().firmware().timing;
    ASSERT_TRUE(timing.has_value());
    const uint64_t interval = timing->beacon_interval * 1024ull;
    const unsigned shift = GetParam() == dev::Family::QNL ? 24 : 22;
    EXPECT_EQ(p.timeStamp[2] >> shift, (at / interval) % (1u << (32 - shift)));  // the count wraps
    EXPECT_EQ(p.timeStamp[2] & ((1u << shift) - 1), at % interval);
    EXPECT_NE(at, 0u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RxStampTest,
                         testing::Values(dev::Family::QNL, dev::Family::TVK, dev::Family::VLN84),
                         [](const auto& i) { return std::string(dev::family_info(i.param).name); });
