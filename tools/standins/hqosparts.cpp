// Stand-ins of the QoS service's parts not built yet, on the built service
// "HmacQosService" (its handler sets register them):
//  - direct links: none is ever set up (their queue is allocated with the
//    service); DLS action frames are ignored.
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacqos/hmacqos.h"

NTSTATUS hqosDlsStart(HQOS_CONTEXT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS hqosDlsSuspend(HQOS_CONTEXT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS hqosDlsStop(HQOS_CONTEXT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS hqosDlsHandleFrame(HQOS_CONTEXT*, CURRENT_FLOW*, const UCHAR*, ULONG) { return STATUS_SUCCESS; }

