// wavrex-sim --scenario rate: the whole driver joined to an access point
// whose link level changes, sending 300 frames of 1500 bytes a second for
// 40 s; every 500 ms a row of what the rate control chose and its goodput
// next to the channel model's best mode and its goodput.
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
    bool fading = false;  // the link fades (Rician) through every phase, not only the last
};

// Exit code: 0 the rate control kept each phase's goodput (the bits the AP
// took over the air time of our data frames' bits at their rates), from
// the phase's second second, at 90 % of the best's or more (the best: in
// each row the mode of the most goodput, PHY rate x (1 - PER) at the level
// each frame met, over the same air time), 1 it did not or the join failed,
// 3 verifier reports. A phase below 90 % still plays the rest (QNL's sleep).
int wavrexRateScenario(const RateScenarioOptions& options, std::FILE* out);
