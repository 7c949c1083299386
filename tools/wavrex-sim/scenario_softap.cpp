// wavrex-sim --scenario softap (see scenario_softap.h).
#include "scenario_softap.h"
#include "scenario_run.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "device/nvm_image.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "hmac/hmacpanpolicy/hpanpolicy.h"
#include "host/bsslist.h"
#include "host/softapapp.h"
#include "host/wlanservice.h"
#include "sim/indications.h"
#include "sim/registry.h"
#include "standins/nicstart.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"

namespace {

// Builds a simulated adapter, an ordinary access point and the medium between them, starts the
// driver and walks a soft access point through activation, a station scan, optionally a station
// connection, and shutdown. run() sets everything up and takes it down; play() issues the requests
// and decides whether the scenario passed. Progress is judged by polling the policy service's
// state while until() advances the host's time, and told() and model() print what the operating
// system and the firmware hold at each stage. Text goes to the stream kept here, which the entry
// point sets before anything else.
std::FILE* g_softApOut = stdout;

// The attribute sits on a separate declaration because GCC does not accept it after the declarator
// of a definition; it lets the compiler check arguments against the format.
void softApSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void softApSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_softApOut, format, a);
    va_end(a);
}

// The policy's requests to the PAN connection service, as they are posted:
// the access point brought on the air (504) and taken off it (505).
NTSTATUS softApRecordRequest(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    // Stays 0 for an activation, and for a termination whose payload is missing or shorter than
    // four bytes, so those print without the temporal mark.
    ULONG temporal = 0;
    if (e->id == HMAC_EV_PAN_TERMINATE_CONNECTION && e->payload != nullptr && e->length >= 4)
        std::memcpy(&temporal, e->payload, 4);
    if (e->id == HMAC_EV_PAN_ATTEMPT_TO_CONNECT)
        softApSay("policy: the access point asked onto the air");
    else
        softApSay("policy: the access point asked off the air%s", temporal != 0 ? " (temporal)" : "");
    return STATUS_SUCCESS;
}

// finish() uses ap_ and adapter_, so it may be called once both exist; the early return for an
// unwritable capture comes before that and bypasses it.
class SoftAp {
public:
    explicit SoftAp(const SoftApScenarioOptions& o) : options_(o), pcap_(o.pcap) {}

    int run() {
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", options_.pcap.c_str());
            return scenario::kExitUsage;
        }
        medium_.attach_capture(&pcap_);
        // home_ is a copy, so clearing the timeline and changing the channel affect this scenario
        // alone. Its channel 11 differs from the PAN network's 6, which makes the later station
        // connection a cross-channel one.
        home_ = apfile::connect_aps()[0];
        home_.timeline.clear();
        home_.channel = kStationChannel;
        ap_ = std::make_unique<air::AccessPoint>(medium_, home_);
        ap_->start();
        softApSay("air: AP %s %s \"%s\" on channel %u, %d dBm", home_.name.c_str(), host::mac_text(home_.bssid).c_str(),
                  home_.ssid.c_str(), home_.channel, home_.dbm);
        dev::Config config;
        config.family = options_.family;
        adapter_ = std::make_unique<dev::Adapter>(config);
        adapter_->plug(sim::test_adapter_handle());
        // The NVM allows an access point on 2.4 GHz channels 1, 6 and 11.
        dev::NvmParams nvm;
        constexpr uint8_t kAp = dev::NVM_CHANNEL_VALID | dev::NVM_CHANNEL_ACTIVE | dev::NVM_CHANNEL_AP | 0x02;
        for (uint8_t ch : {1, 6, 11}) dev::nvm_set_channel_flags(nvm, 0, ch, kAp);
        nicstart::program_factory_nvm(*adapter_, nvm);
        adapter_->attach_air(&medium_);
        // Both values are written before rxhost::start, so they are in the registry when the
        // driver comes up.
        sim::registry_set_integer(sim::test_adapter_handle(), "PanEnabled", 1);
        sim::registry_set_integer(sim::test_adapter_handle(), "PanTemporalDisconnectEnabled",
                                  options_.temporalDeactivation ? 1 : 0);
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_softApOut, e); };
        ctx_ = rxhost::start(host_, *adapter_);
        // Without a context there is nothing to pause or halt, so this path unloads and finishes
        // with 1.
        if (ctx_ == nullptr) {
            softApSay("the driver did not start");
            host_.unload();
            return finish(1);
        }
        // Registration needs the context's upperMac, so it follows the start; requests posted
        // during the start are not recorded.
        for (ULONG e : {ULONG(HMAC_EV_PAN_ATTEMPT_TO_CONNECT), ULONG(HMAC_EV_PAN_TERMINATE_CONNECTION)})
            fpRegisterEvent(ctx_->upperMac, e, HMAC_NUM_SERVICES, softApRecordRequest);
        const bool ok = play();
        // The driver goes down in NDIS order whether play() passed or not, and before finish()
        // stops the access point and detaches the medium.
        host_.pause();
        host_.halt();
        host_.unload();
        softApSay("softap scenario %s", ok ? "played to its end" : "did not go as expected");
        return finish(ok ? 0 : 1);
    }
    int finish(int code) {
        ap_->stop();
        adapter_->attach_air(nullptr);
        return code;
    }
    size_t frames() const { return pcap_.frames(); }

