#include "air/channel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <map>
#include <optional>
#include <vector>

namespace air {

namespace {

constexpr double kDsssBandwidthMhz = 22;

double q_function(double x) { return 0.5 * std::erfc(x / std::sqrt(2.0)); }

double from_db(double db) { return std::pow(10.0, db / 10.0); }

// ---- the convolutional code ---------------------------------------------------------------------

// The code's distance spectrum per rate (K = 7, generators 133 and 171, and
// the puncturing patterns of the OFDM and HT PHYs): its free distance and,
// from it on, the input bit errors of the paths of each distance that leave
// the right path and first come back, per input bit (summed over the
// pattern's phases, divided by its period). The tests derive it from the
// trellis.
constexpr unsigned kDistances = kSpectrumTerms;
struct Spectrum {
    unsigned numerator, denominator;
    unsigned free;
    std::array<double, kDistances> bit_errors;
};
constexpr std::array<Spectrum, 4> kSpectra{{
    {1, 2, 10, {36, 0, 211, 0, 1404, 0, 11633, 0, 77433, 0}},
    {2, 3, 6, {3 / 2.0, 70 / 2.0, 285 / 2.0, 1276 / 2.0, 6160 / 2.0, 27128 / 2.0, 117019 / 2.0, 498835 / 2.0,
               2103480 / 2.0, 8781268 / 2.0}},
    {3, 4, 5, {42 / 3.0, 201 / 3.0, 1492 / 3.0, 10469 / 3.0, 62935 / 3.0, 379546 / 3.0, 2252394 / 3.0,
               13064540 / 3.0, 75080308 / 3.0, 427474864 / 3.0}},
    {5, 6, 4, {92 / 5.0, 528 / 5.0, 8694 / 5.0, 79453 / 5.0, 791795 / 5.0, 7369828 / 5.0, 67809347 / 5.0,
               609896348 / 5.0, 5416272115 / 5.0, 47544404955 / 5.0}},
}};

const Spectrum* spectrum(unsigned numerator, unsigned denominator) {
    for (const Spectrum& s : kSpectra)
        if (s.numerator == numerator && s.denominator == denominator) return &s;
    return nullptr;
}

double binomial(unsigned n, unsigned k) {
    double r = 1;
    for (unsigned i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    return r;
}

// Hard decisions: the probability that a path at distance d wins over the right one.
double pairwise(unsigned d, double p) {
    double sum = 0;
    for (unsigned k = d / 2 + 1; k <= d; ++k) sum += binomial(d, k) * std::pow(p, k) * std::pow(1 - p, d - k);
    if (d % 2 == 0) sum += 0.5 * binomial(d, d / 2) * std::pow(p, d / 2) * std::pow(1 - p, d / 2);
    return sum;
}

double coded_ber(double raw, unsigned numerator, unsigned denominator) {
    const Spectrum* s = spectrum(numerator, denominator);
    if (s == nullptr) return 0.5;
    double sum = 0;
    for (unsigned i = 0; i < kDistances; ++i) sum += s->bit_errors[i] * pairwise(s->free + i, raw);
    return std::min(sum, 0.5);
}

// ---- the constellations (Gray mapping; SNR per symbol) -----------------------------------------

double qam_ber(unsigned bits, double snr) {
    switch (bits) {
        case 1: return q_function(std::sqrt(2 * snr));
        case 2: return q_function(std::sqrt(snr));
        default: {
            // Square M-QAM: the nearest-neighbour approximation.
            const double m = std::pow(2.0, bits);
            return 4.0 / bits * (1 - 1 / std::sqrt(m)) * q_function(std::sqrt(3 * snr / (m - 1)));
        }
    }
}

struct OfdmMode {
    unsigned bits;  // per subcarrier
    unsigned numerator, denominator;
};

// The legacy OFDM rates and the eight MCS of one stream.
std::optional<OfdmMode> ofdm_mode(const PhyMode& m) {
    static constexpr std::array<OfdmMode, 8> kMcs{{{1, 1, 2}, {2, 1, 2}, {2, 3, 4}, {4, 1, 2},
                                                   {4, 3, 4}, {6, 2, 3}, {6, 3, 4}, {6, 5, 6}}};
    if (m.ht) return m.mcs < 24 ? std::optional<OfdmMode>(kMcs[m.mcs % 8]) : std::nullopt;
    switch (m.rate_500k) {
        case 12: return OfdmMode{1, 1, 2};
        case 18: return OfdmMode{1, 3, 4};
        case 24: return OfdmMode{2, 1, 2};
        case 36: return OfdmMode{2, 3, 4};
        case 48: return OfdmMode{4, 1, 2};
        case 72: return OfdmMode{4, 3, 4};
        case 96: return OfdmMode{6, 2, 3};
        case 108: return OfdmMode{6, 3, 4};
        default: return std::nullopt;
    }
}

// ---- DSSS and CCK (Eb/N0) -------------------------------------------------------------------

// I_k(x) by its series (x stays below ~45 where it is used).
double bessel_i(unsigned k, double x) {
    double term = std::pow(x / 2, k) / std::tgamma(k + 1.0), sum = term;
    for (unsigned m = 1; m < 200; ++m) {
        term *= (x / 2) * (x / 2) / (m * static_cast<double>(m + k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// DQPSK with differential detection, Gray mapping: Pb = Q1(a, b) -
// I0(ab) e^-(a^2+b^2)/2 / 2 with a, b = sqrt(2 Eb/N0 (1 -+ 1/sqrt 2)).
double dqpsk_ber(double ebn0) {
    if (ebn0 > 30) return 0;  // far below anything a frame shows
    const double a = std::sqrt(2 * ebn0 * (1 - 1 / std::sqrt(2.0)));
    const double b = std::sqrt(2 * ebn0 * (1 + 1 / std::sqrt(2.0)));
    const double e = std::exp(-(a * a + b * b) / 2);
    double q1 = 0;
    for (unsigned k = 0; k < 200; ++k) {
        const double t = std::pow(a / b, k) * bessel_i(k, a * b);
        q1 += t;
        if (t < q1 * 1e-17) break;
    }
    return std::clamp(e * q1 - 0.5 * bessel_i(0, a * b) * e, 0.0, 0.5);
}

// The squared distances from one CCK code word to the others and the data
// bits they differ in (the code is geometrically uniform: the same from
// every word). `bits` 4 (5.5 Mbit/s) or 8 (11 Mbit/s).
struct CckNeighbour {
    double distance2;
    unsigned bit_errors;
};
std::vector<CckNeighbour> cck_neighbours(unsigned bits) {
    const double half_pi = std::acos(0.0);
    const auto word = [&](unsigned data) {
        const auto dibit = [&](unsigned i) { return (data >> (2 * i)) & 3u; };
        double p1 = half_pi * dibit(0), p2, p3, p4;
        if (bits == 8) {
            p2 = half_pi * dibit(1);
            p3 = half_pi * dibit(2);
            p4 = half_pi * dibit(3);
        } else {
            p2 = ((data >> 2) & 1) * 2 * half_pi + half_pi;
            p3 = 0;
            p4 = ((data >> 3) & 1) * 2 * half_pi;
        }
        const auto c = [](double phase) { return std::polar(1.0, phase); };
        return std::array<std::complex<double>, 8>{c(p1 + p2 + p3 + p4), c(p1 + p3 + p4), c(p1 + p2 + p4),
                                                   -c(p1 + p4),          c(p1 + p2 + p3), c(p1 + p3),
                                                   -c(p1 + p2),          c(p1)};
    };
    const auto zero = word(0);
    std::vector<CckNeighbour> v;
    for (unsigned d = 1; d < (1u << bits); ++d) {
        const auto w = word(d);
        double d2 = 0;
        for (size_t i = 0; i < 8; ++i) d2 += std::norm(w[i] - zero[i]);
        v.push_back({d2, static_cast<unsigned>(__builtin_popcount(d))});
    }
    return v;
}

double cck_ber(unsigned bits, double ebn0) {
    static const std::vector<CckNeighbour> five = cck_neighbours(4), eleven = cck_neighbours(8);
    double sum = 0;
    // Unit chips: a pair at squared distance d2 is confused with Q(sqrt(d2 Es / (16 N0))).
    const double es = ebn0 * bits;
    for (const CckNeighbour& n : bits == 8 ? eleven : five) sum += n.bit_errors * q_function(std::sqrt(n.distance2 * es / 16));
    return std::min(sum / bits, 0.5);
}

double dsss_ber(uint8_t rate_500k, double snr) {
    const double ebn0 = snr * kDsssBandwidthMhz / (rate_500k / 2.0);
    switch (rate_500k) {
        case 2: return 0.5 * std::exp(-ebn0);
        case 4: return dqpsk_ber(ebn0);
        case 11: return cck_ber(4, ebn0);
        case 22: return cck_ber(8, ebn0);
        default: return 0.5;
    }
}

}  // namespace

double snr_db(double level_dbm, double noise_dbm, const PhyMode& mode) {
    return level_dbm - noise_dbm - (mode.ht && mode.bw40 ? 3.0 : 0.0);
}

unsigned free_distance(unsigned numerator, unsigned denominator) {
    const Spectrum* s = spectrum(numerator, denominator);
    return s != nullptr ? s->free : 0;
}

double spectrum_bit_errors(unsigned numerator, unsigned denominator, unsigned i) {
    const Spectrum* s = spectrum(numerator, denominator);
    return s != nullptr && i < kDistances ? s->bit_errors[i] : 0;
}

namespace {

// The bit error rate of a mode at an SNR (dB); negative for a mode that names no rate.
double bit_error_rate(const PhyMode& mode, double snr) {
    if (!mode.ht && (mode.rate_500k == 2 || mode.rate_500k == 4 || mode.rate_500k == 11 || mode.rate_500k == 22))
        return dsss_ber(mode.rate_500k, from_db(snr));
    if (const auto o = ofdm_mode(mode)) {
        const unsigned streams = mode.ht ? mode.mcs / 8u + 1 : 1;
        return coded_ber(qam_ber(o->bits, from_db(snr) / streams), o->numerator, o->denominator);
    }
    return -1;
}

double frame_error(double ber, size_t bytes) {
    if (ber <= 0) return 0;
    return -std::expm1(static_cast<double>(8 * bytes) * std::log1p(-std::min(ber, 0.5)));
}

// The spread's grid: quarter spreads, four spreads each side.
constexpr int kGridPerSpread = 4, kGridSteps = 4 * kGridPerSpread;
constexpr double kGridDb = kSnrSpreadDb / kGridPerSpread;
constexpr int kGridLow = -160, kGridHigh = 320;  // -40 to 80 dB

// A mode's bit error rates at the grid's points (i x kGridDb dB), each
// computed once: a frame's mean error rate needs 34 of them.
class GridBer {
public:
    explicit GridBer(const PhyMode& mode) : mode_(mode) {
        const uint32_t key = (mode.ht ? 0x10000u : 0) | (mode.bw40 ? 0x20000u : 0) | mode.mcs << 8 | mode.rate_500k;
        thread_local std::map<uint32_t, std::vector<double>> cache;
        row_ = &cache[key];
        if (row_->empty()) row_->assign(kGridHigh - kGridLow + 1, std::nan(""));
    }
    double operator()(int i) const {
        i = std::clamp(i, kGridLow, kGridHigh);
        double& ber = (*row_)[static_cast<size_t>(i - kGridLow)];
        if (std::isnan(ber)) ber = bit_error_rate(mode_, i * kGridDb);
        return ber;
    }

private:
    PhyMode mode_;
    std::vector<double>* row_;
};

}  // namespace

double awgn_packet_error_rate(const PhyMode& mode, double snr, size_t bytes) {
    const double ber = bit_error_rate(mode, snr);
    return ber < 0 ? 1 : frame_error(ber, bytes);
}

double packet_error_rate(const PhyMode& mode, double snr, size_t bytes) {
    // The mean over the frame's SNR, normal in dB about the level's, on a
    // grid of quarter spreads (the white-noise step is narrower than
    // Gauss-Hermite nodes are apart); between grid points the bit error
    // rate is interpolated in its logarithm.
    static const std::array<double, 2 * kGridSteps + 1> kWeights = [] {
        std::array<double, 2 * kGridSteps + 1> w{};
        double sum = 0;
        for (int i = -kGridSteps; i <= kGridSteps; ++i) {
            const double z = static_cast<double>(i) / kGridPerSpread;
            sum += w[static_cast<size_t>(i + kGridSteps)] = std::exp(-0.5 * z * z);
        }
        for (double& x : w) x /= sum;
        return w;
    }();
    if (phy_kbps(mode) == 0) return 1;
    const GridBer grid(mode);
    const double at = snr / kGridDb;
    const int base = static_cast<int>(std::floor(at));
    const double frac = at - base;
    double per = 0;
    for (int i = -kGridSteps; i <= kGridSteps; ++i) {
        const double lo = grid(base + i), hi = grid(base + i + 1);
        double ber = lo;
        if (frac > 0 && lo > 0 && hi > 0) ber = std::exp((1 - frac) * std::log(lo) + frac * std::log(hi));
        else if (frac > 0) ber = (1 - frac) * lo + frac * hi;
        per += kWeights[static_cast<size_t>(i + kGridSteps)] * frame_error(ber, bytes);
    }
    return std::clamp(per, 0.0, 1.0);
}

uint32_t phy_kbps(const PhyMode& m) {
    static constexpr std::array<uint32_t, 8> kMcs20{6500, 13000, 19500, 26000, 39000, 52000, 58500, 65000};
    static constexpr std::array<uint32_t, 8> kMcs40{13500, 27000, 40500, 54000, 81000, 108000, 121500, 135000};
    if (m.ht) return m.mcs < 24 ? (m.bw40 ? kMcs40 : kMcs20)[m.mcs % 8] * (m.mcs / 8u + 1) : 0;
    return ofdm_mode(m) || m.rate_500k == 2 || m.rate_500k == 4 || m.rate_500k == 11 || m.rate_500k == 22
               ? m.rate_500k * 500u
               : 0;
}

PhyMode fastest_within(const std::vector<PhyMode>& modes, double level_dbm, double noise_dbm, size_t bytes,
                       double limit) {
    PhyMode chosen = modes.empty() ? PhyMode{} : modes.front();
    uint32_t fastest = 0;
    for (const PhyMode& m : modes) {
        const uint32_t kbps = phy_kbps(m);
        if (kbps > fastest && packet_error_rate(m, snr_db(level_dbm, noise_dbm, m), bytes) <= limit) {
            fastest = kbps;
            chosen = m;
        }
    }
    return chosen;
}

PhyMode best_goodput(const std::vector<PhyMode>& modes, double level_dbm, double noise_dbm, size_t bytes) {
    PhyMode chosen = modes.empty() ? PhyMode{} : modes.front();
    double best = -1;
    for (const PhyMode& m : modes) {
        const double goodput = phy_kbps(m) * (1 - packet_error_rate(m, snr_db(level_dbm, noise_dbm, m), bytes));
        if (goodput > best) {
            best = goodput;
            chosen = m;
        }
    }
    return chosen;
}

double Channel::uniform(uint64_t& state) {
    // splitmix64: one step per draw
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

bool Channel::lost(double per) { return uniform(state_) < per; }

double Channel::gain_db(uint64_t time) {
    if (!fading_) return 0;
    const double two_pi = 2 * std::acos(-1.0);
    if (!faded_) {
        // Clarke's model by the sum of sinusoids: rays from angles spread
        // round the receiver, each at its Doppler shift, with a random
        // phase; fd = 0.423 / coherence time.
        const double fd = 0.423 / (std::max<uint32_t>(fading_->coherence_ms, 1) / 1000.0);
        const double offset = uniform(fade_state_);
        for (size_t n = 0; n < kRays; ++n) {
            rays_[n].omega = two_pi * fd * std::cos(two_pi * (n + offset) / kRays);
            rays_[n].phase = two_pi * uniform(fade_state_);
        }
        faded_ = true;
    }
    const double t = static_cast<double>(time) / 1e7;
    double re = 0, im = 0;
    for (const Ray& r : rays_) {
        re += std::cos(r.omega * t + r.phase);
        im += std::sin(r.omega * t + r.phase);
    }
    const double k = fading_->rayleigh ? 0 : from_db(fading_->rician_k_db);
    const double los = std::sqrt(k / (k + 1)), scattered = std::sqrt(1 / ((k + 1) * kRays));
    re = los + scattered * re;
    im = scattered * im;
    constexpr double kDeepestDb = -40;
    return std::max(kDeepestDb, 10 * std::log10(re * re + im * im));
}

bool Channel::lost(const Frame& frame, double level_dbm, double noise_dbm) {
    const PhyMode mode = PhyMode::of(frame);
    const double level = level_dbm + gain_db(frame.time);
    return lost(packet_error_rate(mode, snr_db(level, noise_dbm, mode), frame.bytes.size() + 4));
}

uint64_t link_seed(uint64_t medium_seed, const Mac& from, const Mac& to) {
    uint64_t key = medium_seed ^ 0x63686E6Cull;  // its own stream
    for (uint8_t b : from) key = key * 131 + b;
    key = key * 257 + 0x2D;  // the direction's mark
    for (uint8_t b : to) key = key * 131 + b;
    return key;
}

}  // namespace air
