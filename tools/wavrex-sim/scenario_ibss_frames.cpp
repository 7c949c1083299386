// The ibss scenario's upper MAC is done with each received frame (the peer's
// beacons among them) at once, handing it back to the lower MAC.
#include <cstring>

#include "common/utilities/packetqueue.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "scenario_ibss.h"

ULONG ibss_frames_event() { return HMAC_EV_RX_NOTIFY_FRAME; }

NTSTATUS ibss_frames_done(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(PVOID)) return STATUS_SUCCESS;
    PVOID array = nullptr;
    std::memcpy(&array, e->payload, sizeof array);
    auto* queue = static_cast<PACKET_QUEUE*>(array);
    for (PACKET_NODE* n = queue != nullptr ? packetQueueGetHead(queue) : nullptr; n != nullptr; n = n->next) {
        auto* packet = reinterpret_cast<HMAC_RX_PACKET*>(n);
        if (packet->result != nullptr) packet->result->done = 1;
    }
    return STATUS_SUCCESS;
}
