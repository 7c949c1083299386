/*
 * Simulates the analog receiver behind the firmware's statistics. The seed fixes each chain's
 * noise figure, gain and the supply voltage, while a separate generator supplies the jitter and
 * false alarms of the running reports. Gain codes and connected chains shape the noise and signal
 * levels, and the sensitivity table and interference shape the false alarm counts. Each statistics
 * report covers the time since the previous one, so the calls depend on each other through the
 * last report time and the running counters.
 */
#include "device/rfreceiver.h"

#include <cmath>

namespace dev {

namespace {

constexpr double kThermalNoiseDbm = -101.0;  // kTB over 20 MHz (-174 + 73)
constexpr double kUnconnectedLossDb = 20.0;
constexpr double kGainStepDb = 1.5;
// The firmware reports silence and energy in dB above its own reference.
constexpr double kReportOffsetDb = 130.0;
// False alarms: a detector at `margin` dB above the noise floor fires at
// rate0 x exp(-margin / kFalseAlarmDecayDb) per millisecond.
constexpr double kFalseAlarmDecayDb = 2.2;
constexpr double kOfdmRate0 = 520.0, kCckRate0 = 420.0;  // per ms at the floor
constexpr double kInterferenceFactor = 12.0;
// The thresholds' scale: the table's initial auto-correlation levels sit
// these many units above the floor, one unit a quarter dB.
constexpr double kOfdmFloorUnits = 85.0, kCckFloorUnits = 120.0, kUnitsPerDb = 4.0;
constexpr uint32_t kSignatureAt = 4;

// The standard distribution requires a positive mean, so zero or less is answered here without a
// draw.
uint32_t poisson(std::mt19937_64& rng, double mean) {
    if (mean <= 0) return 0;
    std::poisson_distribution<uint32_t> d(mean);
    return d(rng);
}

}  // namespace

RfReceiver::RfReceiver(uint64_t seed, uint8_t chains_mask)
    : seed_(seed), chains_(chains_mask), connected_(chains_mask), rng_(seed ^ 0x52785265ull) {
    // A generator of its own keeps these traits independent of later reports. Changing the order
    // of the draws would change the receiver that a given seed yields.
    std::mt19937_64 g(seed * 0x9E3779B97F4A7C15ull + 74);
    std::uniform_real_distribution<double> nf(4.0, 7.0), gain(-2.5, 2.5);
    for (unsigned c = 0; c < kChains; ++c) {
        noise_figure_[c] = nf(g);
        gain_[c] = gain(g);
    }
    voltage_mv_ = 3250 + static_cast<uint32_t>(g() % 100);
}

void RfReceiver::set_gain_code(unsigned chain, uint8_t code) {
    if (chain >= kChains) return;
    // Bits 0-1 are the magnitude and bit 2 the sign: code 6 gives -2, or -3 dB at 1.5 dB a step,
    // and code 4 gives 0.
    const int magnitude = code & 3;
    code_[chain] = (code & 4) ? -magnitude : magnitude;
}

// A connected chain with a noise figure of 5 dB, no gain and code 0 reads -101 + 5 + 130 = 34;
// unconnected it reads 14.
double RfReceiver::noise_db(unsigned chain) const {
    const double loss = (connected_ >> chain & 1) ? 0.0 : kUnconnectedLossDb;
    return kThermalNoiseDbm + noise_figure_[chain] + gain_[chain] + code_[chain] * kGainStepDb - loss + kReportOffsetDb;
}

// Returns the expected count for the whole period, scaled down by 100. Without a table the margin
// is (90 - 85) / 4 = 1.25 dB, which gives about 295 per ms, so 100 ms yield about 295 alarms.
double RfReceiver::ofdm_false_alarm_rate(uint32_t period_us) const {
    const double units = table_ ? (*table_)[6] : 90.0;  // ofdmAutoCorrA
    const double margin = (units - kOfdmFloorUnits) / kUnitsPerDb + (table_ ? ((*table_)[3] - 120.0) / 8.0 : 0.0);
    const double r = kOfdmRate0 * std::exp(-margin / kFalseAlarmDecayDb) * (interference_ ? kInterferenceFactor : 1.0);
    return r * period_us / 1000.0 / 100.0;
}

double RfReceiver::cck_false_alarm_rate(uint32_t period_us) const {
    const double units = table_ ? (*table_)[10] : 125.0;  // cckAutoCorr
    const double energy = table_ ? (*table_)[1] : 95.0;    // the CCK energy threshold, lower is stricter
    // A lower energy threshold widens the margin: 85 instead of 95 adds 5 dB and so lowers the
    // rate.
    const double margin = (units - kCckFloorUnits) / kUnitsPerDb + (95.0 - energy) / 2.0;
    const double r = kCckRate0 * std::exp(-margin / kFalseAlarmDecayDb) * (interference_ ? kInterferenceFactor : 1.0);
    return r * period_us / 1000.0 / 100.0;
}

void RfReceiver::fill_statistics(std::array<uint32_t, 120>& w, const std::array<bool, 120>& scripted, bool associated,
                                 double beacon_dbm, uint64_t now_us, uint32_t temperature_k) {
    // Scripted words keep the caller's value; the simulated state behind them still advances.
    auto put = [&](unsigned i, uint32_t v) {
        if (!scripted[i]) w[i] = v;
    };
    put(98, temperature_k > 273 ? temperature_k - 273 : 0);
    put(99, voltage_mv_);
    const uint64_t since = last_report_us_ != 0 && now_us > last_report_us_ ? now_us - last_report_us_ : 0;
    // Updated before the early return, so the first report after association does not count the
    // time before the previous report.
    last_report_us_ = now_us;
    if (!associated || since == 0) return;
    const uint32_t period_us = static_cast<uint32_t>(since);
    std::normal_distribution<double> jitter(0.0, 0.7);
    for (unsigned c = 0; c < kChains; ++c) {
        const double noise = noise_db(c) + jitter(rng_);
        const uint32_t n = static_cast<uint32_t>(std::lround(std::fmax(0.0, noise)));
        // Bits 0-7 the silence noise, bits 8-15 the silence level.
        put(50 + c, (n & 0xFF) | (n & 0xFF) << 8);
        const double loss = (connected_ >> c & 1) ? 0.0 : kUnconnectedLossDb;
        // Gain, code and loss enter here exactly as in the noise, so apart from jitter, rounding
        // and the clamp at 0 they cancel out of the signal-to-noise difference.
        const double signal = beacon_dbm + gain_[c] + code_[c] * kGainStepDb - loss + kReportOffsetDb + jitter(rng_);
        const uint32_t s = static_cast<uint32_t>(std::lround(std::fmax(0.0, signal)));
        put(56 + c, s & 0xFF);
        // The beacon's energy as the CCK energy detector sees it (dB below its reference).
        put(59 + c, static_cast<uint32_t>(std::lround(std::fmax(0.0, -beacon_dbm - 25.0 + loss))));
    }
    put(53, 1);
    put(54, period_us);
    // The counters are running totals, so a reader has to subtract the previous report to get one
    // period's alarms.
    counters_[0] += poisson(rng_, ofdm_false_alarm_rate(period_us) * 0.6);
    counters_[1] += poisson(rng_, ofdm_false_alarm_rate(period_us) * 0.4);
    counters_[2] += poisson(rng_, cck_false_alarm_rate(period_us) * 0.6);
    counters_[3] += poisson(rng_, cck_false_alarm_rate(period_us) * 0.4);
    put(3, counters_[0]);
    put(8, counters_[1]);
    put(23, counters_[2]);
    put(28, counters_[3]);
}

// Rebuilt from the seed on every call, so the bytes are identical each time; bytes 4-11 carry the
// seed itself, low byte first.
std::vector<uint8_t> RfReceiver::ucode_result() const {
    std::vector<uint8_t> r(kUcodeResultBytes);
    std::mt19937_64 g(seed_ + 0x65);
    for (auto& b : r) b = static_cast<uint8_t>(g());
    r[0] = 8;
    for (unsigned i = 0; i < 8; ++i) r[kSignatureAt + i] = static_cast<uint8_t>(seed_ >> (8 * i));
    return r;
}

bool RfReceiver::restore(const std::vector<uint8_t>& result) {
    // The whole result must match, length included; a mismatch also clears an earlier success.
    restored_ = result == ucode_result();
    return restored_;
}

}  // namespace dev
