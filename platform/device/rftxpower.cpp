/*
 * Simulates a unit's transmit power chain and the firmware commands that steer it. The constructor
 * draws the unit's imperfections from the seed, and command() checks and stores power tables.
 * transmit() turns a rate and channel into gain codes, passes them through emitted_dbm() and
 * detector_counts(), and packs the noisy counts into the response words. factory_block() runs the
 * same physics at the factory temperature, so the stored calibration describes the unit that
 * transmit() later plays. transmit() advances the run-time generator when it measures, whereas
 * factory_block() uses its own and repeats exactly.
 */
#include "device/rftxpower.h"

#include <algorithm>
#include <numbers>
#include <cmath>
#include <cstring>

namespace dev {

namespace {

constexpr double kDetectorRefMw = 100.0;  // 20 dBm: the detector's knee
constexpr double kNoiseCounts = 0.5;
constexpr double kFactoryErrorDb = 0.25;
constexpr uint8_t kTableMark = 1, kTableRatesWord = 23;
constexpr uint8_t kVelnorRadioMax = 59, kSorikRadioMax = 39;
constexpr int kDefaultIndex = 40;  // what the firmware sends at without a table for the channel
constexpr uint16_t kCentre24 = 2437, kCentre52 = 5500;
constexpr uint8_t kFactorySelectors = 0x55;  // Sorik: gain 2, offset 8 in both bands

// The gain table of the radios, as the factory's station sets an index.
constexpr uint8_t kRadioGains[] = {59, 58, 57, 56, 55, 41, 40, 39, 25, 24, 23, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
// Four DSP gains about half a dB apart: 104 against 110 is -0.49 dB and 92 is -1.55 dB, which
// fills the 2 dB between neighbouring entries of the radio gain table.
constexpr uint8_t kDsp[4] = {110, 104, 98, 92};
// Half-dB steps down from 248, which lies 7.1 dB above the reference 110. Entry 14 is 110 and
// entry 15 is 104, so the ladder ends on the usual pair at radio gain 0.
constexpr uint8_t kSorikDsp52[16] = {248, 234, 221, 208, 196, 185, 175, 165, 156, 147, 138, 131, 123, 116, 110, 104};

// Index 0 is the strongest setting and each step lowers the nominal output by about half a dB.
// Indices out of range are clamped, which also keeps the table lookups in bounds. On Velnor, index
// 40 gives kRadioGains[10] = 23 with DSP gain 110, nominally 20 dB below index 0.
void index_gains(TxPowerUnit::Radio r, int band, int index, uint8_t& radio, uint8_t& dsp) {
    index = std::max(0, index);
    if (r == TxPowerUnit::Radio::Velnor) {
        index = std::min(index, 83);
        radio = kRadioGains[index / 4];
        dsp = kDsp[index % 4];
        return;
    }
    index = std::min(index, 79);
    if (band == 0) {
        radio = static_cast<uint8_t>(index / 2);
        dsp = index % 2 ? 104 : 110;
    } else if (index < 16) {
        radio = 0;
        dsp = kSorikDsp52[index];
    } else {
        // Subtracting 14 continues the ladder without a gap: index 15 is radio 0 with DSP 104
        // (-0.5 dB), index 16 is radio 1 with DSP 110 (-1 dB).
        radio = static_cast<uint8_t>((index - 14) / 2);
        dsp = index % 2 ? 104 : 110;
    }
}

// The factory's calibration channels per group (generation 2: 7, generation 1: 5).
constexpr uint8_t kGen2Channels[7] = {6, 40, 60, 104, 120, 149, 165};
constexpr uint8_t kGen1Channels[5] = {6, 40, 64, 116, 157};
constexpr uint8_t kGen2Indices[6] = {40, 30, 24, 18, 12, 4};  // rising power, densest over the operating range
constexpr uint8_t kGen1Indices[5] = {40, 30, 20, 12, 4};

// Little-endian two's complement; b must already hold four bytes from `at`.
void put32(std::vector<uint8_t>& b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// Least-squares fit of a fourth-order polynomial, coefficients c4..c0.
std::array<double, 5> fit4(const std::vector<double>& x, const std::vector<double>& y) {
    // Normal equations of the fit: columns 0 to 4 hold the summed products of powers of x, column
    // 5 the right-hand side. At least five distinct x values are needed, otherwise the matrix is
    // singular and a pivot vanishes.
    double a[5][6] = {};
    for (size_t n = 0; n < x.size(); ++n) {
        double p[5];
        for (int k = 0; k < 5; ++k) p[k] = std::pow(x[n], 4 - k);
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 5; ++j) a[i][j] += p[i] * p[j];
            a[i][5] += p[i] * y[n];
        }
    }
    // Gauss-Jordan elimination: column i is cleared from the other four rows, so no back
    // substitution follows and each coefficient is one division by the diagonal.
    for (int i = 0; i < 5; ++i) {
        // Picking the largest remaining entry as pivot limits rounding error, which matters
        // because the sums range from the number of points up to x to the eighth power.
        int piv = i;
        for (int r = i + 1; r < 5; ++r)
            if (std::fabs(a[r][i]) > std::fabs(a[piv][i])) piv = r;
        for (int c = 0; c < 6; ++c) std::swap(a[i][c], a[piv][c]);
        for (int r = 0; r < 5; ++r) {
            if (r == i) continue;
            const double f = a[r][i] / a[i][i];
            for (int c = i; c < 6; ++c) a[r][c] -= f * a[i][c];
        }
    }
    std::array<double, 5> out{};
    for (int i = 0; i < 5; ++i) out[static_cast<size_t>(i)] = a[i][5] / a[i][i];
    return out;
}

}  // namespace

// The draws come from one sequential generator, so their order is part of what a seed means:
// adding, removing or moving a normal() call changes everything drawn after it. Both radios draw
// the same number of values, including step sizes they do not use, which keeps the later draws
// aligned between them.
TxPowerUnit::TxPowerUnit(uint64_t seed, Radio radio, uint8_t chains, bool report_first)
    : radio_(radio), chains_(chains), report_first_(report_first), seed_(seed), rng_(seed ^ 0x7E5A11CE0073ull) {
    for (Chain& c : chain_) {
        for (double& s : c.low_steps) s = 2.0 + 0.2 * normal();
        for (double& s : c.high_steps) s = 6.0 + 0.3 * normal();
        for (double& s : c.sorik_steps) s = 1.0 + 0.1 * normal();
        // Shipped units: the factory's test passed only those that reach 20 dBm saturated.
        if (radio_ == Radio::Velnor) {
            c.top = {24.5 + 0.5 * normal(), 23.5 + 0.5 * normal()};
        } else {
            // The lower 5 GHz figure is made up by the DSP: index 0 uses DSP gain 248, adding 7.1
            // dB, so 16.5 becomes about 23.6 dBm before compression.
            c.top = {23.5 + 0.5 * normal(), 16.5 + 0.5 * normal()};
        }
        c.saturation = {22.8 + 0.3 * normal(), 22.2 + 0.3 * normal()};
        c.ripple_phase = {2 * std::numbers::pi * (0.5 + 0.5 * normal()), 2 * std::numbers::pi * (0.5 + 0.5 * normal())};
        c.pa_coefficient = -0.03 + 0.003 * normal();
        c.det_offset = 20 + 5 * normal();
        c.det_drift = 0.25 + 0.04 * normal();
        c.det_gain = 200 * (1 + 0.1 * normal());
        c.det_freq = 0.02 + 0.01 * normal();
        c.factory_error_seed = normal();
    }
    factory_celsius_ = 28 + 2 * normal();
    if (radio_ == Radio::Sorik) sorik_selectors_ = kFactorySelectors;
}

// Box-Muller over a SplitMix64 stream: two uniforms make one value, so a call moves rng_ on by two
// steps.
double TxPowerUnit::normal() {
    auto next = [this] {
        uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        // The top 53 bits divided by 2^53 give a double in [0, 1).
        return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
    };
    // The floor on u1 keeps the logarithm finite when the generator yields 0.
    const double u1 = std::max(next(), 1e-12), u2 = next();
    // Truncated at two standard deviations.
    return std::clamp(std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2), -2.0, 2.0);
}

