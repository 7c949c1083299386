// Driver-wide settings that the miniport copies from its registry table at
// adapter initialisation (the debug flag word lives with the log).
#pragma once

#include "wvx/types.h"

// Test-tool mode: 1 when the miniport's "KWTModeEnabled" value is 1, else 0.
// It widens the card-family command checks and changes some calibration and
// link-quality behaviour for the test tool.
extern ULONG KWTModeEnabled;
