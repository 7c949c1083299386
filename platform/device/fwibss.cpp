// The firmware in an independent BSS: it keeps the TSF the host set and puts
// the beacon template on the air at each target beacon transmission time,
// reporting every beacon; its awake-state report of the ad hoc power save;
// its statistics reports.
#include <algorithm>

#include "device/adapter.h"
#include "device/bytes.h"
#include "device/dialect.h"
#include "sim/sim.h"

namespace dev {

namespace {

constexpr uint8_t kNtfyBeacon = 0x90;
constexpr uint8_t kNtfyWhoIsAwake = 0x94;
constexpr uint8_t kNtfyStatistics = 0x9D;
constexpr uint8_t kDeviceIbss = 4;
constexpr uint32_t kFilterAssociated = 0x20;
constexpr uint64_t kTuUs = 1024;
constexpr uint32_t kBeaconSent = 1;       // the frame's status: sent
constexpr uint32_t kBeaconOwn = 1;        // this station sent the beacon
constexpr uint8_t kBeaconFrame = 0x80;    // management, subtype 8
constexpr size_t kTimestampAt = 24;       // behind the management header
constexpr uint32_t kStatsCleared = 0x1, kStatsBand24 = 0x2;
constexpr double kBeaconDbm = -55.0;  // the associated AP's beacons as heard

}  // namespace

uint64_t Adapter::tsf() const { return tsf_base_ + (sim::now() - tsf_set_at_) / 10; }

bool Adapter::ibss_active() const {
    return firmware_running_ && fw_.rxon && fw_.rxon->device_type == kDeviceIbss &&
           (fw_.rxon->filter & kFilterAssociated) && fw_.beacon && fw_.timing && fw_.timing->beacon_interval != 0;
}

// Runs after every host command: the beacons start, go on at the TSF's target
// times (which a new timing or TSF moves), or stop. A command that changes
// neither leaves the target time scheduled (and a beacon in its delay) alone.
void Adapter::ibss_update() {
    if (!ibss_active()) {
        ++ibss_generation_;
        ibss_next_tbtt_.reset();
        ibss_pending_ = false;
        return;
    }
    const uint64_t interval = fw_.timing->beacon_interval * kTuUs;
    const uint64_t next = (tsf() / interval + 1) * interval;
    if (ibss_next_tbtt_ == next) return;
    ++ibss_generation_;
    ibss_pending_ = false;
    ibss_schedule_tbtt(ibss_generation_);
}

void Adapter::ibss_schedule_tbtt(uint64_t generation) {
    const uint64_t interval = fw_.timing->beacon_interval * kTuUs;
    const uint64_t now = tsf();
    const uint64_t next = (now / interval + 1) * interval;
    ibss_next_tbtt_ = next;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + (next - now) * 10, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) ibss_tbtt(generation);
    });
}

// 802.11-2016 11.1.3.3: at each target time the beacon waits a random delay,
// uniform over 0 to twice aCWmin slot times (the DSSS PHY's 31 slots of
// 20 us for a CCK beacon, OFDM's 15 of 9 us, or of 20 us on 2.4 GHz without
// the short slot); a beacon of the IBSS heard meanwhile cancels it.
void Adapter::ibss_tbtt(uint64_t generation) {
    if (generation != ibss_generation_ || !ibss_active()) return;
    const uint8_t rate = rate_500k(static_cast<uint8_t>(fw_.beacon->tx.rate & 0xFF));
    const bool dsss = rate == 2 || rate == 4 || rate == 11 || rate == 22;
    const bool band24 = (fw_.rxon->flags & kRxonFlagBand24) != 0;
    const uint64_t slot_us = dsss || (band24 && !(fw_.rxon->flags & kRxonFlagShortSlot)) ? 20 : 9;
    const uint64_t window_us = 2 * (dsss ? 31 : 15) * slot_us;
    uint64_t z = unit_seed_ ^ 0x1B55BEAC0ull ^ ++ibss_draws_ * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    const uint64_t delay_us = (z ^ (z >> 31)) % (window_us + 1);
    ibss_pending_ = true;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + delay_us * 10, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) ibss_beacon(generation);
    });
    ibss_schedule_tbtt(generation);
}

void Adapter::ibss_beacon(uint64_t generation) {
    if (generation != ibss_generation_ || !ibss_active()) return;
    // The delay counts idle time only: a frame on the air (perhaps another
    // station's beacon) defers it to DIFS after its end.
    if (ibss_pending_ && medium_ != nullptr && air_station() != nullptr) {
        const uint64_t busy = medium_->busy_until(*air_station());
        if (busy > sim::now()) {
            const bool band24 = (fw_.rxon->flags & kRxonFlagBand24) != 0;
            const uint64_t difs_us = 10 + 2 * (band24 && !(fw_.rxon->flags & kRxonFlagShortSlot) ? 20 : 9);
            std::weak_ptr<bool> alive = alive_;
            sim::schedule_device(busy + difs_us * 10, [this, alive, generation] {
                if (auto a = alive.lock(); a && *a) ibss_beacon(generation);
            });
            return;
        }
    }
    if (!ibss_pending_) return;  // cancelled, and reported then
    ibss_pending_ = false;
    const uint64_t stamp = tsf();
    const FirmwareTables::Beacon& b = *fw_.beacon;
    std::vector<uint8_t> frame = b.frame;
    if (frame.size() >= kTimestampAt + 8 && frame[0] == kBeaconFrame)
        for (size_t i = 0; i < 8; ++i) frame[kTimestampAt + i] = static_cast<uint8_t>(stamp >> (8 * i));
    // On the air (and the attached medium) as any frame the radio sends.
    radio_send(fw_.rxon->channel, (fw_.rxon->flags & kRxonFlagBand24) != 0,
               rate_500k(static_cast<uint8_t>(b.tx.rate & 0xFF)), frame);
    ++beacons_;
    ibss_report(true, stamp);
}

