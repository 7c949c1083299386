// The message-channel service: owns the channel's five objects, wires them at
// the first init, turns the upper MAC's requests and the engine's interrupt
// into control-machine calls, and passes the engine's messages up as statuses.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmachap/mmachap.h"
#include "tesk/tesk.h"

namespace {

// The cast holds because header is the first member of MHAP_SERVICE, so both addresses are the
// same. It is valid only for a header that mHapAddService made.
MHAP_SERVICE* hapOf(SERVICE_HEADER* s) { return reinterpret_cast<MHAP_SERVICE*>(s); }

// Shared entry check of the event handlers: one null among the three refuses the event before the
// service is touched. The caller passes its own __func__, so the trace names the handler, while
// the line number is that of this helper.
bool prvHapArgs(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event, const char* who) {
    if (service != nullptr && flow != nullptr && event != nullptr) return true;
    logTrace(who, __LINE__);
    return false;
}

// The request block of an OID event, or null.
const OID_REQUEST_BLOCK* prvHapRequest(const FP_EVENT* event) {
    // The length check covers only the block itself. The buffer the block points to has a length
    // of its own, which prvHapBuffer or the handler must still compare.
    if (event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<const OID_REQUEST_BLOCK*>(event->payload);
}

// The request's buffer when it holds `size` bytes: a missing request or buffer
// is a bad request, a short buffer a length mismatch with the length needed.
NTSTATUS prvHapBuffer(const FP_EVENT* event, ULONG size, PVOID* buffer) {
    // On both failure paths *buffer is left unwritten, so callers must test the status before they
    // use it. A buffer longer than needed is accepted, and callers then copy only the size they
    // asked for.
    const OID_REQUEST_BLOCK* req = prvHapRequest(event);
    if (req == nullptr || req->buffer == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    if (req->length < size) {
        // The caller may leave out bytesNeeded. For example, a short-message request with a 1-byte
        // buffer gets bytesNeeded = 2 and the length mismatch status.
        if (req->bytesNeeded != nullptr) *req->bytesNeeded = size;
        LOG_TRACE();
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    *buffer = req->buffer;
    return STATUS_SUCCESS;
}

// Posts the set-up answer as an event without payload. Whatever status the post fails with, the
// handlers built on this return STATUS_UNSUCCESSFUL.
NTSTATUS prvHapAnswerSetup(CURRENT_FLOW* flow) {
    if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Registered only at the end of the first init, so until then the service reacts to MMAC_EV_INIT
// alone. The INIT row here names a different handler from the one mHapAddService registers, which
// is how later inits skip the wiring. HALT_NIC and GO_DOWN share one handler.
const FP_EVENT_TABLE_ROW kHapEvents[] = {
    {MMAC_EV_INIT, mHapEvInitAfterUxReleasedOwnership},
    {MMAC_EV_SETUP, mHapEvSetup},
    {MMAC_EV_RESUME, mHapEvResume},
    {MMAC_EV_RESET_COMPLETE, mHapEvResetComplete},
    {MMAC_EV_SUSPEND, mHapEvSuspend},
    {MMAC_EV_HALT, mHapEvHalt},
    {MMAC_EV_HALT_NIC, mHapEvGoDown},
    {MMAC_EV_GO_DOWN, mHapEvGoDown},
    {MMAC_EV_CNFRM_OWNSHP_RELEASE, mHapEvCnfrmOwnshpRelease},
    {MMAC_EV_HAP_NOTIFICATION, mHapEvHapNotification},
    {MMAC_EV_SEND_SHORT_MSG, mHapSendShortMsg},
    {MMAC_EV_SEND_LONG_MSG, mHapSendLongMsg},
    {MMAC_EV_SEND_SHARED_DATA_ADRESS, mHapSendSharedDataAdress},
    {MMAC_EV_LONG_MSG_RECEIVED, mHapEvLongMsgReceived},
    {MMAC_EV_SHORT_MSG_RECEIVED, mHapEvShortMsgReceived},
    {MMAC_EV_SEND_LONG_MSG_ACK, mHapEvSendLongMsgAck},
    {MMAC_EV_WAKE_UX, mHapEvWakeUx},
    {MMAC_EV_RESET_HAP, mHapEvResetHap},
    {MMAC_EV_SHORT_MSG_RECEIVED_ACK, mHapEvShortMsgReceivedAck},
};

}  // namespace

// ---- construction --------------------------------------------------------------------------

NTSTATUS mHapAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    // Builds the service in two stages: memory and the five objects here, their links to one
    // another in mHapEvInit. Nothing has been allocated yet when a null argument is refused.
    if (fp == nullptr || service == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    MHAP_SERVICE* h = nullptr;
    OS_MEM_ALLOC(&h, sizeof(MHAP_SERVICE), 0, MHAP_SERVICE_TAG);
    if (h == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The zero fill leaves the five object pointers null until their allocations run, and it also
    // supplies the terminator for the name copied below.
    std::memset(h, 0, sizeof *h);
    // The destructor and fp are set before the objects are allocated, because mHapRemoveService
    // needs fp to find the adapter handle.
    h->header.destructor = mHapRemoveService;
    h->header.serviceIndex = serviceIndex;
    // Copies at most one byte less than the field holds, so the last byte stays zero from the
    // memset and the name is terminated even if it is cut short.
    std::strncpy(h->header.name, MHAP_NAME, FP_SERVICE_NAME_LEN - 1);
    h->header.fp = fp;
    *service = &h->header;
    // Only the rings and the address sender take the adapter handle, because they own memory
    // shared with the engine; the other three objects are plain pool memory.
    const NDIS_HANDLE adapter = fpGetMiniportAdapterHandle(fp);
    // The chain stops at the first failure, so objects after it keep their null pointers. The
    // caller already has the header through *service at that point, also when this returns an
    // error.
    if (mshortMsgAlloc(&h->shortMsg) != STATUS_SUCCESS || mlongMsgAlloc(&h->longMsg, adapter) != STATUS_SUCCESS ||
        msendShrdDataAddrAlloc(&h->addrSender, adapter) != STATUS_SUCCESS || mmsgHalAlloc(&h->hal) != STATUS_SUCCESS ||
        mhapCntrlAlloc(&h->control) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Init is the only event registered here. The objects do not know each other yet, so no other
    // event may reach them before mHapEvInit has run.
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mHapEvInit);
    return STATUS_SUCCESS;
}

// Installed as the header's destructor, so it releases the service block as well as the five
// objects; the header must not be used afterwards.
void mHapRemoveService(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    MHAP_SERVICE* h = hapOf(service);
    // The handle must be fetched while the service block still exists, since fp is read from it.
    // It has to be the adapter the shared memory was allocated with.
    const NDIS_HANDLE adapter = service->fp != nullptr ? fpGetMiniportAdapterHandle(service->fp) : nullptr;
    mshortMsgFree(h->shortMsg);
    mlongMsgFree(h->longMsg, adapter);
    msendShrdDataAddrFree(h->addrSender, adapter);
    mmsgHalFree(h->hal);
    mhapCntrlFree(h->control);
    // Freed last, because the pointers to the five objects are stored in this block. The size
    // matches the one given to OS_MEM_ALLOC.
    OS_MEM_FREE(h, sizeof(MHAP_SERVICE), 0);
}

// ---- life cycle ------------------------------------------------------------------------------

// The first init wires and resets the channel; later ones (after an ownership
// change) find it as it was.
NTSTATUS mHapEvInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    MHAP_SERVICE* h = hapOf(service);
    // Drops this handler's own registration first, because kHapEvents registers another handler
    // for the same event below. Without this step the one-time wiring would stay bound to
    // MMAC_EV_INIT.
    fpUnregisterEvent(service->fp, MMAC_EV_INIT, service->serviceIndex);
    // Each object receives pointers to the others it works with, and all of them exist since
    // mHapAddService. The control machine comes last, after the four objects it drives. The first
    // failure ends the chain and the event table is then not registered.
    if (mshortMsgInit(h->shortMsg, h->control, h->hal) != STATUS_SUCCESS ||
        mlongMsgInit(h->longMsg, h->control, h->hal) != STATUS_SUCCESS ||
        msendShrdDataAddrInit(h->addrSender, h->shortMsg, h->longMsg) != STATUS_SUCCESS ||
        mmsgHalInit(h->hal, h->control, h->shortMsg, h->longMsg, fpGetTesk(service->fp)) != STATUS_SUCCESS ||
        mhapCntrlInit(h->control, h->shortMsg, h->longMsg, h->addrSender, h->hal) != STATUS_SUCCESS ||
        fpInitializeTimerForEvent(service->fp, MMAC_EV_WAKE_UX) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Comes after all wiring, so that no handler in the table can run on an object whose links are
    // still null.
    utilRegisterEventTable(service, kHapEvents, sizeof kHapEvents / sizeof kHapEvents[0]);
    return STATUS_SUCCESS;
}

// Takes the place of mHapEvInit for the second and later init events. It works on the message HAL
// alone; rings, address sender and wiring are left alone here, and the HAL's status is not passed
// on.
NTSTATUS mHapEvInitAfterUxReleasedOwnership(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    mmsgHalInitAfterUxReleasedOwnership(hapOf(service)->hal);
    return STATUS_SUCCESS;
}

// Setup, resume and reset complete do no channel work: each only answers
// the system service's count of set-up answers.
NTSTATUS mHapEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    return prvHapAnswerSetup(flow);
}
NTSTATUS mHapEvResume(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    return mHapEvSetup(service, flow, event);
}
NTSTATUS mHapEvResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    return mHapEvSetup(service, flow, event);
}

// The handler's status is dropped, so with valid arguments a suspend is reported as successful
// whatever the control machine returns.
NTSTATUS mHapEvSuspend(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    mhapCtrlHostSuspendHandler(hapOf(service)->control);
    return STATUS_SUCCESS;
}

// Like suspend, this reports success regardless of what the control machine returns, so a halt is
// not held up by the channel.
NTSTATUS mHapEvHalt(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    mhapCntrlEvHalt(hapOf(service)->control);
    return STATUS_SUCCESS;
}

// Serves both MMAC_EV_HALT_NIC and MMAC_EV_GO_DOWN. The 0 marks a plain shutdown, as opposed to
// the 1 that mHapEvCnfrmOwnshpRelease passes to the same handler.
NTSTATUS mHapEvGoDown(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    if (mhapCntrlHostGoesDownHandler(hapOf(service)->control, 0) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Uses the go-down path with confirm = 1, then asks for the interrupt setting to be restored
// through an event.
NTSTATUS mHapEvCnfrmOwnshpRelease(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    if (mhapCntrlHostGoesDownHandler(hapOf(service)->control, 1) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Posted only after the control machine has succeeded; if it fails, the function returns above
    // and no restore event is sent.
    if (cfCreateAndPostEvent(flow, MMAC_EV_RESTORE_HAP_INTA, 0, nullptr, 0) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---- the engine's side -------------------------------------------------------------------------

NTSTATUS mHapEvHapNotification(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    if (mmsgHalHapUXNotification(hapOf(service)->hal, flow, service->fp) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mHapEvShortMsgReceived(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(HAP_SHORT_MSG)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    // Passes up exactly the 2 bytes of a HAP_SHORT_MSG, even when the event's payload is longer.
    mmacAlIndicateStatus(service->fp, MHAP_STATUS_SHORT_MSG, event->payload, sizeof(HAP_SHORT_MSG));
    return STATUS_SUCCESS;
}

NTSTATUS mHapEvShortMsgReceivedAck(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    // Payload and length are forwarded unchecked and unchanged, so a receiver of this status has
    // to cope with a null pointer and a length of 0.
    mmacAlIndicateStatus(service->fp, MHAP_STATUS_SHORT_MSG_ACK, event->payload, event->length);
    return STATUS_SUCCESS;
}

// The indication is synchronous: the data stays in the entry's buffer, which
// the engine may reuse as soon as the entry is released right after.
NTSTATUS mHapEvLongMsgReceived(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    // The payload is the record that describes the message, not the message itself. The record's
    // data pointer leads to the bytes.
    if (event->payload == nullptr || event->length < sizeof(HAP_LONG_MSG_REQUEST)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    mmacAlIndicateStatus(service->fp, MHAP_STATUS_LONG_MSG, event->payload, sizeof(HAP_LONG_MSG_REQUEST));
    mlongMsgMsgReceivedComplete(hapOf(service)->longMsg);
    return STATUS_SUCCESS;
}

// Goes straight to the message HAL, unlike the send requests below, so the state of the control
// machine is not consulted here.
NTSTATUS mHapEvSendLongMsgAck(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    return mmsgHalSendLongMsgAck(hapOf(service)->hal);
}

// ---- the upper MAC's requests ----------------------------------------------------------------

NTSTATUS mHapSendShortMsg(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    PVOID buffer = nullptr;
    const NTSTATUS s = prvHapBuffer(event, sizeof(HAP_SHORT_MSG), &buffer);
    if (s != STATUS_SUCCESS) return s;
    // Works on a local copy, so the caller's buffer needs no particular alignment and the control
    // machine gets a message of the exact size.
    HAP_SHORT_MSG msg{};
    std::memcpy(&msg, buffer, sizeof msg);
    if (mhapCntrlSendShortMsgHandler(hapOf(service)->control, &msg) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// A message that no entry's buffer holds, or data announced without a
// pointer, is refused before the ring is touched.
NTSTATUS mHapSendLongMsg(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    PVOID buffer = nullptr;
    const NTSTATUS s = prvHapBuffer(event, sizeof(HAP_LONG_MSG_REQUEST), &buffer);
    if (s != STATUS_SUCCESS) return s;
    HAP_LONG_MSG_REQUEST request{};
    std::memcpy(&request, buffer, sizeof request);
    // The limit is inclusive: 4096 bytes pass and 4097 are refused. A length of 0 is allowed with
    // a null data pointer, because then there is nothing to copy.
    if (request.length > HAP_QUEUE_BUFFER_SIZE || (request.length != 0 && request.data == nullptr)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The status is returned as it comes, where the short-message path turns each failure into
    // STATUS_UNSUCCESSFUL. The upper MAC can thus tell a condition such as a full ring from other
    // failures.
    return mhapCntrlSendLongMsgHandler(hapOf(service)->control, &request);
}

// Takes no input from the request: the address to send is held by the address sender, so the
// event's payload is not looked at.
NTSTATUS mHapSendSharedDataAdress(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    if (mhapCntrlSendSharedDataAdressHandler(hapOf(service)->control) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mHapEvResetHap(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HAP_CNTRL_CTX* control = hapOf(service)->control;
    // Reset has to come first, and the || makes start depend on it: if the reset fails, start is
    // not called. Both failures give the same status.
    if (mhapCntrlHapResetHandler(control) != STATUS_SUCCESS || mhapCntrlStartHandler(control) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Bit 27 asks the engine to wake; it answers by clearing bit 25. The outcome
// goes into the caller's word; the request itself succeeds.
NTSTATUS mHapEvWakeUx(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvHapArgs(service, flow, event, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    const OID_REQUEST_BLOCK* req = prvHapRequest(event);
    // Unlike prvHapBuffer, a short buffer here is a bad parameter and bytesNeeded is not written.
    // The check must precede the register write, because the result has to fit in the caller's 4
    // bytes.
    if (req == nullptr || req->buffer == nullptr || req->length < sizeof(ULONG)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    TESK_CONTEXT* tesk = fpGetTesk(service->fp);
    teskExSetRegBits(tesk, HAP_CSR_MAC_CONTROL, HAP_MAC_CONTROL_WAKE_UX);
    // The expected value is the complement of bit 25, 0xFDFFFFFF, and the mask is bit 25,
    // 0x02000000. Their AND is 0, so the wait ends when the bit reads 0 or after 100 ms.
    const NTSTATUS waited = teskExWaitCsrRegBit(tesk, HAP_CSR_MAC_CONTROL, ~HAP_MAC_CONTROL_UX_READY,
                                                HAP_MAC_CONTROL_UX_READY, HAP_WAKE_TIMEOUT_US);
    const ULONG result = static_cast<ULONG>(waited);
    // The word is 0 when the engine woke, since STATUS_SUCCESS is 0, and otherwise the wait's
    // status code. The caller must read it, because the return value below does not show a
    // timeout.
    std::memcpy(req->buffer, &result, sizeof result);
    return STATUS_SUCCESS;
}
