// The simulator's scenarios, one row each: what --scenario accepts, what
// --list-scenarios prints, and the README's table (a test compares the three).
#pragma once

#include <cstddef>

namespace scenario {

// Holds the scenario descriptions as constant data in the header, so each file that includes it
// reads the same rows without start-up code. A row is text only: nothing here starts a scenario or
// ties a row to the code that runs it. The options of a row share one string, separated by spaces,
// so a reader that wants single flags has to split it. The row count is derived from the table and
// follows it when rows are added or removed.
struct ScenarioInfo {
    const char* name;
    const char* what;     // what it shows, in a line
    const char* options;  // the options that go with it, or ""
    const char* runs;     // how long it runs (the debug build, one core)
};

// Rows are filled by position and all four fields are strings, so two swapped texts would still
// compile. A scenario without options has "" and not a null pointer, which lets a reader print the
// field untested. Long texts are adjacent literals joined by the compiler: a piece that is
// continued ends in a space, or its last word would run into the next line's first.
inline constexpr ScenarioInfo kScenarios[] = {
    {"connect",
     "the default: the OS's scan and connection, data, the AP's deauthentication and the reconnection, a roam, "
     "radio off and on, disconnect",
     "--ssid --aps --security --passphrase --pmk --cckm --qos --coex", "3 s"},
    {"load", "the whole driver loaded by the NDIS 6 host, its capability queries, hang checks, halt", "--fault",
     "1 s"},
    {"bringup", "the lower MAC alone: firmware start, a scan, hang checks, suspend and resume", "--fault --verbose",
     "2 s"},
    {"join", "a connection to an AP on the lower MAC alone", "", "1 s"},
    {"scan", "the OS's scan among six APs and the BSS list it reads", "--aps --ssid --scan-view --fault", "1 s"},
    {"radio", "power save, the radio switch, a temperature ramp, suspend with wake-up (lower MAC)", "", "1 s"},
    {"ibss", "an independent network made up, joined by a peer, merged into a rival; monitor mode", "", "1.5 s"},
    {"ibss-lower", "an independent BSS started on the lower MAC, a peer joining and leaving", "", "1 s"},
    {"pan-lower", "the PAN's access point on the lower MAC: activation, beacons, clients, deactivation", "--fault",
     "1.5 s"},
    {"receive", "the AP's traffic received: indications, returns, drops", "--block-ack", "1 s"},
    {"traffic", "frames sent while associated: queues, TX commands, completions, a flush", "--amsdu --block-ack",
     "1 s"},
    {"bss", "a scan beside an HT and a legacy AP, the BSS list, a join, protection on", "", "1.5 s"},
    {"secure", "protected data both ways, the drops with their counters (x86-64)", "--cipher", "1 s"},
    {"rate", "rate control under load while the level falls, fades and fluctuates: goodput against the best's",
     "--legacy --sv --fading", "17 s"},
    {"app", "the vendor application driving the policy through the tunnel", "", "1 s"},
    {"measure", "802.11h measurements, high density, hidden node, statistics and clock sync, PNC and BF", "", "1 s"},
    {"ccx", "CCX with two APs speaking IAPP: reports, neighbour list, directed roams, rogue reports", "", "2 s"},
    {"streams", "traffic streams under admission control: ADDTS, policing, DELTS, refusals, a roam", "--qos-kind",
     "3 s"},
    {"dls", "direct links: the sniffer, the DLS request, the switch to the direct path, teardown", "", "2 s"},
    {"dfs", "802.11h on 5 GHz: power constraint, measurement and TPC requests, radar and the channel switch, quiet, "
     "an announcement the adapter cannot follow", "", "1 s"},
    {"engine",
     "the management-engine link: handshake, address phase, the engine's filters, the radio handed to the engine "
     "and back, the OS connecting again; or packets piped through its filters",
     "--family --piping --engine-silent", "2 s"},
    {"calibrate", "each family's calibration cycles: the slots in order, their results and times, the RF held",
     "--family --slots --unit --withhold", "1 s"},
};

// Bytes of the whole table over bytes of one row: with 8-byte pointers a row takes 32 bytes, so
// 704 / 32 gives 22.
inline constexpr size_t kScenarioCount = sizeof kScenarios / sizeof kScenarios[0];

}  // namespace scenario
