// The BF measurement service: HC_BF_TRIGGER, and NTFY_BF's result held for
// the results OID.
#include "mmac/mmacbf/mbf.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacutil.h"

namespace {

// Sends the context's trigger body to the firmware and keeps one notified result for a later OID
// read. Adding the service registers the init event alone and the init handler registers the rest,
// so init has to run before a trigger, notification or read is handled. The notification handler
// checks a result, stores it and sets pending; the read copies it out and clears pending, which
// lets the next one in. The spin lock guards that copying on both sides.
BF_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<BF_CONTEXT*>(s); }

bool prvArgs(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    if (s != nullptr && f != nullptr && e != nullptr) return true;
    LOG_TRACE();
    return false;
}

// The header's destructor and mBfRemoveService both end here, so just one of them may run for a
// service. The lock lives inside the block and has to be freed before the memory is.
void prvDestruct(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    NdisFreeSpinLock(&prvContext(service)->lock);
    OS_MEM_FREE(service, sizeof(BF_CONTEXT), 0);
}

const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_INIT, mBfHandleInitEv},
};

// These wait for the init event; until then the service answers to kHandlers alone.
const FP_EVENT_TABLE_ROW kRegistered[] = {
    {MMAC_EV_SETUP, mBfHandleSetUpEv},
    {MMAC_EV_RESUME, mBfHandleSetUpEv},
    {MMAC_EV_RESET_COMPLETE, mBfHandleSetUpEv},
    {MMAC_EV_OID_SV_BF_TRIGGER, mBfHandleTriggerEv},
    {MMAC_EV_UCODE_BF_NOTIFICATION, mBfHandleNotificationEv},
    {MMAC_EV_OID_SV_BF_RESULTS, mBfHandleGetResults},
};

}  // namespace

NTSTATUS mBfAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    BF_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(BF_CONTEXT), 0, MBF_POOL_TAG);
    if (c == nullptr) {
        UTIL_ASSERT(c != nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing leaves pending and the result length at 0. It also terminates the name, since
    // strncpy below stops one byte short of the field.
    std::memset(c, 0, sizeof *c);
    c->header.serviceIndex = serviceIndex;
    c->header.fp = fp;
    std::strncpy(c->header.name, MBF_NAME, sizeof c->header.name - 1);
    c->header.destructor = prvDestruct;
    NdisAllocateSpinLock(&c->lock);
    utilRegisterEventTable(&c->header, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    *service = &c->header;
    return STATUS_SUCCESS;
}

void mBfRemoveService(SERVICE_HEADER* service) { prvDestruct(service); }

NTSTATUS mBfHandleInitEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    utilRegisterEventTable(service, kRegistered, sizeof kRegistered / sizeof kRegistered[0]);
    return STATUS_SUCCESS;
}

NTSTATUS mBfHandleSetUpEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    // Nothing is sent to the firmware on setup, resume or reset; posting the completion event is
    // the whole answer.
    const NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NTSTATUS mBfHandleTriggerEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    BF_CONTEXT* c = prvContext(service);
    auto* body = static_cast<UCHAR*>(cfAllocate(flow, MBF_TRIGGER_BYTES));
    if (body == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(body, c->trigger, MBF_TRIGGER_BYTES);
    HOST_CMD cmd{HC_BF_TRIGGER, MBF_TRIGGER_BYTES, body, 0, flow};
    const NTSTATUS s = mmacAlSendCommandEx(service->fp, &cmd, nullptr, nullptr, nullptr, __func__);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NTSTATUS mBfHandleNotificationEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    BF_CONTEXT* c = prvContext(service);
    const UCHAR* packet = nullptr;
    // The payload holds a pointer to the packet, not the packet itself.
    if (event->payload != nullptr && event->length >= sizeof packet)
        std::memcpy(&packet, event->payload, sizeof packet);
    if (packet == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (c->pending != 0) return STATUS_SUCCESS;  // the first result stays until it is read
    const ULONG delivered = mUtilDeliveredLength(packet);
    // A delivery no longer than the command header counts as an empty body, so the unsigned
    // subtraction cannot wrap.
    const ULONG body = delivered > sizeof(HOST_CMD_HDR) ? delivered - sizeof(HOST_CMD_HDR) : 0;
    // The body must hold its header and the data the header announces.
    if (body < sizeof(BF_RESULT_HEADER)) {
        LOG_TRACE();
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    const UCHAR* b = packet + sizeof(HOST_CMD_HDR);
    BF_RESULT_HEADER head;
    std::memcpy(&head, b, sizeof head);
    // The first test bounds the copy by the data array, the second by what was delivered. A length
    // of 100 needs a body of at least 120 bytes.
    if (head.length > MBF_DATA_BYTES || body < sizeof head + head.length) {
        LOG_TRACE();
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    // Header and data change under one lock hold, so a reader cannot pair one result's length with
    // another's data.
    NdisAcquireSpinLock(&c->lock);
    c->result.header = head;
    std::memcpy(c->result.data, b + sizeof head, head.length);
    c->pending = 1;
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS mBfHandleGetResults(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_UNSUCCESSFUL;
    BF_CONTEXT* c = prvContext(service);
    if (event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    auto* r = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (r->buffer == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Set first, so that the failures below report no bytes copied.
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    NdisAcquireSpinLock(&c->lock);
    const ULONG total = sizeof(BF_RESULT_HEADER) + c->result.header.length;
    // The needed size is reported before the length test, so a caller with a short buffer learns
    // what to bring. That path leaves pending set and the result held.
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = total;
    if (r->length < total) {
        NdisReleaseSpinLock(&c->lock);
        LOG_TRACE();
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    // One copy covers header and data because the packed structure puts them next to each other;
    // total is at most 532.
    std::memcpy(r->buffer, &c->result, total);
    c->pending = 0;
    NdisReleaseSpinLock(&c->lock);
    if (r->bytesDone != nullptr) *r->bytesDone = total;
    return STATUS_SUCCESS;
}
