// An access point on the air: it beacons at each target beacon transmission
// time of its TSF and answers probe requests, after a short delay drawn
// from the medium's seed, with a probe response built from the same
// configuration. It hears only frames on its channel from a link above the
// sensitivity.
//
// It is the AP of an open network as IEEE 802.11-2016 has it: each station
// it knows is in state 1 (unauthenticated), 2 (authenticated) or 3
// (associated) (11.3). It authenticates (open system, and shared key when
// configured), (re)associates after the checks of 11.3.5, answers class 2
// and class 3 frames from a station not in their state with the
// deauthentication or disassociation 11.3.3 asks for, keeps an associated
// station's data (and echoes it, when asked, From-DS under its own sequence
// numbers), and acknowledges each frame addressed to it with an ACK on the
// air SIFS after the frame's end.
//
// ApConfig is plain data: a scenario or a JSON file fills it field by field;
// ap_config_problem() names the first field that no access point could send.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "air/apbarecipient.h"
#include "air/channel.h"
#include "air/medium.h"
#include "air/msdus.h"

namespace air {

enum class Security : uint8_t {
    Open,  // no privacy bit
    Wep,   // the privacy bit, no RSN or WPA element
    Wpa,   // the privacy bit and the 00-50-F2 type-1 element (TKIP)
    Wpa2,  // the privacy bit and the RSN element (CCMP, PSK)
};

// Where a raw element goes.
enum class Carry : uint8_t { Both, BeaconOnly, ProbeResponseOnly };

// 1, 2, 5.5, 11 Mbit/s (basic) and the eight OFDM rates.
inline constexpr std::array<uint8_t, 12> kDefaultApRates{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12,
                                                         0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};

struct ApConfig {
    std::string name = "ap";  // for logs
    Mac bssid{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::string ssid = "wavrex";  // at most 32 bytes
    // Hidden: beacons carry an empty SSID element and the access point
    // answers only probe requests that name its SSID.
    bool hidden = false;
    // With hidden: the beacons' SSID element holds as many zero bytes as
    // the SSID has, in place of none (both forms go on the air).
    bool hidden_zeroed = false;
    uint16_t channel = 6;
    bool band24 = true;  // the band of the channel (false: 5 GHz)
    // Capability bits beyond what the other fields give: ESS (0x0001) is
    // always set, privacy (0x0010) follows the security.
    uint16_t capability = 0x0020;  // short preamble
    uint16_t beacon_interval = 100;  // TU, at least 1
    uint8_t dtim_period = 1;         // the TIM element's DTIM period, at least 1
    // Supported rates in 500 kbit/s units, basic rates with bit 0x80; past
    // the eighth they go into the extended supported rates element.
    std::vector<uint8_t> rates{kDefaultApRates.begin(), kDefaultApRates.end()};
    bool ds = true;                     // the DS parameter set element (a 2.4 GHz AP's)
    std::optional<uint8_t> ds_channel;  // its channel when it differs from the channel
    std::optional<uint8_t> erp;         // the ERP element's flags byte (bit 1: use protection)

    struct Ht {
        uint16_t capabilities = 0x000C;  // HT capability info (SM power save off)
        bool width40 = false;            // 40 MHz: capability bit 1 and the secondary channel
        bool secondary_above = true;     // with width40: the secondary channel above, else below
        bool intolerant = false;         // 40 MHz intolerant (capability bit 14)
        uint8_t protection = 0;          // HT operation mode bits 0-1
        bool non_greenfield = false;     // HT operation: non-greenfield stations present
        bool obss_non_ht = false;        // HT operation: OBSS non-HT stations present
        uint8_t mcs_rx[2] = {0xFF, 0x00};  // supported MCS set, the first two bytes
        // The HT elements go out in the vendor form (id 221, the OUI, then
        // the whole standard element), in place of or beside the standard ones.
        bool vendor = false;
        bool standard = true;
        std::array<uint8_t, 3> vendor_oui{0x0A, 0x57, 0x56};
    };
    std::optional<Ht> ht;
    bool wmm = false;  // the 00-50-F2 type-2 parameter element
    // With wmm: the WMM-SA element (00-50-F2 type 2 subtype 5) beside it.
    bool wmm_sa = false;
    // 802.11e QoS: the QoS capability bit (APSD with edca.uapsd), the EDCA
    // parameter set (12) and the BSS load (11) in beacons and probe
    // responses; the EDCA parameter set in the (re)association response of a
    // station whose request has the QoS bit.
    bool qos = false;
    // The EDCA parameters of both (access categories by ACI: BE, BK, VI, VO;
    // TXOP in 32 us), the U-APSD flag and the parameter-set count a time
    // line changes. A WMM station's (re)association response carries the
    // WMM parameter element (its request has the WMM information element).
    struct EdcaAc {
        bool acm = false;
        uint8_t aifsn = 3;
        uint8_t ecw_min = 4, ecw_max = 10;
        uint16_t txop = 0;
    };
    struct Edca {
        std::array<EdcaAc, 4> ac{{{false, 3, 4, 10, 0}, {false, 7, 4, 10, 0}, {false, 2, 3, 4, 94}, {false, 2, 2, 3, 47}}};
        bool uapsd = false;
        uint8_t count = 0;  // 0 to 15
    };
    Edca edca;
    // Traffic-stream admission (802.11-2016 11.4, WMM admission control):
    // the medium time each category under ACM may grant (32 us per second,
    // by ACI BE, BK, VI, VO), the statuses it answers ADDTS requests with in
    // turn before it decides itself (47 goes with `ts_delay` TU), and the
    // 00-40-96 stream-metrics element (type 7) of an admission with that
    // report interval (TU; 0: none).
    struct Admission {
        std::array<uint32_t, 4> budget{{0, 0, 31250, 31250}};
        std::vector<uint16_t> script;
        uint32_t ts_delay = 300;
        uint16_t ts_metrics = 0;
        // A WMM TSPEC in a reassociation request is admitted there (the
        // response carries it with its medium time) when it fits.
        bool reassoc_tspec = false;
    };
    Admission admission;
    // What the BSS load element says. Of the configured one only the capacity
    // is taken: as a real AP, the AP counts its associated stations and
    // measures the share of each beacon interval its channel was busy.
    struct BssLoad {
        uint16_t stations = 0;
        uint8_t utilisation = 0;  // 255: busy all the time
        uint16_t capacity = 0;    // available admission capacity, 32 us per second
    };
    BssLoad bss_load;
    Security security = Security::Open;
    bool wps = false;  // the 00-50-F2 type-4 element
    // 20/40 BSS coexistence management support: the extended capabilities
    // element with bit 0 set (further bytes come from extended_capabilities).
    bool coexistence_management = false;
    std::vector<uint8_t> extended_capabilities;  // element 127's body; empty: none unless the flag above

    // The overlapping BSS scan parameters element (74), in TU or seconds as 802.11 has them.
    struct ObssScan {
        uint16_t passive_dwell = 20, active_dwell = 10;
        uint16_t trigger_interval = 300;  // seconds
        uint16_t passive_total = 200, active_total = 20;
        uint16_t delay_factor = 5, activity_threshold = 25;
    };
    std::optional<ObssScan> obss_scan;
    // The 00-50-F2 type-5 element: further SSIDs this access point serves.
    std::vector<std::string> ssid_list;
    struct Quiet {
        uint8_t count = 1, period = 0;
        uint16_t duration = 10, offset = 0;
    };
    std::optional<Quiet> quiet;
    struct ChannelSwitch {
        uint8_t mode = 1, new_channel = 1, count = 5;
    };
    std::optional<ChannelSwitch> csa;
    struct RawElement {
        uint8_t id = 221;
        std::vector<uint8_t> body;  // at most 255 bytes
        Carry carry = Carry::Both;
    };
    std::vector<RawElement> raw;  // after every other element, in this order

    // Its TSF = the virtual clock in microseconds + this (at most
    // kTsfOffsetLimitUs either way: 64-bit TSF arithmetic never overflows).
    int64_t tsf_offset_us = 0;
    // Its crystal's error in parts per million (802.11's TSF timer is
    // accurate to ±100): its TSF gains this many microseconds on the virtual
    // clock each second, so its offset to anyone else's clock drifts.
    int16_t tsf_drift_ppm = 0;
    int8_t dbm = -50;           // the link level between it and the adapter
    // The link levels between it and other stations of the air (a peer of
    // its BSS), by address: what it hears from one and sends to one is
    // measured at this level in place of dbm.
    std::map<Mac, int8_t> station_dbm;
    // The noise its link's SNR is measured against (20 MHz; air/channel.h):
    // every frame either way is lost with the PER of its rate, length and SNR.
    int8_t noise_dbm = -86;
    // Slow fading on every link, each way (none: the level alone).
    std::optional<Fading> fading;
    BlockAckConfig ba;          // how an HT one answers ADDBA requests

    // ---- stations: authentication, association, data ----
    // The authentication algorithms it accepts: open system, shared key
    // (frame 3 protected with wep_key), or both.
    enum class Auth : uint8_t { Open, SharedKey, Both };
    Auth auth = Auth::Open;
    std::vector<uint8_t> wep_key;  // with shared key: the WEP key (5 or 13 bytes), key index 0
    // A (re)association that passes every check is answered with this
    // status in place of 0 (17: full, say), and the station stays in state 2.
    std::optional<uint16_t> assoc_status;
    uint16_t max_stations = 32;             // associated at once (1 to 2007)
    uint16_t listen_interval_max = 0xFFFF;  // beacon intervals; above it: status 51
    // A BSS that runs only short preambles or only the short slot time
    // refuses a request without the capability (status 10). The privacy bit
    // of a request must always match the AP's own.
    bool short_preamble_only = false, short_slot_only = false;
    // Authentication and (re)association answered this long after the
    // request and its ACK (none: a delay drawn like a probe response's).
    std::optional<uint32_t> answer_ms;
    // What it leaves unanswered (its MAC still acknowledges unless ack).
    struct Silent {
        bool auth = false, assoc = false, ack = false;
    };
    Silent silent;
    // Percent of the frames between it and any station lost, each way
    // (drawn from the medium's seed): what it sends and what it hears; of an
    // A-MPDU to it, each member is lost by its block-ack recipient's own draw
    // (the PPDU still ends, and its BlockAck follows).
    uint8_t loss = 0;
    bool echo = false;  // each MSDU an associated station sends comes back From-DS
    // Direct links (802.11-2016 11.7): on, it forwards the DLS action frames
    // between its associated stations; off, it refuses each request (48);
    // none, it knows no DLS category and returns each such frame with the
    // category's top bit set (9.4.1.11).
    std::optional<bool> dls;
    // A station it hears nothing from this long is deauthenticated (reason
    // 4); 0 never.
    uint32_t inactivity_s = 300;

    // ---- WPA-PSK and WPA2-PSK (air/apauthenticator.h) ----
    // With a passphrase (8 to 63 characters) a WPA or WPA2 AP runs the 4-way
    // and group key handshakes with each station that associates and protects
    // its data under the keys they give (where the ciphers are built). Without
    // one it checks no RSN or WPA element and runs no handshake: its data is
    // protected under the keys a scenario or test gives it (set_protection).
    std::string passphrase;
    uint32_t eapol_timeout_ms = 100;  // an EAPOL-Key message unanswered this long goes again
    uint8_t eapol_attempts = 3;       // transmissions of each before the deauthentication (15, group 16)
    uint32_t rekey_s = 0;             // a new GTK this often; 0 never
    // ---- WPA2 with 802.1X (AKM 00-0F-AC:1) ----
    // Its RSN element names 802.1X; it holds no authentication server, only
    // PMKs cached from earlier authentications, one per station. A station
    // whose association request names the PMKID of its cached PMK
    // (HMAC-SHA1-128(PMK, "PMK Name" || AA || SPA)) goes straight to the
    // 4-way handshake under that PMK; any other gets EAP-Request/Identity
    // (eapol_attempts times, eapol_timeout_ms apart) and then the
    // deauthentication 23 (802.1X authentication failed), as no server answers.
    bool dot1x = false;
    uint16_t rsn_capabilities = 0;  // the RSN element's capabilities field (beacons, probe responses, message 3)
    struct CachedPmk {
        Mac station{};
        std::array<uint8_t, 32> pmk{};
    };
    std::vector<CachedPmk> pmk_cache;
    // ---- CCKM fast reassociation (a WPA AP with a passphrase) ----
    // Its WPA element names CCKM (00-40-96:0) as the key management; the
    // first association's keys come from the 4-way handshake under the
    // passphrase (standing for the 802.1X authentication that gives a real
    // one its KRK and BTK, which the test gives it here). A reassociation
    // request carrying the CCKM request element (156) is checked: its MIC
    // (the first 8 bytes of HMAC-MD5 under the KRK over the station's
    // address, the BSSID, the request's WPA element, the time stamp and the
    // request number), its request number (above the last one taken from
    // the station; the first association counts as 1), its time stamp
    // (the AP's TSF, at most window_ms old). It passes: the response carries
    // the CCKM response element, the PTK is PRF-512(BTK, RN || BSSID) and the
    // GTK follows in a group key handshake; no 4-way handshake. It fails:
    // status 1 and no association.
    struct Cckm {
        std::array<uint8_t, 16> krk{};
        std::array<uint8_t, 32> btk{};
        uint32_t window_ms = 1000;
    };
    std::optional<Cckm> cckm;

    // ---- CCX IAPP (air/apiapp.cpp) ----
    // The CCX version element (DD 05 00 40 96 03 v) in its beacons, probe
    // responses and (re)association responses.
    std::optional<uint8_t> ccx_version;
    // The neighbours it names in a neighbour list (answering a station's
    // request) and in a directed roam (its time line's).
    struct Neighbor {
        Mac bssid{};
        uint8_t channel = 1;
        uint8_t band = 0;  // 0 2.4 GHz, 1 5 GHz
        uint8_t phy = 6;   // the PHY type byte
        // Subelement 1: minimum RSSI, AP and client transmit power,
        // hysteresis, roaming RSSI threshold, a sixth byte.
        std::optional<std::array<int8_t, 6>> rf;
        std::optional<uint8_t> third;  // subelement 3's first byte
    };
    std::vector<Neighbor> neighbors;

    // ---- Spectrum management (802.11-2016 11.8 and 11.9; air/apspectrum.cpp) ----
    // A 5 GHz AP that requires it: the capability bit 0x0100, the Power
    // Constraint (32) and TPC Report (35) elements in beacons and probe
    // responses, its Quiet element (the quiet field above) counted down per
    // beacon, the (re)association checks of 11.8.2 and 11.8.3 (status 22
    // without the station's spectrum-management bit, 23 for a Power
    // Capability outside the limits, 24 for Supported Channels without the
    // AP's channel), the requests of its time line, and in-service radar
    // monitoring of its channel: a radar burst there (Medium::radar_between)
    // starts the announcement of 11.9.8 (CSA mode 1 with a count falling per
    // beacon in every beacon and probe response, element 60 beside it when
    // HT, one broadcast CSA action frame, its own data stopped) and at count
    // 0 the move to new_channel, the stations kept.
    struct Spectrum {
        uint8_t power_constraint = 3;  // dB
        int8_t tpc_power = 17;         // dBm, its TPC Report's transmit power
        int8_t min_power = 0;          // a station's Power Capability maximum below this: 23
        int8_t max_power = 30;         // its minimum above this: 23
        uint8_t new_channel = 100;     // where radar moves it
        uint8_t switch_count = 5;      // the announcement's first count
        uint8_t new_class = 0;         // element 60's regulatory class (0: none sent)
    };
    std::optional<Spectrum> spectrum;

    // A time line from start(): what the AP does when.
    struct Event {
        enum class Kind : uint8_t {
            Deauthenticate,  // a deauthentication (reason) to the station or to each in state 2 or 3
            Disassociate,    // a disassociation (reason) to the station or to each in state 3
            Beacons,         // beacons stop (on false) or resume
            Level,           // the link level becomes dbm
            Presence,        // it leaves the air (on false: hears, answers, acknowledges nothing) or comes back
            Delba,           // it ends TID tid's agreements with the station (or each) with a DELBA (reason), as recipient and as originator
            Addba,           // as originator of TID tid it asks the associated station (or each) for an agreement (buffer, timeout)
            Bar,             // a BlockAckReq of TID tid, from its next sequence number, to each station it holds that agreement with (or the one)
            Appear,          // it comes on the air: absent from start() until then
            Fade,            // the link level goes from where it is to dbm over over_ms, a step every kFadeStepMs
            Rekey,           // a new GTK to every station holding its PTK (a passphrase AP's)
            DropEapol,       // the next EAPOL message `message` (2 or 4; 0 any) heard from a station is lost
            Edca,            // the EDCA parameters become `edca` (their count among them)
            ForgeMic,        // a TKIP MSDU to the station (or each keyed one) with a spoilt Michael MIC, its ICV good
            DirectedRoam,    // an IAPP directed roam (0x33/0x82) naming its neighbours to the station (or each associated)
            Delts,           // it ends the traffic stream of TSID tid with the station (or each) with a DELTS (reason)
            Measure,         // a measurement request (measures, request mode `mode`) to the station (or each associated)
            TpcRequest,      // a TPC request to the station (or each associated)
            Announce,        // a channel switch announcement to `channel` as radar would start it
            SpectrumRaw,     // the action body `raw` (category 0) to the station (or each associated)
        };
        // One measurement request element: its type (0 basic, 1 CCA, 2 RPI),
        // channel (0: its own), start (0 at once; else Soon 20 ms after its
        // TSF now, Late 100 ms before it, Far past what a station may refuse) and
        // duration (TU).
        enum class Start : uint8_t { Now, Soon, Late, Far };
        struct Measure {
            uint8_t type = 0;
            uint8_t channel = 0;
            Start start = Start::Now;
            uint16_t duration = 50;
            uint8_t mode = 0;
        };
        std::vector<Measure> measures;
        uint8_t channel = 0;       // Announce
        std::vector<uint8_t> raw;  // SpectrumRaw
        static constexpr uint64_t kFadeStepMs = 100;
        uint64_t at_ms = 0;
        Kind kind = Kind::Deauthenticate;
        uint16_t reason = 3;
        std::optional<Mac> station;
        bool on = true;
        int8_t dbm = -50;
        uint8_t tid = 0;  // Delba, Addba, Bar; Delts: the TSID (WMM: the UP)
        uint16_t buffer = 64, timeout = 0;  // Addba: the request's buffer size and block-ack timeout (TU)
        uint64_t over_ms = 1000;  // Fade
        uint8_t message = 0;      // DropEapol
        std::optional<Edca> edca;  // Edca
    };
    std::vector<Event> timeline;
};

// The capability field it sends; its WMM parameter element and EDCA
// parameter set (bodies, 802.11-2016 9.4.2.29); its BSS load element's body.
uint16_t capability_field(const ApConfig& config);
std::vector<uint8_t> wmm_parameters(const ApConfig::Edca& edca);
std::vector<uint8_t> edca_parameter_set(const ApConfig::Edca& edca);
std::vector<uint8_t> bss_load(const ApConfig::BssLoad& load);

inline constexpr int64_t kTsfOffsetLimitUs = int64_t{1} << 62;
inline constexpr int16_t kTsfDriftLimitPpm = 100;

// A channel of 802.11-2016 Annex E: on 2.4 GHz 1 to 14; on 5 GHz one of its
// operating classes' (the 4.9 and 5 GHz ones of Japan among them: 7, 8, 11,
// 12, 16, 183 to 196).
bool channel_exists(bool band24, uint16_t channel);

// The first field of the configuration that no access point could send
// ("ssid", "channel" (one of 802.11's in its band), "beacon_interval",
// "dtim_period", "bssid", "rates" (no DSSS/CCK rate on 5 GHz),
// "tsf_offset_us", "tsf_drift_ppm" (±100), "ssid_list", "raw", "extended_capabilities", "wep_key"
// (5 or 13 bytes with shared key), "max_stations" (1 to 2007), "ba" (a
// buffer of 1 to 64), "loss" (a percentage), "passphrase" (8 to 63 printable characters, on
// a WPA or WPA2 AP), "dot1x" (a WPA2 AP without a passphrase), "pmk_cache"
// (a dot1x AP's), "eapol_attempts" (at least 1), "eapol_timeout_ms" (at
// least 1)); empty when it is sound.
std::string ap_config_problem(const ApConfig& config);

// The 802.11 numbers the AP answers with (9.4.1.7 reason codes, 9.4.1.9 status codes).
namespace reason {
inline constexpr uint16_t kUnspecified = 1, kLeaving = 3, kInactivity = 4, kClass2NotAuthenticated = 6,
                          kClass3NotAssociated = 7, kDisassociatedLeaving = 8, kFourWayTimeout = 15,
                          kMicFailure = 14, kGroupKeyTimeout = 16, kElementDiffers = 17, kDot1xFailed = 23,
                          kPeerTimeout = 39;
}
namespace status {
inline constexpr uint16_t kSuccess = 0, kUnspecified = 1, kCapabilities = 10, kAlgorithm = 13, kSequence = 14,
                          kChallenge = 15, kFull = 17, kBasicRates = 18, kRefused = 37, kDlsNotAllowed = 48,
                          kNotPresent = 49, kNotQos = 50, kListenInterval = 51;
}
inline constexpr uint16_t kAlgorithmOpen = 0, kAlgorithmSharedKey = 1;
inline constexpr size_t kChallengeBytes = 128;
// The transmissions of a frame nobody acknowledges (dot11ShortRetryLimit).
inline constexpr unsigned kApAttempts = 7;

// The protection of its data frames (air/apsecurity.h; the ciphers are not
// on every platform).
class DataProtection {
public:
    virtual ~DataProtection() = default;
    // A data MPDU heard from a station: the MPDU unprotected, or none when dropped.
    virtual std::optional<std::vector<uint8_t>> open(const std::vector<uint8_t>& mpdu) = 0;
    // A data MPDU to send: protected under the key of its receiver, or as it was without one.
    virtual std::vector<uint8_t> protect(std::vector<uint8_t> mpdu) = 0;
    // TKIP MSDUs whose Michael MIC failed, so far (12.5.2.4: countermeasures count them).
    virtual unsigned michael_failures() const { return 0; }
};

class ApSecurity;
class Authenticator;

class AccessPoint : public Station {
public:
    // Answers probe requests this long (at least, and below the sum) after hearing them.
    static constexpr uint64_t kProbeDelayMin = 2000;     // 200 us
    static constexpr uint64_t kProbeDelaySpread = 18000;  // up to 1.8 ms more

