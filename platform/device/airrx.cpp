// The radio's receiver: frames on the air pass the firmware's RXON (channel
// and filter) and go into the receive ring as the family's notifications.
#include <algorithm>
#include <cstring>

#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {

constexpr uint8_t kNtfyQnlRxFrame = 0x1B, kNtfyRxPhy = 0xC0, kNtfyRxMpdu = 0xC1, kNtfyRxFrame = 0xC3;
constexpr uint16_t kNotification = 0x8000;
constexpr uint32_t kFilterPromiscuous = 0x01, kFilterControl = 0x02, kFilterGroup = 0x04,
                   kFilterAssociated = 0x20, kFilterBeacons = 0x40;
constexpr uint8_t kFcBeacon = 0x80;
constexpr uint32_t kStatusPanContext = 2u << 22;
constexpr size_t kHead = 60;     // the fixed part of 0xC0 and 0xC3
constexpr uint8_t kPhyBytes = 4;  // PHY data the firmware puts before the frame
constexpr uint8_t kAgc = 60;      // AGC gain the firmware reports
constexpr uint8_t kRateFlagHt = 0x01, kRateFlagCck = 0x02;
constexpr uint16_t kPhyFlag24 = 0x1, kPhyFlagCck = 0x2, kPhyFlagChainA = 0x10, kPhyFlagAggregate = 0x80;

void append32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The firmware's rate code of a legacy rate (0 when none has it).
uint8_t rate_code(uint8_t units) {
    for (uint8_t code : {0x0D, 0x0F, 0x05, 0x07, 0x09, 0x0B, 0x01, 0x03, 0x0A, 0x14, 0x37, 0x6E})
        if (rate_500k(code) == units) return code;
    return 0;
}

bool same(const uint8_t* a, const std::array<uint8_t, 6>& b) { return std::memcmp(a, b.data(), 6) == 0; }

// Whether the RXON's filter lets the frame in.
bool passes(const RxonView& rxon, const std::vector<uint8_t>& f) {
    if (f.size() < 10) return false;
    if (rxon.filter & kFilterPromiscuous) return true;
    const uint8_t type = f[0] & 0x0C;
    const uint8_t* a1 = f.data() + 4;
    const bool group = (a1[0] & 1) != 0;
    const bool broadcast = group && std::all_of(a1, a1 + 6, [](uint8_t b) { return b == 0xFF; });
    if (type == 0x04) return same(a1, rxon.node) || (rxon.filter & kFilterControl) != 0;
    if (f.size() < 24) return false;
    if (!group && !same(a1, rxon.node)) return false;
    if (group && !broadcast && !(rxon.filter & kFilterGroup)) return false;
    // Associated, other BSSs' beacons reach the host only with the beacons bit
    // (the BSS's own do: the host follows its changes).
    if (f[0] == kFcBeacon && (rxon.filter & kFilterAssociated) && !(rxon.filter & kFilterBeacons) &&
        !same(f.data() + 16, rxon.bssid))
        return false;
    if (type == 0x08 && (rxon.filter & kFilterAssociated)) {
        const uint8_t ds = f[1] & 0x03;
        const uint8_t* bssid = ds == 0x02 ? f.data() + 10 : ds == 0x01 ? f.data() + 4 : f.data() + 16;
        if (ds != 0x03 && !same(bssid, rxon.bssid)) return false;
    }
    return true;
}

