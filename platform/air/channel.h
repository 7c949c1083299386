// The radio channel of one link: how likely a frame is lost at a level.
//
// The level a receiver hears becomes an SNR against the noise of the
// frame's bandwidth (thermal noise, -101 dBm per 20 MHz, 3 dB more at 40,
// plus the receiver's noise figure and margin: -86 dBm at 20 MHz by
// default). Each PSDU bit is wrong with the bit error rate of its PHY mode;
// a frame of n bits is lost with 1 - (1 - BER)^n.
//  - OFDM and HT: the constellation's bit error rate (BPSK, QPSK, 16- and
//    64-QAM with Gray mapping), then the convolutional code (K = 7,
//    generators 133 and 171, punctured to 2/3, 3/4 and 5/6) by the union
//    bound over its distance spectrum with hard decisions. The spectrum is
//    computed from the code itself. MCS 8-23 share the SNR among their
//    streams (10 log10 of the streams less per stream).
//  - DSSS and CCK, with Eb/N0 = SNR x 22 MHz / bit rate: DBPSK and DQPSK
//    with differential detection; CCK by the union bound over its code
//    words (coherent detection).
// A channel draws its outcomes from its own seeded generator: one per link
// and direction, so runs repeat and links do not disturb each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "air/medium.h"

namespace air {

// The PHY mode a frame goes in (legacy rate or HT MCS).
struct PhyMode {
    bool ht = false;
    uint8_t mcs = 0;        // HT: 0-23
    bool bw40 = false;      // HT: 40 MHz
    uint8_t rate_500k = 2;  // legacy
    static PhyMode of(const Frame& frame) { return {frame.ht, frame.mcs, frame.bw40, frame.rate_500k}; }
};

inline constexpr double kDefaultNoiseDbm = -86;  // 20 MHz: -101 dBm thermal, 15 dB noise figure and margin

// The SNR (dB) of a level against the noise of the mode's bandwidth.
double snr_db(double level_dbm, double noise_dbm, const PhyMode& mode);
// The probability that a PSDU of `bytes` is lost at this SNR (dB) in white
// noise alone; 1 for a mode that names no rate.
double awgn_packet_error_rate(const PhyMode& mode, double snr_db, size_t bytes);
// A receiver's SNR is not the same for every frame at one level: its gain
// control settles, its channel estimate from the preamble errs, the
// multipath's shape across the subcarriers moves. The SNR a frame meets is
// normal in dB about the level's with this standard deviation, which widens
// each rate's step from 10 % to 90 % loss to about 3 dB, as measured curves
// have it, where white noise alone makes it 1 dB.
inline constexpr double kSnrSpreadDb = 1.2;
// The probability that a PSDU of `bytes` is lost at this mean SNR (dB): the
// white-noise error rate over the frame's SNR spread.
double packet_error_rate(const PhyMode& mode, double snr_db, size_t bytes);
// The convolutional code's spectrum at a rate (1/2, 2/3, 3/4, 5/6 as
// numerator and denominator): its free distance (0 for another rate) and
// the input bit errors per input bit of its paths at the free distance + i.
unsigned free_distance(unsigned numerator, unsigned denominator);
double spectrum_bit_errors(unsigned numerator, unsigned denominator, unsigned i);
inline constexpr unsigned kSpectrumTerms = 10;

// The PHY rate of a mode in kbit/s (HT: 800-ns guard interval); 0 when it names no rate.
uint32_t phy_kbps(const PhyMode& mode);
// Of these modes, the fastest whose PER for `bytes` at the level stays at
// or below `limit` (the first when none does), and the one with the most
// goodput (PHY rate x (1 - PER)).
PhyMode fastest_within(const std::vector<PhyMode>& modes, double level_dbm, double noise_dbm, size_t bytes,
                       double limit);
PhyMode best_goodput(const std::vector<PhyMode>& modes, double level_dbm, double noise_dbm, size_t bytes);

// Slow fading of a link: the level moves with the power of a Rician (or,
// without a line of sight, Rayleigh) channel whose scattered part changes
// over the coherence time (Clarke's model: rays from all around, each at its
// Doppler shift). The mean power stays the level's.
struct Fading {
    double rician_k_db = 6;  // the line of sight's power over the scattered part's
    bool rayleigh = false;   // no line of sight
    uint32_t coherence_ms = 100;
};

class Channel {
public:
    explicit Channel(uint64_t seed) : state_(seed), fade_state_(seed ^ 0x66616465ull) {}
    void set_fading(const std::optional<Fading>& fading) {
        fading_ = fading;
        faded_ = false;
    }
    // The fading's gain (dB) at a time (100-ns units); 0 without fading.
    double gain_db(uint64_t time);
    // Whether a frame heard at this level is lost (one draw per frame), the
    // fading's gain at the frame's time added to the level.
    bool lost(const Frame& frame, double level_dbm, double noise_dbm);
    bool lost(double per);

private:
    static double uniform(uint64_t& state);
    uint64_t state_, fade_state_;
    std::optional<Fading> fading_;
    bool faded_ = false;  // the rays drawn
    struct Ray {
        double omega, phase;  // rad/s, rad
    };
    static constexpr size_t kRays = 16;
    Ray rays_[kRays] = {};
};

// The seed of the channel from one station to another: the medium's seed,
// both addresses and the direction.
uint64_t link_seed(uint64_t medium_seed, const Mac& from, const Mac& to);

}  // namespace air
