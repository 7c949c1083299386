// Stand-ins of the parts of the link-quality service not built yet: on MAC
// type 0 the host-driven rate scaling keeps fixed rates (management frames at
// 1 Mbit/s, data at 54 Mbit/s, retry limits 60/15, the station-rate flag; one
// HC_LINK_QUALITY table per firmware station, every entry the data rate on
// antenna A: for a station the connection services added and, after each
// RXON, for the broadcast stations), so every speed it reports is 54 Mbit/s;
// the statistics collector counts nothing (the daemon runs every 5000 ms).
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmactx/mmactx.h"
#include "common/utilities/util.h"
#include "standins.h"

namespace {
constexpr ULONG kMgmtRate = 0x0A;  // 1 Mbit/s, the lowest basic rate of 2.4 GHz
constexpr ULONG kDataRate = 0x03;  // 54 Mbit/s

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
    table->stationIndex = index;
    for (ULONG& r : table->rates) r = rate | TX_RATE_ANT_A;
    HOST_CMD cmd{static_cast<UCHAR>(HC_LINK_QUALITY), static_cast<USHORT>(LINK_QUALITY_CMD_SIZE), table, index, flow};
    return mmacAlSendCommandEx(service->fp, &cmd, nullptr, service, nullptr, __func__);
}

}  // namespace

// ---- MAC type 0: the host-driven rate scaling ---------------------------------------------

NTSTATUS mLinkQualPirkaEvTxRateSelection(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(MMAC_FRAG_DESC*))
        return STATUS_SUCCESS;
    MMAC_FRAG_DESC* d = *static_cast<MMAC_FRAG_DESC**>(event->payload);
    if (d == nullptr) return STATUS_SUCCESS;
    const UCHAR type = d->inlineBuffer[d->hcTxLength] & MTX_FC_TYPE;
    d->txRecord.rate = type == MTX_FC_TYPE_DATA ? kDataRate : kMgmtRate;
    d->rateCopy = d->txRecord.rate;
    d->txRecord.rtsRetryLimit = 60;
    d->txRecord.dataRetryLimit = 15;
    if (type == MTX_FC_TYPE_DATA) d->txRecord.txFlags |= TX_FLAG_STA_RATE;  // management keeps its basic rate
    return STATUS_SUCCESS;
}

NTSTATUS prvmLinkQualPirkaEvNewStationAdded(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || event == nullptr || event->payload == nullptr || event->length < 6)
        return STATUS_SUCCESS;
    return prvSendTable(service, flow, static_cast<const UCHAR*>(event->payload), MIB_STA_PORT_ANY);
}

// An RXON (re)adds the context's broadcast station, which no event announces.
NTSTATUS mLinkQualPirkaEvRxOnCommandSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr) return STATUS_SUCCESS;
    static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (ULONG port = 0; port < 2; ++port) {
        const NTSTATUS s = prvSendTable(service, flow, kBroadcast, port);
        if (s != STATUS_SUCCESS) return s;
    }
    return STATUS_SUCCESS;
}

// The host-driven throughput calculator's station field: a cleared reference.
void mTptCalcFldConstructor(PVOID field, PVOID) {
    standins::fieldConstruct(__func__, field, sizeof(PVOID));
}
void mTptCalcFldDestructor(PVOID, PVOID) { standins::fieldDestruct(__func__); }

// ---- The statistics collector -------------------------------------------------------------

NTSTATUS dot11CollectorGetAverageTxPackets(LQ_MANAGER_CONTEXT*, ULONG, ULONG* average) {
    if (average != nullptr) *average = 0;
    return STATUS_SUCCESS;
}

// ---- The host-driven rate scaling's speeds ------------------------------------------------

// Every station sends data at the fixed rate: that is its speed and its maximum.
namespace {
NTSTATUS prvFixedSpeed(ULONG* speed) {
    if (speed == nullptr) return STATUS_UNSUCCESSFUL;
    *speed = utilUCodeRateToMbps(kDataRate) * 10000;
    return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS mRateScaleGetLinkSpeed(PVOID, CURRENT_FLOW*, UCHAR, BOOLEAN, ULONG* speed) { return prvFixedSpeed(speed); }
NTSTATUS mRateScaleGetMaxRate(PVOID, CURRENT_FLOW*, ULONG* speed) { return prvFixedSpeed(speed); }
NTSTATUS tptMgrGetIbssLinkSpeed(PVOID, CURRENT_FLOW*, BOOLEAN, ULONG* speed) { return prvFixedSpeed(speed); }
