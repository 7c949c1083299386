// The firmware's measurements: HC_MEASURE read in the family's dialect, run
// channel entry by channel entry in device time, what the radio hears on the
// entry's channel counted as 802.11-2016 reports it (basic map, CCA busy
// time, RPI densities), and HC_MEASURE_ABORT.
#include <algorithm>

#include "air/medium.h"
#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {

constexpr uint8_t kMagic = 0xAB;
constexpr size_t kChannelsAt = 28, kTxAt = 156, kChannelBytes = 8, kMaxChannels = 16;
constexpr uint32_t kBand52 = 0x8180, kBand24 = 0x818D;
constexpr uint32_t kTxFlagFrame = 0x2000;
constexpr uint8_t kFlagTxFrame = 0x40;
constexpr uint8_t kMapBss = 0x01, kMapOfdmPreamble = 0x02, kMapUnidentified = 0x04, kMapUnmeasured = 0x10;
constexpr size_t kBody = 100;
constexpr uint32_t kRateCckFlag = 0x200;
constexpr uint8_t kCckCodes[] = {10, 20, 55, 110};
constexpr uint32_t kBeaconShiftPirka = 24, kBeaconShift = 22;

// 802.11-2016's RPI ranges: 0 <= -87 dBm, 1 to 6 in 5 dB steps, 7 > -57 dBm.
size_t rpi_bin(int dbm) {
    if (dbm <= -87) return 0;
    if (dbm > -57) return 7;
    return static_cast<size_t>((dbm + 87 + 4) / 5);
}

bool channel_in_band(bool band24, uint8_t channel) {
    return band24 ? channel >= 1 && channel <= 14 : channel >= 7 && channel <= 252;
}

// The frame's BSSID by its DS bits (none for control frames).
std::optional<std::array<uint8_t, 6>> bssid_of(const std::vector<uint8_t>& f) {
    if (f.size() < 24 || (f[0] & 0x0C) == 0x04) return std::nullopt;
    const uint8_t ds = f[1] & 0x03;
    const size_t at = ds == 0x01 ? 4 : ds == 0x02 ? 10 : ds == 0x00 ? 16 : 0;
    if (at == 0) return std::nullopt;
    std::array<uint8_t, 6> b{};
    std::copy_n(f.begin() + static_cast<long>(at), 6, b.begin());
    return b;
}

}  // namespace

bool Adapter::measure_command(Dialect d, std::span<const uint8_t> p) {
    const size_t tx_size = d == Dialect::Pirka ? 52 : 56;
    if (p.size() < kTxAt + tx_size || p[2] != kMagic || p[3] > 1) return false;
    // A run whose last result went is done with its slot (it only tunes back).
    const bool run_holds = measure_run_ && measure_run_->entry < measure_run_->command.entries.size();
    if (measure_held_.size() + (run_holds ? 1 : 0) >= 2) return false;  // a third command
    const uint8_t slot = p[3];
    if (run_holds && measure_run_->command.slot == slot) return false;
    for (const MeasureCommand& m : measure_held_)
        if (m.slot == slot) return false;
    const uint32_t band = le32(p.data() + 16);
    if (band != kBand52 && band != kBand24) return false;
    const uint16_t count = le16(p.data() + 24);
    if (count == 0 || count > kMaxChannels) return false;
    const std::optional<TxView> tx = read_tx(d, p.subspan(kTxAt, tx_size));
    if (!tx) return false;
    MeasureCommand m;
    m.slot = slot;
    m.start = le32(p.data() + 8);
    m.band24 = band == kBand24;
    const uint8_t code = static_cast<uint8_t>(tx->rate);
    const bool cck = std::find(std::begin(kCckCodes), std::end(kCckCodes), code) != std::end(kCckCodes) ||
                     (d != Dialect::Pirka && (tx->rate & kRateCckFlag));
    if (!m.band24 && cck) return false;
    m.rate_500k = rate_500k(code);
    if (m.rate_500k == 0) m.rate_500k = m.band24 ? 2 : 12;
    // Word 20 (0x77) carries bit 0 either way: the frame command's flags say
    // whether a frame is attached.
    if (tx->tx_flags & kTxFlagFrame) {
        // The attached frame follows the frame command: as long as it says.
        if (tx->frame_length == 0 || p.size() < kTxAt + tx_size + tx->frame_length) return false;
        m.frame.assign(p.begin() + static_cast<long>(kTxAt + tx_size),
                       p.begin() + static_cast<long>(kTxAt + tx_size + tx->frame_length));
    }
    for (size_t k = 0; k < count; ++k) {
        const uint8_t* e = p.data() + kChannelsAt + kChannelBytes * k;
        MeasureEntry entry{le32(e), e[4], e[5]};
        if (entry.duration_us == 0 || !channel_in_band(m.band24, entry.channel)) return false;
        m.entries.push_back(entry);
    }
    measure_held_.push_back(std::move(m));
    if (!measure_run_) measure_next();
    return true;
}

