// The adapter model's transmitter: which queues the scheduler runs, the
// firmware's handling of each frame command (refusals, the link-quality
// rate, MSDU numbering), one transmission on the air at a time for the air
// time of its attempts (with the RTS/CTS or CTS-to-self exchange its command
// asks for), and the response after it.
#include <algorithm>

#include "device/adapter.h"
#include "device/airtime.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {

constexpr uint64_t kRadioAwayPoll = 10000;  // 1 ms: a waiting attempt looks again


constexpr uint8_t kHcAddSta = 0x18;
constexpr uint8_t kHcLinkQuality = 0x4E;
constexpr size_t kLinkQualityBytes = 88, kLinkQualityRatesAt = 20;
constexpr size_t kLinkQualityFlagsAt = 4, kLinkQualityMimoEndAt = 5, kLinkQualitySingleAntAt = 6,
                 kLinkQualityDualAntAt = 7, kLinkQualityAggTimeAt = 12, kLinkQualityAggFramesAt = 15;
constexpr uint8_t kLinkQualitySequenceShift = 1, kLinkQualitySequenceMask = 0x7;
constexpr uint8_t kLastTableEntry = 15;
constexpr uint32_t kTxStatusFailed = 0x83;     // the data retry limit reached, or not sent
constexpr uint32_t kTxStatusRtsFailed = 0x82;  // the RTS retry limit reached
constexpr uint32_t kTxFlagRts = 0x2, kTxFlagCtsToSelf = 0x4;
constexpr uint32_t kTxFlagAck = 0x8, kTxFlagStaRate = 0x10, kTxFlagFirmwareSequence = 0x2000;
constexpr size_t kTkipMic = 8;  // Pirka: the MIC the command carries, sent behind the last fragment
constexpr uint8_t kCipherMask = 0x7, kCipherWep = 1, kCipherCcmp = 2, kCipherTkip = 3, kCipherCkip = 5;
constexpr uint32_t kTxFlagMoreFragments = 0x4000;
constexpr uint32_t kLifetimeUnlimited = 0xFFFFFFFF;
constexpr unsigned kQueues = 20;
constexpr size_t kAmpduDelimiter = 4;
constexpr unsigned kMaxWindow = 64;  // what a compressed bitmap covers
constexpr uint8_t kNtfyBaSsn = 0xC5;
// Scheduler memory of an aggregation queue: its context (window size, frame
// limit) and its translate entry ((station << 4) | TID).
constexpr uint32_t kSchedulerBaseRegister = 0x2C00;
constexpr uint32_t kWideContext = 0x600, kNarrowContext = 0x380;
constexpr uint32_t kWideTranslate = 0x7E0, kNarrowTranslate = 0x500;
constexpr uint32_t kContextWindowInWord1 = 0x400000;  // the window in the second word, no frame limit
constexpr uint8_t kFcBlockAck = 0x94, kFcBlockAckReq = 0x84, kFcRetry = 0x08;
constexpr uint16_t kBaControlCompressed = 0x0004;
constexpr unsigned kBaControlTidShift = 12;
constexpr size_t kBarBytes = 20;        // without its FCS
constexpr size_t kBlockAckBytes = 28;   // without its FCS
constexpr size_t kBlockAckPsdu = 32;    // with it
constexpr uint64_t kSchedulerReaction = 20;  // 2 us from a scheduler write to the next fetch
// Scheduler registers (periphery).
constexpr uint32_t kWideQueueStatus = 0x2D0C, kNarrowQueueStatus = 0x2D04;
constexpr uint32_t kWideActivation = 0x2C10, kNarrowActivation = 0x2C1C;
constexpr uint32_t kWideActive = 0x8, kNarrowActive = 0x1;
constexpr uint32_t kQnlSchedulerOn = 0x2E00, kQnlQueueEnable = 0x2E10;

constexpr uint8_t kFcRts = 0xB4, kFcCts = 0xC4;
constexpr size_t kAddress = 6;

uint16_t sequence_control(const std::vector<uint8_t>& frame) { return le16(frame.data() + 22); }

bool group_frame(const std::vector<uint8_t>& frame) { return frame.size() < 10 || (frame[4] & 1) != 0; }

constexpr size_t kMacHeader = 24;
constexpr uint8_t kFcMoreFragments = 0x04;  // second byte of frame control
constexpr uint8_t kFcTypeMask = 0x0C, kFcTypeControl = 0x04;

// A data or management frame whose receiver the firmware expects to acknowledge it.
bool expects_ack(const Adapter::Frame& f) {
    return f.tx && (f.tx->tx_flags & kTxFlagAck) && f.frame.size() >= kMacHeader && !group_frame(f.frame) &&
           (f.frame[0] & kFcTypeMask) != kFcTypeControl;
}
bool more_fragments(const std::vector<uint8_t>& frame) {
    return frame.size() >= kMacHeader && (frame[1] & kFcMoreFragments) != 0;
}

// The protection the command asks for; a group frame has no receiver to answer an RTS.
Protection protection(const TxView& t, const std::vector<uint8_t>& frame) {
    if (frame.size() < 16) return Protection::None;  // no transmitter address
    if ((t.tx_flags & kTxFlagRts) && !group_frame(frame)) return Protection::Rts;
    if (t.tx_flags & kTxFlagCtsToSelf) return Protection::CtsToSelf;
    return Protection::None;
}

// An RTS (receiver and transmitter from the frame) or a CTS to `to`, without FCS.
std::vector<uint8_t> control_frame(uint8_t fc, uint16_t duration, const uint8_t* to, const uint8_t* from) {
    std::vector<uint8_t> c(from != nullptr ? 16 : 10, 0);
    c[0] = fc;
    put16(c.data() + 2, duration);
    std::copy(to, to + kAddress, c.begin() + 4);
    if (from != nullptr) std::copy(from, from + kAddress, c.begin() + 10);
    return c;
}

}  // namespace

bool Adapter::queue_served(uint32_t queue) const {
    if (queue >= kQueues) return false;
    if (info_.mac_type == 0) return prph(kQnlSchedulerOn) != 0 && (prph(kQnlQueueEnable) >> queue & 1);
    const bool wide = info_.mac_type >= 2;
    const uint32_t status = prph((wide ? kWideQueueStatus : kNarrowQueueStatus) + 4 * queue);
    const uint32_t fifo = wide ? (status & 7) : ((status >> 1) & 7);
    const bool active = (status & (wide ? kWideActive : kNarrowActive)) != 0;
    return active && (prph(wide ? kWideActivation : kNarrowActivation) >> fifo & 1);
}

// A scheduler register changed: a queue it started has frames to serve.
void Adapter::tx_scheduler_written(uint32_t address) {
    const bool qnl = info_.mac_type == 0;
    const bool wide = info_.mac_type >= 2;
    const uint32_t status = wide ? kWideQueueStatus : kNarrowQueueStatus;
    const bool relevant = qnl ? (address == kQnlSchedulerOn || address == kQnlQueueEnable)
                              : (address == (wide ? kWideActivation : kNarrowActivation) ||
                                 (address >= status && address < status + 4 * kQueues));
    if (!relevant) return;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kSchedulerReaction, [this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        const uint32_t commands = command_queue();
        if (tx_read_[commands] != tx_write_[commands]) consume_tx(commands);
        tx_kick();
    });
}