    AccessPoint(Medium& medium, ApConfig config);
    ~AccessPoint() override;
    AccessPoint(const AccessPoint&) = delete;
    AccessPoint& operator=(const AccessPoint&) = delete;

    // Beacons from the next target time on and answers probes; stop() ends both.
    void start();
    void stop();
    bool running() const { return running_; }

    // The configuration; a change shows in the next beacon or response.
    const ApConfig& config() const { return config_; }
    ApConfig& config() { return config_; }

    // Its TSF now, in microseconds.
    uint64_t tsf() const;
    // The frames it sends, as they would go out with this timestamp.
    std::vector<uint8_t> beacon(uint64_t tsf) const;
    std::vector<uint8_t> probe_response(const Mac& to, uint64_t tsf) const;

    unsigned beacons() const { return beacons_; }
    unsigned probe_responses() const { return responses_; }
    // Frames it heard (on its channel, above the sensitivity), in order.
    // Fading from now on (none: the level alone), on every link.
    void set_fading(const std::optional<Fading>& fading);
    const std::vector<Frame>& heard() const { return heard_; }

    // Its block-ack recipient.
    BaRecipient& block_ack() { return ba_; }
    // An agreement it asked a station for as originator (its time line's addba).
    struct Originated {
        uint8_t token = 0;
        uint16_t start = 0;  // the request's starting sequence number
        std::optional<uint16_t> status;  // the ADDBA response's, once one came
        uint16_t buffer = 0, timeout = 0;  // as the response gave them
        unsigned bars = 0;
        // The last BlockAck the station answered a BlockAckReq with: its starting sequence number and bitmap.
        std::optional<std::pair<uint16_t, uint64_t>> block_ack;
        bool established() const { return status == 0; }
    };
    const Originated* originated(const Mac& station, uint8_t tid) const;

