// A 5 GHz access point's spectrum management (802.11-2016 11.8 and 11.9):
// its elements, the association checks, the measurement and TPC requests of
// its time line with the answers decoded and checked, and radar: in-service
// monitoring, the channel switch announcement and the move.
#include <algorithm>
#include <cstdio>

#include "air/accesspoint.h"
#include "sim/machine.h"

namespace air {
namespace {

constexpr size_t kSpHeader = 24;
constexpr uint8_t kSpFcAction = 0xD0;
constexpr uint8_t kSpCategory = 0, kSpCategoryError = 0x80;
constexpr uint8_t kSpMeasureRequest = 0, kSpMeasureReport = 1, kSpTpcRequest = 2, kSpTpcReport = 3, kSpCsa = 4;
constexpr uint8_t kSpIePowerConstraint = 32, kSpIePowerCapability = 33, kSpIeTpcRequest = 34, kSpIeTpcReport = 35,
                  kSpIeSupportedChannels = 36, kSpIeCsa = 37, kSpIeRequest = 38, kSpIeReport = 39, kSpIeQuiet = 40,
                  kSpIeEcsa = 60;
constexpr uint16_t kSpCapSpectrum = 0x0100;
constexpr uint16_t kSpStatusSpectrumRequired = 22, kSpStatusPowerCapability = 23, kSpStatusSupportedChannels = 24;
constexpr uint64_t kSpTuUs = 1024;
constexpr uint64_t kSpMs = 10000;  // 100-ns units
constexpr uint8_t kSpReportLate = 0x01, kSpReportIncapable = 0x02, kSpReportRefused = 0x04;

// Low byte first, as 802.11 fields are sent: 0x0102 becomes 02 01.
void spPut16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The length field is one octet, so a body must stay within 255 bytes; the longest built in this
// code is the 14-byte measurement request.
void spElement(std::vector<uint8_t>& f, uint8_t id, const std::vector<uint8_t>& body) {
    f.push_back(id);
    f.push_back(static_cast<uint8_t>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
}

// Both values are always passed; a format with one conversion simply ignores the second. Longer
// text is cut to fit the buffer.
std::string spFormat(const char* format, unsigned a, unsigned b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

// Needs config_.spectrum to be set. The switch and quiet counts are read as announce() and
// spectrum_beacon() left them; nothing is stepped here, so building the elements twice gives the
// same result.
void AccessPoint::spectrum_elements(std::vector<uint8_t>& f) const {
    const ApConfig& c = config_;
    const ApConfig::Spectrum& s = *c.spectrum;
    spElement(f, kSpIePowerConstraint, {s.power_constraint});
    if (announcing_) spElement(f, kSpIeCsa, {1, target_, count_});
    if (c.quiet) {
        // quiet_count_ is 0 until spectrum_beacon() has first run; until then the configured count
        // is sent.
        std::vector<uint8_t> q{quiet_count_ != 0 ? quiet_count_ : c.quiet->count, c.quiet->period};
        spPut16(q, c.quiet->duration);
        spPut16(q, c.quiet->offset);
        spElement(f, kSpIeQuiet, q);
    }
    spElement(f, kSpIeTpcReport, {static_cast<uint8_t>(s.tpc_power), 0});
    if (announcing_ && c.ht && s.new_class != 0) spElement(f, kSpIeEcsa, {1, s.new_class, target_, count_});
}

// Returns the status of the first check that fails, in the order capability bit, power range,
// channels, or 0 when all pass. What the station claimed is logged in either case, before the
// return, so refused associations can be inspected too.
uint16_t AccessPoint::spectrum_status(const Mac& from, uint16_t capability,
                                      const std::map<uint8_t, std::vector<uint8_t>>& e) const {
    const ApConfig::Spectrum& s = *config_.spectrum;
    PowerCapability record;
    record.station = from;
    const auto power = e.find(kSpIePowerCapability);
    const auto channels = e.find(kSpIeSupportedChannels);
    // Powers are signed dBm, so a byte of 0xFD is read as -3. Another length leaves the record's
    // defaults and is refused below.
    if (power != e.end() && power->second.size() == 2) {
        record.min = static_cast<int8_t>(power->second[0]);
        record.max = static_cast<int8_t>(power->second[1]);
    }
    if (channels != e.end())
        for (size_t i = 0; i + 1 < channels->second.size(); i += 2)
            record.channels.emplace_back(channels->second[i], channels->second[i + 1]);
    uint16_t status = 0;
    if (!(capability & kSpCapSpectrum)) {
        status = kSpStatusSpectrumRequired;
    } else if (power == e.end() || power->second.size() != 2 || record.min > record.max || record.max < s.min_power ||
               record.min > s.max_power) {
        // The two ranges need only overlap, ends included: for an AP range of 5 to 20, a station
        // with 0 to 5 passes and one with 21 to 23 is refused.
        status = kSpStatusPowerCapability;
    } else {
        // The channel sets must be sound (odd length is not) and hold the AP's channel.
        bool holds = channels != e.end() && channels->second.size() % 2 == 0;
        bool found = false;
        if (holds)
            for (const auto& [first, count] : record.channels) {
                // One empty range spoils the whole element, even when another pair covers the AP's
                // channel.
                if (count == 0) holds = false;
                const unsigned step = config_.band24 ? 1 : 4;
                // Each pair is a first channel and a count, in steps of 4 at 5 GHz. First 36 with
                // count 4 covers 36, 40, 44 and 48: channel 44 is found, while 42 lies inside the
                // bounds but off the step.
                if (config_.channel >= first && config_.channel < first + count * step &&
                    (config_.channel - first) % step == 0)
                    found = true;
            }
        if (!holds || !found) status = kSpStatusSupportedChannels;
    }
    record.status = status;
    capability_log_.push_back(record);
    return status;
}

void AccessPoint::send_measure(const Mac& to, const std::vector<ApConfig::Event::Measure>& measures) {
    using Start = ApConfig::Event::Start;
    std::vector<uint8_t> f = management(kSpFcAction, to);
    SentRequest sent;
    sent.action = kSpMeasureRequest;
    sent.dialog = ++dialog_;
    sent.tsf = tsf();
    f.insert(f.end(), {kSpCategory, kSpMeasureRequest, sent.dialog});
    for (const ApConfig::Event::Measure& m : measures) {
        // Each element gets its own token, kept with its type below so that hear_spectrum() can
        // tell which measurement a report answers.
        const uint8_t token = ++token_;
        uint64_t start = 0;
        const uint64_t bi = std::max<uint64_t>(config_.beacon_interval, 1);
        switch (m.start) {
            case Start::Now: start = 0; break;
            case Start::Soon: start = sent.tsf + 20000; break;
            // Clamped to 1 rather than 0 while the TSF is still small, because 0 is the value sent
            // for an immediate start.
            case Start::Late: start = sent.tsf > 100000 ? sent.tsf - 100000 : 1; break;
            // Grows with the beacon interval: at 100 TU the start lies 25,576,000 microseconds
            // after the current TSF.
            case Start::Far: start = sent.tsf + bi * 245760 + 1000000; break;
        }
        std::vector<uint8_t> b{token, m.mode, m.type, m.channel != 0 ? m.channel : static_cast<uint8_t>(config_.channel)};
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(start >> (8 * i)));
        spPut16(b, m.duration);
        spElement(f, kSpIeRequest, b);
        sent.elements.emplace_back(token, m.type);
    }
    // Stored before the frame is handed over, so the request is already there to be matched
    // however soon the answer comes.
    spectrum_requests_.push_back(sent);
    send_unicast(std::move(f));
}

void AccessPoint::send_tpc_request(const Mac& to) {
    std::vector<uint8_t> f = management(kSpFcAction, to);
    SentRequest sent;
    sent.action = kSpTpcRequest;
    sent.dialog = ++dialog_;
    sent.tsf = tsf();
    f.insert(f.end(), {kSpCategory, kSpTpcRequest, sent.dialog, kSpIeTpcRequest, 0});
    spectrum_requests_.push_back(sent);
    send_unicast(std::move(f));
}

// Sends the body as given, malformed or not. Only a measurement request is remembered, under its
// own dialog token and with no element list, so a report's tokens and types are not held against
// it. A TPC request sent this way is not remembered, and its report is logged with a problem.
void AccessPoint::send_spectrum_raw(const Mac& to, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f = management(kSpFcAction, to);
    f.insert(f.end(), body.begin(), body.end());
    if (body.size() >= 3 && body[0] == kSpCategory && body[1] == kSpMeasureRequest)
        spectrum_requests_.push_back({kSpMeasureRequest, body[2], {}, tsf()});
    send_unicast(std::move(f));
}

// A station's spectrum-management frame: decoded, and checked against the request it answers.
void AccessPoint::hear_spectrum(const Mac& from, const std::vector<uint8_t>& f) {
    SpectrumRecord r;
    r.time = sim::now();
    r.station = from;
    // The frame must be at least a full header long, or this range would start past its end.
    r.body.assign(f.begin() + static_cast<long>(kSpHeader), f.end());
    const std::vector<uint8_t>& b = r.body;
    if (b.size() < 2) return;
    r.category = b[0];
    r.action = b[1];
    if (b.size() >= 3) r.dialog = b[2];
    // Keeps the first problem found; decoding goes on, so later elements still reach the log.
    auto problem = [&r](const std::string& p) {
        if (r.problem.empty()) r.problem = p;
    };
    // Searched from the newest, so when a dialog token has been used more than once the latest
    // request is the one compared.
    const auto request = std::find_if(spectrum_requests_.rbegin(), spectrum_requests_.rend(),
                                      [&r](const SentRequest& s) { return s.dialog == r.dialog; });
    if (r.category == kSpCategory && r.action == kSpMeasureReport) {
        if (request == spectrum_requests_.rend() || request->action != kSpMeasureRequest)
            problem(spFormat("a report of dialog token %u that no request of ours carried", r.dialog));
        for (size_t at = 3; at < b.size();) {
            // The id and length octets must both be present before the length is read, and then
            // the whole body must fit.
            if (at + 2 > b.size() || at + 2 + b[at + 1] > b.size()) {
                problem("an element runs past the body");
                break;
            }
            const uint8_t id = b[at], length = b[at + 1];
            const uint8_t* e = b.data() + at + 2;
            // Advanced before the element is judged, so the `continue` below moves on to the next
            // element instead of looping on this one.
            at += 2u + length;
            if (id != kSpIeReport || length < 3) {
                problem(spFormat("element %u of length %u in a report", id, length));
                continue;
            }
            SpectrumRecord::Report rep;
            rep.token = e[0];
            rep.mode = e[1];
            rep.type = e[2];
            rep.length = length;
            // Token, mode, type, channel, 8 bytes of start time and 2 of duration make 14; then
            // come eight densities for type 2, or a single result byte.
            const unsigned full = rep.type == 2 ? 22 : 15;
            if (rep.mode & ~(kSpReportLate | kSpReportIncapable | kSpReportRefused))
                problem(spFormat("report mode 0x%02x", rep.mode));
            // A nonzero mode means nothing was measured, so the report ends after token, mode and
            // type.
            if (rep.mode != 0 && length != 3) problem(spFormat("mode 0x%02x with length %u", rep.mode, length));
            if (rep.mode == 0 && length != full) problem(spFormat("type %u with length %u", rep.type, length));
            if (rep.mode == 0 && length == full) {
                rep.channel = e[3];
                for (int i = 0; i < 8; ++i) rep.start |= static_cast<uint64_t>(e[4 + i]) << (8 * i);
                rep.duration = static_cast<uint16_t>(e[12] | e[13] << 8);
                rep.result.assign(e + 14, e + length);
                if (rep.type == 2) {
                    unsigned sum = 0;
                    for (uint8_t v : rep.result) sum += v;
                    if (sum != 255 && sum != 0) problem(spFormat("RPI densities summing to %u", sum));
                }
            }
            if (request != spectrum_requests_.rend() && !request->elements.empty()) {
                const auto& els = request->elements;
                const bool asked = std::any_of(els.begin(), els.end(), [&rep](const auto& t) {
                    return t.first == rep.token && t.second == rep.type;
                });
                if (!asked) problem(spFormat("token %u of type %u was not asked for", rep.token, rep.type));
            }
            r.reports.push_back(rep);
        }
    } else if (r.category == kSpCategory && r.action == kSpTpcReport) {
        if (request == spectrum_requests_.rend() || request->action != kSpTpcRequest)
            problem(spFormat("a TPC report of dialog token %u that no request of ours carried", r.dialog));
        // Category, action, dialog token, element id and length, then two values: exactly 7 bytes,
        // so trailing bytes count as another layout.
        if (b.size() != 7 || b[3] != kSpIeTpcReport || b[4] != 2) problem("a TPC report of another layout");
        else {
            r.tpc_power = static_cast<int8_t>(b[5]);
            r.link_margin = b[6];
        }
    } else if (r.category == kSpCategoryError) {
        // The request came back refused (9.4.1.11): it must be one of ours.
        if (request == spectrum_requests_.rend()) problem("an error reply to no request of ours");
    }
    // Logged whether or not a problem was found. The move comes last because `b` refers to the
    // body inside r.
    spectrum_log_.push_back(std::move(r));
}

// A call made during a running announcement is ignored, so neither its target nor its countdown
// changes. The queue is cleared before the announcement is sent, so the announcement itself is not
// lost.
void AccessPoint::announce(uint8_t channel) {
    if (announcing_) return;
    announcing_ = true;
    target_ = channel;
    count_ = std::max<uint8_t>(config_.spectrum->switch_count, 1);
    // Its own traffic stops; one broadcast announcement besides the beacons'.
    outgoing_.clear();
    static constexpr Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<uint8_t> f = management(kSpFcAction, kBroadcast);
    f.insert(f.end(), {kSpCategory, kSpCsa, kSpIeCsa, 3, 1, target_, count_});
    send(std::move(f));
}

// Must run once per beacon, as each call steps both countdowns. With a switch count of 3, the call
// that finds radar leaves count_ at 3, the next two make it 2 and 1, and the one after that moves
// the channel.
void AccessPoint::spectrum_beacon() {
    const ApConfig& c = config_;
    // The quiet count: 1 means the interval starts after the next beacon; then the period again.
    if (c.quiet) {
        // With count 2 and period 3 the values run 2, 1, 3, 2, 1, 3, and an interval is recorded
        // at each 1.
        if (quiet_count_ == 0) quiet_count_ = c.quiet->count;
        else if (quiet_count_ == 1) quiet_count_ = c.quiet->period != 0 ? c.quiet->period : 1;
        else --quiet_count_;
        // Count 1 in this beacon: the interval starts `offset` TU after the next TBTT.
        if (quiet_count_ == 1) {
            const uint64_t tu = kSpTuUs * 10;  // 100-ns units
            // An interval of 100 TU and an offset of 20 put the start 120 * 10240 = 1,228,800
            // units, or 122.88 ms, from now.
            const uint64_t start = sim::now() + (c.beacon_interval + c.quiet->offset) * tu;
            quiet_intervals_.emplace_back(start, start + c.quiet->duration * tu);
        }
    }
    // In-service monitoring of its channel since the last beacon.
    const uint64_t now = sim::now();
    // The first call has no earlier check to measure from, so it just sets radar_checked_. Later
    // calls look at the time since the previous one, leaving no gap. As the countdown is in the
    // other branch, the call that starts an announcement does not shorten it.
    if (!announcing_ && radar_checked_ != 0 && medium_.radar_between(c.channel, radar_checked_, now)) {
        radar_found_ = now;
        announce(c.spectrum->new_channel);
    } else if (announcing_) {
        if (count_ <= 1) {
            // The move: the next beacon on the new channel, the stations kept.
            announcing_ = false;
            // `c` refers to config_, so from the next call on the radar check looks at the new
            // channel.
            config_.channel = target_;
            count_ = 0;
        } else {
            --count_;
        }
    }
    radar_checked_ = now;
}

}  // namespace air