// Channel 14 lies off the 5 MHz grid of its band, and 5 GHz numbers from 182 up count from 4000
// MHz: channel 100 is 5500, channel 184 is 4920.
uint16_t TxPowerUnit::channel_mhz(int band, uint16_t channel) {
    if (band == 0) return channel == 14 ? 2484 : static_cast<uint16_t>(2407 + 5 * channel);
    return static_cast<uint16_t>(channel >= 182 ? 4000 + 5 * channel : 5000 + 5 * channel);
}

// Gain relative to the radio's strongest setting, so it is zero or negative for the codes
// command() accepts. The radios count in opposite directions: Sorik codes add attenuation steps,
// Velnor codes add amplifying ones.
double TxPowerUnit::gain_db(const Chain& c, int, uint8_t radio_gain) const {
    if (radio_ == Radio::Sorik) {
        double g = 0;
        for (int j = 0; j < std::min<int>(radio_gain, 40); ++j) g -= c.sorik_steps[static_cast<size_t>(j)];
        return g;
    }
    // The upper bits count 6 dB steps and the low nibble 2 dB steps. Code 23 (0x17) is 6 + 14 = 20
    // dB nominal, against 18 + 22 = 40 dB for code 59. The limits 3 and 11 keep the sums inside
    // the step arrays.
    auto absolute = [&c](uint8_t code) {
        const int k = std::min(code >> 4, 3), m = std::min(code & 15, 11);
        double g = 0;
        for (int j = 0; j < m; ++j) g += c.low_steps[static_cast<size_t>(j)];
        for (int i = 0; i < k; ++i) g += c.high_steps[static_cast<size_t>(i)];
        return g;
    };
    return absolute(radio_gain) - absolute(kVelnorRadioMax);
}

