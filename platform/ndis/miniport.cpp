// NDIS library: miniport driver registration, adapter attributes, ports and
// the completions of pause and restart, handed to the loading host (a reset
// completion is recorded in workitem.cpp and handed on from there).
#include "sim/machine.h"
#include "sim/miniport_host.h"

using namespace sim::detail;

namespace {

// Set by set_miniport_host and read by the entry points through host(). While it is null, an entry
// point here answers with a failure status or, if it returns nothing, does nothing beyond its
// reports. The pointer is borrowed: nothing here deletes it.
sim::MiniportHost* g_host = nullptr;

// The host the call is handed to; a call that NDIS takes only at passive
// level is reported above it.
sim::MiniportHost* host(const char* call, bool passiveOnly = true) {
    // The two checks are independent, so a call at the wrong IRQL is reported and still handed on
    // when a host is set; callers need only test the returned pointer for null.
    if (passiveOnly && machine().irql != PASSIVE_LEVEL)
        report("ndis-irql", std::string(call) + " at IRQL " + std::to_string(machine().irql));
    if (g_host == nullptr) report("ndis-no-host", std::string(call) + " without a host that loaded the driver");
    return g_host;
}

}  // namespace

namespace sim {
void set_miniport_host(MiniportHost* h) { g_host = h; }
MiniportHost* miniport_host() { return g_host; }
}  // namespace sim

NDIS_STATUS NdisMRegisterMiniportDriver(DRIVER_OBJECT* driver, UNICODE_STRING* path, NDIS_HANDLE context,
                                        NDIS_MINIPORT_DRIVER_CHARACTERISTICS* c, NDIS_HANDLE* handle) {
    ndis_entry("NdisMRegisterMiniportDriver");
    sim::MiniportHost* h = host("NdisMRegisterMiniportDriver");
    // Null characteristics or a null handle pointer fail without a report of their own, while
    // NdisMSetMiniportAttributes reports its missing argument.
    if (h == nullptr || c == nullptr || handle == nullptr) return NDIS_STATUS_FAILURE;
    return h->register_driver(driver, path, context, c, handle);
}

void NdisMDeregisterMiniportDriver(NDIS_HANDLE handle) {
    ndis_entry("NdisMDeregisterMiniportDriver");
    if (sim::MiniportHost* h = host("NdisMDeregisterMiniportDriver")) h->deregister_driver(handle);
}

NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE adapter, NDIS_MINIPORT_ADAPTER_ATTRIBUTES* a) {
    ndis_entry("NdisMSetMiniportAttributes");
    sim::MiniportHost* h = host("NdisMSetMiniportAttributes");
    if (h == nullptr) return NDIS_STATUS_FAILURE;
    // The host test comes first, so missing attributes give NDIS_STATUS_INVALID_PARAMETER only
    // when a host is set; without one the answer is NDIS_STATUS_FAILURE.
    if (a == nullptr) {
        report("ndis-args", "NdisMSetMiniportAttributes without attributes");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    return h->set_attributes(adapter, a);
}

NDIS_STATUS NdisMAllocatePort(NDIS_HANDLE adapter, NDIS_PORT_CHARACTERISTICS* c) {
    ndis_entry("NdisMAllocatePort");
    sim::MiniportHost* h = host("NdisMAllocatePort");
    return h != nullptr && c != nullptr ? h->allocate_port(adapter, c) : NDIS_STATUS_FAILURE;
}

NDIS_STATUS NdisMFreePort(NDIS_HANDLE adapter, NDIS_PORT_NUMBER port) {
    ndis_entry("NdisMFreePort");
    sim::MiniportHost* h = host("NdisMFreePort");
    return h != nullptr ? h->free_port(adapter, port) : NDIS_STATUS_FAILURE;
}

NDIS_STATUS NdisMNetPnPEvent(NDIS_HANDLE adapter, NET_PNP_EVENT_NOTIFICATION* n) {
    ndis_entry("NdisMNetPnPEvent");
    sim::MiniportHost* h = host("NdisMNetPnPEvent");
    return h != nullptr && n != nullptr ? h->net_pnp_event(adapter, n) : NDIS_STATUS_FAILURE;
}

void NdisMPauseComplete(NDIS_HANDLE adapter) {
    ndis_entry("NdisMPauseComplete");
    if (machine().irql > DISPATCH_LEVEL) report("ndis-irql", "NdisMPauseComplete above dispatch");
    // Passing false skips host()'s passive-level check, since a pause may be completed at up to
    // DISPATCH_LEVEL; the line above makes the looser check. NdisMRestartComplete keeps the strict
    // one.
    if (sim::MiniportHost* h = host("NdisMPauseComplete", false)) h->pause_complete(adapter);
}

void NdisMRestartComplete(NDIS_HANDLE adapter, NDIS_STATUS status) {
    ndis_entry("NdisMRestartComplete");
    if (sim::MiniportHost* h = host("NdisMRestartComplete")) h->restart_complete(adapter, status);
}

