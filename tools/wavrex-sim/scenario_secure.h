// wavrex-sim --scenario secure: protected data both ways between the whole
// driver and an access point on the air.
#pragma once

#include <cstdio>
#include <string>

#include "device/family.h"

struct SecureScenarioOptions {
    dev::Family family = dev::Family::VLN84;
    bool msi = false;
    std::string pcap = "wavrex-sim.pcap";
    std::string cipher = "ccmp";  // ccmp, tkip, wep40 or wep104
};

int wavrexSecureScenario(const SecureScenarioOptions& options, std::FILE* out);
