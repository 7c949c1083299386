// The upper MAC's adaptation-layer entry functions that the framework calls.
#pragma once

#include "wvx/ndis.h"

struct FLOW_PROCESSOR;

// Hands a status to the adaptation layer for the adapter of the upper MAC's
// flow processor; a null processor only traces.
NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FLOW_PROCESSOR* upperMac, ULONG statusCode,
                                             PVOID buffer, ULONG length, const char* callerName,
                                             ULONG callerLine, ULONG port);

// Sets an information code through the upper MAC's OID path on the adapter of
// either layer's flow processor.
NTSTATUS hmacAlPtSetInformation(FLOW_PROCESSOR* fp, ULONG informationCode, PVOID buffer,
                                ULONG length, ULONG* bytesRead, ULONG* bytesNeeded);
