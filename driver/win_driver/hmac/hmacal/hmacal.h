// The upper MAC's adaptation-layer entry functions that the framework calls.
#pragma once

#include "wvx/ndis.h"

struct FLOW_PROCESSOR;

// Hands a status to the adaptation layer for the adapter of the upper MAC's
// flow processor; a null processor only traces.
NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FLOW_PROCESSOR* upperMac, ULONG statusCode,
                                             PVOID buffer, ULONG length, const char* callerName,
                                             ULONG callerLine, ULONG port);