// The PHY part of 0xC0 and 0xC3 in the Tarvik and Velnor layouts.
// The reception's time: the TSF (low and high word) and the beacon time.
std::vector<uint8_t> head(bool velnor, const Adapter::AirRx& rx, bool band24, bool aggregate, uint64_t tsf,
                          uint32_t beacon_time) {
    std::vector<uint8_t> h(kHead, 0);
    put32(h, 4, static_cast<uint32_t>(tsf));
    put32(h, 8, static_cast<uint32_t>(tsf >> 32));
    put32(h, 12, beacon_time);
    const uint8_t signal = static_cast<uint8_t>(rx.dbm + 95);
    const uint8_t chain = static_cast<uint8_t>(signal - 51 + kAgc);
    uint16_t flags = kPhyFlagChainA;
    if (band24) flags |= kPhyFlag24;
    if (rx.cck) flags |= kPhyFlagCck;
    if (aggregate) flags |= kPhyFlagAggregate;
    put16(h, 16, flags);
    put16(h, 18, rx.channel);
    if (velnor) {
        put32(h, 24, static_cast<uint32_t>(kAgc) << 9);
        h[28] = chain;
    } else {
        put16(h, 22, static_cast<uint16_t>(kAgc << 7));
        h[24] = chain;
    }
    h[52] = rx.rate_code;
    // The rate word's flags byte: HT (an MCS) or CCK, as a transmit rate word has them.
    h[53] = static_cast<uint8_t>((rx.ht ? kRateFlagHt : 0) | (rx.cck ? kRateFlagCck : 0));
    return h;
}

}  // namespace

uint32_t Adapter::rx_buffers_held() const {
    const bool qnl = !info_.tvk_dma;
    const uint32_t config = regs_[(qnl ? 0xC00 : 0x1C00) / 4];
    const uint32_t n = 1u << ((config >> 20) & 0xF);
    const uint32_t host_write = regs_[(qnl ? 0xC20 : 0x1BC8) / 4] % n;
    return (host_write + n - rx_closed_) % n;
}

void Adapter::air_heard(const air::Frame& f) {
    if (bluetooth_holds_radio()) return;  // the antenna is Bluetooth's
    // Energy on its channel keeps the medium busy, whoever the frame is for.
    if (firmware_running_ && fw_.rxon && f.dbm >= air::kSensitivityDbm && f.channel == fw_.rxon->channel &&
        f.band24 == ((fw_.rxon->flags & kRxonFlagBand24) != 0))
        air_counters_.busy_us += f.duration_us != 0 ? f.duration_us : air::airtime_us(f.rate_500k, f.bytes.size());
    // An answer to what it sent (ACK, BlockAck, the BlockAckReq's) counts
    // only when it reaches the MAC: above the sensitivity, on the channel and
    // band it sends on (its RXON's; without one channel 1 in 2.4 GHz, as
    // schedule_attempts() has it).
    const std::optional<RxonView>& sending =
        on_air_.busy && !on_air_.frames.empty() ? frame_rxon(on_air_.frames.front()) : fw_.rxon;
    const bool reaches = f.dbm >= air::kSensitivityDbm && f.channel == (sending ? sending->channel : 1) &&
                         f.band24 == (sending ? (sending->flags & kRxonFlagBand24) != 0 : true);
    if (reaches && take_block_ack(f)) return;  // the answer to its A-MPDU: the MAC's own
    if (reaches && tx_bar_answer_heard(f)) return;  // the answer to its BlockAckReq: the same
    if (f.bytes.size() >= air::kAckFrameBytes && f.bytes[0] == air::kFcAck) {
        if (reaches) tx_ack_heard(f);
        return;
    }
    AirRx rx;
    rx.pan = pan_hears(f);
    if (!rx.pan && fw_.rxon && station_away_at(sim::now())) return;  // the radio is on the PAN's channel
    rx.frame = f.bytes;
    rx.channel = f.channel;
    rx.band24 = f.band24;
    rx.dbm = f.dbm;
    rx.cck = !f.ht && (f.rate_500k == 2 || f.rate_500k == 4 || f.rate_500k == 11 || f.rate_500k == 22);
    rx.rate_code = f.ht ? f.mcs : rate_code(f.rate_500k);
    rx.ht = f.ht;
    rx.ampdu_reference = f.ampdu_reference;
    rx.ampdu_last = f.ampdu_last;
    // An A-MPDU's members are answered by a BlockAck, never one by one.
    if (f.ampdu_reference != 0) {
        air_receive(rx);
        return;
    }
    rx.stamp = tsf();
    const uint64_t end = air::frame_end(f);
    if (end <= sim::now()) return air_taken(f, rx);
    const uint64_t token = ++air_pending_token_;
    air_pending_.push_back({f.time, f.bytes, token, false});
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(end, [this, alive, token, f, rx]() mutable {
        if (auto a = alive.lock(); !a || !*a) return;
        const auto it = std::find_if(air_pending_.begin(), air_pending_.end(),
                                     [&](const AirPending& p) { return p.token == token; });
        if (it == air_pending_.end()) return;
        rx.bad_crc = it->ruined;
        air_pending_.erase(it);
        air_taken(f, rx);
    });
}

