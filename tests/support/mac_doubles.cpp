/*
 * Calls into the two MAC layers are kept as names or captured arguments in the macs globals, and
 * the answers come from globals the test sets beforehand. The upper side builds a MIB and a flow
 * processor with one dummy service, leaves the latter in the adapter context and frees both at
 * destruct. The lower side leaves a marker address and the tesk pointer instead. These globals
 * outlive a test, so reset() has to run before the next one relies on them.
 */
#include "support/mac_doubles.h"

#include <cstring>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "miniport/ndis60/macentries.h"
#include "support/miniport_sg_double.h"

namespace macs {
std::vector<std::string> calls;
NTSTATUS upperInit, lowerInit, upperReset, lowerReset, upperRestart;
BOOLEAN upperHang, lowerHang;
TESK_CONTEXT* tesk;
std::vector<SEND_LIST_RECORD> sends;
bool completeSends;
std::vector<NET_BUFFER_LIST*> returned;
std::vector<ULONG> pnpEvents;
ADAPTER_CONTEXT* lastContext;
std::function<void(ADAPTER_CONTEXT*)> onLowerInit;

void reset() {
    calls.clear();
    upperInit = lowerInit = upperReset = lowerReset = upperRestart = STATUS_SUCCESS;
    upperHang = lowerHang = FALSE;
    tesk = nullptr;
    sends.clear();
    completeSends = false;
    returned.clear();
    pnpEvents.clear();
    lastContext = nullptr;
    onLowerInit = nullptr;
}

// Needs c->upperMac, so it works between a successful hmacAlMpInitialize and the destruct. The
// lookup's status is dropped: v starts at 0, which is what a lookup that writes nothing reports.
ULONG ordinal(ADAPTER_CONTEXT* c, ULONG n) {
    ULONG v = 0;
    mibOrdTblGet(fpGetMib(c->upperMac)->ordTbl, n, &v);
    return v;
}
void set_ordinal(ADAPTER_CONTEXT* c, ULONG n, ULONG v) { mibOrdTblSet(fpGetMib(c->upperMac)->ordTbl, n, v); }
}  // namespace macs

