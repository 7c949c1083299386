// The IBSS station: beacons at its TBTTs, probe responses, ACKs of what is
// addressed to it, data on demand.
#include "air/ibssstation.h"

#include <algorithm>

#include "sim/sim.h"

namespace air {

namespace {

constexpr uint64_t kTuUs = 1024;
constexpr uint8_t kFcBeacon = 0x80, kFcProbeRequest = 0x40, kFcProbeResponse = 0x50, kFcData = 0x08;
constexpr uint8_t kTypeMask = 0x0C, kTypeData = 0x08;
constexpr uint16_t kCapabilityIbss = 0x0002, kCapabilityShortPreamble = 0x0020;
constexpr uint8_t kSsid = 0, kRates = 1, kDs = 3, kIbss = 6, kExtended = 50;
constexpr uint8_t kRate1M = 2, kRate11M = 22;
constexpr size_t kHeader = 24;
const Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The length octet holds at most 255, so a body must not be longer than that.
void element(std::vector<uint8_t>& f, uint8_t id, const std::vector<uint8_t>& body) {
    f.push_back(id);
    f.push_back(static_cast<uint8_t>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
}

// Reads six bytes at a; callers check the frame's length first.
bool is(const uint8_t* a, const Mac& m) { return std::equal(m.begin(), m.end(), a); }

}  // namespace

// Joining does not make it active: present_ stays false until start(), and until then it neither
// hears, answers nor sends.
IbssStation::IbssStation(Medium& medium, Config config) : medium_(medium), config_(std::move(config)) {
    started_at_ = sim::now();
    medium_.join(*this);
}

// Scheduled events hold only a weak pointer to alive_, so one that fires after this returns
// without touching the dead station.
IbssStation::~IbssStation() {
    *alive_ = false;
    medium_.leave(*this);
}

// The simulator counts 100-ns units and the TSF microseconds, hence the division. config_.tsf is
// the value at started_at_, so the two must change together: 5000 at the start reads 5200 after
// 2000 units.
uint64_t IbssStation::tsf() const { return config_.tsf + (sim::now() - started_at_) / 10; }

// The fixed layout matters to heard_beacon(): timestamp at byte 24, interval at 32, capability at
// 34, elements from 36, multi-byte fields low byte first.
std::vector<uint8_t> ibss_management_frame(const IbssFrameFields& c, uint8_t subtype, const Mac& to, uint64_t t,
                                           uint16_t sequence) {
    std::vector<uint8_t> f(kHeader, 0);
    f[0] = subtype;
    std::copy(to.begin(), to.end(), f.begin() + 4);
    std::copy(c.mac.begin(), c.mac.end(), f.begin() + 10);
    std::copy(c.bssid.begin(), c.bssid.end(), f.begin() + 16);
    // The sequence number sits above a zero fragment number: 0xABC becomes 0xC0, 0xAB.
    f[22] = static_cast<uint8_t>(sequence << 4);
    f[23] = static_cast<uint8_t>(sequence >> 4);
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(t >> (8 * i)));
    f.push_back(static_cast<uint8_t>(c.interval_tu));
    f.push_back(static_cast<uint8_t>(c.interval_tu >> 8));
    f.push_back(static_cast<uint8_t>(c.capability));
    f.push_back(static_cast<uint8_t>(c.capability >> 8));
    element(f, kSsid, std::vector<uint8_t>(c.ssid.begin(), c.ssid.end()));
    element(f, kRates, c.rates);
    element(f, kDs, {static_cast<uint8_t>(c.channel)});
    element(f, kIbss, {static_cast<uint8_t>(c.atim_tu), static_cast<uint8_t>(c.atim_tu >> 8)});
    if (!c.extended.empty()) element(f, kExtended, c.extended);
    return f;
}

// The sequence number stays 0 here because send() stamps it.
std::vector<uint8_t> IbssStation::management(uint8_t subtype, const Mac& to) const {
    const IbssFrameFields fields{config_.mac,         config_.bssid,   config_.ssid,  config_.channel, config_.interval_tu,
                                 config_.atim_tu,     kCapabilityIbss | kCapabilityShortPreamble, config_.rates,
                                 config_.extended};
    return ibss_management_frame(fields, subtype, to, tsf());
}

// The new generation voids events scheduled earlier, so a second start() does not leave two beacon
// chains running.
void IbssStation::start() {
    present_ = true;
    ++generation_;
    schedule_next();
}

void IbssStation::leave() {
    present_ = false;
    ++generation_;
}

void IbssStation::schedule_next() {
    // An interval of 0 counts as 1, which keeps the division below defined.
    const uint64_t interval = static_cast<uint64_t>(std::max<uint16_t>(config_.interval_tu, 1)) * kTuUs;
    const uint64_t now = tsf();
    // Strictly later than now, so a callback running exactly on a target does not arm the same one
    // again. With 100 TU (102400 us) and a TSF of 250000, the next target is 307200, 57200 us
    // away.
    const uint64_t next = (now / interval + 1) * interval;
    const uint64_t generation = generation_;
    sim::schedule_device(sim::now() + (next - now) * 10, [this, alive = std::weak_ptr<bool>(alive_), generation] {
        const auto a = alive.lock();
        if (!a || !*a || generation != generation_ || !present_) return;
        // Its DSSS beacon waits 0 to 2 x aCWmin (31) slots of 20 us.
        uint64_t z = medium_.seed() ^ 0x1B55ull ^ (uint64_t{config_.mac[4]} << 40 | uint64_t{config_.mac[5]} << 32) ^
                     ++draws_ * 0x9E3779B97F4A7C15ull;
        // These multiply-and-shift steps spread seed, address and draw number over all bits, so
        // the delays differ by station and by draw but repeat with the same seed.
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        constexpr uint64_t kWindowUs = 2 * 31 * 20;
        // Set before the delay starts, so that a beacon heard meanwhile can cancel this one by
        // clearing it.
        pending_ = true;
        // The remainder gives 0 to 1240 whole microseconds, not slot multiples; the factor 10
        // turns them into clock units.
        sim::schedule_device(sim::now() + (z ^ (z >> 31)) % (kWindowUs + 1) * 10,
                             [this, alive = std::weak_ptr<bool>(alive_), generation] {
                                 const auto b = alive.lock();
                                 if (b && *b) beacon_after_delay(generation);
                             });
        // The next target is armed at once, whether or not this beacon is finally sent.
        schedule_next();
    });
}

void IbssStation::beacon_after_delay(uint64_t generation) {
    if (generation != generation_ || !present_ || !pending_) return;
    // The delay counts idle time: a frame on the air defers it to DIFS after its end.
    if (const uint64_t busy = medium_.busy_until(*this); busy > sim::now()) {
        constexpr uint64_t kDifs = 50 * 10;
        // Looks again at that time, since another frame may have started by then. pending_ stays
        // set, so a beacon heard during the wait still cancels.
        sim::schedule_device(busy + kDifs, [this, alive = std::weak_ptr<bool>(alive_), generation] {
            const auto a = alive.lock();
            if (a && *a) beacon_after_delay(generation);
        });
        return;
    }
    pending_ = false;
    ++beacons_;
    send(management(kFcBeacon, kBroadcast), kRate1M);
}

void IbssStation::send_data(const Mac& to, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(kHeader, 0);
    f[0] = kFcData;  // no DS bits: address 3 is the BSSID
    std::copy(to.begin(), to.end(), f.begin() + 4);
    std::copy(config_.mac.begin(), config_.mac.end(), f.begin() + 10);
    std::copy(config_.bssid.begin(), config_.bssid.end(), f.begin() + 16);
    const std::vector<uint8_t> snap{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};  // local experimental
    f.insert(f.end(), snap.begin(), snap.end());
    f.insert(f.end(), payload.begin(), payload.end());
    send(std::move(f), kRate11M);
}

// Needs at least a 24-byte header, because the sequence number is written into it. The counter is
// raised first, so the first frame carries 1, and it wraps to 0 after 4095.
void IbssStation::send(std::vector<uint8_t> bytes, uint8_t rate_500k, uint64_t at) {
    if (!present_) return;
    sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
    bytes[22] = static_cast<uint8_t>(sequence_ << 4);
    bytes[23] = static_cast<uint8_t>(sequence_ >> 4);
    Frame fr;
    fr.channel = config_.channel;
    fr.band24 = config_.channel <= 14;
    fr.mhz = channel_mhz(fr.band24, config_.channel);
    fr.rate_500k = rate_500k;
    fr.dbm = config_.dbm;
    fr.bytes = std::move(bytes);
    fr.from = config_.name;
    // The default time of 0 is never later than the clock, so such frames go out immediately.
    if (at > sim::now()) medium_.send_at(at, std::move(fr), this);
    else medium_.send(std::move(fr), this);
}

// Links are symmetric: a frame from the adapter arrives at this station's
// own link level (lowered for a copy from a nearby channel), whatever level
// the sender wrote on it.
bool IbssStation::audible(const Frame& frame) const {
    // The level is this station's own less the copy's attenuation: -80 dBm with 14 dB taken off is
    // -94, below -92, and is not heard.
    return present_ && frame.mhz == channel_mhz(config_.channel <= 14, config_.channel) &&
           config_.dbm - frame.attenuation_db >= kSensitivityDbm;
}

bool IbssStation::mine(const Frame& frame) const {
    return audible(frame) && frame.bytes.size() >= 10 && is(frame.bytes.data() + 4, config_.mac);
}

// A beacon of its IBSS cancels its own waiting beacon; a later TSF there is
// adopted with the time since its first bit. An IBSS of its SSID with a
// later TSF (older) it merges into: that BSSID and TSF from now on.
void IbssStation::heard_beacon(const Frame& frame) {
    // The caller has checked for 36 bytes, so the BSSID, timestamp and capability can be read
    // without further tests.
    const std::vector<uint8_t>& f = frame.bytes;
    const bool ours = is(f.data() + 16, config_.bssid);
    if (!ours) {
        if (!config_.merges || !(f[kHeader + 10] & kCapabilityIbss)) return;
        bool same_ssid = false;
        // Elements start after the 12 fixed bytes. The loop ends at an element that would run past
        // the frame, so a cut-off SSID counts as no match.
        for (size_t at = kHeader + 12; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2 + f[at + 1])
            if (f[at] == kSsid) {
                same_ssid = std::string(f.begin() + static_cast<long>(at + 2),
                                        f.begin() + static_cast<long>(at + 2 + f[at + 1])) == config_.ssid;
                break;
            }
        if (!same_ssid) return;
    }
    uint64_t stamp = 0;
    // Read from the last byte down because the timestamp is sent low byte first.
    for (int i = 7; i >= 0; --i) stamp = stamp << 8 | f[kHeader + static_cast<size_t>(i)];
    // The header precedes the timestamp on the air: at 1 Mbit/s its 24 bytes and the preamble take
    // 384 us. Before that moment nothing is added, as the unsigned difference would wrap.
    const uint64_t first_bit = frame.time + 10 * airtime_us(frame.rate_500k, kHeader);
    const uint64_t adopted = stamp + (sim::now() > first_bit ? (sim::now() - first_bit) / 10 : 0);
    // Happens before the TSF comparison, so a beacon with an older TSF still cancels the waiting
    // one.
    if (ours && pending_) {
        pending_ = false;
        ++cancelled_;
    }
    // An equal TSF changes nothing either, which spares a needless restart of the beacon schedule.
    if (adopted <= tsf()) return;
    if (!ours) std::copy_n(f.begin() + 16, 6, config_.bssid.begin());
    config_.tsf = adopted;
    started_at_ = sim::now();
    // Its target times follow the adopted TSF.
    pending_ = false;
    // Events aimed at the old target times now fail their generation check; the new chain starts
    // from the TSF just stored.
    ++generation_;
    if (present_) schedule_next();
}

bool IbssStation::acknowledges(const Frame& frame) const { return mine(frame) && wants_ack(frame.bytes); }

void IbssStation::hear(const Frame& frame) {
    if (!audible(frame)) return;
    const std::vector<uint8_t>& f = frame.bytes;
    if (f.size() < kHeader || is_ack_to(frame, config_.mac)) return;
    if (f[0] == kFcBeacon && f.size() >= kHeader + 12) heard_beacon(frame);
    if (mine(frame)) {
        if (wants_ack(f)) {
            Frame ack = ack_for(frame, config_.dbm, config_.name);
            // Read out before the move, because the order in which call arguments are evaluated is
            // not fixed.
            const uint64_t at = ack.time;
            // Goes straight to the medium: send() would write bytes 22 and 23, past the end of a
            // ten-byte ACK.
            medium_.send_at(at, std::move(ack), this);
        }
        // Frames of another BSSID are acknowledged but not kept. Repeats are not filtered, so a
        // retry appears twice.
        if ((f[0] & kTypeMask) == kTypeData && is(f.data() + 16, config_.bssid)) data_.push_back(frame);
        return;
    }
    if (f[0] != kFcProbeRequest || !(is(f.data() + 4, kBroadcast)) ||
        !(is(f.data() + 16, kBroadcast) || is(f.data() + 16, config_.bssid)))
        return;
    // The SSID element: empty asks every network, else it names one.
    for (size_t at = kHeader; at + 2 <= f.size();) {
        const size_t length = f[at + 1];
        // An element that overruns the frame ends the search without an answer.
        if (at + 2 + length > f.size()) return;
        if (f[at] == kSsid) {
            if (length != 0 && std::string(f.begin() + static_cast<long>(at + 2),
                                           f.begin() + static_cast<long>(at + 2 + length)) != config_.ssid)
                return;
            Mac to;
            std::copy_n(f.begin() + 10, 6, to.begin());
            ++probe_responses_;
            // After the request and a short backoff.
            constexpr uint64_t kAnswerAfter = 500 * 10;  // 500 us
            // The wait counts from the request's end, since a frame is handed over at its start.
            send(management(kFcProbeResponse, to), kRate1M, frame_end(frame) + kAnswerAfter);
            return;
        }
        at += 2 + length;
    }
}

}  // namespace air
