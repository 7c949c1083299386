// wavrex-sim --scenario rate: the whole driver joined to an access point
// whose link level changes, sending 300 frames of 1500 bytes a second for
// 40 s; every 500 ms a row of what the rate control chose (the station's
// link-quality table as the firmware holds it) next to the channel model's
// best rate for the level.
#pragma once

#include <cstdio>
#include <string>

#include "device/family.h"

struct RateScenarioOptions {
    dev::Family family = dev::Family::VLN84;
    bool msi = false;
    std::string pcap;
    bool legacy = false;  // an 802.11g AP on channel 6 in place of the HT one on channel 36
    bool sv = false;      // the diagnostic OIDs' view of the rate control after each phase
};

// Exit code: 0 the rate followed the channel (from 3 s after each level
// change at least 80 % of each phase's rows within one step of the best
// rate), 1 it did not or the join failed, 3 verifier reports.
int wavrexRateScenario(const RateScenarioOptions& options, std::FILE* out);