    void hear(const Frame& frame) override;
    // A running access point acknowledges what is addressed to its BSSID on its channel.
    bool acknowledges(const Frame& frame) const override;
    Tuning tuning() const { return {config_.channel, config_.band24}; }
    std::optional<Tuning> tuned() const override { return tuning(); }
    // Its link level, on its channel, while it is on the air.
    std::optional<int> received_dbm(const Frame& frame) const override;
    // A collision ruined a frame it heard: its ACK is not sent, the frame is
    // not taken (an ACK it waited for: its attempt goes unanswered).
    void lost(const Frame& frame) override;

    // ---- stations ----
    enum class State : uint8_t { Unauthenticated = 1, Authenticated = 2, Associated = 3 };
    State state(const Mac& station) const;
    // The association ID of an associated station (bits 14 and 15 clear), else 0.
    uint16_t aid(const Mac& station) const;
    size_t associated() const;
    // What associated stations sent it, as MSDUs.
    const std::vector<Msdu>& msdus() const { return assembler_.msdus(); }
    // Ends a station's authentication or association now, with a frame to it.
    void deauthenticate(const Mac& station, uint16_t reason);
    void disassociate(const Mac& station, uint16_t reason);
    // An MSDU to an associated station, From-DS (address 3 the source).
    // With a TID: QoS data of that TID (normal acknowledgement).
    void send_data(const Mac& to, const Mac& source, const std::vector<uint8_t>& body,
                   std::optional<uint8_t> tid = std::nullopt);
    // A group-addressed MSDU From-DS: QoS data of the TID without acknowledgement.
    void send_group_data(const Mac& source, const std::vector<uint8_t>& body, uint8_t tid);
    // Its data protection (none: an open network's data, protected frames
    // ignored). A passphrase AP's is its own from start().
    void set_protection(DataProtection* p) { protection_ = p; }
    // A passphrase AP's authenticator and data protection, from start() (none otherwise).
    const Authenticator* authenticator() const { return authenticator_.get(); }
    const ApSecurity* own_protection() const { return own_protection_.get(); }
    // Its RSN or WPA element, whole, as its beacons carry it (empty for an open or WEP AP).
    std::vector<uint8_t> security_element() const;
    // Decrypts a WEP MPDU (header kept, IV and ICV gone) with a key; none
    // when it does not decrypt. Shared key authentication needs one (the
    // ciphers are not on every platform); without it frame 3 fails (15).
    using WepDecrypt = std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>& mpdu,
                                                                       const std::vector<uint8_t>& key)>;
    void set_wep_decrypt(WepDecrypt d) { wep_decrypt_ = std::move(d); }
    // Whether it is on the air now (a time line's presence).
    bool present() const { return present_; }
    // Its beacons stop (false) or go on again from the next target time, as a time line's beacons event.
    void set_beaconing(bool on) { beaconing_ = on; }
    bool beaconing() const { return beaconing_; }
    unsigned acks_sent() const { return acks_; }
    // Whether an associated station associated as a QoS station.
    bool qos_station(const Mac& station) const;