std::optional<Adapter::FirmwareTables::LinkQuality> Adapter::FirmwareTables::read_link_quality(
    std::span<const uint8_t> body, bool sequenced) {
    if (body.size() < kLinkQualityBytes) return std::nullopt;
    LinkQuality lq;
    for (size_t i = 0; i < lq.rates.size(); ++i) lq.rates[i] = le32(body.data() + kLinkQualityRatesAt + 4 * i);
    // Tarvik keeps no sequence: its responses name the table by the first rate.
    lq.sequence =
        sequenced ? static_cast<uint8_t>(body[kLinkQualityFlagsAt] >> kLinkQualitySequenceShift & kLinkQualitySequenceMask)
                  : 0;
    lq.mimo_end = body[kLinkQualityMimoEndAt];
    lq.single_stream_antennas = body[kLinkQualitySingleAntAt];
    lq.dual_stream_antennas = body[kLinkQualityDualAntAt];
    lq.agg_time_us = le16(body.data() + kLinkQualityAggTimeAt);
    lq.agg_frames = body[kLinkQualityAggFramesAt];
    return lq;
}

void Adapter::keep_tx_command(uint8_t id, const std::vector<uint8_t>& payload) {
    if (id == kHcLinkQuality && payload.size() >= kLinkQualityBytes) {
        if (auto lq = FirmwareTables::read_link_quality(payload, info_.mac_type >= 2)) fw_.link_quality[payload[0]] = *lq;
    } else if (id == kHcAddSta) {
        const Dialect d = info_.mac_type == 0 ? Dialect::Pirka : info_.mac_type == 1 ? Dialect::Tarvik : Dialect::Velnor;
        if (auto v = read_add_sta(d, payload); v && v->mode == 0) fw_.link_quality.erase(v->address_block[8]);
    }
}

// The frame length of a command counts what goes on the air: the bytes
// fetched, the FCS and what the cipher adds: WEP its IV and ICV, CCMP its MIC
// and TKIP its ICV behind the host's CCMP header or IV (on Pirka also the
// command's TKIP MIC behind the last fragment). The bytes the firmware fetches for it.
size_t Adapter::bytes_to_fetch(const TxView& t) const {
    size_t added = kFcsBytes;
    switch (t.security & kCipherMask) {
        case kCipherWep:
        case kCipherCkip:
            added += 8;
            break;
        case kCipherCcmp:
            added += 8;
            break;
        case kCipherTkip:
            added += 4;
            if (info_.mac_type == 0 && !(t.tx_flags & kTxFlagMoreFragments)) added += kTkipMic;
            break;
        default:
            break;
    }
    return t.frame_length > added ? t.frame_length - added : 0;
}

// What the firmware decides for one frame command: refused, or its rate,
// its sequence number and its status. `fetched` counts the bytes behind the
// command (the frame and what followed it).
void Adapter::firmware_tx(Frame& f, size_t fetched) {
    if (flushing_) {
        f.status = kTxStatusFailed;
        return;
    }
    if (!tx_statuses_.empty()) {
        f.status = tx_statuses_.front();
        tx_statuses_.pop_front();
    } else {
        f.status = tx_status_;
    }
    // A frame command refused by a test (refuse_command of the frame command
    // 0x1C) goes nowhere, as one naming no station.
    constexpr uint8_t kFrameCommand = 0x1C;
    auto refusal = refusals_.find(kFrameCommand);
    const bool refusedByTest = refusal != refusals_.end() && refusal->second > 0;
    if (refusedByTest) --refusal->second;
    if (refusedByTest || !f.tx || fetched != bytes_to_fetch(*f.tx) || !fw_.stations.contains(f.tx->station_id)) {
        f.refused = true;
        f.status = kTxStatusFailed;
        return;
    }
    const TxView& t = *f.tx;
    // Held past its lifetime (microseconds from the hand-over; 0 has none
    // left): reported expired, never sent.
    if (t.life_time != kLifetimeUnlimited &&
        (sim::now() - tx_handed_[f.queue][f.tfd_index]) / 10 >= t.life_time) {
        f.expired = true;
        f.status = kTxStatusExpired;
        return;
    }
    f.air_rate = t.rate;
    if (t.tx_flags & kTxFlagStaRate) {
        auto lq = fw_.link_quality.find(t.station_id);
        if (lq == fw_.link_quality.end()) {
            f.refused = true;
            f.status = kTxStatusFailed;
            return;
        }
        // The table as it is now serves every attempt of this frame.
        f.from_table = true;
        f.table = lq->second.rates;
        f.table_start = info_.mac_type == 0 ? 0 : std::min(t.rate_table, kLastTableEntry);
        f.table_sequence = lq->second.sequence;
        f.air_rate = f.attempt_rate(0);
    }
    if (info_.mac_type == 0 && !f.from_table) f.chain = rate_chain(t);
    if ((t.tx_flags & kTxFlagFirmwareSequence) && f.frame.size() >= 24) {
        const uint16_t fragment = sequence_control(f.frame) & 0xF;
        if (fragment == 0) tx_sequence_ = (tx_sequence_ + 1) & 0xFFF;
        put16(f.frame.data() + 22, static_cast<uint16_t>(tx_sequence_ << 4 | fragment));
    }
    if (!tx_protect(f)) {
        f.refused = true;
        f.status = kTxStatusFailed;
        return;
    }
    // A unicast frame nobody answers: every RTS or every data retry the
    // command allows, then given up.
    if (!group_frame(f.frame)) {
        // On a medium the ACKs on the air decide, attempt by attempt (an RTS
    // still has its answer from the receiver's presence).
        if (medium_ != nullptr && f.status == 1 && (t.tx_flags & kTxFlagAck) &&
            protection(t, f.frame) != Protection::Rts) {
            f.live = true;
            return;
        }
        if (answered(f.frame)) return;
        if (protection(t, f.frame) == Protection::Rts) {
            f.rts_failures = static_cast<uint8_t>(std::min(1u + t.retry_a, 255u));
            f.status = kTxStatusRtsFailed;
        } else if (t.tx_flags & kTxFlagAck) {
            f.retries = t.retry_b;
            f.status = kTxStatusFailed;
        }
    }
}

// QNL's attempts of a frame: the first at its command's rate, each rate for
// the tries of its entry in the fallback table, then the entry's fallback,
// up to the data retry limit. Without a table (or for a rate the table has
// not) every attempt goes at the command's rate.
std::vector<uint8_t> Adapter::rate_chain(const TxView& t) const {
    const auto& table = fw_.rate_scaling[1] ? fw_.rate_scaling[1] : fw_.rate_scaling[0];
    if (!table) return {};
    const auto& e = table->entries;
    size_t index = e.size();
    for (size_t i = 0; i < e.size(); ++i)
        if (e[i].code == static_cast<uint8_t>(t.rate)) index = i;
    if (index == e.size()) return {};
    // An entry without tries passes on to its fallback; a cycle of such entries keeps the rate.
    auto next_with_tries = [&](size_t i) {
        for (size_t n = 0; n < e.size() && e[i].tries == 0; ++n) i = e[i].fallback;
        return i;
    };
    std::vector<uint8_t> chain;
    index = next_with_tries(index);
    unsigned left = e[index].tries;
    for (unsigned attempt = 0; attempt <= t.retry_b; ++attempt) {
        chain.push_back(attempt == 0 ? static_cast<uint8_t>(t.rate) : e[index].code);
        if (left > 1) {
            --left;
            continue;
        }
        index = next_with_tries(e[index].fallback);
        left = std::max<unsigned>(e[index].tries, 1);
    }
    return chain;
}

// Whether the frame's receiver acknowledges it (or answers its RTS): on an
// attached medium only a station there that hears it addressed to itself on
// the radio's channel; without one, every receiver but a silent one.
bool Adapter::answered(const std::vector<uint8_t>& frame) const {
    if (medium_ == nullptr) {
        std::array<uint8_t, 6> receiver;
        std::copy(frame.begin() + 4, frame.begin() + 10, receiver.begin());
        return !silent_.contains(receiver);
    }
    air::Frame probe;
    if (fw_.rxon) {
        probe.band24 = (fw_.rxon->flags & kRxonFlagBand24) != 0;
        probe.channel = fw_.rxon->channel;
    }
    probe.mhz = channel_mhz(probe.band24, probe.channel);
    probe.dbm = kTransmitDbm;
    probe.bytes = frame;
    return medium_->acknowledged(std::move(probe), air_station());
}

