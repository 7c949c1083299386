// The transmitter of a Velnor or Sorik radio as TX power control sees it:
// per chain a PA whose output follows the radio gain code (seeded steps) and
// the DSP gain, ripples over the channel, drifts with the die temperature and
// compresses into saturation; a diode power detector per chain, square-law at
// low power and compressing near saturation, with a seeded offset and gain,
// a temperature drift and noise; the power tables the firmware is sent
// (HC_TX_POWER_TABLE 0x97, HC_PAN_TX_POWER_TABLE 0xB5) and the wake-on-WLAN
// table (HC_WOWLAN_TX_POWER 0xE6); and the factory's measurement of the unit
// that the NVM's calibration blocks hold.
//
// Detector convention of the device: its ADC gives a negative value that
// grows with the detected power; the TX response carries it as a 23-bit
// field (counts x 4096, negative), the driver's reading is 255 + field/4096,
// so the reading falls as the power rises (0 words: no reading). The Sorik
// radio reports its raw ADC value before the gain and offset selected in the
// calibration block's byte 1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dev {

class TxPowerUnit {
public:
    enum class Radio { Velnor, Sorik };
    static constexpr int kChains = 3, kPositions = 26;
    static constexpr uint8_t kHcTxPowerTable = 0x97, kHcPanTxPowerTable = 0xB5, kHcWowlanTxPower = 0xE6;
    static constexpr size_t kTableBytes = 212, kWowBytes = 208;
    // Frames shorter than this (MPDU bytes) carry no detector measurement.
    static constexpr size_t kMeasureMinBytes = 100;

    // chains: bit per physical chain that transmits; report_first: the one
    // chain's reading goes in the first detector word (the one-chain variant).
    TxPowerUnit(uint64_t seed, Radio radio, uint8_t chains, bool report_first);

    Radio radio() const { return radio_; }
    uint8_t chains() const { return chains_; }

    // ---- physics ------------------------------------------------------------------------------------
    // Output power (dBm) of a chain at a gain setting, channel centre and die temperature.
    double emitted_dbm(int chain, int band, uint16_t mhz, uint8_t radio_gain, uint8_t dsp_gain, double celsius) const;
    // The detector's mean count (before the sign and noise) for an output power.
    double detector_counts(int chain, int band, uint16_t mhz, double dbm, double celsius) const;
    // Saturated output power of a chain in a band (dBm).
    double saturation_dbm(int chain, int band) const;

    // ---- the firmware's side ---------------------------------------------------------------------------
    // HC_TX_POWER_TABLE / HC_PAN_TX_POWER_TABLE and HC_WOWLAN_TX_POWER: false refuses the command.
    bool command(uint8_t id, std::span<const uint8_t> payload);
    struct Table {
        bool band24 = false;
        uint8_t channel = 0;
        std::array<std::array<uint8_t, kChains>, kPositions> radio{}, dsp{};
    };
    const std::optional<Table>& table(bool pan = false) const { return pan ? pan_table_ : table_; }
    unsigned tables_taken() const { return tables_; }
    const std::optional<std::vector<uint8_t>>& wow_table() const { return wow_; }

    // The rate position the firmware files a rate word under (0-7 OFDM,
    // 8-15 one-stream MCS, 16-23 two-stream MCS, 24 CCK 1-2, 25 CCK 5.5-11).
    static int rate_position(uint32_t rate_word);
    // A frame going out on (band, channel): what each chain emits and, for a
    // frame long enough, the detector words and the rate byte of its TX
    // response. Without a table for the channel the firmware sends at its own
    // low default and measures nothing.
    struct Transmission {
        int position = 0;
        std::array<double, kChains> dbm{};  // per chain, -100 for a chain that does not transmit
        std::array<uint32_t, kChains> words{};
        uint8_t rate_byte = 0;
    };
    Transmission transmit(int band, uint16_t channel, uint32_t rate_word, size_t length, double celsius);

    // ---- the factory ----------------------------------------------------------------------------------
    // The calibration block (generation 2: 938 bytes, generation 1: 1372) and
    // the band-edge block (26 bytes), as measured at the factory.
    std::vector<uint8_t> factory_block(int generation) const;
    std::vector<uint8_t> band_edge_block() const;
    double factory_celsius() const { return factory_celsius_; }
    // The Sorik detector ADC's gain and offset selection, strapped at the
    // factory as the calibration block's byte 1 says (generation 1 has no
    // such byte: gain 1, offset 0).
    void set_detector_selectors(uint8_t s) { sorik_selectors_ = s; }

    static uint16_t channel_mhz(int band, uint16_t channel);

private:
    struct Chain {
        std::array<double, 12> low_steps{};   // Velnor: 2 dB nominal; Sorik: 40 attenuation steps below
        std::array<double, 3> high_steps{};   // Velnor's high stage: 6 dB nominal
        std::array<double, 40> sorik_steps{};  // 1 dB nominal
        std::array<double, 2> top{}, saturation{};  // per band (dBm)
        std::array<double, 2> ripple_phase{};
        double pa_coefficient = -0.03;  // dB/K
        double det_offset = 20, det_drift = 0.25, det_gain = 200, det_gain_drift = -0.0005, det_freq = 0.02;
        double factory_error_seed = 0;
    };
    double gain_db(const Chain& c, int band, uint8_t radio_gain) const;
    double reading(int chain, int band, uint16_t mhz, double dbm, double celsius) const;
    double normal();

    Radio radio_;
    uint8_t chains_;
    bool report_first_;
    uint64_t seed_;
    uint64_t rng_;
    std::array<Chain, kChains> chain_{};
    double factory_celsius_ = 28;
    uint8_t sorik_selectors_ = 0;
    std::optional<Table> table_, pan_table_;
    std::optional<std::vector<uint8_t>> wow_;
    unsigned tables_ = 0;
};

}  // namespace dev