private:
    static constexpr uint16_t kApChannel = 6, kStationChannel = 11;

    HPAN_POLICY_SERVICE* policy() const {
        return reinterpret_cast<HPAN_POLICY_SERVICE*>(fpGetServiceByName(ctx_->upperMac, HPAN_POLICY_SERVICE_NAME));
    }
    ULONG state() const { return policy()->state; }
    // A value at or above HPAN_POLICY_NUM_STATES is mapped to the entry at that index, so the
    // table needs one more name than there are states.
    const char* stateName() const { return HPAN_POLICY_STATE_NAMES[state() < HPAN_POLICY_NUM_STATES ? state() : HPAN_POLICY_NUM_STATES]; }
    template <typename Done>
    bool until(uint64_t budgetMs, Done done) {
        // The condition is tested before each 10 ms step, so one that already holds costs no
        // simulated time; a budget of 3000 ms allows at most 300 steps. It is evaluated again for
        // the result, so a predicate must bear repeated calls.
        for (uint64_t t = 0; t < budgetMs && !done(); t += 10) host_.run(10);
        return done();
    }
    // The access point as the adapter holds it: the PAN context's channel and
    // whether it is associated (beaconing).
    void model() {
        const auto& r = adapter_->firmware().pan_rxon;
        if (!r) {
            softApSay("firmware: no PAN context");
            return;
        }
        softApSay("firmware: PAN context on channel %u, %s", r->channel,
                  (r->filter & 0x20) != 0 ? "associated" : "not associated");
    }
    void told() {
        for (const host::SoftApApp::Indication& i : app_.indications(told_))
            softApSay("OS (port 1): %s", i.text().c_str());
        // told_ indexes the whole indication log, not this port's share of it, so it moves to the
        // log's end and the next call prints newer entries.
        told_ = sim::status_indications().size();
    }
    bool expectState(ULONG wanted, uint64_t budgetMs = 3000) {
        const bool ok = until(budgetMs, [&] { return state() == wanted; });
        // Printed on a timeout too, so the output shows where the policy got stuck.
        softApSay("policy: %s", stateName());
        return ok;
    }
    bool play() {
        host::WlanService os(host_);
        if (os.set_extsta() != NDIS_STATUS_SUCCESS) return false;
        told_ = sim::status_indications().size();
        // The policy leaves its set-up once the NIC's is complete.
        if (!expectState(HPAN_POLICY_STATE_IDLE)) return false;
        softApSay("app: PAN interface on port 1: %u", static_cast<unsigned>(app_.interface_type()));
        // The band and channel first: the network's record is made on them.
        const auto channel = app_.band_channel(0, kApChannel);
        softApSay("app: band 2.4 GHz, channel %u: %s", kApChannel, host::status_name(channel.status).c_str());
        const auto added = app_.add_network("wavrex-pan");
        softApSay("app: CP network \"wavrex-pan\" (open): %s", host::status_name(added.status).c_str());
        if (added.status != NDIS_STATUS_SUCCESS || channel.status != NDIS_STATUS_SUCCESS) return false;
        softApSay("OS (port 1): desired SSID \"wavrex-pan\": %s", host::status_name(app_.set_ssid("wavrex-pan")).c_str());
        // The statuses of the SSID and connect requests are printed but do not decide the result;
        // reaching ACTIVATED does.
        softApSay("OS (port 1): connect: %s", host::status_name(app_.connect()).c_str());
        const bool on = expectState(HPAN_POLICY_STATE_ACTIVATED);
        told();
        model();
        if (!on) return false;
        host_.run(500);  // beacons

        // The station's forced scan.
        const size_t scansBefore = adapter_->scan_notifications().size();
        const host::WlanService::Scan scan = os.scan({});
        const size_t scans = adapter_->scan_notifications().size() - scansBefore;
        softApSay("OS: scan %s, confirm %s (%s); %zu scan notifications at the adapter",
                  host::status_name(scan.request).c_str(), scan.confirmed ? "indicated" : "missing",
                  host::status_name(scan.confirm).c_str(), scans);
        if (!expectState(HPAN_POLICY_STATE_ACTIVATED)) return false;
        told();
        model();
        host_.run(500);
        if (options_.temporalDeactivation) {
            if (scan.request != NDIS_STATUS_SUCCESS || !scan.confirmed || scans == 0) return false;
            // The station's connection on another channel.
            host::ConnectRequest request;
            request.ssid = home_.ssid;
            softApSay("OS: connect request for \"%s\": %s", request.ssid.c_str(),
                      host::status_name(os.connect(request).status).c_str());
            air::Mac node{};
            // The access point looks the station up by address, which is read from the firmware's
            // RXON on each poll because it may not be set yet. The access point, the driver's
            // media state and the policy must all agree in the same poll.
            const bool associated = until(10000, [&] {
                if (adapter_->firmware().rxon) node = adapter_->firmware().rxon->node;
                return ap_->state(node) == air::AccessPoint::State::Associated && rxhost::media_connected(ctx_) &&
                       state() == HPAN_POLICY_STATE_ACTIVATED;
            });
            softApSay("station: %s with %s", associated ? "associated" : "not associated", home_.name.c_str());
            softApSay("policy: %s", stateName());
            told();
            model();
            if (!associated) return false;
            host_.run(500);
        } else if (scans != 0) {
            return false;  // the medium was not the station's: no scan
        }

        // The operating system's disconnect on the PAN port.
        softApSay("OS (port 1): disconnect: %s", host::status_name(app_.disconnect()).c_str());
        const bool off = expectState(HPAN_POLICY_STATE_IDLE);
        told();
        model();
        host_.run(300);
        return off;
    }

    SoftApScenarioOptions options_;
    // Members are destroyed in reverse order, so the capture outlives the medium using it, and the
    // medium outlives the access point and adapter attached to it. app_ is built from host_ and
    // must stay below it.
    air::PcapWriter pcap_;
    air::Medium medium_;
    air::ApConfig home_;
    std::unique_ptr<air::AccessPoint> ap_;
    std::unique_ptr<dev::Adapter> adapter_;
    host::Ndis6Host host_;
    host::SoftApApp app_{host_};
    ADAPTER_CONTEXT* ctx_ = nullptr;
    size_t told_ = 0;
};

}  // namespace

int wavrexSoftApScenario(const SoftApScenarioOptions& options, std::FILE* out) {
    g_softApOut = out;
    return scenario::run(out, options.pcap, [&] { return SoftAp(options); });
}
