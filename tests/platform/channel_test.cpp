// The channel model: frame error rates against IEEE 802.11-2016's receiver
// minimum input sensitivities, and its draws.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <vector>

#include "air/channel.h"

namespace {

air::PhyMode legacy(uint8_t rate_500k) { return {false, 0, false, rate_500k}; }
air::PhyMode ht(uint8_t mcs, bool bw40 = false) { return {true, mcs, bw40, 0}; }

double per_at(const air::PhyMode& m, double level_dbm, size_t bytes) {
    return air::packet_error_rate(m, air::snr_db(level_dbm, air::kDefaultNoiseDbm, m), bytes);
}

// The level at which a frame of `bytes` is lost one time in ten.
double ten_percent_level(const air::PhyMode& m, size_t bytes) {
    double lo = -110, hi = -20;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (per_at(m, mid, bytes) > 0.1 ? lo : hi) = mid;
    }
    return hi;
}

// The code's spectrum walked from its trellis: every path that leaves the
// all-zero state and first comes back, by its weight after puncturing (each
// phase of the pattern a start), counting the input ones it carries.
struct Puncturing {
    unsigned numerator, denominator, period;
    std::vector<int> a, b;  // 1: the output bit is sent
};

std::vector<double> walk_spectrum(const Puncturing& p, unsigned max_distance, unsigned& free) {
    constexpr unsigned kStates = 64, kA = 0133, kB = 0171;
    const auto parity = [](unsigned v) { return static_cast<unsigned>(__builtin_popcount(v) & 1); };
    std::vector<double> errors(max_distance + 1, 0), paths(max_distance + 1, 0);
    const size_t cells = kStates * p.period * (max_distance + 1);
    const auto at = [&](unsigned state, unsigned phase, unsigned d) {
        return (static_cast<size_t>(state) * p.period + phase) * (max_distance + 1) + d;
    };
    for (unsigned start = 0; start < p.period; ++start) {
        // [state][phase][distance] -> {paths, input ones}
        std::vector<std::pair<double, double>> cur(cells), next(cells);
        const unsigned first = 1u << 6;
        cur[at(first >> 1, (start + 1) % p.period, p.a[start] * parity(first & kA) + p.b[start] * parity(first & kB))] =
            {1, 1};
        for (bool any = true; any;) {
            any = false;
            std::fill(next.begin(), next.end(), std::pair<double, double>{});
            for (unsigned state = 1; state < kStates; ++state)
                for (unsigned phase = 0; phase < p.period; ++phase)
                    for (unsigned d = 0; d <= max_distance; ++d) {
                        const auto value = cur[at(state, phase, d)];
                        if (value.first == 0) continue;
                        for (unsigned in = 0; in < 2; ++in) {
                            const unsigned reg = in << 6 | state;
                            const unsigned nd = d + p.a[phase] * parity(reg & kA) + p.b[phase] * parity(reg & kB);
                            if (nd > max_distance) continue;
                            const double ones = value.second + in * value.first;
                            if ((reg >> 1) == 0) {
                                paths[nd] += value.first;
                                errors[nd] += ones;
                                continue;
                            }
                            auto& n = next[at(reg >> 1, (phase + 1) % p.period, nd)];
                            n.first += value.first;
                            n.second += ones;
                            any = true;
                        }
                    }
            std::swap(cur, next);
        }
    }
    free = 0;
    while (free <= max_distance && paths[free] == 0) ++free;
    std::vector<double> v;
    for (unsigned d = free; d <= max_distance; ++d) v.push_back(errors[d] / p.period);
    return v;
}

TEST(ChannelModel, TheCodeSpectrumIsTheTrellis) {
    const Puncturing rates[] = {{1, 2, 1, {1}, {1}},
                                {2, 3, 2, {1, 1}, {1, 0}},
                                {3, 4, 3, {1, 1, 0}, {1, 0, 1}},
                                {5, 6, 5, {1, 1, 0, 1, 0}, {1, 0, 1, 0, 1}}};
    const unsigned frees[] = {10, 6, 5, 4};
    for (size_t r = 0; r < std::size(rates); ++r) {
        const Puncturing& p = rates[r];
        SCOPED_TRACE(testing::Message() << p.numerator << "/" << p.denominator);
        unsigned free = 0;
        const std::vector<double> walked = walk_spectrum(p, frees[r] + air::kSpectrumTerms - 1, free);
        EXPECT_EQ(free, frees[r]);
        EXPECT_EQ(air::free_distance(p.numerator, p.denominator), free);
        ASSERT_EQ(walked.size(), air::kSpectrumTerms);
        for (unsigned i = 0; i < air::kSpectrumTerms; ++i)
            EXPECT_NEAR(air::spectrum_bit_errors(p.numerator, p.denominator, i), walked[i], walked[i] * 1e-9) << i;
    }
    EXPECT_EQ(air::free_distance(7, 8), 0u);
}

