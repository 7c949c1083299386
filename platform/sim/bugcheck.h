// Bug-check reason callbacks as the simulated kernel runs them: on
// KeBugCheckEx (before the bug-check hooks and handler), or on request
// without stopping the machine, so that tests can read the dump data.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "wvx/kernel.h"

namespace sim {

// What one secondary-dump-data callback handed to the kernel.
struct SecondaryDump {
    std::string component;
    GUID guid;
    std::vector<uint8_t> data;
};

// The MaximumAllowed offered to each secondary-dump-data callback.
constexpr ULONG kDefaultSecondaryDumpMaximum = 16384;
void set_secondary_dump_maximum(ULONG bytes);

// Runs every registered callback now, at HIGH_LEVEL, as a bug check would;
// the result is also kept as secondary_dumps().
std::vector<SecondaryDump> run_bugcheck_callbacks();
// The dump data of the last run (or of the bug check).
const std::vector<SecondaryDump>& secondary_dumps();
size_t registered_bugcheck_callbacks();

}  // namespace sim
