// Stand-in of the calibration framework (driver/win_driver/mmac/mmaccalibration), until it is built:
// the service's display name and the answers of the start chain; the start-up calibration done as soon as the radio is granted;
// the transmit chain's MPDU parameters read and left as they are.
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacal.h"
#include "standins.h"

namespace {
NTSTATUS prvCalibrate(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    return cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_COMPLETE, 0, nullptr, 0);
}
NTSTATUS prvMpduParams(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }
const standins::Extra kExtras[] = {{MMAC_EV_NIC_CALIBRATION_RF_ACTIVE, prvCalibrate},
                                   {MMAC_EV_MPDU_PARAMS, prvMpduParams}};
}  // namespace

NTSTATUS mcalibAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "Calibration Service", kExtras);
}
