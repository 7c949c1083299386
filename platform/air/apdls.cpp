// The access point's part in direct links (IEEE 802.11-2016 11.7.2): the
// DLS request, response and teardown action frames of its associated
// stations, forwarded to the station they name, or a request refused with
// a response of its own; an AP without direct links returns them.
#include <algorithm>

#include "air/accesspoint.h"

namespace air {

namespace {

constexpr size_t kHeader = 24;
constexpr uint8_t kFcAction = 0xD0;
constexpr uint8_t kActionRequest = 0, kActionResponse = 1, kActionTeardown = 2;
// Behind the category and action: a request's and a teardown's destination
// and source, a response's status before them (9.6.4.2 to 9.6.4.4).
constexpr size_t kAddresses = kHeader + 2, kResponseAddresses = kHeader + 4;
constexpr size_t kRequestMin = kAddresses + 12 + 2 + 2;  // capability, timeout
constexpr size_t kResponseMin = kResponseAddresses + 12;
constexpr size_t kTeardownMin = kAddresses + 12 + 2;     // reason

Mac mac_at(const std::vector<uint8_t>& b, size_t at) {
    Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}

}  // namespace

void AccessPoint::hear_dls(const Mac& from, const std::vector<uint8_t>& f) {
    if (!config_.dls) {
        constexpr uint8_t kCategoryError = 0x80;
        std::vector<uint8_t> back = management(kFcAction, from);
        back.insert(back.end(), f.begin() + kHeader, f.end());
        back[kHeader] |= kCategoryError;
        later(answer_delay(), [this, back = std::move(back)]() mutable { send_unicast(std::move(back)); });
        return;
    }
    if (f.size() < kHeader + 2) return;
    // The frame as it goes on to `to`: its body unchanged, from the BSSID.
    const auto forward = [this, &f](const Mac& to) {
        std::vector<uint8_t> out = management(kFcAction, to);
        out.insert(out.end(), f.begin() + kHeader, f.end());
        later(answer_delay(), [this, out = std::move(out)]() mutable { send_unicast(std::move(out)); });
    };
    switch (f[kHeader + 1]) {
        case kActionRequest: {
            if (f.size() < kRequestMin) return;
            const Mac destination = mac_at(f, kAddresses), source = mac_at(f, kAddresses + 6);
            if (source != from) return;  // a station asks only for its own links
            uint16_t result = status::kSuccess;
            if (!*config_.dls) result = status::kDlsNotAllowed;
            else if (destination == from || state(destination) != State::Associated) result = status::kNotPresent;
            else if (!qos_station(destination)) result = status::kNotQos;
            if (result == status::kSuccess) return forward(destination);
            // The refusal: the status, then the request's addresses; no capability or rates.
            std::vector<uint8_t> r = management(kFcAction, from);
            r.push_back(f[kHeader]);
            r.push_back(kActionResponse);
            r.push_back(static_cast<uint8_t>(result));
            r.push_back(static_cast<uint8_t>(result >> 8));
            r.insert(r.end(), f.begin() + kAddresses, f.begin() + kAddresses + 12);
            later(answer_delay(), [this, r = std::move(r)]() mutable { send_unicast(std::move(r)); });
            return;
        }
        case kActionResponse: {
            // From the request's destination, to its source.
            if (f.size() < kResponseMin || mac_at(f, kResponseAddresses) != from) return;
            const Mac initiator = mac_at(f, kResponseAddresses + 6);
            if (initiator != from && state(initiator) == State::Associated) forward(initiator);
            return;
        }
        case kActionTeardown: {
            if (f.size() < kTeardownMin || mac_at(f, kAddresses + 6) != from) return;
            const Mac destination = mac_at(f, kAddresses);
            if (destination != from && state(destination) == State::Associated) forward(destination);
            return;
        }
        default:
            return;
    }
}

}  // namespace air
