// The TX IQ path of a unit: the quadrature modulator y = I' + g e^(j phi)
// (j Q') of a corrected baseband I' = I + s Q, Q' = k Q, with its carrier
// leakage; the image it leaves is 10 log((1 + 2 g cos phi + g^2) / (1 - 2 g
// cos phi + g^2)) of the residual gain ratio and phase error.
#include "device/rfunit.h"

#include <algorithm>
#include <cmath>

namespace dev {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kGainSigmaDb = 0.4, kPhaseSigmaDeg = 2.5;
// Over a band the imbalance drifts smoothly: a slope and a curvature.
constexpr double kGainSlopeDb = 0.06, kGainCurveDb = 0.03, kPhaseSlopeDeg = 0.3, kPhaseCurveDeg = 0.15;
constexpr double kLoSigma = 0.02;  // per component, of a full-scale tone (about -31 dBc)
constexpr double kGainOffsetSigmaDb = 1.0;
constexpr double kPaLimit = 4.0;  // +12 dB over a full-scale tone at 0 dB

// The SplitMix64 finalizer: a stateless one-to-one scramble, so keys that differ in a single bit
// still give values that look unrelated.
uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The band's span, to place a frequency in [-1, 1].
double band_x(Band band, double mhz) {
    // The band edges map to -1 and 1, so 2448 MHz gives 0. A frequency outside the span, such as
    // 4920 MHz, is held at the edge, which bounds the drift terms built on it.
    const double lo = band == Band::B24 ? 2412.0 : 5170.0, hi = band == Band::B24 ? 2484.0 : 5825.0;
    return std::clamp((2.0 * mhz - lo - hi) / (hi - lo), -1.0, 1.0);
}

}  // namespace

// A standard normal value that depends on the key alone: there is no generator state, so calls may
// come in any order. It is not truncated, so callers that need a bound clamp it themselves.
double rf_normal(uint64_t key) {
    const uint64_t a = mix(key), b = mix(key ^ 0x9E3779B97F4A7C15ull);
    // The added 0.5 keeps u above zero and the logarithm finite.
    const double u = (static_cast<double>(a >> 11) + 0.5) / 9007199254740992.0;
    const double v = static_cast<double>(b >> 11) / 9007199254740992.0;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * v);
}

double rf_channel_mhz(Band band, unsigned channel) {
    if (band == Band::B24) return channel == 14 ? 2484.0 : 2407.0 + 5.0 * channel;
    return channel >= 182 ? 4000.0 + 5.0 * channel : 5000.0 + 5.0 * channel;  // 182-196: the 4.9 GHz band
}

// Chain, band and quantity number sit in separate bit fields of the key, so each combination keeps
// one fixed value per seed. A new imperfection needs an unused `what`; sharing a number would tie
// two quantities together.
double TxIqPath::draw(unsigned chain, Band band, unsigned what) const {
    return rf_normal(seed_ ^ (static_cast<uint64_t>(chain) << 48) ^ (static_cast<uint64_t>(band) << 40) ^
                     (static_cast<uint64_t>(what) << 32) ^ 0x5A17C0DEull);
}

// The curvature term runs from -0.5 at mid band to +0.5 at the edges. The dB sum is returned as an
// amplitude ratio: 0.4 dB is 1.047.
double TxIqPath::gain_imbalance(unsigned chain, Band band, double mhz) const {
    const double x = band_x(band, mhz);
    const double db = kGainSigmaDb * draw(chain, band, 1) + kGainSlopeDb * draw(chain, band, 2) * x +
                      kGainCurveDb * draw(chain, band, 3) * (x * x - 0.5);
    return std::pow(10.0, db / 20.0);
}

double TxIqPath::phase_skew(unsigned chain, Band band, double mhz) const {
    const double x = band_x(band, mhz);
    const double deg = kPhaseSigmaDeg * draw(chain, band, 4) + kPhaseSlopeDeg * draw(chain, band, 5) * x +
                       kPhaseCurveDeg * draw(chain, band, 6) * (x * x - 0.5);
    return deg * kPi / 180.0;
}

