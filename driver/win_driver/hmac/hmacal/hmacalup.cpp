// The lower MAC's road upward: statuses, reset completion, send completion and
// received frames, each an event of "hmacFP".
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/fp/flowprocessor.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "common/utilities/packetqueue.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacprv.h"
#include "tesk/rfdqueue.h"

namespace {

constexpr ULONG kStatusPhyStateChange = 0x60030043;
constexpr ULONG kStatusPhyStateChangeOwnership = 0x60030097;
constexpr ULONG kStatusPhyStateChanged = 0x60030044;
constexpr ULONG kStatusClassMask = 0xFFFF0000;
constexpr ULONG kStatusRawNotification = 0x60040000;
constexpr ULONG kPhyStateBytes = 2;
constexpr ULONG kIndicateStatusLine = 1107;

}  // namespace

ULONG hmacPrvRawNotificationLength(const void* buffer) {
    if (buffer == nullptr) return 0;
    // The receive buffer's length word in front of the notification counts
    // what the device wrote (the NIC layer checked it against its buffer);
    // the lower MAC passes only the header's length. Never more than a
    // receive buffer holds after that word.
    ULONG word;
    __builtin_memcpy(&word, static_cast<const UCHAR*>(buffer) - sizeof(word), sizeof(word));
    const ULONG written = word & RX_PACKET_LEN;
    constexpr ULONG kMost = RFD_BUFFER_BYTES - sizeof(word);
    return written < kMost ? written : kMost;
}

NTSTATUS hmacAlPtIndicateStatus(FLOW_PROCESSOR* fp, ULONG status, PVOID buffer, ULONG length) {
    if (fp == nullptr) return STATUS_SUCCESS;
    // A firmware notification passed up: its whole length, for the event too.
    if ((status & kStatusClassMask) == kStatusRawNotification) {
        if (buffer == nullptr) LOG_TRACE();
        length = hmacPrvRawNotificationLength(buffer);
    }
    ULONG event = 0;
    if (fpGetEventIdForStatus(fp, status, &event) == STATUS_SUCCESS) {
        HMAC_STATUS_INDICATION ind{status, buffer, length};
        HMAC_PHY_STATE_BLOCK phy{};
        bool start = true;
        if (status == kStatusPhyStateChange || status == kStatusPhyStateChangeOwnership) {
            // Hardware and software state in the first two bytes; a shorter
            // status carries no state and starts nothing.
            if (buffer == nullptr || length < kPhyStateBytes) {
                LOG_TRACE();
                start = false;
            } else {
                const auto* b = static_cast<const UCHAR*>(buffer);
                phy.header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(HMAC_PHY_STATE_BLOCK)};
                phy.hardwareState = b[0];
                phy.softwareState = b[1];
                ind = {NDIS_STATUS_DOT11_PHY_STATE_CHANGED, &phy, sizeof(phy)};
            }
        } else if (status == kStatusPhyStateChanged) {
            ind = {kStatusPhyStateChanged, nullptr, 0};
        }
        if (start) fpStartFlowWithEvent(fp, event, 0, &ind, sizeof(ind));
    }
    return adlIndicateStatusWithPort(fpGetMiniportAdapterHandle(fp), status, buffer, length,
                                     "hmacAlPtIndicateStatus", kIndicateStatusLine, 0);
}

NTSTATUS hmacAlPtResetComplete(FLOW_PROCESSOR* fp, ULONG status) {
    if (fp == nullptr) return STATUS_SUCCESS;
    return fpStartFlowWithEvent(fp, HMAC_EV_RESET_COMPLETE, FP_EVENT_SYNC, &status,
                                sizeof(status));
}

NTSTATUS hmacAlPtSendComplete(FLOW_PROCESSOR* fp, PVOID node, ULONG status) {
    if (fp == nullptr) return STATUS_SUCCESS;
    HTX_COMPLETE_RECORD r{static_cast<HTX_NODE*>(node), status, 0};
    return fpStartFlowWithEvent(fp, HMAC_EV_TX_COMPLETE, 0, &r, sizeof(r));
}

NTSTATUS hmacAlPtIndicateReceivePacket(FLOW_PROCESSOR* fp, PVOID array) {
    if (fp == nullptr || fpGetMiniportAdapterContext(fp) == nullptr) {
        // Nobody to take the frames: they go back to the lower MAC at once.
        LOG_TRACE();
        auto* queue = static_cast<PACKET_QUEUE*>(array);
        for (PACKET_NODE* n = queue != nullptr ? packetQueueGetHead(queue) : nullptr; n != nullptr; n = n->next) {
            auto* node = reinterpret_cast<HMAC_RX_PACKET*>(n);
            if (node->result != nullptr) node->result->done = 1;
        }
        return STATUS_SUCCESS;
    }
    return fpStartFlowWithEvent(fp, HMAC_EV_RX_NOTIFY_FRAME, 0, &array, sizeof(array));
}
