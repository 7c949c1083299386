// The firmware's reading of host commands in each of the three wire dialects:
// what the adapter model takes from an RXON, station or frame command. Written
// from the wire layouts, independently of the driver's encoders.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dev {

enum class Dialect : uint8_t { Pirka, Tarvik, Velnor };

// The dialect of a MAC type (0: Pirka, 1: Tarvik, 2 to 6: Velnor).
std::optional<Dialect> dialect_of_mac_type(uint32_t mac_type);

// The RXON flag of the 2.4 GHz band (also in the scan command's flags word).
constexpr uint32_t kRxonFlagBand24 = 0x1;
constexpr uint32_t kRxonFlagShortSlot = 0x10, kRxonFlagShortPreamble = 0x20;

struct RxonView {
    std::array<uint8_t, 6> node{}, bssid{}, bssid2{};
    uint8_t device_type = 0;
    uint16_t rx_chain = 0;
    uint8_t ofdm_basic = 0, cck_basic = 0;
    uint16_t association_id = 0;
    uint32_t flags = 0, filter = 0;
    uint16_t channel = 0;
    uint8_t ht_single = 0, ht_dual = 0;
    uint8_t ht_triple = 0;     // Velnor only
    uint16_t acquisition = 0;  // Velnor only
};

// The associated (short) form: 12 bytes Pirka, 16 Tarvik, 24 Velnor. Fields a
// dialect does not carry stay 0 and leave the firmware's RXON as it was.
struct RxonAssocView {
    uint32_t flags = 0, filter = 0;
    uint8_t ofdm_basic = 0, cck_basic = 0;
    uint8_t ht_single = 0, ht_dual = 0, ht_triple = 0;
    uint16_t rx_chain = 0, acquisition = 0;
};

// Commands every dialect takes as the host builds them.
struct RxonTimingView {
    uint64_t timestamp = 0;
    uint16_t beacon_interval = 0, atim_window = 0;
    uint32_t beacon_init = 0;
    uint16_t listen_interval = 0, word_18 = 0;
};
struct RemoveStaView {
    uint8_t count = 0;
    std::array<uint8_t, 6> address{};
};
struct ApsdView {
    std::array<uint32_t, 7> words{};  // flags, delivery ACs, trigger ACs, TID mask, TID, period, 24
};
// HC_QOS_PARAMS and HC_PAN_QOS_PARAMS, the same in every dialect: flags,
// then BE, BK, VI, VO (the firmware takes the AIFSN's low four bits).
struct QosParamsView {
    uint32_t flags = 0;
    struct Ac {
        uint16_t cw_min = 0, cw_max = 0;
        uint8_t aifsn = 0;
        uint16_t txop_us = 0;
        bool operator==(const Ac&) const = default;
    };
    std::array<Ac, 4> ac{};
};
struct NoisyPlatformView {
    std::array<uint16_t, 10> values{};
};

struct AddStaView {
    uint8_t mode = 0;
    std::array<uint8_t, 12> address_block{};  // station address, id, modify mask
    std::array<uint8_t, 32> key{};
    uint32_t station_flags = 0, station_flags_mask = 0;
    uint16_t tid_word = 0, rate_word = 0;
    uint8_t ba_add_tid = 0, ba_remove_tid = 0;
    uint16_t ba_ssn = 0;
    uint16_t sleep_tx_count = 0;  // Velnor: frames to let out to a sleeping station (modify mask 0x20)
};

struct TxView {
    uint16_t frame_length = 0, next_fragment_length = 0;
    uint32_t tx_flags = 0;
    uint32_t rate = 0;  // Pirka: the rate code only
    uint8_t station_id = 0, tid = 0, security = 0;
    uint8_t rate_table = 0;  // Tarvik and Velnor: the link-quality entry the first attempt takes
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 8> tkip_mic{};  // Pirka only
    uint32_t life_time = 0;
    uint8_t retry_a = 0, retry_b = 0;
    uint16_t timeout = 0, word_e = 0;
    uint32_t control = 0;  // the packed control word as carried
};

struct ScanChannelView {
    uint32_t scan_type = 0;
    uint16_t channel = 0;
    uint8_t power_a = 0, power_b = 0;
    uint16_t active_dwell = 0, passive_dwell = 0;
};

struct ScanView {
    uint16_t total_length = 0;
    uint8_t flag = 0;  // Velnor only
    uint8_t channel_count = 0;
    uint16_t quiet_time = 0, word_6 = 0, word_8 = 0;
    uint16_t rx_chain = 0;  // Tarvik and Velnor
    std::array<uint8_t, 16> timing{};
    TxView probe_tx;
    std::array<std::array<uint8_t, 34>, 20> ssids{};
    std::vector<uint8_t> probe;  // as long as the probe's frame command says
    std::vector<ScanChannelView> channels;
};

struct ChannelSwitchView {
    uint8_t byte_0 = 0, byte_1 = 0;
    uint16_t word_2 = 0;
    uint32_t dword_4 = 0, dword_8 = 0, dword_12 = 0;
    std::vector<uint8_t> power;  // the dialect's power area
};

// HC_QUIET, the same in every dialect: up to three periods in device beacon time.
struct QuietView {
    uint32_t count = 0;
    struct Period {
        uint32_t start = 0, period = 0, duration = 0;
    };
    std::array<Period, 3> periods{};
};

struct MeasureView {
    std::array<uint8_t, 4> bytes_2{};
    uint16_t word_6 = 0;
    std::array<uint32_t, 4> dwords_8{};
    uint16_t word_24 = 0;
    std::array<uint8_t, 128> body{};
    TxView tx;
    std::array<uint8_t, 200> tail{};
};

// A legacy rate code's rate in 500 kbit/s units (0 for a code that is none).
uint8_t rate_500k(uint8_t code);

// Each returns nothing when the payload is shorter than the dialect's form.
std::optional<RxonView> read_rxon(Dialect d, std::span<const uint8_t> payload);
std::optional<RxonAssocView> read_rxon_assoc(Dialect d, std::span<const uint8_t> payload);
std::optional<RxonTimingView> read_rxon_timing(std::span<const uint8_t> payload);
std::optional<RemoveStaView> read_remove_sta(std::span<const uint8_t> payload);
std::optional<ApsdView> read_apsd(std::span<const uint8_t> payload);
std::optional<QosParamsView> read_qos_params(std::span<const uint8_t> payload);
std::optional<NoisyPlatformView> read_noisy_platform(std::span<const uint8_t> payload);
std::optional<AddStaView> read_add_sta(Dialect d, std::span<const uint8_t> payload);
std::optional<TxView> read_tx(Dialect d, std::span<const uint8_t> payload);
// A scan also needs room for the probe and for 12 bytes per channel.
std::optional<ScanView> read_scan(Dialect d, std::span<const uint8_t> payload);
std::optional<ChannelSwitchView> read_channel_switch(Dialect d, std::span<const uint8_t> payload);
std::optional<QuietView> read_quiet(std::span<const uint8_t> payload);
std::optional<MeasureView> read_measure(Dialect d, std::span<const uint8_t> payload);

}  // namespace dev
