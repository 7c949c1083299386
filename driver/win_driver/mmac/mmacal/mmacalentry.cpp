// The lower MAC's entry points for OIDs, packets and ordinals, the callbacks
// of the NIC layer and the up-calls into the upper MAC. Every way in starts a
// flow of the lower MAC's processor.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "tesk/teskrun.h"

namespace {

constexpr ULONG kPrivateOidTop = 0xFF000000;
// Only the top byte decides: 0xFF010203 is private, 0x0D010203 is not.
bool prvIsPrivate(ULONG oid) { return (oid & 0xFF000000) == kPrivateOidTop; }

// The diagnostic OIDs reach the lower MAC's handlers only when the
// administrator turned them on (the adaptation layer's setting), whichever
// way they came in.
bool prvDiagnosticsEnabled(FLOW_PROCESSOR* fp) {
    auto* adapter = static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(fp));
    // A missing adapter or adaptation layer context counts as diagnostics turned off.
    if (adapter == nullptr || adapter->adlContext == nullptr) return false;
    return adapter->adlContext->diagnosticsEnabled != 0;
}

// The one gate that the query, set and method entry points pass through. The block holds the
// caller's own buffer and count pointers, so these must stay valid while the handler runs.
NTSTATUS prvStartOid(FLOW_PROCESSOR* fp, OID_REQUEST_BLOCK* block) {
    if (fp == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Tested before the event lookup, so a diagnostic OID that is turned off gives the same answer
    // as one without a handler.
    if (adlIsDiagnosticOid(block->oid) && !prvDiagnosticsEnabled(fp)) return STATUS_NOT_SUPPORTED;
    ULONG eventId = MMAC_EV_NONE;
    // An OID has no handler either when the lookup fails or when it succeeds with MMAC_EV_NONE;
    // both must be caught, or a flow would start with no event.
    if (fpGetEventIdForOid(fp, block->oid, block->port, &eventId) != STATUS_SUCCESS ||
        eventId == MMAC_EV_NONE)
        return STATUS_NOT_SUPPORTED;
    return fpStartFlowWithEvent(fp, eventId, FP_EVENT_SYNC, block, sizeof *block);
}

// Shared by the four query and set entry points. The caller gives a pair of request types, and the
// OID's top byte picks between them, so a private OID is never sent as a public request.
NTSTATUS prvInformation(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer, ULONG length, ULONG* done,
                        ULONG* needed, ULONG port, USHORT privateType, USHORT publicType) {
    // Zeroed first because outputLength and bytesWritten are not filled in here; they belong to
    // method requests only.
    OID_REQUEST_BLOCK block{};
    block.oid = oid;
    block.buffer = buffer;
    block.length = length;
    // One field serves both directions: the count of bytes written for a query, of bytes read for
    // a set.
    block.bytesDone = done;
    block.bytesNeeded = needed;
    block.requestType = prvIsPrivate(oid) ? privateType : publicType;
    block.port = port;
    return prvStartOid(fp, &block);
}

FLOW_PROCESSOR* prvUpperMac(FLOW_PROCESSOR* fp) {
    auto* adapter = static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(fp));
    return adapter == nullptr ? nullptr : adapter->upperMac;
}

}  // namespace

