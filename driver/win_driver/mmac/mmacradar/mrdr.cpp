// The radar service: start, the RXON check and the thresholds OID.
#include "mmac/mmacradar/mrdr.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacservices.h"

namespace {

// Compares outgoing RXON commands with the configured radar mode and stores six radar thresholds
// for a diagnostic request. mrdrAddService creates the context and registers the handlers; the
// initialize event then caches the MIB tables, radar mode and feature flags, and the RXON check
// refuses to run until that has happened. The RXON check reads its record under the MIB table
// lock, while the context's own spin lock guards the thresholds. Setup, resume and reset have no
// work of their own and just report setup complete.
MRDR_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<MRDR_CONTEXT*>(s); }

// Runs as the header's destructor and accepts null. The spin lock lives inside the context, so it
// is freed before the memory.
void prvDestruct(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    NdisFreeSpinLock(&prvContext(service)->lock);
    OS_MEM_FREE(service, sizeof(MRDR_CONTEXT), 0);
}

// Suspend and halt change nothing in this service, so the handler only validates its arguments.
NTSTATUS prvArgsOnly(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    return service == nullptr || flow == nullptr || event == nullptr ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS prvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// Differs from prvSetup only in the status returned for a null argument.
NTSTATUS prvResumeOrReset(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_INIT, mRdrHandleEvtInitialize},
    {MMAC_EV_SETUP, prvSetup},
    {MMAC_EV_SUSPEND, prvArgsOnly},
    {MMAC_EV_HALT, prvArgsOnly},
    {MMAC_EV_RESUME, prvResumeOrReset},
    {MMAC_EV_RESET_COMPLETE, prvResumeOrReset},
    {MMAC_EV_RX_ON_CMD_FILL, mRdrHandleEvtFillRxOnCmd},
    {MMAC_EV_OID_SV_RADAR_THRESHOLD, mRdrHandleEvtOidSvRdThresh},
};
static_assert(sizeof kHandlers / sizeof kHandlers[0] == 8);

}  // namespace

NTSTATUS mrdrAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_UNSUCCESSFUL;
    MRDR_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(MRDR_CONTEXT), 0, MRDR_POOL_TAG);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(c, 0, sizeof *c);
    // The context was zeroed and one byte is held back, so a name that fills the field still ends
    // in a zero.
    std::strncpy(c->header.name, MRDR_NAME, sizeof c->header.name - 1);
    c->header.destructor = prvDestruct;
    c->header.fp = fp;
    c->header.serviceIndex = serviceIndex;
    NdisAllocateSpinLock(&c->lock);
    for (USHORT& t : c->thresholds.threshold) t = MRDR_THRESHOLD_DEFAULT;
    // The handlers use the lock and the thresholds, so registration comes after both are ready.
    utilRegisterEventTable(&c->header, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    *service = &c->header;
    return STATUS_SUCCESS;
}

void mrdrDestructService(SERVICE_HEADER* service) { prvDestruct(service); }

NTSTATUS mRdrHandleEvtInitialize(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRDR_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    MIB* mib = fpGetMib(service->fp);
    if (mib == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    c->mib = mib;
    // Both tables must be present; the registry reads below go through regTbl.
    if (mibGetChTbl(mib, &c->chTbl) != STATUS_SUCCESS || mibGetRegTbl(mib, &c->regTbl) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    mibRegTblGet(c->regTbl, MMAC_REG_RADAR_MODE, &c->radarMode);
    // Only the status of this read becomes the result of the event.
    const NTSTATUS s = mibRegTblGet(c->regTbl, MMAC_REG_T_GH_FTR_FLAGS, &c->tghFtrFlags);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// Applies to RXONs without the 2.4 GHz band flag. Type 5 never qualifies, and type 4 qualifies
// only when bit 0x4000 is set in tghFtrFlags: type 4 with flags 0x4000 outside that band gives
// TRUE, with flags 0 it gives FALSE.
BOOLEAN mrdrCheckApplies(UCHAR deviceType, ULONG rxonFlags, ULONG tghFtrFlags) {
    if (deviceType == MRDR_DEVICE_PEER_IBSS) return FALSE;
    if (deviceType == MRDR_DEVICE_TGH_FLAGGED && (tghFtrFlags & MRDR_TGH_FLAG_DEVICE_4) == 0) return FALSE;
    return (rxonFlags & RXON_FLG_BAND_24G) == 0;
}

NTSTATUS mRdrHandleEvtFillRxOnCmd(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRDR_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr || c->mib == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->mib->ordVarLenTbl;
    set.chTbl = c->chTbl;
    // The RXON value is a pointer into the table, so the lock is held until its last use, and the
    // exits after this point have to release it.
    const NTSTATUS locked = imibAquireTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
    if (locked != STATUS_SUCCESS) return locked;
    PVOID value = nullptr;
    // The record length is checked before the cast, because a shorter record would be read past
    // its end.
    if (mibOrdVarLenTblGet(c->mib->ordVarLenTbl, MIB_VORD_RXON, &value) != STATUS_SUCCESS || value == nullptr ||
        mibRecordGetLength(value) < sizeof(RXON_CMD)) {
        imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    const auto* rxon = static_cast<const RXON_CMD*>(value);
    // Radar modes 1 and 2 need radar detection, which this driver does not do.
    if (mrdrCheckApplies(rxon->deviceType, rxon->flags, c->tghFtrFlags)) UTIL_ASSERT(c->radarMode == 0);
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}

NTSTATUS mRdrHandleEvtOidSvRdThresh(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MRDR_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    auto* r = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (r->buffer == nullptr || r->bytesDone == nullptr || r->bytesNeeded == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    // The size must match exactly: a buffer of 10 or of 16 bytes is refused alike, and the caller
    // is told that 12 are needed.
    if (r->length != sizeof(MRDR_THRESHOLDS)) {
        *r->bytesNeeded = sizeof(MRDR_THRESHOLDS);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (adlIsGet(r->requestType)) {
        // Copying under the lock keeps a query from seeing a table that a concurrent set has half
        // written.
        NdisAcquireSpinLock(&c->lock);
        std::memcpy(r->buffer, &c->thresholds, sizeof c->thresholds);
        NdisReleaseSpinLock(&c->lock);
    } else if (adlIsSet(r->requestType)) {
        NdisAcquireSpinLock(&c->lock);
        // The new values replace the whole table and live only in the context, which starts again
        // from the default of 6 when the service is next created.
        std::memcpy(&c->thresholds, r->buffer, sizeof c->thresholds);
        NdisReleaseSpinLock(&c->lock);
    } else {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *r->bytesDone = sizeof(MRDR_THRESHOLDS);
    return STATUS_SUCCESS;
}
