// The access point's side of CCX IAPP: data frames whose body is the LLC/SNAP
// header AA AA 03 00 40 96 00 00 and then {u16 length = payload + 16, type,
// subtype, destination[6], source[6]} and a payload, every field big-endian.
// It answers a station's neighbour-list request (0x33/0x01) with its
// neighbour list (0x33/0x81), sends a directed roam (0x33/0x82) when its time
// line says, and keeps what it reads of last-AP reports (0x30/0x00: CCX
// elements {u16 id, u16 length, 00-40-96, type, body}, 0x9B the last AP,
// 0x9C the roaming reason) and rogue reports (0x40/0x8E).
#include <algorithm>

#include "air/accesspoint.h"
#include "sim/sim.h"

namespace air {

namespace {

constexpr uint8_t kSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
constexpr size_t kIappHeader = 24;
constexpr uint16_t kIappLengthBase = 16;
constexpr uint8_t kTypeRoam = 0x33, kNeighborRequest = 0x01, kNeighborList = 0x81, kDirectedRoam = 0x82;
constexpr uint8_t kTypeReport = 0x30, kReport = 0x00;
constexpr uint8_t kTypeRogue = 0x40, kRogue = 0x8E;
constexpr uint8_t kNeighborElement = 40, kSubRf = 1, kSubThird = 3;
constexpr uint16_t kLastApElement = 0x9B, kRoamReasonElement = 0x9C;
constexpr size_t kLastApBody = 44, kRogueBody = 24, kCcxElementHeader = 8;
constexpr uint8_t kCcxOui[3] = {0x00, 0x40, 0x96};

uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
void put_be16(std::vector<uint8_t>& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
Mac mac_at(const std::vector<uint8_t>& b, size_t at) {
    Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), m.size(), m.begin());
    return m;
}

// The CCX elements of a last-AP report's payload.
void read_report(const std::vector<uint8_t>& p, size_t at, AccessPoint::IappRecord& r) {
    while (at < p.size()) {
        if (p.size() - at < kCcxElementHeader) {
            r.problem = "an element header cut short";
            return;
        }
        const uint16_t id = be16(p, at), length = be16(p, at + 2);
        if (length < 4 || p.size() - at - 4 < length) {
            r.problem = "element " + std::to_string(id) + ": length " + std::to_string(length) + " beyond the frame";
            return;
        }
        if (!std::equal(kCcxOui, kCcxOui + 3, p.begin() + static_cast<long>(at + 4)) || p[at + 7] != 0) {
            r.problem = "element " + std::to_string(id) + ": not 00-40-96 type 0";
            return;
        }
        const size_t body = at + kCcxElementHeader, n = length - 4u;
        if (id == kLastApElement) {
            if (n != kLastApBody) {
                r.problem = "last-AP element of " + std::to_string(n) + " bytes";
                return;
            }
            AccessPoint::IappRecord::LastAp a;
            a.bssid = mac_at(p, body);
            a.channel = be16(p, body + 6);
            const uint16_t ssid = be16(p, body + 8);
            if (ssid > 32) {
                r.problem = "last-AP SSID of " + std::to_string(ssid) + " bytes";
                return;
            }
            a.ssid.assign(p.begin() + static_cast<long>(body + 10), p.begin() + static_cast<long>(body + 10 + ssid));
            a.seconds = be16(p, body + 42);
            r.last_ap = a;
        } else if (id == kRoamReasonElement) {
            if (n != 1) {
                r.problem = "roaming-reason element of " + std::to_string(n) + " bytes";
                return;
            }
            r.roam_reason = p[body];
        }
        at = body + n;
    }
}

}  // namespace

std::vector<uint8_t> AccessPoint::iapp(uint8_t type, uint8_t subtype, const Mac& destination, const Mac& source,
                                       const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b(kSnap, kSnap + sizeof kSnap);
    put_be16(b, payload.size() + kIappLengthBase);
    b.push_back(type);
    b.push_back(subtype);
    b.insert(b.end(), destination.begin(), destination.end());
    b.insert(b.end(), source.begin(), source.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::vector<uint8_t> AccessPoint::neighbor_elements(const std::vector<ApConfig::Neighbor>& neighbors) {
    std::vector<uint8_t> p;
    for (const ApConfig::Neighbor& n : neighbors) {
        std::vector<uint8_t> e(n.bssid.begin(), n.bssid.end());
        e.push_back(n.channel);
        e.push_back(n.band);
        e.push_back(n.phy);
        if (n.rf) {
            e.push_back(kSubRf);
            e.push_back(6);
            for (int8_t v : *n.rf) e.push_back(static_cast<uint8_t>(v));
        }
        if (n.third) {
            e.push_back(kSubThird);
            e.push_back(5);
            e.insert(e.end(), {*n.third, 0, 0, 0, 0});
        }
        p.push_back(kNeighborElement);
        p.push_back(static_cast<uint8_t>(e.size()));
        p.insert(p.end(), e.begin(), e.end());
    }
    return p;
}

void AccessPoint::send_directed_roam(const Mac& station) {
    if (state(station) != State::Associated) return;
    send_data(station, config_.bssid,
              iapp(kTypeRoam, kDirectedRoam, station, config_.bssid, neighbor_elements(config_.neighbors)));
}

bool AccessPoint::hear_iapp(const Msdu& m) {
    const std::vector<uint8_t>& b = m.body;
    if (m.destination != config_.bssid || b.size() < sizeof kSnap || !std::equal(kSnap, kSnap + sizeof kSnap, b.begin()))
        return false;
    IappRecord r;
    r.time = sim::now();
    r.station = m.source;
    if (b.size() < kIappHeader) {
        r.problem = "an IAPP header cut short";
        iapp_log_.push_back(r);
        return true;
    }
    r.type = b[10];
    r.subtype = b[11];
    const size_t length = be16(b, 8);
    if (length < kIappLengthBase || length + sizeof kSnap != b.size()) {
        r.problem = "IAPP length " + std::to_string(length) + " for " + std::to_string(b.size()) + " bytes";
        iapp_log_.push_back(r);
        return true;
    }
    const std::vector<uint8_t> payload(b.begin() + kIappHeader, b.end());
    if (r.type == kTypeRoam && r.subtype == kNeighborRequest) {
        if (!payload.empty()) r.problem = "a neighbour request with a payload";
        const Mac to = m.source;
        later(answer_delay(), [this, to] {
            if (state(to) == State::Associated)
                send_data(to, config_.bssid,
                          iapp(kTypeRoam, kNeighborList, to, config_.bssid, neighbor_elements(config_.neighbors)));
        });
    } else if (r.type == kTypeReport && r.subtype == kReport) {
        read_report(payload, 0, r);
    } else if (r.type == kTypeRogue && r.subtype == kRogue) {
        if (payload.size() != kRogueBody) {
            r.problem = "a rogue report of " + std::to_string(payload.size()) + " bytes";
        } else {
            r.rogue = IappRecord::Rogue{be16(payload, 0), mac_at(payload, 2)};
            if (!std::all_of(payload.begin() + 8, payload.end(), [](uint8_t v) { return v == 0; }))
                r.problem = "a rogue report's last 16 bytes not zero";
        }
    }
    iapp_log_.push_back(r);
    return true;
}

}  // namespace air