    // ---- traffic streams (air/apadmission.cpp) ----
    enum class TsFormat : uint8_t { Tge, Wmm, WmmSa };
    struct Stream {
        Mac station{};
        TsFormat format = TsFormat::Tge;
        std::array<uint8_t, 55> tspec{};  // as admitted, its medium time set
        uint8_t tsid = 0, up = 0, direction = 0;
        uint16_t medium = 0;              // 32 us per second
        uint64_t last_traffic = 0;        // when its last QoS data came (100-ns units)
    };
    const std::vector<Stream>& streams() const { return streams_; }
    // Each ADDTS answer it sent: station, status (the standard's code), format.
    struct AddtsAnswer {
        Mac station{};
        uint16_t status = 0;
        TsFormat format = TsFormat::Tge;
    };
    const std::vector<AddtsAnswer>& addts_answers() const { return addts_answers_; }
    // The medium time (32 us per second) a TSPEC needs: surplus x packets per
    // second x (its nominal MPDU at the minimum PHY rate + SIFS + ACK).
    static uint16_t medium_time(const std::array<uint8_t, 55>& tspec);
    // The medium time a stream takes of its category's budget (a bidirectional one's twice).
    static uint16_t charged(const std::array<uint8_t, 55>& tspec);
    // Ends a stream with a DELTS in the format it was asked in.
    void end_stream(const Mac& station, uint8_t tsid, uint16_t reason);
    // The EDCA parameters it advertises from now on (as the time line's Edca event).
    void set_edca(const ApConfig::Edca& edca) { config_.edca = edca; }

