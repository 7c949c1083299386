// Stand-ins for the layers of the driver that are not built yet and that
// parts of the built code already call: every call answers "not supported"
// (the programs that link them do not reach them).
#include "common/utilities/mpdl.h"
#include "hmac/hmacal/hmacal.h"

NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, const char*, ULONG,
                                             ULONG) {
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS hmacAlMpOidRequest(ADAPTER_CONTEXT*, OID_REQUEST_BLOCK*) { return NDIS_STATUS_NOT_SUPPORTED; }
NTSTATUS hmacAlPtSetInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS hmacAlPtQueryInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS hmacAlPtQueryOrdinal(FLOW_PROCESSOR*, ULONG, ULONG, PVOID, USHORT*) { return STATUS_NOT_SUPPORTED; }
void MiniportProcessSGList(PVOID, PVOID, SCATTER_GATHER_LIST*, PVOID) {}
