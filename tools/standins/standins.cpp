// Stand-ins for the layers of the driver that are not built yet and that
// parts of the built code already call: every call answers "not supported"
// (the programs that link them do not reach them).
#include "common/utilities/mpdl.h"
#include "hmac/hmacal/hmacal.h"
#include "miniport/ndis60/macentries.h"
#include "miniport/ndis60/miniportmanager60.h"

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

// The MAC layers' entry points: the upper MAC is not built, so the binding's
// initialisation fails at its first MAC layer and unwinds.
NTSTATUS hmacAlMpInitialize(NDIS_HANDLE, ADAPTER_CONTEXT*, NDIS_HANDLE) { return STATUS_UNSUCCESSFUL; }
void hmacAlMpHalt(FLOW_PROCESSOR*) {}
NTSTATUS hmacAlMpCleanup(FLOW_PROCESSOR*) { return STATUS_SUCCESS; }
void hmacAlMpDestruct(FLOW_PROCESSOR*) {}
NTSTATUS hmacAlMpRestart(FLOW_PROCESSOR*) { return STATUS_NOT_SUPPORTED; }
NTSTATUS hmacAlMpReset(FLOW_PROCESSOR*) { return STATUS_NOT_SUPPORTED; }
void hmacAlPostResetWD(FLOW_PROCESSOR*) {}
BOOLEAN hmacAlMpCheckForHang(FLOW_PROCESSOR*) { return FALSE; }
void hmacAlMpSendPackets(FLOW_PROCESSOR* fp, SEND_LIST_RECORD record) { mpdlMpListSendComplete(fp, &record); }
NTSTATUS hmacAlMpReturnPacket(FLOW_PROCESSOR*, NET_BUFFER_LIST*) { return STATUS_NOT_SUPPORTED; }
void hmacTxProcessSGList(PVOID, PVOID, SCATTER_GATHER_LIST*, PVOID) {}
NTSTATUS mmacAlMpInitialize(MDC_CONTEXT*, ADAPTER_CONTEXT*, NDIS_HANDLE, NDIS_RESOURCE_LIST*) {
    return STATUS_UNSUCCESSFUL;
}
void mmacAlMpHalt(FLOW_PROCESSOR*) {}
NTSTATUS mmacAlMpCleanup(FLOW_PROCESSOR*) { return STATUS_SUCCESS; }
void mmacAlMpDestruct(FLOW_PROCESSOR*) {}
NTSTATUS mmacAlMpReset(FLOW_PROCESSOR*) { return STATUS_NOT_SUPPORTED; }
BOOLEAN mmacAlMpCheckForHang(FLOW_PROCESSOR*) { return FALSE; }
void mmacAlMpShutdown(FLOW_PROCESSOR*) {}
void mmacAlMpDevicePnPEventNotify(FLOW_PROCESSOR*, ULONG, PVOID, ULONG) {}