NTSTATUS mmacAlMpQueryInformation(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer, ULONG length,
                                  ULONG* bytesWritten, ULONG* bytesNeeded) {
    // The variants without a port ask for port 0.
    return prvInformation(fp, oid, buffer, length, bytesWritten, bytesNeeded, 0, ZELVO_DEC_GET,
                          ZELVO_NDIS_GET);
}
NTSTATUS mmacAlMpSetInformation(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer, ULONG length,
                                ULONG* bytesRead, ULONG* bytesNeeded) {
    return prvInformation(fp, oid, buffer, length, bytesRead, bytesNeeded, 0, ZELVO_DEC_SET,
                          ZELVO_NDIS_SET);
}
NTSTATUS mmacAlMpQueryInformationWithPort(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer,
                                          ULONG length, ULONG* bytesWritten, ULONG* bytesNeeded,
                                          ULONG port) {
    return prvInformation(fp, oid, buffer, length, bytesWritten, bytesNeeded, port, ZELVO_DEC_GET,
                          ZELVO_NDIS_GET);
}
NTSTATUS mmacAlMpSetInformationWithPort(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer, ULONG length,
                                        ULONG* bytesRead, ULONG* bytesNeeded, ULONG port) {
    return prvInformation(fp, oid, buffer, length, bytesRead, bytesNeeded, port, ZELVO_DEC_SET,
                          ZELVO_NDIS_SET);
}
NTSTATUS mmacAlMpMethodInformationWithPort(FLOW_PROCESSOR* fp, ULONG oid, PVOID methodId,
                                           PVOID buffer, ULONG* bytesRead, ULONG* bytesNeeded,
                                           ULONG inputLength, ULONG outputLength,
                                           ULONG* bytesWritten, ULONG port) {
    // The request block has no field for the method id: the handlers know
    // their method by the OID.
    (void)methodId;
    OID_REQUEST_BLOCK block{};
    block.oid = oid;
    block.buffer = buffer;
    // A method uses one buffer for input and output, so its two sizes travel apart: length is the
    // input, outputLength the output.
    block.length = inputLength;
    block.outputLength = outputLength;
    // Here bytesDone is the count of bytes read, and the bytes written have a field of their own,
    // unlike in a query, where bytesDone carries them.
    block.bytesDone = bytesRead;
    block.bytesWritten = bytesWritten;
    block.bytesNeeded = bytesNeeded;
    block.requestType = prvIsPrivate(oid) ? ZELVO_DEC_METHOD : ZELVO_NDIS_METHOD;
    block.port = port;
    return prvStartOid(fp, &block);
}