// The drive is summed in dB first and compression is applied last, so near saturation the ripple,
// temperature and gain-step differences shrink in the output.
double TxPowerUnit::emitted_dbm(int chain, int band, uint16_t mhz, uint8_t radio_gain, uint8_t dsp_gain,
                                double celsius) const {
    const Chain& c = chain_[static_cast<size_t>(chain)];
    const double ripple = 0.3 * std::sin(2 * std::numbers::pi * mhz / 350.0 + c.ripple_phase[0]) +
                          0.2 * std::sin(2 * std::numbers::pi * mhz / 90.0 + c.ripple_phase[1]);
    // DSP gain 110 is the 0 dB reference. A gain of 0 is taken as 1, about -41 dB, to keep the
    // logarithm finite.
    const double dsp = 20 * std::log10(std::max<double>(dsp_gain, 1) / 110.0);
    const double small = c.top[static_cast<size_t>(band)] + gain_db(c, band, radio_gain) + dsp + ripple +
                         c.pa_coefficient * (celsius - 25);
    // Rapp's model of the PA's compression (smoothness 2) on the amplitude.
    const double ratio = std::pow(10, (small - c.saturation[static_cast<size_t>(band)]) / 20);
    // When the drive equals the saturation power the ratio is 1 and the output sits 5 log10(2) =
    // 1.5 dB below it; with more drive the output levels off at saturation.
    return small - 5 * std::log10(1 + std::pow(ratio, 4));
}

double TxPowerUnit::saturation_dbm(int chain, int band) const {
    return chain_[static_cast<size_t>(chain)].saturation[static_cast<size_t>(band)];
}

// At 20 dBm x is 1, so a nominal chain at 25 degrees and band centre gives 20 + 200 / 1.5 = 153
// counts. Temperature moves both the offset and the gain, while distance from the band centre
// tilts only the gain.
double TxPowerUnit::detector_counts(int chain, int band, uint16_t mhz, double dbm, double celsius) const {
    const Chain& c = chain_[static_cast<size_t>(chain)];
    const double x = std::pow(10, dbm / 10) / kDetectorRefMw;
    const double centre = band == 0 ? kCentre24 : kCentre52;
    const double gain = c.det_gain * (1 + c.det_gain_drift * (celsius - 25)) * (1 + c.det_freq * (mhz - centre) / 1000);
    return c.det_offset + c.det_drift * (celsius - 25) + gain * x / (1 + 0.5 * x);
}

// Falls as power rises: 153 counts read as 102. The result is not limited to a byte here, so
// factory_block() clamps it before storing.
double TxPowerUnit::reading(int chain, int band, uint16_t mhz, double dbm, double celsius) const {
    return 255 - detector_counts(chain, band, mhz, dbm, celsius);
}

