// The generic framework's TX IQ loopback: the modulator of the unit's first
// chain, corrected by the pair the host writes, sends a tone; the firmware's
// loopback reads the image bin, ½ (1 + j c) of the Q branch's coefficient c
// (the ideal c = j leaves none), with a probe added to one of the pair's
// terms by the mode, and reports it as two 24-bit words split over three
// 16-bit MIB words.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "device/adapter.h"
#include "device/bytes.h"

namespace dev {

namespace {

constexpr uint16_t kGenMode = 0xD200, kGenTestMode = 0xD217, kGenLevel = 0xD205, kGenAc = 0xD206,
                   kGenAs = 0x903E, kGenReadX = 0x9001, kGenReadY = 0x9002, kGenReadHigh = 0x9003;
constexpr uint8_t kGenSpaceX = 4;
constexpr uint8_t kGenResultKind = 3;
constexpr size_t kGenGroups = 5, kGenResultBytes = 4 + 4 * kGenGroups;
constexpr uint16_t kGenGroup5[] = {196, 48, 116, 149};  // groups 1-4
constexpr double kGenToneScale = 2.0e6;  // a full-level tone's reading
constexpr double kGenNoise = 40.0;       // per component, counts
// The reading's range: the loopback's words saturate below its sign point.
constexpr int32_t kGenReadMax = 0x7E7960;

constexpr double kGenPi = 3.14159265358979323846;

// The modulator's imbalance: about 1 dB and 6 degrees either way (0.6-1.2
// dB, 3-6 degrees), drifting over the band by a slope of its own (less
// over the narrow 2.4 GHz band).
double generic_draw(uint64_t seed, Band band, unsigned what) {
    return rf_normal(seed ^ (static_cast<uint64_t>(band) << 40) ^ (static_cast<uint64_t>(what) << 32) ^ 0x6E7A1Cull);
}
double generic_unit(uint64_t seed, Band band, unsigned what) {  // uniform in [0, 1)
    return 0.5 * (1.0 + std::erf(generic_draw(seed, band, what) / std::sqrt(2.0)));
}
double generic_x(Band band, double mhz) {
    const double lo = band == Band::B24 ? 2412.0 : 4920.0, hi = band == Band::B24 ? 2484.0 : 5825.0;
    return std::clamp((2.0 * mhz - lo - hi) / (hi - lo), -1.0, 1.0);
}
double generic_gain(uint64_t seed, Band band, double mhz) {
    const double sign = generic_draw(seed, band, 1) < 0 ? -1.0 : 1.0;
    const double db = sign * (0.6 + 0.6 * generic_unit(seed, band, 2)) + (band == Band::B24 ? 0.05 : 0.15) * generic_draw(seed, band, 3) * generic_x(band, mhz);
    return std::pow(10.0, db / 20.0);
}
double generic_phase(uint64_t seed, Band band, double mhz) {
    const double sign = generic_draw(seed, band, 4) < 0 ? -1.0 : 1.0;
    const double deg = sign * (3.0 + 3.0 * generic_unit(seed, band, 5)) + (band == Band::B24 ? 0.3 : 0.8) * generic_draw(seed, band, 6) * generic_x(band, mhz);
    return deg * kGenPi / 180.0;
}

// The Q branch's coefficient after the correction (phase term AC / 256, Q gain AS / 128).
std::complex<double> generic_qcoef(const TxIqPath& path, Band band, double mhz, double ac, double as) {
    const std::complex<double> j(0.0, 1.0);
    return ac / 256.0 + generic_gain(path.seed(), band, mhz) * (as / 128.0) *
                            std::exp(j * generic_phase(path.seed(), band, mhz)) * j;
}

}  // namespace

void Adapter::generic_loopback_measure(uint32_t word) {
    if ((word & 1) == 0 || word < 3 || word > 9) return;
    const unsigned mode = (word - 1) / 2;
    ++loopback_count_;
    double ac = static_cast<int16_t>(calib_mib(0, kGenAc)), as = static_cast<int16_t>(calib_mib(0, kGenAs));
    const double probe = (mode == 1 || mode == 3) ? kGenericTxIqProbe : -kGenericTxIqProbe;
    (mode <= 2 ? ac : as) += probe;
    std::complex<double> image;
    if (!loopback_readbacks_.empty()) {  // tests: the readings given, in place of the physics
        const auto [i, q] = loopback_readbacks_.front();
        loopback_readbacks_.pop_front();
        store_generic_reading(static_cast<uint32_t>(i) & 0xFFFFFF, static_cast<uint32_t>(q) & 0xFFFFFF);
        return;
    }
    // Out of the test mode no tone is sent: the bin holds noise only.
    if ((calib_mib(0, kGenTestMode) & 0xFFFF) == 1) {
        const double mhz = rf_channel_mhz(calib_band_, calib_channel_);
        const std::complex<double> j(0.0, 1.0);
        const double level = 0.5 + (calib_mib(0, kGenLevel) & 0xFF) / 510.0;
        image = 0.5 * (1.0 + j * generic_qcoef(rf_.txiq, calib_band_, mhz, ac, as)) * kGenToneScale * level *
                std::polar(1.0, rf_.txiq.loopback_phase(0, calib_band_));
    }
    const uint64_t key = unit_seed_ ^ (loopback_count_ * 0x9E3779B97F4A7C15ull) ^ 0x6E6E;
    image += std::complex<double>(kGenNoise * rf_normal(key), kGenNoise * rf_normal(key ^ 0xA5A5A5A5u));
    auto word24 = [](double v) {
        const long n = std::clamp(std::lround(v), -static_cast<long>(kGenReadMax), static_cast<long>(kGenReadMax));
        return static_cast<uint32_t>(n) & 0xFFFFFF;
    };
    store_generic_reading(word24(image.real()), word24(image.imag()));
}

void Adapter::store_generic_reading(uint32_t x, uint32_t y) {
    calib_mib_[static_cast<uint32_t>(kGenSpaceX) << 16 | kGenReadX] = x & 0xFFFF;
    calib_mib_[kGenReadY] = y & 0xFFFF;
    calib_mib_[kGenReadHigh] = (x >> 16 & 0xFF) | (y >> 16 & 0xFF) << 8;
}

bool Adapter::generic_calibration_command(std::span<const uint8_t> p) {
    if (p.size() < 4) return false;
    if (p[0] != kGenResultKind) return true;  // other calibrations' results: taken
    if (p[1] != 0 || p[2] != 0 || p[3] != 0) return false;
    if (p.size() != kGenResultBytes) return false;
    generic_txiq_pairs_.assign(p.begin() + 4, p.end());
    return true;
}

std::optional<std::pair<int16_t, int16_t>> Adapter::generic_txiq_applied(uint16_t channel) const {
    if (generic_txiq_pairs_.size() != 4 * kGenGroups) return std::nullopt;
    size_t group = 0;
    if (band_of_channel(channel) == Band::B5) {
        const double mhz = rf_channel_mhz(Band::B5, channel);
        auto distance = [&](size_t g) { return std::abs(rf_channel_mhz(Band::B5, kGenGroup5[g - 1]) - mhz); };
        group = 1;
        for (size_t g = 2; g <= std::size(kGenGroup5); ++g)
            if (distance(g) < distance(group)) group = g;
    }
    const uint8_t* e = generic_txiq_pairs_.data() + 4 * group;
    return std::pair{static_cast<int16_t>(le16(e)), static_cast<int16_t>(le16(e + 2))};
}

double Adapter::generic_tx_image_rejection(uint16_t channel, int ac, int as) const {
    const Band band = band_of_channel(channel);
    const std::complex<double> j(0.0, 1.0);
    const std::complex<double> c = generic_qcoef(rf_.txiq, band, rf_channel_mhz(band, channel), ac, as);
    const double tone = std::norm(0.5 * (1.0 - j * c)), image = std::norm(0.5 * (1.0 + j * c));
    return image <= 1e-30 ? 150.0 : 10.0 * std::log10(tone / image);
}

double Adapter::generic_tx_image_rejection(uint16_t channel) const {
    const auto pair = generic_txiq_applied(channel).value_or(std::pair<int16_t, int16_t>{0, 128});
    return generic_tx_image_rejection(channel, pair.first, pair.second);
}

}  // namespace dev
