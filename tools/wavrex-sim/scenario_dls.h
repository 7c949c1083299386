// wavrex-sim --scenario dls: the whole driver in the BSS of "home-1"
// (-75 dBm, WMM, direct links allowed) beside a QoS station of it, "peer"
// (-45 dBm): the application's sniffing of (home-1, peer) for a second (the
// 0x21 reports beside the air's own counts), the direct-link request (DLS
// timeout 10 s) through the AP and the peer's answer, traffic to the peer
// through the AP until the direct-link selection switches it to the direct
// path (0x24 1), direct frames, the inactivity teardown (reason 39); then a
// station that refuses (37 -> 0x22 9) and one not in the BSS (the AP's 49
// -> 0x22 7).
#pragma once

#include <cstdio>
#include <string>

#include "device/family.h"

struct DlsScenarioOptions {
    dev::Family family = dev::Family::VLN84;
    std::string pcap;
};

// Exit code: 0 every step as expected, 1 otherwise, 3 verifier reports.
int wavrexDlsScenario(const DlsScenarioOptions& options, std::FILE* out);