// The attempts of one frame on the air, from now: each goes into the air log
// at its start (a retry with the retry bit), behind the exchange its command
// asks for (an RTS answered by the receiver's CTS, or a CTS-to-self); RTS
// frames a silent receiver leaves unanswered go alone. The medium time of all.
uint32_t Adapter::schedule_attempts(Frame& f) {
    PhyMedium m;
    uint16_t channel = 1;
    if (const std::optional<RxonView>& rxon = frame_rxon(f)) {
        m.band24 = (rxon->flags & kRxonFlagBand24) != 0;
        m.short_preamble = (rxon->flags & kRxonFlagShortPreamble) != 0;
        m.short_slot = (rxon->flags & kRxonFlagShortSlot) != 0;
        m.ofdm_basic = rxon->ofdm_basic;
        m.cck_basic = rxon->cck_basic;
        channel = rxon->channel;
    }
    const bool group = group_frame(f.frame);
    const bool expectsAck = !group && f.tx && (f.tx->tx_flags & kTxFlagAck);
    const Protection guard = f.tx ? protection(*f.tx, f.frame) : Protection::None;
    const size_t psdu = f.frame.size() + kFcsBytes;
    uint64_t at = sim::now();
    uint32_t total = 0;
    AirTx base;
    base.queue = f.queue;
    base.mhz = channel_mhz(m.band24, channel);
    auto put = [&](AirTx a, uint64_t time, const PhyRate& r) {
        a.time = time;
        a.us = ppdu_us(r, a.frame.size() + kFcsBytes, m);
        a.rate_500k = r.rate_500k;
        a.ht = r.modulation == Modulation::Ht;
        a.mcs = r.mcs;
        a.bw40 = r.bw40;
        if (medium_ != nullptr) {
            std::weak_ptr<bool> alive = alive_;
            const bool band24 = m.band24;
            sim::schedule_device(a.time, [this, alive, a, channel, band24] {
                if (auto live = alive.lock(); live && *live) tx_on_medium(a, channel, band24);
            });
        }
        tx_air_.push_back(std::move(a));
    };
    AirTx rts = base;
    rts.control = true;
    // The RTS frames nobody answered (the frame itself never went, so its
    // first attempt's rate stays).
    for (unsigned i = 0; i < f.rts_failures; ++i) {
        const PhyRate rate = attempt_phy_rate(f, 0, m);
        const PhyRate control = protection_rate(rate, m);
        rts.frame = control_frame(kFcRts, protection_duration_us(guard, rate, psdu, m, expectsAck), &f.frame[4],
                                  &f.frame[10]);
        rts.attempt = static_cast<uint8_t>(i);
        put(rts, at + 10ull * difs_us(m), control);
        const uint32_t t = unanswered_rts_us(rate, m);
        total += t;
        at += 10ull * t;
    }
    const unsigned attempts = f.rts_failures != 0 ? 0 : 1u + f.retries;
    for (unsigned i = 0; i < attempts; ++i) {
        note_attempt_antennas(f.attempt_rate(i));
        const PhyRate rate = attempt_phy_rate(f, i, m);
        const PhyRate control = protection_rate(rate, m);
        // A burst's next fragment goes SIFS after the ACK before it, unprotected; its retries contend again.
        const bool burst = f.burst && i == 0;
        const Protection attemptGuard = burst ? Protection::None : guard;
        const uint32_t lead = burst ? sifs_us(m) : lead_in_us(attemptGuard, rate, m);
        const uint16_t guardDuration = protection_duration_us(attemptGuard, rate, psdu, m, expectsAck);
        if (attemptGuard == Protection::Rts)
            rts.frame = control_frame(kFcRts, guardDuration, &f.frame[4], &f.frame[10]);
        const bool last = i + 1 == attempts;
        const bool acked = expectsAck && last && f.status == 1;
        const uint64_t start = at + 10ull * difs_us(m);
        if (attemptGuard == Protection::Rts) {
            rts.attempt = static_cast<uint8_t>(i);
            put(rts, start, control);
            AirTx cts = base;
            cts.control = cts.from_peer = true;
            cts.attempt = rts.attempt;
            const uint32_t rtsUs = ppdu_us(control, kRtsBytes, m);
            const uint32_t ctsUs = ppdu_us(control_response_rate(control, m), kCtsBytes, m);
            cts.frame = control_frame(kFcCts, static_cast<uint16_t>(guardDuration - sifs_us(m) - ctsUs), &f.frame[10],
                                      nullptr);
            put(cts, start + 10ull * (rtsUs + sifs_us(m)), control_response_rate(control, m));
        } else if (attemptGuard == Protection::CtsToSelf) {
            AirTx cts = base;
            cts.control = true;
            cts.attempt = static_cast<uint8_t>(i);
            cts.frame = control_frame(kFcCts, guardDuration, &f.frame[10], nullptr);  // to its own address
            put(cts, start, control);
        }
        AirTx a = base;
        a.attempt = static_cast<uint8_t>(i);
        a.acked = acked;
        a.frame = f.frame;
        if (i > 0 && a.frame.size() >= 2) a.frame[1] |= 0x08;  // retry
        set_duration(f, a.frame, rate, m);
        put(std::move(a), at + 10ull * lead, rate);
        const uint32_t t = lead - difs_us(m) +
                           attempt_us(rate, psdu, m,
                                      !expectsAck ? AckOutcome::None : acked ? AckOutcome::Acked : AckOutcome::Missing);
        total += t;
        at += 10ull * t;
    }
    f.air_time = static_cast<uint16_t>(std::min<uint32_t>(total, 0xFFFF));
    return total;
}

// The next fragment's length on the air: the command's next-fragment
// length, or where the command leaves it 0 the frame length of the command
// waiting next in the queue (read ahead, not taken); 0 when neither says.
size_t Adapter::next_fragment_psdu(const Frame& f, uint32_t queue, uint64_t ring) {
    if (f.tx && f.tx->next_fragment_length != 0) return f.tx->next_fragment_length;
    if (tx_read_[queue] == tx_write_[queue]) return 0;
    Frame next;
    std::vector<uint8_t> bytes;
    if (!read_tfd(queue, tx_read_[queue], ring, next, bytes, false) || bytes.size() < 4) return 0;
    const Dialect d = info_.mac_type == 0 ? Dialect::Pirka : info_.mac_type == 1 ? Dialect::Tarvik : Dialect::Velnor;
    const auto t = read_tx(d, std::span<const uint8_t>(bytes).subspan(4));
    return t ? t->frame_length : 0;
}

// The firmware fills the Duration of the frames it expects acknowledged
// (control frames keep theirs: a PS-Poll carries its association ID there).
void Adapter::set_duration(const Frame& f, std::vector<uint8_t>& frame, const PhyRate& rate,
                           const PhyMedium& m) const {
    if (!expects_ack(f) || frame.size() < kMacHeader) return;
    put16(frame.data() + 2, acked_duration_us(rate, m, more_fragments(frame) ? f.next_psdu : 0));
}

