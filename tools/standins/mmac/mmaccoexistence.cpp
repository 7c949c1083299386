// Stand-in of the Bluetooth coexistence service (driver/win_driver/mmac/mmaccoexistence), until it is built:
// the service's display name and the answers of the start chain; the RF request {9, 0} granted at once.
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacal.h"
#include "standins.h"

namespace {
NTSTATUS prvRequestRf(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < 2) return STATUS_SUCCESS;
    const auto* request = static_cast<const UCHAR*>(event->payload);
    if (request[0] != 9 || request[1] != 0) return STATUS_SUCCESS;
    // The radio is free for the start-up calibration.
    return cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_RF_ACTIVE, 0, nullptr, 0);
}
const standins::Extra kExtras[] = {{MMAC_EV_COEX_INTERNAL_REQUEST_RF, prvRequestRf}};
}  // namespace

NTSTATUS mCoexAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MmacCoex Service", kExtras);
}