std::complex<double> TxIqPath::lo_leakage(unsigned chain, Band band, double mhz) const {
    const double x = band_x(band, mhz);
    return {kLoSigma * (draw(chain, band, 7) + 0.2 * draw(chain, band, 8) * x),
            kLoSigma * (draw(chain, band, 9) + 0.2 * draw(chain, band, 10) * x)};
}

double TxIqPath::gain_offset_db(unsigned chain, Band band) const { return kGainOffsetSigmaDb * draw(chain, band, 11); }

// Hashes the key directly instead of using draw(), because the angle has to be uniform over the
// circle rather than bunched around 0.
double TxIqPath::loopback_phase(unsigned chain, Band band) const {
    const uint64_t z = mix(seed_ ^ (static_cast<uint64_t>(chain) << 48) ^ (static_cast<uint64_t>(band) << 40) ^ 12);
    return 2.0 * kPi * static_cast<double>(z >> 11) / 9007199254740992.0;
}

std::complex<double> TxIqPath::modulate(unsigned chain, Band band, double mhz, double i, double q,
                                        const TxIqCorrection& c, std::complex<double> lo_correction,
                                        double carrier_weight) const {
    // Correction codes are fixed point: gain 256 is a factor of 1, and phase 512 would add the
    // whole of Q to I.
    const double s = c.phase / 512.0, k = c.gain / 256.0;
    const double ic = i + s * q, qc = k * q;
    const double g = gain_imbalance(chain, band, mhz), phi = phase_skew(chain, band, mhz);
    const std::complex<double> j(0.0, 1.0);
    // lo_correction is subtracted in the units of the leakage, so equal values cancel; a
    // carrier_weight of 0 leaves the carrier out.
    return ic + g * std::exp(j * phi) * (j * qc) + carrier_weight * (lo_leakage(chain, band, mhz) - lo_correction);
}

// Small amplitudes pass almost unchanged, an amplitude of 4 comes out as 4 / sqrt(2) = 2.83, and
// the output approaches kPaLimit.
double TxIqPath::compress(double amplitude) {
    return amplitude / std::sqrt(1.0 + (amplitude / kPaLimit) * (amplitude / kPaLimit));
}

// Higher is better: a gain error of 0.4 dB alone (g = 1.047) gives 10 log10(4.19 / 0.0022), about
// 32.8 dB.
double TxIqPath::image_rejection(double g, double phi) {
    const double num = 1.0 + 2.0 * g * std::cos(phi) + g * g, den = 1.0 - 2.0 * g * std::cos(phi) + g * g;
    // A perfect match, g = 1 and phi = 0, makes den zero, so the result is capped at 150 dB
    // instead of dividing by it.
    if (den <= 1e-15) return 150.0;
    return 10.0 * std::log10(num / den);
}

double TxIqPath::image_rejection(unsigned chain, Band band, double mhz, const TxIqCorrection& c) const {
    // The Q branch's coefficient after the correction, against the I branch's 1.
    const double s = c.phase / 512.0, k = c.gain / 256.0;
    const double g = gain_imbalance(chain, band, mhz), phi = phase_skew(chain, band, mhz);
    const std::complex<double> j(0.0, 1.0);
    // The ideal value is j, reached with s = tan(phi) and k = 1 / (g cos(phi)). For a skew of 2.5
    // degrees and g = 1 that is phase code 0.0437 * 512 = 22 and gain code 256.
    const std::complex<double> qcoef = s + g * k * std::exp(j * phi) * j;
    // As j g_r e^(j phi_r): the residual ratio and phase error.
    const double gr = std::abs(qcoef), phr = std::arg(qcoef) - kPi / 2.0;
    return image_rejection(gr, phr);
}

// ---- LO leakage ------------------------------------------------------------------------------------

namespace {
constexpr double kLoFeedSigma = 0.02;       // per component, at the gain code's step 0
constexpr double kLoDacStep = 1.0 / 512.0;  // nominal; the unit's is off by sigma 5 %
constexpr double kLoDacSigma = 0.05;
constexpr double kLoStepDb = 2.0, kLoStepError = 0.2, kLoOutputStepDb = 4.0;
constexpr double kLoPowerDb[4] = {-12.0, 0.0, 6.0, 12.0};
constexpr double kLoCoupling = 0.04;
}  // namespace

