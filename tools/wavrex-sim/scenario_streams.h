// wavrex-sim --scenario streams: on the connect scenario's association with
// a QoS AP whose VI and VO are under admission control, the operating
// system's traffic streams by the tunnel: the ADDTS and its outcome, traffic
// of the stream and its statistics, the AP's delays and refusal, both ends
// of a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "air/accesspoint.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "host/ndis6host.h"

struct StreamsHost {
    host::Ndis6Host* host = nullptr;
    air::AccessPoint* ap = nullptr;  // the AP associated with
    air::Medium* medium = nullptr;
    const dev::Adapter* adapter = nullptr;  // what its firmware took
    air::Mac own{};
    std::function<void(const char*)> say;  // a line on the time line
    std::function<bool(uint64_t ms, const std::function<bool()>& done)> run_until;
    // Sends `count` IPv4 packets of DSCP 46 with the OS's priority 6, one every `gap_ms`.
    std::function<void(unsigned count, uint64_t gap_ms)> send_voice;
    // The connect scenario's roam to the network's second AP; the AP now served by.
    std::function<bool()> roam;
    std::function<air::AccessPoint*()> serving;
};

// True when every step went as the AP's admission had it.
bool streams_scenario(const StreamsHost& h);
