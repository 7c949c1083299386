// What the framework reaches of the layers not yet compiled into the NDIS 5.1
// driver (the upper MAC's entry and pass-through, the NIC layer): reaching
// one in these tests is a failure.
#include <gtest/gtest.h>

#include "hmac/hmacal/hmacal.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, const char*, ULONG,
                                             ULONG) {
    ADD_FAILURE() << "the upper MAC's status entry reached";
    return STATUS_UNSUCCESSFUL;
}
NTSTATUS hmacAlPtQueryOrdinal(FLOW_PROCESSOR*, ULONG, ULONG, PVOID, USHORT*) {
    ADD_FAILURE() << "the pass-through reached";
    return STATUS_UNSUCCESSFUL;
}
NTSTATUS hmacAlPtSetInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) {
    ADD_FAILURE() << "the pass-through reached";
    return STATUS_UNSUCCESSFUL;
}
NTSTATUS teskExSetPrphBits(TESK_CONTEXT*, ULONG, ULONG) {
    ADD_FAILURE() << "the NIC layer reached";
    return STATUS_UNSUCCESSFUL;
}
NTSTATUS teskSendCommand(TESK_CONTEXT*, HOST_CMD*, PVOID, HOST_CMD_COMPLETION_CB) {
    ADD_FAILURE() << "the NIC layer reached";
    return STATUS_UNSUCCESSFUL;
}
