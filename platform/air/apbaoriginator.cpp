// The access point as block-ack originator.
#include "air/apbaoriginator.h"

#include <algorithm>
#include <cstring>

#include "sim/sim.h"

namespace air {

namespace {

constexpr uint8_t kFcAction = 0xD0, kFcQosData = 0x88, kFcBar = 0x84, kFcBlockAck = 0x94;
constexpr uint8_t kFromDs = 0x02, kRetry = 0x08;
constexpr uint8_t kCategoryBlockAck = 3;
constexpr uint8_t kActionRequest = 0, kActionResponse = 1, kActionDelba = 2;
constexpr uint16_t kPolicyImmediate = 0x0002;
constexpr unsigned kTidShift = 2, kBufferShift = 6, kDelbaTidShift = 12, kBarTidShift = 12;
constexpr uint16_t kDelbaInitiator = 0x0800;
constexpr uint16_t kBarCompressed = 0x0004;
constexpr uint16_t kSequenceModulo = 4096;
// A BlockAck's bitmap is held in 64 bits, so a wider window would take in MPDUs that no bit could
// acknowledge.
constexpr uint16_t kMaxWindow = 64;
constexpr uint8_t kLegacyRate = 48;  // 24 Mbit/s for the management and control frames
constexpr size_t kHeader = 24;
constexpr uint64_t kBlockAckWait = 1000;  // 100 us, in 100-ns units

// Low octet first, as 802.11 fields go: 0x1234 is appended as 34 12.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// No bounds check of its own: the caller tests the frame's length before it reads.
uint16_t get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
bool same(const std::vector<uint8_t>& b, size_t at, const Mac& m) { return std::equal(m.begin(), m.end(), b.begin() + static_cast<long>(at)); }
// Sequence numbers are 12-bit: the distance forward from one to the other.
uint16_t distance(uint16_t from, uint16_t to) { return static_cast<uint16_t>((to - from) & (kSequenceModulo - 1)); }

// The duration stays 0. The sequence number sits above the 4-bit fragment number, which stays 0 as
// well: sequence 5 goes out as 0x0050.
std::vector<uint8_t> header(uint8_t fc0, uint8_t fc1, const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence) {
    std::vector<uint8_t> f{fc0, fc1, 0, 0};
    f.insert(f.end(), a1.begin(), a1.end());
    f.insert(f.end(), a2.begin(), a2.end());
    f.insert(f.end(), a3.begin(), a3.end());
    put16(f, static_cast<uint16_t>(sequence << 4));
    return f;
}

}  // namespace

// start_ is brought into 12 bits before next_ copies it, so the window begins empty. The
// initializers read config_, not the parameter, which has been moved from by then.
BaOriginator::BaOriginator(Medium& medium, BaOriginatorConfig config)
    : medium_(medium), config_(std::move(config)), channel_(link_seed(medium.seed(), config_.bssid, config_.peer)),
      token_(config_.token), start_(config_.start % kSequenceModulo), next_(start_) {
    medium_.join(*this);
}

// A settle_window still scheduled holds only a weak pointer to alive_, which expires with the
// object, so the callback then does nothing.
BaOriginator::~BaOriginator() { medium_.leave(*this); }

// The buffer size is the top ten bits of the parameters: 0x1002 gives 64. A larger offer is cut to
// what the bitmap covers, and without a response the window is 0.
uint16_t BaOriginator::window() const {
    if (!response_) return 0;
    const uint16_t b = static_cast<uint16_t>(response_->parameters >> kBufferShift);
    return std::min(b, kMaxWindow);
}

// Each call uses up a management sequence number, whether or not the frame is then sent. These
// numbers are counted apart from those of the data MPDUs.
std::vector<uint8_t> BaOriginator::action(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f = header(kFcAction, 0, config_.peer, config_.bssid, config_.bssid, management_sequence_);
    management_sequence_ = static_cast<uint16_t>((management_sequence_ + 1) % kSequenceModulo);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Built anew from the configuration and the sequence number, so a retransmission differs from the
// first attempt in its Retry bit alone and no frame has to be kept for it.
std::vector<uint8_t> BaOriginator::mpdu(uint16_t sequence, bool retry) const {
    std::vector<uint8_t> f = header(kFcQosData, static_cast<uint8_t>(kFromDs | (retry ? kRetry : 0)), config_.peer,
                                    config_.bssid, config_.source, sequence);
    f.push_back(config_.tid);  // normal ack policy: the A-MPDU's implicit BlockAckReq
    f.push_back(0);
    // LLC/SNAP, IPv4, a UDP datagram whose payload names the sequence number.
    const uint8_t body[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x1E, 0x00, 0x01,
                            0x00, 0x00, 0x40, 0x11, 0x00, 0x00, 192,  168,  1,    1,    192,  168,  1,    5,
                            0x13, 0x88, 0x13, 0x88, 0x00, 0x0A, 0x00, 0x00};
    f.insert(f.end(), std::begin(body), std::end(body));
    put16(f, sequence);
    return f;
}

// A reference of 0 marks a frame outside any A-MPDU, which is never put to the channel's loss. A
// member the script already faded is not put to it either.
void BaOriginator::put(std::vector<uint8_t> bytes, bool ht, uint32_t reference, bool last, bool faded) {
    Frame f;
    f.channel = config_.channel;
    f.band24 = config_.band24;
    f.mhz = channel_mhz(config_.band24, config_.channel);
    f.ht = ht;
    f.mcs = config_.mcs;
    f.rate_500k = ht ? 0 : kLegacyRate;
    f.bytes = std::move(bytes);
    // A member the script does not lose has the channel's draw (its own FCS).
    if (reference != 0 && !faded) faded = channel_.lost(f, config_.dbm, config_.noise_dbm);
    // A lost member: on the air, but faded below what a receiver hears.
    f.dbm = faded ? static_cast<int8_t>(kSensitivityDbm - 10) : config_.dbm;
    f.from = config_.name;
    f.ampdu_reference = reference;
    f.ampdu_last = last;
    medium_.send(std::move(f), this);
}

// The old answer is dropped before the request goes out, so send_ampdu refuses until hear has
// taken a response that carries the new token.
void BaOriginator::request() {
    ++token_;
    response_.reset();
    established_ = false;
    // The TID starts at bit 2 and the buffer size at bit 6: TID 5 and a buffer of 64 make 0x0002 +
    // 0x0014 + 0x1000 = 0x1016.
    const uint16_t parameters =
        static_cast<uint16_t>(kPolicyImmediate | (config_.tid & 0x0F) << kTidShift | config_.buffer << kBufferShift);
    std::vector<uint8_t> body{kCategoryBlockAck, kActionRequest, token_};
    put16(body, parameters);
    put16(body, config_.timeout);
    put16(body, static_cast<uint16_t>(start_ << 4));
    put(action(body), false);
}

// Nothing here waits for the BlockAck: a second call before settle_window has run sends what is
// still unacknowledged again and counts another attempt for it.
bool BaOriginator::send_ampdu(unsigned fresh) {
    if (!established_) return false;
    const uint16_t room = window();
    // The new MPDUs join the window behind what waits for another attempt.
    while (fresh > 0 && distance(start_, next_) < room) {
        // Room is measured from start_, not by counting what waits, so an unacknowledged head
        // holds the window shut: with start_ 10, next_ 74 and a room of 64 nothing joins, even if
        // 11 to 73 are acknowledged.
        pending_.push_back({next_, 0, false});
        next_ = static_cast<uint16_t>((next_ + 1) % kSequenceModulo);
        --fresh;
    }
    // These point into pending_, so they are taken only after the loop above has finished adding
    // to it: growth could move the elements.
    std::vector<Pending*> members;
    for (Pending& p : pending_)
        if (!p.acked) members.push_back(&p);
    if (members.empty()) return false;
    const uint32_t reference = ++reference_;
    for (size_t i = 0; i < members.size(); ++i) {
        Pending& p = *members[i];
        const bool retry = p.attempts > 0;
        if (retry) ++retransmitted_;
        ++sent_;
        const auto loss = config_.loss.find(p.sequence);
        // The test counts the attempts made before this one, so the increment must follow it: an
        // entry of 2 fades the first and second attempts, and the third is left to the channel.
        const bool faded = loss != config_.loss.end() && p.attempts < loss->second;
        ++p.attempts;
        put(mpdu(p.sequence, retry), true, reference, i + 1 == members.size(), faded);
    }
    // The BlockAck comes SIFS after the PPDU; what it did not acknowledge by
    // then counts as not received.
    sim::schedule_device(sim::now() + kBlockAckWait, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) settle_window();
    });
    return true;
}

