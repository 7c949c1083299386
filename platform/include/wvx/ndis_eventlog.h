// The system event log as NDIS offers it to a miniport.
#pragma once

#include "wvx/ndis.h"

extern "C++" {

using NDIS_ERROR_CODE = ULONG;

// Writes one entry with `numberOfErrorValues` ULONG values after the code.
void NdisWriteErrorLogEntry(NDIS_HANDLE miniportAdapterHandle, NDIS_ERROR_CODE errorCode,
                            ULONG numberOfErrorValues, ...);

}  // extern "C++"
