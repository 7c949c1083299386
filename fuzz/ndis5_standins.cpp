// What the NDIS 5.1 driver reaches of the layers not yet compiled into it,
// for its fuzz target: none of these is reached from the packet layer or the
// status transforms (the MAC layers' life-cycle entries come from
// tests/ndis5/mac_double.cpp).
#include <cstdlib>

#include "hmac/hmacal/hmacal.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, const char*, ULONG, ULONG) {
    std::abort();
}
NTSTATUS hmacAlPtQueryOrdinal(FLOW_PROCESSOR*, ULONG, ULONG, PVOID, USHORT*) { std::abort(); }
NTSTATUS hmacAlPtSetInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) { std::abort(); }
NTSTATUS teskExSetPrphBits(TESK_CONTEXT*, ULONG, ULONG) { std::abort(); }
NTSTATUS teskSendCommand(TESK_CONTEXT*, HOST_CMD*, PVOID, HOST_CMD_COMPLETION_CB) { std::abort(); }
NDIS_STATUS hmacAlMpOidRequest(ADAPTER_CONTEXT*, OID_REQUEST_BLOCK*) { std::abort(); }