// MPDUs leave from the front only. With 5 waiting and 6 and 7 acknowledged, start_ stays 5; once 5
// is acknowledged or given up, all three go and start_ moves to 8.
void BaOriginator::settle_window() {
    bool gave_up = false;
    for (Pending& p : pending_) {
        if (!p.acked && p.attempts >= config_.retry_limit) {
            p.acked = true;  // leaves the window unacknowledged
            ++given_up_;
            gave_up = true;
        }
    }
    while (!pending_.empty() && pending_.front().acked) pending_.erase(pending_.begin());
    // This comes before send_bar, which reads start_. With nothing pending, as after a DELBA
    // cleared the list, the window starts at the next new number.
    start_ = pending_.empty() ? next_ : pending_.front().sequence;
    // The recipient is told to move past what was given up.
    if (gave_up) send_bar();
}

// The TID fills the top four bits of the control field, so TID 5 makes it 0x5004.
void BaOriginator::send_bar() {
    std::vector<uint8_t> f{kFcBar, 0, 0, 0};
    f.insert(f.end(), config_.peer.begin(), config_.peer.end());
    f.insert(f.end(), config_.bssid.begin(), config_.bssid.end());
    put16(f, static_cast<uint16_t>(kBarCompressed | config_.tid << kBarTidShift));
    put16(f, static_cast<uint16_t>(start_ << 4));
    ++bars_;
    put(std::move(f), false);
}

