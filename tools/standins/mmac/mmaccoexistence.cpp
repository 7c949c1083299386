// Stand-in of the Bluetooth coexistence service (driver/win_driver/mmac/mmaccoexistence), until it is built:
// the service's display name and the answers of the start chain; the RF requests {9, 0} (start-up
// calibration) and {9, 1} (the RF-kill service's radio on) granted at once. The upper-MAC scan's
// OID_ZWLAN_COEX_REQUEST_RF {1..3, 0} is answered "RF active" (0x600300A4) at the next scheduling
// point, or as a test says (control().coexAnswer: 0x600300A5..A7, or 0 for silence); the policy's
// connection request {7, 0} likewise with 0x600300A2 (granted; a test: 0x600300A3, busy, or silence),
// its status carrying the one byte 0. Every request and release (the connection's {8, 0}) is recorded.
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
constexpr ULONG kConnectionRfActive = 0x600300A2, kConnectionRfBusy = 0x600300A3;
constexpr UCHAR kScanKindFirst = 1, kScanKindLast = 3, kConnectionKind = 7;
// The answers' own timer events: the scan's, the connection's.
constexpr ULONG kAnswerEvent = MMAC_EV_COEX_TIMER_EXPIRED_0;
constexpr ULONG kConnectionAnswerEvent = MMAC_EV_COEX_TIMER_EXPIRED_3;

NTSTATUS prvScanRequestRf(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* event) {
    const auto* b = event != nullptr && event->length >= sizeof(OID_REQUEST_BLOCK)
                        ? static_cast<const OID_REQUEST_BLOCK*>(event->payload) : nullptr;
    if (b == nullptr || b->buffer == nullptr || b->length < 2) return STATUS_SUCCESS;
    const auto* request = static_cast<const UCHAR*>(b->buffer);
    standins::control().coexRequests.push_back({request[0], request[1]});
    const bool scan = request[0] >= kScanKindFirst && request[0] <= kScanKindLast;
    if ((!scan && request[0] != kConnectionKind) || request[1] != 0) return STATUS_SUCCESS;
    const auto& answer = standins::control().coexAnswer;
    const ULONG status = answer ? answer(request[0]) : scan ? kRfActive : kConnectionRfActive;
    if (status == 0) return STATUS_SUCCESS;
    const ULONG timer = scan ? kAnswerEvent : kConnectionAnswerEvent;
    fpInitializeTimerForEvent(s->fp, timer);
    return cfCreateAndPostDelayedEvent(flow, timer, 0, const_cast<ULONG*>(&status), sizeof status, 0, 0);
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
    // The connection's answers carry one byte 0; the scan's none.
    UCHAR connection = 0;
    if (status == kConnectionRfActive || status == kConnectionRfBusy)
        return mmacAlIndicateStatus(s->fp, status, &connection, sizeof connection);
    return mmacAlIndicateStatus(s->fp, status, nullptr, 0);
}
const standins::Extra kExtras[] = {{MMAC_EV_COEX_INTERNAL_REQUEST_RF, prvRequestRf},
                                   {MMAC_EV_COEX_REQUEST_RF, prvScanRequestRf},
                                   {MMAC_EV_COEX_RELEASE_RF, prvReleaseRf},
                                   {kAnswerEvent, prvAnswer},
                                   {kConnectionAnswerEvent, prvAnswer}};
}  // namespace

NTSTATUS mCoexAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MmacCoex Service", kExtras);
}
