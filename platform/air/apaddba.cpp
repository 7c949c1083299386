// The access point as block-ack originator toward its associated stations
// (802.11-2016 10.24.2), as its time line asks: an ADDBA request for a TID
// from its next sequence number, the station's ADDBA response, BlockAckReqs
// that move the station's window to its next sequence number (the station
// answers with a BlockAck), and the DELBA that ends the agreement from
// either side.
#include <algorithm>

#include "air/accesspoint.h"

namespace air {

namespace {

constexpr size_t kHeader = 24;
constexpr uint8_t kFcAction = 0xD0, kFcBar = 0x84, kFcBlockAck = 0x94;
constexpr uint8_t kCategoryBlockAck = 3;
constexpr uint8_t kActionRequest = 0, kActionResponse = 1, kActionDelba = 2;
constexpr uint16_t kPolicyImmediate = 0x0002;
constexpr unsigned kTidShift = 2, kBufferShift = 6, kControlTidShift = 12;
constexpr uint16_t kDelbaInitiator = 0x0800;
constexpr uint16_t kBarCompressed = 0x0004;
constexpr size_t kResponseBody = 9, kDelbaBody = 6, kBlockAckBytes = 28;

uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

Mac address(const std::vector<uint8_t>& b, size_t offset) {
    Mac m{};
    std::copy_n(b.begin() + static_cast<long>(offset), 6, m.begin());
    return m;
}

bool at(const std::vector<uint8_t>& b, size_t offset, const Mac& m) {
    return std::equal(m.begin(), m.end(), b.begin() + static_cast<long>(offset));
}

}  // namespace

const AccessPoint::Originated* AccessPoint::originated(const Mac& station, uint8_t tid) const {
    const auto it = originated_.find({station, tid});
    return it == originated_.end() ? nullptr : &it->second;
}

// The named station, else each associated one.
std::vector<Mac> AccessPoint::addressed(const ApConfig::Event& e) const {
    if (e.station) return {*e.station};
    std::vector<Mac> to;
    for (const auto& [mac, s] : stations_)
        if (s.state == State::Associated) to.push_back(mac);
    return to;
}

void AccessPoint::request_addba(const Mac& station, uint8_t tid, uint16_t buffer, uint16_t timeout) {
    if (state(station) != State::Associated) return;
    Originated o;
    o.token = ++addba_token_;
    // The request itself takes the next number; its data the one after.
    o.start = static_cast<uint16_t>((sequence_ + 2) & 0xFFF);
    std::vector<uint8_t> f = management(kFcAction, station);
    f.insert(f.end(), {kCategoryBlockAck, kActionRequest, o.token});
    put16(f, static_cast<uint16_t>(kPolicyImmediate | (tid & 0x0F) << kTidShift | (buffer & 0x3FF) << kBufferShift));
    put16(f, timeout);
    put16(f, static_cast<uint16_t>(o.start << 4));
    originated_[{station, tid}] = o;
    send_unicast(std::move(f));
}

// A compressed BlockAckReq: the station releases what it holds before the start.
void AccessPoint::send_bar(const Mac& station, uint8_t tid) {
    const auto it = originated_.find({station, tid});
    if (it == originated_.end() || !it->second.established() || state(station) != State::Associated) return;
    std::vector<uint8_t> f{kFcBar, 0, 0, 0};
    f.insert(f.end(), station.begin(), station.end());
    f.insert(f.end(), config_.bssid.begin(), config_.bssid.end());
    put16(f, static_cast<uint16_t>(kBarCompressed | tid << kControlTidShift));
    put16(f, static_cast<uint16_t>(((sequence_ + 1) & 0xFFF) << 4));
    ++it->second.bars;
    send_control(std::move(f), 0);
}

void AccessPoint::end_originated(const Mac& station, uint8_t tid, uint16_t reason) {
    if (originated_.erase({station, tid}) == 0) return;
    std::vector<uint8_t> f = management(kFcAction, station);
    f.insert(f.end(), {kCategoryBlockAck, kActionDelba});
    put16(f, static_cast<uint16_t>(kDelbaInitiator | tid << kControlTidShift));
    put16(f, reason);
    send_unicast(std::move(f));
}

// What an associated station answers an agreement of its own with: the
// ADDBA response to the last request of its TID, a BlockAck, or its DELBA
// as recipient.
bool AccessPoint::hear_originated(const Frame& frame) {
    const std::vector<uint8_t>& b = frame.bytes;
    if (b.size() < 16 || !at(b, 4, config_.bssid)) return false;
    const Mac from = address(b, 10);
    if (b[0] == kFcBlockAck) {
        if (b.size() < kBlockAckBytes) return false;
        const auto it = originated_.find({from, static_cast<uint8_t>(le16(b, 16) >> kControlTidShift)});
        if (it == originated_.end()) return false;
        uint64_t bitmap = 0;
        for (size_t i = 0; i < 8; ++i) bitmap |= uint64_t{b[20 + i]} << (8 * i);
        it->second.block_ack = std::make_pair(static_cast<uint16_t>(le16(b, 18) >> 4), bitmap);
        return true;
    }
    if (b[0] != kFcAction || b.size() < kHeader + 2 || !at(b, 16, config_.bssid) || b[kHeader] != kCategoryBlockAck)
        return false;
    if (b[kHeader + 1] == kActionResponse && b.size() >= kHeader + kResponseBody) {
        const uint16_t parameters = le16(b, kHeader + 5);
        const auto it = originated_.find({from, static_cast<uint8_t>((parameters >> kTidShift) & 0x0F)});
        if (it == originated_.end() || it->second.token != b[kHeader + 2]) return false;
        it->second.status = le16(b, kHeader + 3);
        it->second.buffer = static_cast<uint16_t>(parameters >> kBufferShift);
        it->second.timeout = le16(b, kHeader + 7);
        return true;
    }
    if (b[kHeader + 1] == kActionDelba && b.size() >= kHeader + kDelbaBody &&
        !(le16(b, kHeader + 2) & kDelbaInitiator))
        return originated_.erase({from, static_cast<uint8_t>(le16(b, kHeader + 2) >> kControlTidShift)}) != 0;
    return false;
}

}  // namespace air
