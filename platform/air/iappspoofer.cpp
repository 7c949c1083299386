/*
 * Wraps an IAPP body in a hand-built From-DS data frame and puts it on the medium without ever
 * joining, so no answer or ACK comes back to this class.
 */
#include "air/iappspoofer.h"

#include <algorithm>

namespace air {

void IappSpoofer::send_directed_roam(const Mac& station, const Mac& bssid,
                                     const std::vector<ApConfig::Neighbor>& neighbors) {
    constexpr uint8_t kTypeRoam = 0x33, kDirectedRoam = 0x82;
    send_iapp(station, bssid,
              AccessPoint::iapp(kTypeRoam, kDirectedRoam, station, bssid, AccessPoint::neighbor_elements(neighbors)));
}

void IappSpoofer::send_iapp(const Mac& station, const Mac& bssid, const std::vector<uint8_t>& body) {
    constexpr uint8_t kFcData = 0x08;
    constexpr uint8_t kRate = 2;  // 1 Mbit/s
    std::vector<uint8_t> f(24, 0);
    f[0] = kFcData;
    f[1] = kFcFromDs;
    std::copy(station.begin(), station.end(), f.begin() + 4);
    std::copy(address_.begin(), address_.end(), f.begin() + 10);
    std::copy(bssid.begin(), bssid.end(), f.begin() + 16);
    // The low four bits are the fragment number: a counter of 0x123 gives 0x1230, stored as 0x30
    // then 0x12. The cast drops the top bits, so numbers wrap after 4095.
    const uint16_t sc = static_cast<uint16_t>(sequence_++ << 4);
    f[22] = static_cast<uint8_t>(sc);
    f[23] = static_cast<uint8_t>(sc >> 8);
    f.insert(f.end(), body.begin(), body.end());
    Frame frame;
    frame.channel = tuning_.channel;
    frame.band24 = tuning_.band24;
    frame.mhz = channel_mhz(tuning_.band24, tuning_.channel);
    frame.rate_500k = tuning_.band24 ? kRate : 12;
    frame.dbm = dbm_;
    frame.bytes = std::move(f);
    frame.from = "spoofer";
    // No sender is named, so no joined station is skipped as the frame's own transmitter.
    medium_.send(std::move(frame));
    ++sent_;
}

}  // namespace air