// The MAC acknowledges what it hears whole and error-free addressed to one
// of its nodes, whether or not its filter passes the frame to the host or
// the receive FIFO has room for it.
void Adapter::air_taken(const air::Frame& f, AirRx& rx) {
    air_receive(rx);
    if (!rx.bad_crc && air_hears(rx)) ibss_heard_beacon(f);
    if (rx.bad_crc || medium_ == nullptr || !air::wants_ack(f.bytes) || !air_hears(rx)) return;
    const std::optional<RxonView>& rxon = fw_.rxon;
    const std::optional<RxonView>& pan = fw_.pan_rxon;
    const uint8_t* a1 = f.bytes.data() + 4;
    if (!(rxon && same(a1, rxon->node)) && !(pan && same(a1, pan->node))) return;
    air::Frame ack = air::ack_for(f, kTransmitDbm, "adapter");
    const uint64_t at = ack.time;
    medium_->send_at(at, std::move(ack), air_station());
}

void Adapter::air_lost(const air::Frame& f) {
    // The ACK to the attempt on the air: unanswered after all.
    if (on_air_.busy && on_air_.live && on_air_.acked && on_air_.ack_start == f.time &&
        f.bytes.size() >= air::kAckFrameBytes && f.bytes[0] == air::kFcAck)
        on_air_.acked = false;
    for (AirPending& p : air_pending_)
        if (p.time == f.time && p.bytes == f.bytes) p.ruined = true;
}

bool Adapter::air_hears(const AirRx& rx) const {
    const bool band24 = rx.band24.value_or(rx.channel <= 14);
    if (!firmware_running_ || rx.dbm < air::kSensitivityDbm || bluetooth_holds_radio()) return false;
    if (scanning()) {
        const ScanRun& run = *scan_run_;
        return !rx.pan && run.listening && run.scan.channels[run.entry].channel == rx.channel && run.band24 == band24;
    }
    if (measure_run_) {
        const MeasureRun& run = *measure_run_;
        return run.listening && !rx.pan && run.command.entries[run.entry].channel == rx.channel &&
               run.command.band24 == band24;
    }
    const std::optional<RxonView>& rxon = rx.pan ? fw_.pan_rxon : fw_.rxon;
    return rxon && rxon->channel == rx.channel && ((rxon->flags & kRxonFlagBand24) != 0) == band24;
}

