// The measurement service: start, the request OIDs, the firmware's
// notifications, the RXON fill, the channel-change flag and the CCX frame
// measurement.
#include "mmac/mmacmeasurements/mmeasure.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacutil.h"

namespace {

constexpr ULONG kRxonFlagMeasure = 0x8000;
// RXONs of the second context leave the channel-change flag alone.
constexpr UCHAR kDevicePanA = 7, kDevicePanB = 8;
// Both bits have to be set for a MIN_BSS_RSSI frame: a status of 0x1 is skipped by
// mMeasureHandleRxFrame, while 0x3 or 0x7 is counted.
constexpr ULONG kRxFlagsBoth = 0x3;  // MIN_BSS_RSSI frames count with both
// The type bits of the first frame control byte. An ACK starts with 0xD4, and 0xD4 & 0x0C is 0x04,
// a control frame; a beacon starts with 0x80, which gives 0.
constexpr UCHAR kFcTypeMask = 0x0C, kFcTypeControl = 0x04;
constexpr UCHAR kFcToDs = 0x01, kFcFromDs = 0x02;
// The third address ends at byte 22 and the sequence control field at 24, so a frame of this
// length has all three addresses that mMeasureFramePair may read.
constexpr ULONG kHeaderAddresses = 24;

// The path-loss frame's fixed bytes.
constexpr USHORT kPathLossFc = 0x0008;
// Byte offsets into the template: the own address fills 10 to 15 and again 48 to 53, the SNAP
// header 30 to 37, the length 38 and 39, then one byte each for type and subtype. Moving one field
// means checking its neighbours for overlap.
constexpr ULONG kPathLossSa = 10, kPathLossSnap = 30, kPathLossLength = 38, kPathLossType = 40, kPathLossSub = 41,
                kPathLossSa2 = 48;
constexpr UCHAR kSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
constexpr USHORT kPathLossIappLength = 50;
constexpr UCHAR kPathLossMsgType = 0x32, kPathLossSubtype = 0x82;

// The cast holds only while the SERVICE_HEADER stays the first member of MMEAS_CONTEXT. A null
// service gives a null context, which is why handlers can cast first and test afterwards.
MMEAS_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<MMEAS_CONTEXT*>(s); }

// Guards the queues, the stored frame, the frame table and the channel-change flag. NDIS spin
// locks are not recursive, so nothing called between prvLock and prvUnlock may take this lock
// again.
void prvLock(MMEAS_CONTEXT* c) { NdisAcquireSpinLock(&c->lock); }
void prvUnlock(MMEAS_CONTEXT* c) { NdisReleaseSpinLock(&c->lock); }

// Serves both as the header's destructor and as the body of mMeasurementsDestructService. It frees
// the context itself, so it must run once per service and the pointer is dead afterwards.
void prvDestruct(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    NdisFreeSpinLock(&prvContext(service)->lock);
    OS_MEM_FREE(service, sizeof(MMEAS_CONTEXT), 0);
}

// For events that need an answer but no work here. On a reset the queues are emptied later, when
// MMAC_EV_RESET_COMPLETE arrives.
NTSTATUS prvAcceptAll(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }

// The OID request an event carries, with its count pointers.
OID_REQUEST_BLOCK* prvRequest(FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    auto* r = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    // Both counts start at 0, so a handler that fails later reports nothing consumed unless it
    // sets them through prvLengthMismatch or prvConsumed.
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    return r;
}

// Tells the caller how large the buffer has to be; bytesDone keeps the 0 that prvRequest stored.
NTSTATUS prvLengthMismatch(OID_REQUEST_BLOCK* r, ULONG needed) {
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = needed;
    return STATUS_WLAN_LENGTH_MISMATCH;
}

void prvConsumed(OID_REQUEST_BLOCK* r, ULONG length) {
    if (r->bytesDone != nullptr) *r->bytesDone = length;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = length;
}