// The next held command starts at its start time.
void Adapter::measure_next() {
    if (measure_run_ || measure_held_.empty()) return;
    MeasureRun run;
    run.command = std::move(measure_held_.front());
    measure_held_.pop_front();
    uint64_t delay = 0;
    if (run.command.start != 0 && fw_.timing && fw_.timing->beacon_interval != 0) {
        const uint32_t shift = *dialect_of_mac_type(info_.mac_type) == Dialect::Pirka ? kBeaconShiftPirka : kBeaconShift;
        const uint64_t interval = fw_.timing->beacon_interval * 1024ull;
        const uint64_t counts = 1ull << (32 - shift), rem_mask = (1ull << shift) - 1;
        const uint64_t t = tsf();
        const uint64_t now_count = (t / interval) % counts, now_rem = t % interval;
        const uint64_t want_count = (run.command.start >> shift) % counts, want_rem = run.command.start & rem_mask;
        const uint64_t cycle = counts * interval;
        const uint64_t want = want_count * interval + want_rem, now = now_count * interval + now_rem;
        // A start less than half the beacon-time cycle ahead; one behind starts at once.
        const uint64_t ahead = (want + cycle - now) % cycle;
        if (ahead < cycle / 2) delay = ahead * 10;
    }
    measure_run_ = std::move(run);
    const uint64_t generation = ++measure_generation_;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + delay, [this, alive, generation] {
        if (auto a = alive.lock(); !a || !*a || !measure_run_ || generation != measure_generation_) return;
        const MeasureRun& r = *measure_run_;
        std::vector<uint8_t> body(kBody, 0);
        body[0] = r.command.slot;
        body[1] = r.command.entries[0].channel;
        body[2] = 0;
        body[3] = 0;
        const uint64_t t = tsf();
        put32(body, 4, static_cast<uint32_t>(t));
        put16(body, 8, static_cast<uint16_t>(r.command.entries[0].duration_us / 1024));
        body[10] = r.command.entries[0].flags;
        put32(body, 16, static_cast<uint32_t>(t >> 32));
        measure_notify(std::move(body));
        sim::schedule_device(sim::now() + kScanTuneTime, [this, alive, generation] {
            if (auto a = alive.lock(); a && *a) measure_tune(generation);
        });
    });
}

void Adapter::measure_notify(std::vector<uint8_t> body) {
    measure_log_.push_back(body);
    note_activity();
    notify(kNtfyMeasure, body);
}

// Tuned to the entry's channel: it listens for the entry's duration.
void Adapter::measure_tune(uint64_t generation) {
    if (!measure_run_ || generation != measure_generation_ || !firmware_running_) return;
    MeasureRun& run = *measure_run_;
    const MeasureEntry& e = run.command.entries[run.entry];
    run.listening = true;
    run.listen_start_tsf = tsf();
    run.busy_us = 0;
    run.rpi_us.fill(0);
    run.frames = 0;
    run.map = 0;
    beacon_watch_radio_moved();
    if ((e.flags & kFlagTxFrame) && !run.command.frame.empty())
        radio_send(e.channel, run.command.band24, run.command.rate_500k, run.command.frame);
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + 10ull * e.duration_us, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) measure_listen_end(generation);
    });
}

