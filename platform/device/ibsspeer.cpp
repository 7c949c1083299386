// The IBSS peer's transmitter: its beacons at the target times of its TSF,
// its data frames on demand; each to the adapter's receiver at 1 Mbit/s
// (beacons) or 11 Mbit/s (data), CCK.
#include "device/ibsspeer.h"
#include "air/ibssstation.h"

#include <algorithm>
#include <utility>

#include "sim/sim.h"

namespace dev {

namespace {

constexpr uint64_t kTuUs = 1024;
constexpr uint8_t kFcBeacon = 0x80, kFcData = 0x08;
constexpr uint8_t kRate1M = 0x0A, kRate11M = 0x6E;  // the firmware's CCK rate codes
constexpr size_t kHeader = 24;

std::vector<uint8_t> header(uint8_t fc, const std::array<uint8_t, 6>& a1, const std::array<uint8_t, 6>& a2,
                            const std::array<uint8_t, 6>& a3, uint16_t sequence) {
    std::vector<uint8_t> f(kHeader, 0);
    f[0] = fc;
    std::copy(a1.begin(), a1.end(), f.begin() + 4);
    std::copy(a2.begin(), a2.end(), f.begin() + 10);
    std::copy(a3.begin(), a3.end(), f.begin() + 16);
    // The sequence number fills the upper 12 bits of the little-endian field, leaving fragment
    // number 0: 0x123 becomes the bytes 0x30, 0x12.
    f[22] = static_cast<uint8_t>(sequence << 4);
    f[23] = static_cast<uint8_t>(sequence >> 4);
    return f;
}

}  // namespace

IbssPeer::IbssPeer(Adapter& adapter, Config config) : adapter_(adapter), config_(std::move(config)) {
    started_at_ = sim::now();
}

// Callbacks still queued hold a weak pointer to this flag and return before touching the peer.
IbssPeer::~IbssPeer() { *alive_ = false; }

uint64_t IbssPeer::tsf() const { return config_.tsf + (sim::now() - started_at_) / 10; }

// Uses the current sequence number without advancing it; send() does that.
std::vector<uint8_t> IbssPeer::beacon(uint64_t timestamp) const {
    static constexpr std::array<uint8_t, 6> kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const air::IbssFrameFields fields{config_.mac,      config_.bssid,   config_.ssid,       config_.channel,
                                      config_.interval_tu, config_.atim_tu, config_.capability, config_.rates,
                                      config_.extended};
    return air::ibss_management_frame(fields, kFcBeacon, kBroadcast, timestamp, sequence_);
}

void IbssPeer::start() {
    beaconing_ = true;
    // Drops a beacon still pending from an earlier start, so that calling this twice does not
    // leave two chains running.
    ++generation_;
    schedule_next();
}

void IbssPeer::silence() {
    beaconing_ = false;
    ++generation_;
}

void IbssPeer::schedule_next() {
    // An interval of 0 counts as 1 TU, which keeps the division below defined.
    const uint64_t interval = static_cast<uint64_t>(std::max<uint16_t>(config_.interval_tu, 1)) * kTuUs;
    const uint64_t now = tsf();
    // The target lies strictly after now, so the callback running on a target time does not
    // schedule the same one again. At 100 TU, a TSF of 102400 gives 204800.
    const uint64_t next = (now / interval + 1) * interval;
    const uint64_t generation = generation_;
    sim::schedule_device(sim::now() + (next - now) * 10, [this, alive = std::weak_ptr<bool>(alive_), generation] {
        const auto a = alive.lock();
        if (!a || !*a || generation != generation_ || !beaconing_) return;
        ++beacons_;
        send(beacon(tsf()));
        schedule_next();
    });
}

bool IbssPeer::send_data(const std::array<uint8_t, 6>& da, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f = header(kFcData, da, config_.mac, config_.bssid, sequence_);
    const std::vector<uint8_t> snap{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    f.insert(f.end(), snap.begin(), snap.end());
    f.insert(f.end(), payload.begin(), payload.end());
    send(std::move(f));
    // send() appends one entry per frame, so the last one is this frame's.
    return sent_.back().taken;
}

void IbssPeer::send(std::vector<uint8_t> frame) {
    // The frame already carries the old number; this prepares the next, wrapping from 4095 to 0.
    sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
    const bool beacon = frame[0] == kFcBeacon;
    Adapter::AirRx rx;
    rx.channel = config_.channel;
    rx.dbm = config_.dbm;
    rx.cck = true;
    rx.rate_code = beacon ? kRate1M : kRate11M;
    // A copy, since the frame itself is moved into the log afterwards.
    rx.frame = frame;
    const bool taken = adapter_.air_receive(rx);
    const uint16_t mhz = Adapter::channel_mhz(config_.channel <= 14, config_.channel);
    sent_.push_back({{sim::now(), mhz, rate_500k(rx.rate_code), std::move(frame)}, taken});
}

}  // namespace dev
