// The upper MAC's registry string twins (the NDIS 5.1 driver).
#pragma once

#include "common/mib/mib.h"

// Lets the string twins of the upper MAC's numeric settings override them
// (prvHmacAlHandleRegStr, in the NDIS 5.1 driver).
NTSTATUS hmacAlApplyRegStrTwins(MIB* mib);
