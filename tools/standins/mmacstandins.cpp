// Stand-in of the lower MAC's entry points until the lower MAC is built: it
// answers no request.
#include "common/utilities/packetqueue.h"
#include "common/utilities/wlanstatus.h"
#include "wvx/ndis.h"

// Lets programs link against the lower MAC's information, ordinal, send, return and reset calls by
// refusing each with STATUS_NOT_SUPPORTED. The arguments are never touched, so output buffers and
// counts keep whatever the caller put there and mean nothing after the call. No state is kept, and
// the calls may come in any order.
struct FLOW_PROCESSOR;

NTSTATUS mmacAlMpQueryInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS mmacAlMpSetInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS mmacAlMpQueryInformationWithPort(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*,
                                          ULONG) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS mmacAlMpSetInformationWithPort(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*,
                                        ULONG) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS mmacAlMpMethodInformationWithPort(FLOW_PROCESSOR*, ULONG, PVOID, PVOID, ULONG*, ULONG*,
                                           ULONG, ULONG*, ULONG) {
    return STATUS_NOT_SUPPORTED;
}
// Nothing is taken off the queue and no completion is raised, so the packets remain the caller's
// to finish.
NTSTATUS mmacAlMpSendPackets(FLOW_PROCESSOR*, PACKET_QUEUE*, ULONG) { return STATUS_NOT_SUPPORTED; }
NTSTATUS mmacAlMpReturnPacket(FLOW_PROCESSOR*, PVOID) { return STATUS_NOT_SUPPORTED; }
NTSTATUS mmacAlMpQueryOrdinal(FLOW_PROCESSOR*, USHORT, ULONG, PVOID, USHORT*) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS mmacAlMpSetOrdinal(FLOW_PROCESSOR*, USHORT, ULONG, const void*, USHORT) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS mmacAlMpReset(FLOW_PROCESSOR*) { return STATUS_NOT_SUPPORTED; }
