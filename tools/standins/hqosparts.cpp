// Stand-ins of the QoS service's parts not built yet, on the built service
// "HmacQosService" (its handler sets register them):
//  - traffic streams: none is ever admitted; the operating system's ADDTS and
//    DELTS requests are refused (STATUS_NOT_SUPPORTED); QoS action frames, the
//    stream metrics and the transmit reports are taken and ignored; a
//    reassociation carries no stream.
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacqos/hmacqos.h"

namespace {
NTSTATUS prvNotSupported(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS prvIgnore(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return STATUS_SUCCESS;
}
}  // namespace

#define HQOS_STANDIN(name, body) \
    NTSTATUS name(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) { return body(s, flow, e); }
HQOS_STANDIN(hqosHandleEvtOidAddts, prvNotSupported)
HQOS_STANDIN(hqosHandleEvtOidDelts, prvNotSupported)
HQOS_STANDIN(hqosHandleRxActionQos, prvIgnore)
HQOS_STANDIN(hqosHandleCcxActionFrame, prvIgnore)
HQOS_STANDIN(hqosHandleTxCompleteData, prvIgnore)
HQOS_STANDIN(hqosHandleUcodeStatistics, prvIgnore)
#undef HQOS_STANDIN

NTSTATUS hqosTsMoveActive2Negotiate(HQOS_CONTEXT*, CURRENT_FLOW*, QOS_STA_RECORD*) { return STATUS_SUCCESS; }
