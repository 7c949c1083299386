// wavrex-sim --scenario connect: the whole driver loaded by the NDIS 6 host
// with access points on the air. The operating system scans, then connects
// to the network named: the desired BSS type, SSID list and algorithms, then
// the connect request. The policy manager chooses the BSS and walks it to the
// connection manager's join (its states and phases by name; with --verbose
// the indication and roaming machines' states); the exchange runs with the
// AP on the air (its answers, its ACKs); the RXONs and ADD_STAs are on the
// time line as the firmware decoded them, with the connection manager's
// (authState, linkState) as they change, and every indication the operating
// system gets with its fields, checked by its WLAN service. Connected, a
// data frame goes to the AP and comes back (its echo); the AP's time line
// deauthenticates the station (reason 3) and the policy connects again on
// its own; when a second AP of the network comes on the air while the first
// fades, the driver roams to it and the data goes there; the operating
// system turns the software radio off (the PHY states, then the
// disassociation) and on, connects anew, and disconnects: our
// deauthentication goes out. Without a connection
// the operating system disconnects as it gives up; without the network the
// connect request ends once the policy's periodic scans have run their course
// (its 25-second watchdog at the latest). With --qos the
// home APs offer WMM: the association's EDCA parameters are printed as the
// firmware holds them, and data of several priorities (an 802.1Q tag, IPv4
// and IPv6 DSCP, the operating system's priority, EAPOL) goes out, each
// frame's TID on the air printed. With --coex coexistence is on beside a
// Bluetooth voice link: the priority table, the envelopes and the
// firmware's coexistence notifications on the time line, the connection
// joining once its envelope is granted, then a Bluetooth burst that takes
// its radio (0x600300A3 to the policy, which ends the connection; the
// scenario ends there).
//
// With --security the network is protected: the operating system enables
// the algorithms of the scheme (WEP: its static key first), and for WPA and
// WPA2 the privacy exemption of EAPOL frames and exclude-unencrypted; its
// supplicant runs the 4-way and group key handshakes with the AP at every
// association (each EAPOL-Key message and key OID on the time line, the SA
// mode and state as they change, each key request as the lower MAC took
// it). Keyed, data goes both ways, a broadcast of the AP under its group key
// is indicated, the AP's rekey brings a group handshake and a broadcast under
// the new index; a handshake that does not end keyed (a wrong passphrase:
// the AP deauthenticates, 15) makes the operating system give up. The last
// line is tshark's option that decrypts the capture.
#include "scenario_connect.h"
#include "scenario_streams.h"
#include <functional>
#include "apfile.h"
#include "scenario_run.h"
#include "scenario_scan.h"

#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/dot11codes.h"
#include "host/appclient.h"
#include "air/capture.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "device/dialect.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "host/appclient.h"
#include "host/wlanservice.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#if WVX_HAVE_SUPPLICANT
#include "crypto/crypto.h"
#include "host/wlansupplicant.h"
#endif
#include "air/apauthenticator.h"
#include "air/apsecurity.h"
#include "sim/datapath.h"
#include "sim/eventlog.h"
#include "sim/indications.h"
#include "sim/oidpath.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "standins/hmacstandins.h"
#include "standins/hpolicyparts.h"
#include "support/rx_host.h"
#include "tesk/mhiff.h"

namespace {
std::FILE* g_cnctOut = stdout;

constexpr uint8_t kHcCoexPriorityTable = 0x5A, kHcCoexEnvelope = 0x5C;
constexpr unsigned kConnectionEnvelope = 5;
constexpr uint32_t kScanEnvelopeMask = 1u << 1 | 1u << 2 | 1u << 7 | 1u << 8;
constexpr dev::Adapter::BluetoothActivity kVoiceLink{0, 1, 3, 10};

void cnctSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void cnctSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_cnctOut, format, a);
    va_end(a);
}

const char* auth_name(ULONG s) {
    static const char* const names[] = {"IDLE",         "WAIT_MEDIUM",   "WAIT_JOIN",  "WAIT_ADD_LINK",
                                        "SEQ1_QUEUED",  "WAIT_SEQ2",     "SEQ3_QUEUED", "WAIT_SEQ4",
                                        "AUTHENTICATED", "LINK_LOST",    "TERMINATING", "SUSPENDED"};
    return s < std::size(names) ? names[s] : "?";
}
const char* link_name(ULONG s) {
    static const char* const names[] = {"IDLE",      "ASSOC_QUEUED", "WAIT_ASSOC_RESP", "WAIT_POST_JOIN",
                                        "ASSOCIATED", "FAILING",     "CLEARING",        "TERMINATING",
                                        "SUSPENDED", "RESETTING",    "RESTORING",       "SUSPEND_DEAUTH"};
    return s < std::size(names) ? names[s] : "?";
}

const char* policy_state_name(ULONG s) {
    static const char* const names[] = {"IDLE_WAIT_INIT",       "POLICY_NOT_DEFINED",    "MATCHING_POLICY",
                                        "IDLE_WAIT_SCAN",       "RE_MATCHING_POLICY",    "POLICY_APPLIED",
                                        "WAITING_FOR_TERMINATION", "NO_MATCH",           "RADIO_OFF_POLICY_DEFINED",
                                        "RADIO_OFF_POLICY_UNDEFINED"};
    return s < std::size(names) ? names[s] : "?";
}
const char* policy_phase_name(ULONG p) {
    static const char* const names[] = {"AP_SELECTION", "WAIT_COEX_RF", "CANDIDATE_SCAN", "COLLECT_INFO", "SEND_ATC"};
    return p < std::size(names) ? names[p] : "?";
}
const char* crad_state_name(ULONG s) {
    static const char* const names[] = {"DISCONNECTED", "CONN_ROAM_BLOCK",   "ASSOC_BLOCK",      "CONNECTED",
                                        "SUSPENDED",    "IBSS_DISCONNECTED", "IBSS_CONNECTED",   "IBSS_SUSPENDED"};
    return s < std::size(names) ? names[s] : "?";
}
const char* roam_state_name(ULONG s) {
    static const char* const names[] = {"IDLE",
                                        "WAIT_DIRECT_ROAM_LIST_REFRESHED",
                                        "WAIT_NEIGHBOR_LIST_REFRESHED",
                                        "WAIT_URGENT_CANDIDATE_REFRESHED",
                                        "WAIT_BSS_TABLE_REFRESHED",
                                        "EXAMINE_DIRECT_ROAM_CANDIDATE",
                                        "EXAMINE_NEIGHBOR_LIST_CANDIDATE",
                                        "EXAMINE_BSS_TABLE_CANDIDATE",
                                        "EXAMINE_BSS_TABLE_CANDIDATE_PERIODIC",
                                        "EXAMINE_URGENT_CANDIDATE",
                                        "WAIT_PERIODIC_SCAN",
                                        "SCAN_ROAM_CANDIDATE",
                                        "WAIT_IBSS_CREATION"};
    return s < std::size(names) ? names[s] : "?";
}

// The policy's road to the join (its scans, the radio, the join) and the
// manager's own timers (1000 ms at most).
constexpr uint64_t kConnectBudgetMs = 4000;
constexpr uint64_t kWatchdogBudgetMs = 26000;  // past the policy's 25-second connection-start watchdog
constexpr uint64_t kDataBudgetMs = 200;
constexpr uint64_t kTimelineGraceMs = 1000;  // after the AP's scripted deauthentication
// From the second AP's appearance: the roam trigger's 200 ms tick, the
// refresh scan of the network's channels and the reassociation; a roam that
// another candidate refused returns to the old AP, and roaming waits its
// 30-second idle time after that association.
constexpr uint64_t kRoamBudgetMs = 80000;
constexpr uint64_t kGiveUpMs = 2000;  // the policy's retries once the OS gives up
// A handshake: four messages, or a message's three attempts 100 ms apart and the deauthentication.
constexpr uint64_t kHandshakeBudgetMs = 1500;
constexpr uint64_t kReconnectGraceMs = 300;  // the policy's own reconnection after the AP ended it
// TKIP countermeasures: 60 s without a TKIP association on both sides.
constexpr uint64_t kCountermeasureMs = 60000;
constexpr ULONG kMediaConnected = 0, kMediaDisconnected = 1;  // NDIS_MEDIA_STATE
constexpr ULONG kLinkStateConnected = 1, kLinkStateDisconnected = 2;  // NDIS_MEDIA_CONNECT_STATE
constexpr uint8_t kFcData = 0x08, kFcDeauth = 0xC0, kFcDisassoc = 0xA0, kFcAuth = 0xB0;
constexpr uint8_t kFcReassocRequest = 0x20;
constexpr size_t kHeader = 24;
constexpr size_t kCurrentApAt = kHeader + 4;  // behind the capability and the listen interval
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};  // local experimental ether type

// A data frame of the operating system to the AP (to the DS), one buffer:
// the LLC/SNAP header, then `body` (the local experimental ether type and a
// greeting when none is given).
struct OsFrame {
    std::vector<uint8_t> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    OsFrame(const air::Mac& bssid, const air::Mac& own, const air::Mac& to, std::vector<uint8_t> body = {}) {
        bytes.assign(kHeader, 0);
        bytes[0] = kFcData;
        bytes[1] = air::kFcToDs;
        std::memcpy(&bytes[4], bssid.data(), 6);
        std::memcpy(&bytes[10], own.data(), 6);
        std::memcpy(&bytes[16], to.data(), 6);
        if (body.empty()) {
            bytes.insert(bytes.end(), kLlc, kLlc + sizeof kLlc);
            for (const char c : std::string("wavrex-sim connect: hello")) bytes.push_back(static_cast<uint8_t>(c));
        } else {
            bytes.insert(bytes.end(), kLlc, kLlc + 6);
            bytes.insert(bytes.end(), body.begin(), body.end());
        }
        const ULONG n = static_cast<ULONG>(bytes.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), n, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
    }
};

