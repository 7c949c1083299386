// Driver-wide settings copied from the miniport's registry table.
#include "common/utilities/drvsettings.h"

ULONG KWTModeEnabled;
