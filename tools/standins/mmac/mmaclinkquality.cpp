// Stand-in of the link-quality services (driver/win_driver/mmac/mmaclinkquality), until it is built:
// the service's display name and the answers of the start chain; the throughput field's reference cleared, the link-quality field's station id 255
// and its rate cache set for every station added (management frames at 1 Mbit/s, data at 54 Mbit/s); on
// MAC type 0 the rate selection of the transmit chain (the cached rate, retry limits 60/15, the station-rate flag).
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmactx/mmactx.h"
#include "standins.h"

namespace {
constexpr ULONG kMgmtRate = 0x0A;  // 1 Mbit/s, the lowest basic rate of 2.4 GHz
constexpr ULONG kDataRate = 0x03;  // 54 Mbit/s

NTSTATUS prvRateSelection(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    if (event->payload == nullptr || event->length < sizeof(MMAC_FRAG_DESC*)) return STATUS_SUCCESS;
    MMAC_FRAG_DESC* d = *static_cast<MMAC_FRAG_DESC**>(event->payload);
    if (d == nullptr) return STATUS_SUCCESS;
    const UCHAR type = d->inlineBuffer[d->hcTxLength] & MTX_FC_TYPE;
    d->txRecord.rate = type == MTX_FC_TYPE_DATA ? kDataRate : kMgmtRate;
    d->rateCopy = d->txRecord.rate;
    d->txRecord.rtsRetryLimit = 60;
    d->txRecord.dataRetryLimit = 15;
    d->txRecord.txFlags |= TX_FLAG_STA_RATE;
    return STATUS_SUCCESS;
}
const standins::Extra kExtras[] = {{MMAC_EV_TX_RATE_SELECTION, prvRateSelection}};
}  // namespace

void mTptCalcFldConstructor(PVOID field, PVOID) {
    standins::fieldConstruct(__func__, field, sizeof(PVOID));
}
void mTptCalcFldDestructor(PVOID, PVOID) { standins::fieldDestruct(__func__); }
void rsMgrStaFldConstructor(PVOID field, PVOID) {
    standins::fieldConstruct(__func__, field, MMAC_STA_RECORD_SIZE - MMAC_STA_FLD_LINK_QUALITY_OFFSET);
    if (field == nullptr) return;
    *static_cast<UCHAR*>(field) = 0xFF;  // no firmware station yet
    RS_TX_RATES* rates = rsStationTxRates(field);
    rates->dataRate = kDataRate;
    rates->mgmtRate = kMgmtRate;
}
void rsMgrStaFldDestructor(PVOID, PVOID) { standins::fieldDestruct(__func__); }

NTSTATUS mLinkQualAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MMAC LINK QUALITY MGR", kExtras);
}
