// wavrex-sim --scenario txpower: the TX power each chain emits after the
// driver's detector loop, on the adapter model, channel by channel and at
// two die temperatures.
#pragma once

#include <cstdint>
#include <cstdio>

#include "device/family.h"

struct TxPowerScenarioOptions {
    dev::Family family = dev::Family::VLN84;
    int generation = 2;  // of the factory's calibration block
    uint64_t unit = 1;   // the RF unit's seed
};

// Exit code: 0 every point within 1 dB, 1 otherwise, 3 verifier reports.
int wavrexTxPowerScenario(const TxPowerScenarioOptions& options, std::FILE* out);
