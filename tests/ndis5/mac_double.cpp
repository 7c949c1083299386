/*
 * Replaces the entry points of the upper and lower MAC and of the NIC layer with recorders, so the
 * miniport's handlers can be driven without either. Each entry point appends a text to one shared
 * record; some also keep an argument, and those whose answer a test can set read it from that same
 * record. Initialisation puts the addresses of static objects into the adapter context, and the
 * halt functions compare what they get with those addresses. As all of it is static, state lives
 * on from test to test until clearMacDouble runs.
 */
#include "ndis5/mac_double.h"

#include <cstring>

#include "common/fp/flowprocessor.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacal.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

namespace {
FLOW_PROCESSOR g_upper;
FLOW_PROCESSOR g_lower;
alignas(8) unsigned char g_tesk[64];

void note(const char* call) { macDouble().calls.emplace_back(call); }
}  // namespace

MacDouble& macDouble() {
    static MacDouble d;
    return d;
}
void clearMacDouble() {
    // Assigned in place, so references from macDouble() and the pointer from doubleUpperMac() stay
    // valid across a clear.
    macDouble() = MacDouble{};
    std::memset(static_cast<void*>(&g_upper), 0, sizeof g_upper);
    std::memset(static_cast<void*>(&g_lower), 0, sizeof g_lower);
}
FLOW_PROCESSOR* doubleUpperMac() { return &g_upper; }

NTSTATUS hmacAlMpInitialize(NDIS_HANDLE, ADAPTER_CONTEXT* context, NDIS_HANDLE configuration) {
    note("upper initialize");
    // Kept before the failure check, so a failing initialisation records it too.
    macDouble().configurationSeen = configuration;
    // On failure upperMac is left untouched, so the caller gets no object to halt.
    if (macDouble().upperInitialize != STATUS_SUCCESS) return macDouble().upperInitialize;
    context->upperMac = &g_upper;
    return STATUS_SUCCESS;
}
NTSTATUS mmacAlMpInitialize(MDC_CONTEXT*, ADAPTER_CONTEXT* context, NDIS_HANDLE, NDIS_RESOURCE_LIST* resources) {
    // The text differs when resources are passed, so a comparison of the whole call list checks
    // the argument as well.
    note(resources == nullptr ? "lower initialize" : "lower initialize with resources");
    if (macDouble().lowerInitialize != STATUS_SUCCESS) return macDouble().lowerInitialize;
    context->lowerMac = &g_lower;
    context->tesk = reinterpret_cast<TESK_CONTEXT*>(g_tesk);
    return STATUS_SUCCESS;
}
BOOLEAN hmacAlMpCheckForHang(FLOW_PROCESSOR*) {
    note("upper hang");
    return macDouble().upperHang;
}
BOOLEAN mmacAlMpCheckForHang(FLOW_PROCESSOR*) {
    note("lower hang");
    return macDouble().lowerHang;
}
NTSTATUS hmacAlMpReset(FLOW_PROCESSOR*) {
    note("upper reset");
    return macDouble().upperReset;
}
NTSTATUS mmacAlMpReset(FLOW_PROCESSOR*) {
    note("lower reset");
    return macDouble().lowerReset;
}
void hmacAlPostResetWD(FLOW_PROCESSOR*) { note("upper reset watchdog"); }
void hmacAlMpHalt(FLOW_PROCESSOR* fp) { note(fp == &g_upper ? "upper halt" : "upper halt (no object)"); }
void mmacAlMpHalt(FLOW_PROCESSOR* fp) { note(fp == &g_lower ? "lower halt" : "lower halt (no object)"); }
NTSTATUS hmacAlMpCleanup(FLOW_PROCESSOR*) {
    note("upper cleanup");
    return STATUS_SUCCESS;
}
NTSTATUS mmacAlMpCleanup(FLOW_PROCESSOR*) {
    note("lower cleanup");
    return STATUS_SUCCESS;
}
void hmacAlMpDestruct(FLOW_PROCESSOR*) { note("upper destruct"); }
void mmacAlMpDestruct(FLOW_PROCESSOR*) { note("lower destruct"); }
NTSTATUS mmacAlMpShutdown(FLOW_PROCESSOR*) {
    note("lower shutdown");
    return STATUS_SUCCESS;
}
NTSTATUS mmacAlMpDevicePnPEventNotify(FLOW_PROCESSOR*, ULONG event, PVOID, ULONG) {
    note("lower pnp");
    macDouble().pnpEvents.push_back(event);
    return STATUS_SUCCESS;
}
// The record is kept by value, but its packets member still points at the caller's array.
void hmacAlMpSendPackets(FLOW_PROCESSOR*, SEND_LIST_RECORD record) {
    note("upper send");
    macDouble().sends.push_back(record);
}
NTSTATUS hmacAlMpReturnPacket(FLOW_PROCESSOR*, NDIS_PACKET* packet) {
    note("upper return");
    macDouble().returns.push_back(packet);
    return STATUS_SUCCESS;
}
// One setting feeds both the out parameter and the return value, so the two agree.
BOOLEAN teskIsr(TESK_CONTEXT*, BOOLEAN* recognised, BOOLEAN* queueDpc) {
    note("nic isr");
    *recognised = macDouble().recognised;
    *queueDpc = macDouble().queueDpc;
    return macDouble().recognised;
}
NTSTATUS teskInterruptDpc(TESK_CONTEXT*) {
    note("nic dpc");
    return STATUS_SUCCESS;
}
NTSTATUS teskShutdown(TESK_CONTEXT*) {
    note("nic shutdown");
    return STATUS_SUCCESS;
}
