// The block-ack recipient of an HT access point: ADDBA and DELBA action
// frames, the scoreboard and reordering buffer of each agreement, the
// BlockAck after each A-MPDU and BlockAckReq (802.11-2016 9.3.1.8, 9.3.1.9,
// 9.6.5, 10.24.4, 10.24.7).
#include "air/apbarecipient.h"

#include <algorithm>

#include "air/accesspoint.h"
#include "sim/sim.h"

namespace air {

namespace {

constexpr uint8_t kFcAction = 0xD0, kFcBlockAckReq = 0x84, kFcBlockAck = 0x94;
constexpr uint8_t kCategoryBlockAck = 3;
constexpr uint8_t kAddbaRequest = 0, kAddbaResponse = 1, kDelba = 2;
constexpr size_t kHeader = 24, kBarBytes = 20;
constexpr size_t kAddbaRequestBody = 9, kDelbaBody = 6;
constexpr uint16_t kBaPolicyImmediate = 0x0002, kBaControlCompressed = 0x0004;
constexpr uint16_t kDelbaInitiator = 0x0800;
constexpr unsigned kBufferSizeShift = 6, kTidShift = 2, kControlTidShift = 12;
constexpr uint8_t kQosDataMask = 0x8C, kQosData = 0x88, kNoData = 0x40;
constexpr uint8_t kOrder = 0x80, kFromToDs = 0x03;
// Half the sequence space: a distance below kHalf counts as ahead, one from kHalf on as behind.
constexpr uint16_t kSequences = 4096, kHalf = 2048;
constexpr unsigned kMaxBuffer = 64;  // what a compressed bitmap covers
constexpr uint64_t kTuUs = 1024;
constexpr uint32_t kAckPsdu = 14;
constexpr uint64_t kResponseDelayUs = 50;  // the action frame's answer after the ACK

uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// The caller makes sure that six octets follow the offset.
Mac address(const std::vector<uint8_t>& b, size_t at) {
    Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}
// The QoS data header's length: four addresses, an HT control field.
size_t qos_header(const std::vector<uint8_t>& b) {
    // A plain frame gives 26 octets, one with four addresses 32, and one with the HT control field
    // besides 36.
    size_t header = kHeader + 2;
    if ((b[1] & kFromToDs) == kFromToDs) header += 6;
    if (b[1] & kOrder) header += 4;
    return header;
}
// The distance wraps modulo 4096: from 4090 to 5 it is 11, while from 5 to 4090 it is 4085, past
// kHalf, which means behind.
uint16_t ahead(uint16_t from, uint16_t to) { return static_cast<uint16_t>((to - from) & (kSequences - 1)); }

// Scatters neighbouring counter values over 64 bits. The same input gives the same output, so the
// loss draws can be repeated.
uint64_t mix(uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint8_t response_rate(const ApConfig& ap, const Frame& frame) { return control_response_rate(frame, ap.rates); }

}  // namespace

BaRecipient::BaRecipient(const ApConfig& config, uint64_t seed, Send send, Deliver deliver)
    : ap_(config), seed_(seed), send_(std::move(send)), deliver_(std::move(deliver)) {}

// Callbacks still scheduled hold alive_ weakly and test its value too, so from here on they return
// without touching the object.
BaRecipient::~BaRecipient() { *alive_ = false; }

// The pointer leads into agreements_ and must not be used once that agreement has been erased.
const BaRecipient::Agreement* BaRecipient::agreement(const Mac& originator, uint8_t tid) const {
    const auto it = agreements_.find({originator, tid});
    return it == agreements_.end() ? nullptr : &it->second;
}

// The loss is a percentage. Shifting by 11 leaves 53 bits, scaled to a fraction from 0 to below 1,
// so a loss of 25 drops draws under 0.25. Seed, BSSID and draw count fix the result; with a loss
// of 0 the count does not move.
bool BaRecipient::dropped() {
    if (ap_.loss == 0) return false;
    uint64_t key = seed_;
    for (uint8_t b : ap_.bssid) key = key * 131 + b;
    const double draw = static_cast<double>(mix(key ^ mix(++draws_)) >> 11) * 0x1.0p-53;
    return draw * 100 < ap_.loss;
}

// True means the frame was dealt with here, which includes a member counted as lost and a
// BlockAckReq without an agreement. QoS data outside an agreement gives false unless it was lost
// as a member.
bool BaRecipient::hear(const Frame& frame, bool lost_on_air) {
    const std::vector<uint8_t>& b = frame.bytes;
    if (b.size() < 16 || address(b, 4) != ap_.bssid) return false;
    // A new reference forgets the last A-MPDU's key, so one whose final member was never heard
    // cannot cause a BlockAck after a later PPDU.
    if (frame.ampdu_reference != ampdu_) {
        ampdu_ = frame.ampdu_reference;
        ampdu_key_.reset();
    }
    bool mine = false;
    if (b[0] == kFcBlockAckReq) {
        block_ack_request(frame);
        mine = true;
    } else if (b[0] == kFcAction && b.size() >= kHeader + 2 && b[kHeader] == kCategoryBlockAck) {
        if (b[kHeader + 1] == kAddbaRequest) {
            addba_request(frame);
            mine = true;
        } else if (b[kHeader + 1] == kDelba && b.size() >= kHeader + kDelbaBody &&
                   (le16(b, kHeader + 2) & kDelbaInitiator)) {
            delba(b);  // the originator ends it (a recipient's DELBA is for the originator side)
            mine = true;
        }
    } else if ((b[0] & kQosDataMask) == kQosData && !(b[0] & kNoData) && b.size() >= kHeader + 2) {
        // Loss strikes the members of an A-MPDU, as the scoreboard sees them.
        const bool member = frame.ampdu_reference != 0;
        const uint8_t tid = b[kHeader] & 0xF;
        const Key key{address(b, 10), tid};
        const uint16_t sn = le16(b, 22) >> 4;
        const auto faulted = std::find(lose_.begin(), lose_.end(), sn);
        const bool faultLost = member && faulted != lose_.end();
        // Each entry strikes once: it is used up here, so the retransmission of the same number is
        // not hit by it again.
        if (faultLost) lose_.erase(faulted);
        const bool lost = member && (faultLost || lost_on_air);
        // A lost member never reaches the scoreboard, so its bit stays clear and the originator
        // sends it again. A member already lost takes no random draw.
        if (member && (lost || dropped())) {
            ++lost_;
            mine = true;
        } else if (agreements_.contains(key)) {
            mpdu(frame, tid);
            // One member that got through is enough for the BlockAck, even if the last one is
            // lost. If none did, the key stays unset and no BlockAck goes out.
            if (member) ampdu_key_ = key;
            mine = true;
        }
    }
    // The PPDU is over: a BlockAck SIFS after it when a member of an agreement came.
    if (frame.ampdu_reference != 0 && frame.ampdu_last && ampdu_key_) {
        answer(*ampdu_key_, sim::now() + 10ull * (ap_.band24 ? 10 : 16), response_rate(ap_, frame));
        ampdu_key_.reset();
    }
    return mine;
}

// The body follows a 24-octet header with the AP as both transmitter and BSSID.
std::vector<uint8_t> BaRecipient::action(const Mac& to, std::vector<uint8_t> body) {
    std::vector<uint8_t> f(kHeader, 0);
    f[0] = kFcAction;
    std::copy(to.begin(), to.end(), f.begin() + 4);
    std::copy(ap_.bssid.begin(), ap_.bssid.end(), f.begin() + 10);
    std::copy(ap_.bssid.begin(), ap_.bssid.end(), f.begin() + 16);
    f.insert(f.end(), body.begin(), body.end());  // the AP's queue numbers it
    return f;
}

// A refusal is answered too, but only status 0 creates an agreement. The agreement stands at once,
// so MPDUs that arrive before the delayed response goes out are already taken.
void BaRecipient::addba_request(const Frame& frame) {
    const std::vector<uint8_t>& b = frame.bytes;
    if (b.size() < kHeader + kAddbaRequestBody || address(b, 16) != ap_.bssid) return;
    const uint8_t token = b[kHeader + 2];
    const uint16_t parameters = le16(b, kHeader + 3);
    const uint16_t timeout = le16(b, kHeader + 5);
    const uint16_t ssn = le16(b, kHeader + 7) >> 4;
    const uint8_t tid = (parameters >> kTidShift) & 0xF;
    const uint16_t requested = parameters >> kBufferSizeShift;
    // A configured status other than 0 wins: the checks below run only while the status is still
    // 0, so the first refusal is the one sent.
    uint16_t status = ap_.ba.status;
    if (status == 0 && (!ap_.ht || !(parameters & kBaPolicyImmediate))) status = kStatusDeclined;
    if (status == 0 && tid > 7) status = kStatusInvalid;  // no traffic stream to carry TIDs 8 to 15
    const uint16_t offered = static_cast<uint16_t>(std::clamp<unsigned>(ap_.ba.buffer, 1, kMaxBuffer));
    // A request of 0 leaves the choice to this side. With 64 offered, a request for 32 gives 32
    // and one for 128 gives 64.
    const uint16_t buffer = requested == 0 ? offered : std::min(requested, offered);
    const uint16_t answered = ap_.ba.timeout.value_or(timeout);
    const Mac originator = address(b, 10);
    std::vector<uint8_t> body{kCategoryBlockAck, kAddbaResponse, ap_.ba.token.value_or(token)};
    put16(body, status);
    put16(body, static_cast<uint16_t>(kBaPolicyImmediate | tid << kTidShift | buffer << kBufferSizeShift));
    put16(body, answered);
    if (status == 0) {
        Agreement a;
        a.token = token;
        a.buffer = buffer;
        a.timeout = answered;
        // The scoreboard's start and the reordering buffer's next begin together but move apart
        // later: start follows what was received, next what was passed up.
        a.start = a.next = ssn;
        // A new request from the same originator and TID replaces the old agreement, and what that
        // one had buffered goes with it. The entry must be in the map before arm looks it up.
        agreements_[{originator, tid}] = std::move(a);
        arm({originator, tid});
    }
    // After the request and its ACK.
    const uint8_t rate = response_rate(ap_, frame);
    // An HT frame has no legacy rate to reckon with, so the response rate stands in for it.
    const uint8_t sent = frame.ht || frame.rate_500k == 0 ? rate : frame.rate_500k;
    const uint64_t us = airtime_us(sent, b.size() + 4) + (ap_.band24 ? 10 : 16) + airtime_us(rate, kAckPsdu) +
                        kResponseDelayUs;
    std::vector<uint8_t> response = action(originator, std::move(body));
    sim::schedule_device(sim::now() + 10 * us, [this, alive = std::weak_ptr<bool>(alive_), response] {
        if (const auto live = alive.lock(); live && *live) send_(response, 0);
    });
}

// Every held MPDU lies less than a buffer size past next, so releasing up to next + buffer empties
// the buffer: with next 100 and a buffer of 64 that covers 100 to 163.
void BaRecipient::delba(const std::vector<uint8_t>& b) {
    const uint8_t tid = static_cast<uint8_t>(le16(b, kHeader + 2) >> kControlTidShift);
    const auto it = agreements_.find({address(b, 10), tid});
    if (it == agreements_.end()) return;
    // What it buffered goes up in order before the agreement ends.
    release_before(it->second, it->first, static_cast<uint16_t>((it->second.next + it->second.buffer) & 0xFFF));
    agreements_.erase(it);
}

// Returns copies of the addresses, so a caller can go through them and call end, which erases
// entries from the map.
std::vector<Mac> BaRecipient::originators(uint8_t tid) const {
    std::vector<Mac> out;
    for (const auto& [key, a] : agreements_)
        if (key.second == tid) out.push_back(key.first);
    return out;
}

// Returns false, and sends nothing, when there is no such agreement. The originator is read again
// after the erase, so it must not refer to the map's own key.
bool BaRecipient::end(const Mac& originator, uint8_t tid, uint16_t reason) {
    const auto it = agreements_.find({originator, tid});
    if (it == agreements_.end()) return false;
    release_before(it->second, it->first, static_cast<uint16_t>((it->second.next + it->second.buffer) & 0xFFF));
    agreements_.erase(it);
    std::vector<uint8_t> body{kCategoryBlockAck, kDelba};
    put16(body, static_cast<uint16_t>(tid << kControlTidShift));  // initiator 0: the recipient ends it
    put16(body, reason);
    send_(action(originator, std::move(body)), 0);
    return true;
}

// A timeout of 0 sets no timer. Otherwise it counts in units of 1024 us: a timeout of 10 is 102400
// ticks of 100 ns. Timers are not cancelled; arming the agreement again raises its generation, and
// the older timer finds a mismatch and does nothing.
void BaRecipient::arm(const Key& key) {
    const auto it = agreements_.find(key);
    if (it == agreements_.end() || it->second.timeout == 0) return;
    const uint64_t generation = ++it->second.generation;
    sim::schedule_device(sim::now() + 10 * kTuUs * it->second.timeout,
                         [this, alive = std::weak_ptr<bool>(alive_), key, generation] {
                             const auto live = alive.lock();
                             if (!live || !*live) return;
                             const auto a = agreements_.find(key);
                             if (a != agreements_.end() && a->second.generation == generation)
                                 end(key.first, key.second, kReasonTimeout);
                         });
}

// 10.24.7.3 (full state) and 10.24.4 (the reordering buffer), for one MPDU.
void BaRecipient::mpdu(const Frame& frame, uint8_t tid) {
    const std::vector<uint8_t>& b = frame.bytes;
    const Key key{address(b, 10), tid};
    // The entry must exist, as at() throws otherwise; hear has checked for it.
    Agreement& a = agreements_.at(key);
    const uint16_t sn = le16(b, 22) >> 4;
    arm(key);
    const uint16_t d = ahead(a.start, sn);
    if (d < a.buffer) {
        // Inside the window only the bit is set. A duplicate sets it again, so a retransmission
        // after a lost BlockAck is still acknowledged.
        a.scoreboard |= uint64_t{1} << d;
    } else if (d < kHalf) {
        // Past the window's end the window slides just far enough for the new number to take its
        // last bit: start 100, buffer 64 and number 170 give d 70 and a shift of 7, so start
        // becomes 107 and 170 takes bit 63.
        const unsigned shift = d - a.buffer + 1u;
        a.start = static_cast<uint16_t>((a.start + shift) & 0xFFF);
        // Shifting a 64-bit value by 64 or more is undefined, so a long jump clears the scoreboard
        // instead.
        a.scoreboard = shift >= 64 ? 0 : a.scoreboard >> shift;
        a.scoreboard |= uint64_t{1} << (a.buffer - 1);
    }
    // pass_up cuts the payload off at this length, so a shorter frame must not get into the
    // buffer.
    if (b.size() < qos_header(b)) return;
    const uint16_t r = ahead(a.next, sn);
    if (r >= kHalf || a.buffered.contains(sn)) return;  // old, or a duplicate
    // Makes room by giving up the oldest places: with next 100 and a buffer of 64, number 170
    // releases everything before 107.
    if (r >= a.buffer) release_before(a, key, static_cast<uint16_t>((sn - a.buffer + 1) & 0xFFF));
    a.buffered[sn] = b;
    release_in_order(a, key);
}

// The MSDU goes up: into the list, and whole to the access point's data path.
void BaRecipient::pass_up(const Key& key, uint16_t sequence, std::vector<uint8_t> mpdu) {
    // The check in mpdu guarantees that the frame is at least this long.
    const size_t header = qos_header(mpdu);
    delivered_.push_back({key.first, key.second, sequence,
                          std::vector<uint8_t>(mpdu.begin() + static_cast<long>(header), mpdu.end())});
    if (deliver_) deliver_(mpdu);
}

void BaRecipient::release_before(Agreement& a, const Key& key, uint16_t sequence) {
    // With next 100, 101 and 103 held and sequence 104, this passes up 101 and 103, skips 100 and
    // 102, and leaves next at 104. A sequence behind next releases nothing here.
    for (uint16_t d = 0, n = ahead(a.next, sequence); d < n && n < kHalf; ++d) {
        const uint16_t sn = static_cast<uint16_t>((a.next + d) & 0xFFF);
        const auto it = a.buffered.find(sn);
        if (it == a.buffered.end()) continue;  // a hole: given up
        std::vector<uint8_t> mpdu = std::move(it->second);
        a.buffered.erase(it);
        pass_up(key, sn, std::move(mpdu));
    }
    if (ahead(a.next, sequence) < kHalf) a.next = sequence;
    release_in_order(a, key);
}

// Stops at the first hole. It looks up next each time instead of stepping an iterator, because the
// entry is erased and the numbers wrap from 4095 to 0.
void BaRecipient::release_in_order(Agreement& a, const Key& key) {
    for (auto it = a.buffered.find(a.next); it != a.buffered.end(); it = a.buffered.find(a.next)) {
        std::vector<uint8_t> mpdu = std::move(it->second);
        const uint16_t sn = a.next;
        a.buffered.erase(it);
        // next moves on before the MSDU goes up, so the deliver callback sees the agreement
        // already past it; the number is saved above for that reason.
        a.next = static_cast<uint16_t>((a.next + 1) & 0xFFF);
        pass_up(key, sn, std::move(mpdu));
    }
}

void BaRecipient::block_ack_request(const Frame& frame) {
    const std::vector<uint8_t>& b = frame.bytes;
    if (b.size() < kBarBytes) return;
    const uint16_t control = le16(b, 16);
    if (!(control & kBaControlCompressed)) return;  // only the compressed variant is agreed
    const Key key{address(b, 10), static_cast<uint8_t>(control >> kControlTidShift)};
    const auto it = agreements_.find(key);
    if (it == agreements_.end()) return;  // no agreement: discarded
    Agreement& a = it->second;
    arm(key);
    const uint16_t ssn = le16(b, 18) >> 4;
    // The window start only moves forward. With start 100 and a requested 110 the scoreboard drops
    // its ten lowest bits; an equal or older number changes nothing, but the BlockAck is still
    // sent.
    const uint16_t d = ahead(a.start, ssn);
    if (d != 0 && d < kHalf) {
        a.start = ssn;
        a.scoreboard = d >= 64 ? 0 : a.scoreboard >> d;
    }
    // The reordering buffer is moved separately: what is held before the requested number goes up,
    // and the holes there are given up.
    if (ahead(a.next, ssn) < kHalf) release_before(a, key, ssn);
    const uint8_t rate = response_rate(ap_, frame);
    const uint8_t sent = frame.ht || frame.rate_500k == 0 ? rate : frame.rate_500k;
    // SIFS after the request's PPDU: its own duration where the sender gave it.
    const uint64_t took = frame.duration_us != 0 ? frame.duration_us : airtime_us(sent, b.size() + 4);
    answer(key, sim::now() + 10ull * (took + (ap_.band24 ? 10 : 16)), rate);
}

// The frame is built now and sent later, so it reports the scoreboard as it stands at this call,
// even if the agreement ends before the sending time.
void BaRecipient::answer(const Key& key, uint64_t at, uint8_t rate_500k) {
    const auto it = agreements_.find(key);
    if (it == agreements_.end()) return;
    const Agreement& a = it->second;
    std::vector<uint8_t> f(4, 0);
    f[0] = kFcBlockAck;
    f.insert(f.end(), key.first.begin(), key.first.end());
    f.insert(f.end(), ap_.bssid.begin(), ap_.bssid.end());
    put16(f, static_cast<uint16_t>(kBaControlCompressed | key.second << kControlTidShift));
    put16(f, static_cast<uint16_t>(a.start << 4));
    // The bitmap is limited to the agreed buffer: a size of 8 gives the mask 0xFF. A size of 64
    // needs its own case, as a shift by 64 is undefined.
    const uint64_t mask = a.buffer >= 64 ? ~uint64_t{0} : (uint64_t{1} << a.buffer) - 1;
    const uint64_t bitmap = a.scoreboard & mask;
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(bitmap >> (8 * i)));
    sim::schedule_device(at, [this, alive = std::weak_ptr<bool>(alive_), f, rate_500k] {
        const auto live = alive.lock();
        if (!live || !*live) return;
        // Counted when the frame is sent, not when it is scheduled.
        ++block_acks_;
        send_(f, rate_500k);
    });
}

}  // namespace air