void Adapter::tx_on_medium(const AirTx& a, uint16_t channel, bool band24) {
    if (medium_ == nullptr) return;
    air::Frame f;
    f.channel = channel;
    f.band24 = band24;
    f.mhz = a.mhz;
    f.rate_500k = a.rate_500k;
    f.ht = a.ht;
    f.mcs = a.mcs;
    f.bw40 = a.bw40;
    f.dbm = kTransmitDbm;
    f.bytes = a.frame;
    f.duration_us = a.us;
    f.from = a.from_peer ? "peer" : "adapter";
    f.ampdu_reference = a.ampdu_reference;
    f.ampdu_last = a.ampdu_last;
    medium_->send(std::move(f), air_station());
}

// An attempt at a rate word whose antennas (bits 14-16) the firmware's
// HC_TX_ANT_CONFIG does not allow: counted (it goes on the allowed ones).
void Adapter::note_attempt_antennas(uint32_t rate_word) {
    constexpr unsigned kAntennaShift = 14;
    constexpr uint32_t kAntennas = 0x7;
    if (info_.mac_type < 2 || !fw_.tx_antennas) return;
    if (((rate_word >> kAntennaShift) & kAntennas & ~uint32_t{*fw_.tx_antennas}) != 0) ++tx_off_antenna_;
}

// The rate of a frame's attempt; a rate word naming no rate goes at the band's lowest rate.
PhyRate Adapter::attempt_phy_rate(const Frame& f, unsigned attempt, const PhyMedium& m) const {
    return phy_rate(f.attempt_rate(attempt), info_.mac_type == 0).value_or(*phy_rate(m.band24 ? 0x0A : 0x0D, true));
}

// The medium the RXON puts the radio on.
static PhyMedium rxon_medium(const std::optional<RxonView>& rxon, uint16_t& channel) {
    PhyMedium m;
    channel = 1;
    if (rxon) {
        m.band24 = (rxon->flags & kRxonFlagBand24) != 0;
        m.short_preamble = (rxon->flags & kRxonFlagShortPreamble) != 0;
        m.short_slot = (rxon->flags & kRxonFlagShortSlot) != 0;
        m.ofdm_basic = rxon->ofdm_basic;
        m.cck_basic = rxon->cck_basic;
        channel = rxon->channel;
    }
    return m;
}

// One attempt of the live frame: DIFS, the frame on the air, then the ACK
// time-out, at whose end the air has answered or not.
void Adapter::tx_live_attempt(uint64_t generation) {
    // Away on a scan's or a measurement's channel the frame's next attempt waits for the radio's return.
    if (radio_away()) {
        std::weak_ptr<bool> alive = alive_;
        sim::schedule_device(sim::now() + kRadioAwayPoll, [this, alive, generation] {
            if (auto a = alive.lock(); a && *a && on_air_.busy && on_air_.generation == generation)
                tx_live_attempt(generation);
        });
        return;
    }
    Frame& f = on_air_.frames.front();
    uint16_t channel = 1;
    const PhyMedium m = rxon_medium(frame_rxon(f), channel);
    const PhyRate rate = attempt_phy_rate(f, on_air_.attempt, m);
    note_attempt_antennas(f.attempt_rate(on_air_.attempt));
    const bool burst = f.burst && on_air_.attempt == 0;
    AirTx a;
    a.queue = static_cast<uint8_t>(on_air_.queue);
    a.mhz = channel_mhz(m.band24, channel);
    a.time = sim::now() + 10ull * (burst ? sifs_us(m) : difs_us(m));
    a.rate_500k = rate.rate_500k;
    a.ht = rate.modulation == Modulation::Ht;
    a.mcs = rate.mcs;
    a.bw40 = rate.bw40;
    a.attempt = static_cast<uint8_t>(on_air_.attempt);
    a.frame = f.frame;
    if (on_air_.attempt > 0 && a.frame.size() >= 2) a.frame[1] |= air::kFcRetry;
    set_duration(f, a.frame, rate, m);
    a.us = ppdu_us(rate, f.frame.size() + kFcsBytes, m);
    const uint64_t start = sim::now();
    std::weak_ptr<bool> alive = alive_;
    const bool band24 = m.band24;
    // A CTS to itself first when the command asks for one, the frame SIFS
    // after it (not within a burst, which the Durations before it protect).
    const Protection guard = f.tx && !burst ? protection(*f.tx, f.frame) : Protection::None;
    if (guard == Protection::CtsToSelf) {
        const PhyRate control = protection_rate(rate, m);
        AirTx cts = a;
        cts.control = true;
        cts.rate_500k = control.rate_500k;
        cts.ht = false;
        cts.mcs = 0;
        cts.bw40 = false;
        cts.frame = control_frame(kFcCts, protection_duration_us(guard, rate, f.frame.size() + kFcsBytes, m, true),
                                  &f.frame[10], nullptr);
        cts.us = ppdu_us(control, cts.frame.size() + kFcsBytes, m);
        sim::schedule_device(cts.time, [this, alive, cts, channel, band24] {
            if (auto live = alive.lock(); live && *live) tx_on_medium(cts, channel, band24);
        });
        tx_air_.push_back(std::move(cts));
        a.time = start + 10ull * lead_in_us(guard, rate, m);
    }
    on_air_.attempt_end = a.time + 10ull * a.us;
    on_air_.attempt_start = start;
    on_air_.acked = false;
    on_air_.checked = false;
    on_air_.ack_end = 0;
    sim::schedule_device(a.time, [this, alive, a, channel, band24] {
        if (auto live = alive.lock(); live && *live) tx_on_medium(a, channel, band24);
    });
    tx_air_.push_back(std::move(a));
    const unsigned attempt = on_air_.attempt;
    sim::schedule_device(on_air_.attempt_end + 10ull * ack_timeout_us(rate, m), [this, alive, generation, attempt] {
        if (auto live = alive.lock(); live && *live) tx_live_check(generation, attempt);
    });
}

// The attempt's outcome: at the end of the ACK that answered it, else at the
// ACK time-out.
void Adapter::tx_live_check(uint64_t generation, unsigned attempt) {
    if (!on_air_.busy || !on_air_.live || on_air_.generation != generation || on_air_.attempt != attempt ||
        on_air_.checked)
        return;
    // An ACK that began in time decides at its end (a collision may ruin it first).
    if (on_air_.acked && on_air_.ack_end > sim::now()) return;
    on_air_.checked = true;
    const uint64_t start = on_air_.attempt_start;
    Frame& f = on_air_.frames.front();
    uint16_t channel = 1;
    const PhyMedium m = rxon_medium(frame_rxon(f), channel);
    const PhyRate rate = attempt_phy_rate(f, on_air_.attempt, m);
    const size_t psdu = f.frame.size() + kFcsBytes;
    const bool acked = on_air_.acked;
    const bool burst = f.burst && on_air_.attempt == 0;
    const Protection guard = f.tx && !burst ? protection(*f.tx, f.frame) : Protection::None;
    const uint32_t lead = burst ? sifs_us(m) : lead_in_us(guard, rate, m);
    const uint32_t us = lead - difs_us(m) + attempt_us(rate, psdu, m, acked ? AckOutcome::Acked : AckOutcome::Missing);
    on_air_.total_us += us;
    const unsigned limit = f.tx ? f.tx->retry_b : 0;
    const bool last = acked || on_air_.attempt >= limit;
    if (acked) tx_air_.back().acked = true;
    std::weak_ptr<bool> alive = alive_;
    if (!last) {
        ++on_air_.attempt;
        sim::schedule_device(std::max<uint64_t>(sim::now(), start + 10ull * us), [this, alive, generation] {
            if (auto a = alive.lock(); a && *a && on_air_.busy && on_air_.generation == generation)
                tx_live_attempt(generation);
        });
        return;
    }
    f.retries = static_cast<uint8_t>(on_air_.attempt);
    f.status = acked ? 1 : kTxStatusFailed;
    f.air_time = static_cast<uint16_t>(std::min<uint32_t>(on_air_.total_us, 0xFFFF));
    if (on_air_.log_index < frames_.size()) {
        frames_[on_air_.log_index].status = f.status;
        frames_[on_air_.log_index].retries = f.retries;
        frames_[on_air_.log_index].air_time = f.air_time;
    }
    // Acknowledged: done when the ACK has left the air (a burst's next fragment follows SIFS later).
    const uint64_t end = acked && on_air_.ack_end != 0 ? std::max(sim::now(), on_air_.ack_end) : start + 10ull * us;
    sim::schedule_device(end, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) tx_finished(generation);
    });
}