NTSTATUS mmacAlMpReturnPacket(FLOW_PROCESSOR* fp, PVOID packet) {
    if (fp == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The event data is the packet pointer itself, not what it points to: the handler receives
    // sizeof(PVOID) bytes and reads the address out of them.
    return fpStartFlowWithEvent(fp, MMAC_EV_RETURN_PACKET, 0, &packet, sizeof packet);
}

// The queue is the record of ownership: a packet still on it after a failed start was not taken.
// The transmit path therefore has to unlink each packet it accepts, or that packet would be
// completed a second time below.
NTSTATUS mmacAlMpSendPackets(FLOW_PROCESSOR* fp, PACKET_QUEUE* packets, ULONG callerWord) {
    if (fp == nullptr || packets == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SEND_PACKET_ARRAY array{packets, callerWord};
    const NTSTATUS s =
        fpStartFlowWithEvent(fp, MMAC_EV_SEND_PACKET_ARRAY, FP_EVENT_SYNC, &array, sizeof array);
    if (s != STATUS_SUCCESS) {
        // Nothing is lost: what the transmit path did not take goes back as
        // failed (taken off without the pop, which would clear the node's
        // record word).
        while (PACKET_NODE* node = packetQueueGetHead(packets)) {
            // Unlinked before the completion, since the node may be gone or reused once the upper
            // MAC has it back. The removal also ends the loop, which takes the head anew on each
            // pass.
            packetQueueRemove(packets, node);
            mmacAlIndicateSendComplete(fp, node, static_cast<ULONG>(NDIS_STATUS_FAILURE));
        }
    }
    // By now the leftover packets of a failed send are completed already, so a caller that sees
    // the failure must not complete them again.
    return s;
}

// ---- Ordinals -------------------------------------------------------------------------------------
NTSTATUS mmacAlMpQueryOrdinal(FLOW_PROCESSOR* fp, USHORT ordinal, ULONG varLen, PVOID destination,
                              USHORT* length) {
    // The length word works both ways: it brings in the buffer's size and takes out the value's
    // size, on success and on a length mismatch alike.
    if (destination == nullptr || length == nullptr) return STATUS_UNSUCCESSFUL;
    MIB* mib = fpGetMib(fp);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    if (!varLen) {
        if (mib->ordTbl == nullptr) return STATUS_UNSUCCESSFUL;
        // Fixed and variable-length ordinals are numbered separately, so each branch has its own
        // upper limit.
        if (ordinal >= MMAC_MIB_ORD_COUNT) return STATUS_WLAN_BAD_REQUEST;
        // A fixed ordinal is one word: a shorter buffer gets nothing.
        if (*length < sizeof(ULONG)) {
            *length = sizeof(ULONG);
            return STATUS_WLAN_LENGTH_MISMATCH;
        }
        ULONG value = 0;
        const NTSTATUS s = mibOrdTblGet(mib->ordTbl, ordinal, &value);
        if (s != STATUS_SUCCESS) return s;
        // Copied bytewise, as the caller's buffer need not be aligned for a ULONG.
        std::memcpy(destination, &value, sizeof value);
        *length = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (mib->ordVarLenTbl == nullptr) return STATUS_UNSUCCESSFUL;
    if (ordinal >= MMAC_MIB_VAR_LEN_ORD_COUNT) return STATUS_WLAN_BAD_REQUEST;
    MIB_LOCK_SET locks{};
    locks.ordVarLenTbl = mib->ordVarLenTbl;
    // The lookup below yields a pointer to the stored value, so the lock has to be held until the
    // copy is finished. Nothing may return between here and the release.
    NTSTATUS s = imibAquireTblLock(mib, &locks, MIB_ACCESS_READ, __func__);
    if (s != STATUS_SUCCESS) return s;
    PVOID value = nullptr;
    ULONG current = 0;
    // A failed lookup is treated like an empty value: the length stays 0.
    if (mibOrdVarLenTblGet(mib->ordVarLenTbl, ordinal, &value) == STATUS_SUCCESS && value != nullptr)
        current = mibRecordGetLength(value);
    // Only an exact length is accepted. For a stored value of 10 bytes, a call with 0 returns a
    // mismatch and sets the length to 10, and a second call with 10 gets the data; a buffer of 20
    // is a mismatch too. An empty value asked for with length 0 succeeds without a copy. A writer
    // can change the length between two calls, so a caller must be ready for another mismatch.
    if (current == *length) {
        if (current != 0) std::memcpy(destination, value, current);
        s = STATUS_SUCCESS;
    } else {
        *length = static_cast<USHORT>(current);
        s = STATUS_WLAN_LENGTH_MISMATCH;
    }
    imibReleaseTblLock(mib, &locks, MIB_ACCESS_READ, __func__);
    return s;
}

NTSTATUS mmacAlMpSetOrdinal(FLOW_PROCESSOR* fp, USHORT ordinal, ULONG varLen, const void* source,
                            USHORT length) {
    MIB* mib = fpGetMib(fp);
    if (mib == nullptr || source == nullptr) return STATUS_UNSUCCESSFUL;
    if (!varLen) {
        if (ordinal >= MMAC_MIB_ORD_COUNT) return STATUS_WLAN_BAD_REQUEST;
        // A longer source is accepted, but only its first four bytes are used.
        if (length < sizeof(ULONG)) return STATUS_WLAN_LENGTH_MISMATCH;
        ULONG value = 0;
        std::memcpy(&value, source, sizeof value);
        return mibOrdTblSet(mib->ordTbl, ordinal, value);
    }
    if (ordinal >= MMAC_MIB_VAR_LEN_ORD_COUNT) return STATUS_WLAN_BAD_REQUEST;
    MIB_LOCK_SET locks{};
    locks.ordVarLenTbl = mib->ordVarLenTbl;
    // Write access here excludes the query above, which reads through a pointer into the same
    // table.
    NTSTATUS s = imibAquireTblLock(mib, &locks, MIB_ACCESS_WRITE, __func__);
    if (s != STATUS_SUCCESS) return s;
    // The status is kept rather than returned at once, so that the lock is released after a failed
    // set as well.
    s = mibOrdVarLenTblSet(mib->ordVarLenTbl, ordinal, length, source);
    imibReleaseTblLock(mib, &locks, MIB_ACCESS_WRITE, __func__);
    return s;
}

// ---- Up-calls ---------------------------------------------------------------------------------------
// Without an adapter context there is no upper MAC, and each up-call answers
// a missing upper MAC with success.
NTSTATUS mmacAlIndicateStatus(FLOW_PROCESSOR* fp, ULONG status, PVOID buffer, ULONG length) {
    return hmacAlPtIndicateStatus(prvUpperMac(fp), status, buffer, length);
}
NTSTATUS mmacAlIndicateResetComplete(FLOW_PROCESSOR* fp, ULONG status) {
    return hmacAlPtResetComplete(prvUpperMac(fp), status);
}
NTSTATUS mmacAlIndicateSendComplete(FLOW_PROCESSOR* fp, PVOID packet, ULONG status) {
    return hmacAlPtSendComplete(prvUpperMac(fp), packet, status);
}
NTSTATUS mmacAlIndicateReceivePacket(FLOW_PROCESSOR* fp, PVOID packetArray) {
    return hmacAlPtIndicateReceivePacket(prvUpperMac(fp), packetArray);
}

// ---- Callbacks of the NIC layer (its DPC, dispatch level) -------------------------------------------
void mmacAlCbReceiveComplete(PVOID context, TESK_RX_RECORD* frame) {
    auto* fp = static_cast<FLOW_PROCESSOR*>(context);
    if (fp == nullptr || frame == nullptr || frame->packet == nullptr) return;
    // The preset serves two cases: NTFY_QNL_RX_FRAME, which just leaves the switch, and an unknown
    // id, which asserts but is still sent on under this event.
    ULONG eventId = MMAC_EV_RX_QNL_NOTIFY_FRAME;
    switch (static_cast<const HOST_CMD_HDR*>(frame->packet)->id) {
        case NTFY_RX_PHY: eventId = MMAC_EV_RX_NOTIFY_PHY_FRAME; break;
        case NTFY_RX_MPDU: eventId = MMAC_EV_RX_NOTIFY_MPDU_FRAME; break;
        case NTFY_RX_FRAME: eventId = MMAC_EV_RX_NOTIFY_FRAME; break;
        case NTFY_QNL_RX_FRAME: break;
        default: UTIL_ASSERT(false); break;
    }
    // The event carries the address of the frame record, not the record, so the handler reads a
    // pointer from its event data.
    TESK_RX_RECORD* payload = frame;
    // A frame no flow took: a buffer lent to the receiver goes back at once
    // (with the ring low the NIC layer takes it back itself).
    if (fpStartFlowWithEvent(fp, eventId, 0, &payload, sizeof payload) != STATUS_SUCCESS &&
        frame->ringLow == 0 && frame->buffer != nullptr)
        teskReturnBuffer(fpGetTesk(fp), frame->buffer);
}

void mmacAlCbNotification(PVOID context, PVOID notification) {
    auto* fp = static_cast<FLOW_PROCESSOR*>(context);
    if (fp == nullptr || notification == nullptr) return;
    // The notification's id does double duty: it selects the lower MAC's event and is added to the
    // status code for the upper MAC.
    const UCHAR id = static_cast<const HOST_CMD_HDR*>(notification)->id;
    ULONG eventId = MMAC_EV_NONE;
    if (fpGetEventIdForStatus(fp, id, &eventId) == STATUS_SUCCESS && eventId != MMAC_EV_NONE)
        fpStartFlowWithEvent(fp, eventId, 0, &notification, sizeof notification);
    // Sent whether or not an event was found or its flow started, so the upper MAC also hears of
    // notifications the lower MAC has no handler for. The length covers the header alone.
    mmacAlIndicateStatus(fp, MMAC_STATUS_NOTIFICATION_BASE + id, notification,
                         sizeof(HOST_CMD_HDR));
}

void mmacAlCbHapInterrupt(PVOID context) {
    auto* fp = static_cast<FLOW_PROCESSOR*>(context);
    if (fp == nullptr) return;
    // The event has no data: the interrupt itself is the whole message.
    fpStartFlowWithEvent(fp, MMAC_EV_HAP_NOTIFICATION, 0, nullptr, 0);
}

void mmacAlCbBaNotification(PVOID context, PVOID notification, ULONG packetLength) {
    auto* fp = static_cast<FLOW_PROCESSOR*>(context);
    if (fp == nullptr || notification == nullptr) return;
    MMAC_BA_SSN_RECORD record{};
    record.kind = 2;
    // Points into the notification, past its header, without a copy, so the body is valid only as
    // long as the notification is.
    record.body = static_cast<const UCHAR*>(notification) + sizeof(HOST_CMD_HDR);
    // The packet length includes the header: header size plus 12 gives 12. Anything no longer than
    // the header gives 0, where a plain unsigned subtraction would wrap to a huge length.
    record.length = packetLength > sizeof(HOST_CMD_HDR) ? packetLength - sizeof(HOST_CMD_HDR) : 0;
    fpStartFlowWithEvent(fp, MMAC_EV_UCODE_BA_SSN, 0, &record, sizeof record);
}
