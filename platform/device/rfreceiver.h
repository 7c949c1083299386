// The adapter's receiver as the calibrations see it: per-chain antennas,
// gain and noise figure, the silence noise and beacon energy the firmware
// reports each beacon period, false alarms that fall as the detection
// thresholds of the sensitivity table rise above the noise floor, and the
// firmware-run calibration's saved state. Seeded per unit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace dev {

class RfReceiver {
public:
    static constexpr unsigned kChains = 3;
    static constexpr size_t kUcodeResultBytes = 3964;

    RfReceiver(uint64_t seed, uint8_t chains_mask);

    // Antennas connected (bit 0 A); an unconnected chain hears ~20 dB less.
    void set_connected(uint8_t mask) { connected_ = mask & chains_; }
    uint8_t connected() const { return connected_; }
    // A chain's gain correction code (3-bit sign-magnitude, 1.5 dB a step).
    void set_gain_code(unsigned chain, uint8_t code);
    // The chains' silence noise in dB (as the firmware reports it, gain included).
    double noise_db(unsigned chain) const;
    // The 24-byte table the firmware accepted (twelve u16).
    void set_sensitivity(const std::array<uint16_t, 12>& words) { table_ = words; }
    const std::optional<std::array<uint16_t, 12>>& sensitivity() const { return table_; }
    void set_interference(bool on) { interference_ = on; }
    // Mean false alarms per period of `period_us` at the current thresholds.
    double ofdm_false_alarm_rate(uint32_t period_us) const;
    double cck_false_alarm_rate(uint32_t period_us) const;

    // One report's statistics at device time `now_us`: the sensor (98) and
    // the supply (99) always; associated, words 3, 8, 23, 28, 50-54 and 56-61
    // for a beacon heard at `beacon_dbm`, the period (54) and the false
    // alarms being those since the last report.
    void fill_statistics(std::array<uint32_t, 120>& words, const std::array<bool, 120>& scripted, bool associated,
                         double beacon_dbm, uint64_t now_us, uint32_t temperature_k);

    // The firmware-run calibration's state: its result (type 8 at byte 0,
    // the unit's signature), and a result sent back restoring it.
    std::vector<uint8_t> ucode_result() const;
    bool restore(const std::vector<uint8_t>& result);
    bool restored() const { return restored_; }

private:
    uint64_t seed_;
    uint8_t chains_, connected_;
    std::array<double, kChains> noise_figure_{}, gain_{};
    std::array<int, kChains> code_{};
    std::optional<std::array<uint16_t, 12>> table_;
    bool interference_ = false, restored_ = false;
    std::mt19937_64 rng_;
    std::array<uint32_t, 4> counters_{};  // the free-running error counters
    uint32_t voltage_mv_;
    uint64_t last_report_us_ = 0;
};

}  // namespace dev