// An ACK to the live frame's transmitter address after the attempt's end.
void Adapter::tx_ack_heard(const air::Frame& ack) {
    if (!on_air_.busy || !on_air_.live || on_air_.frames.empty()) return;
    const std::vector<uint8_t>& frame = on_air_.frames.front().frame;
    if (frame.size() < 16 || ack.time < on_air_.attempt_end) return;
    std::array<uint8_t, 6> transmitter;
    std::copy_n(frame.begin() + 10, 6, transmitter.begin());
    if (!air::is_ack_to(ack, transmitter) || on_air_.acked) return;
    on_air_.acked = true;
    on_air_.ack_start = ack.time;
    on_air_.ack_end = air::frame_end(ack);
    // The outcome is known once the ACK has been received whole.
    std::weak_ptr<bool> alive = alive_;
    const uint64_t generation = on_air_.generation;
    const unsigned attempt = on_air_.attempt;
    sim::schedule_device(on_air_.ack_end, [this, alive, generation, attempt] {
        if (auto live = alive.lock(); live && *live) tx_live_check(generation, attempt);
    });
}

// A BlockAckReq is answered by a BlockAck, never by an ACK: a compressed
// BlockAckReq ends acknowledged on a compressed BlockAck of its TID from its
// receiver to its transmitter after the attempt's end.
bool Adapter::tx_bar_answer_heard(const air::Frame& f) {
    if (!on_air_.busy || !on_air_.live || on_air_.frames.empty()) return false;
    const std::vector<uint8_t>& bar = on_air_.frames.front().frame;
    const std::vector<uint8_t>& b = f.bytes;
    if (bar.size() < kBarBytes || bar[0] != kFcBlockAckReq || b.size() < kBlockAckBytes || b[0] != kFcBlockAck)
        return false;
    if (f.time < on_air_.attempt_end) return false;
    if (!std::equal(b.begin() + 4, b.begin() + 10, bar.begin() + 10) ||
        !std::equal(b.begin() + 10, b.begin() + 16, bar.begin() + 4))
        return false;
    const uint16_t request = le16(bar.data() + 16), answer = le16(b.data() + 16);
    if (!(request & kBaControlCompressed) || !(answer & kBaControlCompressed) ||
        (request >> kBaControlTidShift) != (answer >> kBaControlTidShift))
        return false;
    on_air_.acked = true;
    return true;
}

void Adapter::hold_tx_reports(bool hold) {
    hold_tx_reports_ = hold;
    if (hold) return;
    auto held = std::move(held_tx_reports_);
    held_tx_reports_.clear();
    for (auto& [queue, frames] : held) {
        std::vector<Frame*> batch;
        for (Frame& f : frames) batch.push_back(&f);
        report_frames(queue, batch);
    }
}

// The medium is free: the next queue in the round with a frame for the air.
void Adapter::tx_kick() {
    // Bluetooth's time, or the radio away from the BSS's channel: the frames wait.
    if (on_air_.busy || bluetooth_holds_radio() || radio_away()) return;
    // A quiet interval: nothing goes until it ends.
    if (const std::optional<uint64_t> end = quiet_until()) {
        std::weak_ptr<bool> alive = alive_;
        sim::schedule_device(*end, [this, alive] {
            if (auto a = alive.lock(); a && *a && firmware_running_) tx_kick();
        });
        return;
    }
    // A fragment burst keeps the medium for its queue's next fragment.
    if (burst_.open && burst_.at == sim::now()) {
        const uint32_t q = burst_.queue;
        if (q != command_queue() && static_cast<int>(q) != stuck_queue_ && queue_served(q) && !aggregating(q)) {
            follow_scheduler_read_ptr(q);
            if (tx_read_[q] != tx_write_[q]) {
                tx_transmit(q);
                return;
            }
        }
    }
    burst_.open = false;
    for (unsigned i = 0; i < kQueues; ++i) {
        const uint32_t q = (tx_next_queue_ + i) % kQueues;
        if (q == command_queue() || static_cast<int>(q) == stuck_queue_ || !queue_served(q)) continue;
        // A frame held for a sleeping station: its queue waits until the host lets it out.
        if (const auto held = ps_held_.find(q); held != ps_held_.end()) {
            if (ps_waits(held->second.front())) continue;
            std::vector<Frame> batch = std::move(held->second);
            ps_held_.erase(held);
            tx_next_queue_ = (q + 1) % kQueues;
            tx_go(q, std::move(batch));
            return;
        }
        follow_scheduler_read_ptr(q);
        const bool retries = aggregating(q) && std::any_of(aggregation_[q].window.begin(), aggregation_[q].window.end(),
                                                            [](const WindowFrame& w) { return !w.acked && !w.given_up; });
        if (tx_read_[q] == tx_write_[q] && !retries) continue;
        tx_next_queue_ = (q + 1) % kQueues;
        tx_transmit(q);
        return;
    }
}

// Fetches the next frame of the queue (on an aggregating queue every frame
// waiting, up to a window) and puts it on the air; refused frames are
// answered at once.
void Adapter::tx_transmit(uint32_t queue) {
    if (aggregating(queue)) {
        tx_transmit_aggregate(queue);
        return;
    }
    uint64_t ring = 0;
    if (!tx_ring_base(queue, ring)) return;
    note_activity();
    std::vector<Frame> batch, refused;
    for (uint32_t& r = tx_read_[queue]; r != tx_write_[queue] && batch.empty(); r = (r + 1) % 256) {
        Frame f;
        if (!fetch_frame(queue, r, ring, f)) break;
        (f.refused || f.expired ? refused : batch).push_back(std::move(f));
        if (!refused.empty()) {
            r = (r + 1) % 256;
            break;
        }
    }
    // Refused and expired frames never reach the air: answered at once.
    for (Frame& f : refused) {
        frames_.push_back(f);
        report_frames(queue, {&f});
    }
    if (batch.empty()) {
        burst_.open = false;
        if (!refused.empty()) tx_kick();
        return;
    }
    {
        Frame& f = batch.front();
        f.burst = burst_.open && burst_.queue == queue && burst_.at == sim::now() && expects_ack(f) &&
                  sequence_control(f.frame) == burst_.sequence_control &&
                  std::equal(burst_.receiver.begin(), burst_.receiver.end(), f.frame.begin() + 4);
        burst_.open = false;
        if (more_fragments(f.frame) && expects_ack(f)) f.next_psdu = next_fragment_psdu(f, queue, ring);
    }
    tx_go(queue, std::move(batch));
}

void Adapter::tx_go(uint32_t queue, std::vector<Frame> batch) {
    if (ps_waits(batch.front())) {
        ps_held_[queue] = std::move(batch);
        tx_kick();
        return;
    }
    ps_let_out(batch.front());
    // Time-sharing: the frame waits, holding the transmitter, for its context's slot.
    if (const std::optional<uint64_t> wait = pan_slot_wait(frame_context(batch.front()))) {
        on_air_ = {};
        on_air_.busy = true;
        on_air_.queue = queue;
        on_air_.generation = ++tx_generation_;
        on_air_.frames = std::move(batch);
        const uint64_t generation = on_air_.generation;
        std::weak_ptr<bool> alive = alive_;
        sim::schedule_device(*wait, [this, alive, generation, queue] {
            if (auto a = alive.lock(); !a || !*a || !on_air_.busy || on_air_.generation != generation) return;
            std::vector<Frame> waited = std::move(on_air_.frames);
            on_air_ = {};
            tx_start(queue, std::move(waited));
        });
        return;
    }
    tx_start(queue, std::move(batch));
}

