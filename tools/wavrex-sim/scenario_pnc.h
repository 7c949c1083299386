// The PNC and BF phase of a whole-driver scenario (--scenario measure): the
// diagnostic tool's PNC capture through the service OIDs, the table the
// driver loaded as the firmware decoded it beside the tool's double-precision
// reference from the same samples, then a BF measurement and its result. On
// MAC types 0 and 1 (no PNC stage) it says so and asks nothing.
#pragma once

#include <cstdio>

#include "device/adapter.h"
#include "host/ndis6host.h"

struct ADAPTER_CONTEXT;

// `host` runs the loaded driver of `ctx` on `adapter`; the registry value
// "DiagnosticOidsEnabled" must have been 1 when the driver loaded (the
// service OIDs are restricted). Exit code: 0 every step as expected, 1
// otherwise.
int wavrexPncPhase(host::Ndis6Host& host, dev::Adapter& adapter, ADAPTER_CONTEXT* ctx, std::FILE* out);
