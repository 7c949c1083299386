/*
 * One test of channel, band, signal strength and receiver address decides both whether a heard
 * frame is acknowledged and whether its MSDUs are kept.
 */
#include "support/ap_receiver.h"

#include <algorithm>

namespace {

air::Mac address(const std::vector<uint8_t>& b, size_t at) {
    air::Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}

}  // namespace

bool ApReceiver::acknowledges(const air::Frame& f) const {
    if (silent_ || f.channel != channel_ || f.band24 != band24_ || f.dbm < air::kSensitivityDbm) return false;
    // The receiver address fills bytes 4 to 9, so shorter frames are refused before it is read.
    return f.bytes.size() >= 10 && address(f.bytes, 4) == bssid_;
}

void ApReceiver::hear(const air::Frame& f) {
    if (!acknowledges(f)) return;
    if (medium_ != nullptr && air::wants_ack(f.bytes)) {
        air::Frame ack = air::ack_for(f, f.dbm, "ap");
        const uint64_t at = ack.time;
        medium_->send_at(at, std::move(ack), this);
    }
    assembler_.take(f.bytes);
}
