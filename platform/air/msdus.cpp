/*
 * Each data MPDU has its header measured, is checked against the last sequence control under its
 * transmitter and TID, and is then stored or joined to an unfinished MSDU. take() drives this, and
 * keep() appends the finished result whole or as subframes. The duplicate record and the partial
 * MSDU share one key, so interleaved TIDs do not disturb each other. Fragments must arrive in
 * order, since one partial MSDU is held per key.
 */
#include "air/msdus.h"

#include <algorithm>

namespace air {

namespace {

constexpr uint8_t kTypeMask = 0x0C, kTypeData = 0x08, kSubtypeQos = 0x80, kSubtypeNoData = 0x40;
constexpr uint8_t kFlagOrder = 0x80;
constexpr size_t kHeader = 24, kQosControl = 2, kHtControl = 4;
constexpr uint8_t kQosAmsdu = 0x80;  // QoS control bit 7: the body is an A-MSDU
constexpr size_t kSubframeHeader = 14;

Mac address(const std::vector<uint8_t>& b, size_t at) {
    Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}

}  // namespace

// An A-MSDU's subframes are MSDUs of their own: destination, source, big-endian
// length, the MSDU, then padding to 4 bytes before the next subframe. A
// subframe that claims more than the frame holds ends the A-MSDU there.
void MsduAssembler::keep(Msdu m, bool amsdu) {
    if (!amsdu) {
        msdus_.push_back(std::move(m));
        return;
    }
    const std::vector<uint8_t>& b = m.body;
    for (size_t at = 0; at + kSubframeHeader <= b.size();) {
        const size_t length = static_cast<size_t>(b[at + 12] << 8 | b[at + 13]);
        if (at + kSubframeHeader + length > b.size()) break;
        Msdu sub;
        sub.destination = address(b, at);
        sub.source = address(b, at + 6);
        sub.tid = m.tid;
        sub.body.assign(b.begin() + static_cast<long>(at + kSubframeHeader),
                        b.begin() + static_cast<long>(at + kSubframeHeader + length));
        msdus_.push_back(std::move(sub));
        // Offsets start at 0 and stay multiples of 4. A length of 45 gives 14 + 45 = 59, so the
        // next subframe begins at 60; a length of 50 gives 64 and no padding.
        at += (kSubframeHeader + length + 3) & ~size_t{3};
    }
}

bool MsduAssembler::take(const std::vector<uint8_t>& b) {
    if (b.size() < kHeader || (b[0] & kTypeMask) != kTypeData || (b[0] & kSubtypeNoData)) return false;
    const bool qos = (b[0] & kSubtypeQos) != 0;
    // The body starts at 24 without QoS, at 26 with it, and at 30 when a QoS frame also has the
    // order bit. The second size check covers the longer forms before b[24] is read.
    const size_t header = kHeader + (qos ? kQosControl : 0) + (qos && (b[1] & kFlagOrder) ? kHtControl : 0);
    if (b.size() < header) return false;
    const int tid = qos ? (b[24] & 0xF) : -1;
    const bool amsdu = qos && (b[24] & kQosAmsdu) != 0;
    const Key key{address(b, 10), tid};
    // Little-endian, with the fragment number in the low 4 bits: bytes 0x52 0x01 make 0x0152,
    // which is sequence 0x15, fragment 2.
    const uint16_t control = static_cast<uint16_t>(b[22] | b[23] << 8);
    if (const auto last = last_.find(key); (b[1] & kFcRetry) && last != last_.end() && last->second == control)
        return false;  // a duplicate
    last_[key] = control;
    const uint16_t sequence = control >> 4;
    const uint8_t fragment = control & 0xF;
    const bool more = (b[1] & kFcMoreFragments) != 0;
    // Fragment 0 starts afresh and displaces any unfinished MSDU under this key. Later fragments
    // add body bytes alone, so the addresses and TID come from here.
    if (fragment == 0) {
        Partial p;
        p.sequence = sequence;
        p.next_fragment = 1;
        p.msdu.source = key.first;
        p.msdu.destination = address(b, 16);
        p.msdu.tid = tid;
        p.msdu.body.assign(b.begin() + static_cast<long>(header), b.end());
        if (!more) {
            keep(std::move(p.msdu), amsdu);
            partial_.erase(key);
        } else {
            partial_[key] = std::move(p);
        }
        return true;
    }
    auto it = partial_.find(key);
    if (it == partial_.end() || it->second.sequence != sequence || it->second.next_fragment != fragment) {
        partial_.erase(key);  // a fragment out of its order: the MSDU is lost
        return true;
    }
    Partial& p = it->second;
    p.msdu.body.insert(p.msdu.body.end(), b.begin() + static_cast<long>(header), b.end());
    ++p.next_fragment;
    if (!more) {
        // p refers into the map entry, so its MSDU has to be moved out before the entry is erased.
        keep(std::move(p.msdu), amsdu);
        partial_.erase(it);
    }
    return true;
}

}  // namespace air
