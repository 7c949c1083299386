// The QoS station of a BSS: its association, its data through the AP, its
// direct links; its unicast frames one at a time, each retried until
// acknowledged or given up.
#include "air/qospeer.h"

#include <algorithm>

#include "sim/sim.h"

namespace air {

namespace {

constexpr size_t kHeader = 24;
constexpr uint64_t kMs = 10000;  // 100-ns units
constexpr uint8_t kFcAssocRequest = 0x00, kFcAssocResponse = 0x10, kFcAuth = 0xB0, kFcDeauth = 0xC0,
                  kFcDisassoc = 0xA0, kFcAction = 0xD0, kFcData = 0x08;
constexpr uint8_t kTypeMask = 0x0C, kTypeData = 0x08, kTypeManagement = 0x00;
constexpr uint8_t kCategoryDls = 2, kActionRequest = 0, kActionResponse = 1, kActionTeardown = 2;
constexpr uint16_t kCapEss = 0x0001, kCapShortPreamble = 0x0020, kCapQos = 0x0200;
constexpr uint8_t kElementSsid = 0, kElementRates = 1, kElementExtendedRates = 50, kVendor = 221;
constexpr uint16_t kStatusSuccess = 0, kStatusRefused = 37, kReasonPeerTimeout = 39;
constexpr unsigned kAttempts = 7;  // dot11ShortRetryLimit
constexpr uint8_t kRate11M = 22;
const Mac kAnyStation{};

// The caller checks that at + 1 lies inside the buffer; mac_at likewise needs six bytes from its
// offset.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
Mac mac_at(const std::vector<uint8_t>& b, size_t at) {
    Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}
void put_mac(std::vector<uint8_t>& b, const Mac& m) { b.insert(b.end(), m.begin(), m.end()); }
// The length field is one byte, so a body may hold at most 255 bytes.
void element(std::vector<uint8_t>& f, uint8_t id, const std::vector<uint8_t>& body) {
    f.push_back(id);
    f.push_back(static_cast<uint8_t>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
}
// The same input gives the same output, so back-offs drawn from the medium's seed and a running
// counter repeat from run to run.
uint64_t mix(uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

// The channel seeds read config_, not the parameter, which has been moved from by then. This
// relies on config_ being declared before the channels in the class. Swapping the two addresses
// separates the directions of a link, and kAnyStation stands for whoever is not the AP. Joining
// the medium comes last, when the station is fully built.
QosPeer::QosPeer(Medium& medium, Config config)
    : medium_(medium), config_(std::move(config)),
      to_ap_(link_seed(medium.seed(), config_.mac, config_.bssid)),
      from_ap_(link_seed(medium.seed(), config_.bssid, config_.mac)),
      to_adapter_(link_seed(medium.seed(), config_.mac, kAnyStation)),
      from_adapter_(link_seed(medium.seed(), kAnyStation, config_.mac)) {
    medium_.join(*this);
}

// Callbacks still scheduled hold a weak pointer to alive_, so after destruction they find it gone
// and do nothing instead of using a dead station.
QosPeer::~QosPeer() {
    *alive_ = false;
    medium_.leave(*this);
}

// Guards against the station's destruction but not against changed state: fn must look up its link
// again when it runs, as watch and send_direct_frames do.
void QosPeer::later(uint64_t delay, std::function<void()> fn) {
    sim::schedule_device(sim::now() + delay, [alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
        if (const auto a = alive.lock(); a && *a) fn();
    });
}

// Address 1 is the receiver, address 2 this station, address 3 the BSSID. The sequence control at
// 22 stays zero until send_unicast fills it in.
std::vector<uint8_t> QosPeer::header(uint8_t fc, const Mac& to) const {
    std::vector<uint8_t> f(kHeader, 0);
    f[0] = fc;
    std::copy(to.begin(), to.end(), f.begin() + 4);
    std::copy(config_.mac.begin(), config_.mac.end(), f.begin() + 10);
    std::copy(config_.bssid.begin(), config_.bssid.end(), f.begin() + 16);
    return f;
}

// Its rates: the first eight in the supported rates element, the rest in the extended one.
void QosPeer::rate_elements(std::vector<uint8_t>& f) const {
    // The twelve default rates split into eight and four; with eight or fewer the extended element
    // is left out.
    const auto first = config_.rates.begin() + static_cast<long>(std::min<size_t>(config_.rates.size(), 8));
    element(f, kElementRates, std::vector<uint8_t>(config_.rates.begin(), first));
    if (first != config_.rates.end()) element(f, kElementExtendedRates, std::vector<uint8_t>(first, config_.rates.end()));
}

// A DLS action frame to the AP, up to its action.
std::vector<uint8_t> QosPeer::dls_frame(uint8_t action) const {
    std::vector<uint8_t> f = header(kFcAction, config_.bssid);
    f.push_back(kCategoryDls);
    f.push_back(action);
    return f;
}

void QosPeer::start() {
    // Must precede send_unicast, which discards frames while the station is not present. The three
    // fields that follow are algorithm, transaction number and status; the AP's reply with
    // transaction 2 triggers the association request in take_management.
    present_ = true;
    std::vector<uint8_t> f = header(kFcAuth, config_.bssid);
    put16(f, 0);  // open system
    put16(f, 1);
    put16(f, 0);
    send_unicast(std::move(f));
}

void QosPeer::send_data(const Mac& to, const std::vector<uint8_t>& payload) {
    if (!associated_) return;
    std::vector<uint8_t> f = header(kFcData, config_.bssid);
    f[1] = kFcToDs;
    // With To-DS set, address 1 stays the AP and address 3 names the final destination, replacing
    // the BSSID that header() put there.
    std::copy(to.begin(), to.end(), f.begin() + 16);
    const std::vector<uint8_t> snap{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};  // local experimental
    f.insert(f.end(), snap.begin(), snap.end());
    f.insert(f.end(), payload.begin(), payload.end());
    send_unicast(std::move(f));
}

bool QosPeer::send_direct(const Mac& to, const std::vector<uint8_t>& payload) {
    const auto it = links_.find(to);
    if (it == links_.end() || !associated_) return false;
    std::vector<uint8_t> f = header(kFcData, to);  // no DS bits: address 3 the BSSID
    const std::vector<uint8_t> snap{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
    f.insert(f.end(), snap.begin(), snap.end());
    f.insert(f.end(), payload.begin(), payload.end());
    // Activity counts from queueing, before any acknowledgement. A true result likewise means the
    // frame was queued, not that it arrived.
    it->second.last_active = sim::now();
    send_unicast(std::move(f));
    return true;
}

void QosPeer::teardown(const Mac& station, uint16_t reason) {
    // Erasing first means a station without a link causes no frame, and a repeated call sends
    // nothing more.
    if (links_.erase(station) == 0) return;
    std::vector<uint8_t> f = dls_frame(kActionTeardown);
    put_mac(f, station);
    put_mac(f, config_.mac);
    put16(f, reason);
    send_unicast(std::move(f));
}

// A frame too short to hold address 2 counts as not from the AP. With ap_dbm at -50 and 10 dB of
// attenuation, an AP frame is heard at -60.
int QosPeer::level_from(const Frame& frame) const {
    const bool fromAp = frame.bytes.size() >= 16 && mac_at(frame.bytes, 10) == config_.bssid;
    return (fromAp ? config_.ap_dbm : config_.dbm) - frame.attenuation_db;
}

// Ten bytes reach the end of address 1, which is enough for an ACK; callers that read further
// check the length themselves.
bool QosPeer::mine(const Frame& frame) const {
    return present_ && frame.mhz == channel_mhz(config_.band24, config_.channel) &&
           level_from(frame) >= kSensitivityDbm && frame.bytes.size() >= 10 && mac_at(frame.bytes, 4) == config_.mac;
}

// Neither the receiver address nor the sensitivity limit matters here, because frames for other
// stations also occupy the channel.
std::optional<int> QosPeer::received_dbm(const Frame& frame) const {
    if (!present_ || frame.mhz != channel_mhz(config_.band24, config_.channel)) return std::nullopt;
    return level_from(frame);
}

bool QosPeer::acknowledges(const Frame& frame) const { return mine(frame) && wants_ack(frame.bytes); }

void QosPeer::hear(const Frame& frame) {
    if (!mine(frame)) return;
    const bool fromAp = frame.bytes.size() >= 16 && mac_at(frame.bytes, 10) == config_.bssid;
    // The loss draw comes before any processing, so a lost frame is neither acknowledged nor
    // stored, and a lost ACK leaves the attempt unacknowledged.
    if ((fromAp ? from_ap_ : from_adapter_).lost(frame, level_from(frame), config_.noise_dbm)) return;
    const std::vector<uint8_t>& f = frame.bytes;
    // Handled ahead of the header length check because an ACK is shorter than 24 bytes. Outside a
    // transmission it has no effect; during one it sets the flag that attempt_done reads.
    if (is_ack_to(frame, config_.mac)) {
        if (transmitting_) acked_ = true;
        return;
    }
    if (f.size() < kHeader) return;
    // The acknowledgement goes out before the content is looked at, so a direct frame from a
    // station without a link is still acknowledged, then ignored below.
    if (wants_ack(f)) {
        Frame ack = ack_for(frame, fromAp ? config_.ap_dbm : config_.dbm, config_.name);
        ack.dbm = config_.dbm;  // the adapter hears it at its own link's level
        ack.lost = (fromAp ? to_ap_ : to_adapter_).lost(ack, fromAp ? config_.ap_dbm : config_.dbm, config_.noise_dbm);
        // Read out beforehand, since the order in which call arguments are evaluated is not fixed
        // and ack is moved in the same call.
        const uint64_t at = ack.time;
        medium_.send_at(at, std::move(ack), this);
    }
    if ((f[0] & kTypeMask) == kTypeManagement) {
        if (fromAp) take_management(f);
        return;
    }
    // In a frame from the AP address 3 is the original source, so this drops the station's own
    // data coming back to it.
    if ((f[0] & kTypeMask) != kTypeData || mac_at(f, 16) == config_.mac) return;
    const uint8_t ds = f[1] & (kFcToDs | kFcFromDs);
    if (ds == kFcFromDs && fromAp && associated_) {
        data_.push_back(frame);
    } else if (ds == 0 && mac_at(f, 16) == config_.bssid) {
        const auto it = links_.find(mac_at(f, 10));
        if (it == links_.end()) return;  // no link with its sender
        it->second.last_active = sim::now();
        direct_.push_back(frame);
    }
}

void QosPeer::take_management(const std::vector<uint8_t>& f) {
    switch (f[0]) {
        case kFcAuth:
            // The body holds algorithm, transaction number and status at offsets 24, 26 and 28.
            // Transaction 2 with status 0 is the AP's acceptance; anything else ends the exchange
            // without a new try.
            if (f.size() >= kHeader + 6 && le16(f, kHeader + 2) == 2 && le16(f, kHeader + 4) == kStatusSuccess) {
                std::vector<uint8_t> r = header(kFcAssocRequest, config_.bssid);
                put16(r, static_cast<uint16_t>(kCapEss | kCapShortPreamble | (config_.qos ? kCapQos : 0)));
                put16(r, 10);  // listen interval
                element(r, kElementSsid, std::vector<uint8_t>(config_.ssid.begin(), config_.ssid.end()));
                rate_elements(r);
                if (config_.qos) element(r, kVendor, {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00});  // WMM information
                send_unicast(std::move(r));
            }
            return;
        case kFcAssocResponse:
            // The status follows the capability field, at offset 26. A refusal clears an earlier
            // association, while a response that is too short changes nothing.
            if (f.size() >= kHeader + 6) associated_ = le16(f, kHeader + 2) == kStatusSuccess;
            return;
        case kFcDeauth:
        case kFcDisassoc:
            associated_ = false;
            // Dropping the links sends no teardown frames. Their pending timers find no entry when
            // they fire and stop.
            links_.clear();
            return;
        case kFcAction:
            // The length test guarantees that the action byte hear_dls switches on is present.
            if (f.size() > kHeader + 1 && f[kHeader] == kCategoryDls) hear_dls(f);
            return;
        default:
            return;
    }
}

void QosPeer::hear_dls(const std::vector<uint8_t>& f) {
    constexpr size_t kAddresses = kHeader + 2;
    switch (f[kHeader + 1]) {
        case kActionRequest: {
            // Destination, source, capability and timeout take 6 + 6 + 2 + 2 = 16 bytes after
            // offset 26, so a request needs 42. A teardown has a 2-byte reason after the addresses
            // and needs 40.
            if (f.size() < kAddresses + 16 || mac_at(f, kAddresses) != config_.mac) return;
            dls_heard_.push_back({});
            dls_heard_.back().bytes = f;
            const Mac initiator = mac_at(f, kAddresses + 6);
            const uint16_t timeout = le16(f, kAddresses + 14);
            const uint16_t result = config_.dls_refuse ? kStatusRefused : kStatusSuccess;
            // The response: status, the request's destination (itself) and
            // source; accepted, its capability and rates (9.6.4.3).
            std::vector<uint8_t> r = dls_frame(kActionResponse);
            put16(r, result);
            put_mac(r, config_.mac);
            put_mac(r, initiator);
            if (result == kStatusSuccess) {
                put16(r, static_cast<uint16_t>(kCapEss | kCapShortPreamble | kCapQos));
                rate_elements(r);
            }
            send_unicast(std::move(r));
            // Set up after the response is queued, so the response goes out ahead of any direct
            // frame this link produces.
            if (result == kStatusSuccess) accepted(initiator, timeout);
            return;
        }
        case kActionTeardown:
            if (f.size() < kAddresses + 14 || mac_at(f, kAddresses) != config_.mac) return;
            dls_heard_.push_back({});
            dls_heard_.back().bytes = f;
            // The teardown is recorded even if no link with that station exists; erasing is then a
            // no-op.
            links_.erase(mac_at(f, kAddresses + 6));
            return;
        // Responses are kept for inspection and open no link.
        case kActionResponse:
            dls_heard_.push_back({});
            dls_heard_.back().bytes = f;
            return;
        default:
            return;
    }
}

void QosPeer::accepted(const Mac& station, uint16_t timeout_s) {
    // A further request from the same station replaces the timeout and restarts the activity time.
    links_[station] = Link{timeout_s, sim::now()};
    watch(station);
    if (config_.direct_frames > 0)
        later(uint64_t{config_.direct_interval_ms} * kMs, [this, station] { send_direct_frames(station, config_.direct_frames); });
}

// The chain carries its own countdown: with direct_frames at 3 the payloads are filled with 3, 2
// and 1, one interval apart, the first an interval after acceptance. It ends early if the link
// disappears.
void QosPeer::send_direct_frames(const Mac& station, unsigned left) {
    if (left == 0 || !links_.count(station)) return;
    const std::vector<uint8_t> payload(64, static_cast<uint8_t>(left));
    send_direct(station, payload);
    if (left > 1)
        later(uint64_t{config_.direct_interval_ms} * kMs, [this, station, left] { send_direct_frames(station, left - 1); });
}

// The link's inactivity: its timeout after the last frame on it, then the teardown (39).
void QosPeer::watch(const Mac& station) {
    const auto it = links_.find(station);
    if (it == links_.end() || it->second.timeout_s == 0) return;
    const uint64_t limit = uint64_t{it->second.timeout_s} * 1000 * kMs;
    const uint64_t since = it->second.last_active;
    // Traffic does not move the timer; the callback compares times and re-arms if needed. With a 5
    // s timeout and a last frame at 3 s, the check at 5 s finds 2 s of silence and the next one is
    // set for 8 s. Re-arming happens while less than the limit has passed, so the unsigned delay
    // cannot wrap.
    later(since + limit - sim::now(), [this, station, limit] {
        const auto link = links_.find(station);
        if (link == links_.end()) return;
        if (sim::now() - link->second.last_active >= limit) teardown(station, kReasonPeerTimeout);
        else watch(station);
    });
}

// Expects a full 24-byte header. The number is assigned once, at queueing, so retries carry the
// same one and a receiver can recognise them. It wraps from 4095 to 0 and sits above the fragment
// bits: 0x123 is stored as 0x30, 0x12.
void QosPeer::send_unicast(std::vector<uint8_t> bytes) {
    if (!present_) return;
    sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
    bytes[22] = static_cast<uint8_t>(sequence_ << 4);
    bytes[23] = static_cast<uint8_t>(sequence_ >> 4);
    outgoing_.push_back(std::move(bytes));
    // While a frame is in flight or backing off, queueing is enough: attempt_done carries on with
    // the queue.
    if (!transmitting_) transmit_next();
}

void QosPeer::transmit_next() {
    if (outgoing_.empty() || !present_) {
        transmitting_ = false;
        return;
    }
    transmitting_ = true;
    // Carrier sense: a busy medium defers the attempt to its end, DIFS and a back-off.
    if (const uint64_t busy = medium_.busy_until(*this); busy > sim::now()) {
        // Draws 0 to 15 slots. DIFS is SIFS plus two slots, so a draw of 5 waits SIFS and seven
        // slots after the medium falls idle. The wait is in microseconds, hence the factor 10 for
        // 100-ns units. A deferral does not count as an attempt.
        const uint64_t slots = mix(medium_.seed() ^ config_.mac[5] ^ mix(++draws_)) % 16;
        const uint64_t wait = sifs_us(config_.band24) + (2 + slots) * slot_us(true);
        // Raising the token makes earlier timers stale, so one pending step at a time can drive
        // the queue.
        const uint64_t token = ++token_;
        sim::schedule_device(busy + 10ull * wait, [this, alive = std::weak_ptr<bool>(alive_), token] {
            if (const auto a = alive.lock(); a && *a && token == token_) transmit_next();
        });
        return;
    }
    // A copy, because the queued frame must survive for the next attempt; the retry bit is set on
    // the copy from the second attempt on.
    std::vector<uint8_t> bytes = outgoing_.front();
    if (attempts_++ > 0) bytes[1] |= kFcRetry;
    acked_ = false;
    const bool toAp = mac_at(bytes, 4) == config_.bssid;
    Frame fr;
    fr.channel = config_.channel;
    fr.band24 = config_.band24;
    fr.mhz = channel_mhz(config_.band24, config_.channel);
    // In units of 500 kb/s: data goes at 11 Mb/s, everything else at 1 Mb/s.
    fr.rate_500k = (bytes[0] & kTypeMask) == kTypeData ? kRate11M : 2;
    fr.dbm = config_.dbm;  // the level the adapter hears it at
    fr.bytes = std::move(bytes);
    fr.from = config_.name;
    // Its receiver's link draws: the AP draws its own on hearing; the adapter's is drawn here.
    if (!toAp) fr.lost = to_adapter_.lost(fr, config_.dbm, config_.noise_dbm);
    fr.time = sim::now();
    // The ACK's latest start: SIFS, a slot and the long DSSS preamble.
    const uint64_t check = frame_end(fr) + 10ull * (sifs_us(fr.band24) + slot_us(true) + 192);
    const uint64_t token = ++token_;
    medium_.send(std::move(fr), this);
    sim::schedule_device(check, [this, alive = std::weak_ptr<bool>(alive_), token] {
        if (const auto a = alive.lock(); a && *a) attempt_done(token);
    });
}

void QosPeer::attempt_done(uint64_t token) {
    if (token != token_ || outgoing_.empty()) return;
    // A frame leaves the queue when acknowledged or after its seventh attempt, which counts as
    // failed. Resetting attempts_ gives the next frame a full set of tries and the smallest
    // window.
    if (acked_ || attempts_ >= kAttempts) {
        if (!acked_) ++failed_;
        outgoing_.pop_front();
        attempts_ = 0;
    }
    if (outgoing_.empty()) {
        transmitting_ = false;
        return;
    }
    // DIFS and a backoff from a window that doubles with each retry.
    const unsigned window = std::min(1023u, (16u << std::min(attempts_, 6u)) - 1);
    const uint64_t slots = mix(medium_.seed() ^ config_.mac[5] ^ mix(++draws_)) % (window + 1);
    const uint64_t wait = sifs_us(config_.band24) + (2 + slots) * slot_us(true);
    // transmitting_ stays true through this back-off, so a frame queued meanwhile cannot start a
    // second transmission alongside it.
    const uint64_t token2 = ++token_;
    sim::schedule_device(sim::now() + 10ull * wait, [this, alive = std::weak_ptr<bool>(alive_), token2] {
        if (const auto a = alive.lock(); a && *a && token2 == token_) transmit_next();
    });
}

}  // namespace air