// The fetched frame goes on the air: attempt by attempt on a medium, else its
// attempts scheduled at once.
void Adapter::tx_start(uint32_t queue, std::vector<Frame> batch) {
    if (batch.front().live) {
        frames_.push_back(batch.front());
        on_air_ = {};
        on_air_.busy = on_air_.live = true;
        on_air_.queue = queue;
        on_air_.generation = ++tx_generation_;
        on_air_.log_index = frames_.size() - 1;
        on_air_.frames = std::move(batch);
        tx_live_attempt(on_air_.generation);
        return;
    }
    const uint32_t us = schedule_attempts(batch.front());
    for (const Frame& f : batch) frames_.push_back(f);
    on_air_.busy = true;
    on_air_.queue = queue;
    on_air_.generation = ++tx_generation_;
    on_air_.frames = std::move(batch);
    const uint64_t generation = on_air_.generation;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + 10ull * us, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) tx_finished(generation);
    });
}

void Adapter::tx_finished(uint64_t generation) {
    if (!on_air_.busy || on_air_.generation != generation) return;
    if (on_air_.aggregate) {
        tx_aggregate_done();
        return;
    }
    std::vector<Frame> done = std::move(on_air_.frames);
    const uint32_t queue = on_air_.queue;
    on_air_ = {};
    note_activity();
    // An acknowledged fragment with more to follow: its next fragment goes now + SIFS.
    burst_.open = false;
    if (done.size() == 1 && done.front().status == 1 && expects_ack(done.front()) &&
        more_fragments(done.front().frame)) {
        const Frame& f = done.front();
        burst_.open = true;
        burst_.queue = queue;
        burst_.sequence_control = static_cast<uint16_t>(sequence_control(f.frame) + 1);
        std::copy_n(f.frame.begin() + 4, kAddress, burst_.receiver.begin());
        burst_.at = sim::now();
    }
    for (const Frame& f : done)
        if (!f.frame.empty() && (f.frame[0] & 0x0C) == 0x08) {
            note_data(false);
            break;
        }
    if (hold_tx_reports_) {
        held_tx_reports_.emplace_back(queue, std::move(done));
        tx_kick();
        return;
    }
    std::vector<Frame*> batch;
    for (Frame& f : done) batch.push_back(&f);
    report_frames(queue, batch);
    tx_kick();
}

// A flush of the queues in `mask` ends the transmission on the air for one of them, failed.
void Adapter::tx_abort(uint32_t mask) {
    if (burst_.open && (mask >> burst_.queue & 1)) burst_.open = false;
    for (auto held = ps_held_.begin(); held != ps_held_.end();) {
        if (!(mask >> held->first & 1)) {
            ++held;
            continue;
        }
        std::vector<Frame> done = std::move(held->second);
        const uint32_t queue = held->first;
        held = ps_held_.erase(held);
        std::vector<Frame*> batch;
        for (Frame& f : done) {
            f.status = kTxStatusFailed;
            frames_.push_back(f);
            batch.push_back(&f);
        }
        report_frames(queue, batch);
    }
    if (!on_air_.busy || !(mask >> on_air_.queue & 1)) return;
    if (on_air_.aggregate) {
        // The members fail with the queue's window (the flush clears it);
        // those that went for the first time are answered failed.
        AggregationQueue& a = aggregation_[on_air_.queue];
        std::vector<Frame> failed;
        for (size_t i : on_air_.members) {
            if (i >= a.window.size()) continue;
            WindowFrame& w = a.window[i];
            w.frame.status = kTxStatusFailed;
            frames_.push_back(w.frame);
            if (!w.reported) failed.push_back(w.frame);
            w.reported = true;
        }
        const uint32_t queue = on_air_.queue;
        on_air_ = {};
        std::vector<Frame*> batch;
        for (Frame& f : failed) batch.push_back(&f);
        report_frames(queue, batch, a.start);
        return;
    }
    std::vector<Frame> done = std::move(on_air_.frames);
    const uint32_t queue = on_air_.queue;
    on_air_ = {};
    std::vector<Frame*> batch;
    for (Frame& f : done) {
        f.status = kTxStatusFailed;
        batch.push_back(&f);
    }
    report_frames(queue, batch);
}

// ---- aggregation queues ----------------------------------------------------------------

Adapter::AggregationSetup Adapter::aggregation_setup(uint32_t queue) const {
    const bool wide = info_.mac_type >= 2;
    const uint32_t base = prph(kSchedulerBaseRegister);
    const uint32_t context = base + (wide ? kWideContext : kNarrowContext) + 8 * queue;
    const uint32_t w0 = memory32(context), w1 = memory32(context + 4);
    uint32_t window = 0, limit = 0;
    if (w1 & kContextWindowInWord1) {
        window = limit = w1 & 0x7F;
    } else {
        window = w0 & 0x7F;
        limit = (w1 >> 16) & 0x7F;
    }
    if (window == 0 || window > kMaxWindow) window = kMaxWindow;
    if (limit == 0 || limit > window) limit = window;
    const uint32_t entry = base + (wide ? kWideTranslate : kNarrowTranslate) + 2 * queue;
    const uint16_t value = static_cast<uint16_t>(memory32(entry & ~3u) >> (8 * (entry & 2)));
    AggregationSetup s;
    s.window = static_cast<uint8_t>(window);
    s.limit = static_cast<uint8_t>(limit);
    s.station = static_cast<uint8_t>((value >> 4) & 0x1F);
    s.tid = static_cast<uint8_t>(value & 0xF);
    return s;
}

PhyMedium Adapter::phy_medium(uint16_t& channel) const {
    PhyMedium m;
    channel = 1;
    if (fw_.rxon) {
        m.band24 = (fw_.rxon->flags & kRxonFlagBand24) != 0;
        m.short_preamble = (fw_.rxon->flags & kRxonFlagShortPreamble) != 0;
        m.short_slot = (fw_.rxon->flags & kRxonFlagShortSlot) != 0;
        m.ofdm_basic = fw_.rxon->ofdm_basic;
        m.cck_basic = fw_.rxon->cck_basic;
        channel = fw_.rxon->channel;
    }
    return m;
}

