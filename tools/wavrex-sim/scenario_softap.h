// wavrex-sim --scenario softap: the adapter's soft access point beside the
// station. The maker's application hands over its network "wavrex-pan"
// (open) on channel 6; the operating system sets the SSID on the PAN port
// and connects it; the access point runs (its beacons on the air as the
// adapter sends them); the station's forced scan takes the access point off
// the air and brings it back; the station's connection to "wavrex-home" on
// channel 11 moves the network there (the adapter shares its time between the two); the operating
// system's disconnect on the PAN port stops it; halt. With --pan-td off the
// access point is never taken off the air: the station's scan is refused and
// the access point stays where it is.
#pragma once

#include <cstdio>
#include <string>

#include "device/family.h"

struct SoftApScenarioOptions {
    dev::Family family = dev::Family::VLN84;
    std::string pcap;
    bool temporalDeactivation = true;  // --pan-td on|off
};

// Exit code: 0 every step answered as expected, 1 otherwise, 3 verifier reports.
int wavrexSoftApScenario(const SoftApScenarioOptions& options, std::FILE* out);
