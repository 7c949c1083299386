// One adapter's RF, per unit: what the radio's analog parts do to a signal,
// seeded so that every unit has impairments of its own that its
// calibrations must measure. The unit holds one model per path; the TX IQ
// path (the quadrature modulator) is here, the TX power and receiver paths
// join it as members of their own.
#pragma once

#include <array>
#include <complex>
#include <cstdint>

namespace dev {

enum class Band : uint8_t { B24, B5 };
constexpr unsigned kRfChains = 3;

// The centre frequency of a channel number in its band (MHz).
double rf_channel_mhz(Band band, unsigned channel);
inline Band band_of_channel(unsigned channel) { return channel > 14 ? Band::B5 : Band::B24; }

// The digital TX IQ correction of a chain as the baseband applies it: the
// phase term s (the chain's 9-bit signed field, / 512) adds s x Q to I, the
// Q gain k (its 10-bit field, / 256) scales Q. Identity: {0, 256}.
struct TxIqCorrection {
    int32_t phase = 0;   // 9-bit two's complement field
    uint32_t gain = 256;  // 10-bit field
};

// The quadrature modulator of each chain: the Q branch's gain imbalance g
// (sigma 0.4 dB) and phase skew phi (sigma 2.5 degrees), smooth in
// frequency and drawn per chain and band; the LO leakage, a carrier term
// relative to a full-scale tone; and the TX gain curve with the PA's soft
// compression.
class TxIqPath {
public:
    explicit TxIqPath(uint64_t seed = 0) : seed_(seed) {}
    // The Q branch's gain relative to I (linear) and its phase skew (rad).
    double gain_imbalance(unsigned chain, Band band, double mhz) const;
    double phase_skew(unsigned chain, Band band, double mhz) const;
    std::complex<double> lo_leakage(unsigned chain, Band band, double mhz) const;
    // The complex envelope out of the modulator for a baseband tone {I, Q}
    // after the correction and with the LO correction subtracted from the
    // carrier term, before the TX gain.
    std::complex<double> modulate(unsigned chain, Band band, double mhz, double i, double q, const TxIqCorrection& c,
                                  std::complex<double> lo_correction, double carrier_weight) const;
    // The PA's output amplitude for an input amplitude (soft limit at +12 dB).
    static double compress(double amplitude);
    // A chain's fixed gain offset (sigma 1 dB) and the loopback path's phase.
    double gain_offset_db(unsigned chain, Band band) const;
    double loopback_phase(unsigned chain, Band band) const;
    // The image rejection of the modulator with the correction applied (dB).
    double image_rejection(unsigned chain, Band band, double mhz, const TxIqCorrection& c) const;
    // IRR of a residual gain ratio g and phase error phi.
    static double image_rejection(double g, double phi);
    uint64_t seed() const { return seed_; }

private:
    double draw(unsigned chain, Band band, unsigned what) const;  // standard normal
    uint64_t seed_;
};

// ---- LO leakage ----------------------------------------------------------------------------------
// The carrier a transmit chain leaves: g (d - k s) + l, with d the baseband
// offset before the variable gain (the modulator's carrier term above), s
// the chain's LO setting {x, y} (9-bit fields of 0xD208 + chain) through the
// unit's DAC step k (about 1/512 of a full-scale tone), g the variable
// gain's amplitude and l a feedthrough after it. The gain law: the code's
// low four bits about 2 dB a step (each step off by up to 0.2 dB on the
// unit); on Feravo the power bits 4-5 (-12, 0, +6, +12 dB) sit before the
// feedthrough, elsewhere bits 4-5 are a stage after it (4 dB a step) that
// scales carrier and signal alike.
class LoLeakagePath {
public:
    explicit LoLeakagePath(uint64_t seed = 0) : seed_(seed) {}
    std::complex<double> feedthrough(unsigned chain, Band band, double mhz) const;
    double dac_step(unsigned chain) const;
    // The amplitude of the stage between d and l, and of the stage after l.
    double variable_gain(unsigned chain, uint16_t code, bool power_bits_before) const;
    static double output_gain(uint16_t code, bool power_bits_before);
    // The carrier at the output of the stage between d and l (before the
    // stage after it), for a full-scale tone of amplitude variable_gain.
    std::complex<double> carrier(const TxIqPath& txiq, unsigned chain, Band band, double mhz, uint16_t code,
                                 bool power_bits_before, int x, int y) const;
    // The carrier against the tone at the same gain (dBc).
    double residual_dbc(const TxIqPath& txiq, unsigned chain, Band band, double mhz, uint16_t code,
                        bool power_bits_before, int x, int y) const;
    // The loopback receiver of the carrier: its gain and rotation, and the
    // fraction of Q that leaks into I and of I into Q.
    double loopback_rotation(unsigned chain, Band band) const;
    std::array<double, 2> cross_coupling(unsigned chain) const;

private:
    double draw(unsigned chain, Band band, unsigned what) const;
    uint64_t seed_;
};

// The unit: its seed and its paths.
struct RfUnit {
    explicit RfUnit(uint64_t seed = 0) : seed(seed), txiq(seed), lo(seed ^ 0x10C0FFEEull) {}
    uint64_t seed;
    TxIqPath txiq;
    LoLeakagePath lo;
};

// A seeded standard normal draw.
double rf_normal(uint64_t key);

}  // namespace dev
