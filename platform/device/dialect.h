// The firmware's reading of host commands in each of the three wire dialects:
// what the adapter model takes from an RXON, station or frame command. Written
// from the wire layouts, independently of the driver's encoders.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace dev {

enum class Dialect : uint8_t { Pirka, Tarvik, Velnor };

// The dialect of a MAC type (0: Pirka, 1: Tarvik, 2 to 6: Velnor).
std::optional<Dialect> dialect_of_mac_type(uint32_t mac_type);

struct RxonView {
    std::array<uint8_t, 6> node{}, bssid{}, bssid2{};
    uint16_t rx_chain = 0;
    uint8_t ofdm_basic = 0, cck_basic = 0;
    uint16_t association_id = 0;
    uint32_t flags = 0;
    uint16_t channel = 0;
};

struct AddStaView {
    uint8_t mode = 0;
    std::array<uint8_t, 12> address_block{};  // station address, id, modify mask
    std::array<uint8_t, 32> key{};
    uint32_t station_flags = 0, station_flags_mask = 0;
    uint16_t tid_word = 0, rate_word = 0;
    uint8_t ba_add_tid = 0, ba_remove_tid = 0;
    uint16_t ba_ssn = 0;
};

struct TxView {
    uint16_t frame_length = 0, next_fragment_length = 0;
    uint32_t tx_flags = 0;
    uint32_t rate = 0;  // Pirka: the rate code only
    uint8_t station_id = 0, tid = 0, security = 0;
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 8> tkip_mic{};  // Pirka only
    uint32_t life_time = 0;
    uint8_t retry_a = 0, retry_b = 0;
    uint16_t timeout = 0, word_e = 0;
    uint32_t control = 0;  // the packed control word as carried
};

// Each returns nothing when the payload is shorter than the dialect's form.
std::optional<RxonView> read_rxon(Dialect d, std::span<const uint8_t> payload);
std::optional<AddStaView> read_add_sta(Dialect d, std::span<const uint8_t> payload);
std::optional<TxView> read_tx(Dialect d, std::span<const uint8_t> payload);

}  // namespace dev
