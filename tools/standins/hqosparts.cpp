// Stand-ins of the QoS service's parts not built yet, on the built service
// "HmacQosService" (its handler sets register them):
//  - traffic streams: none is ever admitted; the operating system's ADDTS and
//    DELTS requests are refused (STATUS_NOT_SUPPORTED); QoS action frames, the
//    stream metrics and the transmit reports are taken and ignored; a
//    reassociation carries no stream;
//  - TCLAS: no transmitted frame matches a stream;
//  - direct links: none is ever set up (their queue is allocated with the
//    service); DLS action frames are ignored;
//  - block-ack agreements beyond hqosbarecipient.cpp and hqosbaoriginator.cpp:
//    the operating system's own ADDBA, DELBA and refusal requests are not
//    supported; the lower MAC's legacy DELBA and ADDBA indications are ignored.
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
HQOS_STANDIN(hqosHandleEvtOidAddba, prvNotSupported)
HQOS_STANDIN(hqosHandleEvtOidDelba, prvNotSupported)
HQOS_STANDIN(hqosHandleEvtOidRecipientDelbaReq, prvNotSupported)
HQOS_STANDIN(hqosHandleEvtOidInitiatorDelbaReq, prvNotSupported)
HQOS_STANDIN(hqosHandleEvtOidRxBackDisabled, prvNotSupported)
HQOS_STANDIN(hqosHandleEvtLegacyDelba, prvIgnore)
HQOS_STANDIN(hqosHandleEvtAddba, prvIgnore)
HQOS_STANDIN(hqosHandleRxActionQos, prvIgnore)
HQOS_STANDIN(hqosHandleCcxActionFrame, prvIgnore)
HQOS_STANDIN(hqosHandleTxCompleteData, prvIgnore)
HQOS_STANDIN(hqosHandleUcodeStatistics, prvIgnore)
#undef HQOS_STANDIN

NTSTATUS hqosDlsStart(HQOS_CONTEXT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS hqosDlsSuspend(HQOS_CONTEXT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS hqosDlsStop(HQOS_CONTEXT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS hqosDlsHandleFrame(HQOS_CONTEXT*, CURRENT_FLOW*, const UCHAR*, ULONG) { return STATUS_SUCCESS; }
NTSTATUS prvhqosClassifyByTs(HQOS_CONTEXT*, NET_BUFFER_LIST*, const UCHAR*, ULONG*, ULONG*, UCHAR*, ULONG*) {
    return STATUS_UNSUCCESSFUL;
}
NTSTATUS hqosTsMoveActive2Negotiate(HQOS_CONTEXT*, CURRENT_FLOW*, QOS_STA_RECORD*) { return STATUS_SUCCESS; }