// The connection manager's outcomes as the other services hear them.
constexpr ULONG kRecorder = HMAC_NUM_SERVICES;
ULONG upper_ordinal(FLOW_PROCESSOR* upperMac, ULONG n) {
    ULONG v = 0;
    mibOrdTblGet(fpGetMib(upperMac)->ordTbl, n, &v);
    return v;
}
FLOW_PROCESSOR* g_upperMac = nullptr;
// The coexistence statuses of the connection's radio request as the policy hears them.
NTSTATUS record_coex(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->id == HMAC_EV_MMAC_COEX_SYSTEM_MODE)
        cnctSay("scan: the system mode changes (status 0x600300A7)");
    else
        cnctSay("policy: %s", e->id == HMAC_EV_COEX_RF_ACTIVE ? "radio granted (status 0x600300A2)"
                                                              : "radio busy (status 0x600300A3)");
    return STATUS_SUCCESS;
}

NTSTATUS record_outcome(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    const ULONG status = g_upperMac != nullptr ? upper_ordinal(g_upperMac, MIB_ORD_CONNECTION_STATUS) : 0;
    if (e->id == HMAC_EV_ASSOCIATION_SUCCESS) {
        cnctSay("connection manager: association success");
    } else if (e->id == HMAC_EV_ASSOCIATION_FAILURE && e->payload != nullptr &&
               e->length >= sizeof(ASSOCIATION_FAILURE_RECORD)) {
        ASSOCIATION_FAILURE_RECORD r;
        std::memcpy(&r, e->payload, sizeof r);
        cnctSay("connection manager: association failure, reason %u, connection status 0x%05X",
                static_cast<unsigned>(r.reason), static_cast<unsigned>(status));
    } else if (e->id == HMAC_EV_CONNECTION_TERMINATED && e->payload != nullptr &&
               e->length >= sizeof(CNCT_TERMINATION_RECORD)) {
        CNCT_TERMINATION_RECORD r;
        std::memcpy(&r, e->payload, sizeof r);
        cnctSay("connection manager: connection terminated, reason %u, connection status 0x%05X",
                static_cast<unsigned>(r.reason), static_cast<unsigned>(status));
    }
    return STATUS_SUCCESS;
}

// Each key request the lower MAC takes (never the key bytes), and how many
// pairwise keys of non-zero length it took.
unsigned g_pairwiseKeySets = 0;
std::string hex_of(const uint8_t* b, size_t n) {
    std::string t;
    char h[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(h, sizeof h, "%02x", b[i]);
        t += h;
    }
    return t;
}
std::string mac_of(const UCHAR* m) {
    air::Mac a{};
    std::memcpy(a.data(), m, 6);
    return host::mac_text(a);
}
// The buffer of a key request the lower MAC got, when it holds one.
template <typename T>
std::optional<T> key_request(const FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return std::nullopt;
    const auto* r = static_cast<const OID_REQUEST_BLOCK*>(e->payload);
    if (r->buffer == nullptr || r->length < sizeof(T)) return std::nullopt;
    T k;
    std::memcpy(&k, r->buffer, sizeof k);
    return k;
}
NTSTATUS record_key_set(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    std::optional<KEY_SET_REQUEST> request = key_request<KEY_SET_REQUEST>(e);
    if (!request) return STATUS_SUCCESS;
    KEY_SET_REQUEST& k = *request;
    if ((k.flags & MSEC_REQ_FLAG_GROUP) == 0 && k.keyLength != 0) ++g_pairwiseKeySets;
    cnctSay("lower MAC: OID_ZWLAN_KEY_SET index %lu, cipher %lu, %lu key bytes, peer %s, flags 0x%03lX, receive "
            "sequence counter %llu",
            static_cast<unsigned long>(k.keyIndex), static_cast<unsigned long>(k.algorithm),
            static_cast<unsigned long>(k.keyLength), mac_of(k.peerAddress).c_str(), static_cast<unsigned long>(k.flags),
            static_cast<unsigned long long>(k.rscLow) | static_cast<unsigned long long>(k.rscHigh) << 32);
    volatile UCHAR* p = k.keyMaterial;
    for (size_t i = 0; i < sizeof k.keyMaterial; ++i) p[i] = 0;
    return STATUS_SUCCESS;
}
NTSTATUS record_key_del(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    const std::optional<KEY_DEL_REQUEST> request = key_request<KEY_DEL_REQUEST>(e);
    if (!request) return STATUS_SUCCESS;
    const KEY_DEL_REQUEST& k = *request;
    cnctSay("lower MAC: OID_ZWLAN_KEY_DEL index %lu, peer %s, flags 0x%02lX", static_cast<unsigned long>(k.keyIndex),
            mac_of(k.peerAddress).c_str(), static_cast<unsigned long>(k.flags));
    return STATUS_SUCCESS;
}

class Connect {
public:
    explicit Connect(const ConnectScenarioOptions& o) : options_(o), pcap_(o.pcap) {}

    int run() {
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", options_.pcap.c_str());
            return 2;
        }
        const bool wep = options_.security == "wep";
#if WVX_HAVE_SUPPLICANT
        const bool supplicant = true;
#else
        const bool supplicant = false;
#endif
        if ((secured() && (!supplicant || !air::Authenticator::built())) || (wep && !air::ApSecurity::built())) {
            cnctSay("the ciphers of the air and the OS's supplicant are not on this platform (x86-64 only)");
            return 1;
        }
        medium_.attach_capture(&pcap_);
        adapter_ = rxhost::plug(options_.family, options_.msi);
        adapter_->attach_air(&medium_);
        cnctSay("adapter %s (MAC type %u) on the PCI bus and on the air", adapter_->info().name,
                adapter_->info().mac_type);
        dialect_ = dev::dialect_of_mac_type(adapter_->info().mac_type);
        started_ms_ = sim::now_ms();
        for (const air::ApConfig& c : options_.aps) {
            aps_.push_back(std::make_unique<air::AccessPoint>(medium_, c));
            aps_.back()->start();
            std::string when;
            for (const air::ApConfig::Event& e : c.timeline) {
                if (e.kind == air::ApConfig::Event::Kind::Appear) when += ", on the air from " + std::to_string(e.at_ms) + " ms";
                if (e.kind == air::ApConfig::Event::Kind::Fade)
                    when += ", fading to " + std::to_string(e.dbm) + " dBm from " + std::to_string(e.at_ms) + " ms";
            }
            cnctSay("air: AP %s %s \"%s\" on channel %u, %d dBm%s%s%s", c.name.c_str(), host::mac_text(c.bssid).c_str(),
                    c.ssid.c_str(), c.channel, c.dbm, c.security == air::Security::Open ? "" : ", protected",
                    c.echo ? ", echoing data" : "", when.c_str());
            if (target_ == nullptr && c.ssid == options_.ssid) target_ = aps_.back().get();
        }
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_cnctOut, e); };
        if (options_.coex) {
            sim::registry_set_integer(sim::test_adapter_handle(), "CoexistenceEnabled", 1);
            // A voice link: 1 ms of every 10 at priority 3, below what the envelopes ask.
            adapter_->set_bluetooth(bluetooth(0));
            if (!options_.bluetooth)
                cnctSay("Bluetooth: a voice link, %llu ms every %llu ms at priority %u",
                        static_cast<unsigned long long>(kVoiceLink.duration_ms),
                        static_cast<unsigned long long>(kVoiceLink.repeat_ms), kVoiceLink.priority);
            for (const apfile::BluetoothActivity& b : options_.bluetooth.value_or(std::vector<apfile::BluetoothActivity>{}))
                cnctSay("Bluetooth (the file's): from %llu ms, %llu ms at priority %u, %s%llu ms",
                        static_cast<unsigned long long>(b.start_ms), static_cast<unsigned long long>(b.duration_ms),
                        b.priority, b.repeat_ms != 0 ? "every " : "once; repeat ",
                        static_cast<unsigned long long>(b.repeat_ms));
        }
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            cnctSay("the driver did not start");
            host_.unload();
            return finish(1);
        }
        hmacStandins().reset();
        if (wep) wep_protection();
        g_upperMac = ctx_->upperMac;
        g_pairwiseKeySets = 0;
        // The recorders run as the lower MAC's last service (21 on MAC type 0,
        // 25 on the Velnor types), after the security service took the request.
        const ULONG last = fpGetNumOfRegisteredServices(ctx_->lowerMac);
        fpRegisterEvent(ctx_->lowerMac, MMAC_EV_OID_ZWLAN_KEY_SET, last, record_key_set);
        fpRegisterEvent(ctx_->lowerMac, MMAC_EV_OID_ZWLAN_KEY_DEL, last, record_key_del);
        for (ULONG e : {HMAC_EV_ASSOCIATION_SUCCESS, HMAC_EV_ASSOCIATION_FAILURE, HMAC_EV_CONNECTION_TERMINATED})
            fpRegisterEvent(ctx_->upperMac, e, kRecorder, record_outcome);
        if (options_.coex)
            for (ULONG e : {HMAC_EV_COEX_RF_ACTIVE, HMAC_EV_COEX_RF_BUSY, HMAC_EV_MMAC_COEX_SYSTEM_MODE})
                fpRegisterEvent(ctx_->upperMac, e, kRecorder, record_coex);
        // The operating system hands each indicated list back at its next scheduling point.
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, flags);
        });
        hpolicystandin::reset();
        bool ok = scan() && (!options_.coex || mode_switch()) && os_connect();
        if (ok && target_ == nullptr) {
            ok = false;
            no_network();
        } else if (ok && (!associated("the policy's connection") || !keyed("the policy's connection"))) {
            ok = false;
            give_up();
        } else {
            // The reconnection runs its handshake, and data goes through it, when the AP ended the association.
            // With coexistence the connection ends where Bluetooth takes its radio.
            ok = ok && data() && (!options_.qos || qos()) && (!options_.streams || streams()) &&
                 (options_.coex ? coex_burst() : true) &&
                 (options_.coex || options_.streams || (group_keys() && countermeasures() && cckm() && ap_deauthentication() &&
                 associated("the policy's reconnection") &&
                 (!deauthenticated_ || (keyed("the policy's reconnection") && (!secured() || data()))) && roam() &&
                 radio_off_on() && os_disconnect()));
        }
        for (auto& ap : aps_) ap->stop();
        host_.pause();
        host_.halt();
        host_.unload();
        g_upperMac = nullptr;
        cnctSay("connect scenario %s", ok ? "played to its end" : "did not go as expected");
        return finish(ok ? 0 : 1);
    }

    size_t frames() const { return pcap_.frames(); }

