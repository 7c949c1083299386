// Stand-in of the calibration framework (driver/win_driver/mmac/mmaccalibration), until it is built:
// the service's display name and the answers of the start chain; the start-up calibration done as
// soon as the radio is granted; the transmit chain's MPDU parameters read and left as they are; the
// temperature measured on each statistics notification.
#include "common/mib/mib.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacservices.h"
#include "standins.h"

namespace {
NTSTATUS prvCalibrate(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    return cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_COMPLETE, 0, nullptr, 0);
}
// Writes the adapter's temperature into the MIB and tells thermal throttling when it changed.
NTSTATUS prvMeasureTemperature(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (!standins::control().temperature || service->ordTbl == nullptr) return STATUS_SUCCESS;
    const ULONG now = standins::control().temperature();
    ULONG before = 0;
    mibOrdTblGet(service->ordTbl, MIB_ORD_TEMPERATURE, &before);
    if (now == before) return STATUS_SUCCESS;
    mibOrdTblSet(service->ordTbl, MIB_ORD_TEMPERATURE, now);
    return cfCreateAndPostEvent(flow, MMAC_EV_TEMPERATURE_CHANGED, 0, nullptr, 0);
}
NTSTATUS prvMpduParams(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }
const standins::Extra kExtras[] = {{MMAC_EV_NIC_CALIBRATION_RF_ACTIVE, prvCalibrate},
                                   {MMAC_EV_MPDU_PARAMS, prvMpduParams},
                                   {MMAC_EV_UCODE_STATISTICS, prvMeasureTemperature}};
}  // namespace

NTSTATUS mcalibAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "Calibration Service", kExtras);
}
