// wavrex-sim --scenario connect: the whole driver under the NDIS 6 host and
// access points on the air; the operating system's scan, then the policy
// stand-in's connection to one of them, exchanged with the AP on the air.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "air/accesspoint.h"
#include "apfile.h"
#include "device/family.h"

struct ConnectScenarioOptions {
    dev::Family family = dev::Family::VLN84;
    bool msi = false;
    std::string pcap;
    std::vector<air::ApConfig> aps;
    std::string ssid = "wavrex-home";  // the network to connect to
    bool verbose = false;              // the indication and roaming machines' states too
    // The operating system's security: "open", "wep" (a static key), "wpa"
    // (WPA-PSK, TKIP) or "wpa2" (WPA2-PSK, CCMP), with its passphrase (empty:
    // that of the network's first AP with one).
    std::string security = "open";
    std::string passphrase;
    // With "wpa2": an 802.1X profile holding this PMK in place of the passphrase.
    std::optional<std::array<uint8_t, 32>> pmk;
    // With "wpa": the CCX supplicant's KRK and BTK. CCKM is turned on before
    // the connection, the KRK goes to the adapter once it is keyed, and the
    // OS's reconnection is a CCKM fast reassociation (the AP's checks, its
    // response element, the PTK from the BTK, the group key handshake, data).
    struct Cckm {
        std::array<uint8_t, 16> krk{};
        std::array<uint8_t, 32> btk{};
    };
    std::optional<Cckm> cckm;
    // The home APs offer WMM: the association's parameters at the firmware,
    // then data of several priorities, each frame's TID on the air.
    bool qos = false;
    // Bluetooth coexistence on ("CoexistenceEnabled" 1) beside a Bluetooth
    // voice link: the firmware's coexistence commands and notifications on
    // the time line, and a higher-priority Bluetooth burst once connected.
    bool coex = false;
    // With coex: the Bluetooth radio's activities (the --aps file's
    // "bluetooth") in place of the built-in voice link.
    std::optional<std::vector<apfile::BluetoothActivity>> bluetooth;
    // With qos: after its data, the operating system's traffic streams (the
    // streams scenario) in place of the later steps.
    bool streams = false;
    // With qos: what the OS's OID_DOT11_QOS_PARAMS enables (bit 0 WMM, bit 1 802.11e).
    uint8_t qosProtocols = 1;
};

// Exit code: 0 connected (and every later step went as expected), 1 no
// connection, a handshake that did not end keyed (the OS gives up) or a step
// failed, 3 verifier reports.
int wavrexConnectScenario(const ConnectScenarioOptions& options, std::FILE* out);
