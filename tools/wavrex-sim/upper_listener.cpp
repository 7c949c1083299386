// The scenarios' upper MAC listener.
#include "upper_listener.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/utilities/osmem.h"
#include "common/utilities/packetqueue.h"
#include "hmac/hmacal/hmacevents.h"

namespace {

// The one listener's events (one scenario runs at a time).
std::vector<std::pair<ULONG, UpperHandler>> g_handlers;

// The payload carries a pointer to a packet queue, not the queue itself. An event without a
// payload, or one too short for a pointer, is accepted and ignored.
NTSTATUS FramesDone(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(PVOID)) return STATUS_SUCCESS;
    PVOID array = nullptr;
    std::memcpy(&array, e->payload, sizeof array);
    auto* queue = static_cast<PACKET_QUEUE*>(array);
    for (PACKET_NODE* n = queue != nullptr ? packetQueueGetHead(queue) : nullptr; n != nullptr; n = n->next) {
        // The cast holds only while the queue node is the first member of the packet.
        auto* packet = reinterpret_cast<HMAC_RX_PACKET*>(n);
        if (packet->result != nullptr) packet->result->done = 1;
    }
    return STATUS_SUCCESS;
}

void DestroyListener(SERVICE_HEADER* s) { OS_MEM_FREE(s, sizeof(SERVICE_HEADER), 0); }
// Registers what g_handlers holds at this moment, so the list must be filled before fpInitialize()
// builds the services.
NTSTATUS AddListener(FLOW_PROCESSOR* fp, ULONG index, SERVICE_HEADER** out) {
    SERVICE_HEADER* s = nullptr;
    OS_MEM_ALLOC(&s, sizeof(SERVICE_HEADER), 0, PoolTag("simR"));
    if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(s, 0, sizeof *s);
    std::strncpy(s->name, "status listener", sizeof s->name - 1);
    s->destructor = DestroyListener;
    s->fp = fp;
    s->serviceIndex = index;
    for (const auto& [event, handler] : g_handlers) fpRegisterEvent(fp, event, index, handler);
    *out = s;
    return STATUS_SUCCESS;
}
NTSTATUS ListenerServices(FP_SERVICE_CONSTRUCTOR** constructors, FLOW_PROCESSOR*, ULONG* count) {
    OS_MEM_ALLOC(constructors, sizeof(FP_SERVICE_CONSTRUCTOR), 0, PoolTag("simB"));
    if (*constructors == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    (*constructors)[0] = AddListener;
    *count = 1;
    return STATUS_SUCCESS;
}

}  // namespace

FLOW_PROCESSOR* upper_listener_start(ADAPTER_CONTEXT& context, const char* name,
                                     const STATUS_EVENT_MAP_ENTRY* statuses,
                                     std::vector<std::pair<ULONG, UpperHandler>> handlers, bool takeFrames) {
    // Added before the events are counted below, so that its number is covered too.
    if (takeFrames) handlers.emplace_back(HMAC_EV_RX_NOTIFY_FRAME, FramesDone);
    g_handlers = std::move(handlers);
    // Events are numbered from 0, so the count is the highest number plus one: handlers for 3 and
    // 7 need 8. With no handlers it stays 1.
    ULONG events = 1;
    for (const auto& h : g_handlers) events = std::max<ULONG>(events, h.first + 1);
    FLOW_PROCESSOR* upper = fpConstruct(name);
    FP_INIT_PARAMS p{};
    p.numEvents = events;
    p.buildServiceArray = ListenerServices;
    p.adapterContext = &context;
    p.statusMap = statuses;
    // On failure the half-built processor is destroyed and the adapter's upperMac is left as it
    // was.
    if (upper != nullptr && fpInitialize(upper, &p) != STATUS_SUCCESS) {
        fpDestruct(upper);
        upper = nullptr;
    }
    if (upper != nullptr) context.upperMac = upper;
    return upper;
}

void upper_listener_stop(ADAPTER_CONTEXT& context, FLOW_PROCESSOR* upper) {
    // Cleared before the processor is destroyed, so that the adapter never points at a dead upper
    // MAC.
    context.upperMac = nullptr;
    if (upper != nullptr) fpDestruct(upper);
    g_handlers.clear();
}

std::string upper_status_bytes(const HMAC_STATUS_INDICATION& ind) {
    std::string text;
    const auto* bytes = static_cast<const uint8_t*>(ind.buffer);
    for (ULONG i = 0; i < ind.length && bytes != nullptr; ++i) {
        // Room for a space, two digits and the terminator. Bytes 0x01 and 0xA2 give "01 a2"; a
        // null buffer gives an empty string.
        char x[4];
        std::snprintf(x, sizeof x, "%s%02x", i == 0 ? "" : " ", bytes[i]);
        text += x;
    }
    return text;
}