// A notification's body, copied zero-filled into `body` (at most `size`
// bytes); false when the packet delivered fewer than `minimum` body bytes.
bool prvNotificationBody(FP_EVENT* event, void* body, ULONG size, ULONG minimum) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(PVOID)) return false;
    const UCHAR* packet = nullptr;
    // The payload holds a pointer to the packet, not the packet itself, so the pointer is copied
    // out first and the length is then taken from the packet.
    std::memcpy(&packet, event->payload, sizeof packet);
    if (packet == nullptr) return false;
    const ULONG delivered = mUtilDeliveredLength(packet);
    if (delivered < sizeof(HOST_CMD_HDR) + minimum) return false;
    // Cannot wrap below zero, since the test above guarantees at least a full header. A body
    // longer than the caller's structure is cut to its size, and a shorter one keeps zeros in its
    // tail.
    ULONG n = delivered - sizeof(HOST_CMD_HDR);
    if (n > size) n = size;
    std::memset(body, 0, size);
    std::memcpy(body, packet + sizeof(HOST_CMD_HDR), n);
    return true;
}

// Routes each event id to its handler once mMeasurementsAddService registers the table. The row
// count is computed from the array, so a new row needs no other change.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_INIT, mMeasureHandleEvtInitialize},
    {MMAC_EV_SETUP, mMeasureHandleSetup},
    {MMAC_EV_RESUME, mMeasureHandleResume},
    {MMAC_EV_RESET_COMPLETE, mMeasureHandleResetComplete},
    {MMAC_EV_SUSPEND, mMeasureHandleSuspend},
    {MMAC_EV_RESET_INIT, prvAcceptAll},
    {MMAC_EV_HALT, prvAcceptAll},
    {MMAC_EV_OID_TGH_MEASUREMENT, mSpctrmHandleEvtOidTGhMeasurement},
    {MMAC_EV_OID_CCX_MEASUREMENT, mSpctrmHandleEvtOidCcxMeasurement},
    {MMAC_EV_OID_TGK_MEASUREMENT, mSpctrmHandleEvtOidTGkMeasurement},
    {MMAC_EV_OID_MEASUREMENT_BCN_INFO, mSpctrmHandleEvtOidMeasurementBcnInfo},
    {MMAC_EV_UCODE_MEASURE_NOTIFICATION, mSpctrmHandleEvtNtfyMeasure},
    {MMAC_EV_UCODE_MEASURE_ABORT_NOTIFICATION, mSpctrmHandleEvtNtfyMeasureAbort},
    {MMAC_EV_ABORT, mMeasureHandleAbort},
    {MMAC_EV_RX_ON_CMD_FILL, mMeasureHandleEvtRxOnCmdFill},
    {MMAC_EV_CHANNEL_SWITCH, mMeasureChannelSwitch},
    {MMAC_EV_UCODE_CHANNEL_SWITCH_NOTIFICATION, mMeasureAfterChannelSwitch},
    {MMAC_EV_RX_ON_SENT, mMeasureRxOnSent},
    {MMAC_EV_UCODE_QUIET_NOTIFICATION, mMeasureQuietNotify},
};

}  // namespace

// Allocates and registers one service instance. *service is written only on success; on failure
// the caller's pointer is left as it was.
NTSTATUS mMeasurementsAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_UNSUCCESSFUL;
    MMEAS_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(MMEAS_CONTEXT), 0, MMEAS_POOL_TAG);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    // The zero fill also terminates the name: strncpy below copies at most one byte less than the
    // field holds and may not write a terminator itself.
    std::memset(c, 0, sizeof *c);
    c->header.serviceIndex = serviceIndex;
    c->header.fp = fp;
    std::strncpy(c->header.name, MMEAS_NAME, sizeof c->header.name - 1);
    c->header.destructor = prvDestruct;
    // The lock has to exist before the event table is registered, because the handlers in it take
    // the lock.
    NdisAllocateSpinLock(&c->lock);
    mMeasureQueueClear(&c->requestQueue);
    mMeasureQueueClear(&c->secondQueue);
    utilRegisterEventTable(&c->header, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    *service = &c->header;
    return STATUS_SUCCESS;
}

void mMeasurementsDestructService(SERVICE_HEADER* service) { prvDestruct(service); }