namespace {

struct DoubleService {
    SERVICE_HEADER header;
};
void destroyService(SERVICE_HEADER* s) { OS_MEM_FREE(s, sizeof(DoubleService), 0); }
NTSTATUS constructService(FLOW_PROCESSOR*, ULONG, SERVICE_HEADER** out) {
    DoubleService* s = nullptr;
    OS_MEM_ALLOC(&s, sizeof *s, 0, PoolTag("_Tms"));
    if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NdisZeroMemory(s, sizeof *s);
    // At most size - 1 characters are copied, so the zeroing above supplies the terminator
    // whatever the length of the name.
    std::strncpy(s->header.name, "UPPER MAC DOUBLE", sizeof s->header.name - 1);
    s->header.destructor = destroyService;
    *out = &s->header;
    return STATUS_SUCCESS;
}
NTSTATUS buildServices(FP_SERVICE_CONSTRUCTOR** out, FLOW_PROCESSOR*, ULONG* n) {
    FP_SERVICE_CONSTRUCTOR* arr = nullptr;
    OS_MEM_ALLOC(&arr, sizeof(FP_SERVICE_CONSTRUCTOR), 0, PoolTag("_Tma"));
    if (arr == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    arr[0] = constructService;
    *out = arr;
    *n = 1;
    return STATUS_SUCCESS;
}

// The lower MAC's handle: only the doubles look at it.
UCHAR g_lowerMac;
// The address serves as a non-null value. The halt, cleanup and destruct doubles compare it with
// null and never read through it, because a single byte lies where a FLOW_PROCESSOR would be.
FLOW_PROCESSOR* lowerHandle() { return reinterpret_cast<FLOW_PROCESSOR*>(&g_lowerMac); }

}  // namespace

NTSTATUS hmacAlMpInitialize(NDIS_HANDLE, ADAPTER_CONTEXT* c, NDIS_HANDLE) {
    macs::calls.push_back("hmacAlMpInitialize");
    macs::lastContext = c;
    // The set failure comes after the call is recorded but before anything is allocated, so there
    // is nothing to free and c->upperMac keeps its old value.
    if (macs::upperInit != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB* mib = mibConstruct();
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_INIT_PARAMS mp{};
    std::strncpy(mp.name, "HMAC MIB", sizeof mp.name - 1);
    mp.ordCount = 80;
    FLOW_PROCESSOR* fp = nullptr;
    // If the MIB fails to initialise, fp stays null, and the failure branch below covers that case
    // together with a failed fpConstruct or fpInitialize.
    if (mibInitialize(mib, &mp) == STATUS_SUCCESS) fp = fpConstruct("hmacFP");
    FP_INIT_PARAMS p{};
    p.numEvents = 300;
    p.buildServiceArray = buildServices;
    p.adapterContext = c;
    p.mib = mib;
    if (fp == nullptr || fpInitialize(fp, &p) != STATUS_SUCCESS) {
        if (fp != nullptr) fpDestruct(fp);
        mibDestruct(mib);
        return STATUS_UNSUCCESSFUL;
    }
    c->upperMac = fp;
    return STATUS_SUCCESS;
}
void hmacAlMpHalt(FLOW_PROCESSOR* fp) {
    if (fp != nullptr) macs::calls.push_back("hmacAlMpHalt");
}
NTSTATUS hmacAlMpCleanup(FLOW_PROCESSOR* fp) {
    if (fp != nullptr) macs::calls.push_back("hmacAlMpCleanup");
    return STATUS_SUCCESS;
}
void hmacAlMpDestruct(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return;
    macs::calls.push_back("hmacAlMpDestruct");
    // The MIB has to be fetched while fp still exists; after fpDestruct there would be no way to
    // reach it for mibDestruct.
    MIB* mib = fpGetMib(fp);
    fpDestruct(fp);
    mibDestruct(mib);
}
NTSTATUS hmacAlMpRestart(FLOW_PROCESSOR*) {
    macs::calls.push_back("hmacAlMpRestart");
    return macs::upperRestart;
}
NTSTATUS hmacAlMpReset(FLOW_PROCESSOR*) {
    macs::calls.push_back("hmacAlMpReset");
    return macs::upperReset;
}
void hmacAlPostResetWD(FLOW_PROCESSOR*) { macs::calls.push_back("hmacAlPostResetWD"); }
BOOLEAN hmacAlMpCheckForHang(FLOW_PROCESSOR*) {
    macs::calls.push_back("hmacAlMpCheckForHang");
    return macs::upperHang;
}
void hmacAlMpSendPackets(FLOW_PROCESSOR* fp, SEND_LIST_RECORD record) {
    // Stored before the completion, so the test finds the record even when the list completes
    // within this call.
    macs::sends.push_back(record);
    if (macs::completeSends) mpdlMpListSendComplete(fp, &record);
}
NTSTATUS hmacAlMpReturnPacket(FLOW_PROCESSOR*, NET_BUFFER_LIST* list) {
    macs::returned.push_back(list);
    return STATUS_SUCCESS;
}
void hmacTxProcessSGList(PVOID, PVOID, SCATTER_GATHER_LIST* list, PVOID context) {
    if (g_processSgList) g_processSgList(list, context);
}

NTSTATUS mmacAlMpInitialize(MDC_CONTEXT*, ADAPTER_CONTEXT* c, NDIS_HANDLE, NDIS_RESOURCE_LIST*) {
    macs::calls.push_back("mmacAlMpInitialize");
    // The hook runs ahead of the check of lowerInit, so it can set lowerInit itself and decide the
    // outcome of this same call. On failure lowerMac and tesk in the context stay untouched.
    if (macs::onLowerInit) macs::onLowerInit(c);
    if (macs::lowerInit != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    c->lowerMac = lowerHandle();
    c->tesk = macs::tesk;
    return STATUS_SUCCESS;
}
void mmacAlMpHalt(FLOW_PROCESSOR* fp) {
    if (fp != nullptr) macs::calls.push_back("mmacAlMpHalt");
}
NTSTATUS mmacAlMpCleanup(FLOW_PROCESSOR* fp) {
    if (fp != nullptr) macs::calls.push_back("mmacAlMpCleanup");
    return STATUS_SUCCESS;
}
void mmacAlMpDestruct(FLOW_PROCESSOR* fp) {
    if (fp != nullptr) macs::calls.push_back("mmacAlMpDestruct");
}
NTSTATUS mmacAlMpReset(FLOW_PROCESSOR*) {
    macs::calls.push_back("mmacAlMpReset");
    return macs::lowerReset;
}
BOOLEAN mmacAlMpCheckForHang(FLOW_PROCESSOR*) {
    macs::calls.push_back("mmacAlMpCheckForHang");
    return macs::lowerHang;
}
void mmacAlMpShutdown(FLOW_PROCESSOR*) { macs::calls.push_back("mmacAlMpShutdown"); }
void mmacAlMpDevicePnPEventNotify(FLOW_PROCESSOR*, ULONG event, PVOID, ULONG) {
    macs::pnpEvents.push_back(event);
}
