// A frame at or above the RTS threshold goes behind an RTS: the AP's CTS and
// acknowledgement make it an RTS success of the PHY; with nobody there every
// RTS goes unanswered, the frame never goes (no ACK failure) and it is an RTS
// failure. A shorter frame goes unprotected and counts neither.
#include <gtest/gtest.h>

#include "air/medium.h"
#include "mtxrts_fixture.h"
#include "support/ap_receiver.h"

TEST_F(RtsTest, ThePhysRtsCountersFollowTheExchanges) {
    associate_with_threshold();
    struct Case {
        const char* what;
        ULONG payload;
        bool apThere;
        size_t rts, cts;
        uint64_t successes, failures;
        std::vector<ULONG> completion;
    } cases[] = {
        {"below the threshold", 20, true, 0, 0, 0, 0, {0u}},
        {"above it, answered", 200, true, 1, 1, 1, 0, {0u}},
        // The RTS retry limit the transmit service gives (60): 61 RTS frames.
        {"above it, nobody there", 200, false, 61, 0, 0, 1, {static_cast<ULONG>(STATUS_UNSUCCESSFUL)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DOT11_PHY_FRAME_STATISTICS before = phy_statistics();
        device().clear_logs();
        air::Medium medium;
        ApReceiver ap(txf::kBssid, 6, true);  // on the RXON's channel
        if (c.apThere) medium.join(ap);
        device().attach_air(&medium);
        auto& p = packet(txf::Header{}, c.payload);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        settle(20000);
        device().attach_air(nullptr);
        medium.leave(ap);
        EXPECT_EQ(completions(p), c.completion);
        EXPECT_EQ(on_air(0xB4), c.rts);
        EXPECT_EQ(on_air(0xC4), c.cts);
        const DOT11_PHY_FRAME_STATISTICS after = phy_statistics();
        EXPECT_EQ(after.ullRTSSuccessCount - before.ullRTSSuccessCount, c.successes);
        EXPECT_EQ(after.ullRTSFailureCount - before.ullRTSFailureCount, c.failures);
        EXPECT_EQ(after.ullACKFailureCount, before.ullACKFailureCount);
        EXPECT_EQ(p.node.txRecord.retries, 0);
    }
}
