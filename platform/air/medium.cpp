#include "air/medium.h"

#include <algorithm>

#include "air/capture.h"
#include "sim/sim.h"

namespace air {

uint16_t channel_mhz(bool band24, uint16_t channel) {
    if (band24) return channel == 14 ? 2484 : static_cast<uint16_t>(2407 + 5 * channel);
    return static_cast<uint16_t>(channel >= 183 ? 4000 + 5 * channel : 5000 + 5 * channel);
}

uint32_t airtime_us(uint8_t rate_500k, size_t bytes) {
    if (rate_500k == 0) rate_500k = 12;
    const uint64_t bits = 8ull * bytes;
    switch (rate_500k) {
        case 2: return static_cast<uint32_t>(192 + bits);                          // long preamble
        case 4: case 11: case 22:
            return static_cast<uint32_t>(96 + (bits * 2 + rate_500k - 1) / rate_500k);  // short preamble
        default: {
            // 16 service bits and 6 tail bits, 4-us symbols of rate x 2 bits.
            const uint64_t per_symbol = 2ull * rate_500k;
            return static_cast<uint32_t>(20 + 4 * ((16 + 6 + bits + per_symbol - 1) / per_symbol));
        }
    }
}

void Medium::join(Station& station) {
    if (std::find(stations_.begin(), stations_.end(), &station) == stations_.end()) stations_.push_back(&station);
}

void Medium::leave(Station& station) { std::erase(stations_, &station); }

bool Medium::acknowledged(Frame frame, const Station* sender) const {
    frame.time = sim::now();
    if (frame.mhz == 0) frame.mhz = channel_mhz(frame.band24, frame.channel);
    return std::any_of(stations_.begin(), stations_.end(),
                       [&](const Station* s) { return s != sender && s->acknowledges(frame); });
}

void Medium::send(Frame frame, const Station* sender) {
    frame.time = sim::now();
    if (frame.mhz == 0) frame.mhz = channel_mhz(frame.band24, frame.channel);
    if (capture_ != nullptr) {
        RadioInfo ri;
        ri.frequency_mhz = frame.mhz;
        ri.rate_500k = frame.ht ? 0 : frame.rate_500k;
        ri.has_mcs = frame.ht;
        ri.mcs = frame.mcs;
        ri.bw40 = frame.bw40;
        ri.signal_dbm = frame.dbm;
        ri.ampdu_reference = frame.ampdu_reference;
        ri.ampdu_last = frame.ampdu_last;
        capture_->write(frame.time, ri, frame.bytes);
    }
    log_.push_back(frame);
    // A receiver may join or leave while it hears: walk a copy, skip the gone.
    const std::vector<Station*> receivers = stations_;
    for (Station* s : receivers) {
        if (s == sender) continue;
        if (std::find(stations_.begin(), stations_.end(), s) == stations_.end()) continue;
        s->hear(frame);
    }
}

}  // namespace air
