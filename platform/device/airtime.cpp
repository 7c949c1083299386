// Air time of a transmission by the 802.11 PHY rules (DSSS/HR-DSSS, OFDM,
// ERP-OFDM, HT mixed format with the long guard interval).
#include "device/airtime.h"

#include <algorithm>
#include <array>

#include "device/dialect.h"

namespace dev {

namespace {

constexpr uint32_t kRateWordHt = 0x100;
// Either bit alone marks the rate as 40 MHz, since the test is for a nonzero result and not for
// both bits.
constexpr uint32_t kRateWord40Mhz = 0x800 | 0x1000;

// Legacy rates in kbit/s, by the bit of the basic-rate masks.
constexpr std::array<uint32_t, 8> kOfdmKbps = {6000, 9000, 12000, 18000, 24000, 36000, 48000, 54000};
// Index i of this table and of kOfdmKbps is bit i of the matching basic-rate mask, so reordering
// entries changes which rates a mask selects. Ascending order also matters: response_kbps falls
// back to entry 0 as the lowest.
constexpr std::array<uint32_t, 4> kCckKbps = {1000, 2000, 5500, 11000};
// Data bits per OFDM symbol of HT MCS 0-7, one spatial stream, 20 and 40 MHz.
constexpr std::array<uint32_t, 8> kHtBits20 = {26, 52, 78, 104, 156, 208, 234, 260};
constexpr std::array<uint32_t, 8> kHtBits40 = {54, 108, 162, 216, 324, 432, 486, 540};
// The rate of the modulation and coding of MCS 0-7 in a non-HT PPDU.
constexpr std::array<uint32_t, 8> kHtReferenceKbps = {6000, 12000, 18000, 24000, 36000, 48000, 54000, 54000};

constexpr uint32_t kDsssLongPreamble = 192, kDsssShortPreamble = 96;
constexpr uint32_t kOfdmPreamble = 20;  // short and long training fields, SIGNAL
constexpr uint32_t kOfdmSymbol = 4;
constexpr uint32_t kServiceAndTailBits = 16 + 6;
// Added to OFDM and HT frames in this band, where SIFS is 10 us instead of 16; the 6 us of silence
// give the receiver the same time to finish decoding.
constexpr uint32_t kSignalExtension = 6;  // OFDM in the 2.4 GHz band
// 8 + 8 + 4 + 8 + 4 us; the HT-LTFs are left out because their number depends on the streams.
constexpr uint32_t kHtPreambleBase = 32;  // L-STF, L-LTF, L-SIG, HT-SIG, HT-STF
constexpr uint32_t kDsssRxStartDelay = 192, kDsssShortRxStartDelay = 96, kOfdmRxStartDelay = 25,
                   kHtRxStartDelay = 33;

// Rounds up, as a partly filled symbol or microsecond still takes a whole one. b must not be zero.
uint32_t ceil_div(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

PhyRate legacy(Modulation m, uint32_t kbps) {
    PhyRate r;
    r.modulation = m;
    r.kbps = kbps;
    r.rate_500k = static_cast<uint8_t>(kbps / 500);
    return r;
}

// The highest rate of `rates` in `mask` not above `limit`, else the highest
// of `mandatory` not above it, else the lowest mandatory one.
template <size_t N>
uint32_t response_kbps(const std::array<uint32_t, N>& rates, uint8_t mask, uint32_t mandatory, uint32_t limit) {
    // Zero means that nothing has matched yet, which works because no table holds a zero rate.
    uint32_t best = 0;
    for (size_t i = 0; i < N; ++i)
        if ((mask >> i & 1) && rates[i] <= limit && rates[i] > best) best = rates[i];
    if (best != 0) return best;
    for (size_t i = 0; i < N; ++i)
        if ((mandatory >> i & 1) && rates[i] <= limit && rates[i] > best) best = rates[i];
    return best != 0 ? best : rates[0];
}

}  // namespace

std::optional<PhyRate> phy_rate(uint32_t rate_word, bool pirka) {
    // With pirka set the HT bit is ignored and the low byte is read as a legacy code.
    if (!pirka && (rate_word & kRateWordHt)) {
        PhyRate r;
        r.modulation = Modulation::Ht;
        r.mcs = static_cast<uint8_t>(rate_word & 0xFF);
        r.bw40 = (rate_word & kRateWord40Mhz) != 0;
        // MCS 0-31 pass, which gives ppdu_us one to four streams; kbps stays 0 for HT, so later
        // code must go by mcs.
        if (r.mcs >= 32) return std::nullopt;
        return r;
    }
    const uint8_t code = static_cast<uint8_t>(rate_word);
    const uint8_t units = rate_500k(code);
    if (units == 0) return std::nullopt;
    const bool cck = code == 0x0A || code == 0x14 || code == 0x37 || code == 0x6E;
    return legacy(cck ? Modulation::Dsss : Modulation::Ofdm, units * 500u);
}

// psdu counts the FCS, as kAckBytes does. A legacy rate needs a nonzero kbps, because it is the
// divisor or yields it.
uint32_t ppdu_us(const PhyRate& rate, size_t psdu, const PhyMedium& m) {
    const uint64_t bits = 8ull * psdu;
    switch (rate.modulation) {
        case Modulation::Dsss: {
            // 1 Mbit/s keeps the long preamble even when short ones are allowed. An ACK of 14
            // bytes takes 192 + 112 = 304 us there, and 96 + 11 = 107 us at 11 Mbit/s with the
            // short one.
            const bool shortPreamble = m.short_preamble && rate.kbps > 1000;
            return (shortPreamble ? kDsssShortPreamble : kDsssLongPreamble) + ceil_div(bits * 1000, rate.kbps);
        }
        case Modulation::Ofdm: {
            // kbit/s times 4 us over 1000 gives bits: 24000 makes 96 per symbol. An ACK then has
            // 22 + 112 = 134 bits, hence 2 symbols and 28 us, or 34 us on 2.4 GHz.
            const uint32_t perSymbol = rate.kbps * kOfdmSymbol / 1000;
            return kOfdmPreamble + kOfdmSymbol * ceil_div(kServiceAndTailBits + bits, perSymbol) +
                   (m.band24 ? kSignalExtension : 0);
        }
        case Modulation::Ht: {
            // Each group of eight MCS adds a stream: MCS 15 is two streams of MCS 7, 520 bits per
            // symbol at 20 MHz.
            const uint32_t streams = rate.mcs / 8 + 1u;
            const uint32_t perSymbol = (rate.bw40 ? kHtBits40 : kHtBits20)[rate.mcs % 8] * streams;
            // Three streams need four training fields, as there is no three-field format.
            const uint32_t ltfs = streams == 3 ? 4 : streams;
            return kHtPreambleBase + kOfdmSymbol * ltfs +
                   kOfdmSymbol * ceil_div(kServiceAndTailBits + bits, perSymbol) + (m.band24 ? kSignalExtension : 0);
        }
    }
    return 0;
}

uint32_t sifs_us(const PhyMedium& m) { return m.band24 ? 10 : 16; }
uint32_t slot_us(const PhyMedium& m) { return (m.band24 && !m.short_slot) ? 20 : 9; }
// 34 us on 5 GHz; on 2.4 GHz 28 us with the short slot and 50 us with the long one.
uint32_t difs_us(const PhyMedium& m) { return sifs_us(m) + 2 * slot_us(m); }

PhyRate control_response_rate(const PhyRate& rate, const PhyMedium& m) {
    constexpr uint8_t kOfdmMandatory = 0x15;  // 6, 12, 24 Mbit/s
    constexpr uint8_t kCckMandatory = 0x0F;   // 1, 2, 5.5, 11 Mbit/s
    if (rate.modulation == Modulation::Dsss)
        return legacy(Modulation::Dsss, response_kbps(kCckKbps, m.cck_basic, kCckMandatory, rate.kbps));
    // HT has no kbps to compare, so MCS 15 is limited by entry 7, 54000; with basic rates 6, 12
    // and 24 Mbit/s the answer goes at 24.
    const uint32_t limit = rate.modulation == Modulation::Ht ? kHtReferenceKbps[rate.mcs % 8] : rate.kbps;
    return legacy(Modulation::Ofdm, response_kbps(kOfdmKbps, m.ofdm_basic, kOfdmMandatory, limit));
}

uint32_t ack_timeout_us(const PhyRate& rate, const PhyMedium& m) {
    uint32_t start = kOfdmRxStartDelay;
    if (rate.modulation == Modulation::Dsss)
        start = (m.short_preamble && rate.kbps > 1000) ? kDsssShortRxStartDelay : kDsssRxStartDelay;
    else if (rate.modulation == Modulation::Ht)
        start = kHtRxStartDelay;
    // The start delay follows the sent frame's modulation: an OFDM frame on 5 GHz waits 16 + 9 +
    // 25 = 50 us.
    return sifs_us(m) + slot_us(m) + start;
}

uint32_t attempt_us(const PhyRate& rate, size_t psdu, const PhyMedium& m, AckOutcome ack) {
    uint32_t t = difs_us(m) + ppdu_us(rate, psdu, m);
    if (ack == AckOutcome::Acked) t += sifs_us(m) + ppdu_us(control_response_rate(rate, m), kAckBytes, m);
    if (ack == AckOutcome::Missing) t += ack_timeout_us(rate, m);
    return t;
}

uint16_t acked_duration_us(const PhyRate& rate, const PhyMedium& m, size_t next_psdu) {
    const uint32_t ack = ppdu_us(control_response_rate(rate, m), kAckBytes, m);
    uint32_t us = sifs_us(m) + ack;
    if (next_psdu != 0) us += 2 * sifs_us(m) + ppdu_us(rate, next_psdu, m) + ack;
    // Capped at 15 bits, because a Duration field with the top bit set is not read as a time.
    return static_cast<uint16_t>(std::min<uint32_t>(us, 32767));
}

PhyRate protection_rate(const PhyRate& rate, const PhyMedium& m) { return control_response_rate(rate, m); }

uint32_t lead_in_us(Protection p, const PhyRate& rate, const PhyMedium& m) {
    const PhyRate control = protection_rate(rate, m);
    // An answering CTS takes its rate from the RTS, a CTS-to-self goes at the control rate itself.
    const uint32_t cts = ppdu_us(p == Protection::Rts ? control_response_rate(control, m) : control, kCtsBytes, m);
    switch (p) {
        case Protection::None:
            return difs_us(m);
        case Protection::Rts:
            return difs_us(m) + ppdu_us(control, kRtsBytes, m) + sifs_us(m) + cts + sifs_us(m);
        case Protection::CtsToSelf:
            return difs_us(m) + cts + sifs_us(m);
    }
    return 0;
}

uint32_t unanswered_rts_us(const PhyRate& rate, const PhyMedium& m) {
    const PhyRate control = protection_rate(rate, m);
    // The time-out is for the control rate, not the data rate, so an HT frame's RTS waits with the
    // OFDM start delay.
    return difs_us(m) + ppdu_us(control, kRtsBytes, m) + ack_timeout_us(control, m);
}

uint16_t protection_duration_us(Protection p, const PhyRate& rate, size_t psdu, const PhyMedium& m, bool acked) {
    // Below, DIFS and the control frame are taken off lead_in_us, leaving SIFS, CTS, SIFS for RTS
    // and one SIFS for CTS-to-self. Rate and size must match those lead_in_us used, or the
    // unsigned subtraction could wrap.
    if (p == Protection::None) return 0;
    // From the end of the control frame to the end of the exchange.
    uint32_t us = lead_in_us(p, rate, m) - difs_us(m) - ppdu_us(protection_rate(rate, m), p == Protection::Rts ? kRtsBytes : kCtsBytes, m);
    us += ppdu_us(rate, psdu, m);
    if (acked) us += sifs_us(m) + ppdu_us(control_response_rate(rate, m), kAckBytes, m);
    return static_cast<uint16_t>(std::min<uint32_t>(us, 32767));
}

}  // namespace dev
