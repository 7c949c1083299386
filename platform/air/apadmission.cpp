// The access point's traffic-stream admission (802.11-2016 11.4 and WMM
// admission control): ADDTS requests in the 802.11e form (category 1,
// elements), the WMM form (category 17, the WMM TSPEC element) and the
// WMM-SA form (category 1, every element a WMM element of its subtype),
// answered in the form they came in; the medium time a TSPEC needs the
// standard's way, granted out of each ACM category's budget; a Schedule
// element for a scheduled-APSD stream (APSD and Schedule both set, 802.11-2016
// 9.4.2.34, 10.2.3.6); DELTS both ways.
#include <algorithm>
#include <cstring>

#include "air/accesspoint.h"
#include "sim/sim.h"

namespace air {

namespace {

constexpr size_t kHeader = 24;
constexpr uint8_t kFcAction = 0xD0;
constexpr uint8_t kCategoryQos = 1, kCategoryWmm = 17;
constexpr uint8_t kAddtsRequest = 0, kAddtsResponse = 1, kDelts = 2;
constexpr uint8_t kIeTspec = 13, kIeSchedule = 15, kIeTsDelay = 43, kIeVendor = 221;
constexpr uint8_t kWmmOui[4] = {0x00, 0x50, 0xF2, 0x02};
constexpr uint8_t kWmmTspec = 2, kWmmTsDelay = 8, kWmmSchedule = 9, kWmmDelts = 10;
constexpr uint8_t kScheduleBody = 12, kWmmHeaderBytes = 6;
// TS Info: APSD (bit 10) and Schedule (bit 16, the third byte's bit 0).
constexpr uint8_t kTsInfoApsd = 0x04, kTsInfoSchedule = 0x01;
constexpr size_t kTspec = 55, kWmmTspecElement = 61;
constexpr uint16_t kStatusSuccess = 0, kStatusRefused = 37, kStatusInvalid = 38, kStatusSuggested = 39,
                   kStatusDelay = 47;
constexpr uint16_t kReasonTimeout = 39;  // the stream's inactivity (DELTS reason)
constexpr uint8_t kDirectionBidi = 3;
// The standard's ACI of each user priority.
constexpr uint8_t kAcOfUp[8] = {0, 1, 1, 0, 2, 2, 3, 3};
// OFDM: preamble and signal, symbol, the service and tail bits, a QoS data MPDU's header and FCS.
constexpr uint32_t kPreambleUs = 20, kSymbolUs = 4, kServiceTailBits = 22, kQosMpduOverhead = 30, kAckBytes = 14,
                   kSifsUs = 16, kBasicMbps = 6;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24); }
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint8_t tsid_of(const uint8_t* t) { return static_cast<uint8_t>(t[0] >> 1 & 0x0F); }
uint8_t direction_of(const uint8_t* t) { return static_cast<uint8_t>(t[0] >> 5 & 0x03); }
uint8_t policy_of(const uint8_t* t) { return static_cast<uint8_t>((le16(t) >> 7) & 0x03); }
uint8_t up_of(const uint8_t* t) { return static_cast<uint8_t>(t[1] >> 3 & 0x07); }
bool scheduled_apsd(const uint8_t* t) { return (t[1] & kTsInfoApsd) && (t[2] & kTsInfoSchedule); }
void wmm_header(std::vector<uint8_t>& b, uint8_t length, uint8_t subtype) {
    b.push_back(kIeVendor);
    b.push_back(length);
    b.insert(b.end(), kWmmOui, kWmmOui + 4);
    b.push_back(subtype);
    b.push_back(1);
}
uint32_t ppdu_us(uint32_t bytes, uint32_t mbps) {
    const uint32_t bits = kServiceTailBits + 8 * bytes;
    const uint32_t per_symbol = 4 * mbps;
    return kPreambleUs + kSymbolUs * ((bits + per_symbol - 1) / per_symbol);
}

}  // namespace

