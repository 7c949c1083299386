// The radio on the air: the adapter as a station of the medium, what it
// sends, and the firmware's run of a scan command, channel entry by channel
// entry, in device time.
#include <algorithm>

#include "air/medium.h"
#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {

constexpr uint64_t kTu = 1024 * 10;  // 100-ns units
constexpr uint32_t kScanTypeActive = 0x1;
constexpr unsigned kScanSsids = 20;
constexpr size_t kHeader = 24;
constexpr uint8_t kElementSsid = 0;
constexpr size_t kScanBody = 16;

// The probe template with its SSID element replaced by the command's one
// (inserted first when the template has none).
std::vector<uint8_t> probe_for(const std::vector<uint8_t>& probe, const std::array<uint8_t, 34>& ssid) {
    if (probe.size() < kHeader) return probe;
    const uint8_t length = std::min<uint8_t>(ssid[1], 32);
    std::vector<uint8_t> element{kElementSsid, length};
    element.insert(element.end(), ssid.begin() + 2, ssid.begin() + 2 + length);
    std::vector<uint8_t> f(probe.begin(), probe.begin() + kHeader);
    f.insert(f.end(), element.begin(), element.end());
    size_t rest = kHeader;
    if (probe.size() >= kHeader + 2 && probe[kHeader] == kElementSsid &&
        kHeader + 2 + probe[kHeader + 1] <= probe.size())
        rest = kHeader + 2 + probe[kHeader + 1];
    f.insert(f.end(), probe.begin() + static_cast<long>(rest), probe.end());
    return f;
}

}  // namespace

// The adapter's place on the medium: what it hears goes to the receiver.
struct Adapter::AirPort : air::Station {
    Adapter& adapter;
    air::Medium& medium;
    AirPort(Adapter& a, air::Medium& m) : adapter(a), medium(m) { medium.join(*this); }
    ~AirPort() override { medium.leave(*this); }
    void hear(const air::Frame& f) override { adapter.air_heard(f); }
    // Where the radio listens: the scan's dwell channel, the measurement's, else the RXON's.
    std::optional<air::Tuning> tuned() const override {
        const std::optional<uint16_t> channel = adapter.radio_channel();
        if (!channel) return std::nullopt;
        // A second context on another channel: it judges each frame's channel itself.
        if (!adapter.scanning() && !adapter.measuring() && adapter.fw_.pan_rxon &&
            adapter.fw_.pan_rxon->channel != *channel)
            return std::nullopt;
        const bool band24 = adapter.scanning()    ? adapter.scan_run_->band24
                            : adapter.measuring() ? adapter.measure_run_->command.band24
                                                  : (adapter.fw_.rxon->flags & kRxonFlagBand24) != 0;
        return air::Tuning{*channel, band24};
    }
    // What reaches its antenna on the channel it listens on (the medium hands
    // it frames of nearby channels as copies on its own).
    std::optional<int> received_dbm(const air::Frame& f) const override {
        const std::optional<air::Tuning> t = tuned();
        if (!t || adapter.bluetooth_holds_radio() || f.mhz != air::channel_mhz(t->band24, t->channel))
            return std::nullopt;
        return f.dbm;
    }
    void lost(const air::Frame& f) override { adapter.air_lost(f); }
};

void Adapter::attach_air(air::Medium* medium) {
    air_port_.reset();
    medium_ = medium;
    if (medium != nullptr) air_port_ = std::make_shared<AirPort>(*this, *medium);
}

const air::Station* Adapter::air_station() const { return air_port_.get(); }

void Adapter::radio_send(uint16_t channel, bool band24, uint8_t rate_500k, std::vector<uint8_t> frame) {
    if (bluetooth_holds_radio()) return;
    const uint16_t mhz = channel_mhz(band24, channel);
    air_.push_back({sim::now(), mhz, rate_500k, frame});
    if (medium_ == nullptr) return;
    air::Frame f;
    f.channel = channel;
    f.band24 = band24;
    f.mhz = mhz;
    f.rate_500k = rate_500k;
    f.dbm = kTransmitDbm;
    f.bytes = std::move(frame);
    f.from = "adapter";
    medium_->send(std::move(f), air_port_.get());
}

bool Adapter::scanning() const { return firmware_running_ && scan_run_.has_value(); }

std::optional<uint16_t> Adapter::radio_channel() const {
    if (scanning()) {
        if (!scan_run_->listening) return std::nullopt;
        return scan_run_->scan.channels[scan_run_->entry].channel;
    }
    if (measure_run_) {
        if (!measure_run_->listening) return std::nullopt;
        return measure_run_->command.entries[measure_run_->entry].channel;
    }
    if (fw_.rxon) return fw_.rxon->channel;
    return std::nullopt;
}

bool Adapter::radio_away() const {
    if ((!scanning() && !measure_run_) || !fw_.rxon) return false;
    const std::optional<uint16_t> channel = radio_channel();
    return !channel || *channel != fw_.rxon->channel;
}

void Adapter::scan_notify(uint8_t id, std::vector<uint8_t> body) {
    scan_log_.push_back({sim::now(), id, body});
    note_activity();
    notify(id, body);
}

void Adapter::scan_start(const ScanView& scan) {
    ScanRun run;
    run.scan = scan;
    run.band24 = (le32(scan.timing.data() + 8) & kRxonFlagBand24) != 0;  // the flags word at 0x14
    run.filter = le32(scan.timing.data() + 12);                     // the filter word at 0x18
    scan_run_ = std::move(run);
    beacon_watch_radio_moved();
    const uint64_t generation = ++scan_generation_;
    note_activity();
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kScanTuneTime, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) scan_tune(generation);
    });
}

