// Host commands as the firmware of each dialect reads them.
#include "device/dialect.h"

#include <algorithm>

namespace dev {
namespace {

// Little-endian access by byte offset. Nothing here checks bounds, so each read_ function compares
// the payload size with its layout before the first read. Values are assembled from single bytes,
// so offsets need no alignment.
struct Reader {
    std::span<const uint8_t> b;
    uint8_t u8(size_t o) const { return b[o]; }
    uint16_t u16(size_t o) const { return static_cast<uint16_t>(b[o] | b[o + 1] << 8); }
    uint32_t u32(size_t o) const {
        // Widened before shifting, so a top byte of 0x80 or more does not land in the sign bit of
        // an int.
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

// Longer payloads are accepted and the excess is ignored. Each 6-byte address sits in an 8-byte
// slot, hence offsets 0, 8 and 16.
std::optional<RxonView> read_rxon(Dialect d, std::span<const uint8_t> payload) {
    const size_t need = d == Dialect::Velnor ? 52 : 44;
    if (payload.size() < need) return std::nullopt;
    const Reader r{payload};
    RxonView v;
    v.node = r.bytes<6>(0);
    v.bssid = r.bytes<6>(8);
    v.bssid2 = r.bytes<6>(16);
    v.device_type = r.u8(24);
    v.rx_chain = r.u16(26);
    v.ofdm_basic = r.u8(28);
    v.cck_basic = r.u8(29);
    v.association_id = r.u16(30);
    v.flags = r.u32(32);
    v.filter = r.u32(36);
    v.channel = r.u16(40);
    v.ht_single = r.u8(42);
    v.ht_dual = r.u8(43);
    if (d == Dialect::Velnor) {
        v.ht_triple = r.u8(44);
        v.acquisition = r.u16(46);
    }
    return v;
}

std::optional<RxonAssocView> read_rxon_assoc(Dialect d, std::span<const uint8_t> payload) {
    const size_t need = d == Dialect::Pirka ? 12 : d == Dialect::Tarvik ? 16 : 24;
    if (payload.size() < need) return std::nullopt;
    const Reader r{payload};
    RxonAssocView v;
    v.flags = r.u32(0);
    v.filter = r.u32(4);
    v.ofdm_basic = r.u8(8);
    v.cck_basic = r.u8(9);
    // The HT rates start at byte 10 for Tarvik but at 12 for Velnor, so the branches cannot be
    // merged. Pirka takes neither and keeps the zero defaults.
    if (d == Dialect::Tarvik) {
        v.ht_single = r.u8(10);
        v.ht_dual = r.u8(11);
        v.rx_chain = r.u16(12);
    } else if (d == Dialect::Velnor) {
        v.ht_single = r.u8(12);
        v.ht_dual = r.u8(13);
        v.ht_triple = r.u8(14);
        v.rx_chain = r.u16(16);
        v.acquisition = r.u16(18);
    }
    return v;
}

std::optional<RxonTimingView> read_rxon_timing(std::span<const uint8_t> payload) {
    if (payload.size() < 20) return std::nullopt;
    const Reader r{payload};
    RxonTimingView v;
    // Low dword first. The high one must be widened before the shift, as shifting a 32-bit value
    // by 32 is undefined.
    v.timestamp = r.u32(0) | static_cast<uint64_t>(r.u32(4)) << 32;
    v.beacon_interval = r.u16(8);
    v.atim_window = r.u16(10);
    v.beacon_init = r.u32(12);
    v.listen_interval = r.u16(16);
    v.word_18 = r.u16(18);
    return v;
}

// The count is passed on unchecked, and only the first address, at byte 4, is read whatever it
// says.
std::optional<RemoveStaView> read_remove_sta(std::span<const uint8_t> payload) {
    if (payload.size() < 12) return std::nullopt;
    const Reader r{payload};
    return RemoveStaView{r.u8(0), r.bytes<6>(4)};
}

std::optional<ApsdView> read_apsd(std::span<const uint8_t> payload) {
    if (payload.size() < 28) return std::nullopt;
    const Reader r{payload};
    ApsdView v;
    for (size_t i = 0; i < v.words.size(); ++i) v.words[i] = r.u32(4 * i);
    return v;
}

std::optional<QosParamsView> read_qos_params(std::span<const uint8_t> payload) {
    if (payload.size() < 36) return std::nullopt;
    const Reader r{payload};
    QosParamsView v;
    v.flags = r.u32(0);
    for (size_t i = 0; i < v.ac.size(); ++i) {
        // Entries are 8 bytes behind the flags dword. The last one starts at 28 and its TXOP ends
        // at 36, exactly the size required above; byte 5 of each entry is skipped.
        const size_t at = 4 + 8 * i;
        v.ac[i] = {r.u16(at), r.u16(at + 2), static_cast<uint8_t>(r.u8(at + 4) & 0x0F), r.u16(at + 6)};
    }
    return v;
}

std::optional<NoisyPlatformView> read_noisy_platform(std::span<const uint8_t> payload) {
    if (payload.size() < 20) return std::nullopt;
    const Reader r{payload};
    NoisyPlatformView v;
    for (size_t i = 0; i < v.values.size(); ++i) v.values[i] = r.u16(2 * i);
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
    // Offsets from here on are relative to the tail. For Pirka it runs from 48 to 64, which is the
    // whole minimum size; Velnor's extra count at 88 lies within its 92 bytes.
    v.station_flags = r.u32(tail);
    v.station_flags_mask = r.u32(tail + 4);
    v.tid_word = r.u16(tail + 8);
    v.rate_word = r.u16(tail + 10);
    v.ba_add_tid = r.u8(tail + 12);
    v.ba_remove_tid = r.u8(tail + 13);
    v.ba_ssn = r.u16(tail + 14);
    if (d == Dialect::Velnor) v.sleep_tx_count = r.u16(tail + 16);
    return v;
}

// Both layouts share the first eight bytes and the life time at 40; the rest moves. Pirka has a
// one-byte rate and a 32-bit control word, the others a 32-bit rate and a 16-bit control word.
// Bytes behind the fixed part are allowed: Adapter::read_frame passes the whole command, frame
// header included.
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
        v.rate_table = r.u8(18);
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

std::optional<ScanView> read_scan(Dialect d, std::span<const uint8_t> payload) {
    const size_t tx_size = d == Dialect::Pirka ? 52 : 56;
    const size_t ssid_at = 28 + tx_size;
    // Where the variable part starts, behind the 20 SSID slots of 34 bytes: 28 + 52 + 680 = 760
    // for Pirka, 764 for the others.
    const size_t fixed = ssid_at + 20 * 34;
    if (payload.size() < fixed) return std::nullopt;
    const Reader r{payload};
    ScanView v;
    // Carried as the host wrote it; the size checks use the payload's real size instead.
    v.total_length = r.u16(0);
    v.channel_count = r.u8(3);
    const auto tx = read_tx(d, payload.subspan(28, tx_size));
    if (!tx) return std::nullopt;
    v.probe_tx = *tx;
    const size_t probe = v.probe_tx.frame_length;
    const size_t list = 12u * v.channel_count;
    // The second check is needed because the probe length and channel count come from the payload
    // itself. A Pirka scan with a 100-byte probe and 3 channels needs 760 + 100 + 36 = 896 bytes.
    if (payload.size() < fixed + probe + list) return std::nullopt;
    if (d == Dialect::Velnor) v.flag = r.u8(2);
    v.quiet_time = r.u16(4);
    v.word_6 = r.u16(6);
    v.word_8 = r.u16(8);
    if (d != Dialect::Pirka) v.rx_chain = r.u16(10);
    v.timing = r.bytes<16>(12);
    for (size_t i = 0; i < v.ssids.size(); ++i) v.ssids[i] = r.bytes<34>(ssid_at + 34 * i);
    const auto probe_bytes = payload.subspan(fixed, probe);
    v.probe.assign(probe_bytes.begin(), probe_bytes.end());
    for (size_t i = 0; i < v.channel_count; ++i) {
        // The channel list follows the probe without padding, so an odd probe length puts these
        // entries at odd offsets.
        const size_t o = fixed + probe + 12 * i;
        v.channels.push_back({r.u32(o), r.u16(o + 4), r.u8(o + 6), r.u8(o + 7), r.u16(o + 8),
                              r.u16(o + 10)});
    }
    return v;
}

std::optional<ChannelSwitchView> read_channel_switch(Dialect d,
                                                     std::span<const uint8_t> payload) {
    // The power area's size is all that differs between dialects; with the 16 fixed bytes the
    // minimum is 64, 148 or 224. The area is copied out uninterpreted.
    const size_t area = d == Dialect::Pirka ? 48 : d == Dialect::Tarvik ? 132 : 208;
    if (payload.size() < 16 + area) return std::nullopt;
    const Reader r{payload};
    ChannelSwitchView v;
    v.byte_0 = r.u8(0);
    v.byte_1 = r.u8(1);
    v.word_2 = r.u16(2);
    v.dword_4 = r.u32(4);
    v.dword_8 = r.u32(8);
    v.dword_12 = r.u32(12);
    const auto power = payload.subspan(16, area);
    v.power.assign(power.begin(), power.end());
    return v;
}

std::optional<QuietView> read_quiet(std::span<const uint8_t> payload) {
    if (payload.size() < 52) return std::nullopt;
    const Reader r{payload};
    QuietView v;
    // Not limited to the three slots below, which are filled whatever the count says. A caller
    // must bound it before using it as an index limit.
    v.count = r.u32(0);
    for (size_t i = 0; i < v.periods.size(); ++i)
        v.periods[i] = {r.u32(4 + 16 * i), r.u32(8 + 16 * i), r.u32(12 + 16 * i)};
    return v;
}

std::optional<MeasureView> read_measure(Dialect d, std::span<const uint8_t> payload) {
    const size_t tx_size = d == Dialect::Pirka ? 52 : 56;
    if (payload.size() < 156 + tx_size + 200) return std::nullopt;
    const Reader r{payload};
    MeasureView v;
    v.bytes_2 = r.bytes<4>(2);
    v.word_6 = r.u16(6);
    for (size_t i = 0; i < 4; ++i) v.dwords_8[i] = r.u32(8 + 4 * i);
    v.word_24 = r.u16(24);
    v.body = r.bytes<128>(28);
    // The subspan is exactly the minimum read_tx asks for in this dialect, so the result always
    // holds a value. Changing a frame command size means changing it here, in read_scan and in
    // read_tx together.
    v.tx = *read_tx(d, payload.subspan(156, tx_size));
    v.tail = r.bytes<200>(156 + tx_size);
    return v;
}

// The codes do not sort by speed, so rates must be compared after conversion. The first eight are
// OFDM: 0x0D gives 12, which is 6 Mbit/s. The last four are CCK, whose code is the rate in 100
// kbit/s: 0x37 is 55, so 5.5 Mbit/s, returned as 11.
uint8_t rate_500k(uint8_t code) {
    switch (code) {
        case 0x0D: return 12;
        case 0x0F: return 18;
        case 0x05: return 24;
        case 0x07: return 36;
        case 0x09: return 48;
        case 0x0B: return 72;
        case 0x01: return 96;
        case 0x03: return 108;
        case 0x0A: return 2;
        case 0x14: return 4;
        case 0x37: return 11;
        case 0x6E: return 22;
        default: return 0;
    }
}

}  // namespace dev
