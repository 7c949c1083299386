// The firmware's access-point context (context 1): its TSF, its beacons at
// their target beacon transmission times with the DTIM count, and the
// time-sharing of the radio between the two contexts by HC_PAN_PARAMS.
#include <algorithm>

#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {

constexpr uint32_t kFilterAssociated = 0x20;
constexpr uint64_t kTuTicks = 1024 * 10;  // one TU in simulated time (100 ns units)
constexpr uint8_t kBeaconFrame = 0x80;    // management, subtype 8
constexpr size_t kTimestampAt = 24;       // behind the management header
constexpr size_t kDtimCountAt = 2;        // in the TIM element: id, length, DTIM count, period
constexpr uint8_t kElementTim = 5;

// HC_PAN_PARAMS: u16 flags, a byte, the slot count, then {u16 duration, u8 owner, u8} per slot.
constexpr size_t kPanParamsBytes = 44, kPanSlotsAt = 4, kPanSlotsMax = 10;
constexpr uint8_t kContextStation = 0, kContextPan = 1;

constexpr uint32_t kStationFlagPan = 0x2000;  // HC_ADD_STA: a station of the PAN's context

bool associated(const std::optional<RxonView>& r) { return r && (r->filter & kFilterAssociated) != 0; }

}  // namespace

uint64_t Adapter::pan_tsf_ticks() const { return pan_tsf_base_ * 10 + (sim::now() - pan_tsf_set_at_); }

uint64_t Adapter::pan_tsf() const { return pan_tsf_ticks() / 10; }

uint8_t Adapter::frame_context(const Frame& f) const {
    if (!f.tx) return kContextStation;
    const auto s = fw_.stations.find(f.tx->station_id);
    return s != fw_.stations.end() && (s->second.station_flags & kStationFlagPan) != 0 ? kContextPan : kContextStation;
}

const std::optional<RxonView>& Adapter::frame_rxon(const Frame& f) const {
    return frame_context(f) == kContextPan && fw_.pan_rxon ? fw_.pan_rxon : fw_.rxon;
}

bool Adapter::pan_station_asleep(uint8_t id) const {
    const auto s = fw_.stations.find(id);
    return s != fw_.stations.end() && (s->second.station_flags & kStationFlagPan) &&
           (s->second.station_flags & kStationAsleep);
}

bool Adapter::ps_waits(const Frame& f) const {
    if (!f.tx || !pan_station_asleep(f.tx->station_id)) return false;
    const auto released = ps_released_.find(f.tx->station_id);
    return released == ps_released_.end() || released->second == 0;
}

void Adapter::ps_let_out(const Frame& f) {
    if (!f.tx || !pan_station_asleep(f.tx->station_id)) return;
    if (const auto released = ps_released_.find(f.tx->station_id); released != ps_released_.end() && released->second > 0)
        --released->second;
}

// A frame of the medium for the access-point context: on its channel and
// band, and either not on the station's or addressed to the context's node
// (a PS-Poll names it as the BSSID); with the radio shared, only in its slot.
bool Adapter::pan_hears(const air::Frame& f) const {
    const std::optional<RxonView>& pan = fw_.pan_rxon;
    if (!pan || f.channel != pan->channel || f.band24 != ((pan->flags & kRxonFlagBand24) != 0)) return false;
    if (const std::optional<uint8_t> owner = pan_slot_owner(); owner && *owner != kContextPan) return false;
    const std::optional<RxonView>& station = fw_.rxon;
    const bool stationToo = station && f.channel == station->channel &&
                            f.band24 == ((station->flags & kRxonFlagBand24) != 0);
    constexpr size_t kAddress1End = 10;
    return !stationToo ||
           (f.bytes.size() >= kAddress1End && std::equal(pan->node.begin(), pan->node.end(), f.bytes.begin() + 4));
}

// With the radio shared and the two contexts on different channels: the
// station's context is away while the PAN's slot is on.
bool Adapter::station_away_at(uint64_t time) const {
    const std::optional<uint8_t> owner = pan_slot_owner_at(time);
    if (!owner || *owner != kContextPan) return false;
    const RxonView& pan = *fw_.pan_rxon;
    const RxonView& station = *fw_.rxon;
    return pan.channel != station.channel || ((pan.flags ^ station.flags) & kRxonFlagBand24) != 0;
}

// A frame the PAN context took: its transmitter's Power Management bit.
void Adapter::pan_client_heard(const AirRx& rx) {
    const std::vector<uint8_t>& f = rx.frame;
    constexpr size_t kTransmitterEnd = 16;
    constexpr uint8_t kTypeMask = 0x0C, kControl = 0x04, kPowerManagement = 0x10;
    if (!rx.pan || rx.bad_crc || f.size() < kTransmitterEnd || (f[0] & kTypeMask) == kControl ||
        !(f[1] & kPowerManagement))
        return;
    for (auto& [id, s] : fw_.stations)
        if ((s.station_flags & kStationFlagPan) && std::equal(f.begin() + 10, f.begin() + 16, s.address_block.begin()))
            s.station_flags |= kStationAsleep;
}

bool Adapter::pan_params_command(std::span<const uint8_t> p) {
    if (p.size() < kPanParamsBytes || p[3] > kPanSlotsMax) return false;
    std::vector<FirmwareTables::PanSlot> slots;
    for (size_t i = 0; i < p[3]; ++i) {
        const size_t at = kPanSlotsAt + 4 * i;
        const uint8_t owner = p[at + 2];
        if (owner != kContextStation && owner != kContextPan) return false;
        slots.push_back({static_cast<uint16_t>(p[at] | p[at + 1] << 8), owner});
    }
    fw_.pan_slots = std::move(slots);
    return true;
}