uint16_t AccessPoint::medium_time(const std::array<uint8_t, 55>& t) {
    const uint32_t nominal = le16(&t[3]) & 0x7FFF;
    const uint32_t mean = le32(&t[31]);
    const uint32_t min_phy = le32(&t[47]);
    const uint16_t surplus = le16(&t[51]);
    if (nominal == 0) return 0;
    const uint32_t mbps = std::max<uint32_t>(min_phy / 1000000, kBasicMbps);
    const uint64_t pps = (mean / 8 + nominal - 1) / nominal;
    const uint64_t exchange = ppdu_us(nominal + kQosMpduOverhead, mbps) + kSifsUs + ppdu_us(kAckBytes, kBasicMbps);
    // surplus (3.13 fixed point) x pps x exchange, in 32 us units, rounded up.
    const uint64_t scaled = uint64_t{surplus} * pps * exchange;  // x 8192
    const uint64_t units = (scaled + 8192 * 32 - 1) / (8192 * 32);
    return static_cast<uint16_t>(std::min<uint64_t>(units, 0xFFFF));
}

void AccessPoint::hear_qos_action(const Mac& from, const std::vector<uint8_t>& f) {
    if (f.size() < kHeader + 2 || f[0] != kFcAction) return;
    const uint8_t category = f[kHeader], action = f[kHeader + 1];
    if (category != kCategoryQos && category != kCategoryWmm) return;
    const uint8_t* b = f.data() + kHeader;
    const size_t n = f.size() - kHeader;
    if (action == kDelts) {
        // 802.11e: TS Info at 2; WMM-SA: at 10; WMM: the TSPEC's, at 12.
        size_t at = category == kCategoryWmm ? 12 : (n >= 4 && b[2] == kIeVendor ? 10 : 2);
        if (n < at + 3) return;
        const uint8_t tsid = tsid_of(b + at);
        std::erase_if(streams_, [&](const Stream& s) {
            return s.station == from && (category == kCategoryWmm ? s.up == tsid : s.tsid == tsid);
        });
        return;
    }
    if (action != kAddtsRequest || n < 3) return;
    const uint8_t token = b[2];
    TsFormat format = TsFormat::Tge;
    const uint8_t* tspec = nullptr;
    if (category == kCategoryWmm) {
        format = TsFormat::Wmm;
        if (n >= 4 + 2 + kWmmTspecElement && b[4] == kIeVendor && b[5] >= kWmmTspecElement &&
            std::memcmp(b + 6, kWmmOui, 4) == 0 && b[10] == kWmmTspec)
            tspec = b + 12;
    } else if (n >= 3 + 2 + kTspec && b[3] == kIeTspec && b[4] >= kTspec) {
        tspec = b + 5;
    } else if (n >= 3 + 2 + kWmmTspecElement && b[3] == kIeVendor && b[4] >= kWmmTspecElement &&
               std::memcmp(b + 5, kWmmOui, 4) == 0 && b[9] == kWmmTspec) {
        format = TsFormat::WmmSa;
        tspec = b + 11;
    }
    if (tspec == nullptr) return;  // not a request it can read
    std::array<uint8_t, 55> t{};
    std::copy_n(tspec, kTspec, t.begin());
    const uint8_t tsid = tsid_of(t.data()), dir = direction_of(t.data()), up = up_of(t.data());
    const bool tsid_ok = format == TsFormat::Wmm ? tsid < 8 : tsid >= 8;
    // Under admission control the AP computes the medium time from the
    // nominal MSDU size and the mean data rate: a TSPEC without them says
    // nothing it can admit.
    const bool acm = config_.edca.ac[kAcOfUp[up]].acm;
    const bool sized = (le16(&t[3]) & 0x7FFF) != 0 && le32(&t[31]) != 0;
    uint16_t status = kStatusSuccess;
    if (!qos_station(from)) {
        // Streams are for QoS stations: one associated without QoS or WMM is refused.
        status = kStatusRefused;
    } else if (!tsid_ok || policy_of(t.data()) != 1 || (acm && !sized)) {
        status = kStatusInvalid;
    } else if (script_at_ < config_.admission.script.size()) {
        status = config_.admission.script[script_at_++];
    }
    uint16_t medium = 0;
    if (status == kStatusSuccess || status == kStatusSuggested) {
        const uint8_t ac = kAcOfUp[up];
        medium = charged(t);
        if (config_.edca.ac[ac].acm) {
            const uint32_t left = time_left(from, tsid, up, medium);
            if (medium > left || status == kStatusSuggested) {
                // What fits: the mean rate scaled to the time left.
                status = left == 0 ? kStatusRefused : kStatusSuggested;
                if (status == kStatusSuggested && medium != 0) {
                    const uint32_t mean = le32(&t[31]);
                    const uint32_t step = 8 * (le16(&t[3]) & 0x7FFF);  // a packet a second
                    uint32_t fit = static_cast<uint32_t>(uint64_t{mean} * std::min<uint32_t>(left, medium) / medium);
                    auto set_mean = [&t](uint32_t v) {
                        for (int i = 0; i < 4; ++i) t[31 + i] = static_cast<uint8_t>(v >> (8 * i));
                    };
                    set_mean(fit);
                    // Whole packets round up: a packet less until it fits.
                    while (charged(t) > left && fit > step) set_mean(fit -= step);
                    medium = charged(t);
                }
            }
        }
        t[53] = static_cast<uint8_t>(medium);
        t[54] = static_cast<uint8_t>(medium >> 8);
    }
    std::vector<uint8_t> r = management(kFcAction, from);
    r.push_back(format == TsFormat::Wmm ? kCategoryWmm : kCategoryQos);
    r.push_back(kAddtsResponse);
    r.push_back(token);
    if (format == TsFormat::Wmm) {
        r.push_back(status == kStatusSuccess ? 0 : status == kStatusInvalid ? 1 : 3);
        wmm_header(r, kWmmTspecElement, kWmmTspec);
    } else {
        put16(r, status);
        if (status == kStatusDelay) {
            if (format == TsFormat::Tge) {
                r.push_back(kIeTsDelay);
                r.push_back(4);
            } else {
                wmm_header(r, 10, kWmmTsDelay);
            }
            put32(r, config_.admission.ts_delay);
        }
        if (format == TsFormat::Tge) {
            r.push_back(kIeTspec);
            r.push_back(kTspec);
        } else {
            wmm_header(r, kWmmTspecElement, kWmmTspec);
        }
    }
    r.insert(r.end(), t.begin(), t.end());
    // Scheduled APSD: the schedule it keeps for the stream (WMM has none).
    if (status == kStatusSuccess && format != TsFormat::Wmm && scheduled_apsd(t.data())) {
        if (format == TsFormat::Tge) {
            r.push_back(kIeSchedule);
            r.push_back(kScheduleBody);
        } else {
            wmm_header(r, kWmmHeaderBytes + kScheduleBody, kWmmSchedule);
        }
        // Schedule Info: TSID and direction; the first service period at the
        // next TBTT; the TSPEC's minimum service interval (else its maximum,
        // else a beacon interval); conformance checked each beacon interval.
        put16(r, static_cast<uint16_t>(tsid << 1 | dir << 5));
        const uint64_t interval_us = uint64_t{config_.beacon_interval} * 1024;
        put32(r, static_cast<uint32_t>((tsf() / interval_us + 1) * interval_us));
        const uint32_t min_si = le32(&t[7]), max_si = le32(&t[11]);
        put32(r, min_si != 0 ? min_si : max_si != 0 ? max_si : static_cast<uint32_t>(interval_us));
        put16(r, config_.beacon_interval);
    }
    if (status == kStatusSuccess && config_.admission.ts_metrics != 0) {
        const uint16_t interval = config_.admission.ts_metrics;
        r.insert(r.end(), {kIeVendor, 8, 0x00, 0x40, 0x96, 0x07, 0x00, 0x01, static_cast<uint8_t>(interval),
                           static_cast<uint8_t>(interval >> 8)});
    }
    addts_answers_.push_back({from, status, format});
    if (status == kStatusSuccess) {
        std::erase_if(streams_, [&](const Stream& s) { return s.station == from && s.tsid == tsid; });
        streams_.push_back({from, format, t, tsid, up, dir, medium, sim::now()});
        watch_inactivity(from, tsid);
    }
    later(answer_delay(), [this, r = std::move(r)]() mutable { send_unicast(std::move(r)); });
}

