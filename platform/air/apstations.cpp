// The access point's stations (IEEE 802.11-2016 11.3): authentication,
// (re)association, the class of each frame against the station's state,
// data, and its own unicast transmissions, each retried until acknowledged
// or given up; the inactivity check and the time line.
#include <algorithm>

#include "air/accesspoint.h"
#include "air/apauthenticator.h"
#include "sim/sim.h"

namespace air {

namespace {

// Frame control, duration, three addresses at 4, 10 and 16, and sequence control at 22. The body,
// or the QoS control field of QoS data, starts at this offset.
constexpr size_t kHeader = 24;
constexpr uint8_t kFcAssocRequest = 0x00, kFcAssocResponse = 0x10, kFcReassocRequest = 0x20,
                  kFcReassocResponse = 0x30, kFcDisassoc = 0xA0, kFcAuth = 0xB0, kFcDeauth = 0xC0,
                  kFcAction = 0xD0, kFcData = 0x08, kFcQosData = 0x88;
constexpr uint16_t kCapEss = 0x0001;
constexpr uint16_t kAidBits = 0xC000;  // an association ID goes out with bits 14 and 15 set
constexpr uint16_t kAidMax = 2007;
constexpr uint8_t kElementSsid = 0, kElementRates = 1, kElementChallenge = 16, kElementExtendedRates = 50;
constexpr uint64_t kMs = 10000;  // 100-ns units

// Reads two bytes, low one first, with no bounds check: the caller must have made sure that `at +
// 1` is inside the frame.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Copies six bytes without a bounds check, so the caller vouches for the length. On received
// frames, offset 10 is the sender and 16 the BSSID of a management frame.
Mac address(const std::vector<uint8_t>& b, size_t at) {
    Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}

// Scatters a key over 64 bits. Loss draws, challenges and backoffs all feed it the medium's seed
// and a counter, so a run with the same seed and the same order of draws repeats exactly.
uint64_t mix(uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The elements from `at` on, each whole; none when one is cut.
std::optional<std::map<uint8_t, std::vector<uint8_t>>> elements(const std::vector<uint8_t>& f, size_t at) {
    // Keyed by element ID, and try_emplace keeps the first of a repeated ID. Code that must see
    // each vendor element (all share ID 221) walks the raw bytes instead.
    std::map<uint8_t, std::vector<uint8_t>> out;
    while (at < f.size()) {
        // First the two bytes of ID and length must fit, then the body that the length announces.
        // The order matters, as the second test reads the length byte.
        if (at + 2 > f.size() || at + 2 + f[at + 1] > f.size()) return std::nullopt;
        const auto begin = f.begin() + static_cast<long>(at + 2);
        out.try_emplace(f[at], begin, begin + f[at + 1]);
        at += 2 + f[at + 1];
    }
    return out;
}

// The longest an ACK to the AP's frame can take to start: SIFS, a slot and
// the PHY's receive start delay (the DSSS long preamble, or OFDM's).
uint32_t ack_timeout_us(const Frame& f) {
    // Rates count in 500 kb/s, so 2, 4, 11 and 22 are 1, 2, 5.5 and 11 Mb/s, the DSSS/CCK rates.
    // An HT frame is excluded first, whatever its rate field holds.
    const bool cck = !f.ht && (f.rate_500k == 2 || f.rate_500k == 4 || f.rate_500k == 11 || f.rate_500k == 22);
    return sifs_us(f.band24) + slot_us(cck) + (cck ? 192 : 25);
}

}  // namespace

// A station without an entry counts as unauthenticated, so callers can ask about a sender they
// have not met without creating an entry for it.
AccessPoint::State AccessPoint::state(const Mac& station) const {
    const auto it = stations_.find(station);
    return it == stations_.end() ? State::Unauthenticated : it->second.state;
}

// The entry keeps its old number after the association ends, hence the test of the state: 0 means
// there is no association.
uint16_t AccessPoint::aid(const Mac& station) const {
    const auto it = stations_.find(station);
    return it == stations_.end() || it->second.state != State::Associated ? 0 : it->second.aid;
}

// The QoS flag outlives the association in the entry, so it counts only while the station is
// associated.
bool AccessPoint::qos_station(const Mac& station) const {
    const auto it = stations_.find(station);
    return it != stations_.end() && it->second.state == State::Associated && it->second.qos;
}

// A level configured for this station takes precedence over the AP's own, which level events and
// fades change while running.
int AccessPoint::level_of(const Mac& station) const {
    const auto it = config_.station_dbm.find(station);
    return it == config_.station_dbm.end() ? config_.dbm : it->second;
}

// Counts by state and not by the size of the map, because disassociated and deauthenticated
// stations keep their entries.
size_t AccessPoint::associated() const {
    return static_cast<size_t>(std::count_if(stations_.begin(), stations_.end(),
                                             [](const auto& s) { return s.second.state == State::Associated; }));
}

// The lowest number that no associated station holds: with 1 and 3 in use it gives 2. A number
// left in the entry of a station no longer associated is free again. 0 means all 2007 are taken.
uint16_t AccessPoint::free_aid() const {
    for (uint16_t a = 1; a <= kAidMax; ++a)
        if (std::none_of(stations_.begin(), stations_.end(), [a](const auto& s) {
                return s.second.state == State::Associated && s.second.aid == a;
            }))
            return a;
    return 0;
}

// Draws whether a frame is lost, with config_.loss as a percentage: at 25, remainders 0 to 24 lose
// it. A loss of 0 returns before the counter moves.
bool AccessPoint::lose() {
    if (config_.loss == 0) return false;
    uint64_t key = medium_.seed() ^ 0x6C6F7373;  // its own stream, apart from the response delays
    // The BSSID goes into the key so that APs on one medium, which share its seed, draw from
    // different keys.
    for (uint8_t b : config_.bssid) key = key * 131 + b;
    return mix(key ^ mix(++loss_draws_)) % 100 < config_.loss;
}

// Runs `fn` after `delay` (100-ns units) unless the AP has gone in the meantime. Work that comes
// due while the AP is absent is dropped, not postponed, except with `absent_too`, which the events
// that bring the AP back need.
void AccessPoint::later(uint64_t delay, std::function<void()> fn, bool absent_too) {
    // Taken now and compared when the callback runs: a change of generation_ in between cancels
    // what was scheduled before it.
    const uint64_t generation = generation_;
    sim::schedule_device(sim::now() + delay, [this, alive = std::weak_ptr<bool>(alive_), generation, absent_too,
                                              fn = std::move(fn)] {
        // The weak pointer must be tested before any member is read, since `this` may no longer
        // exist when the callback runs.
        const auto a = alive.lock();
        if (!a || !*a || generation != generation_ || (!present_ && !absent_too)) return;
        fn();
    });
}

// From the end of the ACK to the request it answers.
uint64_t AccessPoint::answer_delay() {
    // Both times are unsigned, so an ACK that has already ended must give 0 here, not a difference
    // that wraps around.
    const uint64_t wait = answer_from_ > sim::now() ? answer_from_ - sim::now() : 0;
    // A configured answer time replaces the drawn delay but still counts from the end of the ACK.
    if (config_.answer_ms) return wait + *config_.answer_ms * kMs;
    return wait + probe_delay();
}

// The ACK, SIFS after the frame's end, unless the AP's MAC is configured silent.
void AccessPoint::acknowledge(const Frame& frame) {
    Frame ack = ack_for(frame, config_.dbm, config_.name, config_.rates);
    // Set before the silent check, so that answers keep the same timing when the ACK itself is
    // withheld. The factor 10 turns microseconds into 100-ns units.
    answer_from_ = ack.time + 10ull * airtime_us(ack.rate_500k, kAckFrameBytes + 4);
    if (config_.silent.ack) return;
    ack.lost = lose_sent(ack);
    ++acks_;
    // Copied out first because the lambda's capture moves `ack`, and the order in which the call's
    // arguments are evaluated is not fixed.
    const uint64_t at = ack.time;
    // Not when a collision ruins the frame before its end.
    when_whole(frame, at, true, [this, at, ack = std::move(ack)]() mutable { medium_.send_at(at, std::move(ack), this); });
}

// Builds a bare header for the caller to append the body to: the station as receiver, the BSSID as
// sender and as third address. Duration and sequence control stay zero until send_unicast fills
// them in.
std::vector<uint8_t> AccessPoint::management(uint8_t subtype, const Mac& to) const {
    std::vector<uint8_t> f(kHeader, 0);
    f[0] = subtype;
    std::copy(to.begin(), to.end(), f.begin() + 4);
    std::copy(config_.bssid.begin(), config_.bssid.end(), f.begin() + 10);
    std::copy(config_.bssid.begin(), config_.bssid.end(), f.begin() + 16);
    return f;
}

// Filters what take_management then acts on. It reads the addresses and the sequence control
// directly, so the frame must hold a whole 24-byte header.
void AccessPoint::hear_management(const Frame& frame, uint8_t subtype) {
    const std::vector<uint8_t>& f = frame.bytes;
    const Mac from = address(f, 10);
    if (address(f, 16) != config_.bssid) return;  // another BSS's
    const uint16_t control = le16(f, 22);
    auto known = stations_.find(from);
    if (known != stations_.end()) {
        Sta& s = known->second;
        // Refreshed before the duplicate test: a retransmission changes no state, yet it shows
        // that the station is still there and puts off the inactivity check.
        s.last_heard = sim::now();
        // A retransmission of what it already took changes nothing (10.3.2.11).
        if ((f[1] & kFcRetry) && s.last_sequence == control) return;
    }
    take_management(from, f, subtype);
    // Looked up afresh, since authentication() may just have created the entry. Storing the number
    // then means that a retry of a station's very first frame is recognised too.
    if (auto it = stations_.find(from); it != stations_.end()) it->second.last_sequence = control;
}

void AccessPoint::take_management(const Mac& from, const std::vector<uint8_t>& f, uint8_t subtype) {
    // Looked up before the dispatch and used only by the deauthentication and disassociation
    // cases, which add no entry in between.
    auto known = stations_.find(from);
    switch (subtype) {
        case kFcAuth:
            authentication(from, f);
            return;
        case kFcAssocRequest:
        case kFcReassocRequest:
            association(from, f, subtype == kFcReassocRequest);
            return;
        case kFcDeauth:
            if (known != stations_.end()) {
                // The entry stays, with its AID and last sequence control; only the state, the
                // challenge and the keys go.
                known->second.state = State::Unauthenticated;
                known->second.challenge.clear();
                end_security(from);
            }
            return;
        case kFcDisassoc:  // class 2
            // Any state other than Unauthenticated implies an entry, which is what allows `known`
            // to be dereferenced in the next branch. A station that is merely authenticated has no
            // association to end, so nothing happens.
            if (state(from) == State::Unauthenticated) {
                later(answer_delay(), [this, from] { deauthenticate(from, reason::kClass2NotAuthenticated); });
            } else if (known->second.state == State::Associated) {
                known->second.state = State::Authenticated;
                end_security(from);
            }
            return;
        case kFcAction:  // class 3
            if (state(from) == State::Associated) {
                constexpr uint8_t kCategoryDls = 2;
                constexpr uint8_t kCategorySpectrum = 0, kCategoryError = 0x80;
                // The first body byte, the category, picks the handler: 2 goes to hear_dls, 0 and
                // 0x80 to hear_spectrum. Everything else goes to hear_qos_action, a frame without
                // a body included.
                if (f.size() > kHeader && f[kHeader] == kCategoryDls) hear_dls(from, f);
                else if (f.size() > kHeader && (f[kHeader] == kCategorySpectrum || f[kHeader] == kCategoryError))
                    hear_spectrum(from, f);
                else hear_qos_action(from, f);
            } else if (state(from) == State::Unauthenticated)
                later(answer_delay(), [this, from] { deauthenticate(from, reason::kClass3NotAssociated); });
            else if (state(from) == State::Authenticated)
                later(answer_delay(), [this, from] { disassociate(from, reason::kClass3NotAssociated); });
            return;
        default:
            return;
    }
}

// Open system: frame 1 answered with frame 2. Shared key: frame 1 with a
// challenge of 128 bytes in frame 2, frame 3 (protected, the challenge
// back) with frame 4. The response's transaction number follows the
// request's; the state becomes 2 on success and stays where it was otherwise.
void AccessPoint::authentication(const Mac& from, const std::vector<uint8_t>& f) {
    // The fixed part is algorithm, transaction number and status, two bytes each. Both a short
    // frame and a silent AP return before the map is touched, so neither leaves an entry behind.
    if (f.size() < kHeader + 6 || config_.silent.auth) return;
    std::vector<uint8_t> body(f.begin() + kHeader, f.end());
    const bool isProtected = (f[1] & kFcProtected) != 0;
    Sta& s = stations_[from];
    // hear_management refreshes only stations it already knows, so a new entry gets its first time
    // here. Otherwise watch() would count the limit from zero.
    if (s.last_heard == 0) s.last_heard = sim::now();
    uint16_t algorithm = le16(body, 0), sequence = le16(body, 2);
    std::vector<uint8_t> challenge;
    uint16_t result = status::kSuccess;
    if (isProtected) {
        // Only frame 3 of shared key comes protected; what does not decrypt fails it.
        std::optional<std::vector<uint8_t>> plain;
        // The function gets the whole frame and its result still begins with the 24-byte header,
        // which is skipped when the body is replaced below.
        if (wep_decrypt_ && config_.auth != ApConfig::Auth::Open) plain = wep_decrypt_(f, config_.wep_key);
        if (!plain || plain->size() < kHeader + 6) {
            // The fields read above were ciphertext, so they are overwritten: the reply then goes
            // out as transaction 4 of shared key with a challenge failure.
            algorithm = kAlgorithmSharedKey;
            sequence = 3;
            result = status::kChallenge;
        } else {
            body.assign(plain->begin() + kHeader, plain->end());
            algorithm = le16(body, 0);
            sequence = le16(body, 2);
        }
    }
    // Any mode other than Open and SharedKey sets both flags and so accepts either algorithm.
    const bool open = config_.auth != ApConfig::Auth::SharedKey, shared = config_.auth != ApConfig::Auth::Open;
    // The empty branch keeps the decryption failure found above; without it the later tests could
    // replace that result.
    if (result != status::kSuccess) {
    } else if ((algorithm == kAlgorithmOpen && !open) || (algorithm == kAlgorithmSharedKey && !shared) ||
               algorithm > kAlgorithmSharedKey) {
        result = status::kAlgorithm;
    } else if (algorithm == kAlgorithmOpen) {
        if (sequence != 1) result = status::kSequence;
    } else if (sequence == 1) {
        // Each frame 1 draws a new challenge, which replaces one still outstanding. The key mixes
        // the seed, the station's address and a counter, so two requests from the same station use
        // different keys.
        s.challenge.resize(kChallengeBytes);
        uint64_t key = medium_.seed() ^ 0x63686C67;
        for (uint8_t b : from) key = key * 131 + b;
        key = mix(key ^ mix(++draws_));
        for (size_t i = 0; i < kChallengeBytes; ++i) s.challenge[i] = static_cast<uint8_t>(mix(key + i));
        // Only this branch fills the local copy, and a filled copy is what later puts the
        // challenge element into the response.
        challenge = s.challenge;
    } else if (sequence == 3) {
        const auto e = elements(body, 6);
        // Frame 3 passes only if it came protected, a challenge is outstanding, the elements
        // parse, and the one returned equals the stored one byte for byte.
        const bool matches = isProtected && !s.challenge.empty() && e && e->contains(kElementChallenge) &&
                             e->at(kElementChallenge) == s.challenge;
        // A protected frame 3 with no challenge outstanding is out of sequence; every other
        // mismatch is a challenge failure.
        if (!matches) result = s.challenge.empty() && isProtected ? status::kSequence : status::kChallenge;
        // Used up whatever the outcome: after a failed frame 3 the station has to start again from
        // frame 1.
        s.challenge.clear();
    } else {
        result = status::kSequence;
    }
    // TKIP countermeasures: nobody authenticates while they run.
    if (result == status::kSuccess && countermeasures()) {
        // Tested last, so refused_ counts only requests that would otherwise have succeeded.
        result = status::kUnspecified;
        ++refused_;
    }
    // Success on frame 1 of shared key merely hands out the challenge; the exchange is complete
    // with frame 3, or with the single request of open system.
    const bool done = result == status::kSuccess && (algorithm == kAlgorithmOpen || sequence == 3);
    // A station that authenticates again while associated keeps its association. The inactivity
    // check starts on leaving Unauthenticated, the state in which the previous one ends.
    if (done && s.state == State::Unauthenticated) {
        s.state = State::Authenticated;
        watch(from);
    }
    std::vector<uint8_t> r = management(kFcAuth, from);
    put16(r, algorithm);
    put16(r, static_cast<uint16_t>(sequence + 1));
    put16(r, result);
    if (!challenge.empty()) {
        r.push_back(kElementChallenge);
        r.push_back(static_cast<uint8_t>(challenge.size()));
        r.insert(r.end(), challenge.begin(), challenge.end());
    }
    later(answer_delay(), [this, r = std::move(r)]() mutable { send_unicast(std::move(r)); });
}

// The checks of a (re)association request, in order; 0 when it passes.
uint16_t AccessPoint::association_status(const std::vector<uint8_t>& f, size_t at) const {
    // Reads the fixed fields and dereferences `e` unchecked: association() has already tested the
    // length and the elements. It must run before the station's state changes, because the count
    // of stations below depends on it.
    const Mac from = address(f, 10);
    const auto e = elements(f, at);
    const uint16_t capability = le16(f, kHeader), listen = le16(f, kHeader + 2);
    const auto ssid = e->find(kElementSsid);
    // The SSID must be present and equal byte for byte; a missing one gets the same status as a
    // wrong one.
    if (ssid == e->end() || std::string(ssid->second.begin(), ssid->second.end()) != config_.ssid)
        return status::kUnspecified;
    if (!(capability & kCapEss)) return status::kCapabilities;
    constexpr uint16_t kCapPrivacy = 0x0010, kCapShortPreamble = 0x0020, kCapShortSlot = 0x0400;
    // The privacy bit must agree in both directions: a station asking for privacy at an open AP is
    // refused just like the reverse.
    if ((capability & kCapPrivacy) != (capability_field(config_) & kCapPrivacy)) return status::kCapabilities;
    if (config_.short_preamble_only && !(capability & kCapShortPreamble)) return status::kCapabilities;
    if (config_.short_slot_only && !(capability & kCapShortSlot)) return status::kCapabilities;
    if (config_.spectrum)
        if (const uint16_t s = spectrum_status(from, capability, *e); s != status::kSuccess) return s;
    // Both rate elements go into one list with the top bit, which marks a basic rate, removed, so
    // that only the rates themselves are compared.
    std::vector<uint8_t> offered;
    for (uint8_t id : {kElementRates, kElementExtendedRates})
        if (const auto it = e->find(id); it != e->end())
            for (uint8_t r : it->second) offered.push_back(r & 0x7F);
    // Each of the AP's basic rates must be among those offered. A configured 0x82 has the top bit
    // set and looks for 0x02, which a station meets with either 0x02 or 0x82.
    for (uint8_t r : config_.rates)
        if ((r & 0x80) && std::find(offered.begin(), offered.end(), r & 0x7F) == offered.end())
            return status::kBasicRates;
    if (listen > config_.listen_interval_max) return status::kListenInterval;
    // The station's own association is not counted against it. With a limit of 2 and both places
    // taken, one of the two asking again sees 1 other and passes, while a third station sees 2 and
    // gets kFull.
    const size_t others = associated() - (state(from) == State::Associated ? 1 : 0);
    if (others >= config_.max_stations || (state(from) != State::Associated && free_aid() == 0)) return status::kFull;
    if (countermeasures()) return status::kUnspecified;
    // The configured status applies only to a request that passed all the checks above, so a
    // genuine failure keeps its own code.
    if (config_.assoc_status) return *config_.assoc_status;
    return status::kSuccess;
}

void AccessPoint::association(const Mac& from, const std::vector<uint8_t>& f, bool reassociation) {
    // Capability and listen interval take 4 bytes and a reassociation adds the 6-byte address of
    // the current AP, so the elements start at 28 or at 34.
    const size_t at = kHeader + 4 + (reassociation ? 6 : 0);
    // Such a request gets no response at all. Because each element is known to be whole from here
    // on, the walks over `f` below check only for the two leading bytes.
    if (f.size() < at || !elements(f, at) || config_.silent.assoc) return;  // not a request it can read
    // Tested before stations_[from], which would create an entry for a station that never
    // authenticated.
    if (state(from) == State::Unauthenticated) {  // class 2 from state 1
        later(answer_delay(), [this, from] { deauthenticate(from, reason::kClass2NotAuthenticated); });
        return;
    }
    Sta& s = stations_[from];
    // Decided while the entry still shows the old state, which the count of stations and the
    // choice of AID rely on.
    uint16_t result = association_status(f, at);
    // A CCKM reassociation: its element must hold, else status 1.
    std::vector<uint8_t> cckmResponse;
    uint32_t cckmRequest = 0;
    std::optional<CckmVerdict> cckm;
    // Consulted only once the ordinary checks have passed. An empty verdict leaves the request an
    // ordinary reassociation; any verdict other than Accepted fails it.
    if (reassociation && result == status::kSuccess) cckm = cckm_request(from, f, at, cckmResponse, cckmRequest);
    if (cckm && *cckm != CckmVerdict::Accepted) result = status::kUnspecified;
    const bool fast = cckm == CckmVerdict::Accepted;
    // A new association starts the station's keys afresh.
    end_security(from);
    if (result == status::kSuccess) {
        // A station that is still associated keeps its number; any other takes the lowest free
        // one. association_status has already refused the request if there was none.
        if (s.state != State::Associated) s.aid = free_aid();
        s.state = State::Associated;
        // The DS tells the Current AP of a reassociation, when it is another
        // AP of this ESS (its SSID on this air) that holds the station.
        if (reassociation) {
            const Mac current = address(f, kHeader + 4);
            // The other APs are found among the medium's stations, and the cast skips those that
            // are not access points. The BSSID must be the one the station named and the SSID this
            // AP's own.
            if (current != config_.bssid)
                for (Station* st : medium_.stations())
                    if (auto* old = dynamic_cast<AccessPoint*>(st);
                        old != nullptr && old != this && old->config_.bssid == current && old->config_.ssid == config_.ssid)
                        old->reassociated_elsewhere(from);
        }
    } else if (s.state == State::Associated) {
        s.state = State::Authenticated;  // a failed reassociation ends the association it had
    }
    const ApConfig& c = config_;
    std::vector<uint8_t> r = management(reassociation ? kFcReassocResponse : kFcAssocResponse, from);
    put16(r, capability_field(c));
    put16(r, result);
    // AID 1 goes out as 0xC001. A refusal carries 0, although the entry may still hold an old
    // number.
    put16(r, result == status::kSuccess ? static_cast<uint16_t>(s.aid | kAidBits) : 0);
    // Its rates and HT elements as its beacons carry them.
    const std::vector<uint8_t> beacon = this->beacon(0);
    // Starts past the beacon's 12 fixed bytes: timestamp, interval and capability. The loop ends
    // at the first element that would not fit.
    for (size_t i = kHeader + 12; i + 2 <= beacon.size() && i + 2 + beacon[i + 1] <= beacon.size();
         i += 2 + beacon[i + 1]) {
        constexpr uint8_t kHtCapabilities = 45, kHtOperation = 61, kVendor = 221;
        const uint8_t id = beacon[i];
        // A vendor element with the OUI 00:40:96. The length test comes first, so that the bytes
        // compared belong to this element.
        const bool ccx = id == kVendor && beacon[i + 1] >= 4 && beacon[i + 2] == 0x00 && beacon[i + 3] == 0x40 &&
                         beacon[i + 4] == 0x96;
        if (id == kElementRates || id == kElementExtendedRates || id == kHtCapabilities || id == kHtOperation ||
            (id == kVendor && c.ht && c.ht->vendor) || ccx)
            r.insert(r.end(), beacon.begin() + static_cast<long>(i),
                     beacon.begin() + static_cast<long>(i + 2 + beacon[i + 1]));
    }
    // QoS: the EDCA parameter set to a station asking for 802.11e QoS, the
    // WMM parameter element to one with the WMM information element.
    if (result == status::kSuccess) {
        constexpr uint8_t kEdcaParameterSet = 12, kVendor = 221;
        constexpr uint16_t kCapQos = 0x0200;
        const uint16_t asked = static_cast<uint16_t>(f[kHeader] | f[kHeader + 1] << 8);
        static constexpr uint8_t kWmmInfo[5] = {0x00, 0x50, 0xF2, 0x02, 0x00};
        bool wmmStation = false;
        // Walks the raw request because a station may send several vendor elements under ID 221,
        // of which elements() keeps just the first.
        for (size_t i = at; i + 2 <= f.size(); i += 2 + f[i + 1])
            wmmStation = wmmStation || (f[i] == kVendor && f[i + 1] >= 7 &&
                                        std::equal(kWmmInfo, kWmmInfo + 5, f.begin() + static_cast<long>(i + 2)));
        auto add = [&r](uint8_t id, const std::vector<uint8_t>& body) {
            r.push_back(id);
            r.push_back(static_cast<uint8_t>(body.size()));
            r.insert(r.end(), body.begin(), body.end());
        };
        // A station that asks for both forms of QoS gets the 802.11e one when the AP offers it;
        // the WMM element is the fallback.
        if (c.qos && (asked & kCapQos)) add(kEdcaParameterSet, edca_parameter_set(c.edca));
        else if (c.wmm && wmmStation) add(kVendor, wmm_parameters(c.edca));
        if (c.wmm && c.wmm_sa && wmmStation && !(c.qos && (asked & kCapQos)))
            add(kVendor, {0x00, 0x50, 0xF2, 0x02, 0x05, 0x01, 0x00});
        if (reassociation && c.wmm && wmmStation && !(c.qos && (asked & kCapQos))) admit_in_reassociation(from, f, at, r);
        // Set on success only. qos_station() reads it later to decide whether forwarded data goes
        // out as QoS data.
        s.qos = (c.qos && (asked & kCapQos)) || (c.wmm && wmmStation);
    }
    r.insert(r.end(), cckmResponse.begin(), cckmResponse.end());
    // A passphrase AP's 4-way handshake follows the response, with the
    // request's RSN or WPA element (whole; none when it carried none).
    std::vector<uint8_t> element;
    if (authenticator_ && result == status::kSuccess) {
        // The elements are whole: the request was read above.
        constexpr uint8_t kRsn = 48, kVendor = 221;
        static constexpr uint8_t kWpa[4] = {0x00, 0x50, 0xF2, 0x01};
        for (size_t i = at; i + 2 <= f.size(); i += 2 + f[i + 1]) {
            const bool wpa = f[i] == kVendor && f[i + 1] >= 4 && std::equal(kWpa, kWpa + 4, f.begin() + static_cast<long>(i + 2));
            if ((c.security == Security::Wpa2 && f[i] == kRsn) || (c.security == Security::Wpa && wpa)) {
                // Kept with its ID and length bytes, as the authenticator receives it. The first
                // element that fits the configured security is used.
                element.assign(f.begin() + static_cast<long>(i), f.begin() + static_cast<long>(i + 2 + f[i + 1]));
                break;
            }
        }
    }
    const bool handshake = authenticator_ && result == status::kSuccess;
    // A fast reassociation runs no 4-way handshake: the PTK from the BTK, then the group key handshake.
    std::vector<uint8_t> ptk;
    // Filled only for an accepted fast reassociation. The lambda below takes a non-empty PTK as
    // the sign to skip the 4-way handshake.
    if (fast && handshake) ptk = cckm_ptk(c.cckm->btk, cckmRequest, c.bssid);
    later(answer_delay(), [this, r = std::move(r), from, handshake, element = std::move(element),
                           ptk = std::move(ptk)]() mutable {
        // The response must enter the queue before the authenticator starts, so that the station
        // learns of its association before any handshake frame reaches it.
        send_unicast(std::move(r));
        // Tested again because the station may have been deauthenticated during the answer delay.
        if (!handshake || !authenticator_ || state(from) != State::Associated) return;
        if (!ptk.empty()) authenticator_->fast_reassociated(from, std::move(element), std::move(ptk));
        else authenticator_->associated(from, std::move(element));
    });
}

// Class 3: from state 1 a deauthentication, from state 2 a disassociation
// (reason 7 both); an associated station's MSDUs are kept.
void AccessPoint::hear_data(const Frame& frame) {
    const std::vector<uint8_t>& f = frame.bytes;
    const Mac from = address(f, 10);
    const State st = state(from);
    // Returns before stations_[from], so data from an unknown sender leaves no entry behind.
    if (st == State::Unauthenticated) {
        later(answer_delay(), [this, from] { deauthenticate(from, reason::kClass3NotAssociated); });
        return;
    }
    Sta& s = stations_[from];
    s.last_heard = sim::now();
    if (st == State::Authenticated) {
        later(answer_delay(), [this, from] { disassociate(from, reason::kClass3NotAssociated); });
        return;
    }
    // Only frames addressed to the distribution system: To DS set and From DS clear.
    if ((f[1] & (kFcToDs | kFcFromDs)) != kFcToDs) return;
    // The mask ignores the type bits, so 0x88 passes as QoS data. The TID is the low half of the
    // first QoS control byte, which encryption leaves readable, so this can run before the frame
    // is opened.
    if ((f[0] & 0xF0) == 0x80 && f.size() >= kHeader + 2) stream_traffic(from, f[kHeader] & 0x0F);  // QoS data
    std::optional<std::vector<uint8_t>> opened;
    // Remembered because open() reports any failure alike: only a count that has risen tells a
    // failed Michael check, which goes to mic_failure, from another reason to drop the frame.
    const unsigned michael = protection_ != nullptr ? protection_->michael_failures() : 0;
    if (protection_ != nullptr && !(opened = protection_->open(f))) {
        if (protection_->michael_failures() != michael) mic_failure(from, false);
        return;
    }
    if (protection_ == nullptr && (f[1] & kFcProtected)) return;
    // Key exchange frames end here and are not assembled or forwarded as ordinary data.
    if (hear_eapol(from, opened ? *opened : f)) return;
    // The assembler appends to a list that keeps earlier MSDUs, and one frame may complete
    // several, so the loop below starts at the old size.
    const size_t before = assembler_.msdus().size();
    if (!assembler_.take(opened ? *opened : f)) return;
    for (size_t i = before; i < assembler_.msdus().size(); ++i) {
        const Msdu& m = assembler_.msdus()[i];
        if (hear_iapp(m)) continue;
        if (m.destination[0] & 1) continue;  // a group destination has no source to answer from
        // To another associated station of its BSS: on to it, From-DS (QoS data of its TID to a QoS station).
        if (m.destination != config_.bssid && m.destination != from && state(m.destination) == State::Associated) {
            // A negative TID means the MSDU carried none. Without a TID, or towards a station
            // without QoS, it goes on as plain data.
            const std::optional<uint8_t> tid =
                m.tid >= 0 && qos_station(m.destination) ? std::optional<uint8_t>(static_cast<uint8_t>(m.tid))
                                                         : std::nullopt;
            // The lambda copies the MSDU, because the assembler's list may have grown and moved by
            // the time it runs.
            later(answer_delay(), [this, m, tid] { send_data(m.destination, m.source, m.body, tid); });
            continue;
        }
        // The echo goes back with source and destination swapped and the body unchanged.
        if (config_.echo) later(answer_delay(), [this, m] { send_data(m.source, m.destination, m.body); });
    }
}

// Called by the AP that accepted the reassociation. No frame goes to the station, but if it sends
// data here again, it is answered with a deauthentication.
void AccessPoint::reassociated_elsewhere(const Mac& station) {
    const auto it = stations_.find(station);
    if (it == stations_.end() || it->second.state != State::Associated) return;
    it->second.state = State::Unauthenticated;
    it->second.challenge.clear();
    end_security(station);
}

// The state falls before the frame is queued and does not wait for its acknowledgement. A station
// without an entry still gets the frame, which is how frames from unknown senders are answered.
void AccessPoint::deauthenticate(const Mac& station, uint16_t why) {
    if (auto it = stations_.find(station); it != stations_.end()) {
        it->second.state = State::Unauthenticated;
        it->second.challenge.clear();
    }
    end_security(station);
    std::vector<uint8_t> f = management(kFcDeauth, station);
    put16(f, why);
    send_unicast(std::move(f));
}

// Only an associated station changes state. One that is merely authenticated gets the frame and
// stays where it is, as the answer to its class 3 frames requires.
void AccessPoint::disassociate(const Mac& station, uint16_t why) {
    if (auto it = stations_.find(station); it != stations_.end() && it->second.state == State::Associated)
        it->second.state = State::Authenticated;
    end_security(station);
    std::vector<uint8_t> f = management(kFcDisassoc, station);
    put16(f, why);
    send_unicast(std::move(f));
}

// From-DS addressing: the receiver first, the BSSID as transmitter, the original source third.
// With a TID the frame becomes QoS data and two more bytes precede the body.
void AccessPoint::send_data(const Mac& to, const Mac& source, const std::vector<uint8_t>& body,
                            std::optional<uint8_t> tid) {
    if (announcing_) return;  // a channel switch announced: its own traffic stops until the move
    std::vector<uint8_t> f(kHeader, 0);
    f[0] = tid ? kFcQosData : kFcData;
    f[1] = kFcFromDs;
    std::copy(to.begin(), to.end(), f.begin() + 4);
    std::copy(config_.bssid.begin(), config_.bssid.end(), f.begin() + 10);
    std::copy(source.begin(), source.end(), f.begin() + 16);
    if (tid) {
        f.push_back(static_cast<uint8_t>(*tid & 0x0F));  // normal acknowledgement
        f.push_back(0);
    }
    f.insert(f.end(), body.begin(), body.end());
    // Protection is applied before queueing, so retries repeat the same protected bytes. The
    // sequence number and duration are written afterwards by send_unicast.
    send_unicast(protection_ != nullptr ? protection_->protect(std::move(f)) : std::move(f));
}

// Broadcast QoS data that asks for no acknowledgement, so it goes straight to send() and bypasses
// the retry queue. TID 5 gives a first QoS control byte of 0x25.
void AccessPoint::send_group_data(const Mac& source, const std::vector<uint8_t>& body, uint8_t tid) {
    constexpr uint8_t kQosNoAck = 0x20;  // QoS control: ack policy No Ack
    std::vector<uint8_t> f(kHeader, 0);
    f[0] = kFcQosData;
    f[1] = kFcFromDs;
    std::fill_n(f.begin() + 4, 6, 0xFF);
    std::copy(config_.bssid.begin(), config_.bssid.end(), f.begin() + 10);
    std::copy(source.begin(), source.end(), f.begin() + 16);
    f.push_back(static_cast<uint8_t>((tid & 0x0F) | kQosNoAck));
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    send(protection_ != nullptr ? protection_->protect(std::move(f)) : std::move(f));
}

// A unicast frame takes the next sequence number and waits its turn.
void AccessPoint::send_unicast(std::vector<uint8_t> bytes) {
    if (!present_) return;
    // Counts modulo 4096. The number fills the upper 12 bits of the field and the fragment number
    // stays 0: 0x123 is stored as 0x30, 0x12.
    sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
    bytes[22] = static_cast<uint8_t>(sequence_ << 4);
    bytes[23] = static_cast<uint8_t>(sequence_ >> 4);
    // The Duration field: SIFS and the ACK it asks for.
    const Frame probe = air_frame(bytes);
    // Built only to learn the rate at which the station will acknowledge, which sets the airtime
    // for the duration field.
    const Frame ack = ack_for(probe, 0, {}, config_.rates);
    const uint16_t duration = static_cast<uint16_t>(sifs_us(probe.band24) + airtime_us(ack.rate_500k, kAckFrameBytes + 4));
    bytes[2] = static_cast<uint8_t>(duration);
    bytes[3] = static_cast<uint8_t>(duration >> 8);
    outgoing_.push_back({std::move(bytes), 0});
    // If a frame is already under way, its own timers lead on to this one; starting here as well
    // would run two attempts at once.
    if (!transmitting_) transmit_next();
}

// The next attempt of the frame at the head: the retry bit from the second
// on, the same sequence control.
void AccessPoint::transmit_next() {
    if (outgoing_.empty() || !present_) {
        transmitting_ = false;
        return;
    }
    transmitting_ = true;
    // Carrier sense: a busy medium defers the attempt.
    if (const std::optional<uint64_t> at = deferred_start()) {
        // transmitting_ stays true while waiting, so send_unicast starts nothing in the meantime.
        // Raising the token makes every timer set earlier do nothing when it fires.
        const uint64_t token = ++attempt_token_;
        sim::schedule_device(*at, [this, alive = std::weak_ptr<bool>(alive_), token] {
            if (const auto a = alive.lock(); a && *a && token == attempt_token_) transmit_next();
        });
        return;
    }
    Outgoing& o = outgoing_.front();
    // Works on a copy: the queued bytes stay without the retry bit and serve each further attempt.
    std::vector<uint8_t> bytes = o.bytes;
    if (o.attempts++ > 0) bytes[1] |= kFcRetry;
    // The flag, the window and the token are all set before the frame is sent, so that an ACK is
    // measured against this attempt and not the one before.
    acked_ = false;
    Frame fr = air_frame(std::move(bytes));
    fr.lost = lose_sent(fr);
    fr.time = sim::now();
    // The moment by which an ACK must have started. Frame times count in 100-ns units, hence the
    // factor 10 on the microseconds.
    const uint64_t check = frame_end(fr) + 10ull * ack_timeout_us(fr);
    ack_window_from_ = frame_end(fr) + 10ull * sifs_us(fr.band24);
    ack_window_to_ = check;
    const uint64_t token = ++attempt_token_;
    medium_.send(std::move(fr), this);
    sim::schedule_device(check, [this, alive = std::weak_ptr<bool>(alive_), token] {
        if (const auto a = alive.lock(); a && *a) attempt_done(token);
    });
}

void AccessPoint::attempt_done(uint64_t token) {
    // A stale token means that a later attempt, or the AP leaving the air, has overtaken this
    // timer.
    if (token != attempt_token_ || outgoing_.empty()) return;
    // An ACK that started in time decides once it has been received whole.
    if (acked_ && ack_heard_end_ > sim::now()) {
        // Comes back with the same token at the end of the ACK; until then the frame stays at the
        // head of the queue.
        sim::schedule_device(ack_heard_end_, [this, alive = std::weak_ptr<bool>(alive_), token] {
            if (const auto a = alive.lock(); a && *a) attempt_done(token);
        });
        return;
    }
    const bool cck = management_cck();
    // DIFS is SIFS and two slots, in microseconds here.
    const uint64_t difs = sifs_us(config_.band24) + 2 * slot_us(cck);
    unsigned attempts = outgoing_.front().attempts;
    // The frame leaves the queue when acknowledged or when its attempts are used up, and only the
    // latter counts in failed_. The count goes back to 0 so that the next frame starts with the
    // smallest window.
    if (acked_ || attempts >= kApAttempts) {
        if (!acked_) ++failed_;
        outgoing_.pop_front();
        attempts = 0;
    }
    // Before the next: DIFS and a backoff from the contention window, which
    // doubles with each retry (15 to 1023 slots).
    const unsigned window = std::min(1023u, (16u << std::min(attempts, 6u)) - 1);
    // With 0 attempts the window is 15, with 1 it is 31, and from 6 on 1023; the draw includes
    // both 0 and the window itself. An empty queue draws nothing.
    const uint64_t slots = outgoing_.empty() ? 0 : mix(medium_.seed() ^ mix(++draws_)) % (window + 1);
    // True through the backoff as well, so a frame queued meanwhile waits for the timer below.
    // With the queue empty, the next send_unicast starts at once.
    transmitting_ = !outgoing_.empty();
    if (!transmitting_) return;
    const uint64_t token2 = ++attempt_token_;
    sim::schedule_device(sim::now() + 10ull * (difs + slots * slot_us(cck)),
                         [this, alive = std::weak_ptr<bool>(alive_), token2] {
                             if (const auto a = alive.lock(); a && *a && token2 == attempt_token_) transmit_next();
                         });
}

// The station's inactivity check: at the last frame heard plus the limit.
void AccessPoint::watch(const Mac& station) {
    // A limit of 0 turns the check off.
    if (config_.inactivity_s == 0) return;
    Sta& s = stations_[station];
    // Outdates any check still pending for this station, so that only the newest one acts.
    const uint64_t token = ++s.watch;
    const uint64_t limit = uint64_t{config_.inactivity_s} * 1000 * kMs;
    sim::schedule_device(s.last_heard + limit, [this, alive = std::weak_ptr<bool>(alive_), station, token, limit] {
        const auto a = alive.lock();
        if (!a || !*a) return;
        auto it = stations_.find(station);
        if (it == stations_.end() || it->second.watch != token || it->second.state == State::Unauthenticated) return;
        // Frames heard do not move the timer; it looks at last_heard when it fires. With a limit
        // of 300 s and a frame heard at 250 s, the check at 300 s finds 50 s of silence and sets
        // itself again for 550 s.
        if (sim::now() - it->second.last_heard >= limit) {
            // An AP that is stopped or absent cannot send the deauthentication, so the state
            // simply lapses.
            if (running_ && present_) deauthenticate(station, reason::kInactivity);
            else it->second.state = State::Unauthenticated;
            return;
        }
        watch(station);
    });
}

void AccessPoint::start_timeline() {
    using Kind = ApConfig::Event::Kind;
    for (const ApConfig::Event& e : config_.timeline) {
        // One that appears later is not on the air before.
        if (e.kind == Kind::Appear) present_ = false;
        // Presence, Appear and Fade run even while the AP is absent, since the first two are what
        // brings it back. Any other event that falls due in an absence is lost.
        later(e.at_ms * kMs, [this, e] { apply(e); },
              e.kind == Kind::Presence || e.kind == Kind::Appear || e.kind == Kind::Fade);
    }
}

void AccessPoint::apply(const ApConfig::Event& e) {
    using Kind = ApConfig::Event::Kind;
    switch (e.kind) {
        case Kind::Deauthenticate:
        case Kind::Disassociate: {
            // The stations are collected first, so the choice rests on their states before any of
            // them is changed.
            std::vector<Mac> to;
            if (e.station) {
                // A station named in the event gets the frame whatever its state, even without an
                // entry.
                to.push_back(*e.station);
            } else {
                for (const auto& [mac, s] : stations_)
                    if (s.state == State::Associated ||
                        (e.kind == Kind::Deauthenticate && s.state == State::Authenticated))
                        to.push_back(mac);
            }
            for (const Mac& m : to) e.kind == Kind::Deauthenticate ? deauthenticate(m, e.reason) : disassociate(m, e.reason);
            return;
        }
        case Kind::Delba:
            // Without a named station this covers every originator that ba_ lists for the TID.
            for (const Mac& m : e.station ? std::vector<Mac>{*e.station} : ba_.originators(e.tid))
                ba_.end(m, e.tid, e.reason);
            for (const Mac& m : addressed(e)) end_originated(m, e.tid, e.reason);
            return;
        case Kind::Addba:
            for (const Mac& m : addressed(e)) request_addba(m, e.tid, e.buffer, e.timeout);
            return;
        case Kind::Delts: {
            std::vector<Mac> to;
            // Collected before any stream is ended, so the walk does not depend on what end_stream
            // does to the list.
            for (const Stream& st : streams_)
                if (st.tsid == e.tid && (!e.station || st.station == *e.station)) to.push_back(st.station);
            for (const Mac& m : to) end_stream(m, e.tid, e.reason);
            return;
        }
        case Kind::Bar:
            for (const Mac& m : addressed(e)) send_bar(m, e.tid);
            return;
        case Kind::Beacons:
            beaconing_ = e.on;
            return;
        case Kind::Level:
            config_.dbm = e.dbm;
            return;
        case Kind::Appear:
            present_ = true;
            return;
        case Kind::Fade: {
            // Linear in dB from the level now, whole dB a step; the last step lands on dbm.
            const int from = config_.dbm;
            // At least one step, so a fade shorter than kFadeStepMs becomes a single change and
            // the divisions below have no zero divisor.
            const uint64_t steps = std::max<uint64_t>(e.over_ms / ApConfig::Event::kFadeStepMs, 1);
            for (uint64_t i = 1; i <= steps; ++i) {
                // Multiplies before dividing, so rounding does not add up. From -40 to -50 in 4
                // steps the levels are -42, -45, -47 and -50.
                const int level = from + static_cast<int>((e.dbm - from) * static_cast<int64_t>(i) /
                                                          static_cast<int64_t>(steps));
                // All steps are scheduled now, from the level at the start, and they go on while
                // the AP is absent.
                later(i * e.over_ms / steps * kMs, [this, level] { config_.dbm = static_cast<int8_t>(level); }, true);
            }
            return;
        }
        case Kind::Rekey:
            if (authenticator_) authenticator_->rekey();
            return;
        case Kind::DropEapol:
            if (authenticator_) authenticator_->drop_next(e.message);
            return;
        case Kind::Edca:
            if (e.edca) set_edca(*e.edca);
            return;
        case Kind::ForgeMic:
            forge_mic(e);
            return;
        case Kind::DirectedRoam:
            for (const Mac& m : addressed(e)) send_directed_roam(m);
            return;
        case Kind::Measure:
            for (const Mac& m : addressed(e)) send_measure(m, e.measures);
            return;
        case Kind::TpcRequest:
            for (const Mac& m : addressed(e)) send_tpc_request(m);
            return;
        case Kind::SpectrumRaw:
            for (const Mac& m : addressed(e)) send_spectrum_raw(m, e.raw);
            return;
        case Kind::Announce:
            // Without spectrum management configured, the event does nothing.
            if (config_.spectrum) announce(e.channel);
            return;
        case Kind::Presence:
            // Gone, it forgets what it was sending; back, it beacons again
            // and keeps the stations' states (their inactivity runs on).
            present_ = e.on;
            if (!present_) {
                // The token must move along with the cleared queue: timers already set would
                // otherwise still match and could act on frames queued after the AP's return.
                outgoing_.clear();
                transmitting_ = false;
                ++attempt_token_;
            }
            return;
    }
}

}  // namespace air
