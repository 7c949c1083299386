// The TKIP key the firmware got, against the standard's key mixing in
// platform/crypto: the receive phase-1 key of the peer's address and the
// starting IV32, with that IV32's low byte beside it.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "driver/mmac/mmacsecurity/security_fixture.h"

namespace {

using namespace sectest;

TEST_F(SecurityTest, TheFirmwaresTkipPhase1KeyIsTheStandardsMixing) {
    start_connected();
    struct Case {
        ULONG rscLow, rscHigh;
        uint32_t iv32;
    } cases[] = {{0, 0, 0}, {0x00340012, 0x0102, 0x01020034}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iv32);
        // A new key per case: the very key installed again keeps its counters.
        const Bytes key = counting(32, static_cast<UCHAR>(0x30 + (&c - cases)));
        KEY_SET_REQUEST r = key_request(MSEC_ALG_TKIP, key, spec_.bssid, 0, MSEC_REQ_FLAG_RSC_VALID);
        r.rscLow = c.rscLow;
        r.rscHigh = c.rscHigh;
        ASSERT_EQ(set_key(r), STATUS_SUCCESS);
        const auto* keys = ap_keys();
        ASSERT_NE(keys, nullptr);
        ASSERT_TRUE(keys->unicast.has_value());
        std::array<uint8_t, 16> tk{};
        std::copy_n(key.begin(), 16, tk.begin());
        const auto want = wvx::crypto::tkipPhase1(tk, spec_.bssid, c.iv32);
        EXPECT_EQ(keys->unicast->tkip_rx_phase1, want);
        EXPECT_EQ(keys->unicast->tkip_rx_tsc2, static_cast<uint8_t>(c.iv32));
        EXPECT_EQ(keys->unicast->key, Bytes(key.begin(), key.begin() + 16));
    }
}

}  // namespace