    // ---- TKIP countermeasures (802.11-2016 12.5.2.4; a WPA AP's) ----
    // A Michael failure it found itself or a station reported (an EAPOL-Key
    // MIC failure report); a second within 60 s starts the countermeasures:
    // every station is deauthenticated (reason 14), authentication and
    // association are refused (status 1) for 60 s, and a new GTK is drawn.
    static constexpr uint64_t kCountermeasureMs = 60000;
    struct MicFailure {
        uint64_t time = 0;  // simulated time
        Mac station{};
        bool reported = false;   // the station's report, else the AP's own finding
        bool started = false;    // it started the countermeasures
        bool blocking = false;   // it came while they were running
    };
    const std::vector<MicFailure>& mic_failures() const { return mic_failures_; }
    bool countermeasures() const;
    // Until when (simulated time) they run; 0 when they never started.
    uint64_t countermeasures_until() const { return countermeasures_until_; }
    void mic_failure(const Mac& station, bool reported);
    unsigned refused_in_countermeasures() const { return refused_; }

    // ---- CCKM (air/apcckm.cpp) ----
    enum class CckmVerdict : uint8_t { Accepted, Malformed, NoCckmAkm, BadMic, OldRequest, StaleTimestamp };
    static const char* cckm_verdict_name(CckmVerdict v);
    struct CckmRecord {
        uint64_t time = 0;
        Mac station{};
        uint32_t request = 0;  // the request number it carried
        uint64_t timestamp = 0;
        CckmVerdict verdict = CckmVerdict::Accepted;
    };
    // Each reassociation request that carried the CCKM request element.
    const std::vector<CckmRecord>& cckm_log() const { return cckm_log_; }
    // PRF-512(BTK, RN || BSSID): the 802.11 PRF (HMAC-SHA1) with an empty label.
    static std::vector<uint8_t> cckm_ptk(const std::array<uint8_t, 32>& btk, uint32_t request, const Mac& bssid);
    // Unicast frames it gave up on, every attempt unacknowledged.
    unsigned failed_frames() const { return failed_; }