// Takes into the window what waits in the ring while the window has room,
// and sends what it holds unacknowledged as one A-MPDU.
void Adapter::tx_transmit_aggregate(uint32_t queue) {
    uint64_t ring = 0;
    if (!tx_ring_base(queue, ring)) return;
    note_activity();
    AggregationQueue& a = aggregation_[queue];
    const AggregationSetup s = aggregation_setup(queue);
    bool settled = false;  // a frame had its turn without going on the air
    while (a.window.size() < s.window && tx_read_[queue] != tx_write_[queue]) {
        WindowFrame w;
        if (!fetch_frame(queue, tx_read_[queue], ring, w.frame)) break;
        tx_read_[queue] = (tx_read_[queue] + 1) % 256;
        if (w.frame.refused || w.frame.expired) {
            // Answered at once, alone; its place in the window is done.
            w.given_up = w.reported = true;
            frames_.push_back(w.frame);
            report_frames(queue, {&w.frame}, a.start);
        } else if (w.frame.status != 1) {
            w.given_up = settled = true;  // a status pushed for it: failed at its turn
        }
        a.window.push_back(std::move(w));
    }
    std::vector<size_t> members;
    for (size_t i = 0; i < a.window.size() && members.size() < s.limit; ++i)
        if (!a.window[i].acked && !a.window[i].given_up) members.push_back(i);
    if (members.empty()) {
        const bool moved = !a.window.empty() && a.window.front().given_up;
        if (settled || moved) {
            aggregate_report(queue, {}, 0, 0);
            tx_kick();
        }
        return;
    }
    // The station's table as it is at this turn gives the rate.
    const WindowFrame& first = a.window[members.front()];
    const FirmwareTables::LinkQuality* table = nullptr;
    if (first.frame.tx && (first.frame.tx->tx_flags & kTxFlagStaRate)) {
        const auto it = fw_.link_quality.find(first.frame.tx->station_id);
        if (it != fw_.link_quality.end()) table = &it->second;
    }
    const uint8_t start = first.frame.tx ? std::min(first.frame.tx->rate_table, kLastTableEntry) : 0;
    const uint32_t word = table != nullptr ? table->rates[start] : first.frame.air_rate;
    const std::optional<PhyRate> rate = phy_rate(word, false);
    // No A-MPDU in a non-HT PPDU; a frame alone on its first turn needs none.
    // (Without a medium there is no PPDU: the window goes as one exchange.)
    const bool alone = members.size() == 1 && first.sent == 0 && !first.reported;
    if (medium_ != nullptr && (!rate || rate->modulation != Modulation::Ht || alone)) {
        tx_transmit_lone(queue, members.front(), table);
        return;
    }
    if (table != nullptr && table->agg_frames != 0 && members.size() > table->agg_frames)
        members.resize(table->agg_frames);
    if (table != nullptr && table->agg_time_us != 0) {
        uint16_t channel = 1;
        const PhyMedium m = phy_medium(channel);
        size_t psdu = 0, fit = 0;
        for (size_t k = 0; k < members.size(); ++k) {
            if (k > 0) psdu = (psdu + 3) & ~size_t{3};
            psdu += kAmpduDelimiter + a.window[members[k]].frame.frame.size() + kFcsBytes;
            if (k > 0 && ppdu_us(*rate, psdu, m) > table->agg_time_us) break;
            fit = k + 1;
        }
        members.resize(fit);
    }
    std::vector<Frame*> frames;
    std::vector<bool> retried;
    for (size_t i : members) {
        Frame& f = a.window[i].frame;
        if (table != nullptr) {
            f.from_table = true;
            f.table = table->rates;
            f.table_start = start;
            f.table_sequence = table->sequence;
        }
        f.air_rate = word;
        frames.push_back(&f);
        retried.push_back(a.window[i].sent > 0);
    }
    const uint32_t us = schedule_ampdu(frames, retried);
    const std::vector<uint8_t>& head = frames.front()->frame;
    on_air_.busy = true;
    on_air_.queue = queue;
    on_air_.generation = ++tx_generation_;
    on_air_.aggregate = true;
    on_air_.members = std::move(members);
    if (head.size() >= 16) {
        std::copy(head.begin() + 4, head.begin() + 10, on_air_.receiver.begin());
        std::copy(head.begin() + 10, head.begin() + 16, on_air_.transmitter.begin());
    }
    const uint64_t generation = on_air_.generation;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + 10ull * us, [this, alive, generation] {
        if (auto live = alive.lock(); live && *live) tx_finished(generation);
    });
}

// A frame of the window as a single MPDU: attempt by attempt when it asks
// for an ACK, its earlier turns counted; otherwise answered at once by the
// receiver's presence (or failed after every attempt left).
void Adapter::tx_transmit_lone(uint32_t queue, size_t member, const FirmwareTables::LinkQuality* table) {
    WindowFrame& w = aggregation_[queue].window[member];
    Frame f = w.frame;
    if (table != nullptr) {
        f.from_table = true;
        f.table = table->rates;
        f.table_start = f.tx ? std::min(f.tx->rate_table, kLastTableEntry) : 0;
        f.table_sequence = table->sequence;
        f.air_rate = f.attempt_rate(0);
    }
    const unsigned limit = f.tx ? f.tx->retry_b : 0;
    const unsigned earlier = std::min(w.sent, limit);
    on_air_ = {};
    on_air_.busy = on_air_.aggregate = on_air_.lone = true;
    on_air_.queue = queue;
    on_air_.generation = ++tx_generation_;
    on_air_.members = {member};
    on_air_.log_index = SIZE_MAX;  // the window logs it when it leaves
    if (f.tx && (f.tx->tx_flags & kTxFlagAck) && protection(*f.tx, f.frame) != Protection::Rts) {
        on_air_.live = true;
        on_air_.attempt = earlier;
        on_air_.frames.push_back(std::move(f));
        tx_live_attempt(on_air_.generation);
        return;
    }
    const bool ok = answered(f.frame);
    f.retries = static_cast<uint8_t>(std::min(ok ? earlier : limit, 255u));
    f.status = ok ? 1 : kTxStatusFailed;
    const uint32_t us = schedule_attempts(f);
    on_air_.frames.push_back(std::move(f));
    const uint64_t generation = on_air_.generation;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + 10ull * us, [this, alive, generation] {
        if (auto live = alive.lock(); live && *live) tx_finished(generation);
    });
}

// The lone frame's outcome: on its first turn a single frame's TX response;
// after an earlier turn (already answered) the notification alone.
void Adapter::tx_lone_done() {
    const uint32_t queue = on_air_.queue;
    AggregationQueue& a = aggregation_[queue];
    const size_t i = on_air_.members.empty() ? SIZE_MAX : on_air_.members.front();
    Frame f = on_air_.frames.empty() ? Frame{} : std::move(on_air_.frames.front());
    on_air_ = {};
    note_data(false);
    if (i >= a.window.size()) {  // the queue was configured anew meanwhile
        tx_kick();
        return;
    }
    WindowFrame& w = a.window[i];
    const bool again = w.reported;
    const uint16_t sequence = static_cast<uint16_t>(sequence_control(w.frame.frame) & 0xFFF0);
    w.sent = f.retries + 1u;
    f.status = f.status == 1 ? 1u : kTxStatusFailed;
    w.frame.retries = f.retries;
    w.frame.air_time = f.air_time;
    w.frame.from_table = f.from_table;
    w.frame.table = f.table;
    w.frame.table_start = f.table_start;
    w.frame.table_sequence = f.table_sequence;
    w.frame.air_rate = f.air_rate;
    w.acked = f.status == 1;
    w.given_up = !w.acked;
    if (again)
        aggregate_report(queue, std::make_pair(sequence, uint64_t{w.acked ? 1u : 0u}), 1, w.acked ? 1 : 0);
    else
        aggregate_report(queue, std::nullopt, 0, 0, false);
    tx_kick();
}

