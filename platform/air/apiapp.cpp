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

// Builds and reads the access point's CCX IAPP data bodies. A received body goes through
// hear_iapp, which checks the header, has the branch for its type and subtype fill an IappRecord,
// and logs that record, with what it found wrong put into the record's problem text. The senders
// wrap a payload with iapp() and pass it to the data path, and send nothing when the station is
// not Associated. ccx_outstanding_ joins the two directions: a measurement request leaves its
// dialog and tokens there, a link test its whole frame, and a later answer from that station is
// checked against them.
constexpr uint8_t kSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
constexpr size_t kIappHeader = 24;
// The length field counts from itself to the end, so it leaves out the 8 SNAP bytes: 24 - 8 = 16
// for a frame without payload.
constexpr uint16_t kIappLengthBase = 16;
constexpr uint8_t kTypeRoam = 0x33, kNeighborRequest = 0x01, kNeighborList = 0x81, kDirectedRoam = 0x82;
constexpr uint8_t kTypeReport = 0x30, kReport = 0x00;
constexpr uint8_t kTypeRogue = 0x40, kRogue = 0x8E;
constexpr uint8_t kNeighborElement = 40, kSubRf = 1, kSubThird = 3;
constexpr uint16_t kLastApElement = 0x9B, kRoamReasonElement = 0x9C;
// A last-AP body is BSSID 6, channel 2, SSID length 2, SSID field 32 and seconds 2, 44 in all; a
// rogue body is 2 + 6 + 16 zero bytes. The 8-byte element header includes the OUI and type, which
// the element's length also counts.
constexpr size_t kLastApBody = 44, kRogueBody = 24, kCcxElementHeader = 8;
constexpr uint8_t kCcxOui[3] = {0x00, 0x40, 0x96};
// Radio measurement (0x32) and link test (0x41); inside their payloads the
// measurement fields are little-endian, the link test's frame number big-endian.
constexpr uint8_t kTypeMeasure = 0x32, kTypeLinkTest = 0x41, kRequest = 0x01, kAnswer = 0x81;
constexpr uint16_t kRequestElement = 38, kReportElement = 39;
constexpr size_t kReportHead = 8, kLinkTestMin = 100, kLinkTestMax = 2312;
constexpr uint8_t kTypeNine = 9;

// No bounds check here or in be16 and mac_at: the caller must have made sure of the bytes. The
// bytes 34 12 read as 0x1234 here and as 0x3412 through be16.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
void put_le16(std::vector<uint8_t>& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// A measurement report's payload {u16 dialog, elements {u16 39, u16 length, u16 token, mode, type, body}}.
void read_measurement(const std::vector<uint8_t>& p, AccessPoint::IappRecord& r) {
    AccessPoint::IappRecord::Measurement m;
    // The length of the whole IAPP body, the header included, though only the payload is passed
    // in.
    m.length = p.size() + kIappHeader;
    if (p.size() < 2) {
        r.problem = "a report without its dialog token";
        return;
    }
    m.dialog = le16(p, 0);
    for (size_t at = 2; at < p.size();) {
        // Must come before the fields are read: with 8 bytes left, the reads up to at + 7 stay
        // inside and the subtraction of 4 below cannot wrap.
        if (p.size() - at < kReportHead) {
            r.problem = "a report element header cut short";
            break;
        }
        const uint16_t id = le16(p, at), length = le16(p, at + 2);
        // The length counts from the token on, so 4 (token, mode, type) is the least and means an
        // empty body.
        if (id != kReportElement || length < 4 || p.size() - at - 4 < length) {
            r.problem = "report element " + std::to_string(id) + " of length " + std::to_string(length);
            break;
        }
        AccessPoint::IappRecord::ReportElement e;
        e.token = le16(p, at + 4);
        e.mode = p[at + 6];
        e.type = p[at + 7];
        // With a length of 10 the body is the 6 bytes from at + 8 to at + 14, and the next element
        // starts at at + 14.
        e.body.assign(p.begin() + static_cast<long>(at + kReportHead), p.begin() + static_cast<long>(at + 4 + length));
        m.elements.push_back(std::move(e));
        at += 4u + length;
    }
    // Also reached after a break: the elements read before the faulty one are kept beside the
    // problem text. Only a payload too short for the dialog token leaves no measurement.
    r.measurement = std::move(m);
}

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
            // The SSID sits in a fixed 32-byte field, so a larger count would run into the seconds
            // at offset 42 and past the body.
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
        // Equals at + 4 + length. As length is at least 4, each pass moves on by 8 bytes or more
        // and the loop ends; a roaming reason (length 5) takes 9.
        at = body + n;
    }
}

}  // namespace

