// wavrex-sim --scenario ibss: the whole driver under the NDIS 6 host starts
// the independent BSS the operating system asked for, and halts.
#pragma once

#include <cstdio>
#include <string>

#include "device/family.h"

// Exit code: 0 every step went as expected, 1 a step failed, 3 verifier reports.
int wavrexIbssScenario(dev::Family family, bool msi, const std::string& pcap, std::FILE* out);