// The state goes before the frame does: what was pending is dropped without counting as given up,
// while start_ and next_ keep their values. TID 5 makes the parameters 0x5800.
void BaOriginator::send_delba(uint16_t reason) {
    std::vector<uint8_t> body{kCategoryBlockAck, kActionDelba};
    put16(body, static_cast<uint16_t>(kDelbaInitiator | config_.tid << kDelbaTidShift));
    put16(body, reason);
    established_ = false;
    pending_.clear();
    put(action(body), false);
}

// Bit d stands for start + d modulo 4096: start 4094 with bitmap 5 acknowledges 4094 and 0. A
// number just behind start has a distance near 4096 and is skipped; the range test also keeps the
// shift below 64. MPDUs are only marked here, and settle_window removes them.
void BaOriginator::block_ack(uint16_t start, uint64_t bitmap) {
    ++block_acks_;
    last_block_ack_ = {start, bitmap};
    for (Pending& p : pending_) {
        const uint16_t d = distance(start, p.sequence);
        if (d < kMaxWindow && (bitmap >> d & 1) != 0) p.acked = true;
    }
}

void BaOriginator::hear(const Frame& f) {
    if (f.channel != config_.channel || f.band24 != config_.band24 || f.dbm < kSensitivityDbm) return;
    const std::vector<uint8_t>& b = f.bytes;
    // Sixteen octets cover both addresses compared here, at 4 and at 10.
    if (b.size() < 16 || !same(b, 4, config_.bssid) || !same(b, 10, config_.peer)) return;
    // Its MAC acknowledges the peer's management and data frames SIFS after them.
    if (f.ampdu_reference == 0 && wants_ack(b)) {
        Frame ack = ack_for(f, config_.dbm, config_.name);
        // Read before the frame is moved from, since the order in which a call's arguments are
        // evaluated is not fixed.
        const uint64_t at = ack.time;
        medium_.send_at(at, std::move(ack), this);
    }
    if (b[0] == kFcBlockAck) {
        if (b.size() < 28 || (get16(b, 16) >> kBarTidShift) != config_.tid) return;
        block_ack(static_cast<uint16_t>(get16(b, 18) >> 4), [&] {
            uint64_t m = 0;
            // The lowest octet comes first: octet 20 carries bits 0 to 7, octet 27 bits 56 to 63.
            for (int i = 0; i < 8; ++i) m |= uint64_t(b[20 + i]) << (8 * i);
            return m;
        }());
        return;
    }
    if (b[0] != kFcAction || b.size() < kHeader + 2 || b[kHeader] != kCategoryBlockAck) return;
    if (b[kHeader + 1] == kActionResponse && b.size() >= kHeader + 9) {
        if (b[kHeader + 2] != token_) return;  // not the answer to the last request
        response_ = Response{get16(b, kHeader + 3), get16(b, kHeader + 5), get16(b, kHeader + 7)};
        // response_ has to be stored first, because window() reads it. A refusal, a buffer size of
        // 0 or another TID leaves the agreement down, yet response() still shows the answer.
        established_ = response_->status == 0 && window() > 0 &&
                       ((response_->parameters >> kTidShift) & 0x0F) == config_.tid;
    } else if (b[kHeader + 1] == kActionDelba && b.size() >= kHeader + 6) {
        if ((get16(b, kHeader + 2) >> kDelbaTidShift) != config_.tid) return;
        peer_delba_ = get16(b, kHeader + 4);
        established_ = false;
        pending_.clear();
    }
}

// Only address 1 is compared, not the sender or the level, and ten octets are enough to hold it.
bool BaOriginator::acknowledges(const Frame& f) const {
    if (f.channel != config_.channel || f.band24 != config_.band24 || f.bytes.size() < 10) return false;
    if ((f.bytes[0] & 0x0C) == 0x04) return false;  // control frames get no ACK
    return same(f.bytes, 4, config_.bssid);
}

}  // namespace air
