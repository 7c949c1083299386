// wavrex-sim --scenario app: the vendor's configuration application drives
// the policy of the whole driver beside "home-1" and "home-2" of
// "wavrex-home" on the air, through the driver's tunnel: it registers, hands
// over the profiles "Any" and "wavrex-home", reads the profile and the
// channel back, excludes the associated AP and admits it again, changes the
// rate set and the BSS mode, sets ad hoc mode 2 and unregisters; the
// operating system's legacy configuration and network type then clear what
// it set.
#pragma once

#include <cstdio>
#include <string>

#include "device/family.h"

struct AppScenarioOptions {
    dev::Family family = dev::Family::VLN84;
    std::string pcap;
};

// Exit code: 0 every step answered as expected, 1 otherwise, 3 verifier reports.
int wavrexAppScenario(const AppScenarioOptions& options, std::FILE* out);
