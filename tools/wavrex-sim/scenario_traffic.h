// The traffic scenario: frames sent through the lower MAC while associated.
#pragma once

#include <cstdint>
#include <functional>

#include "air/capture.h"
#include "support/ap_receiver.h"
#include "common/fp/flowprocessor.h"
#include "device/adapter.h"

struct TrafficHost {
    FLOW_PROCESSOR* lowerMac = nullptr;
    FLOW_PROCESSOR* upperMac = nullptr;  // the listener of the statuses sent up
    dev::Adapter* adapter = nullptr;
    air::PcapWriter* pcap = nullptr;
    ApReceiver* ap = nullptr;  // what the AP got
    std::function<void(const char*)> say;        // a line on the time line
    std::function<void(uint64_t ms)> run;         // lets the machine run
    bool amsdu = false;  // A-MSDU on: the AP's station entry allows it, and four QoS packets of one TID go
    air::Medium* medium = nullptr;  // the air the AP hears on
    bool block_ack = false;  // TID 0's agreement with the AP as recipient, 200 QoS packets, the AP's DELBA
};

// Unicast, QoS (TID 5) and broadcast frames, a 1500-byte frame at the
// fragmentation threshold 256, the AP's MSDUs checked; then the AP falls
// silent: a frame to it is given up after its retries, and with the medium
// held the medium is cleared by a transmit flush. True when every packet completed
// exactly once and the flush completed.
bool traffic_scenario(const TrafficHost& host);

// What the listener needs for it: events up to the upper MAC's transmit
// completion, and the flush status mapped to the upper MAC's event.
ULONG traffic_upper_events();
STATUS_EVENT_MAP_ENTRY traffic_flush_status();
// With --block-ack: the ADDBA send and DELBA statuses mapped to the upper MAC's events.
STATUS_EVENT_MAP_ENTRY traffic_addba_status();
STATUS_EVENT_MAP_ENTRY traffic_delba_status();
