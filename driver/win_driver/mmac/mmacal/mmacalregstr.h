// The lower MAC's registry string twins (the NDIS 5.1 driver).
#pragma once

#include "common/mib/mib.h"

// Lets the string twins of the lower MAC's numeric settings override them
// (prvMmacAlForceAppStr, in the NDIS 5.1 driver).
NTSTATUS mmacAlApplyRegStrTwins(MIB* mib);
