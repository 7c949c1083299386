// Stand-ins of the policy manager's parts not built yet (the CCX parts): what
// they record, for the tests.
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
// The CCX rogue lists sent (the application's rogue status 4).
ULONG& rogueListFlushes();

void reset();

// Registers the CRAD observer on a stand-in service (id).
void registerObserver(FLOW_PROCESSOR* fp, ULONG id);

}  // namespace hpolicystandin
