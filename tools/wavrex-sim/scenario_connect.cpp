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
// system disconnects: our deauthentication goes out. Without a connection
// the operating system disconnects as it gives up; without the network the
// connect request ends once the policy's periodic scans have run their course
// (its 25-second watchdog at the latest).
#include "scenario_connect.h"
#include "scenario_run.h"
#include "scenario_scan.h"

#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/capture.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "device/dialect.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "host/wlanservice.h"
#include "sim/datapath.h"
#include "sim/eventlog.h"
#include "sim/indications.h"
#include "sim/sim.h"
#include "standins/hmacstandins.h"
#include "standins/hpolicyparts.h"
#include "support/rx_host.h"
#include "tesk/mhiff.h"

namespace {
std::FILE* g_cnctOut = stdout;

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
// refresh scan of the network's channels and the reassociation.
constexpr uint64_t kRoamBudgetMs = 20000;
constexpr uint64_t kGiveUpMs = 2000;  // the policy's retries once the OS gives up
constexpr ULONG kMediaConnected = 0, kMediaDisconnected = 1;  // NDIS_MEDIA_STATE
constexpr uint8_t kFcData = 0x08, kFcDeauth = 0xC0, kFcDisassoc = 0xA0, kFcAuth = 0xB0;
constexpr uint8_t kFcReassocRequest = 0x20;
constexpr size_t kHeader = 24;
constexpr size_t kCurrentApAt = kHeader + 4;  // behind the capability and the listen interval
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};  // local experimental ether type

