// The firmware's watch over its BSS's beacons while it is associated: the
// beacons it expects at the target beacon transmission times of its TSF,
// the ones it hears, and the missed-beacons notification from the host's
// threshold on. A beacon due while its own scan holds the radio on another
// channel is neither expected nor missed: the firmware knows it was away,
// and its count measures what the BSS's channel lost (the sensitivity
// calibration reads it). A scan dwelling on the BSS's channel hears its
// beacons like the RXON does.
#include <algorithm>
#include <cstring>

#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {

constexpr uint8_t kDeviceStation = 3;
constexpr uint32_t kFilterAssociated = 0x20;
constexpr uint64_t kTuUs = 1024;
constexpr uint8_t kBeaconFrame = 0x80;  // management, subtype 8
constexpr size_t kBssidAt = 16;         // address 3 of a beacon
constexpr size_t kManagementHeader = 24;

}  // namespace

void Adapter::beacon_watch_update() {
    const std::optional<RxonView>& r = fw_.rxon;
    const bool watching = firmware_running_ && r && r->device_type == kDeviceStation &&
                          (r->filter & kFilterAssociated) != 0 && fw_.timing && fw_.timing->beacon_interval != 0;
    if (!watching) {
        if (beacon_watch_) {
            beacon_watch_.reset();
            ++beacon_watch_generation_;
        }
        return;
    }
    const bool band24 = (r->flags & kRxonFlagBand24) != 0;
    const uint16_t interval = fw_.timing->beacon_interval;
    if (beacon_watch_ && beacon_watch_->bssid == r->bssid && beacon_watch_->channel == r->channel &&
        beacon_watch_->band24 == band24 && beacon_watch_->interval == interval)
        return;
    BeaconWatch w;
    w.bssid = r->bssid;
    w.channel = r->channel;
    w.band24 = band24;
    w.interval = interval;
    w.home_since = sim::now();
    beacon_watch_ = w;
    beacon_watch_radio_moved();
    beacon_watch_next(++beacon_watch_generation_, true);
}

void Adapter::beacon_watch_radio_moved() {
    if (!beacon_watch_) return;
    BeaconWatch& w = *beacon_watch_;
    bool home = true;
    if (scanning()) {
        const ScanRun& run = *scan_run_;
        home = run.listening && run.entry < run.scan.channels.size() &&
               run.scan.channels[run.entry].channel == w.channel && run.band24 == w.band24;
    }
    if (home && !w.radio_home) w.home_since = sim::now();
    w.radio_home = home;
}

// The next look: half an interval past a target time of the TSF, the first
// a whole interval away at least (the BSS has had its chance to beacon).
void Adapter::beacon_watch_next(uint64_t generation, bool first) {
    const uint64_t interval = beacon_watch_->interval * kTuUs;
    const uint64_t now = tsf();
    const uint64_t from = first ? now + interval : now + 1;
    const uint64_t half = interval / 2;
    const uint64_t at = from <= half ? half : ((from - half + interval - 1) / interval) * interval + half;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + (at - now) * 10, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) beacon_watch_look(generation);
    });
}

void Adapter::beacon_watch_look(uint64_t generation) {
    if (generation != beacon_watch_generation_ || !beacon_watch_ || !firmware_running_) return;
    BeaconWatch& w = *beacon_watch_;
    // The target time half an interval ago: was the radio there since?
    const uint64_t due = sim::now() - std::min<uint64_t>(sim::now(), w.interval * kTuUs * 10 / 2);
    if (!w.heard && (!w.radio_home || w.home_since > due || station_away_at(due))) {
        beacon_watch_next(generation, false);
        return;
    }
    ++w.expected;
    if (w.heard) {
        w.heard = false;
    } else {
        ++w.consecutive;
        ++w.missed;
        const uint32_t threshold = fw_.beacon_miss_threshold.value_or(kDefaultBeaconMissThreshold);
        if (w.consecutive >= std::max<uint32_t>(threshold, 1)) {
            std::vector<uint8_t> body(16, 0);
            put32(body, 0, w.consecutive);
            put32(body, 4, w.missed);
            put32(body, 8, w.expected);
            put32(body, 12, w.received);
            missed_beacon_log_.push_back(body);
            notify(kNtfyMissedBeacons, body);
        }
    }
    beacon_watch_next(generation, false);
}

// A frame the receiver took: a beacon of the watched BSS on its channel.
void Adapter::beacon_watch_heard(const std::vector<uint8_t>& frame, uint16_t channel, bool band24) {
    if (!beacon_watch_ || frame.size() < kManagementHeader || frame[0] != kBeaconFrame) return;
    BeaconWatch& w = *beacon_watch_;
    if (channel != w.channel || band24 != w.band24 ||
        !std::equal(w.bssid.begin(), w.bssid.end(), frame.begin() + kBssidAt))
        return;
    w.heard = true;
    w.consecutive = 0;
    ++w.received;
    // The DTIM period its TIM element gives (element 5: count, period, ...).
    constexpr size_t kBeaconFixed = kManagementHeader + 12;
    for (size_t at = kBeaconFixed; at + 2 <= frame.size() && at + 2 + frame[at + 1] <= frame.size();
         at += 2 + frame[at + 1])
        if (frame[at] == 5 && frame[at + 1] >= 2) {
            dtim_period_ = std::max<uint8_t>(frame[at + 3], 1);
            break;
        }
}

}  // namespace dev