// Can run again on a live context: it drops the old table pointers, resets the measurement state
// and then looks everything up anew. A failed lookup fails the event.
NTSTATUS mMeasureHandleEvtInitialize(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MMEAS_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // Cleared before the lookups so that a failure leaves null rather than stale pointers; the
    // suspend, RXON fill and path-loss code test some of them before use.
    c->mib = nullptr;
    c->ordVarLenTbl = nullptr;
    c->ordTbl = nullptr;
    c->chTbl = nullptr;
    c->regTbl = nullptr;
    c->regStrTbl = nullptr;
    c->tesk = nullptr;
    // prvmMeasureReset does not lock by itself, so the caller holds the lock around it.
    prvLock(c);
    prvmMeasureReset(c);
    prvUnlock(c);
    c->mib = fpGetMib(service->fp);
    c->tesk = fpGetTesk(service->fp);
    if (c->mib == nullptr || c->tesk == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // These two tables are read straight from the MIB, while the other three come through getters
    // with a status. That is why the check below mixes status tests with null tests.
    c->ordVarLenTbl = c->mib->ordVarLenTbl;
    c->ordTbl = c->mib->ordTbl;
    if (mibGetChTbl(c->mib, &c->chTbl) != STATUS_SUCCESS || mibGetRegTbl(c->mib, &c->regTbl) != STATUS_SUCCESS ||
        mibGetRegStrTbl(c->mib, &c->regStrTbl) != STATUS_SUCCESS || c->ordVarLenTbl == nullptr ||
        c->ordTbl == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// There is nothing to prepare, so setup is answered at once by posting the completion event; the
// status of that post becomes the result. Resume and reset completion post the same event.
NTSTATUS mMeasureHandleSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mMeasureHandleResume(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    return mMeasureHandleSetup(service, flow, event);
}

// The queued 802.11h requests are reported as not taken; everything queued
// or in the firmware is forgotten (the firmware restarted).
NTSTATUS mMeasureHandleResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MMEAS_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // The status is kept and returned at the end, so the queues are cleaned up and the requests
    // reported even when the post fails.
    const NTSTATUS posted = cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    // Copied out under the lock, reported after it (the report runs the upper MAC).
    auto* pending = static_cast<MEASUREMENT_REQUEST*>(cfAllocate(flow, sizeof(MEASUREMENT_REQUEST) * MMEAS_QUEUE_ENTRIES));
    ULONG n = 0;
    prvLock(c);
    MEASURE_QUEUE& q = c->requestQueue;
    // Follows the links from the head, so requests are reported in queue order. The bound on n
    // keeps the copies within the allocated array.
    for (ULONG i = q.head; i != MMEAS_NONE && n < MMEAS_QUEUE_ENTRIES; i = q.entries[i].next) {
        // Requests of other kinds are skipped here and vanish without a report when the queue is
        // cleared below.
        if (q.entries[i].request.kind != MMEAS_KIND_TGH) continue;
        if (pending != nullptr) pending[n] = q.entries[i].request;
        // Counted even when the allocation failed, so that the check after the unlock can log that
        // reports were lost.
        ++n;
    }
    // Narrower than prvmMeasureReset: the beacon interval, serving channel, stored frame, frame
    // table and CCX frames survive a firmware reset.
    std::memset(&c->commandQueue, 0, sizeof c->commandQueue);
    mMeasureQueueClear(&c->requestQueue);
    mMeasureQueueClear(&c->secondQueue);
    std::memset(c->secondQueueState, 0, sizeof c->secondQueueState);
    prvUnlock(c);
    if (pending == nullptr && n != 0) LOG_TRACE();
    for (ULONG i = 0; pending != nullptr && i < n; ++i) mSpectrumHandleUnacpentedMeasure(c, &pending[i]);
    return posted;
}

NTSTATUS mMeasureHandleSuspend(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MMEAS_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG setup = 0;
    // The channel-change flag is dropped only if setup had completed. If the ordinal cannot be
    // read or is 0, the flag stays as it is and the suspend still succeeds.
    if (c->ordTbl != nullptr && mibOrdTblGet(c->ordTbl, MIB_ORD_SETUP_COMPLETE, &setup) == STATUS_SUCCESS &&
        setup != 0) {
        prvLock(c);
        c->channelChangePending = 0;
        prvUnlock(c);
    }
    return STATUS_SUCCESS;
}

// One OID with two uses: the start action sets the already queued requests going, and any other
// action adds the request to the queue. The buffer is copied to a local first, so the rest works
// on a stable, aligned copy.
NTSTATUS mSpctrmHandleEvtOidTGhMeasurement(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MMEAS_CONTEXT* c = prvContext(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (c == nullptr || flow == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->length < sizeof(MEASUREMENT_REQUEST))
        return prvLengthMismatch(r, sizeof(MEASUREMENT_REQUEST));
    MEASUREMENT_REQUEST request;
    std::memcpy(&request, r->buffer, sizeof request);
    prvConsumed(r, sizeof request);
    if (request.action == MMEAS_ACTION_START) {
        prvLock(c);
        // Only the flag is read under the lock; prvCmdQueueHandleRequest is then called with the
        // lock released.
        const BOOLEAN abortFirst = c->requestQueue.abortFirst;
        prvUnlock(c);
        return prvCmdQueueHandleRequest(c, abortFirst, flow);
    }
    ULONG result = MMEAS_PLACE_ACCEPTED;
    prvLock(c);
    const NTSTATUS s = mSpctrmAddMeasureRequest(c, &request, &result);
    prvUnlock(c);
    // A request that could not be placed is reported through the same path as those dropped on a
    // reset. The OID itself still succeeds, so the caller learns of the refusal from that report
    // and not from the status.
    if (s != STATUS_SUCCESS || result != MMEAS_PLACE_ACCEPTED) mSpectrumHandleUnacpentedMeasure(c, &request);
    return STATUS_SUCCESS;
}

namespace {

// Common path of the CCX and 802.11k OIDs, which differ only in whether an association is
// required. The consumed count is set last, so a refused frame leaves bytesDone at 0.
NTSTATUS prvCcxRequest(MMEAS_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* event, bool needsAssociation) {
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (c == nullptr || flow == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->length < MMEAS_CCX_FRAME_BYTES) return prvLengthMismatch(r, MMEAS_CCX_FRAME_BYTES);
    const auto* frame = static_cast<const UCHAR*>(r->buffer);
    const ULONG priority = mMeasurementGetCcxFramePriority(frame);
    prvLock(c);
    // A nonzero beacon interval stands for being associated: mMeasureHandleEvtRxOnCmdFill stores
    // it for an associated RXON, and prvmMeasureReset sets it back to 0.
    const bool associated = c->beaconInterval != 0;
    prvUnlock(c);
    if (needsAssociation && !associated) return STATUS_UNSUCCESSFUL;
    if (mMeasurementAddCcxFrame(c, flow, frame, priority) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    prvConsumed(r, MMEAS_CCX_FRAME_BYTES);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mSpctrmHandleEvtOidCcxMeasurement(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    return prvCcxRequest(prvContext(service), flow, event, true);
}

NTSTATUS mSpctrmHandleEvtOidTGkMeasurement(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    return prvCcxRequest(prvContext(service), flow, event, false);
}

// Replaces the stored frame and then rebuilds the path-loss template. A length of 0 is valid and
// just clears the stored frame.
NTSTATUS mSpctrmHandleEvtOidMeasurementBcnInfo(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MMEAS_CONTEXT* c = prvContext(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (c == nullptr || flow == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->length < sizeof(MEASURE_BCN_INFO)) return prvLengthMismatch(r, sizeof(MEASURE_BCN_INFO));
    MEASURE_BCN_INFO info;
    std::memcpy(&info, r->buffer, sizeof info);
    prvConsumed(r, sizeof info);
    // An oversized frame is logged and dropped but still answered with success; the previously
    // stored frame and template stay in force.
    if (info.length > MMEAS_FRAME_MAX) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    if (info.length != 0 && info.frame == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(c);
    c->storedFrameLength = info.length;
    // The whole buffer is cleared first, so a shorter frame leaves no tail of the longer one
    // before it.
    std::memset(c->storedFrame, 0, sizeof c->storedFrame);
    if (info.length != 0) std::memcpy(c->storedFrame, info.frame, info.length);
    prvUnlock(c);
    // Called after the unlock because it takes the same spin lock to publish the template.
    prvhInitPathlossPacket(c);
    return STATUS_SUCCESS;
}

NTSTATUS mSpctrmHandleEvtNtfyMeasure(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MMEAS_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    // A body shorter than the notification is taken zero-filled: the bytes
    // it does not carry read as 0 (no early end, no map).
    MEASURE_NOTIFICATION n;
    // The fields in front of startTsfLow must have been delivered; from there on a short body is
    // accepted.
    if (!prvNotificationBody(event, &n, sizeof n, offsetof(MEASURE_NOTIFICATION, startTsfLow))) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (n.result == MMEAS_NTFY_RESULT) return mSpctrmHandleMeasurementNotification(c, flow, &n);
    // Any result code other than MMEAS_NTFY_RESULT is handled as a start notification.
    return mSpctrmHandleMeasureNotifyStart(c, flow, &n);
}

NTSTATUS mMeasureHandleAbort(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MMEAS_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    return mmacMeasureAbortEvent(c, flow);
}

// Runs while an RXON is being built. It sets the measurement flag in the MIB's own record, then
// either resets the measurement state (not associated) or records the beacon interval and serving
// channel that the CCX path and later measurements rely on.
NTSTATUS mMeasureHandleEvtRxOnCmdFill(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MMEAS_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr || c->mib == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->ordVarLenTbl;
    // Write access is needed because the flag is changed in place in the table's record, not in a
    // copy.
    const NTSTATUS locked = imibAquireTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
    if (locked != STATUS_SUCCESS) return locked;
    PVOID value = nullptr;
    NTSTATUS s = mibOrdVarLenTblGet(c->ordVarLenTbl, MIB_VORD_RXON, &value);
    if (s != STATUS_SUCCESS || value == nullptr || mibRecordGetLength(value) < sizeof(RXON_CMD)) {
        imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
        LOG_TRACE();
        // A lookup can succeed and still give a null or short record; that case must not return
        // the success status held in s.
        return s != STATUS_SUCCESS ? s : STATUS_UNSUCCESSFUL;
    }
    auto* rxon = static_cast<RXON_CMD*>(value);
    rxon->flags |= kRxonFlagMeasure;
    // Both values are copied out before the release, as the record must not be read once the table
    // lock is gone.
    const bool associated = (rxon->filterFlags & RXON_FILTER_ASSOCIATED) != 0;
    const USHORT channel = rxon->channel;
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
    // Without an association the queues, counts and stored frames refer to a network that was
    // left, so all of it is dropped.
    if (!associated) {
        prvLock(c);
        prvmMeasureReset(c);
        prvUnlock(c);
        return STATUS_SUCCESS;
    }
    // The beacon interval the connection keeps for the joined BSS.
    ULONG interval = 0;
    s = mibOrdTblGet(c->ordTbl, MIB_ORD_BEACON_INTERVAL, &interval);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    // An interval of 0 is logged but stored all the same, and CCX requests then keep being refused
    // as not associated.
    if (interval == 0) LOG_TRACE();
    prvLock(c);
    c->beaconInterval = static_cast<USHORT>(interval);
    c->servingChannel = channel;
    prvUnlock(c);
    return STATUS_SUCCESS;
}

// Raises the channel-change flag. It falls again on the firmware's channel-switch notification, an
// unassociated RXON, a quiet notification with a nonzero third word, or a suspend after setup.
// prvmMeasureReset leaves it alone.
NTSTATUS mMeasureChannelSwitch(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MMEAS_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(c);
    c->channelChangePending = 1;
    prvUnlock(c);
    return STATUS_SUCCESS;
}

NTSTATUS mMeasureAfterChannelSwitch(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MMEAS_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(c);
    c->channelChangePending = 0;
    prvUnlock(c);
    return STATUS_SUCCESS;
}

// The payload here is the RXON itself, unlike the firmware notifications, whose payload is a
// pointer to a packet.
NTSTATUS mMeasureRxOnSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MMEAS_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(RXON_CMD))
        return STATUS_UNSUCCESSFUL;
    RXON_CMD rxon;
    std::memcpy(&rxon, event->payload, sizeof rxon);
    // An associated RXON leaves a pending change standing; it then waits for the firmware's own
    // notification.
    if ((rxon.filterFlags & RXON_FILTER_ASSOCIATED) != 0 || rxon.deviceType == kDevicePanA ||
        rxon.deviceType == kDevicePanB)
        return STATUS_SUCCESS;
    prvLock(c);
    c->channelChangePending = 0;
    prvUnlock(c);
    return STATUS_SUCCESS;
}

NTSTATUS mMeasureQuietNotify(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MMEAS_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG words[3];
    // Size and minimum are equal, so all three words (12 bytes) must have arrived; a shorter body
    // is refused instead of being read as zeros.
    if (!prvNotificationBody(event, words, sizeof words, sizeof words)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    prvLock(c);
    // The sense is inverted: a third word of 0 raises the flag and any other value clears it.
    c->channelChangePending = words[2] == 0 ? 1 : 0;
    prvUnlock(c);
    return STATUS_SUCCESS;
}

// Picks the BSSID and the sender from the three addresses by the ToDS and FromDS bits. Neither
// bit: address 3 and address 2. ToDS, alone or with FromDS: address 1 and address 2. FromDS alone:
// address 2 and address 3. On FALSE the outputs are untouched.
BOOLEAN mMeasureFramePair(const UCHAR* frame, ULONG length, UCHAR bssid[6], UCHAR transmitter[6]) {
    if (frame == nullptr || length < kHeaderAddresses) return FALSE;
    // Control frames do not carry the three-address layout, so reading a BSSID from them would
    // give unrelated bytes.
    if ((frame[0] & kFcTypeMask) == kFcTypeControl) return FALSE;
    const UCHAR ds = frame[1] & (kFcToDs | kFcFromDs);
    const UCHAR* a1 = frame + 4;
    const UCHAR* a2 = frame + 10;
    const UCHAR* a3 = frame + 16;
    const UCHAR* b = a3;
    const UCHAR* t = a2;
    if (ds & kFcToDs) {
        b = a1;  // ToDS, and both bits
    } else if (ds == kFcFromDs) {
        b = a2;
        t = a3;
    }
    std::memcpy(bssid, b, 6);
    std::memcpy(transmitter, t, 6);
    return TRUE;
}

// Keeps a count and a signal sum per BSSID and sender pair, from which a mean can be formed:
// signals of 40 and 50 give count 2 and rssiSum 90. The caller holds the lock.
void prvmSpctrmUpdateFrameMeasure(MMEAS_CONTEXT* c, const UCHAR bssid[6], const UCHAR transmitter[6], UCHAR rssi) {
    MEASURE_FRAME_TABLE& t = c->frameTable;
    const ULONG n = t.count < MMEAS_FRAME_TABLE_ENTRIES ? t.count : MMEAS_FRAME_TABLE_ENTRIES;
    for (ULONG i = 0; i < n; ++i) {
        MEASURE_FRAME_ENTRY& e = t.entries[i];
        // An entry at the maximum count no longer matches, so the next frame of that pair opens
        // another entry. A reader of the table must therefore expect the same pair more than once.
        if (e.count < MMEAS_FRAME_COUNT_MAX && std::memcmp(e.bssid, bssid, 6) == 0 &&
            std::memcmp(e.transmitter, transmitter, 6) == 0) {
            ++e.count;
            e.rssiSum += rssi;
            return;
        }
    }
    // With the table full, a frame of a new pair is not counted; existing entries still are.
    if (n >= MMEAS_FRAME_TABLE_ENTRIES) return;
    MEASURE_FRAME_ENTRY& e = t.entries[n];
    std::memcpy(e.bssid, bssid, 6);
    std::memcpy(e.transmitter, transmitter, 6);
    e.count = 1;
    e.rssiSum = rssi;
    t.count = n + 1;
}

NTSTATUS mMeasureHandleRxFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MMEAS_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MMAC_RX_FRAME_INFO))
        return STATUS_UNSUCCESSFUL;
    const auto* info = static_cast<const MMAC_RX_FRAME_INFO*>(event->payload);
    if (event->id == MMAC_EV_RX_FRAME_MIN_BSS_RSSI && (info->status & kRxFlagsBoth) != kRxFlagsBoth)
        return STATUS_SUCCESS;
    const MMAC_RX_MPDU_DESC* mpdu = info->mpdu;
    // Frames that cannot be used, here and just below, are skipped with success, since they are
    // normal traffic and not an error of the event.
    if (mpdu == nullptr || mpdu->frame == nullptr) return STATUS_SUCCESS;
    UCHAR bssid[6], transmitter[6];
    if (!mMeasureFramePair(mpdu->frame, mpdu->frameLength, bssid, transmitter)) return STATUS_SUCCESS;
    prvLock(c);
    prvmSpctrmUpdateFrameMeasure(c, bssid, transmitter, info->signal);
    prvUnlock(c);
    return STATUS_SUCCESS;
}

// Returns the measurement state to empty, with the caller holding the lock. The MIB pointers, the
// lock and the channel-change flag are left out on purpose of use: they must outlive a lost
// association.
void prvmMeasureReset(MMEAS_CONTEXT* c) {
    std::memset(&c->commandQueue, 0, sizeof c->commandQueue);
    mMeasureQueueClear(&c->requestQueue);
    std::memset(&c->frameTable, 0, sizeof c->frameTable);
    std::memset(c->storedFrame, 0, sizeof c->storedFrame);
    c->storedFrameLength = 0;
    std::memset(c->pathLossTemplate, 0, sizeof c->pathLossTemplate);
    c->beaconInterval = 0;
    c->servingChannel = 0;
    std::memset(c->ccxFrames, 0, sizeof c->ccxFrames);
    std::memset(c->ccxFrameInUse, 0, sizeof c->ccxFrameInUse);
    mMeasureQueueClear(&c->secondQueue);
    std::memset(c->secondQueueState, 0, sizeof c->secondQueueState);
}

// Builds the path-loss frame in a local buffer and copies it into the context at the end, so the
// MIB lock and the spin lock are not held together. Call it without the spin lock.
void prvhInitPathlossPacket(MMEAS_CONTEXT* c) {
    // Stays all zero if the MIB is not there, its lock is refused or the record is too short; the
    // template is built regardless.
    UCHAR own[6] = {};
    if (c->mib != nullptr && c->ordVarLenTbl != nullptr) {
        MIB_LOCK_SET set{};
        set.ordVarLenTbl = c->ordVarLenTbl;
        if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) == STATUS_SUCCESS) {
            PVOID v = nullptr;
            if (mibOrdVarLenTblGet(c->ordVarLenTbl, MIB_VORD_CURRENT_ADDRESS, &v) == STATUS_SUCCESS && v != nullptr &&
                mibRecordGetLength(v) >= sizeof own)
                std::memcpy(own, v, sizeof own);
            imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
        }
    }
    UCHAR t[MMEAS_PATHLOSS_BYTES] = {};
    // Frame control goes out low byte first, as 802.11 requires: 0x0008 becomes 08 00, a data
    // frame.
    t[0] = static_cast<UCHAR>(kPathLossFc);
    t[1] = static_cast<UCHAR>(kPathLossFc >> 8);
    std::memcpy(t + kPathLossSa, own, sizeof own);
    std::memcpy(t + kPathLossSnap, kSnap, sizeof kSnap);
    // The length goes the other way round, high byte first: 50 is stored as 00 32.
    t[kPathLossLength] = static_cast<UCHAR>(kPathLossIappLength >> 8);
    t[kPathLossLength + 1] = static_cast<UCHAR>(kPathLossIappLength);
    t[kPathLossType] = kPathLossMsgType;
    t[kPathLossSub] = kPathLossSubtype;
    std::memcpy(t + kPathLossSa2, own, sizeof own);
    prvLock(c);
    std::memcpy(c->pathLossTemplate, t, sizeof t);
    prvUnlock(c);
}
