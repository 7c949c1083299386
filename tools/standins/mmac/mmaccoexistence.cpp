// Stand-in of the Bluetooth coexistence service (driver/win_driver/mmac/mmaccoexistence), until it is built:
// the service's display name and the answers of the start chain; the RF requests {9, 0} (start-up
// calibration) and {9, 1} (the RF-kill service's radio on) granted at once. The upper-MAC scan's
// OID_ZWLAN_COEX_REQUEST_RF {1..3, 0} is answered "RF active" (0x600300A4) at the next scheduling
// point, or as a test says (control().coexAnswer: 0x600300A5..A7, or 0 for silence).
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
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
constexpr ULONG kRfActive = 0x600300A4;
constexpr UCHAR kScanKindFirst = 1, kScanKindLast = 3;
// The answer's own timer event.
constexpr ULONG kAnswerEvent = MMAC_EV_COEX_TIMER_EXPIRED_0;

NTSTATUS prvScanRequestRf(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* event) {
    const auto* b = event != nullptr && event->length >= sizeof(OID_REQUEST_BLOCK)
                        ? static_cast<const OID_REQUEST_BLOCK*>(event->payload) : nullptr;
    if (b == nullptr || b->buffer == nullptr || b->length < 2) return STATUS_SUCCESS;
    const auto* request = static_cast<const UCHAR*>(b->buffer);
    standins::control().coexRequests.push_back({request[0], request[1]});
    if (request[0] < kScanKindFirst || request[0] > kScanKindLast || request[1] != 0) return STATUS_SUCCESS;
    const auto& answer = standins::control().coexAnswer;
    const ULONG status = answer ? answer(request[0]) : kRfActive;
    if (status == 0) return STATUS_SUCCESS;
    fpInitializeTimerForEvent(s->fp, kAnswerEvent);
    return cfCreateAndPostDelayedEvent(flow, kAnswerEvent, 0, const_cast<ULONG*>(&status), sizeof status, 0, 0);
}
NTSTATUS prvReleaseRf(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    const auto* b = event != nullptr && event->length >= sizeof(OID_REQUEST_BLOCK)
                        ? static_cast<const OID_REQUEST_BLOCK*>(event->payload) : nullptr;
    if (b != nullptr && b->buffer != nullptr && b->length >= 2) {
        const auto* request = static_cast<const UCHAR*>(b->buffer);
        standins::control().coexReleases.push_back({request[0], request[1]});
    }
    return STATUS_SUCCESS;
}
NTSTATUS prvAnswer(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* event) {
    ULONG status = 0;
    if (event->payload == nullptr || event->length < sizeof status) return STATUS_SUCCESS;
    std::memcpy(&status, event->payload, sizeof status);
    return mmacAlIndicateStatus(s->fp, status, nullptr, 0);
}
const standins::Extra kExtras[] = {{MMAC_EV_COEX_INTERNAL_REQUEST_RF, prvRequestRf},
                                   {MMAC_EV_COEX_REQUEST_RF, prvScanRequestRf},
                                   {MMAC_EV_COEX_RELEASE_RF, prvReleaseRf},
                                   {kAnswerEvent, prvAnswer}};
}  // namespace

NTSTATUS mCoexAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MmacCoex Service", kExtras);
}