// A data frame of the operating system to the AP (to the DS), one buffer.
struct OsFrame {
    std::vector<uint8_t> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    OsFrame(const air::Mac& bssid, const air::Mac& own, const air::Mac& to) {
        bytes.assign(kHeader, 0);
        bytes[0] = kFcData;
        bytes[1] = air::kFcToDs;
        std::memcpy(&bytes[4], bssid.data(), 6);
        std::memcpy(&bytes[10], own.data(), 6);
        std::memcpy(&bytes[16], to.data(), 6);
        bytes.insert(bytes.end(), kLlc, kLlc + sizeof kLlc);
        for (const char c : std::string("wavrex-sim connect: hello")) bytes.push_back(static_cast<uint8_t>(c));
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

class Connect {
public:
    explicit Connect(const ConnectScenarioOptions& o) : options_(o), pcap_(o.pcap) {}

    int run() {
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", options_.pcap.c_str());
            return 2;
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
        host_.on_entry = [](const host::TimelineEntry& e) {
            std::fprintf(g_cnctOut, "[%10.3f ms] %-7s %s\n", static_cast<double>(e.time) / 10000.0,
                         host::actor_name(e.who), e.text.c_str());
        };
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            cnctSay("the driver did not start");
            host_.unload();
            return finish(1);
        }
        hmacStandins().reset();
        g_upperMac = ctx_->upperMac;
        for (ULONG e : {HMAC_EV_ASSOCIATION_SUCCESS, HMAC_EV_ASSOCIATION_FAILURE, HMAC_EV_CONNECTION_TERMINATED})
            fpRegisterEvent(ctx_->upperMac, e, kRecorder, record_outcome);
        // The operating system hands each indicated list back at its next scheduling point.
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, flags);
        });
        hpolicystandin::reset();
        bool ok = scan() && os_connect();
        if (ok && target_ == nullptr) {
            ok = false;
            no_network();
        } else if (ok && !associated("the policy's connection")) {
            ok = false;
            give_up();
        } else {
            ok = ok && data() && ap_deauthentication() && associated("the policy's reconnection") && roam() &&
                 os_disconnect();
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
            listed = true;
        }
        if (!listed) cnctSay("OS: no network \"%s\" in the BSS list", options_.ssid.c_str());
        return true;  // the system connects to its profile all the same
    }

    // The firmware's decoded RXONs and ADD_STAs since the last look, and the
    // connection manager's states when they change.
    void report() {
        const auto& log = adapter_->command_log();
        for (; commands_ < log.size(); ++commands_) {
            const dev::Adapter::Command& c = log[commands_];
            if (!dialect_) continue;
            if (c.id == HC_RXON) {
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

    bool media_connected() {
        ULONG state = 1;
        ULONG written = 0;
        const NDIS_STATUS s = host_.query(OID_GEN_MEDIA_CONNECT_STATUS, &state, sizeof state, &written);
        cnctSay("OS: OID_GEN_MEDIA_CONNECT_STATUS: %s, %s", host::status_name(s).c_str(),
                s != NDIS_STATUS_SUCCESS ? "-"
                : state == kMediaConnected    ? "NdisMediaStateConnected"
                : state == kMediaDisconnected ? "NdisMediaStateDisconnected"
                                              : "an unknown state");
        // What the WLAN service learnt from the indications.
        const host::WlanWatch& w = host_.wlan();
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
        host::ConnectRequest r;
        r.ssid = options_.ssid;
        cnctSay("OS: connect to \"%s\" (infrastructure, open system, no cipher)", options_.ssid.c_str());
        const host::WlanService::Connection c = os.connect(r);
        if (!c.steps.empty() && c.steps.front().oid == OID_DOT11_RESET_REQUEST)
            cnctSay("OS: the port reset first: reset confirm {4, %s}", host::status_name(c.steps.front().status).c_str());
        cnctSay("OS: the connect request %s", host::status_name(c.status).c_str());
        return c.status == NDIS_STATUS_SUCCESS;
    }

    // The policy's connection, ended associated or given up.
    bool associated(const char* what) {
        states_seen_ = false;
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
        // A protected AP of the network is no candidate for the open profile.
        for (auto& ap : aps_) {
            if (ap->config().ssid != options_.ssid || ap->config().security == air::Security::Open) continue;
            unsigned tried = 0;
            for (const air::Frame& f : ap->heard())
                if (f.bytes.size() >= kHeader && f.bytes[0] == kFcAuth &&
                    std::equal(f.bytes.begin() + 10, f.bytes.begin() + 16, own().begin()))
                    ++tried;
            cnctSay("AP %s (protected): %u authentication frame(s) from the station", ap->config().name.c_str(), tried);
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

    air::Mac own() const { return adapter_->firmware().rxon ? adapter_->firmware().rxon->node : air::Mac{}; }

    // A frame to the AP's distribution system comes back From-DS (its echo).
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
            cnctSay("air: the AP's %s, reason %u", b[0] == kFcDeauth ? "deauthentication" : "disassociation",
                    static_cast<unsigned>(b[kHeader] | b[kHeader + 1] << 8));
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
        cnctSay("OS: %u disassociation(s) during the roam", disassociations);
        cnctSay("the roam: associated with %s (%s), %s (%s) left at %d dBm", host::mac_text(later->config().bssid).c_str(),
                later->config().name.c_str(), host::mac_text(from->config().bssid).c_str(), from->config().name.c_str(),
                from->config().dbm);
        cnctSay("AP %s: the station is in state %u", from->config().name.c_str(),
                static_cast<unsigned>(from->state(own())));
        return media_connected() && data();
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
    std::pair<ULONG, ULONG> states_{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE};
    bool states_seen_ = false;
    std::pair<ULONG, ULONG> policy_{~0u, ~0u};
    bool watchdog_ = false;  // the connection start ended the request
    ULONG crad_ = 0, roam_ = 0;  // the indication and roaming machines' states last printed
    uint64_t started_ms_ = 0;
    std::unique_ptr<OsFrame> sent_;
};

}  // namespace

int wavrexConnectScenario(const ConnectScenarioOptions& options, std::FILE* out) {
    g_cnctOut = out;
    return scenario::run(out, options.pcap, [&] { return Connect(options); });
}