// One PPDU after DIFS: each MPDU behind its delimiter, padded to 4 bytes
// before the next. Each member reaches the medium when its bytes are in;
// the BlockAck is due SIFS after the end. The time until the BlockAck has
// gone by.
uint32_t Adapter::schedule_ampdu(const std::vector<Frame*>& members, const std::vector<bool>& retried) {
    uint16_t channel = 1;
    const PhyMedium m = phy_medium(channel);
    const PhyRate rate = phy_rate(members.front()->air_rate, false).value_or(*phy_rate(m.band24 ? 0x0A : 0x0D, true));
    note_attempt_antennas(members.front()->air_rate);
    if (++ampdu_reference_ == 0) ampdu_reference_ = 1;
    const uint64_t start = sim::now() + 10ull * difs_us(m);
    size_t psdu = 0;
    for (size_t k = 0; k < members.size(); ++k) {
        if (k > 0) psdu = (psdu + 3) & ~size_t{3};
        psdu += kAmpduDelimiter + members[k]->frame.size() + kFcsBytes;
        AirTx a;
        a.queue = members[k]->queue;
        a.mhz = channel_mhz(m.band24, channel);
        a.rate_500k = rate.rate_500k;
        a.ht = rate.modulation == Modulation::Ht;
        a.mcs = rate.mcs;
        a.bw40 = rate.bw40;
        a.time = start + 10ull * ppdu_us(rate, psdu, m);
        a.frame = members[k]->frame;
        if (retried[k] && a.frame.size() >= 2) a.frame[1] |= kFcRetry;
        a.ampdu_reference = ampdu_reference_;
        a.ampdu_last = k + 1 == members.size();
        if (medium_ != nullptr) {
            std::weak_ptr<bool> alive = alive_;
            const bool band24 = m.band24;
            sim::schedule_device(a.time, [this, alive, a, channel, band24] {
                if (auto live = alive.lock(); live && *live) tx_on_medium(a, channel, band24);
            });
        }
        tx_air_.push_back(std::move(a));
    }
    const uint32_t total = difs_us(m) + ppdu_us(rate, psdu, m) + sifs_us(m) +
                           ppdu_us(control_response_rate(rate, m), kBlockAckPsdu, m);
    for (Frame* f : members) f->air_time = static_cast<uint16_t>(std::min<uint32_t>(total, 0xFFFF));
    return total;
}

bool Adapter::take_block_ack(const air::Frame& frame) {
    const std::vector<uint8_t>& b = frame.bytes;
    if (!on_air_.busy || !on_air_.aggregate || b.size() < kBlockAckBytes || b[0] != kFcBlockAck) return false;
    if (!std::equal(b.begin() + 4, b.begin() + 10, on_air_.transmitter.begin()) ||
        !std::equal(b.begin() + 10, b.begin() + 16, on_air_.receiver.begin()))
        return false;
    if (!(le16(b.data() + 16) & kBaControlCompressed)) return false;  // not an answer this queue reads
    uint64_t bitmap = 0;
    for (int i = 7; i >= 0; --i) bitmap = bitmap << 8 | b[20 + static_cast<size_t>(i)];
    on_air_.block_ack = std::make_pair(le16(b.data() + 18), bitmap);
    return true;
}

// The BlockAck's time is over: each member's outcome from it.
void Adapter::tx_aggregate_done() {
    if (on_air_.lone) {
        tx_lone_done();
        return;
    }
    const uint32_t queue = on_air_.queue;
    AggregationQueue& a = aggregation_[queue];
    const std::vector<size_t> members = std::move(on_air_.members);
    const auto answer = on_air_.block_ack;
    const bool everyone = medium_ == nullptr && !silent_.contains(on_air_.receiver);
    on_air_ = {};
    note_data(false);  // an A-MPDU carries data
    uint16_t acked = 0;
    uint16_t start = 0;
    uint64_t bitmap = 0;
    if (answer) {
        start = answer->first;
        bitmap = answer->second;
    } else if (!members.empty()) {
        if (members.front() < a.window.size())
            start = static_cast<uint16_t>(sequence_control(a.window[members.front()].frame.frame) & 0xFFF0);
    }
    for (size_t i : members) {
        if (i >= a.window.size()) continue;  // the queue was configured anew meanwhile
        WindowFrame& w = a.window[i];
        ++w.sent;
        const uint16_t sequence = sequence_control(w.frame.frame) >> 4;
        const unsigned offset = (sequence - (start >> 4)) & 0xFFF;
        bool ok = false;
        if (answer)
            ok = offset < kMaxWindow && (bitmap >> offset & 1);
        else if (everyone && offset < kMaxWindow) {
            ok = true;
            bitmap |= uint64_t{1} << offset;
        }
        w.frame.retries = static_cast<uint8_t>(std::min(w.sent - 1, 255u));
        if (ok) {
            w.acked = true;
            ++acked;
        } else if (w.sent > (w.frame.tx ? w.frame.tx->retry_b : 0u)) {
            w.given_up = true;
        }
    }
    aggregate_report(queue, std::make_pair(start, bitmap), static_cast<uint16_t>(members.size()), acked, true,
                     &members);
    tx_kick();
}

// After an exchange: the TX response for the frames that had their first
// turn, the window moved past what is done, the block-ack notification.
void Adapter::aggregate_report(uint32_t queue, std::optional<std::pair<uint16_t, uint64_t>> answer, uint16_t sent,
                               uint16_t acked, bool notification, const std::vector<size_t>* exchange) {
    AggregationQueue& a = aggregation_[queue];
    // The notification names the agreement's receiver: the exchange's (or
    // the window's first) frame, taken before the window moves past it.
    std::array<uint8_t, 6> receiver{};
    {
        const std::vector<uint8_t>* head = nullptr;
        if (exchange != nullptr && !exchange->empty() && exchange->front() < a.window.size())
            head = &a.window[exchange->front()].frame.frame;
        else if (!a.window.empty())
            head = &a.window.front().frame.frame;
        if (head != nullptr && head->size() >= 10) std::copy(head->begin() + 4, head->begin() + 10, receiver.begin());
    }
    // The response lists an A-MPDU whole: its members on their first turn
    // and, with them, those going again (answered before).
    const bool whole = exchange != nullptr && exchange->size() > 1;
    std::vector<Frame> first;
    bool firstAcked = false;
    for (size_t k = 0; k < a.window.size(); ++k) {
        WindowFrame& w = a.window[k];
        if (w.reported || (w.sent == 0 && !w.given_up)) {
            if (whole && w.reported && std::find(exchange->begin(), exchange->end(), k) != exchange->end()) {
                first.push_back(w.frame);
                first.back().status = 0;
            }
            continue;
        }
        w.reported = true;
        first.push_back(w.frame);
        firstAcked = w.acked;
    }
    std::vector<Frame*> entries;
    for (Frame& f : first) {
        // Went on the air: in an A-MPDU its outcome follows in the
        // notification; alone, the status word tells it.
        if (f.status == 1) f.status = first.size() > 1 ? 0u : firstAcked ? 1u : kTxStatusFailed;
        entries.push_back(&f);
    }
    while (!a.window.empty() && (a.window.front().acked || a.window.front().given_up)) {
        WindowFrame& w = a.window.front();
        if (!w.frame.refused && !w.frame.expired) {
            if (w.acked) w.frame.status = 1;
            else if (w.frame.status == 1) w.frame.status = kTxStatusFailed;
            frames_.push_back(w.frame);
        }
        a.window.pop_front();
        a.start = static_cast<uint16_t>((a.start + 1) & 0xFFF);
    }
    report_frames(queue, entries, a.start);
    if (!notification || withhold_ || withhold_ba_ || info_.mac_type < 1) return;
    std::vector<uint8_t> n(info_.mac_type >= 2 ? kBaNotificationBytes : kBaNotificationBytesNarrow, 0);
    const AggregationSetup s = aggregation_setup(queue);
    std::copy(receiver.begin(), receiver.end(), n.begin());
    n[8] = s.station;
    n[9] = s.tid;
    if (answer) {
        put16(n.data() + 10, answer->first);
        for (int i = 0; i < 8; ++i) n[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(answer->second >> (8 * i));
    }
    if (info_.mac_type >= 2) {
        n[24] = static_cast<uint8_t>(sent);
        n[25] = static_cast<uint8_t>(acked);
    }
    put16(n.data() + 20, static_cast<uint16_t>(queue));
    put16(n.data() + 22, a.start);
    ba_notifications_.push_back(n);
    notify(kNtfyBaSsn, n);
}

}  // namespace dev
