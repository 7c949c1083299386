// wavrex-sim --scenario scan: the operating system's scan on the whole
// driver, with access points on the air.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "air/accesspoint.h"
#include "device/family.h"

struct ScanScenarioOptions {
    dev::Family family = dev::Family::VLN84;
    bool msi = false;
    std::string pcap;
    std::vector<air::ApConfig> aps;
    std::vector<std::string> ssids;  // directed SSIDs besides the wildcard
    bool scanView = false;           // print the scan service's diagnostic view
    bool verbose = false;            // the firmware's scan notifications too
    bool surpriseRemoval = false;    // the adapter leaves the bus after the scan
};

// Exit code: 0 the scan confirmed and the list read, 1 no confirm or no list,
// 3 verifier reports.
int wavrexScanScenario(const ScanScenarioOptions& options, std::FILE* out);
