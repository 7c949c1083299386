// The application's reading of the traffic-stream events the driver sends
// up in NDIS_STATUS_MEDIA_SPECIFIC_INDICATION ({u16 code, u16 length,
// payload}): 0xFA03 an ADDTS outcome, 0xFA04 a stream ended, 0xFA05 a
// stream's statistics; and of the 55-byte stream-metrics report the driver
// sends to its AP (the IAPP frame behind an 802.2 SNAP header of 00-40-96).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace host::ts {

inline uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
inline uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24);
}
inline uint8_t tsid(const uint8_t* tsInfo) { return static_cast<uint8_t>(tsInfo[0] >> 1 & 0x0F); }
inline uint8_t up(const uint8_t* tsInfo) { return static_cast<uint8_t>(tsInfo[1] >> 3 & 0x07); }
inline uint8_t direction(const uint8_t* tsInfo) { return static_cast<uint8_t>(tsInfo[0] >> 5 & 0x03); }

// The payload of a private event of this code, when the buffer is one.
inline std::optional<std::vector<uint8_t>> payload(const std::vector<uint8_t>& indication, uint16_t code) {
    if (indication.size() < 4 || u16(indication, 0) != code) return std::nullopt;
    const size_t n = u16(indication, 2);
    if (indication.size() < 4 + n) return std::nullopt;
    return std::vector<uint8_t>(indication.begin() + 4, indication.begin() + 4 + static_cast<long>(n));
}

// 0xFA03: token, the TSPEC (55), TS delay, status, classifier count, classifiers.
struct Addts {
    uint8_t token = 0, tsid = 0, up = 0, direction = 0, classifiers = 0;
    uint16_t nominal = 0, medium = 0, status = 0;
    uint32_t mean = 0, delay = 0;
};
inline std::optional<Addts> addts(const std::vector<uint8_t>& p) {
    if (p.size() < 63) return std::nullopt;
    Addts a;
    a.token = p[0];
    a.tsid = tsid(&p[1]);
    a.up = up(&p[1]);
    a.direction = direction(&p[1]);
    a.nominal = static_cast<uint16_t>(u16(p, 4) & 0x7FFF);
    a.mean = u32(p, 1 + 31);
    a.medium = u16(p, 1 + 53);
    a.delay = u32(p, 56);
    a.status = u16(p, 60);
    a.classifiers = p[62];
    return a;
}

// 0xFA04: TS Info (3), reason.
struct Delts {
    uint8_t tsid = 0, up = 0;
    uint16_t reason = 0;
};
inline std::optional<Delts> delts(const std::vector<uint8_t>& p) {
    if (p.size() < 5) return std::nullopt;
    return Delts{tsid(&p[0]), up(&p[0]), u16(p, 3)};
}

// 0xFA05: TID, interval (ms), then uplink and downlink statistics of 18
// bytes each: queue delay (u16, us), delay histogram (four u16: at most
// 10000, 20000, 40000 us, above), media delay (u32, us), lost, packets.
struct Statistics {
    uint32_t tid = 0, interval = 0;
    struct Way {
        uint16_t queueDelay = 0, lost = 0, packets = 0;
        uint16_t histogram[4]{};
        uint32_t mediaDelay = 0;
    } up, down;
};
inline std::optional<Statistics> statistics(const std::vector<uint8_t>& p) {
    if (p.size() < 44) return std::nullopt;
    Statistics s;
    s.tid = u32(p, 0);
    s.interval = u32(p, 4);
    auto way = [&](size_t at, Statistics::Way& w) {
        w.queueDelay = u16(p, at);
        for (size_t i = 0; i < 4; ++i) w.histogram[i] = u16(p, at + 2 + 2 * i);
        w.mediaDelay = u32(p, at + 10);
        w.lost = u16(p, at + 14);
        w.packets = u16(p, at + 16);
    };
    way(8, s.up);
    way(26, s.down);
    return s;
}

// The stream-metrics report on the air, its body from the SNAP header
// (AA AA 03 00-40-96 00 00) on: the IAPP header (length, type, subtype, two
// addresses), then dialog token, element id, length, measurement token (u16
// each), mode, type, queue delay (ms), the delay histogram (four u16), media
// delay (u32), lost, packets, roaming count (byte) and delay (ms). 55 bytes.
struct Report {
    uint8_t iappType = 0, iappSubtype = 0, measurementType = 0, roamingCount = 0;
    uint16_t element = 0, queueDelayMs = 0, lost = 0, packets = 0, roamingDelayMs = 0;
    uint16_t histogram[4]{};
    uint32_t mediaDelay = 0;
};
inline std::optional<Report> report(const std::vector<uint8_t>& b) {
    static constexpr uint8_t kSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
    if (b.size() < 55) return std::nullopt;
    for (size_t i = 0; i < 8; ++i)
        if (b[i] != kSnap[i]) return std::nullopt;
    Report r;
    r.iappType = b[10];
    r.iappSubtype = b[11];
    r.element = u16(b, 26);
    r.measurementType = b[33];
    r.queueDelayMs = u16(b, 34);
    for (size_t i = 0; i < 4; ++i) r.histogram[i] = u16(b, 36 + 2 * i);
    r.mediaDelay = u32(b, 44);
    r.lost = u16(b, 48);
    r.packets = u16(b, 50);
    r.roamingCount = b[52];
    r.roamingDelayMs = u16(b, 53);
    return r;
}

}  // namespace host::ts
