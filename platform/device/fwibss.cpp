// The firmware in an independent BSS: it keeps the TSF the host set and puts
// the beacon template on the air at each target beacon transmission time,
// reporting every beacon; its awake-state report of the ad hoc power save;
// its statistics reports.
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

// Runs after every host command: the beacons start, go on at the TSF's target
// times (which a new timing moves), or stop.
void Adapter::ibss_update() {
    ++ibss_generation_;
    const bool ibss = fw_.rxon && fw_.rxon->device_type == kDeviceIbss && (fw_.rxon->filter & kFilterAssociated) &&
                      fw_.beacon && fw_.timing && fw_.timing->beacon_interval != 0;
    if (!ibss) return;
    const uint64_t interval = fw_.timing->beacon_interval * kTuUs;
    const uint64_t now = tsf();
    const uint64_t next = (now / interval + 1) * interval;
    const uint64_t generation = ibss_generation_;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + (next - now) * 10, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) ibss_beacon(generation);
    });
}

void Adapter::ibss_beacon(uint64_t generation) {
    if (generation != ibss_generation_ || !firmware_running_ || !fw_.rxon || !fw_.beacon || !fw_.timing ||
        fw_.timing->beacon_interval == 0)
        return;
    const uint64_t stamp = tsf();
    const FirmwareTables::Beacon& b = *fw_.beacon;
    std::vector<uint8_t> frame = b.frame;
    if (frame.size() >= kTimestampAt + 8 && frame[0] == kBeaconFrame)
        for (size_t i = 0; i < 8; ++i) frame[kTimestampAt + i] = static_cast<uint8_t>(stamp >> (8 * i));
    // On the air (and the attached medium) as any frame the radio sends.
    radio_send(fw_.rxon->channel, (fw_.rxon->flags & kRxonFlagBand24) != 0,
               rate_500k(static_cast<uint8_t>(b.tx.rate & 0xFF)), frame);
    ++beacons_;
    // The family's TX response for one frame, then TSF low, TSF high and the sender word.
    const Dialect d = *dialect_of_mac_type(info_.mac_type);
    const size_t head = d == Dialect::Pirka ? 12 : d == Dialect::Tarvik ? 24 : 36;
    std::vector<uint8_t> n(head + 12, 0);
    if (d == Dialect::Pirka) {
        n[3] = static_cast<uint8_t>(b.tx.rate);
        put32(n, 8, kBeaconSent);
    } else {
        n[0] = 1;
        put32(n, 4, b.tx.rate);
        put32(n, d == Dialect::Tarvik ? 20 : 32, kBeaconSent);
    }
    put32(n, head, static_cast<uint32_t>(stamp));
    put32(n, head + 4, static_cast<uint32_t>(stamp >> 32));
    put32(n, head + 8, kBeaconOwn);
    notify(kNtfyBeacon, n);
    const uint64_t interval = fw_.timing->beacon_interval * kTuUs;
    sim::schedule_device(sim::now() + interval * 10, [this, alive = std::weak_ptr<bool>(alive_), generation] {
        if (auto a = alive.lock(); a && *a) ibss_beacon(generation);
    });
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