std::vector<uint8_t> AccessPoint::iapp(uint8_t type, uint8_t subtype, const Mac& destination, const Mac& source,
                                       const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b(kSnap, kSnap + sizeof kSnap);
    // A 2-byte payload gives 18, in a frame of 26 bytes. The field has 16 bits, so a payload above
    // 65519 bytes would wrap it.
    put_be16(b, payload.size() + kIappLengthBase);
    b.push_back(type);
    b.push_back(subtype);
    b.insert(b.end(), destination.begin(), destination.end());
    b.insert(b.end(), source.begin(), source.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Unlike the CCX report elements, these have a one-byte id and a one-byte length. The entry is
// built first because its size depends on the optional parts: 9 bytes bare, 8 more with rf, 7 more
// with third.
std::vector<uint8_t> AccessPoint::neighbor_elements(const std::vector<ApConfig::Neighbor>& neighbors) {
    std::vector<uint8_t> p;
    for (const ApConfig::Neighbor& n : neighbors) {
        std::vector<uint8_t> e(n.bssid.begin(), n.bssid.end());
        e.push_back(n.channel);
        e.push_back(n.band);
        e.push_back(n.phy);
        if (n.rf) {
            e.push_back(kSubRf);
            // A fixed count that must match the number of values in n.rf, or a reader would lose
            // its place in the sub-elements.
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

void AccessPoint::send_ccx_measure(const Mac& station, const ApConfig::Event::Ccx& ccx) {
    if (state(station) != State::Associated) return;
    CcxOutstanding& o = ccx_outstanding_[station];
    const uint16_t dialog = ++ccx_dialog_;
    // Replaces the previous request's dialog and tokens, so a late report to that one is then
    // logged as not asked.
    o.dialog = dialog;
    o.tokens.clear();
    std::vector<uint8_t> p;
    put_le16(p, dialog);
    p.push_back(ccx.delay);
    p.push_back(ccx.offset);
    for (const ApConfig::Event::CcxRequest& q : ccx.requests) {
        put_le16(p, kRequestElement);
        // The bytes behind this field: token 2, mode, type, channel and scan 1 each, duration 2.
        put_le16(p, 8);
        put_le16(p, q.token);
        p.push_back(q.mode);
        p.push_back(q.type);
        p.push_back(q.channel);
        p.push_back(q.type == 3 ? q.scan : 0);
        put_le16(p, q.duration);
        o.tokens.push_back(q.token);
    }
    static constexpr Mac kGroup{0x01, 0x40, 0x96, 0xFF, 0xFF, 0xFF};
    // Even for a group request the dialog is remembered only under the named station; a report to
    // it from another station does not match.
    const Mac destination = ccx.group ? kGroup : station;
    const std::vector<uint8_t> frame = iapp(kTypeMeasure, kRequest, destination, config_.bssid, p);
    if (ccx.group)
        send_group_data(config_.bssid, frame, 0);
    else
        send_data(station, config_.bssid, frame);
}

void AccessPoint::send_link_test(const Mac& station, uint16_t length) {
    if (state(station) != State::Associated) return;
    // Bounds the whole IAPP body, not the payload: a length of 0 gives 100 bytes, 5000 gives 2312.
    const size_t total = std::clamp<size_t>(length, kLinkTestMin, kLinkTestMax);
    std::vector<uint8_t> p;
    put_be16(p, ++link_test_number_);
    // Starts at 2 because the frame number fills the first two bytes. For a total of 100 the
    // payload ends at 76 bytes. The filler changes with its position (17, 24, 31 and so on), so an
    // echo shifted by a few bytes does not compare equal.
    for (size_t i = 2; i + kIappHeader < total; ++i) p.push_back(static_cast<uint8_t>(i * 7 + 3));
    std::vector<uint8_t> frame = iapp(kTypeLinkTest, kRequest, station, config_.bssid, p);
    // Kept whole, header included, so that the answer can be compared at the same offsets.
    ccx_outstanding_[station].link_test = frame;
    send_data(station, config_.bssid, frame);
}

// True means the frame was IAPP to this access point and has been logged, even when malformed or
// of an unhandled type; false leaves it to the caller. The early returns log the record
// themselves.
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
    // Demands an exact fit: a body of 24 bytes must say 16, and trailing bytes are a problem too.
    if (length < kIappLengthBase || length + sizeof kSnap != b.size()) {
        r.problem = "IAPP length " + std::to_string(length) + " for " + std::to_string(b.size()) + " bytes";
        iapp_log_.push_back(r);
        return true;
    }
    const std::vector<uint8_t> payload(b.begin() + kIappHeader, b.end());
    if (r.type == kTypeRoam && r.subtype == kNeighborRequest) {
        // Only noted: the request is still answered.
        if (!payload.empty()) r.problem = "a neighbour request with a payload";
        const Mac to = m.source;
        // The association is checked when the delay is over, as the station may have left
        // meanwhile.
        later(answer_delay(), [this, to] {
            if (state(to) == State::Associated)
                send_data(to, config_.bssid,
                          iapp(kTypeRoam, kNeighborList, to, config_.bssid, neighbor_elements(config_.neighbors)));
        });
    } else if (r.type == kTypeMeasure && r.subtype == kAnswer) {
        read_measurement(payload, r);
        // A report answers its request: the dialog and element tokens it sent that station.
        const auto o = ccx_outstanding_.find(m.source);
        // A payload that did not parse keeps its own problem text instead of having it overwritten
        // here.
        if (r.problem.empty() && r.measurement) {
            // The entry may exist without a dialog, since a link test creates one too. The dialog
            // is not cleared on a match, so several reports can answer one request.
            if (o == ccx_outstanding_.end() || !o->second.dialog || *o->second.dialog != r.measurement->dialog) {
                r.problem = "a report of dialog " + std::to_string(r.measurement->dialog) + " it did not ask";
            } else {
                for (const IappRecord::ReportElement& e : r.measurement->elements)
                    if (std::find(o->second.tokens.begin(), o->second.tokens.end(), e.token) == o->second.tokens.end())
                        r.problem = "a report element of token " + std::to_string(e.token) + " it did not ask";
            }
        }
    } else if (r.type == kTypeLinkTest && r.subtype == kAnswer) {
        // The answer echoes its request after the fields the station sets (bytes 10 on), no longer than it.
        IappRecord::LinkTest t;
        t.length = b.size();
        if (payload.size() >= 10) {
            t.number = be16(payload, 0);
            t.retries = payload[8];
            t.rssi = payload[9];
        }
        r.link_test = t;
        const auto o = ccx_outstanding_.find(m.source);
        if (o == ccx_outstanding_.end() || o->second.link_test.empty()) {
            r.problem = "a link-test answer without a request";
        } else {
            const std::vector<uint8_t>& q = o->second.link_test;
            // Must precede the comparison: an answer no longer than the request keeps std::equal
            // from reading past the stored frame, and 10 payload bytes make its start valid. A
            // shorter answer passes if the bytes it has match.
            if (b.size() > q.size() || payload.size() < 10)
                r.problem = "a link-test answer of " + std::to_string(b.size()) + " bytes to " + std::to_string(q.size());
            else if (!std::equal(b.begin() + kIappHeader + 10, b.end(), q.begin() + kIappHeader + 10))
                r.problem = "a link-test answer that does not echo the request";
            else if (mac_at(b, 12) != config_.bssid)
                r.problem = "a link-test answer not addressed to it";
        }
    } else if (r.type == kTypeReport && r.subtype == kReport) {
        read_report(payload, 0, r);
    } else if (r.type == kTypeRogue && r.subtype == kRogue) {
        if (payload.size() != kRogueBody) {
            r.problem = "a rogue report of " + std::to_string(payload.size()) + " bytes";
        } else {
            // Stored before the zero check, so a report with non-zero trailing bytes still shows
            // its content.
            r.rogue = IappRecord::Rogue{be16(payload, 0), mac_at(payload, 2)};
            if (!std::all_of(payload.begin() + 8, payload.end(), [](uint8_t v) { return v == 0; }))
                r.problem = "a rogue report's last 16 bytes not zero";
        }
    }
    iapp_log_.push_back(r);
    return true;
}

}  // namespace air
