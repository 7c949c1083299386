#include "support/ap_receiver.h"

#include <algorithm>

namespace {

constexpr uint8_t kTypeMask = 0x0C, kTypeData = 0x08, kSubtypeQos = 0x80, kSubtypeNoData = 0x40;
constexpr uint8_t kFlagMoreFragments = 0x04, kFlagRetry = 0x08, kFlagOrder = 0x80;
constexpr size_t kHeader = 24, kQosControl = 2, kHtControl = 4;

air::Mac address(const std::vector<uint8_t>& b, size_t at) {
    air::Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}

}  // namespace

void ApReceiver::hear(const air::Frame& f) {
    const std::vector<uint8_t>& b = f.bytes;
    if (silent_ || f.channel != channel_ || f.band24 != band24_ || f.dbm < air::kSensitivityDbm) return;
    if (b.size() < kHeader || (b[0] & kTypeMask) != kTypeData || (b[0] & kSubtypeNoData)) return;
    if (address(b, 4) != bssid_) return;
    const bool qos = (b[0] & kSubtypeQos) != 0;
    const size_t header = kHeader + (qos ? kQosControl : 0) + (qos && (b[1] & kFlagOrder) ? kHtControl : 0);
    if (b.size() < header) return;
    const int tid = qos ? (b[24] & 0xF) : -1;
    const Key key{address(b, 10), tid};
    const uint16_t control = static_cast<uint16_t>(b[22] | b[23] << 8);
    if ((b[1] & kFlagRetry) && last_.contains(key) && last_[key] == control) return;  // a duplicate
    last_[key] = control;
    const uint16_t sequence = control >> 4;
    const uint8_t fragment = control & 0xF;
    const bool more = (b[1] & kFlagMoreFragments) != 0;
    if (fragment == 0) {
        Partial p;
        p.sequence = sequence;
        p.next_fragment = 1;
        p.msdu.source = key.first;
        p.msdu.destination = address(b, 16);
        p.msdu.tid = tid;
        p.msdu.body.assign(b.begin() + static_cast<long>(header), b.end());
        if (!more) {
            msdus_.push_back(std::move(p.msdu));
            partial_.erase(key);
        } else {
            partial_[key] = std::move(p);
        }
        return;
    }
    auto it = partial_.find(key);
    if (it == partial_.end() || it->second.sequence != sequence || it->second.next_fragment != fragment) {
        partial_.erase(key);  // a fragment out of its order: the MSDU is lost
        return;
    }
    Partial& p = it->second;
    p.msdu.body.insert(p.msdu.body.end(), b.begin() + static_cast<long>(header), b.end());
    ++p.next_fragment;
    if (!more) {
        msdus_.push_back(std::move(p.msdu));
        partial_.erase(it);
    }
}
