// wavrex-sim --scenario ccx: the whole driver beside "home-1" (channel 1)
// and "home-2" (channel 11) of "wavrex-home", both CCX version 4 APs that
// speak IAPP, with the last-AP report on (CcxApAssistedRoaming 1): the
// connection and its report (the roaming reason only), the neighbour-list
// request and home-1's answer naming home-2, home-1 fading (the refresh
// scans channel 11 only) and the roam with the report naming home-1, home-2's
// directed roam back, a spoofed directed roam from another station ignored,
// the application's rogue statuses 1 and 4 and the rogue report on the air;
// then the policy and security views 1, 10, 4 and 5 and the two SV replies,
// as the driver answers them.
#pragma once

#include <cstdio>
#include <string>

#include "device/family.h"

struct CcxScenarioOptions {
    dev::Family family = dev::Family::VLN84;
    std::string pcap;
};

// Exit code: 0 every step as expected, 1 otherwise, 3 verifier reports.
int wavrexCcxScenario(const CcxScenarioOptions& options, std::FILE* out);
