// The pass-through functions: the only road from the upper MAC (or the
// framework, with a processor of either layer) into the lower MAC.
#include "common/fp/flowprocessor.h"
#include "common/utilities/log.h"
#include "common/utilities/packetqueue.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacprv.h"
#include "miniport/ndis60/miniportmanager60.h"

// The lower MAC's entry points.
NTSTATUS mmacAlMpQueryInformation(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer, ULONG length,
                                  ULONG* bytesWritten, ULONG* bytesNeeded);
NTSTATUS mmacAlMpSetInformation(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer, ULONG length,
                                ULONG* bytesRead, ULONG* bytesNeeded);
NTSTATUS mmacAlMpQueryInformationWithPort(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer,
                                          ULONG length, ULONG* bytesWritten, ULONG* bytesNeeded,
                                          ULONG port);
NTSTATUS mmacAlMpSetInformationWithPort(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer, ULONG length,
                                        ULONG* bytesRead, ULONG* bytesNeeded, ULONG port);
// Takes its sizes in a different order from hmacAlPtMethodInformationWithPort: both lengths come
// after the two input counters here, so a call has to place them by meaning, not position.
NTSTATUS mmacAlMpMethodInformationWithPort(FLOW_PROCESSOR* fp, ULONG oid, PVOID methodId,
                                           PVOID buffer, ULONG* bytesRead, ULONG* bytesNeeded,
                                           ULONG inputLength, ULONG outputLength,
                                           ULONG* bytesWritten, ULONG port);
NTSTATUS mmacAlMpSendPackets(FLOW_PROCESSOR* fp, PACKET_QUEUE* queue, ULONG callerWord);
NTSTATUS mmacAlMpReturnPacket(FLOW_PROCESSOR* fp, PVOID packet);
// The length is a pointer here but a plain value in the set call: a query takes the buffer's size
// through it, as hmacPrvReadLowerOrdinal does with 4.
NTSTATUS mmacAlMpQueryOrdinal(FLOW_PROCESSOR* fp, USHORT ordinal, ULONG varLen, PVOID destination,
                              USHORT* length);
NTSTATUS mmacAlMpSetOrdinal(FLOW_PROCESSOR* fp, USHORT ordinal, ULONG varLen, const void* source,
                            USHORT length);

namespace {

// The lower MAC of the adapter a processor of either layer belongs to.
FLOW_PROCESSOR* prvLowerMac(FLOW_PROCESSOR* fp) {
    // A null processor is tested before its adapter context is asked for, and a null context
    // before its field is read, so all three gaps (no processor, no context, no lower MAC) end in
    // the same null result.
    auto* context =
        fp != nullptr ? static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(fp)) : nullptr;
    FLOW_PROCESSOR* lower = context != nullptr ? context->lowerMac : nullptr;
    // The trace is written here once for every caller, which is why the callers only test for null
    // and add no trace of their own.
    if (lower == nullptr) LOG_TRACE();
    return lower;
}

}  // namespace