bool Adapter::air_receive(const AirRx& rx) {
    if (rx.ampdu_reference != 0) return rx_ampdu_member(rx);
    // A channel is its number and its band: 5 GHz channel 11 is not 2.4 GHz channel 11.
    const bool band24 = rx.band24.value_or(rx.channel <= 14);
    // A measurement holds the radio: it hears the entry's channel only.
    const bool measured = firmware_running_ && measure_run_ && !scanning() && measure_heard(rx, band24);
    if (firmware_running_ && measure_run_ && !scanning() && !measured) return false;
    if (!firmware_running_ || rx.dbm < air::kSensitivityDbm) return false;
    if (scanning()) {
        // The radio is where the scan dwells, the command's filter in place
        // of the RXON's; the second context hears nothing meanwhile.
        ScanRun& run = *scan_run_;
        if (rx.pan || !run.listening || run.scan.channels[run.entry].channel != rx.channel || run.band24 != band24)
            return false;
        ++run.heard;
        RxonView view = fw_.rxon.value_or(RxonView{});
        view.filter = run.filter;
        if (!passes(view, rx.frame) || !rx.aggregate.empty()) return false;
        ++run.passed;
    } else {
        const std::optional<RxonView>& rxon = rx.pan ? fw_.pan_rxon : fw_.rxon;
        if (!rxon || (!measured && (rxon->channel != rx.channel || ((rxon->flags & kRxonFlagBand24) != 0) != band24)) ||
            !passes(*rxon, rx.frame))
            return false;
        for (const auto& m : rx.aggregate)
            if (!passes(*rxon, m)) return false;
    }
    // The MAC follows its BSS's beacons whatever becomes of them on the way to the host.
    if (!rx.bad_crc) beacon_watch_heard(rx.frame, rx.channel, band24);
    pan_client_heard(rx);
    // What it takes wakes it; a data frame starts the power table's receive time-out.
    if (asleep_ && !waking_) asleep_ = false;
    if ((rx.frame[0] & 0x0C) == 0x08)
        note_data(true);
    else
        note_activity();
    // Lost in a full receive FIFO (the host lends no buffers): an overrun.
    size_t bytes = kHead + kPhyBytes + rx.frame.size() + 16;
    for (const auto& m : rx.aggregate) bytes += m.size() + 16;
    if (!rx_fifo_room(bytes)) return false;
    uint32_t status = (rx.bad_crc ? 0 : kRxStatusCrcOk) | kRxStatusNoOverrun;
    if (!rx.bad_crc) ++(rx.cck ? air_counters_.rx_cck : air_counters_.rx_ofdm);
    if (rx.pan) status |= kStatusPanContext;
    // A protected frame decrypted in place where the firmware holds its key (fwciphers.cpp).
    std::vector<uint8_t> frame = rx.frame;
    const uint32_t single = status | rx_unprotect(frame, rx.pan, false);
    const uint16_t claimed = static_cast<uint16_t>(rx.frame.size() + rx.claim_extra);
    const uint64_t stamp = rx.stamp.value_or(tsf());  // when it came
    const uint32_t beacon_time = beacon_time_of(stamp);
    if (info_.mac_type == 0) {
        std::vector<uint8_t> n{kPhyBytes, 0, static_cast<uint8_t>(rx.dbm + 95), kAgc, 0, 0, 0, 0};
        n.insert(n.end(), kPhyBytes, 0);
        std::vector<uint8_t> middle(8, 0);
        put16(middle, 0, rx.channel);
        put16(middle, 2, static_cast<uint16_t>((band24 ? kPhyFlag24 : 0) | (rx.cck ? kPhyFlagCck : 0)));
        middle[5] = rx.rate_code;
        put16(middle, 6, claimed);
        n.insert(n.end(), middle.begin(), middle.end());
        n.insert(n.end(), frame.begin(), frame.end());
        append32(n, single);
        append32(n, static_cast<uint32_t>(stamp));
        append32(n, static_cast<uint32_t>(stamp >> 32));
        append32(n, beacon_time);
        send_packet(kNtfyQnlRxFrame, kNotification, n);
        rx_ba_answer(rx);
        return true;
    }
    const bool velnor = info_.mac_type >= 2;
    if (rx.aggregate.empty()) {
        std::vector<uint8_t> n = head(velnor, rx, band24, false, stamp, beacon_time);
        n[1] = kPhyBytes;
        put16(n, 56, claimed);
        n.insert(n.end(), kPhyBytes, 0);
        n.insert(n.end(), frame.begin(), frame.end());
        append32(n, single);
        send_packet(kNtfyRxFrame, kNotification, n);
        rx_ba_answer(rx);
        return true;
    }
    // An aggregate: the PHY notification, then each member.
    send_packet(kNtfyRxPhy, kNotification, head(velnor, rx, band24, true, stamp, beacon_time));
    std::vector<std::vector<uint8_t>> members{rx.frame};
    members.insert(members.end(), rx.aggregate.begin(), rx.aggregate.end());
    for (size_t i = 0; i < members.size(); ++i) {
        std::vector<uint8_t> m = members[i];
        const uint32_t raw = status | rx_unprotect(m, rx.pan, true);
        std::vector<uint8_t> n(4, 0);
        put16(n, 0, static_cast<uint16_t>(m.size() + (i == 0 ? rx.claim_extra : 0)));
        n.insert(n.end(), m.begin(), m.end());
        append32(n, raw);
        send_packet(kNtfyRxMpdu, kNotification, n);
    }
    rx_ba_answer(rx);
    return true;
}

}  // namespace dev
