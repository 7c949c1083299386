// What reaches the lower MAC's coexistence service from the upper MAC: the RF
// requests and releases of OID_ZWLAN_COEX_REQUEST_RF / _RELEASE_RF as {type,
// sub-kind}, recorded ahead of the service by a handler of the system service's
// index (which has none of these events).
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "mmac/mmacal/mmacevents.h"

namespace coexrec {

using Request = std::pair<UCHAR, UCHAR>;
inline std::vector<Request>& requests() {
    static std::vector<Request> v;
    return v;
}
inline std::vector<Request>& releases() {
    static std::vector<Request> v;
    return v;
}
inline NTSTATUS Record(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return STATUS_SUCCESS;
    const auto* b = static_cast<const OID_REQUEST_BLOCK*>(e->payload);
    if (b->buffer == nullptr || b->length < 2) return STATUS_SUCCESS;
    const auto* r = static_cast<const UCHAR*>(b->buffer);
    (e->id == MMAC_EV_COEX_REQUEST_RF ? requests() : releases()).push_back({r[0], r[1]});
    return STATUS_SUCCESS;
}
inline void clear() {
    requests().clear();
    releases().clear();
}
// Starts recording on the lower MAC's flow processor, from nothing.
inline void watch(FLOW_PROCESSOR* lower) {
    clear();
    constexpr ULONG kSystemService = 1;
    fpRegisterEvent(lower, MMAC_EV_COEX_REQUEST_RF, kSystemService, Record);
    fpRegisterEvent(lower, MMAC_EV_COEX_RELEASE_RF, kSystemService, Record);
}

}  // namespace coexrec
