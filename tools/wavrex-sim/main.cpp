// wavrex-sim: runs the driver on the simulated machine with a simulated
// adapter and prints what happens on the virtual time line; what went over
// the air is written as a pcap file with radiotap headers.
//
// The default scenario loads the whole driver through the NDIS 6 host. The
// bring-up scenario builds the lower MAC alone as the miniport does (its
// system service starts the firmware and sets up the services), sends an RXON
// through the lower MAC's send path, plays the miniport's hang checks, reset,
// suspend and halt; with no upper MAC, what the lower MAC passes up goes
// nowhere; the join scenario plays the upper MAC's requests of a
// connection on the lower MAC alone and prints the statuses passed up.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "air/capture.h"
#include "host/capabilities.h"
#include "host/ndis6host.h"
#include "scenario_run.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "device/adapter.h"
#include "device/dialect.h"
#include "device/fwimage.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "adaptationlayer/adlcommon/adloid.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "mmac/mmacsys/mmacsys.h"
#include "nicstart.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "mmac/mmacconnection/mcnct.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacscan/mscn.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "scenario_adhoc.h"
#include "scenario_ibss.h"
#include "scenario_pan.h"
#include "scenario_radio.h"
#include "scenario_connect.h"
#include "scenario_scan.h"
#include "scenario_secure.h"
#include "scenario_app.h"
#include "scenario_dfs.h"
#include "scenario_softap.h"
#include "scenario_measure.h"
#include "scenario_ccx.h"
#include "scenario_dls.h"
#include "scenario_engine.h"
#include "scenario_calibrate.h"
#include "scenario_txpower.h"
#include "scenario_rate.h"
#include "apfile.h"
#include "sim/registry.h"
#include "support/beacon_fixture.h"
#include "sim/eventlog.h"
#include "sim/interrupts.h"
#include "sim/sim.h"
#include "tesk/mhiff.h"
#include "tesk/nicdbg.h"
#include "tesk/nicstate.h"
#include "tesk/teskrun.h"
#include "scenario_traffic.h"
#include "scenarios.h"
#include "names.h"
#include "air_capture.h"
#include "support/ap_receiver.h"