    // ---- CCX IAPP (air/apiapp.cpp) ----
    // What it read of the IAPP frames associated stations sent it (data to
    // its own address whose body starts AA AA 03 00 40 96 00 00; the
    // fields are big-endian on the air).
    struct IappRecord {
        uint64_t time = 0;  // simulated time
        Mac station{};
        uint8_t type = 0, subtype = 0;
        std::string problem;  // what breaks the layout; empty when sound
        // A last-AP report (0x30/0x00).
        struct LastAp {
            Mac bssid{};
            uint16_t channel = 0;
            std::string ssid;
            uint16_t seconds = 0;  // since the disassociation
        };
        std::optional<LastAp> last_ap;
        std::optional<uint8_t> roam_reason;
        // A rogue report (0x40/0x8E).
        struct Rogue {
            uint16_t code = 0;
            Mac bssid{};
        };
        std::optional<Rogue> rogue;
    };
    const std::vector<IappRecord>& iapp_log() const { return iapp_log_; }
    // An IAPP frame built as it sends them: the 24-byte header (length =
    // payload + 16, type, subtype, destination, source) and the payload.
    static std::vector<uint8_t> iapp(uint8_t type, uint8_t subtype, const Mac& destination, const Mac& source,
                                     const std::vector<uint8_t>& payload);
    // A neighbour list's (or directed roam's) payload: one element 40 per neighbour.
    static std::vector<uint8_t> neighbor_elements(const std::vector<ApConfig::Neighbor>& neighbors);
    // Its directed roam to a station, now.
    void send_directed_roam(const Mac& station);
    // A time-line event played now (its at_ms ignored).
    void play(const ApConfig::Event& e) { apply(e); }