private:
    HCNCT_CONTEXT* cnct() const {
        return reinterpret_cast<HCNCT_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HCNCT_SERVICE_NAME));
    }
    POLICY_MANAGER_CONTEXT* policy() const {
        return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HPOLICY_SERVICE_NAME));
    }

    bool scan() {
        const OsScan s = wavrexOsScan(host_, {options_.ssid}, [this] { report(); }, g_cnctOut);
        if (!s.listed) return false;
        bool listed = false;
        for (const host::BssInfo& b : s.entries) {
            if (b.ssid != options_.ssid) continue;
            cnctSay("OS: \"%s\" listed: BSSID %s, channel %u", b.ssid.c_str(), host::mac_text(b.bssid).c_str(),
                    b.channel);
            listed_.push_back(b.bssid);
            listed = true;
        }
        if (!listed) cnctSay("OS: no network \"%s\" in the BSS list", options_.ssid.c_str());
        return true;  // the system connects to its profile all the same
    }

    // The firmware's decoded RXONs and ADD_STAs since the last look, and the
    // connection manager's states when they change.
    void report() {
#if WVX_HAVE_SUPPLICANT
        if (supplicant_) supplicant_->poll();
#endif
        sa_report();
        const auto& log = adapter_->command_log();
        for (; commands_ < log.size(); ++commands_) {
            const dev::Adapter::Command& c = log[commands_];
            if (!dialect_) continue;
            if (options_.coex && c.id == kHcCoexPriorityTable && c.payload.size() >= 68) {
                std::string envelopes;
                for (size_t e = 0; e < 16; ++e)
                    envelopes += " " + std::to_string(c.payload[4 + 4 * e]) + "/" + std::to_string(c.payload[5 + 4 * e]);
                cnctSay("firmware: HC_COEX_PRIORITY_TABLE flags 0x%02X, priorities by envelope%s", c.payload[0],
                        envelopes.c_str());
            } else if (options_.coex && c.id == kHcCoexEnvelope && c.payload.size() >= 2) {
                cnctSay("firmware: HC_COEX_ENVELOPE %s %u", c.payload[0] ? "open" : "close", c.payload[1]);
            } else if (c.id == HC_RXON) {
                if (const auto v = dev::read_rxon(*dialect_, c.payload))
                    cnctSay("firmware: RXON channel %u, BSSID %s, association id %u, filter 0x%08X, flags 0x%08X",
                            v->channel, host::mac_text(v->bssid).c_str(), v->association_id,
                            static_cast<unsigned>(v->filter), static_cast<unsigned>(v->flags));
            } else if (c.id == HC_RXON_ASSOC) {
                if (const auto v = dev::read_rxon_assoc(*dialect_, c.payload))
                    cnctSay("firmware: RXON (associated form) filter 0x%08X, flags 0x%08X",
                            static_cast<unsigned>(v->filter), static_cast<unsigned>(v->flags));
            } else if (c.id == HC_ADD_STA) {
                if (const auto v = dev::read_add_sta(*dialect_, c.payload)) {
                    air::Mac m{};
                    std::memcpy(m.data(), v->address_block.data(), 6);
                    cnctSay("firmware: ADD_STA mode %u, station %s id %u, flags 0x%08X/0x%08X", v->mode,
                            host::mac_text(m).c_str(), v->address_block[8],
                            static_cast<unsigned>(v->station_flags), static_cast<unsigned>(v->station_flags_mask));
                }
            }
        }
        const auto& notices = adapter_->coex_notifications();
        for (; coex_ < notices.size(); ++coex_)
            cnctSay("firmware: NTFY_COEX {%s, mask 0x%04X}", notices[coex_].state ? "1 RF active" : "0 RF busy",
                    static_cast<unsigned>(notices[coex_].mask));
        if (ctx_ == nullptr || cnct() == nullptr) return;
        if (const POLICY_MANAGER_CONTEXT* p = policy(); p != nullptr) {
            const std::pair<ULONG, ULONG> now{p->state, p->state == POLICY_MANAGER_MATCHING_POLICY ? p->matchingPhase : ~0u};
            if (now != policy_) {
                policy_ = now;
                if (now.second == ~0u)
                    cnctSay("policy: %s", policy_state_name(now.first));
                else
                    cnctSay("policy: %s, phase %s", policy_state_name(now.first), policy_phase_name(now.second));
            }
        }
        if (const POLICY_MANAGER_CONTEXT* p = policy(); p != nullptr) {
            // The end of a connect request that found nothing.
            if (p->connectStartFailed != 0 && p->connectRequestPending == 0 && !watchdog_) {
                watchdog_ = true;
                cnctSay("policy: the connection start ended the connect request, connection status 0x%05X",
                        static_cast<unsigned>(upper_ordinal(ctx_->upperMac, MIB_ORD_CONNECTION_STATUS)));
            }
            if (options_.verbose && p->cradState != crad_) {
                cnctSay("policy: indications %s -> %s", crad_state_name(crad_), crad_state_name(p->cradState));
                crad_ = p->cradState;
            }
            if (options_.verbose && p->roamState != roam_) {
                cnctSay("policy: roaming %s -> %s", roam_state_name(roam_), roam_state_name(p->roamState));
                roam_ = p->roamState;
            }
        }
        const std::pair<ULONG, ULONG> s{cnct()->authState, cnct()->linkState};
        if (s != states_) {
            states_ = s;
            states_seen_ = true;
            cnctSay("connection manager: (%s, %s)", auth_name(s.first), link_name(s.second));
        }
    }

    // The matching priority the policy last gave each heard AP of the network
    // (an AP it was refused by scores an allowance less).
    void priorities() {
        POLICY_MANAGER_CONTEXT* p = policy();
        if (p == nullptr) return;
        MIB_LOCK_SET set{};
        set.bssTbl = p->bssTbl;
        if (prvhPolicyAquireMibAndPolicyLock(p, &set, TRUE, __func__) != STATUS_SUCCESS) return;
        std::string line;
        for (const auto& ap : aps_) {
            const air::ApConfig& c = ap->config();
            if (c.ssid != options_.ssid || c.ssid.size() > sizeof(MIB_BSS_KEY::ssid)) continue;
            MIB_BSS_KEY key{};
            std::copy(c.bssid.begin(), c.bssid.end(), key.bssid);
            key.band = c.band24 ? 0 : 1;
            key.ssidLength = static_cast<ULONG>(c.ssid.size());
            std::memcpy(key.ssid, c.ssid.data(), c.ssid.size());
            HMAC_BSS_ENTRY* e = nullptr;
            if (prvhPolicyGetBssEntryByKey(p, &key, &e, nullptr) != STATUS_SUCCESS || e == nullptr) continue;
            line += (line.empty() ? " " : ", ") + c.name + " " + std::to_string(hPolicyMatchBlock(e)->priority);
        }
        prvhPolicyReleaseMibAndPolicyLock(p, &set, __func__);
        if (!line.empty()) cnctSay("policy: matching priorities:%s", line.c_str());
    }

    // The security association of the active (else the candidate) BSS as it changes.
    void sa_report() {
        if (ctx_ == nullptr || options_.security == "open") return;
        auto* c = reinterpret_cast<HSEC_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HSEC_SERVICE_NAME));
        if (c == nullptr) return;
        MIB_LOCK_SET set;
        HMAC_BSS_ENTRY* e = nullptr;
        BSS_SECURITY_RECORD* r = nullptr;
        std::pair<ULONG, ULONG> now{~0u, ~0u};
        air::Mac bss{};
        if (hSecLockGetBSSEntry(c, nullptr, 1, 0, &set, &e, &r) == STATUS_SUCCESS) {
            now = {r->saMode, r->saState};
            std::memcpy(bss.data(), e->key.bssid, 6);
            imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
        }
        if (now == sa_ || now.first == ~0u) return;
        sa_ = now;
        cnctSay("security association of %s: %s, %s", host::mac_text(bss).c_str(),
                now.first < SA_MODE_COUNT ? g_hSecSaModeNames[now.first] : "?",
                now.second < SA_STATE_COUNT ? g_hSecSaStateNames[now.second] : "?");
    }

    // Runs up to `ms` of virtual time, 1 ms a step, until `done`.
    template <typename Done>
    bool run_until(uint64_t ms, Done done) {
        for (uint64_t t = 0; t < ms; ++t) {
            report();
            if (done()) return true;
            host_.run(1);
        }
        report();
        return done();
    }

    // The OS's view of the link: NDIS answers OID_GEN_MEDIA_CONNECT_STATUS
    // itself from the last NDIS_STATUS_LINK_STATE, the WLAN service follows
    // the Native 802.11 indications. The driver's own media word (held
    // connected through its grace period after a link loss) is the driver's.
    bool media_connected() {
        const host::WlanWatch& w = host_.wlan();
        const auto& link = w.last_link();
        if (!link)
            cnctSay("OS: link state: none indicated yet");
        else
            cnctSay("OS: link state (the last NDIS_STATUS_LINK_STATE): %s",
                    link->mediaConnectState == kLinkStateConnected      ? "media connected"
                    : link->mediaConnectState == kLinkStateDisconnected ? "media disconnected"
                                                                        : "media state unknown");
        ULONG state = 1;
        ULONG written = 0;
        const NDIS_STATUS s = host_.query(OID_GEN_MEDIA_CONNECT_STATUS, &state, sizeof state, &written);
        cnctSay("driver: its media word, kept through its grace period after a link loss "
                "(OID_GEN_MEDIA_CONNECT_STATUS: %s, %s)",
                host::status_name(s).c_str(),
                s != NDIS_STATUS_SUCCESS ? "-"
                : state == kMediaConnected    ? "NdisMediaStateConnected"
                : state == kMediaDisconnected ? "NdisMediaStateDisconnected"
                                              : "an unknown state");
        // What the WLAN service learnt from the indications.
        if (w.link_up())
            cnctSay("OS: WLAN service: associated with %s, link state %llu bit/s", host::mac_text(*w.associated()).c_str(),
                    static_cast<unsigned long long>(w.last_link() ? w.last_link()->xmitSpeed : 0));
        else
            cnctSay("OS: WLAN service: not associated%s", w.in_block() ? ", a connection or roaming block open" : "");
        return s == NDIS_STATUS_SUCCESS && state == kMediaConnected;
    }

    // The operating system's connection: its sets and the connect request.
    bool os_connect() {
        host::WlanService os(host_);
        if (options_.qos) {
            const NDIS_STATUS s = os.set_qos_params(options_.qosProtocols);
            const std::optional<uint8_t> back = os.qos_params();
            const auto name = [](uint8_t v) { return v == 1 ? "WMM" : v == 2 ? "802.11e" : v == 3 ? "WMM and 802.11e" : "other"; };
            cnctSay("OS: OID_DOT11_QOS_PARAMS set to %s: %s; query: %s", name(options_.qosProtocols),
                    host::status_name(s).c_str(), back ? name(*back) : "failed");
        }
        host::ConnectRequest r;
        r.ssid = options_.ssid;
        if (options_.qos && options_.qosProtocols != 1) r.qosProtocols = options_.qosProtocols;
        namespace d = host::dot11;
        const char* what = "open system, no cipher";
        if (options_.security == "wep") {
            what = "open system, WEP with a static key";
            r.unicastCiphers = r.multicastCiphers = {d::kCipherWep};
            host::CipherKey k;
            k.algorithm = d::kCipherWep;
            k.key.assign(apfile::kConnectWepKey, apfile::kConnectWepKey + std::strlen(apfile::kConnectWepKey));
            for (const air::ApConfig& c : options_.aps)
                if (c.ssid == options_.ssid && c.security == air::Security::Wep && !c.wep_key.empty()) {
                    k.key = c.wep_key;
                    // Open or shared key authentication, as the network's AP takes it.
                    if (c.auth == air::ApConfig::Auth::SharedKey) {
                        r.authAlgorithms = {d::kAuthSharedKey};
                        what = "shared key, WEP with a static key";
                    }
                    break;
                }
            r.defaultKeys.emplace_back(0, std::move(k));
            r.defaultKeyId = 0;
            r.excludeUnencrypted = true;
        } else if (secured()) {
            const bool rsn = options_.security == "wpa2";
            what = rsn ? "RSNA-PSK, CCMP" : "WPA-PSK, TKIP";
            r.authAlgorithms = {rsn ? d::kAuthRsnaPsk : d::kAuthWpaPsk};
            if (options_.pmk) {
                // An 802.1X profile with a PMK cached for the network's BSSs: their PMKIDs go to the adapter.
                what = "RSNA (802.1X, a cached PMK), CCMP";
                r.authAlgorithms = {d::kAuthRsna};
                std::vector<host::Pmkid> ids;
                for (const host::MacAddress& b : listed_) {
                    host::Pmkid e;
                    e.bssid = b;
#if WVX_HAVE_SUPPLICANT
                    e.pmkid = host::pmkid(*options_.pmk, b, own_address());
#endif
                    ids.push_back(e);
                    cnctSay("OS: PMKID for %s: %s", host::mac_text(b).c_str(), hex_of(e.pmkid.data(), e.pmkid.size()).c_str());
                }
                pmkids_ = ids;
            }
            r.unicastCiphers = r.multicastCiphers = {rsn ? d::kCipherCcmp : d::kCipherTkip};
            r.exemptions = std::vector<host::Exemption>{host::Exemption{}};  // EAPOL, without a key-mapping key, both
            r.excludeUnencrypted = true;
#if WVX_HAVE_SUPPLICANT
            host::WlanSupplicant::Settings settings{rsn, passphrase(), options_.ssid, medium_.seed(), options_.pmk, pmkids_,
                                                    std::nullopt};
            if (options_.cckm) settings.cckm = host::WlanSupplicant::Settings::Cckm{options_.cckm->krk, options_.cckm->btk};
            supplicant_ = std::make_unique<host::WlanSupplicant>(host_, std::move(settings));
#endif
            if (options_.cckm && !cckm_on_) {
                // The CCX supplicant turns CCKM on (a private OID: its header behind the tunnel's).
                std::vector<uint8_t> b = {1, 0, 0, 0};
                const NDIS_STATUS st = tunnel_set(OID_ZELVO_CISCO_CCKM, b);
                cnctSay("OS: OID_ZELVO_CISCO_CCKM 1 (through the tunnel): %s", host::status_name(st).c_str());
                cckm_on_ = st == NDIS_STATUS_SUCCESS;
            }
        }
        cnctSay("OS: connect to \"%s\" (infrastructure, %s)", options_.ssid.c_str(), what);
        const host::WlanService::Connection c = os.connect(r);
        if (!c.steps.empty() && c.steps.front().oid == OID_DOT11_RESET_REQUEST)
            cnctSay("OS: the port reset first: reset confirm {4, %s}", host::status_name(c.steps.front().status).c_str());
        cnctSay("OS: the connect request %s", host::status_name(c.status).c_str());
        return c.status == NDIS_STATUS_SUCCESS;
    }

    // A set through the driver's proprietary tunnel, as the vendor
    // application sends it (a private OID with its own header).
    NDIS_STATUS tunnel_set(NDIS_OID oid, const std::vector<uint8_t>& data) {
        return host::AppClient(host_).set(oid, data).status;
    }

    // CCKM: once the first connection is keyed the CCX supplicant hands the
    // adapter its KRK (MH_OID_CCX_ADD_KRK, an 802.11 key record of 48 bytes);
    // the OS then disconnects and connects again: the policy's join is a
    // fast reassociation whose request carries the CCKM element (request
    // number 2), the AP checks it and answers with its own, both sides take
    // the PTK from the BTK, the GTK comes in a group key handshake, and data
    // goes under those keys. No 4-way handshake.
    bool cckm() {
        if (!options_.cckm) return true;
        if (!cckm_on_) return false;
        std::vector<uint8_t> k(48, 0);
        k[0] = 48;
        k[8] = 16;  // key length
        const air::Mac& bssid = target_->config().bssid;
        std::copy(bssid.begin(), bssid.end(), k.begin() + 12);
        std::copy(options_.cckm->krk.begin(), options_.cckm->krk.end(), k.begin() + 32);
        const NDIS_STATUS st = tunnel_set(MH_OID_CCX_ADD_KRK, k);
        std::fill(k.begin(), k.end(), 0);
        cnctSay("OS: MH_OID_CCX_ADD_KRK (the CCX supplicant's KRK, through the tunnel): %s", host::status_name(st).c_str());
        if (st != NDIS_STATUS_SUCCESS) return false;
        host::WlanService os(host_);
        os.on_step = [this] { report(); };
        cnctSay("OS: disconnect: %s", host::status_name(os.disconnect()).c_str());
        run_until(kDataBudgetMs, [] { return false; });
        air::AccessPoint* ap = target_;
        const size_t logged = ap->cckm_log().size();
        const size_t fourWays = std::count_if(ap->authenticator()->log().begin(), ap->authenticator()->log().end(),
                                              [](const air::Authenticator::Record& r) { return r.sent && r.message == 1 && !r.group; });
        const bool ok = os_connect() && associated("the CCKM reassociation") && keyed("the CCKM reassociation");
        unsigned accepted = 0, refused = 0;
        uint32_t request = 0;
        for (size_t i = logged; i < ap->cckm_log().size(); ++i) {
            const air::AccessPoint::CckmRecord& r = ap->cckm_log()[i];
            cnctSay("AP %s: CCKM reassociation request from %s: request number %u, time stamp %llu us (%.3f ms old): %s",
                    ap->config().name.c_str(), host::mac_text(r.station).c_str(), r.request,
                    static_cast<unsigned long long>(r.timestamp),
                    (static_cast<double>(r.time) / 10.0 - static_cast<double>(r.timestamp)) / 1000.0,
                    air::AccessPoint::cckm_verdict_name(r.verdict));
            if (r.verdict == air::AccessPoint::CckmVerdict::Accepted) ++accepted, request = r.request;
            else ++refused;
        }
        const size_t fourWaysAfter = std::count_if(ap->authenticator()->log().begin(), ap->authenticator()->log().end(),
                                                   [](const air::Authenticator::Record& r) { return r.sent && r.message == 1 && !r.group; });
        unsigned fast = 0;
#if WVX_HAVE_SUPPLICANT
        fast = supplicant_ ? supplicant_->counts().cckm : 0;
#endif
        cnctSay("CCKM: %u reassociation(s) accepted (request number %u), %u refused; OS: %u fast reassociation(s); "
                "%zu 4-way handshake(s) started by the AP meanwhile",
                accepted, request, refused, fast, fourWaysAfter - fourWays);
        return ok && accepted == 1 && refused == 0 && request == 2 && fast == 1 && fourWaysAfter == fourWays && data();
    }

    // A WEP AP of the network protects its data with its key, the station's as well.
    void wep_protection() {
        air::Mac station{};
        host_.query(OID_DOT11_CURRENT_ADDRESS, station.data(), static_cast<ULONG>(station.size()));
        for (auto& ap : aps_) {
            if (ap->config().security != air::Security::Wep || ap->config().wep_key.empty()) continue;
            wep_.push_back(std::make_unique<air::ApSecurity>());
            const air::ApKey k{air::Cipher::Wep, 0, ap->config().wep_key};
            wep_.back()->set_pairwise(station, k);
            wep_.back()->set_group(k);
            ap->set_protection(wep_.back().get());
#if WVX_HAVE_SUPPLICANT
            // Shared key authentication: frame 3 opened with the key.
            ap->set_wep_decrypt([](const std::vector<uint8_t>& mpdu, const std::vector<uint8_t>& key) {
                return wvx::crypto::wepDecrypt(mpdu, key);
            });
#endif
        }
    }

    bool secured() const { return options_.security == "wpa" || options_.security == "wpa2"; }
    // The operating system's passphrase: its own, else the network's.
    std::string passphrase() const {
        if (!options_.passphrase.empty()) return options_.passphrase;
        for (const air::ApConfig& c : options_.aps)
            if (c.ssid == options_.ssid && !c.passphrase.empty()) return c.passphrase;
        return apfile::kConnectPassphrase;
    }
    bool supplicant_keyed() const {
#if WVX_HAVE_SUPPLICANT
        return supplicant_ && supplicant_->keyed();
#else
        return false;
#endif
    }
    unsigned supplicant_groups() const {
#if WVX_HAVE_SUPPLICANT
        return supplicant_ ? supplicant_->counts().group : 0;
#else
        return 0;
#endif
    }

    // Associated to a WPA or WPA2 network: the handshake ends keyed, or the
    // AP ends the association (no answer it takes: 15).
    // The pairwise keys counted are those set since `keysFrom` (default:
    // since the association wait before it, else now).
    bool keyed(const char* what, std::optional<unsigned> keysFrom = std::nullopt) {
        const std::optional<unsigned> sinceAssociated = std::exchange(keys_from_, std::nullopt);
        if (!keysFrom) keysFrom = sinceAssociated;
        if (!secured()) return true;
        const size_t heard = medium_.log().size();
        const unsigned keySets = keysFrom.value_or(g_pairwiseKeySets);
        // Keyed on both sides: the OS's keys set, the AP's message 4 taken.
        const auto authorized = [this] {
            const air::Authenticator* a = target_->authenticator();
            return a != nullptr && a->authorized(own());
        };
        // An AP that ends the association (15) after the station's side of
        // the handshake was done (its message 4 lost) leaves the policy to
        // connect again on its own: that handshake still counts, within the
        // budget. One the station never finished (a wrong passphrase) ends it.
        uint64_t gone = 0;
        bool stationKeyed = false;
        // An 802.1X profile's first association goes before the OS handed
        // over its PMKIDs: the AP's EAP goes unanswered (23) and the policy's
        // own reconnection names the cached PMK.
        const bool dot1x = options_.pmk.has_value();
        const bool done = run_until(kHandshakeBudgetMs + (dot1x ? kConnectBudgetMs : 0), [&] {
            stationKeyed = stationKeyed || supplicant_keyed() || g_pairwiseKeySets > keySets;
            if (supplicant_keyed() && authorized()) return true;
            if (target_->state(own()) == air::AccessPoint::State::Associated) {
                gone = 0;
                return false;
            }
            if (!stationKeyed && !dot1x) return true;
            if (gone == 0) gone = sim::now_ms();
            return sim::now_ms() - gone >= (dot1x ? kConnectBudgetMs : kReconnectGraceMs);
        });
        host_.run(5);
        report();
        ap_eapol_notes();
        if (!done || !supplicant_keyed() || !authorized()) {
            for (size_t i = heard; i < medium_.log().size(); ++i) {
                const auto& b = medium_.log()[i].bytes;
                if (b.size() >= kHeader + 2 && b[0] == kFcDeauth && std::equal(b.begin() + 4, b.begin() + 10, own().begin()))
                    cnctSay("air: the AP's deauthentication, reason %s", air::reason_code_text(b[kHeader] | b[kHeader + 1] << 8).c_str());
            }
            cnctSay("%s: the handshake did not end keyed; the AP has the station in state %u", what,
                    static_cast<unsigned>(target_->state(own())));
            media_connected();
            return false;
        }
        const air::Authenticator* a = target_->authenticator();
        cnctSay("%s: keyed, the lower MAC took %u pairwise key(s); the AP authorized the station, group key index %u",
                what, g_pairwiseKeySets - keySets, a != nullptr && a->group() ? a->group()->index : 0);
        return true;
    }

    // What the AP's authenticator dropped or sent again since the last look.
    void ap_eapol_notes() {
        const air::Authenticator* a = target_->authenticator();
        if (a == nullptr) return;
        if (a != noted_ap_) noted_ap_ = a, noted_ = 0;
        for (; noted_ < a->log().size(); ++noted_) {
            const air::Authenticator::Record& r = a->log()[noted_];
            if (r.note.empty() || r.station != own()) continue;
            if (r.note == "identity") {
                cnctSay("AP: EAP-Request/Identity to the station (no PMKID of a cached PMK in its request)");
                continue;
            }
            if (r.note == "PMKID") {
                cnctSay("AP: the request's PMKID names the station's cached PMK: the 4-way handshake under it, no 802.1X");
                continue;
            }
            if (r.note == "CCKM") {
                cnctSay("AP: a CCKM fast reassociation: the PTK from the BTK, no 4-way handshake");
                continue;
            }
            if (r.message == 0) {
                cnctSay("AP: EAPOL-Key request from the station, replay counter %llu, key information 0x%04X: %s",
                        static_cast<unsigned long long>(r.replay), r.info, r.note.c_str());
                continue;
            }
            cnctSay("AP: EAPOL-Key %smessage %u of %u %s the station, replay counter %llu: %s", r.group ? "group " : "",
                    r.message, r.group ? 2u : 4u, r.sent ? "to" : "from", static_cast<unsigned long long>(r.replay),
                    r.note == "again" ? "sent again" : r.note == "lost" ? "lost on its way" : (r.note + ", dropped").c_str());
        }
    }

    // A broadcast of the AP under its group key, indicated; the AP's rekey
    // (its time line), its group handshake and a broadcast under the new index.
    bool group_keys() {
        if (!secured()) return true;
        const air::Authenticator* a = target_->authenticator();
        if (a == nullptr || !a->group()) return false;
        bool ok = broadcast();
        uint64_t at = 0;
        for (const auto& e : target_->config().timeline)
            if (e.kind == air::ApConfig::Event::Kind::Rekey) at = e.at_ms;
        if (at == 0) {
            cnctSay("AP: no rekey on its time line");
            return ok;
        }
        const uint8_t index = a->group()->index;
        const unsigned groups = supplicant_groups();
        const uint64_t now = sim::now_ms() - started_ms_;
        const bool rekeyed = run_until((at > now ? at - now : 0) + kHandshakeBudgetMs, [&] {
            return a->group()->index != index && supplicant_groups() > groups;
        });
        host_.run(20);  // the AP sends under it once the station has answered
        report();
        ap_eapol_notes();
        cnctSay("AP: rekey: group key index %u -> %u; OS: %u group key(s) set", index, a->group()->index,
                supplicant_groups() - groups);
        return ok && rekeyed && broadcast();
    }

    // The AP's time line forges Michael MICs (TKIP, the ICV good): each
    // failure the adapter finds reaches the OS, whose EAPOL-Key report goes
    // to the AP. The second within 60 s starts the countermeasures on both
    // sides: the driver's deauthentication (14), the AP's of every station
    // (14) and its refusals, 60 s in which the driver matches no TKIP BSS;
    // then the policy's reconnection, keyed, and data.
    bool countermeasures() {
        std::vector<uint64_t> forged;
        for (const auto& e : target_->config().timeline)
            if (e.kind == air::ApConfig::Event::Kind::ForgeMic) forged.push_back(e.at_ms);
        if (forged.empty()) return true;
        const uint64_t last = *std::max_element(forged.begin(), forged.end());
        const uint64_t since = sim::now();
        const size_t statuses = sim::status_indications().size();
        const uint64_t now = sim::now_ms() - started_ms_;
        const uint64_t until = (last > now ? last - now : 0) + kTimelineGraceMs;
        const auto started = [this] {
            for (const auto& m : target_->mic_failures())
                if (m.started) return true;
            return false;
        };
        run_until(until, [&] {
            return started() && cnct()->linkState == HCNCT_LINK_IDLE && target_->state(own()) != air::AccessPoint::State::Associated;
        });
        host_.run(300);  // past the driver's own deauthentication delay
        report();
        ap_eapol_notes();
        unsigned indicated = 0;
        for (size_t i = statuses; i < sim::status_indications().size(); ++i) {
            const sim::StatusIndication& ind = sim::status_indications()[i];
            if (ind.code != NDIS_STATUS_DOT11_TKIPMIC_FAILURE) continue;
            ++indicated;
            cnctSay("OS: TKIP MIC failure indicated at %.3f ms (%zu bytes)", static_cast<double>(ind.time) / 10000.0,
                    ind.buffer.size());
        }
        unsigned reports = 0;
#if WVX_HAVE_SUPPLICANT
        if (supplicant_) reports = supplicant_->counts().micReports;
#endif
        uint64_t start = 0;
        for (const auto& m : target_->mic_failures()) {
            if (m.time < since) continue;
            cnctSay("AP: MIC failure at %.3f ms, %s%s", static_cast<double>(m.time) / 10000.0,
                    m.reported ? "the station's report" : "its own finding",
                    m.started ? ": countermeasures for 60 s" : m.blocking ? " (countermeasures running)" : "");
            if (m.started) start = m.time;
        }
        for (const air::Frame& f : medium_.log()) {
            const auto& b = f.bytes;
            if (f.time < since || b.size() < kHeader + 2 || (b[0] != kFcDeauth && b[0] != kFcDisassoc)) continue;
            const bool ours = std::equal(b.begin() + 10, b.begin() + 16, own().begin());
            if (!ours && !std::equal(b.begin() + 4, b.begin() + 10, own().begin())) continue;
            cnctSay("air: %s %s, reason %s", ours ? "our" : "the AP's", b[0] == kFcDeauth ? "deauthentication" : "disassociation",
                    air::reason_code_text(b[kHeader] | b[kHeader + 1] << 8).c_str());
        }
        cnctSay("OS: %u MIC failure(s) indicated, %u report(s) sent; AP: %s", indicated, reports,
                start != 0 ? "countermeasures started" : "no countermeasures");
        if (start == 0 || indicated < 2 || reports < 2) return false;
        // Nobody associates for 60 s; then the policy connects again.
        const bool back = run_until(kCountermeasureMs + kRoamBudgetMs, [this] {
            return cnct()->linkState == HCNCT_LINK_ASSOCIATED && target_->state(own()) == air::AccessPoint::State::Associated;
        });
        uint64_t first = 0;
        unsigned attempts = 0, refused = 0;
        for (const air::Frame& f : medium_.log()) {
            const auto& b = f.bytes;
            if (f.time < start || b.size() < kHeader + 6 || b[0] != kFcAuth) continue;
            if (std::equal(b.begin() + 10, b.begin() + 16, own().begin())) {
                if (first == 0) first = f.time;
                ++attempts;
            } else if (std::equal(b.begin() + 4, b.begin() + 10, own().begin()) && (b[kHeader + 4] | b[kHeader + 5] << 8) != 0) {
                ++refused;
            }
        }
        cnctSay("air: the first authentication after the countermeasures %.3f s after they started (%u request(s), %u refused)",
                first != 0 ? static_cast<double>(first - start) / 1e7 : 0.0, attempts, refused);
        if (!back) {
            cnctSay("no reconnection after the countermeasures");
            return false;
        }
        cnctSay("the reconnection after the countermeasures: associated with %s (%s)",
                host::mac_text(target_->config().bssid).c_str(), target_->config().name.c_str());
        return media_connected() && keyed("the reconnection after the countermeasures") && data();
    }

    bool broadcast() {
        const size_t indicated = sim::receive_indications().size();
        std::vector<uint8_t> body(kLlc, kLlc + sizeof kLlc);
        const std::string text = "wavrex-sim connect: a broadcast under group key " +
                                 std::to_string(target_->authenticator()->group()->index);
        body.insert(body.end(), text.begin(), text.end());
        const air::Mac source{0x02, 0x57, 0x56, 0xEE, 0x00, 0x02};
        target_->send_group_data(source, body, 0);
        const auto seen = [&] {
            for (size_t i = std::max(indicated, sim::receive_indications().first());
                 i < sim::receive_indications().size(); ++i) {
                const auto& f = sim::receive_indications()[i].frame;
                if (f.size() >= kHeader && f[4] == 0xFF && std::search(f.begin(), f.end(), text.begin(), text.end()) != f.end())
                    return true;
            }
            return false;
        };
        const bool ok = run_until(kDataBudgetMs, seen);
        cnctSay("AP: %s; OS: %s", text.c_str() + std::strlen("wavrex-sim connect: "), ok ? "indicated" : "not indicated");
        return ok;
    }

    // The policy's connection, ended associated or given up.
    bool associated(const char* what) {
        states_seen_ = false;
        keys_from_ = g_pairwiseKeySets;  // its handshake may be over before keyed() looks
        const bool done = run_until(kConnectBudgetMs, [this] {
            return cnct()->linkState == HCNCT_LINK_ASSOCIATED;
        });
        host_.run(5);
        report();
        // The network's AP that took the station.
        for (auto& ap : aps_)
            if (ap->config().ssid == options_.ssid && ap->state(own()) == air::AccessPoint::State::Associated)
                target_ = ap.get();
        cnctSay("AP: the station is in state %u, association id %u", static_cast<unsigned>(target_->state(own())),
                target_->aid(own()));
        if (!done) {
            cnctSay("%s: no connection to \"%s\"", what, options_.ssid.c_str());
            return false;
        }
        cnctSay("%s: associated with %s (%s)", what, host::mac_text(target_->config().bssid).c_str(),
                target_->config().name.c_str());
        priorities();
        // An AP of the network with other security is no candidate for the profile.
        for (auto& ap : aps_) {
            const bool open = ap->config().security == air::Security::Open;
            if (ap->config().ssid != options_.ssid || ap.get() == target_ || open == (options_.security == "open"))
                continue;
            unsigned tried = 0;
            for (const air::Frame& f : ap->heard())
                if (f.bytes.size() >= kHeader && f.bytes[0] == kFcAuth &&
                    std::equal(f.bytes.begin() + 10, f.bytes.begin() + 16, own().begin()))
                    ++tried;
            cnctSay("AP %s (%s): %u authentication frame(s) from the station", ap->config().name.c_str(),
                    open ? "open" : "protected", tried);
        }
        return media_connected();
    }

    // No such network: the policy ends the connect request after its periodic
    // scans (its watchdog at 25 s at the latest); nothing authenticates.
    void no_network() {
        const uint64_t since = sim::now();
        run_until(kWatchdogBudgetMs, [this] { return watchdog_; });
        unsigned authentications = 0;
        for (const air::Frame& f : medium_.log())
            if (f.time >= since && f.bytes.size() >= kHeader && f.bytes[0] == kFcAuth) ++authentications;
        cnctSay("policy: %s after %.3f s; %u authentication frame(s) on the air",
                watchdog_ ? "the connection start completed" : "no connection-start completion",
                static_cast<double>(sim::now() - since) / 1e7, authentications);
        cnctSay("no connection to \"%s\"", options_.ssid.c_str());
    }

    // The vendor application switches the coexistence system mode through
    // the private tunnel while the OS scans: the scan hears 0x600300A7 and
    // gives its envelope back, the switch then sends the new mode's table
    // and asks for the radio again, whose grant the application reads as
    // ZELVO_EVENT_COEX_SWITCH_SYSTEM_MODE (0x50) with the new mode. Back to
    // mode 0 with no scan running, the switch goes at once.
    bool mode_switch() {
        host::AppClient app(host_);
        const auto show = [&](const char* what) {
            const host::AppClient::Result m = app.query(OID_ZELVO_COEX_SYSTEM_MODE, 4);
            ULONG mode = ~0u;
            if (m.data.size() >= 4) std::memcpy(&mode, m.data.data(), 4);
            cnctSay("app: OID_ZELVO_COEX_SYSTEM_MODE %s: %s, mode %u", what, host::status_name(m.status).c_str(),
                    static_cast<unsigned>(mode));
            return m.status == NDIS_STATUS_SUCCESS ? std::optional<ULONG>(mode) : std::nullopt;
        };
        const std::optional<ULONG> before = show("before");
        // The 0x50 indications from here on, each with its mode.
        size_t seen = sim::status_indications().size();
        std::vector<ULONG> switched;
        const auto look = [&] {
            const auto& all = sim::status_indications();
            for (; seen < all.size(); ++seen) {
                const auto& b = all[seen].buffer;
                if (all[seen].code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION || b.size() < PROPRIETARY_INDICATION_HEAD)
                    continue;
                const USHORT code = static_cast<USHORT>(b[0] | b[1] << 8);
                const USHORT length = static_cast<USHORT>(b[2] | b[3] << 8);
                if (code != ZELVO_EVENT_COEX_SWITCH_SYSTEM_MODE) continue;
                ULONG mode = ~0u;
                if (length >= 4 && b.size() >= PROPRIETARY_INDICATION_HEAD + 4)
                    std::memcpy(&mode, b.data() + PROPRIETARY_INDICATION_HEAD, 4);
                cnctSay("app: ZELVO_EVENT_COEX_SWITCH_SYSTEM_MODE, mode %u", static_cast<unsigned>(mode));
                switched.push_back(mode);
            }
        };
        // During the scan, once it holds its envelope.
        const size_t notices = adapter_->coex_notifications().size();
        bool set = false;
        NDIS_STATUS setStatus = NDIS_STATUS_FAILURE;
        host::WlanService os(host_);
        os.on_step = [&] {
            report();
            if (set) return look();
            const auto& n = adapter_->coex_notifications();
            for (size_t i = notices; i < n.size() && !set; ++i)
                if (n[i].state == 1 && (n[i].mask & kScanEnvelopeMask) != 0) {
                    set = true;
                    setStatus = app.set_word(OID_ZELVO_COEX_SYSTEM_MODE, 1).status;
                    cnctSay("app: OID_ZELVO_COEX_SYSTEM_MODE set to 1 during the scan: %s",
                            host::status_name(setStatus).c_str());
                }
        };
        const host::WlanService::Scan scan = os.scan({options_.ssid}, 10000);
        os.on_step = nullptr;
        run_until(8000, [&] {
            look();
            return !switched.empty();
        });
        report();
        const std::optional<ULONG> during = show("after the scan");
        // Back to mode 0: no scan, no connection: at once (the radio-on envelope given back first).
        const NDIS_STATUS back = app.set_word(OID_ZELVO_COEX_SYSTEM_MODE, 0).status;
        cnctSay("app: OID_ZELVO_COEX_SYSTEM_MODE set to 0: %s", host::status_name(back).c_str());
        run_until(500, [&] {
            look();
            return switched.size() >= 2;
        });
        report();
        const std::optional<ULONG> after = show("at the end");
        cnctSay("OS: the scan during the switch %s", scan.confirmed ? "confirmed" : "NOT CONFIRMED");
        return scan.confirmed && set && setStatus == NDIS_STATUS_SUCCESS && back == NDIS_STATUS_SUCCESS &&
               before == 0u && during == 1u && after == 0u && switched == std::vector<ULONG>{1, 0};
    }

    // The Bluetooth radio's time line from `from_ms` on: the file's, else the voice link.
    std::vector<dev::Adapter::BluetoothActivity> bluetooth(uint64_t from_ms) const {
        std::vector<dev::Adapter::BluetoothActivity> v;
        if (!options_.bluetooth) v.push_back(kVoiceLink);
        for (const apfile::BluetoothActivity& b : options_.bluetooth.value_or(std::vector<apfile::BluetoothActivity>{}))
            v.push_back({b.start_ms, b.duration_ms, b.priority, b.repeat_ms});
        for (auto& b : v) b.start_ms += from_ms;
        return v;
    }

    // The adapter's address as the OS reads it.
    host::MacAddress own_address() {
        host::MacAddress a{};
        host_.query(OID_DOT11_CURRENT_ADDRESS, a.data(), static_cast<ULONG>(a.size()));
        return a;
    }

    air::Mac own() const { return adapter_->firmware().rxon ? adapter_->firmware().rxon->node : air::Mac{}; }

    // A frame to the AP's distribution system comes back From-DS (its echo).
    // Connected: Bluetooth takes the radio from the connection's envelope for
    // 50 ms (priority 6, above its 4), then gives it back; the voice link
    // goes on. The radio busy on a granted connection is 0x600300A3 to the
    // policy, which ends the connection (reason 29, connection status 4).
    bool coex_burst() {
        // A scan while associated asks for the radio on its envelopes (7, 8).
        const size_t commandsBefore = adapter_->command_log().size();
        host::WlanService os(host_);
        const host::WlanService::Scan scan = os.scan({options_.ssid}, 10000);
        const bool scanned = scan.request == NDIS_STATUS_SUCCESS && scan.confirmed;
        report();
        bool seven = false, eight = false;
        const auto& log = adapter_->command_log();
        for (size_t i = commandsBefore; i < log.size(); ++i)
            if (log[i].id == kHcCoexEnvelope && log[i].payload.size() >= 2 && log[i].payload[0] == 1) {
                seven = seven || log[i].payload[1] == 7;
                eight = eight || log[i].payload[1] == 8;
            }
        cnctSay("OS: the scan while associated %s; envelope 7 %s, envelope 8 %s", scanned ? "confirmed" : "NOT CONFIRMED",
                seven ? "opened" : "not opened", eight ? "opened" : "not opened");
        const size_t before = adapter_->coex_notifications().size();
        cnctSay("Bluetooth: 50 ms at priority 6");
        // The time line goes on after it (from its start again).
        std::vector<dev::Adapter::BluetoothActivity> timeline{dev::Adapter::BluetoothActivity{0, 50, 6, 0}};
        for (const dev::Adapter::BluetoothActivity& b : bluetooth(60)) timeline.push_back(b);
        adapter_->set_bluetooth(std::move(timeline));
        run_until(200, [] { return false; });
        bool busy = false, back = false;
        const auto& notices = adapter_->coex_notifications();
        for (size_t i = before; i < notices.size(); ++i) {
            const bool connection = (notices[i].mask & (1u << kConnectionEnvelope)) != 0;
            if (connection && notices[i].state == 0) busy = true;
            if (connection && notices[i].state == 1 && busy) back = true;
        }
        const ULONG status = upper_ordinal(ctx_->upperMac, MIB_ORD_CONNECTION_STATUS);
        cnctSay("Bluetooth: the connection's envelope %s, %s; connection status 0x%05X", busy ? "taken" : "NOT TAKEN",
                back ? "given back" : "NOT GIVEN BACK", static_cast<unsigned>(status));
        return scanned && (seven || eight) && busy && back && !media_connected();
    }

    bool data() {
        if (!target_->config().echo) {
            cnctSay("AP: no echo configured; data to the AP only");
        }
        const size_t kept = target_->msdus().size();
        const size_t indicated = sim::receive_indications().size();
        const air::Mac to{0x02, 0x57, 0x56, 0xEE, 0x00, 0x01};
        sent_ = std::make_unique<OsFrame>(target_->config().bssid, own(), to);  // through the AP that serves us
        host_.send(&sent_->list);
        const bool both = run_until(kDataBudgetMs, [&] {
            return target_->msdus().size() > kept &&
                   (!target_->config().echo || sim::receive_indications().size() > indicated);
        });
        cnctSay("AP: %zu MSDU(s) kept; OS: %zu frame(s) indicated", target_->msdus().size() - kept,
                sim::receive_indications().size() - indicated);
        return both;
    }

    // The EDCA parameters the firmware holds (HC_QOS_PARAMS: BE, BK, VI, VO),
    // then frames of several priorities: each one's TID as it went on the air.
    bool qos() {
        const auto& q = adapter_->firmware().qos;
        if (!q || q->size() < 36) {
            cnctSay("firmware: no QoS parameters");
            return false;
        }
        static const char* const kAc[4] = {"BE", "BK", "VI", "VO"};
        const auto u16 = [&](size_t at) { return static_cast<unsigned>((*q)[at] | (*q)[at + 1] << 8); };
        cnctSay("firmware: QoS parameters, flags 0x%02X", (*q)[0]);
        for (size_t ac = 0; ac < 4; ++ac) {
            const size_t at = 4 + 8 * ac;
            cnctSay("firmware:   %s CWmin %u CWmax %u AIFSN %u TXOP %u us", kAc[ac], u16(at), u16(at + 2),
                    (*q)[at + 4] & 0x0F, u16(at + 6));
        }
        struct Kind {
            const char* what;
            std::vector<uint8_t> body;  // from the ether type on
            ULONG osPriority;
        };
        // Whole packets: an IPv4 header and an empty UDP datagram, or an IPv6 header.
        const auto udp = [](std::vector<uint8_t>& b) {
            for (uint8_t x : {0x30, 0x39, 0x30, 0x39, 0x00, 0x08, 0x00, 0x00}) b.push_back(x);
        };
        const auto ipv4 = [&](uint8_t dscp) {
            std::vector<uint8_t> b{0x08, 0x00, 0x45, static_cast<uint8_t>(dscp << 2), 0x00, 28, 0, 0, 0, 0, 64, 17,
                                   0, 0, 192, 168, 1, 10, 192, 168, 1, 1};
            udp(b);
            return b;
        };
        const auto ipv6 = [&](uint8_t dscp) {
            const uint8_t tc = static_cast<uint8_t>(dscp << 2);
            // No next header (59): the packet ends with its header.
            std::vector<uint8_t> b{0x86, 0xDD, static_cast<uint8_t>(0x60 | tc >> 4), static_cast<uint8_t>(tc << 4), 0, 0,
                                   0, 0, 59, 64};
            for (int i = 0; i < 2; ++i) {
                b.insert(b.end(), {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
                b.push_back(static_cast<uint8_t>(i + 1));
            }
            return b;
        };
        const auto tagged = [&](uint8_t pcp, std::vector<uint8_t> inner) {
            std::vector<uint8_t> b{0x81, 0x00, static_cast<uint8_t>(pcp << 5), 0x01};
            b.insert(b.end(), inner.begin(), inner.end());
            return b;
        };
        std::vector<Kind> kinds = {
            {"best effort (no priority)", ipv4(0), 0},
            {"IPv4 DSCP 46 (EF)", ipv4(46), 0},
            {"IPv4 DSCP 34 (AF41)", ipv4(34), 0},
            {"IPv4 DSCP 8 (CS1)", ipv4(8), 0},
            {"IPv6 DSCP 46 (EF)", ipv6(46), 0},
            {"802.1Q priority 6 before DSCP 8", tagged(6, ipv4(8)), 0},
            {"operating system priority 7 before DSCP 8", ipv4(8), 7},
            {"EAPOL-Start (the OS's priority 6 unused)", {0x88, 0x8E, 0x01, 0x01, 0x00, 0x00}, 6},
        };
        const air::Mac to{0x02, 0x57, 0x56, 0xEE, 0x00, 0x02};
        bool all = true;
        for (const Kind& k : kinds) {
            const size_t from = medium_.log().size();
            frames_.push_back(std::make_unique<OsFrame>(target_->config().bssid, own(), to, k.body));
            OsFrame& f = *frames_.back();
            if (k.osPriority != 0) {
                NDIS_NET_BUFFER_LIST_8021Q_INFO info{};
                info.TagHeader.UserPriority = k.osPriority;
                NET_BUFFER_LIST_INFO(&f.list, Ieee8021QNetBufferListInfo) = info.Value;
            }
            host_.send(&f.list);
            std::optional<unsigned> tid;
            run_until(kDataBudgetMs, [&] {
                const auto& log = medium_.log();
                for (size_t i = from; i < log.size() && !tid; ++i) {
                    const auto& b = log[i].bytes;
                    if (b.size() >= kHeader + 2 && (b[0] & 0xFC) == 0x88 &&
                        std::equal(b.begin() + 10, b.begin() + 16, own().begin()))
                        tid = b[kHeader] & 0x0F;
                }
                return tid.has_value();
            });
            if (tid)
                cnctSay("air: %s: QoS data, TID %u", k.what, *tid);
            else
                cnctSay("air: %s: no QoS data frame", k.what);
            all = all && tid.has_value();
        }
        return all;
    }

    // The operating system's traffic streams with the AP associated with.
    bool streams() {
        StreamsHost h;
        h.host = &host_;
        h.ap = target_;
        h.medium = &medium_;
        h.say = [](const char* line) { cnctSay("%s", line); };
        h.own = own();
        h.run_until = [this](uint64_t ms, const std::function<bool()>& done) { return run_until(ms, done); };
        h.adapter = adapter_.get();
        h.send_voice = [this](unsigned count, uint64_t gap_ms) {
            const air::Mac to{0x02, 0x57, 0x56, 0xEE, 0x00, 0x03};
            for (unsigned i = 0; i < count; ++i) {
                std::vector<uint8_t> b{0x08, 0x00, 0x45, 46 << 2, 0x00, 28, 0, 0, 0, 0, 64, 17, 0, 0, 192, 168, 1, 10,
                                       192, 168, 1, 1, 0x30, 0x39, 0x30, 0x39, 0x00, 0x08, 0x00, 0x00};
                frames_.push_back(std::make_unique<OsFrame>(target_->config().bssid, own(), to, b));
                OsFrame& f = *frames_.back();
                NDIS_NET_BUFFER_LIST_8021Q_INFO info{};
                info.TagHeader.UserPriority = 6;
                NET_BUFFER_LIST_INFO(&f.list, Ieee8021QNetBufferListInfo) = info.Value;
                host_.send(&f.list);
                host_.run(gap_ms);
            }
        };
        h.roam = [this] { return roam(); };
        h.serving = [this] { return target_; };
        return streams_scenario(h);
    }

    // The AP's time line ends the station's association; the connection
    // manager loses the link without a frame of its own.
    bool ap_deauthentication() {
        uint64_t last = 0;
        bool scripted = false;
        for (const auto& e : target_->config().timeline) {
            if (e.kind != air::ApConfig::Event::Kind::Deauthenticate && e.kind != air::ApConfig::Event::Kind::Disassociate)
                continue;
            last = std::max(last, e.at_ms);
            scripted = true;
        }
        if (!scripted) {
            cnctSay("AP: no deauthentication on its time line");
            return true;
        }
        deauthenticated_ = true;
        const uint64_t since = sim::now();
        const uint64_t until = last + kTimelineGraceMs;
        const uint64_t now = sim::now_ms() - started_ms_;
        const bool lost = run_until(until > now ? until - now : kTimelineGraceMs,
                                    [this] { return cnct()->linkState != HCNCT_LINK_ASSOCIATED; });
        run_until(kDataBudgetMs, [this] { return cnct()->linkState == HCNCT_LINK_IDLE; });
        for (const air::Frame& f : medium_.log()) {
            const auto& b = f.bytes;
            if (f.time < since || b.size() < kHeader + 2 || (b[0] != kFcDeauth && b[0] != kFcDisassoc) ||
                !std::equal(b.begin() + 4, b.begin() + 10, own().begin()))
                continue;
            cnctSay("air: the AP's %s, reason %s", b[0] == kFcDeauth ? "deauthentication" : "disassociation",
                    air::reason_code_text(b[kHeader] | b[kHeader + 1] << 8).c_str());
            break;
        }
        cnctSay("connection manager: link %s", lost ? "lost" : "kept");
        if (lost) media_connected();
        return lost;
    }

    // The network's second AP comes on the air while the serving one fades:
    // the driver reassociates with it (naming the one it leaves), and the
    // data goes there.
    bool roam() {
        air::AccessPoint* later = nullptr;
        uint64_t at = 0;
        for (auto& ap : aps_)
            for (const auto& e : ap->config().timeline)
                if (e.kind == air::ApConfig::Event::Kind::Appear && ap.get() != target_ &&
                    ap->config().ssid == options_.ssid) {
                    later = ap.get();
                    at = e.at_ms;
                }
        if (later == nullptr) {
            cnctSay("air: no second AP of \"%s\" comes on the air: no roam", options_.ssid.c_str());
            return true;
        }
        air::AccessPoint* from = target_;
        const uint64_t since = sim::now();
        const unsigned keysBefore = g_pairwiseKeySets;  // the roam's handshake may end before it is looked at
        const uint64_t now = sim::now_ms() - started_ms_;
        const uint64_t until = at + kRoamBudgetMs;
        const bool roamed = run_until(until > now ? until - now : kRoamBudgetMs, [&] {
            return later->state(own()) == air::AccessPoint::State::Associated &&
                   cnct()->linkState == HCNCT_LINK_ASSOCIATED;
        });
        host_.run(5);
        report();
        for (const air::Frame& f : medium_.log()) {
            const auto& b = f.bytes;
            if (f.time < since || b.size() < kCurrentApAt + 6 || b[0] != kFcReassocRequest ||
                !std::equal(b.begin() + 10, b.begin() + 16, own().begin()))
                continue;
            air::Mac to{}, current{};
            std::copy_n(b.begin() + 4, 6, to.begin());
            std::copy_n(b.begin() + kCurrentApAt, 6, current.begin());
            cnctSay("air: our reassociation request to %s, current AP %s", host::mac_text(to).c_str(),
                    host::mac_text(current).c_str());
            break;
        }
        if (!roamed) {
            cnctSay("no roam to %s (%s): the station stays with %s (%s), link level %d dBm",
                    host::mac_text(later->config().bssid).c_str(), later->config().name.c_str(),
                    host::mac_text(from->config().bssid).c_str(), from->config().name.c_str(), from->config().dbm);
            return false;
        }
        // A successful roam replaces the association: the OS is told of no disassociation.
        unsigned disassociations = 0;
        for (const sim::StatusIndication& i : sim::status_indications())
            disassociations += i.time >= since && i.code == NDIS_STATUS_DOT11_DISASSOCIATION;
        target_ = later;
        roamed_ = true;
        cnctSay("OS: %u disassociation(s) during the roam", disassociations);
        cnctSay("the roam: associated with %s (%s), %s (%s) left at %d dBm", host::mac_text(later->config().bssid).c_str(),
                later->config().name.c_str(), host::mac_text(from->config().bssid).c_str(), from->config().name.c_str(),
                from->config().dbm);
        cnctSay("AP %s: the station is in state %u", from->config().name.c_str(),
                static_cast<unsigned>(from->state(own())));
        return media_connected() && keyed("the roam", keysBefore) && data();
    }

    // After the roam the operating system turns the software radio off: the
    // driver tells it the state of each enabled PHY at once, then the
    // disassociation. It turns the radio on again (the PHY states once the
    // lower MAC has confirmed it), then connects anew: its disconnect, its
    // connect request, the policy's join, data.
    bool radio_off_on() {
        if (!roamed_) return true;
        host::WlanService os(host_);
        os.on_step = [this] { report(); };
        size_t from = sim::status_indications().size();
        const host::WlanService::Radio off = os.set_radio(false);
        cnctSay("OS: OID_DOT11_NIC_POWER_STATE off: %s%s", host::status_name(off.status).c_str(),
                off.pended ? " (pended)" : "");
        // An adapter whose NVM gives no software radio control refuses it.
        if (off.status == NDIS_STATUS_NOT_SUPPORTED) {
            cnctSay("OS: the adapter has no software radio control: the radio stays on");
            return true;
        }
        run_until(kDataBudgetMs, [this] { return cnct()->linkState == HCNCT_LINK_IDLE; });
        const bool offTold = phy_states_then_disassociation(from, true);
        const std::optional<bool> radio = os.radio();
        cnctSay("OS: the software radio is %s", !radio ? "unknown (query failed)" : *radio ? "on" : "off");
        const bool disconnected = !media_connected();
        from = sim::status_indications().size();
        const host::WlanService::Radio on = os.set_radio(true);
        cnctSay("OS: OID_DOT11_NIC_POWER_STATE on: %s%s", host::status_name(on.status).c_str(),
                on.pended ? " (pended)" : "");
        run_until(kDataBudgetMs, [] { return false; });
        const bool onTold = phy_states_then_disassociation(from, false);
        // The system's reconnection: it ends the old connection, then asks again.
        cnctSay("OS: disconnect: %s", host::status_name(os.disconnect()).c_str());
        run_until(kDataBudgetMs, [] { return false; });
        return off.status == NDIS_STATUS_SUCCESS && on.status == NDIS_STATUS_SUCCESS && offTold && onTold &&
               disconnected && radio == false && os_connect() && associated("the OS's reconnection") &&
               keyed("the OS's reconnection") && data();
    }

    // The PHY-state indications since `from` and, with the radio turned off,
    // the disassociation that must follow them.
    bool phy_states_then_disassociation(size_t from, bool off) {
        const auto& all = sim::status_indications();
        unsigned phys = 0, phyAfterDisassociation = 0, disassociations = 0;
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].code == NDIS_STATUS_DOT11_PHY_STATE_CHANGED) {
                ++phys;
                phyAfterDisassociation += disassociations != 0;
            }
            disassociations += all[i].code == NDIS_STATUS_DOT11_DISASSOCIATION;
        }
        const unsigned expected = static_cast<unsigned>(__builtin_popcount(policy()->enabledPhyMask));
        cnctSay("OS: radio %s: %u PHY-state indication(s) for %u enabled PHY(s)%s", off ? "off" : "on", phys, expected,
                off ? (disassociations == 0 ? ", no disassociation"
                       : phyAfterDisassociation == 0 ? ", then the disassociation"
                                                     : ", a PHY state after the disassociation")
                    : "");
        return phys == expected && (off ? disassociations == 1 && phyAfterDisassociation == 0 : disassociations == 0);
    }

    // No connection: the operating system gives up and disconnects.
    void give_up() {
        host::WlanService os(host_);
        cnctSay("OS: disconnect: %s", host::status_name(os.disconnect()).c_str());
        run_until(kGiveUpMs, [] { return false; });
    }

    // The operating system disconnects: our deauthentication goes to the AP.
    bool os_disconnect() {
        const size_t heard = target_->heard().size();
        host::WlanService os(host_);
        cnctSay("OS: disconnect: %s", host::status_name(os.disconnect()).c_str());
        const auto deauthenticated = [&] {
            for (size_t i = heard; i < target_->heard().size(); ++i) {
                const auto& b = target_->heard()[i].bytes;
                if (b.size() >= kHeader + 2 && b[0] == kFcDeauth) return true;
            }
            return false;
        };
        run_until(kDataBudgetMs, [&] { return deauthenticated() && cnct()->linkState == HCNCT_LINK_IDLE; });
        const bool ok = deauthenticated();
        cnctSay("AP: %s; the station is in state %u", ok ? "our deauthentication heard" : "no deauthentication heard",
                static_cast<unsigned>(target_->state(own())));
        media_connected();
        return ok && target_->state(own()) == air::AccessPoint::State::Unauthenticated;
    }

    int finish(int code) {
        for (auto& ap : aps_) ap->stop();
        adapter_->attach_air(nullptr);
        return code;
    }

    ConnectScenarioOptions options_;
    air::PcapWriter pcap_;
    air::Medium medium_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::vector<std::unique_ptr<air::AccessPoint>> aps_;
    air::AccessPoint* target_ = nullptr;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    std::optional<dev::Dialect> dialect_;
    size_t commands_ = 0;
    size_t coex_ = 0;  // coexistence notifications printed
    std::optional<unsigned> keys_from_;  // the pairwise keys counted when associated() began
    std::pair<ULONG, ULONG> states_{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE};
    bool states_seen_ = false;
    std::pair<ULONG, ULONG> policy_{~0u, ~0u};
    bool watchdog_ = false;  // the connection start ended the request
    ULONG crad_ = 0, roam_ = 0;  // the indication and roaming machines' states last printed
    uint64_t started_ms_ = 0;
    std::unique_ptr<OsFrame> sent_;
    std::pair<ULONG, ULONG> sa_{~0u, ~0u};
    bool deauthenticated_ = false;  // the AP's time line ended the association
    bool roamed_ = false;           // the driver roamed to the network's second AP
    bool cckm_on_ = false;          // OID_ZELVO_CISCO_CCKM set
    const air::Authenticator* noted_ap_ = nullptr;
    size_t noted_ = 0;  // the AP's authenticator records looked at
