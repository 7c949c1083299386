// What the host sees of the NDIS 5.1 miniport interface: packet sends and
// their completion, received packets and their return, status indications
// with their completion, request completions; the verifier's books
// of packets, buffers and pools.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "wvx/ndis5.h"

namespace sim {

struct Ndis5SendCompletion {
    NDIS_PACKET* packet;
    NDIS_STATUS status;
    uint64_t time;
};

struct Ndis5Receive {
    NDIS_PACKET* packet;
    NDIS_STATUS status;          // the packet's status at the indication
    std::vector<uint8_t> frame;  // the chain's bytes as indicated (an Ethernet frame)
    uint64_t time;
};

struct Ndis5Status {
    NDIS_STATUS code;
    std::vector<uint8_t> buffer;
    bool completed;  // NdisMIndicateStatusComplete followed
    uint64_t time;
};

// The host hands a packet to the miniport's send handler: from now on it must
// be completed exactly once.
void ndis5_host_sends(NDIS_PACKET* packet);
const std::vector<Ndis5SendCompletion>& ndis5_send_completions();
size_t ndis5_sends_outstanding();

// Received packets (NDIS_STATUS_SUCCESS ones are kept and returned through
// the handler: later, at the next scheduling point, by default; Inside returns
// each before NdisMIndicateReceivePacket returns, racing the indication's end).
enum class Ndis5Return { Later, Inside, OnDemand };
void ndis5_set_return(Ndis5Return mode, std::function<void(NDIS_PACKET* packet)> returnPacket);
void ndis5_return_received();
const std::vector<Ndis5Receive>& ndis5_receives();
size_t ndis5_receives_outstanding();

const std::vector<Ndis5Status>& ndis5_statuses();
// Statuses of NdisMSetInformationComplete and NdisMQueryInformationComplete,
// in call order.
const std::vector<NDIS_STATUS>& ndis5_set_completions();
const std::vector<NDIS_STATUS>& ndis5_query_completions();

// The wrapper and the driver's registration.
struct Ndis5WrapperCall {
    PVOID driverObject;
    PVOID registryPath;
};
const std::vector<Ndis5WrapperCall>& ndis5_wrapper_calls();
// What NdisMRegisterMiniport took (null while nothing is registered).
const NDIS51_MINIPORT_CHARACTERISTICS* ndis5_registered();
W_UNLOAD_HANDLER ndis5_unload_handler();
struct Ndis5Attributes {
    NDIS_HANDLE adapter;
    NDIS_HANDLE context;
    UINT hangSeconds;
    ULONG flags;
    ULONG interfaceType;
};
const std::vector<Ndis5Attributes>& ndis5_attributes();
// The wrapper configuration context the host gives the adapter's initialisation.
NDIS_HANDLE ndis5_wrapper_context(NDIS_HANDLE adapter);

size_t ndis5_packets_allocated();
size_t ndis5_buffers_allocated();

}  // namespace sim
