// Stand-in of the link-quality services (driver/win_driver/mmac/mmaclinkquality), until it is built:
// the service's display name and the answers of the start chain; the throughput field's reference cleared, the link-quality field's station id 255
// and its rate cache set for every station added (management frames at 1 Mbit/s, data at 54 Mbit/s); on
// MAC type 0 the rate selection of the transmit chain (the cached rate, retry limits 60/15, the station-rate flag);
// one HC_LINK_QUALITY table per firmware station (every entry the data rate on antenna A): for a station
// the connection services added (MMAC_EV_NEW_STATION_ADDED) and, after each RXON, for the broadcast stations.
#include <cstring>

#include "common/mib/mib.h"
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

// The table of the station at `mac` (port 0, 1 or any), when the table holds it.
NTSTATUS prvSendTable(SERVICE_HEADER* service, CURRENT_FLOW* flow, const UCHAR* mac, ULONG port) {
    MIB* mib = fpGetMib(service->fp);
    if (mib == nullptr || flow == nullptr) return STATUS_SUCCESS;
    MIB_LOCK_SET set{};
    set.staTbl = mib->staTbl;
    imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    PVOID station = nullptr, field = nullptr;
    UCHAR index = 0;
    const bool found = mibStaTblGet(mib->staTbl, mac, port, &station, &index) == STATUS_SUCCESS &&
                       station != nullptr &&
                       mibStaTblGetFld(mib->staTbl, MIB_STA_FLD_LINK_QUALITY, station, &field) == STATUS_SUCCESS &&
                       field != nullptr;
    const ULONG rate = found ? rsStationTxRates(field)->dataRate : 0;
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    if (!found) return STATUS_SUCCESS;
    auto* table = static_cast<LINK_QUALITY_CMD*>(cfAllocate(flow, sizeof(LINK_QUALITY_CMD)));
    if (table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(table, 0, sizeof *table);
    table->head0 = index;
    for (ULONG& r : table->rates) r = rate | TX_RATE_ANT_A;
    HOST_CMD cmd{static_cast<UCHAR>(HC_LINK_QUALITY), static_cast<USHORT>(LINK_QUALITY_CMD_SIZE), table, index, flow};
    return mmacAlSendCommandEx(service->fp, &cmd, nullptr, service, nullptr, __func__);
}

NTSTATUS prvNewStation(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (event->payload == nullptr || event->length < 6) return STATUS_SUCCESS;
    return prvSendTable(service, flow, static_cast<const UCHAR*>(event->payload), MIB_STA_PORT_ANY);
}

// An RXON (re)adds the context's broadcast station, which no event announces.
NTSTATUS prvRxonSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (ULONG port = 0; port < 2; ++port) {
        const NTSTATUS s = prvSendTable(service, flow, kBroadcast, port);
        if (s != STATUS_SUCCESS) return s;
    }
    return STATUS_SUCCESS;
}

const standins::Extra kExtras[] = {{MMAC_EV_TX_RATE_SELECTION, prvRateSelection},
                                   {MMAC_EV_NEW_STATION_ADDED, prvNewStation},
                                   {MMAC_EV_RX_ON_SENT, prvRxonSent},
                                   {MMAC_EV_OID_ZWLAN_MMAC_ADDBA, standins::aggMgrStandinOidAddBa},
                                   {MMAC_EV_OID_ZWLAN_MMAC_INITIATOR_DELBA, standins::aggMgrStandinOidDelba}};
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