std::optional<uint8_t> Adapter::pan_slot_owner() const { return pan_slot_owner_at(sim::now()); }

std::optional<uint8_t> Adapter::pan_slot_owner_at(uint64_t time) const {
    const std::vector<FirmwareTables::PanSlot>& slots = fw_.pan_slots;
    if (!firmware_running_ || slots.size() < 2 || !associated(fw_.rxon) || !associated(fw_.pan_rxon)) return std::nullopt;
    uint64_t cycle = 0;
    bool station = false, pan = false;
    for (const auto& s : slots) {
        cycle += s.duration * kTuTicks;
        station |= s.duration != 0 && s.owner == kContextStation;
        pan |= s.duration != 0 && s.owner == kContextPan;
    }
    if (!station || !pan) return std::nullopt;
    const uint64_t tsf = pan_tsf_base_ * 10 + (time - std::min(time, pan_tsf_set_at_));
    uint64_t at = tsf % cycle;
    for (const auto& s : slots) {
        if (at < s.duration * kTuTicks) return s.owner;
        at -= s.duration * kTuTicks;
    }
    return std::nullopt;
}

std::optional<uint64_t> Adapter::pan_slot_wait(uint8_t owner) const {
    const std::optional<uint8_t> now = pan_slot_owner();
    if (!now || *now == owner) return std::nullopt;
    // The slots from the one on now, once round the cycle: the first of the owner's.
    const std::vector<FirmwareTables::PanSlot>& slots = fw_.pan_slots;
    uint64_t cycle = 0;
    for (const auto& s : slots) cycle += s.duration * kTuTicks;
    const uint64_t into = pan_tsf_ticks() % cycle;
    uint64_t start = 0;
    for (size_t round = 0; round < 2; ++round)
        for (const auto& s : slots) {
            if (s.owner == owner && s.duration != 0 && start > into) return sim::now() + (start - into);
            start += s.duration * kTuTicks;
        }
    return std::nullopt;
}

bool Adapter::pan_beaconing() const {
    return firmware_running_ && associated(fw_.pan_rxon) && fw_.pan_beacon && fw_.pan_timing &&
           fw_.pan_timing->beacon_interval != 0;
}

// Runs after every host command: the beacons start, go on at the TBTTs of
// the PAN TSF (which a new timing moves), or stop.
void Adapter::pan_update() {
    if (!pan_beaconing()) {
        if (pan_chain_) ++pan_generation_;
        pan_chain_.reset();
        return;
    }
    const PanChain chain{pan_tsf_base_, pan_tsf_set_at_, fw_.pan_timing->beacon_interval};
    if (pan_chain_ == chain) return;  // the running beacons go on
    pan_chain_ = chain;
    ++pan_generation_;
    const uint64_t interval = fw_.pan_timing->beacon_interval * kTuTicks;
    const uint64_t now = pan_tsf_ticks();
    const uint64_t tbtt = (now / interval + 1) * interval;
    const uint64_t generation = pan_generation_;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + (tbtt - now), [this, alive, generation, tbtt] {
        if (auto a = alive.lock(); a && *a) pan_beacon_due(generation, tbtt);
    });
}

void Adapter::pan_beacon_due(uint64_t generation, uint64_t tbtt) {
    if (generation != pan_generation_ || !pan_beaconing()) return;
    std::weak_ptr<bool> alive = alive_;
    const uint64_t interval = fw_.pan_timing->beacon_interval * kTuTicks;
    // In the station's slot the beacon waits for the PAN's next one.
    if (const std::optional<uint64_t> wait = pan_slot_wait(kContextPan); wait && *wait < sim::now() + interval) {
        sim::schedule_device(*wait, [this, alive, generation, tbtt] {
            if (auto a = alive.lock(); a && *a) pan_beacon_due(generation, tbtt);
        });
        return;
    }
    const RxonView& r = *fw_.pan_rxon;
    if (!scanning() && !measure_run_ && !bluetooth_holds_radio()) {
        const uint64_t stamp = pan_tsf();
        const FirmwareTables::Beacon& b = *fw_.pan_beacon;
        std::vector<uint8_t> frame = b.frame;
        if (frame.size() >= kTimestampAt + 8 && frame[0] == kBeaconFrame)
            for (size_t i = 0; i < 8; ++i) frame[kTimestampAt + i] = static_cast<uint8_t>(stamp >> (8 * i));
        const uint8_t period = static_cast<uint8_t>(fw_.pan_timing->word_18);
        const uint64_t number = tbtt / interval;
        const uint8_t count = period == 0 ? 0 : static_cast<uint8_t>((period - number % period) % period);
        const size_t tim = b.template_word;
        if (tim + kDtimCountAt < frame.size() && frame[tim] == kElementTim) frame[tim + kDtimCountAt] = count;
        radio_send(r.channel, (r.flags & kRxonFlagBand24) != 0, rate_500k(static_cast<uint8_t>(b.tx.rate & 0xFF)),
                   std::move(frame));
        pan_beacons_.push_back({sim::now(), stamp, count});
        beacon_notify(b.tx, stamp);
    }
    const uint64_t now = pan_tsf_ticks();
    const uint64_t next = std::max(tbtt + interval, (now / interval + 1) * interval);
    sim::schedule_device(sim::now() + (next - now), [this, alive, generation, next] {
        if (auto a = alive.lock(); a && *a) pan_beacon_due(generation, next);
    });
}

}  // namespace dev
