// The firmware as block-ack recipient: the station command's modify mask
// 0x08 opens a session for a station's TID at a starting sequence number and
// 0x10 ends it. For a session the receiver keeps the 802.11 partial-state
// scoreboard (64 sequence numbers from its window start) and answers each
// A-MPDU of that TID and each BlockAckReq with a compressed BlockAck, SIFS
// after the PPDU. Frames of other TIDs, lone MPDUs of a session (normally
// acknowledged, but recorded in the scoreboard) and stations without a
// session get no BlockAck.
#include <algorithm>
#include <cstring>

#include "device/adapter.h"
#include "device/bytes.h"
#include "device/dialect.h"
#include "sim/sim.h"

namespace dev {

namespace {

constexpr uint8_t kModifyAddBa = 0x08, kModifyRemoveBa = 0x10;
constexpr uint8_t kStaAdd = 0;
constexpr uint16_t kSequenceModulo = 4096;
constexpr uint16_t kScoreboard = 64;         // sequence numbers a BlockAck reports
constexpr uint16_t kHalfSequenceSpace = 2048;
constexpr uint8_t kTypeMask = 0x0C, kTypeControl = 0x04, kTypeData = 0x08;
constexpr uint8_t kSubtypeMask = 0xF0, kSubtypeBar = 0x80, kQosBit = 0x80;
constexpr uint8_t kBlockAckFc = 0x94;
constexpr uint16_t kBaControlCompressed = 0x0004;
constexpr unsigned kTidShift = 12;
constexpr size_t kBarLength = 20;            // header, BAR control, starting sequence control

// Sequence numbers are 12-bit: the distance forward from one to the other.
uint16_t distance(uint16_t from, uint16_t to) { return static_cast<uint16_t>((to - from) & (kSequenceModulo - 1)); }

// The scoreboard moved so that it starts at `start` (ahead of its start).
void move_to(Adapter::FirmwareTables::RxBaSession& s, uint16_t start) {
    const uint16_t d = distance(s.start, start);
    s.bitmap = d >= kScoreboard ? 0 : s.bitmap >> d;
    s.start = start;
}

// A received MPDU of the session: inside the scoreboard its bit, ahead of
// it the scoreboard ends at it; behind it (old) nothing changes.
void record(Adapter::FirmwareTables::RxBaSession& s, uint16_t sequence) {
    const uint16_t d = distance(s.start, sequence);
    if (d >= kHalfSequenceSpace) return;
    if (d >= kScoreboard) {
        move_to(s, static_cast<uint16_t>((sequence + kSequenceModulo - (kScoreboard - 1)) % kSequenceModulo));
        s.bitmap |= 1ull << (kScoreboard - 1);
        return;
    }
    s.bitmap |= 1ull << d;
}

// The scoreboard's bits seen from another start.
uint64_t bitmap_from(const Adapter::FirmwareTables::RxBaSession& s, uint16_t start) {
    const uint16_t ahead = distance(s.start, start);
    if (ahead < kHalfSequenceSpace) return ahead >= kScoreboard ? 0 : s.bitmap >> ahead;
    const uint16_t behind = distance(start, s.start);
    return behind >= kScoreboard ? 0 : s.bitmap << behind;
}

size_t qos_offset(const std::vector<uint8_t>& f) {
    return (f[1] & 0x03) == 0x03 ? 30 : 24;  // both DS bits: address 4
}

}  // namespace

void Adapter::rx_ba_station_command(const AddStaView& v) {
    const uint8_t id = v.address_block[8];
    const uint8_t mask = v.address_block[9];
    if (v.mode == kStaAdd) {  // a station added anew starts without sessions
        std::erase_if(fw_.rx_ba, [id](const auto& e) { return e.first.first == id; });
        return;
    }
    // MAC type 0 carries the starting sequence control, the others its number.
    const uint16_t ssn = info_.mac_type == 0 ? static_cast<uint16_t>(v.ba_ssn >> 4) : v.ba_ssn;
    if (mask & kModifyAddBa)
        fw_.rx_ba[{id, static_cast<uint8_t>(v.ba_add_tid & 0x0F)}] = {static_cast<uint16_t>(ssn % kSequenceModulo), 0};
    if (mask & kModifyRemoveBa) fw_.rx_ba.erase({id, static_cast<uint8_t>(v.ba_remove_tid & 0x0F)});
}

bool Adapter::rx_ampdu_member(const AirRx& rx) {
    if (rx_ampdu_reference_ != rx.ampdu_reference) rx_ampdu_.clear();
    rx_ampdu_reference_ = rx.ampdu_reference;
    // A member too faded to hear is lost; the PPDU still ends with its last.
    if (rx.dbm >= air::kSensitivityDbm) rx_ampdu_.push_back(rx);
    if (!rx.ampdu_last) return true;  // the PPDU goes on
    rx_ampdu_reference_ = 0;
    if (rx_ampdu_.empty()) return false;
    AirRx whole = rx_ampdu_.front();
    whole.ampdu_reference = 0;
    whole.ampdu_last = false;
    whole.aggregate.clear();
    for (size_t i = 1; i < rx_ampdu_.size(); ++i) whole.aggregate.push_back(rx_ampdu_[i].frame);
    rx_ampdu_.clear();
    return air_receive(whole);
}

void Adapter::rx_ba_answer(const AirRx& rx) {
    if (!fw_.rxon || rx.bad_crc || rx.frame.size() < 16) return;
    const std::vector<uint8_t>& f = rx.frame;
    const bool bar = (f[0] & kTypeMask) == kTypeControl && (f[0] & kSubtypeMask) == kSubtypeBar;
    const bool qosData = f.size() >= 24 && (f[0] & kTypeMask) == kTypeData && (f[0] & kQosBit) != 0;
    const bool aggregate = !rx.aggregate.empty() && qosData;
    if (!bar && !qosData) return;
    std::array<uint8_t, 6> transmitter{};
    std::memcpy(transmitter.data(), f.data() + 10, 6);
    const auto station = std::find_if(fw_.stations.begin(), fw_.stations.end(), [&](const auto& e) {
        return std::equal(transmitter.begin(), transmitter.end(), e.second.address_block.begin());
    });
    if (station == fw_.stations.end()) return;
    if (!bar && !aggregate) {
        // A lone MPDU of a session, normally acknowledged: its bit all the same.
        const size_t q = qos_offset(f);
        if (f.size() < q + 2) return;
        const auto s = fw_.rx_ba.find({station->first, static_cast<uint8_t>(f[q] & 0x0F)});
        if (s != fw_.rx_ba.end()) record(s->second, static_cast<uint16_t>(le16(f.data() + 22) >> 4));
        return;
    }
    uint8_t tid = 0;
    uint16_t start = 0;
    if (bar) {
        if (f.size() < kBarLength) return;
        tid = static_cast<uint8_t>(le16(f.data() + 16) >> kTidShift);
        const auto s = fw_.rx_ba.find({station->first, tid});
        if (s == fw_.rx_ba.end()) return;
        start = static_cast<uint16_t>(le16(f.data() + 18) >> 4);
        if (distance(s->second.start, start) < kHalfSequenceSpace) move_to(s->second, start);
    } else {
        const size_t q = qos_offset(f);
        if (f.size() < q + 2) return;
        tid = f[q] & 0x0F;
        const auto s = fw_.rx_ba.find({station->first, tid});
        if (s == fw_.rx_ba.end()) return;
        std::vector<const std::vector<uint8_t>*> members{&f};
        for (const auto& m : rx.aggregate) members.push_back(&m);
        for (const auto* m : members) {
            // Only the session's TID counts; a member that is no QoS data of it is not recorded.
            if (m->size() < std::max<size_t>(q + 2, 24) || (((*m)[0] & kTypeMask) != kTypeData) || ((*m)[q] & 0x0F) != tid) continue;
            record(s->second, static_cast<uint16_t>(le16(m->data() + 22) >> 4));
        }
        start = s->second.start;
    }
    const FirmwareTables::RxBaSession& s = fw_.rx_ba.at({station->first, tid});
    std::vector<uint8_t> ba(16, 0);
    ba[0] = kBlockAckFc;
    std::copy(transmitter.begin(), transmitter.end(), ba.begin() + 4);
    std::copy(fw_.rxon->node.begin(), fw_.rxon->node.end(), ba.begin() + 10);
    std::vector<uint8_t> tail(12, 0);
    put16(tail, 0, static_cast<uint16_t>(kBaControlCompressed | tid << kTidShift));
    put16(tail, 2, static_cast<uint16_t>(start << 4));
    const uint64_t bitmap = bitmap_from(s, start);
    for (int i = 0; i < 8; ++i) tail[4 + i] = static_cast<uint8_t>(bitmap >> (8 * i));
    ba.insert(ba.end(), tail.begin(), tail.end());
    const uint16_t channel = rx.channel;
    const bool band24 = rx.band24.value_or(rx.channel <= 14);
    // The control response rate of the frames it answers, SIFS after them (the band's).
    air::Frame eliciting;
    eliciting.ht = rx.ht;
    eliciting.mcs = rx.ht ? rx.rate_code : 0;
    eliciting.rate_500k = rx.ht ? 0 : rate_500k(rx.rate_code);
    const uint8_t rate = air::control_response_rate(eliciting);
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + 10ull * air::sifs_us(band24), [this, alive, channel, band24, rate, frame = std::move(ba)]() mutable {
        if (auto a = alive.lock(); a && *a) radio_send(channel, band24, rate, std::move(frame));
    });
}

}  // namespace dev
