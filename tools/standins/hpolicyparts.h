// What an observer beside the policy service records, for the tests.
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

void reset();

// Registers the CRAD observer on a stand-in service (id).
void registerObserver(FLOW_PROCESSOR* fp, ULONG id);

}  // namespace hpolicystandin
