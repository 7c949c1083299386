// On the air only a receiver acknowledges: a frame to the AP is answered
// when a station with that address hears it on the radio's channel; with
// nobody there, a station of another address, another channel or band, or
// a receiver gone from the air, every attempt the retry limit allows goes
// unanswered and the packet fails.
#include <gtest/gtest.h>

#include "air/medium.h"
#include "support/ap_receiver.h"
#include "support/tx_fixture.h"

namespace {

class AckTest : public TxTest {};

}  // namespace

TEST_F(AckTest, OnlyAReceiverThereThatHearsTheFrameAcknowledgesIt) {
    associate(dev::Family::VLN84);
    const air::Mac other{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x99};
    struct Case {
        const char* what;
        bool present;
        air::Mac address;
        uint16_t channel;
        bool band24;
        bool gone;
        bool acked;
    } cases[] = {
        {"the AP on the channel", true, txf::kBssid, 6, true, false, true},
        {"nobody there", false, txf::kBssid, 6, true, false, false},
        {"another address", true, other, 6, true, false, false},
        {"another channel", true, txf::kBssid, 11, true, false, false},
        {"the same number on 5 GHz", true, txf::kBssid, 6, false, false, false},
        {"gone from the air", true, txf::kBssid, 6, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        air::Medium medium;
        ApReceiver ap(c.address, c.channel, c.band24);
        ap.set_silent(c.gone);
        if (c.present) medium.join(ap);
        device().attach_air(&medium);
        device().clear_logs();
        auto& p = packet(txf::Header{}, 60);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        settle(20000);
        device().attach_air(nullptr);
        medium.leave(ap);
        ASSERT_EQ(device().frame_log().size(), 1u);
        const auto& f = device().frame_log()[0];
        ASSERT_TRUE(f.tx.has_value());
        size_t attempts = 0;
        for (const auto& a : device().transmissions()) attempts += !a.control;
        if (c.acked) {
            EXPECT_EQ(f.status, 1u);
            EXPECT_EQ(attempts, 1u);
            EXPECT_EQ(completions(p), std::vector<ULONG>{0u});
            EXPECT_EQ(ap.msdus().size(), 1u);
        } else {
            EXPECT_NE(f.status, 1u);
            EXPECT_EQ(attempts, 1u + f.tx->retry_b);
            EXPECT_EQ(completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
        }
    }
}