// Longer frames are lost more often, better SNR loses fewer, in every mode.
TEST(ChannelModel, ErrorRateRisesWithLengthAndFallsWithSnr) {
    const air::PhyMode modes[] = {legacy(2),  legacy(4), legacy(11), legacy(22), legacy(12),
                                  legacy(108), ht(0),    ht(7),      ht(15),     ht(7, true)};
    for (const air::PhyMode& m : modes) {
        SCOPED_TRACE(testing::Message() << "ht " << m.ht << " mcs " << int(m.mcs) << " rate " << int(m.rate_500k));
        const double level = ten_percent_level(m, 1000);
        EXPECT_LT(per_at(m, level, 100), per_at(m, level, 1000));
        EXPECT_LT(per_at(m, level, 1000), per_at(m, level, 1500));
        EXPECT_GT(per_at(m, level - 1, 1000), per_at(m, level + 1, 1000));
        EXPECT_LT(per_at(m, level + 10, 1500), 1e-3);
        EXPECT_GT(per_at(m, level - 10, 1500), 0.999);
    }
    EXPECT_EQ(air::packet_error_rate(ht(30), 40, 100), 1.0) << "no such MCS";
    EXPECT_EQ(air::packet_error_rate(legacy(7), 40, 100), 1.0) << "no such rate";
}

// 802.11-2016 Tables 17-18 and 19-23: the level at which a receiver still
// takes 90 % of 1000-byte frames, within 3 dB. Two and three streams need
// their share of the SNR more; 40 MHz 3 dB more.
TEST(ChannelModel, TenPercentLevelsMeetTheMinimumSensitivities) {
    struct Row {
        air::PhyMode mode;
        double sensitivity;
    };
    const Row rows[] = {
        {legacy(12), -82}, {legacy(18), -81}, {legacy(24), -79}, {legacy(36), -77}, {legacy(48), -74},
        {legacy(72), -70}, {legacy(96), -66}, {legacy(108), -65}, {ht(0), -82},     {ht(1), -79},
        {ht(2), -77},      {ht(3), -74},      {ht(4), -70},       {ht(5), -66},      {ht(6), -65},
        {ht(7), -64},      {ht(0, true), -79}, {ht(7, true), -61},
    };
    for (const Row& r : rows) {
        const double level = ten_percent_level(r.mode, 1000);
        EXPECT_NEAR(level, r.sensitivity, 3.0)
            << (r.mode.ht ? "MCS " : "rate/500k ") << int(r.mode.ht ? r.mode.mcs : r.mode.rate_500k);
    }
    EXPECT_NEAR(ten_percent_level(ht(15), 1000) - ten_percent_level(ht(7), 1000), 10 * std::log10(2.0), 0.01);
    EXPECT_NEAR(ten_percent_level(ht(23), 1000) - ten_percent_level(ht(7), 1000), 10 * std::log10(3.0), 0.01);
}

// DSSS and HR/DSSS (Clauses 15 and 16): a frame error rate below 8 % for
// 1024 octets at -80 dBm; 11 Mbit/s at -76 dBm.
TEST(ChannelModel, DsssAndCckMeetTheirSensitivities) {
    EXPECT_LT(per_at(legacy(2), -80, 1024), 0.08);
    EXPECT_LT(per_at(legacy(4), -80, 1024), 0.08);
    EXPECT_LT(per_at(legacy(11), -80, 1024), 0.08);
    EXPECT_LT(per_at(legacy(22), -76, 1024), 0.08);
    // and the faster need more: 1 below 2 Mbit/s, 5.5 below 11.
    EXPECT_LT(ten_percent_level(legacy(2), 1024), ten_percent_level(legacy(4), 1024));
    EXPECT_LT(ten_percent_level(legacy(11), 1024), ten_percent_level(legacy(22), 1024));
}

// The level at which a frame of `bytes` is lost with probability `per`.
double level_at(const air::PhyMode& m, size_t bytes, double per) {
    double lo = -110, hi = -20;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (per_at(m, mid, bytes) > per ? lo : hi) = mid;
    }
    return hi;
}

