// wavrex-sim --scenario scan: the operating system's scan on the whole
// driver, with access points on the air.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "air/accesspoint.h"
#include "device/family.h"
#include "host/bsslist.h"
#include "host/ndis6host.h"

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

// The operating system's scan on a started driver, as the scan scenario
// plays it: the extensible-station mode, the scan request (the wildcard SSID
// and `ssids`) and its confirm, then the BSS list printed as a table;
// `step` runs after each step of virtual time waited through.
struct OsScan {
    bool listed = false;       // the confirm came and the list was read
    unsigned confirms = 0;     // scan confirms within the budget
    std::vector<host::BssInfo> entries;
};
OsScan wavrexOsScan(host::Ndis6Host& host, const std::vector<std::string>& ssids, const std::function<void()>& step,
                    std::FILE* out);