// The table is decoded into a local and stored only after the last check, so a refused command
// leaves the earlier tables and the counter as they were.
bool TxPowerUnit::command(uint8_t id, std::span<const uint8_t> p) {
    if (id == kHcWowlanTxPower) {
        if (p.size() != kWowBytes) return false;
        wow_ = std::vector<uint8_t>(p.begin(), p.end());
        return true;
    }
    // The size test has to precede the byte tests, since it is what guarantees that p[1] and p[3]
    // exist.
    if ((id != kHcTxPowerTable && id != kHcPanTxPowerTable) || p.size() != kTableBytes || p[1] != kTableMark ||
        p[3] != kTableRatesWord)
        return false;
    Table t;
    t.band24 = p[0] != 0;
    t.channel = p[2];
    const uint8_t radio_max = radio_ == Radio::Velnor ? kVelnorRadioMax : kSorikRadioMax;
    for (int k = 0; k < kPositions; ++k)
        for (int c = 0; c < kChains; ++c) {
            // Each rate position takes eight bytes from offset 4: four for radio gains, then four
            // for DSP gains, with three of each four read. The 26 positions end at 4 + 8 * 26 =
            // 212, the table size.
            const uint8_t rg = p[4 + 8 * static_cast<size_t>(k) + static_cast<size_t>(c)];
            // A Velnor low nibble of 12 to 15 has no matching step, so a code such as 28 (0x1C) is
            // refused although it is below the maximum.
            if (rg > radio_max || (radio_ == Radio::Velnor && (rg & 15) > 11)) return false;
            t.radio[static_cast<size_t>(k)][static_cast<size_t>(c)] = rg;
            t.dsp[static_cast<size_t>(k)][static_cast<size_t>(c)] = p[8 + 8 * static_cast<size_t>(k) + static_cast<size_t>(c)];
        }
    (id == kHcPanTxPowerTable ? pan_table_ : table_) = t;
    ++tables_;
    return true;
}

// The HT flag is tested first because the low byte is then an MCS index, which could equal a
// legacy code. MCS 32 shares position 8 with MCS 0, and MCS 9 goes to 17.
int TxPowerUnit::rate_position(uint32_t rate_word) {
    constexpr uint32_t kHt = 0x100, kCck = 0x200;
    const uint8_t code = static_cast<uint8_t>(rate_word);
    if (rate_word & kHt) {
        const int mcs = code & 0x7F;
        return mcs == 32 ? 8 : mcs < 8 ? 8 + mcs : 16 + (mcs % 8);
    }
    // CCK codes are recognised by value even without the flag, which works because none of them
    // equals an OFDM code in the table below.
    if ((rate_word & kCck) || code == 10 || code == 20 || code == 55 || code == 110)
        return code == 10 || code == 20 ? 24 : 25;
    // PLCP codes in order of rising rate, 6 to 54 Mbit/s, so the index is the position. An
    // unlisted code falls back to position 0.
    constexpr uint8_t kOfdm[8] = {13, 15, 5, 7, 9, 11, 1, 3};
    for (int k = 0; k < 8; ++k)
        if (kOfdm[k] == code) return k;
    return 0;
}

// A stored table applies only when both its channel and its band match. Noise is drawn only for
// measured chains, so a short or untabled frame leaves rng_ untouched and its words and rate byte
// at 0.
TxPowerUnit::Transmission TxPowerUnit::transmit(int band, uint16_t channel, uint32_t rate_word, size_t length,
                                                double celsius) {
    Transmission t;
    t.position = rate_position(rate_word);
    t.dbm.fill(-100);
    const uint16_t mhz = channel_mhz(band, channel);
    const bool tabled = table_ && table_->channel == channel && table_->band24 == (band == 0);
    const bool measure = tabled && length >= kMeasureMinBytes;
    int word = 0;
    for (int c = 0; c < kChains; ++c) {
        if (!(chains_ >> c & 1)) continue;
        uint8_t rg = 0, dsp = 0;
        if (tabled) {
            rg = table_->radio[static_cast<size_t>(t.position)][static_cast<size_t>(c)];
            dsp = table_->dsp[static_cast<size_t>(t.position)][static_cast<size_t>(c)];
        } else {
            index_gains(radio_, band, kDefaultIndex, rg, dsp);
        }
        const double p = emitted_dbm(c, band, mhz, rg, dsp, celsius);
        t.dbm[static_cast<size_t>(c)] = p;
        if (!measure) continue;
        double counts = detector_counts(c, band, mhz, p, celsius) + kNoiseCounts * normal();
        // Limits the magnitude to 255 * 4096 = 1044480, which fits the response's 23-bit field.
        counts = std::clamp(counts, 0.0, 255.0);
        if (radio_ == Radio::Sorik) {
            // The low nibble serves 2.4 GHz and the high nibble 5 GHz. Two bits pick a gain of 1,
            // 2, 4 or 8, the next two an offset of 0, 8, 16 or 32.
            const int gsel = (sorik_selectors_ >> (band == 0 ? 0 : 4)) & 3, osel = (sorik_selectors_ >> (band == 0 ? 2 : 6)) & 3;
            const double gain = 1 << gsel, offset = osel == 0 ? 0 : 8 << (osel - 1);
            // The reader recovers the count as (raw - offset) * gain: with selectors 0x55, 153
            // counts leave as 153 / 2 + 8 = 84.5.
            counts = counts / gain + offset;
        }
        // Twelve fraction bits, negated and cut to 24 bits of two's complement: 153 counts become
        // -626688, sent as 0xF67000.
        const int32_t v = -static_cast<int32_t>(std::lround(counts * 4096));
        // With report_first_ set, readings fill the words from 0 upward, so a unit transmitting on
        // chain 1 alone reports in word 0 instead of word 1.
        const int slot = report_first_ ? word++ : c;
        t.words[static_cast<size_t>(slot)] = static_cast<uint32_t>(v) & 0xFFFFFFu;
    }
    // Bit 0 marks a measured frame and the position sits above it: position 25 gives 51.
    if (measure) t.rate_byte = static_cast<uint8_t>(t.position << 1 | 1);
    return t;
}

