// Stand-in of the Bluetooth coexistence service (driver/win_driver/mmac/mmaccoexistence), until it is built:
// the service's display name and the answers of the start chain; the RF requests {9, 0} (start-up
// calibration) and {9, 1} (the RF-kill service's radio on) granted at once.
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacal.h"
#include "standins.h"

namespace {
NTSTATUS prvRequestRf(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < 2) return STATUS_SUCCESS;
    const auto* request = static_cast<const UCHAR*>(event->payload);
    if (request[0] != 9) return STATUS_SUCCESS;
    // The radio is free: for the start-up calibration, or to come back on.
    if (request[1] == 0) return cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_RF_ACTIVE, 0, nullptr, 0);
    if (request[1] == 1) return cfCreateAndPostEvent(flow, MMAC_EV_POST_RADIO_ON, 0, nullptr, 0);
    return STATUS_SUCCESS;
}
const standins::Extra kExtras[] = {{MMAC_EV_COEX_INTERNAL_REQUEST_RF, prvRequestRf}};
}  // namespace

NTSTATUS mCoexAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MmacCoex Service", kExtras);
}