namespace {

// Filled by parse() and then read by main() and the scenario runners. An empty string or an unset
// optional means the option was not given; parse() relies on that to refuse an option beside the
// wrong scenario, so a new field needs a default that differs from whatever the user can ask for.
struct Options {
    dev::Family family = dev::Family::VLN84;
    bool msi = false;
    std::string fault;
    bool engineHolds = false;
    bool piping = false;
    bool engineSilent = false;
    bool verbose = false;
    std::string pcap = "wavrex-sim.pcap";
    std::string scenario = "connect";
    std::string apsFile;             // --aps
    std::vector<std::string> ssids;  // --ssid
    bool scanView = false;           // --scan-view
    bool amsdu = false;              // --amsdu
    bool blockAck = false;           // --block-ack
    // Taken from the parser's count, because `family` holds a value either way. The calibrate
    // branch of main() passes the family on if this is set and otherwise leaves the scenario's own
    // default in place.
    bool familyGiven = false;        // --family on the command line
    // The two scenarios treat an absent seed differently: calibrate gets the optional as it is and
    // sees that none was given, while txpower gets 1 in its place.
    std::optional<uint64_t> unit;    // --unit
    std::optional<uint32_t> slots;   // --slots
    // Kept as text and converted in main()'s calibrate branch, so a malformed number is refused
    // there and not by parse().
    std::string withhold;            // --withhold
    bool dumpTxIq = false;           // --dump-txiq
    int eepromGen = 2;               // --eeprom-gen
    std::optional<uint32_t> antennas;  // --antennas
    bool interference = false;         // --interference
    bool dumpLo = false;             // --dump-lo
    std::string cipher;              // --cipher
    // Empty counts as "on": main() passes on whether the text differs from "off". parse() needs
    // the empty default to tell an explicit value from none when it checks the scenario.
    std::string panTd;               // --pan-td
    bool legacy = false;             // --legacy
    bool fading = false;             // --fading
    bool sv = false;                 // --sv
    std::string security;            // --security
    std::string passphrase;          // --passphrase
    std::string pmk;                 // --pmk (64 hex digits)
    std::string cckm;                // --cckm (KRK 32 hex digits, a comma, BTK 64 hex digits)
    bool qos = false;                // --qos
    std::string qosKind;             // --qos-kind
    bool coex = false;               // --coex
    std::string timeline;            // --timeline
};

// The miniport's and the upper MAC's side, as the simulator plays it.
constexpr unsigned kHangCheckSeconds = 6;
// Both are virtual milliseconds used by await_reset(). It waits up to 7000 for the state Reset to
// end; if that state persists, it has the alive watchdog stopped and lets twice the retry time,
// 6000, pass before it reports the failure.
constexpr uint64_t kResetWaitMs = 7000, kResetRetryMs = 3000;
constexpr ULONG kVordRxonSent = 7;  // the last RXON sent, kept by the connection service
constexpr NDIS_OID kOidPnpSetPower = 0xFD010101;
constexpr ULONG kDeviceStateD0 = 1, kDeviceStateD3 = 4;
// Signed here but stored in the ordinal table as a ULONG, so -50 travels as its two's complement
// pattern, 0xFFFFFFCE in 32 bits. A reader of that ordinal has to turn it back into a signed
// value.
constexpr LONG kTrafficApDbm = -50;  // the level the traffic scenario's upper MAC reports for its AP

// For the time line alone; a state without a case here prints as "?" and does not stop the run.
const char* msys_state_name(ULONG s) {
    switch (s) {
        case MSYS_STATE_START: return "Start";
        case MSYS_STATE_RUNNING: return "Running";
        case MSYS_STATE_RESET: return "Reset";
        case MSYS_STATE_NO_NIC: return "NoNic";
        case MSYS_STATE_RESUME: return "Resume";
        default: return "?";
    }
}

// Exit codes, documented in --help.
constexpr int EXIT_SCENARIO_FAILED = 1;
// Comes from parse() for a bad command line, and also from the runners further down when the
// capture cannot be opened or the access-point file is refused, which is after parse() has
// returned.
constexpr int EXIT_USAGE = 2;
// conclude() gives this precedence over the scenario's own result: a run that failed and also drew
// verifier reports exits with 3, not 1.
constexpr int EXIT_VERIFIER = 3;

// Where the time line goes: standard output, or standard error while the
// capture is written to standard output.
std::FILE* g_out = stdout;

// Parses the command line; returns -1 to run, else the exit code.
int parse(int argc, char** argv, Options* o) {
    CLI::App app{"wavrex-sim: the driver on a simulated machine with a simulated adapter, "
                 "on a virtual time line."};
    app.footer(
        "Exit codes: 0 the scenario ran and the verifier is clean; 1 the scenario failed "
        "(the driver did not come up or did not go down); 2 a bad command line or an "
        "unwritable capture; 3 the verifier reported faults.");
    // The accepted names are read from the family table, so a family added there is offered here
    // without a change. The same holds for the scenario names a few lines down.
    std::vector<std::string> names;
    for (dev::Family f : dev::kAllFamilies) names.push_back(dev::family_info(f).name);
    // Starts as the default family's name, so that the lookup after parsing finds a match even
    // when --family is absent. The transform below replaces typed text with the table's spelling,
    // which is why that lookup can compare with a plain ==.
    std::string family = dev::family_info(o->family).name;
    app.add_option("--family", family, "card family, in any case (default VLN84)")
        ->transform(CLI::IsMember(names, CLI::ignore_case));
    bool list = false;
    app.add_flag("--list-families", list, "list the card families and exit");
    std::vector<std::string> scenarios;
    for (const scenario::ScenarioInfo& i : scenario::kScenarios) scenarios.push_back(i.name);
    app.add_option("--scenario", o->scenario, "what to run (default connect; --list-scenarios lists them)")
        ->check(CLI::IsMember(scenarios));
    bool listScenarios = false;
    app.add_flag("--list-scenarios", listScenarios, "list the scenarios, a line each, and exit");
    app.add_option("--unit", o->unit, "with --scenario calibrate or txpower: the RF unit's seed");
    app.add_option("--eeprom-gen", o->eepromGen, "with --scenario txpower: the calibration block's generation, 1 or 2")
        ->check(CLI::Range(1, 2));
    app.add_option("--slots", o->slots, "with --scenario calibrate: CalibrationActive, a slot per bit (default: every slot)");
    app.add_flag("--dump-txiq", o->dumpTxIq, "with --scenario calibrate: each TX IQ entry's pair and image rejection");
    app.add_option("--antennas", o->antennas, "with --scenario calibrate: the antennas connected, a chain per bit (as 0x5)");
    app.add_flag("--interference", o->interference, "with --scenario calibrate: a burst of interference while associated");
    app.add_flag("--dump-lo", o->dumpLo, "with --scenario calibrate: each LO leakage point's setting and carrier");
    app.add_option("--withhold", o->withhold,
                   "with --scenario calibrate: the firmware keeps the first answer of this command (as 0x23)");
    app.add_option("--qos-kind", o->qosKind, "with --scenario streams: the AP's QoS, 11e, wmm (the default) or wmm-sa")
        ->check(CLI::IsMember({"11e", "wmm", "wmm-sa"}));
    app.add_flag("--qos", o->qos,
                 "with --scenario connect: the home APs offer WMM; the parameters the association gives reach the "
                 "firmware, and data of several priorities (802.1Q, DSCP, the operating system's) goes out, each "
                 "frame's TID printed");
    app.add_flag("--coex", o->coex,
                 "with --scenario connect: Bluetooth coexistence on beside a Bluetooth voice link; the coexistence "
                 "commands and notifications as the firmware decoded them, and a Bluetooth burst on the connection");
    app.add_flag("--legacy", o->legacy, "with --scenario rate: an 802.11g AP on channel 6 in place of the HT one on 36");
    app.add_flag("--fading", o->fading, "with --scenario rate: the link fades (Rician) in every phase, not only the last");
    app.add_flag("--sv", o->sv,
                 "with --scenario rate (MAC types 1 to 6): the diagnostic OIDs enabled; after each phase the text "
                 "of the AP's link-quality table (OID_SV_LINK_QUAL_CMD) and the thresholds (OID_SV_TLC_THRESHOLDS)");
    app.add_option("--cipher", o->cipher, "with --scenario secure: the cipher of the network (default ccmp)")
        ->check(CLI::IsMember({"ccmp", "tkip", "wep40", "wep104"}));
    app.add_option("--pan-td", o->panTd,
                   "with --scenario softap: the access point taken off the air for the station's scans and "
                   "connections (on, the default) or never (off)")
        ->check(CLI::IsMember({"on", "off"}));
    app.add_option("--security", o->security,
                   "with --scenario connect: the operating system's security for the network, and that of its "
                   "home APs (open, the default; wep: a static WEP-104 key; wpa: WPA-PSK with TKIP; wpa2: WPA2-PSK "
                   "with CCMP, the handshakes with the OS's supplicant, x86-64 only)")
        ->check(CLI::IsMember({"open", "wep", "wpa", "wpa2"}));
    app.add_option("--passphrase", o->passphrase,
                   "with --scenario connect --security wpa or wpa2: the operating system's passphrase (8 to 63 "
                   "printable characters; default: the APs' own)")
        ->check([](const std::string& p) {
            // Bytes above 0x7E fail whichever signedness char has: where it is signed they are
            // negative and fall below 0x20, where it is unsigned they exceed the upper bound.
            const bool printable = std::all_of(p.begin(), p.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
            // CLI11 takes an empty string from a check as acceptance and other text as the error
            // message. The checks for --cckm, --pmk and --ssid follow the same convention.
            return p.size() < 8 || p.size() > 63 || !printable ? std::string("8 to 63 printable characters")
                                                               : std::string();
        });
    app.add_option("--cckm", o->cckm,
                   "with --scenario connect --security wpa: the CCX supplicant's KRK and BTK (KRK,BTK: 32 and 64 hex "
                   "digits) from an earlier authentication; CCKM is turned on, the KRK goes to the adapter once the "
                   "first connection is keyed, and the OS's reconnection is a CCKM fast reassociation")
        ->check([](const std::string& p) {
            const bool hex = std::all_of(p.begin(), p.end(), [](char c) { return c == ',' || std::isxdigit(static_cast<unsigned char>(c)) != 0; });
            // 97 is 32 digits, one comma and 64 digits. The length is tested first, so p[32] is
            // read only from a value long enough to have it.
            return p.size() != 97 || p[32] != ',' || !hex ? std::string("KRK,BTK: 32 hex digits, a comma, 64 hex digits") : std::string();
        });
    app.add_option("--pmk", o->pmk,
                   "with --scenario connect --security wpa2: the operating system's profile is 802.1X and holds this "
                   "PMK (64 hex digits) from an earlier authentication: it sets OID_DOT11_PMKID_LIST and runs the "
                   "4-way handshake under it")
        ->check([](const std::string& p) {
            // The cast matters where char is signed: std::isxdigit is undefined for negative
            // values other than EOF, and a byte from 0x80 up would give one.
            const bool hex = std::all_of(p.begin(), p.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
            return p.size() != 64 || !hex ? std::string("64 hex digits") : std::string();
        });
    app.add_option("--aps", o->apsFile,
                   "with --scenario scan or connect: the access points on the air, a JSON file {\"aps\": [...]} "
                   "(default: six embedded ones on both bands); with connect --coex also {\"bluetooth\": [{start, "
                   "duration, priority, repeat}]} in ms, the Bluetooth radio's time line");
    app.add_option("--ssid", o->ssids, "with --scenario scan: a directed SSID to scan for (repeatable); with connect: the "
                   "network the operating system connects to (default wavrex-home)")
        ->check([](const std::string& s) {
            // size() counts bytes, as the SSID limit does, so a UTF-8 name with multi-byte
            // characters reaches the limit with fewer than 32 characters.
            return s.empty() || s.size() > DOT11_SSID_MAX_LENGTH ? std::string("an SSID of 1 to 32 bytes")
                                                                  : std::string();
        });
    app.add_flag("--scan-view", o->scanView,
                 "with --scenario scan: diagnostic OIDs on for the run, and the scan service's view printed");
    app.add_flag("--amsdu", o->amsdu,
                 "with --scenario traffic: A-MSDU aggregation on (\"AMSDUEnabled\" 1) and allowed towards the "
                 "AP, and four QoS packets of one TID sent among the others");
    app.add_flag("--block-ack", o->blockAck,
                 "with --scenario traffic: TID 0's block-ack agreement with the AP as recipient, 200 QoS packets "
                 "through it as A-MPDUs, then the AP's DELBA; with --scenario receive: the AP sends its traffic "
                 "under a block-ack agreement it asks for, as A-MPDUs");
    app.add_flag("--msi", o->msi, "the adapter offers message-signalled interrupts");
    app.add_option("--fault", o->fault,
                   "a fault to inject (frozen-activity and reset-no-alive with --scenario bringup only)")
        ->check(CLI::IsMember({"firmware-error", "hardware-error", "bad-alive", "no-alive", "frozen-activity",
                               "nic-error", "reset-no-alive", "port-refused", "surprise-removal", "pan-refused"}));
    app.add_flag("--verbose", o->verbose,
                 "on a failed start, every trace point of the driver, not only the last; with bringup the "
                 "channel tables; with scan the firmware's scan notifications; with connect the indication "
                 "and roaming machines' states");
    app.add_flag("--engine-holds", o->engineHolds,
                 "the platform's management engine holds the NIC and never hands it over");
    app.add_flag("--piping", o->piping,
                 "with --scenario engine: packets piped to and from the engine through its filters in place of "
                 "the radio's hand-over");
    app.add_flag("--engine-silent", o->engineSilent,
                 "with --scenario engine: the engine falls silent once it holds the radio; the host's watchdog "
                 "wakes it and takes the radio back");
    app.add_option("--timeline", o->timeline,
                   "the time line also as JSON lines in this file: an object per line {t_ms, speaker, kind, "
                   "name, fields, text}");
    app.add_option("--pcap", o->pcap,
                   "capture of the air (default wavrex-sim.pcap; - for standard output, "
                   "the time line then goes to standard error)");
    try {
        // CLI11 reports a request for help through this exception too. app.exit() prints the text
        // and returns 0 for it, which is passed on; its other codes are folded into EXIT_USAGE so
        // that the exit codes stay those of the footer.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : EXIT_USAGE;
    }
    // The two listings come before the checks of option combinations, so they work beside options
    // that would not fit the chosen scenario. Returning 0 makes main() leave with success without
    // running anything.
    if (listScenarios) {
        // `options` has to be a string, empty when the scenario has none: its first character is
        // read to decide whether the "; options: " part is printed, so a null pointer in the table
        // would be dereferenced here.
        for (const scenario::ScenarioInfo& i : scenario::kScenarios)
            std::printf("%-11s %-5s %s%s%s\n", i.name, i.runs, i.what, *i.options ? "; options: " : "", i.options);
        return 0;
    }
    if (list) {
        for (dev::Family f : dev::kAllFamilies) {
            const dev::FamilyInfo& i = dev::family_info(f);
            std::printf("%-7s MAC type %u\n", i.name, i.mac_type);
        }
        return 0;
    }
    // The family has to be settled at this point, because the checks on pan-lower and --sv below
    // look up its MAC type.
    for (dev::Family f : dev::kAllFamilies)
        if (family == dev::family_info(f).name) o->family = f;
    o->familyGiven = app.count("--family") > 0;
    // From here on come the rules between options, which the validators of single options cannot
    // see. A refusal prints its reason on standard error and returns before the time-line file is
    // opened or a machine is built, so a refused command line leaves no output files behind.
    if ((o->fault == "frozen-activity" || o->fault == "reset-no-alive") && o->scenario != "bringup") {
        std::fprintf(stderr, "wavrex-sim: --fault %s needs --scenario bringup\n", o->fault.c_str());
        return EXIT_USAGE;
    }
    // Two runners act on this fault: run_load() takes the adapter off the bus itself, and
    // run_scan() hands the request to the scan scenario as a flag.
    if (o->fault == "surprise-removal" && o->scenario != "load" && o->scenario != "scan") {
        std::fprintf(stderr, "wavrex-sim: --fault surprise-removal needs --scenario load or scan\n");
        return EXIT_USAGE;
    }
    if (o->scenario == "pan-lower" && dev::family_info(o->family).mac_type < 2) {
        std::fprintf(stderr, "wavrex-sim: --scenario pan-lower needs a family of MAC type 2 to 6\n");
        return EXIT_USAGE;
    }
    if (o->fault == "pan-refused" && o->scenario != "pan-lower") {
        std::fprintf(stderr, "wavrex-sim: --fault pan-refused needs --scenario pan-lower\n");
        return EXIT_USAGE;
    }
    if (o->fault == "port-refused" && o->scenario != "load") {
        std::fprintf(stderr, "wavrex-sim: --fault port-refused needs --scenario load\n");
        return EXIT_USAGE;
    }
    if (o->scanView && o->scenario != "scan") {
        std::fprintf(stderr, "wavrex-sim: --scan-view needs --scenario scan\n");
        return EXIT_USAGE;
    }
    if (!o->qosKind.empty() && o->scenario != "streams") {
        std::fprintf(stderr, "wavrex-sim: --qos-kind needs --scenario streams\n");
        return EXIT_USAGE;
    }
    if ((o->qos || o->coex) && o->scenario != "connect") {
        std::fprintf(stderr, "wavrex-sim: --qos and --coex need --scenario connect\n");
        return EXIT_USAGE;
    }
    if ((!o->apsFile.empty() || !o->ssids.empty()) && o->scenario != "scan" && o->scenario != "connect" &&
        o->scenario != "streams") {
        std::fprintf(stderr, "wavrex-sim: --aps and --ssid need --scenario scan or connect\n");
        return EXIT_USAGE;
    }
    // Scanning passes on the whole list, but run_connect() takes the first name alone, so further
    // names would have no effect there.
    if (o->ssids.size() > 1 && o->scenario == "connect") {
        std::fprintf(stderr, "wavrex-sim: --scenario connect takes one --ssid\n");
        return EXIT_USAGE;
    }
    if (!o->security.empty() && o->scenario != "connect") {
        std::fprintf(stderr, "wavrex-sim: --security needs --scenario connect\n");
        return EXIT_USAGE;
    }
    // The scenario needs no test of its own: --security was refused above for anything but
    // connect, so a value of wpa or wpa2 already implies it. The check of --pmk rests on the same
    // fact, and both have to stay below that refusal.
    if (!o->passphrase.empty() && o->security != "wpa" && o->security != "wpa2") {
        std::fprintf(stderr, "wavrex-sim: --passphrase needs --scenario connect --security wpa or wpa2\n");
        return EXIT_USAGE;
    }
    if (!o->cckm.empty() && (o->scenario != "connect" || o->security != "wpa")) {
        std::fprintf(stderr, "wavrex-sim: --cckm needs --scenario connect --security wpa\n");
        return EXIT_USAGE;
    }
    if (!o->pmk.empty() && o->security != "wpa2") {
        std::fprintf(stderr, "wavrex-sim: --pmk needs --scenario connect --security wpa2\n");
        return EXIT_USAGE;
    }
    if (o->amsdu && o->scenario != "traffic") {
        std::fprintf(stderr, "wavrex-sim: --amsdu needs --scenario traffic\n");
        return EXIT_USAGE;
    }
    if (o->fading && o->scenario != "rate") {
        std::fprintf(stderr, "wavrex-sim: --fading needs --scenario rate\n");
        return EXIT_USAGE;
    }
    if (o->legacy && o->scenario != "rate") {
        std::fprintf(stderr, "wavrex-sim: --legacy needs --scenario rate\n");
        return EXIT_USAGE;
    }
    // MAC type 0 is refused whatever the scenario, which matches the range 1 to 6 in the option's
    // help text.
    if (o->sv && (o->scenario != "rate" || dev::family_info(o->family).mac_type == 0)) {
        std::fprintf(stderr, "wavrex-sim: --sv needs --scenario rate on MAC types 1 to 6\n");
        return EXIT_USAGE;
    }
    if (!o->cipher.empty() && o->scenario != "secure") {
        std::fprintf(stderr, "wavrex-sim: --cipher needs --scenario secure\n");
        return EXIT_USAGE;
    }
    if (!o->panTd.empty() && o->scenario != "softap") {
        std::fprintf(stderr, "wavrex-sim: --pan-td needs --scenario softap\n");
        return EXIT_USAGE;
    }
    if (o->blockAck && o->scenario != "receive" && o->scenario != "traffic") {
        std::fprintf(stderr, "wavrex-sim: --block-ack needs --scenario traffic or receive\n");
        return EXIT_USAGE;
    }
    // Has to happen before the first line of the time line is printed; otherwise text would land
    // in the middle of the binary capture on standard output.
    if (o->pcap == "-") g_out = stderr;
    // Opened last, after the combinations have passed, so that a command line refused above does
    // not create or truncate the file.
    if (!o->timeline.empty() && !scenario::timeline_open(o->timeline)) {
        std::fprintf(stderr, "wavrex-sim: cannot write the time line %s\n", o->timeline.c_str());
        return EXIT_USAGE;
    }
    return -1;
}

// Declared separately to carry the format attribute, which GCC does not take in this place on a
// definition. With it the compiler checks the arguments of say() against the format string.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first measures the text, the second writes it into a string of that
// size. The finished line goes to scenario::emit() with the current virtual time, so a line is
// stamped when say() is called, not when the event it tells of took place.
void say(const char* fmt, ...) {
    va_list ap, copy;
    va_start(ap, fmt);
    // A va_list that vsnprintf has walked through cannot be used again, so the measuring pass gets
    // the copy and the writing pass the original.
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size passed is one more than text.size() because vsnprintf also writes the terminating
    // zero. That lands on the string's own terminator, where writing a zero is allowed. For an
    // empty or failed format the second pass is skipped and an empty text is emitted.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    va_end(ap);
    scenario::emit(g_out, sim::now(), nullptr, text);
}

const char* state_name(NIC_STATE_ID s) {
    switch (s) {
        case NIC_STATE_STDBY: return "Stdby";
        case NIC_STATE_INSTLOAD: return "InstLoad";
        case NIC_STATE_ACTIVE: return "Active";
        case NIC_STATE_ERROR: return "Error";
        case NIC_STATE_DATALOAD: return "DataLoad";
        case NIC_STATE_START: return "Start";
        default: return "?";
    }
}

std::string mac(const std::array<uint8_t, 6>& a) {
    // Six pairs of digits, five colons and the terminating zero: 12 + 5 + 1 = 18.
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// ---- What both scenarios share ----------------------------------------------------

// The capture could be opened; otherwise says so.
bool capture_open(const air::PcapWriter& pcap, const Options& o) {
    if (pcap.ok()) return true;
    std::fprintf(stderr, "wavrex-sim: cannot write %s\n", o.pcap.c_str());
    return false;
}

// The verifier's reports of this run, printed on the time line as they come.
unsigned g_verifier_reports = 0;

// A fresh machine whose verifier reports are printed and counted.
void reset_machine() {
    // Both ways into a run, the Simulation constructor and run_load(), call this before
    // make_adapter(), so the adapter is plugged into the fresh machine and not into one that is
    // about to be reset.
    sim::reset();
    g_verifier_reports = 0;
    sim::set_verifier_handler([](const sim::Report& r) {
        say("VERIFIER %s: %s", r.check.c_str(), r.message.c_str());
        ++g_verifier_reports;
    });
}

// The adapter of the chosen family, plugged into the PCI bus, with the
// chosen alive fault.
std::unique_ptr<dev::Adapter> make_adapter(const Options& o) {
    // Sets up the hardware side before driver code runs: the adapter is built from the options,
    // plugged in and given its factory NVM contents. The caller owns the result and has to destroy
    // it before conclude() makes the teardown checks.
    dev::Config c;
    c.family = o.family;
    c.msi = o.msi;
    auto adapter = std::make_unique<dev::Adapter>(c);
    adapter->plug(sim::test_adapter_handle());
    nicstart::program_factory_nvm(*adapter);
    // The alive faults and the engine's hold are set here and not in inject_fault(), because the
    // driver starts the firmware during its initialisation; set later, they would miss that first
    // start.
    if (o.fault == "bad-alive") adapter->set_alive_status(0);
    if (o.fault == "no-alive") adapter->set_alive_withheld(true);
    if (o.engineHolds) adapter->set_engine_holds(true);
    say("adapter %s (MAC type %u) on the PCI bus", adapter->info().name, adapter->info().mac_type);
    return adapter;
}

// The chosen run-time fault of the adapter, if any.
void inject_fault(dev::Adapter& adapter, const Options& o) {
    // Covers the faults that strike a running adapter. For other names, such as "bad-alive" or
    // "port-refused", nothing happens, so callers can call it without looking at the fault first.
    if (o.fault == "firmware-error") {
        say("fault: the firmware stops with an error");
        adapter.firmware_error();
    } else if (o.fault == "hardware-error") {
        say("fault: hardware error");
        adapter.hardware_error();
    } else if (o.fault == "frozen-activity") {
        say("fault: the adapter's activity counter (0x048) stops");
        adapter.set_activity_frozen(true);
    } else if (o.fault == "nic-error" || o.fault == "reset-no-alive") {
        say("fault: the firmware reports a NIC error");
        adapter.nic_error({0x5, 0x1A2C, 0, 0x11, 0x22});
        // The error comes first and the withheld alive second. The firmware that is already
        // running reports the error, and the one started by the following reset is the one that
        // stays silent.
        if (o.fault == "reset-no-alive") {
            say("fault: a restarted firmware sends no alive");
            adapter.set_alive_withheld(true);
        }
    }
}

// After the adapter is gone: the teardown checks, the verifier's verdict and
// the system event log. The exit code: the verifier's if it reported.
int conclude(int code, const Options& o, size_t frames) {
    // Made before the report count is read, so that a report raised by the teardown checks still
    // changes the verdict line and the exit code.
    sim::check_teardown();
    say("%s; pcap: %s (%zu frames)", g_verifier_reports == 0 ? "verifier: clean" : "verifier: reports above",
        o.pcap.c_str(), frames);
    if (!sim::event_log_text().empty()) std::fprintf(g_out, "system event log:\n%s", sim::event_log_text().c_str());
    return g_verifier_reports != 0 ? EXIT_VERIFIER : code;
}

// ---- The lower MAC alone ------------------------------------------------------------

// What the completions saw, printed on the time line.
struct Host {
    // Lines queued by the callbacks. report() prints them after the firmware's commands and frames
    // and then clears the list, so within one report a command is shown as received before it is
    // shown as completed.
    std::vector<std::string> pending;
    // Counts the calls of OnDone() and is not set back between sends. That is why the bring-up
    // waits for 1, then 2, then 3 after the RXON, the broadcast station and the probe request.
    unsigned completions = 0;
    // The resume status the lower MAC indicated, with its reason word.
    bool resumed = false;
    // Written by OnResumeDone() together with the reason word; both are meaningful once `resumed`
    // is true.
    ULONG resumeStatus = 0;
    ULONG resumeReason = 0;
};
// File-wide because the callbacks below are plain functions that are given no pointer to the
// running Simulation.
Host g_host;

// Completion callback of the commands and the frame the bring-up sends. The status is put together
// byte by byte, lowest first, from the four bytes at offset 4. The sequence is the slot with the
// queue above it: slot 5 on queue 4 prints as 0x0405. A frame's line leaves the status out.
void OnDone(PVOID, const HOST_CMD_HDR* r, TFD_CMD_SLOT_WORDS*) {
    const auto* p = reinterpret_cast<const uint8_t*>(r);
    const uint32_t status = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
    char b[96];
    const char* flushed = (r->flags & HOST_CMD_FLAG_FLUSHED) ? ", flushed" : "";
    if (r->id == HC_TX)
        std::snprintf(b, sizeof b, "frame completed (sequence 0x%04x)%s", r->slot | r->queue << 8, flushed);
    else
        std::snprintf(b, sizeof b, "host command 0x%02x completed (sequence 0x%04x, status %u)%s", r->id,
                      r->slot | r->queue << 8, status, flushed);
    g_host.pending.push_back(b);
    ++g_host.completions;
}

// The upper MAC's side of the connection: a flow processor whose only
// service prints the status indications the lower MAC sends up.
const STATUS_EVENT_MAP_ENTRY kUpperStatuses[] = {
    {MCNCT_IND_PHY_CONFIG_RESP, 1},      {MCNCT_IND_ADD_LINK_RESP, 2},
    {MCNCT_IND_SV_RXON_SUCCESS, 3},      {MCNCT_IND_MIMO_PS_HT_ACTION, 4},
    {MCNCT_IND_HT_CHANNEL_MODE_CHANGED, 5}, traffic_flush_status(), traffic_addba_status(), traffic_delba_status(),
    {MSYS_STATUS_RESUME_DONE, HMAC_EV_MMAC_RESUME_DONE},
    {FP_MAP_END, 0},
};
// An exclusive bound: AddListener() registers OnStatus() for events 1 to 5, the numbers written
// out in the map above. A further numbered status needs both an entry there and a higher bound
// here, or its event has no handler from this listener.
constexpr ULONG kUpperStatusEvents = 6;
// The size of the event space given to the listener's flow processor in open_upper(). It comes
// from the traffic scenario because that scenario's statuses share the map above.
const ULONG kUpperEvents = traffic_upper_events();

// An event without a payload, or with one shorter than the indication's header, is ignored and
// still answered with success. The line is cut to its buffer: 36 characters go before the bytes
// and three are needed per byte, so up to 30 bytes are shown with the closing brace.
NTSTATUS OnStatus(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return STATUS_SUCCESS;
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    std::string bytes;
    for (ULONG i = 0; i < ind->length && ind->buffer != nullptr; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%s%02x", i == 0 ? "" : " ", static_cast<const uint8_t*>(ind->buffer)[i]);
        bytes += b;
    }
    char b[128];
    std::snprintf(b, sizeof b, "status 0x%08X to the upper MAC {%s}", static_cast<unsigned>(ind->status), bytes.c_str());
    g_host.pending.push_back(b);
    return STATUS_SUCCESS;
}
// Records the outcome and prints nothing; suspend_and_resume_heard() polls `resumed` and does the
// reporting.
NTSTATUS OnResumeDone(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return STATUS_SUCCESS;
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    g_host.resumed = true;
    g_host.resumeStatus = ind->status;
    g_host.resumeReason = 0;
    // An indication with no reason word, or a shorter one, leaves the reason at 0 as set above.
    // The copy by memcpy makes no demand on the buffer's alignment.
    if (ind->buffer != nullptr && ind->length >= sizeof(ULONG))
        std::memcpy(&g_host.resumeReason, ind->buffer, sizeof(ULONG));
    return STATUS_SUCCESS;
}
// Has to name the size that AddListener() allocated; if the listener grows beyond a bare
// SERVICE_HEADER, both places change together.
void DestroyListener(SERVICE_HEADER* s) { OS_MEM_FREE(s, sizeof(SERVICE_HEADER), 0); }
// The constructor that the flow processor's set-up runs for the listener's single service. The
// block is zeroed before the fields are filled in, so the name stays terminated although strncpy
// copies at most one byte less than its size. *out is written on success alone.
NTSTATUS AddListener(FLOW_PROCESSOR* fp, ULONG index, SERVICE_HEADER** out) {
    SERVICE_HEADER* s = nullptr;
    OS_MEM_ALLOC(&s, sizeof(SERVICE_HEADER), 0, PoolTag("simU"));
    if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(s, 0, sizeof *s);
    std::strncpy(s->name, "status listener", sizeof s->name - 1);
    s->destructor = DestroyListener;
    s->fp = fp;
    s->serviceIndex = index;
    for (ULONG e = 1; e < kUpperStatusEvents; ++e) fpRegisterEvent(fp, e, index, OnStatus);
    fpRegisterEvent(fp, HMAC_EV_MMAC_RESUME_DONE, index, OnResumeDone);
    *out = s;
    return STATUS_SUCCESS;
}
// Called through FP_INIT_PARAMS when open_upper() initialises the listener. It hands over an array
// of one constructor and the matching count; the two have to agree when a service is added.
NTSTATUS ListenerServices(FP_SERVICE_CONSTRUCTOR** constructors, FLOW_PROCESSOR*, ULONG* count) {
    OS_MEM_ALLOC(constructors, sizeof(FP_SERVICE_CONSTRUCTOR), 0, PoolTag("simA"));
    if (*constructors == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    (*constructors)[0] = AddListener;
    *count = 1;
    return STATUS_SUCCESS;
}

// Runs one lower-MAC scenario per object. run() builds the adapter and the lower MAC, plays the
// scenario and, once the adapter exists, leaves through finish(), which undoes the set-up in a
// fixed order. The virtual time advances in run_until(), and report() turns what the adapter and
// the driver did into lines.
class Simulation {
public:
    explicit Simulation(const Options& o) : options_(o) {
        // The machine comes first, then the memory layer, then the trace log. finish() gives the
        // last two back in the opposite order, the log before the memory.
        reset_machine();
        DbgFlags = DBG_FLAGS_DEFAULT;
        OsMemInitialize();
        logAlloc();
    }

    int run() {
        air::PcapWriter pcap(options_.pcap);
        if (!capture_open(pcap, options_)) return EXIT_USAGE;
        // Points to a local of run(). That is sound because report() is the one that uses it, and
        // the last call of report() comes from shutdown(), while run() is still active.
        pcap_ = &pcap;
        adapter_ = make_adapter(options_);
        // The registry values, here and in the next lines, have to be in place before initialise()
        // opens the configuration and builds the lower MAC from it.
        if (options_.amsdu) sim::registry_set_integer(sim::test_adapter_handle(), "AMSDUEnabled", 1);
        // The temperature ramp needs the temperature slot's reading handler.
        if (options_.scenario == "radio")
            sim::registry_set_integer(sim::test_adapter_handle(), "CalibrationActive",
                                      1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_TEMPERATURE);
        if (options_.scenario == "pan-lower") sim::registry_set_integer(sim::test_adapter_handle(), "PanEnabled", 1);
        // The agreement's frames go as A-MPDUs, which need an HT rate: the
        // station's table fixed at MCS 7 on antenna A from the start.
        if (options_.blockAck && options_.scenario == "traffic") {
            sim::registry_set_integer(sim::test_adapter_handle(), "tlcFixedRate", 7);
            sim::registry_set_integer(sim::test_adapter_handle(), "tlcFixedRateFlags", 0x41);
        }

        if (!initialise(sim::test_adapter_handle())) return finish(EXIT_SCENARIO_FAILED);
        // The lower MAC's system service started the firmware during the
        // initialisation; its setup ends with the lower MAC up.
        run_until([&] { return setup_complete() || msys_state() == MSYS_STATE_NO_NIC; }, 2000);
        if (options_.engineHolds) {
            // Only MAC types 1 to 5 have a management engine.
            const bool engine = adapter_->info().mac_type >= 1 && adapter_->info().mac_type <= 5;
            const bool away = msys_state() == MSYS_STATE_NO_NIC && !setup_complete();
            say(away     ? "the management engine keeps the NIC: no firmware load, no setup"
                : engine ? "the lower MAC took the NIC from the management engine"
                         : "no management engine on this family: the lower MAC owns the NIC");
            // The outcome has to fit the family. On MAC type 3 the NIC must be away (true ==
            // true); on MAC type 0, which has no engine, it must not be (false == false). A lower
            // MAC that gets the NIC although the engine holds it fails the run.
            return finish(shutdown() && away == engine ? 0 : EXIT_SCENARIO_FAILED);
        }
        // Tested before the setup, so that the message names the earlier stage that failed: a NIC
        // that is not active cannot have finished the setup either.
        if (!nicIsActive(tesk_)) {
            say("the NIC did not become active");
            shutdown();
            return finish(EXIT_SCENARIO_FAILED);
        }
        // The major number is in bits 8 to 15 and the minor in bits 0 to 7: 0x0203 would print as
        // 2.3.
        say("firmware %u.%u running", version() >> 8 & 0xFF, version() & 0xFF);
        if (!setup_complete()) {
            say("the lower MAC's setup did not complete");
            shutdown();
            return finish(EXIT_SCENARIO_FAILED);
        }
        say("lower MAC up: setup complete (0x20030001)");

        // The traffic scenario has no branch of its own: join() brings up the connection, runs the
        // traffic in the middle of it and then ends the connection.
        if (options_.scenario == "join" || options_.scenario == "traffic") {
            const bool ok = join(pcap);
            // shutdown() stands on the left of && so that the halt is carried out even when the
            // scenario failed. The branches below keep the same order.
            return finish(shutdown() && ok ? 0 : EXIT_SCENARIO_FAILED, pcap.frames());
        }
        if (options_.scenario == "radio") {
            const bool ok = radio_scenario(context_, *adapter_, say);
            return finish(shutdown() && ok ? 0 : EXIT_SCENARIO_FAILED);
        }
        if (options_.scenario == "ibss-lower") {
            const bool ok = ibss_scenario(context_, *adapter_, pcap, say);
            return finish(shutdown() && ok ? 0 : EXIT_SCENARIO_FAILED, pcap.frames());
        }
        if (options_.scenario == "pan-lower") {
            const bool ok = pan_lower_scenario(context_, *adapter_, pcap, options_.fault == "pan-refused", say);
            return finish(shutdown() && ok ? 0 : EXIT_SCENARIO_FAILED, pcap.frames());
        }
        // The order of the three sends matters. The broadcast station goes to the firmware after
        // the RXON, and the probe request then looks that station up in the firmware's table to
        // address it. The wait after each send ends at its completion or after 50 ms.
        send_rxon(6);
        run_until([] { return g_host.completions >= 1; }, 50);
        send_broadcast_station();
        run_until([] { return g_host.completions >= 2; }, 50);
        send_probe_request();
        run_until([] { return g_host.completions >= 3; }, 50);
        if (!options_.engineHolds && !scan(pcap)) {
            shutdown();
            return finish(EXIT_SCENARIO_FAILED, pcap.frames());
        }

        // After these two faults there are no hang checks and no suspend: the run waits briefly
        // and halts. `recovered` keeps its value true, so the exit code then depends on whether
        // the halt goes through.
        const bool fatal = options_.fault == "firmware-error" || options_.fault == "hardware-error";
        if (fatal) inject_fault(*adapter_, options_);
        // A predicate that is always false turns run_until() into a plain wait, here 5 virtual
        // milliseconds. The other places with this lambda mean the same.
        run_until([] { return false; }, 5);
        bool recovered = true;
        if (!fatal) {
            recovered = watch_for_hangs();
            // After a reset that failed as asked, the NIC is gone: halt.
            if (recovered && options_.fault != "reset-no-alive") recovered = suspend_and_resume();
        }
        return finish(shutdown() && recovered ? 0 : EXIT_SCENARIO_FAILED, pcap.frames());
    }

private:
    // NDIS's hang check once a virtual second, its reset of the adapter when
    // the lower MAC reports a hang, and the faults that lead there.
    bool watch_for_hangs() {
        FLOW_PROCESSOR* fp = context_.lowerMac;
        // Associated (the RXON record the connection service keeps, marked
        // associated): marked again before each check, since the driver's own
        // RXONs (the first power-save vote's) replace the record.
        const auto markAssociated = [&] {
            RXON_CMD rxon{};
            rxon.filterFlags = RXON_FILTER_ASSOCIATED;
            mmacAlMpSetOrdinal(fp, kVordRxonSent, 1, &rxon, sizeof rxon);
        };
        if (options_.fault == "frozen-activity") {
            // Beacons every 100 TU, the watchdog on.
            markAssociated();
            ULONG beacon = 100, on = 1;
            mmacAlMpSetOrdinal(fp, MIB_ORD_BEACON_INTERVAL, 0, &beacon, sizeof beacon);
            mmacAlMpSetOrdinal(fp, MIB_ORD_WATCHDOG_ENABLED, 0, &on, sizeof on);
        }
        unsigned resets = 0;
        bool failed = false;
        // The first check finds an undisturbed adapter and the fault strikes at the start of the
        // second round, which leaves five checks with the fault in force. Without a fault the six
        // checks have to pass without a reset.
        for (unsigned second = 1; second <= kHangCheckSeconds; ++second) {
            if (second == 2) inject_fault(*adapter_, options_);
            run_until([] { return false; }, 1000);
            if (options_.fault == "frozen-activity") markAssociated();
            const BOOLEAN hung = mmacAlMpCheckForHang(fp);
            say("hang check: %s", hung ? "hung" : "fine");
            if (!hung) continue;
            // One reset is the recovery under test; a second hang means that the reset did not
            // cure it and ends the watch as a failure.
            if (++resets > 1) {
                say("hung again after the reset");
                failed = true;
                break;
            }
            // The counter has to run again before the reset. If it stayed frozen, the checks after
            // the reset could find the adapter hung once more and the run would count as failed.
            if (options_.fault == "frozen-activity") adapter_->set_activity_frozen(false);
            say("NDIS resets the adapter: 0x%08X", static_cast<unsigned>(mmacAlMpReset(fp)));
            if (!await_reset()) {
                failed = true;
                break;
            }
        }
        // The verdict is turned round for this fault: success is exactly one reset that did not
        // come back. A reset that completes means the fault did not take effect.
        if (options_.fault == "reset-no-alive") return failed && resets == 1;  // the reset is to fail
        // A fault has to lead to exactly one reset, so one that no check noticed (0 resets) fails
        // the run too, as does any reset in a run without a fault.
        return !failed && (options_.fault.empty() ? resets == 0 : resets == 1);
    }

    // The reset ends with the setup answers (state Running) or fails; a
    // regular reset without alive is retried until the upper MAC gives up
    // (OID_ZWLAN_RESET_WATCHDOG_EXPIRED).
    bool await_reset() {
        // Waits for the state to leave Reset, not for Running, so a reset that ends in failure is
        // seen at once. Three ways lead on: Running is success, another state is failure, and a
        // state still at Reset after 7000 ms is the missing alive handled below.
        run_until([&] { return msys_state() != MSYS_STATE_RESET; }, kResetWaitMs);
        if (msys_state() == MSYS_STATE_RUNNING) {
            say("reset complete: 0 (lower MAC running)");
            return true;
        }
        if (msys_state() == MSYS_STATE_RESET) {
            ULONG read = 0, needed = 0;
            const NTSTATUS s = mmacAlMpSetInformation(context_.lowerMac, OID_ZWLAN_RESET_WATCHDOG_EXPIRED, nullptr, 0,
                                                      &read, &needed);
            say("no alive after the reset: the upper MAC stops the alive watchdog: 0x%08X",
                static_cast<unsigned>(s));
            // The time is spent to show on the time line what the driver does once the watchdog is
            // stopped. The result stays a failure whatever state is reached in it.
            run_until([] { return false; }, kResetRetryMs * 2);
        }
        say("reset failed (system service %s)", msys_state_name(msys_state()));
        return false;
    }

    // The operating system's sleep: the upper MAC's suspend request, D3, D0,
    // and the resume status the lower MAC indicates (0x20030002 when sound).
    bool suspend_and_resume() {
        // The suspend sequence sits in a method of its own so that its early return also passes
        // through close_upper() and the listener is gone before the halt.
        if (!open_upper()) return false;
        const bool ok = suspend_and_resume_heard();
        close_upper();
        return ok;
    }
    bool suspend_and_resume_heard() {
        // Cleared before the request, so that the wait below cannot end on an indication from
        // before this suspend.
        g_host.resumed = false;
        FLOW_PROCESSOR* fp = context_.lowerMac;
        ULONG read = 0, needed = 0;
        MSYS_SUSPEND_RECORD request{0, 0};
        say("suspend request {wake 0, release 0}: 0x%08X",
            static_cast<unsigned>(mmacAlMpSetInformation(fp, OID_ZWLAN_SUSPEND_REQUEST, &request, sizeof request,
                                                         &read, &needed)));
        // Prints what the request already caused without moving the virtual time; run_until()
        // would advance the clock first.
        report();
        ULONG d3 = kDeviceStateD3, d0 = kDeviceStateD0;
        say("OID_PNP_SET_POWER D3: 0x%08X",
            static_cast<unsigned>(mmacAlMpSetInformation(fp, kOidPnpSetPower, &d3, sizeof d3, &read, &needed)));
        run_until([] { return false; }, 100);
        // The firmware has sent at least one alive since the driver started, so the count itself
        // says nothing. It is noted just before D0, and the resume requires a higher one, sent by
        // the restarted firmware.
        const unsigned alives = adapter_->alives_sent();
        say("OID_PNP_SET_POWER D0: 0x%08X",
            static_cast<unsigned>(mmacAlMpSetInformation(fp, kOidPnpSetPower, &d0, sizeof d0, &read, &needed)));
        // Done when the restarted firmware's alive led to every setup answer.
        auto resumed = [&] {
            const MSYS_CONTEXT* sys = msys();
            return adapter_->alives_sent() > alives && sys != nullptr && sys->state == MSYS_STATE_RUNNING &&
                   sys->outstandingSetupAnswers <= 1 && g_host.resumed;
        };
        run_until(resumed, 2000);
        // run_until() does not say why it stopped, so the condition is asked once more to tell a
        // finished resume from 2000 ms used up.
        if (!resumed()) {
            say("the resume did not complete");
            return false;
        }
        say("resume done (0x%08X, reason %u)", static_cast<unsigned>(g_host.resumeStatus),
            static_cast<unsigned>(g_host.resumeReason));
        return g_host.resumeStatus == MSYS_STATUS_RESUME_DONE;
    }

    // The upper MAC's listener: a flow processor whose one service hears the
    // lower MAC's status indications.
    bool open_upper() {
        upper_ = fpConstruct("hmacSim");
        FP_INIT_PARAMS p{};
        p.numEvents = kUpperEvents;
        p.buildServiceArray = ListenerServices;
        p.adapterContext = &context_;
        p.statusMap = kUpperStatuses;
        // The null test comes first, so fpInitialize() is not reached without a processor. On a
        // failure the processor is destructed if there is one, and the pointer is cleared so that
        // nothing later takes the listener for open.
        if (upper_ == nullptr || fpInitialize(upper_, &p) != STATUS_SUCCESS) {
            say("no upper MAC listener");
            if (upper_ != nullptr) fpDestruct(upper_);
            upper_ = nullptr;
            return false;
        }
        // Published as the last step: until then the lower MAC sees no upper MAC and cannot
        // indicate a status to a processor that is still being set up.
        context_.upperMac = upper_;
        return true;
    }
    void close_upper() {
        // The reverse of open_upper(): the lower MAC loses its pointer first, then the processor
        // is destructed. The other way round, it would hold a pointer to a destroyed object for a
        // moment.
        context_.upperMac = nullptr;
        fpDestruct(upper_);
        upper_ = nullptr;
    }

    // The upper MAC's part of a connection to a simulated AP on channel 6,
    // whose beacons go into the capture.
    bool join(air::PcapWriter& pcap) {
        if (!open_upper()) return false;
        MIB* mib = fpGetMib(context_.lowerMac);
        // Known station values over the system service's (the address, the HT PHY
        // mask) and the own rate set the upper MAC gives, then a fresh setup.
        if (!system_double::write(mib)) {
            say("the station values did not go in");
            return false;
        }
        // Put into the table ahead of the setup event, so that the setup started below already
        // finds channel 6.
        mibOrdTblSet(mib->ordTbl, MIB_ORD_DOT11_CURRENT_CHANNEL, 6);
        say("setup");
        fpStartFlowWithEvent(context_.lowerMac, MMAC_EV_SETUP, 0, nullptr, 0);
        run_until([] { return false; }, 5);

        beacon::Spec spec;
        // The AP hears the adapter on the medium, which the capture records.
        air::Medium medium;
        medium.attach_capture(&pcap);
        air::Mac bssid{};
        std::copy(spec.bssid.begin(), spec.bssid.end(), bssid.begin());
        ApReceiver ap(bssid, spec.channel, true);
        medium.join(ap);
        adapter_->attach_air(&medium);
        // Takes the adapter off the medium on the way out. The medium and the AP are locals of
        // this method while the adapter lives on, so the adapter would otherwise keep a pointer to
        // a dead object. Being declared after both, this guard is destroyed before them.
        struct Detach {
            dev::Adapter& adapter;
            air::Medium& medium;
            ApReceiver& ap;
            ~Detach() {
                adapter.attach_air(nullptr);
                medium.leave(ap);
            }
        } detach{*adapter_, medium, ap};
        // Writes a beacon straight into the capture; it does not pass over the medium. Inside,
        // air::RadioInfo still means the namespace although the lambda is called air, because a
        // lookup before :: skips variables.
        const auto air = [&](const beacon::Spec& b) {
            air::RadioInfo r;
            // 2437 MHz is channel 6 (2407 + 5 * 6), and a rate of 2 in units of 500 kbit/s is 1
            // Mbit/s. The frequency is written out and not derived from spec.channel, so another
            // channel means a change here too.
            r.frequency_mhz = 2437;
            r.rate_500k = 2;
            pcap.write(sim::now(), r, beacon::frame(b));
        };
        air(spec);
        say("upper MAC: beacon of %s handed down", mac(spec.bssid).c_str());
        hand_down(spec, MIB_VORD_BSS_BEACON);
        JOIN_REQUEST j{};
        j.channel = spec.channel;
        std::memcpy(j.bssid, spec.bssid.data(), 6);
        j.bssType = MCNCT_BSS_INFRA;
        // As the upper MAC's connection does before its join: the BSS's RSSI
        // (QNL's host-driven rate scaling seeds its first rate from it).
        mibOrdTblSet(fpGetMib(context_.lowerMac)->ordTbl, MIB_ORD_BSS_RSSI, static_cast<ULONG>(kTrafficApDbm));
        step("join", OID_ZWLAN_JOIN_REQ, &j, sizeof j);
        MCNCT_LINK_OID link{};
        std::memcpy(link.mac, spec.bssid.data(), sizeof link.mac);
        link.kind = 1;
        step("add link (the AP)", OID_ZWLAN_ADD_LINK, &link, sizeof link);
        USHORT aid = 1;
        step("post-join (association id 1)", OID_ZWLAN_POST_JOIN_REQ, &aid, sizeof aid);
        // The upper MAC's mark of the completed association: the BSS's PHY type (802.11g).
        mibOrdTblSet(mib->ordTbl, MIB_ORD_ASSOC_PHY_ID, dot11_phy_type_erp);
        // Bit 1 of the ERP information element, Use Protection. The same spec is changed and sent
        // again, so the second beacon differs from the first in this element alone as far as this
        // method sets it.
        spec.erp = 0x02;
        air(spec);
        say("upper MAC: the AP's beacon now asks for protection");
        hand_down(spec, MIB_VORD_JOIN_BEACON);
        step("refresh", OID_ZWLAN_BSS_TABLE_ACTIVE_ENTRY_CHANGED, spec.bssid.data(), 6);
        bool traffic = true;
        if (options_.scenario == "traffic") {
            // The traffic scenario is a separate function and cannot reach this object, so
            // printing and waiting are passed in as callbacks. Its text goes through "%s" so that
            // a percent sign in it is not read as a format. It runs between the refresh and the
            // termination, while the connection stands.
            TrafficHost host{context_.lowerMac, upper_, adapter_.get(), &pcap, &ap,
                             [](const char* text) { say("%s", text); },
                             [this](uint64_t ms) { run_until([] { return false; }, ms); }, options_.amsdu,
                             &medium, options_.blockAck};
            traffic = traffic_scenario(host);
        }
        step("termination", OID_ZWLAN_TERMINATION_REQ, nullptr, 0);
        const auto& fw = adapter_->firmware();
        // Judged on the firmware's own view after the termination, not on the statuses of the
        // requests: there has to be an RXON, its filter word has to be exactly 0x04, and exactly
        // one station has to be left. `traffic` stays true when no traffic was asked for.
        const bool ok = traffic && fw.rxon && fw.rxon->filter == 0x04 && fw.stations.size() == 1;
        say("connection %s", ok ? "played to its end" : "did not end as expected");
        close_upper();
        return ok;
    }
    // The upper MAC's scan of the active 2.4 GHz channels as the firmware
    // decoded it; its probes go into the capture. Verbose, first the channel
    // tables the spectrum service filled at start and the masks it wrote to
    // the registry.
    bool scan(air::PcapWriter& pcap) {
        // The walk over the tables is needed without --verbose too, because it collects the
        // channels that go into the request; the option adds the printing alone.
        MIB_CH_TBL* t = fpGetMib(context_.lowerMac)->chTbl;
        std::vector<UCHAR> active;
        const bool verbose = options_.verbose;
        for (ULONG band = 0; band < MIB_CH_NUM_BANDS; ++band) {
            if (verbose) say("channel table, %s:", band == 0 ? "2.4 GHz" : "5 GHz");
            for (ULONG ch = 0; ch < MIB_CH_NUM_CHANNELS; ++ch) {
                const MIB_CH_ENTRY& e = t->bands[band][ch];
                // Entries with a zero eeprom word are passed over, so they are neither printed nor
                // scanned.
                if (e.eeprom == 0) continue;
                MSPCTRM_CURRENT_HEAD h;
                std::memcpy(&h, &e.current, sizeof h);
                MSPCTRM_EEPROM_INFO fat;
                std::memcpy(&fat, &e.eepromFat, sizeof fat);
                static const char* kPairing[] = {"-", "control", "?", "extension", "both"};
                if (verbose)
                    say("  channel %3lu  %4u MHz  flags 0x%02X  power %2u  40 MHz %s", static_cast<unsigned long>(ch),
                    dev::Adapter::channel_mhz(band == 0, static_cast<uint16_t>(ch)), h.flags, h.currentPower,
                    fat.pairing <= 4 ? kPairing[fat.pairing] : "?");
                // Both bits of 0x09 have to be set: flags 0x0B qualify (0x0B & 0x09 = 0x09), flags
                // 0x08 do not. Channels of band 1 are printed but not collected.
                if (band == 0 && (h.flags & 0x09) == 0x09) active.push_back(static_cast<UCHAR>(ch));
            }
        }
        for (const char* name : {"ChannelMaskBand24B", "ChannelMaskBand24G", "ChannelMaskBand52", "ChannelMaskBand52J"}) {
            const sim::RegistryValue* v = sim::registry_value(sim::test_adapter_handle(), name);
            // A value that does not exist in the registry prints as 0, the same as one that was
            // stored as 0.
            if (verbose) say("registry %s = 0x%08X", name, v != nullptr ? v->integer : 0u);
        }
        // The upper MAC's request: every active 2.4 GHz channel, a probe for any SSID.
        std::vector<uint8_t> buffer(sizeof(SCAN_REQUEST));
        SCAN_REQUEST r{};
        r.band = 0;
        r.timeTu = 100;
        // Capped at the size of the request's channel array. The verdict below compares with
        // active.size(), not with this count, so a list that had to be cut would make the scan
        // count as failed.
        r.channelCount = static_cast<UCHAR>(std::min<size_t>(active.size(), MSCN_MAX_CHANNELS));
        for (ULONG i = 0; i < r.channelCount; ++i) {
            r.channels[i].channel = active[i];
            r.channels[i].scanType = 1;
            r.channels[i].include = 1;
            r.channels[i].activeDwell = 30;
            r.channels[i].passiveDwell = 110;
        }
        static const uint8_t probe[] = {0x40, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0x02, 0x57, 0x56, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x02, 0x04, 0x0B, 0x16};
        r.probeLength = sizeof probe;
        // The request is copied in after its last field is set, and the probe is appended behind
        // it. The buffer then holds sizeof(SCAN_REQUEST) bytes followed by the probe's, whose
        // number stands in probeLength.
        std::memcpy(buffer.data(), &r, sizeof r);
        buffer.insert(buffer.end(), std::begin(probe), std::end(probe));
        step("scan request", OID_ZWLAN_SCAN_REQ, buffer.data(), static_cast<ULONG>(buffer.size()));
        run_until([this] { return !adapter_->scanning(); }, 5000);  // the firmware's run of it
        const auto& fw = adapter_->firmware();
        // Has to come before back() below, which is undefined on an empty list.
        if (fw.scans.empty()) {
            say("the firmware got no scan");
            return false;
        }
        const dev::ScanView& v = fw.scans.back();
        say("firmware: scan of %u channels, probe %zu bytes at rate code 0x%02X, quiet time %u", v.channel_count,
            v.probe.size(), static_cast<unsigned>(v.probe_tx.rate & 0xFF), v.quiet_time);
        for (const dev::ScanChannelView& c : v.channels)
            say("firmware:   channel %2u %s, dwell %u/%u TU, power 0x%02X 0x%02X", c.channel,
                (c.scan_type & 1) ? "active " : "passive", c.active_dwell, c.passive_dwell, c.power_a, c.power_b);
        // The probes are written after the scan has ended, but with the time at which each one was
        // sent, so the capture keeps the real spacing between the channels.
        for (const dev::Adapter::AirFrame& f : adapter_->air_log()) {
            air::RadioInfo ri;
            ri.frequency_mhz = f.mhz;
            ri.rate_500k = f.rate_500k;
            pcap.write(f.time, ri, f.frame);
            say("air: probe request at %u MHz", f.mhz);
        }
        step("scan complete", OID_ZWLAN_SCAN_COMPLETE, nullptr, 0);
        // One probe per active channel is expected: with 11 active channels the firmware has to
        // report a scan of 11 and the air log has to hold 11 frames.
        const bool ok = v.channel_count == active.size() && adapter_->air_log().size() == active.size();
        say("scan %s", ok ? "played to its end" : "did not go as expected");
        return ok;
    }

    // Plays one request of the upper MAC and gives the driver 5 ms to act on it. The status is
    // printed and not returned, so a refused request does not stop a scenario; join() and scan()
    // judge by what the firmware has at the end. The cast is there because the call takes a
    // non-const buffer.
    void step(const char* what, ULONG oid, const void* buffer, ULONG length) {
        ULONG done = 0, needed = 0;
        const NTSTATUS s =
            mmacAlMpSetInformation(context_.lowerMac, oid, const_cast<void*>(buffer), length, &done, &needed);
        say("upper MAC: %s: 0x%08X", what, static_cast<unsigned>(s));
        run_until([] { return false; }, 5);
    }
    void hand_down(const beacon::Spec& spec, ULONG ordinal) {
        beacon::OidBuffer b(spec, ordinal);
        // A failed copy is noted on the time line, and the record is handed down all the same.
        if (!b.copied()) say("the beacon record did not copy");
        step("beacon record", OID_ZWLAN_BEACON_ORDINAL_UPDATED, b.data(), b.length());
    }

    bool initialise(NDIS_HANDLE h) {
        // Opened first, because nicstart::initialize() below is given the handle. finish() closes
        // it, also when the initialisation fails.
        nicstart::open_configuration(h, &config_);
        context_.upperMac = nullptr;  // no upper MAC yet
        context_.driverBuild = DRIVER_BUILD;
        context_.driverVersion = DRIVER_VERSION;
        const NTSTATUS s = nicstart::initialize(collector_, context_, h, config_, *adapter_);
        if (s != STATUS_SUCCESS) {
            say("lower MAC initialisation failed: 0x%08X", static_cast<unsigned>(s));
            return false;
        }
        tesk_ = context_.tesk;
        say("lower MAC \"%s\" built: %u services, MIB \"%s\"", context_.lowerMac->name,
            static_cast<unsigned>(fpGetNumOfRegisteredServices(context_.lowerMac)),
            fpGetMib(context_.lowerMac)->name);
        // The family flag is tested first, so a family with the interrupt-cause table is shown
        // with it even when --msi was given.
        const char* mode = (tesk_->config.flags & TESK_FAMILY_VLN) ? "interrupt-cause table"
                           : (tesk_->config.flags & TESK_CFG_MSI) ? "message-signalled"
                                                                   : "line";
        say("NIC layer initialised: %u transmit queues, %s interrupts", tesk_->config.numTxQueues, mode);
        // Taken over before the first report(), which would otherwise print a change from the
        // member's initial value to the state found here.
        state_ = prvTeskGetNicStateId(tesk_);
        say("NIC state %s", state_name(state_));
        return true;
    }

    // The system service's mark that the first setup finished.
    bool setup_complete() const { return nicstart::setup_complete(context_.lowerMac); }

    const MSYS_CONTEXT* msys() const {
        // Looked up afresh on each call, so that no pointer outlives the lower MAC: after
        // shutdown() has cleared lowerMac the answer is null. The lookup goes by the service's
        // registered name, so the text has to match it exactly.
        return context_.lowerMac != nullptr
                   ? reinterpret_cast<const MSYS_CONTEXT*>(fpGetServiceByName(context_.lowerMac, "MMAC SYS SERVICE"))
                   : nullptr;
    }
    ULONG msys_state() const {
        const MSYS_CONTEXT* sys = msys();
        // Without a service the answer is Start, which spares the callers a null test but cannot
        // be told from a service that is really in that state. report() therefore checks lowerMac
        // itself.
        return sys != nullptr ? sys->state : MSYS_STATE_START;
    }

    uint32_t version() const {
        return dev::fw::version(adapter_->info().mac_type);
    }

    // The family's table row that translates a command from its record.
    const MHIFF_CMD_ROW* command_row(ULONG id) const {
        // A family without a table gives a null pointer here; the loop condition tests it on each
        // round, so the search ends at once and null is returned.
        const MHIFF_FAMILY* f = mhiffFamilyForFlags(tesk_->config.flags & TESK_FAMILY_MASK);
        for (ULONG i = 0; f != nullptr && i < f->commandCount; ++i)
            if (f->commands[i].commandId == id && f->commands[i].row == 0) return &f->commands[i];
        return nullptr;
    }

    // An RXON in the driver's own layout, through the lower MAC's send path
    // (translated for the family there), in a flow of the lower MAC.
    void send_rxon(uint16_t channel) {
        static_assert(sizeof(RXON_CMD) == RXON_CMD_SIZE);
        RXON_CMD rxon{};
        // The same six bytes stand as the sender's address in the probe requests of scan() and
        // send_probe_request(). They are separate copies and have to be changed together.
        const UCHAR node[6] = {0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
        std::memcpy(rxon.nodeAddress, node, sizeof rxon.nodeAddress);
        rxon.rxChain = 0x1406;        // chains A and B valid, one active, one for MIMO
        rxon.ofdmBasicRates = 0x15;   // 6, 12, 24 Mbit/s
        rxon.cckBasicRates = 0x0F;    // 1, 2, 5.5, 11 Mbit/s
        rxon.flags = RXON_FLG_BAND_24G;
        rxon.channel = channel;
        CURRENT_FLOW* flow = cfConstruct(context_.lowerMac);
        // With no flow nothing is sent and OnDone() is not called, so the wait in run() goes on
        // until its 50 ms are used up and the bring-up continues from there. The same goes for the
        // early returns in the next two methods.
        if (flow == nullptr) {
            say("no flow for the RXON");
            return;
        }
        HOST_CMD cmd{static_cast<UCHAR>(HC_RXON), 0, &rxon, 0, flow};
        const NTSTATUS s = mmacAlSendCommandEx(context_.lowerMac, &cmd, nullptr, nullptr, OnDone, "wavrex-sim");
        cfDestruct(flow);
        // Printed after the send because the length starts as 0 in the record above; what is shown
        // is the value after the send path has worked on it.
        say("RXON for channel %u sent (%u bytes): 0x%08X", channel, static_cast<unsigned>(cmd.length),
            static_cast<unsigned>(s));
    }

    // The RXON's broadcast station, which the firmware needs for group frames.
    void send_broadcast_station() {
        ADD_STA_CMD add{};
        std::memset(add.address, 0xFF, sizeof add.address);
        // The id of the broadcast station depends on the family, so it is asked for and not
        // written out; a family without one ends the method here.
        if (utilGetBCastByInterface(0, fpGetMib(context_.lowerMac)->ordTbl, &add.stationId) != STATUS_SUCCESS) {
            say("no broadcast station for this family");
            return;
        }
        CURRENT_FLOW* flow = cfConstruct(context_.lowerMac);
        if (flow == nullptr) return;
        HOST_CMD cmd{static_cast<UCHAR>(HC_ADD_STA), 0, &add, add.stationId, flow};
        const NTSTATUS s = mmacAlSendCommandEx(context_.lowerMac, &cmd, nullptr, nullptr, OnDone, "wavrex-sim");
        cfDestruct(flow);
        say("broadcast station %u added: 0x%08X", add.stationId, static_cast<unsigned>(s));
    }

    // A broadcast probe request on data queue 0, copied into the slot buffer,
    // with the family's TX command in front of it.
    void send_probe_request() {
        static const UCHAR probe[] = {0x40, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0x02, 0x57, 0x56, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0x10, 0x00,
                                      0x00, 0x00,  // any SSID
                                      0x01, 0x08, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
        // The last part of the test protects the descriptor: translate() below is told to write
        // row->length bytes into desc.txCommand, so a longer command must not get that far.
        const MHIFF_CMD_ROW* row = command_row(HC_TX);
        if (row == nullptr || row->translate == nullptr || row->length > TX_FRAME_CMD_BYTES) {
            say("no TX command for this family");
            return;
        }
        UCHAR record[TX_CMD_SIZE] = {};
        // The frame is 36 bytes, and with the 4 of its FCS the length is 40. It is stored in one
        // byte, which holds a frame of up to 251 bytes before the FCS.
        record[0] = sizeof probe + 4;  // on the air with its FCS
        record[52] = 0x0D;             // 6 Mbit/s
        const ULONG unlimited = 0xFFFFFFFF;  // lifetime: a frame of lifetime 0 is dropped unsent
        std::memcpy(record + offsetof(HC_TX_RECORD, lifetime), &unlimited, sizeof unlimited);
        // To the broadcast station the RXON made the firmware add.
        for (const auto& [id, station] : adapter_->firmware().stations)
            if (std::all_of(station.address_block.begin(), station.address_block.begin() + 6,
                            [](uint8_t b) { return b == 0xFF; }))
                record[8] = id;
        // Static because the frame completes after this method has returned and the chain from
        // descriptor to data has to exist until then. They keep the values of an earlier call, so
        // the structures are cleared or assigned again below before use. A second frame must not
        // be sent before the first has completed.
        static MDL mdl;
        static NET_BUFFER nb;
        static NET_BUFFER_LIST packet;
        static TX_FRAME_NODE node;
        static TX_FRAME_DESC desc;
        static int flow;
        nb = {};
        packet = {};
        node = {};
        desc = {};
        row->translate(record, desc.txCommand, static_cast<USHORT>(row->length));
        desc.txCommandLength = static_cast<USHORT>(row->length);
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, const_cast<UCHAR*>(probe), const_cast<UCHAR*>(probe),
                  sizeof probe, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = sizeof probe;
        packet.FirstNetBuffer = &nb;
        node.packet = &packet;
        desc.node = &node;
        desc.flow = &flow;
        desc.frameLength = sizeof probe;
        desc.byteCount = static_cast<USHORT>(sizeof probe);
        desc.copy = 1;
        desc.pushWritePointer = 1;
        const NTSTATUS s = teskSendFragment(tesk_, 0, &desc, nullptr, OnDone);
        say("probe request queued on queue 0 (%zu bytes): 0x%08X", sizeof probe, static_cast<unsigned>(s));
    }

    // Runs the machine in small steps and prints what changed.
    template <typename Pred>
    void run_until(Pred done, uint64_t budget_ms) {
        // sim::now() counts in units of 100 ns, 10000 to a millisecond: a budget of 50 ms puts the
        // end 500000 units ahead. The time is virtual, so a long budget costs computing time and
        // not real waiting.
        const uint64_t end = sim::now() + budget_ms * 10000;
        // The condition is asked before the clock is moved, so one that already holds costs no
        // time. With steps of 10 us, a wait may overrun the moment it became true by up to one
        // step.
        while (!done() && sim::now() < end) {
            sim::advance_us(10);
            report();
        }
        // Needed for the case in which the loop did not run at all: what happened since the last
        // report is printed even then.
        report();
    }

    void report() {
        // The adapter's logs grow at the end, and the *_seen_ members remember how far they were
        // printed. A call therefore prints what is new since the last one, and calling it twice in
        // a row prints nothing the second time.
        const auto& log = adapter_->command_log();
        for (; commands_seen_ < log.size(); ++commands_seen_) {
            const dev::Adapter::Command& c = log[commands_seen_];
            std::string what;
            // Commands are laid out differently from one MAC type to another, and the dialect says
            // how to read them. Where there is none, or a payload cannot be read, the line appears
            // without the decoded part.
            if (auto d = dev::dialect_of_mac_type(adapter_->info().mac_type)) {
                char b[160] = "";
                if (c.id == HC_RXON) {
                    if (auto r = dev::read_rxon(*d, c.payload)) {
                        std::snprintf(b, sizeof b, ", BSSID %s, flags 0x%08X, filter 0x%02X, AID %u",
                                      mac(r->bssid).c_str(), r->flags, r->filter, r->association_id);
                        // The BSSID, filter and association id are added in the join scenario
                        // alone, where they change from step to step.
                        what = " RXON: node " + mac(r->node) + ", channel " + std::to_string(r->channel) +
                               ((r->flags & 1) ? " (2.4 GHz)" : " (5 GHz)") +
                               (options_.scenario == "join" ? b : "");
                    }
                } else if (c.id == HC_RXON_ASSOC) {
                    if (auto r = dev::read_rxon_assoc(*d, c.payload)) {
                        std::snprintf(b, sizeof b, " RXON_ASSOC: flags 0x%08X, filter 0x%02X, basic 0x%02X/0x%02X",
                                      r->flags, r->filter, r->ofdm_basic, r->cck_basic);
                        what = b;
                    }
                } else if (c.id == HC_RXON_TIMING) {
                    if (auto t = dev::read_rxon_timing(c.payload)) {
                        std::snprintf(b, sizeof b, " RXON_TIMING: interval %u TU, init %u us, listen %u",
                                      t->beacon_interval, t->beacon_init, t->listen_interval);
                        what = b;
                    }
                } else if (c.id == HC_ADD_STA) {
                    if (auto a = dev::read_add_sta(*d, c.payload)) {
                        // The address takes the first six bytes of the block and the station id is
                        // its byte 8. send_probe_request() relies on the same first six bytes to
                        // find the broadcast station.
                        std::array<uint8_t, 6> m{};
                        std::copy(a->address_block.begin(), a->address_block.begin() + 6, m.begin());
                        std::snprintf(b, sizeof b, " ADD_STA: %s id %u, flags 0x%08X, rate 0x%04X",
                                      mac(m).c_str(), a->address_block[8], a->station_flags, a->rate_word);
                        what = b;
                    }
                } else if (c.id == HC_APSD) {
                    if (auto a = dev::read_apsd(c.payload)) {
                        std::snprintf(b, sizeof b, " APSD: flags 0x%X, TID mask 0x%02X", a->words[0], a->words[3]);
                        what = b;
                    }
                }
            }
            say("firmware: host command 0x%02x on queue %u (%zu bytes)%s", c.id, c.queue, c.payload.size(),
                what.c_str());
        }
        const auto& frames = adapter_->frame_log();
        for (; frames_seen_ < frames.size(); ++frames_seen_) {
            const dev::Adapter::Frame& f = frames[frames_seen_];
            if (f.refused)
                say("firmware: frame on queue %u (%zu bytes) refused", f.queue, f.frame.size());
            else if (f.expired)
                say("firmware: frame on queue %u (%zu bytes) expired before it went", f.queue, f.frame.size());
            else
                say("firmware: frame on queue %u (%zu bytes) sent on the air, reported with status %u", f.queue,
                    f.frame.size(), f.status);
        }
        capture_transmissions(*adapter_, pcap_, transmissions_seen_);
        // Compares counts, so several alives between two reports give a single line.
        if (adapter_->alives_sent() > alives_seen_) {
            alives_seen_ = adapter_->alives_sent();
            say("firmware: alive sent");
        }
        // lowerMac is tested because msys_state() answers Start once the lower MAC is gone, which
        // would be printed as a change of state after the halt.
        if (const ULONG m = msys_state(); context_.lowerMac != nullptr && m != msys_state_) {
            say("system service %s -> %s", msys_state_name(msys_state_), msys_state_name(m));
            msys_state_ = m;
        }
        for (const std::string& line : g_host.pending) say("%s", line.c_str());
        g_host.pending.clear();
        if (tesk_ != nullptr) {
            const NIC_STATE_ID s = prvTeskGetNicStateId(tesk_);
            if (s != state_) say("NIC state %s -> %s", state_name(state_), state_name(s));
            // `state_` still holds the previous state here, so the error log is printed once, on
            // entering Error, and not with each report that follows. The assignment below has to
            // stay after this test. Slot 0 is read only when at least one dump was taken.
            if (s == NIC_STATE_ERROR && state_ != s && tesk_->nicDbg->dumpCount > 0) {
                const ULONG* w = tesk_->nicDbg->errorSlots[0].words;
                say("firmware error log read: %u entries, first error 0x%08X at 0x%08X", w[0], w[1], w[2]);
            }
            state_ = s;
        }
    }

    bool shutdown() {
        // A second call does nothing and reports success, so a scenario can shut down itself for
        // the result and finish() can still call this for paths that did not.
        if (context_.lowerMac == nullptr) return true;
        say("halt");
        mmacAlMpHalt(context_.lowerMac);
        // Placed between the halt and the destruction, because report() reads the NIC state and
        // the system service, and both are gone a few lines later.
        report();
        const NTSTATUS s = mmacAlMpCleanup(context_.lowerMac);
        mmacAlMpDestruct(context_.lowerMac);
        // The pointers are cleared together: report() and msys() take null as the sign that there
        // is nothing left to ask.
        context_.lowerMac = nullptr;
        context_.tesk = nullptr;
        tesk_ = nullptr;
        return s == STATUS_SUCCESS;
    }

    int finish(int code, size_t frames = 0) {
        // Covers an initialisation that failed halfway; after a normal scenario the lower MAC is
        // already gone. The order that follows is fixed: the driver, its configuration, the trace
        // log, the memory layer, and last the adapter, so that conclude() checks a machine with
        // nothing left on it.
        if (context_.lowerMac != nullptr) shutdown();
        if (config_ != nullptr) NdisCloseConfiguration(config_);
        config_ = nullptr;
        logFree();
        OsMemRelease();
        adapter_.reset();
        return conclude(code, options_, frames);
    }

    Options options_;
    std::unique_ptr<dev::Adapter> adapter_;
    TESK_CONTEXT* tesk_ = nullptr;
    MDC_CONTEXT collector_{};
    // Shared with the driver: nicstart::initialize() fills in the lower MAC and the NIC layer,
    // open_upper() adds the listener, and shutdown() clears what the driver had. Driver code holds
    // references to it, so it has to outlive the lower MAC.
    ADAPTER_CONTEXT context_{};
    NDIS_HANDLE config_ = nullptr;
    FLOW_PROCESSOR* upper_ = nullptr;
    NIC_STATE_ID state_ = NIC_STATE_OTHER;
    // Position in the adapter's command log up to which report() has printed; the next two are the
    // same for frames and transmissions.
    size_t commands_seen_ = 0;
    size_t frames_seen_ = 0;
    size_t transmissions_seen_ = 0;
    air::PcapWriter* pcap_ = nullptr;  // the capture of the run
    unsigned alives_seen_ = 0;
    ULONG msys_state_ = MSYS_STATE_START;
};

// ---- The whole driver ---------------------------------------------------------------

// The driver's last `count` trace points, oldest first.
constexpr ULONG kTracePointsShown = 8;
void print_trace_points(ULONG count) {
    const LOG_BLOCK* log = logGetBlock();
    if (log == nullptr) return;
    // The ring wraps; entries never written have no function.
    const ULONG next = log->ringIndex % LOG_RING_ENTRIES;
    // Limited to the ring's size; a larger count would make the subtraction below go past zero and
    // show entries twice.
    const ULONG shown = count < LOG_RING_ENTRIES ? count : LOG_RING_ENTRIES;
    // Walks from the oldest entry asked for to the newest. `next` is the slot to be written next:
    // with next = 2 and 8 entries shown, k = 8 starts six slots before the ring's end and k = 1
    // finishes at slot 1. The ring size is added before the subtraction so that the unsigned index
    // does not go below zero.
    for (ULONG k = shown; k > 0; --k) {
        const LOG_TRACE_ENTRY& e = log->ring[(next + LOG_RING_ENTRIES - k) % LOG_RING_ENTRIES];
        if (e.function != nullptr) std::fprintf(g_out, "    %s:%u\n", e.function, static_cast<unsigned>(e.line));
    }
}

// The whole driver as NDIS loads it: DriverEntry, initialise, restart, the
// operating system's first queries, hang checks, pause, halt and unload.
int run_load(const Options& o) {
    air::PcapWriter pcap(o.pcap);
    if (!capture_open(pcap, o)) return EXIT_USAGE;
    reset_machine();
    host::Ndis6Host h;
    // Hooked up before load(), so that the calls made while the driver loads are on the time line
    // as well.
    h.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_out, e); };
    std::unique_ptr<dev::Adapter> adapter = make_adapter(o);
    if (o.fault == "port-refused") {
        say("fault: NDIS refuses the driver's port");
        // Set before initialize(), since that is where a refused port has to make itself felt.
        h.refuse_port_allocation(true);
    }
    int code = 0;
    // A reference of the simulator's own keeps the driver's trace ring
    // through a failed start's unwinding, to say where it failed.
    OsMemInitialize();
    logAlloc();
    // Three ways lead on from here, and each gives up the simulator's references to the log and
    // the memory layer exactly once. After a failed start this happens after the trace points are
    // printed; after a good start it happens at once, so that the driver's own references are the
    // ones that count from then on.
    if (h.load(DriverEntry) != STATUS_SUCCESS) {
        code = EXIT_SCENARIO_FAILED;
        logFree();
        OsMemRelease();
    } else if (h.initialize(sim::test_adapter_handle(), adapter->resources()) != NDIS_STATUS_SUCCESS) {
        say("the driver did not start (the event log below says where); its %strace points:",
            o.verbose ? "" : "last ");
        print_trace_points(o.verbose ? LOG_RING_ENTRIES : kTracePointsShown);
        logFree();
        OsMemRelease();
        code = EXIT_SCENARIO_FAILED;
        h.unload();
    } else {
        logFree();
        OsMemRelease();
        // Belongs to the driver. It is read for the last time before halt(); the lines after that
        // do not touch it.
        auto* ctx = static_cast<ADAPTER_CONTEXT*>(h.adapter_context());
        say("miniport state %s", MiniportStateName(ctx->miniportState));
        h.restart();
        say("miniport state %s", MiniportStateName(ctx->miniportState));
        UCHAR buffer[1024];
        for (NDIS_OID oid : {OID_GEN_SUPPORTED_LIST, OID_DOT11_CURRENT_ADDRESS, OID_GEN_VENDOR_DRIVER_VERSION,
                             OID_DOT11_CURRENT_OPERATION_MODE})
            h.query(oid, buffer, sizeof buffer);
        // What the adapter can do, as the operating system decodes it.
        for (const std::string& line : host::caps::query(h).lines()) say("OS: %s", line.c_str());
        if (o.fault == "surprise-removal") {
            // The function leaves the bus; NDIS tells the miniport, pauses it
            // and halts it as removed.
            say("fault: the adapter is removed from the bus");
            adapter->surprise_remove();
            h.device_pnp_event(NdisDevicePnPEventSurpriseRemoved, nullptr, 0);
            h.pause();
            say("miniport state %s", MiniportStateName(ctx->miniportState));
            h.halt(NdisHaltDeviceSurpriseRemoved);
        } else {
            // Comes before the run, so that the fault is in force for all of it and the driver's
            // reaction falls before the pause.
            inject_fault(*adapter, o);
            h.run(3000);
            h.pause();
            say("miniport state %s", MiniportStateName(ctx->miniportState));
            h.halt();
        }
        h.unload();
    }
    // This scenario captures in one go at the end, where the Simulation does so with each report.
    // It has to stay before adapter.reset(), since the transmissions are read from the adapter.
    size_t captured = 0;
    capture_transmissions(*adapter, &pcap, captured);
    adapter.reset();
    return conclude(code, o, pcap.frames());
}

}  // namespace

// Declared here and not taken from a header, so the parameters have to match the definitions; a
// difference in them shows up as an unresolved symbol at link time.
int wavrexReceiveScenario(dev::Family family, bool msi, const std::string& pcapPath, FILE* out,
                          bool blockAck = false);
int wavrexBssScenario(dev::Family family, const std::string& pcapPath, FILE* out);

// The scan scenario with the access points of the file or the embedded set.
static int run_scan(const Options& o) {
    ScanScenarioOptions s;
    s.family = o.family;
    s.msi = o.msi;
    s.pcap = o.pcap;
    s.ssids = o.ssids;
    s.scanView = o.scanView;
    s.verbose = o.verbose;
    s.surpriseRemoval = o.fault == "surprise-removal";
    // The embedded set goes in first and a file replaces it. load() returns an empty string on
    // success, and the message it returns otherwise already begins with the file's name.
    s.aps = apfile::default_aps();
    if (!o.apsFile.empty()) {
        if (const std::string error = apfile::load(o.apsFile, &s.aps); !error.empty()) {
            std::fprintf(stderr, "wavrex-sim: %s\n", error.c_str());
            return EXIT_USAGE;
        }
    }
    return wavrexScanScenario(s, g_out);
}

// The connect scenario with the access points of the file or the embedded set.
static int run_connect(const Options& o) {
    ConnectScenarioOptions c;
    c.family = o.family;
    c.msi = o.msi;
    c.pcap = o.pcap;
    // Without --ssid the scenario's own default name stays, and the test on ap.ssid further down
    // then compares with that.
    if (!o.ssids.empty()) c.ssid = o.ssids.front();
    c.verbose = o.verbose;
    // Spelled out as "open" because the same text also chooses the security of the embedded access
    // points below.
    c.security = o.security.empty() ? "open" : o.security;
    c.passphrase = o.passphrase;
    if (!o.pmk.empty()) {
        std::array<uint8_t, 32> pmk{};
        // Two digits make a byte: i = 1 reads characters 2 and 3. parse() has already made sure of
        // 64 hex digits, so stoul has no reason to throw. Without --pmk the field stays unset,
        // which differs from a key of zeros.
        for (size_t i = 0; i < pmk.size(); ++i) pmk[i] = static_cast<uint8_t>(std::stoul(o.pmk.substr(2 * i, 2), nullptr, 16));
        c.pmk = pmk;
    }
    if (!o.cckm.empty()) {
        ConnectScenarioOptions::Cckm k;
        for (size_t i = 0; i < k.krk.size(); ++i) k.krk[i] = static_cast<uint8_t>(std::stoul(o.cckm.substr(2 * i, 2), nullptr, 16));
        // The second key starts at character 33, behind the first key's 32 digits and the comma.
        // For i = 0 characters 33 and 34 are read, for i = 31 characters 95 and 96, the end of the
        // 97.
        for (size_t i = 0; i < k.btk.size(); ++i)
            k.btk[i] = static_cast<uint8_t>(std::stoul(o.cckm.substr(33 + 2 * i, 2), nullptr, 16));
        c.cckm = k;
    }
    c.qos = o.qos;
    c.coex = o.coex;
    c.aps = apfile::connect_aps(c.security);
    // Switches WMM on in the embedded access points that carry the name to connect to. It happens
    // before a file is loaded, so access points from a file keep the setting the file gives them,
    // whatever --qos says.
    if (o.qos)
        for (air::ApConfig& ap : c.aps)
            if (ap.ssid == c.ssid) ap.wmm = true;
    if (!o.apsFile.empty()) {
        // Passing c.bluetooth is what makes a "bluetooth" key acceptable. The scan and streams
        // runners leave that argument out, and a file with the key is refused there.
        if (const std::string error = apfile::load(o.apsFile, &c.aps, &c.bluetooth); !error.empty()) {
            std::fprintf(stderr, "wavrex-sim: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        // Can be tested only now, because whether there is a Bluetooth time line is known once the
        // file has been read.
        if (c.bluetooth && !c.coex) {
            std::fprintf(stderr, "wavrex-sim: %s: bluetooth: needs --coex\n", o.apsFile.c_str());
            return EXIT_USAGE;
        }
    }
    return wavrexConnectScenario(c, g_out);
}

// The streams scenario: connect's start with the home APs of the kind asked
// for, VI and VO under admission control, the stream-metrics element in the
// admission, and the AP's script for the third request (two delays, a
// refusal; WMM the refusal); the file's APs in their place when one is given.
static int run_streams(const Options& o) {
    ConnectScenarioOptions c;
    c.family = o.family;
    c.msi = o.msi;
    c.pcap = o.pcap;
    c.verbose = o.verbose;
    c.qos = true;
    c.streams = true;
    c.aps = apfile::connect_aps("open");
    const std::string kind = o.qosKind.empty() ? "wmm" : o.qosKind;
    c.qosProtocols = kind == "11e" ? 2 : 1;
    for (air::ApConfig& ap : c.aps) {
        // The changes go to the access points of the network's name, whichever their channel;
        // others in the list stay as they were.
        if (ap.ssid != c.ssid) continue;
        // "wmm-sa" sets both WMM flags, "wmm" the first alone, and "11e" sets neither and uses
        // `qos` in their place.
        ap.qos = kind == "11e";
        ap.wmm = kind != "11e";
        ap.wmm_sa = kind == "wmm-sa";
        ap.edca.ac[2].acm = ap.edca.ac[3].acm = true;
        // In the script below the two leading zeros admit the first two requests. The third one
        // then meets 47 twice, the delays, and 37, the refusal; for plain WMM the refusal follows
        // directly.
        ap.admission.ts_metrics = 100;
        ap.admission.reassoc_tspec = true;
        // WMM has no delay status: its refusal alone.
        ap.admission.script = kind == "wmm" ? std::vector<uint16_t>{0, 0, 37} : std::vector<uint16_t>{0, 0, 47, 47, 37};
    }
    // The file's list takes the place of the one prepared above, so the admission settings and the
    // script do not carry over to access points from a file.
    if (!o.apsFile.empty()) {
        if (const std::string error = apfile::load(o.apsFile, &c.aps); !error.empty()) {
            std::fprintf(stderr, "wavrex-sim: %s\n", error.c_str());
            return EXIT_USAGE;
        }
    }
    return wavrexConnectScenario(c, g_out);
}

int main(int argc, char** argv) {
    Options o;
    // Zero is an exit as well, from a listing or the help text; -1 alone goes on to a scenario.
    if (const int code = parse(argc, argv, &o); code >= 0) return code;
    scenario::register_code_names();
    if (o.scenario == "load") return run_load(o);
    if (o.scenario == "receive") return wavrexReceiveScenario(o.family, o.msi, o.pcap, g_out, o.blockAck);
    if (o.scenario == "bss") return wavrexBssScenario(o.family, o.pcap, g_out);
    if (o.scenario == "ibss") return wavrexIbssScenario(o.family, o.msi, o.pcap, g_out);
    if (o.scenario == "scan") return run_scan(o);
    if (o.scenario == "connect") return run_connect(o);
    if (o.scenario == "streams") return run_streams(o);
    // The braces fill the options by position. Several neighbours are plain flags, so a changed
    // order in that struct would still compile and swap their meaning; the calls of this form
    // below have the same property.
    if (o.scenario == "rate") return wavrexRateScenario({o.family, o.msi, o.pcap, o.legacy, o.sv, o.fading}, g_out);
    if (o.scenario == "app") return wavrexAppScenario({o.family, o.pcap}, g_out);
    if (o.scenario == "measure") return wavrexMeasureScenario({o.family, o.pcap}, g_out);
    if (o.scenario == "ccx") return wavrexCcxScenario({o.family, o.pcap}, g_out);
    if (o.scenario == "dls") return wavrexDlsScenario({o.family, o.pcap}, g_out);
    if (o.scenario == "engine") return wavrexEngineScenario({o.family, o.pcap, o.piping, o.engineSilent}, g_out);
    if (o.scenario == "calibrate") {
        CalibrateScenarioOptions c;
        // Left alone when no family was named, so that the scenario's own default applies and not
        // the VLN84 of this program.
        if (o.familyGiven) c.family = o.family;
        c.unit = o.unit;
        c.slots = o.slots;
        c.dumpTxIq = o.dumpTxIq;
        // Three chains at most: the mask drops higher bits, so 0xD becomes 0x5, the first and the
        // third chain.
        if (o.antennas) c.antennas = static_cast<uint8_t>(*o.antennas & 0x7);
        c.interference = o.interference;
        c.dumpLo = o.dumpLo;
        if (!o.withhold.empty()) {
            char* end = nullptr;
            // Base 0 lets the prefix decide: "0x23" and "35" are the same command, while "023" is
            // octal and gives 19.
            const unsigned long id = std::strtoul(o.withhold.c_str(), &end, 0);
            // Refuses, in this order, text without a number at its start, text with something
            // behind the number, and a number above one byte. A negative value wraps round to a
            // very large one and fails the last test.
            if (end == o.withhold.c_str() || *end != '\0' || id > 0xFF) {
                std::fprintf(stderr, "wavrex-sim: --withhold takes a command id, 0 to 0xff\n");
                return EXIT_USAGE;
            }
            c.withhold = static_cast<int>(id);
        }
        return wavrexCalibrateScenario(c, g_out);
    }
    if (o.scenario == "softap") return wavrexSoftApScenario({o.family, o.pcap, o.panTd != "off"}, g_out);
    if (o.scenario == "txpower") return wavrexTxPowerScenario({o.family, o.eepromGen, o.unit.value_or(1)}, g_out);
    if (o.scenario == "dfs") return wavrexDfsScenario({o.family, o.pcap}, g_out);
    if (o.scenario == "secure")
        return wavrexSecureScenario({o.family, o.msi, o.pcap, o.cipher.empty() ? "ccmp" : o.cipher}, g_out);
    // What is left runs on the lower MAC alone: bring-up, join, traffic, radio, ibss-lower and
    // pan-lower, told apart in run(). A scenario added to the table without a branch here or there
    // would end up playing the bring-up.
    Simulation s(o);
    return s.run();
}
