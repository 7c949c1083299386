// The application's reading of the driver's private indications of direct
// links and link statistics, from their published layouts: a media-specific
// indication whose buffer is {u16 code, u16, payload}.
//  - 0x22 (direct-link result), 0x23 (teardown result), 0x24 (path): the
//    payload is {peer[6], u16, u32 value}.
//  - 0x21 (link statistics): {u32 idle time (us), u32 band (1: 5 GHz),
//    u8 channel, u8 n, u16}, then n reports of 76 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace host {

constexpr uint16_t kVowLinkStatistics = 0x21, kVowDlsResult = 0x22, kVowDlsTeardown = 0x23, kVowDlsPath = 0x24;

inline uint32_t vow_u32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline std::optional<uint16_t> vow_code(const std::vector<uint8_t>& b) {
    if (b.size() < 4) return std::nullopt;
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

struct VowDlsEvent {
    uint16_t code = 0;
    std::array<uint8_t, 6> peer{};
    uint32_t value = 0;
};
// A 0x22, 0x23 or 0x24 indication.
inline std::optional<VowDlsEvent> decode_dls_event(const std::vector<uint8_t>& b) {
    const auto code = vow_code(b);
    if (!code || *code < kVowDlsResult || *code > kVowDlsPath || b.size() < 4 + 12) return std::nullopt;
    VowDlsEvent e;
    e.code = *code;
    std::memcpy(e.peer.data(), b.data() + 4, 6);
    e.value = vow_u32(b, 4 + 8);
    return e;
}

struct VowLinkReport {
    uint32_t time = 0;  // 100 ns
    uint32_t frames[2]{}, retries[2]{}, missed[2]{}, bytes[2]{}, air[2]{}, rate[2]{}, rssi[2]{};  // [0] A->B
    bool qos = false;
    std::array<uint8_t, 6> a{}, b{};
};
struct VowLinkStatistics {
    uint32_t idle_us = 0;
    bool band5 = false;
    uint8_t channel = 0;
    std::vector<VowLinkReport> links;
};
// A 0x21 indication; nothing when its length does not match its count.
inline std::optional<VowLinkStatistics> decode_link_statistics(const std::vector<uint8_t>& b) {
    constexpr size_t kHead = 4 + 12, kReport = 76;
    const auto code = vow_code(b);
    if (!code || *code != kVowLinkStatistics || b.size() < kHead) return std::nullopt;
    VowLinkStatistics s;
    s.idle_us = vow_u32(b, 4);
    s.band5 = vow_u32(b, 8) == 1;
    s.channel = b[12];
    const size_t n = b[13];
    if (b.size() != kHead + n * kReport) return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
        const size_t at = kHead + i * kReport;
        VowLinkReport r;
        r.time = vow_u32(b, at);
        // Frames and retries alternate by direction; the rest are pairs.
        r.frames[0] = vow_u32(b, at + 4);
        r.retries[0] = vow_u32(b, at + 8);
        r.frames[1] = vow_u32(b, at + 12);
        r.retries[1] = vow_u32(b, at + 16);
        for (int d = 0; d < 2; ++d) {
            r.missed[d] = vow_u32(b, at + 20 + 4 * d);
            r.bytes[d] = vow_u32(b, at + 28 + 4 * d);
            r.air[d] = vow_u32(b, at + 36 + 4 * d);
            r.rate[d] = vow_u32(b, at + 44 + 4 * d);
            r.rssi[d] = vow_u32(b, at + 52 + 4 * d);
        }
        r.qos = vow_u32(b, at + 60) != 0;
        std::memcpy(r.a.data(), b.data() + at + 64, 6);
        std::memcpy(r.b.data(), b.data() + at + 70, 6);
        s.links.push_back(r);
    }
    return s;
}

}  // namespace host