    // ---- Spectrum management (air/apspectrum.cpp) ----
    // What it read of each spectrum-management action frame a station sent
    // it: the measurement reports' elements and TPC reports decoded, each
    // checked against the request it answers (problems named; empty: sound).
    struct SpectrumRecord {
        uint64_t time = 0;
        Mac station{};
        uint8_t category = 0, action = 0, dialog = 0;
        struct Report {
            uint8_t token = 0, mode = 0, type = 0, length = 0;
            uint8_t channel = 0;
            uint64_t start = 0;
            uint16_t duration = 0;
            std::vector<uint8_t> result;  // map, CCA fraction or the eight RPI densities
        };
        std::vector<Report> reports;
        int8_t tpc_power = 0;
        uint8_t link_margin = 0;
        std::vector<uint8_t> body;
        std::string problem;
    };
    const std::vector<SpectrumRecord>& spectrum_log() const { return spectrum_log_; }
    // The dialog tokens of the requests it sent, with their elements' tokens and types.
    struct SentRequest {
        uint8_t action = 0, dialog = 0;
        std::vector<std::pair<uint8_t, uint8_t>> elements;  // token, type
        uint64_t tsf = 0;  // its TSF when sent
    };
    const std::vector<SentRequest>& spectrum_requests() const { return spectrum_requests_; }
    // The association requests' Power Capability and Supported Channels, as read.
    struct PowerCapability {
        Mac station{};
        int8_t min = 0, max = 0;
        std::vector<std::pair<uint8_t, uint8_t>> channels;  // first channel, count
        uint16_t status = 0;
    };
    const std::vector<PowerCapability>& capability_log() const { return capability_log_; }
    // The announcement now: its count, or none; radar found (simulated time of detection, 0 never).
    std::optional<uint8_t> switch_count() const { return announcing_ ? std::optional<uint8_t>(count_) : std::nullopt; }
    uint64_t radar_found() const { return radar_found_; }
    // Its quiet element's count as the next beacon carries it.
    uint8_t quiet_count() const { return quiet_count_; }
    // The quiet intervals its beacons announced, from and to (simulated time, 100-ns units).
    const std::vector<std::pair<uint64_t, uint64_t>>& quiet_intervals() const { return quiet_intervals_; }

private:
    struct Sta {
        State state = State::Unauthenticated;
        uint16_t aid = 0;
        std::optional<uint16_t> last_sequence;  // of the last management frame, for duplicates
        std::vector<uint8_t> challenge;         // shared key: what frame 2 sent
        uint64_t last_heard = 0;
        uint64_t watch = 0;  // the inactivity check's generation
        bool qos = false;    // associated as a QoS station (QoS capability or the WMM element)
    };
    // A DLS action frame from an associated station (air/apdls.cpp).
    void hear_dls(const Mac& from, const std::vector<uint8_t>& f);
    // The link level to a station (station_dbm, else dbm).
    int level_of(const Mac& station) const;
    void hear_management(const Frame& frame, uint8_t subtype);
    void take_management(const Mac& from, const std::vector<uint8_t>& f, uint8_t subtype);
    void hear_data(const Frame& frame);
    void authentication(const Mac& from, const std::vector<uint8_t>& f);
    void association(const Mac& from, const std::vector<uint8_t>& f, bool reassociation);
    uint16_t association_status(const std::vector<uint8_t>& f, size_t elements) const;
    // The DS's notice of a reassociation elsewhere in the ESS: the station's
    // association here ends without a frame (it is in state 1 from now on).
    void reassociated_elsewhere(const Mac& station);
    void acknowledge(const Frame& frame);
    // The rest of hear(): what a frame addressed to it or a probe request
    // does, once the frame has been received whole.
    void take(const Frame& frame);
    // What waits for a frame's end (its take) or SIFS after it (its ACK),
    // undone when a collision ruins the frame.
    struct Pending {
        uint64_t time = 0;  // the frame's start
        std::vector<uint8_t> bytes;
        uint64_t token = 0;
        bool ack = false;  // its ACK, else its take
    };
    std::vector<Pending> pending_;
    uint64_t pending_token_ = 0;
    // Runs fn at `at` unless the frame is lost first.
    void when_whole(const Frame& frame, uint64_t at, bool ack, std::function<void()> fn);
    // Carrier sense: when the medium is busy for it, the time a frame it
    // contends for may go (DIFS after the busy end and a back-off), else none.
    std::optional<uint64_t> deferred_start();
    uint64_t defer_draws_ = 0;
    // The ACK it heard to its own frame: its start and its end.
    uint64_t ack_heard_at_ = 0, ack_heard_end_ = 0;
    // When an ACK to the attempt on the air may start: SIFS to the ACK timeout after its end.
    uint64_t ack_window_from_ = 0, ack_window_to_ = 0;
    bool lose();
    void later(uint64_t delay, std::function<void()> fn, bool absent_too = false);
    bool management_cck() const;  // its management rate is a DSSS/CCK one
    uint64_t answer_delay();
    std::vector<uint8_t> management(uint8_t subtype, const Mac& to) const;
    void send_unicast(std::vector<uint8_t> bytes);
    void transmit_next();
    void attempt_done(uint64_t token);
    void watch(const Mac& station);
    void start_timeline();
    void apply(const ApConfig::Event& e);
    // Its block-ack agreements as originator (air/apaddba.cpp).
    std::vector<Mac> addressed(const ApConfig::Event& e) const;
    void request_addba(const Mac& station, uint8_t tid, uint16_t buffer, uint16_t timeout);
    void send_bar(const Mac& station, uint8_t tid);
    void end_originated(const Mac& station, uint8_t tid, uint16_t reason);
    bool hear_originated(const Frame& frame);
    uint16_t free_aid() const;
    void hear_qos_action(const Mac& from, const std::vector<uint8_t>& f);
    // The WMM TSPECs of a reassociation request (elements from `at`) it
    // admits, appended to the response `r`.
    void admit_in_reassociation(const Mac& from, const std::vector<uint8_t>& f, size_t at, std::vector<uint8_t>& r);
    // The medium time left in the TSPEC's category for it (a category without ACM: all it needs).
    uint32_t time_left(const Mac& from, uint8_t tsid, uint8_t up, uint16_t need) const;
    // A stream's QoS data heard (TID its TSID or UP); its inactivity check
    // (the TSPEC's inactivity interval): silent that long, a DELTS (39).
    void stream_traffic(const Mac& from, uint8_t tid);
    void watch_inactivity(const Mac& station, uint8_t tsid);
    std::vector<Stream> streams_;
    std::vector<AddtsAnswer> addts_answers_;
    size_t script_at_ = 0;