// The medium time a stream takes of its category's budget: a bidirectional
// stream's traffic goes both ways, so it is charged twice.
uint16_t AccessPoint::charged(const std::array<uint8_t, 55>& t) {
    const uint32_t one = medium_time(t);
    return static_cast<uint16_t>(std::min<uint32_t>(direction_of(t.data()) == kDirectionBidi ? 2 * one : one, 0xFFFF));
}

uint32_t AccessPoint::time_left(const Mac& from, uint8_t tsid, uint8_t up, uint16_t need) const {
    const uint8_t ac = kAcOfUp[up & 7];
    if (!config_.edca.ac[ac].acm) return need;
    uint32_t used = 0;
    for (const Stream& s : streams_)
        if (kAcOfUp[s.up] == ac && !(s.station == from && s.tsid == tsid)) used += s.medium;
    const uint32_t budget = config_.admission.budget[ac];
    return budget > used ? budget - used : 0;
}

void AccessPoint::admit_in_reassociation(const Mac& from, const std::vector<uint8_t>& f, size_t at,
                                         std::vector<uint8_t>& r) {
    if (!config_.admission.reassoc_tspec || !config_.wmm) return;
    const TsFormat format = config_.wmm_sa ? TsFormat::WmmSa : TsFormat::Wmm;
    for (size_t i = at; i + 2 <= f.size() && i + 2 + f[i + 1] <= f.size(); i += 2 + f[i + 1]) {
        if (f[i] != kIeVendor || f[i + 1] < kWmmTspecElement || std::memcmp(&f[i + 2], kWmmOui, 4) != 0 ||
            f[i + 6] != kWmmTspec)
            continue;
        std::array<uint8_t, 55> t{};
        std::copy_n(f.begin() + static_cast<long>(i + 8), kTspec, t.begin());
        const uint8_t tsid = tsid_of(t.data()), up = up_of(t.data());
        if (direction_of(t.data()) == 2 || policy_of(t.data()) != 1) continue;
        const uint16_t medium = charged(t);
        if (medium > time_left(from, tsid, up, medium)) continue;  // renegotiated after, or refused then
        t[53] = static_cast<uint8_t>(medium);
        t[54] = static_cast<uint8_t>(medium >> 8);
        std::erase_if(streams_, [&](const Stream& s) { return s.station == from && s.tsid == tsid; });
        streams_.push_back({from, format, t, tsid, up, direction_of(t.data()), medium, sim::now()});
        watch_inactivity(from, tsid);
        wmm_header(r, kWmmTspecElement, kWmmTspec);
        r.insert(r.end(), t.begin(), t.end());
    }
}

