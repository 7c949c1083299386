// For tests and scenarios that key the lower MAC directly: the lower MAC's
// key requests through the upper MAC's pass-through, and an observer of the
// MIC failures the lower MAC reports.
#pragma once

#include <array>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "mmac/mmacsecurity/mmacsecurity.h"

namespace hsec {

struct MicFailure {
    std::array<UCHAR, 6> transmitter{};
    UCHAR pairwise = 0;
    ULONG keyIndex = 0;
};
// The MIC failures the observer saw (upper-MAC event 375).
std::vector<MicFailure>& micFailures();
// Records event 375 on a stand-in service of its own (the TKIP handler of the
// security service is served in RSNA mode only).
void observeMicFailures(FLOW_PROCESSOR* upperMac);

// OID_ZWLAN_KEY_SET / OID_ZWLAN_KEY_DEL through the upper MAC's pass-through, on `port`.
NTSTATUS setKey(FLOW_PROCESSOR* upperMac, const KEY_SET_REQUEST& request, ULONG port = 0);
NTSTATUS deleteKey(FLOW_PROCESSOR* upperMac, const KEY_DEL_REQUEST& request, ULONG port = 0);
// The lower-MAC ordinal 1522 (non-zero: the main port's frames skip per-frame security).
NTSTATUS setSecMode(FLOW_PROCESSOR* upperMac, ULONG value);

void reset();

}  // namespace hsec
