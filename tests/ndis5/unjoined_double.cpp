// What the framework and the adaptation layer reach of the layers not yet
// compiled into the NDIS 5.1 driver (the upper MAC's entries and pass-through,
// the NIC layer): reaching one in these tests is a failure, except the upper
// MAC's OID entry, which keeps what it gets (upper_oid_double.h).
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

#include "ndis5/upper_oid_double.h"

namespace {
NDIS_STATUS g_upperStatus = NDIS_STATUS_SUCCESS;
}

std::vector<UpperOidCall>& upperOidCalls() {
    static std::vector<UpperOidCall> calls;
    return calls;
}
void setUpperOidStatus(NDIS_STATUS status) { g_upperStatus = status; }
void clearUpperOid() {
    upperOidCalls().clear();
    g_upperStatus = NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hmacAlMpOidRequest(ADAPTER_CONTEXT*, OID_REQUEST_BLOCK* block) {
    upperOidCalls().push_back({block->oid, block->requestType, block->port, block->length});
    return g_upperStatus;
}
