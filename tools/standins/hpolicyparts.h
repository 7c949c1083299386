// Stand-ins of the policy manager's parts not built yet (the probe fill, the
// own network's configuration, the CCX parts) and of the security service's
// part in matching: what they record, for the tests.
#pragma once

#include <vector>

#include "common/fp/flowprocessor.h"
#include "wvx/types.h"

namespace hpolicystandin {

// A CRAD event the policy service handled, with up to 52 bytes of its data
// (an observer beside the service, not a stand-in).
struct CradRecord {
    ULONG event = 0;
    std::vector<UCHAR> data;
};
std::vector<CradRecord>& cradEvents();

// The CCX neighbour-list requests the roaming machine sent.
ULONG& neighborListRequests();

// The security stand-in's enabled algorithms (authentication 1 open, 2 shared
// key; cipher 0 none).
struct SecurityState {
    ULONG authAlgorithm = 1;
    ULONG unicastCipher = 0;
};
SecurityState& security();

void reset();

// Registers the security part on the security service's stand-in (id).
void registerSecurity(FLOW_PROCESSOR* fp, ULONG id);

}  // namespace hpolicystandin
