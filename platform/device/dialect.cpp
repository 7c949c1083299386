// Host commands as the firmware of each dialect reads them.
#include "device/dialect.h"

#include <algorithm>

namespace dev {
namespace {

struct Reader {
    std::span<const uint8_t> b;
    uint8_t u8(size_t o) const { return b[o]; }
    uint16_t u16(size_t o) const { return static_cast<uint16_t>(b[o] | b[o + 1] << 8); }
    uint32_t u32(size_t o) const {
        return static_cast<uint32_t>(b[o]) | static_cast<uint32_t>(b[o + 1]) << 8 |
               static_cast<uint32_t>(b[o + 2]) << 16 | static_cast<uint32_t>(b[o + 3]) << 24;
    }
    template <size_t N>
    std::array<uint8_t, N> bytes(size_t o) const {
        std::array<uint8_t, N> a{};
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(o), N, a.begin());
        return a;
    }
};

}  // namespace

std::optional<Dialect> dialect_of_mac_type(uint32_t mac_type) {
    if (mac_type == 0) return Dialect::Pirka;
    if (mac_type == 1) return Dialect::Tarvik;
    if (mac_type >= 2 && mac_type <= 6) return Dialect::Velnor;
    return std::nullopt;
}

std::optional<RxonView> read_rxon(Dialect d, std::span<const uint8_t> payload) {
    const size_t need = d == Dialect::Velnor ? 52 : 44;
    if (payload.size() < need) return std::nullopt;
    const Reader r{payload};
    RxonView v;
    v.node = r.bytes<6>(0);
    v.bssid = r.bytes<6>(8);
    v.bssid2 = r.bytes<6>(16);
    v.rx_chain = r.u16(26);
    v.ofdm_basic = r.u8(28);
    v.cck_basic = r.u8(29);
    v.association_id = r.u16(30);
    v.flags = r.u32(32);
    v.channel = r.u16(40);
    return v;
}

std::optional<AddStaView> read_add_sta(Dialect d, std::span<const uint8_t> payload) {
    const size_t need = d == Dialect::Pirka ? 64 : d == Dialect::Tarvik ? 68 : 92;
    if (payload.size() < need) return std::nullopt;
    const Reader r{payload};
    AddStaView v;
    v.mode = r.u8(0);
    v.address_block = r.bytes<12>(4);
    v.key = r.bytes<32>(16);
    // The older dialects pack the tail right after the key; Velnor keeps its
    // own fields between them.
    const size_t tail = d == Dialect::Velnor ? 72 : 48;
    v.station_flags = r.u32(tail);
    v.station_flags_mask = r.u32(tail + 4);
    v.tid_word = r.u16(tail + 8);
    v.rate_word = r.u16(tail + 10);
    v.ba_add_tid = r.u8(tail + 12);
    v.ba_remove_tid = r.u8(tail + 13);
    v.ba_ssn = r.u16(tail + 14);
    return v;
}

std::optional<TxView> read_tx(Dialect d, std::span<const uint8_t> payload) {
    const size_t need = d == Dialect::Pirka ? 52 : 56;
    if (payload.size() < need) return std::nullopt;
    const Reader r{payload};
    TxView v;
    v.frame_length = r.u16(0);
    v.next_fragment_length = r.u16(2);
    v.tx_flags = r.u32(4);
    v.life_time = r.u32(40);
    if (d == Dialect::Pirka) {
        v.rate = r.u8(8);
        v.station_id = r.u8(9);
        v.tid = r.u8(10);
        v.security = r.u8(11);
        v.key = r.bytes<16>(12);
        v.tkip_mic = r.bytes<8>(28);
        v.control = r.u32(36);
        v.retry_a = r.u8(46);
        v.retry_b = r.u8(47);
        v.timeout = r.u16(48);
        v.word_e = r.u16(50);
    } else {
        v.rate = r.u32(12);
        v.station_id = r.u8(16);
        v.security = r.u8(17);
        v.key = r.bytes<16>(20);
        v.control = r.u16(36);
        v.retry_a = r.u8(49);
        v.retry_b = r.u8(50);
        v.tid = r.u8(51);
        v.timeout = r.u16(52);
        v.word_e = r.u16(54);
    }
    return v;
}

}  // namespace dev
