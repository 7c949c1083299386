// wavrex-sim --scenario engine: the whole driver on a family with a
// management engine (MAC types 1 to 5), the engine model speaking its side of
// the link: the start, the handshake, the address phase, the engine's
// operation parameters (type 3: a fixed out-of-band filter taking ARP
// requests for 192.168.0.10, a transmit rule stopping TCP to port 80),
// YRN_STATE_PIPING_ENABLED; the operating system's connection to "home-1"
// and the connection information. Without --piping the engine then asks for
// the radio (16), the host lets it go (17, YRN_STATE_HOST_PASSIVE, nothing
// from the station on the air) and takes it back when the engine releases it
// (18, 35, YRN_STATE_PIPING_ENABLED, the NIC regained), and the OS
// connects again. With --piping: the AP's ARP requests
// for .10 (the engine's, not the OS's) and .11 (the OS's only), the engine's
// UDP datagram to port 5000 on the air from the station, the OS's TCP to
// port 80 kept off the air and reported (48), the status query (49 -> 51).
#pragma once

#include <cstdio>
#include <string>

#include "device/family.h"

struct EngineScenarioOptions {
    dev::Family family = dev::Family::VLN84;
    std::string pcap;
    bool piping = false;
    // Without --piping: the engine falls silent once it holds the radio; the
    // host's watchdog wakes it after 175 s of silence and takes the radio
    // back (YRN_STATE_STAND_ALONE).
    bool silent = false;
};

// Exit code: 0 every step as expected and no violation at the engine, 1
// otherwise, 3 verifier reports.
int wavrexEngineScenario(const EngineScenarioOptions& options, std::FILE* out);