#if WVX_HAVE_SUPPLICANT
    std::unique_ptr<host::WlanSupplicant> supplicant_;
#endif
    std::vector<std::unique_ptr<air::ApSecurity>> wep_;
    std::vector<std::unique_ptr<OsFrame>> frames_;  // the QoS frames, kept until completed
    std::vector<host::MacAddress> listed_;           // the network's BSSs in the OS's scan
    std::vector<host::Pmkid> pmkids_;                // an 802.1X profile's, for them
};

// tshark's option that decrypts the capture: the network's passphrase, the profile's PMK, or its WEP key.
std::string tshark_option(const ConnectScenarioOptions& o) {
    // An 802.1X profile's PMK: tshark takes it as the PSK.
    if (o.security == "wpa2" && o.pmk)
        return "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-psk\",\"" + hex_of(o.pmk->data(), o.pmk->size()) +
               "\"'";
    for (const air::ApConfig& c : o.aps) {
        if (c.ssid != o.ssid) continue;
        if (o.security == "wep" && c.security == air::Security::Wep && !c.wep_key.empty())
            return "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wep\",\"" +
                   hex_of(c.wep_key.data(), c.wep_key.size()) + "\"'";
        if ((o.security == "wpa" || o.security == "wpa2") && !c.passphrase.empty())
            return "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" + c.passphrase + ":" + c.ssid +
                   "\"'";
    }
    return {};
}

}  // namespace

int wavrexConnectScenario(const ConnectScenarioOptions& options, std::FILE* out) {
    g_cnctOut = out;
    const std::string option = tshark_option(options);
    const int code = scenario::run(out, options.pcap, [&] { return Connect(options); });
    // Last, what decrypts the capture.
    if (!option.empty()) std::fprintf(out, "tshark %s -r %s\n", option.c_str(), options.pcap.c_str());
    return code;
}
