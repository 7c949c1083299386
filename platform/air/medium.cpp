/*
 * Carries frames between the joined stations on the simulator's virtual clock, which counts 100-ns
 * units. Immediate and delayed sends meet in one step that fills in frequency and duration,
 * records the frame, and decides for each receiver whether it arrives and whether it collides.
 * That step also prunes and extends the list of frames still on the air, from which carrier sense
 * is answered. Stations are kept as plain pointers, so they must leave before they are destroyed.
 * The free functions supply the timing, ACK and rate arithmetic.
 */
#include "air/medium.h"

#include <algorithm>
#include <cstdlib>

#include "air/capture.h"
#include "sim/sim.h"

namespace air {

uint16_t channel_mhz(bool band24, uint16_t channel) {
    if (band24) return channel == 14 ? 2484 : static_cast<uint16_t>(2407 + 5 * channel);
    return static_cast<uint16_t>(channel >= 183 ? 4000 + 5 * channel : 5000 + 5 * channel);
}

uint32_t airtime_us(uint8_t rate_500k, size_t bytes) {
    // An HT frame has no legacy rate; without a duration of its own it is timed as if sent at 6
    // Mbit/s.
    if (rate_500k == 0) rate_500k = 12;
    const uint64_t bits = 8ull * bytes;
    switch (rate_500k) {
        case 2: return static_cast<uint32_t>(192 + bits);                          // long preamble
        case 4: case 11: case 22:
            // A rate unit is half a bit per microsecond, hence the doubling, and the sum rounds
            // up: 100 bytes at 22 take 73 us plus 96, so 169.
            return static_cast<uint32_t>(96 + (bits * 2 + rate_500k - 1) / rate_500k);  // short preamble
        default: {
            // 16 service bits and 6 tail bits, 4-us symbols of rate x 2 bits.
            const uint64_t per_symbol = 2ull * rate_500k;
            // Rounds up to whole symbols: 100 bytes at rate 12 are 822 bits with service and tail,
            // 35 symbols of 24 bits, so 160 us.
            return static_cast<uint32_t>(20 + 4 * ((16 + 6 + bits + per_symbol - 1) / per_symbol));
        }
    }
}

uint64_t frame_end(const Frame& frame) {
    // Frame bytes exclude the FCS, so its 4 bytes are added here.
    const uint32_t us = frame.duration_us != 0 ? frame.duration_us : airtime_us(frame.rate_500k, frame.bytes.size() + 4);
    return frame.time + 10ull * us;
}

bool wants_ack(const std::vector<uint8_t>& b) {
    constexpr uint8_t kTypeMask = 0x0C, kTypeControl = 0x04, kTypeData = 0x08, kQosSubtype = 0x80;
    constexpr uint8_t kToFromDs = 0x03, kAckPolicyMask = 0x60, kNoAck = 0x20;
    if (b.size() < 24 || (b[0] & kTypeMask) == kTypeControl || (b[4] & 1) != 0) return false;
    // A QoS data frame's Ack Policy: No Ack asks for none.
    if ((b[0] & kTypeMask) == kTypeData && (b[0] & kQosSubtype)) {
        // With both DS bits set a fourth address lengthens the header by 6 bytes and pushes the
        // QoS control field from 24 to 30.
        const size_t qos = (b[1] & kToFromDs) == kToFromDs ? 30 : 24;
        if (b.size() >= qos + 2 && (b[qos] & kAckPolicyMask) == kNoAck) return false;
    }
    return true;
}

// For a frame at 22 and rates 0x82, 0x84, 0x0B, 0x16, only the first two are marked basic, so the
// answer is 4 (2 Mbit/s).
uint8_t control_response_rate(const Frame& frame, const std::vector<uint8_t>& rates) {
    static constexpr uint8_t kReference[8] = {12, 24, 36, 48, 72, 96, 108, 108};  // MCS 0-7 (mod 8)
    static constexpr uint8_t kOfdmMandatory[3] = {12, 24, 48}, kDsssMandatory[2] = {2, 4};
    const auto dsss = [](uint8_t r) { return r == 2 || r == 4 || r == 11 || r == 22; };
    const bool fromDsss = !frame.ht && dsss(frame.rate_500k);
    const uint8_t reference = frame.ht ? kReference[frame.mcs % 8] : frame.rate_500k != 0 ? frame.rate_500k : 12;
    uint8_t best = 0;
    for (uint8_t r : rates) {
        const uint8_t rate = r & 0x7F;
        if ((r & 0x80) && dsss(rate) == fromDsss && rate <= reference && rate > best) best = rate;
    }
    if (best != 0) return best;
    if (fromDsss) {
        // The mandatory tables ascend, so the last rate that fits is the highest.
        for (uint8_t r : kDsssMandatory)
            if (r <= reference) best = r;
        return best != 0 ? best : kDsssMandatory[0];
    }
    for (uint8_t r : kOfdmMandatory)
        if (r <= reference) best = r;
    return best != 0 ? best : kOfdmMandatory[0];
}

Frame ack_for(const Frame& received, int8_t dbm, const std::string& from, const std::vector<uint8_t>& rates) {
    Frame a;
    a.channel = received.channel;
    a.band24 = received.band24;
    a.mhz = received.mhz;
    a.dbm = dbm;
    a.from = from;
    a.rate_500k = control_response_rate(received, rates);
    a.bytes.assign(kAckFrameBytes, 0);
    a.bytes[0] = kFcAck;
    // Address 2 of the received frame becomes the ACK's receiver; a frame too short to have one
    // leaves it zero.
    if (received.bytes.size() >= 16) std::copy_n(received.bytes.begin() + 10, 6, a.bytes.begin() + 4);
    a.time = frame_end(received) + 10ull * sifs_us(received.band24);
    return a;
}

bool is_ack_to(const Frame& frame, const std::array<uint8_t, 6>& address) {
    return frame.bytes.size() >= kAckFrameBytes && frame.bytes[0] == kFcAck &&
           std::equal(address.begin(), address.end(), frame.bytes.begin() + 4);
}

void Medium::join(Station& station) {
    // A second join does not list the station twice, which would hand it each frame twice.
    if (std::find(stations_.begin(), stations_.end(), &station) == stations_.end()) stations_.push_back(&station);
    station.joined(this);
}

void Medium::leave(Station& station) {
    std::erase(stations_, &station);
    // Frames still on the air drop their pointers to this station, but stay listed so that they go
    // on colliding at others.
    for (OnAir& e : on_air_) {
        std::erase_if(e.receptions, [&](const Reception& r) { return r.station == &station; });
        if (e.sender == &station) e.sender = nullptr;
    }
    station.joined(nullptr);
}

std::optional<uint8_t> adjacent_attenuation_db(unsigned channels) {
    static constexpr std::array<uint8_t, 5> kTable{0, 2, 6, 14, 23};
    if (channels >= kTable.size()) return std::nullopt;
    return kTable[channels];
}

std::optional<Frame> Medium::as_heard(const Frame& frame, const Station& receiver) {
    const std::optional<Tuning> t = receiver.tuned();
    // A station that names no tuning gets the frame unchanged, whatever its channel.
    if (!t) return frame;
    const uint16_t mhz = channel_mhz(t->band24, t->channel);
    if (mhz == frame.mhz) return frame;
    if (!t->band24 || !frame.band24) return std::nullopt;
    constexpr unsigned kChannelMhz = 5;
    const unsigned apart = static_cast<unsigned>(std::abs(int(mhz) - int(frame.mhz)));
    // Only whole channel steps count. Channels 4 and 6 are 10 MHz apart, two steps and 6 dB, so
    // -50 arrives as -56; channels 13 and 14 are 12 MHz apart, so nothing passes.
    if (apart % kChannelMhz != 0) return std::nullopt;
    const std::optional<uint8_t> att = adjacent_attenuation_db(apart / kChannelMhz);
    if (!att || frame.dbm - *att < kSensitivityDbm) return std::nullopt;
    Frame copy = frame;
    copy.channel = t->channel;
    copy.mhz = mhz;
    copy.dbm = static_cast<int8_t>(frame.dbm - *att);
    // Adds to the attenuation already on the frame, for receivers that judge by their own link
    // level.
    copy.attenuation_db = static_cast<uint8_t>(frame.attenuation_db + *att);
    return copy;
}

// Only asks the stations: nothing is logged, captured or put on the air.
bool Medium::acknowledged(Frame frame, const Station* sender) const {
    frame.time = sim::now();
    if (frame.mhz == 0) frame.mhz = channel_mhz(frame.band24, frame.channel);
    return std::any_of(stations_.begin(), stations_.end(), [&](const Station* s) {
        if (s == sender) return false;
        const std::optional<Frame> heard = as_heard(frame, *s);
        return heard && s->acknowledges(*heard);
    });
}

void Medium::send_at(uint64_t time, Frame frame, const Station* sender) {
    frame.time = time;
    sim::schedule_device(time, [this, alive = std::weak_ptr<bool>(alive_), frame = std::move(frame), sender]() mutable {
        if (const auto a = alive.lock(); a && *a) {
            // An event that runs late keeps the planned time; if the clock reads earlier than
            // planned, the clock's time is used.
            frame.time = std::min(frame.time, sim::now());
            put(std::move(frame), sender);
        }
    });
}

void Medium::send(Frame frame, const Station* sender) {
    frame.time = sim::now();
    put(std::move(frame), sender);
}

void Medium::put(Frame frame, const Station* sender) {
    if (frame.mhz == 0) frame.mhz = channel_mhz(frame.band24, frame.channel);
    if (capture_ != nullptr) {
        RadioInfo ri;
        ri.frequency_mhz = frame.mhz;
        // The rate is zeroed for HT because the MCS describes it instead.
        ri.rate_500k = frame.ht ? 0 : frame.rate_500k;
        ri.has_mcs = frame.ht;
        ri.mcs = frame.mcs;
        ri.bw40 = frame.bw40;
        ri.signal_dbm = frame.dbm;
        ri.ampdu_reference = frame.ampdu_reference;
        ri.ampdu_last = frame.ampdu_last;
        capture_->write(frame.time, ri, frame.bytes);
    }
    if (frame.duration_us == 0) frame.duration_us = airtime_us(frame.rate_500k, frame.bytes.size() + 4);
    log_.push_back(frame);
    // Comes after the capture and the log, so a lost frame is recorded there but reaches no
    // receiver and collides with nothing.
    if (frame.lost) return;
    const uint64_t now = frame.time;
    // Ended, or from before the clock went back (a new run on the same medium).
    std::erase_if(on_air_, [now](const OnAir& e) { return e.end <= now || e.start > now; });
    // The decisions first, then the calls: a station may send while it hears.
    // A-MPDU members reach the medium as their bytes come in, not at their
    // PPDU's start: they take no part in collisions.
    const bool collides = frame.ampdu_reference == 0;
    OnAir entry{frame.time, frame_end(frame), sender, {}};
    struct Call {
        Station* station;
        Frame frame;
        bool lost;  // lost() of an earlier frame, else hear()
    };
    std::vector<Call> calls;
    for (Station* s : stations_) {
        if (s == sender) continue;
        std::optional<Frame> heard = as_heard(frame, *s);
        if (!heard) continue;
        const std::optional<int> dbm = collides ? s->received_dbm(*heard) : std::nullopt;
        // A station that reports no level, or one too weak, still gets the frame but has no
        // reception recorded, so it cannot lose it later.
        if (!dbm || *dbm < kSensitivityDbm) {
            calls.push_back({s, std::move(*heard), false});
            continue;
        }
        bool survives = true;
        for (OnAir& e : on_air_) {
            if (sender != nullptr && e.sender == sender) continue;  // one transmitter's frames never overlap
            // With the earlier frame at -60, a new one at -65 ruins both; at -50 it survives and
            // the earlier is lost; at -70 the earlier survives and the new one is lost. The
            // delivered and lost flags keep a station from being told of one loss twice.
            for (Reception& r : e.receptions) {
                if (r.station != s) continue;
                // The earlier frame survives only this much stronger; the new one likewise.
                if (r.dbm < *dbm + kCaptureDb && r.delivered && !r.lost) {
                    r.lost = true;
                    calls.push_back({s, r.heard, true});
                }
                // Also tested against receptions already lost or never delivered, since a ruined
                // frame still fills the air.
                if (*dbm < r.dbm + kCaptureDb) survives = false;
            }
        }
        // Recorded even when it does not survive, so that it still counts against later frames and
        // for carrier sense.
        Reception r{s, *dbm, survives, false, {}};
        if (survives) {
            r.heard = *heard;
            calls.push_back({s, std::move(*heard), false});
        }
        entry.receptions.push_back(std::move(r));
    }
    // Listed before any station is called, because a station that sends while hearing re-enters
    // this function and must find this frame on the air.
    if (!entry.receptions.empty()) on_air_.push_back(std::move(entry));
    // A receiver may join or leave while it hears: skip the gone.
    for (Call& c : calls) {
        if (std::find(stations_.begin(), stations_.end(), c.station) == stations_.end()) continue;
        if (c.lost) c.station->lost(c.frame);
        else c.station->hear(c.frame);
    }
}

uint64_t Medium::busy_until(const Station& station) const {
    uint64_t until = 0;
    const uint64_t now = sim::now();
    for (const OnAir& e : on_air_) {
        // Ended frames are tested for here because the list is pruned only when another frame is
        // put on the air.
        if (e.end <= now || e.start > now || e.sender == &station) continue;
        if (std::any_of(e.receptions.begin(), e.receptions.end(), [&](const Reception& r) { return r.station == &station; }))
            until = std::max(until, e.end);
    }
    // Stays 0 when nothing is heard, which callers read as idle because it is not later than the
    // clock.
    return until;
}

}  // namespace air
