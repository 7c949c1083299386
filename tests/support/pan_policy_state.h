// The PAN policy manager of a booted driver put in a state for a test: a
// soft access point that is on the air (ACTIVATED) without going through
// the operating system's connect, with temporal deactivation on or off. On
// the air with temporal deactivation the policy answers a station's request
// for the medium only after the access point's deactivation (silent until
// then); without it, it refuses (500, 512).
#pragma once

#include "common/fp/flowprocessor.h"
#include "hmac/hmacpanpolicy/hpanpolicy.h"

namespace panpolicy {

inline HPAN_POLICY_SERVICE* service(FLOW_PROCESSOR* upperMac) {
    return reinterpret_cast<HPAN_POLICY_SERVICE*>(fpGetServiceByName(upperMac, HPAN_POLICY_SERVICE_NAME));
}

inline bool onTheAir(FLOW_PROCESSOR* upperMac, ULONG temporalDisconnect) {
    HPAN_POLICY_SERVICE* s = service(upperMac);
    if (s == nullptr) return false;
    hPanPolicySetStateEx(s, nullptr, HPAN_POLICY_STATE_ACTIVATED, __func__);
    s->tdEnabled = temporalDisconnect;
    return true;
}

}  // namespace panpolicy
