// Test double of the upper MAC's status entry, until the upper MAC is built:
// it hands the status to the adaptation layer for the adapter of the
// processor's context, as the upper MAC's own entry does.
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/fp/flowprocessor.h"
#include "common/utilities/log.h"
#include "hmac/hmacal/hmacal.h"

NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FLOW_PROCESSOR* upperMac, ULONG statusCode,
                                             PVOID buffer, ULONG length, const char* callerName,
                                             ULONG callerLine, ULONG port) {
    if (upperMac == nullptr) {
        LOG_TRACE();
        return NDIS_STATUS_SUCCESS;
    }
    return adlIndicateStatusWithPort(fpGetMiniportAdapterHandle(upperMac), statusCode, buffer,
                                     length, callerName, callerLine, port);
}