// Tuned: to the next entry's channel, or back to the RXON's after the last.
void Adapter::scan_tune(uint64_t generation) {
    if (!scanning() || generation != scan_generation_) return;
    ScanRun& run = *scan_run_;
    if (run.entry >= run.scan.channels.size()) {
        scan_end(kScanDone);
        return;
    }
    const ScanChannelView& ch = run.scan.channels[run.entry];
    const bool active = (ch.scan_type & kScanTypeActive) != 0;
    std::vector<std::vector<uint8_t>> probes;
    if (active && !run.scan.probe.empty()) {
        for (unsigned n = 1; n <= kScanSsids; ++n)
            if (ch.scan_type & (1u << n)) probes.push_back(probe_for(run.scan.probe, run.scan.ssids[n - 1]));
        if (probes.empty()) probes.push_back(run.scan.probe);
    }
    run.listening = true;
    beacon_watch_radio_moved();
    tx_kick();  // on the BSS's own channel the frames that waited may go
    run.probes = 0;
    run.heard = run.passed = 0;
    run.last_channel = ch.channel;
    const uint16_t dwell = active ? ch.active_dwell : ch.passive_dwell;
    const uint64_t tsf_now = tsf();
    std::vector<uint8_t> body(kScanBody, 0);
    body[0] = static_cast<uint8_t>(ch.channel);
    body[1] = run.band24 ? 1 : 0;
    body[2] = active ? 1 : 0;
    body[3] = static_cast<uint8_t>(run.entry);
    put32(body, 4, static_cast<uint32_t>(tsf_now));
    put32(body, 8, static_cast<uint32_t>(tsf_now >> 32));
    put16(body, 12, dwell);
    body[14] = static_cast<uint8_t>(probes.size());
    scan_notify(kNtfyScanChannelStart, body);

    std::weak_ptr<bool> alive = alive_;
    const size_t entry = run.entry;
    uint8_t rate = rate_500k(static_cast<uint8_t>(run.scan.probe_tx.rate & 0xFF));
    if (rate == 0) rate = run.band24 ? 2 : 12;
    uint64_t at = sim::now() + kScanProbeGap;
    for (std::vector<uint8_t>& p : probes) {
        const uint64_t air_time = 10ull * air::airtime_us(rate, p.size() + 4);
        sim::schedule_device(at, [this, alive, generation, entry, rate, frame = std::move(p)]() mutable {
            if (auto a = alive.lock(); !a || !*a) return;
            if (!scanning() || generation != scan_generation_ || scan_run_->entry != entry || !scan_run_->listening)
                return;
            ++scan_run_->probes;
            note_activity();
            // Numbered from the firmware's one sequence counter, as its other frames.
            if (frame.size() >= 24) {
                tx_sequence_ = (tx_sequence_ + 1) & 0xFFF;
                put16(frame.data() + 22, static_cast<uint16_t>(tx_sequence_ << 4));
            }
            radio_send(scan_run_->scan.channels[entry].channel, scan_run_->band24, rate, std::move(frame));
        });
        at += air_time + kScanProbeGap;
    }
    sim::schedule_device(sim::now() + dwell * kTu, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) scan_dwell_end(generation);
    });
}

void Adapter::scan_dwell_end(uint64_t generation) {
    if (!scanning() || generation != scan_generation_) return;
    ScanRun& run = *scan_run_;
    run.listening = false;
    beacon_watch_radio_moved();
    const ScanChannelView& ch = run.scan.channels[run.entry];
    const uint64_t tsf_now = tsf();
    std::vector<uint8_t> body(kScanBody, 0);
    body[0] = static_cast<uint8_t>(ch.channel);
    body[1] = run.band24 ? 1 : 0;
    body[2] = run.probes;
    body[3] = static_cast<uint8_t>(run.entry);
    put32(body, 4, static_cast<uint32_t>(tsf_now));
    put32(body, 8, static_cast<uint32_t>(tsf_now >> 32));
    put16(body, 12, run.heard);
    put16(body, 14, run.passed);
    ++run.done;
    ++run.entry;
    scan_notify(kNtfyScanChannelResult, body);
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kScanTuneTime, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) scan_tune(generation);
    });
}

// Back on the RXON channel: the complete notification ends the run.
void Adapter::scan_end(uint8_t status) {
    const ScanRun run = std::move(*scan_run_);
    scan_run_.reset();
    ++scan_generation_;
    beacon_watch_radio_moved();
    const uint64_t tsf_now = tsf();
    std::vector<uint8_t> body(kScanBody, 0);
    body[0] = static_cast<uint8_t>(run.done);
    body[1] = status;
    body[3] = static_cast<uint8_t>(run.last_channel);
    put32(body, 4, static_cast<uint32_t>(tsf_now));
    put32(body, 8, static_cast<uint32_t>(tsf_now >> 32));
    scan_notify(kNtfyScanComplete, body);
    tx_kick();  // home again: the frames that waited go
}

// The run stops where it is; the radio tunes back and the complete follows.
void Adapter::scan_stop(uint8_t status) {
    ScanRun& run = *scan_run_;
    run.listening = false;
    run.ending = true;
    beacon_watch_radio_moved();
    const uint64_t generation = ++scan_generation_;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kScanTuneTime, [this, alive, generation, status] {
        if (auto a = alive.lock(); !a || !*a) return;
        if (scanning() && generation == scan_generation_) scan_end(status);
    });
}

void Adapter::scan_abort() {
    if (scan_abort_ignored_ || !scanning() || scan_run_->ending) return;
    scan_stop(kScanAborted);
}

bool Adapter::coexistence_abort_scan() {
    if (!scanning() || scan_run_->ending) return false;
    scan_stop(kScanCoexAborted);
    return true;
}

}  // namespace dev