void AccessPoint::stream_traffic(const Mac& from, uint8_t tid) {
    for (Stream& s : streams_)
        if (s.station == from && (s.tsid == tid || s.up == tid)) s.last_traffic = sim::now();
}

void AccessPoint::watch_inactivity(const Mac& station, uint8_t tsid) {
    const auto it = std::find_if(streams_.begin(), streams_.end(),
                                 [&](const Stream& s) { return s.station == station && s.tsid == tsid; });
    if (it == streams_.end()) return;
    const uint64_t interval = uint64_t{le32(&it->tspec[15])} * 10;  // us -> 100 ns
    if (interval == 0) return;
    const uint64_t due = it->last_traffic + interval;
    later(due > sim::now() ? due - sim::now() : 0, [this, station, tsid, interval] {
        const auto s = std::find_if(streams_.begin(), streams_.end(),
                                    [&](const Stream& x) { return x.station == station && x.tsid == tsid; });
        if (s == streams_.end()) return;
        if (sim::now() - s->last_traffic >= interval)
            end_stream(station, tsid, kReasonTimeout);
        else
            watch_inactivity(station, tsid);
    });
}

void AccessPoint::end_stream(const Mac& station, uint8_t tsid, uint16_t reason) {
    auto it = std::find_if(streams_.begin(), streams_.end(),
                           [&](const Stream& s) { return s.station == station && s.tsid == tsid; });
    if (it == streams_.end()) return;
    std::vector<uint8_t> d = management(kFcAction, station);
    switch (it->format) {
        case TsFormat::Tge:
            d.insert(d.end(), {kCategoryQos, kDelts, it->tspec[0], it->tspec[1], it->tspec[2]});
            put16(d, reason);
            break;
        case TsFormat::Wmm:
            // WMM's DELTS has no reason: its dialog token and status code are 0.
            d.insert(d.end(), {kCategoryWmm, kDelts, 0, 0});
            wmm_header(d, kWmmTspecElement, kWmmTspec);
            d.insert(d.end(), it->tspec.begin(), it->tspec.end());
            break;
        case TsFormat::WmmSa:
            d.insert(d.end(), {kCategoryQos, kDelts});
            wmm_header(d, 9, kWmmDelts);
            d.insert(d.end(), {it->tspec[0], it->tspec[1], it->tspec[2]});
            put16(d, reason);
            break;
    }
    streams_.erase(it);
    send_unicast(std::move(d));
}

}  // namespace air