// Channel n occupies two bytes from offset 2 * (n - 1); the second is lowered at the edges, to 15
// for channels 1 and 11 and 13 for 12 and 13.
std::vector<uint8_t> TxPowerUnit::band_edge_block() const {
    std::vector<uint8_t> b(26, 0);
    for (int n = 1; n <= 13; ++n) {
        b[2 * static_cast<size_t>(n - 1)] = 0x01;
        b[2 * static_cast<size_t>(n - 1) + 1] = n == 1 || n == 11 ? 15 : n >= 12 ? 13 : 17;
    }
    return b;
}

std::vector<uint8_t> TxPowerUnit::factory_block(int generation) const {
    // The factory's own noise: seeded from the unit, apart from the unit's run-time generator.
    uint64_t z = seed_ ^ 0xFAC7041Eull;
    // Uniform within a quarter dB either way. It advances once per stored power, so the loop order
    // decides which point receives which error.
    auto error = [&z] {
        z = z * 6364136223846793005ull + 1442695040888963407ull;
        const double u = static_cast<double>(z >> 11) / 9007199254740992.0;
        return (2 * u - 1) * kFactoryErrorDb;
    };
    const double tf = factory_celsius_;
    const uint8_t tfByte = static_cast<uint8_t>(std::lround(tf));
    if (generation >= 2) {
        std::vector<uint8_t> b(938, 0);
        b[0] = 4;
        b[1] = radio_ == Radio::Sorik ? kFactorySelectors : 0;
        for (int c = 0; c < kChains; ++c) {
            if (!(chains_ >> c & 1)) continue;
            for (int g = 0; g < 7; ++g) {
                const int band = g == 0 ? 0 : 1;
                const uint16_t mhz = channel_mhz(band, kGen2Channels[g]);
                // Records of 28 bytes follow a four-byte header, seven per chain: chain 2, group 6
                // starts at 4 + 28 * 20 = 564. Chains outside the mask keep zeroed records.
                uint8_t* r = b.data() + 4 + 28 * (7 * c + g);
                for (int p = 0; p < 6; ++p) {
                    uint8_t rg, dsp;
                    index_gains(radio_, band, kGen2Indices[p], rg, dsp);
                    const double dbm = emitted_dbm(c, band, mhz, rg, dsp, tf);
                    r[4 * p] = kGen2Indices[p];
                    // Signed quarter dB, so 15.5 dBm is 62. The error touches only this value; the
                    // detector reading on the next line comes from the true power.
                    r[4 * p + 1] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp<long>(std::lround(4 * (dbm + error())), -128, 127)));
                    r[4 * p + 2] = static_cast<uint8_t>(std::clamp<long>(std::lround(reading(c, band, mhz, dbm, tf)), 0, 255));
                    r[4 * p + 3] = tfByte;
                }
                uint8_t rg, dsp;
                index_gains(radio_, band, 0, rg, dsp);
                // Index 0 drives the PA into compression, so this is close to the saturated power,
                // in half dB: 22 dBm is stored as 44.
                r[24] = static_cast<uint8_t>(std::lround(2 * emitted_dbm(c, band, mhz, rg, dsp, tf)));
                r[25] = kGen2Channels[g];
                // Detector counts per degree (x 128) at mid power, power per degree in quarter dB (x 32).
                const double mid = 15;
                // Difference over 20 degrees. A nominal chain at band centre loses about 0.22
                // counts per degree, stored as -29.
                const double dr = reading(c, band, mhz, mid, tf + 10) - reading(c, band, mhz, mid, tf - 10);
                r[26] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(dr / 20 * 128)));
                r[27] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(chain_[static_cast<size_t>(c)].pa_coefficient * 4 * 32)));
            }
        }
        return b;
    }
    // Generation 1 layout: a four-byte header, the chains' temperature slopes in bytes 4 to 63,
    // then 64-byte records, five per chain. A record holds five points, the polynomial at 20, its
    // slope per MHz at 40 and single bytes from 60.
    std::vector<uint8_t> b(1372, 0);
    b[0] = 3;
    auto coefficients = [this](int c, int band, uint16_t mhz, double celsius) {
        // Fitted over the operating range (8 to 20 dBm); below it the
        // polynomial may turn, which the driver's table build flattens.
        std::vector<double> x, y;
        for (int a = 16; a <= 40; ++a) {
            x.push_back(a / 2.0);
            y.push_back(reading(c, band, mhz, a / 2.0, celsius));
        }
        std::array<double, 5> k = fit4(x, y);
        // Scaling by 2^20 lets the small high-order coefficients survive rounding to integers.
        for (double& v : k) v *= 1048576.0;
        return k;
    };
    for (int c = 0; c < kChains; ++c) {
        if (!(chains_ >> c & 1)) continue;
        // The fits share the same power points and least squares is linear in y, so subtracting
        // coefficients and dividing by 20 yields the polynomial of the change per degree.
        const auto hot = coefficients(c, 0, kCentre24, tf + 10), cold = coefficients(c, 0, kCentre24, tf - 10);
        for (int k = 0; k < 5; ++k) put32(b, 4 + 20 * static_cast<size_t>(c) + 4 * static_cast<size_t>(k), static_cast<int32_t>(std::lround((hot[static_cast<size_t>(k)] - cold[static_cast<size_t>(k)]) / 20)));
        for (int g = 0; g < 5; ++g) {
            const int band = g == 0 ? 0 : 1;
            const uint16_t mhz = channel_mhz(band, kGen1Channels[g]);
            const size_t at = 64 + 64 * static_cast<size_t>(5 * c + g);
            for (int p = 0; p < 5; ++p) {
                uint8_t rg, dsp;
                index_gains(radio_, band, kGen1Indices[p], rg, dsp);
                const double dbm = emitted_dbm(c, band, mhz, rg, dsp, tf);
                b[at + 4 * static_cast<size_t>(p)] = kGen1Indices[p];
                // Half dB here, not the quarter dB of generation 2: 15.5 dBm is 31.
                b[at + 4 * static_cast<size_t>(p) + 1] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp<long>(std::lround(2 * (dbm + error())), -128, 127)));
                // The lower limit of 1 keeps a stored reading from being 0.
                const long det = std::clamp<long>(std::lround(reading(c, band, mhz, dbm, tf)), 1, 255);
                b[at + 4 * static_cast<size_t>(p) + 2] = static_cast<uint8_t>(det);
            }
            const auto base = coefficients(c, band, mhz, tf);
            // Fits 20 MHz to either side of the centre give the slope per MHz when divided by 40.
            const auto up = coefficients(c, band, static_cast<uint16_t>(mhz + 20), tf);
            const auto down = coefficients(c, band, static_cast<uint16_t>(mhz - 20), tf);
            for (int k = 0; k < 5; ++k) {
                put32(b, at + 20 + 4 * static_cast<size_t>(k), static_cast<int32_t>(std::lround(base[static_cast<size_t>(k)])));
                put32(b, at + 40 + 4 * static_cast<size_t>(k), static_cast<int32_t>(std::lround((up[static_cast<size_t>(k)] - down[static_cast<size_t>(k)]) / 40)));
            }
            uint8_t rg, dsp;
            index_gains(radio_, band, 0, rg, dsp);
            b[at + 60] = static_cast<uint8_t>(std::lround(2 * emitted_dbm(c, band, mhz, rg, dsp, tf)));
            b[at + 61] = kGen1Channels[g];
            b[at + 62] = tfByte;
        }
    }
    return b;
}

}  // namespace dev