// The constant differs from the one in TxIqPath::draw(), so the same seed and quantity number do
// not repeat that class's values.
double LoLeakagePath::draw(unsigned chain, Band band, unsigned what) const {
    return rf_normal(seed_ ^ (static_cast<uint64_t>(chain) << 48) ^ (static_cast<uint64_t>(band) << 40) ^
                     (static_cast<uint64_t>(what) << 32) ^ 0x10C4EA4Bull);
}

std::complex<double> LoLeakagePath::feedthrough(unsigned chain, Band band, double mhz) const {
    const double x = band_x(band, mhz);
    return {kLoFeedSigma * (draw(chain, band, 1) + 0.2 * draw(chain, band, 2) * x),
            kLoFeedSigma * (draw(chain, band, 3) + 0.2 * draw(chain, band, 4) * x)};
}

// Band::B24 is passed whatever band is in use, so a chain has one step size. The clamp holds it
// within 15 % of 1/512, hence above zero.
double LoLeakagePath::dac_step(unsigned chain) const {
    return kLoDacStep * (1.0 + std::clamp(kLoDacSigma * draw(chain, Band::B24, 5), -0.15, 0.15));
}

// Amplitude gain of the code: the low nibble counts 2 dB steps, each off by at most 0.2 dB, so the
// gain rises with every step. Bits 4 and 5 add their power here only if power_bits_before is set.
// Code 0x13 is nominally 6 dB, a factor of 2.
double LoLeakagePath::variable_gain(unsigned chain, uint16_t code, bool power_bits_before) const {
    double db = 0;
    for (unsigned k = 0; k < (code & 0xFu); ++k)
        db += kLoStepDb + std::clamp(0.5 * kLoStepError * draw(chain, Band::B24, 16 + k), -kLoStepError, kLoStepError);
    if (power_bits_before) db += kLoPowerDb[code >> 4 & 3];
    return std::pow(10.0, db / 20.0);
}

// Counterpart of variable_gain(): the power bits act in one of the two places, not both. Here they
// give -4, 0, 4 or 8 dB.
double LoLeakagePath::output_gain(uint16_t code, bool power_bits_before) {
    return power_bits_before ? 1.0 : std::pow(10.0, kLoOutputStepDb * ((code >> 4 & 3) - 1.0) / 20.0);
}

// The leakage and its DAC correction pass through the variable gain, but the feedthrough is added
// after it, so the best x and y depend on the code. With leakage and feedthrough both 0.02, x
// should be near 0.04 * 512 = 20 at 0 dB and 0.03 * 512 = 15 at 6 dB.
std::complex<double> LoLeakagePath::carrier(const TxIqPath& txiq, unsigned chain, Band band, double mhz, uint16_t code,
                                            bool power_bits_before, int x, int y) const {
    const std::complex<double> s(x, y);
    return variable_gain(chain, code, power_bits_before) * (txiq.lo_leakage(chain, band, mhz) - dac_step(chain) * s) +
           feedthrough(chain, band, mhz);
}

double LoLeakagePath::residual_dbc(const TxIqPath& txiq, unsigned chain, Band band, double mhz, uint16_t code,
                                   bool power_bits_before, int x, int y) const {
    // Dividing by the gain refers the carrier to a full-scale tone sent through the same setting.
    // The floor of 1e-9 below limits the result to -180 dB.
    const double c = std::abs(carrier(txiq, chain, band, mhz, code, power_bits_before, x, y)) /
                     variable_gain(chain, code, power_bits_before);
    return 20.0 * std::log10(std::max(c, 1e-9));
}

double LoLeakagePath::loopback_rotation(unsigned chain, Band band) const {
    const uint64_t z = mix(seed_ ^ (static_cast<uint64_t>(chain) << 48) ^ (static_cast<uint64_t>(band) << 40) ^ 0x77);
    return 2.0 * kPi * static_cast<double>(z >> 11) / 9007199254740992.0;
}

// Two separate draws, shared by both bands and held within 0.1 either way.
std::array<double, 2> LoLeakagePath::cross_coupling(unsigned chain) const {
    return {std::clamp(kLoCoupling * draw(chain, Band::B24, 6), -0.1, 0.1),
            std::clamp(kLoCoupling * draw(chain, Band::B24, 7), -0.1, 0.1)};
}

}  // namespace dev
