// The host side of the NDIS 6 miniport interface: the NDIS library hands
// driver registration, attributes, ports and completions to the host that
// loaded the driver (platform/host). Not for the driver.
#pragma once

#include "wvx/ndis_miniport.h"

namespace sim {

class MiniportHost {
public:
    virtual ~MiniportHost() = default;
    virtual NDIS_STATUS register_driver(DRIVER_OBJECT* driver, UNICODE_STRING* path, NDIS_HANDLE context,
                                        const NDIS_MINIPORT_DRIVER_CHARACTERISTICS* c,
                                        NDIS_HANDLE* handle) = 0;
    virtual void deregister_driver(NDIS_HANDLE handle) = 0;
    virtual NDIS_STATUS set_attributes(NDIS_HANDLE adapter, NDIS_MINIPORT_ADAPTER_ATTRIBUTES* a) = 0;
    virtual NDIS_STATUS allocate_port(NDIS_HANDLE adapter, NDIS_PORT_CHARACTERISTICS* c) = 0;
    virtual NDIS_STATUS free_port(NDIS_HANDLE adapter, NDIS_PORT_NUMBER port) = 0;
    virtual NDIS_STATUS net_pnp_event(NDIS_HANDLE adapter, NET_PNP_EVENT_NOTIFICATION* n) = 0;
    virtual void pause_complete(NDIS_HANDLE adapter) = 0;
    virtual void restart_complete(NDIS_HANDLE adapter, NDIS_STATUS status) = 0;
    virtual void reset_complete(NDIS_HANDLE adapter, NDIS_STATUS status, BOOLEAN addressingReset) = 0;
    // The data path's calls, for the host's checks of when they may come.
    virtual void receive_indicated(NDIS_HANDLE) {}
    virtual void send_completed(NDIS_HANDLE, NET_BUFFER_LIST*) {}
};

// The host the NDIS library reports to; nullptr: none (the calls are
// reported as made without a host and fail).
void set_miniport_host(MiniportHost* host);
MiniportHost* miniport_host();

// Test hook of the configuration: the next NdisOpenConfigurationEx fails
// (Fail) or succeeds with a null handle (NullHandle).
enum class ConfigurationFault { None, Fail, NullHandle };
void set_configuration_fault(ConfigurationFault fault);

}  // namespace sim
