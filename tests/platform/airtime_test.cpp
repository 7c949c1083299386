// Air time by the 802.11 PHY rules, against the durations the standard and
// its textbooks publish: acknowledgements of each PHY, the OFDM example
// PSDU of 100 octets at 36 Mbit/s (6 data symbols), the interframe spaces.
#include "device/airtime.h"

#include <gtest/gtest.h>

namespace {

using dev::Modulation;
using dev::PhyMedium;
using dev::PhyRate;

PhyMedium band24(bool shortPreamble = false, bool shortSlot = false) {
    PhyMedium m;
    m.band24 = true;
    m.short_preamble = shortPreamble;
    m.short_slot = shortSlot;
    return m;
}
PhyMedium band5() {
    PhyMedium m;
    m.band24 = false;
    return m;
}
PhyRate rate(uint32_t word, bool pirka = false) { return *dev::phy_rate(word, pirka); }

TEST(AirTimeTest, PpduDurationsOfEveryPhy) {
    struct Case {
        const char* what;
        uint32_t rateWord;
        size_t psdu;
        PhyMedium medium;
        uint32_t us;
    } cases[] = {
        {"ACK, 1 Mbit/s DSSS, long preamble", 0x0A, 14, band24(), 304},
        {"ACK, 1 Mbit/s keeps the long preamble", 0x0A, 14, band24(true), 304},
        {"ACK, 2 Mbit/s, short preamble", 0x14, 14, band24(true), 152},
        {"ACK, 11 Mbit/s CCK, short preamble", 0x6E, 14, band24(true), 107},
        {"1500 bytes, 5.5 Mbit/s CCK, long preamble", 0x37, 1500, band24(), 192 + 2182},
        {"ACK, 6 Mbit/s OFDM, 5 GHz", 0x0D, 14, band5(), 44},
        {"ACK, 24 Mbit/s OFDM, 5 GHz", 0x09, 14, band5(), 28},
        {"ACK, 24 Mbit/s ERP-OFDM: signal extension", 0x09, 14, band24(), 34},
        {"100-octet PSDU, 36 Mbit/s: 6 symbols", 0x0B, 100, band5(), 44},
        // HT mixed format, long guard interval: 32 us of legacy and HT
        // preamble fields, one HT-LTF per stream (four for three streams).
        {"HT MCS 7, 20 MHz, 1500 bytes: 47 symbols", 0x107, 1500, band5(), 36 + 4 * 47},
        {"HT MCS 15, 40 MHz, 1500 bytes: 12 symbols", 0x10F | 0x800, 1500, band5(), 40 + 4 * 12},
        {"HT MCS 0 on 2.4 GHz: signal extension", 0x100, 14, band24(), 36 + 4 * 6 + 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dev::ppdu_us(rate(c.rateWord), c.psdu, c.medium), c.us);
    }
}

TEST(AirTimeTest, RateWordsAndPirkaCodes) {
    EXPECT_EQ(rate(0x0A).modulation, Modulation::Dsss);
    EXPECT_EQ(rate(0x20A).kbps, 1000u);  // the CCK bit the translators add changes nothing
    EXPECT_EQ(rate(0x03).rate_500k, 108);
    EXPECT_EQ(rate(0x4003).rate_500k, 108);  // antenna bits
    const PhyRate ht = rate(0x1107 | 0x800);
    EXPECT_EQ(ht.modulation, Modulation::Ht);
    EXPECT_EQ(ht.mcs, 7);
    EXPECT_TRUE(ht.bw40);
    // Pirka carries the rate code alone: no HT bit.
    EXPECT_EQ(rate(0x107, true).modulation, Modulation::Ofdm);
    EXPECT_FALSE(dev::phy_rate(0x42, false).has_value());
    EXPECT_FALSE(dev::phy_rate(0x100 | 32, false).has_value());
}

TEST(AirTimeTest, InterframeSpacesAndTheAckTimeout) {
    EXPECT_EQ(dev::difs_us(band24()), 50u);              // DSSS: SIFS 10 + 2 x 20
    EXPECT_EQ(dev::difs_us(band24(false, true)), 28u);   // ERP short slot
    EXPECT_EQ(dev::difs_us(band5()), 34u);               // OFDM: SIFS 16 + 2 x 9
    EXPECT_EQ(dev::ack_timeout_us(rate(0x0A), band24()), 10u + 20 + 192);
    EXPECT_EQ(dev::ack_timeout_us(rate(0x0D), band5()), 16u + 9 + 25);
}

TEST(AirTimeTest, TheAcknowledgementGoesAtTheControlResponseRate) {
    PhyMedium m = band24();
    m.ofdm_basic = 0x15;  // 6, 12, 24
    m.cck_basic = 0x03;   // 1, 2
    EXPECT_EQ(dev::control_response_rate(rate(0x03), m).kbps, 24000u);  // 54 -> 24
    EXPECT_EQ(dev::control_response_rate(rate(0x0F), m).kbps, 6000u);   // 9 -> 6
    EXPECT_EQ(dev::control_response_rate(rate(0x6E), m).kbps, 2000u);   // 11 -> 2
    EXPECT_EQ(dev::control_response_rate(rate(0x6E), m).modulation, Modulation::Dsss);
    EXPECT_EQ(dev::control_response_rate(rate(0x107), m).kbps, 24000u);  // MCS 7: 64-QAM
    EXPECT_EQ(dev::control_response_rate(rate(0x101), m).kbps, 12000u);  // MCS 1: QPSK 1/2
    // No basic rate: the mandatory rates of the PHY.
    EXPECT_EQ(dev::control_response_rate(rate(0x0B), band5()).kbps, 24000u);
    EXPECT_EQ(dev::control_response_rate(rate(0x37), band24()).kbps, 5500u);
}

TEST(AirTimeTest, AnAttemptCountsDifsTheFrameAndTheAckExchange) {
    const PhyMedium m = band5();
    const PhyRate r = rate(0x0D);
    const uint32_t frame = dev::ppdu_us(r, 104, m);
    EXPECT_EQ(dev::attempt_us(r, 104, m, dev::AckOutcome::None), 34 + frame);
    EXPECT_EQ(dev::attempt_us(r, 104, m, dev::AckOutcome::Acked), 34 + frame + 16 + 44);
    EXPECT_EQ(dev::attempt_us(r, 104, m, dev::AckOutcome::Missing), 34 + frame + 16 + 9 + 25);
}

// RTS (20 bytes) and CTS (14 bytes) at the rates the standard's examples use,
// and the exchange around a frame: its lead-in, an RTS left unanswered, the
// Duration fields (a CTS answering the RTS and a CTS-to-self reserve alike).
TEST(AirTimeTest, TheRtsCtsExchange) {
    struct Case {
        const char* what;
        uint32_t rateWord;
        PhyMedium medium;
        uint32_t rts, cts;
    } cases[] = {
        {"1 Mbit/s DSSS, long preamble", 0x0A, band24(), 352, 304},
        {"2 Mbit/s, short preamble", 0x14, band24(true), 176, 152},
        {"11 Mbit/s CCK, short preamble", 0x6E, band24(true), 111, 107},
        {"6 Mbit/s OFDM", 0x0D, band5(), 52, 44},
        {"24 Mbit/s OFDM", 0x09, band5(), 28, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dev::ppdu_us(rate(c.rateWord), dev::kRtsBytes, c.medium), c.rts);
        EXPECT_EQ(dev::ppdu_us(rate(c.rateWord), dev::kCtsBytes, c.medium), c.cts);
    }
    // 5 GHz, 6, 12 and 24 Mbit/s basic: a 54 Mbit/s frame is protected at 24.
    PhyMedium m = band5();
    m.ofdm_basic = 0x15;
    const PhyRate fast = rate(0x03);
    EXPECT_EQ(dev::protection_rate(fast, m).kbps, 24000u);
    EXPECT_EQ(dev::protection_rate(rate(0x107), m).kbps, 24000u);  // HT MCS 7: OFDM control frames
    const size_t psdu = 1500;
    const uint32_t data = dev::ppdu_us(fast, psdu, m), ack = 28, rts = 28, cts = 28;
    EXPECT_EQ(dev::lead_in_us(dev::Protection::None, fast, m), 34u);
    EXPECT_EQ(dev::lead_in_us(dev::Protection::Rts, fast, m), 34 + rts + 16 + cts + 16);
    EXPECT_EQ(dev::lead_in_us(dev::Protection::CtsToSelf, fast, m), 34 + cts + 16);
    EXPECT_EQ(dev::unanswered_rts_us(fast, m), 34 + rts + 16 + 9 + 25);
    const uint16_t rtsNav = dev::protection_duration_us(dev::Protection::Rts, fast, psdu, m, true);
    EXPECT_EQ(rtsNav, 3 * 16 + cts + data + ack);
    EXPECT_EQ(rtsNav - 16 - cts, dev::protection_duration_us(dev::Protection::CtsToSelf, fast, psdu, m, true));
    EXPECT_EQ(dev::protection_duration_us(dev::Protection::Rts, fast, psdu, m, false), 2 * 16 + cts + data);
    EXPECT_EQ(dev::protection_duration_us(dev::Protection::None, fast, psdu, m, true), 0);
}

// The Duration of an acknowledged frame: SIFS and the ACK; a fragment with
// more to follow adds two SIFS, the next fragment and its ACK. 5 GHz, 54
// Mbit/s, ACK at 24 Mbit/s (28 us): a last fragment 16 + 28 = 44 us; before
// a 1500-byte fragment (244 us) 3 x 16 + 2 x 28 + 244 = 348 us. 2.4 GHz at
// 11 Mbit/s, short preamble, ACK at 2 Mbit/s (152 us): 10 + 152 = 162 us;
// before a 300-byte fragment (96 + 219 us) 30 + 304 + 315 = 649 us.
TEST(AirTimeTest, DurationsOfAFragmentBurst) {
    PhyMedium five = band5();
    five.ofdm_basic = 0x15;
    EXPECT_EQ(dev::acked_duration_us(rate(0x03), five, 0), 44);
    EXPECT_EQ(dev::acked_duration_us(rate(0x03), five, 1500), 348);
    PhyMedium cck = band24(true);
    cck.cck_basic = 0x03;
    EXPECT_EQ(dev::acked_duration_us(rate(0x6E), cck, 0), 162);
    EXPECT_EQ(dev::acked_duration_us(rate(0x6E), cck, 300), 649);
}

}  // namespace