std::vector<uint8_t> Adapter::measure_result(bool early) {
    MeasureRun& run = *measure_run_;
    const MeasureEntry& e = run.command.entries[run.entry];
    const uint64_t end = tsf();
    const uint64_t listened = std::max<uint64_t>(1, early ? end - run.listen_start_tsf : e.duration_us);
    std::vector<uint8_t> body(kBody, 0);
    body[0] = run.command.slot;
    body[1] = e.channel;
    body[2] = static_cast<uint8_t>(run.entry);
    body[3] = 1;
    put32(body, 4, static_cast<uint32_t>(run.listen_start_tsf));
    put16(body, 8, static_cast<uint16_t>(e.duration_us / 1024));
    body[10] = e.flags;
    const uint64_t busy = std::min(run.busy_us, listened);
    put32(body, 12, static_cast<uint32_t>(busy));
    put32(body, 16, static_cast<uint32_t>(run.listen_start_tsf >> 32));
    put32(body, 20, run.frames);
    body[24] = static_cast<uint8_t>(run.map | (early ? kMapUnmeasured : 0));
    // 802.11-2016 9.4.2.22.3: Ceiling(255 x busy time / duration).
    body[25] = static_cast<uint8_t>((busy * 255 + listened - 1) / listened);
    std::array<uint64_t, 8> rpi = run.rpi_us;
    uint64_t counted = 0;
    for (uint64_t v : rpi) counted += v;
    if (counted < listened) rpi[0] += listened - counted;  // the idle air: the noise floor
    for (size_t k = 0; k < 8; ++k) body[28 + k] = static_cast<uint8_t>(std::min<uint64_t>(255, rpi[k] * 255 / listened));
    put32(body, 36, static_cast<uint32_t>(end));
    put32(body, 40, static_cast<uint32_t>(end >> 32));
    put32(body, 96, early ? 1 : 0);
    return body;
}

void Adapter::measure_listen_end(uint64_t generation) {
    if (!measure_run_ || generation != measure_generation_) return;
    MeasureRun& run = *measure_run_;
    run.listening = false;
    beacon_watch_radio_moved();
    measure_notify(measure_result(false));
    ++run.entry;
    std::weak_ptr<bool> alive = alive_;
    if (run.entry >= run.command.entries.size()) {
        sim::schedule_device(sim::now() + kScanTuneTime, [this, alive, generation] {
            if (auto a = alive.lock(); a && *a && generation == measure_generation_) measure_finish();
        });
        return;
    }
    sim::schedule_device(sim::now() + kScanTuneTime, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) measure_tune(generation);
    });
}

// Back on the RXON's channel: the next held command may start.
void Adapter::measure_finish() {
    measure_run_.reset();
    ++measure_generation_;
    beacon_watch_radio_moved();
    measure_next();
    tx_kick();  // home again, unless the next command took the radio
}

void Adapter::measure_end_early() {
    if (!measure_run_) return;
    if (measure_run_->listening) measure_notify(measure_result(true));
    else {
        // Between entries or before the first: the entry it was going to is unmeasured.
        measure_run_->listen_start_tsf = tsf();
        if (measure_run_->entry < measure_run_->command.entries.size()) measure_notify(measure_result(true));
    }
    measure_run_->listening = false;
    measure_finish();
}

void Adapter::measure_abort_command(std::span<const uint8_t> p) {
    const uint8_t slot = p[0];
    std::erase_if(measure_held_, [slot](const MeasureCommand& m) { return m.slot == slot; });
    if (measure_run_ && measure_run_->command.slot == slot) {
        measure_run_.reset();
        ++measure_generation_;
        beacon_watch_radio_moved();
        tx_kick();
    }
    std::vector<uint8_t> body(4, 0);
    put32(body, 0, slot);
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kScanTuneTime, [this, alive, body] {
        if (auto a = alive.lock(); !a || !*a || !firmware_running_) return;
        notify(kNtfyMeasureAbort, body);
        measure_next();
    });
}

bool Adapter::measure_heard(const AirRx& rx, bool band24) {
    MeasureRun& run = *measure_run_;
    if (!run.listening) return false;
    const MeasureEntry& e = run.command.entries[run.entry];
    if (rx.channel != e.channel || band24 != run.command.band24 || rx.pan) return false;
    uint8_t rate = rate_500k(rx.rate_code);
    if (rate == 0) rate = 12;
    const uint64_t air = air::airtime_us(rate, rx.frame.size() + 4);
    run.rpi_us[rpi_bin(rx.dbm)] += air;
    if (rx.dbm < air::kSensitivityDbm) {
        run.map |= kMapUnidentified;
        return false;
    }
    // Above the sensitivity the channel is busy whether or not the frame
    // decodes: CCA counts the energy. A frame that fails its CRC is a signal
    // it cannot identify, no frame heard.
    run.busy_us += air;
    if (rx.bad_crc) {
        run.map |= kMapUnidentified;
        return true;
    }
    ++run.frames;
    const auto bssid = bssid_of(rx.frame);
    if (bssid && (!fw_.rxon || *bssid != fw_.rxon->bssid)) run.map |= kMapBss;
    // An OFDM preamble heard in a frame of no BSS (a control frame).
    if (!bssid && !rx.cck && !rx.ht) run.map |= kMapOfdmPreamble;
    return true;
}

}  // namespace dev