// Whether this station sent the beacon of this target time.
void Adapter::ibss_report(bool sent, uint64_t stamp) { beacon_notify(fw_.beacon->tx, stamp, sent); }

// The family's TX response for one frame, then TSF low, TSF high and the
// sender word (a beacon another station's cancelled: status and sender 0).
void Adapter::beacon_notify(const TxView& tx, uint64_t stamp, bool sent) {
    const Dialect d = *dialect_of_mac_type(info_.mac_type);
    const size_t head = d == Dialect::Pirka ? 12 : d == Dialect::Tarvik ? 24 : 36;
    std::vector<uint8_t> n(head + 12, 0);
    const uint32_t status = sent ? kBeaconSent : 0;
    if (d == Dialect::Pirka) {
        n[3] = static_cast<uint8_t>(tx.rate);
        put32(n, 8, status);
    } else {
        n[0] = 1;
        put32(n, 4, tx.rate);
        put32(n, d == Dialect::Tarvik ? 20 : 32, status);
    }
    put32(n, head, static_cast<uint32_t>(stamp));
    put32(n, head + 4, static_cast<uint32_t>(stamp >> 32));
    put32(n, head + 8, sent ? kBeaconOwn : 0);
    notify(kNtfyBeacon, n);
}

// 802.11-2016 11.1.3.4: a received timestamp later than the TSF is adopted,
// plus the time since its first bit reached the MAC.
void Adapter::ibss_heard_beacon(const air::Frame& f) {
    if (!ibss_active() || f.bytes.size() < kTimestampAt + 8 || f.bytes[0] != kBeaconFrame ||
        !std::equal(fw_.rxon->bssid.begin(), fw_.rxon->bssid.end(), f.bytes.begin() + 16))
        return;
    if (ibss_pending_) {
        ibss_pending_ = false;
        ibss_report(false, tsf());
    }
    uint64_t stamp = 0;
    for (int i = 7; i >= 0; --i) stamp = stamp << 8 | f.bytes[kTimestampAt + static_cast<size_t>(i)];
    const uint64_t first_bit = f.time + 10 * air::airtime_us(f.rate_500k, kTimestampAt);
    const uint64_t adopted = stamp + (sim::now() > first_bit ? (sim::now() - first_bit) / 10 : 0);
    if (adopted <= tsf()) return;
    tsf_base_ = adopted;
    tsf_set_at_ = sim::now();
    ibss_update();
}

void Adapter::who_is_awake(uint32_t state) {
    std::vector<uint8_t> body(4, 0);
    put32(body, 0, state);
    notify(kNtfyWhoIsAwake, body);
}

void Adapter::set_statistics_word(unsigned word, uint32_t value) {
    if (word == 0 || word >= statistics_.size()) return;
    statistics_[word] = value;
    statistics_scripted_[word] = true;
}

// Tarvik and Velnor report the 480 bytes as they are; Pirka's 240 bytes carry
// six spans of them.
void Adapter::send_statistics(bool cleared) {
    ++statistics_sent_;
    std::array<uint32_t, 120> words = statistics_;
    // Its own air counters where a test set none.
    const uint32_t slot = fw_.rxon && (fw_.rxon->flags & kRxonFlagShortSlot) != 0 ? 9 : 20;
    const std::pair<unsigned, uint32_t> own[] = {{kStatsWordRxOfdm, air_counters_.rx_ofdm},
                                                 {kStatsWordRxCck, air_counters_.rx_cck},
                                                 {kStatsWordBusySlots, static_cast<uint32_t>(air_counters_.busy_us / slot)}};
    for (const auto& [w, v] : own)
        if (!statistics_scripted_[w]) words[w] = v;
    // The receiver's measurements of the period (a beacon period while associated).
    // The sensor and the supply in every report, the receiver's chains while associated.
    receiver_gain_codes();
    receiver().fill_statistics(words, statistics_scripted_, fw_.rxon && (fw_.rxon->filter & kFilterAssociated),
                               kBeaconDbm, sim::now() / 10, temperature_);
    words[0] = (cleared || statistics_cleared_ ? kStatsCleared : 0);
    statistics_cleared_ = false;
    if (fw_.rxon)
        words[0] |= static_cast<uint32_t>(fw_.rxon->channel) << 16 | ((fw_.rxon->flags & kRxonFlagBand24) ? kStatsBand24 : 0);
    std::vector<uint8_t> record(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) put32(record, 4 * i, words[i]);
    if (info_.mac_type != 0) {
        notify(kNtfyStatistics, record);
        return;
    }
    static constexpr struct {
        size_t from, to, at;  // wire bytes from..to take record bytes at..
    } kSpans[] = {{0, 63, 0}, {64, 123, 84}, {124, 143, 164}, {144, 179, 288}, {180, 183, 392}, {184, 239, 400}};
    std::vector<uint8_t> wire(240, 0);
    for (const auto& s : kSpans)
        for (size_t i = s.from; i <= s.to; ++i) wire[i] = record[s.at + (i - s.from)];
    notify(kNtfyStatistics, wire);
}

}  // namespace dev