// Swaps the caller's processor for the lower MAC's and hands on everything else as it came; the
// result is the lower MAC's own status. The other information calls follow the same pattern.
NTSTATUS hmacAlPtQueryInformation(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer, ULONG length,
                                  ULONG* bytesWritten, ULONG* bytesNeeded) {
    FLOW_PROCESSOR* lower = prvLowerMac(fp);
    // This return leaves both counters unwritten, so a caller may read them only after a status
    // that came from the lower MAC, or must set them beforehand.
    if (lower == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mmacAlMpQueryInformation(lower, code, buffer, length, bytesWritten, bytesNeeded);
}

NTSTATUS hmacAlPtSetInformation(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer, ULONG length,
                                ULONG* bytesRead, ULONG* bytesNeeded) {
    FLOW_PROCESSOR* lower = prvLowerMac(fp);
    if (lower == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mmacAlMpSetInformation(lower, code, buffer, length, bytesRead, bytesNeeded);
}

NTSTATUS hmacAlPtQueryInformationWithPort(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer,
                                          ULONG length, ULONG* bytesWritten, ULONG* bytesNeeded,
                                          ULONG port) {
    FLOW_PROCESSOR* lower = prvLowerMac(fp);
    if (lower == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mmacAlMpQueryInformationWithPort(lower, code, buffer, length, bytesWritten,
                                            bytesNeeded, port);
}

NTSTATUS hmacAlPtSetInformationWithPort(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer,
                                        ULONG length, ULONG* bytesRead, ULONG* bytesNeeded,
                                        ULONG port) {
    FLOW_PROCESSOR* lower = prvLowerMac(fp);
    if (lower == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mmacAlMpSetInformationWithPort(lower, code, buffer, length, bytesRead, bytesNeeded,
                                          port);
}

NTSTATUS hmacAlPtMethodInformationWithPort(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer,
                                           ULONG inputLength, ULONG* bytesRead,
                                           ULONG* bytesNeeded, ULONG outputLength,
                                           ULONG* bytesWritten, ULONG port) {
    FLOW_PROCESSOR* lower = prvLowerMac(fp);
    if (lower == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // There is no method id to give, so null goes in its place. The one buffer serves input and
    // output, with inputLength and outputLength moved behind the counters to fit the lower MAC's
    // order.
    return mmacAlMpMethodInformationWithPort(lower, code, nullptr, buffer, bytesRead, bytesNeeded,
                                             inputLength, outputLength, bytesWritten, port);
}

// Gives no status back: the lower MAC's result is dropped, and the count travels unchanged as its
// callerWord. With a null processor the loop below ends at once and the queue keeps its nodes.
void hmacAlPtSendPackets(FLOW_PROCESSOR* fp, PACKET_QUEUE* queue, ULONG count) {
    FLOW_PROCESSOR* lower = prvLowerMac(fp);
    if (lower != nullptr) {
        mmacAlMpSendPackets(lower, queue, count);
        return;
    }
    // No lower MAC to take them: every node goes back failed (taken off
    // without the pop, which would clear the node's record word).
    while (PACKET_NODE* node = fp != nullptr ? packetQueueGetHead(queue) : nullptr) {
        // Unlinking comes before completion, because the completion event hands the node on and
        // its links must not be touched afterwards. It also moves the head forward, which is what
        // ends the loop.
        packetQueueRemove(queue, node);
        hmacAlPtSendComplete(fp, node, STATUS_UNSUCCESSFUL);
    }
}

void hmacAlPtReturnPacket(FLOW_PROCESSOR* fp, PVOID node) {
    FLOW_PROCESSOR* lower = prvLowerMac(fp);
    if (lower != nullptr) mmacAlMpReturnPacket(lower, node);
}

NTSTATUS hmacAlPtQueryOrdinal(FLOW_PROCESSOR* fp, ULONG ordinal, ULONG kind, PVOID buffer,
                              USHORT* length) {
    FLOW_PROCESSOR* lower = prvLowerMac(fp);
    if (lower == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The ordinal is cut to 16 bits, so it must be at most 0xFFFF: 0x10005 would arrive as 5. The
    // kind becomes the lower MAC's varLen argument.
    return mmacAlMpQueryOrdinal(lower, static_cast<USHORT>(ordinal), kind, buffer, length);
}

NTSTATUS hmacAlPtSetOrdinal(FLOW_PROCESSOR* fp, ULONG ordinal, ULONG kind, PVOID buffer,
                            USHORT length) {
    FLOW_PROCESSOR* lower = prvLowerMac(fp);
    if (lower == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mmacAlMpSetOrdinal(lower, static_cast<USHORT>(ordinal), kind, buffer, length);
}

// Reads a fixed ordinal (kind 0) of up to four bytes. *value is written only on success, so a
// default the caller put there survives a failure.
bool hmacPrvReadLowerOrdinal(FLOW_PROCESSOR* fp, ULONG ordinal, ULONG* value) {
    // Starting from zero means that bytes a shorter answer leaves unwritten read as zero.
    ULONG v = 0;
    USHORT length = sizeof(v);
    if (hmacAlPtQueryOrdinal(fp, ordinal, 0, &v, &length) != STATUS_SUCCESS) return false;
    *value = v;
    return true;
}

// A failed read and a mode that is really off give the same result, so callers cannot tell them
// apart.
ULONG hmacPrvReadNetmonMode(FLOW_PROCESSOR* fp) {
    ULONG mode = HMAC_NETMON_OFF;
    if (!hmacPrvReadLowerOrdinal(fp, MIB_ORD_NETMON_MODE, &mode)) return HMAC_NETMON_OFF;
    return mode;
}
