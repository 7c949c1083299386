// What the system service's own files share.
#pragma once

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"

// The identifier read of the statistics OID: the caller's buffer holds a u16
// count and that many {u16 identifier, u16 length} entries; the data follow
// the entries, in entry order.
NTSTATUS prvHsysReadOrdinal(SERVICE_HEADER* s, OID_REQUEST_BLOCK* b);
// The upper MAC's statistics set to 0: every fixed upper-MAC ordinal that an
// identifier of the statistics ranges names.
NTSTATUS prvHsysClearExtOrdinals(SERVICE_HEADER* s);
