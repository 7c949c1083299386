// Frames of a protocol version other than 0 are discarded by the receive
// filter before anything else looks at them, on both ports, and count as
// the filter's other drops do: received, never taken for processing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/rx_fixture.h"

namespace {

constexpr std::array<uint8_t, 6> kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class RxVersionTest : public RxTest {
protected:
    // A frame of each type the filter takes with protocol version 0.
    rx::Frame of(const char* kind) const {
        rx::Frame f = from_ap();
        const std::string k = kind;
        if (k == "management") {  // a beacon of the AP
            f.fc0 = 0x80;
            f.fc1 = 0x00;
            f.a1 = kBroadcast;
            f.a3 = spec_.bssid;
            f.tid = -1;
            f.body = {0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0x00, 0x01, 0x00, 0x00, 0x00};
        } else if (k == "control") {  // a block-ack request to this station
            f.fc0 = 0x84;
            f.fc1 = 0x00;
            f.tid = -1;
            f.body.clear();
        }
        return f;
    }
};

}  // namespace

TEST_F(RxVersionTest, OnlyProtocolVersionZeroIsTaken) {
    uint16_t sequence = 0x200;
    for (const char* kind : {"management", "control", "data"}) {
        for (uint8_t version = 0; version < 4; ++version) {
            SCOPED_TRACE(std::string(kind) + " version " + std::to_string(version));
            rx::Frame f = of(kind);
            f.fc0 = static_cast<uint8_t>(f.fc0 | version);
            f.sequence = sequence++;
            const ULONG before = lower(MIB_ORD_RX_FRAME_COUNT);
            const size_t indicated = indicated_.size();
            air(f.bytes());
            // Counted once as received, and a second time only when taken.
            EXPECT_EQ(lower(MIB_ORD_RX_FRAME_COUNT) - before, version == 0 ? 2u : 1u);
            const bool indicatedNow = indicated_.size() > indicated;
            if (version != 0) {
                EXPECT_FALSE(indicatedNow);
            } else if (std::string(kind) != "control") {
                EXPECT_TRUE(indicatedNow);
            }
        }
    }
}

// The PAN context's filter discards them too: a management frame, which
// it takes whole with version 0.
TEST_F(RxVersionTest, ThePanPortDiscardsThemToo) {
    RXON_CMD pan = stored(MIB_VORD_RXON_SENT);
    std::memcpy(pan.bssid, me_.data(), 6);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_PAN_RXON_SENT, sizeof pan, &pan), STATUS_SUCCESS);
    constexpr uint32_t kPanContext = 2u << 22;
    for (uint8_t version = 0; version < 4; ++version) {
        SCOPED_TRACE(version);
        device().notify(NTFY_RX_PHY, rx::rx_phy_notification({}));
        rx::Frame probe = from_ap();
        probe.fc0 = static_cast<uint8_t>(0x40 | version);  // probe request
        probe.fc1 = 0;
        probe.tid = -1;
        probe.body = {0, 0};
        probe.sequence = static_cast<uint16_t>(0x300 + version);
        const ULONG before = lower(MIB_ORD_RX_FRAME_COUNT);
        const size_t indicated = indicated_.size();
        device().notify(NTFY_RX_MPDU, rx::rx_mpdu_notification(probe.bytes(), 0x3 | kPanContext));
        settle();
        EXPECT_EQ(lower(MIB_ORD_RX_FRAME_COUNT) - before, version == 0 ? 2u : 1u);
        EXPECT_EQ(indicated_.size() - indicated, version == 0 ? 1u : 0u);
    }
}
