// Control of the upper MAC's service stand-ins, for the tests.
#pragma once

#include <set>

#include "wvx/types.h"

struct HmacStandinControl {
    ULONG failConstructor = 0;  // service id whose constructor fails, 0 none
    std::set<ULONG> silent;     // service ids that never report set-up complete
    // The PAN policy manager's answer to the scan's medium request: 499 clear,
    // 500 busy, 0 none.
    ULONG panMediumAnswer = 499;
    void reset() { *this = HmacStandinControl(); }
};

HmacStandinControl& hmacStandins();
// The display name of service id (1 to 24).
const char* hmacStandinName(ULONG id);
