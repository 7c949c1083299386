// wavrex-sim --scenario calibrate: each card family's calibration cycles
// (start-up and periodic) with the slots of its framework, as the driver's
// calibration manager runs them on the adapter model.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "device/family.h"

struct CalibrateScenarioOptions {
    std::optional<dev::Family> family;  // none: every family
    std::optional<uint64_t> unit;       // the RF unit's seed
    std::optional<uint32_t> slots;      // CalibrationActive; none: every slot
    int withhold = -1;                  // a command whose first answer the firmware keeps
    bool dumpTxIq = false;              // each TX IQ entry's pair and image rejection
    std::optional<uint8_t> antennas;    // the antennas connected (bit per chain); none: every one
    bool interference = false;          // a burst in the middle of the associated phase
    bool dumpLo = false;                // each LO leakage point's setting and carrier
};

// Exit code: 0 every cycle completed, 1 otherwise, 3 verifier reports.
int wavrexCalibrateScenario(const CalibrateScenarioOptions& options, std::FILE* out);
