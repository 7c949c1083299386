// wavrex-sim --scenario dfs: the whole driver and the operating system's
// connection to "dfs-52", a 5 GHz AP with spectrum management on channel 52:
// the association's power capability and channels as the AP checks them, its
// power constraint (3 dB, later 6), its measurement requests (measured, late,
// too far ahead, elsewhere) with the driver's reports and a TPC request with
// its report, a request with a reserved mode bit echoed with the error bit,
// radar on 52 (the AP announces, the driver follows it to 100: 0x15, frames
// both ways there), a TPC request inside the AP's quiet interval answered after
// it, and an announcement to a channel the adapter cannot use
// (38): the connection ends when the AP leaves (reason 30, ordinal 55 =
// 0x80000005), then the halt.
#pragma once

#include <cstdio>
#include <string>

#include "device/family.h"

struct DfsScenarioOptions {
    dev::Family family = dev::Family::VLN84;
    std::string pcap;
};

// Exit code: 0 every phase went as expected, 1 otherwise, 3 verifier reports.
int wavrexDfsScenario(const DfsScenarioOptions& options, std::FILE* out);