    void schedule_beacon();
    void answer(const Mac& to);
    void send(std::vector<uint8_t> bytes);
    // A control response (a BlockAck): no sequence number, no ACK to wait for, at this rate.
    void send_control(std::vector<uint8_t> bytes, uint8_t rate_500k);
    Frame air_frame(std::vector<uint8_t> bytes, uint8_t rate_500k = 0) const;  // on its channel and level; 0: its management rate
    std::vector<uint8_t> frame(uint8_t subtype, const Mac& to, uint64_t tsf, bool probe_response) const;
    // The BSS load of the interval since the last beacon, into load_.
    void measure_load();
    uint64_t probe_delay();

    Medium& medium_;
    ApConfig config_;
    bool running_ = false;
    uint64_t generation_ = 0;  // a stop drops what was scheduled
    uint16_t sequence_ = 0;
    uint64_t draws_ = 0;
    unsigned beacons_ = 0, responses_ = 0;
    ApConfig::BssLoad load_;     // as the last beacon said it
    uint64_t load_since_ = 0;    // the measured interval's start (simulated time)
    size_t load_seen_ = 0;       // the medium's log entries measured so far
    std::vector<Frame> heard_;
    std::map<Mac, Sta> stations_;
    MsduAssembler assembler_;
    WepDecrypt wep_decrypt_;
    DataProtection* protection_ = nullptr;
    bool present_ = true, beaconing_ = true;
    unsigned acks_ = 0, failed_ = 0;
    // Its unicast frames go one at a time, each until acknowledged or given up.
    struct Outgoing {
        std::vector<uint8_t> bytes;
        unsigned attempts = 0;
    };
    std::deque<Outgoing> outgoing_;
    bool transmitting_ = false, acked_ = false;
    uint64_t attempt_token_ = 0;
    uint64_t loss_draws_ = 0;
    // The channel of each link, each way (from a station, to a station; a
    // group's frames have one of their own): one station's frames never
    // move another's draws.
    std::map<Mac, Channel> up_, down_;
    Channel& up_from(const Mac& station);
    Channel& down_to(const Mac& station);
    // Whether a frame it sends is lost on the way (the flat loss, then the channel).
    bool lose_sent(const Frame& frame);
    // The rates of its unicast data: the fastest of its own whose 1500-byte PER stays within 10 %.
    PhyMode data_mode() const;
    uint64_t answer_from_ = 0;  // the end of the ACK to the last frame addressed to it
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    BaRecipient ba_;
    std::map<std::pair<Mac, uint8_t>, Originated> originated_;
    uint8_t addba_token_ = 0;
    // A passphrase AP's handshakes (air/apeapol.cpp).
    std::unique_ptr<ApSecurity> own_protection_;
    std::unique_ptr<Authenticator> authenticator_;
    void start_authenticator();
    void schedule_rekey();
    // A station's keys and handshake end (it left, or associates again).
    void end_security(const Mac& station);
    void forge_mic(const ApConfig::Event& e);
    std::vector<MicFailure> mic_failures_;
    uint64_t countermeasures_until_ = 0;
    unsigned refused_ = 0;
    // A reassociation request's CCKM element checked (none: it carries none);
    // accepted, the response element is put in `response`.
    std::optional<CckmVerdict> cckm_request(const Mac& from, const std::vector<uint8_t>& f, size_t at,
                                            std::vector<uint8_t>& response, uint32_t& request);
    std::map<Mac, uint32_t> cckm_requests_;  // the last request number taken from each station
    std::vector<CckmRecord> cckm_log_;
    // An EAPOL frame heard from an associated station (true), for the authenticator.
    bool hear_eapol(const Mac& from, const std::vector<uint8_t>& mpdu);
    // An IAPP frame an associated station sent it (true), decoded and answered.
    bool hear_iapp(const Msdu& msdu);
    std::vector<IappRecord> iapp_log_;
    // Spectrum management.
    void hear_spectrum(const Mac& from, const std::vector<uint8_t>& f);
    void send_measure(const Mac& to, const std::vector<ApConfig::Event::Measure>& m);
    void send_tpc_request(const Mac& to);
    void send_spectrum_raw(const Mac& to, const std::vector<uint8_t>& body);
    // The spectrum elements of a beacon or probe response.
    void spectrum_elements(std::vector<uint8_t>& f) const;
    // Once per beacon: quiet count, radar check, the announcement's count and the move.
    void spectrum_beacon();
    void announce(uint8_t channel);
    uint16_t spectrum_status(const Mac& from, uint16_t capability,
                             const std::map<uint8_t, std::vector<uint8_t>>& e) const;
    std::vector<SpectrumRecord> spectrum_log_;
    std::vector<SentRequest> spectrum_requests_;
    mutable std::vector<PowerCapability> capability_log_;
    uint8_t dialog_ = 0, token_ = 0;
    bool announcing_ = false;
    uint8_t count_ = 0, target_ = 0;
    uint64_t radar_checked_ = 0, radar_found_ = 0;
    uint8_t quiet_count_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> quiet_intervals_;
};

}  // namespace air