// Each OFDM rate's step from 10 % to 90 % loss of 1500-byte frames spans
// 2-4 dB, as measured curves have it (white noise alone: 1 dB), and each two
// neighbouring rates of one family both lose part of their frames (between
// 2 % and 98 %) at some level.
TEST(ChannelModel, RatesFadeOverDecibelsAndNeighboursOverlap) {
    const std::vector<std::vector<air::PhyMode>> families = {
        {legacy(12), legacy(18), legacy(24), legacy(36), legacy(48), legacy(72), legacy(96), legacy(108)},
        {ht(0), ht(1), ht(2), ht(3), ht(4), ht(5), ht(6), ht(7)},
        {legacy(2), legacy(4), legacy(11), legacy(22)},
    };
    constexpr size_t kBytes = 1536;
    for (const auto& family : families)
        for (size_t i = 0; i < family.size(); ++i) {
            const air::PhyMode& m = family[i];
            SCOPED_TRACE(testing::Message() << "ht " << m.ht << " mcs " << int(m.mcs) << " rate " << int(m.rate_500k));
            const double width = level_at(m, kBytes, 0.1) - level_at(m, kBytes, 0.9);
            EXPECT_GE(width, 2.0);
            EXPECT_LE(width, 4.0);
            const double awgn = [&] {
                double lo = -20, hi = 60;  // SNR in dB, white noise alone
                for (int k = 0; k < 60; ++k) {
                    const double mid = (lo + hi) / 2;
                    (air::awgn_packet_error_rate(m, mid, kBytes) > 0.5 ? lo : hi) = mid;
                }
                return hi;
            }();
            // The spread is about the white-noise curve: half the frames are lost near its midpoint.
            EXPECT_NEAR(air::packet_error_rate(m, awgn, kBytes), 0.5, 0.1);
            if (i == 0) continue;
            bool both = false;
            for (double level = -100; level < -40 && !both; level += 0.25) {
                const double slower = per_at(family[i - 1], level, kBytes), faster = per_at(m, level, kBytes);
                both = slower >= 0.02 && faster <= 0.98;
            }
            EXPECT_TRUE(both) << "no level where this and the slower neighbour both lose part";
        }
}

// Fading's power: mean 1 (0 dB), Rayleigh's exponential distribution
// (P(gain < -10 dB) = 1 - e^-0.1), Rician K = 6 dB deep fades far rarer; the
// same gain within a small part of the coherence time, unrelated gains
// many coherence times apart.
TEST(ChannelModel, FadingHasItsDistributionAndCoherence) {
    const auto samples = [](air::Fading f, uint64_t step100ns, int n) {
        air::Channel c(77);
        c.set_fading(f);
        std::vector<double> g;
        for (int i = 0; i < n; ++i) g.push_back(c.gain_db(static_cast<uint64_t>(i) * step100ns));
        return g;
    };
    air::Fading rayleigh;
    rayleigh.rayleigh = true;
    rayleigh.coherence_ms = 10;
    const auto apart = samples(rayleigh, 10 * 10000 * 10, 4000);  // 10 coherence times apart
    double power = 0;
    int deep = 0;
    for (double g : apart) {
        power += std::pow(10.0, g / 10);
        deep += g < -10;
    }
    EXPECT_NEAR(power / apart.size(), 1.0, 0.06);
    EXPECT_NEAR(deep / static_cast<double>(apart.size()), 1 - std::exp(-0.1), 0.015);
    air::Fading rician;
    rician.rician_k_db = 6;
    rician.coherence_ms = 10;
    const auto los = samples(rician, 10 * 10000 * 10, 4000);
    EXPECT_LT(std::count_if(los.begin(), los.end(), [](double g) { return g < -10; }), deep / 4);
    // 0.1 ms steps of a 10 ms coherence: neighbours within a fraction of a dB.
    const auto close = samples(rayleigh, 1000, 2000);
    double step = 0;
    for (size_t i = 1; i < close.size(); ++i) step += std::fabs(close[i] - close[i - 1]);
    EXPECT_LT(step / (close.size() - 1), 0.5);
    air::Channel still(77);
    EXPECT_EQ(still.gain_db(12345), 0.0);
}

// The same seed draws the same outcomes; another link or direction its own.
TEST(ChannelModel, DrawsRepeatPerLinkAndDirection) {
    const air::Mac a{2, 0, 0, 0, 0, 1}, b{2, 0, 0, 0, 0, 2};
    EXPECT_NE(air::link_seed(9, a, b), air::link_seed(9, b, a));
    EXPECT_NE(air::link_seed(9, a, b), air::link_seed(10, a, b));
    air::Channel one(air::link_seed(9, a, b)), again(air::link_seed(9, a, b)), other(air::link_seed(9, b, a));
    unsigned lost = 0, same = 0, differ = 0;
    for (int i = 0; i < 2000; ++i) {
        const bool x = one.lost(0.3), y = again.lost(0.3), z = other.lost(0.3);
        same += x == y;
        differ += x != z;
        lost += x;
    }
    EXPECT_EQ(same, 2000u);
    EXPECT_GT(differ, 600u);
    EXPECT_NEAR(lost, 600.0, 90.0);
    air::Channel never(1);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(never.lost(0.0));
}

}  // namespace
