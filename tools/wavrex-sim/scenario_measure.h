// wavrex-sim --scenario measure: the whole driver connected to "home-5"
// (channel 36, its TSF ahead of the virtual clock by `tsf_offset_us`), beside
// another BSS on 40 and a station of home-5's BSS heard at -85 dBm. As the
// upper MAC's 802.11h service would, two contiguous basic requests on 36 and
// 40 become one 2-channel HC_MEASURE and come back as two reports; the
// high-density service's parameters are applied and reported (HC_HD_TX_POWER
// on QNL); the hidden-node tracking reports the weakest frame of home-5's
// BSS; the platform application runs the statistics at 300 ms and the clock
// sync through the tunnel, each sample's offset beside the AP's; then the
// halt.
#pragma once

#include <cstdio>
#include <string>

#include "device/family.h"

struct MeasureScenarioOptions {
    dev::Family family = dev::Family::VLN84;
    std::string pcap;
};

// Exit code: 0 every phase went as expected, 1 otherwise, 3 verifier reports.
int wavrexMeasureScenario(const MeasureScenarioOptions& options, std::FILE* out);
