// Stand-in of the calibration framework (driver/win_driver/mmac/mmaccalibration), until it is built:
// the service's display name and the answers of the start chain; the NIC calibration asks the
// coexistence service for the radio (internal request type 5), calibrates once it is granted and
// gives the radio back (type 6); the transmit chain's MPDU parameters read and left as they are; the
// temperature measured on each statistics notification; the high-density thresholds answered as applied.
#include <cstring>

#include "common/mib/mib.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacservices.h"
#include "standins.h"

namespace {
constexpr UCHAR kRequestRf = 5, kReleaseRf = 6;

NTSTATUS prvPostCoex(CURRENT_FLOW* flow, ULONG eventId, UCHAR type) {
    // The event holds its payload by reference: flow memory.
    auto* request = static_cast<UCHAR*>(cfAllocate(flow, 2));
    if (request == nullptr) return STATUS_UNSUCCESSFUL;
    request[0] = type;
    request[1] = 0;
    return cfCreateAndPostEvent(flow, eventId, 0, request, 2);
}
NTSTATUS prvNicCalibration(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    return prvPostCoex(flow, MMAC_EV_COEX_INTERNAL_REQUEST_RF, kRequestRf);
}
NTSTATUS prvCalibrate(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    const NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_COMPLETE, 0, nullptr, 0);
    if (s != STATUS_SUCCESS) return s;
    return prvPostCoex(flow, MMAC_EV_COEX_INTERNAL_RELEASE_RF, kReleaseRf);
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
// The high-density thresholds: taken as they come (no sensitivity command
// is sent), answered with the 32-byte record {0, thresholdA, thresholdB,
// the current transmit power, 0, 0, 0, 0}.
NTSTATUS prvHdParamsChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    constexpr ULONG kWords = 8, kPowerCurrent = 976;
    if (event == nullptr || event->payload == nullptr || event->length < kWords * sizeof(ULONG)) return STATUS_UNSUCCESSFUL;
    auto* answer = static_cast<ULONG*>(cfAllocate(flow, kWords * sizeof(ULONG)));
    if (answer == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* in = static_cast<const UCHAR*>(event->payload);
    for (ULONG k = 0; k < kWords; ++k) answer[k] = 0;
    std::memcpy(&answer[1], in + 4, 2 * sizeof(ULONG));
    if (service->ordTbl != nullptr) mibOrdTblGet(service->ordTbl, kPowerCurrent, &answer[3]);
    return cfCreateAndPostEvent(flow, MMAC_EV_SENSITIVITY_PARAMS_CHANGED, 0, answer, kWords * sizeof(ULONG));
}
const standins::Extra kExtras[] = {{MMAC_EV_NIC_CALIBRATION, prvNicCalibration},
                                   {MMAC_EV_NIC_CALIBRATION_RF_ACTIVE, prvCalibrate},
                                   {MMAC_EV_MPDU_PARAMS, prvMpduParams},
                                   {MMAC_EV_UCODE_STATISTICS, prvMeasureTemperature},
                                   {MMAC_EV_HD_PARAMS_CHANGED, prvHdParamsChanged}};
}  // namespace

NTSTATUS mcalibAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "Calibration Service", kExtras);
}
